// "pan": each output channel as a weighted sum of input channels, or a pure
// channel selection, mixed by a resampler context.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>

#include "filter/convfilters.h"
#include "filter/graph/formats.h"
#include "filter/graph/internal.h"
#include "resample/resampler.h"
#include "util/channel_layout.h"
#include "util/frame.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/option.h"
#include "util/samplefmt.h"

namespace {

// Turns a text such as "stereo|FL=FL+0.5*FC|FR=FR+0.5*FC" into a table of gains and has a
// resampler context apply it to the sound. The text is parsed at init, before the input is known,
// so inputs given by name are first stored under their speaker identity. The format query then
// finds out whether the table is a plain selection. Configuring the input checks the channels
// used, turns identities into positions, scales rows marked for it and sets up the resampler,
// which has to be done before frames are converted.
constexpr int kMaxChannels = 64;

// Filled in stages: pan_init writes the layout, gains and bit masks, pan_query writes pure_gains,
// and pan_config_input the map and the resampler. Whole gain rows are read and mask bits are added
// without a clearing step, so the memory has to start out zeroed.
struct PanContext {
  const AVClass *av_class;
  char *args;
  AVSpeakerLayout out_layout;
  int nb_output_channels;
  // A column stands for a speaker identity while need_renumber is set, and for a position in the
  // input once pan_config_input has moved it.
  double gain[kMaxChannels][kMaxChannels];  // [output][input]
  // Bit i is set when output i was defined with '<'. Raising kMaxChannels above 64 would need
  // wider masks here and in used_inputs.
  uint64_t need_renorm;
  uint64_t used_inputs;  // referenced input channels (identities when named)
  int need_renumber;
  int pure_gains;
  int channel_map[kMaxChannels];
  ResamplerContext *resampler;
};
static_assert(offsetof(PanContext, av_class) == 0);

const AVOption kPanOptions[] = {
    {"args", nullptr, static_cast<int32_t>(offsetof(PanContext, args)), OPT_STRING, {.str = nullptr}, 0, 0,
     OPTF_AUDIO | OPTF_FILTERING, nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};

const AVClass kPanClass = {
    .name = "pan",
    .item_name_fn = default_item_name,
    .options = kPanOptions,
    .category = CAT_FILTER,
};

void skip_spaces(const char **arg) {
  int len = 0;
  std::sscanf(*arg, " %n", &len);
  *arg += len;
}

// A channel name (up to 7 capitals) or "c" and a position below 64.
int parse_channel_name(const char **arg, int *channel, int *named) {
  char buf[8];
  int len = 0;
  skip_spaces(arg);
  if (std::sscanf(*arg, "%7[A-Z]%n", buf, &len) >= 1) {
    const AVSpeaker id = speaker_from_name(buf);
    // The identity becomes a gain column and a bit number in a 64-bit mask, so a known name
    // outside 0 to 63 is refused too.
    if (id < 0 || id >= kMaxChannels) return AVERR_INVAL;
    *channel = id;
    *named = 1;
    *arg += len;
    return 0;
  }
  int position = -1;
  // %n does not count in the return value, so 1 means the number was read. For "c12" len is 2 and
  // the pointer moves by 3, one of them for the 'c'.
  if ((*arg)[0] == 'c' && std::sscanf(*arg + 1, "%d%n", &position, &len) >= 1 && position >= 0 &&
      position < kMaxChannels) {
    *channel = position;
    *named = 0;
    *arg += len + 1;
    return 0;
  }
  return AVERR_INVAL;
}

// One "OUT=TERMS" or "OUT<TERMS" definition.
int parse_definition(AVFilterInstance *instance, PanContext *p, const char *piece, bool *used_out,
                     int nb_in_channels[2]) {
  const char *arg = piece;
  int out_ch = 0, named = 0;
  if (parse_channel_name(&arg, &out_ch, &named) < 0) {
    log_message(instance, LOG_ERROR, "Expected out channel name, got \"%.8s\"\n", arg);
    return AVERR_INVAL;
  }
  if (named) {
    // The output layout is already known, so a named output becomes an index at once. Named inputs
    // must wait for pan_config_input.
    const int index = speaker_layout_index_of(&p->out_layout, static_cast<AVSpeaker>(out_ch));
    if (index < 0) {
      log_message(instance, LOG_ERROR, "Channel \"%.8s\" does not exist in the chosen layout\n", piece);
      return AVERR_INVAL;
    }
    out_ch = index;
  }
  if (out_ch < 0 || out_ch >= p->nb_output_channels) {
    log_message(instance, LOG_ERROR, "Invalid out channel name \"%.8s\"\n", piece);
    return AVERR_INVAL;
  }
  if (used_out[out_ch]) {
    log_message(instance, LOG_ERROR, "Can not reference out channel %d twice\n", out_ch);
    return AVERR_INVAL;
  }
  used_out[out_ch] = true;
  skip_spaces(&arg);
  if (*arg == '=') {
    arg++;
  } else if (*arg == '<') {
    p->need_renorm |= uint64_t{1} << out_ch;
    arg++;
  } else {
    log_message(instance, LOG_ERROR, "Syntax error after channel name in \"%.8s\"\n", piece);
    return AVERR_INVAL;
  }
  bool used_in[kMaxChannels] = {};
  double sign = 1;
  for (;;) {
    double gain = 1;
    int len = 0;
    // The gain and the '*' are both optional. The first %n stores the length of the number, and
    // the second overwrites it if a '*' follows: "0.5*c0" gives 3, then 4, while "0.5c0" stays at
    // 3. Without a number nothing is skipped and the gain is 1.
    if (std::sscanf(arg, "%lf%n *%n", &gain, &len, &len) >= 1) arg += len;
    int in_ch = 0;
    if (parse_channel_name(&arg, &in_ch, &named) < 0) {
      log_message(instance, LOG_ERROR, "Expected in channel name, got \"%.8s\"\n", arg);
      return AVERR_INVAL;
    }
    nb_in_channels[named]++;
    // The counts run across all definitions, so "FL=c0|FR=FR" is refused as well: a gain column
    // cannot mean a position in one row and an identity in another.
    if (nb_in_channels[!named]) {
      log_message(instance, LOG_ERROR, "Can not mix named and numbered channels\n");
      return AVERR_INVAL;
    }
    if (used_in[in_ch]) {
      log_message(instance, LOG_ERROR, "Can not reference in channel %d twice\n", in_ch);
      return AVERR_INVAL;
    }
    used_in[in_ch] = true;
    p->used_inputs |= uint64_t{1} << in_ch;
    // The sign comes from the separator before this term, and %lf may read a further one. In
    // "c0-0.5*c1" the '-' ends the first term and the second stores -1 * 0.5.
    p->gain[out_ch][in_ch] = sign * gain;
    skip_spaces(&arg);
    if (!*arg) break;
    if (*arg == '-') {
      sign = -1;
    } else if (*arg == '+') {
      sign = 1;
    } else {
      log_message(instance, LOG_ERROR, "Syntax error near \"%.8s\"\n", arg);
      return AVERR_INVAL;
    }
    arg++;
  }
  return 0;
}

int pan_init(AVFilterInstance *instance) {
  auto *p = static_cast<PanContext *>(instance->priv);
  if (!p->args) {
    log_message(instance, LOG_ERROR,
                "pan filter needs a channel layout and a set of channel definitions as parameter\n");
    return AVERR_INVAL;
  }
  std::string text;
  try {
    text = p->args;
  } catch (...) {
    return AVERR_NOMEM;
  }
  // Runs of "|" count as one separator.
  std::vector<std::string> pieces;
  try {
    size_t pos = 0;
    // "stereo||FL=FL" yields "stereo" and "FL=FL". A trailing '|' leaves pos equal to the size,
    // where the search finds nothing and the loop ends without adding an empty piece.
    while (pos <= text.size()) {
      const size_t sep = text.find('|', pos);
      const size_t end = sep == std::string::npos ? text.size() : sep;
      if (end > pos) pieces.push_back(text.substr(pos, end - pos));
      if (sep == std::string::npos) break;
      pos = sep + 1;
    }
  } catch (...) {
    return AVERR_NOMEM;
  }
  if (pieces.empty()) {
    log_message(instance, LOG_ERROR, "Channel layout not specified\n");
    return AVERR_INVAL;
  }
  int ret = parse_channel_layout(pieces[0].c_str(), &p->out_layout, &p->nb_output_channels, instance);
  if (ret < 0) return ret;
  // Has to come before the definitions are parsed, because used_out and the gain rows are indexed
  // by output channel.
  if (p->nb_output_channels > kMaxChannels) {
    log_message(instance, LOG_ERROR,
                "af_pan supports a maximum of %d channels. Feel free to ask for a higher limit.\n", kMaxChannels);
    return AVERR_PATCHWELCOME;
  }
  bool used_out[kMaxChannels] = {};
  int nb_in_channels[2] = {0, 0};  // numbered, named
  for (size_t i = 1; i < pieces.size(); i++)
    if ((ret = parse_definition(instance, p, pieces[i].c_str(), used_out, nb_in_channels)) < 0) return ret;
  p->need_renumber = nb_in_channels[1] > 0;
  return 0;
}

void pan_uninit(AVFilterInstance *instance) {
  auto *p = static_cast<PanContext *>(instance->priv);
  resampler_free(&p->resampler);
  speaker_layout_release(&p->out_layout);
}

// Pure means that a row holds at most a single 1 and otherwise zeros. An empty row passes too and
// becomes a muted output. The test also holds after pan_config_input has moved the columns, since
// that changes their order and not the gains in use.
bool gains_are_pure(const PanContext *p) {
  for (int i = 0; i < kMaxChannels; i++) {
    int nonzero = 0;
    for (int j = 0; j < kMaxChannels; j++) {
      const double g = p->gain[i][j];
      if (g != 0.0 && g != 1.0) return false;
      if (g != 0.0 && ++nonzero > 1) return false;
    }
  }
  return true;
}

int pan_query(AVFilterInstance *instance) {
  auto *p = static_cast<PanContext *>(instance->priv);
  p->pure_gains = gains_are_pure(p);
  int ret = set_common_formats(instance, all_formats(MEDIA_KIND_AUDIO));
  if (ret < 0) return ret;
  if ((ret = set_common_sample_rates(instance, all_sample_rates())) < 0) return ret;
  // The input is left open to any channel count and check_inputs judges it later, while the output
  // is tied to the one layout from the arguments.
  if ((ret = list_ref(all_channel_counts(), &instance->input_edges[0]->out_config.layouts)) < 0) return ret;
  return list_ref(list_make_layouts(&p->out_layout, 1), &instance->output_edges[0]->in_config.layouts);
}

// Every referenced input must exist in the actual input.
int check_inputs(AVFilterInstance *instance, const PanContext *p, const AVSpeakerLayout *in) {
  for (int c = 0; c < kMaxChannels; c++) {
    if (!(p->used_inputs & (uint64_t{1} << c))) continue;
    // Bits are identities here and need a lookup in the layout. Otherwise they are positions: "c5"
    // needs an input of at least 6 channels.
    if (p->need_renumber) {
      if (speaker_layout_index_of(in, static_cast<AVSpeaker>(c)) >= 0) continue;
      char name[32];
      if (speaker_name(name, sizeof name, static_cast<AVSpeaker>(c)) < 0) std::snprintf(name, sizeof name, "?");
      log_message(instance, LOG_ERROR, "Input channel %s does not exist in the input layout\n", name);
      return AVERR_INVAL;
    }
    if (c >= in->count) {
      log_message(instance, LOG_ERROR, "Input channel c%d does not exist: the input has %d channels\n", c,
                  in->count);
      return AVERR_INVAL;
    }
  }
  return 0;
}

int pan_config_input(AVFilterEdge *inlink) {
  AVFilterInstance *instance = inlink->destination;
  auto *p = static_cast<PanContext *>(instance->priv);
  if (inlink->layout.count > kMaxChannels || p->nb_output_channels > kMaxChannels) {
    log_message(instance, LOG_ERROR,
                "af_pan supports a maximum of %d channels. Feel free to ask for a higher limit.\n", kMaxChannels);
    return AVERR_PATCHWELCOME;
  }
  int ret = check_inputs(instance, p, &inlink->layout);
  if (ret < 0) return ret;
  if (p->need_renumber) {
    // Columns by channel identity become columns by position in the input,
    // whatever the order of its channels.
    for (int r = 0; r < p->nb_output_channels; r++) {
      // The row is built aside because moving columns in place could overwrite one that is still
      // to be read. Identities missing from the input are dropped, which loses no gain in use, as
      // check_inputs has already passed.
      double moved[kMaxChannels] = {};
      for (int id = 0; id < kMaxChannels; id++) {
        const int index = speaker_layout_index_of(&inlink->layout, static_cast<AVSpeaker>(id));
        if (index >= 0) moved[index] = p->gain[r][id];
      }
      std::memcpy(p->gain[r], moved, sizeof moved);
    }
    p->need_renumber = 0;
  }

  const auto fmt = static_cast<AVSampleFmt>(inlink->format);
  // Both sides get the same sample format and rate, so the conversion changes channels alone and
  // pan_filter_frame can ask for as many samples as it puts in.
  ret = resampler_set_layouts(&p->resampler, &p->out_layout, fmt, inlink->sample_rate, &inlink->layout, fmt,
                              inlink->sample_rate, 0, instance);
  if (ret < 0) return ret;
  const int in_count = inlink->layout.count;
  if (p->pure_gains) {
    for (int i = 0; i < p->nb_output_channels; i++) {
      // -1 stays for a row without gains and is logged as "M". Rows marked with '<' need no
      // scaling in this branch, as a single gain of 1 already sums to 1.
      p->channel_map[i] = -1;
      for (int j = 0; j < in_count; j++)
        if (p->gain[i][j] != 0.0) {
          p->channel_map[i] = j;
          break;
        }
    }
    if ((ret = option_set_layout(p->resampler, "uchl", &p->out_layout, 0)) < 0) return ret;
    if ((ret = resampler_set_channel_map(p->resampler, p->channel_map)) < 0) return ret;
  } else {
    for (int i = 0; i < p->nb_output_channels; i++) {
      if (!(p->need_renorm & (uint64_t{1} << i))) continue;
      double t = 0;
      // Absolute values are summed so that gains of opposite sign cannot cancel out: 1 and -3 give
      // 4 and become 0.25 and -0.75. A sum close to zero leaves the row as it is, with a warning
      // unless it is exactly zero.
      for (int j = 0; j < in_count; j++) t += std::fabs(p->gain[i][j]);
      if (t > -0.00001 && t < 0.00001) {
        if (t != 0.0) log_message(instance, LOG_WARNING, "Degenerate coefficients while renormalizing\n");
        continue;
      }
      for (int j = 0; j < in_count; j++) p->gain[i][j] /= t;
    }
    // The stride is the full row width of the table, not the number of input channels.
    if ((ret = resampler_set_matrix(p->resampler, &p->gain[0][0], kMaxChannels)) < 0) return ret;
  }
  if ((ret = resampler_init(p->resampler)) < 0) return ret;

  for (int i = 0; i < p->nb_output_channels; i++) {
    char buf[1024];
    size_t used = 0;
    buf[0] = '\0';
    for (int j = 0; j < in_count && used < sizeof buf - 1; j++) {
      const int r = std::snprintf(buf + used, sizeof buf - used, "%s%.3g i%d", j ? " + " : "", p->gain[i][j], j);
      if (r < 0) break;
      // snprintf returns the length it wanted, which may exceed the room left. The clamp keeps
      // used at 1023 or less, so the remaining size cannot wrap around.
      used += std::min(static_cast<size_t>(r), sizeof buf - 1 - used);
    }
    log_message(instance, LOG_VERBOSE, "o%d = %s\n", i, buf);
  }
  if (p->pure_gains) {
    std::string line = "Pure channel mapping detected:";
    for (int i = 0; i < p->nb_output_channels; i++)
      line += p->channel_map[i] < 0 ? std::string(" M") : " " + std::to_string(p->channel_map[i]);
    log_message(instance, LOG_INFO, "%s\n", line.c_str());
  }
  return 0;
}

int pan_filter_frame(AVFilterEdge *inlink, AVFrame *in) {
  AVFilterInstance *instance = inlink->destination;
  auto *p = static_cast<PanContext *>(instance->priv);
  AVFilterEdge *outlink = instance->output_edges[0];
  const int n = in->sample_count;
  AVFrame *out = edge_get_audio_buffer(outlink, n);
  if (!out) {
    frame_free(&in);
    return AVERR_NOMEM;
  }
  int ret = resampler_convert(p->resampler, out->plane_table, n, const_cast<const uint8_t *const *>(in->plane_table), n);
  if (ret >= 0) ret = frame_copy_props(out, in);
  if (ret >= 0) ret = speaker_layout_copy(&out->layout, &outlink->layout);
  // The input is released on success and failure alike, after its samples and properties have been
  // read. The output is freed here on failure, or else handed on.
  frame_free(&in);
  if (ret < 0) {
    frame_free(&out);
    return ret;
  }
  out->channel_mask = outlink->layout.order == AV_CHANNEL_ORDER_BITMASK ? outlink->layout.u.mask : 0;
  out->channel_count = outlink->layout.count;
  return edge_filter_frame(outlink, out);
}

const AVFilterPort kInput[] = {
    {"default", MEDIA_KIND_AUDIO, 0, {nullptr}, pan_filter_frame, nullptr, pan_config_input},
};
const AVFilterPort kOutput[] = {
    {"default", MEDIA_KIND_AUDIO, 0, {nullptr}, nullptr, nullptr, nullptr},
};

}  // namespace

const AVFilter filter_def_pan = {
    .name = "pan",
    .description = "Remix channels with coefficients (panning).",
    .inputs = kInput,
    .outputs = kOutput,
    .private_class = &kPanClass,
    .input_count = 1,
    .output_count = 1,
    .formats_mode = FORMATS_QUERY_FUNC,
    .init = pan_init,
    .uninit = pan_uninit,
    .formats = {.query = pan_query},
    .private_size = sizeof(PanContext),
};
