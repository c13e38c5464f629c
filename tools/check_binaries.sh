#!/usr/bin/env bash
# Checks every EXE and DLL of the build tree BUILD_DIR: 64-bit Windows
# images that need no mingw runtime DLL beside them, whose heap calls stay
# inside the image (the allocator shim defines malloc and the rest in every
# module, so none may import them from the C runtime), and that carry no
# debug information, only a link to their NAME.debug beside them. The four
# deliverables must be there, each with its symbol file.
set -euo pipefail
build_dir=$1
status=0
count=0
# The heap functions that the shim defines; an import of any of them means a
# module whose heap bypasses it.
heap_functions='malloc|free|calloc|realloc|_recalloc|_msize|_expand|_aligned_[a-z_]+|_?strdup|_?wcsdup|_w?fullpath|_?w?getcwd|_?w?tempnam'
while IFS= read -r -d '' image; do
  count=$((count + 1))
  if ! file -b "$image" | grep -q '^PE32+ executable .*x86-64'; then
    echo "not a PE32+ x86-64 image: $image"
    status=1
  fi
  imports=$(x86_64-w64-mingw32-objdump -p "$image" |
    awk '/DLL Name:/ {dll = $3; print "DLL " dll; next}
         dll && NF == 3 && $2 ~ /^[0-9]+$/ {print dll ":" $3}')
  runtime_imports=$(grep '^DLL ' <<<"$imports" | cut -d' ' -f2 |
    grep -iE '^(libwinpthread|libstdc\+\+|libgcc|libgomp)' || true)
  if [[ -n $runtime_imports ]]; then
    echo "imports mingw runtime DLLs: $image: $runtime_imports"
    status=1
  fi
  sections=$(x86_64-w64-mingw32-objdump -h "$image" | awk '$2 ~ /^\./ {print $2}')
  if grep -q '^\.debug_' <<<"$sections"; then
    echo "carries debug sections: $image"
    status=1
  fi
  if grep -qx '\.gnu_debuglink' <<<"$sections" && [[ ! -f $image.debug ]]; then
    echo "links to a missing symbol file: $image.debug"
    status=1
  fi
  heap_imports=$(grep -iE "^[^:]+:($heap_functions)\$" <<<"$imports" | tr '\n' ' ' || true)
  if [[ -n $heap_imports ]]; then
    echo "imports heap functions: $image: $heap_imports"
    status=1
  fi
# CMake's compiler probes are no modules of ours, and build trees nested in
# this one (one per developer) are checked on their own.
done < <(find "$build_dir" -mindepth 1 \( -path "$build_dir/wineprefix" -o -name CMakeFiles -o \
  \( -type d -exec test -e '{}/CMakeCache.txt' \; \) \) -prune -o \
  \( -name '*.exe' -o -name '*.dll' \) -type f -print0)
for deliverable in quibcore.dll lifthost.exe toastgate.exe bootpack.exe; do
  found=$(find "$build_dir" -path "$build_dir/wineprefix" -prune -o -name "$deliverable" -type f \
    -print -quit)
  if [[ -z $found ]]; then
    echo "deliverable not built: $deliverable"
    status=1
    continue
  fi
  symbol_sections=$(x86_64-w64-mingw32-objdump -h "$found.debug" 2>/dev/null || true)
  if ! grep -q ' \.debug_info ' <<<"$symbol_sections"; then
    echo "deliverable without its symbol file: $found.debug"
    status=1
  fi
done
echo "checked $count images"
exit $status
