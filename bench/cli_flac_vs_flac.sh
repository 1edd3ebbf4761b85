#!/bin/bash
# FLAC decode and encode (levels 0, 5 and 8) with vidrax and with the flac
# tool on the same 60-second 44.1 kHz stereo input, in one run; prints the
# best wall time of RUNS for each, the ratio flac/vidrax (above 1: vidrax is
# faster) and, for encoding, both file sizes. MP3 and Ogg demuxing speed
# (MB/s, packet copy to the null muxer) follows.
#
# Not part of the test run. Needs sox, flac, lame and oggenc.
# Usage: cli_flac_vs_flac.sh [PATH_TO_VIDRAX]   (default: vidrax on PATH)
#        RUNS=N to change the number of timed runs (default 3)
set -euo pipefail
VX=${1:-$(command -v vidrax || true)}
RUNS=${RUNS:-3}
if [ -z "$VX" ] || [ ! -x "$VX" ]; then
  echo "usage: $0 PATH_TO_VIDRAX" >&2
  exit 2
fi
for tool in sox flac lame oggenc; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is needed" >&2; exit 1; }
done
WORK=$(mktemp -d "${TMPDIR:-/tmp}/vidrax_flac_bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
IN=$WORK/in.wav
sox -D -n -r 44100 -c 2 -b 16 "$IN" synth 60 pluck C3 pluck E4 pinknoise remix 1,3 2,3 gain -6
flac -s -f -5 "$IN" -o "$WORK/in.flac"
lame --quiet -V 4 "$IN" "$WORK/in.mp3"
oggenc -Q "$IN" -o "$WORK/in.ogg"
cat "$WORK"/in.* >/dev/null  # warm the page cache

# Best wall time in seconds of RUNS runs of a command.
best() {
  local b="" t0 t1 d
  for _ in $(seq "$RUNS"); do
    t0=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    t1=$(date +%s.%N)
    d=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
    if [ -z "$b" ] || awk -v d="$d" -v b="$b" 'BEGIN { exit !(d < b) }'; then b=$d; fi
  done
  echo "$b"
}

VXQ=("$VX" -hide_banner -nostdin -loglevel error -y)
printf '%-10s %10s %10s %8s %12s %12s\n' job vidrax_s flac_s ratio vidrax_bytes flac_bytes
v=$(best "${VXQ[@]}" -i "$WORK/in.flac" -f s16le "$WORK/vx.raw")
f=$(best flac -d -f -s --force-raw-format --endian=little --sign=signed "$WORK/in.flac" -o "$WORK/flac.raw")
printf '%-10s %10.3f %10.3f %8.2f\n' decode "$v" "$f" "$(awk -v f="$f" -v v="$v" 'BEGIN { print f / v }')"
cmp "$WORK/vx.raw" "$WORK/flac.raw" || echo "decoded samples differ" >&2
for level in 0 5 8; do
  v=$(best "${VXQ[@]}" -i "$IN" -c:a flac -compression_level "$level" "$WORK/vx$level.flac")
  f=$(best flac -s -f "-$level" "$IN" -o "$WORK/flac$level.flac")
  printf '%-10s %10.3f %10.3f %8.2f %12d %12d\n' "encode -$level" "$v" "$f" "$(awk -v f="$f" -v v="$v" 'BEGIN { print f / v }')" \
    "$(stat -c %s "$WORK/vx$level.flac")" "$(stat -c %s "$WORK/flac$level.flac")"
done
for f in in.mp3 in.ogg; do
  t=$(best "${VXQ[@]}" -i "$WORK/$f" -c copy -f null -)
  printf '%-10s %10.3f %22.1f MB/s\n' "demux ${f#in.}" "$t" "$(awk -v n="$(stat -c %s "$WORK/$f")" -v t="$t" 'BEGIN { print n / t / 1000000 }')"
done
