#!/usr/bin/env bash
# Sets everything up, then runs every test: the native suite, the unit tests
# under ASan+UBSan, the threaded ones under TSan, the unit tests of a 32-bit
# ARM build under qemu-arm, and a short run of every fuzz target on its
# corpus. Each stage line shows the time since the start: elapsed, and the
# CPU time of the finished commands (a fair figure on a shared machine).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/suites.sh"
since_start() {
  local stat
  read -r -a stat </proc/$$/stat
  echo "[${SECONDS}s, CPU $(((stat[15] + stat[16]) / $(getconf CLK_TCK)))s]"
}

"$root/scripts/setup.sh"

echo "== native tests $(since_start)"
run_native

echo "== sanitizer tests (ASan + UBSan) $(since_start)"
build_asan
run_asan

echo "== thread tests under ThreadSanitizer $(since_start)"
build_tsan
run_tsan

echo "== 32-bit ARM build under qemu-arm $(since_start)"
"$root/scripts/cross-test.sh"

echo "== fuzz smoke runs $(since_start)"
"$root/scripts/fuzz-smoke.sh"

echo "all tests passed $(since_start)"
