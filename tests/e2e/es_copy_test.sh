#!/usr/bin/env bash
# Stream copy among the elementary-stream formats, checked with independent
# readers: dav1d and aomdec decode the AV1 output, vpxdec the VP8/VP9
# output, GStreamer's aacparse and mediainfo read the AAC and LATM output,
# and copies into the same format are byte-identical to the encoders' files.
set -euo pipefail
. "$(dirname "$0")/common.sh"
need dav1d aomdec vpxdec mediainfo gst-launch-1.0 cmp
es="${VIDRAX_SOURCE_DIR:-$(dirname "$0")/../..}/tests/fixtures/es"
truth() { sed -n "s/^$1 .*\\b$2=\\([^ ]*\\).*/\\1/p" "$es/truth.txt"; }
copy() { "$bin" -hide_banner -loglevel error -nostdin -y -i "$@" || fail "vidrax -i $*"; }
gst_frames() {
  gst-launch-1.0 -v filesrc location="$1" ! aacparse ! fakesink silent=false 2>&1 | grep -c chain || true
}

# Probing names the format, and our demuxers count the frames the tools count.
for f in av1.ivf av1.obu vp8.ivf vp9.ivf h264.h264 hevc.hevc aac.aac; do
  want=${f#*.}
  [ "$want" = aac ] || [ "$want" = ivf ] || [ "$want" = obu ] || [ "$want" = h264 ] || want=hevc
  "$bin" -hide_banner -nostdin -y -i "$es/$f" -c copy -f framecrc "$tmp/crc" 2>"$tmp/log" || fail "$f: $(cat "$tmp/log")"
  grep -q "^Input #0, $want, " "$tmp/log" || fail "$f: probed as $(grep '^Input' "$tmp/log")"
  frames=$(grep -vc '^#' "$tmp/crc")
  [ "$frames" = "$(truth "$f" frames)" ] || fail "$f: $frames packets, the tools count $(truth "$f" frames)"
done

# Into the same format: byte for byte.
for f in av1.ivf vp8.ivf vp9.ivf h264.h264 hevc.hevc aac.aac; do
  copy "$es/$f" -c copy "$tmp/same.${f#*.}"
  cmp "$es/$f" "$tmp/same.${f#*.}" || fail "$f copied into its own format differs"
done

# AV1 between IVF and OBU: aomenc's two files of one encode are each
# other's copies, and both decoders take ours.
copy "$es/av1.ivf" -c copy "$tmp/av1.obu"
cmp "$es/av1.obu" "$tmp/av1.obu" || fail "ivf to obu differs from aomenc's OBU file"
copy "$es/av1.obu" -c copy "$tmp/av1.ivf"
cmp "$es/av1.ivf" "$tmp/av1.ivf" || fail "obu to ivf differs from aomenc's IVF file"
dav1d -i "$tmp/av1.obu" -o /dev/null --muxer null 2>&1 | grep -q "Decoded 10/10 frames" || fail "dav1d on our OBU"
aomdec --summary --rawvideo -o /dev/null "$tmp/av1.ivf" 2>&1 | grep -q "^10 decoded frames/10 showed" \
  || fail "aomdec on our IVF"
[ "$(mediainfo --Inform='Video;%FrameCount%' "$tmp/av1.ivf")" = 10 ] || fail "mediainfo frame count of our IVF"
for c in vp8 vp9; do
  copy "$es/$c.ivf" -c copy "$tmp/$c.ivf"
  vpxdec --summary -o /dev/null "$tmp/$c.ivf" 2>&1 | grep -q "^10 decoded frames/10 showed" || fail "vpxdec on our $c IVF"
done

# AAC: ADTS as it came, and LATM that GStreamer and mediainfo recognise.
[ "$(gst_frames "$tmp/same.aac")" = "$(truth aac.aac frames)" ] || fail "aacparse frames of our ADTS copy"
copy "$es/aac.aac" -c copy -smc-interval 1 "$tmp/every.latm"
[ "$(gst_frames "$tmp/every.latm")" = "$(truth aac.aac frames)" ] || fail "aacparse frames of our LATM"
copy "$es/aac.aac" -c copy "$tmp/aac.latm"
info=$(mediainfo --Inform='Audio;%Format% %Format_AdditionalFeatures% %SamplingRate% %Channels%' "$tmp/aac.latm")
[ "$info" = "AAC LC 44100 2" ] || fail "mediainfo reads our LATM as '$info'"
[ "$(mediainfo --Inform='General;%Format%' "$tmp/aac.latm")" = LATM ] || fail "mediainfo format of our LATM"
echo OK
