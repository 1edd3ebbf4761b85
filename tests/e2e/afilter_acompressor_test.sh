#!/usr/bin/env bash
# "acompressor" on steady tones against the static curve in numpy: the
# settled output level follows threshold + (level - threshold) / ratio in
# both modes, RMS and peak detection, inside the soft knee the Hermite
# curve, makeup and mix; help and bad values.
set -u
. "$(dirname "$0")/common.sh"
need sox python3
py=/usr/bin/python3
"$py" -c "import numpy" 2>/dev/null || fail "python3 with numpy is needed at $py (scripts/setup.sh installs it)"
cd "$tmp" || exit 1
run() { "$bin" -hide_banner -nostdin -loglevel error -y "$@" 2>err </dev/null; }

# Slow, equal attack and release: the detector settles on the mean level
# with little ripple. Tones at -12 dB and -30 dB RMS.
sox -D -n -r 48000 -c 2 -b 32 -e floating-point loud.wav synth 2.5 sine 997 gain -8.99 2>/dev/null &&
  sox -D -n -r 48000 -c 2 -b 32 -e floating-point soft.wav synth 2.5 sine 997 gain -26.99 2>/dev/null || fail "sox"
slow="attack=400:release=400"
while read -r src args; do
  run -i $src.wav -af "acompressor=$slow:$args" -c:a pcm_f32le out.wav || fail "acompressor=$args: $(cat err)"
  sox -V1 $src.wav -t raw -e floating-point -b 32 in.raw && sox -V1 out.wav -t raw -e floating-point -b 32 out.raw
  "$py" - "$args" <<'PY' || fail "acompressor=$args level"
import sys, numpy as np
a = dict(kv.split("=") for kv in sys.argv[1].split(":"))
x = np.fromfile("in.raw", "<f4").reshape(-1, 2)[-14400:, 0].astype(float)
o = np.fromfile("out.raw", "<f4").reshape(-1, 2)[-14400:, 0].astype(float)
db = lambda v: 20 * np.log10(v)
rms = lambda v: np.sqrt((v ** 2).mean())
thr, ratio, knee = db(float(a["threshold"])), float(a["ratio"]), float(a.get("knee", 2.82843))
makeup, mix = float(a.get("makeup", 1)), float(a.get("mix", 1))
peak = a.get("detection") == "peak"
level = db(np.abs(x).mean()) if peak else db(rms(x))
up = a.get("mode") == "upward"
ks, ke = thr - 10 * np.log10(knee), thr + 10 * np.log10(knee)  # knee edges in dB
def curve(L):
    lin = thr + (L - thr) / ratio
    if knee > 1 and (not up and L < ke or up and L > ks):
        # Hermite between the knee edges, in natural-log units as the filter works.
        n = np.log(10) / 20
        s, x0, x1 = L * n, (ks if not up else ke) * n, (ke if not up else ks) * n
        p0 = x0 if not up else thr * n + (x0 - thr * n) / ratio
        p1 = thr * n + (x1 - thr * n) / ratio if not up else x1
        m0, m1 = (1, 1 / ratio) if not up else (1 / ratio, 1)
        w = x1 - x0; t = (s - x0) / w; m0 *= w; m1 *= w
        v = (2 * p0 + m0 - 2 * p1 + m1) * t ** 3 + (-3 * p0 - 2 * m0 + 3 * p1 - m1) * t ** 2 + m0 * t + p0
        return v / n
    return lin
applies = level > ks if not up else level < ke
g = 10 ** ((curve(level) - level) / 20) if applies else 1.0
want = db(rms(x) * (g * makeup * mix + 1 - mix))
assert abs(db(rms(o)) - want) < 0.05, (db(rms(o)), want, level)
PY
done <<'CASES'
loud threshold=0.1:ratio=4:knee=1
loud threshold=0.1:ratio=4:knee=1:makeup=2
loud threshold=0.1:ratio=4:knee=1:mix=0.5
loud threshold=0.05:ratio=20:knee=1:detection=peak
loud threshold=0.3:ratio=3:knee=4
soft threshold=0.1:ratio=2:knee=1:mode=upward
soft threshold=0.01:ratio=4:knee=1
CASES

# Timeline: untouched until 1 s.
run -i loud.wav -af "acompressor=threshold=0.1:ratio=4:enable='gte(t,1)'" -c:a pcm_f32le tl.wav || fail "enable: $(cat err)"
sox -V1 loud.wav -t raw -e floating-point -b 32 in.raw && sox -V1 tl.wav -t raw -e floating-point -b 32 tl.raw
"$py" - <<'PY' || fail "timeline values"
import numpy as np
x = np.fromfile("in.raw", "<f4").reshape(-1, 2); o = np.fromfile("tl.raw", "<f4").reshape(-1, 2)
first = np.nonzero((o != x).any(axis=1))[0][0]
assert 48000 <= first < 48000 + 4096, first
PY

"$bin" -hide_banner -h filter=acompressor >help 2>&1 || fail "help"
grep -qF "set make up gain" help && grep -qF "timeline" help || fail "help: $(cat help)"
run -i loud.wav -af acompressor=ratio=30 bad.wav && fail "ratio 30 accepted"
grep -qF "out of range" err || fail "ratio message: $(cat err)"
run -i loud.wav -af acompressor=link=sum bad.wav && fail "link=sum accepted"
grep -qF "sum" err || fail "link message: $(cat err)"
exit 0
