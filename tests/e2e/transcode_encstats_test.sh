#!/usr/bin/env bash
# The encoder side: forced key frames, the statistics files, -vstats, the
# encoder time base, -fpsmax and -top.
set -u
. "$(dirname "$0")/common.sh"
need python3 cmp
cd "$tmp" || exit 1
# 50 frames of 64x48 yuv420p at 25 fps: 4608 bytes a picture.
python3 - <<'PY' || fail "python3"
w, h = 64, 48
with open("v.y4m", "wb") as f:
    f.write(b"YUV4MPEG2 W64 H48 F25:1 Ip A1:1 C420jpeg\n")
    for i in range(50):
        f.write(b"FRAME\n" + bytes([i * 5 % 256]) * (w * h) + bytes([128]) * (w * h // 2))
PY
run() { "$bin" -hide_banner -nostdin -y -i v.y4m -c:v rawvideo "$@" 2>err </dev/null; }
forced() { grep -o 'Forced keyframe at time [0-9.]*' err | awk '{printf "%s ", $5}'; }

# Times are met by the first picture at or after them (1.5 -> 1.52).
run -loglevel debug -force_key_frames 0,1,1.5 -f null - || fail "time list: $(cat err)"
[ "$(forced)" = "0.000000 1.000000 1.520000 " ] || fail "time list forced: $(forced)"
run -loglevel debug -force_key_frames 'expr:gte(t,n_forced*0.5)' -f null - || fail "expr: $(cat err)"
[ "$(forced)" = "0.000000 0.520000 1.000000 1.520000 " ] || fail "expr forced: $(forced)"
# "source": raw frames are all key frames, but only first copies count.
run -loglevel debug -r 50 -force_key_frames source -f null - || fail "source: $(cat err)"
[ "$(grep -c 'Forced keyframe' err)" = 50 ] || fail "source forced $(grep -c 'Forced keyframe' err)"

run -force_key_frames 'expr:gte(t,' -f null - && fail "bad expression accepted"
grep -q "^Invalid force_key_frames expression 'gte(t,'$" err && grep -q '^Error processing forced keyframes$' err ||
  fail "bad expression messages: $(cat err)"
run -force_key_frames 0,abc -f null - && fail "bad time accepted"
grep -q '^Invalid duration value for force_key_frames: abc$' err || fail "bad time message: $(cat err)"

# The three writers, each line checked against the rawvideo stream.
run -stats_enc_pre pre.txt -stats_enc_pre_fmt '{fidx}:{sidx} n={n} {tb} {pts} {t} \{x\}' \
  -stats_enc_post post.txt -stats_enc_post_fmt '{n} {pts} {dts} {dt} {size} {br} {abr}' \
  -stats_mux_pre mux.txt -stats_mux_pre_fmt '{n} {tb} {dts} {size}' out.y4m || fail "stats: $(cat err)"
python3 - <<'PY' || fail "stats lines"
pre = [l.split() for l in open("pre.txt")]
post = [l.split() for l in open("post.txt")]
mux = [l.split() for l in open("mux.txt")]
assert len(pre) == len(post) == len(mux) == 50, (len(pre), len(post), len(mux))
for i, (a, b, c) in enumerate(zip(pre, post, mux)):
    assert a[:4] == ["0:0", "n=%d" % i, "1/25", str(i)] and a[5] == "{x}", a
    assert abs(float(a[4]) - i * 0.04) < 1e-9, a
    n, pts, dts, dt, size, br, abr = b
    assert (int(n), int(pts), int(dts), int(size)) == (i, i, i, 4608), b
    assert abs(float(dt) - i * 0.04) < 1e-9 and abs(float(br) - 921600) < 1, b
    # Bytes before this packet over its DTS; -1 until time is positive.
    assert float(abr) == -1 if i == 0 else abs(float(abr) - 921600) < 1, b
    assert c == [str(i), "1/25", str(i), "4608"], c
PY
# Writers naming one path share it.
run -frames:v 3 -stats_enc_pre same.txt -stats_enc_pre_fmt 'pre {n}' \
  -stats_enc_post same.txt -stats_enc_post_fmt 'post {n}' -f null - || fail "shared: $(cat err)"
[ "$(tr '\n' ' ' <same.txt)" = "pre 0 post 0 pre 1 post 1 pre 2 post 2 " ] || fail "shared file: $(cat same.txt)"

while IFS='|' read -r opt fmt msg; do
  run "$opt" bad.txt "$opt"_fmt "$fmt" -f null - && fail "$opt '$fmt' accepted"
  grep -qxF "$msg" err || fail "$opt '$fmt': $(cat err)"
done <<'EOF'
-stats_enc_pre|a {} b|Empty formatting directive in: a {} b
-stats_enc_pre|{n|Missing closing brace in: {n
-stats_enc_post|{bogus}|Invalid format directive: bogus
-stats_enc_pre|{size}|Format directive 'size' may only be used post-encoding
-stats_mux_pre|{samp}|Format directive 'samp' may only be used pre-encoding
EOF
run -stats_enc_post nodir/x.txt -f null - && fail "unwritable stats file accepted"
grep -q "^Error opening stats file 'nodir/x.txt': " err || fail "stats open: $(cat err)"

# -vstats_file: one line per video packet, in both versions.
run -vstats_file vs2.txt -f null - || fail "vstats: $(cat err)"
run -vstats_file vs1.txt -vstats_version 1 -f null - || fail "vstats 1: $(cat err)"
python3 - <<'PY' || fail "vstats lines"
import re
tail = r"q= +-?\d+\.\d f_size= +4608 s_size= +\d+kB time= +\d+\.\d{3} br= +921\.6kbits/s avg_br= +\d+\.\dkbits/s type= \S$"
for name, head in (("vs2.txt", r"out=  0 st=  0 frame= +(\d+) "), ("vs1.txt", r"frame= +(\d+) ")):
    lines = open(name).read().splitlines()
    assert len(lines) == 50, (name, len(lines))
    for i, line in enumerate(lines):
        m = re.match(head + tail, line)
        assert m and int(m.group(1)) == i, line
    assert " time= 1.960 " in lines[-1], lines[-1]
PY

# Encoder time base: given, or the source stream's.
run -enc_time_base 1:1000 -stats_enc_post tb.txt -stats_enc_post_fmt '{tb} {pts}' -f null - || fail "etb: $(cat err)"
[ "$(sed -n 3p tb.txt)" = "1/1000 80" ] || fail "-enc_time_base 1:1000: $(sed -n 3p tb.txt)"
run -enc_time_base -1 -stats_enc_post tb.txt -stats_enc_post_fmt '{tb} {pts}' -f null - || fail "etb -1: $(cat err)"
[ "$(sed -n 3p tb.txt)" = "1/25 2" ] || fail "-enc_time_base -1: $(sed -n 3p tb.txt)"
run -enc_time_base 1:0 -f null - && fail "bad time base accepted"
grep -qx 'Invalid time base: 1:0' err || fail "bad time base: $(cat err)"

# -fpsmax caps the rate (and converts like -r); a lower source rate stays.
run -fpsmax 10 capped.y4m || fail "fpsmax: $(cat err)"
run -r 10 r10.y4m || fail "-r 10: $(cat err)"
head -1 capped.y4m | grep -q ' F10:1 ' || fail "fpsmax header: $(head -1 capped.y4m)"
cmp -s capped.y4m r10.y4m || fail "-fpsmax 10 differs from -r 10"
run -fpsmax 50 uncapped.y4m || fail "fpsmax 50: $(cat err)"
head -1 uncapped.y4m | grep -q ' F25:1 ' && [ "$(grep -c FRAME uncapped.y4m)" = 50 ] || fail "fpsmax 50 changed the rate"
run -fpsmax 10 -r 5 -f null - && fail "-fpsmax with -r accepted"
grep -qx 'Only one of -fpsmax and -r can be set for a stream.' err || fail "fpsmax+r: $(cat err)"

# -top sets the field order the container records.
for t in 0:Ib 1:It; do
  run -top "${t%:*}" -frames:v 1 top.y4m || fail "-top: $(cat err)"
  head -1 top.y4m | grep -q " ${t#*:} " || fail "-top ${t%:*}: $(head -1 top.y4m)"
done
exit 0
