#!/bin/bash
# Remuxes a 1 GiB 16-bit stereo WAV to Wave64 with vidrax, and in the same
# run copies it with cat and remuxes it with sox; prints the two ratios.
# Not part of the test run. Usage: remux_bench.sh PATH_TO_VIDRAX [SECONDS]
set -eu
VX=$1
# 1 GiB of 16-bit stereo at 48 kHz is 5592.4 s.
SECONDS_LEN=${2:-5592.405}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/vidrax_remux_bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
sox -n -r 48000 -c 2 -b 16 "$WORK/big.wav" synth "$SECONDS_LEN" whitenoise
cat "$WORK/big.wav" >/dev/null  # warm the page cache
size=$(stat -c %s "$WORK/big.wav")

now() { date +%s.%N; }
t0=$(now); "$VX" -hide_banner -nostdin -loglevel error -y -i "$WORK/big.wav" -c copy "$WORK/out.w64"; t1=$(now)
cat "$WORK/big.wav" >"$WORK/copy.wav"; t2=$(now)
sox "$WORK/big.wav" "$WORK/out2.w64"; t3=$(now)
cmp -s "$WORK/out.w64" "$WORK/out2.w64" || echo "note: the two W64 files differ in their headers" >&2
awk -v a="$t0" -v b="$t1" -v c="$t2" -v d="$t3" -v sz="$size" 'BEGIN {
  vx = b - a; ct = c - b; sx = d - c; mb = sz / 1048576;
  printf "input:  %.0f MiB\n", mb;
  printf "vidrax: %8.3f s  %8.1f MiB/s\n", vx, mb / vx;
  printf "cat:    %8.3f s  %8.1f MiB/s\n", ct, mb / ct;
  printf "sox:    %8.3f s  %8.1f MiB/s\n", sx, mb / sx;
  printf "ratio vidrax/cat: %.2f\n", vx / ct;
  printf "ratio vidrax/sox: %.2f\n", vx / sx;
}'
