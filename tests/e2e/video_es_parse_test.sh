#!/usr/bin/env bash
# The h264 and hevc parsers seen from the command line: the access units
# that a stream copy writes are the encoders' own (x264 through GStreamer,
# x265), in number and, for H.264, in size; the copy is byte-identical;
# mediainfo counts the same frames in the copy.
set -euo pipefail
. "$(dirname "$0")/common.sh"
need mediainfo cmp awk
fx="${VIDRAX_SOURCE_DIR:-$(dirname "$0")/../..}/tests/fixtures/video_es"
for f in h264_bframes.h264 h264_interlaced.h264 h264_slices.h264 hevc_opengop.hevc hevc_slices.hevc; do
  name=${f%.*}
  "$bin" -hide_banner -nostdin -y -i "$fx/$f" -c copy -f framecrc "$tmp/crc" 2>"$tmp/log" || fail "$f: $(cat "$tmp/log")"
  # framecrc lines: stream, dts, pts, duration, size, hash
  grep -v '^#' "$tmp/crc" | awk -F', *' '{ print $5 }' >"$tmp/sizes"
  awk '{ print $4 }' "$fx/$name.truth" >"$tmp/want"
  [ "$(wc -l <"$tmp/sizes")" = "$(wc -l <"$tmp/want")" ] \
    || fail "$f: $(wc -l <"$tmp/sizes") packets, the encoder wrote $(wc -l <"$tmp/want") frames"
  if [ "${f##*.}" = h264 ]; then
    cmp -s "$tmp/sizes" "$tmp/want" || fail "$f: packet sizes differ from the encoder's: $(diff "$tmp/sizes" "$tmp/want" | head -5)"
  fi
  "$bin" -hide_banner -loglevel error -nostdin -y -i "$fx/$f" -c copy "$tmp/copy.${f##*.}" || fail "$f: copy"
  cmp "$fx/$f" "$tmp/copy.${f##*.}" || fail "$f: the copy differs"
  if [ "${f##*.}" = h264 ]; then
    [ "$(mediainfo --Inform='Video;%FrameCount%' "$tmp/copy.h264")" = "$(cat "$fx/$name.frames")" ] \
      || fail "$f: mediainfo frame count of the copy"
  fi
done
echo OK
