#!/usr/bin/env bash
# tile, loop and thumbnail: grids against a numpy layout of the input frames, repeated
# segments and the shifted timestamps after them, and the set-up errors.
set -u
. "$(dirname "$0")/common.sh"
need python3 cmp
cd "$tmp" || exit 1
run() { timeout 60 "$bin" -hide_banner -nostdin -loglevel error -y "$@" 2>err </dev/null; }
head -c $((8 * 4 * 7)) /dev/urandom >in.gray
gray=(-f rawvideo -video_size 8x4 -pixel_format gray -framerate 10 -i in.gray)

run "${gray[@]}" -vf "tile=3x2:margin=1:padding=2:color=white" -fps_mode passthrough -f rawvideo tile.gray ||
  fail "tile: $(cat err)"
run "${gray[@]}" -vf "tile=layout=2x2:nb_frames=3" -fps_mode passthrough -f rawvideo tile3.gray || fail "tile nb_frames: $(cat err)"
/usr/bin/python3 - <<'PY' || fail "tile model"
import numpy as np
src = np.fromfile("in.gray", np.uint8).reshape(-1, 4, 8)
def grid(cols, rows, per, margin, pad, fill):
    W, H = 8 * cols + pad * (cols - 1) + 2 * margin, 4 * rows + pad * (rows - 1) + 2 * margin
    out = []
    for g in range(0, len(src), per):
        o = np.full((H, W), fill, np.uint8)
        for k, f in enumerate(src[g:g + per]):
            x, y = margin + (k % cols) * (8 + pad), margin + (k // cols) * (4 + pad)
            o[y:y + 4, x:x + 8] = f
        out.append(o)
    return np.array(out)
want = grid(3, 2, 6, 1, 2, 255)
got = np.fromfile("tile.gray", np.uint8).reshape(want.shape)
assert (got == want).all()
want = grid(2, 2, 3, 0, 0, 0)
got = np.fromfile("tile3.gray", np.uint8).reshape(want.shape)
assert (got == want).all()
PY

run "${gray[@]}" -vf "loop=loop=2:size=2:start=1" -f framecrc loop.txt -vf "loop=loop=2:size=2:start=1" -f rawvideo loop.gray ||
  fail "loop: $(cat err)"
[ "$(grep -v '^#' loop.txt | cut -d, -f2 | tr -d ' ' | tr '\n' ' ')" = "0 1 2 3 4 5 6 7 8 9 10 " ] ||
  fail "loop timestamps: $(grep -v '^#' loop.txt | cut -d, -f2 | tr '\n' ' ')"
cmp -s loop.gray <(python3 -c "
import sys; d = open('in.gray','rb').read(); f = 32
sys.stdout.buffer.write(b''.join(d[k*f:(k+1)*f] for k in (0, 1, 2, 1, 2, 1, 2, 3, 4, 5, 6)))") || fail "loop frames"
run "${gray[@]}" -vf "loop=loop=-1:size=3" -frames:v 10 -f rawvideo endless.gray || fail "endless loop: $(cat err)"
[ "$(stat -c %s endless.gray)" = 320 ] || fail "endless loop gave $(stat -c %s endless.gray) bytes"

# thumbnail: per batch a frame closest to the mean histogram (numpy, in exact
# integers scaled by the batch size; random frames often tie exactly, and
# any of the tied frames is right).
run "${gray[@]}" -vf "thumbnail=n=3" -fps_mode passthrough -f rawvideo thumb.gray || fail "thumbnail: $(cat err)"
/usr/bin/python3 - <<'PY' || fail "thumbnail model"
import numpy as np
src = np.fromfile("in.gray", np.uint8).reshape(-1, 32)
got = np.fromfile("thumb.gray", np.uint8).reshape(-1, 32)
assert len(got) == 3, len(got)
for k, g in enumerate(range(0, len(src), 3)):
    batch = src[g:g + 3]
    h = np.array([np.bincount(f, minlength=256) for f in batch], np.int64)
    err = ((len(batch) * h - h.sum(axis=0)) ** 2).sum(axis=1)
    closest = [batch[i] for i in np.flatnonzero(err == err.min())]
    assert any((got[k] == f).all() for f in closest), k
PY

while IFS='|' read -r vf want; do
  run "${gray[@]}" -vf "$vf" -f null - && fail "$vf was accepted"
  grep -qF "$want" err || fail "message for $vf: $(cat err)"
done <<'EOF2'
tile=2x2:nb_frames=5|nb_frames must be less than or equal to 2x2=4
tile=layout=axb|axb
loop=size=40000|Value 40000.000000 for parameter 'size' out of range
loop=loop=-2|Value -2.000000 for parameter 'loop' out of range
thumbnail=n=1|Value 1.000000 for parameter 'n' out of range
EOF2
echo ok
