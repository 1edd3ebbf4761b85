#!/usr/bin/env bash
# setfield, fieldorder and reverse: field marks as showinfo and yadif see
# them, the one-line moves of fieldorder against numpy, and reversed clips.
set -u
. "$(dirname "$0")/common.sh"
need python3 cmp
cd "$tmp" || exit 1
run() { timeout 60 "$bin" -hide_banner -nostdin -loglevel error -y "$@" 2>err </dev/null; }
head -c $((16 * 9 * 5)) /dev/urandom >in.gray
gray=(-f rawvideo -video_size 16x9 -pixel_format gray -framerate 10 -i in.gray)

timeout 60 "$bin" -hide_banner -nostdin "${gray[@]}" -vf "setfield=bff,showinfo,setfield=tff,showinfo,setfield=prog,showinfo" \
  -f null - 2>info.txt </dev/null || fail "setfield: $(cat info.txt)"
[ "$(grep -o ' i:[PTB] ' info.txt | sort | uniq -c | tr -s ' ' | tr '\n' ,)" = " 5 i:B , 5 i:P , 5 i:T ," ] ||
  fail "field marks: $(grep -o ' i:. ' info.txt | sort | uniq -c)"

run "${gray[@]}" -vf "setfield=bff,fieldorder=tff" -f rawvideo totff.gray || fail "to tff: $(cat err)"
run "${gray[@]}" -vf "setfield=tff,fieldorder=bff" -f rawvideo tobff.gray || fail "to bff: $(cat err)"
run "${gray[@]}" -vf "setfield=tff,fieldorder=tff" -f rawvideo same.gray || fail "same order: $(cat err)"
run "${gray[@]}" -vf "fieldorder=bff" -f rawvideo prog.gray || fail "progressive: $(cat err)"
cmp -s same.gray in.gray && cmp -s prog.gray in.gray || fail "frames already in order were changed"
/usr/bin/python3 - <<'PY' || fail "fieldorder model"
import numpy as np
src = np.fromfile("in.gray", np.uint8).reshape(-1, 9, 16)
t = np.fromfile("totff.gray", np.uint8).reshape(-1, 9, 16)
b = np.fromfile("tobff.gray", np.uint8).reshape(-1, 9, 16)
for s, tf, bf in zip(src, t, b):
    assert (tf[1:] == s[:-1]).all() and (tf[0] == s[1]).all()
    assert (bf[:-1] == s[1:]).all() and (bf[-1] == s[-2]).all()
PY

# yadif=deint=interlaced leaves progressive frames alone.
run "${gray[@]}" -vf "setfield=prog,yadif=deint=interlaced" -f rawvideo yp.gray || fail "yadif prog: $(cat err)"
cmp -s yp.gray in.gray || fail "yadif changed progressive frames"
run "${gray[@]}" -vf "setfield=tff,yadif=deint=interlaced" -f rawvideo yi.gray || fail "yadif tff: $(cat err)"
run "${gray[@]}" -vf "yadif=parity=tff" -f rawvideo yt.gray || fail "yadif: $(cat err)"
cmp -s yi.gray yt.gray || fail "yadif on marked frames differs from parity=tff"

# reverse: last frame first, timestamps still rising.
run "${gray[@]}" -vf reverse -f rawvideo rev.gray || fail "reverse: $(cat err)"
cmp -s rev.gray <(python3 -c "
import sys; d = open('in.gray','rb').read(); f = 144
sys.stdout.buffer.write(b''.join(d[k*f:(k+1)*f] for k in range(4, -1, -1)))") || fail "reversed frames"
run "${gray[@]}" -vf reverse -f framecrc rev.txt || fail "reverse crc: $(cat err)"
[ "$(grep -v '^#' rev.txt | cut -d, -f2 | tr -d ' ' | tr '\n' ' ')" = "0 1 2 3 4 " ] || fail "reverse timestamps"

# interlace: pairs woven into one frame, with and without the low-pass,
# marked with the scan order; an odd last frame is dropped.
run "${gray[@]}" -vf "interlace=scan=tff:lowpass=off" -fps_mode passthrough -f rawvideo weave.gray || fail "interlace: $(cat err)"
run "${gray[@]}" -vf "interlace=bff" -fps_mode passthrough -f rawvideo weavel.gray || fail "interlace lowpass: $(cat err)"
/usr/bin/python3 - <<'PY' || fail "interlace model"
import numpy as np
src = np.fromfile("in.gray", np.uint8).astype(np.int64).reshape(-1, 9, 16)
w = np.fromfile("weave.gray", np.uint8).reshape(-1, 9, 16)
l = np.fromfile("weavel.gray", np.uint8).reshape(-1, 9, 16)
assert len(w) == len(l) == 2
def lp(f):
    up = np.vstack([f[:1], f[:-1]]); dn = np.vstack([f[1:], f[-1:]])
    return (up + 2 * f + dn + 2) >> 2
for k in range(2):
    a, b = src[2 * k], src[2 * k + 1]
    assert (w[k][0::2] == a[0::2]).all() and (w[k][1::2] == b[1::2]).all(), k
    assert (l[k][1::2] == lp(a)[1::2]).all() and (l[k][0::2] == lp(b)[0::2]).all(), k
PY
timeout 60 "$bin" -hide_banner -nostdin "${gray[@]}" -vf "interlace=bff,showinfo" -f null - 2>il.txt </dev/null || fail "interlace info"
[ "$(grep -c ' i:B ' il.txt)" = 2 ] || fail "interlace marks: $(grep -o ' i:. ' il.txt)"

# telecine: fields from the 2-3 pattern woven in pairs; 4 frames give 5.
head -c $((16 * 9 * 8)) /dev/urandom >tc.gray
run -f rawvideo -video_size 16x9 -pixel_format gray -framerate 24000/1001 -i tc.gray -vf telecine -f framecrc tc.txt \
  -vf telecine=first_field=bottom:pattern=32 -f rawvideo tcb.gray -vf telecine -f rawvideo tc.out || fail "telecine: $(cat err)"
grep -q "^#tb 0: 1001/30000" tc.txt && [ "$(grep -vc '^#' tc.txt)" = 10 ] || fail "telecine rate: $(cat tc.txt)"
/usr/bin/python3 - <<'PY' || fail "telecine model"
import numpy as np
src = np.fromfile("tc.gray", np.uint8).reshape(-1, 9, 16)
def model(pattern, parity):
    fields = []
    for i, f in enumerate(src):
        for _ in range(int(pattern[i % len(pattern)])):
            fields.append((f, parity)); parity ^= 1
    out = []
    for k in range(len(fields) // 2):
        o = np.zeros((9, 16), np.uint8)
        for f, p in fields[2 * k:2 * k + 2]: o[p::2] = f[p::2]
        out.append(o)
    return out
for path, pattern, parity in (("tc.out", "23", 0), ("tcb.gray", "32", 1)):
    got = np.fromfile(path, np.uint8).reshape(-1, 9, 16)
    want = model(pattern, parity)
    assert len(got) == len(want) == 10 and all((a == b).all() for a, b in zip(got, want)), path
PY

for bad in "telecine=pattern=2x3" "telecine=pattern=00" "interlace=scan=up" "setfield=mode=odd" "fieldorder=order=up" "reverse=1"; do
  run "${gray[@]}" -vf "$bad" -f null - && fail "$bad was accepted"
  grep -qiE "undefined constant|unable|error|no such option|not found" err || fail "no message for $bad: $(cat err)"
done
echo ok
