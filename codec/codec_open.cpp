// Opening and closing a codec context: the checks that make the context
// consistent before the codec's init runs, and the release of everything an
// open context holds.
#include <climits>
#include <cstring>

#include "codec/bsf/bsf.h"
#include "codec/codec.h"
#include "codec/codec_internal.h"
#include "codec/decode.h"
#include "codec/encode.h"
#include "util/channel_layout.h"
#include "util/dict.h"
#include "util/error.h"
#include "util/frame.h"
#include "util/imgutils.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/option.h"
#include "util/packet.h"
#include "util/strutil.h"


namespace {

// Extradata up to 2^28 - 64 bytes keeps size + padding inside int range
// with room to spare for the readers.
constexpr int MAX_EXTRADATA_SIZE = (1 << 28) - PACKET_PADDING;
// Inclusive limit: 512 channels pass check_layout and 513 are refused.
constexpr int MAX_CHANNELS = 512;

// -((-x) >> shift) rounds up without the overflow of (x + (1 << s) - 1).
int shift_round_up(int x, int shift) noexcept {
  if (shift > 31) shift = 31;
  if (shift <= 0) return x;
  // Widening first makes the negation valid for every int. Shifting a negative number right rounds
  // it down, so negating again rounds up: 1081 with shift 1 goes through -1081 and -541 to 541.
  int64_t neg = -static_cast<int64_t>(x);
  return static_cast<int>(-(neg >> shift));
}

int apply_dimensions(AVCodecContext *ctx, int width, int height) noexcept {
  // A negative size turns into a very large unsigned value here, so it is judged as an oversized
  // picture.
  int ret = image_check_size_limit(static_cast<unsigned>(width), static_cast<unsigned>(height), ctx->max_pixels,
                                   PIXFMT_NONE, 0, ctx);
  if (ret < 0) {
    // On failure all four sizes are cleared, so no half-updated picture size remains.
    ctx->coded_width = ctx->coded_height = ctx->width = ctx->height = 0;
    return ret;
  }
  ctx->coded_width = width;
  ctx->coded_height = height;
  // The coded size stays full while the visible size shrinks with lowres: 1920x1080 with lowres 1
  // gives 960x540.
  ctx->width = shift_round_up(width, ctx->lowres);
  ctx->height = shift_round_up(height, ctx->lowres);
  return 0;
}

// Checks a size without changing the context; the cast is there because the image check takes a
// non-const object for logging.
bool size_ok(const AVCodecContext *ctx, int width, int height) noexcept {
  return image_check_size_limit(static_cast<unsigned>(width), static_cast<unsigned>(height), ctx->max_pixels,
                                PIXFMT_NONE, 0, const_cast<AVCodecContext *>(ctx)) >= 0;
}

// Brings the layout in line with the legacy count and mask when they say
// something different.
int sync_legacy_channels(AVCodecContext *ctx) noexcept {
  if (ctx->channel_layout && !ctx->channels) ctx->channels = mask_channel_count(ctx->channel_layout);
  // A legacy field of 0 counts as unset and cannot cause a conflict.
  bool count_differs = ctx->channels && ctx->channels != ctx->ch_layout.count;
  bool mask_differs = ctx->channel_layout && (ctx->ch_layout.order != AV_CHANNEL_ORDER_BITMASK ||
                                              ctx->ch_layout.u.mask != ctx->channel_layout);
  if (!count_differs && !mask_differs) return 0;
  speaker_layout_release(&ctx->ch_layout);
  if (ctx->channel_layout) {
    int ret = speaker_layout_from_mask(&ctx->ch_layout, ctx->channel_layout);
    if (ret < 0) {
      // A mask with more bits than the count claims: keep the count and let
      // the validity check below refuse it.
      ctx->ch_layout.order = AV_CHANNEL_ORDER_BITMASK;
      ctx->ch_layout.u.mask = ctx->channel_layout;
    }
  } else {
    ctx->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
  }
  // Written last so that the legacy count overrides whatever the mask produced. With 2 channels,
  // no mask and a 6-channel layout, the result is 2 channels in unspecified order. The function
  // returns 0 on every path, so the caller depends on check_layout to refuse a bad combination.
  ctx->ch_layout.count = ctx->channels;
  return 0;
}

int check_layout(AVCodecContext *ctx) noexcept {
  // A count of 0 passes as "not set"; open_steps decides separately whether audio may go without a
  // layout.
  if (ctx->ch_layout.count && !speaker_layout_is_valid(&ctx->ch_layout)) {
    log_message(ctx, LOG_ERROR, "Invalid channel layout\n");
    return AVERR_INVAL;
  }
  if (ctx->ch_layout.count > MAX_CHANNELS) {
    log_message(ctx, LOG_ERROR, "Too many channels: %d\n", ctx->ch_layout.count);
    return AVERR_INVAL;
  }
  return 0;
}

int create_internal(AVCodecContext *ctx) noexcept {
  auto *in = static_cast<CodecInternal *>(mem_alloc_zeroed(sizeof(CodecInternal)));
  if (!in) return AVERR_NOMEM;
  // Attached before the remaining allocations, so that codec_close can find and free a partly
  // built record. From here on codec_is_open reports true.
  ctx->internal = in;
  in->buffer_frame = frame_alloc();
  in->buffer_pkt = packet_alloc();
  if (!in->buffer_frame || !in->buffer_pkt) return AVERR_NOMEM;
  return 0;
}

int setup_private_data(AVCodecContext *ctx, const AVCodec *codec, AVStrDict **options) noexcept {
  if (codec->priv_data_size > 0) {
    // Private data that already exists is kept, along with any option values set on it before
    // opening.
    if (!ctx->priv_data) {
      ctx->priv_data = mem_alloc_zeroed(static_cast<size_t>(codec->priv_data_size));
      if (!ctx->priv_data) return AVERR_NOMEM;
      // The class pointer must be the first field of the private data, and must be in place before
      // the defaults are set, because the option code finds the options through it.
      if (codec->priv_class) {
        *static_cast<const AVClass **>(ctx->priv_data) = codec->priv_class;
        option_set_defaults(ctx->priv_data);
      }
    }
    // The codec's private options see the dictionary first; entries still in it afterwards are
    // offered to the context's own options below.
    if (codec->priv_class && *options) {
      int ret = option_apply_dict(ctx->priv_data, options, 0);
      if (ret < 0) return ret;
    }
  } else {
    ctx->priv_data = nullptr;
  }
  if (*options) {
    int ret = option_apply_dict(ctx, options, 0);
    if (ret < 0) return ret;
  }
  return 0;
}

int check_dimensions(AVCodecContext *ctx, const AVCodec *codec) noexcept {
  bool all_four = ctx->coded_width && ctx->coded_height && ctx->width && ctx->height;
  // These codecs crop a larger coded picture: keep both sizes as given.
  bool keeps_both = all_four && (codec->id == CODEC_ID_H264 || codec->id == CODEC_ID_VP6F ||
                                 codec->id == CODEC_ID_DXV);
  if (!keeps_both) {
    int ret = 0;
    // The coded size wins when both are given. For codecs outside the list above, coded 1920x1088
    // with visible 1920x1080 ends as 1920x1088 for both at lowres 0, whereas H.264 keeps the two
    // sizes.
    if (ctx->coded_width && ctx->coded_height)
      ret = apply_dimensions(ctx, ctx->coded_width, ctx->coded_height);
    else if (ctx->width && ctx->height)
      ret = apply_dimensions(ctx, ctx->width, ctx->height);
    if (ret < 0) return ret;
  }
  // Also covers sizes that skipped apply_dimensions, such as a width without a height or the pairs
  // kept as given. Here a bad size is only reset with a warning and opening goes on, while a
  // failure in apply_dimensions ends the open.
  if ((ctx->coded_width || ctx->coded_height || ctx->width || ctx->height) &&
      (!size_ok(ctx, ctx->coded_width, ctx->coded_height) || !size_ok(ctx, ctx->width, ctx->height))) {
    log_message(ctx, LOG_WARNING, "Ignoring invalid width/height values\n");
    ctx->coded_width = ctx->coded_height = ctx->width = ctx->height = 0;
  }
  if (ctx->width > 0 && ctx->height > 0 &&
      image_check_sar(static_cast<unsigned>(ctx->width), static_cast<unsigned>(ctx->height),
                      ctx->sample_aspect_ratio) < 0) {
    log_message(ctx, LOG_WARNING, "ignoring invalid SAR: %u/%u\n",
                static_cast<unsigned>(ctx->sample_aspect_ratio.numerator),
                static_cast<unsigned>(ctx->sample_aspect_ratio.denominator));
    // 0/1 stands for an unknown aspect ratio.
    ctx->sample_aspect_ratio = AVFraction{0, 1};
  }
  return 0;
}

int refuse_experimental(AVCodecContext *ctx, const AVCodec *codec) noexcept {
  bool encoder = codec_is_encoder(codec);
  const char *direction = encoder ? "encoder" : "decoder";
  log_message(ctx, LOG_ERROR,
              "The %s '%s' is experimental but experimental codecs are not enabled, add '-strict %d' if you "
              "want to use it.\n",
              direction, codec->name, STRICT_EXPERIMENTAL);
  const AVCodec *alt = encoder ? find_encoder(codec->id) : find_decoder(codec->id);
  // The look-up by id may return nothing or another experimental codec, and neither is worth
  // suggesting.
  if (alt && !(alt->capabilities & CAP_EXP))
    log_message(ctx, LOG_ERROR, "Alternatively use the non experimental %s '%s'.\n", direction, alt->name);
  return AVERR_EXPERIMENTAL;
}

int run_init(AVCodecContext *ctx, const AVCodec *codec) noexcept {
  if (!codec->init) return 0;
  bool locked = codec->caps_internal & CODEC_INTCAP_INIT_NOT_THREADSAFE;
  if (locked) codec_global_lock();
  // Set before init so that the cleanup after a failed init knows whether this codec's close can
  // cope with a half-finished one. Once init succeeds, open_steps sets it to 1 for every codec.
  ctx->internal->needs_close = (codec->caps_internal & CODEC_INTCAP_INIT_CLEANUP) ? 1 : 0;
  int ret = codec->init(ctx);
  // Released before the result is examined, so a failed init cannot leave the global lock held.
  if (locked) codec_global_unlock();
  return ret;
}

// What a decoder leaves behind after init: a derived bit rate and legacy
// channel fields matching the layout.
int finish_decoder(AVCodecContext *ctx) noexcept {
  if (ctx->bit_rate == 0 && ctx->kind == MEDIA_KIND_AUDIO) {
    int bits = codec_bits_per_sample(ctx->codec_id);
    if (bits && ctx->sample_rate > 0 && ctx->ch_layout.count > 0) {
      int64_t per_channel = static_cast<int64_t>(ctx->sample_rate) * ctx->ch_layout.count;
      // Dividing the limit tests the product without overflowing. 44100 Hz, 2 channels and 16 bits
      // give 1411200.
      if (per_channel <= INT64_MAX / bits) ctx->bit_rate = per_channel * bits;
    }
  }
  // Copies in the opposite direction to sync_legacy_channels: after init the layout is
  // authoritative and the legacy fields follow it.
  ctx->channels = ctx->ch_layout.count;
  ctx->channel_layout = ctx->ch_layout.order == AV_CHANNEL_ORDER_BITMASK ? ctx->ch_layout.u.mask : 0;
  // Checked again because the codec's init may have changed the layout.
  int ret = check_layout(ctx);
  if (ret < 0) return ret;
  if (ctx->bits_per_coded_sample < 0) return AVERR_INVAL;
  return 0;
}

// Runs the opening stages in a fixed order: the internal record, then options, then checks on the
// values those options may have set, then pre-init and the codec's init. It returns at the first
// error and frees nothing itself; codec_open calls codec_close for that.
int open_steps(AVCodecContext *ctx, const AVCodec *codec, AVStrDict **options) noexcept {
  int ret = create_internal(ctx);
  if (ret < 0) return ret;
  if ((ret = setup_private_data(ctx, codec, options)) < 0) return ret;

  if (ctx->codec_whitelist && !name_in_list(codec->name, ctx->codec_whitelist)) {
    log_message(ctx, LOG_ERROR, "Codec (%s) not on whitelist '%s'\n", codec->name, ctx->codec_whitelist);
    return AVERR_INVAL;
  }
  if ((ret = check_dimensions(ctx, codec)) < 0) return ret;

  if (ctx->sample_rate < 0) {
    log_message(ctx, LOG_ERROR, "Invalid sample rate: %d\n", ctx->sample_rate);
    return AVERR_INVAL;
  }
  if (ctx->block_align < 0) {
    log_message(ctx, LOG_ERROR, "Invalid block align: %d\n", ctx->block_align);
    return AVERR_INVAL;
  }

  // Must come before the next two checks, so that a caller who filled only the legacy channel
  // fields still has a layout.
  sync_legacy_channels(ctx);
  if (ctx->kind == MEDIA_KIND_AUDIO && !ctx->ch_layout.count && !(codec->capabilities & CAP_CHCONF)) {
    log_message(ctx, LOG_ERROR, "%s requires channel layout to be set\n",
                codec_is_decoder(codec) ? "Decoder" : "Encoder");
    return AVERR_INVAL;
  }
  if ((ret = check_layout(ctx)) < 0) return ret;

  // Restarts the counters, which matters when a closed context is opened again.
  ctx->frame_num = 0;
  ctx->frame_number_legacy = 0;
  ctx->codec_descriptor = codec_desc_get(ctx->codec_id);

  // Lower compliance values are more permissive, so an experimental codec needs a value of
  // STRICT_EXPERIMENTAL or below.
  if ((codec->capabilities & CAP_EXP) && ctx->strict_std_compliance > STRICT_EXPERIMENTAL)
    return refuse_experimental(ctx, codec);

  // A time base of 1/0 would be no better than none.
  if (ctx->kind == MEDIA_KIND_AUDIO && (!ctx->time_base.numerator || !ctx->time_base.denominator) &&
      ctx->sample_rate > 0)
    ctx->time_base = AVFraction{1, ctx->sample_rate};

  ret = codec_is_encoder(codec) ? encode_preinit(ctx) : decode_preinit(ctx);
  if (ret < 0) return ret;

  // Threads beyond the caller's are not set up yet: every codec runs in the
  // calling thread.
  ctx->active_thread_type = 0;

  if ((ret = run_init(ctx, codec)) < 0) return ret;
  // From here a later failure, for example in finish_decoder, must also run the codec's close.
  ctx->internal->needs_close = 1;

  if (codec_is_decoder(codec) && (ret = finish_decoder(ctx)) < 0) return ret;

  // Catches an init that overwrote the first field of its private data, which option handling and
  // codec_close rely on.
  if (codec->priv_class) FATAL_ASSERT(*static_cast<const AVClass *const *>(ctx->priv_data) == codec->priv_class);
  ctx->internal->is_open_marker = 1;
  return 0;
}

}  // namespace

// Tests for the internal record and not for is_open_marker, so it is already true while the
// codec's init runs.
bool codec_is_open(const AVCodecContext *ctx) noexcept { return ctx && ctx->internal; }

int codec_open(AVCodecContext *ctx, const AVCodec *codec, AVStrDict **options) noexcept {
  if (!ctx) return AVERR_INVAL;
  // Opening an open context succeeds without doing anything, and the caller's options are left
  // unread.
  if (codec_is_open(ctx)) return 0;
  if (!codec && !ctx->codec) {
    log_message(ctx, LOG_ERROR, "No codec provided to codec_open()\n");
    return AVERR_INVAL;
  }
  // The pointers must match: another implementation of the same codec id is refused as well.
  if (codec && ctx->codec && codec != ctx->codec) {
    log_message(ctx, LOG_ERROR, "This AVCodecContext was allocated for %s, but %s passed to codec_open()\n",
                ctx->codec->name, codec->name);
    return AVERR_INVAL;
  }
  if (!codec) codec = ctx->codec;
  // An unset kind or id accepts any codec and is filled in below.
  if ((ctx->kind != MEDIA_KIND_UNKNOWN && ctx->kind != codec->kind) ||
      (ctx->codec_id != CODEC_ID_NONE && ctx->codec_id != codec->id)) {
    log_message(ctx, LOG_ERROR, "Codec type or id mismatches\n");
    return AVERR_INVAL;
  }
  ctx->kind = codec->kind;
  ctx->codec = codec;
  ctx->codec_id = codec->id;
  // Nothing has been allocated yet, so this return needs no cleanup.
  if (ctx->extradata_size < 0 || ctx->extradata_size >= MAX_EXTRADATA_SIZE) return AVERR_INVAL;

  // Options are applied to a copy so that a failed open leaves the caller's
  // dictionary as it was.
  AVStrDict *work = nullptr;
  if (options && *options) {
    int ret = strdict_copy(&work, *options, 0);
    if (ret < 0) {
      // A failed copy may already hold some entries.
      strdict_free(&work);
      return ret;
    }
  }
  int ret = open_steps(ctx, codec, &work);
  if (ret < 0) {
    strdict_free(&work);
    (void)codec_close(ctx);
    // The context stays bound to its codec so it can be opened again.
    ctx->codec = codec;
    return ret;
  }
  if (options) {
    // On success the caller's dictionary is replaced by what is left of the copy, so the caller
    // can see which options were not used and must free it. Pointers into the old dictionary are
    // no longer valid.
    strdict_free(options);
    *options = work;
  } else {
    strdict_free(&work);
  }
  return 0;
}

// Also cleans up after a failed open, so each resource may be absent. The context itself, its kind
// and its codec id survive.
int codec_close(AVCodecContext *ctx) noexcept {
  if (!ctx) return 0;
  if (CodecInternal *in = ctx->internal) {
    // The codec's close runs first, while its private data, the internal record and the pipeline
    // state still exist.
    if (in->needs_close && ctx->codec && ctx->codec->close) ctx->codec->close(ctx);
    if (in->release_pipeline) in->release_pipeline(ctx);
    mem_free_and_null(&in->byte_buffer);
    in->byte_buffer_size = 0;
    frame_free(&in->buffer_frame);
    packet_free(&in->buffer_pkt);
    packet_free(&in->last_pkt_props);
    packet_free(&in->in_pkt);
    frame_free(&in->in_frame);
    frame_free(&in->recon_frame);
    data_pool_release(&in->pool);
    // The accelerator must be shut down before its private data is freed on the next line.
    if (ctx->hwaccel && ctx->hwaccel->uninit) ctx->hwaccel->uninit(ctx);
    mem_free_and_null(&in->hwaccel_priv_data);
    bsf_free(&in->bsf);
    speaker_layout_release(&in->initial_ch_layout);
    mem_free(in);
    // Marks the context as closed and keeps a second codec_close from freeing the record twice.
    ctx->internal = nullptr;
  }
  // The payloads go before the array that holds their pointers.
  for (int i = 0; i < ctx->nb_coded_side_data; i++) mem_free(ctx->coded_side_data[i].data);
  mem_free_and_null(&ctx->coded_side_data);
  ctx->nb_coded_side_data = 0;
  data_ref_release(&ctx->hw_frames_ctx);
  data_ref_release(&ctx->hw_device_ctx);
  // Values owned by options live behind pointers inside the private data, so they are released
  // before the block itself.
  if (ctx->priv_data && ctx->codec && ctx->codec->priv_class) option_free_all(ctx->priv_data);
  option_free_all(ctx);
  mem_free_and_null(&ctx->priv_data);
  // An encoder's extradata is released here, but a decoder's is kept, so the same context can be
  // opened again with it. For decoders the subtitle header is released instead.
  if (ctx->codec && codec_is_encoder(ctx->codec)) {
    mem_free_and_null(&ctx->extradata);
    ctx->extradata_size = 0;
  } else if (ctx->codec && codec_is_decoder(ctx->codec)) {
    mem_free_and_null(&ctx->subtitle_header);
    ctx->subtitle_header_size = 0;
  }
  // Cleared only now because the branches above still read the codec.
  ctx->codec = nullptr;
  ctx->active_thread_type = 0;
  ctx->hwaccel = nullptr;
  return 0;
}
