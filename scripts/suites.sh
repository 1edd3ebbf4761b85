# Sourced by test.sh and stress-test.sh, so that both run the same suites:
# builds the sanitizer trees and runs the native, ASan+UBSan and TSan suites.
# Needs $root; $jobs (default nproc) sets ctest's parallelism and $pin (an
# array, default empty) a command prefix for the test runs, e.g. taskset.
jobs=${jobs:-$(nproc)}
[ -n "${pin+set}" ] || pin=()

# clang: it builds this tree in three quarters of gcc's time, and its
# sanitizers are the ones the fuzz targets use.
build_asan() {
  cmake -S "$root" -B "$root/build-asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVIDRAX_SANITIZE=ON \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVIDRAX_BENCH=OFF >/dev/null
  ninja -C "$root/build-asan"
}

build_tsan() {
  cmake -S "$root" -B "$root/build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIDRAX_TSAN=ON \
    -DVIDRAX_CORE_ONLY=ON -DVIDRAX_BENCH=OFF >/dev/null
  ninja -C "$root/build-tsan"
}

run_native() {
  "${pin[@]}" ctest --test-dir "$root/build" --output-on-failure -j"$jobs"
}

run_asan() {
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "${pin[@]}" ctest --test-dir "$root/build-asan" --output-on-failure -j"$jobs" -LE e2e
}

# The threaded parts of the core.
run_tsan() {
  TSAN_OPTIONS=halt_on_error=1 "${pin[@]}" ctest --test-dir "$root/build-tsan" --output-on-failure -j"$jobs" \
    -R 'slice_pool|message_queue|fifo|buffer|packet|log'
}
