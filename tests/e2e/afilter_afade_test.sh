#!/usr/bin/env bash
# "afade" against sox's fade (linear, quarter sine, half sine, inverted
# parabola), the other curves against their formulas, the timeline, help
# and bad values.
set -u
. "$(dirname "$0")/common.sh"
need sox python3
py=/usr/bin/python3
"$py" -c "import numpy" 2>/dev/null || fail "python3 with numpy is needed at $py (scripts/setup.sh installs it)"
cd "$tmp" || exit 1
run() { "$bin" -hide_banner -nostdin -loglevel error -y "$@" 2>err </dev/null; }

sox -D -n -r 48000 -c 2 -b 16 in.wav synth 1 sine 997 sine 440 vol 0.5 2>/dev/null || fail "sox"
sox in.wav -t raw in.raw

close() {
  "$py" - "$1" "$2" <<'PY'
import sys, numpy as np
a = np.fromfile(sys.argv[1], "<i2").astype(int); b = np.fromfile(sys.argv[2], "<i2").astype(int)
assert a.size == b.size, (a.size, b.size)
assert np.abs(a - b).max() <= 1, np.abs(a - b).max()
PY
}

for c in "t=in:d=0.5|t 0.5" "curve=qsin:st=0.25:d=0.5|q 0.5|0.25" "t=out:st=0.7:d=0.3:c=hsin|h 0 1 0.3" \
  "t=out:ss=33600:ns=14400:c=ipar|p 0 1 0.3"; do
  ours=${c%%|*} rest=${c#*|}
  theirs=${rest%%|*} pad=; [ "$rest" != "$theirs" ] && pad=${rest#*|}
  run -i in.wav -af "afade=$ours" out.wav || fail "afade=$ours: $(cat err)"
  if [ -n "$pad" ]; then
    # sox fades from the start of the audio: fade a copy that starts later
    # and keep the silence before it, as afade does.
    sox -D in.wav -t raw ref.raw trim $pad fade $theirs pad $pad 0 trim 0 1 || fail "sox fade $theirs"
  else
    sox -D in.wav -t raw ref.raw fade $theirs || fail "sox fade $theirs"
  fi
  sox out.wav -t raw out.raw
  close out.raw ref.raw || fail "afade=$ours differs from sox fade $theirs"
done

# The other curves: gain(x) times the input, the silence and unity levels.
"$py" - >cases <<'PY'
print("qua x**2\ncub x**3\nsqu np.sqrt(x)\ncbr np.cbrt(x)\npar 1-np.sqrt(1-x)\nexp np.exp(-11.512925464970227*(1-x))")
print("iqsin 2/np.pi*np.arcsin(x)\nihsin np.arccos(1-2*x)/np.pi\nesin 1-np.cos(np.pi/4*((2*x-1)**3+1))")
print("log np.clip(1+0.2*np.log10(np.maximum(x,1e-300)),0,1)\nnofade np.ones_like(x)")
PY
while read -r curve formula; do
  run -i in.wav -af "afade=d=0.5:c=$curve:silence=0.1:unity=0.9" c.wav || fail "curve $curve: $(cat err)"
  sox c.wav -t raw c.raw
  "$py" - "$formula" <<'PY' || fail "curve $curve values"
import sys, numpy as np
s = np.fromfile("in.raw", "<i2").reshape(-1, 2) / 32768; o = np.fromfile("c.raw", "<i2").reshape(-1, 2) / 32768
x = np.clip(np.arange(48000) / 24000, 0, 1)
g = 0.1 + 0.8 * eval(sys.argv[1])
assert np.abs(o - s * g[:, None]).max() <= 1.01 / 32768, np.abs(o - s * g[:, None]).max() * 32768
PY
done <cases

# Timeline: the fade applies only where enabled.
run -i in.wav -af "afade=d=1:enable='gte(t,0.5)'" tl.wav || fail "enable: $(cat err)"
sox tl.wav -t raw tl.raw
"$py" - <<'PY' || fail "timeline values"
import numpy as np
s = np.fromfile("in.raw", "<i2").reshape(-1, 2).astype(int); o = np.fromfile("tl.raw", "<i2").reshape(-1, 2).astype(int)
changed = np.nonzero((o != s).any(axis=1))[0]
assert 24000 <= changed[0] < 24000 + 4096, changed[0]
PY

"$bin" -hide_banner -h filter=afade >help 2>&1 || fail "help"
for w in "start_sample" "inverted half of sine wave" "This filter has support for timeline"; do
  grep -qF -- "$w" help || fail "help lacks '$w': $(cat help)"
done
run -i in.wav -af "afade=curve=wobbly" bad.wav && fail "curve=wobbly accepted"
grep -qF "wobbly" err || fail "curve message: $(cat err)"
run -i in.wav -af "afade=ns=0" bad.wav && fail "ns=0 accepted"
grep -qF "out of range" err || fail "ns message: $(cat err)"
exit 0
