/*
 * Turns a 64-bit size into a checked, zeroed allocation owned by the caller; a size of zero still
 * yields the padding.
 */
#include "codec/cfg/cfg_buffer.h"

#include <cstddef>

#include "util/error.h"
#include "util/mem.h"
#include "util/packet.h"

int cfg_buffer_alloc(uint8_t **out, int64_t size) noexcept {
  *out = nullptr;
  if (size < 0 || size > INT32_MAX - PACKET_PADDING) return AVERR_INVALIDDATA;
  *out = static_cast<uint8_t *>(mem_alloc_zeroed(static_cast<size_t>(size + PACKET_PADDING)));
  return *out ? 0 : AVERR_NOMEM;
}
