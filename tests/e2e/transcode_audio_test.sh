#!/usr/bin/env bash
# Audio transcodes through decoder, graph and encoder, checked with sox.
set -u
. "$(dirname "$0")/common.sh"
need sox soxi python3 cmp
cd "$tmp" || exit 1
run() { "$bin" -hide_banner -nostdin -loglevel error -y "$@" 2>err </dev/null; }

sox -n -r 48000 -c 2 -b 16 in.wav synth 4 sine 997 sine 440 vol 0.5 2>/dev/null || fail "sox"
sox -n -r 48000 -c 2 -b 16 short.wav synth 2 sine 440 2>/dev/null || fail "sox"
sox -n -r 48000 -c 2 -b 16 long.wav synth 5 sine 440 2>/dev/null || fail "sox"

# s16 -> s24 is value << 8: both dumps as 32-bit integers are equal.
run -i in.wav -c:a pcm_s24le out.w64 || fail "s24: $(cat err)"
[ "$(soxi -b out.w64)" = 24 ] || fail "not 24-bit"
sox in.wav -t raw -e signed -b 32 a.raw && sox out.w64 -t raw -e signed -b 32 b.raw
cmp -s a.raw b.raw || fail "s16 -> s24 samples differ"

# Resampling 4 s from 48 kHz to 44.1 kHz.
run -i in.wav -ar 44100 -c:a pcm_s24le rs.w64 || fail "-ar: $(cat err)"
[ "$(soxi -r rs.w64)" = 44100 ] || fail "rate $(soxi -r rs.w64)"
n=$(soxi -s rs.w64)
[ "$n" -ge 175376 ] && [ "$n" -le 177424 ] || fail "resampled to $n samples"

# Down-mix with pan: every mono sample is the mean of the two inputs.
run -i in.wav -af "pan=mono|c0=0.5*FL+0.5*FR" mono.wav || fail "pan: $(cat err)"
[ "$(soxi -c mono.wav)" = 1 ] || fail "pan gave $(soxi -c mono.wav) channels"
sox in.wav -t raw -e signed -b 16 st.raw && sox mono.wav -t raw -e signed -b 16 mo.raw
python3 - <<'PY' || fail "pan values"
import struct
st = open("st.raw", "rb").read(); mo = open("mo.raw", "rb").read()
s = struct.unpack("<%dh" % (len(st) // 2), st); m = struct.unpack("<%dh" % (len(mo) // 2), mo)
assert len(m) * 2 == len(s), (len(m), len(s))
assert all(abs(m[i] - (s[2 * i] + s[2 * i + 1]) / 2) <= 1 for i in range(len(m)))
PY

# Output duration and frame limits.
run -i in.wav -t 1.5 t.wav || fail "-t: $(cat err)"
[ "$(soxi -s t.wav)" = 72000 ] || fail "-t 1.5 gave $(soxi -s t.wav) samples"
run -i in.wav -frames:a 3 -f framemd5 fr.txt || fail "-frames:a: $(cat err)"
[ "$(grep -vc '^#' fr.txt)" = 3 ] || fail "-frames:a 3 gave $(grep -vc '^#' fr.txt) frames"

# -shortest: a 2 s and a 5 s input end together after about 2 s.
run -i short.wav -i long.wav -map 0:a -map 1:a -shortest -f framemd5 sh.txt || fail "-shortest: $(cat err)"
python3 - <<'PY' || fail "-shortest lengths"
end = {}
for line in open("sh.txt"):
    if line.startswith("#"): continue
    f = [x.strip() for x in line.split(",")]
    end[f[0]] = int(f[2]) + int(f[3])
assert set(end) == {"0", "1"}, end
assert all(abs(v - 96000) <= 2048 for v in end.values()), end
PY

# A simple graph must have one input and one output.
run -i in.wav -af asplit out2.wav && fail "asplit accepted"
grep -q "Simple filtergraph 'asplit' was expected to have exactly 1 input and 1 output. However, it had 1 input(s) and >1 output(s)." err ||
  fail "simple-graph message: $(cat err)"
exit 0
