#!/bin/bash
# shellcheck disable=SC2054
# Crops and overlays 1080p I420 video with vidrax and with GStreamer
# (videocrop, compositor) in the same run, both reading raw frames and
# writing raw frames to /dev/null, and prints frames per second (median of
# RUNS) and the time ratio. The overlay is a 480x270 picture with alpha
# (vidrax: yuva420p; GStreamer: AYUV) at (200, 100), blended on one thread
# and on all cores.
#
# Not part of the test run. Needs gst-launch-1.0 (base and good plugins).
# Usage: cli_overlay_crop_vs_gst.sh [PATH_TO_VIDRAX]   (default: vidrax on PATH)
#        RUNS=N timed runs (default 3), FRAMES=N input frames (default 200)
set -euo pipefail
VX=${1:-$(command -v vidrax || true)}
RUNS=${RUNS:-3}
FRAMES=${FRAMES:-200}
if [ -z "$VX" ] || [ ! -x "$VX" ]; then
  echo "usage: $0 PATH_TO_VIDRAX" >&2
  exit 2
fi
if ! command -v gst-launch-1.0 >/dev/null; then
  echo "skipped: gst-launch-1.0 is not installed"
  exit 0
fi
THREADS=$(nproc)
WORK=$(mktemp -d "${TMPDIR:-/tmp}/vidrax_overlay_bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

gst-launch-1.0 -q videotestsrc num-buffers="$FRAMES" pattern=smpte ! \
  video/x-raw,format=I420,width=1920,height=1080,framerate=25/1 ! filesink location="$WORK/main.yuv"
gst-launch-1.0 -q videotestsrc num-buffers="$FRAMES" pattern=ball ! \
  video/x-raw,format=AYUV,width=480,height=270,framerate=25/1 ! filesink location="$WORK/over.ayuv"
# The same overlay for vidrax, planar with alpha (AYUV bytes are A Y U V).
"$VX" -hide_banner -nostdin -loglevel error -y -f rawvideo -video_size 480x270 -pixel_format ayuv \
  -framerate 25 -i "$WORK/over.ayuv" -pix_fmt yuva420p -f rawvideo "$WORK/over.yuva" 2>/dev/null ||
  "$VX" -hide_banner -nostdin -loglevel error -y -filter_complex \
    "testsrc2=s=480x270:d=$((FRAMES / 25 + 1)),format=yuva420p" -frames:v "$FRAMES" -f rawvideo "$WORK/over.yuva"
cat "$WORK"/main.yuv "$WORK"/over.* >/dev/null

MAIN=(-f rawvideo -video_size 1920x1080 -pixel_format yuv420p -framerate 25 -i "$WORK/main.yuv")
OVER=(-f rawvideo -video_size 480x270 -pixel_format yuva420p -framerate 25 -i "$WORK/over.yuva")
GMAIN=(filesrc location="$WORK/main.yuv" ! rawvideoparse format=i420 width=1920 height=1080 framerate=25/1)
GOVER=(filesrc location="$WORK/over.ayuv" ! rawvideoparse format=ayuv width=480 height=270 framerate=25/1)
declare -A CMD DESC
CMD[vx_crop]="$VX -hide_banner -nostdin -loglevel error ${MAIN[*]} -vf crop=1280:720:320:180 -f rawvideo -y /dev/null"
CMD[gst_crop]="gst-launch-1.0 -q ${GMAIN[*]} ! videocrop left=320 top=180 right=320 bottom=180 ! filesink location=/dev/null"
CMD[vx_overlay_1]="$VX -hide_banner -nostdin -loglevel error -filter_threads 1 ${MAIN[*]} ${OVER[*]} -filter_complex overlay=200:100 -f rawvideo -y /dev/null"
CMD[vx_overlay_n]="$VX -hide_banner -nostdin -loglevel error ${MAIN[*]} ${OVER[*]} -filter_complex overlay=200:100 -f rawvideo -y /dev/null"
CMD[gst_overlay]="gst-launch-1.0 -q compositor name=c sink_1::xpos=200 sink_1::ypos=100 ! video/x-raw,format=I420 ! filesink location=/dev/null ${GMAIN[*]} ! c.sink_0 ${GOVER[*]} ! c.sink_1"
DESC=([vx_crop]="vidrax crop" [gst_crop]="gst videocrop" [vx_overlay_1]="vidrax overlay, 1 thr"
      [vx_overlay_n]="vidrax overlay, $THREADS thr" [gst_overlay]="gst compositor")
LABELS=(vx_crop gst_crop vx_overlay_1 vx_overlay_n gst_overlay)
for ((i = 0; i < RUNS; i++)); do
  for l in "${LABELS[@]}"; do
    t0=$(date +%s.%N)
    # shellcheck disable=SC2086
    ${CMD[$l]} >/dev/null 2>"$WORK/log" || { echo "FAILED: ${CMD[$l]}" >&2; cat "$WORK/log" >&2; exit 1; }
    t1=$(date +%s.%N)
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f\n", b - a }' >>"$WORK/t.$l"
  done
done
median() { sort -g "$WORK/t.$1" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
echo "host: $(uname -m), $THREADS cores; input: $FRAMES frames 1920x1080 I420; runs: $RUNS"
printf "%-28s %9s %8s\n" command median_s fps
declare -A MED
for l in "${LABELS[@]}"; do
  MED[$l]=$(median "$l")
  printf "%-28s %9s %8s\n" "${DESC[$l]}" "${MED[$l]}" "$(awk -v n="$FRAMES" -v t="${MED[$l]}" 'BEGIN { printf "%.1f", n / t }')"
done
ratio() { awk -v a="${MED[$1]}" -v b="${MED[$2]}" 'BEGIN { printf "%.2f", a / b }'; }
echo "time ratio vidrax/gst (above 1 means vidrax is slower):"
echo "  crop:               $(ratio vx_crop gst_crop)"
echo "  overlay, 1 thread:  $(ratio vx_overlay_1 gst_overlay)"
echo "  overlay, $THREADS threads: $(ratio vx_overlay_n gst_overlay)"
