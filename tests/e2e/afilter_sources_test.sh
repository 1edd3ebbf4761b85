#!/usr/bin/env bash
# The audio sources inside -filter_complex: every sample checked against the
# source's own formula, lengths and frame sizes, help and bad values.
set -u
. "$(dirname "$0")/common.sh"
need sox soxi python3
py=/usr/bin/python3
"$py" -c "import numpy" 2>/dev/null || fail "python3 with numpy is needed at $py (scripts/setup.sh installs it)"
cd "$tmp" || exit 1
run() { "$bin" -hide_banner -nostdin -loglevel error -y "$@" 2>err </dev/null; }

# sine: round(4096 sin(2 pi f k / r)); with a beep, the first 1/25 s of
# every second at b times the frequency.
run -filter_complex "sine=f=1000:r=8000:d=1.5" sine.wav || fail "sine: $(cat err)"
run -filter_complex "sine=frequency=440:beep_factor=4:sample_rate=8000:duration=1.5" beep.wav || fail "beep: $(cat err)"
for f in sine beep; do
  [ "$(soxi -r $f.wav)" = 8000 ] && [ "$(soxi -c $f.wav)" = 1 ] && [ "$(soxi -s $f.wav)" = 12000 ] ||
    fail "$f: $(soxi $f.wav)"
  sox $f.wav -t raw $f.raw
done
"$py" - <<'PY' || fail "sine values"
import numpy as np
k = np.arange(12000)
def tone(f, k): return np.rint(4096 * np.sin(2 * np.pi * ((f * k / 8000) % 1.0)))
s = np.fromfile("sine.raw", "<i2"); assert np.abs(s - tone(1000, k)).max() <= 1
b = np.fromfile("beep.raw", "<i2"); sec = k % 8000
want = np.where(sec < 320, tone(1760, sec), tone(440, k))
assert np.abs(b - want).max() <= 1, np.abs(b - want).max()
PY

# Frames of samples_per_frame samples, the last one cut.
run -filter_complex "sine=r=8000:d=0.5:samples_per_frame=512" -f framemd5 fr.txt || fail "framemd5: $(cat err)"
"$py" - <<'PY' || fail "sine frame sizes"
sizes = [int(l.split(",")[3]) for l in open("fr.txt") if not l.startswith("#")]
assert sizes == [512] * 7 + [416], sizes
PY

# aevalsrc: each channel its expression of n, t and s; the last one repeats
# over a wider layout.
run -filter_complex "aevalsrc=exprs='sin(2*PI*440*t)|0.25*cos(n/s*2*PI*100)':c=3.0:s=8000:d=0.5" \
  -c:a pcm_f64le ev.wav || fail "aevalsrc: $(cat err)"
[ "$(soxi -V1 -c ev.wav)" = 3 ] && [ "$(soxi -V1 -s ev.wav)" = 4000 ] || fail "aevalsrc: $(soxi ev.wav)"
sox -V1 ev.wav -t raw -e floating-point -b 64 ev.raw
"$py" - <<'PY' || fail "aevalsrc values"
import numpy as np
x = np.fromfile("ev.raw", "<f8").reshape(-1, 3); n = np.arange(4000); t = n / 8000
assert np.abs(x[:, 0] - np.sin(2 * np.pi * 440 * t)).max() < 1e-9
for c in (1, 2): assert np.abs(x[:, c] - 0.25 * np.cos(t * 2 * np.pi * 100)).max() < 1e-9
PY

# anullsrc: silence of the given layout, rate and length.
run -filter_complex "anullsrc=cl=5.1:r=22050:d=0.2" -c:a pcm_s16le null.wav || fail "anullsrc: $(cat err)"
[ "$(soxi -c null.wav)" = 6 ] && [ "$(soxi -r null.wav)" = 22050 ] && [ "$(soxi -s null.wav)" = 4410 ] ||
  fail "anullsrc: $(soxi null.wav)"
sox null.wav -t raw null.raw
"$py" -c "import numpy as np; assert not np.fromfile('null.raw', '<i2').any()" || fail "anullsrc not silent"

# A source feeding a filter.
run -filter_complex "sine=f=1000:r=8000:d=0.5,volume=2:precision=fixed" v.wav || fail "sine,volume: $(cat err)"
sox v.wav -t raw v.raw
"$py" - <<'PY' || fail "sine,volume values"
import numpy as np
k = np.arange(4000); want = 2 * np.rint(4096 * np.sin(2 * np.pi * ((1000 * k / 8000) % 1.0)))
assert np.abs(np.fromfile("v.raw", "<i2") - want).max() <= 2
PY

"$bin" -hide_banner -h filter=aevalsrc >help 2>&1 || fail "help"
grep -qF "set the '|'-separated list of channels expressions" help || fail "aevalsrc help: $(cat help)"

# Bad values.
run -filter_complex "aevalsrc=exprs=0|0|0:c=stereo" bad.wav && fail "three expressions on stereo accepted"
grep -qF "Mismatch between the specified number of channel expressions '3' and the number of channels '2'" err ||
  fail "mismatch message: $(cat err)"
run -filter_complex "aevalsrc" bad.wav && fail "aevalsrc without expressions accepted"
grep -qF "Channels expressions list is empty" err || fail "empty message: $(cat err)"
run -filter_complex "sine=f=-5" bad.wav && fail "negative frequency accepted"
grep -qF "out of range" err || fail "frequency message: $(cat err)"
run -filter_complex "anullsrc=cl=nonsense" bad.wav && fail "bad layout accepted"
grep -qF "nonsense" err || fail "layout message: $(cat err)"
exit 0
