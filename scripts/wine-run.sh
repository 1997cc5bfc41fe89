#!/usr/bin/env bash
# Runs a Windows program under Wine: the windows preset's CMAKE_CROSSCOMPILING_EMULATOR, through
# which CTest runs (and lists) the Windows tests.
#   wine-run.sh PREFIX PROGRAM [ARGUMENTS...]
# PREFIX is a Wine prefix of the build's own (under the build folder), made on first use, once
# even when many tests start together; Wine's own debug output is off.
set -euo pipefail
prefix=$(realpath -m "$1")
shift
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# The programs are 64-bit: Wine's 64-bit loader directly (Debian's wine wrapper asks for the
# 32-bit Wine on every start when it is not installed).
wine=wine
if [ -x /usr/lib/wine/wine64 ]; then wine=/usr/lib/wine/wine64; fi
if [ ! -f "$prefix/.ready" ]; then
  mkdir -p "$prefix"
  (
    flock 9
    if [ ! -f "$prefix/.ready" ]; then
      # Without a display Wine says that it cannot start its desktop: not needed here.
      WINEDEBUG=-all "$wine" wineboot --init >/dev/null 2>&1 || true
      wineserver --wait || true
      touch "$prefix/.ready"
    fi
  ) 9>"$prefix.lock"
fi
exec "$wine" "$@"
