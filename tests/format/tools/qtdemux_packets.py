#!/usr/bin/python3
"""Lists the samples GStreamer's qtdemux reads from an MP4/MOV file, one
line per buffer in the order each track delivers them:

  <track> pts=<ns|none> dts=<ns|none> running=<ns|none> size=<bytes> key=<0|1> md5=<hex>

<track> counts the demuxer's source pads in the order they appear (video
and audio alike), "running" is the presentation time the segment maps the
buffer to (edit lists applied), the others are as qtdemux stamps them."""
import hashlib
import sys

import gi

gi.require_version("Gst", "1.0")
from gi.repository import GLib, Gst  # noqa: E402

Gst.init(None)
path = sys.argv[1]
pipeline = Gst.Pipeline.new("ref")
src = Gst.ElementFactory.make("filesrc")
src.set_property("location", path)
demux = Gst.ElementFactory.make("qtdemux")
pipeline.add(src)
pipeline.add(demux)
src.link(demux)
lines = {}
segments = {}
order = []


def on_sample(sink, track):
    sample = sink.emit("pull-sample")
    buf = sample.get_buffer()
    seg = sample.get_segment()
    ok, info = buf.map(Gst.MapFlags.READ)
    data = bytes(info.data)
    buf.unmap(info)

    def ns(v):
        return "none" if v == Gst.CLOCK_TIME_NONE else str(v)

    running = "none"
    if buf.pts != Gst.CLOCK_TIME_NONE:
        r = seg.to_running_time(Gst.Format.TIME, buf.pts)
        running = "none" if r == Gst.CLOCK_TIME_NONE else str(r)
    key = 0 if buf.has_flags(Gst.BufferFlags.DELTA_UNIT) else 1
    lines[track].append("%d pts=%s dts=%s running=%s size=%d key=%d md5=%s" % (
        track, ns(buf.pts), ns(buf.dts), running, len(data), key, hashlib.md5(data).hexdigest()))
    return Gst.FlowReturn.OK


def on_pad(element, pad):
    track = len(order)
    order.append(pad.get_name())
    lines[track] = []
    sink = Gst.ElementFactory.make("appsink")
    sink.set_property("emit-signals", True)
    sink.set_property("sync", False)
    sink.set_property("async", False)
    sink.connect("new-sample", on_sample, track)
    pipeline.add(sink)
    sink.sync_state_with_parent()
    pad.link(sink.get_static_pad("sink"))


demux.connect("pad-added", on_pad)
pipeline.set_state(Gst.State.PLAYING)
bus = pipeline.get_bus()
msg = bus.timed_pop_filtered(60 * Gst.SECOND, Gst.MessageType.EOS | Gst.MessageType.ERROR)
pipeline.set_state(Gst.State.NULL)
if msg is None or msg.type == Gst.MessageType.ERROR:
    sys.stderr.write("qtdemux failed on %s: %s\n" % (path, msg.parse_error()[0].message if msg else "timeout"))
    sys.exit(1)
for track in range(len(order)):
    for line in lines[track]:
        print(line)
