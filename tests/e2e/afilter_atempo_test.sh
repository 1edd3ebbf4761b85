#!/usr/bin/env bash
# "atempo" against sox's tempo: the same length, the same pitches, the same
# level, and a clean spectrum (no splices heard as extra partials); help and
# bad values.
set -u
. "$(dirname "$0")/common.sh"
need sox soxi python3
py=/usr/bin/python3
"$py" -c "import numpy" 2>/dev/null || fail "python3 with numpy is needed at $py (scripts/setup.sh installs it)"
cd "$tmp" || exit 1
run() { "$bin" -hide_banner -nostdin -loglevel error -y "$@" 2>err </dev/null; }

# Channel one: two partials; channel two: one.
sox -D -n -r 48000 -c 1 -b 16 p1.wav synth 1 sine 440 vol 0.3 2>/dev/null &&
  sox -D -n -r 48000 -c 1 -b 16 p2.wav synth 1 sine 1000 vol 0.3 2>/dev/null &&
  sox -D -m -v 1 p1.wav -v 1 p2.wav mix.wav && sox -D -n -r 48000 -c 1 -b 16 p3.wav synth 1 sine 660 vol 0.5 2>/dev/null &&
  sox -M mix.wav p3.wav in.wav || fail "sox"

for t in 0.5 0.8 1.25 2 3.5; do
  run -i in.wav -af atempo=$t ours.wav || fail "atempo=$t: $(cat err)"
  sox -D in.wav theirs.wav tempo $t || fail "sox tempo $t"
  [ "$(soxi -s ours.wav)" = "$(soxi -s theirs.wav)" ] || fail "atempo=$t: $(soxi -s ours.wav) samples, sox $(soxi -s theirs.wav)"
  sox ours.wav -t raw ours.raw && sox theirs.wav -t raw theirs.raw
  "$py" - $t <<'PY' || fail "atempo=$t spectrum"
import sys, numpy as np
def spectrum(f, ch):
    x = np.fromfile(f, "<i2").reshape(-1, 2)[:, ch].astype(float)[1000:-1000]
    X = np.abs(np.fft.rfft(x * np.hanning(len(x)))) ** 2
    return np.fft.rfftfreq(len(x), 1 / 48000), X, np.sqrt((x ** 2).mean())
for ch, partials in ((0, (440, 1000)), (1, (660,))):
    f, ours, rms_o = spectrum("ours.raw", ch)
    _, theirs, rms_t = spectrum("theirs.raw", ch)
    near = np.zeros_like(f, bool)
    for p in partials: near |= np.abs(f - p) < 20
    share_o, share_t = ours[near].sum() / ours.sum(), theirs[near].sum() / theirs.sum()
    assert share_o > 0.99 and share_o >= share_t - 0.005, (ch, share_o, share_t)
    for p in partials:
        band = np.abs(f - p) < 20
        assert abs(f[band][np.argmax(ours[band])] / p - 1) < 0.005, (ch, p)  # within 9 cents
    assert abs(rms_o / rms_t - 1) < 0.03, (ch, rms_o, rms_t)
PY
done

# Fast tempos: the length is the input's over the tempo, rounded.
for t in 7 50 100; do
  run -i in.wav -af atempo=$t fast.wav || fail "atempo=$t: $(cat err)"
  want=$("$py" -c "print(round(48000 / $t))")
  [ "$(soxi -s fast.wav)" = "$want" ] || fail "atempo=$t: $(soxi -s fast.wav) samples, want $want"
done

"$bin" -hide_banner -h filter=atempo >help 2>&1 || fail "help"
grep -qF "set tempo scale factor (from 0.5 to 100)" help || fail "help: $(cat help)"
run -i in.wav -af atempo=0.25 bad.wav && fail "tempo 0.25 accepted"
grep -qF "out of range" err || fail "tempo message: $(cat err)"
exit 0
