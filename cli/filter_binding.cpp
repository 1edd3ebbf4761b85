// Simple filter graphs around the encoded streams: their records, the chains
// generated around the user's description, configuration once the inputs
// know their parameters, and frame delivery.
#include "cli/filter_binding.h"

#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "cli/encoder.h"
#include "cli/exit.h"
#include "cli/input_records.h"
#include "cli/mux_thread.h"
#include "cli/output_records.h"
#include "cli/run_context.h"
#include "cli/signals.h"
#include "cli/settings.h"
#include "cli/stream_spec.h"
#include "cli/url_text.h"
#include "filter/graph/buffer_endpoints.h"
#include "filter/graph/graph_parser.h"
#include "format/io/ioctx.h"
#include "format/io/url.h"
#include "codec/codec_id.h"
#include "util/dict.h"
#include "util/display_matrix.h"
#include "util/error.h"
#include "util/frame.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/option.h"
#include "util/pixfmt.h"
#include "util/samplefmt.h"

namespace {

// Settings for the generated part of a graph, kept apart from the user's text so that
// fg_set_graph_settings can replace them as a whole. has_apad is separate from apad because an
// empty apad text is valid and means the filter runs without arguments.
struct StreamGraphSettings {
  bool has_apad = false;
  std::string apad;
  bool autoscale = true;
  std::vector<std::pair<std::string, std::string>> scaler_opts;
  std::string swr;  // "key=value:..." for the graph
};

}  // namespace

// What an output stream's options ask of the graph that feeds it.
struct OstGraphSettings {
  // Tells a given text from none; without one fg_configure falls back to "null" or "anull".
  bool has_description = false;
  std::string description;   // the simple graph's text
  StreamGraphSettings shape;
};

namespace {

// Creates the record on first use and returns the same one afterwards; it lives until fg_free_all
// deletes it. Code that just reads the shape goes through settings_of, which returns shared
// defaults instead of allocating.
OstGraphSettings *graph_settings_of(OutputStream *ost) {
  if (!ost->graph_settings && !(ost->graph_settings = new (std::nothrow) OstGraphSettings()))
    exit_with_error(AVERR_NOMEM);
  return ost->graph_settings;
}

const StreamGraphSettings &settings_of(const OutputStream *ost) {
  static const StreamGraphSettings defaults;
  return ost->graph_settings ? ost->graph_settings->shape : defaults;
}

// Reads a whole file through the protocol layer as bytes.
int read_binary_file(const char *path, std::vector<uint8_t> *out) {
  AVIOContext *io = nullptr;
  int ret = ioctx_open(&io, path, IO_READ, &interrupt_hook);
  if (ret < 0) {
    log_message(nullptr, LOG_ERROR, "Cannot open file '%s': %s\n", path, error_text_64(ret).text);
    return ret;
  }
  const int64_t size = ioctx_size(io);
  // The upper bound keeps size - got within the int32_t that ioctx_read takes. A negative size is
  // refused too, because the buffer is sized before reading.
  if (size < 0 || size > INT32_MAX) {
    (void)ioctx_close(io);
    log_message(nullptr, LOG_ERROR, "Cannot obtain size of file %s\n", path);
    return AVERR_IO;
  }
  try {
    out->resize(static_cast<size_t>(size));
  } catch (...) {
    (void)ioctx_close(io);
    return AVERR_NOMEM;
  }
  int64_t got = 0;
  while (got < size) {
    const int32_t n = ioctx_read(io, out->data() + got, static_cast<int32_t>(size - got));
    // A read may return fewer bytes than asked, hence the loop. Stopping early is an error: a real
    // failure passes its own code on, while end of file or a zero read before size bytes becomes
    // AVERR_IO.
    if (n <= 0) {
      (void)ioctx_close(io);
      if (n < 0 && n != AVERR_EOF) return n;
      log_message(nullptr, LOG_ERROR, "Error reading file %s\n", path);
      return AVERR_IO;
    }
    got += n;
  }
  (void)ioctx_close(io);
  return 0;
}

// "/key=path": the option key takes the content of the file at path.
int load_option_from_file(AVFilterInstance *inst, const char *key, const char *path) {
  void *target = nullptr;
  // The option's type decides how the file is read: a binary option takes the bytes as they are,
  // any other takes the content as text through option_set.
  const AVOption *o = option_find(inst, key, nullptr, 0, SEARCH_CHILDREN, &target);
  int ret;
  if (o && o->type == OPT_BINARY) {
    std::vector<uint8_t> data;
    if ((ret = read_binary_file(path, &data)) >= 0)
      ret = option_set_binary(inst, key, data.data(), static_cast<int>(data.size()), SEARCH_CHILDREN);
    else
      log_message(nullptr, LOG_ERROR, "Error loading value for option '%s' from file '%s'\n", key, path);
  } else {
    char *text = nullptr;
    if (cmd_read_url_text(path, &text) < 0) {
      log_message(nullptr, LOG_ERROR, "Error opening file %s.\n", path);
      log_message(nullptr, LOG_ERROR, "Error loading value for option '%s' from file '%s'\n", key, path);
      return AVERR_IO;
    }
    ret = option_set(inst, key, text, SEARCH_CHILDREN);
    mem_free(text);
  }
  if (ret < 0)
    log_message(nullptr, LOG_ERROR, "Error applying option '%s' to filter '%s': %s\n", key,
                inst->definition->name, error_text_64(ret).text);
  return ret;
}

// Sets the parsed options on the instances that segment_create_filters has made, so it runs
// between that call and segment_apply. It stops at the first option that fails.
int apply_segment_options(GraphSegment *seg) {
  for (size_t c = 0; c < seg->chain_count; c++) {
    FilterChain *chain = seg->chains[c];
    for (size_t f = 0; f < chain->filter_count; f++) {
      FilterParams *p = chain->filters[f];
      if (!p->instance) continue;
      for (const AVStrDictEntry *e = strdict_next(p->options, nullptr); e; e = strdict_next(p->options, e)) {
        int ret = option_set(p->instance, e->key, e->value, SEARCH_CHILDREN);
        // The file form is tried once the key as written was not found. For "/text=a.txt" the key
        // passed on is "text" and the path is "a.txt".
        if (ret == AVERR_OPTION_NOT_FOUND && e->key[0] == '/') {
          ret = load_option_from_file(p->instance, e->key + 1, e->value);
        } else if (ret < 0) {
          log_message(nullptr, LOG_ERROR, "Error applying option '%s' to filter '%s': %s\n", e->key,
                      p->instance->definition->name, error_text_64(ret).text);
        }
        if (ret < 0) return ret;
      }
      strdict_free(&p->options);
    }
  }
  return 0;
}

// Creates an instance from text and appends it after *last.
int append_filter(AVFilterGraph *graph, AVFilterInstance **last, int *pad, const char *filter, const char *name,
                  const char *args) {
  const AVFilter *def = filter_find(filter);
  if (!def) return AVERR_FILTER_NOT_FOUND;
  AVFilterInstance *ctx = nullptr;
  int ret = graph_create_filter(&ctx, def, name, args, nullptr, graph);
  if (ret < 0) return ret;
  // *last and *pad move on once the link holds, so they name the open end of the chain. The next
  // filter then attaches to output 0 of this one.
  if ((ret = edge_link(*last, static_cast<unsigned>(*pad), ctx, 0)) < 0) return ret;
  *last = ctx;
  *pad = 0;
  return 0;
}

// The input and output records point at instances that graph_free destroys. Clearing the pointers
// matters because fg_send_eof and fg_drain_outputs test them to learn whether there is something
// to close or read.
void teardown(TranscodeGraph *tg) {
  for (GraphInput *in : fg_inputs(tg)) in->buffer_source = nullptr;
  for (GraphOutput *out : fg_outputs(tg)) out->buffer_sink = nullptr;
  graph_free(&tg->graph);
}

// Appends a trim after *last when there is a start or a duration.
int insert_trim(AVFilterGraph *graph, AVFilterInstance **last, int *last_pad, bool video, int64_t start,
                int64_t duration, const char *name) {
  // With no limit at either end the chain stays as it is, without a filter.
  if (start == AV_TS_UNSET && duration == INT64_MAX) return 0;
  const char *fname = video ? "trim" : "atrim";
  const AVFilter *def = filter_find(fname);
  if (!def) {
    log_message(nullptr, LOG_ERROR, "%s filter not present, cannot limit recording time.\n", fname);
    return AVERR_FILTER_NOT_FOUND;
  }
  // The instance is allocated, given its options and then initialised, because the 64-bit limits
  // are set as integers and not through an argument string. The options must be in place before
  // instance_init_str.
  AVFilterInstance *ctx = graph_alloc_instance(graph, def, name);
  if (!ctx) return AVERR_NOMEM;
  int ret = 0;
  if (duration != INT64_MAX) ret = option_set_int(ctx, "durationi", duration, SEARCH_CHILDREN);
  if (ret >= 0 && start != AV_TS_UNSET) ret = option_set_int(ctx, "starti", start, SEARCH_CHILDREN);
  if (ret < 0) {
    log_message(ctx, LOG_ERROR, "Error configuring the %s filter", fname);
    return ret;
  }
  if ((ret = instance_init_str(ctx, nullptr)) < 0) return ret;
  if ((ret = edge_link(*last, static_cast<unsigned>(*last_pad), ctx, 0)) < 0) return ret;
  *last = ctx;
  *last_pad = 0;
  return 0;
}

// The input trim values (µs).
void input_trim(const SourceStream *ist, int64_t *start, int64_t *duration) {
  const SourceFile *f = run_input(ist->file_index);
  *duration = f->duration_limit;
  *start = AV_TS_UNSET;
  // Without accurate seeking no start is set, so pictures ahead of the seek point are not cut; the
  // duration still applies.
  if (f->seek_start == AV_TS_UNSET || !f->accurate_seek) return;
  // With copy_ts the timestamps keep the container's offset: a seek to 10 s in a file that starts
  // at 1.4 s gives 11400000, or 10000000 with start_at_zero. Without copy_ts the start is 0
  // whatever the seek point.
  if (!global_settings.copy_ts) {
    *start = 0;
  } else {
    *start = f->seek_start;
    if (!global_settings.start_at_zero && f->container->start_time != AV_TS_UNSET)
      *start += f->container->start_time;
  }
}

// The filters that turn pictures upright according to the display matrix.
int insert_rotation(AVFilterGraph *graph, GraphInput *in, AVFilterInstance **last, int *pad) {
  const SourceStream *ist = in->source;
  if (!ist->autorotate) return 0;
  const PixelFormatInfo *desc = pixfmt_info(static_cast<AVPixFmt>(in->format));
  // Hardware formats get no rotation filter and pass on unturned.
  if (desc && (desc->flags & PF_HWACCEL)) return 0;
  int32_t stream_matrix[9];
  // A matrix that came with the frame wins over the stream's side data. If neither exists m stays
  // null, the angle is 0 and no filter is added.
  const int32_t *m = in->has_display_matrix ? in->display_matrix : nullptr;
  if (!m) {
    size_t size = 0;
    const uint8_t *sd = fmt_stream_get_side_data(ist->stream, PACKET_DATA_DISPLAYMATRIX, &size);
    if (display_matrix_read(sd, size, stream_matrix)) m = stream_matrix;
  }
  const double theta = fg_display_rotation_angle(m);
  if (std::isnan(theta)) return 0;
  int ret = 0;
  // The angle arrives as whole degrees from 0 to 359, so the tests for 90, 180 and 270 match one
  // value each. The matrix signs then tell a plain turn from one with a mirror: at 90 degrees m[3]
  // > 0 picks cclock_flip instead of clock.
  if (std::fabs(theta - 90) < 1) {
    ret = append_filter(graph, last, pad, "transpose", "transpose", m[3] > 0 ? "cclock_flip" : "clock");
  } else if (std::fabs(theta - 180) < 1) {
    // Both flips together make a half turn; with just one of the two signs negative a single flip
    // is added, which mirrors the picture.
    if (m[0] < 0) ret = append_filter(graph, last, pad, "hflip", "hflip", nullptr);
    if (ret >= 0 && m[4] < 0) ret = append_filter(graph, last, pad, "vflip", "vflip", nullptr);
  } else if (std::fabs(theta - 270) < 1) {
    ret = append_filter(graph, last, pad, "transpose", "transpose", m[3] < 0 ? "clock_flip" : "cclock");
  } else if (std::fabs(theta) > 1) {
    char text[64];
    // An angle of 45 becomes "45.000000*PI/180", an expression in radians.
    std::snprintf(text, sizeof text, "%f*PI/180", theta);
    ret = append_filter(graph, last, pad, "rotate", "rotate", text);
  } else if (m && m[4] < 0) {
    // The angle is 0 or 1 degree here, so a negative m[4] means a vertical mirror without a turn.
    ret = append_filter(graph, last, pad, "vflip", "vflip", nullptr);
  }
  return ret;
}

// Builds the chain from a new buffer source to one open input port: source, rotation for video,
// trim, then the final link. The parameters come from in, so input_take_params or
// input_take_stream_params must have filled it beforehand.
int configure_input(TranscodeGraph *tg, GraphInput *in, OpenPort *port) {
  SourceStream *ist = in->source;
  char name[128], args[512];
  AVFilterInstance *last = nullptr;
  int ret;
  // The kind is taken from the filter's port, not from the stream, so that a mismatch between the
  // two is reported here.
  const AVMediaKind kind = port->instance->input_ports[port->port_index].media_type;
  if (!ist->decoder) {
    log_message(nullptr, LOG_ERROR, "No decoder for stream #%d:%d, filtering impossible\n", ist->file_index,
                ist->index);
    return AVERR_DECODER_NOT_FOUND;
  }
  if (kind == MEDIA_KIND_AUDIO) {
    if (ist->decoder->kind != MEDIA_KIND_AUDIO) {
      log_message(nullptr, LOG_ERROR, "Cannot connect audio filter to non audio input\n");
      return AVERR_INVAL;
    }
    std::snprintf(name, sizeof name, "graph_%d_in_%d_%d", tg->index, ist->file_index, ist->index);
    // One tick per sample: at 48000 Hz the time base is 1/48000. n keeps the length so that the
    // channel part can be appended to the same text.
    int n = std::snprintf(args, sizeof args, "time_base=%d/%d:sample_rate=%d:sample_fmt=%s", 1, in->sample_rate,
                          in->sample_rate, sample_fmt_name(static_cast<AVSampleFmt>(in->format)));
    // An unspecified order has no layout to describe, so the channel count alone is passed.
    if (speaker_layout_is_valid(&in->ch_layout) && in->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC) {
      char desc[256];
      if (speaker_layout_describe(&in->ch_layout, desc, sizeof desc) < 0) return AVERR_INVAL;
      std::snprintf(args + n, sizeof args - static_cast<size_t>(n), ":channel_layout=%s", desc);
    } else {
      std::snprintf(args + n, sizeof args - static_cast<size_t>(n), ":channels=%d", in->ch_layout.count);
    }
    if ((ret = graph_create_filter(&in->buffer_source, &filter_def_abuffer, name, args, nullptr, tg->graph)) < 0)
      return ret;
  } else {
    // Only audio is refused, which lets a subtitle stream feed a video pad, as labelled_source
    // allows.
    if (ist->decoder->kind == MEDIA_KIND_AUDIO) {
      log_message(nullptr, LOG_ERROR, "Cannot connect video filter to audio input\n");
      return AVERR_INVAL;
    }
    // A forced rate replaces the stream's own clock: 25/1 gives ticks of 1/25 s and a frame rate
    // of 25/1. Otherwise the stream's time base and the guessed rate apply.
    const AVFraction tb = ist->forced_rate.numerator > 0 ? fraction_invert(ist->forced_rate) : ist->stream->time_base;
    const AVFraction fr = ist->forced_rate.numerator > 0 ? ist->forced_rate : ist->guessed_rate;
    AVFraction sar = in->sample_aspect_ratio;
    // A zero denominator is no valid ratio; 0/1 is passed for an unknown one.
    if (!sar.denominator) sar = AVFraction{0, 1};
    std::snprintf(name, sizeof name, "graph %d input from stream %d:%d", tg->index, ist->file_index, ist->index);
    int n = std::snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d",
                          in->width, in->height, in->format, tb.numerator, tb.denominator, sar.numerator,
                          sar.denominator);
    // A rate with a zero part is unknown and is left out of the arguments.
    if (fr.numerator && fr.denominator)
      std::snprintf(args + n, sizeof args - static_cast<size_t>(n), ":frame_rate=%d/%d", fr.numerator,
                    fr.denominator);
    if ((ret = graph_create_filter(&in->buffer_source, &filter_def_buffer, name, args, nullptr, tg->graph)) < 0)
      return ret;
  }
  last = in->buffer_source;
  int pad = 0;
  if (kind == MEDIA_KIND_VIDEO && (ret = insert_rotation(tg->graph, in, &last, &pad)) < 0) return ret;
  int64_t start, duration;
  input_trim(ist, &start, &duration);
  if (kind == MEDIA_KIND_AUDIO)
    std::snprintf(name, sizeof name, "trim for input stream %d:%d", ist->file_index, ist->index);
  else
    std::snprintf(name, sizeof name, "trim_in_%d_%d", ist->file_index, ist->index);
  if ((ret = insert_trim(tg->graph, &last, &pad, kind == MEDIA_KIND_VIDEO, start, duration, name)) < 0) return ret;
  return edge_link(last, static_cast<unsigned>(pad), port->instance, static_cast<unsigned>(port->port_index));
}

// The encoder's pixel formats; "mjpeg" at the usual compliance levels
// takes the full-range formats only.
std::vector<AVPixFmt> encoder_pixel_formats(const OutputStream *ost) {
  std::vector<AVPixFmt> list;
  if (!std::strcmp(ost->encoder->name, "mjpeg") && ost->encoder_context->strict_std_compliance >= 0)
    return {PIXFMT_YUVJ420P, PIXFMT_YUVJ422P, PIXFMT_YUVJ444P};
  // An encoder without a format list gives an empty result, which the users of this list take as
  // no restriction.
  for (const AVPixFmt *p = ost->encoder->pix_fmts; p && *p != PIXFMT_NONE; p++) list.push_back(*p);
  return list;
}

// The encoder's format closest to the requested one.
AVPixFmt choose_pixel_format(const OutputStream *ost, AVPixFmt wanted, const std::vector<AVPixFmt> &list) {
  if (list.empty()) return wanted;
  const PixelFormatInfo *desc = pixfmt_info(wanted);
  // An even number of components means gray with alpha (2) or colour with alpha (4), and the
  // comparison then takes alpha into account.
  const int has_alpha = desc && desc->nb_components % 2 == 0;
  AVPixFmt best = PIXFMT_NONE;
  for (const AVPixFmt f : list) {
    // best starts as PIXFMT_NONE and is weighed against each candidate in turn. An exact match
    // ends the search, so the warning below appears only when the requested format is not in the
    // list.
    best = pixfmt_best_of_two(best, f, wanted, has_alpha, nullptr);
    if (f == wanted) return wanted;
  }
  log_message(nullptr, LOG_WARNING, "Incompatible pixel format '%s' for codec '%s', auto-selecting format '%s'\n",
              pixfmt_name(wanted), ost->encoder->name, pixfmt_name(best));
  return best;
}

bool file_has_video(const OutputFile *of) {
  for (const OutputStream *ost : ofile_streams(of))
    if (ost->stream->params->kind == MEDIA_KIND_VIDEO) return true;
  return false;
}

// Joins a terminated list with '|'. Format lists end in -1, because 0 is a valid format, and rate
// lists end in 0: {44100, 48000, 0} gives "44100|48000".
std::string join_ints(const int *list, bool sample_fmt, bool pix_fmt) {
  std::string s;
  for (const int *p = list; sample_fmt || pix_fmt ? *p != -1 : *p != 0; p++) {
    if (!s.empty()) s += '|';
    if (sample_fmt)
      s += sample_fmt_name(static_cast<AVSampleFmt>(*p));
    else if (pix_fmt)
      s += pixfmt_name(static_cast<AVPixFmt>(*p));
    else
      s += std::to_string(*p);
  }
  return s;
}

// Builds the chain from one open output port to a new sink: scale, format and trim for video; pan,
// aformat, apad and trim for audio. A step that nothing asks for adds no filter, and last and pad
// name the open end as the chain grows.
int configure_output(TranscodeGraph *, GraphOutput *out, OpenPort *port) {
  OutputStream *ost = out->stream;
  if (!ost) {
    log_message(nullptr, LOG_FATAL, "Filter %s has an unconnected output\n", out->name ? out->name : "?");
    cmd_exit(1);
  }
  AVFilterGraph *graph = port->instance->graph;
  char name[128];
  int ret;
  const AVMediaKind kind = port->instance->output_ports[port->port_index].media_type;
  std::snprintf(name, sizeof name, "out_%d_%d", ost->file_index, ost->index);
  AVFilterInstance *last = port->instance;
  int pad = port->port_index;
  const OutputFile *of = run_output(ost->file_index);
  if (kind == MEDIA_KIND_VIDEO) {
    if ((ret = graph_create_filter(&out->buffer_sink, &filter_def_buffersink, name, nullptr, nullptr, graph)) < 0)
      return ret;
    const StreamGraphSettings &gs = settings_of(ost);
    // The size is the encoder's at first and the negotiated one after fg_configure has run. A
    // later change of input size is therefore scaled back to the size already in use, unless
    // autoscale is off.
    if ((out->width || out->height) && gs.autoscale) {
      const AVFilter *def = filter_find("scale");
      if (def) {
        char sname[64];
        std::string sargs = std::to_string(out->width) + ":" + std::to_string(out->height);
        // For 1280x720 with the pair flags=bicubic the text becomes "1280:720:flags=bicubic".
        for (const auto &[key, value] : gs.scaler_opts) sargs += ":" + key + "=" + value;
        if (sargs.size() > 254) sargs.resize(254);
        std::snprintf(sname, sizeof sname, "scaler_out_%d_%d", ost->file_index, ost->index);
        AVFilterInstance *sc = nullptr;
        if ((ret = graph_create_filter(&sc, def, sname, sargs.c_str(), nullptr, graph)) < 0) return ret;
        if ((ret = edge_link(last, static_cast<unsigned>(pad), sc, 0)) < 0) return ret;
        last = sc;
        pad = 0;
      }
    }
    std::string fmts;
    AVCodecContext *enc = ost->encoder_context;
    // encoder_pixel_formats reads strict_std_compliance, so "strict" has to reach the encoder
    // context before the list is made.
    if (const AVStrDictEntry *e = strdict_get(ost->encoder_options, "strict", nullptr, 0))
      (void)option_set(enc, "strict", e->value, 0);
    const std::vector<AVPixFmt> list = encoder_pixel_formats(ost);
    // Three cases in order of priority. keep_pix_fmt forbids conversion and pins the context's own
    // format if it has one; a requested format is matched against the encoder's list; with no
    // request the whole list is offered and negotiation picks from it.
    if (ost->keep_pix_fmt) {
      graph->disable_auto_convert = 1;
      if (enc->pix_fmt != PIXFMT_NONE) fmts = pixfmt_name(enc->pix_fmt);
    } else if (out->format >= 0) {
      fmts = pixfmt_name(choose_pixel_format(ost, static_cast<AVPixFmt>(out->format), list));
    } else if (!list.empty()) {
      for (const AVPixFmt f : list) {
        if (!fmts.empty()) fmts += '|';
        fmts += pixfmt_name(f);
      }
    }
    if (!fmts.empty()) {
      AVFilterInstance *fc = nullptr;
      if ((ret = graph_create_filter(&fc, filter_find("format"), "format", fmts.c_str(), nullptr, graph)) < 0)
        return ret;
      if ((ret = edge_link(last, static_cast<unsigned>(pad), fc, 0)) < 0) return ret;
      last = fc;
      pad = 0;
    }
    std::snprintf(name, sizeof name, "trim_out_%d_%d", ost->file_index, ost->index);
  } else {
    if ((ret = graph_create_filter(&out->buffer_sink, &filter_def_abuffersink, name, "all_channel_counts=1", nullptr,
                                   graph)) < 0)
      return ret;
    // A channel map becomes a pan filter. The map {1, -1} starts from the default two-channel
    // layout and adds "|c0=c1": output channel 0 comes from input channel 1, and channel 1 gets no
    // term, which leaves it silent.
    if (ost->nb_mapped_channels > 0) {
      const std::span<const int> channel_map(ost->mapped_channels, static_cast<size_t>(ost->nb_mapped_channels));
      AVSpeakerLayout layout{};
      speaker_layout_default(&layout, static_cast<int>(channel_map.size()));
      char desc[256];
      ret = speaker_layout_describe(&layout, desc, sizeof desc);
      speaker_layout_release(&layout);
      if (ret < 0) return ret;
      std::string pan = desc;
      for (size_t c = 0; c < channel_map.size(); c++) {
        if (channel_map[c] < 0) continue;
        char part[32];
        std::snprintf(part, sizeof part, "|c%d=c%d", static_cast<int>(c), channel_map[c]);
        pan += part;
      }
      log_message(nullptr, LOG_INFO, "-map_channel is forwarded to zelfi similarly to -af pan=%s.\n", pan.c_str());
      if ((ret = append_filter(graph, &last, &pad, "pan", "pan", pan.c_str())) < 0) return ret;
    }
    // A bare channel count is replaced by the default layout for that count. The count is read
    // first because the layout is released before it is filled again.
    if (ost->encoder_context && ost->encoder_context->ch_layout.count > 0 &&
        ost->encoder_context->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
      const int count = ost->encoder_context->ch_layout.count;
      speaker_layout_release(&ost->encoder_context->ch_layout);
      speaker_layout_default(&ost->encoder_context->ch_layout, count);
    }
    std::string text;
    // In the three parts below a single chosen value wins over the encoder's list. 0 is a valid
    // sample format, so an unset format is negative; for rate and channel count zero means unset.
    if (out->format >= 0)
      text += std::string("sample_fmts=") + sample_fmt_name(static_cast<AVSampleFmt>(out->format)) + ":";
    else if (out->formats)
      text += "sample_fmts=" + join_ints(out->formats, true, false) + ":";
    if (out->sample_rate > 0)
      text += "sample_rates=" + std::to_string(out->sample_rate) + ":";
    else if (out->sample_rates)
      text += "sample_rates=" + join_ints(out->sample_rates, false, false) + ":";
    char desc[256];
    if (out->ch_layout.count > 0) {
      if (speaker_layout_describe(&out->ch_layout, desc, sizeof desc) < 0) return AVERR_NOMEM;
      text += std::string("channel_layouts=") + desc + ":";
    } else if (out->ch_layouts) {
      std::string list;
      // The layout list ends at an entry with zero channels.
      for (const AVSpeakerLayout *l = out->ch_layouts; l->count; l++) {
        if (speaker_layout_describe(l, desc, sizeof desc) < 0) return AVERR_NOMEM;
        if (!list.empty()) list += '|';
        list += desc;
      }
      text += "channel_layouts=" + list + ":";
    }
    if (!text.empty()) {
      char fname[64];
      std::snprintf(fname, sizeof fname, "format_out_%d_%d", ost->file_index, ost->index);
      AVFilterInstance *fc = nullptr;
      if ((ret = graph_create_filter(&fc, filter_find("aformat"), fname, text.c_str(), nullptr, graph)) < 0)
        return ret;
      if ((ret = edge_link(last, static_cast<unsigned>(pad), fc, 0)) < 0) return ret;
      last = fc;
      pad = 0;
    }
    const StreamGraphSettings &gs = settings_of(ost);
    // Padding has no end by default, so it is added only when the file stops with its shortest
    // stream and has video that can end first.
    if (gs.has_apad && of->shortest && file_has_video(of)) {
      log_message(nullptr, LOG_INFO, "-apad is forwarded to zelfi similarly to -af apad=%s.\n", gs.apad.c_str());
      if ((ret = append_filter(graph, &last, &pad, "apad", "apad", gs.apad.empty() ? nullptr : gs.apad.c_str())) < 0)
        return ret;
    }
    std::snprintf(name, sizeof name, "trim for output stream %d:%d", ost->file_index, ost->index);
  }
  // The output trim comes last, so its limits apply to what the encoder receives, padding
  // included.
  if ((ret = insert_trim(graph, &last, &pad, kind == MEDIA_KIND_VIDEO, of->start_time, of->duration_limit, name)) <
      0)
    return ret;
  return edge_link(last, static_cast<unsigned>(pad), out->buffer_sink, 0);
}

const char *count_text(int n) { return n == 0 ? "0" : n == 1 ? "1" : ">1"; }

int port_count(const OpenPort *p) {
  int n = 0;
  for (; p; p = p->next) n++;
  return n;
}

// Records what the input is built for; fg_send_frame compares later frames with it. Sizes are
// taken after cropping: a frame 1088 high with crop_bottom 8 counts as 1080. A frame without
// channels leaves the layout released.
int input_take_params(GraphInput *in, const AVFrame *frame) {
  in->format = frame->format;
  in->width = frame->width - static_cast<int>(frame->crop_left + frame->crop_right);
  in->height = frame->height - static_cast<int>(frame->crop_top + frame->crop_bottom);
  in->sample_aspect_ratio = frame->sample_aspect;
  in->sample_rate = frame->sample_rate;
  const AVFrameSideData *sd = frame_get_side_data(frame, FRAME_DATA_DISPLAYMATRIX);
  in->has_display_matrix = sd && display_matrix_read(sd->data, sd->size, in->display_matrix);
  speaker_layout_release(&in->ch_layout);
  if (frame->layout.count > 0) return speaker_layout_copy(&in->ch_layout, &frame->layout);
  return 0;
}

// The frame's display matrix differs from the one the input was built for.
bool display_matrix_changed(const GraphInput *in, const AVFrame *frame) {
  const AVFrameSideData *sd = frame_get_side_data(frame, FRAME_DATA_DISPLAYMATRIX);
  int32_t m[9];
  const bool has = sd && display_matrix_read(sd->data, sd->size, m);
  // Gaining or losing a matrix counts as a change; the values are compared when both sides have
  // one.
  if (has != in->has_display_matrix) return true;
  return has && std::memcmp(m, in->display_matrix, sizeof m) != 0;
}

// The muxing-queue limits of the streams the graph feeds (the smallest of
// each), so that frames waiting for the graph are bounded like packets
// waiting for a header.
QueueLimits pending_limits(const TranscodeGraph *tg) {
  QueueLimits limits;
  bool first = true;
  for (int i = 0; i < tg->nb_outputs; i++) {
    const OutputStream *ost = tg->outputs[i]->stream;
    if (!ost) continue;
    // first lets the first bound stream replace the defaults even when its limits are larger;
    // later streams can then only lower them. A graph without bound outputs keeps the defaults.
    if (first || ost->max_muxing_queue_size < limits.max_count) limits.max_count = ost->max_muxing_queue_size;
    if (first || ost->muxing_queue_data_threshold < limits.data_threshold)
      limits.data_threshold = ost->muxing_queue_data_threshold;
    first = false;
  }
  return limits;
}

// "filter:pad" when the filter has at most one port on that side, else the
// filter's name alone.
char *port_display_name(const OpenPort *p, bool input) {
  const AVFilterInstance *f = p->instance;
  const unsigned count = input ? f->input_count : f->output_count;
  const AVFilterPort *port = input ? &f->input_ports[p->port_index] : &f->output_ports[p->port_index];
  std::string name = f->instance_name ? f->instance_name : f->definition->name;
  if (count <= 1) {
    name += ':';
    name += port->name ? port->name : "";
  }
  char *text = mem_strdup(name.c_str());
  if (!text) exit_with_error(AVERR_NOMEM);
  return text;
}

template <typename T>
void append_ptr(T ***list, int *count, T *item) {
  // Grows by one slot per call. A failed growth ends the program, so the callers have no result to
  // check.
  auto *grown = static_cast<T **>(mem_realloc_or_free(*list, static_cast<size_t>(*count + 1), sizeof(T *)));
  if (!grown) exit_with_error(AVERR_NOMEM);
  *list = grown;
  grown[(*count)++] = item;
}

// The source stream for a labelled input pad: "file[:specifier]".
SourceStream *labelled_source(const TranscodeGraph *tg, const char *label, AVMediaKind kind) {
  char *tail = nullptr;
  // strtol reads the file number and leaves tail on the rest: "1:a:0" gives file 1 and specifier
  // "a:0". A label that doesn't start with a number leaves tail at label and is refused.
  const long file_index = std::strtol(label, &tail, 0);
  if (tail == label || file_index < 0 || file_index >= run_context().nb_inputs) {
    log_message(nullptr, LOG_FATAL, "Invalid file index %d in filtergraph description %s.\n",
                static_cast<int>(file_index), tg->description);
    cmd_exit(1);
  }
  const char *spec = *tail == ':' ? tail + 1 : tail;
  SourceFile *f = run_input(static_cast<int>(file_index));
  for (int i = 0; i < f->nb_streams; i++) {
    SourceStream *ist = &f->streams[i];
    const AVMediaKind sk = ist->stream->params->kind;
    // Streams of another kind are passed over before the specifier is checked, except that a video
    // pad also takes subtitles.
    if (sk != kind && !(kind == MEDIA_KIND_VIDEO && sk == MEDIA_KIND_SUBTITLE)) continue;
    const int m = stream_spec_check(&f->facts, &f->facts_streams[i], spec);
    if (m < 0) cmd_exit(1);
    if (!m) continue;
    // The first match decides: if that stream is disabled the program ends rather than trying a
    // later one.
    if (ist->user_discard == DISCARD_ALL) {
      log_message(nullptr, LOG_FATAL,
                  "Stream specifier '%s' in filtergraph description %s matches a disabled input stream.\n", spec,
                  tg->description);
      cmd_exit(1);
    }
    return ist;
  }
  log_message(nullptr, LOG_FATAL, "Stream specifier '%s' in filtergraph description %s matches no streams.\n", spec,
              tg->description);
  cmd_exit(1);
}

// The first idle, enabled stream whose decoder handles the pad's kind.
SourceStream *unlabelled_source(const OpenPort *p, AVMediaKind kind) {
  for (SourceFile *f : run_inputs()) {
    for (SourceStream &s : ifile_streams(f)) {
      SourceStream *ist = &s;
      // idle marks a stream that is still free. fg_init_complex clears it once a pad takes the
      // stream, so two unlabelled pads get different streams. labelled_source doesn't look at it,
      // so a label may name a stream already in use.
      if (ist->user_discard == DISCARD_ALL || !ist->idle || !ist->decoder || ist->decoder->kind != kind) continue;
      return ist;
    }
  }
  log_message(nullptr, LOG_FATAL, "Cannot find a matching stream for unlabeled input pad %d on filter %s\n",
              p->port_index, p->instance->instance_name ? p->instance->instance_name : p->instance->definition->name);
  cmd_exit(1);
}

}  // namespace

int fg_complex_setup() noexcept {
  for (int i = 0; i < global_settings.nb_complex_graphs; i++) {
    auto *tg = static_cast<TranscodeGraph *>(mem_alloc_zeroed(sizeof(TranscodeGraph)));
    if (!tg) exit_with_error(AVERR_NOMEM);
    // Read before append_ptr raises nb_graphs, so the index equals the graph's position in the
    // list.
    tg->index = run_context().nb_graphs;
    tg->description = mem_strdup(global_settings.complex_graphs[i]);
    if (!tg->description) exit_with_error(AVERR_NOMEM);
    // Listed before it is parsed, so fg_free_all finds the graph even if fg_init_complex fails.
    append_ptr(&run_context().graphs, &run_context().nb_graphs, tg);
    const int ret = fg_init_complex(tg);
    if (ret < 0) return ret;
  }
  return 0;
}

// Parses the description on a temporary graph and makes one record for each open input and output.
// The records must keep the order of the ports, because fg_configure parses the same text again
// and pairs ports with records by position.
int fg_init_complex(TranscodeGraph *tg) noexcept {
  AVFilterGraph *graph = graph_alloc();
  if (!graph) return AVERR_NOMEM;
  graph->threads = 1;  // only parsed to learn the open ports
  OpenPort *ins = nullptr, *outs = nullptr;
  int ret = fg_parse_text(graph, tg->description, &ins, &outs);
  if (ret < 0) {
    graph_free(&graph);
    return ret;
  }
  for (OpenPort *p = ins; p; p = p->next) {
    const AVMediaKind kind = p->instance->input_ports[p->port_index].media_type;
    if (kind != MEDIA_KIND_VIDEO && kind != MEDIA_KIND_AUDIO) {
      log_message(nullptr, LOG_FATAL, "Only video and audio filters supported currently.\n");
      cmd_exit(1);
    }
    SourceStream *ist = p->name ? labelled_source(tg, p->name, kind) : unlabelled_source(p, kind);
    // Claims the stream: it is no longer idle, it is marked for decoding into a filter, and its
    // discard level is lowered so that packets are kept.
    ist->idle = false;
    ist->decode_purpose |= DECODE_FOR_FILTER;
    ist->stream->discard = DISCARD_NONE;
    auto *in = static_cast<GraphInput *>(mem_alloc_zeroed(sizeof(GraphInput)));
    if (!in) exit_with_error(AVERR_NOMEM);
    in->graph = tg;
    in->source = ist;
    // -1 marks a format that is not known yet. fg_inputs_known holds back configuration until a
    // frame or the stream's parameters replace it.
    in->format = -1;
    in->type = ist->stream->params->kind;
    in->name = port_display_name(p, true);
    append_ptr(&tg->inputs, &tg->nb_inputs, in);
    try {
      ist->graph_inputs.push_back(in);
    } catch (...) {
      exit_with_error(AVERR_NOMEM);
    }
  }
  for (OpenPort *p = outs; p; p = p->next) {
    auto *out = static_cast<GraphOutput *>(mem_alloc_zeroed(sizeof(GraphOutput)));
    if (!out) exit_with_error(AVERR_NOMEM);
    out->graph = tg;
    out->format = -1;
    out->last_pts = AV_TS_UNSET;
    out->type = p->instance->output_ports[p->port_index].media_type;
    out->name = port_display_name(p, false);
    // The label lets fg_find_unbound_output match this pad to an output stream. An unlabelled pad
    // keeps null and is skipped there.
    if (p->name && !(out->label = mem_strdup(p->name))) exit_with_error(AVERR_NOMEM);
    append_ptr(&tg->outputs, &tg->nb_outputs, out);
  }
  // The records hold copies of the names and no pointer into the ports or the temporary graph, so
  // these can go.
  open_port_free(&ins);
  open_port_free(&outs);
  graph_free(&graph);
  return 0;
}

// Meant to run once streams are bound: a pad still without one ends the program here instead of
// later in configure_output.
void fg_check_outputs() noexcept {
  for (const TranscodeGraph *tg : run_graphs())
    for (const GraphOutput *out : fg_outputs(tg)) {
      if (!out->stream) {
        log_message(nullptr, LOG_FATAL, "Filter %s has an unconnected output\n", out->name ? out->name : "?");
        cmd_exit(1);
      }
    }
}

GraphOutput *fg_find_unbound_output(const char *label) noexcept {
  for (const TranscodeGraph *tg : run_graphs())
    for (GraphOutput *out : fg_outputs(tg)) {
      // An output that has a stream is skipped, so a label can be used once.
      if (!out->stream && out->label && !std::strcmp(out->label, label)) return out;
    }
  return nullptr;
}

// Links both directions: configure_output goes from the output to its stream, fg_drain_outputs
// from the stream to its output. The label has served its purpose and is freed.
void fg_bind_output(GraphOutput *out, OutputStream *ost) noexcept {
  out->stream = ost;
  out->format = -1;
  mem_free(out->label);
  out->label = nullptr;
  ost->graph_output = out;
}

void fg_set_description(OutputStream *ost, const char *text) noexcept {
  try {
    OstGraphSettings *gs = graph_settings_of(ost);
    gs->description = text;
    gs->has_description = true;
  } catch (...) {
    cmd_exit(1);
  }
}

int fg_init_simple(SourceStream *source, OutputStream *ost) noexcept {
  auto *tg = static_cast<TranscodeGraph *>(mem_alloc_zeroed(sizeof(TranscodeGraph)));
  auto *in = static_cast<GraphInput *>(mem_alloc_zeroed(sizeof(GraphInput)));
  auto *out = static_cast<GraphOutput *>(mem_alloc_zeroed(sizeof(GraphOutput)));
  tg->inputs = static_cast<GraphInput **>(mem_alloc(sizeof(GraphInput *)));
  tg->outputs = static_cast<GraphOutput **>(mem_alloc(sizeof(GraphOutput *)));
  RunContext &run = run_context();
  auto *list = static_cast<TranscodeGraph **>(
      mem_realloc_or_free(run.graphs, static_cast<size_t>(run.nb_graphs + 1), sizeof(TranscodeGraph *)));
  if (!tg || !in || !out || !tg->inputs || !tg->outputs || !list) exit_with_error(AVERR_NOMEM);
  run.graphs = list;
  // tg->description stays null, which is how fg_configure recognises a simple graph. The filter
  // text is then read from the output stream's settings.
  tg->index = run.nb_graphs;
  in->graph = tg;
  in->source = source;
  in->format = -1;
  in->type = ost->stream->params->kind;
  out->graph = tg;
  out->stream = ost;
  out->format = -1;
  out->last_pts = AV_TS_UNSET;
  out->type = ost->stream->params->kind;
  tg->inputs[0] = in;
  tg->nb_inputs = 1;
  tg->outputs[0] = out;
  tg->nb_outputs = 1;
  run.graphs[run.nb_graphs++] = tg;
  ost->graph_output = out;
  try {
    // The source lists the input as well, because fg_send_frame and fg_send_eof start from the
    // stream and walk graph_inputs.
    source->graph_inputs.push_back(in);
  } catch (...) {
    exit_with_error(AVERR_NOMEM);
  }
  source->decode_purpose |= DECODE_FOR_FILTER;
  return 0;
}

// Copies what the encoder context asks for into the output record, for configure_output to turn
// into filters. Where the context leaves format, rate or layout open, the record points to the
// encoder's own list of supported values; that list is borrowed and must not be freed.
void fg_set_output_constraints(OutputStream *ost) noexcept {
  GraphOutput *out = ost->graph_output;
  const AVCodecContext *ctx = ost->encoder_context;
  if (!out || !ctx) return;
  const AVCodec *enc = ost->encoder;
  if (out->type == MEDIA_KIND_VIDEO) {
    out->width = ctx->width;
    out->height = ctx->height;
    if (ctx->pix_fmt != PIXFMT_NONE)
      out->format = ctx->pix_fmt;
    else
      out->formats = reinterpret_cast<const int *>(enc->pix_fmts);
  } else {
    if (ctx->sample_fmt != SAMPLEFMT_NONE)
      out->format = ctx->sample_fmt;
    else
      out->formats = reinterpret_cast<const int *>(enc->sample_fmts);
    if (ctx->sample_rate > 0)
      out->sample_rate = ctx->sample_rate;
    else
      out->sample_rates = enc->supported_samplerates;
    if (ctx->ch_layout.count > 0) {
      if (ctx->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC) {
        (void)speaker_layout_copy(&out->ch_layout, &ctx->ch_layout);
      } else {
        const AVSpeakerLayout *pick = nullptr;
        // With a channel count but no order, the encoder's first layout with that count is taken;
        // failing that, the default layout for the count.
        for (const AVSpeakerLayout *l = enc->ch_layouts; l && l->count; l++)
          if (l->count == ctx->ch_layout.count) {
            pick = l;
            break;
          }
        if (pick)
          (void)speaker_layout_copy(&out->ch_layout, pick);
        else
          speaker_layout_default(&out->ch_layout, ctx->ch_layout.count);
      }
    } else {
      out->ch_layouts = enc->ch_layouts;
    }
  }
}

bool fg_inputs_known(const TranscodeGraph *tg) noexcept {
  // Audio and video inputs hold up the graph until their format is known; an input of another
  // type, such as a subtitle stream, doesn't.
  for (const GraphInput *in : fg_inputs(tg))
    if (in->format < 0 && (in->type == MEDIA_KIND_AUDIO || in->type == MEDIA_KIND_VIDEO)) return false;
  return true;
}

bool fg_is_configured(const TranscodeGraph *tg) noexcept { return tg->graph != nullptr; }

// Rebuilds the graph from the start: tear down, parse the text, build the chains at both ends,
// negotiate, record the results, then feed the frames that were waiting. It serves the first
// configuration and later parameter changes alike. Each error return leaves the graph torn down,
// so fg_is_configured is false afterwards.
int fg_configure(TranscodeGraph *tg) noexcept {
  teardown(tg);
  tg->graph = graph_alloc();
  if (!tg->graph) return AVERR_NOMEM;
  const bool simple = !tg->description;
  std::string desc;
  if (simple) {
    OutputStream *ost = tg->outputs[0]->stream;
    const OstGraphSettings *given = ost->graph_settings;
    desc = given && given->has_description ? given->description
                                           : (ost->stream->params->kind == MEDIA_KIND_VIDEO ? "null" : "anull");
    // The global thread setting wins, and a bad value fails the configuration. Without it the
    // encoder's "threads" option is handed to the graph, and a refusal there is ignored.
    if (global_settings.filter_threads) {
      if (option_set(tg->graph, "threads", global_settings.filter_threads, 0) < 0) {
        teardown(tg);
        return AVERR_INVAL;
      }
    } else if (const AVStrDictEntry *e = strdict_get(ost->encoder_options, "threads", nullptr, 0)) {
      (void)option_set(tg->graph, "threads", e->value, 0);
    }
    const StreamGraphSettings &gs = settings_of(ost);
    std::string sws;
    // The graph takes the pairs as one text, such as "flags=lanczos:threads=1". configure_output
    // gives the same pairs to the scale filter it adds itself.
    for (const auto &[key, value] : gs.scaler_opts) sws += (sws.empty() ? "" : ":") + key + "=" + value;
    if ((!sws.empty() && option_set(tg->graph, "scale_sws_opts", sws.c_str(), 0) < 0) ||
        (!gs.swr.empty() && option_set(tg->graph, "aresample_swr_opts", gs.swr.c_str(), 0) < 0)) {
      teardown(tg);
      return AVERR_NOMEM;
    }
  } else {
    desc = tg->description;
    // Through the option, so the slice pool's bound holds here too.
    if (option_set_int(tg->graph, "threads", global_settings.filter_complex_threads, 0) < 0) {
      teardown(tg);
      return AVERR_INVAL;
    }
  }
  OpenPort *ins = nullptr, *outs = nullptr;
  int ret = fg_parse_text(tg->graph, desc.c_str(), &ins, &outs);
  // Frees the ports along with the graph, so the error paths from here on must return through it.
  auto fail = [&](int err) {
    open_port_free(&ins);
    open_port_free(&outs);
    teardown(tg);
    return err;
  };
  if (ret < 0) return fail(ret);
  // A simple graph has one record at each end, so another number of open ports could not be paired
  // below.
  if (simple && (port_count(ins) != 1 || port_count(outs) != 1)) {
    log_message(nullptr, LOG_ERROR,
                "Simple filtergraph '%s' was expected to have exactly 1 input and 1 output. However, it had %s "
                "input(s) and %s output(s). Please adjust, or use a complex filtergraph (-filter_complex) instead.\n",
                desc.c_str(), count_text(port_count(ins)), count_text(port_count(outs)));
    return fail(AVERR_INVAL);
  }
  int i = 0;
  for (OpenPort *p = ins; p && i < tg->nb_inputs; p = p->next, i++)
    if ((ret = configure_input(tg, tg->inputs[i], p)) < 0) return fail(ret);
  i = 0;
  for (OpenPort *p = outs; p && i < tg->nb_outputs; p = p->next, i++) (void)configure_output(tg, tg->outputs[i], p);
  // Has to be set before graph_config, since that is where conversion filters would be inserted.
  if (!global_settings.auto_conversion_filters) tg->graph->disable_auto_convert = 1;
  if ((ret = graph_config(tg->graph, nullptr)) < 0) return fail(ret);
  open_port_free(&ins);
  open_port_free(&outs);
  // Stays true if each filter that has an output, buffer sources aside, is flagged as touching
  // metadata only. Sinks have no outputs and so don't count.
  tg->metadata_only = true;
  for (unsigned k = 0; k < tg->graph->instance_count; k++) {
    const AVFilterInstance *f = tg->graph->instances[k];
    if (f->output_count && f->definition != &filter_def_buffer && f->definition != &filter_def_abuffer &&
        !(f->definition->flags & FILTER_METADATA_ONLY))
      tg->metadata_only = false;
  }
  for (i = 0; i < tg->nb_outputs; i++) {
    GraphOutput *out = tg->outputs[i];
    AVFilterInstance *sink = out->buffer_sink;
    // The negotiated values overwrite the requested ones. On a later rebuild they act as the
    // request, so configure_output converts changed input to the format and size this output
    // already has.
    out->format = sink_get_format(sink);
    out->width = sink_get_width(sink);
    out->height = sink_get_height(sink);
    out->sample_rate = sink_get_sample_rate(sink);
    speaker_layout_release(&out->ch_layout);
    if (out->type == MEDIA_KIND_AUDIO && sink_get_layout(sink, &out->ch_layout) < 0) return fail(AVERR_NOMEM);
  }
  tg->reconfigured = true;
  for (i = 0; i < tg->nb_outputs; i++) {
    const OutputStream *ost = tg->outputs[i]->stream;
    // This matters on a rebuild: an audio encoder that is already open with a fixed frame size,
    // say 1024 samples, must get frames of that size from the new sink too.
    if (ost->encoder_context && ost->encoder->kind == MEDIA_KIND_AUDIO &&
        !(ost->encoder->capabilities & CAP_VARIABLE) && ost->encoder_context->frame_size > 0 &&
        codec_is_open(ost->encoder_context))
      sink_set_frame_size(tg->outputs[i]->buffer_sink, static_cast<unsigned>(ost->encoder_context->frame_size));
  }
  for (i = 0; i < tg->nb_inputs; i++) {
    GraphInput *in = tg->inputs[i];
    // These frames arrived before the one fg_send_frame is holding, so they go in first to keep
    // the order.
    for (int k = 0; k < in->pending.count; k++) {
      AVFrame *f = in->pending.frames[k];
      // The frame now belongs to f; clearing the slot keeps pending_frames_clear from freeing it a
      // second time.
      in->pending.frames[k] = nullptr;
      ret = source_add_frame(in->buffer_source, f);
      frame_free(&f);
      if (ret < 0) {
        pending_frames_clear(&in->pending);
        return fail(ret);
      }
    }
    pending_frames_clear(&in->pending);
    // The end may have come before there was a source to close, or a rebuild may have replaced a
    // source that had ended. Either way it is passed on now, after the waiting frames.
    if (in->eof && (ret = source_close(in->buffer_source, AV_TS_UNSET, SOURCE_PUSH)) < 0) return fail(ret);
  }
  return 0;
}

int fg_send_frame(SourceStream *ist, AVFrame *frame) noexcept {
  // One stream can feed several graphs, and each input decides for itself whether its graph must
  // be rebuilt.
  for (GraphInput *in : ist->graph_inputs) {
    TranscodeGraph *tg = in->graph;
    const bool audio = ist->stream->params->kind == MEDIA_KIND_AUDIO;
    bool need = frame->format != in->format;
    if (audio)
      need = need || frame->sample_rate != in->sample_rate || speaker_layout_differs(&frame->layout, &in->ch_layout);
    else
      need = need || frame->width - static_cast<int>(frame->crop_left + frame->crop_right) != in->width ||
             frame->height - static_cast<int>(frame->crop_top + frame->crop_bottom) != in->height;
    // With reinit_filters off, an existing graph is kept when format or size change. A changed
    // display matrix still forces a rebuild, because insert_rotation picks its filters during
    // configuration.
    if (!ist->reinit_filters && tg->graph) need = false;
    if (!audio && display_matrix_changed(in, frame)) need = true;
    int ret = 0;
    if (need && (ret = input_take_params(in, frame)) < 0) return ret;
    if (need || !tg->graph) {
      // Another input of this graph has not shown its format yet. The frame waits in this input's
      // queue until fg_configure feeds it, and the loop goes on to the stream's next graph.
      if (!fg_inputs_known(tg)) {
        if ((ret = pending_frames_push(&in->pending, frame, pending_limits(tg))) < 0) return ret;
        continue;
      }
      // fg_configure destroys the old graph, so the frames ready at its sinks are taken out first;
      // otherwise they would be lost.
      if (tg->graph) {
        ret = fg_drain_outputs(true);
        if (ret < 0 && ret != AVERR_EOF) log_message(nullptr, LOG_ERROR, "Error while filtering: %s\n",
                                                     error_text_64(ret).text);
      }
      if ((ret = fg_configure(tg)) < 0) {
        log_message(nullptr, LOG_ERROR, "Error reinitializing filters!\n");
        return ret;
      }
    }
    // The same frame may go to further inputs and still belongs to the caller, hence
    // SOURCE_KEEP_REF. AVERR_EOF is no failure here, since a graph can end before its input does,
    // for instance at a trim.
    ret = source_add_frame_flags(in->buffer_source, frame, SOURCE_PUSH | SOURCE_KEEP_REF);
    if (ret < 0 && ret != AVERR_EOF) {
      log_message(nullptr, LOG_ERROR, "Error while filtering: %s\n", error_text_64(ret).text);
      log_message(nullptr, LOG_ERROR, "Failed to inject frame into filter network: %s\n", error_text_64(ret).text);
      return ret;
    }
  }
  return 0;
}

namespace {

// An input that never received a frame takes its stream's parameters.
int input_take_stream_params(GraphInput *in) {
  const AVCodecParams *par = in->source->stream->params;
  in->format = par->format;
  in->sample_rate = par->sample_rate;
  in->width = par->width;
  in->height = par->height;
  in->sample_aspect_ratio = par->sample_aspect_ratio;
  speaker_layout_release(&in->ch_layout);
  return speaker_layout_copy(&in->ch_layout, &par->ch_layout) < 0 ? AVERR_NOMEM : 0;
}

}  // namespace

int fg_send_eof(SourceStream *ist) noexcept {
  if (ist->graph_inputs.empty()) return 0;
  // ist->pts is in microseconds and the source needs the stream's time base: 2000000 at 1/90000
  // becomes 180000.
  const int64_t pts = ist->pts == AV_TS_UNSET ? AV_TS_UNSET
                                              : scale_to_base_rnd(ist->pts, TIME_BASE_US, ist->stream->time_base,
                                                                  ROUND_NEAREST | ROUND_KEEP_LIMITS);
  for (GraphInput *in : ist->graph_inputs) {
    // Set whether or not a source exists, so that a graph configured later still learns of the
    // end.
    in->eof = true;
    if (in->buffer_source) {
      const int ret = source_close(in->buffer_source, pts, SOURCE_PUSH);
      if (ret < 0) return ret;
    } else if (in->format < 0) {
      // No frame ever came, so the stream's parameters take the place of a frame's.
      // fg_inputs_known then no longer waits for this input, and frames on the graph's other
      // inputs can trigger the configuration.
      if (input_take_stream_params(in) < 0) return AVERR_NOMEM;
      if (in->format < 0) {
        log_message(nullptr, LOG_ERROR, "Cannot determine format of input stream %d:%d after EOF\n",
                    ist->file_index, ist->index);
        return AVERR_INVALIDDATA;
      }
    }
  }
  return 0;
}

bool fg_source_has_graphs(const SourceStream *ist) noexcept { return !ist->graph_inputs.empty(); }

// Unlike fg_inputs_known, this looks at the inputs one stream feeds, across graphs and whatever
// their type.
bool fg_source_inputs_seen(const SourceStream *ist) noexcept {
  for (const GraphInput *in : ist->graph_inputs)
    if (in->format < 0) return false;
  return true;
}

// Moves finished frames from the sinks to their encoders. With flush_all an end reported by a sink
// finishes that output: eof is set and later calls skip it, even if its graph is rebuilt.
int fg_drain_outputs(bool flush_all) noexcept {
  for (OutputFile *of : run_outputs()) {
    for (OutputStream *ost : ofile_streams(of)) {
      GraphOutput *go = ost->graph_output;
      if (!go || !go->buffer_sink || go->eof) continue;
      if (!go->filtered && !(go->filtered = frame_alloc())) exit_with_error(AVERR_NOMEM);
      bool flush = flush_all;
      if (ost->encoder->kind == MEDIA_KIND_AUDIO && enc_open(ost, nullptr) < 0) cmd_exit(1);
      bool requested = false;
      for (;;) {
        AVFrame *f = go->filtered;
        int ret = sink_get_frame_flags(go->buffer_sink, f, SINK_NO_REQUEST);
        if (ret == AVERR_AGAIN && !flush && !requested) {
          // The graph may have ended by itself (a trim): ask it once, so
          // that its end is seen without reading the rest of the input.
          requested = true;
          // requested limits this to once per output and call, so the loop can't spin. A result of
          // 0 or more may have produced a frame, so the sink is read again; an error other than
          // AVERR_EOF leaves ret at AVERR_AGAIN and the loop ends below.
          const int r = graph_request_oldest(go->graph->graph);
          if (r == AVERR_EOF) {
            ret = AVERR_EOF;
            flush = true;
          } else if (r >= 0) {
            continue;
          }
        }
        if (ret == AVERR_AGAIN) break;
        if (ret < 0) {
          if (ret != AVERR_EOF) {
            log_message(nullptr, LOG_WARNING, "Error in sink_get_frame_flags(): %s\n", error_text_64(ret).text);
            break;
          }
          // Without flush an end read straight from the sink is left for a later, flushing call.
          if (flush) {
            go->eof = true;
            enc_filtered_end(of, ost);
          }
          break;
        }
        // A finished encoder takes no more frames, but the sink is still emptied so that they
        // don't pile up in the graph.
        if (ost->done_flags & OST_ENCODER_FINISHED) {
          frame_unref(f);
          continue;
        }
        // Filters may change the time base, so it is read from the sink. A pts of 50 at 1/25 is
        // stored in last_pts as 2000000.
        const AVFraction tb = sink_get_time_base(go->buffer_sink);
        if (f->pts != AV_TS_UNSET) go->last_pts = scale_to_base(f->pts, tb, TIME_BASE_US);
        f->time_base = tb;
        if (global_settings.debug_ts)
          log_message(nullptr, LOG_INFO, "filter_raw -> pts:%s pts_time:%s time_base:%d/%d\n",
                      timestamp_text_32(f->pts).text, timestamp_seconds_text_32(f->pts, tb).text, tb.numerator,
                      tb.denominator);
        enc_filtered_frame(of, ost, f);
        frame_unref(f);
      }
    }
  }
  return 0;
}

// Handles an output whose graph was never configured because too little input arrived. The
// stream's parameters fill in for inputs that saw no frame, which lets fg_configure negotiate the
// output; mux_submit is then called without a packet.
void fg_configure_unfed(OutputFile *of, OutputStream *ost) noexcept {
  TranscodeGraph *tg = ost->graph_output->graph;
  if (fg_is_configured(tg)) return;
  log_message(ost, LOG_WARNING, "Finishing stream without any data written to it.\n");
  for (GraphInput *in : fg_inputs(tg)) {
    if (in->format >= 0) continue;
    if (input_take_stream_params(in) < 0) {
      log_message(nullptr, LOG_ERROR, "Error copying paramerets from input stream\n");
      cmd_exit(1);
    }
  }
  if (fg_configure(tg) < 0) {
    log_message(nullptr, LOG_ERROR, "Error configuring filter graph\n");
    cmd_exit(1);
  }
  (void)mux_submit(of, nullptr, ost, true);
}

void fg_free_all() noexcept {
  RunContext &run = run_context();
  for (TranscodeGraph *tg : run_graphs()) {
    // Takes the buffer sources and sinks with it; the records below only pointed to them.
    graph_free(&tg->graph);
    for (GraphInput *in : fg_inputs(tg)) {
      pending_frames_clear(&in->pending);
      speaker_layout_release(&in->ch_layout);
      mem_free(in->name);
      mem_free(in);
    }
    for (GraphOutput *out : fg_outputs(tg)) {
      frame_free(&out->filtered);
      speaker_layout_release(&out->ch_layout);
      mem_free(out->name);
      mem_free(out->label);
      mem_free(out);
    }
    mem_free(tg->inputs);
    mem_free(tg->outputs);
    mem_free(tg->description);
    mem_free(tg);
  }
  mem_free(run.graphs);
  run.graphs = nullptr;
  run.nb_graphs = 0;
  // The streams are still there after the graphs are gone, so their pointers to the freed records
  // are cleared here.
  for (const OutputFile *of : run_outputs())
    for (OutputStream *ost : ofile_streams(of)) {
      delete ost->graph_settings;
      ost->graph_settings = nullptr;
      ost->graph_output = nullptr;
    }
  for (const SourceFile *f : run_inputs())
    for (SourceStream &ist : ifile_streams(f)) ist.graph_inputs.clear();
}

void fg_send_command(const char *target, double time, const char *command, const char *arg, bool first_only) noexcept {
  for (const TranscodeGraph *tg : run_graphs()) {
    AVFilterGraph *graph = tg->graph;
    const int i = tg->index;
    if (!graph) continue;
    // A negative time means now: the command runs at once and its reply is printed. Otherwise it
    // is queued for that time, which is supported for all matching filters but not for the first
    // one alone.
    if (time < 0) {
      char reply[4096] = "";
      const int ret = graph_send_command(graph, target, command, arg, reply, sizeof reply, first_only ? COMMAND_ONE : 0);
      std::fprintf(stderr, "Command reply for stream %d: ret:%d res:\n%s", i, ret, reply);
    } else if (first_only) {
      std::fprintf(stderr, "Queuing commands only on filters supporting the specific command is unsupported\n");
    } else {
      const int ret = graph_queue_command(graph, target, command, arg, 0, time);
      if (ret < 0) std::fprintf(stderr, "Queuing command failed with error %s\n", error_text_64(ret).text);
    }
  }
}

int fg_set_graph_settings(OutputStream *ost, const char *apad, bool autoscale, const AVStrDict *scaler_opts,
                           const AVStrDict *resampler_opts) noexcept {
  try {
    // Built in a local and moved in at the end, so an exception on the way leaves the stream's
    // earlier settings whole. The text from fg_set_description is a separate field and stays.
    StreamGraphSettings gs;
    gs.has_apad = apad != nullptr;
    if (apad) gs.apad = apad;
    gs.autoscale = autoscale;
    for (const AVStrDictEntry *e = strdict_next(scaler_opts, nullptr); e; e = strdict_next(scaler_opts, e)) {
      gs.scaler_opts.emplace_back(e->key, e->value);
    }
    for (const AVStrDictEntry *e = strdict_next(resampler_opts, nullptr); e; e = strdict_next(resampler_opts, e)) {
      if (!gs.swr.empty()) gs.swr += ':';
      gs.swr += std::string(e->key) + "=" + e->value;
    }
    // A 24-bit encoder keeps the resampler's dither and rounding at 24 bits.
    if (ost->encoder && ost->encoder->kind == MEDIA_KIND_AUDIO && codec_exact_bits_per_sample(ost->encoder->id) == 24 &&
        !strdict_get(resampler_opts, "output_sample_bits", nullptr, 0)) {
      if (!gs.swr.empty()) gs.swr += ':';
      gs.swr += "output_sample_bits=24";
    }
    graph_settings_of(ost)->shape = std::move(gs);
  } catch (...) {
    return AVERR_NOMEM;
  }
  return 0;
}

int fg_parse_text(AVFilterGraph *graph, const char *text, OpenPort **inputs, OpenPort **outputs) noexcept {
  *inputs = *outputs = nullptr;
  GraphSegment *seg = nullptr;
  int ret = segment_parse(graph, text, 0, &seg);
  if (ret < 0) return ret;
  // The order matters: filters are created, then given their options, then segment_apply completes
  // them and returns the open ports. The segment is freed on success and failure alike; the ports
  // are the caller's to release with open_port_free.
  if ((ret = segment_create_filters(seg, 0)) >= 0 && (ret = apply_segment_options(seg)) >= 0)
    ret = segment_apply(seg, 0, inputs, outputs);
  segment_free(&seg);
  return ret;
}

// Turns a matrix into a clockwise angle in whole degrees from 0 to 359. No matrix gives 0; one
// without a usable rotation gives NaN, which insert_rotation takes as nothing to do.
double fg_display_rotation_angle(const int32_t *m) noexcept {
  if (!m) return 0;
  const double r = display_matrix_rotation(m);
  if (std::isnan(r)) return r;
  double theta = -std::round(r);
  // Brings the angle into range. A rotation of 90 arrives as -90, floor(-0.25 + 0.0025) is -1, and
  // the result is 270; an angle of 360 gives floor 1 and so 0.
  theta -= 360 * std::floor(theta / 360 + 0.9 / 360);
  const double off = std::fabs(theta - 90 * std::round(theta / 90));
  // off is the distance to the nearest quarter turn: 91 gives 1 and passes quietly, 45 gives 45
  // and is reported. The angle is returned either way.
  if (off > 2) {
    log_message(nullptr, LOG_WARNING, "Odd rotation angle.\n");
    request_sample_upload(nullptr);
  }
  return theta;
}
