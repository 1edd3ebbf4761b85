// Vorbis comments (vendor string and "KEY=value" fields), as FLAC and the
// Ogg mappings of Vorbis, Opus and FLAC carry them; and FLAC PICTURE
// blocks, which Ogg streams embed in a comment.
#pragma once

#include <cstdint>

struct AVFormatContext;
struct AVStrDict;

// Adds each field of the comment block buf to *meta (keys as written).
// A "METADATA_BLOCK_PICTURE" field becomes an attached picture of s; a
// "WAVEFORMATEXTENSIBLE_CHANNEL_MASK" sets *channel_mask (when not null).
// 0, AVERR_INVALIDDATA for a block whose lengths run past its end (fields
// before the damage are kept), or AVERR_NOMEM.
[[nodiscard]] int vorbis_comment_parse(AVFormatContext *s, AVStrDict **meta, const uint8_t *buf, int size,
                                       uint64_t *channel_mask) noexcept;
// Reads a FLAC PICTURE block body into an attached-picture stream of s.
[[nodiscard]] int flac_picture_parse(AVFormatContext *s, const uint8_t *buf, int size) noexcept;
