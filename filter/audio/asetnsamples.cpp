// "asetnsamples": frames of exactly nb_out_samples samples, the last one
// padded with silence unless pad is off.
#include <climits>
#include <cstddef>

#include "filter/audio/audio_common.h"
#include "filter/audio/audio_filters.h"
#include "util/log.h"
#include "util/option.h"

namespace {

// Regroups audio into frames of a fixed number of samples. asetnsamples_activate asks the input
// queue for exactly that many at a time and forwards what it gets, with pad_frame filling up a
// short frame if padding is on. The end of the input is passed on only once the queue yields no
// more samples, so the remainder leaves first. No state is kept besides the two options.
struct AsetnsamplesContext {
  const AVClass *av_class;
  int nb_out_samples;
  int pad;
};
// av_class has to stay the first field; placing another before it stops the build.
static_assert(offsetof(AsetnsamplesContext, av_class) == 0);

#define OFF(field) static_cast<int32_t>(offsetof(AsetnsamplesContext, field))
constexpr uint32_t kFlags = OPTF_AUDIO | OPTF_FILTERING;
constexpr uint32_t kRuntime = kFlags | OPTF_RUNTIME;
const AVOption kAsetnsamplesOptions[] = {
    {"nb_out_samples", "set the number of per-frame output samples", OFF(nb_out_samples), OPT_INT, {.i64 = 1024}, 1,
     INT_MAX, kRuntime, nullptr},
    {"n", "set the number of per-frame output samples", OFF(nb_out_samples), OPT_INT, {.i64 = 1024}, 1, INT_MAX,
     kRuntime, nullptr},
    {"pad", "pad last frame with zeros", OFF(pad), OPT_BOOLEAN, {.i64 = 1}, 0, 1, kRuntime, nullptr},
    {"p", "pad last frame with zeros", OFF(pad), OPT_BOOLEAN, {.i64 = 1}, 0, 1, kRuntime, nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

const AVClass kAsetnsamplesClass = {
    .name = "asetnsamples",
    .item_name_fn = default_item_name,
    .options = kAsetnsamplesOptions,
    .category = CAT_FILTER,
};

// The last frame, short of samples, grown to n with silence.
int pad_frame(AVFilterEdge *outlink, FramePtr &in, int n) {
  int err = 0;
  AVFrame *out = audio_output_frame(outlink, in.get(), n, &err);
  if (!out) return err;
  const auto fmt = static_cast<AVSampleFmt>(in->format);
  const int channels = in->layout.count;
  err = samples_copy(out->plane_table, in->plane_table, 0, 0, in->sample_count, channels, fmt);
  // Silence starts where the copied samples stop: 300 samples grown to 1024 get 724 silent ones
  // from position 300.
  if (err >= 0) err = samples_fill_silence(out->plane_table, in->sample_count, n - in->sample_count, channels, fmt);
  // Frees the short frame, so it has to come after the last use of its samples and count. The new
  // frame is owned by in even when copying failed, and the caller's FramePtr then frees it.
  in.reset(out);
  return err < 0 ? err : 0;
}

int asetnsamples_activate(AVFilterInstance *instance) {
  auto *s = static_cast<AsetnsamplesContext *>(instance->priv);
  AVFilterEdge *inlink = instance->input_edges[0], *outlink = instance->output_edges[0];
  if (const int status = outlink_get_status(outlink)) {
    inlink_set_status(inlink, status);
    return 0;
  }
  // Read anew on each activation, so a size changed by a command applies from the next frame. The
  // option's minimum of 1 rules out a request for zero samples.
  const auto n = static_cast<unsigned>(s->nb_out_samples);
  AVFrame *raw = nullptr;
  // With equal minimum and maximum a frame cannot exceed n, and a shorter one can only be the
  // remainder at the end of the input.
  int ret = inlink_consume_samples(inlink, n, n, &raw);
  if (ret < 0) return ret;
  if (ret > 0) {
    FramePtr frame(raw);
    // With pad off the short frame goes out at its own length.
    if (s->pad && frame->sample_count < s->nb_out_samples && (ret = pad_frame(outlink, frame, s->nb_out_samples)) < 0)
      return ret;
    // More whole frames may be queued already.
    if (inlink_queued_samples(inlink) >= n) instance_set_ready(instance, 100);
    return edge_filter_frame(outlink, frame.release());
  }
  int status = 0;
  int64_t pts = 0;
  // Reached only when no frame could be taken; checking for the end earlier could cut off the
  // remaining samples.
  if (inlink_acknowledge_status(inlink, &status, &pts)) {
    outlink_set_status(outlink, status, pts);
    return 0;
  }
  // Input is pulled only on demand from downstream, so the queue is not filled ahead of need.
  if (outlink_frame_wanted(outlink)) {
    inlink_request_frame(inlink);
    return 0;
  }
  return FILTER_NOT_READY;
}

const AVFilterPort kInput[] = {
    {"default", MEDIA_KIND_AUDIO, 0, {nullptr}, nullptr, nullptr, nullptr},
};
const AVFilterPort kOutput[] = {
    {"default", MEDIA_KIND_AUDIO, 0, {nullptr}, nullptr, nullptr, nullptr},
};

}  // namespace

// Commands go straight to the generic option handler: nothing is derived from the options, so
// storing the new value is enough. For the same reason there is no init or uninit.
const AVFilter filter_def_asetnsamples = {
    .name = "asetnsamples",
    .description = "Set the number of samples for each output audio frames.",
    .inputs = kInput,
    .outputs = kOutput,
    .private_class = &kAsetnsamplesClass,
    .input_count = 1,
    .output_count = 1,
    .formats_mode = FORMATS_PASSTHROUGH,
    .private_size = sizeof(AsetnsamplesContext),
    .process_command = instance_process_option_command,
    .activate = asetnsamples_activate,
};
