#!/usr/bin/env bash
# Runs every fuzz target of the "fuzz" build for a bounded time, all targets at once, each
# starting from its seed corpus in fuzz/corpus/<name> (never written to: new inputs go to a
# temporary folder). Any crash, sanitizer report, leak or hang fails the run; what made a
# target fail is kept in build/fuzz/artifacts/.
#
#   scripts/fuzz.sh                 # 30 seconds per target
#   scripts/fuzz.sh 600             # ten minutes per target
#   scripts/fuzz.sh 600 store_entry # one target
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
only=${2:-}
build=build/fuzz
artifacts=$build/artifacts
mkdir -p "$artifacts"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

names=()
pids=()
for target in "$build"/fuzz/fuzz_*; do
  [[ -x $target ]] || continue
  name=${target##*/fuzz_}
  [[ -z $only || $name == "$only" ]] || continue
  mkdir -p "$work/corpus-$name" "$work/tmp-$name"
  # -timeout: one input running longer than this is a hang (generous for a loaded machine).
  TMPDIR="$work/tmp-$name" "$target" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/$name-" \
    "$work/corpus-$name" "fuzz/corpus/$name" >"$work/$name.log" 2>&1 &
  names+=("$name")
  pids+=($!)
done
if ((${#names[@]} == 0)); then
  echo "fuzz: no targets in $build (configure and build the fuzz preset first)" >&2
  exit 1
fi

failed=0
for i in "${!names[@]}"; do
  name=${names[$i]}
  if wait "${pids[$i]}"; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/$name.log" | grep -o '[0-9]*$' || true)
    echo "fuzz $name: ok (${runs:-?} inputs in ${seconds}s)"
  else
    echo "fuzz $name: FAILED"
    tail -n 60 "$work/$name.log"
    failed=1
  fi
done
exit $failed
