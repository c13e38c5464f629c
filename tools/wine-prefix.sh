#!/usr/bin/env bash
# Creates the Wine prefix PREFIX for the project's programs, once: Windows 10
# as the reported version, the null graphics driver so that windows need no
# display, no Mono or Gecko installers.
set -euo pipefail
prefix=$1
[[ -f $prefix/.solvane-ready ]] && exit 0
mkdir -p "$(dirname "$prefix")"
exec 9>"$prefix.lock"
flock 9
[[ -f $prefix/.solvane-ready ]] && exit 0
rm -rf "$prefix"
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
/usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1
/usr/lib/wine/wine64 reg add 'HKCU\Software\Wine' /v Version /t REG_SZ /d win10 /f >/dev/null 2>&1
/usr/lib/wine/wine64 reg add 'HKCU\Software\Wine\Drivers' /v Graphics /t REG_SZ /d null /f \
  >/dev/null 2>&1
/usr/lib/wine/wineserver64 -w
touch "$prefix/.solvane-ready"
