#!/usr/bin/env bash
# WAVE-family files between vidrax and the independent tools (sox,
# libsndfile): metadata after an odd data chunk survives a copy; RIFX
# (big-endian) samples are decoded as sox decodes them; a 32-channel
# EXTENSIBLE file with every mask bit set converts like a plain one.
set -u
. "$(dirname "$0")/common.sh"
need sox soxi sndfile-info sndfile-metadata-set cmp dd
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

# 32 channels, mask 0xFFFFFFFF patched into sox's EXTENSIBLE header (sox
# writes 0): another sample format at the same layout needs no remix.
sox -n -r 8000 -c 32 -b 16 ch32.wav synth 0.05 sine 440 || fail "sox could not make the 32-channel sample"
printf '\377\377\377\377' | dd of=ch32.wav bs=1 seek=40 conv=notrunc status=none
sndfile-info ch32.wav | grep -q "Channel Mask  : 0xFFFFFFFF" || fail "mask not patched: $(sndfile-info ch32.wav)"
run -i ch32.wav -c:a pcm_s32le ch32_s32.wav
[ "$(soxi -c ch32_s32.wav)" = 32 ] || fail "channels after conversion: $(soxi -c ch32_s32.wav)"
sox ch32.wav -t raw ref32.raw && sox -D ch32_s32.wav -t raw -b 16 got32.raw || fail "sox could not read back"
cmp -s ref32.raw got32.raw || fail "32-channel samples changed in a format conversion"
exit 0
