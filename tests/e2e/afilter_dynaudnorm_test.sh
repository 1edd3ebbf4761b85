#!/usr/bin/env bash
# "dynaudnorm" against a numpy model of its definition: per-frame peak (and
# RMS) gains, minimum then Gaussian smoothing over the window with the end
# rules, a linear ramp between frames; coupled and per channel; help and bad
# values.
set -u
. "$(dirname "$0")/common.sh"
need sox python3
py=/usr/bin/python3
"$py" -c "import numpy" 2>/dev/null || fail "python3 with numpy is needed at $py (scripts/setup.sh installs it)"
cd "$tmp" || exit 1
run() { "$bin" -hide_banner -nostdin -loglevel error -y "$@" 2>err </dev/null; }
f32="-e floating-point -b 32"

# Six seconds whose level changes every second, differently per channel.
for v in 0.1 0.4 0.05 0.8 0.2 0.02; do
  sox -n -r 8000 -c 1 $f32 l$v.wav synth 1 sine 440 vol $v && sox -n -r 8000 -c 1 $f32 r$v.wav synth 1 sine 300 vol 0.3
done
sox l0.1.wav l0.4.wav l0.05.wav l0.8.wav l0.2.wav l0.02.wav l.wav && sox r0.1.wav r0.4.wav r0.05.wav r0.8.wav r0.2.wav r0.02.wav r.wav &&
  sox -M l.wav r.wav in.wav && sox in.wav -t raw $f32 in.raw || fail "sox"

while read -r args; do
  run -i in.wav -af "dynaudnorm=$args" -c:a pcm_f64le out.wav || fail "dynaudnorm=$args: $(cat err)"
  sox -V1 out.wav -t raw -e floating-point -b 64 out.raw
  "$py" - "$args" <<'PY' || fail "dynaudnorm=$args samples"
import sys, numpy as np
a = dict(kv.split("=") for kv in sys.argv[1].split(":"))
L = int(a.get("f", 500)) * 8; h = int(a.get("g", 31)) // 2
peak, maxg, rms_t = float(a.get("p", 0.95)), float(a.get("m", 10)), float(a.get("r", 0)); coupled = a.get("n", "1") == "1"
x = np.fromfile("in.raw", "<f4").reshape(-1, 2).astype(float); o = np.fromfile("out.raw", "<f8").reshape(-1, 2)
assert o.shape == x.shape, (o.shape, x.shape)
frames = [x[i:i + L] for i in range(0, len(x), L)]
groups = [[0, 1]] if coupled else [[0], [1]]
sigma = (h - 1) / 3 + 1 / 3
w = np.exp(-np.arange(-h, h + 1) ** 2 / (2 * sigma ** 2)); w /= w.sum()
want = x.copy()
for grp in groups:
    g = []
    for f in frames:
        p = np.abs(f[:, grp]).max(); gain = min(peak / p, maxg) if p > 0 else maxg
        if rms_t > 0: gain = min(gain, rms_t / np.sqrt((f[:, grp] ** 2).mean()))
        g.append(gain)
    ext = lambda i: min(1.0, g[0]) if i < 0 else g[-1] if i >= len(g) else g[i]
    m = lambda j: min(ext(j + e) for e in range(-h, h + 1))
    s = [sum(w[d + h] * m(k + d) for d in range(-h, h + 1)) for k in range(len(g))]
    prev = 1.0
    for k, f in enumerate(frames):
        ramp = prev + (s[k] - prev) * np.minimum(1.0, (np.arange(len(f)) + 1) / L)
        for c in grp: want[k * L:k * L + len(f), c] = f[:, c] * ramp
        prev = s[k]
assert np.abs(o - want).max() < 1e-6, np.abs(o - want).max()
PY
done <<'CASES'
f=500:g=5
f=250:g=7:p=0.5:m=20
f=500:g=3:n=0
f=400:g=5:r=0.1
f=700:g=3
CASES

"$bin" -hide_banner -h filter=dynaudnorm >help 2>&1 || fail "help"
grep -qF "set the max amplification" help || fail "help: $(cat help)"
run -i in.wav -af dynaudnorm=g=4 bad.wav && fail "an even filter size accepted"
grep -qF "The filter size must be odd, 4 is not." err || fail "g=4 message: $(cat err)"
run -i in.wav -af dynaudnorm=m=0.5 bad.wav && fail "maxgain 0.5 accepted"
grep -qF "out of range" err || fail "maxgain message: $(cat err)"
exit 0
