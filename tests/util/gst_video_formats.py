#!/usr/bin/python3
"""Dumps GStreamer's raw video format table, an independent description of
pixel layouts, for pixfmt_gst_test.

Output, one line per format and per requested size:
  format NAME FLAGS COMPONENTS PLANES depth shift pixel_stride plane poffset w_sub h_sub
  layout NAME WIDTHxHEIGHT SIZE strides offsets
where FLAGS is a comma-separated list (or "-") and the per-component fields
are comma-separated lists of four integers.

Usage: gst_video_formats.py [WIDTHxHEIGHT ...]
Exits with status 2 when the GStreamer bindings are missing.
"""
import sys

try:
    import gi
    gi.require_version("Gst", "1.0")
    gi.require_version("GstVideo", "1.0")
    from gi.repository import Gst, GstVideo
except (ImportError, ValueError) as err:
    print("GStreamer video bindings unavailable: %s" % err, file=sys.stderr)
    sys.exit(2)

FLAG_NAMES = ("YUV", "RGB", "GRAY", "ALPHA", "LE", "PALETTE", "COMPLEX", "UNPACK", "TILED")


def joined(values):
    return ",".join(str(int(v)) for v in list(values)[:4])


def main():
    Gst.init(None)
    sizes = []
    for arg in sys.argv[1:]:
        w, h = arg.split("x")
        sizes.append((int(w), int(h)))
    value = 2  # 0 is "unknown", 1 "encoded"
    misses = 0
    while misses < 8:
        try:
            fmt = GstVideo.VideoFormat(value)
            info = GstVideo.video_format_get_info(fmt)
        except (ValueError, TypeError):
            info = None
        value += 1
        if info is None or not info.name:
            misses += 1
            continue
        misses = 0
        flags = [n for n in FLAG_NAMES if int(info.flags) & int(getattr(GstVideo.VideoFormatFlags, n))]
        print("format %s %s %d %d %s %s %s %s %s %s %s" % (
            info.name, ",".join(flags) or "-", info.n_components, info.n_planes,
            joined(info.depth), joined(info.shift), joined(info.pixel_stride),
            joined(info.plane), joined(info.poffset), joined(info.w_sub), joined(info.h_sub)))
        for w, h in sizes:
            vi = GstVideo.VideoInfo()
            if not vi.set_format(fmt, w, h):
                continue
            print("layout %s %dx%d %d %s %s" % (info.name, w, h, vi.size, joined(vi.stride),
                                                joined(vi.offset)))


if __name__ == "__main__":
    main()
