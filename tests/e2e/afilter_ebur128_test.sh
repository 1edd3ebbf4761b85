#!/usr/bin/env bash
# "ebur128" against an independent BS.1770 / EBU R128 model in numpy (the
# published 48 kHz K-weighting coefficients, 400 ms gating blocks, 3 s
# short-term windows): the EBU 1 kHz sine at -23 dBFS reads -23.0 LUFS; a
# programme of changing level gets the model's integrated loudness and
# range; other rates and surround weights; help and bad values.
set -u
. "$(dirname "$0")/common.sh"
need sox python3
py=/usr/bin/python3
"$py" -c "import numpy" 2>/dev/null || fail "python3 with numpy is needed at $py (scripts/setup.sh installs it)"
cd "$tmp" || exit 1
run() { "$bin" -hide_banner -nostdin -loglevel info -y "$@" 2>err </dev/null; }
f32="-e floating-point -b 32"

cat >model.py <<'PY'
import numpy as np, sys
def biquad(b, a, x):
    y = np.zeros_like(x); x1 = x2 = y1 = y2 = 0.0
    for i, v in enumerate(x):
        o = b[0] * v + b[1] * x1 + b[2] * x2 - a[1] * y1 - a[2] * y2
        x2, x1, y2, y1 = x1, v, y1, o; y[i] = o
    return y
def kweight(x):  # BS.1770-4, 48 kHz
    x = biquad([1.53512485958697, -2.69169618940638, 1.19839281085285], [1, -1.69065929318241, 0.73248077421585], x)
    return biquad([1.0, -2.0, 1.0], [1, -1.99004745483398, 0.99007225036621], x)
def measure(path, channels, weights):
    x = np.fromfile(path, "<f4").reshape(-1, channels).astype(float)
    z = sum(w * kweight(x[:, c]) ** 2 for c, w in enumerate(weights) if w)
    step = 4800
    steps = np.array([z[i:i + step].mean() for i in range(0, len(z) - step + 1, step)])
    L = lambda e: -0.691 + 10 * np.log10(e)
    blocks = np.array([steps[i - 4:i].mean() for i in range(4, len(steps) + 1)])
    g = blocks[L(blocks) >= -70]; rel = L(g.mean()) - 10
    I = L(g[L(g) >= rel].mean())
    st = np.array([steps[i - 30:i].mean() for i in range(30, len(steps) + 1)])
    g = st[L(st) >= -70]; rel = L(g.mean()) - 20
    kept = L(g[L(g) >= rel])
    return I, np.percentile(kept, 95) - np.percentile(kept, 10)
PY
summary() { "$py" -c "import re,sys; t=open('err').read().split('Summary:')[1]; print(re.search(r'$1:\s+(-?[\d.]+|-inf)', t).group(1))"; }

# The EBU case: stereo 1 kHz at -23 dBFS.
sox -n -r 48000 -c 2 $f32 sine.wav synth 5 sine 1000 gain -23 || fail "sox"
run -i sine.wav -af ebur128=peak=sample -f null - || fail "ebur128: $(cat err)"
[ "$(summary I)" = -23.0 ] && [ "$(summary LRA)" = 0.0 ] && [ "$(summary Peak)" = -23.0 ] ||
  fail "sine reads I $(summary I) LRA $(summary LRA) peak $(summary Peak)"
sox sine.wav -t raw sine.raw
"$py" -c "
import sys; sys.path.insert(0, '.'); import model
I, lra = model.measure('sine.raw', 2, [1, 1]); assert abs(I + 23) < 0.05, I" || fail "the model itself misreads the sine"
# Every 100 ms a line; the last one at 5 s.
[ "$(grep -c '\] t: ' err)" = 50 ] || fail "$(grep -c '\] t: ' err) frame lines"
grep -qE '\] t: 5 +TARGET:-23 LUFS +M: -23.0 S: -23.0 +I: -23.0 LUFS +LRA: +0.0 LU  SPK: -23.0 -23.0 dBFS' err ||
  fail "last frame line: $(grep '\] t: 5 ' err)"

# A programme: 4 s of noise at -20 dB, 4 s at -32 dB, 2 s nearly silent.
sox -R -n -r 48000 -c 2 $f32 a.wav synth 4 pinknoise gain -20 && sox -R -n -r 48000 -c 2 $f32 b.wav synth 4 pinknoise gain -32 &&
  sox -R -n -r 48000 -c 2 $f32 c.wav synth 2 pinknoise gain -90 && sox a.wav b.wav c.wav prog.wav || fail "sox"
run -i prog.wav -af ebur128=framelog=quiet -f null - || fail "ebur128 programme: $(cat err)"
grep -q '\] t: ' err && fail "framelog=quiet still logs frames"
sox prog.wav -t raw prog.raw
"$py" - "$(summary I)" "$(summary LRA)" <<'PY' || fail "programme: ours I $(summary I) LRA $(summary LRA)"
import sys; sys.path.insert(0, "."); import model
I, lra = model.measure("prog.raw", 2, [1, 1])
assert abs(float(sys.argv[1]) - I) <= 0.1, (sys.argv[1], I)
assert abs(float(sys.argv[2]) - lra) <= 0.2, (sys.argv[2], lra)
PY

# Any rate: at 44.1 kHz the sine still reads -23.0. Surround channels weigh
# 1.41: the sine in one back channel of 5.1 reads -23 + 10 log10(1.41 / 2).
sox -n -r 44100 -c 2 $f32 s44.wav synth 5 sine 1000 gain -23 || fail "sox"
run -i s44.wav -af ebur128 -f null - && [ "$(summary I)" = -23.0 ] || fail "44.1 kHz sine reads $(summary I)"
sox -n -r 48000 -c 1 $f32 one.wav synth 5 sine 1000 gain -23 && sox -n -r 48000 -c 1 $f32 zero.wav trim 0 5 &&
  sox -M zero.wav zero.wav zero.wav zero.wav one.wav zero.wav back.wav || fail "sox"
run -i back.wav -af "aformat=channel_layouts=5.1,ebur128" -f null - && [ "$(summary I)" = -24.5 ] ||
  fail "5.1 back channel reads $(summary I): $(tail -3 err)"

"$bin" -hide_banner -h filter=ebur128 >help 2>&1 || fail "help"
grep -qF "enable peak-sample mode" help && grep -qF "treat mono input files as dual-mono" help || fail "help: $(cat help)"
run -i sine.wav -af ebur128=target=-30 -f null - && fail "target -30 accepted"
grep -qF "out of range" err || fail "target message: $(cat err)"
run -i sine.wav -af ebur128=peak=true -f null - && fail "peak=true accepted"
grep -qF "true" err || fail "peak message: $(cat err)"
exit 0
