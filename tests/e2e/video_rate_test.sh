#!/usr/bin/env bash
# fps and framestep: which input frame each output frame shows, against a
# numpy model of the output grid, with frame rates seen by framecrc.
set -u
. "$(dirname "$0")/common.sh"
need python3 cmp
cd "$tmp" || exit 1
run() { timeout 60 "$bin" -hide_banner -nostdin -loglevel error -y "$@" 2>err </dev/null; }
head -c $((16 * 8 * 12)) /dev/urandom >in.gray
raw_in=(-f rawvideo -video_size 16x8 -pixel_format gray -framerate 10 -i in.gray)

for vf in "fps=25" "fps=4" "fps=fps=7:round=down" "fps=25:round=up" "fps=3:start_time=0.5" "fps=ntsc"; do
  run "${raw_in[@]}" -vf "$vf" -f rawvideo "out.gray" || fail "$vf: $(cat err)"
  /usr/bin/python3 - "$vf" <<'PY' || fail "$vf"
import sys, math
from fractions import Fraction as F
import numpy as np
vf = sys.argv[1]
opts = dict(kv.split("=") for kv in ("fps=" + vf[4:] if "fps=fps" not in vf else vf[4:]).split(":"))
rate = {"ntsc": F(30000, 1001)}.get(opts["fps"]) or F(opts["fps"])
mode = opts.get("round", "near")
def rnd(x):
    if mode == "down": return math.floor(x)
    if mode == "up": return math.ceil(x)
    return int(math.floor(x + F(1, 2))) if x >= 0 else -int(math.floor(-x + F(1, 2)))
src = np.fromfile("in.gray", np.uint8).reshape(-1, 8 * 16)
out = np.fromfile("out.gray", np.uint8).reshape(-1, 8 * 16)
pts = [rnd(F(k, 10) * rate) for k in range(12)]          # each input frame on the output grid
end = rnd(F(12, 10) * rate)                              # the end of the last input frame
first = rnd(F(opts["start_time"]) * rate) if "start_time" in opts else pts[0]
want = []
for j in range(first, end):
    shown = [k for k in range(12) if pts[k] <= j]
    want.append(shown[-1] if shown else 0)
got = [int(np.nonzero((src == o).all(axis=1))[0][0]) for o in out]
assert got == want, (vf, got, want)
PY
done

run "${raw_in[@]}" -vf "framestep=step=5" -f rawvideo step.gray || fail "framestep: $(cat err)"
cmp -s step.gray <(python3 -c "
import sys; d = open('in.gray','rb').read(); f = 128
sys.stdout.buffer.write(b''.join(d[k*f:(k+1)*f] for k in (0, 5, 10)))") || fail "framestep picked other frames"
# With a timeline, frames outside it pass untouched (passthrough: the
# stepped rate would make the output drop the untouched ones).
run "${raw_in[@]}" -vf "framestep=3:enable='gte(t,0.6)'" -fps_mode passthrough -f rawvideo stept.gray || fail "framestep timeline: $(cat err)"
[ "$(stat -c %s stept.gray)" = $((128 * 8)) ] || fail "framestep timeline kept $(( $(stat -c %s stept.gray) / 128 )) frames"
run "${raw_in[@]}" -vf "fps=30000/1001" -f framecrc crc.txt || fail "fps crc: $(cat err)"
grep -q "^#tb 0: 1001/30000" crc.txt || fail "fps time base: $(grep '^#tb' crc.txt)"

for bad in "fps=0" "fps=-5" "fps=round=sideways" "fps=eof_action=drop" "framestep=0" "framestep=step=x"; do
  run "${raw_in[@]}" -vf "$bad" -f null - && fail "$bad was accepted"
  grep -qiE "invalid|unable|out of range|undefined constant|error" err || fail "no message for $bad: $(cat err)"
done
echo ok
