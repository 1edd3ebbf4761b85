#!/usr/bin/env bash
# Decoding errors: each is reported and counted, the run carries on (or
# stops at once under -xerror), and too large a share of them ends the run
# with status 69. Also the frame counts of constant-rate conversion when
# decoded frames carry their duration.
set -u
. "$(dirname "$0")/common.sh"
need python3
cd "$tmp" || exit 1

# Blu-ray LPCM read as 1024-byte units (4-byte header, 255 stereo 16-bit
# sample pairs) where unreadable sectors came back zero-filled: a zero header
# is refused by the decoder. lpcmN.bin has N bad units out of 10, the first
# always good so that the stream's parameters are found.
python3 - <<'PY' || fail "python3 fixtures"
import math, struct, wave, os
BAD = {0: (), 1: (5,), 6: (1, 2, 3, 5, 6, 8), 7: (1, 2, 3, 5, 6, 8, 9)}
for n, bad in BAD.items():
    with open("lpcm%d.bin" % n, "wb") as f:
        for u in range(10):
            if u in bad:
                f.write(bytes(1024))
                continue
            f.write(struct.pack(">HBB", 1020, 0x31, 0x40))
            for k in range(255):
                v = int(8000 * math.sin((u * 255 + k) / 9))
                f.write(struct.pack(">hh", v, -v))
# A WAV recording cut off one byte short: its last packet holds 3 bytes of
# a 4-byte stereo sample.
with wave.open("cut.wav", "wb") as w:
    w.setnchannels(2)
    w.setsampwidth(2)
    w.setframerate(44100)
    w.writeframes(b"".join(struct.pack("<hh", int(9000 * math.sin(i / 7)), 0) for i in range(4097)))
os.truncate("cut.wav", os.path.getsize("cut.wav") - 1)
# 10 frames at 25 fps and 20 at 50 fps, every picture different.
w, h = 64, 48
for name, n, rate in (("in25.y4m", 10, 25), ("in50.y4m", 20, 50)):
    with open(name, "wb") as f:
        f.write(b"YUV4MPEG2 W%d H%d F%d:1 Ip A1:1 C420jpeg\n" % (w, h, rate))
        for i in range(n):
            f.write(b"FRAME\n")
            f.write(bytes((x + y * 3 + i * 7) & 255 for y in range(h) for x in range(w)))
            f.write(bytes([100 + i]) * (w * h // 2))
PY

run() { "$bin" -hide_banner -nostdin -y -v debug "$@" 2>err </dev/null; }
count() { grep -ac "$1" err; }
wav_frames() { python3 -c 'import sys, wave; print(wave.open(sys.argv[1]).getnframes())' "$1"; }
lpcm() { echo "-f u8 -sample_rate 48000 -c:a pcm_bluray -i lpcm$1.bin"; }
decode_error='Error while decoding stream #0:0: Invalid data found when processing input'

# bad units | global options | status. 10 x 2/3 = 6.67: 7 errors are too
# many, 6 are not.
while IFS='|' read -r bad opts want; do
  run $opts $(lpcm "$bad") out.wav
  rc=$?
  what="$bad/10 bad units with '$opts'"
  [ $rc = "$want" ] || fail "$what: status $rc, want $want: $(tail -3 err)"
  [ "$(count 'unsupported sample depth (0)')" = "$bad" ] || fail "$what: decoder messages"
  [ "$(count "$decode_error")" = "$bad" ] || fail "$what: 'Error while decoding' lines"
  count "^$((10 - bad)) frames successfully decoded, $bad decoding errors$" >/dev/null || fail "$what: counters"
  [ "$(wav_frames out.wav)" = $(((10 - bad) * 255)) ] || fail "$what: $(wav_frames out.wav) samples written"
done <<'T'
7||69
6||0
7|-max_error_rate 1|0
1|-max_error_rate 0|69
0|-max_error_rate 0|0
T

# -xerror stops at the first failed packet.
run -xerror $(lpcm 7) out.wav
rc=$?
[ $rc = 1 ] || fail "-xerror: status $rc"
[ "$(count 'unsupported sample depth (0)')" = 1 ] || fail "-xerror went on decoding"

# A WAV cut inside its last sample: one error among five packets.
while IFS='|' read -r opts want; do
  run $opts -i cut.wav out.wav
  rc=$?
  [ $rc = "$want" ] || fail "cut WAV with '$opts': status $rc, want $want"
  count 'Invalid PCM packet, data has size 3 but at least a size of 4 was expected' >/dev/null ||
    fail "cut WAV: decoder message"
  [ "$(count "$decode_error")" = 1 ] || fail "cut WAV: 'Error while decoding' lines"
  count '^4 frames successfully decoded, 1 decoding errors$' >/dev/null || fail "cut WAV: counters"
  [ "$(wav_frames out.wav)" = 4096 ] || fail "cut WAV: samples written"
done <<'T'
|0
-max_error_rate 0|69
T
run -xerror -i cut.wav out.wav
rc=$?
[ $rc = 1 ] || fail "cut WAV with -xerror: status $rc"

# Frame-rate conversion of YUV4MPEG pictures: 25 -> 50 sends every frame
# twice; 50 -> 25 passes the first four and then every second one.
final_line() { tr '\r' '\n' <err | grep 'dup=' | tail -1; }
y4m_pictures() {
  python3 - "$1" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
header, _, rest = data.partition(b"\n")
size = 64 * 48 * 3 // 2
pics = []
while rest:
    line, _, rest = rest.partition(b"\n")
    assert line.startswith(b"FRAME"), line
    pics.append(rest[:size])
    rest = rest[size:]
print(" ".join(str(p[64 * 48] - 100) for p in pics))
PY
}
while read -r input rate pictures counters; do
  run -i "$input" -r "$rate" -c:v rawvideo out.y4m || fail "$input -r $rate: $(tail -3 err)"
  got=$(y4m_pictures out.y4m) || fail "$input -r $rate: unreadable output"
  [ "$got" = "${pictures//,/ }" ] || fail "$input -r $rate: pictures $got"
  final_line | grep -q "$counters" || fail "$input -r $rate: $(final_line)"
done <<'T'
in25.y4m 50 0,0,1,1,2,2,3,3,4,4,5,5,6,6,7,7,8,8,9,9 dup=10.drop=0
in50.y4m 25 0,1,2,3,5,7,9,11,13,15,17,19 dup=0.drop=8
T
exit 0
