// Cover art that tags carry (ID3v2 APIC frames, FLAC PICTURE blocks):
// the codec of an image MIME type, the names of the picture types, and the
// attached-picture stream each picture becomes.
#pragma once

#include <cstdint>

#include "codec/codec_id.h"

struct AVFormatContext;

// CODEC_ID_NONE for an unknown type.
[[nodiscard]] AVCodecID fmt_image_codec_of_mime(const char *mime) noexcept;
// The name of picture type 0..20 ("Cover (front)" for 3), null otherwise.
[[nodiscard]] const char *fmt_picture_type_name(int32_t type) noexcept;
// A new video stream with the attached-picture disposition whose picture is
// a copy of data; "title" is the description when not empty, "comment"
// the type's name. 0 or AVERR_NOMEM.
[[nodiscard]] int fmt_add_attached_picture(AVFormatContext *s, AVCodecID id, const uint8_t *data, int32_t size,
                                           const char *description, int32_t type) noexcept;
