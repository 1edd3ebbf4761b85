#!/usr/bin/env bash
# Transport streams muxed by tstools' esmerge (and their 192-byte form)
# probe as "mpegts", copy into raw H.264 and ADTS byte for byte as ts2es
# extracts them, and run through the null muxer.
set -euo pipefail
. "$(dirname "$0")/common.sh"
need esmerge ts2es cmp python3
src="${VIDRAX_SOURCE_DIR:-$(dirname "$0")/../..}"
es="$src/tests/fixtures/es"
copy() { "$bin" -hide_banner -loglevel error -nostdin -y -i "$@" || fail "vidrax -i $*"; }

esmerge -q "$es/h264.h264" "$es/aac.aac" "$tmp/av.ts" >/dev/null 2>&1 || fail "esmerge"
ts2es -q -pid 0x68 "$tmp/av.ts" "$tmp/want.h264" >/dev/null 2>&1 || fail "ts2es video"
ts2es -q -pid 0x67 "$tmp/av.ts" "$tmp/want.aac" >/dev/null 2>&1 || fail "ts2es audio"
/usr/bin/python3 "$src/tests/fixtures/ts_builder.py" repack 192 "$tmp/av.ts" "$tmp/av.m2ts" || fail "repack"

for input in av.ts av.m2ts; do
  "$bin" -hide_banner -nostdin -i "$tmp/$input" -c copy -f null - 2>"$tmp/log" || fail "$input: $(cat "$tmp/log")"
  grep -q "^Input #0, mpegts, " "$tmp/log" || fail "$input: probed as $(grep '^Input' "$tmp/log")"
  grep -q 'Stream #0:0\[0x68\]: Video: h264' "$tmp/log" || fail "$input: no H.264 stream on PID 0x68"
  grep -q 'Stream #0:1\[0x67\]: Audio: aac' "$tmp/log" || fail "$input: no AAC stream on PID 0x67"
  copy "$tmp/$input" -map 0:v -c copy "$tmp/out.h264"
  cmp "$tmp/want.h264" "$tmp/out.h264" || fail "$input: video differs from ts2es"
  copy "$tmp/$input" -map 0:a -c copy "$tmp/out.aac"
  cmp "$tmp/want.aac" "$tmp/out.aac" || fail "$input: audio differs from ts2es"
done

# From a pipe: packet-size detection and the header phase re-read what
# they examined from the seek-back buffer.
cat "$tmp/av.m2ts" | "$bin" -hide_banner -loglevel error -nostdin -y -i - -map 0:v -c copy "$tmp/pipe.h264" \
  || fail "m2ts from a pipe"
cmp "$tmp/want.h264" "$tmp/pipe.h264" || fail "m2ts from a pipe: video differs from ts2es"

# A program that starts three seconds in: the default analysis (7 s for
# this format) finds its stream, a one-second one names the option to raise.
/usr/bin/python3 "$src/tests/fixtures/ts_builder.py" late_program "$es/h264.h264" "$es/aac.aac" "$tmp/late.ts" \
  || fail "builder"
"$bin" -hide_banner -nostdin -i "$tmp/late.ts" -c copy -f null - 2>"$tmp/log" || fail "late: $(cat "$tmp/log")"
grep -q 'Stream #0:2\[0x202\]: Audio: aac (LC) .*44100 Hz, stereo' "$tmp/log" || fail "late: $(grep Stream "$tmp/log")"
"$bin" -hide_banner -nostdin -analyzeduration 1000000 -i "$tmp/late.ts" -c copy -f null - 2>"$tmp/log" || true
grep -q "Consider increasing the value for the 'analyzeduration' (1000000)" "$tmp/log" \
  || fail "late, 1 s analysis: $(cat "$tmp/log")"

# "skip_changes" at open: no PMT is read, so no program is listed, and the
# streams come from their PES headers; its help says so.
"$bin" -hide_banner -h demuxer=mpegts | grep -q -- '-skip_changes .*set at open: no PMT is read' \
  || fail "skip_changes help: $("$bin" -hide_banner -h demuxer=mpegts | grep skip_changes)"
"$bin" -hide_banner -nostdin -skip_changes 1 -i "$tmp/av.ts" -c copy -f null - 2>"$tmp/log" || fail "$(cat "$tmp/log")"
! grep -q '^  Program' "$tmp/log" || fail "skip_changes: a program was read"
"$bin" -hide_banner -loglevel error -nostdin -y -skip_changes 1 -i "$tmp/av.ts" -map 0:a -c copy "$tmp/skip.aac" \
  || fail "skip_changes copy"
cmp "$tmp/want.aac" "$tmp/skip.aac" || fail "skip_changes: audio differs from ts2es"

# A long table cycle (the PMT three seconds in): with the default probe
# size the header phase finds it, with a small one the streams still come
# from their PES headers, typed by their content.
/usr/bin/python3 "$src/tests/fixtures/ts_builder.py" late_pmt "$es/h264.h264" "$es/aac.aac" "$tmp/late_pmt.ts" \
  || fail "builder"
for probesize in 5000000 40000; do
  "$bin" -hide_banner -nostdin -probesize $probesize -i "$tmp/late_pmt.ts" -c copy -f null - 2>"$tmp/log" \
    || fail "late PMT, probesize $probesize: $(cat "$tmp/log")"
  grep -q 'Stream #0:0\[0x101\]: Video: h264 (High)' "$tmp/log" || fail "late PMT, probesize $probesize: $(grep Stream "$tmp/log")"
  grep -q 'Stream #0:1\[0x102\]: Audio: aac (LC).*44100 Hz, stereo' "$tmp/log" \
    || fail "late PMT, probesize $probesize: $(grep Stream "$tmp/log")"
done
