// Codec descriptors: the static table that names and classifies every codec
// id (kind, names, properties, MIME types, profiles), sorted by id.
#pragma once

#include <cstdint>

#include "codec/codec_id.h"

// Descriptor properties (bit set).
constexpr uint32_t CODEC_PROP_INTRA_ONLY = 1u << 0;
constexpr uint32_t CODEC_PROP_LOSSY = 1u << 1;
constexpr uint32_t CODEC_PROP_LOSSLESS = 1u << 2;
constexpr uint32_t CODEC_PROP_REORDER = 1u << 3;  // output order may differ from coded order
constexpr uint32_t CODEC_PROP_BITMAP_SUB = 1u << 16;
constexpr uint32_t CODEC_PROP_TEXT_SUB = 1u << 17;

// Profile values shared by every codec.
constexpr int PROFILE_UNKNOWN = -99;
constexpr int PROFILE_RESERVED = -100;
constexpr int LEVEL_UNKNOWN = -99;

// One entry of a profile list; a list ends with value PROFILE_UNKNOWN.
struct AVProfile {
  int value;
  const char *name;
};

struct AVCodecDesc {
  AVCodecID id;
  AVMediaKind kind;
  const char *name;       // unique short name, what users type
  const char *long_name;  // human-readable description
  uint32_t props;         // CODEC_PROP_*
  const char *const *mime_types;  // null or null-terminated
  const AVProfile *profiles;      // null or ended by PROFILE_UNKNOWN
};

// Binary search by id; null when the id has no descriptor.
const AVCodecDesc *codec_desc_get(AVCodecID id) noexcept;
// Table order; null starts, null after the last.
const AVCodecDesc *codec_desc_next(const AVCodecDesc *prev) noexcept;
// Exact name match; null for a null name or no match.
const AVCodecDesc *codec_desc_by_name(const char *name) noexcept;
// Number of descriptors in the table.
int codec_desc_count() noexcept;

// Name of a profile value in the descriptor's list; null for
// PROFILE_UNKNOWN, a missing list or an unknown value.
const char *codec_id_profile_name(AVCodecID id, int profile) noexcept;
