#!/usr/bin/env bash
# Installs what is missing, builds the test build (AddressSanitizer + UndefinedBehaviorSanitizer)
# and runs every test with CTest; then the Debian packages' own test; then the concurrency tests
# under ThreadSanitizer; then the provider for Windows and its tests under Wine; then builds the
# fuzz targets with clang and runs each for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset test
cmake --build --preset test -j "$(nproc)"
# Every test but the package test, the browser tests (CTest label "browser": headless Chromium
# and Firefox ESR) among them; those skip themselves, saying so, on fewer than 4 processors.
# The package test installs and purges packages system-wide (p11-kit would show the installed
# module to tests running beside it): it runs alone, after the others.
ctest --preset test -j "$(nproc)" -LE package

if (( $(nproc) < 4 )); then
  echo "package test: skipped (fewer than 4 cores: $(nproc))"
else
  package_start=$SECONDS
  ctest --preset test -L package
  echo "package test: took $((SECONDS - package_start)) s"
fi

# The concurrency tests again under ThreadSanitizer (pipe server and client call, provider,
# PKCS#11 module, key services, end to end): only their programs are built, in build/tsan, and
# any report fails the run (TSAN_OPTIONS and scripts/tsan.supp in the tsan preset).
if (( $(nproc) < 4 )); then
  echo "thread sanitizer: skipped (fewer than 4 cores: $(nproc))"
else
  tsan_start=$SECONDS
  cmake --preset tsan
  cmake --build --preset tsan -j "$(nproc)"
  ctest --preset tsan -j "$(nproc)"
  echo "thread sanitizer: build and tests took $((SECONDS - tsan_start)) s"
fi

# Windows: zentrika-ksp.dll cross-built with mingw-w64 and its tests run under Wine. The toolchain
# and Wine are Debian's packages; the static libraries are cross-built from Debian's sources once,
# into a cache outside the checkout (scripts/windows-deps.sh).
if (( $(nproc) < 4 )); then
  echo "windows: skipped (fewer than 4 cores: $(nproc))"
else
  windows_start=$SECONDS
  ZENTRIKA_WINDOWS_PREFIX=$(scripts/windows-deps.sh | tail -n 1)
  export ZENTRIKA_WINDOWS_PREFIX
  cmake --preset windows
  cmake --build --preset windows -j "$(nproc)"
  ctest --preset windows
  echo "windows: dependencies, build and tests under Wine took $((SECONDS - windows_start)) s"
fi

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
