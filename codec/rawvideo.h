// Uncompressed pictures in packets: the "rawvideo" decoder and encoder, and
// the four-character code tables that map container tags and bit depths to
// pixel formats (shared with the container layer).
#pragma once

#include <cstdint>

#include "codec/codec.h"
#include "util/pixfmt.h"

extern const AVCodec rawvideo_decoder;
extern const AVCodec rawvideo_encoder;

// A tag from its four characters, lowest byte first.
constexpr uint32_t raw_tag(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return uint32_t(a) | uint32_t(b) << 8 | uint32_t(c) << 16 | uint32_t(d) << 24;
}

struct RawPixelTag {
  AVPixFmt pix_fmt;
  uint32_t tag;
};

// Which table: the raw four-character codes, the AVI bit-depth codes or the
// QuickTime bit-depth codes (tag = bits per coded sample for the last two).
enum RawTagTable : int32_t {
  RAW_TAGS_FOURCC = 0,
  RAW_TAGS_AVI = 1,
  RAW_TAGS_QUICKTIME = 2,
};

// The table, ended by an entry with PIXFMT_NONE.
const RawPixelTag *raw_tag_table(RawTagTable table) noexcept;
// The first entry's format for tag, PIXFMT_NONE when none.
AVPixFmt raw_pixfmt_of_tag(RawTagTable table, uint32_t tag) noexcept;
// The first four-character code for a format, 0 when it has none.
uint32_t raw_tag_of_pixfmt(AVPixFmt fmt) noexcept;
