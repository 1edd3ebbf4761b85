#!/usr/bin/env bash
# Cross-builds vidrax for armhf and runs its unit tests under qemu-arm (ctest
# uses the toolchain file's emulator). No layer links an external library
# yet, so every subsystem is built; once one does, build with
# -DVIDRAX_CORE_ONLY=ON here instead. Tests that drive binaries through
# shell scripts run natively only.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$root" -B "$root/build-armhf" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/armhf-toolchain.cmake" -DVIDRAX_BENCH=OFF >/dev/null
ninja -C "$root/build-armhf"
ctest --test-dir "$root/build-armhf" --output-on-failure -j"$(nproc)" --timeout 900 \
  -LE e2e -E 'graph_runner_test|format_urlcopy|format_probe_tool'
