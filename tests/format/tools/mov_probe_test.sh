#!/usr/bin/env bash
# MP4 and QuickTime files written by GStreamer's mp4mux and qtmux read the
# same as with GStreamer's own qtdemux (packets, sizes, payloads, key
# flags, timestamps with and without the edit lists), and copying their
# streams out gives back the bytes the encoders produced.
set -euo pipefail
probe=$1
vidrax=$2
here=$(cd "$(dirname "$0")" && pwd)
fixtures=$here/../../fixtures/es
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in gst-launch-1.0 mediainfo AtomicParsley; do
  command -v "$tool" >/dev/null || fail "$tool is required (packages gstreamer1.0-tools, mediainfo, atomicparsley)"
done
/usr/bin/python3 -c 'import gi; gi.require_version("Gst", "1.0")' || fail "python3-gi with GStreamer is required"
cd "$work"

# The fixture kit's ADTS stream says MPEG-2; mp4mux takes MPEG-4 AAC.
/usr/bin/python3 - "$fixtures/aac.aac" aac4.aac <<'PY'
import sys
d = bytearray(open(sys.argv[1], "rb").read())
i = 0
while i + 7 <= len(d):
    d[i + 1] &= ~0x08
    i += ((d[i + 3] & 3) << 11) | (d[i + 4] << 3) | (d[i + 5] >> 5)
open(sys.argv[2], "wb").write(d)
PY
video() {  # frames encoder-caps...
  echo "videotestsrc num-buffers=$1 pattern=ball ! video/x-raw,width=64,height=48,framerate=25/1 ! x264enc key-int-max=10 bframes=2"
}
gst() { gst-launch-1.0 -q $* >/dev/null || fail "gst-launch-1.0 $*"; }
gst "$(video 20) ! queue ! mp4mux name=m ! filesink location=av.mp4 filesrc location=aac4.aac ! aacparse ! audio/mpeg,stream-format=raw ! queue ! m."
gst "$(video 20) ! queue ! mp4mux faststart=true name=m ! filesink location=fast.mp4 filesrc location=aac4.aac ! aacparse ! audio/mpeg,stream-format=raw ! queue ! m."
gst "$(video 20) ! video/x-h264,stream-format=byte-stream ! filesink location=ref.h264"
gst "audiotestsrc num-buffers=10 samplesperbuffer=1152 ! audio/x-raw,rate=44100,channels=2 ! lamemp3enc ! mp4mux ! filesink location=mp3.mp4"
gst "audiotestsrc num-buffers=10 samplesperbuffer=960 ! audio/x-raw,rate=48000,channels=2 ! opusenc ! mp4mux ! filesink location=opus.mp4"
gst "$(video 10) ! queue ! qtmux name=m ! filesink location=pcm.mov audiotestsrc num-buffers=10 samplesperbuffer=1000 ! audio/x-raw,rate=8000,channels=1,format=S16LE ! queue ! m."
gst "audiotestsrc num-buffers=10 samplesperbuffer=1000 ! audio/x-raw,rate=8000,channels=1,format=S16LE ! filesink location=ref.raw"
gst "$(video 50) ! mp4mux fragment-duration=400 ! filesink location=frag.mp4"

compare() { /usr/bin/python3 "$here/mov_compare.py" "$probe" "$@" || fail "packets of $1 differ from qtdemux ($2)"; }
for f in av.mp4 fast.mp4 mp3.mp4 opus.mp4; do
  compare "$f" raw
  compare "$f" edit
done
compare frag.mp4 frag
# Without the rewrite the first edit only offsets the times: the same here.
compare av.mp4 edit -o advanced_editlist=0

# Probing: the demuxer and its score.
info=$("$probe" av.mp4)
grep -qx 'demuxer=mov,mp4,m4a,3gp,3g2,mj2' <<<"$info" || fail "av.mp4 not probed as mov"
grep -qx 'score=100' <<<"$info" || fail "av.mp4 probe score"
# B-frames: the edits make the first presentation time zero.
first=$("$probe" -dump av.mp4 | grep '^pkt stream=0' | head -n 1)
[[ $first == *" pts=0 "* ]] || fail "av.mp4 video does not start at pts 0: $first"

# Copying out: the encoders' own bytes come back.
"$vidrax" -hide_banner -loglevel error -y -i av.mp4 -map 0:v -c copy out.h264 || fail "copy to h264"
cmp -s out.h264 ref.h264 || fail "H.264 copied from MP4 differs from x264's byte stream"
# Through a pipe: a movie header first reads; media data first cannot.
cat fast.mp4 | "$vidrax" -hide_banner -loglevel error -i - -map 0:v -c copy -f h264 pipe.h264 \
  || fail "faststart file from a pipe"
cmp -s pipe.h264 ref.h264 || fail "H.264 copied from a piped faststart MP4 differs"
if cat av.mp4 | "$vidrax" -hide_banner -i - -c copy -f null - >pipe.log 2>&1; then
  fail "mdat before moov read from a pipe"
fi
grep -q "moov atom not found" pipe.log || fail "mdat before moov on a pipe: $(tail -n 2 pipe.log)"
"$vidrax" -hide_banner -loglevel error -y -i fast.mp4 -map 0:a -c copy out.aac || fail "copy to adts"
cmp -s out.aac aac4.aac || fail "AAC copied from MP4 differs from the ADTS input"
"$vidrax" -hide_banner -loglevel error -y -i pcm.mov -map 0:a -c copy -f s16le out.raw || fail "copy of PCM"
cmp -s out.raw ref.raw || fail "PCM copied from MOV differs from the samples written"
"$vidrax" -hide_banner -loglevel error -i frag.mp4 -c copy -f null - || fail "fragmented file to null"

# iTunes tags written by AtomicParsley read as AtomicParsley and mediainfo
# read them; the cover comes out as an attached picture with its bytes.
/usr/bin/python3 - cover.png <<'PY'
import struct, sys, zlib
def chunk(t, d):
    return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xFFFFFFFF)
raw = b"".join(b"\0" + bytes([x * 16 % 256, x * 8 % 256, x * 4 % 256]) * 8 for x in range(8))
open(sys.argv[1], "wb").write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 8, 8, 8, 2, 0, 0, 0))
                              + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))
PY
cp mp3.mp4 tag.m4a
AtomicParsley tag.m4a --title "Tëst Title" --artist "An Artist" --album "Some Album" --tracknum 3/12 --disk 1/2 \
  --genre Jazz --comment "a comment" --year 2024 --compilation true --artwork cover.png --overWrite >/dev/null \
  || fail "AtomicParsley could not tag"
"$vidrax" -hide_banner -i tag.m4a 2>&1 | sed -n 's/^    \([a-z_]*\) *: \(.*\)$/\1=\2/p' >ours.txt || true
AtomicParsley tag.m4a -t >ap.txt
/usr/bin/python3 - ours.txt ap.txt <<'PY' || fail "tags differ from AtomicParsley"
import re, sys
ours = dict(l.rstrip("\n").split("=", 1) for l in open(sys.argv[1], encoding="utf-8"))
keys = {"©nam": "title", "©ART": "artist", "©alb": "album", "trkn": "track", "disk": "disc", "gnre": "genre",
        "©cmt": "comment", "©day": "date", "cpil": "compilation"}
seen = 0
for line in open(sys.argv[2], encoding="utf-8-sig"):
    m = re.match(r'Atom "(.{4})" contains: (.*)', line.rstrip("\n"))
    if not m or m.group(1) not in keys:
        continue
    value = re.sub(r"^(\d+) of (\d+)$", r"\1/\2", m.group(2)).replace("true", "1")
    key = keys[m.group(1)]
    if ours.get(key) != value:
        sys.exit("%s: %r here, AtomicParsley %r" % (key, ours.get(key), value))
    seen += 1
if seen != len(keys):
    sys.exit("AtomicParsley listed %d of the tags" % seen)
PY
mi=$(mediainfo --Inform="General;%Title%|%Performer%|%Album%|%Genre%|%Comment%|%Recorded_Date%" tag.m4a)
[ "$mi" = "Tëst Title|An Artist|Some Album|Jazz|a comment|2024" ] || fail "mediainfo reads other tags: $mi"
cover=$(md5sum <cover.png | cut -d' ' -f1)
"$probe" -dump tag.m4a | grep -q "^pkt stream=1 .* md5=$cover\$" || fail "the cover is not an attached picture with its bytes"
echo "all MP4/MOV reading checks passed"
