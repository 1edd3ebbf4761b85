#!/usr/bin/env bash
# "amix" against sox -m and a numpy model: weights, normalisation, the three
# end rules, the dropout transition, help and bad values.
set -u
. "$(dirname "$0")/common.sh"
need sox soxi python3
py=/usr/bin/python3
"$py" -c "import numpy" 2>/dev/null || fail "python3 with numpy is needed at $py (scripts/setup.sh installs it)"
cd "$tmp" || exit 1
run() { "$bin" -hide_banner -nostdin -loglevel error -y "$@" 2>err </dev/null; }

sox -D -n -r 48000 -c 2 -b 16 a.wav synth 1 sine 997 sine 440 vol 0.4 2>/dev/null || fail "sox"
sox -D -n -r 48000 -c 2 -b 16 b.wav synth 1 sine 300 sine 1200 vol 0.4 2>/dev/null || fail "sox"
sox -D -n -r 48000 -c 2 -b 16 c.wav synth 0.5 square 200 square 250 vol 0.2 2>/dev/null || fail "sox"
for f in a b c; do sox $f.wav -t raw $f.raw; done

# Two and three inputs of equal length: sox -m scales each by 1/n.
run -i a.wav -i b.wav -filter_complex amix m2.wav || fail "amix: $(cat err)"
sox -D -m a.wav b.wav -t raw ref2.raw || fail "sox -m"
sox -D -n -r 48000 -c 2 -b 16 a2.wav synth 1 sine 50 sine 60 vol 0.3 2>/dev/null && sox a2.wav -t raw a2.raw
run -i a.wav -i b.wav -i a2.wav -filter_complex amix=inputs=3 m3.wav || fail "amix 3: $(cat err)"
sox -D -m a.wav b.wav a2.wav -t raw ref3.raw || fail "sox -m 3"
for n in 2 3; do
  sox m$n.wav -t raw m$n.raw
  "$py" - m$n.raw ref$n.raw <<'PY' || fail "amix of $n differs from sox -m"
import sys, numpy as np
a = np.fromfile(sys.argv[1], "<i2").astype(int); b = np.fromfile(sys.argv[2], "<i2").astype(int)
assert a.size == b.size == 96000, (a.size, b.size)
assert np.abs(a - b).max() <= 1, np.abs(a - b).max()
PY
done

# Weights without normalisation, then normalised weights.
run -i a.wav -i b.wav -filter_complex "amix=weights='0.25 0.5':normalize=0" w.wav || fail "weights: $(cat err)"
run -i a.wav -i b.wav -filter_complex "amix=weights=1 3" wn.wav || fail "weights normalised: $(cat err)"
sox w.wav -t raw w.raw && sox wn.wav -t raw wn.raw
"$py" - <<'PY' || fail "weighted values"
import numpy as np
a = np.fromfile("a.raw", "<i2") / 32768; b = np.fromfile("b.raw", "<i2") / 32768
for f, want in (("w.raw", 0.25 * a + 0.5 * b), ("wn.raw", 0.25 * a + 0.75 * b)):
    o = np.fromfile(f, "<i2") / 32768
    assert np.abs(o - want).max() <= 1.01 / 32768, (f, np.abs(o - want).max() * 32768)
PY

# End rules with a 0.5 s input: longest keeps the 1 s one, alone at full
# gain once the short one ends (no transition); shortest and first stop.
run -i a.wav -i c.wav -filter_complex "amix=dropout_transition=0" lo.wav || fail "longest: $(cat err)"
run -i a.wav -i c.wav -filter_complex "amix=duration=shortest" sh.wav || fail "shortest: $(cat err)"
run -i c.wav -i a.wav -filter_complex "amix=duration=first" fi.wav || fail "first: $(cat err)"
[ "$(soxi -s lo.wav)" = 48000 ] && [ "$(soxi -s sh.wav)" = 24000 ] && [ "$(soxi -s fi.wav)" = 24000 ] ||
  fail "lengths $(soxi -s lo.wav) $(soxi -s sh.wav) $(soxi -s fi.wav)"
sox lo.wav -t raw lo.raw
"$py" - <<'PY' || fail "longest values"
import numpy as np
a = np.fromfile("a.raw", "<i2").astype(int).reshape(-1, 2); c = np.fromfile("c.raw", "<i2").astype(int).reshape(-1, 2)
o = np.fromfile("lo.raw", "<i2").astype(int).reshape(-1, 2)
assert np.abs(o[:24000] - (a[:24000] + c) / 2).max() <= 1
assert (o[24000:] == a[24000:]).all()
PY

# A 0.25 s transition: the remaining input's gain climbs from 1/2 to 1.
run -i a.wav -i c.wav -filter_complex "amix=dropout_transition=0.25" tr.wav || fail "transition: $(cat err)"
sox tr.wav -t raw tr.raw
"$py" - <<'PY' || fail "transition gains"
import numpy as np
a = np.fromfile("a.raw", "<i2").reshape(-1, 2)[:, 0] / 32768; o = np.fromfile("tr.raw", "<i2").reshape(-1, 2)[:, 0] / 32768
def gain(lo, hi):
    m = np.abs(a[lo:hi]) > 0.05
    return np.median(o[lo:hi][m] / a[lo:hi][m])
g = [gain(24000 + 1024 * k, 24000 + 1024 * (k + 1)) for k in range(11)]
assert all(x < y for x, y in zip(g, g[1:])), g
assert 0.5 < g[0] < 0.6 and 0.95 < g[-1] <= 1.0, g
assert abs(gain(40000, 48000) - 1) < 1e-3
PY

"$bin" -hide_banner -h filter=amix >help 2>&1 || fail "help"
for w in dropout_transition "Duration of shortest input." "Set weight for each input."; do
  grep -qF -- "$w" help || fail "help lacks '$w': $(cat help)"
done

run -i a.wav -i b.wav -filter_complex "amix=weights=1 x" bad.wav && fail "bad weights accepted"
grep -qF "Invalid syntax for weights: '1 x'" err || fail "weights message: $(cat err)"
run -i a.wav -i b.wav -filter_complex "amix=inputs=0" bad.wav && fail "inputs=0 accepted"
grep -qF "out of range" err || fail "inputs message: $(cat err)"
run -i a.wav -i b.wav -filter_complex "amix=duration=middle" bad.wav && fail "duration=middle accepted"
grep -qF "middle" err || fail "duration message: $(cat err)"
exit 0
