#!/usr/bin/env bash
# Checks that the installer stub IMAGE imports only kernel32 and, from
# shell32, CommandLineToArgvW: everything else is bound at run time.
set -euo pipefail
image=$1
imports=$(x86_64-w64-mingw32-objdump -p "$image" |
  awk '/DLL Name:/ {dll = toupper($3); print "DLL " dll; next}
       dll && NF == 3 && $2 ~ /^[0-9]+$/ {print dll ":" $3}')
dlls=$(grep '^DLL ' <<<"$imports" | cut -d' ' -f2 | sort | tr '\n' ' ')
if [[ $dlls != "KERNEL32.DLL SHELL32.DLL " ]]; then
  echo "unexpected import libraries: $dlls"
  exit 1
fi
shell32=$(grep '^SHELL32.DLL:' <<<"$imports" | cut -d: -f2 | tr '\n' ' ')
if [[ $shell32 != "CommandLineToArgvW " ]]; then
  echo "unexpected shell32 imports: $shell32"
  exit 1
fi
echo "imports: $dlls(shell32: $shell32)"
