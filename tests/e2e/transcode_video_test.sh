#!/usr/bin/env bash
# Raw video through decoder, graph, frame-rate conversion and encoder, out
# as YUV4MPEG or frame hashes.
set -u
. "$(dirname "$0")/common.sh"
need python3
cd "$tmp" || exit 1
python3 - <<'PY' || fail "python3"
w, h = 64, 48
for name, n in (("in10.yuv", 10), ("in20.yuv", 20)):
    with open(name, "wb") as f:
        for i in range(n):
            f.write(bytes((x + y * 3 + i * 7) & 255 for y in range(h) for x in range(w)))
            f.write(bytes([128 + i]) * (w * h // 2))
PY
raw() { echo "-f rawvideo -video_size 64x48 -pixel_format yuv420p -framerate $1 -i $2"; }
run() { "$bin" -hide_banner -nostdin -y "$@" 2>err </dev/null; }
frames() { grep -vc '^#' "$1"; }
final_line() { tr '\r' '\n' <err | grep 'dup=' | tail -1; }

# 25 -> 50 fps constant rate: every frame twice, dup grows by one per frame.
run $(raw 25 in10.yuv) -r 50 -f framemd5 up.txt || fail "-r 50: $(cat err)"
[ "$(frames up.txt)" = 20 ] || fail "25->50 gave $(frames up.txt) frames"
final_line | grep -q 'dup=10 drop=0' || fail "25->50 counters: $(final_line)"
python3 - <<'PY' || fail "25->50 order"
rows = [l.split(",") for l in open("up.txt") if not l.startswith("#")]
assert [int(r[2]) for r in rows] == list(range(20))
assert all(rows[2 * i][5] == rows[2 * i + 1][5] for i in range(10))
PY

# 50 -> 25 fps: the first four frames pass, then every second is dropped.
run $(raw 50 in20.yuv) -r 25 -f framemd5 down.txt || fail "-r 25: $(cat err)"
[ "$(frames down.txt)" = 12 ] || fail "50->25 gave $(frames down.txt) frames"
final_line | grep -q 'dup=0 drop=8' || fail "50->25 counters: $(final_line)"

# Passthrough and vfr keep the source timestamps.
for mode in passthrough vfr; do
  run $(raw 25 in10.yuv) -fps_mode $mode -f framemd5 $mode.txt || fail "$mode: $(cat err)"
  [ "$(grep -v '^#' $mode.txt | awk -F, '{printf "%d ", $3}')" = "0 1 2 3 4 5 6 7 8 9 " ] || fail "$mode timestamps"
done

# Scaling with -vf into YUV4MPEG keeps the aspect with -2; -frames:v limits.
run $(raw 25 in10.yuv) -vf scale=32:-2 small.y4m || fail "scale: $(cat err)"
head -1 small.y4m | grep -q '^YUV4MPEG2 W32 H24 ' || fail "scaled header: $(head -1 small.y4m)"
[ "$(grep -c FRAME small.y4m)" = 10 ] || fail "scaled frame count"
run $(raw 25 in10.yuv) -vf vflip -frames:v 4 -f framemd5 four.txt || fail "-frames:v: $(cat err)"
[ "$(frames four.txt)" = 4 ] || fail "-frames:v 4 gave $(frames four.txt)"

# An input -r takes what an output -r takes: abbreviations, decimals and
# fractions, through the one rate parser (a YUV4MPEG input has no rate
# option of its own, so -r reaches only the decoder side).
run $(raw 25 in10.yuv) -frames:v 2 in.y4m || fail "in.y4m: $(cat err)"
while read -r rate header; do
  run -r "$rate" -i in.y4m -frames:v 1 rate.y4m || fail "input -r $rate: $(cat err)"
  head -1 rate.y4m | grep -q " $header " || fail "input -r $rate gave: $(head -1 rate.y4m)"
done <<'EOF'
ntsc F30000:1001
pal F25:1
film F24:1
ntsc-film F24000:1001
29.97 F2997:100
25/2 F25:2
EOF
run -r nonsense -i in.y4m rate.y4m && fail "-r nonsense was accepted"
grep -qx "Error parsing framerate nonsense." err || fail "-r nonsense: $(cat err)"
exit 0
