#!/usr/bin/env bash
# Runs a Windows program under Wine: the windows preset's CMAKE_CROSSCOMPILING_EMULATOR, through
# which CTest runs (and lists) the Windows tests.
#   wine-run.sh PREFIX PROGRAM [ARGUMENTS...]
# PREFIX is a Wine prefix of the build's own (under the build folder), made on first use, once
# even when many tests start together; Wine's own debug output is off.
set -euo pipefail
prefix=$1
shift
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$prefix/.ready" ]; then
  mkdir -p "$prefix"
  (
    flock 9
    if [ ! -f "$prefix/.ready" ]; then
      wineboot --init >/dev/null 2>&1
      wineserver --wait
      touch "$prefix/.ready"
    fi
  ) 9>"$prefix.lock"
fi
exec wine "$@"
