#!/bin/bash
# The CMD_* arrays are reached through namerefs, and GStreamer caps contain
# commas; shellcheck flags both.
# shellcheck disable=SC2034,SC2178,SC2054
# Scales 1080p I420 video to 720p with vidrax's scale filter and with
# GStreamer's videoscale in the same run, both writing YUV4MPEG, and prints
# frames per second (best and median of RUNS), peak RSS, time ratios, frame
# counts and the PSNR between the two tools' first output frames. The timed
# runs write to /dev/null; a last untimed run of each writes the files that
# are checked.
#
# The input is FRAMES frames of videotestsrc's SMPTE bars at 25 fps: a Y4M
# file for vidrax, and for GStreamer the same Y4M through y4mdec when that
# element is installed, else the same pixels as a raw I420 file through
# rawvideoparse (parsing either costs next to nothing).
#
# Defaults differ: vidrax scales bicubic on as many slice threads as there
# are cores; videoscale is 2-tap bilinear on one thread. So besides the
# defaults the table has matched pairs, found by the PSNR between outputs:
# vidrax bicubic against videoscale Catmull-Rom, and vidrax bilinear (whose
# kernel widens when downscaling) against videoscale's multi-tap bilinear,
# each on one thread and on all cores. The passthrough rows read and write
# the same files without scaling, which shows the I/O floor of each tool.
#
# Not part of the test run. Needs gst-launch-1.0 (base plugins: videotestsrc,
# videoscale, y4menc, rawvideoparse) and python3 (bench/snr_analysis.py);
# peak RSS needs GNU time (/usr/bin/time). Needs about 8 GB in TMPDIR for
# 300 frames; with less it uses 150 frames.
# Usage: cli_scale_vs_videoscale.sh [PATH_TO_VIDRAX]   (default: vidrax on PATH)
#        RUNS=N timed runs (default 3), FRAMES=N input frames (default 300)
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
VX=${1:-$(command -v vidrax || true)}
RUNS=${RUNS:-3}
FRAMES=${FRAMES:-300}
if [ -z "$VX" ] || [ ! -x "$VX" ]; then
  echo "usage: $0 PATH_TO_VIDRAX" >&2
  exit 2
fi
for tool in gst-launch-1.0 gst-inspect-1.0 python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is not installed"
    exit 0
  fi
done
for el in videotestsrc videoscale y4menc; do
  if ! gst-inspect-1.0 "$el" >/dev/null 2>&1; then
    echo "skipped: GStreamer element $el is not installed"
    exit 0
  fi
done
USE_Y4MDEC=0
if gst-inspect-1.0 y4mdec >/dev/null 2>&1; then
  USE_Y4MDEC=1
elif ! gst-inspect-1.0 rawvideoparse >/dev/null 2>&1; then
  echo "skipped: neither y4mdec nor rawvideoparse is installed"
  exit 0
fi
TIMECMD=()
if /usr/bin/time -f %M -o /dev/null true 2>/dev/null; then
  TIMECMD=(/usr/bin/time -f %M -o)
fi
THREADS=$(nproc)

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vidrax_scale_bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
# Per frame: two inputs and two passthrough outputs of 3.1 MB, nine scaled
# outputs of 1.4 MB.
avail_kb=$(df -Pk "$WORK" | awk 'NR == 2 { print $4 }')
need_kb() { echo $(($1 * (4 * 3110 + 9 * 1383) + 500000)); }
if [ "$avail_kb" -lt "$(need_kb "$FRAMES")" ]; then FRAMES=150; fi
if [ "$avail_kb" -lt "$(need_kb "$FRAMES")" ]; then
  echo "skipped: not enough space in ${TMPDIR:-/tmp}"
  exit 0
fi

CAPS="video/x-raw,format=I420,width=1920,height=1080,framerate=25/1"
gst-launch-1.0 -q videotestsrc num-buffers="$FRAMES" pattern=smpte ! "$CAPS" ! y4menc ! filesink location="$WORK/in.y4m"
if [ $USE_Y4MDEC = 1 ]; then
  GST_IN=(filesrc location="$WORK/in.y4m" ! y4mdec)
  cat "$WORK/in.y4m" >/dev/null  # warm the page cache
else
  gst-launch-1.0 -q videotestsrc num-buffers="$FRAMES" pattern=smpte ! "$CAPS" ! filesink location="$WORK/in.yuv"
  GST_IN=(filesrc location="$WORK/in.yuv" ! rawvideoparse format=i420 width=1920 height=1080 framerate=25/1)
  cat "$WORK/in.y4m" "$WORK/in.yuv" >/dev/null
fi

VXQ=("$VX" -hide_banner -nostdin -loglevel error -y -i "$WORK/in.y4m")
LABELS=(vx_copy gst_copy vx_def vx_bicubic_1 vx_bilinear_1 vx_bilinear_n
        gst_def gst_catrom_1 gst_bilinear2_1 gst_catrom_n gst_bilinear2_n)
declare -A DESC=(
  [vx_copy]="vidrax passthrough"
  [gst_copy]="gst passthrough"
  [vx_def]="vidrax default (bicubic, $THREADS thr)"
  [vx_bicubic_1]="vidrax bicubic, 1 thr"
  [vx_bilinear_1]="vidrax bilinear, 1 thr"
  [vx_bilinear_n]="vidrax bilinear, $THREADS thr"
  [gst_def]="gst default (bilinear 2-tap, 1 thr)"
  [gst_catrom_1]="gst catrom, 1 thr"
  [gst_bilinear2_1]="gst bilinear2, 1 thr"
  [gst_catrom_n]="gst catrom, $THREADS thr"
  [gst_bilinear2_n]="gst bilinear2, $THREADS thr"
)
# vx LABEL DEST OPTIONS... / gst LABEL DEST ELEMENTS...: set CMD_<LABEL>,
# writing Y4M to the file DEST, or to stdout when DEST is "-".
vx() {
  local -n arr="CMD_$1"
  local dest=$2
  shift 2
  arr=("${VXQ[@]}" "$@" -f yuv4mpegpipe "$dest")
}
gst() {
  local -n arr="CMD_$1"
  local sink=(fdsink fd=1)
  [ "$2" = - ] || sink=(filesink location="$2")
  shift 2
  arr=(gst-launch-1.0 -q "${GST_IN[@]}" "$@" ! y4menc ! "${sink[@]}")
}
dest() { if [ "$MODE" = pipe ]; then echo -; else echo "$WORK/out_$1.y4m"; fi; }
define_commands() {  # define_commands pipe|file
  MODE=$1
  local to720=(! video/x-raw,width=1280,height=720)
  vx vx_copy "$(dest vx_copy)"
  gst gst_copy "$(dest gst_copy)"
  vx vx_def "$(dest vx_def)" -vf scale=1280:720
  vx vx_bicubic_1 "$(dest vx_bicubic_1)" -filter_threads 1 -vf scale=1280:720:flags=bicubic
  vx vx_bilinear_1 "$(dest vx_bilinear_1)" -filter_threads 1 -vf scale=1280:720:flags=bilinear
  vx vx_bilinear_n "$(dest vx_bilinear_n)" -vf scale=1280:720:flags=bilinear
  gst gst_def "$(dest gst_def)" ! videoscale "${to720[@]}"
  gst gst_catrom_1 "$(dest gst_catrom_1)" ! videoscale method=catrom n-threads=1 "${to720[@]}"
  gst gst_bilinear2_1 "$(dest gst_bilinear2_1)" ! videoscale method=bilinear2 n-threads=1 "${to720[@]}"
  gst gst_catrom_n "$(dest gst_catrom_n)" ! videoscale method=catrom n-threads="$THREADS" "${to720[@]}"
  gst gst_bilinear2_n "$(dest gst_bilinear2_n)" ! videoscale method=bilinear2 n-threads="$THREADS" "${to720[@]}"
}

# run_cmd LABEL [PREFIX...]: runs PREFIX... CMD_<LABEL>, stopping the
# benchmark with the command and its messages when it fails.
run_cmd() {
  local -n cmd="CMD_$1"
  shift
  if ! "$@" "${cmd[@]}" >/dev/null 2>"$WORK/log"; then
    echo "FAILED: ${cmd[*]}" >&2
    cat "$WORK/log" >&2
    exit 1
  fi
}
# run_once LABEL: runs CMD_<LABEL> once, appends its wall time to
# $WORK/t.LABEL and its peak RSS (KiB) to $WORK/m.LABEL.
run_once() {
  local t0 t1 timer=()
  [ ${#TIMECMD[@]} -eq 0 ] || timer=("${TIMECMD[@]}" "$WORK/rss")
  t0=$(date +%s.%N)
  run_cmd "$1" "${timer[@]}"
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f\n", b - a }' >>"$WORK/t.$1"
  if [ ${#TIMECMD[@]} -gt 0 ]; then tail -n 1 "$WORK/rss" >>"$WORK/m.$1"; fi
}

# Timed runs pipe their output to /dev/null, so that disk writeback does
# not blur the numbers; then one untimed run each writes the files that are
# checked.
define_commands pipe
for ((i = 0; i < RUNS; i++)); do
  for l in "${LABELS[@]}"; do run_once "$l"; done
done
define_commands file
for l in "${LABELS[@]}"; do run_cmd "$l"; done

# best median  (seconds)
stats() { sort -g "$WORK/t.$1" | awk '{ v[NR] = $1 } END { printf "%.3f %.3f\n", v[1], v[int((NR + 1) / 2)] }'; }
peak_mib() {
  if [ -f "$WORK/m.$1" ]; then sort -g "$WORK/m.$1" | tail -n 1 | awk '{ printf "%.1f", $1 / 1024 }'; else echo n/a; fi
}
frames_in() { python3 "$HERE/snr_analysis.py" frames "$1"; }

echo "host: $(uname -m), $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'), $THREADS cores"
echo "vidrax: $VX"
echo "gstreamer: $(gst-launch-1.0 --version | sed -n 's/^GStreamer //p')"
if [ $USE_Y4MDEC = 1 ]; then gin="y4mdec"; else gin="raw I420 via rawvideoparse"; fi
echo "input: $FRAMES frames 1920x1080 I420 25 fps SMPTE bars (gst reads $gin); output 1280x720 Y4M; runs: $RUNS"
echo
printf "%-38s %8s %8s %8s %9s %7s\n" command best_s median_s fps peak_MiB frames
declare -A MED
for l in "${LABELS[@]}"; do
  read -r best med < <(stats "$l")
  MED[$l]=$med
  fps=$(awk -v n="$FRAMES" -v t="$med" 'BEGIN { printf "%.1f", n / t }')
  printf "%-38s %8s %8s %8s %9s %7s\n" "${DESC[$l]}" "$best" "$med" "$fps" "$(peak_mib "$l")" "$(frames_in "$WORK/out_$l.y4m")"
done
echo
ratio() { awk -v a="${MED[$1]}" -v b="${MED[$2]}" 'BEGIN { printf "%.2f", a / b }'; }
echo "time ratio vidrax/gst (median; above 1 means vidrax is slower):"
rline() { printf "  %-38s %s\n" "$1:" "$(ratio "$2" "$3")"; }
rline "defaults as shipped" vx_def gst_def
rline "bicubic vs catrom, 1 thread" vx_bicubic_1 gst_catrom_1
rline "bicubic vs catrom, $THREADS threads" vx_def gst_catrom_n
rline "bilinear vs bilinear2, 1 thread" vx_bilinear_1 gst_bilinear2_1
rline "bilinear vs bilinear2, $THREADS threads" vx_bilinear_n gst_bilinear2_n
rline "passthrough" vx_copy gst_copy
echo
psnr() { python3 "$HERE/snr_analysis.py" psnr "$WORK/out_$1.y4m" "$WORK/out_$2.y4m" 0; }
echo "PSNR of the first output frame, vidrax vs gst (dB, luma / all planes):"
pline() { local y a; read -r y a < <(psnr "$2" "$3"); printf "  %-38s %s / %s\n" "$1:" "$y" "$a"; }
pline "defaults (bicubic vs bilinear 2-tap)" vx_def gst_def
pline "bicubic vs catrom" vx_bicubic_1 gst_catrom_1
pline "bilinear vs bilinear2" vx_bilinear_1 gst_bilinear2_1
pline "passthrough" vx_copy gst_copy
