#!/usr/bin/env bash
# What the command line adds around a stream's graph: -apad under
# -shortest, -filter_threads and -filter_complex_threads, rotation from -display_rotation/-display_hflip,
# -autoscale, and option values loaded from files ("/key=path").
set -u
. "$(dirname "$0")/common.sh"
need sox soxi python3 cmp
cd "$tmp" || exit 1
sox -n -r 48000 -c 2 -b 16 a2.wav synth 2 sine 440 gain -3 || fail "sox"
python3 - <<'PY' || fail "python3"
w, h = 64, 48
with open("v5.yuv", "wb") as f:
    for i in range(125):
        f.write(bytes((x * 3 + y * 5 + i) & 255 for y in range(h) for x in range(w)))
        f.write(bytes([128]) * (w * h // 2))
PY
video="-f rawvideo -video_size 64x48 -pixel_format yuv420p -framerate 25 -i v5.yuv"
run() { timeout 60 "$bin" -hide_banner -nostdin -y "$@" 2>err </dev/null; }
# Seconds of audio in stream 1 of a frame-hash listing.
audio_seconds() { awk -F, '$1 == 1 { s += $4 } END { printf "%.3f", s / 48000 }' "$1"; }

# -apad with -shortest pads the 2 s audio to the 5 s video.
run -i a2.wav $video -apad "" -shortest -c:a pcm_s16le -f framehash pad.txt || fail "apad: $(cat err)"
grep -q -- '-apad is forwarded to zelfi similarly to -af apad=' err || fail "apad message missing"
[ "$(grep -c '^0,' pad.txt)" = 125 ] || fail "apad: $(grep -c '^0,' pad.txt) video frames"
python3 -c "import sys; t = float(sys.argv[1]); assert 4.9 <= t <= 5.01, t" "$(audio_seconds pad.txt)" ||
  fail "apad audio lasts $(audio_seconds pad.txt) s"
# Without -shortest, or without video in the file, nothing is padded.
run -i a2.wav $video -apad "" -c:a pcm_s16le -f framehash nopad.txt || fail "apad alone: $(cat err)"
[ "$(audio_seconds nopad.txt)" = 2.000 ] || fail "apad without -shortest: $(audio_seconds nopad.txt) s"
run -i a2.wav -apad "" -shortest -c:a pcm_s16le out.wav || fail "apad audio only: $(cat err)"
[ "$(soxi -s out.wav)" = 96000 ] || fail "apad in an audio-only file: $(soxi -s out.wav) samples"
# -shortest alone cuts the video at the audio's end.
run -i a2.wav $video -shortest -c:a pcm_s16le -f framehash short.txt || fail "shortest: $(cat err)"
[ "$(grep -c '^0,' short.txt)" = 50 ] || fail "-shortest: $(grep -c '^0,' short.txt) video frames"

# -filter_threads is bounded by the slice pool's 16 threads; the scaled
# frames are the same with any count.
run $video -frames:v 3 -vf scale=32:24 -f framemd5 t1.txt || fail "scale: $(cat err)"
run -filter_threads 16 $video -frames:v 3 -vf scale=32:24 -f framemd5 t16.txt || fail "16 threads: $(cat err)"
cmp -s t1.txt t16.txt || fail "16 filter threads changed the frames"
run -filter_threads 17 $video -frames:v 3 -vf scale=32:24 -f framemd5 t17.txt && fail "17 filter threads accepted"
grep -qF "Value 17.000000 for parameter 'threads' out of range [0 - 16]" err || fail "17 threads: $(cat err)"
run -filter_complex_threads 16 $video -frames:v 3 -filter_complex "[0:v]scale=32:24[v]" -map "[v]" -f framemd5 c16.txt ||
  fail "16 complex-graph threads: $(cat err)"
cmp -s t1.txt c16.txt || fail "16 complex-graph threads changed the frames"
run -filter_complex_threads 17 $video -frames:v 3 -filter_complex "[0:v]scale=32:24[v]" -map "[v]" -f framemd5 c17.txt &&
  fail "17 complex-graph threads accepted"
grep -qF "Value 17.000000 for parameter 'threads' out of range [0 - 16]" err || fail "17 complex threads: $(cat err)"

# Display matrices: the picture is turned upright before encoding.
check_picture() {  # file, Python expression of the expected luma from the source luma "src"
  python3 - "$1" "$2" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
header, rest = data.split(b"\n", 1)
fields = {f[0]: f[1:] for f in header.decode().split()[1:]}
w, h = int(fields["W"]), int(fields["H"])
frame = rest.split(b"\n", 1)[1][: w * h]
got = [list(frame[r * w:(r + 1) * w]) for r in range(h)]
src = [[(x * 3 + y * 5) & 255 for x in range(64)] for y in range(48)]
transpose = lambda m: [list(r) for r in zip(*m)]
ccw = lambda m: transpose(m)[::-1]          # a quarter turn counter-clockwise
cw = lambda m: [r[::-1] for r in transpose(m)]
mirror = lambda m: [r[::-1] for r in m]
want = eval(sys.argv[2])
assert got == want, "picture differs"
PY
}
for case in "90|ccw(src)" "-90|cw(src)" "180|ccw(ccw(src))"; do
  angle=${case%%|*}
  run -display_rotation "$angle" $video -frames:v 1 rot.y4m || fail "rotation $angle: $(cat err)"
  check_picture rot.y4m "${case#*|}" || fail "rotation $angle"
done
run -display_hflip $video -frames:v 1 flip.y4m || fail "hflip: $(cat err)"
check_picture flip.y4m "mirror(src)" || fail "display_hflip"
run -display_rotation 90 -autorotate 0 $video -frames:v 1 norot.y4m || fail "autorotate 0: $(cat err)"
check_picture norot.y4m "src" || fail "-autorotate 0 still rotated"

# -s scales through the output chain unless -autoscale is off.
run $video -frames:v 1 -s 32x24 small.y4m || fail "-s: $(cat err)"
head -1 small.y4m | grep -q ' W32 H24 ' || fail "-s gave $(head -1 small.y4m)"
run $video -frames:v 1 -s 32x24 -autoscale 0 same.y4m || fail "-autoscale 0: $(cat err)"
head -1 same.y4m | grep -q ' W64 H48 ' || fail "-autoscale 0 gave $(head -1 same.y4m)"

# -aspect sets the display aspect, also for a copy (with a warning).
run $video -frames:v 1 -aspect 16:9 wide.y4m || fail "-aspect: $(cat err)"
head -1 wide.y4m | grep -q ' A4:3 ' || fail "-aspect 16:9 gave $(head -1 wide.y4m)"
run -i wide.y4m -c copy -aspect 1:1 square.y4m || fail "-aspect copy: $(cat err)"
grep -q 'Overriding aspect ratio with stream copy may produce invalid files' err || fail "no copy aspect warning"
head -1 square.y4m | grep -q ' A3:4 ' || fail "-aspect 1:1 copy gave $(head -1 square.y4m)"
run $video -aspect 0:9 bad.y4m && fail "-aspect 0:9 accepted"
grep -q 'Invalid aspect ratio: 0:9' err || fail "bad aspect: $(cat err)"
# -time_base is the container stream's time base (and the encoder's).
run $video -frames:v 2 -time_base 1:1000 -f framemd5 tb.txt || fail "-time_base: $(cat err)"
grep -q '^#tb 0: 1/1000$' tb.txt || fail "-time_base gave $(grep '^#tb' tb.txt)"
[ "$(grep -v '^#' tb.txt | awk -F, '{printf "%d ", $3}')" = "0 40 " ] || fail "-time_base timestamps"
run $video -time_base 0:1 bad.y4m && fail "-time_base 0:1 accepted"
grep -q 'Invalid time base: 0:1' err || fail "bad time base: $(cat err)"
# -pix_fmt +NAME keeps the format: no conversion is inserted for it.
run $video -frames:v 1 -pix_fmt +yuv420p kept.y4m || fail "+yuv420p: $(cat err)"
run $video -frames:v 1 -pix_fmt +yuv444p kept.y4m && fail "+yuv444p converted"
grep -q 'do not have a common format and automatic conversion is disabled' err || fail "+yuv444p: $(cat err)"

# "/option=file" loads the option's value from the file.
printf '16' >width.txt
run $video -frames:v 1 -vf "scale=/w=width.txt:h=12" fromfile.y4m || fail "option from file: $(cat err)"
head -1 fromfile.y4m | grep -q ' W16 H12 ' || fail "option from file gave $(head -1 fromfile.y4m)"
run $video -frames:v 1 -vf "scale=/w=missing.txt:h=12" nofile.y4m && fail "a missing option file was accepted"
grep -q "Error loading value for option 'w' from file 'missing.txt'" err || fail "missing option file: $(cat err)"

# The "c" key sends a command to the running graphs and prints the reply.
# It is typed once the output has started (so the graph exists), and 'q'
# once the filter has answered.
sox -n -r 48000 -c 1 a1.wav synth 30 sine 440 gain -3 || fail "sox"
mkfifo keys
"$bin" -hide_banner -y -re -i a1.wav -af anull -c:a pcm_s16le cmd.wav <keys >/dev/null 2>err &
pid=$!
exec 3>keys
wait_for_text err '^Output #0' $pid
printf 'call -1 ping x\n' >&3
wait_for_text err '^pong from:anull ' $pid
printf q >&3
wait $pid || fail "keyboard command run: $(cat err)"
exec 3>&-
grep -q '^Command reply for stream 0: ret:0 res:' err || fail "no command reply: $(cat err)"
grep -q '^pong from:anull ' err || fail "command did not reach the filter: $(cat err)"
exit 0
