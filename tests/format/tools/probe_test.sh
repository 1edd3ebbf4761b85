#!/usr/bin/env bash
# Files written by sox and sndfile-convert probe as the right format with
# the right stream and duration (compared with soxi), and a seek to a time
# lands on the sample of that time.
set -euo pipefail
probe=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in sox soxi sndfile-convert; do
  command -v "$tool" >/dev/null || fail "$tool is required (packages sox, sndfile-programs)"
done

cd "$work"
sox -n -r 44100 -c 2 -b 16 s16.wav synth 1.5 sine 440
sox -n -r 8000 -c 1 -b 8 -e unsigned-integer u8.wav synth 0.25 sine 300
sox -n -r 48000 -c 6 -e floating-point -b 32 f32.wav synth 2.3 sine 1000
sox -n -r 22050 -c 1 -b 16 long.wav synth 61 sine 200
sndfile-convert -pcm24 s16.wav s24.wav
sndfile-convert s16.wav s16.w64

# file demuxer codec
cases=(
  "s16.wav wav pcm_s16le"
  "u8.wav wav pcm_u8"
  "f32.wav wav pcm_f32le"
  "long.wav wav pcm_s16le"
  "s24.wav wav pcm_s24le"
  "s16.w64 w64 pcm_s16le"
)

field() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$2" | head -n 1; }

for c in "${cases[@]}"; do
  read -r file demuxer codec <<<"$c"
  out=$("$probe" -seek 0.2 "$file") || fail "$file: probe failed"
  [ "$(field demuxer "$out")" = "$demuxer" ] || fail "$file: demuxer $(field demuxer "$out"), want $demuxer"
  [ "$(field streams "$out")" = 1 ] || fail "$file: $(field streams "$out") streams"
  stream=$(grep '^stream0:' <<<"$out")
  grep -q "^stream0: audio $codec " <<<"$stream" || fail "$file: $stream"
  rate=$(soxi -r "$file")
  [ "$(field rate "$stream")" = "$rate" ] || fail "$file: rate $(field rate "$stream"), soxi $rate"
  [ "$(field channels "$stream")" = "$(soxi -c "$file")" ] || fail "$file: channels"
  [ "$(field duration_ts "$stream")" = "$(soxi -s "$file")" ] || fail "$file: $(field duration_ts "$stream") samples, soxi $(soxi -s "$file")"
  want=$(soxi -D "$file")
  got=$(field duration "$out")
  awk -v a="$got" -v b="$want" 'BEGIN { d = a - b; if (d < 0) d = -d; exit !(d < 0.00001) }' \
    || fail "$file: duration $got, soxi $want"
  seek_pts=$(sed -n 's/^seek: stream=0 pts=\([0-9-]*\).*/\1/p' <<<"$out")
  [ "$seek_pts" = "$((rate / 5))" ] || fail "$file: seek to 0.2 s gave pts ${seek_pts:-none}, want $((rate / 5))"
done

# Every byte of audio is delivered once.
out=$("$probe" -packets s16.wav)
bytes=$(sed -n 's/^packets=[0-9]* bytes=\([0-9]*\)$/\1/p' <<<"$out")
[ "$bytes" = "$(( $(soxi -s s16.wav) * 4 ))" ] || fail "s16.wav: $bytes bytes of audio"

# Not a container: the open fails with the error text.
head -c 4000 /dev/urandom >noise.bin
if "$probe" noise.bin 2>err.txt; then fail "noise.bin opened"; fi
grep -q "Invalid data found when processing input" err.txt || fail "noise.bin: $(cat err.txt)"
echo OK
