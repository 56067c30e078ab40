#!/usr/bin/env bash
# wine-run.sh WINE64 PREFIX --init | PROGRAM.exe [ARGS...]
# Makes the Wine prefix once (--init) or runs a Windows console program in it.
set -euo pipefail
wine=$1 prefix=$2
shift 2
export WINEPREFIX=$prefix WINEDEBUG=-all WINEARCH=win64
# No Mono or Gecko installers, no display: console programs only.
export WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
if [[ $1 == --init ]]; then
  [[ -f $prefix/system.reg ]] && exit 0
  rm -rf "$prefix"
  "$wine" wineboot --init
  # Let the server write the registry out before anyone reads it.
  "$(dirname "$wine")/wineserver" -w
  [[ -f $prefix/system.reg ]]
  exit 0
fi
exec "$wine" "$@"
