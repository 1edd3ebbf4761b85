#!/bin/bash
# Drives graphs through the graph runner and checks the results against
# independent computations in python3 (checksums with zlib's CRC-32, pixel
# moves on the raw dumps).
set -u
runner="$1"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0
check() {  # name, condition result
  if [ "$2" -ne 0 ]; then echo "FAIL: $1"; fail=1; else echo "ok: $1"; fi
}
crcs() { grep "^sink $1 frame" | sed 's/.* crc //'; }

v="video:size=37x23:pix_fmt=yuv420p:time_base=1/25:frames=4"

# Identities: two flips, or a turn and its inverse, give the input back.
base=$("$runner" -i "$v" null | crcs 0)
for d in "hflip,hflip" "vflip,vflip" "transpose=clock,transpose=cclock" "transpose=clock_flip,transpose=clock_flip"; do
  got=$("$runner" -i "$v" "$d" | crcs 0)
  [ "$got" = "$base" ]; check "identity $d" $?
done

# A single flip really changes the picture, and both split branches match.
one=$("$runner" -i "$v" hflip | crcs 0)
[ "$one" != "$base" ]; check "hflip changes the picture" $?
out=$("$runner" -i "$v" "split[a][b];[a]hflip[x];[b]hflip[y]")
[ "$(echo "$out" | crcs 0)" = "$one" ] && [ "$(echo "$out" | crcs 1)" = "$one" ]; check "split branches" $?

# Threaded and single-threaded runs agree.
big="video:size=1920x1080:pix_fmt=yuv420p:time_base=1/25:frames=2"
[ "$("$runner" -threads 1 -i "$big" transpose=clock | crcs 0)" = "$("$runner" -threads 4 -i "$big" transpose=clock | crcs 0)" ]
check "threads agree" $?

# Pixel moves checked on the raw dumps (gray and packed rgb24).
for spec in "gray:1" "rgb24:3"; do
  fmt=${spec%%:*}; bpp=${spec##*:}
  for filt in hflip vflip transpose=clock transpose=cclock_flip; do
    "$runner" -dump_in "$tmp/in" -dump_out "$tmp/out" -i "video:size=13x7:pix_fmt=$fmt:time_base=1/25:frames=2" \
      "$filt" > "$tmp/log" || { check "$filt $fmt runs" 1; continue; }
    python3 - "$tmp/in" "$tmp/out" "$tmp/log" "$filt" "$bpp" <<'PY'
import sys, zlib
src, dst, log, filt, bpp = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
W, H = 13, 7
a = open(src, 'rb').read(); b = open(dst, 'rb').read()
fs = W * H * bpp
crcs = [l.split()[-1] for l in open(log) if ' frame ' in l]
for n in range(2):
    fin, fout = a[n*fs:(n+1)*fs], b[n*fs:(n+1)*fs]
    px = lambda buf, w, x, y: buf[(y*w + x)*bpp:(y*w + x + 1)*bpp]
    for y in range(H):
        for x in range(W):
            p = px(fin, W, x, y)
            if filt == 'hflip': q = px(fout, W, W-1-x, y)
            elif filt == 'vflip': q = px(fout, W, x, H-1-y)
            elif filt == 'transpose=clock': q = px(fout, H, H-1-y, x)
            else: q = px(fout, H, y, x)
            assert p == q, (filt, n, x, y)
    assert '%08x' % zlib.crc32(fout) == crcs[n], (filt, n)
PY
    check "$filt on $fmt matches python" $?
  done
done

# Audio: fixed frame sizes with a short last frame, and asplit twins.
aout=$("$runner" -frame_size 1024 -i "audio:sample_rate=48000:sample_fmt=s16:channel_layout=stereo:frames=3:samples=1000" \
  "asplit[a][b];[b]anull")
[ "$(echo "$aout" | grep '^sink 0 frame' | awk '{print $8}' | tr '\n' ' ')" = "1024 1024 952 " ]; check "frame size" $?
[ "$(echo "$aout" | crcs 0)" = "$(echo "$aout" | crcs 1)" ]; check "asplit twins" $?
[ "$(echo "$aout" | grep '^sink 0 frame 2' | awk '{print $6}')" = "2048" ]; check "pts carried" $?

# Errors reach the caller.
"$runner" -i "$v" "nosuch" 2>/dev/null; [ $? -ne 0 ]; check "unknown filter fails" $?
# A format hflip refuses: converted when the build has a converter, else refused.
if "$runner" -i "video:size=8x8:pix_fmt=yuyv422:time_base=1/25:frames=1" hflip >"$tmp/out" 2>"$tmp/err"; then
  grep '^sink 0 frame' "$tmp/out" | grep -vq yuyv422
else
  grep -q "configuration failed" "$tmp/err"
fi
check "refused format" $?

exit $fail
