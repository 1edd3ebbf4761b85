#!/usr/bin/env bash
# YUV4MPEG written by vidrax from raw pictures reads back exactly, is
# accepted by aomenc, and a lossless encode decodes back to those pictures.
set -u
. "$(dirname "$0")/common.sh"
need aomenc aomdec python3 cmp
cd "$tmp" || exit 1
# Five 66x50 yuv420p pictures with a different pattern in every plane.
python3 - <<'PY' || fail "python3"
w, h = 66, 50
with open("in.yuv", "wb") as f:
    for n in range(5):
        f.write(bytes((x * 3 + y * 5 + n * 7) & 255 for y in range(h) for x in range(w)))
        f.write(bytes((x * 11 + y + n) & 255 for y in range(h // 2) for x in range(w // 2)))
        f.write(bytes((x + y * 13 + n * 3) & 255 for y in range(h // 2) for x in range(w // 2)))
PY
"$bin" -hide_banner -nostdin -y -f rawvideo -video_size 66x50 -pixel_format yuv420p -framerate 25 -i in.yuv \
  -c copy out.y4m 2>err </dev/null || fail "vidrax: $(cat err)"
head -c 9 out.y4m | grep -q '^YUV4MPEG2' || fail "no YUV4MPEG2 header"
# Reading it back (probing and stream analysis included) copies it exactly.
"$bin" -hide_banner -nostdin -y -i out.y4m -c copy again.y4m 2>err </dev/null || fail "reading our YUV4MPEG: $(cat err)"
cmp -s out.y4m again.y4m || fail "YUV4MPEG copy differs"
aomenc --lossless=1 --cpu-used=8 -o out.ivf out.y4m >/dev/null 2>&1 || fail "aomenc refused our file"
aomdec --rawvideo -o dec.yuv out.ivf >/dev/null 2>&1 || fail "aomdec"
cmp -s dec.yuv in.yuv || fail "pictures differ after the lossless round trip"
echo PASS
