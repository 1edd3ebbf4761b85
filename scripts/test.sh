#!/usr/bin/env bash
# Sets everything up, then runs every test: the native suite, the unit tests
# under ASan+UBSan, the threaded ones under TSan, the unit tests of a 32-bit
# ARM build under qemu-arm, and a short run of every fuzz target on its
# corpus.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

"$root/scripts/setup.sh"

echo "== native tests"
ctest --test-dir "$root/build" --output-on-failure -j"$jobs"

echo "== sanitizer tests (ASan + UBSan)"
cmake -S "$root" -B "$root/build-asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVIDRAX_SANITIZE=ON -DVIDRAX_BENCH=OFF >/dev/null
ninja -C "$root/build-asan"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$root/build-asan" --output-on-failure -j"$jobs" -LE e2e

echo "== thread tests under ThreadSanitizer"
cmake -S "$root" -B "$root/build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIDRAX_TSAN=ON \
  -DVIDRAX_CORE_ONLY=ON -DVIDRAX_BENCH=OFF >/dev/null
ninja -C "$root/build-tsan"
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir "$root/build-tsan" --output-on-failure -j"$jobs" \
  -R 'slice_pool|message_queue|fifo|buffer|packet|log'

echo "== 32-bit ARM build under qemu-arm"
"$root/scripts/cross-test.sh"

echo "== fuzz smoke runs"
"$root/scripts/fuzz-smoke.sh"

echo "all tests passed"
