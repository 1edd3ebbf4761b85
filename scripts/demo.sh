#!/usr/bin/env bash
# Sets everything up and runs vidrax on a built-in sample: a generated
# three-second WAV is copied into a Wave64 file, and the samples compared.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
vidrax="$root/build/cli/vidrax"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sox -n -r 44100 -c 2 -b 16 "$work/sample.wav" synth 3 sine 440 sine 660
"$vidrax" -nostdin -y -i "$work/sample.wav" -c copy "$work/sample.w64"
sox "$work/sample.wav" -t raw "$work/in.raw"
sox "$work/sample.w64" -t raw "$work/out.raw"
cmp "$work/in.raw" "$work/out.raw"
echo "demo: sample.wav copied to sample.w64 with identical samples ($(soxi -s "$work/sample.w64") per channel)"
