#!/usr/bin/env bash
# "ashowinfo" lines checked with zlib's Adler-32, "asetnsamples" frame sizes
# and padding, "asetrate" samples, length and pitch; help and bad values.
set -u
. "$(dirname "$0")/common.sh"
need sox soxi cmp python3
py=/usr/bin/python3
"$py" -c "import numpy" 2>/dev/null || fail "python3 with numpy is needed at $py (scripts/setup.sh installs it)"
cd "$tmp" || exit 1
run() { "$bin" -hide_banner -nostdin -loglevel info -y "$@" 2>err </dev/null; }

sox -D -n -r 8000 -c 2 -b 16 in.wav synth 0.3 sine 440 sine 300 vol 0.5 2>/dev/null || fail "sox"
sox in.wav -t raw in.raw

# Frames of 1000 samples, the last padded to 1000 (or left at 400 with p=0),
# packed and planar; every line's sizes, times and checksums.
for c in "n=1000 s16 1000,1000,1000" "nb_out_samples=1000:pad=0 s16p 1000,1000,400"; do
  set -- $c
  run -i in.wav -af "aformat=sample_fmts=$2,asetnsamples=$1,ashowinfo" -f null - || fail "$1: $(cat err)"
  "$py" - "$2" "$3" <<'PY' || fail "ashowinfo lines for $c: $(grep 'n:' err)"
import re, sys, zlib, numpy as np
fmt, sizes = sys.argv[1], [int(x) for x in sys.argv[2].split(",")]
x = np.fromfile("in.raw", "<i2").reshape(-1, 2)
x = np.vstack([x, np.zeros((sum(sizes) - len(x), 2), np.int16)])
lines = [l for l in open("err") if "] n:" in l]
assert len(lines) == len(sizes), lines
pos = 0
for i, (l, n) in enumerate(zip(lines, sizes)):
    f = dict(re.findall(r"(\w+):(\S+)", l.split("plane_checksums")[0]))
    assert (int(f["n"]), int(f["pts"]), int(f["nb_samples"]), f["fmt"], f["chlayout"]) == (i, pos, n, fmt, "stereo"), f
    assert float(f["pts_time"]) == pos / 8000 and f["rate"] == "8000" and f["channels"] == "2", f
    part = x[pos:pos + n]
    planes = [part.tobytes()] if fmt == "s16" else [part[:, 0].tobytes(), part[:, 1].tobytes()]
    sums = re.search(r"plane_checksums: \[ (.*)\]", l).group(1).split()
    assert sums == ["%08X" % zlib.adler32(p, 0) for p in planes], (sums, l)
    whole = 0
    for p in planes: whole = zlib.adler32(p, whole)
    assert f["checksum"] == "%08X" % whole, l
    pos += n
PY
done

# asetrate: the same samples at half the rate: twice as long, an octave down.
run -i in.wav -af "asetrate=r=4000" -c:a pcm_s16le half.wav || fail "asetrate: $(cat err)"
[ "$(soxi -r half.wav)" = 4000 ] && [ "$(soxi -s half.wav)" = 2400 ] || fail "asetrate: $(soxi half.wav)"
sox half.wav -t raw half.raw && cmp -s half.raw in.raw || fail "asetrate changed the samples"
"$py" - <<'PY' || fail "asetrate pitch"
import numpy as np
x = np.fromfile("half.raw", "<i2").reshape(-1, 2)[:, 0].astype(float)
f = np.fft.rfftfreq(len(x), 1 / 4000)[np.argmax(np.abs(np.fft.rfft(x * np.hanning(len(x)))))]
assert abs(f - 220) < 2, f
PY

for f in asetnsamples asetrate; do "$bin" -hide_banner -h filter=$f >help_$f 2>&1 || fail "help $f"; done
grep -qF "pad last frame with zeros" help_asetnsamples || fail "asetnsamples help: $(cat help_asetnsamples)"
grep -qF "set the sample rate" help_asetrate || fail "asetrate help: $(cat help_asetrate)"
run -i in.wav -af asetnsamples=n=0 -f null - && fail "n=0 accepted"
grep -qF "out of range" err || fail "n=0 message: $(cat err)"
run -i in.wav -af asetrate=r=-1 -f null - && fail "r=-1 accepted"
grep -qF "out of range" err || fail "r=-1 message: $(cat err)"
exit 0
