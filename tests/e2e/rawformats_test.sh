#!/usr/bin/env bash
# Raw PCM in and out, the null muxer and the per-packet hash muxer from the
# command line, checked against sox and md5sum.
set -u
. "$(dirname "$0")/common.sh"
need sox soxi cmp
cd "$tmp" || exit 1
run() { "$bin" -hide_banner -nostdin -y "$@" 2>err </dev/null || fail "vidrax $* failed: $(cat err)"; }

sox -n -r 44100 -c 2 -b 16 -e signed x.raw synth 1.3 sine 440 sine 550 || fail "sox"
# Raw samples into WAV: sox reads back exactly the same samples.
run -f s16le -ar 44100 -ac 2 -i x.raw -c copy x.wav
[ "$(soxi -r x.wav)" = 44100 ] && [ "$(soxi -c x.wav)" = 2 ] || fail "WAV parameters: $(soxi x.wav)"
sox x.wav -t raw -e signed -b 16 back.raw && cmp -s x.raw back.raw || fail "samples differ after s16le -> wav"
# And out again as raw samples.
run -i x.wav -c copy -f s16le out_le.raw
cmp -s x.raw out_le.raw || fail "wav -> s16le differs"

# The null muxer writes nothing and succeeds.
"$bin" -hide_banner -nostdin -i x.wav -c copy -f null - >null.out 2>err </dev/null || fail "null muxer: $(cat err)"
[ -s null.out ] && fail "the null muxer wrote to standard output"

# framemd5: one line per packet, each the MD5 of exactly that packet's bytes.
"$bin" -hide_banner -nostdin -i x.wav -c copy -f framemd5 - >md5.txt 2>err </dev/null || fail "framemd5: $(cat err)"
lines=$(grep -vc '^#' md5.txt)
[ "$lines" -gt 1 ] || fail "framemd5 lines: $(cat md5.txt)"
offset=0
while IFS=, read -r stream dts pts duration size hash; do
  size=${size// /}; hash=${hash// /}
  want=$(tail -c +$((offset + 1)) x.raw | head -c "$size" | md5sum | cut -d' ' -f1)
  [ "$hash" = "$want" ] || fail "packet at byte $offset: $hash, md5sum says $want"
  offset=$((offset + size))
done < <(grep -v '^#' md5.txt)
[ "$offset" -eq "$(stat -c %s x.raw)" ] || fail "framemd5 covered $offset bytes"
echo PASS
