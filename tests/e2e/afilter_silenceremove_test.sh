#!/usr/bin/env bash
# "silenceremove" against sox's silence on tone and silence runs: the output
# lengths agree within the detection window, and the output is the input
# with whole silences cut out (every kept sample unchanged); help and bad
# values.
set -u
. "$(dirname "$0")/common.sh"
need sox soxi python3
py=/usr/bin/python3
"$py" -c "import numpy" 2>/dev/null || fail "python3 with numpy is needed at $py (scripts/setup.sh installs it)"
cd "$tmp" || exit 1
run() { "$bin" -hide_banner -nostdin -loglevel error -y "$@" 2>err </dev/null; }

# 0.3 s silence, 0.3 s tone, 0.4 s silence, 0.3 s tone, 0.8 s silence.
sox -D -n -r 8000 -c 2 -b 16 tone.wav synth 0.3 sine 440 sine 300 vol 0.5 2>/dev/null &&
  sox -D -n -r 8000 -c 2 -b 16 sil.wav trim 0 0.4 && sox sil.wav tone.wav sil.wav tone.wav sil.wav sil.wav in.wav trim 0.1 ||
  fail "sox"
sox in.wav -t raw in.raw

# ours => sox's effect => cuts (places where the output skips input)
while read -r line; do
  ours=${line%% => *} rest=${line#* => }; theirs=${rest%% => *} cuts=${rest##* => }
  run -i in.wav -af "silenceremove=$ours" out.wav || fail "$ours: $(cat err)"
  sox in.wav ref.wav $theirs || fail "sox $theirs"
  sox out.wav -t raw out.raw
  "$py" - "$(soxi -s out.wav)" "$(soxi -s ref.wav)" "$cuts" <<'PY' || fail "silenceremove=$ours against sox $theirs"
import sys, numpy as np
ours, theirs, cuts = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
assert abs(ours - theirs) <= 160, (ours, theirs)  # the 20 ms RMS window
x = np.fromfile("in.raw", "<i2").reshape(-1, 2); o = np.fromfile("out.raw", "<i2").reshape(-1, 2)
# Walk the output through the input, counting where it skips ahead.
p = i = 0; found = 0
while p < len(o):
    if i < len(x) and (o[p] == x[i]).all():
        p += 1; i += 1; continue
    ref = o[p:p + 32]
    cands = [j for j in range(i, len(x) - len(ref) + 1) if (x[j:j + len(ref)] == ref).all()]
    assert cands, ("output sample", p, "is in no place of the input")
    i = cands[0]; found += 1
assert found == cuts, (found, cuts)
PY
done <<'CASES'
start_periods=1:start_threshold=0.01 => silence 1 0 1% => 1
start_periods=1:start_duration=0.05:start_threshold=0.01:stop_periods=-1:stop_duration=0.1:stop_threshold=0.01 => silence 1 0.05 1% -1 0.1 1% => 2
start_periods=1:start_threshold=0.01:stop_periods=1:stop_duration=0.1:stop_threshold=0.01 => silence 1 0 1% 1 0.1 1% => 1
stop_periods=-1:stop_duration=0.2:stop_threshold=-40dB => silence 0 -1 0.2 1% => 2
stop_periods=-1:stop_duration=0.5:stop_threshold=0.01 => silence 0 -1 0.5 1% => 0
CASES

# Peak detection and kept silence: exactly the two tones, each removed
# silence (the leading one too) shortened to its first 0.05 s.
run -i in.wav -af "silenceremove=stop_periods=-1:stop_duration=0.2:stop_threshold=0.01:stop_silence=0.05:detection=peak" \
  pk.wav || fail "peak: $(cat err)"
sox pk.wav -t raw pk.raw
"$py" - <<'PY' || fail "peak detection values"
import numpy as np
x = np.fromfile("in.raw", "<i2").reshape(-1, 2); o = np.fromfile("pk.raw", "<i2").reshape(-1, 2)
loud = np.nonzero(np.abs(x).max(axis=1) > 327)[0]
t1 = loud[loud < 8000]; t2 = loud[loud >= 8000]
want = np.vstack([x[:400], x[t1[0]:t1[-1] + 1 + 400], x[t2[0]:t2[-1] + 1 + 400]])
assert o.shape == want.shape and (o == want).all(), (o.shape, want.shape)
PY

"$bin" -hide_banner -h filter=silenceremove >help 2>&1 || fail "help"
for w in start_periods stop_silence "use root mean squared values of samples"; do
  grep -qF -- "$w" help || fail "help lacks '$w': $(cat help)"
done
run -i in.wav -af silenceremove=stop_periods=-9001 bad.wav && fail "stop_periods -9001 accepted"
grep -qF "out of range" err || fail "stop_periods message: $(cat err)"
run -i in.wav -af silenceremove=detection=median bad.wav && fail "detection=median accepted"
grep -qF "median" err || fail "detection message: $(cat err)"
exit 0
