#!/usr/bin/env bash
# "astats" against sox's stats (DC offset, levels, peak and RMS level, crest
# factor, peak count) and a numpy model (differences, sliding-window RMS
# extremes, zero crossings), per channel and overall; help and bad values.
set -u
. "$(dirname "$0")/common.sh"
need sox python3
py=/usr/bin/python3
"$py" -c "import numpy" 2>/dev/null || fail "python3 with numpy is needed at $py (scripts/setup.sh installs it)"
cd "$tmp" || exit 1
run() { "$bin" -hide_banner -nostdin -loglevel info -y "$@" 2>err </dev/null; }

sox -D -R -n -r 48000 -c 1 -b 16 l.wav synth 1 pinknoise vol 0.5 dcshift 0.01 2>/dev/null &&
  sox -D -R -n -r 48000 -c 1 -b 16 r.wav synth 1 sine 300 vol 0.25 2>/dev/null && sox -M l.wav r.wav in.wav || fail "sox"
sox in.wav -t raw in.raw && sox in.wav -n stats 2>stats || fail "sox stats"
run -i in.wav -af astats -f null - || fail "astats: $(cat err)"
"$py" - <<'PY' || fail "astats figures: $(grep -E 'Channel|Overall' -A15 err | cut -d']' -f2 | tr '\n' ' ')"
import re, numpy as np
log = [l.split("] ", 1)[1].strip() for l in open("err") if "Parsed_astats" in l]
sections, cur = {}, None
for l in log:
    if l.startswith("Channel: ") or l == "Overall": cur = l; sections[cur] = {}; continue
    k, v = l.split(": "); sections[cur][k] = float(v)
sox = {}
for l in open("stats"):
    parts = l.split()
    if len(parts) >= 4 and parts[-3] != "Overall":
        name = " ".join(parts[:-3]); sox[name] = parts[-3:]
x = np.fromfile("in.raw", "<i2").reshape(-1, 2) / 32768
for col, key in ((1, "Channel: 1"), (2, "Channel: 2"), (0, "Overall")):
    f = sections[key]
    def close(ours, theirs, tol): assert abs(ours - float(theirs)) <= tol, (key, ours, theirs)
    chans = [0, 1] if col == 0 else [col - 1]
    if col:  # sox's overall column means something else: per channel only
        close(f["DC offset"], sox["DC offset"][col], 1e-6)
        close(f["Min level"], sox["Min level"][col], 1e-6)
        close(f["Max level"], sox["Max level"][col], 1e-6)
        close(f["Peak level dB"], sox["Pk lev dB"][col], 0.006)
        close(f["RMS level dB"], sox["RMS lev dB"][col], 0.006)
        close(f["Peak count"], sox["Pk count"][col], 0)
        close(f["Crest factor"], sox["Crest factor"][col], 0.006)
    else:  # every sample of every channel together
        close(f["DC offset"], x.mean(), 1e-6)
        close(f["Min level"], x.min(), 1e-6)
        close(f["Max level"], x.max(), 1e-6)
        close(f["RMS level dB"], 10 * np.log10((x ** 2).mean()), 1e-5)
        runs = lambda v, c: np.count_nonzero(np.diff(np.concatenate([[0], (x[:, c] == v).astype(int)])) == 1)
        close(f["Peak count"], sum(runs(x.min(), c) + runs(x.max(), c) for c in chans), 0)
    d = np.concatenate([np.abs(np.diff(x[:, c])) for c in chans])
    close(f["Max difference"], d.max(), 1e-6); close(f["Mean difference"], d.mean(), 1e-6)
    close(f["RMS difference"], np.sqrt((d ** 2).mean()), 1e-6)
    zc = sum(np.count_nonzero((x[1:, c] < 0) != (x[:-1, c] < 0)) for c in chans)
    close(f["Zero crossings"], zc, 0)
    w = [np.convolve(x[:, c] ** 2, np.ones(2400) / 2400, "valid") for c in chans]
    close(f["RMS peak dB"], 10 * np.log10(max(v.max() for v in w)), 0.001)
    close(f["RMS trough dB"], 10 * np.log10(min(v.min() for v in w)), 0.001)
assert sections["Overall"] and re.search(r"Number of samples: 48000", open("err").read())
PY

"$bin" -hide_banner -h filter=astats >help 2>&1 || fail "help"
grep -qF "set the window length" help || fail "help: $(cat help)"
run -i in.wav -af astats=length=20 -f null - && fail "length 20 accepted"
grep -qF "out of range" err || fail "length message: $(cat err)"
exit 0
