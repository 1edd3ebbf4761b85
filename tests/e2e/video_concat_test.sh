#!/usr/bin/env bash
# concat: segments of video only, audio only and both, against the inputs
# laid end to end (sox for the audio), timestamps shifted by each segment's
# end, silence padding of short audio, and the set-up errors.
set -u
. "$(dirname "$0")/common.sh"
need sox soxi python3 cmp
cd "$tmp" || exit 1
run() { timeout 60 "$bin" -hide_banner -nostdin -loglevel error -y "$@" 2>err </dev/null; }
pcm() { sox "$1" -t raw -e signed -b 16 -; }
sox -n -r 8000 -c 1 -b 16 long.wav synth 0.5 sine 440 2>/dev/null || fail "sox"
sox -n -r 8000 -c 1 -b 16 short.wav synth 0.1 sine 660 2>/dev/null || fail "sox"
head -c $((16 * 8 * 3 / 2 * 3)) /dev/urandom >a.yuv
head -c $((16 * 8 * 3 / 2 * 2)) /dev/urandom >b.yuv
raw() { echo "-f rawvideo -video_size 16x8 -pixel_format yuv420p -framerate 10 -i $1"; }

# Video only: the pictures of a then b, timestamps running on.
run $(raw a.yuv) $(raw b.yuv) -filter_complex "[0:v][1:v]concat" -f rawvideo vv.yuv || fail "video: $(cat err)"
cmp -s vv.yuv <(cat a.yuv b.yuv) || fail "video segments not laid end to end"
run $(raw a.yuv) $(raw b.yuv) $(raw a.yuv) -filter_complex "concat=n=3" -f framecrc vv.txt || fail "3 segments: $(cat err)"
[ "$(grep -v '^#' vv.txt | cut -d, -f2 | tr -d ' ' | tr '\n' ' ')" = "0 1 2 3 4 5 6 7 " ] ||
  fail "video timestamps: $(grep -v '^#' vv.txt | cut -d, -f2 | tr '\n' ' ')"

# Audio only: sox's concatenation gives the same samples.
run -i long.wav -i short.wav -filter_complex "[0:a][1:a]concat=v=0:a=1" aa.wav || fail "audio: $(cat err)"
sox long.wav short.wav sox.wav
cmp -s <(pcm aa.wav) <(pcm sox.wav) || fail "audio differs from sox's concatenation"

# Audio and video: segment 1 has 0.3 s of video over 0.1 s of audio, which
# is padded with 0.2 s of silence; segment 2 starts at 0.3 s for both.
run $(raw a.yuv) -i short.wav $(raw b.yuv) -i long.wav \
  -filter_complex "[0:v][1:a][2:v][3:a]concat=n=2:v=1:a=1[v][a]" -map "[v]" -f framecrc av.txt -map "[a]" av.wav ||
  fail "audio and video: $(cat err)"
[ "$(grep -v '^#' av.txt | cut -d, -f2 | tr -d ' ' | tr '\n' ' ')" = "0 1 2 3 4 " ] ||
  fail "A/V video timestamps: $(grep -v '^#' av.txt | cut -d, -f2 | tr '\n' ' ')"
sox short.wav padshort.wav pad 0 0.2 && sox padshort.wav long.wav padded.wav || fail "sox pad"
cmp -s <(pcm av.wav) <(pcm padded.wav) || fail "audio of the A/V concat is not short + silence + long"

# Two streams of each kind per segment keep their order.
run $(raw a.yuv) -i short.wav $(raw b.yuv) -i long.wav \
  -filter_complex "[0:v][2:v][1:a][3:a]concat=n=1:v=2:a=2[v0][v1][a0][a1]" -map "[v1]" -f rawvideo v1.yuv \
  -map "[a1]" a1.wav -map "[v0]" -map "[a0]" -f null - || fail "two of each: $(cat err)"
cmp -s v1.yuv b.yuv || fail "second video output is not the second video input"
[ "$(soxi -s a1.wav)" = 4000 ] || fail "second audio output has $(soxi -s a1.wav) samples"

run $(raw a.yuv) -f rawvideo -video_size 8x8 -pixel_format yuv420p -framerate 10 -i b.yuv \
  -filter_complex "[0:v][1:v]concat" -f null - && fail "segments of different sizes"
grep -qF "Input link in1:v0 parameters (size 8x8, SAR 1:1) do not match the corresponding output link out:v0 parameters (16x8, SAR 1:1)" err ||
  fail "size message: $(cat err)"
for bad in "concat=n=0" "concat=v=0:a=0" "concat=a=-1" "concat=n=x"; do
  run $(raw a.yuv) -filter_complex "$bad" -f null - && fail "$bad was accepted"
  grep -qiE "invalid|out of range|error|unable" err || fail "no message for $bad: $(cat err)"
done
echo ok
