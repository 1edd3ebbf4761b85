// NAL unit splitting for H.264 and HEVC: cuts a packet (Annex B start codes
// or length-prefixed units) into NAL units, removes the emulation-prevention
// bytes, finds each payload's exact bit length and decodes the NAL header.
#pragma once

#include <cstdint>

#include "codec/bitreader.h"
#include "codec/codec_id.h"

struct AVDataRef;

// Padding kept after the RBSP buffer's bytes when the caller does not ask
// for the small one (decoders may read far past a unit's end).
constexpr int NAL_RBSP_LARGE_PADDING = 262144;

struct NalUnit {
  const uint8_t *data;  // unescaped payload (into the RBSP buffer, or the packet itself)
  int32_t size;
  const uint8_t *raw_data;  // escaped bytes in the packet
  int32_t raw_size;         // bytes of the packet consumed
  int32_t size_bits;        // payload without the trailing stop bit
  BitReader bits;           // over the payload, positioned after the header
  int32_t type;
  int32_t ref_idc;      // H.264
  int32_t temporal_id;  // HEVC
  int32_t nuh_layer_id;  // HEVC
  // Positions, in the unescaped data, of the bytes removed after them.
  int32_t skipped_bytes;
  int32_t skipped_bytes_capacity;
  int32_t *skipped_bytes_pos;
};

// One buffer shared by every unit of a packet; each unit's bytes are
// followed by PACKET_PADDING zero bytes.
struct RbspBuffer {
  uint8_t *rbsp_buffer;
  AVDataRef *rbsp_buffer_ref;  // set when decoded frames may keep the buffer alive
  int32_t rbsp_buffer_alloc_size;
  int32_t rbsp_buffer_size;  // bytes used
};

struct NalPacket {
  NalUnit *nals;  // records past nb_nals are kept for reuse
  RbspBuffer rbsp;
  int32_t nb_nals;
  int32_t nals_allocated;
};

// Cuts buf into units; pkt then holds them in order. nal_length_size (1..4)
// matters with is_nalff only. small_padding lets units without escapes point
// into buf (which must then carry PACKET_PADDING readable bytes).
[[nodiscard]] int nal_split_packet(NalPacket *pkt, const uint8_t *buf, int length, void *log_ctx, int is_nalff,
                                   int nal_length_size, AVCodecID codec_id, int small_padding,
                                   int use_ref) noexcept;
// Unescapes src into the buffer's unused end, stopping at a start code.
// Returns the bytes of src consumed, or AVERR_NOMEM.
[[nodiscard]] int nal_extract_rbsp(const uint8_t *src, int length, RbspBuffer *rbsp, NalUnit *nal,
                                   int small_padding) noexcept;
void nal_packet_free(NalPacket *pkt) noexcept;

// Gives the buffer room for size bytes and their padding (reusing it when
// large enough and writable) and restarts its used count. AVERR_NOMEM.
[[nodiscard]] int nal_rbsp_prepare(RbspBuffer *rbsp, int64_t size, int use_ref) noexcept;
// The unit's payload length in bits without the stop bit (and without
// trailing zero bytes when asked); 0 or an error for a unit to skip.
[[nodiscard]] int nal_payload_bits(const NalUnit *nal, int skip_trailing_zeros, AVCodecID codec_id) noexcept;

// Position of the first 00 00 01 in buf[from, limit), or -1.
[[nodiscard]] int nal_find_start_code(const uint8_t *buf, int from, int limit) noexcept;

// Names for the debug log; never null.
const char *nal_h264_type_name(int type) noexcept;
const char *nal_hevc_type_name(int type) noexcept;
