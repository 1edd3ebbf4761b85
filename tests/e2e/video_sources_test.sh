#!/usr/bin/env bash
# Video sources inside -filter_complex: frame counts from rate and duration,
# and every picture checked against its pattern's formula in numpy.
set -u
. "$(dirname "$0")/common.sh"
need python3 cmp
cd "$tmp" || exit 1
run() { timeout 60 "$bin" -hide_banner -nostdin -loglevel error -y "$@" 2>err </dev/null; }

run -filter_complex "testsrc=s=40x24:r=10:d=0.5" -f rawvideo t.rgb || fail "testsrc: $(cat err)"
run -filter_complex "testsrc2=size=48x32:rate=5:duration=1,format=rgb24" -f rawvideo t2.rgb || fail "testsrc2: $(cat err)"
run -filter_complex "color=c=0x336699:s=8x6:d=0.12,format=rgb24" -f rawvideo c.rgb || fail "color: $(cat err)"
run -filter_complex "color=c=red@0.5:s=8x6:d=0.04,format=yuv444p" -f rawvideo c.yuv || fail "color yuv: $(cat err)"
run -filter_complex "nullsrc=s=6x4:d=0.08,format=gray" -f rawvideo n.gray || fail "nullsrc: $(cat err)"
run -filter_complex "smptebars=s=84x48:d=0.04,format=yuv444p" -f rawvideo bars.yuv || fail "smptebars: $(cat err)"

/usr/bin/python3 - <<'PY' || fail "patterns"
import numpy as np
def frames(name, w, h, c):
    a = np.fromfile(name, np.uint8)
    assert a.size % (w * h * c) == 0, (name, a.size)
    return a.reshape(-1, h, w, c)

t = frames("t.rgb", 40, 24, 3)
assert len(t) == 5, len(t)
y, x = np.mgrid[0:24, 0:40]
for n, f in enumerate(t):
    assert (f[..., 0] == x * 256 // 40).all() and (f[..., 1] == y * 256 // 24).all()
    assert (f[..., 2] == np.where((x // 8 + y // 8 + n) % 2 == 1, 255, 0)).all(), n

t2 = frames("t2.rgb", 48, 32, 3)
assert len(t2) == 5, len(t2)
bars = [(255,255,255),(255,255,0),(0,255,255),(0,255,0),(255,0,255),(255,0,0),(0,0,255),(0,0,0)]
for n, f in enumerate(t2):
    want = np.zeros((32, 48, 3), np.uint8)
    for k, c in enumerate(bars): want[:24, k * 6:(k + 1) * 6] = c
    want[24:] = 128
    x0 = (n * 4) % 48
    want[24:, x0:x0 + 6] = 255
    assert (f == want).all(), n

c = frames("c.rgb", 8, 6, 3)
assert len(c) == 3 and (c == (0x33, 0x66, 0x99)).all()
cy = frames("c.yuv", 8, 6 * 3, 1).reshape(-1, 3, 6, 8)
r, g, b = 255.0, 0.0, 0.0
want = [16 + (65.738 * r + 129.057 * g + 25.064 * b) / 256, 128 + (-37.945 * r - 74.494 * g + 112.439 * b) / 256,
        128 + (112.439 * r - 94.154 * g - 18.285 * b) / 256]
for p in range(3): assert (cy[0, p] == round(want[p])).all(), (p, cy[0, p, 0, 0], want[p])
n = frames("n.gray", 6, 4, 1)
assert len(n) == 2 and (n == 0).all()

bars = frames("bars.yuv", 84, 48 * 3, 1).reshape(-1, 3, 48, 84)[0]
W = 84
def at(x, y): return tuple(int(bars[p, y, x]) for p in range(3))
top = [(180,128,128),(162,44,142),(131,156,44),(112,72,58),(84,184,198),(65,100,212),(35,212,114)]
mid = [(35,212,114),(16,128,128),(84,184,198),(16,128,128),(131,156,44),(16,128,128),(180,128,128)]
for k in range(7):
    for x in range(k * W // 7, (k + 1) * W // 7):
        assert at(x, 0) == top[k] and at(x, 31) == top[k], (k, x)
        assert at(x, 32) == mid[k] and at(x, 35) == mid[k], (k, x)
bottom = [(16,158,95)] * 15 + [(235,128,128)] * 15 + [(16,174,149)] * 15 + [(16,128,128)] * 15 + \
         [(7,128,128)] * 4 + [(16,128,128)] * 4 + [(25,128,128)] * 4 + [(16,128,128)] * 12
assert [at(x, 40) for x in range(W)] == bottom
PY

# Timestamps count frames at the rate; a fractional rate keeps its base.
run -filter_complex "testsrc=r=30000/1001:d=0.2:s=16x16" -f framecrc - >crc.txt || fail "ntsc rate: $(cat err)"
[ "$(grep -vc '^#' crc.txt)" = 6 ] || fail "30000/1001 for 0.2 s gave $(grep -vc '^#' crc.txt) frames"
grep -q "^#tb 0: 1001/30000" crc.txt || fail "time base: $(grep '^#tb' crc.txt)"

# The same sources as inputs through the "zelfi" device: the same pictures,
# one stream per open output, and the graphs it refuses.
run -f zelfi -i "testsrc=s=40x24:r=10:d=0.5" -f rawvideo z.rgb || fail "zelfi: $(cat err)"
cmp -s z.rgb t.rgb || fail "zelfi picture differs from -filter_complex"
run -f zelfi -i "testsrc=d=0.2:s=8x8 [out0]; smptebars=d=0.4:s=14x6,format=yuv444p [out1]" \
  -map 0:1 -f rawvideo z1.yuv -map 0:0 -f rawvideo z0.rgb || fail "zelfi two outputs: $(cat err)"
[ "$(stat -c %s z0.rgb)" = $((8 * 8 * 3 * 5)) ] && [ "$(stat -c %s z1.yuv)" = $((14 * 6 * 3 * 10)) ] ||
  fail "zelfi streams: $(stat -c %s z0.rgb) $(stat -c %s z1.yuv)"
# Audio outputs come out as PCM: the same samples as inside -filter_complex.
run -f zelfi -i "sine=f=440:d=0.5" zs.wav || fail "zelfi audio: $(cat err)"
run -filter_complex "sine=f=440:d=0.5" fs.wav || fail "sine: $(cat err)"
cmp -s zs.wav fs.wav || fail "zelfi audio differs from -filter_complex"
run -f zelfi -i "testsrc=d=0.4:s=8x8[out0];sine=d=0.4:sample_rate=8000[out1]" -map 0:0 -f rawvideo av.rgb \
  -map 0:1 -f s16le av.pcm || fail "zelfi audio and video: $(cat err)"
[ "$(stat -c %s av.rgb)" = $((8 * 8 * 3 * 10)) ] && [ "$(stat -c %s av.pcm)" = 6400 ] ||
  fail "zelfi A/V sizes: $(stat -c %s av.rgb) $(stat -c %s av.pcm)"
run -f zelfi -i "[in]null" -f null - && fail "zelfi accepted an open input"
grep -q "Open inputs in the filtergraph are not acceptable" err || fail "zelfi message: $(cat err)"
run -f zelfi -i "nosuchsource" -f null - && fail "zelfi accepted an unknown filter"
grep -q "No such filter: 'nosuchsource'" err || fail "zelfi unknown filter: $(cat err)"

# Bad values.
for bad in "testsrc=s=0x5" "testsrc=r=-1" "color=c=nocolour" "smptebars=d=abc" "testsrc=foo=1"; do
  run -filter_complex "$bad" -f null - && fail "$bad was accepted"
  grep -qiE "invalid|unable|no such option|not found|error" err || fail "no message for $bad: $(cat err)"
done
run -h filter=testsrc2 2>&1 | grep -q "set video duration" || fail "help text"
run -h filter=smptebars >help.txt 2>&1; grep -q "Generate SMPTE color bars" help.txt || fail "help: $(cat help.txt)"
echo ok
