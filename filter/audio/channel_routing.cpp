// "channelsplit" (one mono output per channel of the input) and
// "channelmap" (output channels chosen from input channels by name or
// position).
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "filter/audio/audio_common.h"
#include "filter/audio/audio_filters.h"
#include "filter/graph/formats.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/option.h"

namespace {

// Builds output frames by copying chosen channel planes of an input frame, with no mixing or
// scaling. For both filters init turns the option texts into a list of source channels and a query
// function fixes the layouts on the links; channelmap also resolves channel names when its input
// is configured. Each input frame then goes to send_picked, once per open output for channelsplit
// and once in all for channelmap. The source indices must be valid by then, because send_picked
// does not check them.
constexpr uint32_t kFlags = OPTF_AUDIO | OPTF_FILTERING;

// Planar formats only, so that one channel is one plane and can be copied whole.
const int32_t kPlanarFormats[] = {SAMPLEFMT_U8P, SAMPLEFMT_S16P, SAMPLEFMT_S32P, SAMPLEFMT_S64P,
                                  SAMPLEFMT_FLTP, SAMPLEFMT_DBLP, -1};

// Text for log messages; a layout that cannot be described becomes "?" so that the message still
// gets out.
std::string layout_text(const AVSpeakerLayout &layout) {
  char buf[256];
  if (speaker_layout_describe(&layout, buf, sizeof buf) < 0) return "?";
  return buf;
}

// Besides messages, the result serves as port name and as text that is parsed back into a layout.
std::string channel_name(AVSpeaker id) {
  char buf[32];
  if (speaker_name(buf, sizeof buf, id) < 0) return "?";
  return buf;
}

// A new frame of outlink holding the planes picked from in.
int send_picked(AVFilterEdge *outlink, const AVFrame *in, const int *picked, int count) {
  int err = 0;
  AVFrame *out = audio_output_frame(outlink, in, in->sample_count, &err);
  if (!out) return err;
  // The new frame must carry the link's layout instead of the input's, as the number and meaning
  // of its channels may differ. The separate count and mask fields below are kept in step with it.
  if ((err = speaker_layout_copy(&out->layout, &outlink->layout)) < 0) {
    frame_free(&out);
    return err;
  }
  out->channel_count = outlink->layout.count;
  // Layouts that are not bitmasks have no valid mask in the union, so 0 is stored for them.
  out->channel_mask = outlink->layout.order == AV_CHANNEL_ORDER_BITMASK ? outlink->layout.u.mask : 0;
  const size_t bytes =
      static_cast<size_t>(in->sample_count) * static_cast<size_t>(sample_fmt_bytes(static_cast<AVSampleFmt>(in->format)));
  for (int c = 0; c < count; c++) std::memcpy(out->plane_table[c], in->plane_table[picked[c]], bytes);
  return edge_filter_frame(outlink, out);
}

// ---- channelsplit ----

struct SplitState {
  std::vector<int> source;  // input channel of each output
  std::vector<AVSpeakerLayout> layouts;  // the one-channel layout of each output
  // The vector does not release what its layouts own, so it is done here. This also covers a state
  // dropped halfway through channelsplit_init.
  ~SplitState() {
    for (AVSpeakerLayout &l : layouts) speaker_layout_release(&l);
  }
};

// The option table fills the two texts. layout is the layout required of the input, and state
// stays out of reach until init has fully succeeded.
struct ChannelsplitContext {
  const AVClass *av_class;
  char *layout_text;
  char *channels_text;

  AVSpeakerLayout layout;
  SplitState *state;
};
static_assert(offsetof(ChannelsplitContext, av_class) == 0);

#define OFF(field) static_cast<int32_t>(offsetof(ChannelsplitContext, field))
const AVOption kChannelsplitOptions[] = {
    {"channel_layout", "Input channel layout.", OFF(layout_text), OPT_STRING, {.str = "stereo"}, 0, 0, kFlags,
     nullptr},
    {"channels", "Channels to extract.", OFF(channels_text), OPT_STRING, {.str = "all"}, 0, 0, kFlags, nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

const AVClass kChannelsplitClass = {
    .name = "channelsplit",
    .item_name_fn = default_item_name,
    .options = kChannelsplitOptions,
    .category = CAT_FILTER,
};

// Creates one output port per extracted channel, named after the channel, and records which input
// channel feeds it.
int channelsplit_init(AVFilterInstance *instance) {
  auto *s = static_cast<ChannelsplitContext *>(instance->priv);
  int ret = parse_channel_layout(s->layout_text, &s->layout, nullptr, instance);
  if (ret < 0) return ret;
  // Zeroed so that the release at the end is valid even when "all" is chosen and nothing was
  // parsed into it.
  AVSpeakerLayout wanted{};
  const bool all = !s->channels_text || std::strcmp(s->channels_text, "all") == 0;
  if (!all && speaker_layout_parse(&wanted, s->channels_text) < 0) {
    speaker_layout_release(&wanted);
    log_message(instance, LOG_ERROR, "Error parsing channels to extract: %s\n", s->channels_text);
    return AVERR_INVAL;
  }
  // The channels to walk through: those of the input layout itself, or the requested subset.
  const AVSpeakerLayout &picked = all ? s->layout : wanted;
  try {
    auto state = std::make_unique<SplitState>();
    for (int i = 0; i < picked.count && ret >= 0; i++) {
      const AVSpeaker id = speaker_layout_channel_at(&picked, static_cast<unsigned>(i));
      // With layout "stereo" and channels "FR", the single output gets index 1, the position in
      // the input layout and not in the request.
      const int index = all ? i : speaker_layout_index_of(&s->layout, id);
      const std::string name = channel_name(id);
      if (index < 0) {
        log_message(instance, LOG_ERROR, "Channel name '%s' not present in channel layout '%s'\n", name.c_str(),
                    s->layout_text);
        ret = AVERR_INVAL;
        break;
      }
      state->source.push_back(index);
      // Added empty and parsed in place, so that the state's destructor releases it even if
      // parsing fails.
      state->layouts.emplace_back();
      if ((ret = speaker_layout_parse(&state->layouts.back(), name.c_str())) < 0) break;
      AVFilterPort port{};
      // The port outlives the local string, so it needs a copy of its own; PORT_FREE_NAME marks
      // the name as one to be freed with the port.
      port.name = mem_strdup(name.c_str());
      if (!port.name) {
        ret = AVERR_NOMEM;
        break;
      }
      port.media_type = MEDIA_KIND_AUDIO;
      port.flags = PORT_FREE_NAME;
      ret = instance_append_output(instance, &port);
    }
    // Handed over only on success. After an error the unique_ptr frees the partly built state.
    if (ret >= 0) s->state = state.release();
  } catch (...) {
    ret = AVERR_NOMEM;
  }
  speaker_layout_release(&wanted);
  return ret;
}

void channelsplit_uninit(AVFilterInstance *instance) {
  auto *s = static_cast<ChannelsplitContext *>(instance->priv);
  std::unique_ptr<SplitState>(std::exchange(s->state, nullptr)).reset();
  speaker_layout_release(&s->layout);
}

// The input must have exactly the configured layout, because the source indices were computed from
// it. Each output is held to its own one-channel layout.
int channelsplit_query(AVFilterInstance *instance) {
  auto *s = static_cast<ChannelsplitContext *>(instance->priv);
  int ret = set_common_formats_from_list(instance, kPlanarFormats);
  if (ret >= 0) ret = set_common_sample_rates(instance, all_sample_rates());
  if (ret >= 0) ret = list_ref(list_make_layouts(&s->layout, 1), &instance->input_edges[0]->out_config.layouts);
  for (unsigned i = 0; i < instance->output_count && ret >= 0; i++)
    ret = list_ref(list_make_layouts(&s->state->layouts[i], 1), &instance->output_edges[i]->in_config.layouts);
  return ret;
}

int channelsplit_filter_frame(AVFilterEdge *inlink, AVFrame *in) {
  AVFilterInstance *instance = inlink->destination;
  auto *s = static_cast<ChannelsplitContext *>(instance->priv);
  // Frees the input frame on every return; each output has received its own copy by then.
  FramePtr owned(in);
  for (unsigned i = 0; i < instance->output_count; i++) {
    AVFilterEdge *outlink = instance->output_edges[i];
    // An output that has ended is skipped while the others go on receiving data.
    if (outlink_get_status(outlink)) continue;
    const int ret = send_picked(outlink, in, &s->state->source[i], 1);
    if (ret < 0) return ret;
  }
  return 0;
}

const AVFilterPort kChannelsplitInput[] = {
    {"default", MEDIA_KIND_AUDIO, 0, {nullptr}, channelsplit_filter_frame, nullptr, nullptr},
};

// ---- channelmap ----

struct ChannelmapContext {
  const AVClass *av_class;
  char *map_text;
  char *layout_text;

  AVSpeakerLayout out_layout;
  // Input channel of each output, by position; names are resolved against
  // the actual input layout at configuration.
  int source[64];
  AVSpeaker source_id[64];  // SPEAKER_NONE where given by position
  // Number of mapped channels, equal to the channel count of out_layout once init has succeeded.
  int count;
};
static_assert(offsetof(ChannelmapContext, av_class) == 0);

#define OFF(field) static_cast<int32_t>(offsetof(ChannelmapContext, field))
const AVOption kChannelmapOptions[] = {
    {"map", "A comma-separated list of input channel numbers in output order.", OFF(map_text), OPT_STRING,
     {.str = nullptr}, 0, 0, kFlags, nullptr},
    {"channel_layout", "Output channel layout.", OFF(layout_text), OPT_STRING, {.str = nullptr}, 0, 0, kFlags,
     nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

const AVClass kChannelmapClass = {
    .name = "channelmap",
    .item_name_fn = default_item_name,
    .options = kChannelmapOptions,
    .category = CAT_FILTER,
};

// A channel given by position ("3") or by name ("FL").
bool parse_channel(const std::string &text, int *index, AVSpeaker *id) {
  char *end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  // The whole text must be digits to count as a position; a name leaves characters unread and goes
  // to the lookup below.
  if (!text.empty() && end != text.c_str() && !*end) {
    // A first bound only. Whether the input really has such a channel is checked in
    // channelmap_config_input.
    if (v < 0 || v >= 64) return false;
    *index = static_cast<int>(v);
    *id = SPEAKER_NONE;
    return true;
  }
  *id = speaker_from_name(text.c_str());
  *index = -1;
  return *id != SPEAKER_NONE;
}

// Reads the map into source and source_id, then settles the output layout: from the option if
// given, else from the output names in the map, else the default for the channel count.
int channelmap_init(AVFilterInstance *instance) {
  auto *s = static_cast<ChannelmapContext *>(instance->priv);
  std::vector<std::string> entries;
  try {
    if (s->map_text) entries = audio_split_list(s->map_text);
  } catch (...) {
    return AVERR_NOMEM;
  }
  // The source arrays have 64 slots, so this has to come before the loop that fills them.
  if (static_cast<int>(entries.size()) > 64) {
    log_message(instance, LOG_ERROR, "Too many channels mapped: %d.\n", static_cast<int>(entries.size()));
    return AVERR_INVAL;
  }
  std::string names;  // "+"-joined output names when the map gives them
  // Stays true only if every entry names its output channel. One entry without a name is enough to
  // fall back to the default layout.
  bool named_outputs = !entries.empty();
  for (size_t j = 0; j < entries.size(); j++) {
    const std::string &e = entries[j];
    const size_t dash = e.find('-');
    // Without a dash the position is npos, and substr then returns the whole entry as the input
    // channel.
    const std::string in = e.substr(0, dash);
    if (!parse_channel(in, &s->source[j], &s->source_id[j])) {
      log_message(instance, LOG_ERROR, "Failed to parse channel map entry '%s'.\n", e.c_str());
      return AVERR_INVAL;
    }
    int out_index = -1;
    AVSpeaker out_id = SPEAKER_NONE;
    if (dash == std::string::npos) {
      named_outputs = false;
    } else if (!parse_channel(e.substr(dash + 1), &out_index, &out_id) ||
               (out_index >= 0 && out_index != static_cast<int>(j))) {
      log_message(instance, LOG_ERROR, "Failed to parse channel map entry '%s'.\n", e.c_str());
      return AVERR_INVAL;
    } else if (out_id == SPEAKER_NONE) {
      named_outputs = false;
    } else {
      // Two entries with outputs FL and FR build "FL+FR", which is parsed as a layout further
      // down.
      names += (names.empty() ? "" : "+") + channel_name(out_id);
    }
  }
  s->count = static_cast<int>(entries.size());
  int ret = 0;
  if (s->layout_text) {
    if ((ret = parse_channel_layout(s->layout_text, &s->out_layout, nullptr, instance)) < 0) return ret;
    if (!s->count) {
      // Without a map, output channels keep their input positions.
      s->count = s->out_layout.count;
      for (int j = 0; j < s->count; j++) {
        s->source[j] = j;
        s->source_id[j] = SPEAKER_NONE;
      }
    }
    // send_picked copies count planes into a frame of this layout, so the two numbers must agree.
    if (s->out_layout.count != s->count) {
      log_message(instance, LOG_ERROR, "Output channel layout %s does not match the number of channels mapped %d.\n",
                  s->layout_text, s->count);
      return AVERR_INVAL;
    }
  } else if (!s->count) {
    log_message(instance, LOG_ERROR, "Output channel layout is not set and cannot be guessed from the maps.\n");
    return AVERR_INVAL;
  } else if (named_outputs) {
    if (speaker_layout_parse(&s->out_layout, names.c_str()) < 0) {
      log_message(instance, LOG_ERROR, "Invalid output channels '%s'.\n", names.c_str());
      return AVERR_INVAL;
    }
  } else {
    // Some output was left unnamed, so only the number of channels is known.
    speaker_layout_default(&s->out_layout, s->count);
  }
  return 0;
}

void channelmap_uninit(AVFilterInstance *instance) {
  speaker_layout_release(&static_cast<ChannelmapContext *>(instance->priv)->out_layout);
}

// Any input layout is accepted here, even one that lacks a mapped channel; that case is found when
// the input is configured. The output layout is fixed by init.
int channelmap_query(AVFilterInstance *instance) {
  auto *s = static_cast<ChannelmapContext *>(instance->priv);
  int ret = set_common_formats_from_list(instance, kPlanarFormats);
  if (ret >= 0) ret = set_common_sample_rates(instance, all_sample_rates());
  if (ret >= 0) ret = list_ref(all_layouts(), &instance->input_edges[0]->out_config.layouts);
  if (ret >= 0) ret = list_ref(list_make_layouts(&s->out_layout, 1), &instance->output_edges[0]->in_config.layouts);
  return ret;
}

// Ties the map to the actual input layout, and fails if any mapped channel is missing from it.
int channelmap_config_input(AVFilterEdge *inlink) {
  AVFilterInstance *instance = inlink->destination;
  auto *s = static_cast<ChannelmapContext *>(instance->priv);
  for (int j = 0; j < s->count; j++) {
    // The id is kept next to the index, so a later configuration with another layout looks the
    // name up again. "FR" becomes 1 on a stereo input.
    if (s->source_id[j] != SPEAKER_NONE) s->source[j] = speaker_layout_index_of(&inlink->layout, s->source_id[j]);
    // Covers names that were not found as well as positions beyond the input's channels, such as 5
    // on a stereo input.
    if (s->source[j] < 0 || s->source[j] >= inlink->layout.count) {
      const std::string which = s->source_id[j] != SPEAKER_NONE ? channel_name(s->source_id[j])
                                                                : std::to_string(s->source[j]);
      log_message(instance, LOG_ERROR, "input channel '%s' not available from input layout '%s'\n", which.c_str(),
                  layout_text(inlink->layout).c_str());
      return AVERR_INVAL;
    }
  }
  return 0;
}

int channelmap_filter_frame(AVFilterEdge *inlink, AVFrame *in) {
  AVFilterInstance *instance = inlink->destination;
  auto *s = static_cast<ChannelmapContext *>(instance->priv);
  // send_picked leaves the input frame to its caller, so it is freed here after the copy.
  FramePtr owned(in);
  return send_picked(instance->output_edges[0], in, s->source, s->count);
}

const AVFilterPort kChannelmapInput[] = {
    {"default", MEDIA_KIND_AUDIO, 0, {nullptr}, channelmap_filter_frame, nullptr, channelmap_config_input},
};
const AVFilterPort kChannelmapOutput[] = {
    {"default", MEDIA_KIND_AUDIO, 0, {nullptr}, nullptr, nullptr, nullptr},
};

}  // namespace

const AVFilter filter_def_channelmap = {
    .name = "channelmap",
    .description = "Remap audio channels.",
    .inputs = kChannelmapInput,
    .outputs = kChannelmapOutput,
    .private_class = &kChannelmapClass,
    .input_count = 1,
    .output_count = 1,
    .formats_mode = FORMATS_QUERY_FUNC,
    .init = channelmap_init,
    .uninit = channelmap_uninit,
    .formats = {.query = channelmap_query},
    .private_size = sizeof(ChannelmapContext),
};

// Lists no outputs, because channelsplit_init appends them according to the options.
const AVFilter filter_def_channelsplit = {
    .name = "channelsplit",
    .description = "Split audio into per-channel streams.",
    .inputs = kChannelsplitInput,
    .private_class = &kChannelsplitClass,
    .flags = FILTER_DYNAMIC_OUTPUTS,
    .input_count = 1,
    .formats_mode = FORMATS_QUERY_FUNC,
    .init = channelsplit_init,
    .uninit = channelsplit_uninit,
    .formats = {.query = channelsplit_query},
    .private_size = sizeof(ChannelsplitContext),
};
