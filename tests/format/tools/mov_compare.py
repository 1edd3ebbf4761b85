#!/usr/bin/python3
"""Compares the packets of an MP4/MOV file as the probe tool reads them
with what GStreamer's qtdemux reads: per track the packet count, and per
packet the size, payload MD5, key flag and timestamps.

  mov_compare.py PROBE FILE [raw|edit] [probe options...]

raw: the probe runs with ignore_editlist=1 and its pts/dts must equal
qtdemux's media timestamps. edit (default): edits applied, its pts must
equal qtdemux's running time and its dts the media dts moved by the same
amount. frag: as edit, but qtdemux drops the samples a fragmented file's
mehd duration ends before, so a track may have fewer packets there; the
count must then equal mediainfo's frame count. Exits 1 with the first
difference."""
import os
import re
import subprocess
import sys
from fractions import Fraction

probe, path = sys.argv[1], sys.argv[2]
mode = sys.argv[3] if len(sys.argv) > 3 else "edit"
extra = sys.argv[4:]
here = os.path.dirname(os.path.abspath(__file__))
args = [probe, "-dump"] + (["-o", "ignore_editlist=1"] if mode == "raw" else []) + extra + [path]
ours = subprocess.run(args, check=True, capture_output=True, text=True).stdout
ref = subprocess.run(["/usr/bin/python3", os.path.join(here, "qtdemux_packets.py"), path], check=True,
                     capture_output=True, text=True).stdout

time_base = {}
mine = {}
for line in ours.splitlines():
    m = re.match(r"stream(\d+): .* time_base=(\d+)/(\d+) ", line)
    if m:
        time_base[int(m.group(1))] = Fraction(int(m.group(2)), int(m.group(3)))
    if line.startswith("pkt "):
        f = dict(kv.split("=", 1) for kv in line.split()[1:])
        mine.setdefault(int(f["stream"]), []).append(f)
theirs = {}
for line in ref.splitlines():
    parts = line.split()
    f = dict(kv.split("=", 1) for kv in parts[1:])
    theirs.setdefault(int(parts[0]), []).append(f)


def fail(msg):
    print("FAIL %s: %s" % (os.path.basename(path), msg))
    sys.exit(1)


def to_tb(ns, tb):
    # qtdemux floors media time to nanoseconds; the nearest tick undoes it.
    return round(Fraction(int(ns), 10**9) / tb)


# Attached pictures have no track in qtdemux; compare the streams it has.
streams = sorted(s for s in mine if s in time_base)
if len(theirs) != len(streams):
    fail("%d tracks with packets here, %d in qtdemux" % (len(streams), len(theirs)))
for track, stream in enumerate(streams):
    a, b = mine[stream], theirs[track]
    tb = time_base[stream]
    if len(a) != len(b):
        if mode != "frag" or len(a) < len(b):
            fail("stream %d: %d packets, qtdemux %d" % (stream, len(a), len(b)))
        frames = subprocess.run(["mediainfo", "--Inform=Video;%FrameCount%", path], check=True,
                                capture_output=True, text=True).stdout.strip()
        if str(len(a)) != frames:
            fail("stream %d: %d packets, mediainfo %s frames" % (stream, len(a), frames))
    for i, (p, q) in enumerate(zip(a, b)):
        where = "stream %d packet %d" % (stream, i)
        if p["size"] != q["size"] or p["md5"] != q["md5"]:
            fail("%s: size %s md5 %s, qtdemux %s %s" % (where, p["size"], p["md5"], q["size"], q["md5"]))
        if p["key"] != q["key"]:
            fail("%s: key %s, qtdemux %s" % (where, p["key"], q["key"]))
        if q["pts"] == "none":
            continue
        pts, dts = int(p["pts"]), int(p["dts"])
        qpts, qdts = to_tb(q["pts"], tb), to_tb(q["dts"], tb) if q["dts"] != "none" else None
        if mode == "raw":
            want_pts, want_dts = qpts, qdts
        else:
            if q["running"] == "none":
                if p["discard"] != "1":
                    fail("%s: qtdemux clips it, here it is not marked for discarding" % where)
                continue
            want_pts = to_tb(q["running"], tb)
            want_dts = None if qdts is None else qdts - (qpts - want_pts)
        if pts != want_pts or (want_dts is not None and dts != want_dts):
            fail("%s: pts %d dts %d, qtdemux %s %s" % (where, pts, dts, want_pts, want_dts))
print("ok %s: %s" % (os.path.basename(path), ", ".join("%d:%d" % (s, len(mine[s])) for s in streams)))
