// Stream parameters: the plain record that carries a stream's codec
// parameters between the container layer, the codec layer and the front end.
#pragma once

#include <cstdint>

#include "codec/codec_id.h"
#include "util/channel_layout.h"
#include "util/colorspace.h"
#include "util/rational.h"

// Field order of interlaced video (also the codec context's field_order).
enum AVFieldOrder : int32_t {
  FIELD_ORDER_UNKNOWN = 0,
  FIELD_ORDER_PROGRESSIVE = 1,
  FIELD_ORDER_TT = 2,  // top coded first, top displayed first
  FIELD_ORDER_BB = 3,  // bottom coded first, bottom displayed first
  FIELD_ORDER_TB = 4,  // top coded first, bottom displayed first
  FIELD_ORDER_BT = 5,  // bottom coded first, top displayed first
};

struct AVCodecContext;

struct AVCodecParams {
  AVMediaKind kind;
  AVCodecID codec_id;
  uint32_t codec_tag;
  uint8_t *extradata;  // owned, followed by PACKET_PADDING zero bytes
  int32_t extradata_size;
  int32_t format;  // AVPixFmt for video, AVSampleFmt for audio, -1 unknown
  int64_t bit_rate;
  int32_t bits_per_coded_sample;
  int32_t bits_per_raw_sample;
  int32_t profile;
  int32_t level;
  int32_t width;
  int32_t height;
  AVFraction sample_aspect_ratio;
  AVFieldOrder field_order;
  AVColorRange color_range;
  AVColorPrimaries color_primaries;
  AVColorTransfer color_trc;
  AVColorSpace color_space;
  AVChromaLocation chroma_location;
  int32_t video_delay;  // reorder depth
  uint64_t channel_mask;  // legacy, kept in step with ch_layout
  int32_t channels;       // legacy, kept in step with ch_layout
  int32_t sample_rate;
  int32_t block_align;
  int32_t frame_size;
  int32_t initial_padding;   // samples dropped at the start
  int32_t trailing_padding;  // samples dropped at the end
  int32_t seek_preroll;      // samples to decode and discard after a seek
  AVSpeakerLayout ch_layout;
};

// A reset record; null when memory runs out.
[[nodiscard]] AVCodecParams *codec_params_alloc() noexcept;
// Frees extradata and layout, then the record; nulls *params (null accepted).
void codec_params_free(AVCodecParams **params) noexcept;
// Releases what the record owns and resets every field.
void codec_params_reset(AVCodecParams *params) noexcept;
// dst gets its own copies of extradata and layout.
[[nodiscard]] int codec_params_copy(AVCodecParams *dst, const AVCodecParams *src) noexcept;
[[nodiscard]] int codec_params_from_context(AVCodecParams *params, const AVCodecContext *ctx) noexcept;
[[nodiscard]] int codec_params_to_context(AVCodecContext *ctx, const AVCodecParams *params) noexcept;
