#!/usr/bin/env bash
# Cross-builds vidrax for armhf and runs its unit tests under qemu-arm (ctest
# uses the toolchain file's emulator). Every subsystem is built, against the
# armhf packages of the dependency libraries (scripts/packages.txt). The
# end-to-end scripts then drive the armhf vidrax through qemu-arm as well
# (the test tools run natively only).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$root" -B "$root/build-armhf" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/armhf-toolchain.cmake" -DVIDRAX_BENCH=OFF >/dev/null
ninja -C "$root/build-armhf"
ctest --test-dir "$root/build-armhf" --output-on-failure -j"$(nproc)" --timeout 900 \
  -LE e2e -E 'graph_runner_test|format_urlcopy|format_probe_tool'

# qemu-arm's -0 keeps the wrapper's own path as argv[0], as the scripts expect.
wrapper="$root/build-armhf/vidrax-qemu"
cat >"$wrapper" <<EOF
#!/bin/sh
exec qemu-arm -L / -0 "\$0" "$root/build-armhf/cli/vidrax" "\$@"
EOF
chmod +x "$wrapper"
for t in "$root"/tests/e2e/*_test.sh; do
  log="$root/build-armhf/$(basename "$t" .sh).log"
  bash "$t" "$wrapper" >"$log" 2>&1 || { echo "under qemu-arm: $(basename "$t") failed" >&2; cat "$log" >&2; exit 1; }
done
echo "end-to-end scripts passed under qemu-arm"
