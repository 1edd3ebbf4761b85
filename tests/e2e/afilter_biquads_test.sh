#!/usr/bin/env bash
# "highpass" and "lowpass" against sox's filters of the same names on white
# noise: one and two poles, every way sox gives a width; mix, the
# timeline, help and bad values.
set -u
. "$(dirname "$0")/common.sh"
need sox cmp python3
py=/usr/bin/python3
"$py" -c "import numpy" 2>/dev/null || fail "python3 with numpy is needed at $py (scripts/setup.sh installs it)"
cd "$tmp" || exit 1
run() { "$bin" -hide_banner -nostdin -loglevel error -y "$@" 2>err </dev/null; }

sox -D -R -n -r 48000 -c 2 -b 16 in.wav synth 1 whitenoise vol 0.3 2>/dev/null || fail "sox"
sox in.wav -t raw in.raw

close() {
  "$py" - "$1" "$2" "$3" <<'PY'
import sys, numpy as np
a = np.fromfile(sys.argv[1], "<i2").astype(int); b = np.fromfile(sys.argv[2], "<i2").astype(int)
assert a.size == b.size, (a.size, b.size)
assert np.abs(a - b).max() <= int(sys.argv[3]), np.abs(a - b).max()
PY
}

# Within 2 LSB: sox feeds its rounded 32-bit output back into the recursion.
while read -r line; do
  ours=${line%% => *} theirs=${line#* => }
  run -i in.wav -af "$ours" f.wav || fail "$ours: $(cat err)"
  sox -D in.wav -t raw ref.raw $theirs && sox f.wav -t raw f.raw || fail "sox $theirs"
  close f.raw ref.raw 2 || fail "$ours differs from sox $theirs"
done <<'CASES'
highpass => highpass 3000
lowpass => lowpass 500
highpass=f=1000 => highpass 1000
lowpass=frequency=2000:poles=1 => lowpass -1 2000
highpass=f=300:p=1 => highpass -1 300
highpass=f=500:w=2 => highpass 500 2q
lowpass=f=800:t=o:w=1 => lowpass 800 1o
lowpass=f=3000:width_type=h:width=500 => lowpass 3000 500h
highpass=f=2000:t=k:w=1.5 => highpass 2000 1.5k
CASES

# mix=0.25: a quarter of the filtered signal and three quarters of the input.
run -i in.wav -af "lowpass=f=1000:m=0.25" mx.wav || fail "mix: $(cat err)"
sox -D in.wav -t raw ref.raw lowpass 1000 && sox mx.wav -t raw mx.raw
"$py" - <<'PY' || fail "mix values"
import numpy as np
x = np.fromfile("in.raw", "<i2"); y = np.fromfile("ref.raw", "<i2"); o = np.fromfile("mx.raw", "<i2")
assert np.abs(o - (0.25 * y + 0.75 * x)).max() <= 1.5
PY

# Timeline: untouched until 0.5 s.
run -i in.wav -af "highpass=f=1000:enable='gte(t,0.5)'" tl.wav || fail "enable: $(cat err)"
sox tl.wav -t raw tl.raw
"$py" - <<'PY' || fail "timeline values"
import numpy as np
s = np.fromfile("in.raw", "<i2").reshape(-1, 2); o = np.fromfile("tl.raw", "<i2").reshape(-1, 2)
first = np.nonzero((o != s).any(axis=1))[0][0]
assert 24000 <= first < 24000 + 4096, first
PY

for f in highpass lowpass; do
  "$bin" -hide_banner -h filter=$f >help 2>&1 || fail "help $f"
  for w in "set filter-width type" "Q-Factor" "set number of poles" "timeline"; do
    grep -qF -- "$w" help || fail "$f help lacks '$w': $(cat help)"
  done
done

while read -r line; do
  args=${line%% => *} message=${line#* => }
  run -i in.wav -af "$args" bad.wav && fail "$args accepted"
  grep -qF -- "$message" err || fail "$args message: $(cat err)"
done <<'CASES'
lowpass=f=30000 => Invalid frequency 30000.000000. Frequency must be less than half the sample-rate 48000.
highpass=w=0 => Invalid width 0.000000. Width must be greater than 0.
highpass=p=3 => out of range
lowpass=t=z => Unable to parse option value "z"
CASES
exit 0
