#!/usr/bin/env bash
# Opt-in check for tests that depend on timing or scheduling (not part of
# test.sh): runs the native, ASan+UBSan and TSan suites ROUNDS times in a
# row (default 20) on two cores, with stress-ng keeping those same cores
# busy, and stops at the first failure, naming the failed tests.
#   scripts/stress-test.sh [ROUNDS]
# STRESS_CORES picks the cores (default 0,1); the logs stay in STRESS_LOGS
# (default a new folder under /tmp).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-20}
cores=${STRESS_CORES:-0,1}
logs=${STRESS_LOGS:-$(mktemp -d /tmp/vidrax-stress.XXXXXX)}
mkdir -p "$logs"

"$root/scripts/setup.sh"
command -v stress-ng >/dev/null || { echo "stress-test: stress-ng is missing" >&2; exit 1; }
pin=(taskset -c "$cores")
jobs=$("${pin[@]}" nproc)
. "$root/scripts/suites.sh"
build_asan >/dev/null
build_tsan >/dev/null

# One busy worker per core, at the tests' own priority.
"${pin[@]}" stress-ng --cpu "$jobs" --quiet &
load=$!
trap 'kill "$load" 2>/dev/null; wait "$load" 2>/dev/null || true' EXIT

echo "stress-test: $rounds rounds on cores $cores under load; logs in $logs"
for ((round = 1; round <= rounds; round++)); do
  for suite in native asan tsan; do
    log="$logs/round$round-$suite.log"
    start=$SECONDS
    if ! "run_$suite" >"$log" 2>&1; then
      echo "stress-test: round $round, $suite suite FAILED after $((SECONDS - start))s; log: $log" >&2
      # ctest's list of failed tests, then the failed cases inside them.
      sed -n '/The following tests FAILED/,$p' "$log" >&2
      grep -E '^\[  FAILED  \]|^FAIL: |Timeout' "$log" | sort -u >&2 || true
      exit 1
    fi
    echo "round $round/$rounds: $suite passed in $((SECONDS - start))s"
  done
done
echo "stress-test: all $rounds rounds passed [${SECONDS}s]"
