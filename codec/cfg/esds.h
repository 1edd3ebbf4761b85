// The MPEG-4 elementary stream descriptor (ISO/IEC 14496-1 7.2.6.5) as
// stored in an MP4 "esds" box and in MPEG-TS object descriptors: the
// ES_Descriptor with its DecoderConfigDescriptor and decoder-specific
// information, and the object type indications that name codecs.
#pragma once

#include <cstdint>

#include "codec/codec_id.h"

constexpr int ESDS_TAG_ES = 0x03;
constexpr int ESDS_TAG_DECODER_CONFIG = 0x04;
constexpr int ESDS_TAG_DECODER_SPECIFIC = 0x05;
constexpr int ESDS_TAG_SL_CONFIG = 0x06;

struct EsDescriptor {
  int32_t es_id;
  int32_t object_type;  // objectTypeIndication
  int32_t stream_type;  // 4 visual, 5 audio
  int32_t buffer_size;  // bufferSizeDB
  uint32_t max_bitrate;
  uint32_t avg_bitrate;
  const uint8_t *specific;  // decoder-specific information, inside the input
  int32_t specific_size;
};

// Reads a descriptor tag and its expandable size; the bytes used, or
// AVERR_INVALIDDATA when the size runs past size or is longer than 4 bytes.
[[nodiscard]] int esds_read_tag(const uint8_t *p, int size, int *tag, int *length) noexcept;

// Reads an ES_Descriptor (or a bare DecoderConfigDescriptor) at data.
// Every nested length is checked against the bytes of its parent.
[[nodiscard]] int esds_read(const uint8_t *data, int size, EsDescriptor *es) noexcept;

// Writes an ES_Descriptor with its DecoderConfigDescriptor, decoder-specific
// information (when es->specific_size > 0) and an SLConfigDescriptor
// (predefined 2) into a new padded buffer.
[[nodiscard]] int esds_write(const EsDescriptor *es, uint8_t **out, int *out_size) noexcept;

// objectTypeIndication to codec and back (CODEC_ID_NONE / 0 when unknown).
[[nodiscard]] AVCodecID esds_codec_of_object_type(int32_t object_type) noexcept;
[[nodiscard]] int32_t esds_object_type_of_codec(AVCodecID id) noexcept;
