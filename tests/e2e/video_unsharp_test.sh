#!/usr/bin/env bash
# unsharp: luma sharpened and chroma blurred against a numpy model of the
# box difference, threads, and bad matrix sizes.
set -u
. "$(dirname "$0")/common.sh"
need python3 cmp
cd "$tmp" || exit 1
run() { timeout 60 "$bin" -hide_banner -nostdin -loglevel error -y "$@" 2>err </dev/null; }
head -c $((24 * 12 * 3 / 2 * 2)) /dev/urandom >in.yuv
yuv=(-f rawvideo -video_size 24x12 -pixel_format yuv420p -framerate 10 -i in.yuv)
run "${yuv[@]}" -vf "unsharp=lx=5:ly=3:la=1.5:cx=3:cy=5:ca=-0.7" -f rawvideo out.yuv || fail "unsharp: $(cat err)"
/usr/bin/python3 - <<'PY' || fail "unsharp model"
import math
import numpy as np
def sharpen(p, sx, sy, amount):
    h, w = p.shape
    p = p.astype(np.int64)
    s = np.zeros_like(p)
    for dy in range(-(sy // 2), sy // 2 + 1):
        for dx in range(-(sx // 2), sx // 2 + 1):
            s += p[np.clip(np.arange(h) + dy, 0, h - 1)][:, np.clip(np.arange(w) + dx, 0, w - 1)]
    n = sx * sy
    a = math.floor(amount * 65536 + 0.5) if amount >= 0 else -math.floor(-amount * 65536 + 0.5)
    return np.clip(p + (a * (n * p - s) + n * 32768) // (n * 65536), 0, 255)
src = np.fromfile("in.yuv", np.uint8).reshape(-1, 432)
out = np.fromfile("out.yuv", np.uint8).reshape(-1, 432)
for fi, fo in zip(src, out):
    assert (fo[:288].reshape(12, 24) == sharpen(fi[:288].reshape(12, 24), 5, 3, 1.5)).all()
    for o in (288, 360):
        assert (fo[o:o + 72].reshape(6, 12) == sharpen(fi[o:o + 72].reshape(6, 12), 3, 5, -0.7)).all()
PY
run -filter_threads 4 "${yuv[@]}" -vf "unsharp=lx=5:ly=3:la=1.5:cx=3:cy=5:ca=-0.7" -f rawvideo out4.yuv ||
  fail "threads: $(cat err)"
cmp -s out.yuv out4.yuv || fail "threaded unsharp differs"
while IFS='|' read -r vf want; do
  run "${yuv[@]}" -vf "$vf" -f null - && fail "$vf was accepted"
  grep -qF "$want" err || fail "message for $vf: $(cat err)"
done <<'EOF2'
unsharp=lx=4|Invalid even size for luma matrix size 4x5
unsharp=cy=6|Invalid even size for chroma matrix size 5x6
unsharp=la=9|Value 9.000000 for parameter 'la' out of range
EOF2
echo ok
