#!/bin/bash
# Demuxes about 1 GiB of three-program MPEG-TS from the page cache with
# vidrax (copying one video stream out) and, in the same run, extracts the
# same stream with tstools' ts2es; prints both rates and their ratio.
# Not part of the test run. Usage: ts_demux_vs_ts2es.sh PATH_TO_VIDRAX [MIB]
set -eu
VX=$1
MIB=${2:-1024}
SRC=$(cd "$(dirname "$0")/.." && pwd)
WORK=$(mktemp -d "${TMPDIR:-/tmp}/vidrax_ts_bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
/usr/bin/python3 "$SRC/tests/fixtures/ts_builder.py" multi "$SRC/tests/fixtures/es/h264.h264" \
  "$SRC/tests/fixtures/es/aac.aac" "$WORK/unit.ts"
unit=$(stat -c %s "$WORK/unit.ts")
: >"$WORK/big.ts"
while [ "$(stat -c %s "$WORK/big.ts")" -lt $((MIB * 1048576)) ]; do cat "$WORK/unit.ts" >>"$WORK/big.ts"; done
cat "$WORK/big.ts" >/dev/null  # warm the page cache
size=$(stat -c %s "$WORK/big.ts")

now() { date +%s.%N; }
t0=$(now)
"$VX" -hide_banner -nostdin -loglevel error -y -i "$WORK/big.ts" -map 0:0 -c copy "$WORK/vx.h264"
t1=$(now)
ts2es -q -pid 0x101 "$WORK/big.ts" "$WORK/ref.h264" >/dev/null
t2=$(now)
cmp -s "$WORK/vx.h264" "$WORK/ref.h264" || echo "note: the extracted streams differ" >&2
awk -v a="$t0" -v b="$t1" -v c="$t2" -v sz="$size" -v unit="$unit" 'BEGIN {
  vx = b - a; ref = c - b; mb = sz / 1048576;
  printf "input:  %.0f MiB (%.0f KiB repeated)\n", mb, unit / 1024;
  printf "vidrax: %8.3f s  %8.1f MiB/s\n", vx, mb / vx;
  printf "ts2es:  %8.3f s  %8.1f MiB/s\n", ref, mb / ref;
  printf "ratio vidrax/ts2es: %.2f\n", vx / ref;
}'
