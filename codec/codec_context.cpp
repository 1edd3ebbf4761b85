// The codec context class, allocation with defaults, and freeing.
#include <climits>
#include <cstddef>
#include <cstring>

#include "codec/codec.h"
#include "codec/codec_context_class.h"
#include "util/channel_layout.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/option.h"

namespace {

const char *context_item_name(void *ptr) noexcept {
  const auto *ctx = static_cast<const AVCodecContext *>(ptr);
  return ctx->codec ? ctx->codec->name : "NULL";
}

ClassCategory context_category(void *ptr) noexcept {
  const auto *ctx = static_cast<const AVCodecContext *>(ptr);
  // A context without a codec reports itself as a decoder.
  return ctx->codec && codec_is_encoder(ctx->codec) ? CAT_ENCODER : CAT_DECODER;
}

// The private data is the only child, and only when it carries a class.
void *context_child_next(void *ptr, void *prev) noexcept {
  auto *ctx = static_cast<AVCodecContext *>(ptr);
  // A non-null prev means the single child was already handed out, so the walk ends.
  if (!prev && ctx->codec && ctx->codec->priv_class && ctx->priv_data) return ctx->priv_data;
  return nullptr;
}

// Walks the private classes of every registered codec; *iterator holds the
// registry cursor.
const AVClass *context_child_class(void **iterator) noexcept {
  uintptr_t cursor = reinterpret_cast<uintptr_t>(*iterator);
  const AVClass *found = nullptr;
  // Codecs without a private class are skipped. The cursor has already moved past the codec that
  // matched, so storing it back lets the next call resume behind it; null is returned once the
  // registry is exhausted.
  while (const AVCodec *codec = codec_iterate(&cursor)) {
    if (codec->priv_class) {
      found = codec->priv_class;
      break;
    }
  }
  *iterator = reinterpret_cast<void *>(cursor);
  return found;
}

const AVClass codec_context_av_class = {
    .name = "AVCodecContext",
    .item_name_fn = context_item_name,
    .options = codec_context_options,
    .version = 1,
    .log_offset_field = static_cast<int>(offsetof(AVCodecContext, log_level_offset)),
    .category = CAT_DECODER,
    .category_fn = context_category,
    .child_next_fn = context_child_next,
    .child_class_fn = context_child_class,
};

uint32_t kind_option_flag(AVMediaKind kind) noexcept {
  switch (kind) {
    case MEDIA_KIND_VIDEO: return OPTF_VIDEO;
    case MEDIA_KIND_AUDIO: return OPTF_AUDIO;
    case MEDIA_KIND_SUBTITLE: return OPTF_SUBTITLE;
    default: return 0;
  }
}

// Everything codec_context_alloc sets up, on a zeroed record.
int init_context_defaults(AVCodecContext *ctx, const AVCodec *codec) noexcept {
  // The class pointer goes in before any option call, because those calls receive only the object
  // and reach its option table through this pointer.
  ctx->av_class = &codec_context_av_class;
  ctx->kind = codec ? codec->kind : MEDIA_KIND_UNKNOWN;
  if (codec) {
    ctx->codec = codec;
    ctx->codec_id = codec->id;
  }
  // The media kind narrows which option defaults apply, so ctx->kind has to be set by now.
  uint32_t flag = kind_option_flag(ctx->kind);
  option_set_defaults(ctx, flag, flag);

  speaker_layout_release(&ctx->ch_layout);
  // These assignments follow the option defaults and therefore win over them for the same fields.
  // Unset fractions become 0/1 rather than the 0/0 of zeroed memory, which keeps their
  // denominators non-zero.
  ctx->time_base = AVFraction{0, 1};
  ctx->framerate = AVFraction{0, 1};
  ctx->pkt_timebase = AVFraction{0, 1};
  ctx->sample_aspect_ratio = AVFraction{0, 1};
  ctx->get_buffer2 = default_frame_buffer;
  ctx->get_format = default_get_format;
  ctx->get_encode_buffer = default_packet_buffer;
  ctx->execute = default_execute;
  ctx->execute2 = default_execute2;
  ctx->pix_fmt = PIXFMT_NONE;
  ctx->sw_pix_fmt = PIXFMT_NONE;
  ctx->sample_fmt = SAMPLEFMT_NONE;
  ctx->reordered_opaque = AV_TS_UNSET;

  if (codec && codec->priv_data_size) {
    ctx->priv_data = mem_alloc_zeroed(static_cast<size_t>(codec->priv_data_size));
    if (!ctx->priv_data) return AVERR_NOMEM;
    if (codec->priv_class) {
      *static_cast<const AVClass **>(ctx->priv_data) = codec->priv_class;
      // Needs the class pointer stored at the start of the private data just above.
      option_set_defaults(ctx->priv_data);
    }
  }
  if (codec && codec->defaults) {
    // Codec-specific values come last so that they replace the general defaults set earlier.
    for (const CodecDefault *d = codec->defaults; d->key; d++) {
      int ret = option_set(ctx, d->key, d->value, 0);
      FATAL_ASSERT(ret >= 0);
    }
  }
  return 0;
}

}  // namespace

const AVClass *codec_context_class() noexcept { return &codec_context_av_class; }

AVCodecContext *codec_context_alloc(const AVCodec *codec) noexcept {
  auto *ctx = static_cast<AVCodecContext *>(mem_alloc_zeroed(sizeof(AVCodecContext)));
  if (!ctx) return nullptr;
  // Setup can stop halfway when the private data cannot be allocated. The record started zeroed,
  // so pointers not yet set are null and the ordinary free function can clean up.
  if (init_context_defaults(ctx, codec) < 0) {
    codec_context_free(&ctx);
    return nullptr;
  }
  return ctx;
}

void codec_context_free(AVCodecContext **pctx) noexcept {
  // Closing comes first, while the buffers released below still exist for the codec to use.
  if (!pctx || !*pctx) return;
  AVCodecContext *ctx = *pctx;
  (void)codec_close(ctx);
  // The context owns these buffers, so whoever assigns one hands it over and must have allocated
  // it with the matching memory functions. Memory still used elsewhere must be copied before it is
  // stored here.
  mem_free_and_null(&ctx->extradata);
  ctx->extradata_size = 0;
  mem_free_and_null(&ctx->subtitle_header);
  ctx->subtitle_header_size = 0;
  mem_free_and_null(&ctx->intra_matrix);
  mem_free_and_null(&ctx->inter_matrix);
  mem_free_and_null(&ctx->chroma_intra_matrix);
  mem_free_and_null(&ctx->rc_override);
  ctx->rc_override_count = 0;
  mem_free_and_null(&ctx->stats_out);
  speaker_layout_release(&ctx->ch_layout);
  mem_free(ctx);
  *pctx = nullptr;
}
