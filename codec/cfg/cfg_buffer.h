// Output buffers of the codec-configuration helpers: heap blocks from the
// core allocator, sized from the converted size and followed by
// PACKET_PADDING zero bytes, so they can become extradata or packet data
// as they are.
#pragma once

#include <cstdint>

// Allocates size + PACKET_PADDING zeroed bytes into *out; AVERR_NOMEM on
// failure, AVERR_INVALIDDATA when size cannot be padded within INT32_MAX.
[[nodiscard]] int cfg_buffer_alloc(uint8_t **out, int64_t size) noexcept;
