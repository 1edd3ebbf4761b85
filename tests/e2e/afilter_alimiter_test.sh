#!/usr/bin/env bash
# "alimiter" against its contract in numpy: no sample over the limit, the
# output aligned with the input, untouched away from peaks (before the
# look-ahead, after the release), auto level, help and bad values.
set -u
. "$(dirname "$0")/common.sh"
need sox soxi python3
py=/usr/bin/python3
"$py" -c "import numpy" 2>/dev/null || fail "python3 with numpy is needed at $py (scripts/setup.sh installs it)"
cd "$tmp" || exit 1
run() { "$bin" -hide_banner -nostdin -loglevel error -y "$@" 2>err </dev/null; }
f32="-t raw -e floating-point -b 32"

# A quiet tone with a loud 20 ms burst at 0.5 s; loud noise.
sox -D -n -r 48000 -c 2 -b 16 quiet.wav synth 1 sine 440 vol 0.2 2>/dev/null &&
  sox -D -n -r 48000 -c 2 -b 16 burst.wav synth 0.02 sine 1000 vol 0.7 pad 0.5 0.48 2>/dev/null &&
  sox -D -m -v 1 quiet.wav -v 1 burst.wav tone.wav && sox -D -R -n -r 48000 -c 2 -b 16 noise.wav synth 1 pinknoise vol 0.9 ||
  fail "sox"
for f in tone noise; do sox $f.wav -t raw $f.raw; done

while read -r src args; do
  run -i $src.wav -af "alimiter=$args" -c:a pcm_f32le out.wav || fail "alimiter=$args: $(cat err)"
  sox -V1 out.wav $f32 out.raw
  "$py" - $src "$args" <<'PY' || fail "alimiter=$args on $src"
import sys, numpy as np
src, args = sys.argv[1], dict(kv.split("=") for kv in sys.argv[2].split(":"))
x = np.fromfile(src + ".raw", "<i2").reshape(-1, 2) / 32768; o = np.fromfile("out.raw", "<f4").reshape(-1, 2)
assert o.shape == x.shape, (o.shape, x.shape)
limit = float(args.get("limit", 1)); level = args.get("level", "1") == "1"; lin = float(args.get("level_in", 1))
top = 1.0 if level else limit
assert np.abs(o).max() <= top * (1 + 1e-6), np.abs(o).max()
g = 1 / limit if level else 1.0
if src == "tone":
    # Before the burst's look-ahead and 0.3 s after it (six release times), unchanged.
    L = round(float(args.get("attack", 5)) * 48)
    assert np.abs(o[:24000 - L - 10] - x[:24000 - L - 10] * lin * g).max() < 1e-6
    assert np.abs(o[40000:] / g - x[40000:] * lin).max() < 2e-3
    assert np.abs(o[24000:24960]).max() >= top * 0.99  # the burst is limited, not removed
PY
done <<'CASES'
tone limit=0.5:level=0
tone limit=0.5:level=0:attack=10:release=50
tone limit=0.25:level=1
tone limit=0.5:level=0:level_in=1.5
noise limit=0.3:level=0
noise limit=0.125
CASES

"$bin" -hide_banner -h filter=alimiter >help 2>&1 || fail "help"
grep -qF "auto level" help && grep -qF "set limit" help || fail "help: $(cat help)"
run -i tone.wav -af alimiter=limit=2 bad.wav && fail "limit 2 accepted"
grep -qF "out of range" err || fail "limit message: $(cat err)"
exit 0
