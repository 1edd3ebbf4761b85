#!/usr/bin/env bash
# yadif: every output line against a plain-python model of the deinterlacer
# (edge-directed spatial prediction clamped by the temporal neighbours), in
# frame and field modes, both parities, with and without the spatial check;
# the frame counts and timestamps of field mode; threads; bad options.
set -u
. "$(dirname "$0")/common.sh"
need python3 cmp
cd "$tmp" || exit 1
run() { timeout 60 "$bin" -hide_banner -nostdin -loglevel error -y "$@" 2>err </dev/null; }
# Smooth content with a moving edge, plus noise: both predictions matter.
/usr/bin/python3 - <<'PY' || fail "fixture"
import numpy as np
r = np.random.default_rng(5)
frames = []
for n in range(4):
    y, x = np.mgrid[0:12, 0:24]
    f = np.where(x + y // 2 > 8 + 3 * n, 200, 40) + r.integers(-20, 20, (12, 24))
    frames.append(np.clip(f, 0, 255).astype(np.uint8))
np.array(frames).tofile("in.gray")
PY
gray=(-f rawvideo -video_size 24x12 -pixel_format gray -framerate 10 -i in.gray)
cat >model.py <<'PY'
import numpy as np
def line(prev, cur, nxt, y, parity, spatial):
    h, w = cur.shape
    up, dn = (y - 1 if y > 0 else y + 1), (y + 1 if y + 1 < h else y - 1)
    up2, dn2 = (y - 2 if y >= 2 else y), (y + 2 if y + 2 < h else y)
    p2, n2 = (prev, cur) if parity else (cur, nxt)
    out = []
    for x in range(w):
        c, e = int(cur[up, x]), int(cur[dn, x])
        d = (int(p2[y, x]) + int(n2[y, x])) >> 1
        td0 = abs(int(p2[y, x]) - int(n2[y, x]))
        td1 = (abs(int(prev[up, x]) - c) + abs(int(prev[dn, x]) - e)) >> 1
        td2 = (abs(int(nxt[up, x]) - c) + abs(int(nxt[dn, x]) - e)) >> 1
        diff = max(td0 >> 1, td1, td2)
        pred = (c + e) >> 1
        if 3 <= x and x + 3 < w:
            cu, cd = cur[up].astype(int), cur[dn].astype(int)
            score = abs(cu[x-1] - cd[x-1]) + abs(c - e) + abs(cu[x+1] - cd[x+1]) - 1
            for first, second in ((-1, -2), (1, 2)):
                for j in (first, second):
                    sc = abs(cu[x+j-1] - cd[x-j-1]) + abs(cu[x+j] - cd[x-j]) + abs(cu[x+j+1] - cd[x-j+1])
                    if sc >= score: break
                    score, pred = sc, (cu[x+j] + cd[x-j]) >> 1
        if spatial:
            b = (int(p2[up2, x]) + int(n2[up2, x])) >> 1
            f = (int(p2[dn2, x]) + int(n2[dn2, x])) >> 1
            hi = max(d - e, d - c, min(b - c, f - e))
            lo = min(d - e, d - c, max(b - c, f - e))
            diff = max(diff, lo, -hi)
        out.append(sorted([pred, d - diff, d + diff])[1])
    return np.array(out)
def deint(prev, cur, nxt, parity, spatial):
    o = cur.copy()
    for y in range(cur.shape[0]):
        if (y ^ parity) & 1: o[y] = line(prev, cur, nxt, y, parity, spatial)
    return o
def expected(frames, fields, tff, spatial):
    out = []
    for n in range(len(frames)):
        prev = frames[max(n - 1, 0)]; nxt = frames[min(n + 1, len(frames) - 1)]
        for second in range(2 if fields else 1):
            out.append(deint(prev, frames[n], nxt, tff ^ (0 if second else 1), spatial))
    return out
PY
for row in "mode=send_frame:parity=tff:0:1:1" "mode=send_field:parity=tff:1:1:1" "mode=1:parity=bff:1:0:1" \
            "mode=send_frame_nospatial:parity=bff:0:0:0" "mode=send_field_nospatial:1:1:0"; do
  IFS=: read -r -a f <<<"$row"
  n=${#f[@]}; opts=$(IFS=:; echo "${f[*]:0:n-3}")
  run "${gray[@]}" -vf "yadif=$opts" -fps_mode passthrough -f rawvideo out.gray || fail "yadif=$opts: $(cat err)"
  /usr/bin/python3 - "${f[n-3]}" "${f[n-2]}" "${f[n-1]}" <<'PY' || fail "yadif=$opts"
import sys
import numpy as np
from model import expected
fields, tff, spatial = (int(a) for a in sys.argv[1:])
src = np.fromfile("in.gray", np.uint8).reshape(-1, 12, 24)
got = np.fromfile("out.gray", np.uint8).reshape(-1, 12, 24)
want = expected(list(src), fields, tff, spatial)
assert len(got) == len(want), (len(got), len(want))
for k, (g, w) in enumerate(zip(got, want)): assert (g == w).all(), (k, np.argwhere(g != w)[:4])
PY
done

# Field mode doubles the rate: timestamps on the half-frame base.
run "${gray[@]}" -vf "yadif=1" -f framecrc crc.txt || fail "field crc: $(cat err)"
[ "$(grep -v '^#' crc.txt | cut -d, -f2 | tr -d ' ' | tr '\n' ' ')" = "0 1 2 3 4 5 6 7 " ] ||
  fail "field timestamps: $(grep -v '^#' crc.txt | cut -d, -f2 | tr '\n' ' ')"
grep -q "^#tb 0: 1/20" crc.txt || fail "field time base: $(grep '^#tb' crc.txt)"
# Threads: the same bytes.
run "${gray[@]}" -vf "yadif=parity=tff" -f rawvideo one.gray && run -filter_threads 3 "${gray[@]}" -vf "yadif=parity=tff" \
  -f rawvideo three.gray || fail "threads: $(cat err)"
cmp -s one.gray three.gray || fail "threaded yadif differs"
for bad in "yadif=mode=4" "yadif=parity=middle" "yadif=deint=some"; do
  run "${gray[@]}" -vf "$bad" -f null - && fail "$bad was accepted"
  grep -qiE "out of range|undefined constant|unable|error" err || fail "no message for $bad: $(cat err)"
done
echo ok
