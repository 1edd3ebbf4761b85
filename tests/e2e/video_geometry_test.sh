#!/usr/bin/env bash
# crop, pad, setsar and setdar: pictures against GStreamer's videocrop and
# videobox on the same raw input, per-frame crop positions against a numpy
# model, aspect ratios in the y4m header, and the errors of bad values.
set -u
. "$(dirname "$0")/common.sh"
need gst-launch-1.0 python3 cmp
cd "$tmp" || exit 1
run() { timeout 60 "$bin" -hide_banner -nostdin -loglevel error -y "$@" 2>err </dev/null; }
W=64 H=48 N=4
head -c $((W * H * 3 / 2 * N)) /dev/urandom >in.yuv
raw_in=(-f rawvideo -video_size ${W}x$H -pixel_format yuv420p -framerate 10 -i in.yuv)
gst() {  # element, output file
  gst-launch-1.0 -q filesrc location=in.yuv ! rawvideoparse width=$W height=$H format=i420 framerate=10/1 ! \
    $1 ! filesink location="$2" >/dev/null 2>&1 || fail "gstreamer $1"
}

# crop: left 10, top 6, 32x20 (even offsets keep I420 chroma aligned; widths
# that are multiples of 32 keep GStreamer's rows unpadded).
run "${raw_in[@]}" -vf "crop=w=32:h=20:x=10:y=6" -f rawvideo crop.yuv || fail "crop: $(cat err)"
gst "videocrop left=10 top=6 right=22 bottom=22" gcrop.yuv
cmp -s crop.yuv gcrop.yuv || fail "crop differs from videocrop"
# Positional sizes with expressions and the centred default position.
run "${raw_in[@]}" -vf "crop=iw/2:ih-8" -f rawvideo centre.yuv || fail "crop centre: $(cat err)"
gst "videocrop left=16 right=16 top=4 bottom=4" gcentre.yuv
cmp -s centre.yuv gcentre.yuv || fail "centred crop differs from videocrop"

# pad: the picture at (8, 4) on 80x60 black, and centred with x=-1:y=-1.
run "${raw_in[@]}" -vf "pad=80:60:8:4" -f rawvideo pad.yuv || fail "pad: $(cat err)"
gst "videobox left=-8 top=-4 right=-8 bottom=-8 fill=black" gpad.yuv
cmp -s pad.yuv gpad.yuv || fail "pad differs from videobox"
run "${raw_in[@]}" -vf "pad=w=iw+16:h=ih+12:x=-1:y=-1" -f rawvideo padc.yuv || fail "pad centre: $(cat err)"
gst "videobox left=-8 top=-6 right=-8 bottom=-6 fill=black" gpadc.yuv
cmp -s padc.yuv gpadc.yuv || fail "centred pad differs from videobox"

# crop positions that follow the frame number (gray keeps the model simple),
# and exact odd offsets.
head -c $((W * H * N)) /dev/urandom >g.gray
run -f rawvideo -video_size ${W}x$H -pixel_format gray -framerate 10 -i g.gray \
  -vf "crop=w=16:h=8:x=n*5:y=t*30+1" -f rawvideo moving.gray || fail "moving crop: $(cat err)"
run -f rawvideo -video_size ${W}x$H -pixel_format yuv444p -framerate 10 -i in.yuv \
  -vf "crop=w=7:h=5:x=3:y=1:exact=1" -f rawvideo odd.yuv || fail "exact crop: $(cat err)"
/usr/bin/python3 - <<'PY' || fail "crop model"
import numpy as np
W, H = 64, 48
g = np.fromfile("g.gray", np.uint8).reshape(-1, H, W)
m = np.fromfile("moving.gray", np.uint8).reshape(-1, 8, 16)
assert len(m) == 4
for n in range(4):
    x, y = n * 5, int(n * 0.1 * 30 + 1)
    assert (m[n] == g[n, y:y + 8, x:x + 16]).all(), n
s = np.fromfile("in.yuv", np.uint8)[:W * H * 3].reshape(3, H, W)
o = np.fromfile("odd.yuv", np.uint8)[:7 * 5 * 3].reshape(3, 5, 7)
assert (o == s[:, 1:6, 3:10]).all()
PY

# Aspect ratios land in the y4m header.
aspect() { run "${raw_in[@]}" -vf "$1" -frames:v 1 a.y4m || fail "$1: $(cat err)"; head -1 a.y4m | grep -o ' A[0-9:]*'; }
[ "$(aspect setsar=2/3)" = " A2:3" ] || fail "setsar gave $(aspect setsar=2/3)"
[ "$(aspect setdar=16/9)" = " A4:3" ] || fail "setdar 16/9 gave $(aspect setdar=16/9)"
[ "$(aspect "setsar=sar=1,setdar=dar=a*2")" = " A2:1" ] || fail "setdar expression"
[ "$(aspect "setsar=1.5,crop=32:48:keep_aspect=1")" = " A3:1" ] || fail "crop keep_aspect"

# Bad values refuse to start with a clear message.
while IFS='|' read -r vf want; do
  run "${raw_in[@]}" -vf "$vf" -f null - && fail "$vf was accepted"
  grep -qF "$want" err || fail "message for $vf: $(cat err)"
done <<'EOF2'
crop=w=100|Invalid too big or non positive size for width '100'
crop=w=0|Invalid too big or non positive size
crop=x=foo(|Error when evaluating the expression 'foo('
pad=32:32|Input area 0:0:64:48 not within the padded area 0:0:32:32 or zero-sized
pad=80:60:40:0|Input area 40:0:104:48 not within the padded area 0:0:80:60
pad=color=nocolour|nocolour
setsar=r=-2|Invalid string '-2' for aspect ratio
setdar=r=xyz|Invalid string 'xyz' for aspect ratio
EOF2
echo ok
