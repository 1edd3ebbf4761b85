#!/usr/bin/env bash
# Sets everything up and runs vidrax on a built-in sample: a generated
# three-second 48 kHz stereo WAV is stream-copied to Wave64 (samples
# compared), then transcoded to 44.1 kHz 24-bit mono through a pan filter.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
vidrax="$root/build/cli/vidrax"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sox -n -r 48000 -c 2 -b 16 "$work/sample.wav" synth 3 sine 440 sine 660

"$vidrax" -nostdin -y -i "$work/sample.wav" -c copy "$work/copy.w64"
sox "$work/sample.wav" -t raw "$work/in.raw"
sox "$work/copy.w64" -t raw "$work/out.raw"
cmp "$work/in.raw" "$work/out.raw"
echo "demo: sample.wav copied to copy.w64 with identical samples"

"$vidrax" -nostdin -y -i "$work/sample.wav" -af "pan=mono|c0=0.5*FL+0.5*FR" -ar 44100 -c:a pcm_s24le \
  "$work/mono.w64"
echo "demo: transcoded to $(soxi -r "$work/mono.w64") Hz, $(soxi -b "$work/mono.w64")-bit," \
  "$(soxi -c "$work/mono.w64") channel, $(soxi -s "$work/mono.w64") samples"
