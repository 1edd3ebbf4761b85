#!/usr/bin/env bash
# boxblur and gblur: every plane against a numpy box filter with repeated edges,
# radii by expression per plane, threads, timeline and bad radii.
set -u
. "$(dirname "$0")/common.sh"
need python3 cmp
cd "$tmp" || exit 1
run() { timeout 60 "$bin" -hide_banner -nostdin -loglevel error -y "$@" 2>err </dev/null; }
head -c $((40 * 20 * 3 / 2 * 2)) /dev/urandom >in.yuv
yuv=(-f rawvideo -video_size 40x20 -pixel_format yuv420p -framerate 10 -i in.yuv)

run "${yuv[@]}" -vf "boxblur=lr=3:lp=2:cr=cw/10:cp=1" -f rawvideo blur.yuv || fail "boxblur: $(cat err)"
run "${yuv[@]}" -vf "boxblur" -f rawvideo blurd.yuv || fail "boxblur defaults: $(cat err)"
/usr/bin/python3 - <<'PY' || fail "boxblur model"
import numpy as np
def box(a, r, axis):
    n = a.shape[axis]
    idx = np.arange(n)
    total = sum(np.take(a, np.clip(idx + k, 0, n - 1), axis=axis) for k in range(-r, r + 1))
    return (total + r) // (2 * r + 1)
def blur(p, r, power):
    p = p.astype(np.int64)
    for _ in range(power if r else 0): p = box(box(p, r, 1), r, 0)
    return p
def planes(path):
    a = np.fromfile(path, np.uint8).reshape(-1, 1200)
    return [(f[:800].reshape(20, 40), f[800:1000].reshape(10, 20), f[1000:].reshape(10, 20)) for f in a]
for path, (lr, lp, cr, cp) in (("blur.yuv", (3, 2, 2, 1)), ("blurd.yuv", (2, 2, 2, 2))):
    for fi, fo in zip(planes("in.yuv"), planes(path)):
        assert (fo[0] == blur(fi[0], lr, lp)).all(), (path, "luma")
        for c in (1, 2): assert (fo[c] == blur(fi[c], cr, cp)).all(), (path, c)
PY
run -filter_threads 4 "${yuv[@]}" -vf "boxblur=lr=3:lp=2:cr=cw/10:cp=1" -f rawvideo blur4.yuv || fail "threads: $(cat err)"
cmp -s blur4.yuv blur.yuv || fail "threaded boxblur differs"
run "${yuv[@]}" -vf "boxblur=enable='gte(n,1)'" -f rawvideo tl.yuv || fail "timeline: $(cat err)"
cmp -s <(head -c 1200 tl.yuv) <(head -c 1200 in.yuv) && cmp -s <(tail -c 1200 tl.yuv) <(tail -c 1200 blurd.yuv) ||
  fail "timeline"
# gblur: separable sampled Gaussian with integer weights, against numpy.
run "${yuv[@]}" -vf "gblur=sigma=1.3:sigmaV=0.7:planes=5" -f rawvideo g.yuv || fail "gblur: $(cat err)"
/usr/bin/python3 - <<'PY' || fail "gblur model"
import math
import numpy as np
def kernel(sigma):
    r = math.ceil(3 * sigma) if sigma > 0 else 0
    w = [math.exp(-k * k / (2 * sigma * sigma)) if r else 1 for k in range(-r, r + 1)]
    t = sum(w)
    c = [int(math.floor(65536 * x / t + 0.5)) for x in w]
    c[r] = 65536 - (sum(c) - c[r])
    return r, c
def gblur(p, sh, sv):
    h, w = p.shape
    p = p.astype(np.int64)
    rh, ch = kernel(sh); rv, cv = kernel(sv)
    rows = sum(c * p[:, np.clip(np.arange(w) + k - rh, 0, w - 1)] for k, c in enumerate(ch))
    cols = sum(c * rows[np.clip(np.arange(h) + k - rv, 0, h - 1)] for k, c in enumerate(cv))
    return np.clip((cols + (1 << 31)) >> 32, 0, 255)
src = np.fromfile("in.yuv", np.uint8).reshape(-1, 1200)
out = np.fromfile("g.yuv", np.uint8).reshape(-1, 1200)
s1, s2 = np.float32(1.3).item(), np.float32(0.7).item()
for fi, fo in zip(src, out):
    assert (fo[:800].reshape(20, 40) == gblur(fi[:800].reshape(20, 40), s1, s2)).all()
    assert (fo[800:1000] == fi[800:1000]).all()      # plane 1 not selected
    assert (fo[1000:].reshape(10, 20) == gblur(fi[1000:].reshape(10, 20), s1, s2)).all()
PY
run -filter_threads 4 "${yuv[@]}" -vf "gblur=sigma=1.3:sigmaV=0.7:planes=5" -f rawvideo g4.yuv || fail "gblur threads"
cmp -s g.yuv g4.yuv || fail "threaded gblur differs"

while IFS='|' read -r vf want; do
  run "${yuv[@]}" -vf "$vf" -f null - && fail "$vf was accepted"
  grep -qF "$want" err || fail "message for $vf: $(cat err)"
done <<'EOF2'
boxblur=lr=11|Invalid luma_radius radius value 11, must be >= 0 and <= 10
boxblur=cr=6|Invalid chroma_radius radius value 6, must be >= 0 and <= 5
boxblur=lr=-1|Invalid luma_radius radius value -1
boxblur=lr=zz|Error when evaluating luma radius expression 'zz'
gblur=sigma=-1|Value -1.000000 for parameter 'sigma' out of range
EOF2
echo ok
