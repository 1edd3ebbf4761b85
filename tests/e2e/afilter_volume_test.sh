#!/usr/bin/env bash
# "volume" against sox's vol/gain and its own fixed-point formula, with
# per-frame expressions, the timeline, its help and its bad values.
set -u
. "$(dirname "$0")/common.sh"
need sox cmp python3
py=/usr/bin/python3
"$py" -c "import numpy" 2>/dev/null || fail "python3 with numpy is needed at $py (scripts/setup.sh installs it)"
cd "$tmp" || exit 1
run() { "$bin" -hide_banner -nostdin -loglevel error -y "$@" 2>err </dev/null; }

# One second, two tones, a quarter of full scale: no case clips.
sox -D -n -r 48000 -c 2 -b 16 in.wav synth 1 sine 997 sine 440 vol 0.25 2>/dev/null || fail "sox"
sox in.wav -t raw in.raw || fail "sox raw"

# $1 and $2 raw s16 files agree within $3 everywhere.
close() {
  "$py" - "$1" "$2" "$3" <<'PY'
import sys, numpy as np
a = np.fromfile(sys.argv[1], "<i2").astype(int); b = np.fromfile(sys.argv[2], "<i2").astype(int)
assert a.size == b.size, (a.size, b.size)
d = np.abs(a - b).max()
assert d <= int(sys.argv[3]), d
PY
}

# Float and double factors and decibels against sox (no dither).
for c in "volume=0.5|vol 0.5" "volume=6dB|gain 6" "volume=-10dB:precision=double|gain -10" \
  "volume=volume=1.75:precision=float|vol 1.75"; do
  ours=${c%%|*} theirs=${c#*|}
  run -i in.wav -af "$ours" out.wav || fail "$ours: $(cat err)"
  sox -D in.wav -t raw ref.raw $theirs || fail "sox $theirs"
  sox out.wav -t raw out.raw && close out.raw ref.raw 1 || fail "$ours differs from sox $theirs"
done

# Fixed point: (s * round(0.7 * 256) + 128) >> 8, exactly.
run -i in.wav -af volume=0.7:precision=fixed fx.wav || fail "fixed: $(cat err)"
sox fx.wav -t raw fx.raw
"$py" - <<'PY' || fail "fixed-point values"
import numpy as np
s = np.fromfile("in.raw", "<i2").astype(np.int64); o = np.fromfile("fx.raw", "<i2").astype(np.int64)
want = np.clip((s * 179 + 128) >> 8, -32768, 32767)
assert (o == want).all(), np.abs(o - want).max()
PY

# eval=frame: silent before 0.5 s, untouched after, switching at a frame start.
run -i in.wav -af "volume='if(lt(t,0.5),0,1)':eval=frame" ev.wav || fail "eval=frame: $(cat err)"
sox ev.wav -t raw ev.raw
"$py" - <<'PY' || fail "eval=frame values"
import numpy as np
s = np.fromfile("in.raw", "<i2").reshape(-1, 2); o = np.fromfile("ev.raw", "<i2").reshape(-1, 2)
nz = np.nonzero(o.any(axis=1))[0][0]
assert 24000 <= nz < 24000 + 4096, nz
assert not o[:nz].any() and (o[nz:] == s[nz:]).all()
PY
# With eval=once it is evaluated before any frame, when t is NaN: lt(NaN,0.5)
# is 0, so the factor is 1 throughout.
run -i in.wav -af "volume='if(lt(t,0.5),0,1)'" once.wav || fail "eval=once: $(cat err)"
sox once.wav -t raw once.raw && cmp -s once.raw in.raw || fail "eval=once changed the samples"

# Timeline: muted between 0.25 s and 0.5 s only (frame-aligned).
run -i in.wav -af "volume=0:enable='between(t,0.25,0.5)'" tl.wav || fail "enable: $(cat err)"
sox tl.wav -t raw tl.raw
"$py" - <<'PY' || fail "timeline values"
import numpy as np
s = np.fromfile("in.raw", "<i2").reshape(-1, 2); o = np.fromfile("tl.raw", "<i2").reshape(-1, 2)
changed = (o != s).any(axis=1)
first, last = np.nonzero(changed)[0][[0, -1]]
assert 12000 <= first < 12000 + 4096 and 24000 <= last < 24000 + 4096, (first, last)
assert not o[first:last + 1].any() and (o[:first] == s[:first]).all() and (o[last + 1:] == s[last + 1:]).all()
PY

# Help lists the options and the timeline support.
"$bin" -hide_banner -h filter=volume >help 2>&1 || fail "help"
for w in "precision" "replaygain_noclip" "eval volume expression per-frame" \
  "This filter has support for timeline through the 'enable' option."; do
  grep -qF -- "$w" help || fail "help lacks '$w': $(cat help)"
done

# Bad values end the run with a clear message.
run -i in.wav -af "volume=abc" bad.wav && fail "volume=abc accepted"
grep -qF "Error when parsing the expression 'abc' for volume" err || fail "abc message: $(cat err)"
run -i in.wav -af "volume=1:precision=quad" bad.wav && fail "precision=quad accepted"
grep -qF "quad" err || fail "precision message: $(cat err)"
run -i in.wav -af "volume=1:replaygain_preamp=20" bad.wav && fail "preamp 20 accepted"
grep -qF "replaygain_preamp" err || fail "preamp message: $(cat err)"
exit 0
