// "aresample": sample format, rate and layout conversion through the audio
// resampler, with timestamp-driven compensation. Negotiation inserts it
// wherever two audio filters cannot agree.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "filter/convfilters.h"
#include "filter/graph/formats.h"
#include "filter/graph/internal.h"
#include "resample/resampler.h"
#include "util/channel_layout.h"
#include "util/frame.h"
#include "util/log.h"
#include "util/option.h"
#include "util/samplefmt.h"

namespace {

// Wraps the resampler as an audio filter that takes a frame in, converts it and sends the result
// on. The resampler is created in preinit, so that options can be written into it before init
// runs, and is given up in uninit. Format query offers what it can take and deliver, and
// aresample_config_output then sets it up from the parameters both edges ended up with. After that
// aresample_filter_frame converts each incoming frame and notes in more_data whether its buffer
// came back full. aresample_request_frame reads that flag to drain leftovers before asking
// upstream for more, and flushes the tail when the input ends.
struct AresampleContext {
  const AVClass *av_class;
  int sample_rate;  // 0 keeps the input's
  ResamplerContext *resampler;
  double ratio;  // out / in rate
  int64_t next_pts;
  int more_data;  // the last conversion filled its whole frame
};
// Generic option code reaches the option table through the pointer at the start of the context, so
// av_class has to stay the first member.
static_assert(offsetof(AresampleContext, av_class) == 0);

// Size of the buffer flush_frame drains into, and also the least value of the cap that
// aresample_filter_frame puts on its allowance for delayed samples.
constexpr int kFlushSamples = 4096;
constexpr uint32_t kFlags = OPTF_AUDIO | OPTF_FILTERING;

const AVOption kAresampleOptions[] = {
    {"sample_rate", nullptr, static_cast<int32_t>(offsetof(AresampleContext, sample_rate)), OPT_INT, {.i64 = 0}, 0,
     INT_MAX, kFlags, nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};

// The resampler's options are reachable through the filter.
void *aresample_child_next(void *ctx, void *prev) {
  // A null prev asks for the first child, any other prev ends the walk, so the resampler is
  // yielded once. While no resampler is allocated there is no child.
  auto *c = static_cast<AresampleContext *>(ctx);
  return !prev && c->resampler ? c->resampler : nullptr;
}

// The iterator carries no object, just a non-null mark that the one class was handed out, which
// makes the next call return null and stop.
const AVClass *aresample_child_class(void **iterator) {
  if (*iterator) return nullptr;
  *iterator = reinterpret_cast<void *>(uintptr_t{1});
  return resampler_get_class();
}

const AVClass kAresampleClass = {
    .name = "aresample",
    .item_name_fn = default_item_name,
    .options = kAresampleOptions,
    .category = CAT_FILTER,
    .child_next_fn = aresample_child_next,
    .child_class_fn = aresample_child_class,
};

// ROUNDED_DIV semantics: ties away from zero.
int64_t rounded_div(int64_t a, int64_t b) { return (a >= 0 ? a + b / 2 : a - b / 2) / b; }

int aresample_preinit(AVFilterInstance *instance) {
  auto *c = static_cast<AresampleContext *>(instance->priv);
  // Allocated before option parsing so that its options can be set.
  c->resampler = resampler_alloc();
  return c->resampler ? 0 : AVERR_NOMEM;
}

int aresample_init(AVFilterInstance *instance) {
  auto *c = static_cast<AresampleContext *>(instance->priv);
  // A resampler from preinit is kept, because it may already hold options that were parsed in
  // between.
  if (!c->resampler && !(c->resampler = resampler_alloc())) return AVERR_NOMEM;
  c->next_pts = AV_TS_UNSET;
  return 0;
}

void aresample_uninit(AVFilterInstance *instance) {
  auto *c = static_cast<AresampleContext *>(instance->priv);
  resampler_free(&c->resampler);
}

// The input side accepts every audio format, rate and channel count, since conversion happens
// here. The output side is narrowed to a single value wherever the resampler's own option is set
// and stays open otherwise. The lists go to the end of each edge that faces this filter:
// out_config of the input edge, in_config of the output edge.
int aresample_query(AVFilterInstance *instance) {
  auto *c = static_cast<AresampleContext *>(instance->priv);
  AVFilterEdge *in = instance->input_edges[0];
  AVFilterEdge *out = instance->output_edges[0];
  int ret;
  // This has to happen before osr is read back below. With sample_rate at 48000 the output list
  // then holds just 48000, while 0 leaves whatever osr already says.
  if (c->sample_rate > 0 && (ret = option_set_int(c->resampler, "osr", c->sample_rate, 0)) < 0) return ret;

  if ((ret = list_ref(all_formats(MEDIA_KIND_AUDIO), &in->out_config.formats)) < 0) return ret;
  if ((ret = list_ref(all_sample_rates(), &in->out_config.sample_rates)) < 0) return ret;
  if ((ret = list_ref(all_channel_counts(), &in->out_config.layouts)) < 0) return ret;

  // A negative format, a rate of 0 and a layout without channels stand for "not set". Format 0
  // counts as set, which is why the test below is >= 0.
  int fmt = -1;
  int64_t rate = 0;
  AVSpeakerLayout layout{};
  if ((ret = option_get_sample_format(c->resampler, "osf", 0, &fmt)) < 0) return ret;
  if ((ret = option_get_int(c->resampler, "osr", 0, &rate)) < 0) return ret;
  if ((ret = option_get_layout(c->resampler, "ochl", 0, &layout)) < 0) return ret;

  if (fmt >= 0) {
    const int32_t one = fmt;
    ret = list_ref(list_make_formats(&one, 1), &out->in_config.formats);
  } else {
    ret = list_ref(all_formats(MEDIA_KIND_AUDIO), &out->in_config.formats);
  }
  // The layout has been filled from the options by now, so each exit from here on releases it.
  if (ret < 0) {
    speaker_layout_release(&layout);
    return ret;
  }
  if (rate > 0) {
    const int32_t one = static_cast<int32_t>(rate);
    ret = list_ref(list_make_formats(&one, 1), &out->in_config.sample_rates);
  } else {
    ret = list_ref(all_sample_rates(), &out->in_config.sample_rates);
  }
  if (ret < 0) {
    speaker_layout_release(&layout);
    return ret;
  }
  if (layout.count > 0)
    ret = list_ref(list_make_layouts(&layout, 1), &out->in_config.layouts);
  else
    ret = list_ref(all_channel_counts(), &out->in_config.layouts);
  speaker_layout_release(&layout);
  return ret;
}

// Returns buf, so the call can stand directly among the log arguments. A layout that cannot be
// described is shown as a question mark.
const char *layout_text(const AVSpeakerLayout *layout, char *buf, size_t size) {
  if (speaker_layout_describe(layout, buf, size) < 0) std::snprintf(buf, size, "?");
  return buf;
}

// Sets up the resampler from both edges, then reads its output options back and compares them with
// the output edge. Frames are labelled from the edge, so a difference would give the samples a
// wrong description; it ends configuration with AVERR_BUG.
int aresample_config_output(AVFilterEdge *outlink) {
  AVFilterInstance *instance = outlink->source;
  auto *c = static_cast<AresampleContext *>(instance->priv);
  AVFilterEdge *inlink = instance->input_edges[0];
  // Output parameters come first, then input ones. The context goes in by address and may be
  // replaced, so c->resampler is read afresh afterwards, and resampler_init runs only once
  // everything is set.
  int ret = resampler_set_layouts(&c->resampler, &outlink->layout, static_cast<AVSampleFmt>(outlink->format),
                                  outlink->sample_rate, &inlink->layout, static_cast<AVSampleFmt>(inlink->format),
                                  inlink->sample_rate, 0, instance);
  if (ret < 0) return ret;
  if ((ret = resampler_init(c->resampler)) < 0) return ret;

  int64_t out_rate = 0;
  int out_format = -1;
  AVSpeakerLayout out_layout{};
  if ((ret = option_get_int(c->resampler, "osr", 0, &out_rate)) < 0 ||
      (ret = option_get_sample_format(c->resampler, "osf", 0, &out_format)) < 0 ||
      (ret = option_get_layout(c->resampler, "ochl", 0, &out_layout)) < 0) {
    speaker_layout_release(&out_layout);
    return ret;
  }
  const char *broken = nullptr;
  if (outlink->sample_rate != out_rate)
    broken = "outlink->sample_rate == out_rate";
  else if (speaker_layout_differs(&outlink->layout, &out_layout))
    broken = "!layout_compare(&outlink->ch_layout, &out_layout)";
  else if (outlink->format != out_format)
    broken = "outlink->format == out_format";
  speaker_layout_release(&out_layout);
  if (broken) {
    log_message(instance, LOG_ERROR, "Assertion %s failed\n", broken);
    return AVERR_BUG;
  }

  // Output timestamps count output samples, the unit that the divisions by the input rate further
  // down arrive at.
  outlink->time_base = AVFraction{1, outlink->sample_rate};
  c->ratio = static_cast<double>(outlink->sample_rate) / inlink->sample_rate;
  char in_text[128], out_text[128];
  log_message(instance, LOG_VERBOSE, "ch:%d chl:%s fmt:%s r:%dHz -> ch:%d chl:%s fmt:%s r:%dHz\n",
              inlink->layout.count, layout_text(&inlink->layout, in_text, sizeof in_text),
              sample_fmt_name(static_cast<AVSampleFmt>(inlink->format)), inlink->sample_rate, outlink->layout.count,
              layout_text(&outlink->layout, out_text, sizeof out_text),
              sample_fmt_name(static_cast<AVSampleFmt>(outlink->format)), outlink->sample_rate);
  return 0;
}

// Gives the frame the output edge's audio parameters.
int set_output_params(AVFrame *frame, const AVFilterEdge *outlink) {
  frame->format = outlink->format;
  frame->sample_rate = outlink->sample_rate;
  int ret = speaker_layout_copy(&frame->layout, &outlink->layout);
  if (ret < 0) return ret;
  // A mask describes only a layout of bitmask order; other orders get 0 and are told apart by the
  // layout itself.
  frame->channel_mask = outlink->layout.order == AV_CHANNEL_ORDER_BITMASK ? outlink->layout.u.mask : 0;
  frame->channel_count = outlink->layout.count;
  return 0;
}

// Owns the input frame and frees it on every path. The output frame is either freed here or handed
// to edge_filter_frame.
int aresample_filter_frame(AVFilterEdge *inlink, AVFrame *in) {
  AVFilterInstance *instance = inlink->destination;
  auto *c = static_cast<AresampleContext *>(instance->priv);
  AVFilterEdge *outlink = instance->output_edges[0];
  const int n_in = in->sample_count;
  // The 32 extra samples cover the fraction cut off by the cast and small variations. For 1024
  // samples from 44100 to 48000 Hz, 1024 * 1.0884 is cut to 1114, giving 1146.
  int64_t capacity = static_cast<int64_t>(n_in * c->ratio) + 32;
  const int64_t delay = resampler_get_delay(c->resampler, outlink->sample_rate);
  // Samples held back in the resampler can come out as well, so they get room, up to the larger of
  // 4096 and the capacity so far. With a capacity of 1146 and a delay of 10000, 4096 are added,
  // for 5242; the rest is fetched later through more_data.
  if (delay > 0) capacity += std::min<int64_t>(delay, std::max<int64_t>(kFlushSamples, capacity));
  // Checked while the value is still 64 bits wide, before it is narrowed to int.
  if (capacity > INT_MAX / 2) {
    frame_free(&in);
    return AVERR_INVAL;
  }
  const int n_cap = static_cast<int>(capacity);
  AVFrame *out = edge_get_audio_buffer(outlink, n_cap);
  if (!out) {
    frame_free(&in);
    return AVERR_NOMEM;
  }
  int ret = frame_copy_props(out, in);
  // Runs after frame_copy_props, so the output edge's parameters win over any that came from the
  // input frame.
  if (ret >= 0) ret = set_output_params(out, outlink);
  if (ret < 0) {
    frame_free(&out);
    frame_free(&in);
    return ret;
  }
  if (in->pts != AV_TS_UNSET) {
    const int64_t in_rate = inlink->sample_rate;
    // In units of 1/(in_rate * out_rate), as the compensation expects.
    const int64_t t = scale_value(in->pts, int64_t{inlink->time_base.numerator} * outlink->sample_rate * in_rate,
                                  inlink->time_base.denominator);
    // Asked before converting, since the answer belongs to the first sample this conversion puts
    // out. A pts of 1024 in 1/44100 with 48000 Hz output gives t = 49152000; if p comes back the
    // same, dividing by 44100 gives 1114.56, rounded to 1115.
    const int64_t p = resampler_next_pts(c->resampler, t);
    out->pts = c->next_pts = rounded_div(p, in_rate);
  } else {
    out->pts = AV_TS_UNSET;
  }
  const int n_out = resampler_convert(c->resampler, out->plane_table, n_cap,
                                      const_cast<const uint8_t *const *>(in->plane_table), n_in);
  frame_free(&in);
  if (n_out <= 0) {
    // Only 0 means "nothing to emit"; a failure is passed on as it is.
    frame_free(&out);
    return n_out;
  }
  // A buffer filled to the brim suggests that more is waiting. An exact fit sets the flag too; the
  // next drain then finds nothing and clears it.
  c->more_data = n_out == n_cap;
  // The buffer was requested with n_cap samples, so the count is cut to those written. The
  // duration is the same number because the time base is one output sample.
  out->sample_count = n_out;
  out->duration = n_out;
  return edge_filter_frame(outlink, out);
}

// Drains buffered output: final also flushes the resampler's tail.
int flush_frame(AVFilterEdge *outlink, bool final, AVFrame **result) {
  // Returns 1 with a frame the caller then owns, 0 when nothing came out, or a negative error;
  // result stays null in the last two cases.
  AVFilterInstance *instance = outlink->source;
  auto *c = static_cast<AresampleContext *>(instance->priv);
  AVFilterEdge *inlink = instance->input_edges[0];
  *result = nullptr;
  AVFrame *out = edge_get_audio_buffer(outlink, kFlushSamples);
  if (!out) return AVERR_NOMEM;
  int ret = set_output_params(out, outlink);
  if (ret < 0) {
    frame_free(&out);
    return ret;
  }
  // Read before the conversion, which moves the resampler's position past the samples fetched
  // here.
  const int64_t p = resampler_next_pts(c->resampler, AV_TS_UNSET);
  // A non-null input with no samples drains without flushing.
  const int n_out = resampler_convert(c->resampler, out->plane_table, kFlushSamples,
                                      final ? nullptr : const_cast<const uint8_t *const *>(out->plane_table), 0);
  if (n_out <= 0) {
    frame_free(&out);
    return n_out;
  }
  out->pts = p == AV_TS_UNSET ? AV_TS_UNSET : rounded_div(p, inlink->sample_rate);
  out->sample_count = n_out;
  out->duration = n_out;
  *result = out;
  return 1;
}

// Each request sends at most one drained frame, and more_data stays set until a drain comes back
// empty. Only then is the input asked for more.
int aresample_request_frame(AVFilterEdge *outlink) {
  AVFilterInstance *instance = outlink->source;
  auto *c = static_cast<AresampleContext *>(instance->priv);
  AVFilterEdge *inlink = instance->input_edges[0];
  if (c->more_data) {
    AVFrame *out = nullptr;
    int ret = flush_frame(outlink, false, &out);
    if (ret < 0) return ret;
    if (ret > 0) return edge_filter_frame(outlink, out);
  }
  c->more_data = 0;
  int ret = edge_request_frame(inlink);
  // The input has ended, so the samples the resampler keeps for later input are pushed out first.
  // An error on the way replaces the end-of-file code.
  if (ret == AVERR_EOF) {
    AVFrame *out = nullptr;
    int r = flush_frame(outlink, true, &out);
    if (r < 0) return r;
    if (r > 0 && (r = edge_filter_frame(outlink, out)) < 0) return r;
    return AVERR_EOF;
  }
  return ret;
}

const AVFilterPort kInput[] = {
    {"default", MEDIA_KIND_AUDIO, 0, {nullptr}, aresample_filter_frame, nullptr, nullptr},
};
// Configuration sits on the output port because it needs the negotiated parameters of both edges.
const AVFilterPort kOutput[] = {
    {"default", MEDIA_KIND_AUDIO, 0, {nullptr}, nullptr, aresample_request_frame, aresample_config_output},
};

}  // namespace

const AVFilter filter_def_aresample = {
    .name = "aresample",
    .description = "Resample audio data.",
    .inputs = kInput,
    .outputs = kOutput,
    .private_class = &kAresampleClass,
    .input_count = 1,
    .output_count = 1,
    .formats_mode = FORMATS_QUERY_FUNC,
    .preinit = aresample_preinit,
    .init = aresample_init,
    .uninit = aresample_uninit,
    .formats = {.query = aresample_query},
    .private_size = sizeof(AresampleContext),
};
