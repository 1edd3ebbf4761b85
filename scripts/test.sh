#!/usr/bin/env bash
# Sets everything up, then runs every test: the native suite, the unit tests
# under ASan+UBSan, the threaded ones under TSan, the unit tests of a 32-bit
# ARM build under qemu-arm, and a short run of every fuzz target on its
# corpus. Each stage line shows the seconds since the start.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/suites.sh"

"$root/scripts/setup.sh"

echo "== native tests [${SECONDS}s]"
run_native

echo "== sanitizer tests (ASan + UBSan) [${SECONDS}s]"
build_asan
run_asan

echo "== thread tests under ThreadSanitizer [${SECONDS}s]"
build_tsan
run_tsan

echo "== 32-bit ARM build under qemu-arm [${SECONDS}s]"
"$root/scripts/cross-test.sh"

echo "== fuzz smoke runs [${SECONDS}s]"
"$root/scripts/fuzz-smoke.sh"

echo "all tests passed [${SECONDS}s]"
