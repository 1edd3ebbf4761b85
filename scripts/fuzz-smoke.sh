#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a few seconds
# over its committed corpus. Long fuzzing sessions are run by hand.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${FUZZ_SECONDS:-5}
shopt -s nullglob
targets=("$root"/fuzz/*_fuzz.cpp)
if [ ${#targets[@]} -eq 0 ]; then echo "no fuzz targets"; exit 0; fi
cmake -S "$root" -B "$root/build-fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVIDRAX_FUZZ=ON -DVIDRAX_TESTS=OFF -DVIDRAX_BENCH=OFF >/dev/null
ninja -C "$root/build-fuzz"
for src in "${targets[@]}"; do
  name=$(basename "$src" _fuzz.cpp)
  corpus="$root/fuzz/corpus/$name"
  work=$(mktemp -d)
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
  echo "fuzz_$name: ${seconds}s"
  "$root/build-fuzz/fuzz/fuzz_$name" -max_total_time="$seconds" -rss_limit_mb=2048 "$work" >"$work.log" 2>&1 \
    || { tail -n 40 "$work.log"; exit 1; }
  rm -rf "$work" "$work.log"
done
