#!/usr/bin/env bash
# Checks every EXE and DLL of the build tree BUILD_DIR: 64-bit Windows
# images that need no mingw runtime DLL beside them.
set -euo pipefail
build_dir=$1
status=0
count=0
while IFS= read -r -d '' image; do
  count=$((count + 1))
  if ! file -b "$image" | grep -q '^PE32+ executable .*x86-64'; then
    echo "not a PE32+ x86-64 image: $image"
    status=1
  fi
  runtime_imports=$(x86_64-w64-mingw32-objdump -p "$image" |
    awk '/DLL Name:/ {print $3}' | grep -iE '^(libwinpthread|libstdc\+\+|libgcc|libgomp)' || true)
  if [[ -n $runtime_imports ]]; then
    echo "imports mingw runtime DLLs: $image: $runtime_imports"
    status=1
  fi
done < <(find "$build_dir" -path "$build_dir/wineprefix" -prune -o \
  \( -name '*.exe' -o -name '*.dll' \) -type f -print0)
echo "checked $count images"
exit $status
