// "asetrate": the same samples declared at another rate, so that the audio
// plays faster or slower and higher or lower; timestamps keep their sample
// positions.
#include <climits>
#include <cstddef>

#include "filter/audio/audio_common.h"
#include "filter/audio/audio_filters.h"
#include "filter/graph/formats.h"
#include "util/log.h"
#include "util/option.h"

namespace {

// Negotiation leaves the input rate open but pins the output to the option's value, so the two
// edges of this filter can run at different rates. Configuring the output then gives it a time
// base of one tick per sample. Each frame is relabelled in place, with its timestamp turned into a
// sample index, and passed on; the sample data is not touched.
struct AsetrateContext {
  const AVClass *av_class;
  int sample_rate;
};
static_assert(offsetof(AsetrateContext, av_class) == 0);

#define OFF(field) static_cast<int32_t>(offsetof(AsetrateContext, field))
constexpr uint32_t kFlags = OPTF_AUDIO | OPTF_FILTERING;
// Both names write the same field, so the one applied last wins. The minimum of 1 keeps the 1/rate
// time base valid.
const AVOption kAsetrateOptions[] = {
    {"sample_rate", "set the sample rate", OFF(sample_rate), OPT_INT, {.i64 = 44100}, 1, INT_MAX, kFlags, nullptr},
    {"r", "set the sample rate", OFF(sample_rate), OPT_INT, {.i64 = 44100}, 1, INT_MAX, kFlags, nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

const AVClass kAsetrateClass = {
    .name = "asetrate",
    .item_name_fn = default_item_name,
    .options = kAsetrateOptions,
    .category = CAT_FILTER,
};

int asetrate_query(AVFilterInstance *instance) {
  auto *s = static_cast<AsetrateContext *>(instance->priv);
  int ret = set_common_formats(instance, all_formats(MEDIA_KIND_AUDIO));
  if (ret >= 0) ret = set_common_layouts(instance, all_layouts());
  if (ret >= 0) ret = list_ref(all_sample_rates(), &instance->input_edges[0]->out_config.sample_rates);
  // The -1 ends the list. Only the output edge gets this single rate.
  const int32_t rate[] = {s->sample_rate, -1};
  if (ret >= 0) ret = list_ref(list_make_terminated(rate), &instance->output_edges[0]->in_config.sample_rates);
  return ret;
}

int asetrate_config_output(AVFilterEdge *outlink) {
  outlink->time_base = AVFraction{1, outlink->sample_rate};
  return 0;
}

int asetrate_filter_frame(AVFilterEdge *inlink, AVFrame *in) {
  AVFilterEdge *outlink = inlink->destination->output_edges[0];
  // With input at 48000 Hz in a 1/1000 base, pts 500 becomes sample 24000; an output declared at
  // 24000 Hz reads that same number as 1 second.
  if (in->pts != AV_TS_UNSET) in->pts = scale_to_base(in->pts, inlink->time_base, AVFraction{1, inlink->sample_rate});
  in->sample_rate = outlink->sample_rate;
  // One output tick is one sample, so the count is the duration.
  in->duration = in->sample_count;
  return edge_filter_frame(outlink, in);
}

const AVFilterPort kInput[] = {
    {"default", MEDIA_KIND_AUDIO, 0, {nullptr}, asetrate_filter_frame, nullptr, nullptr},
};
const AVFilterPort kOutput[] = {
    {"default", MEDIA_KIND_AUDIO, 0, {nullptr}, nullptr, nullptr, asetrate_config_output},
};

}  // namespace

const AVFilter filter_def_asetrate = {
    .name = "asetrate",
    .description = "Change the sample rate without altering the data.",
    .inputs = kInput,
    .outputs = kOutput,
    .private_class = &kAsetrateClass,
    .flags = FILTER_METADATA_ONLY,
    .input_count = 1,
    .output_count = 1,
    .formats_mode = FORMATS_QUERY_FUNC,
    .formats = {.query = asetrate_query},
    .private_size = sizeof(AsetrateContext),
};
