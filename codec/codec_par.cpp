// Stream parameter records and their exchange with codec contexts.
#include "codec/codec_par.h"

#include <cstring>

#include "codec/codec.h"
#include "util/channel_layout.h"
#include "util/error.h"
#include "util/mem.h"
#include "util/packet.h"

namespace {

// Expects a record that owns nothing: the memset drops the extradata and layout pointers without
// freeing them, so a used record has to go through codec_params_reset. The assignments that follow
// give the unknown state explicitly, as zeroed memory is not enough for a field like format, where
// -1 means unknown.
void set_defaults(AVCodecParams *par) noexcept {
  memset(par, 0, sizeof *par);
  par->kind = MEDIA_KIND_UNKNOWN;
  par->codec_id = CODEC_ID_NONE;
  par->format = -1;
  par->profile = PROFILE_UNKNOWN;
  par->level = LEVEL_UNKNOWN;
  par->field_order = FIELD_ORDER_UNKNOWN;
  par->color_range = COLOR_RANGE_UNSPECIFIED;
  par->color_primaries = COLOR_PRI_UNSPECIFIED;
  par->color_trc = COLOR_TRC_UNSPECIFIED;
  par->color_space = COLOR_SPC_UNSPECIFIED;
  par->chroma_location = CHROMA_LOC_UNSPECIFIED;
  // A numerator of 0 means that no aspect ratio is known; the 1 keeps the denominator from being
  // zero.
  par->sample_aspect_ratio = AVFraction{0, 1};
}

// A padded private copy of extradata; *dst must be free.
int copy_extradata(uint8_t **dst, int *dst_size, const uint8_t *src, int size) noexcept {
  *dst = nullptr;
  *dst_size = 0;
  // Missing or empty extradata counts as success, with *dst null and *dst_size 0.
  if (!src || size <= 0) return 0;
  // The padding is allocated and zeroed but not counted: 40 bytes of extradata take 40 +
  // PACKET_PADDING bytes of memory, while *dst_size is 40.
  auto *copy = static_cast<uint8_t *>(mem_alloc(static_cast<size_t>(size) + PACKET_PADDING));
  if (!copy) return AVERR_NOMEM;
  memcpy(copy, src, static_cast<size_t>(size));
  memset(copy + size, 0, PACKET_PADDING);
  *dst = copy;
  *dst_size = size;
  return 0;
}

// A zero mask or count says nothing and so cannot contradict. Against a layout with mask 0x3 and 2
// channels, count 2 with mask 0 agrees, while count 6 or mask 0x4 does not. A non-zero mask also
// contradicts a layout that is not in bitmask order.
bool legacy_contradicts(uint64_t mask, int count, const AVSpeakerLayout *layout) noexcept {
  return (count && count != layout->count) ||
         (mask && (layout->order != AV_CHANNEL_ORDER_BITMASK || layout->u.mask != mask));
}

// dst = the layout the legacy fields describe when they disagree with src,
// else a copy of src.
int resolve_layout(AVSpeakerLayout *dst, const AVSpeakerLayout *src, uint64_t mask, int count) noexcept {
  // dst gives up its old layout before src is read, so the two must not be the same object.
  speaker_layout_release(dst);
  if (!legacy_contradicts(mask, count, src)) return speaker_layout_copy(dst, src);
  // With both legacy fields set the mask wins, since it names the speakers and implies their
  // number; a bare count can only give an unspecified order.
  if (mask) return speaker_layout_from_mask(dst, mask);
  dst->order = AV_CHANNEL_ORDER_UNSPEC;
  dst->count = count;
  return 0;
}

}  // namespace

AVCodecParams *codec_params_alloc() noexcept {
  auto *par = static_cast<AVCodecParams *>(mem_alloc(sizeof(AVCodecParams)));
  if (par) set_defaults(par);
  return par;
}

void codec_params_reset(AVCodecParams *par) noexcept {
  if (!par) return;
  mem_free(par->extradata);
  speaker_layout_release(&par->ch_layout);
  // Clears the pointers just freed, so a second reset finds nothing to release.
  set_defaults(par);
}

void codec_params_free(AVCodecParams **par) noexcept {
  if (!par || !*par) return;
  codec_params_reset(*par);
  mem_free(*par);
  *par = nullptr;
}

int codec_params_copy(AVCodecParams *dst, const AVCodecParams *src) noexcept {
  if (!dst || !src) return AVERR_INVAL;
  // A self-copy would otherwise reset the record and lose the data it is meant to copy.
  if (dst == src) return 0;
  codec_params_reset(dst);
  // Brings over the scalar fields, but also src's extradata pointer and layout. Both are cleared
  // before a step that can fail, so an early return never leaves dst holding, and later freeing,
  // memory that src owns.
  memcpy(dst, src, sizeof *dst);
  dst->extradata = nullptr;
  dst->extradata_size = 0;
  memset(&dst->ch_layout, 0, sizeof dst->ch_layout);
  int ret = copy_extradata(&dst->extradata, &dst->extradata_size, src->extradata, src->extradata_size);
  if (ret < 0) return ret;
  return speaker_layout_copy(&dst->ch_layout, &src->ch_layout);
}

int codec_params_from_context(AVCodecParams *par, const AVCodecContext *ctx) noexcept {
  if (!par || !ctx) return AVERR_INVAL;
  // Fields that the switch does not set for this kind stay at their defaults: an audio record
  // keeps width 0 and an unknown field order.
  codec_params_reset(par);
  par->kind = ctx->kind;
  par->codec_id = ctx->codec_id;
  par->codec_tag = ctx->codec_tag;
  par->bit_rate = ctx->bit_rate;
  par->bits_per_coded_sample = ctx->bits_per_coded_sample;
  par->bits_per_raw_sample = ctx->bits_per_raw_sample;
  par->profile = ctx->profile;
  par->level = ctx->level;
  switch (ctx->kind) {
    case MEDIA_KIND_VIDEO:
      par->format = ctx->pix_fmt;
      par->width = ctx->width;
      par->height = ctx->height;
      par->field_order = ctx->field_order;
      par->color_range = ctx->color_range;
      par->color_primaries = ctx->color_primaries;
      par->color_trc = ctx->color_trc;
      par->color_space = ctx->colorspace;
      par->chroma_location = ctx->chroma_sample_location;
      par->sample_aspect_ratio = ctx->sample_aspect_ratio;
      par->video_delay = ctx->has_b_frames;
      break;
    case MEDIA_KIND_AUDIO: {
      par->format = ctx->sample_fmt;
      // With a 2-channel ch_layout, channels at 6 and no mask, the record gets an unspecified
      // 6-channel layout.
      int ret = resolve_layout(&par->ch_layout, &ctx->ch_layout, ctx->channel_layout, ctx->channels);
      if (ret < 0) return ret;
      // Both legacy fields are derived from the resolved layout, not copied from the context,
      // which keeps all three in step.
      par->channel_mask = par->ch_layout.order == AV_CHANNEL_ORDER_BITMASK ? par->ch_layout.u.mask : 0;
      par->channels = par->ch_layout.count;
      par->sample_rate = ctx->sample_rate;
      par->block_align = ctx->block_align;
      par->frame_size = ctx->frame_size;
      par->initial_padding = ctx->initial_padding;
      par->trailing_padding = ctx->trailing_padding;
      par->seek_preroll = ctx->seek_preroll;
      break;
    }
    case MEDIA_KIND_SUBTITLE:
      par->width = ctx->width;
      par->height = ctx->height;
      break;
    default:
      break;
  }
  return copy_extradata(&par->extradata, &par->extradata_size, ctx->extradata, ctx->extradata_size);
}

int codec_params_to_context(AVCodecContext *ctx, const AVCodecParams *par) noexcept {
  if (!par || !ctx) return AVERR_INVAL;
  // Nothing is reset here, unlike in codec_params_from_context: context fields that this kind does
  // not set keep their values.
  ctx->kind = par->kind;
  ctx->codec_id = par->codec_id;
  ctx->codec_tag = par->codec_tag;
  ctx->bit_rate = par->bit_rate;
  ctx->bits_per_coded_sample = par->bits_per_coded_sample;
  ctx->bits_per_raw_sample = par->bits_per_raw_sample;
  ctx->profile = par->profile;
  ctx->level = par->level;
  switch (par->kind) {
    case MEDIA_KIND_VIDEO:
      ctx->pix_fmt = static_cast<AVPixFmt>(par->format);
      ctx->width = par->width;
      ctx->height = par->height;
      ctx->field_order = par->field_order;
      ctx->color_range = par->color_range;
      ctx->color_primaries = par->color_primaries;
      ctx->color_trc = par->color_trc;
      ctx->colorspace = par->color_space;
      ctx->chroma_sample_location = par->chroma_location;
      ctx->sample_aspect_ratio = par->sample_aspect_ratio;
      ctx->has_b_frames = par->video_delay;
      break;
    case MEDIA_KIND_AUDIO: {
      ctx->sample_fmt = static_cast<AVSampleFmt>(par->format);
      int ret = resolve_layout(&ctx->ch_layout, &par->ch_layout, par->channel_mask, par->channels);
      // Leaves the context partly updated, with its old extradata still in place.
      if (ret < 0) return ret;
      ctx->channel_layout = ctx->ch_layout.order == AV_CHANNEL_ORDER_BITMASK ? ctx->ch_layout.u.mask : 0;
      ctx->channels = ctx->ch_layout.count;
      ctx->sample_rate = par->sample_rate;
      ctx->block_align = par->block_align;
      ctx->frame_size = par->frame_size;
      ctx->delay = par->initial_padding;
      ctx->initial_padding = par->initial_padding;
      ctx->trailing_padding = par->trailing_padding;
      ctx->seek_preroll = par->seek_preroll;
      break;
    }
    case MEDIA_KIND_SUBTITLE:
      ctx->width = par->width;
      ctx->height = par->height;
      break;
    default:
      break;
  }
  // copy_extradata overwrites the pointer without freeing it, so the context's old buffer has to
  // go first.
  mem_free_and_null(&ctx->extradata);
  ctx->extradata_size = 0;
  return copy_extradata(&ctx->extradata, &ctx->extradata_size, par->extradata, par->extradata_size);
}
