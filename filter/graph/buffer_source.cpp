// "buffer" and "abuffer": the sources through which the application pushes
// frames into a graph.
#include <cfloat>
#include <cinttypes>
#include <climits>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "filter/graph/buffer_endpoints.h"
#include "filter/graph/formats.h"
#include "filter/graph/internal.h"
#include "util/buffer.h"
#include "util/frame.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/option.h"
#include "util/pixfmt.h"
#include "util/samplefmt.h"

namespace {

// Takes frames from the application and puts them on the source's output link, after comparing
// them with the properties the source was set up with. Options or source_params_set fill the
// context, init checks it, the query offers exactly those formats, and config_source_output copies
// the remaining properties to the link. Frames then enter through source_add_frame_flags, to which
// the other add and write calls lead; a null frame goes on to source_close. The eof flag set there
// makes later frames fail and later requests answer with end of file.
struct SourceContext {
  const AVClass *av_class;
  AVFraction time_base;
  AVFraction frame_rate;
  // Requests that found no frame since the last push; with several sources, it shows which one is
  // starving.
  unsigned failed_requests;
  // Video; width and height stay adjacent for "video_size".
  int width;
  int height;
  int pixel_format;
  AVFraction sample_aspect;
  // The source's own reference; the link gets a separate one in config_source_output.
  AVDataRef *hw_frames;
  // Audio.
  int sample_rate;
  int sample_format;
  int channels;
  // Parsed by init_audio only while layout is still empty.
  char *layout_text;
  // Can be filled before init through source_params_set. Once init_audio has succeeded, its count
  // equals channels.
  AVSpeakerLayout layout;
  // Set by source_close and not cleared again, so a closed source stays closed.
  int eof;
};
// Options are written through byte offsets, which offsetof guarantees only for a standard-layout
// type.
static_assert(std::is_standard_layout_v<SourceContext>);

#define OFF(field) static_cast<int32_t>(offsetof(SourceContext, field))
constexpr uint32_t V = OPTF_FILTERING | OPTF_VIDEO;
constexpr uint32_t A = OPTF_FILTERING | OPTF_AUDIO;

// Some entries share a field: width and video_size start at the same offset, and sar and
// pixel_aspect are two names for one value. Whichever is applied last overwrites the other.
const AVOption kBufferOptions[] = {
    {"width", nullptr, OFF(width), OPT_INT, {.i64 = 0}, 0, INT_MAX, V, nullptr},
    {"video_size", nullptr, OFF(width), OPT_IMAGE_SIZE, {.str = nullptr}, 0, 0, V, nullptr},
    {"height", nullptr, OFF(height), OPT_INT, {.i64 = 0}, 0, INT_MAX, V, nullptr},
    {"pix_fmt", nullptr, OFF(pixel_format), OPT_PIX_FMT, {.i64 = PIXFMT_NONE}, 0, 0, V, nullptr},
    {"sar", "sample aspect ratio", OFF(sample_aspect), OPT_RATIONAL, {.dbl = 0}, 0, DBL_MAX, V, nullptr},
    {"pixel_aspect", "sample aspect ratio", OFF(sample_aspect), OPT_RATIONAL, {.dbl = 0}, 0, DBL_MAX, V, nullptr},
    {"time_base", nullptr, OFF(time_base), OPT_RATIONAL, {.dbl = 0}, 0, DBL_MAX, V, nullptr},
    {"frame_rate", nullptr, OFF(frame_rate), OPT_RATIONAL, {.dbl = 0}, 0, DBL_MAX, V, nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};

// The zero and NONE defaults mean "not given"; init_audio either derives a replacement or refuses
// them.
const AVOption kAbufferOptions[] = {
    {"time_base", nullptr, OFF(time_base), OPT_RATIONAL, {.dbl = 0}, 0, INT_MAX, A, nullptr},
    {"sample_rate", nullptr, OFF(sample_rate), OPT_INT, {.i64 = 0}, 0, INT_MAX, A, nullptr},
    {"sample_fmt", nullptr, OFF(sample_format), OPT_SAMPLE_FMT, {.i64 = SAMPLEFMT_NONE}, 0, 0, A, nullptr},
    {"channel_layout", nullptr, OFF(layout_text), OPT_STRING, {.str = nullptr}, 0, 0, A, nullptr},
    {"channels", nullptr, OFF(channels), OPT_INT, {.i64 = 0}, 0, INT_MAX, A, nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

const AVClass kBufferClass = {
    .name = "buffer",
    .item_name_fn = default_item_name,
    .options = kBufferOptions,
    .category = CAT_FILTER,
};
const AVClass kAbufferClass = {
    .name = "abuffer",
    .item_name_fn = default_item_name,
    .options = kAbufferOptions,
    .category = CAT_FILTER,
};

SourceContext *ctx_of(AVFilterInstance *instance) { return static_cast<SourceContext *>(instance->priv); }

// Identity is decided by the definition's address; a null instance gives false, which trips the
// asserts in the public calls.
bool is_source(const AVFilterInstance *instance) {
  return instance && (instance->definition == &filter_def_buffer || instance->definition == &filter_def_abuffer);
}

int init_video(AVFilterInstance *instance) {
  SourceContext *c = ctx_of(instance);
  // The defaults fail this test, so format, size and time base must all be supplied, while frame
  // rate and aspect ratio may stay 0. Writing the comparison negated also turns down a NaN, for
  // which "<= 0" would be false.
  if (c->pixel_format == PIXFMT_NONE || !c->width || !c->height || !(fraction_to_double(c->time_base) > 0)) {
    log_message(instance, LOG_ERROR, "Invalid parameters provided.\n");
    return AVERR_INVAL;
  }
  log_message(instance, LOG_VERBOSE, "w:%d h:%d pixfmt:%s tb:%d/%d fr:%d/%d sar:%d/%d\n", c->width, c->height,
              pixfmt_name(static_cast<AVPixFmt>(c->pixel_format)), c->time_base.numerator,
              c->time_base.denominator, c->frame_rate.numerator, c->frame_rate.denominator,
              c->sample_aspect.numerator, c->sample_aspect.denominator);
  return 0;
}

// Makes layout and channels agree. A layout that is already set wins over the text, the text wins
// over a bare count, and a bare count yields a layout without speaker positions.
int init_audio(AVFilterInstance *instance) {
  SourceContext *c = ctx_of(instance);
  if (c->sample_format == SAMPLEFMT_NONE) {
    log_message(instance, LOG_ERROR, "Sample format was not set or was invalid\n");
    return AVERR_INVAL;
  }
  if (c->layout_text || c->layout.count > 0) {
    if (c->layout.count <= 0) {
      AVSpeakerLayout parsed{};
      // The current syntax is tried first. Only when it fails is the text looked up as a mask
      // name, where 0 means unknown.
      if (speaker_layout_parse(&parsed, c->layout_text) < 0) {
        speaker_layout_release(&parsed);
        const uint64_t mask = mask_from_name(c->layout_text);
        if (!mask) {
          log_message(instance, LOG_ERROR, "Invalid channel layout %s.\n", c->layout_text);
          return AVERR_INVAL;
        }
        log_message(instance, LOG_WARNING, "Channel layout '%s' uses a deprecated syntax.\n", c->layout_text);
        if (speaker_layout_from_mask(&parsed, mask) < 0) return AVERR_INVAL;
      }
      speaker_layout_release(&c->layout);
      // The plain assignment hands whatever parsed owns to the context, so parsed must not be
      // released afterwards.
      c->layout = parsed;
    }
    // channels is 0 when not given. With channels 6 and a two-channel layout, 6 != 2 and init
    // fails instead of choosing one of them.
    if (c->channels && c->channels != c->layout.count) {
      char text[128] = "";
      (void)speaker_layout_describe(&c->layout, text, sizeof text);
      log_message(instance, LOG_ERROR, "Mismatching channel count %d and layout '%s' (%d channels)\n", c->channels,
                  text, c->layout.count);
      return AVERR_INVAL;
    }
    c->channels = c->layout.count;
  } else if (!c->channels) {
    log_message(instance, LOG_ERROR, "Neither number of channels nor channel layout specified\n");
    return AVERR_INVAL;
  } else {
    speaker_layout_release(&c->layout);
    c->layout.order = AV_CHANNEL_ORDER_UNSPEC;
    c->layout.count = c->channels;
  }
  // Without a time base, one tick is one sample: a rate of 48000 gives 1/48000.
  if (!c->time_base.numerator) c->time_base = AVFraction{1, c->sample_rate};
  char text[128] = "";
  (void)speaker_layout_describe(&c->layout, text, sizeof text);
  log_message(instance, LOG_VERBOSE, "tb:%d/%d samplefmt:%s samplerate:%d chlayout:%s\n", c->time_base.numerator,
              c->time_base.denominator, sample_fmt_name(static_cast<AVSampleFmt>(c->sample_format)),
              c->sample_rate, text);
  return 0;
}

void uninit_source(AVFilterInstance *instance) {
  SourceContext *c = ctx_of(instance);
  if (!c) return;
  data_ref_release(&c->hw_frames);
  speaker_layout_release(&c->layout);
}

// The lists hold a single entry each, so the source itself offers no choice; a conversion has to
// happen further down the graph.
int query_source(AVFilterInstance *instance) {
  SourceContext *c = ctx_of(instance);
  AVFilterEdge *out = instance->output_edges[0];
  if (out->media_type == MEDIA_KIND_VIDEO) {
    const int32_t fmt = c->pixel_format;
    return set_common_formats(instance, list_make_formats(&fmt, 1));
  }
  if (out->media_type != MEDIA_KIND_AUDIO) return AVERR_INVAL;
  const int32_t fmt = c->sample_format;
  int ret = set_common_formats(instance, list_make_formats(&fmt, 1));
  if (ret < 0) return ret;
  const int32_t rate = c->sample_rate;
  ret = set_common_sample_rates(instance, list_make_formats(&rate, 1));
  if (ret < 0) return ret;
  return set_common_layouts(instance, list_make_layouts(&c->layout, 1));
}

// Copies to the link what the query does not cover: size, aspect ratio, hardware frames and
// timing.
int config_source_output(AVFilterEdge *edge) {
  SourceContext *c = ctx_of(edge->source);
  if (edge->media_type == MEDIA_KIND_VIDEO) {
    edge->width = c->width;
    edge->height = c->height;
    edge->sample_aspect = c->sample_aspect;
    if (c->hw_frames) {
      // Drops a reference the link may still hold before storing the new one, which would
      // otherwise leak the old.
      data_ref_release(&edge->hw_frames);
      edge->hw_frames = data_ref_new(c->hw_frames);
      if (!edge->hw_frames) return AVERR_NOMEM;
    }
  } else if (edge->media_type == MEDIA_KIND_AUDIO) {
    // A source without a layout adopts the one on the link, so that the frame checks have
    // something to compare with.
    if (c->layout.count <= 0) {
      int ret = speaker_layout_copy(&c->layout, &edge->layout);
      if (ret < 0) return ret;
    }
  } else {
    return AVERR_INVAL;
  }
  edge->time_base = c->time_base;
  edge->frame_rate = c->frame_rate;
  return 0;
}

// The source cannot produce frames itself. It counts the request and answers AVERR_AGAIN, which
// tells the application to push; after closing, the answer is final.
int request_source_frame(AVFilterEdge *edge) {
  SourceContext *c = ctx_of(edge->source);
  if (c->eof) return AVERR_EOF;
  c->failed_requests++;
  return AVERR_AGAIN;
}

// Runs the graph until it reports AVERR_AGAIN, which counts as success here. Any other negative
// result goes back to the caller.
int push_graph(AVFilterGraph *graph) {
  for (;;) {
    int ret = graph_run_once(graph);
    if (ret == AVERR_AGAIN) return 0;
    if (ret < 0) return ret;
  }
}

// Gives 0 for a layout that is not stored as a mask, because the union member is meaningful only
// for the bitmask order.
uint64_t native_mask(const AVSpeakerLayout &l) { return l.order == AV_CHANNEL_ORDER_BITMASK ? l.u.mask : 0; }

const AVFilterPort kVideoOutputs[] = {
    {"default", MEDIA_KIND_VIDEO, 0, {nullptr}, nullptr, request_source_frame, config_source_output},
};
const AVFilterPort kAudioOutputs[] = {
    {"default", MEDIA_KIND_AUDIO, 0, {nullptr}, nullptr, request_source_frame, config_source_output},
};

}  // namespace

const AVFilter filter_def_abuffer = {
    .name = "abuffer",
    .description = "Buffer audio frames, and make them accessible to the filterchain.",
    .outputs = kAudioOutputs,
    .private_class = &kAbufferClass,
    .output_count = 1,
    .formats_mode = FORMATS_QUERY_FUNC,
    .init = init_audio,
    .uninit = uninit_source,
    .formats = {.query = query_source},
    .private_size = sizeof(SourceContext),
};

const AVFilter filter_def_buffer = {
    .name = "buffer",
    .description = "Buffer video frames, and make them accessible to the filterchain.",
    .outputs = kVideoOutputs,
    .private_class = &kBufferClass,
    .output_count = 1,
    .formats_mode = FORMATS_QUERY_FUNC,
    .init = init_video,
    .uninit = uninit_source,
    .formats = {.query = query_source},
    .private_size = sizeof(SourceContext),
};

int source_close(AVFilterInstance *instance, int64_t pts, int flags) noexcept {
  FATAL_ASSERT(is_source(instance));
  SourceContext *c = ctx_of(instance);
  // Set even when the source has no link, so frames pushed afterwards are refused in that case
  // too.
  c->eof = 1;
  AVFilterEdge *out = instance->output_edges[0];
  if (!out) return 0;
  edge_set_status_in(out, AVERR_EOF, pts);
  // Without SOURCE_PUSH the end is only recorded on the link; the graph sees it when it is next
  // run.
  return (flags & SOURCE_PUSH) ? push_graph(instance->graph) : 0;
}

// A refused frame keeps its data. Once the data has been moved into copy, it is gone from the
// caller's frame, even if a later step fails. The audio checks may also write layout fields into
// the caller's frame.
int source_add_frame_flags(AVFilterInstance *instance, AVFrame *frame, int flags) noexcept {
  FATAL_ASSERT(is_source(instance));
  SourceContext *c = ctx_of(instance);
  // Applies even with SOURCE_NO_CHECK_FORMAT: a two-channel mask on a frame with channel_count 6
  // is refused. Frames without a mask skip the test, as does the closing null.
  if (frame && frame->channel_mask && mask_channel_count(frame->channel_mask) != frame->channel_count) {
    log_message(instance, LOG_ERROR, "Layout indicates a different number of channels than actually present\n");
    return AVERR_INVAL;
  }
  // The closing null resets the count as well, and so does a frame that one of the later checks
  // refuses.
  c->failed_requests = 0;
  if (!frame) return source_close(instance, AV_TS_UNSET, flags);
  if (c->eof) return AVERR_INVAL;
  AVFilterEdge *out = instance->output_edges[0];
  if (!out) return AVERR_INVAL;

  if (!(flags & SOURCE_NO_CHECK_FORMAT)) {
    if (out->media_type == MEDIA_KIND_VIDEO) {
      // The visible size is compared, not the stored one: height 1088 with crop_bottom 8 matches a
      // configured 1080. Widening to 64 bits keeps the subtraction signed and free of overflow.
      const int64_t w = static_cast<int64_t>(frame->width) - static_cast<int64_t>(frame->crop_left) -
                        static_cast<int64_t>(frame->crop_right);
      const int64_t h = static_cast<int64_t>(frame->height) - static_cast<int64_t>(frame->crop_top) -
                        static_cast<int64_t>(frame->crop_bottom);
      // A video mismatch is only logged and the frame goes on. The context keeps its configured
      // values, so further frames of the new size are reported again.
      if (w != c->width || h != c->height || frame->format != c->pixel_format) {
        log_message(instance, LOG_INFO,
                    "filter context - w: %d h: %d fmt: %d, incoming frame - w: %" PRId64 " h: %" PRId64
                    " fmt: %d pts_time: %s\n",
                    c->width, c->height, c->pixel_format, w, h, frame->format,
                    timestamp_seconds_text_32(frame->pts, out->time_base).text);
        log_message(instance, LOG_WARNING,
                    "Changing video frame properties on the fly is not supported by all filters.\n");
      }
    } else if (out->media_type == MEDIA_KIND_AUDIO) {
      // Fill in what the caller left unknown, when it cannot contradict the
      // frame's own channel count.
      if (!frame->channel_mask) frame->channel_mask = native_mask(c->layout);
      // Adopts the source's layout only if both counts in the frame are either unknown or equal to
      // it. With a six-channel source, a frame that says 2 is left alone and fails the comparison
      // below.
      if (frame->layout.order == AV_CHANNEL_ORDER_UNSPEC &&
          (frame->layout.count <= 0 || frame->layout.count == c->layout.count) &&
          (frame->channel_count <= 0 || frame->channel_count == c->layout.count)) {
        int ret = speaker_layout_copy(&frame->layout, &c->layout);
        if (ret < 0) return ret;
        frame->channel_count = c->layout.count;
      }
      // The frame's explicit count comes first; the count in its layout stands in when that one is
      // unset.
      const int frame_channels = frame->channel_count > 0 ? frame->channel_count : frame->layout.count;
      // Unlike video, an audio mismatch is an error. Both channel counts are compared, so a frame
      // whose fields disagree with each other cannot pass.
      if (frame->format != c->sample_format || frame->sample_rate != c->sample_rate ||
          speaker_layout_differs(&frame->layout, &c->layout) || frame_channels != c->layout.count ||
          frame->layout.count != c->layout.count) {
        log_message(instance, LOG_INFO,
                    "filter context - fmt: %s r: %d layout: %llX ch: %d, incoming frame - fmt: %s r: %d layout: "
                    "%llX ch: %d pts_time: %s\n",
                    sample_fmt_name(static_cast<AVSampleFmt>(c->sample_format)), c->sample_rate,
                    static_cast<unsigned long long>(native_mask(c->layout)), c->layout.count,
                    sample_fmt_name(static_cast<AVSampleFmt>(frame->format)), frame->sample_rate,
                    static_cast<unsigned long long>(native_mask(frame->layout)), frame_channels,
                    timestamp_seconds_text_32(frame->pts, out->time_base).text);
        log_message(instance, LOG_ERROR, "Changing audio frame properties on the fly is not supported.\n");
        return AVERR_INVAL;
      }
    } else {
      return AVERR_INVAL;
    }
  }

  AVFrame *copy = frame_alloc();
  if (!copy) return AVERR_NOMEM;
  // A frame that owns reference-counted buffers is moved, which avoids a copy but takes the data
  // from the caller. With SOURCE_KEEP_REF, or without such buffers, a new reference is made and
  // the caller's frame stays usable.
  if (frame->buffers[0] && !(flags & SOURCE_KEEP_REF)) {
    frame_move_ref(copy, frame);
  } else {
    int ret = frame_ref(copy, frame);
    if (ret < 0) {
      frame_free(&copy);
      return ret;
    }
  }
  // A nonzero packet_duration overrides duration: 40 against 0 sends 40 down the graph.
  if (copy->packet_duration && copy->packet_duration != copy->duration) copy->duration = copy->packet_duration;
  // copy is not freed here after this call, whether it succeeds or fails.
  int ret = edge_filter_frame(out, copy);
  if (ret < 0) return ret;
  // An error from push_graph comes after the link has accepted the frame, so it does not mean that
  // the frame was refused.
  return (flags & SOURCE_PUSH) ? push_graph(instance->graph) : 0;
}

int source_add_frame(AVFilterInstance *instance, AVFrame *frame) noexcept {
  return source_add_frame_flags(instance, frame, 0);
}

int source_write_frame(AVFilterInstance *instance, const AVFrame *frame) noexcept {
  // Null closes the source, as in the other add calls.
  if (!frame) return source_add_frame_flags(instance, nullptr, SOURCE_KEEP_REF);
  // The checks may fill in the frame's layout: work on a reference.
  AVFrame *ref = frame_clone(frame);
  if (!ref) return AVERR_NOMEM;
  // With flags 0 the data is moved out of ref, and the free below drops an empty shell; if the
  // frame was refused, it drops the whole reference. The caller's frame is unaffected either way.
  int ret = source_add_frame_flags(instance, ref, 0);
  frame_free(&ref);
  return ret;
}

SourceParams *source_params_alloc() noexcept {
  auto *params = static_cast<SourceParams *>(mem_alloc_zeroed(sizeof(SourceParams)));
  // Format numbers start at 0, so zeroed memory alone would name a format.
  if (params) params->format = -1;
  return params;
}

// Fields left at 0, or at -1 for format, keep the current value, so several calls can build on
// each other but none can reset a field to 0. The link receives the values only at negotiation and
// configuration, while the frame checks compare against them at once.
int source_params_set(AVFilterInstance *instance, const SourceParams *params) noexcept {
  FATAL_ASSERT(is_source(instance));
  SourceContext *c = ctx_of(instance);
  if (params->time_base.numerator > 0 && params->time_base.denominator > 0) c->time_base = params->time_base;
  if (instance->definition == &filter_def_buffer) {
    if (params->format != -1) c->pixel_format = params->format;
    if (params->width > 0) c->width = params->width;
    if (params->height > 0) c->height = params->height;
    if (params->sample_aspect.numerator > 0 && params->sample_aspect.denominator > 0)
      c->sample_aspect = params->sample_aspect;
    if (params->frame_rate.numerator > 0 && params->frame_rate.denominator > 0) c->frame_rate = params->frame_rate;
    if (params->hw_frames) {
      // The new reference is taken before the old one is released, so a failed allocation leaves
      // the previous hardware frames in place.
      AVDataRef *ref = data_ref_new(params->hw_frames);
      if (!ref) return AVERR_NOMEM;
      data_ref_release(&c->hw_frames);
      c->hw_frames = ref;
    }
    return 0;
  }
  // The assert admits two definitions and the video one has returned above, so only abuffer gets
  // past this line.
  if (instance->definition != &filter_def_abuffer) return AVERR_BUG;
  if (params->format != -1) c->sample_format = params->format;
  if (params->sample_rate > 0) c->sample_rate = params->sample_rate;
  // A mask that merely repeats the layout falls through to the branch below, which copies the full
  // layout. With neither a mask nor a positive channel count, the current layout stays.
  if (params->channel_mask &&
      !(params->layout.order == AV_CHANNEL_ORDER_BITMASK && params->layout.u.mask == params->channel_mask)) {
    // The legacy field wins when the two disagree.
    int ret = speaker_layout_from_mask(&c->layout, params->channel_mask);
    if (ret < 0) return ret;
  } else if (params->layout.count > 0) {
    int ret = speaker_layout_copy(&c->layout, &params->layout);
    if (ret < 0) return ret;
  }
  return 0;
}

// The value drops back to 0 with the next push, so it has to be read before feeding the source
// again.
unsigned source_failed_requests(AVFilterInstance *instance) noexcept {
  FATAL_ASSERT(is_source(instance));
  return ctx_of(instance)->failed_requests;
}
