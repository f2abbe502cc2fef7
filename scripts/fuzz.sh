#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a given time, at most JOBS at
# once, each on a working copy of its seed corpus (new inputs stay in the
# build folder). Prints one line per target: executions and result.
# Usage: scripts/fuzz.sh BUILD_DIR SECONDS [JOBS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "$1")
seconds=$2
jobs=${3:-3}
logs="$build/fuzz-logs"
mkdir -p "$logs"

run_one() {
  local exe=$1 seconds=$2 build=$3 logs=$4
  local name
  name=$(basename "$exe" _fuzz)
  local work="$build/fuzz-corpus/$name" artifacts="$build/fuzz-artifacts/$name/"
  mkdir -p "$work" "$artifacts"
  local status=0
  nice "$exe" -max_total_time="$seconds" -print_final_stats=1 -timeout=20 -rss_limit_mb=2048 \
    -artifact_prefix="$artifacts" "$work" "fuzz/corpus/$name" >"$logs/$name.log" 2>&1 || status=$?
  local runs
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$logs/$name.log" | grep -o '[0-9]*$' | tail -1)
  if [ "$status" -eq 0 ]; then
    echo "fuzz $name: ${runs:-0} executions in ${seconds}s, no failure"
  else
    echo "fuzz $name: FAILED (exit $status) after ${runs:-?} executions; see $logs/$name.log and $artifacts"
    return 1
  fi
}
export -f run_one

targets=$(find "$build/bin" -maxdepth 1 -name '*_fuzz' -type f -executable | sort)
[ -n "$targets" ] || { echo "fuzz: no target in $build/bin" >&2; exit 1; }
# shellcheck disable=SC2086
printf '%s\n' $targets | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "$seconds" "$build" "$logs"
