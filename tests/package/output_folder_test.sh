#!/usr/bin/env bash
# scripts/package.sh builds (perhaps as root) whatever the output folder holds, so it refuses a
# folder another user could have planted something in: one writable by others, one on a way
# others can write to, one holding another user's file. Each refusal comes before anything is
# copied or built (exit 2, the reason on standard error). Needs root for the file of another
# user; skipped otherwise.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
[[ $(id -u) == 0 ]] || { echo "skipped: needs root to make another user's file"; exit 77; }
W=$(mktemp -d /tmp/zentrika-package-out-XXXXXX)
trap 'rm -rf "$W"' EXIT
failures=0

expect_refused() {  # <what> <folder> <expected text>
  local err code=0
  "$ROOT/scripts/package.sh" --out "$2" --no-lintian >"$W/out.log" 2>"$W/err.log" || code=$?
  if [[ $code -eq 0 ]]; then
    echo "FAIL $1: the script built"; failures=$((failures + 1)); return
  fi
  err=$(cat "$W/err.log")
  if [[ $code -ne 2 || $err != *"$3"* ]]; then
    echo "FAIL $1: exit $code, $err"; failures=$((failures + 1)); return
  fi
  if [[ -e $2/source ]]; then
    echo "FAIL $1: $2/source was made"; failures=$((failures + 1)); return
  fi
  echo "ok $1"
}

mkdir -m 0777 "$W/shared"
expect_refused "a folder every user can write to" "$W/shared" "can be written by other users"

mkdir -m 0777 "$W/open-way" && mkdir -m 0755 "$W/open-way/out"
expect_refused "a folder inside one every user can write to" "$W/open-way/out" \
  "$W/open-way on the way to $W/open-way/out can be written by other users"

mkdir -p "$W/planted/source/obj-x86_64-linux-gnu"
echo 'set(CMAKE_PROJECT_INCLUDE /tmp/evil.cmake CACHE FILEPATH "")' \
  >"$W/planted/source/obj-x86_64-linux-gnu/CMakeCache.txt"
chown -R nobody "$W/planted/source/obj-x86_64-linux-gnu"
chmod 0755 "$W/planted"
if "$ROOT/scripts/package.sh" --out "$W/planted" --no-lintian >"$W/out.log" 2>"$W/err.log"; then
  echo "FAIL another user's build folder: the script built"; failures=$((failures + 1))
elif ! grep -q "belongs to another user or can be written by any" "$W/err.log"; then
  echo "FAIL another user's build folder: $(cat "$W/err.log")"; failures=$((failures + 1))
else
  echo "ok another user's build folder"
fi

mkdir -m 0755 "$W/theirs" && chown nobody "$W/theirs"
expect_refused "a folder of another user" "$W/theirs" "belongs to another user"

exit $(( failures > 0 ))
