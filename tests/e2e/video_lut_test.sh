#!/usr/bin/env bash
# lut, lutyuv, lutrgb and eq: every output byte against a numpy model of the
# per-component tables, the timeline, threads, commands and bad values.
set -u
. "$(dirname "$0")/common.sh"
need python3 cmp
cd "$tmp" || exit 1
run() { timeout 60 "$bin" -hide_banner -nostdin -loglevel error -y "$@" 2>err </dev/null; }
head -c $((32 * 16 * 3 / 2 * 3)) /dev/urandom >in.yuv
head -c $((32 * 16 * 3 * 2)) /dev/urandom >in.rgb
yuv=(-f rawvideo -video_size 32x16 -pixel_format yuv420p -framerate 10 -i in.yuv)
rgb=(-f rawvideo -video_size 32x16 -pixel_format rgb24 -framerate 10 -i in.rgb)

run "${yuv[@]}" -vf "lutyuv=y=negval:u=val/2:v=gammaval(0.5)" -f rawvideo lutyuv.yuv || fail "lutyuv: $(cat err)"
run "${rgb[@]}" -vf "lutrgb=r=255-val:g=clip(val*2\,0\,200):b=minval+maxval/4" -f rawvideo lutrgb.rgb || fail "lutrgb: $(cat err)"
run "${yuv[@]}" -vf "lut=c0=w+h+val:c2=128" -f rawvideo lut.yuv || fail "lut: $(cat err)"
run "${yuv[@]}" -vf "eq=contrast=1.5:brightness=-0.1:saturation=0.5:gamma=1.3:gamma_weight=0.6" -f rawvideo eq.yuv ||
  fail "eq: $(cat err)"
/usr/bin/python3 - <<'PY' || fail "lut models"
import numpy as np
def planes(path, w, h):
    a = np.fromfile(path, np.uint8).astype(np.float64)
    size = w * h * 3 // 2
    return [(f[:w*h], f[w*h:w*h*5//4], f[w*h*5//4:]) for f in a.reshape(-1, size)]
def clip(x): return np.clip(np.floor(np.asarray(x) + 0.5), 0, 255)   # round half away for positives
src, W, H = planes("in.yuv", 32, 16), 32, 16
def check(path, fns):
    out = planes(path, W, H)
    for f_in, f_out in zip(src, out):
        for c in range(3): assert (clip(fns[c](f_in[c])) == f_out[c]).all(), (path, c)
lim = lambda v, lo, hi: np.clip(v, lo, hi)
check("lutyuv.yuv", [lambda v: 235 - lim(v, 16, 235) + 16, lambda v: v / 2,
                     lambda v: ((lim(v, 16, 240) - 16) / 224) ** 0.5 * 224 + 16])
check("lut.yuv", [lambda v: W + H + v, lambda v: lim(v, 16, 240), lambda v: 128 + 0 * v])
def eq_y(v):
    x = (v / 255 - 0.5) * 1.5 + 0.5 - 0.1
    x = np.where(x > 0, 0.4 * x + 0.6 * np.power(np.maximum(x, 0), 1 / 1.3), x)
    return x * 255
check("eq.yuv", [eq_y, lambda v: 128 + (v - 128) * 0.5, lambda v: 128 + (v - 128) * 0.5])
r = np.fromfile("in.rgb", np.uint8).astype(np.float64).reshape(-1, 3)
o = np.fromfile("lutrgb.rgb", np.uint8).reshape(-1, 3)
assert (o[:, 0] == 255 - r[:, 0]).all() and (o[:, 1] == np.clip(r[:, 1] * 2, 0, 200)).all()
assert (o[:, 2] == 64).all()   # minval + maxval/4 = 0 + 255/4, rounded
PY

# Timeline: untouched before 0.1 s; threads change nothing.
run "${yuv[@]}" -vf "lutyuv=y=negval:enable='gte(t,0.1)'" -f rawvideo tl.yuv || fail "timeline: $(cat err)"
cmp -s <(head -c 768 tl.yuv) <(head -c 768 in.yuv) || fail "timeline: first frame changed"
run "${yuv[@]}" -vf "lutyuv=y=negval" -f rawvideo neg.yuv || fail "negval: $(cat err)"
cmp -s <(tail -c 1536 tl.yuv) <(tail -c 1536 neg.yuv) || fail "timeline: later frames not mapped"
run -filter_threads 4 "${yuv[@]}" -vf "eq=contrast=1.5:brightness=-0.1:saturation=0.5:gamma=1.3:gamma_weight=0.6" \
  -f rawvideo eq4.yuv || fail "eq threads: $(cat err)"
cmp -s eq4.yuv eq.yuv || fail "threaded eq differs"

while IFS='|' read -r vf want; do
  run "${yuv[@]}" -vf "$vf" -f null - && fail "$vf was accepted"
  grep -qF "$want" err || fail "message for $vf: $(cat err)"
done <<'EOF2'
lutyuv=y=foo|Error when parsing the expression 'foo' for the component 0.
lut=c1=sqrt(-1)|Error when evaluating the expression 'sqrt(-1)' for the value 0 for the component 1.
eq=contrast=2000|contrast
eq=gamma=0|gamma
eq=saturation=abc|saturation
EOF2
echo ok
