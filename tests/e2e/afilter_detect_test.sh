#!/usr/bin/env bash
# "volumedetect" against sox's stats and a numpy histogram; "silencedetect"
# on a file of known tone and silence runs, together and per channel; help
# and bad values.
set -u
. "$(dirname "$0")/common.sh"
need sox cmp python3
py=/usr/bin/python3
"$py" -c "import numpy" 2>/dev/null || fail "python3 with numpy is needed at $py (scripts/setup.sh installs it)"
cd "$tmp" || exit 1
run() { "$bin" -hide_banner -nostdin -loglevel info -y "$@" 2>err </dev/null; }

sox -D -R -n -r 48000 -c 2 -b 16 noise.wav synth 1 whitenoise vol 0.3 2>/dev/null || fail "sox"
sox noise.wav -t raw noise.raw
run -i noise.wav -af volumedetect -f null - || fail "volumedetect: $(cat err)"
sox noise.wav -n stats 2>stats || fail "sox stats"
"$py" - <<'PY' || fail "volumedetect figures: $(grep volumedetect err)"
import re, numpy as np
log = open("err").read(); stats = open("stats").read()
def ours(key): return float(re.search(r"\] %s: (-?[\d.]+)" % key, log).group(1))
def sox(key): return float(re.search(r"%s\s+(-?[\d.]+)" % key, stats).group(1))
assert int(ours("n_samples")) == 96000
assert abs(ours("mean_volume") - sox("RMS lev dB")) <= 0.06, (ours("mean_volume"), sox("RMS lev dB"))
assert abs(ours("max_volume") - sox("Pk lev dB")) <= 0.06, (ours("max_volume"), sox("Pk lev dB"))
x = np.fromfile("noise.raw", "<i2").astype(float)
x = x[x != 0]
db = np.floor(-10 * np.log10(x * x / 32768 ** 2)).astype(int)
hist = {int(k): int(v) for k, v in re.findall(r"histogram_(\d+)db: (\d+)", log)}
assert hist and all(np.count_nonzero(db == k) == v for k, v in hist.items()), hist
first = min(hist); assert first == db.min(), (first, db.min())
PY

# Tone 0.5 s, silence 1 s, tone 0.5 s, silence 2.5 s; a second channel with
# the tone throughout when checked per channel.
sox -n -r 8000 -c 1 -b 16 tone.wav synth 0.5 sine 440 vol 0.5 2>/dev/null || fail "sox"
sox tone.wav p1.wav pad 0 1 && sox tone.wav p2.wav pad 0 2.5 && sox p1.wav p2.wav mono.wav || fail "sox pad"
sox -n -r 8000 -c 1 -b 16 long.wav synth 4.5 sine 300 vol 0.5 2>/dev/null && sox -M mono.wav long.wav two.wav || fail "sox -M"
run -i mono.wav -af silencedetect=d=0.5 -f null - || fail "silencedetect: $(cat err)"
grep -o 'silence_.*' err >got
printf '%s\n' "silence_start: 0.5" "silence_end: 1.5 | silence_duration: 1" "silence_start: 2" \
  "silence_end: 4.5 | silence_duration: 2.5" >want
cmp -s got want || fail "silencedetect reports: $(cat got)"
# Longer than the minimum only: d=1.5 skips the first run.
run -i mono.wav -af "silencedetect=noise=-50dB:duration=1.5" -f null - || fail "silencedetect d=1.5: $(cat err)"
[ "$(grep -c silence_start err)" = 1 ] && grep -q "silence_start: 2$" err || fail "d=1.5 reports: $(grep silence err)"
# Together, the second channel's tone hides every run; per channel, the
# first channel's runs show.
run -i two.wav -af silencedetect=d=0.5 -f null - || fail "silencedetect stereo: $(cat err)"
grep -q silence_start err && fail "silence found across a sounding channel: $(grep silence err)"
run -i two.wav -af silencedetect=d=0.5:mono=1 -f null - || fail "silencedetect mono: $(cat err)"
[ "$(grep -c 'channel: 0 | silence_start' err)" = 2 ] && ! grep -q "channel: 1" err ||
  fail "per-channel reports: $(grep silence err)"

"$bin" -hide_banner -h filter=silencedetect >help 2>&1 || fail "help"
grep -qF "check each channel separately" help || fail "silencedetect help: $(cat help)"
run -i mono.wav -af silencedetect=n=-1 -f null - && fail "negative noise accepted"
grep -qF "out of range" err || fail "noise message: $(cat err)"
run -i mono.wav -af silencedetect=d=abc -f null - && fail "d=abc accepted"
grep -qF "abc" err || fail "duration message: $(cat err)"
exit 0
