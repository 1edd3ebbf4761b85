#!/bin/sh
# Makes the fixtures of the Annex B conversion filter tests in directory $1:
#   h264/ref.annexb    the encoder's own byte stream (x264 through GStreamer)
#   h264/codec_data    the avcC record mkvmerge wrote, as hex
#   h264/pkt/NNNNN.bin the length-prefixed packets of the Matroska file
#   hevc/...           the same for an x265 stream (hvcC record)
# Exit status 77 when a tool is missing.
set -eu
out=$1
for tool in gst-launch-1.0 mkvmerge x265; do
  command -v "$tool" >/dev/null 2>&1 || { echo "missing $tool" >&2; exit 77; }
done
gst-inspect-1.0 x264enc >/dev/null 2>&1 || { echo "missing x264enc" >&2; exit 77; }
gst-inspect-1.0 matroskademux >/dev/null 2>&1 || { echo "missing matroskademux" >&2; exit 77; }

# Packets of the first video track of a Matroska file, one file each, and
# the codec configuration record from the demuxer's caps.
demux() {
  mkdir -p "$2/pkt"
  gst-launch-1.0 -v filesrc location="$1" ! matroskademux ! "$3" ! multifilesink location="$2/pkt/%05d.bin" \
    >"$2/gst.log" 2>&1
  grep -o 'codec_data=(buffer)[0-9a-f]*' "$2/gst.log" | head -n 1 | sed 's/.*)//' >"$2/codec_data"
  test -s "$2/codec_data"
}

mkdir -p "$out/h264" "$out/hevc"
# No access unit delimiters (Matroska drops them) so that the encoder's
# stream is what the filter must rebuild byte for byte.
gst-launch-1.0 -q videotestsrc num-buffers=36 pattern=ball \
  ! video/x-raw,width=176,height=144,framerate=25/1 \
  ! x264enc key-int-max=12 bframes=2 aud=false \
  ! video/x-h264,stream-format=byte-stream,alignment=au ! filesink location="$out/h264/ref.annexb"
mkvmerge -q -o "$out/h264/stream.mkv" "$out/h264/ref.annexb"
demux "$out/h264/stream.mkv" "$out/h264" video/x-h264

gst-launch-1.0 -q videotestsrc num-buffers=24 pattern=ball \
  ! video/x-raw,width=176,height=144,framerate=25/1,format=I420 ! filesink location="$out/hevc/in.yuv"
x265 --input "$out/hevc/in.yuv" --input-res 176x144 --fps 25 --keyint 8 --preset ultrafast \
  -o "$out/hevc/ref.annexb" >/dev/null 2>&1
mkvmerge -q -o "$out/hevc/stream.mkv" "$out/hevc/ref.annexb"
demux "$out/hevc/stream.mkv" "$out/hevc" video/x-h265
