// Helpers shared by the elementary-stream formats (ivf, obu, adts, latm,
// the Annex B video formats).
#pragma once

#include <cstdint>

#include "format/format.h"

// Little-endian four-character code, as IVF and RIFF store them.
constexpr uint32_t es_fourcc(char a, char b, char c, char d) noexcept {
  return static_cast<uint32_t>(static_cast<uint8_t>(a)) | static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24;
}

// Appends exactly size bytes of io to pkt (allocating a new packet when it
// has no data), growing it only as the bytes arrive so that a size read
// from the stream cannot make it allocate more than the stream holds.
// AVERR_EOF when the stream ended before the first byte, AVERR_INVALIDDATA
// when it ended inside; pkt is unreferenced on failure.
[[nodiscard]] int es_append_from_io(AVIOContext *io, AVPacket *pkt, int64_t size) noexcept;
