#!/usr/bin/env bash
# hue: chroma turned and scaled, luma shifted, against a numpy model, with
# per-frame expressions and the set-up errors.
set -u
. "$(dirname "$0")/common.sh"
need python3
cd "$tmp" || exit 1
run() { timeout 60 "$bin" -hide_banner -nostdin -loglevel error -y "$@" 2>err </dev/null; }
head -c $((16 * 8 * 3 * 3)) /dev/urandom >in.yuv
yuv=(-f rawvideo -video_size 16x8 -pixel_format yuv444p -framerate 10 -i in.yuv)
for row in "h=90:s=0.5:b=1|90+0*n|0.5|1" "H=PI/4|45+0*n|1|0" "h=t*100:s=2-n/2|10*n|2-n/2|0" "s=0|0*n|0|0"; do
  IFS='|' read -r opts deg sat bright <<<"$row"
  run "${yuv[@]}" -vf "hue=$opts" -f rawvideo out.yuv || fail "hue=$opts: $(cat err)"
  /usr/bin/python3 - "$deg" "$sat" "$bright" <<'PY' || fail "hue=$opts model"
import sys, math
import numpy as np
src = np.fromfile("in.yuv", np.uint8).astype(np.int64).reshape(-1, 3, 8, 16)
out = np.fromfile("out.yuv", np.uint8).astype(np.int64).reshape(-1, 3, 8, 16)
for n in range(len(src)):
    deg, sat, b = (eval(a, {"n": n}) for a in sys.argv[1:])
    a = deg * math.pi / 180
    C, S = math.floor(65536 * sat * math.cos(a) + 0.5), math.floor(65536 * sat * math.sin(a) + 0.5)
    du, dv = src[n, 1] - 128, src[n, 2] - 128
    u = np.clip(128 + ((du * C - dv * S + 32768) >> 16), 0, 255)
    v = np.clip(128 + ((du * S + dv * C + 32768) >> 16), 0, 255)
    y = np.clip(src[n, 0] + math.floor(25.5 * b + 0.5), 0, 255)
    assert (out[n, 0] == y).all() and (out[n, 1] == u).all() and (out[n, 2] == v).all(), n
PY
done
run "${yuv[@]}" -vf "hue=h=10:H=1" -f null - && fail "h with H accepted"
grep -q "H and h options are incompatible and cannot be specified at the same time" err || fail "message: $(cat err)"
run "${yuv[@]}" -vf "hue=s=q" -f null - && fail "bad expression accepted"
grep -q "Error when evaluating the expression 'q'" err || fail "message: $(cat err)"
echo ok
