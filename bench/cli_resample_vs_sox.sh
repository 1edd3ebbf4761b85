#!/bin/bash
# The CMD_* arrays are reached through namerefs, which shellcheck cannot see.
# shellcheck disable=SC2034
# Resamples a 10-minute 48 kHz stereo s16 WAV to 44.1 kHz with vidrax and with
# sox in the same run, and prints a table of wall time (best and median of
# RUNS), speed as a multiple of real time, peak RSS, output sample count and
# the SNR of the 997 Hz tone in the left channel.
#
# The input (997 Hz left, 3 kHz right, both at -6 dBFS) is made by sox
# without dither, so the reference SNR is that of plain 16-bit rounding; an
# s16 output adds a second rounding, so about 89 dB is the ceiling. sox's
# default run dithers its 16-bit output (which costs about 3 dB of SNR), so
# undithered sox runs are listed too. The vidrax run with a float internal
# format is the closest match in quality to sox's.
#
# Not part of the test run. Needs sox and python3 (bench/snr_analysis.py);
# peak RSS needs GNU time (/usr/bin/time). Runs are interleaved so that
# machine drift hits every command alike.
# Usage: cli_resample_vs_sox.sh [PATH_TO_VIDRAX]   (default: vidrax on PATH)
#        RUNS=N to change the number of timed runs (default 5)
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
VX=${1:-$(command -v vidrax || true)}
RUNS=${RUNS:-5}
if [ -z "$VX" ] || [ ! -x "$VX" ]; then
  echo "usage: $0 PATH_TO_VIDRAX" >&2
  exit 2
fi
for tool in sox python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is not installed"
    exit 0
  fi
done
TIMECMD=()
if /usr/bin/time -f %M -o /dev/null true 2>/dev/null; then
  TIMECMD=(/usr/bin/time -f %M -o)
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vidrax_resample_bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
DURATION=600
IN=$WORK/in.wav
sox -D -n -r 48000 -c 2 -b 16 "$IN" synth "$DURATION" sine 997 sine 3000 vol 0.5
cat "$IN" >/dev/null  # warm the page cache

VXQ=("$VX" -hide_banner -nostdin -loglevel error -y -i "$IN")
LABELS=(vx vx_flt sox sox_nodither sox_v)
declare -A DESC=(
  [vx]="vidrax (default)"
  [vx_flt]="vidrax internal_sample_fmt=fltp"
  [sox]="sox (default: rate -h, dither)"
  [sox_nodither]="sox -D (rate -h, no dither)"
  [sox_v]="sox -D rate -v"
)
CMD_vx=("${VXQ[@]}" -ar 44100 -c:a pcm_s16le "$WORK/out_vx.wav")
CMD_vx_flt=("${VXQ[@]}" -af aresample=internal_sample_fmt=fltp -ar 44100 -c:a pcm_s16le "$WORK/out_vx_flt.wav")
CMD_sox=(sox "$IN" -r 44100 "$WORK/out_sox.wav")
CMD_sox_nodither=(sox -D "$IN" -r 44100 "$WORK/out_sox_nodither.wav")
CMD_sox_v=(sox -D "$IN" "$WORK/out_sox_v.wav" rate -v 44100)

# run_once LABEL: runs CMD_<LABEL> once, appends its wall time to
# $WORK/t.LABEL and its peak RSS (KiB) to $WORK/m.LABEL.
run_once() {
  local -n cmd="CMD_$1"
  local t0 t1 timer=()
  [ ${#TIMECMD[@]} -eq 0 ] || timer=("${TIMECMD[@]}" "$WORK/rss")
  t0=$(date +%s.%N)
  if ! "${timer[@]}" "${cmd[@]}" >"$WORK/log" 2>&1; then
    echo "FAILED: ${cmd[*]}" >&2
    cat "$WORK/log" >&2
    exit 1
  fi
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f\n", b - a }' >>"$WORK/t.$1"
  if [ ${#TIMECMD[@]} -gt 0 ]; then tail -n 1 "$WORK/rss" >>"$WORK/m.$1"; fi
}

for ((i = 0; i < RUNS; i++)); do
  for l in "${LABELS[@]}"; do run_once "$l"; done
done

# best median  (seconds)
stats() { sort -g "$WORK/t.$1" | awk '{ v[NR] = $1 } END { printf "%.3f %.3f\n", v[1], v[int((NR + 1) / 2)] }'; }
peak_mib() {
  if [ -f "$WORK/m.$1" ]; then sort -g "$WORK/m.$1" | tail -n 1 | awk '{ printf "%.1f", $1 / 1024 }'; else echo n/a; fi
}

echo "host: $(uname -m), $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'), $(nproc) cores"
echo "vidrax: $VX"
echo "sox: $(sox --version | sed 's/.*SoX //')"
echo "input: ${DURATION} s 48 kHz stereo s16, 997 Hz left / 3 kHz right at -6 dBFS; runs: $RUNS"
read -r in_frames in_rate in_snr < <(python3 "$HERE/snr_analysis.py" snr "$IN" 997 0)
echo "input SNR of the 997 Hz tone: $in_snr dB ($in_frames frames at $in_rate Hz)"
echo "expected output frames: 26460000"
echo
printf "%-34s %8s %8s %9s %9s %10s %9s\n" command best_s median_s x_realtime peak_MiB frames snr_dB
declare -A MED
for l in "${LABELS[@]}"; do
  read -r best med < <(stats "$l")
  MED[$l]=$med
  read -r frames rate snr < <(python3 "$HERE/snr_analysis.py" snr "$WORK/out_$l.wav" 997 0)
  [ "$rate" = 44100 ] || echo "warning: $l wrote $rate Hz" >&2
  rtf=$(awk -v d="$DURATION" -v t="$med" 'BEGIN { printf "%.0f", d / t }')
  printf "%-34s %8s %8s %9s %9s %10s %9s\n" "${DESC[$l]}" "$best" "$med" "$rtf" "$(peak_mib "$l")" "$frames" "$snr"
done
echo
ratio() { awk -v a="${MED[$1]}" -v b="${MED[$2]}" 'BEGIN { printf "%.2f", a / b }'; }
echo "time ratio vidrax/sox, defaults (median): $(ratio vx sox)"
echo "time ratio vidrax/sox, undithered sox (median): $(ratio vx sox_nodither)"
echo "time ratio vidrax fltp/sox -D, similar SNR (median): $(ratio vx_flt sox_nodither)"
