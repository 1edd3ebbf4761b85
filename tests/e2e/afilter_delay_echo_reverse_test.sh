#!/usr/bin/env bash
# "adelay", "aecho" and "areverse" against sox's delay, echo and reverse on
# the same input, with their help and bad values.
set -u
. "$(dirname "$0")/common.sh"
need sox cmp python3
py=/usr/bin/python3
"$py" -c "import numpy" 2>/dev/null || fail "python3 with numpy is needed at $py (scripts/setup.sh installs it)"
cd "$tmp" || exit 1
run() { "$bin" -hide_banner -nostdin -loglevel error -y "$@" 2>err </dev/null; }

sox -D -n -r 48000 -c 2 -b 16 in.wav synth 1 sine 997 sine 440 vol 0.5 2>/dev/null || fail "sox"

# Delays are sample copies: exactly sox's output, lengthened by the largest.
for c in "delays=100|250S => delay 0.1 250s" "delays=0.5s:all=1 => delay 0.5 0.5" "delays=0|1234S => delay 0 1234s"; do
  ours=${c%% => *} theirs=${c#* => }
  run -i in.wav -af "adelay=$ours" d.wav || fail "adelay=$ours: $(cat err)"
  sox -D in.wav -t raw ref.raw $theirs && sox d.wav -t raw d.raw || fail "sox $theirs"
  cmp -s d.raw ref.raw || fail "adelay=$ours differs from sox $theirs ($(stat -c %s d.raw) vs $(stat -c %s ref.raw) bytes)"
done

# Echoes of the input, the tail included.
for c in "aecho=0.8:0.9:100|250:0.3|0.25 => echo 0.8 0.9 100 0.3 250 0.25" "aecho => echo 0.6 0.3 1000 0.5"; do
  ours=${c%% => *} theirs=${c#* => }
  run -i in.wav -af "$ours" e.wav || fail "$ours: $(cat err)"
  sox -D in.wav -t raw ref.raw $theirs 2>/dev/null && sox e.wav -t raw e.raw || fail "sox $theirs"
  "$py" - <<'PY' || fail "$ours differs from sox $theirs"
import numpy as np
a = np.fromfile("e.raw", "<i2").astype(int); b = np.fromfile("ref.raw", "<i2").astype(int)
assert a.size == b.size, (a.size, b.size)
assert np.abs(a - b).max() <= 1, np.abs(a - b).max()
PY
done

# The whole stream backwards, sample for sample, in a packed and a planar
# format.
for fmt in s16 fltp; do
  run -i in.wav -af "aformat=sample_fmts=$fmt,areverse" -c:a pcm_s16le r.wav || fail "areverse: $(cat err)"
  sox in.wav -t raw ref.raw reverse && sox r.wav -t raw r.raw
  cmp -s r.raw ref.raw || fail "areverse ($fmt) differs from sox reverse"
done

for f in adelay aecho; do "$bin" -hide_banner -h filter=$f >help_$f 2>&1 || fail "help $f"; done
grep -qF "use last available delay for remained channels" help_adelay || fail "adelay help: $(cat help_adelay)"
grep -qF "set list of signal decays" help_aecho || fail "aecho help: $(cat help_aecho)"

# Bad values.
while read -r line; do
  args=${line%% => *} message=${line#* => }
  run -i in.wav -af "$args" bad.wav && fail "$args accepted"
  grep -qF -- "$message" err || fail "$args message: $(cat err)"
done <<'CASES'
adelay => Missing delays
adelay=delays=10x => Invalid delay '10x'
adelay=delays=-5 => Invalid delay '-5'
aecho=delays=100|200:decays=0.5 => Number of delays 2 differs from number of decays 1.
aecho=delays=0 => delays[0]: 0.000000 is out of allowed range: (0, 90000.0]
aecho=decays=1.5 => decays[0]: 1.500000 is out of allowed range: (0, 1]
aecho=in_gain=2 => out of range
CASES
exit 0
