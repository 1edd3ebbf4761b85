// "split" and "asplit": every input frame goes to N outputs as new
// references to the same buffers.
#include <climits>
#include <cstddef>
#include <cstdio>

#include "filter/filter.h"
#include "filter/graph/internal.h"
#include "util/frame.h"
#include "util/mem.h"
#include "util/option.h"

namespace {

// Fans one input out to a configurable number of outputs by cloning each frame for each open
// output. Init creates the output ports from the option, so the count is settled before activation
// runs. Activation first looks for a finished output, then distributes a waiting frame, then
// forwards the input's end, and finally requests input if an output wants a frame. One finished
// output closes the input and all the other outputs.
struct SplitContext {
  const AVClass *av_class;
  int outputs;
};

// Both media flags are set because split and asplit share one option table and class.
constexpr uint32_t kFlags = OPTF_FILTERING | OPTF_AUDIO | OPTF_VIDEO;

// Defaults to two outputs; the minimum of 1 rules out a split with none.
const AVOption kSplitOptions[] = {
    {"outputs", "set number of outputs", static_cast<int32_t>(offsetof(SplitContext, outputs)), OPT_INT,
     {.i64 = 2}, 1, INT_MAX, kFlags, nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};

const AVClass kSplitClass = {
    .name = "(a)split",
    .item_name_fn = default_item_name,
    .options = kSplitOptions,
    .category = CAT_FILTER,
};

int split_init(AVFilterInstance *instance) {
  const auto *c = static_cast<SplitContext *>(instance->priv);
  // Outputs take the input's media type, which lets one init serve both filters.
  const AVMediaKind type = instance->input_ports[0].media_type;
  for (int i = 0; i < c->outputs; i++) {
    char name[32];
    std::snprintf(name, sizeof name, "output%d", i);
    // Zeroed so that the fields not set below, callbacks included, stay empty.
    AVFilterPort port{};
    // The port needs a heap copy, since the local buffer is gone after this pass of the loop.
    // PORT_FREE_NAME marks the name as allocated. With two outputs the names are output0 and
    // output1.
    port.name = mem_strdup(name);
    if (!port.name) return AVERR_NOMEM;
    port.media_type = type;
    port.flags = PORT_FREE_NAME;
    int ret = instance_append_output(instance, &port);
    if (ret < 0) return ret;
  }
  return 0;
}

int split_activate(AVFilterInstance *instance) {
  AVFilterEdge *in = instance->input_edges[0];
  for (unsigned i = 0; i < instance->output_count; i++) {
    int status = outlink_get_status(instance->output_edges[i]);
    if (status) {
      // One branch ending ends the whole split.
      inlink_set_status(in, status);
      // Outputs that are still open get the same status, stamped with the input's current time.
      for (unsigned j = 0; j < instance->output_count; j++)
        if (!outlink_get_status(instance->output_edges[j]))
          outlink_set_status(instance->output_edges[j], status, in->current_pts);
      return 0;
    }
  }
  AVFrame *frame = nullptr;
  int ret = inlink_consume_frame(in, &frame);
  if (ret < 0) return ret;
  if (ret > 0) {
    for (unsigned i = 0; i < instance->output_count && ret >= 0; i++) {
      AVFilterEdge *out = instance->output_edges[i];
      // The scan above found no closed output, so this catches one that closes while the frame is
      // being handed out.
      if (outlink_get_status(out)) continue;
      // Each output gets a reference of its own, because sending a frame gives it away.
      AVFrame *copy = frame_clone(frame);
      if (!copy) {
        ret = AVERR_NOMEM;
        break;
      }
      ret = edge_filter_frame(out, copy);
    }
    // Drops the input's own reference, on success and after a failed clone or send alike; the
    // clones keep the buffers alive.
    frame_free(&frame);
    // After a successful send control carries on below, so the same call can also forward the end
    // or ask for the next frame.
    if (ret < 0) return ret;
  }
  int status = 0;
  int64_t pts = AV_TS_UNSET;
  if (inlink_acknowledge_status(in, &status, &pts)) {
    for (unsigned i = 0; i < instance->output_count; i++)
      if (!outlink_get_status(instance->output_edges[i])) outlink_set_status(instance->output_edges[i], status, pts);
    return 0;
  }
  // A single output wanting data is enough, and one request serves all of them, so return after
  // the first.
  for (unsigned i = 0; i < instance->output_count; i++) {
    const AVFilterEdge *out = instance->output_edges[i];
    if (!outlink_get_status(out) && outlink_frame_wanted(out)) {
      inlink_request_frame(in);
      return 0;
    }
  }
  return FILTER_NOT_READY;
}

const AVFilterPort kVideoInput[] = {
    {"default", MEDIA_KIND_VIDEO, 0, {nullptr}, nullptr, nullptr, nullptr},
};
const AVFilterPort kAudioInput[] = {
    {"default", MEDIA_KIND_AUDIO, 0, {nullptr}, nullptr, nullptr, nullptr},
};

}  // namespace

// No output list is given: split_init appends the ports, which is why the dynamic outputs flag is
// set.
const AVFilter filter_def_split = {
    .name = "split",
    .description = "Pass on the input to N video outputs.",
    .inputs = kVideoInput,
    .private_class = &kSplitClass,
    .flags = FILTER_DYNAMIC_OUTPUTS | FILTER_METADATA_ONLY,
    .input_count = 1,
    .formats_mode = FORMATS_PASSTHROUGH,
    .init = split_init,
    .private_size = sizeof(SplitContext),
    .activate = split_activate,
};

// Differs from split only in its names and its audio input port.
const AVFilter filter_def_asplit = {
    .name = "asplit",
    .description = "Pass on the audio input to N audio outputs.",
    .inputs = kAudioInput,
    .private_class = &kSplitClass,
    .flags = FILTER_DYNAMIC_OUTPUTS | FILTER_METADATA_ONLY,
    .input_count = 1,
    .formats_mode = FORMATS_PASSTHROUGH,
    .init = split_init,
    .private_size = sizeof(SplitContext),
    .activate = split_activate,
};
