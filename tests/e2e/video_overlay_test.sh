#!/usr/bin/env bash
# overlay, hstack and vstack: alpha blending against a numpy model, an opaque
# overlay against GStreamer's compositor, the end-of-stream policies, moving
# positions, the timeline, threads, and the set-up errors.
set -u
. "$(dirname "$0")/common.sh"
need gst-launch-1.0 python3 cmp
cd "$tmp" || exit 1
run() { timeout 60 "$bin" -hide_banner -nostdin -loglevel error -y "$@" 2>err </dev/null; }
/usr/bin/python3 - <<'PY' || fail "fixtures"
import numpy as np
r = np.random.default_rng(7)
r.integers(0, 256, 64 * 48 * 3 // 2 * 6, dtype=np.uint8).tofile("main.yuv")      # 6 frames yuv420p 64x48
r.integers(0, 256, (20 * 10 * 2 + 10 * 5 * 2) * 3, dtype=np.uint8).tofile("over.yuva")  # 3 frames yuva420p 20x10
r.integers(0, 256, 64 * 48 * 4 * 2, dtype=np.uint8).tofile("main.rgba")
r.integers(0, 256, 21 * 11 * 4 * 2, dtype=np.uint8).tofile("over.rgba")
PY
main=(-f rawvideo -video_size 64x48 -pixel_format yuv420p -framerate 10 -i main.yuv)
over=(-f rawvideo -video_size 20x10 -pixel_format yuva420p -framerate 10 -i over.yuva)

cat >model.py <<'PY'
import sys
import numpy as np
def div255(x): return (x + 128 + ((x + 128) >> 8)) >> 8
def yuv420(path, w, h, alpha=False):
    cw, ch = (w + 1) // 2, (h + 1) // 2
    size = w * h * (2 if alpha else 1) + 2 * cw * ch
    a = np.fromfile(path, np.uint8).astype(np.int64)
    out = []
    for f in a.reshape(-1, size):
        y = f[:w * h].reshape(h, w); u = f[w * h:w * h + cw * ch].reshape(ch, cw)
        v = f[w * h + cw * ch:w * h + 2 * cw * ch].reshape(ch, cw)
        out.append([y, u, v] + ([f[w * h + 2 * cw * ch:].reshape(h, w)] if alpha else []))
    return out
def blend(dst, src, a): return div255(src * a + dst * (255 - a))
def overlay420(m, o, x, y):
    m = [p.copy() for p in m]
    oy, ou, ov, oa = o
    H, W = m[0].shape; h, w = oy.shape
    for j in range(max(y, 0), min(y + h, H)):
        for i in range(max(x, 0), min(x + w, W)):
            m[0][j, i] = blend(m[0][j, i], oy[j - y, i - x], oa[j - y, i - x])
    for cj in range(max(y, 0) // 2, (min(y + h, H) + 1) // 2):
        for ci in range(max(x, 0) // 2, (min(x + w, W) + 1) // 2):
            ay, ax = cj - y // 2, ci - x // 2
            block = oa[2 * ay:min(2 * ay + 2, h), 2 * ax:min(2 * ax + 2, w)]
            a = (int(block.sum()) + block.size // 2) // block.size
            for p, s in ((1, ou), (2, ov)): m[p][cj, ci] = blend(m[p][cj, ci], s[ay, ax], a)
    return m
def same(a, b): return all((p == q).all() for p, q in zip(a, b))
PY

# Blending at a fixed place and at a position that moves with n, both
# against the model; frames 3-5 come after the overlay ended (repeat).
run "${main[@]}" "${over[@]}" -filter_complex "[0:v][1:v]overlay=x=6:y=4" -f rawvideo fixed.yuv || fail "overlay: $(cat err)"
run "${main[@]}" "${over[@]}" -filter_complex "[0:v][1:v]overlay=x=W-w-n*10:y=(H-h)/2+n" -f rawvideo moving.yuv ||
  fail "moving overlay: $(cat err)"
/usr/bin/python3 - <<'PY' || fail "overlay model"
from model import *
m, o = yuv420("main.yuv", 64, 48), yuv420("over.yuva", 20, 10, True)
f = yuv420("fixed.yuv", 64, 48)
assert len(f) == 6
for n in range(6): assert same(f[n], overlay420(m[n], o[min(n, 2)], 6, 4)), n
g = yuv420("moving.yuv", 64, 48)
for n in range(6):
    x, y = (44 - n * 10) & ~1, (19 + n) & ~1
    assert same(g[n], overlay420(m[n], o[min(n, 2)], x, y)), n
PY

# End-of-stream policies: pass shows the bare main picture, endall and
# shortest stop with the overlay, repeatlast=0 acts like pass.
for row in "eof_action=pass:6:bare" "repeatlast=0:6:bare" "eof_action=endall:3:" "shortest=1:3:"; do
  IFS=: read -r opt count bare <<<"$row"
  run "${main[@]}" "${over[@]}" -filter_complex "[0:v][1:v]overlay=6:4:$opt" -f rawvideo eof.yuv || fail "$opt: $(cat err)"
  [ "$(stat -c %s eof.yuv)" = $((4608 * count)) ] || fail "$opt gave $(( $(stat -c %s eof.yuv) / 4608 )) frames"
  cmp -s <(head -c $((4608 * 3)) eof.yuv) <(head -c $((4608 * 3)) fixed.yuv) || fail "$opt changed the overlaid frames"
  if [ -n "$bare" ]; then
    cmp -s <(tail -c $((4608 * 3)) eof.yuv) <(tail -c $((4608 * 3)) main.yuv) || fail "$opt: main frames not bare"
  fi
done
# Timeline: overlaid only from 0.2 s on.
run "${main[@]}" "${over[@]}" -filter_complex "[0:v][1:v]overlay=6:4:enable='gte(t,0.2)'" -f rawvideo tl.yuv ||
  fail "timeline: $(cat err)"
cmp -s <(head -c $((4608 * 2)) tl.yuv) <(head -c $((4608 * 2)) main.yuv) || fail "timeline: early frames not bare"
cmp -s <(tail -c $((4608 * 4)) tl.yuv) <(tail -c $((4608 * 4)) fixed.yuv) || fail "timeline: late frames not overlaid"
# Threads give the same bytes as one thread.
run -filter_threads 4 "${main[@]}" "${over[@]}" -filter_complex "[0:v][1:v]overlay=6:4" -f rawvideo thr.yuv ||
  fail "threads: $(cat err)"
cmp -s thr.yuv fixed.yuv || fail "threaded overlay differs"

# Packed RGBA at an odd, partly outside position, against the model.
run -f rawvideo -video_size 64x48 -pixel_format rgba -framerate 10 -i main.rgba \
  -f rawvideo -video_size 21x11 -pixel_format rgba -framerate 10 -i over.rgba \
  -filter_complex "[0:v][1:v]overlay=x=-3:y=41:format=rgb" -pix_fmt rgba -f rawvideo rgb.rgba || fail "rgb: $(cat err)"
/usr/bin/python3 - <<'PY' || fail "rgb model"
from model import *
m = np.fromfile("main.rgba", np.uint8).astype(np.int64).reshape(-1, 48, 64, 4)
o = np.fromfile("over.rgba", np.uint8).astype(np.int64).reshape(-1, 11, 21, 4)
g = np.fromfile("rgb.rgba", np.uint8).astype(np.int64).reshape(-1, 48, 64, 4)
for n in range(2):
    want = m[n].copy()
    part, a = o[n, :7, 3:], o[n, :7, 3:, 3:4]
    want[41:, :18, :3] = blend(want[41:, :18, :3], part[..., :3], a)
    want[41:, :18, 3:] = a + div255(want[41:, :18, 3:] * (255 - a))
    assert (g[n] == want).all(), n
PY

# An opaque overlay is a plain copy: GStreamer's compositor agrees.
run -f rawvideo -video_size 24x10 -pixel_format yuv420p -framerate 10 -i main.yuv -frames:v 3 -f rawvideo o420.yuv ||
  fail "opaque fixture: $(cat err)"
run "${main[@]}" -f rawvideo -video_size 24x10 -pixel_format yuv420p -framerate 10 -i o420.yuv \
  -filter_complex "[0:v][1:v]overlay=8:6:eof_action=pass" -frames:v 3 -f rawvideo opaque.yuv || fail "opaque: $(cat err)"
gst-launch-1.0 -q compositor name=c background=black sink_1::xpos=8 sink_1::ypos=6 ! \
  video/x-raw,format=I420,width=64,height=48 ! filesink location=gst.yuv \
  filesrc location=main.yuv ! rawvideoparse width=64 height=48 format=i420 framerate=10/1 ! c.sink_0 \
  filesrc location=o420.yuv ! rawvideoparse width=24 height=10 format=i420 framerate=10/1 ! c.sink_1 >/dev/null 2>&1 ||
  fail "compositor"
# (24 pixels wide: GStreamer pads narrower chroma rows to 4 bytes.)
cmp -s opaque.yuv <(head -c $((4608 * 3)) gst.yuv) || fail "opaque overlay differs from compositor"

# Stacks: each part is its input, the others repeat their last frame.
run "${main[@]}" -f rawvideo -video_size 64x48 -pixel_format yuv420p -framerate 10 -i main.yuv \
  -filter_complex "[0:v]trim=end_frame=4[a];[1:v]trim=end_frame=2[b];[a][b]hstack[o]" -map "[o]" \
  -f rawvideo h.yuv || fail "hstack: $(cat err)"
run -f rawvideo -video_size 64x48 -pixel_format gray -framerate 10 -i main.yuv \
  -filter_complex "[0:v]split=3[a][b][c];[a][b][c]vstack=inputs=3" -f rawvideo v.gray || fail "vstack: $(cat err)"
/usr/bin/python3 - <<'PY' || fail "stack model"
import numpy as np
y = np.fromfile("main.yuv", np.uint8)[:4608 * 6].reshape(6, 4608)[:, :3072].reshape(6, 48, 64)
h = np.fromfile("h.yuv", np.uint8).reshape(-1, 9216)[:, :6144].reshape(-1, 48, 128)
assert len(h) == 4
for n in range(4): assert (h[n, :, :64] == y[n]).all() and (h[n, :, 64:] == y[min(n, 1)]).all(), n
g = np.fromfile("main.yuv", np.uint8).reshape(-1, 48, 64)
v = np.fromfile("v.gray", np.uint8).reshape(-1, 144, 64)
assert len(v) == len(g) == 9 and all((v[n] == np.vstack([g[n]] * 3)).all() for n in range(9))
PY
# xstack: cells placed by sums of sizes, the rest filled.
run -f rawvideo -video_size 16x8 -pixel_format gray -framerate 10 -i main.yuv \
  -filter_complex "[0:v]split=3[a][b][c];[c]crop=8:4:0:0[s];[a][b][s]xstack=inputs=3:layout=0_0|w0_h0+2|0_h0+2:fill=white" \
  -frames:v 4 -f rawvideo x.gray || fail "xstack: $(cat err)"
/usr/bin/python3 - <<'PY' || fail "xstack model"
import numpy as np
g = np.fromfile("main.yuv", np.uint8)[:128 * 4].reshape(4, 8, 16)
x = np.fromfile("x.gray", np.uint8).reshape(-1, 18, 32)
assert len(x) == 4
for n in range(4):
    want = np.full((18, 32), 255, np.uint8)
    want[0:8, 0:16] = g[n]; want[10:18, 16:32] = g[n]; want[10:14, 0:8] = g[n, :4, :8]
    assert (x[n] == want).all(), n
PY
run "${main[@]}" "${over[@]}" -filter_complex "[0:v][1:v]hstack=shortest=1,format=yuv420p" -f null - &&
  fail "hstack of unequal heights"
grep -q "Input 1 height 10 does not match input 0 height 48" err || fail "hstack message: $(cat err)"

while IFS='|' read -r graph want; do
  run "${main[@]}" "${over[@]}" -filter_complex "$graph" -f null - && fail "$graph was accepted"
  grep -qF "$want" err || fail "message for $graph: $(cat err)"
done <<'EOF2'
[0:v][1:v]overlay=x=foo|Error when evaluating the expression 'foo'
[0:v][1:v]overlay=eof_action=stop|stop
[0:v][1:v]overlay=format=cmyk|cmyk
[0:v][1:v]hstack=inputs=1|inputs
EOF2
# (layouts hold '|': these two are checked on their own.)
run "${main[@]}" "${over[@]}" -filter_complex "[0:v][1:v]xstack=layout=0_0|w9_0" -f null - && fail "bad xstack index"
grep -qF "Failed to parse layout '0_0|w9_0' at input 1." err || fail "xstack index message: $(cat err)"
run "${main[@]}" "${over[@]}" -filter_complex "[0:v][1:v]xstack=layout=0_0" -f null - && fail "short xstack layout"
grep -qF "Failed to parse layout '0_0' at input 0." err || fail "xstack layout message: $(cat err)"
echo ok
