// Frame buffers for decoders: the frame properties taken from the current
// packet, get_frame_buffer and reget_frame_buffer, the default per-plane
// buffer pools, and the per-frame decode data.
#include <climits>
#include <cstring>

#include "codec/codec_internal.h"
#include "codec/decode.h"
#include "codec/decode_state.h"
#include "util/buffer.h"
#include "util/dict.h"
#include "util/error.h"
#include "util/frame.h"
#include "util/imgutils.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/packet.h"
#include "util/pixfmt.h"
#include "util/samplefmt.h"

// Hardware frames live in a layer above the codec layer; a context only
// carries a frames context that layer created.
[[gnu::weak]] int hwframes_get_buffer(AVDataRef *frames, AVFrame *frame, int flags) noexcept;

namespace {

// Bit tested in the context's debug mask; when set, default_frame_buffer logs each software buffer
// request.
constexpr int DEBUG_BUFFERS = 0x8000;

// Pairs a packet side data kind with the frame kind it becomes; the payload is copied byte for
// byte, so both kinds must share one layout.
struct SideDataMap {
  AVPacketSideDataKind packet;
  AVFrameSideDataKind frame;
};

// Walked in full by apply_frame_props for the current packet. A kind missing here does not reach
// the frame through this table; string metadata is unpacked separately into the frame's
// dictionary.
constexpr SideDataMap copied_side_data[] = {
    {PACKET_DATA_REPLAYGAIN, FRAME_DATA_REPLAYGAIN},
    {PACKET_DATA_DISPLAYMATRIX, FRAME_DATA_DISPLAYMATRIX},
    {PACKET_DATA_SPHERICAL, FRAME_DATA_SPHERICAL},
    {PACKET_DATA_STEREO3D, FRAME_DATA_STEREO3D},
    {PACKET_DATA_AUDIO_SERVICE_TYPE, FRAME_DATA_AUDIO_SERVICE_TYPE},
    {PACKET_DATA_MASTERING_DISPLAY_METADATA, FRAME_DATA_MASTERING_DISPLAY_METADATA},
    {PACKET_DATA_CONTENT_LIGHT_LEVEL, FRAME_DATA_CONTENT_LIGHT_LEVEL},
    {PACKET_DATA_A53_CC, FRAME_DATA_A53_CC},
    {PACKET_DATA_ICC_PROFILE, FRAME_DATA_ICC_PROFILE},
    {PACKET_DATA_S12M_TIMECODE, FRAME_DATA_S12M_TIMECODE},
    {PACKET_DATA_DYNAMIC_HDR10_PLUS, FRAME_DATA_DYNAMIC_HDR_PLUS},
};

// Runs when the last reference to the decode data goes. The two private pointers are released
// through their own callbacks first, because those callbacks and pointers are stored in the block
// freed last. A null callback means that its pointer is not released here. The function's address
// also serves as the type tag checked by frame_decode_data.
void release_decode_data(void *, uint8_t *data) {
  auto *fdd = reinterpret_cast<FrameDecodeData *>(data);
  if (fdd->post_process_opaque_free) fdd->post_process_opaque_free(fdd->post_process_opaque);
  if (fdd->hwaccel_priv_free) fdd->hwaccel_priv_free(fdd->hwaccel_priv);
  mem_free(fdd);
}

// Gives the frame a zeroed FrameDecodeData, so every callback starts out null. Whatever
// private_ref held before is released, but only after both allocations succeeded; on failure the
// frame keeps its old reference.
int attach_decode_data(AVFrame *frame) {
  auto *fdd = static_cast<FrameDecodeData *>(mem_alloc_zeroed(sizeof(FrameDecodeData)));
  if (!fdd) return AVERR_NOMEM;
  AVDataRef *ref = data_buffer_wrap(reinterpret_cast<uint8_t *>(fdd), sizeof *fdd, release_decode_data, nullptr, 0);
  if (!ref) {
    // No reference took ownership, so the block has to be freed by hand.
    mem_free(fdd);
    return AVERR_NOMEM;
  }
  data_ref_release(&frame->private_ref);
  frame->private_ref = ref;
  return 0;
}

// Frame properties from the current packet and the context.
int apply_frame_props(AVCodecContext *ctx, AVFrame *frame) {
  const AVPacket *props = ctx->internal->last_pkt_props;
  // A codec that sets frame properties itself skips the whole packet part, yet still gets the
  // context defaults further down. The same happens when no packet properties are held.
  if (!(ctx->codec->caps_internal & CODEC_INTCAP_SETS_FRAME_PROPS) && props) {
    frame->pts = props->pts;
    frame->packet_pos = props->pos;
    frame->duration = props->duration;
    frame->packet_size = props->stream_index;
    for (const SideDataMap &m : copied_side_data) {
      size_t size = 0;
      const uint8_t *data = packet_get_side_data(props, m.packet, &size);
      if (!data) continue;
      // The entry is created with the packet's exact size, so the copy below fills it completely.
      AVFrameSideData *sd = frame_new_side_data(frame, m.frame, size);
      if (!sd) return AVERR_NOMEM;
      memcpy(sd->data, data, size);
    }
    size_t meta_size = 0;
    if (const uint8_t *meta = packet_get_side_data(props, PACKET_DATA_STRINGS_METADATA, &meta_size)) {
      int ret = packet_unpack_dict(meta, meta_size, &frame->metadata);
      if (ret < 0) return ret;
    }
    // The flag is cleared as well as set, because reget_frame_buffer applies properties to a frame
    // that may still carry the flag from an earlier packet.
    if (props->flags & PACKET_FLAG_DISCARD)
      frame->flags |= FRAME_FLAG_DISCARD;
    else
      frame->flags &= ~FRAME_FLAG_DISCARD;
    // The user's opaque value and its reference travel from packet to frame only when the caller
    // asked for it with this flag.
    if (ctx->flags & CODEC_FLAG_COPY_OPAQUE) {
      frame->user_opaque = props->opaque;
      int ret = data_ref_replace(&frame->opaque_ref, props->opaque_ref);
      if (ret < 0) return ret;
    }
  }
  frame->reordered_opaque = ctx->reordered_opaque;
  // Context colour values only fill gaps: whatever the decoder already stored in the frame wins.
  // The same rule holds for the format, aspect ratio, sample rate and layout below.
  if (frame->color_primaries == COLOR_PRI_UNSPECIFIED) frame->color_primaries = ctx->color_primaries;
  if (frame->color_transfer == COLOR_TRC_UNSPECIFIED) frame->color_transfer = ctx->color_trc;
  if (frame->color_space == COLOR_SPC_UNSPECIFIED) frame->color_space = ctx->colorspace;
  if (frame->color_range == 0) frame->color_range = ctx->color_range;
  if (frame->chroma_location == 0) frame->chroma_location = ctx->chroma_sample_location;

  if (ctx->kind == MEDIA_KIND_VIDEO) {
    // A negative format means not set yet. Filling it in here matters for allocation, since the
    // default allocator picks its pools by frame->format.
    if (frame->format < 0) frame->format = ctx->pix_fmt;
    if (!frame->sample_aspect.numerator) frame->sample_aspect = ctx->sample_aspect_ratio;
    // A zero numerator stands for an unknown aspect ratio and skips the check. A ratio that fails
    // it is only warned about and reset to 0/1, so bad metadata does not fail the frame.
    if (frame->sample_aspect.numerator &&
        image_check_sar(unsigned(frame->width), unsigned(frame->height), frame->sample_aspect) < 0) {
      log_message(ctx, LOG_WARNING, "ignoring invalid SAR: %u/%u\n", unsigned(frame->sample_aspect.numerator),
                  unsigned(frame->sample_aspect.denominator));
      frame->sample_aspect = AVFraction{0, 1};
    }
  } else if (ctx->kind == MEDIA_KIND_AUDIO) {
    if (!frame->sample_rate) frame->sample_rate = ctx->sample_rate;
    if (frame->format < 0) frame->format = ctx->sample_fmt;
    if (!frame->layout.count) {
      int ret = speaker_layout_copy(&frame->layout, &ctx->ch_layout);
      if (ret < 0) return ret;
    }
    // The older count and mask fields are derived from the layout on each call so that they agree
    // with it; a layout that is not in bitmask order gets mask 0.
    frame->channel_count = frame->layout.count;
    frame->channel_mask = frame->layout.order == AV_CHANNEL_ORDER_BITMASK ? frame->layout.u.mask : 0;
  }
  return 0;
}

// ---- Default pools ----------------------------------------------------------------

bool is_common_planar_or_rgb(const PixelFormatInfo *desc) {
  // Bitstream, hardware, paletted and Bayer formats are excluded before the planar test, so they
  // get only the chroma-based alignment in align_dimensions.
  if (desc->flags & (PF_BITSTREAM | PF_HWACCEL | PF_PAL | PF_BAYER)) return false;
  if (desc->flags & PF_PLANAR) return true;
  // Packed RGB and gray: one plane, no chroma subsampling.
  return desc->log2_chroma_w == 0 && desc->log2_chroma_h == 0;
}

// Rounds the picture size up so that every codec may write whole macroblock
// rows and columns past the visible picture.
void align_dimensions(const AVCodecContext *ctx, AVPixFmt fmt, int *width, int *height) {
  const PixelFormatInfo *desc = pixfmt_info(fmt);
  int w_align = 1, h_align = 1;
  if (desc) {
    // The minimum alignment is one chroma sample: with log2_chroma_w of 1 the width becomes even.
    // An unknown format keeps an alignment of 1.
    w_align = 1 << desc->log2_chroma_w;
    h_align = 1 << desc->log2_chroma_h;
    if (fmt == PIXFMT_YUYV422 || fmt == PIXFMT_UYVY422 || fmt == PIXFMT_YVYU422) {
      w_align = 32;
      h_align = 32;
    } else if (is_common_planar_or_rgb(desc)) {
      w_align = 16;
      h_align = 32;
    }
  }
  int w = *width, h = *height;
  // Rounds up to a multiple. A planar 1920x1080 picture keeps 1920, as it divides by 16, while
  // 1080 becomes 34 * 32 = 1088; for H.264 the extra two rows below then make it 1090.
  w = (w + w_align - 1) / w_align * w_align;
  h = (h + h_align - 1) / h_align * h_align;
  if (ctx->codec_id == CODEC_ID_H264 || ctx->lowres) {
    // Their edge emulation reads two rows past the bottom.
    h += 2;
    if (w < 32) w = 32;
  }
  *width = w;
  *height = h;
}

// Rebuilds the pool set for the frame's format and size, one pool per plane. The padded size
// decides only the line and plane sizes; the set records the frame's own width and height, since
// default_frame_buffer compares those on the next request.
int build_video_pools(AVCodecContext *ctx, FramePoolSet *set, const AVFrame *frame) {
  const auto fmt = static_cast<AVPixFmt>(frame->format);
  if (frame->width <= 0 || frame->height <= 0 || !pixfmt_info(fmt)) return AVERR_INVAL;
  int w = frame->width, h = frame->height;
  align_dimensions(ctx, fmt, &w, &h);
  int linesize[4] = {};
  int ret;
  // Widens the picture until every plane's line size is a multiple of 16. Line sizes come from one
  // common width, so the planes keep their proper ratio. Unused planes have line size 0 and pass.
  for (;;) {
    if ((ret = image_fill_linesizes(linesize, fmt, w)) < 0) return ret;
    bool aligned = true;
    for (int l : linesize) aligned = aligned && (l % 16) == 0;
    if (aligned) break;
    // The step below adds at most w itself, so this bound keeps the sum within int.
    if (w > INT_MAX / 2) return AVERR_INVAL;
    // Adds the lowest set bit, which makes w divisible by a higher power of two each round. For
    // 4:2:0 with w = 112 the chroma lines are 56 bytes and fail; 112 + 16 = 128 gives 128, 64 and
    // 64, which pass.
    w += w & -w;
  }
  size_t sizes[4] = {};
  if ((ret = image_fill_plane_sizes(sizes, fmt, h, linesize)) < 0) return ret;
  // The old pools are dropped only after the new sizes are known, so an error above leaves the
  // previous set in place.
  frame_pool_set_release(set);
  int planes = 0;
  // Planes are filled from index 0 without gaps, so the first zero size ends the list.
  for (int i = 0; i < 4 && sizes[i]; i++) {
    if (sizes[i] > size_t(INT_MAX - 31)) return AVERR_INVAL;
    set->pools[i] = data_pool_create(sizes[i] + 31, nullptr);
    if (!set->pools[i]) {
      frame_pool_set_release(set);
      return AVERR_NOMEM;
    }
    set->linesize[i] = linesize[i];
    planes = i + 1;
  }
  set->plane_count = planes;
  // The kind, format and size form the key for reuse and are written only once every pool exists.
  set->kind = MEDIA_KIND_VIDEO;
  set->format = frame->format;
  set->width = frame->width;
  set->height = frame->height;
  return 0;
}

// One pool serves all audio planes, as they are equally large: linesize is the size of one plane,
// or of all interleaved channels for packed formats. The total returned by samples_buffer_size is
// used only as an error check.
int build_audio_pools(FramePoolSet *set, const AVFrame *frame, int channels, int planes) {
  const auto fmt = static_cast<AVSampleFmt>(frame->format);
  int linesize = 0;
  int ret = samples_buffer_size(&linesize, channels, frame->sample_count, fmt, 0);
  if (ret < 0) return ret;
  frame_pool_set_release(set);
  set->pools[0] = data_pool_create(size_t(linesize), nullptr);
  if (!set->pools[0]) return AVERR_NOMEM;
  set->linesize[0] = linesize;
  set->plane_count = planes;
  set->kind = MEDIA_KIND_AUDIO;
  set->format = frame->format;
  set->channels = channels;
  set->planes = planes;
  set->samples = frame->sample_count;
  return 0;
}

// Takes one buffer per plane from the pools. On failure the buffers already taken stay in the
// frame, and default_frame_buffer releases them with frame_unref.
int fill_video_frame(FramePoolSet *set, AVFrame *frame) {
  for (int i = 0; i < set->plane_count; i++) {
    frame->buffers[i] = data_pool_get(set->pools[i]);
    if (!frame->buffers[i]) return AVERR_NOMEM;
    frame->planes[i] = frame->buffers[i]->data;
    frame->line_bytes[i] = set->linesize[i];
  }
  // The remaining pointers must be null, because allocate_frame_buffers reports stray ones as an
  // error of the callback.
  for (int i = set->plane_count; i < FRAME_MAX_PLANES; i++) {
    frame->planes[i] = nullptr;
    frame->line_bytes[i] = 0;
  }
  return 0;
}

// Takes one buffer per plane, all from pool 0. References beyond FRAME_MAX_PLANES go to
// extra_buffers, while plane_table covers all planes. With FRAME_MAX_PLANES + 2 planar channels,
// extra_buffers holds two references and plane_table has FRAME_MAX_PLANES + 2 pointers.
int fill_audio_frame(FramePoolSet *set, AVFrame *frame) {
  const int planes = set->planes;
  FATAL_ASSERT(!frame->extra_buffers);
  if (planes > FRAME_MAX_PLANES) {
    frame->extra_buffers =
        static_cast<AVDataRef **>(mem_alloc_array_zeroed(size_t(planes - FRAME_MAX_PLANES), sizeof(AVDataRef *)));
    frame->plane_table = static_cast<uint8_t **>(mem_alloc_array_zeroed(size_t(planes), sizeof(uint8_t *)));
    if (!frame->extra_buffers || !frame->plane_table) {
      // Points the table back at the embedded array, so the frame is not left with a null table
      // when the caller unreferences it.
      if (!frame->plane_table) frame->plane_table = frame->planes;
      return AVERR_NOMEM;
    }
    // Set before any buffer is taken, so a failure partway through the loop leaves a count that
    // covers the references already stored; the zeroed array keeps the other slots null.
    frame->extra_buffer_count = planes - FRAME_MAX_PLANES;
  } else {
    frame->plane_table = frame->planes;
  }
  frame->line_bytes[0] = set->linesize[0];
  for (int i = 0; i < planes; i++) {
    AVDataRef *buf = data_pool_get(set->pools[0]);
    if (!buf) return AVERR_NOMEM;
    if (i < FRAME_MAX_PLANES)
      frame->buffers[i] = buf;
    else
      frame->extra_buffers[i - FRAME_MAX_PLANES] = buf;
    frame->plane_table[i] = buf->data;
  }
  // The embedded array mirrors the first FRAME_MAX_PLANES entries for code that reads planes
  // directly. Without extra planes the table is that array and no copy is needed.
  if (planes > FRAME_MAX_PLANES) memcpy(frame->planes, frame->plane_table, sizeof frame->planes);
  return 0;
}

}  // namespace

// Makes the file-local helper available to the rest of the decoder side without allocating a
// buffer.
int decoder_apply_frame_props(AVCodecContext *ctx, AVFrame *frame) noexcept { return apply_frame_props(ctx, frame); }

FrameDecodeData *frame_decode_data(const AVFrame *frame) noexcept {
  // private_ref may hold something other than decode data, so the release function is compared
  // before the cast.
  if (!frame || !frame->private_ref || frame->private_ref->buffer->release != release_decode_data) return nullptr;
  return reinterpret_cast<FrameDecodeData *>(frame->private_ref->data);
}

// Default allocator: a hardware frames context takes precedence, otherwise buffers come from the
// pools in the pipeline state. The pools are rebuilt only when the request differs from the one
// they were made for. If taking software buffers fails, the frame is unreferenced.
int default_frame_buffer(AVCodecContext *ctx, AVFrame *frame, int flags) noexcept {
  (void)flags;
  if (ctx->hw_frames_ctx) {
    // The symbol is weak, so its address is null when the hardware layer is not linked in.
    if (!hwframes_get_buffer) return AVERR_NOSYS;
    int ret = hwframes_get_buffer(ctx->hw_frames_ctx, frame, 0);
    // Hardware surfaces get the coded size; get_frame_buffer may put the context's display size
    // back afterwards.
    frame->width = ctx->coded_width;
    frame->height = ctx->coded_height;
    return ret;
  }
  PipelineState *state = pipeline_state(ctx);
  if (!state) return AVERR_INVAL;
  FramePoolSet *set = &state->pool_set;
  int ret;
  if (ctx->kind == MEDIA_KIND_VIDEO) {
    if (ctx->debug & DEBUG_BUFFERS)
      log_message(ctx, LOG_DEBUG, "default_get_buffer called on pic %p", static_cast<void *>(frame));
    if (set->kind != MEDIA_KIND_VIDEO || set->format != frame->format || set->width != frame->width ||
        set->height != frame->height) {
      if ((ret = build_video_pools(ctx, set, frame)) < 0) return ret;
    }
    ret = fill_video_frame(set, frame);
  } else if (ctx->kind == MEDIA_KIND_AUDIO) {
    if (ctx->debug & DEBUG_BUFFERS)
      log_message(ctx, LOG_DEBUG, "default_get_buffer called on frame %p", static_cast<void *>(frame));
    const auto fmt = static_cast<AVSampleFmt>(frame->format);
    const int channels = frame->layout.count;
    // Rejects empty requests before the pool code, which divides nothing but sizes its pool from
    // these three values.
    if (channels <= 0 || sample_fmt_bytes(fmt) <= 0 || frame->sample_count <= 0) return AVERR_INVAL;
    const int planes = sample_fmt_is_planar(fmt) ? channels : 1;
    if (set->kind != MEDIA_KIND_AUDIO || set->format != frame->format || set->channels != channels ||
        set->planes != planes || set->samples != frame->sample_count) {
      if ((ret = build_audio_pools(set, frame, channels, planes)) < 0) return ret;
    }
    ret = fill_audio_frame(set, frame);
  } else {
    return AVERR_INVAL;
  }
  if (ret < 0) frame_unref(frame);
  return ret;
}

namespace {

// Checks the context's parameters and the caller's frame before any
// allocation; for video without a size it takes the context's, which the
// caller puts back afterwards.
int check_buffer_request(AVCodecContext *ctx, AVFrame *frame, bool *override_size) {
  if (ctx->kind == MEDIA_KIND_VIDEO) {
    // The first test keeps the rounding up to a multiple of 16 from overflowing, so it has to come
    // before the size check.
    if (ctx->width > INT_MAX - 16 ||
        image_check_size_limit(unsigned((ctx->width + 15) & ~15), unsigned(ctx->height), ctx->max_pixels,
                               PIXFMT_NONE, 0, ctx) < 0 ||
        ctx->pix_fmt < 0) {
      log_message(ctx, LOG_ERROR, "video_get_buffer: image parameters invalid\n");
      return AVERR_INVAL;
    }
    if (frame->width <= 0 || frame->height <= 0) {
      auto shifted = [&](int v) {
        int s = ctx->lowres > 31 ? 31 : ctx->lowres;
        // Shifts the negated value to round up rather than down: a coded width of 1081 with lowres
        // 1 gives -1081 >> 1 = -541, hence 541. The 64-bit type keeps the negation from
        // overflowing.
        return s > 0 ? int(-((-int64_t(v)) >> s)) : v;
      };
      frame->width = ctx->width > shifted(ctx->coded_width) ? ctx->width : shifted(ctx->coded_width);
      frame->height = ctx->height > shifted(ctx->coded_height) ? ctx->height : shifted(ctx->coded_height);
      *override_size = true;
    }
    // A frame that still has plane pointers is refused, so callers must unreference it or move its
    // contents away first, as reget_frame_buffer does.
    if (frame->planes[0] || frame->planes[1] || frame->planes[2] || frame->planes[3]) {
      log_message(ctx, LOG_ERROR, "pic->data[*]!=NULL in get_buffer_internal\n");
      return AVERR_INVAL;
    }
  } else if (ctx->kind == MEDIA_KIND_AUDIO) {
    ctx->channels = ctx->ch_layout.count;
    ctx->channel_layout = ctx->ch_layout.order == AV_CHANNEL_ORDER_BITMASK ? ctx->ch_layout.u.mask : 0;
    // Multiplied in 64 bits, since samples times channels can exceed int.
    if (int64_t(frame->sample_count) * ctx->ch_layout.count > ctx->max_samples) {
      log_message(ctx, LOG_ERROR, "samples per frame %d, exceeds max_samples %lld\n", frame->sample_count,
                  static_cast<long long>(ctx->max_samples));
      return AVERR_INVAL;
    }
  }
  // Properties are applied before allocation because the allocator reads the format and, for
  // audio, the channel layout filled in here.
  return apply_frame_props(ctx, frame);
}

int allocate_frame_buffers(AVCodecContext *ctx, AVFrame *frame, int flags) {
  // An accelerator with its own allocator replaces everything below, including the attaching of
  // decode data.
  if (ctx->hwaccel && ctx->hwaccel->alloc_frame) return ctx->hwaccel->alloc_frame(ctx, frame);
  // Without an accelerator the software format is simply the output format.
  if (!ctx->hwaccel) ctx->sw_pix_fmt = ctx->pix_fmt;

  if (int ret = ctx->get_buffer2(ctx, frame, flags); ret < 0) return ret;
  if (ctx->kind == MEDIA_KIND_VIDEO) {
    const auto fmt = static_cast<AVPixFmt>(frame->format);
    const PixelFormatInfo *desc = pixfmt_info(fmt);
    int planes = pixfmt_plane_count(fmt);
    // Paletted formats need a second pointer, for the palette next to the indices.
    if (desc && (desc->flags & PF_PAL)) planes = 2;
    if (desc && (desc->flags & PF_HWACCEL)) planes = 0;
    for (int i = 0; i < planes && i < FRAME_MAX_PLANES; i++) FATAL_ASSERT(frame->planes[i]);
    bool warned = false;
    for (int i = planes < 0 ? 0 : planes; i < FRAME_MAX_PLANES; i++) {
      if (frame->planes[i]) {
        if (!warned)
          log_message(ctx, LOG_ERROR, "Buffer returned by get_buffer2() did not zero unused plane pointers\n");
        warned = true;
        frame->planes[i] = nullptr;
      }
    }
  }
  return attach_decode_data(frame);
}

}  // namespace

// Validates and fills in the frame, allocates, then restores the visible size if
// check_buffer_request had substituted the larger one. On error the frame is unreferenced, so
// callers get no half-built frame.
int get_frame_buffer(AVCodecContext *ctx, AVFrame *frame, int flags) noexcept {
  FATAL_ASSERT(codec_is_decoder(ctx->codec));
  bool override_size = false;
  int ret = check_buffer_request(ctx, frame, &override_size);
  if (ret >= 0) {
    ret = allocate_frame_buffers(ctx, frame, flags);
    // The allocation needed the coded size, but output shows the context's size. Codecs that
    // export cropping keep the larger size.
    if (ctx->kind == MEDIA_KIND_VIDEO && override_size &&
        !(ctx->codec->caps_internal & CODEC_INTCAP_EXPORTS_CROPPING)) {
      frame->width = ctx->width;
      frame->height = ctx->height;
    }
  }
  if (ret >= 0) return ret;
  log_message(ctx, LOG_ERROR, "get_buffer() failed\n");
  frame_unref(frame);
  return ret;
}

int reget_frame_buffer(AVCodecContext *ctx, AVFrame *frame, int flags) noexcept {
  FATAL_ASSERT(ctx->kind == MEDIA_KIND_VIDEO);
  int ret;
  if (frame->planes[0] &&
      (frame->width != ctx->width || frame->height != ctx->height || frame->format != ctx->pix_fmt)) {
    log_message(ctx, LOG_WARNING, "Picture changed from size:%dx%d fmt:%s to size:%dx%d fmt:%s in reget buffer()\n",
                frame->width, frame->height, pixfmt_name(static_cast<AVPixFmt>(frame->format)), ctx->width,
                ctx->height, pixfmt_name(ctx->pix_fmt));
    // The old buffer no longer fits; dropping it leads into the fresh allocation below, and the
    // previous picture content is lost.
    frame_unref(frame);
  }
  if (!frame->planes[0]) {
    ret = get_frame_buffer(ctx, frame, GET_BUFFER_FLAG_REF);
    if (ret < 0) log_message(ctx, LOG_ERROR, "reget_buffer() failed\n");
    return ret;
  }
  // The buffer can stay when the caller promises not to write or nobody else shares it; only the
  // properties are renewed for the current packet.
  if ((flags & REGET_BUFFER_FLAG_READONLY) || frame_is_writable(frame)) {
    ret = apply_frame_props(ctx, frame);
    if (ret < 0) log_message(ctx, LOG_ERROR, "reget_buffer() failed\n");
    return ret;
  }
  AVFrame *tmp = frame_alloc();
  if (!tmp) {
    log_message(ctx, LOG_ERROR, "reget_buffer() failed\n");
    return AVERR_NOMEM;
  }
  // The shared picture is parked in tmp, which leaves frame empty as get_frame_buffer requires.
  // Its pixels are then copied into the new buffer, so a decoder that updates only parts of the
  // picture still finds the rest, and other holders keep theirs unchanged.
  frame_move_ref(tmp, frame);
  ret = get_frame_buffer(ctx, frame, GET_BUFFER_FLAG_REF);
  if (ret >= 0) ret = frame_copy_data(frame, tmp);
  frame_free(&tmp);
  if (ret < 0) {
    frame_unref(frame);
    log_message(ctx, LOG_ERROR, "reget_buffer() failed\n");
  }
  return ret;
}

// An absent palette and one of the wrong size both return 0 and leave dst untouched; only the
// latter is logged. dst must have room for 1024 bytes.
int copy_palette(void *dst, const AVPacket *pkt, void *log_ctx) noexcept {
  size_t size = 0;
  const uint8_t *pal = packet_get_side_data(pkt, PACKET_DATA_PALETTE, &size);
  if (!pal) return 0;
  if (size != 1024) {
    log_message(log_ctx, LOG_ERROR, "Palette size %zu is wrong\n", size);
    return 0;
  }
  memcpy(dst, pal, 1024);
  return 1;
}
