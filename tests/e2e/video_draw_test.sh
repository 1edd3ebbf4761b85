#!/usr/bin/env bash
# fade, drawbox, showinfo and select: pictures against numpy models, the
# logged checksums against zlib's CRC-32, scene scores and output routing.
set -u
. "$(dirname "$0")/common.sh"
need python3 cmp
cd "$tmp" || exit 1
run() { timeout 60 "$bin" -hide_banner -nostdin -loglevel error -y "$@" 2>err </dev/null; }
/usr/bin/python3 - <<'PY' || fail "fixtures"
import numpy as np
r = np.random.default_rng(3)
r.integers(0, 256, 32 * 16 * 3 * 6, dtype=np.uint8).tofile("in444.yuv")
r.integers(0, 256, 32 * 16 * 3 // 2 * 3, dtype=np.uint8).tofile("in420.yuv")
a, b = r.integers(0, 256, 32 * 16, dtype=np.uint8), r.integers(0, 256, 32 * 16, dtype=np.uint8)
np.concatenate([a, a, a, b, b, b]).tofile("scene.gray")
PY
yuv444=(-f rawvideo -video_size 32x16 -pixel_format yuv444p -framerate 10 -i in444.yuv)
yuv420=(-f rawvideo -video_size 32x16 -pixel_format yuv420p -framerate 10 -i in420.yuv)

run "${yuv444[@]}" -vf "fade=in:s=1:n=4" -f rawvideo fin.yuv || fail "fade in: $(cat err)"
run "${yuv444[@]}" -vf "fade=t=out:st=0.2:d=0.2:c=white" -f rawvideo fout.yuv || fail "fade out: $(cat err)"
run "${yuv444[@]}" -vf "fade=in:n=2:enable='gte(n,1)'" -f rawvideo ftl.yuv || fail "fade timeline: $(cat err)"
run "${yuv420[@]}" -vf "drawbox=x=3:y=2:w=10:h=8:t=2:c=red" -f rawvideo box.yuv || fail "drawbox: $(cat err)"
run "${yuv420[@]}" -vf "drawbox=x=iw/4:y=ih/4:w=iw/2:h=ih/2:t=fill:c=0x0000FF@0x80" -f rawvideo boxa.yuv ||
  fail "drawbox alpha: $(cat err)"
/usr/bin/python3 - <<'PY' || fail "fade and drawbox models"
import numpy as np
def lround(x): return np.floor(np.asarray(x, float) + 0.5).astype(np.int64)
def clip8(x): return np.clip(lround(x), 0, 255)
src = np.fromfile("in444.yuv", np.uint8).astype(np.int64).reshape(-1, 3, 16, 32)
def faded(f, L, c): return (f * L + np.array(c).reshape(3, 1, 1) * (65536 - L) + 32768) >> 16
black, white = (16, 128, 128), (235, 128, 128)
fin = np.fromfile("fin.yuv", np.uint8).reshape(-1, 3, 16, 32)
for n in range(6):
    L = min(max(n - 1, 0), 4) * 65536 // 4
    assert (fin[n] == faded(src[n], L, black)).all(), ("in", n)
fout = np.fromfile("fout.yuv", np.uint8).reshape(-1, 3, 16, 32)
for n in range(6):
    t = n * 100000
    l = 0 if t < 200000 else 65536 if t >= 400000 else (t - 200000) * 65536 // 200000
    assert (fout[n] == faded(src[n], 65536 - l, white)).all(), ("out", n)
ftl = np.fromfile("ftl.yuv", np.uint8).reshape(-1, 3, 16, 32)
assert (ftl[0] == src[0]).all()
# Frame 1 is the first the fade sees (its frame 0: all colour), frame 2 half.
assert (ftl[1] == faded(src[1], 0, black)).all() and (ftl[2] == faded(src[2], 32768, black)).all()
assert (ftl[3:] == src[3:]).all()

def rgb2yuv(r, g, b):
    return (clip8(16 + (65.738 * r + 129.057 * g + 25.064 * b) / 256),
            clip8(128 + (-37.945 * r - 74.494 * g + 112.439 * b) / 256),
            clip8(128 + (112.439 * r - 94.154 * g - 18.285 * b) / 256))
def planes(path):
    a = np.fromfile(path, np.uint8).astype(np.int64).reshape(-1, 768)
    return [(f[:512].reshape(16, 32), f[512:640].reshape(8, 16), f[640:].reshape(8, 16)) for f in a]
def box(path, x0, y0, w, h, t, color, alpha):
    out, src = planes(path), planes("in420.yuv")
    inside = lambda x, y: x0 <= x < x0 + w and y0 <= y < y0 + h
    edge = lambda x, y: inside(x, y) and (x < x0 + t or x >= x0 + w - t or y < y0 + t or y >= y0 + h - t)
    for fo, fi in zip(out, src):
        for p, sub in ((0, 0), (1, 1), (2, 1)):
            want = fi[p].copy()
            for y in range(want.shape[0]):
                for x in range(want.shape[1]):
                    if edge(x << sub, y << sub):
                        v = color[p] * alpha + want[y, x] * (255 - alpha)
                        want[y, x] = (v + 128 + ((v + 128) >> 8)) >> 8
            assert (fo[p] == want).all(), (path, p)
box("box.yuv", 3, 2, 10, 8, 2, rgb2yuv(255, 0, 0), 255)
box("boxa.yuv", 8, 4, 16, 8, 10**9, rgb2yuv(0, 0, 255), 128)
PY

# showinfo: the checksums are CRC-32 of each plane and of all planes.
timeout 60 "$bin" -hide_banner -nostdin -loglevel info "${yuv420[@]}" -vf showinfo -f null - 2>info.txt </dev/null ||
  fail "showinfo: $(cat info.txt)"
/usr/bin/python3 - <<'PY' || fail "showinfo checksums"
import re, zlib
data = open("in420.yuv", "rb").read()
lines = [l for l in open("info.txt") if "plane_checksum" in l]
assert len(lines) == 3, lines
for n, l in enumerate(lines):
    f = data[n * 768:(n + 1) * 768]
    ps = [f[:512], f[512:640], f[640:]]
    m = re.search(r"n:\s*(\d+) pts:\s*(\d+) .*fmt:yuv420p .*s:32x16 .*checksum:([0-9A-F]{8}) plane_checksum:\[(.*)\]", l)
    assert m and int(m.group(1)) == n and int(m.group(2)) == n, l
    assert int(m.group(3), 16) == zlib.crc32(f), l
    assert [int(x, 16) for x in m.group(4).split()] == [zlib.crc32(p) for p in ps], l
PY

# select: a scene cut at frame 3, frames routed by parity to two outputs.
gray=(-f rawvideo -video_size 32x16 -pixel_format gray -framerate 10 -i scene.gray)
run "${gray[@]}" -vf "select='gt(scene,0.2)',showinfo" -fps_mode passthrough -f rawvideo cut.gray ||
  fail "scene: $(cat err)"
cmp -s cut.gray <(tail -c +$((512 * 3 + 1)) scene.gray | head -c 512) || fail "scene cut did not select frame 3 alone"
run "${yuv444[@]}" -filter_complex "select=n=2:e='1+mod(n,2)'[even][odd]" -map "[even]" -fps_mode passthrough \
  -f rawvideo even.yuv -map "[odd]" -fps_mode passthrough -f rawvideo odd.yuv || fail "select outputs: $(cat err)"
cmp -s even.yuv <(python3 -c "
import sys; d = open('in444.yuv','rb').read(); f = 1536
sys.stdout.buffer.write(b''.join(d[k*f:(k+1)*f] for k in (0, 2, 4)))") || fail "even frames"
cmp -s odd.yuv <(python3 -c "
import sys; d = open('in444.yuv','rb').read(); f = 1536
sys.stdout.buffer.write(b''.join(d[k*f:(k+1)*f] for k in (1, 3, 5)))") || fail "odd frames"

while IFS='|' read -r vf want; do
  run "${yuv420[@]}" -vf "$vf" -f null - && fail "$vf was accepted"
  grep -qF "$want" err || fail "message for $vf: $(cat err)"
done <<'EOF2'
fade=t=sideways|sideways
fade=n=0|Value 0.000000 for parameter 'n' out of range
fade=alpha=1|Alpha fading needs an input with alpha, yuv420p has none.
drawbox=w=-5|Size values less than 0 or thickness not positive are not acceptable.
drawbox=t=0|Size values less than 0 or thickness not positive are not acceptable.
drawbox=x=bad|Error when evaluating the expression 'bad'.
select=e=foo(|Error while parsing expression 'foo('
EOF2
echo ok
