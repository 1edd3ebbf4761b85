#!/usr/bin/env bash
# Cross-builds the dependency-free core for armhf and runs its tests under
# qemu-arm (ctest uses the toolchain file's emulator).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$root" -B "$root/build-armhf" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/armhf-toolchain.cmake" -DVIDRAX_CORE_ONLY=ON -DVIDRAX_BENCH=OFF >/dev/null
ninja -C "$root/build-armhf"
ctest --test-dir "$root/build-armhf" --output-on-failure -j"$(nproc)"
