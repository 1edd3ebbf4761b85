#!/usr/bin/env bash
# WAVE-family files between vidrax and the independent tools (sox,
# libsndfile): metadata after an odd data chunk survives a copy; RIFX
# (big-endian) samples are decoded as sox decodes them.
set -u
. "$(dirname "$0")/common.sh"
for tool in sox soxi sndfile-info sndfile-metadata-set; do
  command -v "$tool" >/dev/null || fail "$tool missing (scripts/setup.sh installs it)"
done
cd "$tmp" || exit 1
run() { "$bin" -hide_banner -nostdin -y "$@" >out.txt 2>err.txt </dev/null || fail "vidrax $* failed: $(cat err.txt)"; }

# 801 8-bit samples: libsndfile pads the data chunk and writes LIST/INFO
# after it; a copy keeps the samples and the tags.
head -c 801 /dev/urandom >odd.raw
sox -r 8000 -c 1 -b 8 -e unsigned-integer -t raw odd.raw odd.wav || fail "sox could not make the sample"
sndfile-metadata-set --str-title "Odd Title" --str-artist Someone odd.wav tagged.wav >/dev/null || fail "sndfile-metadata-set"
run -i tagged.wav -c copy copy.wav
sndfile-info copy.wav | grep -q "INAM : Odd Title" || fail "title lost in the copy: $(sndfile-info copy.wav)"
sndfile-info copy.wav | grep -q "IART : Someone" || fail "artist lost in the copy: $(sndfile-info copy.wav)"
sox copy.wav -t raw -b 8 -e unsigned-integer back.raw && cmp -s odd.raw back.raw || fail "samples differ after the copy"

# RIFX from sox -B: the same samples as sox reads, not byte-swapped noise.
sox -n -B -r 8000 -c 2 -b 16 rifx.wav synth 0.2 sine 440 sine 550 || fail "sox could not make the RIFX sample"
run -i rifx.wav -c:a pcm_s16le le.wav
grep -q "pcm_s16be" err.txt || fail "RIFX not reported as pcm_s16be: $(cat err.txt)"
sox rifx.wav -t raw -L ref16.raw && sox le.wav -t raw -L got16.raw || fail "sox could not read back"
cmp -s ref16.raw got16.raw || fail "RIFX samples differ from sox's reading"
exit 0
