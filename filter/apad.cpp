// "apad": silence after the end of the input, without limit, for a fixed
// amount, or up to a minimum total length.
#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstddef>
#include <cstdint>

#include "filter/convfilters.h"
#include "filter/graph/internal.h"
#include "util/frame.h"
#include "util/log.h"
#include "util/option.h"
#include "util/samplefmt.h"

namespace {

struct ApadContext {
  const AVClass *av_class;
  int packet_size;
  // In this and the next three fields -1 means not set, while 0 is a real length.
  int64_t pad_len;
  int64_t whole_len;
  int64_t pad_dur;
  int64_t whole_dur;

  // Timestamp just after the last sample sent on; the first silent frame starts there.
  int64_t next_pts;
  // Silence still to be sent, counted down by apad_request_frame.
  int64_t pad_len_left;
  // Samples still missing from the minimum length, counted down as input frames pass.
  int64_t whole_len_left;
};
static_assert(offsetof(ApadContext, av_class) == 0);

#define OFF(field) static_cast<int32_t>(offsetof(ApadContext, field))
constexpr uint32_t kFlags = OPTF_AUDIO | OPTF_FILTERING;
constexpr double kMax = static_cast<double>(INT64_MAX);

const AVOption kApadOptions[] = {
    {"packet_size", "set silence packet size", OFF(packet_size), OPT_INT, {.i64 = 4096}, 0, INT_MAX, kFlags, nullptr},
    {"pad_len", "set number of samples of silence to add", OFF(pad_len), OPT_INT64, {.i64 = -1}, -1, kMax, kFlags,
     nullptr},
    {"whole_len", "set minimum target number of samples in the audio stream", OFF(whole_len), OPT_INT64, {.i64 = -1},
     -1, kMax, kFlags, nullptr},
    {"pad_dur", "set duration of silence to add", OFF(pad_dur), OPT_DURATION, {.i64 = -1}, -1, kMax, kFlags, nullptr},
    {"whole_dur", "set minimum target duration in the audio stream", OFF(whole_dur), OPT_DURATION, {.i64 = -1}, -1,
     kMax, kFlags, nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

const AVClass kApadClass = {
    .name = "apad",
    .item_name_fn = default_item_name,
    .options = kApadOptions,
    .category = CAT_FILTER,
};

int apad_init(AVFilterInstance *instance) {
  auto *s = static_cast<ApadContext *>(instance->priv);
  s->next_pts = AV_TS_UNSET;
  // A fixed amount and a minimum total are exclusive, because apad_request_frame keeps a single
  // countdown for the silence.
  if (s->whole_len >= 0 && s->pad_len >= 0) {
    log_message(instance, LOG_ERROR, "Both whole and pad length are set, this is not possible\n");
    return AVERR_INVAL;
  }
  return 0;
}

// Durations become sample counts here because the sample rate is not known in apad_init: 1.5 s at
// 48000 Hz gives 72000 samples. A duration replaces the matching length option. The countdowns are
// loaded afterwards, so they start from the converted values.
int apad_config_output(AVFilterEdge *outlink) {
  auto *s = static_cast<ApadContext *>(outlink->source->priv);
  if (s->pad_dur >= 0) s->pad_len = scale_value(s->pad_dur, outlink->sample_rate, TIME_BASE_US_INT);
  if (s->whole_dur >= 0) s->whole_len = scale_value(s->whole_dur, outlink->sample_rate, TIME_BASE_US_INT);
  s->pad_len_left = s->pad_len;
  s->whole_len_left = s->whole_len;
  return 0;
}

int apad_filter_frame(AVFilterEdge *inlink, AVFrame *frame) {
  AVFilterInstance *instance = inlink->destination;
  auto *s = static_cast<ApadContext *>(instance->priv);
  if (s->whole_len >= 0) {
    // Stops at 0 once the input is long enough. With whole_len 10000 and frames of 1024 samples,
    // nine frames leave 784 to pad and a tenth leaves none.
    s->whole_len_left = std::max<int64_t>(s->whole_len_left - frame->sample_count, 0);
    log_message(instance, LOG_DEBUG, "n_out:%d whole_len_left:%" PRId64 "\n", frame->sample_count, s->whole_len_left);
  }
  // Worked out before the frame goes on to the next filter. An unset timestamp stays unset, and
  // the silence then carries none either.
  s->next_pts = frame->pts == AV_TS_UNSET
                    ? AV_TS_UNSET
                    : frame->pts + scale_to_base(frame->sample_count, AVFraction{1, inlink->sample_rate},
                                                 inlink->time_base);
  return edge_filter_frame(instance->output_edges[0], frame);
}

// Passes requests to the input until that reports its end, then answers each further request with
// one frame of silence. Other errors go straight back, and a disabled instance returns the end of
// stream without padding.
int apad_request_frame(AVFilterEdge *outlink) {
  AVFilterInstance *instance = outlink->source;
  auto *s = static_cast<ApadContext *>(instance->priv);
  int ret = edge_request_frame(instance->input_edges[0]);
  if (ret != AVERR_EOF || instance->is_disabled) return ret;

  int64_t n_out = s->packet_size;
  // Turns the missing part of the minimum length into a fixed amount. This happens once, as
  // pad_len is no longer negative afterwards.
  if (s->whole_len >= 0 && s->pad_len < 0) s->pad_len = s->pad_len_left = s->whole_len_left;
  if (s->pad_len >= 0 || s->whole_len >= 0) {
    // The last packet is cut to what is left: 10000 samples in packets of 4096 go out as 4096,
    // 4096 and 1808, and the next request gets the end of stream.
    n_out = std::min(n_out, s->pad_len_left);
    s->pad_len_left -= n_out;
    log_message(instance, LOG_DEBUG, "padding n_out:%d pad_len_left:%" PRId64 "\n", static_cast<int>(n_out),
                s->pad_len_left);
  }
  // With neither limit set, n_out stays at packet_size and the silence goes on until requests
  // stop.
  if (!n_out) return AVERR_EOF;

  AVFrame *out = edge_get_audio_buffer(outlink, static_cast<int>(n_out));
  if (!out) return AVERR_NOMEM;
  samples_fill_silence(out->plane_table, 0, out->sample_count, out->layout.count,
                       static_cast<AVSampleFmt>(out->format));
  out->pts = s->next_pts;
  // Advances by the samples just produced, so that consecutive silent frames join without a gap.
  if (s->next_pts != AV_TS_UNSET)
    s->next_pts += scale_to_base(n_out, AVFraction{1, outlink->sample_rate}, outlink->time_base);
  return edge_filter_frame(outlink, out);
}

const AVFilterPort kInput[] = {
    {"default", MEDIA_KIND_AUDIO, 0, {nullptr}, apad_filter_frame, nullptr, nullptr},
};
// Padding hangs on the output's request callback, because no more input frames arrive after the
// end to trigger it.
const AVFilterPort kOutput[] = {
    {"default", MEDIA_KIND_AUDIO, 0, {nullptr}, nullptr, apad_request_frame, apad_config_output},
};

}  // namespace

const AVFilter filter_def_apad = {
    .name = "apad",
    .description = "Pad audio with silence.",
    .inputs = kInput,
    .outputs = kOutput,
    .private_class = &kApadClass,
    .flags = FILTER_TIMELINE_INTERNAL,
    .input_count = 1,
    .output_count = 1,
    .formats_mode = FORMATS_PASSTHROUGH,
    .init = apad_init,
    .private_size = sizeof(ApadContext),
};
