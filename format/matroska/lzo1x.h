// LZO1X decompression (the format of LZO-compressed Matroska tracks).
#pragma once

#include <cstdint>

// Results of lzo1x_decompress besides 0 (complete).
constexpr int LZO_OUTPUT_FULL = 1;     // more room is needed; try again with a larger buffer
constexpr int LZO_INPUT_DEPLETED = -1; // the stream ended without its end marker
constexpr int LZO_INVALID_BACKREF = -2;

// Decompresses in[0..in_size) into out[0..out_cap); *out_size is the number
// of bytes written. Never reads or writes outside the given ranges.
[[nodiscard]] int lzo1x_decompress(const uint8_t *in, int32_t in_size, uint8_t *out, int32_t out_cap,
                                   int32_t *out_size) noexcept;
