// Builds a filter graph from a description, feeds generated frames into
// buffer sources on its open inputs and prints, for every frame reaching
// the buffer sinks on its open outputs, its timestamp, size and checksum.
//
//   graph_runner [-threads N] [-frame_size N] [-loglevel N]
//                [-dump_in FILE] [-dump_out FILE]
//                -i SPEC [-i SPEC ...] DESCRIPTION
//
// SPEC is "video:size=WxH:pix_fmt=NAME:time_base=1/25:frames=N[:sar=A/B]"
// or "audio:sample_rate=R:sample_fmt=NAME:channel_layout=L:frames=N:samples=S";
// every key except frames and samples goes to the source. Dumps hold the
// visible bytes of every frame of source 0 / sink 0, plane after plane.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "filter/graph/buffer_endpoints.h"
#include "filter/filter.h"
#include "filter/graph/graph_parser.h"
#include "util/crc.h"
#include "util/frame.h"
#include "util/imgutils.h"
#include "util/log.h"
#include "util/pixfmt.h"
#include "util/samplefmt.h"

namespace {

// One -i option. src is filled in when the matching open input is attached, and belongs to the
// graph.
struct Input {
  bool audio = false;
  std::string args;  // for the source
  int frames = 1;
  int samples = 1024;
  AVFilterInstance *src = nullptr;
};

// Gives 1 for palette formats, whose second plane is a colour table, and 0 for unknown ones.
int plane_count(AVPixFmt fmt) {
  const PixelFormatInfo *d = pixfmt_info(fmt);
  if (!d) return 0;
  return (d->flags & PF_PAL) ? 1 : pixfmt_plane_count(fmt);
}

// Rounds chroma rows up: height 5 with a shift of 1 gives 3. The format must be known;
// for_each_row ensures that, as plane_count gives 0 otherwise and the loop never gets here.
int plane_rows(AVPixFmt fmt, int h, int p) {
  const PixelFormatInfo *d = pixfmt_info(fmt);
  const int s = (p == 1 || p == 2) ? d->log2_chroma_h : 0;
  return -((-h) >> s);
}

// Calls fn(row pointer, bytes) for every visible row of every plane.
template <typename Fn>
void for_each_row(const AVFrame *f, Fn fn) {
  // A positive sample count marks the frame as audio. Each audio plane is then passed as a single
  // row, and packed audio has just one plane holding every channel.
  if (f->sample_count > 0) {
    const auto fmt = static_cast<AVSampleFmt>(f->format);
    const int channels = f->layout.count;
    const int planes = sample_fmt_is_planar(fmt) ? channels : 1;
    const size_t bytes = static_cast<size_t>(f->sample_count) * static_cast<size_t>(sample_fmt_bytes(fmt)) *
                         static_cast<size_t>(planes == 1 ? channels : 1);
    for (int p = 0; p < planes; p++) fn(f->plane_table[p], bytes);
    return;
  }
  const auto fmt = static_cast<AVPixFmt>(f->format);
  for (int p = 0; p < plane_count(fmt); p++) {
    const int bytes = image_linesize(fmt, f->width, p);
    for (int y = 0; y < plane_rows(fmt, f->height, p); y++)
      fn(f->planes[p] + static_cast<ptrdiff_t>(y) * f->line_bytes[p], static_cast<size_t>(bytes));
  }
}

// Chaining the CRC over the rows gives the same value as one pass over the joined visible bytes,
// so line padding does not affect the result.
uint32_t checksum(const AVFrame *f) {
  const uint32_t *table = crc_table(CRC_32_IEEE_LE);
  uint32_t crc = 0xFFFFFFFFu;
  for_each_row(f, [&](const uint8_t *row, size_t n) { crc = crc_update(table, crc, row, n); });
  return crc ^ 0xFFFFFFFFu;
}

// Does nothing without a file, so callers need not check whether dumping was asked for.
void dump(FILE *file, const AVFrame *f) {
  if (!file) return;
  for_each_row(f, [&](const uint8_t *row, size_t n) { std::fwrite(row, 1, n, file); });
}

// Makes frame n for an input, using the format negotiated on the source's output edge, so the
// graph must be configured first. Returns null on failure; otherwise the caller owns the frame.
AVFrame *generate(const Input &in, const AVFilterEdge *edge, int n) {
  AVFrame *f = frame_alloc();
  if (!f) return nullptr;
  f->format = edge->format;
  if (in.audio) {
    f->sample_count = in.samples;
    f->sample_rate = edge->sample_rate;
    // Audio time counts samples: with 1024 samples per frame, frame 3 starts at 3072. That runs
    // without gaps when the time base is one sample. Video time advances one tick per frame.
    f->pts = static_cast<int64_t>(n) * in.samples;
    if (speaker_layout_copy(&f->layout, &edge->layout) < 0) {
      frame_free(&f);
      return nullptr;
    }
    f->channel_count = edge->layout.count;
    f->channel_mask = edge->channel_mask;
  } else {
    f->width = edge->width;
    f->height = edge->height;
    f->pts = n;
    f->sample_aspect = edge->sample_aspect;
  }
  if (frame_get_buffer(f, 0) < 0) {
    frame_free(&f);
    return nullptr;
  }
  // Counts callback calls, so it is a running row number for video, carrying on from plane to
  // plane, and the plane number for audio.
  int p = 0;
  for_each_row(f, [&](const uint8_t *row, size_t bytes) {
    auto *w = const_cast<uint8_t *>(row);
    // Each byte depends on its position, the row and the frame, so shifted or repeated data
    // changes the checksum. For x = 10, p = 2, n = 1 it is 30 + 14 + 13 + (20 >> 3) = 59.
    for (size_t x = 0; x < bytes; x++)
      w[x] = static_cast<uint8_t>(x * 3 + static_cast<size_t>(p) * 7 + static_cast<size_t>(n) * 13 + ((x * static_cast<size_t>(p)) >> 3));
    p++;
  });
  const PixelFormatInfo *d = in.audio ? nullptr : pixfmt_info(static_cast<AVPixFmt>(f->format));
  // for_each_row visits only the index plane of palette formats, so the palette is filled here,
  // differently for each frame.
  if (d && (d->flags & PF_PAL))
    for (int i = 0; i < 1024; i++) f->planes[1][i] = static_cast<uint8_t>(i * 5 + n);
  return f;
}

// Splits a spec into generator settings and source arguments.
// "video:size=64x48:pix_fmt=gray:frames=3" sets frames to 3 and leaves
// "video_size=64x48:pix_fmt=gray" as args. Only the leading kind is checked here; unknown keys
// pass on to the source, which judges them.
bool parse_spec(const char *text, Input *in) {
  std::string s = text;
  const size_t colon = s.find(':');
  const std::string kind = s.substr(0, colon);
  if (kind != "video" && kind != "audio") return false;
  in->audio = kind == "audio";
  std::string rest = colon == std::string::npos ? "" : s.substr(colon + 1);
  std::string args;
  size_t pos = 0;
  // After the last pair, pos becomes size + 1 and ends the loop. Empty pairs, as from a doubled
  // colon, are dropped.
  while (pos <= rest.size() && !rest.empty()) {
    size_t end = rest.find(':', pos);
    if (end == std::string::npos) end = rest.size();
    const std::string pair = rest.substr(pos, end - pos);
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    if (pair.rfind("frames=", 0) == 0)
      in->frames = std::atoi(pair.c_str() + 7);
    else if (pair.rfind("samples=", 0) == 0)
      in->samples = std::atoi(pair.c_str() + 8);
    else if (pair.rfind("size=", 0) == 0)
      args += (args.empty() ? "" : ":") + std::string("video_size=") + pair.substr(5);
    else if (!pair.empty())
      args += (args.empty() ? "" : ":") + pair;
    pos = end + 1;
  }
  in->args = args;
  return true;
}

int usage() {
  std::fprintf(stderr, "usage: graph_runner [-threads N] [-frame_size N] [-loglevel N] [-dump_in FILE] "
                       "[-dump_out FILE] -i SPEC [-i SPEC...] DESCRIPTION\n");
  return 2;
}

}  // namespace

// Runs in four stages: read the options, parse the description and attach sources and sinks,
// configure, then feed and drain. Exits with 2 for bad usage, 1 for a failure in the graph and 0
// on success.
int main(int argc, char **argv) {
  std::vector<Input> inputs;
  int threads = 0, frame_size = 0;
  const char *description = nullptr, *dump_in_path = nullptr, *dump_out_path = nullptr;
  // Set before the options are read so that -loglevel can override it.
  log_set_level(LOG_ERROR);
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    // An option given last, without its value, fails every branch and ends in the usage message.
    const bool has_value = i + 1 < argc;
    if (a == "-i" && has_value) {
      Input in;
      if (!parse_spec(argv[++i], &in)) return usage();
      inputs.push_back(in);
    } else if (a == "-threads" && has_value) {
      threads = std::atoi(argv[++i]);
    } else if (a == "-frame_size" && has_value) {
      frame_size = std::atoi(argv[++i]);
    } else if (a == "-loglevel" && has_value) {
      log_set_level(std::atoi(argv[++i]));
    } else if (a == "-dump_in" && has_value) {
      dump_in_path = argv[++i];
    } else if (a == "-dump_out" && has_value) {
      dump_out_path = argv[++i];
    } else if (!description && a[0] != '-') {
      description = argv[i];
    } else {
      return usage();
    }
  }
  if (!description) return usage();

  AVFilterGraph *graph = graph_alloc();
  if (!graph) return 1;
  // Set before parsing, so the thread count is known when the filters are created.
  graph->threads = threads;
  OpenPort *ins = nullptr, *outs = nullptr;
  int ret = graph_parse(graph, description, &ins, &outs);
  if (ret < 0) {
    std::fprintf(stderr, "parse failed: %s\n", error_text_64(ret).text);
    graph_free(&graph);
    return 1;
  }
  size_t n = 0;
  // Open inputs take the -i options in order. After the loop n is the number of inputs in use; -i
  // options beyond it have no source and are never fed.
  for (OpenPort *p = ins; p; p = p->next, n++) {
    if (n >= inputs.size()) {
      std::fprintf(stderr, "the graph has more open inputs than -i options\n");
      return 1;
    }
    Input &in = inputs[n];
    char name[32];
    std::snprintf(name, sizeof name, "in%zu", n);
    if (graph_create_filter(&in.src, filter_find(in.audio ? "abuffer" : "buffer"), name, in.args.c_str(), nullptr,
                            graph) < 0 ||
        edge_link(in.src, 0, p->instance, static_cast<unsigned>(p->port_index)) < 0) {
      std::fprintf(stderr, "cannot attach input %zu\n", n);
      return 1;
    }
  }
  std::vector<AVFilterInstance *> sinks;
  for (OpenPort *p = outs; p; p = p->next) {
    // The open port's media type picks the sink, so the command line need not name it.
    const bool audio = p->instance->output_ports[p->port_index].media_type == MEDIA_KIND_AUDIO;
    char name[32];
    std::snprintf(name, sizeof name, "out%zu", sinks.size());
    AVFilterInstance *sink = nullptr;
    // The option makes the audio sink accept every channel count, leaving the choice to the
    // filters.
    if (graph_create_filter(&sink, filter_find(audio ? "abuffersink" : "buffersink"), name,
                            audio ? "all_channel_counts=1" : nullptr, nullptr, graph) < 0 ||
        edge_link(p->instance, static_cast<unsigned>(p->port_index), sink, 0) < 0) {
      std::fprintf(stderr, "cannot attach output %zu\n", sinks.size());
      return 1;
    }
    sinks.push_back(sink);
  }
  // The lists only describe the open ports; once the links exist they are no longer needed.
  open_port_free(&ins);
  open_port_free(&outs);
  ret = graph_config(graph, nullptr);
  if (ret < 0) {
    std::fprintf(stderr, "configuration failed: %s\n", error_text_64(ret).text);
    graph_free(&graph);
    return 1;
  }
  // Without a positive -frame_size the audio sinks pass on frames in the sizes they arrive in.
  if (frame_size > 0)
    for (AVFilterInstance *s : sinks)
      if (sink_get_type(s) == MEDIA_KIND_AUDIO) sink_set_frame_size(s, static_cast<unsigned>(frame_size));

  FILE *dump_in = dump_in_path ? std::fopen(dump_in_path, "wb") : nullptr;
  FILE *dump_out = dump_out_path ? std::fopen(dump_out_path, "wb") : nullptr;
  // Frames seen per sink, used to number the output lines and for the totals at the end.
  std::vector<int> counts(sinks.size(), 0);
  AVFrame *out = frame_alloc();
  // Prints what is already waiting in each sink. SINK_NO_REQUEST keeps it from asking the graph
  // for more, so the loop ends when the queue is empty. The single frame out is reused and has to
  // be unreferenced after each round.
  auto drain = [&]() {
    for (size_t s = 0; s < sinks.size(); s++) {
      while (sink_get_frame_flags(sinks[s], out, SINK_NO_REQUEST) == 0) {
        if (out->sample_count > 0)
          std::printf("sink %zu frame %d pts %" PRId64 " samples %d %s rate %d channels %d crc %08x\n", s, counts[s],
                      out->pts, out->sample_count, sample_fmt_name(static_cast<AVSampleFmt>(out->format)),
                      out->sample_rate, out->layout.count, checksum(out));
        else
          std::printf("sink %zu frame %d pts %" PRId64 " %dx%d %s sar %d/%d crc %08x\n", s, counts[s], out->pts,
                      out->width, out->height, pixfmt_name(static_cast<AVPixFmt>(out->format)),
                      out->sample_aspect.numerator, out->sample_aspect.denominator, checksum(out));
        if (s == 0) dump(dump_out, out);
        counts[s]++;
        frame_unref(out);
      }
    }
  };

  // Frames go in round-robin, one per input, with the sinks drained after
  // each round; then every source ends and the graph is driven dry.
  int max_frames = 0;
  for (const Input &in : inputs) max_frames = in.frames > max_frames ? in.frames : max_frames;
  for (int f = 0; f < max_frames && ret >= 0; f++) {
    for (size_t i = 0; i < n && ret >= 0; i++) {
      // Shorter inputs sit out the later rounds while longer ones go on.
      if (f >= inputs[i].frames) continue;
      AVFrame *frame = generate(inputs[i], inputs[i].src->output_edges[0], f);
      if (!frame) {
        ret = AVERR_NOMEM;
        break;
      }
      // Written before the push, while the frame still holds exactly what was generated.
      if (i == 0) dump(dump_in, frame);
      ret = source_add_frame_flags(inputs[i].src, frame, SOURCE_PUSH);
      frame_free(&frame);
      // An input is closed right after its own last frame, not after the final round. With 2 and 5
      // frames, the first one ends in round 1, which lets filters waiting on it carry on.
      if (f + 1 == inputs[i].frames && ret >= 0) ret = source_close(inputs[i].src, AV_TS_UNSET, SOURCE_PUSH);
    }
    drain();
  }
  // With the sources closed, each request pushes out what the filters still hold. The drain runs
  // before the status is examined, so frames released along with the end of stream are printed
  // too. Only AVERR_EOF is turned into success; other errors leave the loop through its condition.
  while (ret >= 0) {
    ret = graph_request_oldest(graph);
    drain();
    if (ret == AVERR_EOF) {
      ret = 0;
      break;
    }
  }
  // The totals are printed after a failure as well, showing how far each sink got.
  for (size_t s = 0; s < sinks.size(); s++) std::printf("sink %zu eof frames %d\n", s, counts[s]);
  if (ret < 0) std::fprintf(stderr, "filtering failed: %s\n", error_text_64(ret).text);
  frame_free(&out);
  if (dump_in) std::fclose(dump_in);
  if (dump_out) std::fclose(dump_out);
  graph_free(&graph);
  return ret < 0 ? 1 : 0;
}
