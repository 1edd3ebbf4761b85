#!/usr/bin/env bash
# "aloop" against a numpy model of the looped samples and "aselect" by frame
# numbers and times, to one output or two; help and bad values.
set -u
. "$(dirname "$0")/common.sh"
need sox soxi python3
py=/usr/bin/python3
"$py" -c "import numpy" 2>/dev/null || fail "python3 with numpy is needed at $py (scripts/setup.sh installs it)"
cd "$tmp" || exit 1
run() { "$bin" -hide_banner -nostdin -loglevel error -y "$@" 2>err </dev/null; }

sox -D -n -r 8000 -c 2 -b 16 in.wav synth 1 sine 440 sine 300 vol 0.5 2>/dev/null || fail "sox"
sox in.wav -t raw in.raw

# loop start size [extra filter]: the loop plays loop more times in place.
while read -r loop start size extra; do
  args="loop=$loop:size=$size:start=$start"
  run -i in.wav -af "aloop=$args${extra:+,$extra}" out.wav || fail "aloop=$args: $(cat err)"
  sox out.wav -t raw out.raw
  "$py" - $loop $start $size "${extra:-}" <<'PY' || fail "aloop=$args samples"
import sys, numpy as np
loop, start, size = (int(v) for v in sys.argv[1:4]); extra = sys.argv[4]
x = np.fromfile("in.raw", "<i2").reshape(-1, 2); o = np.fromfile("out.raw", "<i2").reshape(-1, 2)
seg = x[start:start + size]
if loop < 0:
    want = np.vstack([x[:start]] + [seg] * (20000 // len(seg) + 2))[:20000]
else:
    want = np.vstack([x[:start + size]] + [seg] * loop + [x[start + size:]])
assert o.shape == want.shape and (o == want).all(), (o.shape, want.shape)
PY
done <<'CASES'
2 1000 2000
1 0 3000
3 7000 2000
-1 100 700 atrim=end_sample=20000
CASES
# time= chooses the start in seconds.
run -i in.wav -af "aloop=loop=1:size=800:time=0.5" t.wav && [ "$(soxi -s t.wav)" = 8800 ] || fail "aloop time=: $(cat err)"

# aselect: the first three frames and those from 0.9 s; then even and odd
# frames to two outputs.
run -i in.wav -af "asetnsamples=n=800,aselect='lt(n,3)+gte(t,0.9)'" sel.wav || fail "aselect: $(cat err)"
run -i in.wav -filter_complex "asetnsamples=n=800,aselect=e='1+mod(n,2)':n=2[even][odd]" -map "[even]" even.wav \
  -map "[odd]" odd.wav || fail "aselect outputs: $(cat err)"
for f in sel even odd; do sox $f.wav -t raw $f.raw; done
"$py" - <<'PY' || fail "aselect frames"
import numpy as np
x = np.fromfile("in.raw", "<i2").reshape(-1, 2); frames = [x[i:i + 800] for i in range(0, 8000, 800)]
got = lambda f: np.fromfile(f, "<i2").reshape(-1, 2)
assert (got("sel.raw") == np.vstack(frames[:3] + frames[9:])).all()
assert (got("even.raw") == np.vstack(frames[0::2])).all() and (got("odd.raw") == np.vstack(frames[1::2])).all()
PY

for f in aloop aselect; do "$bin" -hide_banner -h filter=$f >help_$f 2>&1 || fail "help $f"; done
grep -qF "max number of samples to loop" help_aloop && grep -qF "set an expression to use for selecting frames" help_aselect ||
  fail "help texts"
run -i in.wav -af "aselect=e='lt(n,'" bad.wav && fail "a broken expression accepted"
grep -qF "Error while parsing expression 'lt(n,'" err || fail "aselect message: $(cat err)"
run -i in.wav -af "aloop=loop=-2" bad.wav && fail "loop=-2 accepted"
grep -qF "out of range" err || fail "aloop message: $(cat err)"
exit 0
