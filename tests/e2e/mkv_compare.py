#!/usr/bin/python3
"""Compares the packets vidrax demuxes from a Matroska file (framecrc lines
for sizes and adler32, the -debug_ts log for the timestamps the demuxer
gave) with mkvinfo's frame list (size and adler32 of every frame, in file
order) and mkvextract's timestamps_v2 (every frame's timestamp).

usage: mkv_compare.py FRAMECRC DEBUG_TS_LOG MKVINFO_SUMMARY TRACK_INDEX TIMESTAMPS [TOLERANCE_MS [OFFSET_MS|align]]

OFFSET_MS is the expected difference of our timestamps from the stored ones
(minus the track's CodecDelay); "align" accepts any constant offset (the
front end shifts streams whose first decoding timestamp it has to derive).
"""
import re
import sys
from fractions import Fraction

crc_path, log_path, info_path, track, ts_path = sys.argv[1:6]
tolerance = Fraction(sys.argv[6]) if len(sys.argv) > 6 else Fraction(0)
align = len(sys.argv) > 7 and sys.argv[7] == "align"
offset = Fraction(sys.argv[7]) if len(sys.argv) > 7 and not align else Fraction(0)
track = int(track)

ours = []
tb = None
for line in open(crc_path):
    m = re.match(r"#tb %d: (\d+)/(\d+)" % track, line)
    if m:
        tb = Fraction(int(m.group(1)), int(m.group(2)))
    if line.startswith("#"):
        continue
    f = [x.strip() for x in line.split(",")]
    if int(f[0]) != track:
        continue
    ours.append((int(f[4]), int(f[5], 16)))
demuxed = []
for line in open(log_path):
    m = re.search(r"demuxer -> ist_index:0:%d .*pkt_pts:(-?\d+|N/A)" % track, line)
    if m:
        demuxed.append(m.group(1))

theirs = []
for line in open(info_path):
    m = re.search(r"frame, track (\d+), timestamp [^,]*, (?:duration [^,]*, )?size (\d+), adler 0x([0-9a-f]+)", line)
    if m and int(m.group(1)) == track + 1:
        theirs.append((int(m.group(2)), int(m.group(3), 16)))

if len(ours) != len(theirs):
    sys.exit("track %d: %d packets, mkvinfo lists %d frames" % (track, len(ours), len(theirs)))
for i, (o, t) in enumerate(zip(ours, theirs)):
    if o != t:
        sys.exit("track %d frame %d: size/adler %s, mkvinfo %s" % (track, i, o, t))

# The last line is the end of the last frame.
stamps = sorted(Fraction(l.strip()) for l in open(ts_path) if l.strip() and not l.startswith("#"))[:-1]
if "N/A" in demuxed:
    sys.exit("track %d: a packet without timestamp" % track)
our_ms = sorted(int(p) * tb * 1000 for p in demuxed)
if align and our_ms and stamps:
    offset = our_ms[0] - stamps[0]
our_ms = [o - offset for o in our_ms]
if len(stamps) != len(our_ms):
    sys.exit("track %d: %d timestamps, mkvextract has %d" % (track, len(our_ms), len(stamps)))
for i, (o, t) in enumerate(zip(our_ms, stamps)):
    if abs(o - t) > tolerance + Fraction(1, 1000):
        sys.exit("track %d frame %d: timestamp %s ms, mkvextract %s ms" % (track, i, float(o), float(t)))
print("track %d: %d frames match" % (track, len(ours)))
