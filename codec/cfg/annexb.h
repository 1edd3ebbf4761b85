// H.264/HEVC NAL unit framing: Annex B byte streams (start codes) and the
// length-prefixed form of ISO/IEC 14496-15, with conversion both ways.
#pragma once

#include <cstdint>

// Walks the NAL units of an Annex B buffer.
struct AnnexbCursor {
  const uint8_t *pos;
  const uint8_t *end;
};

inline void annexb_cursor_init(AnnexbCursor *c, const uint8_t *data, int size) noexcept {
  c->pos = data;
  c->end = data + (size > 0 ? size : 0);
}

// The next NAL unit without its start code and without the zero bytes that
// trail it (they belong to the next start code); false at the end. Bytes
// before the first start code are skipped.
bool annexb_next_nal(AnnexbCursor *c, const uint8_t **nal, int *nal_size) noexcept;

// True when data begins with 00 00 01 or 00 00 00 01.
[[nodiscard]] bool annexb_has_start_code(const uint8_t *data, int size) noexcept;

// Annex B to length-prefixed with length_size (1, 2 or 4) bytes per unit.
// A unit too long for the prefix is AVERR_INVALIDDATA.
[[nodiscard]] int annexb_to_length_prefixed(const uint8_t *in, int in_size, int length_size, uint8_t **out,
                                            int *out_size) noexcept;
// Length-prefixed (length_size 1..4) to Annex B with 4-byte start codes. A
// length past the bytes left is AVERR_INVALIDDATA.
[[nodiscard]] int length_prefixed_to_annexb(const uint8_t *in, int in_size, int length_size, uint8_t **out,
                                            int *out_size) noexcept;

// Removes emulation-prevention bytes (00 00 03 -> 00 00) from at most
// out_capacity bytes of RBSP; returns the bytes written.
int nal_unescape(const uint8_t *in, int in_size, uint8_t *out, int out_capacity) noexcept;
