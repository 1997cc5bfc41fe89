#!/usr/bin/env bash
# Installs what is missing, builds the test build (AddressSanitizer + UndefinedBehaviorSanitizer)
# and runs every test with CTest; then builds the fuzz targets with clang and runs each for a
# bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset test
cmake --build --preset test -j "$(nproc)"
ctest --preset test -j "$(nproc)"

# Fuzzing: the fuzz targets built with clang 14 and libFuzzer (with everything they link,
# instrumented), each run for a bounded time.
if ! command -v clang++-14 >/dev/null 2>&1; then
  echo "fuzz: skipped (clang++-14 is not installed)"
elif (( $(nproc) < 4 )); then
  echo "fuzz: skipped (fewer than 4 cores: $(nproc))"
else
  cmake --preset fuzz
  cmake --build --preset fuzz -j "$(nproc)" --target fuzzers
  scripts/fuzz.sh "${ZENTRIKA_FUZZ_SECONDS:-30}"
fi
