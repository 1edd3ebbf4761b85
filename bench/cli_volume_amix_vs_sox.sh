#!/bin/bash
# The CMD_* arrays are reached through namerefs, which shellcheck cannot see.
# shellcheck disable=SC2034
# "volume" and "amix" against sox's vol and -m on the same 10-minute 48 kHz
# stereo s16 input in one run: wall time (best and median of RUNS) and
# samples per second per channel. The "anull" run is the same transcode
# without work in the graph, so the filters' own share shows.
#
# Not part of the test run. Needs sox. Runs are interleaved so that machine
# drift hits every command alike.
# Usage: cli_volume_amix_vs_sox.sh [PATH_TO_VIDRAX]   (default: vidrax on PATH)
#        RUNS=N to change the number of timed runs (default 5)
set -euo pipefail
VX=${1:-$(command -v vidrax || true)}
RUNS=${RUNS:-5}
if [ -z "$VX" ] || [ ! -x "$VX" ]; then
  echo "usage: $0 PATH_TO_VIDRAX" >&2
  exit 2
fi
if ! command -v sox >/dev/null; then
  echo "skipped: sox is not installed"
  exit 0
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vidrax_volume_bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
DURATION=600
A=$WORK/a.wav
B=$WORK/b.wav
sox -D -n -r 48000 -c 2 -b 16 "$A" synth "$DURATION" sine 997 sine 3000 vol 0.5
sox -D -n -r 48000 -c 2 -b 16 "$B" synth "$DURATION" sine 440 sine 660 vol 0.5
cat "$A" "$B" >/dev/null  # warm the page cache

VXQ=("$VX" -hide_banner -nostdin -loglevel error -y)
LABELS=(vx_anull vx_vol vx_vol_fixed sox_vol vx_amix sox_mix)
declare -A DESC=(
  [vx_anull]="vidrax anull (pipeline alone)"
  [vx_vol]="vidrax volume=0.5 (float)"
  [vx_vol_fixed]="vidrax volume=0.5:precision=fixed"
  [sox_vol]="sox -D vol 0.5"
  [vx_amix]="vidrax amix of 2"
  [sox_mix]="sox -D -m of 2"
)
CMD_vx_anull=("${VXQ[@]}" -i "$A" -af anull "$WORK/o0.wav")
CMD_vx_vol=("${VXQ[@]}" -i "$A" -af volume=0.5 "$WORK/o1.wav")
CMD_vx_vol_fixed=("${VXQ[@]}" -i "$A" -af volume=0.5:precision=fixed "$WORK/o2.wav")
CMD_sox_vol=(sox -D "$A" "$WORK/o3.wav" vol 0.5)
CMD_vx_amix=("${VXQ[@]}" -i "$A" -i "$B" -filter_complex amix "$WORK/o4.wav")
CMD_sox_mix=(sox -D -m "$A" "$B" "$WORK/o5.wav")

run_once() {
  local -n cmd="CMD_$1"
  local t0 t1
  t0=$(date +%s.%N)
  if ! "${cmd[@]}" >"$WORK/log" 2>&1; then
    echo "FAILED: ${cmd[*]}" >&2
    cat "$WORK/log" >&2
    exit 1
  fi
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f\n", b - a }' >>"$WORK/t.$1"
}

for ((i = 0; i < RUNS; i++)); do
  for l in "${LABELS[@]}"; do run_once "$l"; done
done

stats() { sort -g "$WORK/t.$1" | awk '{ v[NR] = $1 } END { printf "%.3f %.3f\n", v[1], v[int((NR + 1) / 2)] }'; }
echo "host: $(uname -m), $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'), $(nproc) cores"
echo "input: ${DURATION} s 48 kHz stereo s16 per file; runs: $RUNS"
printf "%-36s %8s %8s %14s\n" command best_s median_s Msamples_per_s
declare -A MED
for l in "${LABELS[@]}"; do
  read -r best med < <(stats "$l")
  MED[$l]=$med
  printf "%-36s %8s %8s %14s\n" "${DESC[$l]}" "$best" "$med" \
    "$(awk -v d="$DURATION" -v t="$med" 'BEGIN { printf "%.1f", d * 48000 / t / 1e6 }')"
done
ratio() { awk -v a="${MED[$1]}" -v b="${MED[$2]}" 'BEGIN { printf "%.2f", a / b }'; }
echo "time ratio vidrax/sox: volume $(ratio vx_vol sox_vol), volume fixed $(ratio vx_vol_fixed sox_vol), mix $(ratio vx_amix sox_mix)"
