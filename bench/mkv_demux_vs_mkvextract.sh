#!/bin/bash
# Demuxes two Matroska files with vidrax (-c copy into the null muxer) and
# extracts the same tracks with mkvextract in the same run; prints MB/s,
# packets/s, peak memory and the time ratio. The files are made by mkvmerge
# from the committed elementary-stream fixtures, repeated:
#   video.mkv  mostly H.264 (about VIDEO_MB MiB, default 1024) with MP3 audio
#   audio.mkv  8 kHz MP3 in laced blocks of many small frames (AUDIO_MB, default 64)
# With PROBE set to the probe test tool (build/tests/format/tools/probe), the
# container layer alone is timed too (every packet read, nothing written),
# which separates the demuxer from the front end's per-packet cost.
# Not part of the test run. Usage: mkv_demux_vs_mkvextract.sh PATH_TO_VIDRAX
set -eu
VX=$1
VIDEO_MB=${VIDEO_MB:-1024}
AUDIO_MB=${AUDIO_MB:-64}
ES=$(cd "$(dirname "$0")/../tests/fixtures/es" && pwd)
WORK=$(mktemp -d "${TMPDIR:-/tmp}/vidrax_mkv_bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

repeat() {  # file MiB out: out holds file repeated to about MiB
  local size copies
  size=$(stat -c %s "$1")
  copies=$(($2 * 1048576 / size + 1))
  yes "$1" | head -n "$copies" | xargs cat >"$3"
  echo "$copies"
}
video_copies=$(repeat "$ES/h264.h264" "$VIDEO_MB" "$WORK/big.h264")
audio_copies=$(repeat "$ES/mp3_8k.mp3" "$AUDIO_MB" "$WORK/big.mp3")
mkvmerge -q -o "$WORK/video.mkv" "$WORK/big.h264" "$ES/mp3_44k.mp3"
mkvmerge -q -o "$WORK/audio.mkv" "$WORK/big.mp3"
rm -f "$WORK/big.h264" "$WORK/big.mp3"

run() {  # label packets file tracks...
  local label=$1 packets=$2 file=$3
  shift 3
  cat "$file" >/dev/null  # warm the page cache
  local size
  size=$(stat -c %s "$file")
  /usr/bin/time -f "%e %M" -o "$WORK/vx.time" \
    "$VX" -hide_banner -nostdin -loglevel error -y -i "$file" -map 0 -c copy -f null -
  /usr/bin/time -f "%e %M" -o "$WORK/mx.time" mkvextract -q "$file" tracks "$@"
  local pr_s=0
  if [ -n "${PROBE:-}" ]; then
    /usr/bin/time -f "%e %M" -o "$WORK/pr.time" "$PROBE" -packets "$file" >/dev/null
    read -r pr_s _ <"$WORK/pr.time"
  fi
  read -r vx_s vx_kb <"$WORK/vx.time"
  read -r mx_s mx_kb <"$WORK/mx.time"
  awk -v l="$label" -v sz="$size" -v n="$packets" -v vs="$vx_s" -v vk="$vx_kb" -v ms="$mx_s" -v mk="$mx_kb" \
    -v ps="$pr_s" 'BEGIN {
    mb = sz / 1048576;
    printf "%s: %.0f MiB, %d packets\n", l, mb, n;
    printf "  vidrax:     %7.2f s %8.1f MiB/s %10.0f packets/s  peak %6.1f MiB\n", vs, mb / vs, n / vs, vk / 1024;
    printf "  mkvextract: %7.2f s %8.1f MiB/s %10.0f packets/s  peak %6.1f MiB\n", ms, mb / ms, n / ms, mk / 1024;
    if (ps > 0) printf "  demuxer:    %7.2f s %8.1f MiB/s %10.0f packets/s\n", ps, mb / ps, n / ps;
    printf "  ratio vidrax/mkvextract: %.2f\n", vs / ms;
  }'
  rm -f "$WORK"/out.*
}
# The fixtures hold 10 pictures and 10 MP3 frames per copy.
run "video" $((video_copies * 10 + 38)) "$WORK/video.mkv" 0:"$WORK/out.h264" 1:"$WORK/out.mp3"
run "laced audio" $((audio_copies * 10)) "$WORK/audio.mkv" 0:"$WORK/out.mp3"
