#!/usr/bin/env bash
# "pcm_rechunk" through the command line, checked with sox: regrouped
# packets keep every sample (and only add zero samples with padding), and
# the packet sizes and timestamps of the regrouping are those asked for.
set -u
. "$(dirname "$0")/common.sh"
need sox soxi cmp head
cd "$tmp" || exit 1
run() { "$bin" -hide_banner -nostdin -y "$@" >out.txt 2>err.txt </dev/null || fail "vidrax $* failed: $(cat err.txt)"; }

# 1001 stereo 16-bit samples.
head -c 4004 /dev/urandom >ref.raw
sox -r 8000 -c 2 -b 16 -e signed-integer -t raw ref.raw in.wav || fail "sox could not make the sample"

run -i in.wav -c copy -bsf:a pcm_rechunk=n=100:p=0 nopad.wav
sox nopad.wav -t raw nopad.raw && cmp -s ref.raw nopad.raw || fail "samples changed without padding"

run -i in.wav -c copy -bsf:a pcm_rechunk=n=100 pad.wav
[ "$(soxi -s pad.wav)" = 1100 ] || fail "padded length: $(soxi -s pad.wav) samples"
sox pad.wav -t raw pad.raw || fail "sox could not read the padded copy"
head -c "$(stat -c %s ref.raw)" pad.raw | cmp -s ref.raw - || fail "samples changed with padding"
[ "$(tail -c 396 pad.raw | tr -d '\0' | wc -c)" = 0 ] || fail "padding is not silence"

# Packet sizes and timestamps: 100-sample packets at 1/8000.
run -i in.wav -c copy -bsf:a pcm_rechunk=n=100 -f framecrc framecrc.txt
grep -v '^#' framecrc.txt | awk -F', *' 'NR <= 11 { if ($3 != (NR - 1) * 100 || $4 != 100 || $5 != 400) { print; bad = 1 } }
  END { if (NR != 11) { print NR " packets"; bad = 1 } exit bad }' || fail "packets: $(cat framecrc.txt)"
exit 0
