#!/usr/bin/env bash
# "acrossfade" against a numpy model: overlapped and sequential fades with
# several curves, a second input shorter than the fade, help and bad values.
set -u
. "$(dirname "$0")/common.sh"
need sox soxi python3
py=/usr/bin/python3
"$py" -c "import numpy" 2>/dev/null || fail "python3 with numpy is needed at $py (scripts/setup.sh installs it)"
cd "$tmp" || exit 1
run() { "$bin" -hide_banner -nostdin -loglevel error -y "$@" 2>err </dev/null; }

sox -D -n -r 8000 -c 2 -b 16 a.wav synth 1 sine 440 sine 550 vol 0.5 2>/dev/null || fail "sox"
sox -D -n -r 8000 -c 2 -b 16 b.wav synth 0.8 sine 300 sine 700 vol 0.5 2>/dev/null || fail "sox"
sox -D -n -r 8000 -c 2 -b 16 short.wav synth 0.1 sine 300 sine 700 vol 0.5 2>/dev/null || fail "sox"
for f in a b short; do sox $f.wav -t raw $f.raw; done

check() {  # $1 output, $2 second input, $3 fade samples, $4 overlap, $5 curve1, $6 curve2
  "$py" - "$@" <<'PY'
import sys, numpy as np
out, second, n, overlap, c1, c2 = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4] == "1", sys.argv[5], sys.argv[6]
curves = {"tri": lambda x: x, "qsin": lambda x: np.sin(x * np.pi / 2), "exp": lambda x: np.exp(-11.512925464970227 * (1 - x)),
          "hsin": lambda x: (1 - np.cos(x * np.pi)) / 2}
a = np.fromfile("a.raw", "<i2").reshape(-1, 2) / 32768; b = np.fromfile(second + ".raw", "<i2").reshape(-1, 2) / 32768
o = np.fromfile(out, "<i2").reshape(-1, 2) / 32768
i = np.arange(n)[:, None]
g_out = curves[c1]((n - 1 - i) / n); g_in = curves[c2](i / n)
if overlap:
    bb = np.vstack([b, np.zeros((max(0, n - len(b)), 2))])
    want = np.vstack([a[:-n], a[-n:] * g_out + bb[:n] * g_in, b[n:]])
else:
    head = b[:n] * g_in[:len(b[:n])]
    want = np.vstack([a[:-n], a[-n:] * g_out, head, b[n:]])
assert o.shape == want.shape, (o.shape, want.shape)
assert np.abs(o - want).max() <= 1.01 / 32768, np.abs(o - want).max() * 32768
PY
}

while read -r args second n overlap c1 c2; do
  run -i a.wav -i $second.wav -filter_complex "acrossfade=$args" out.wav || fail "acrossfade=$args: $(cat err)"
  sox out.wav -t raw out.raw
  check out.raw $second $n $overlap $c1 $c2 || fail "acrossfade=$args values"
done <<'CASES'
d=0.25 b 2000 1 tri tri
ns=1000:c1=exp:c2=qsin b 1000 1 exp qsin
d=0.25:o=0:c1=hsin:c2=tri b 2000 0 hsin tri
nb_samples=1600:curve1=qsin:curve2=qsin short 1600 1 qsin qsin
CASES

"$bin" -hide_banner -h filter=acrossfade >help 2>&1 || fail "help"
grep -qF "overlap 1st stream end with 2nd stream start" help || fail "help: $(cat help)"
run -i a.wav -i b.wav -filter_complex "acrossfade=ns=0" bad.wav && fail "ns=0 accepted"
grep -qF "out of range" err || fail "ns message: $(cat err)"
run -i a.wav -i b.wav -filter_complex "acrossfade=c2=zigzag" bad.wav && fail "c2=zigzag accepted"
grep -qF "zigzag" err || fail "curve message: $(cat err)"
exit 0
