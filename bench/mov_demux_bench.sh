#!/bin/bash
# MP4 demuxing speed: a file of 2 million small samples (written here),
# opened, read through and sought 1000 times by vidrax's demuxer (through
# the probe tool); the same file opened and read through by GStreamer's
# qtdemux in the same run, for the ratios. Prints times, peak memory and
# MB/s. Not part of the test run.
# Usage: mov_demux_bench.sh PATH_TO_PROBE [SAMPLES]
set -eu
PROBE=$1
SAMPLES=${2:-2000000}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/vidrax_mov_bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
/usr/bin/python3 - "$WORK/big.mp4" "$SAMPLES" <<'PY'
import struct, sys
path, n = sys.argv[1], int(sys.argv[2])
def box(t, *parts):
    p = b"".join(parts)
    return struct.pack(">I", 8 + len(p)) + t + p
def full(t, body, v=0):
    return box(t, bytes([v, 0, 0, 0]) + body)
per_chunk, size = 1000, 24
chunks = (n + per_chunk - 1) // per_chunk
ftyp = box(b"ftyp", b"isom\0\0\2\0isomiso2mp41")
payload = bytes(range(size))
mdat_start = len(ftyp) + 16
mdat_hdr = struct.pack(">I", 1) + b"mdat" + struct.pack(">Q", 16 + n * size)
esds = full(b"esds", bytes([3, 25, 0, 1, 0, 4, 17, 0x40, 0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 2, 0x11, 0x90, 6, 1, 2]))
entry = box(b"mp4a", b"\0" * 6 + struct.pack(">H", 1) + b"\0" * 8 + struct.pack(">HHHHI", 2, 16, 0, 0, 48000 << 16), esds)
stbl = box(b"stbl",
           full(b"stsd", struct.pack(">I", 1) + entry),
           full(b"stts", struct.pack(">III", 1, n, 1024)),
           full(b"stsc", struct.pack(">IIII", 1, 1, per_chunk, 1)),
           full(b"stsz", struct.pack(">II", 0, n) + struct.pack(">I", size) * n),
           full(b"stco", struct.pack(">I", chunks) + b"".join(struct.pack(">I", mdat_start + i * per_chunk * size) for i in range(chunks))))
hdlr = full(b"hdlr", b"\0" * 4 + b"soun" + b"\0" * 13)
mdhd = full(b"mdhd", b"\0" * 8 + struct.pack(">II", 48000, n * 1024) + b"\x55\xc4\0\0")
tkhd = full(b"tkhd", b"\0" * 8 + struct.pack(">I", 1) + b"\0" * 68)
tkhd = tkhd[:11] + b"\1" + tkhd[12:]
mvhd = full(b"mvhd", b"\0" * 8 + struct.pack(">II", 48000, n * 1024) + b"\0" * 80)
moov = box(b"moov", mvhd, box(b"trak", tkhd, box(b"mdia", mdhd, hdlr, box(b"minf", stbl))))
with open(path, "wb") as f:
    f.write(ftyp + mdat_hdr)
    f.write(payload * n)
    f.write(moov)
PY
cat "$WORK/big.mp4" >/dev/null  # warm the page cache
size=$(stat -c %s "$WORK/big.mp4")
measure() {  # label command...: prints "label seconds peak_kib"
  local label=$1
  shift
  /usr/bin/time -f "$label %e %M" "$@" >/dev/null 2>"$WORK/time" || { cat "$WORK/time" >&2; exit 1; }
  tail -n 1 "$WORK/time"
}
{
  measure open "$PROBE" "$WORK/big.mp4"
  measure read "$PROBE" -packets "$WORK/big.mp4"
  measure seeks "$PROBE" -seeks 1000 "$WORK/big.mp4"
  measure gst_read gst-launch-1.0 -q filesrc location="$WORK/big.mp4" ! qtdemux ! fakesink
} >"$WORK/results"
awk -v sz="$size" -v n="$SAMPLES" '
  { t[$1] = $2; m[$1] = $3 }
  END {
    mb = sz / 1048576
    printf "file: %.1f MiB, %d samples\n", mb, n
    printf "vidrax open:        %7.3f s  peak %7.1f MiB\n", t["open"], m["open"] / 1024
    printf "vidrax open+read:   %7.3f s  peak %7.1f MiB  %8.1f MiB/s\n", t["read"], m["read"] / 1024, mb / t["read"]
    printf "vidrax open+1000 seeks: %7.3f s\n", t["seeks"]
    printf "qtdemux open+read:  %7.3f s  peak %7.1f MiB  %8.1f MiB/s\n", t["gst_read"], m["gst_read"] / 1024, mb / t["gst_read"]
    printf "ratio vidrax/qtdemux (open+read time): %.2f\n", t["read"] / t["gst_read"]
    printf "ratio vidrax/qtdemux (peak memory):    %.2f\n", m["read"] / m["gst_read"]
  }' "$WORK/results"
