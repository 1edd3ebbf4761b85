// "join" and "amerge": the channels of several inputs as one stream, ending
// with the first input that ends. join makes a given layout: each output
// channel takes the input channel the map names, else an unused input
// channel of the same identity, else the next unused one in input order.
// amerge puts all input channels side by side, in the order of a combined
// layout when the inputs' channels do not overlap.
#include <algorithm>
#include <climits>
#include <cstddef>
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
#include "util/option.h"

namespace {

// Combines several audio inputs by copying whole channel planes into one output frame, following a
// table with one ChannelSource per output channel. join fills that table partly from its map in
// join_init and completes it in join_config_output; amerge builds it in amerge_query from the
// input layouts. From then on both run merge_activate, which takes the same number of samples from
// every input and has merge_chunk copy them. The table must be complete before the first
// activation, as merge_chunk uses its indices unchecked. The constant caps the samples per channel
// in one output frame.
constexpr int kMaxChunk = 1024;

// Where one output channel comes from. An input of -1 marks it as still open; once the output is
// configured, input and channel are both valid indices.
struct ChannelSource {
  int input = -1;
  int channel = -1;            // position in that input, when known
  AVSpeaker id = SPEAKER_NONE;  // or its identity, resolved at configuration
};

// The part of the state that both filters share, so that merge_activate and merge_chunk need not
// know which one they serve.
struct JoinState {
  std::vector<ChannelSource> sources;  // per output channel
  // Timestamp of the next output frame, in the output's time base of one tick per sample. It is
  // unset until some input frame brings a timestamp.
  int64_t next_pts = AV_TS_UNSET;
};

// The option table fills the text fields and nb_inputs. layout and state are made in join_init and
// released in join_uninit.
struct JoinContext {
  const AVClass *av_class;
  int nb_inputs;
  char *layout_text;
  char *map_text;

  AVSpeakerLayout layout;
  JoinState *state;
};
static_assert(offsetof(JoinContext, av_class) == 0);

#define OFF(field) static_cast<int32_t>(offsetof(JoinContext, field))
constexpr uint32_t kFlags = OPTF_AUDIO | OPTF_FILTERING;
const AVOption kJoinOptions[] = {
    {"inputs", "Number of input streams.", OFF(nb_inputs), OPT_INT, {.i64 = 2}, 1, INT16_MAX, kFlags, nullptr},
    {"channel_layout", "Channel layout of the output stream.", OFF(layout_text), OPT_STRING, {.str = "stereo"}, 0, 0,
     kFlags, nullptr},
    {"map",
     "A '|'-separated list of channels maps in the format 'input_stream.input_channel-output_channel.", OFF(map_text),
     OPT_STRING, {.str = nullptr}, 0, 0, kFlags, nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

const AVClass kJoinClass = {
    .name = "join",
    .item_name_fn = default_item_name,
    .options = kJoinOptions,
    .category = CAT_FILTER,
};

// Planar formats only: each plane holds one channel, which lets merge_chunk move a channel with a
// single memcpy.
const int32_t kPlanarFormats[] = {SAMPLEFMT_U8P, SAMPLEFMT_S16P, SAMPLEFMT_S32P, SAMPLEFMT_S64P,
                                  SAMPLEFMT_FLTP, SAMPLEFMT_DBLP, -1};

// One "input.channel-output" entry of the map.
int parse_map_entry(AVFilterInstance *instance, JoinContext *s, const std::string &entry) {
  // Shared exit for entries that are malformed; the range and layout errors below have messages of
  // their own.
  auto fail = [&]() {
    log_message(instance, LOG_ERROR, "Invalid map entry '%s'.\n", entry.c_str());
    return AVERR_INVAL;
  };
  // In "1.0-FL" the dot is at 1 and the dash at 3, giving input 1, input channel "0" and output
  // channel "FL". The dot must come before the dash, or the substrings below would be cut wrongly.
  const size_t dash = entry.find('-'), dot = entry.find('.');
  if (dash == std::string::npos || dot == std::string::npos || dot > dash) return fail();
  char *end = nullptr;
  const long input = std::strtol(entry.c_str(), &end, 10);
  // The number has to end exactly at the dot, so "1x.0-FL" is refused along with indices outside
  // the inputs.
  if (end != entry.c_str() + dot || input < 0 || input >= s->nb_inputs) {
    log_message(instance, LOG_ERROR, "Input stream index %ld in map entry '%s' out of range.\n", input, entry.c_str());
    return AVERR_INVAL;
  }
  const std::string in_ch = entry.substr(dot + 1, dash - dot - 1), out_ch = entry.substr(dash + 1);
  // The output layout is known already, so the name becomes an index at once. It selects the table
  // slot to fill.
  const int out = speaker_layout_index_of_name(&s->layout, out_ch.c_str());
  if (out < 0) {
    log_message(instance, LOG_ERROR, "The channel '%s' is not present in the output layout.\n", out_ch.c_str());
    return AVERR_INVAL;
  }
  ChannelSource &src = s->state->sources[static_cast<size_t>(out)];
  src.input = static_cast<int>(input);
  const long position = std::strtol(in_ch.c_str(), &end, 10);
  // Text that is a number throughout is a position; anything else is tried as a channel name. The
  // input's layout is not known yet, so whether the channel exists there is checked in
  // join_config_output.
  if (!in_ch.empty() && !*end) {
    if (position < 0) return fail();
    src.channel = static_cast<int>(position);
  } else if ((src.id = speaker_from_name(in_ch.c_str())) == SPEAKER_NONE) {
    return fail();
  }
  return 0;
}

// Parses the output layout first, since the table size and the output names in the map depend on
// it, and adds the input ports last.
int join_init(AVFilterInstance *instance) {
  auto *s = static_cast<JoinContext *>(instance->priv);
  int ret = parse_channel_layout(s->layout_text, &s->layout, nullptr, instance);
  if (ret < 0) return ret;
  try {
    auto state = std::make_unique<JoinState>();
    state->sources.resize(static_cast<size_t>(s->layout.count));
    // Handed to the context before the map is parsed, because parse_map_entry writes through
    // s->state. After an error it stays there for join_uninit to free.
    s->state = state.release();
    if (s->map_text && *s->map_text)
      for (const std::string &entry : audio_split_list(s->map_text))
        if ((ret = parse_map_entry(instance, s, entry)) < 0) return ret;
  } catch (...) {
    return AVERR_NOMEM;
  }
  return audio_add_ports(instance, s->nb_inputs, "input", false);
}

void join_uninit(AVFilterInstance *instance) {
  auto *s = static_cast<JoinContext *>(instance->priv);
  std::unique_ptr<JoinState>(std::exchange(s->state, nullptr)).reset();
  speaker_layout_release(&s->layout);
}

// Sample format and rate are common to all links, but layouts are set per link: an input may have
// any layout, while the output is held to the configured one.
int join_query(AVFilterInstance *instance) {
  auto *s = static_cast<JoinContext *>(instance->priv);
  int ret = set_common_formats_from_list(instance, kPlanarFormats);
  if (ret >= 0) ret = set_common_sample_rates(instance, all_sample_rates());
  for (unsigned i = 0; i < instance->input_count && ret >= 0; i++)
    ret = list_ref(all_layouts(), &instance->input_edges[i]->out_config.layouts);
  if (ret >= 0) ret = list_ref(list_make_layouts(&s->layout, 1), &instance->output_edges[0]->in_config.layouts);
  return ret;
}

// Fills every output channel the map left open; all input layouts are known.
int join_config_output(AVFilterEdge *outlink) {
  AVFilterInstance *instance = outlink->source;
  auto *s = static_cast<JoinContext *>(instance->priv);
  std::vector<ChannelSource> &sources = s->state->sources;
  // One flag per channel of each input, so that the automatic passes below do not hand out a
  // channel twice.
  std::vector<std::vector<bool>> used(instance->input_count);
  for (unsigned i = 0; i < instance->input_count; i++)
    used[i].assign(static_cast<size_t>(instance->input_edges[i]->layout.count), false);
  // Mapped channels first: names become positions.
  for (ChannelSource &src : sources) {
    if (src.input < 0) continue;
    const AVSpeakerLayout &in = instance->input_edges[src.input]->layout;
    // A name is looked up in the actual layout here, on every configuration; a position given in
    // the map is just range-checked.
    if (src.id != SPEAKER_NONE) src.channel = speaker_layout_index_of(&in, src.id);
    if (src.channel < 0 || src.channel >= in.count) {
      log_message(instance, LOG_ERROR, "Requested channel is not present in input stream #%d.\n", src.input);
      return AVERR_INVAL;
    }
    // Marked without testing the flag, so the map may send one input channel to several outputs.
    used[static_cast<size_t>(src.input)][static_cast<size_t>(src.channel)] = true;
  }
  // Then channels of the same identity.
  for (size_t c = 0; c < sources.size(); c++) {
    if (sources[c].input >= 0) continue;
    const AVSpeaker id = speaker_layout_channel_at(&s->layout, static_cast<unsigned>(c));
    // The first input that has the channel free wins. With two stereo inputs and a stereo output,
    // both channels come from input 0 and input 1 goes unused.
    for (unsigned i = 0; i < instance->input_count && sources[c].input < 0; i++) {
      const int at = speaker_layout_index_of(&instance->input_edges[i]->layout, id);
      if (at >= 0 && !used[i][static_cast<size_t>(at)]) {
        sources[c] = {static_cast<int>(i), at, id};
        used[i][static_cast<size_t>(at)] = true;
      }
    }
  }
  // Then whatever is left, in input order.
  for (size_t c = 0; c < sources.size(); c++) {
    // Takes the lowest free channel of the lowest input. Two mono inputs whose channel is neither
    // left nor right thus become left and right of a stereo output, in input order.
    for (unsigned i = 0; i < instance->input_count && sources[c].input < 0; i++)
      for (size_t at = 0; at < used[i].size() && sources[c].input < 0; at++)
        if (!used[i][at]) {
          sources[c] = {static_cast<int>(i), static_cast<int>(at), SPEAKER_NONE};
          used[i][at] = true;
        }
    if (sources[c].input < 0) {
      log_message(instance, LOG_ERROR, "No input channel left for output channel %d.\n", static_cast<int>(c));
      return AVERR_INVAL;
    }
  }
  // One tick per sample, which lets merge_chunk advance the timestamp by the sample count.
  outlink->time_base = AVFraction{1, outlink->sample_rate};
  return 0;
}

// Takes exactly n samples from each input and sends them on as one frame. The caller must have
// made sure that every input has n queued.
int merge_chunk(AVFilterInstance *instance, JoinState &st, int n) {
  AVFilterEdge *outlink = instance->output_edges[0];
  // Owns the input frames, so that each return path frees those taken so far.
  std::vector<FramePtr> taken(instance->input_count);
  for (unsigned i = 0; i < instance->input_count; i++) {
    AVFrame *raw = nullptr;
    const int ret = inlink_consume_samples(instance->input_edges[i], static_cast<unsigned>(n),
                                           static_cast<unsigned>(n), &raw);
    if (ret < 0) return ret;
    taken[i].reset(raw);
    // Minimum and maximum are both n and n samples were queued, so success without a frame means
    // that the precondition was broken.
    if (!raw) return AVERR_BUG;
    // The first timestamp found, in input order, starts the clock. After that it counts samples,
    // and later input timestamps are not looked at.
    if (st.next_pts == AV_TS_UNSET && raw->pts != AV_TS_UNSET)
      st.next_pts = scale_to_base(raw->pts, instance->input_edges[i]->time_base, outlink->time_base);
  }
  FramePtr out(edge_get_audio_buffer(outlink, n));
  if (!out) return AVERR_NOMEM;
  const size_t bytes = static_cast<size_t>(n) * static_cast<size_t>(sample_fmt_bytes(static_cast<AVSampleFmt>(outlink->format)));
  for (size_t c = 0; c < st.sources.size(); c++) {
    const ChannelSource &src = st.sources[c];
    std::memcpy(out->plane_table[c], taken[static_cast<size_t>(src.input)]->plane_table[src.channel], bytes);
  }
  out->pts = st.next_pts;
  if (st.next_pts != AV_TS_UNSET) st.next_pts += n;
  return edge_filter_frame(outlink, out.release());
}

// Context needs a state member pointing to a JoinState; nothing else of it is used. Ends are
// handled first, then queued samples, then requests for more.
template <typename Context>
int merge_activate(AVFilterInstance *instance) {
  JoinState &st = *static_cast<Context *>(instance->priv)->state;
  AVFilterEdge *outlink = instance->output_edges[0];
  // The output no longer takes data, so all inputs are told the same status and nothing is merged.
  if (const int status = outlink_get_status(outlink)) {
    for (unsigned i = 0; i < instance->input_count; i++) inlink_set_status(instance->input_edges[i], status);
    return 0;
  }
  for (unsigned i = 0; i < instance->input_count; i++) {
    int status = 0;
    int64_t pts = 0;
    if (inlink_acknowledge_status(instance->input_edges[i], &status, &pts)) {
      // One ended input ends the whole merge: the others are closed too, and the output ends at
      // the timestamp just after the last sample sent.
      for (unsigned j = 0; j < instance->input_count; j++) inlink_set_status(instance->input_edges[j], status);
      outlink_set_status(outlink, status, st.next_pts);
      return 0;
    }
  }
  uint64_t n = kMaxChunk;
  // The shortest queue sets the size. With 1500 and 1100 samples queued, the rounds take 1024 and
  // then 76; input 0 keeps 400 until input 1 has more.
  for (unsigned i = 0; i < instance->input_count; i++) n = std::min(n, inlink_queued_samples(instance->input_edges[i]));
  if (n > 0) {
    const int ret = merge_chunk(instance, st, static_cast<int>(n));
    // Asks for another activation, since samples beyond this chunk may still be queued.
    instance_set_ready(instance, 100);
    return ret;
  }
  if (!outlink_frame_wanted(outlink)) return FILTER_NOT_READY;
  // Reached when at least one queue is empty. Inputs that still hold samples are not asked, which
  // keeps their queues from growing while another lags.
  for (unsigned i = 0; i < instance->input_count; i++)
    if (!inlink_queued_samples(instance->input_edges[i])) inlink_request_frame(instance->input_edges[i]);
  return 0;
}

// ---- amerge ----

struct AmergeContext {
  const AVClass *av_class;
  int nb_inputs;

  AVSpeakerLayout layout;
  JoinState *state;
};
static_assert(offsetof(AmergeContext, av_class) == 0);

const AVOption kAmergeOptions[] = {
    {"inputs", "specify the number of inputs", static_cast<int32_t>(offsetof(AmergeContext, nb_inputs)), OPT_INT,
     {.i64 = 2}, 1, 64, kFlags, nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};

const AVClass kAmergeClass = {
    .name = "amerge",
    .item_name_fn = default_item_name,
    .options = kAmergeOptions,
    .category = CAT_FILTER,
};

// Leaves the source table empty; amerge_query fills it once the layouts are known.
int amerge_init(AVFilterInstance *instance) {
  auto *s = static_cast<AmergeContext *>(instance->priv);
  s->state = new (std::nothrow) JoinState;
  if (!s->state) return AVERR_NOMEM;
  return audio_add_ports(instance, s->nb_inputs, "in", false);
}

void amerge_uninit(AVFilterInstance *instance) {
  auto *s = static_cast<AmergeContext *>(instance->priv);
  std::unique_ptr<JoinState>(std::exchange(s->state, nullptr)).reset();
  speaker_layout_release(&s->layout);
}

// The output layout follows from the inputs' layouts, so it is declared
// once every input has one.
int amerge_query(AVFilterInstance *instance) {
  auto *s = static_cast<AmergeContext *>(instance->priv);
  std::vector<const AVSpeakerLayout *> in;
  for (unsigned i = 0; i < instance->input_count; i++) {
    const LayoutList *l = instance->input_edges[i]->in_config.layouts;
    // Without one definite layout per input the output cannot be worked out, so the query asks to
    // be called again later. Nothing has been changed up to this point.
    if (!l || !l->count || l->any_layout || l->any_count) return AVERR_AGAIN;
    in.push_back(&l->layouts[0]);
  }
  std::vector<ChannelSource> &sources = s->state->sources;
  // Cleared, as the layout is released further down, so that running the query again starts
  // afresh.
  sources.clear();
  uint64_t mask = 0;
  bool overlap = false;
  int total = 0;
  for (const AVSpeakerLayout *l : in) {
    total += l->count;
    // An input without a bitmask layout counts as overlapping, because its channels cannot be
    // placed in a combined mask.
    if (l->order != AV_CHANNEL_ORDER_BITMASK || (mask & l->u.mask)) overlap = true;
    if (l->order == AV_CHANNEL_ORDER_BITMASK) mask |= l->u.mask;
  }
  if (total > 64) {
    log_message(instance, LOG_ERROR, "Too many channels (max 64)\n");
    return AVERR_INVAL;
  }
  speaker_layout_release(&s->layout);
  if (overlap) {
    log_message(instance, LOG_WARNING,
                "Input channel layouts overlap: output layout will be determined by the number of distinct input "
                "channels\n");
    // Two stereo inputs end here: the output gets the default layout for 4 channels, filled with
    // both channels of input 0 and then both of input 1.
    speaker_layout_default(&s->layout, total);
    for (size_t i = 0; i < in.size(); i++)
      for (int c = 0; c < in[i]->count; c++) sources.push_back({static_cast<int>(i), c, SPEAKER_NONE});
  } else {
    int ret = speaker_layout_from_mask(&s->layout, mask);
    if (ret < 0) return ret;
    // Output channels in the combined mask's order.
    for (int bit = 0; bit < 64; bit++)
      for (size_t i = 0; i < in.size(); i++) {
        // The masks are disjoint, so each set bit finds one input. With mask 4 on input 0 and mask
        // 3 on input 1, the combined mask is 7 and the order is input 1 channel 0, input 1 channel
        // 1, input 0 channel 0.
        const int at = speaker_layout_index_of(in[i], static_cast<AVSpeaker>(bit));
        if ((mask >> bit & 1) && at >= 0) sources.push_back({static_cast<int>(i), at, static_cast<AVSpeaker>(bit)});
      }
  }
  int ret = set_common_formats_from_list(instance, kPlanarFormats);
  if (ret >= 0) ret = set_common_sample_rates(instance, all_sample_rates());
  for (unsigned i = 0; i < instance->input_count && ret >= 0; i++)
    ret = list_ref(list_make_layouts(in[i], 1), &instance->input_edges[i]->out_config.layouts);
  if (ret >= 0) ret = list_ref(list_make_layouts(&s->layout, 1), &instance->output_edges[0]->in_config.layouts);
  return ret;
}

// The source table is complete after the query, so the time base is all that is left to set.
int amerge_config_output(AVFilterEdge *outlink) {
  outlink->time_base = AVFraction{1, outlink->sample_rate};
  return 0;
}

const AVFilterPort kAmergeOutput[] = {
    {"default", MEDIA_KIND_AUDIO, 0, {nullptr}, nullptr, nullptr, amerge_config_output},
};

const AVFilterPort kOutput[] = {
    {"default", MEDIA_KIND_AUDIO, 0, {nullptr}, nullptr, nullptr, join_config_output},
};

}  // namespace

// No inputs are listed here, since init adds as many as the option asks for; the dynamic-inputs
// flag goes with that.
const AVFilter filter_def_amerge = {
    .name = "amerge",
    .description = "Merge two or more audio streams into a single multi-channel stream.",
    .outputs = kAmergeOutput,
    .private_class = &kAmergeClass,
    .flags = FILTER_DYNAMIC_INPUTS,
    .output_count = 1,
    .formats_mode = FORMATS_QUERY_FUNC,
    .init = amerge_init,
    .uninit = amerge_uninit,
    .formats = {.query = amerge_query},
    .private_size = sizeof(AmergeContext),
    .activate = merge_activate<AmergeContext>,
};

const AVFilter filter_def_join = {
    .name = "join",
    .description = "Join multiple audio streams into multi-channel output.",
    .outputs = kOutput,
    .private_class = &kJoinClass,
    .flags = FILTER_DYNAMIC_INPUTS,
    .output_count = 1,
    .formats_mode = FORMATS_QUERY_FUNC,
    .init = join_init,
    .uninit = join_uninit,
    .formats = {.query = join_query},
    .private_size = sizeof(JoinContext),
    .activate = merge_activate<JoinContext>,
};
