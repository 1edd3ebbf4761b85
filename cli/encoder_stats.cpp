// Encoder statistics files and the -vstats file.
#include "cli/encoder_stats.h"

#include <cerrno>
#include <cstdarg>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "cli/exit.h"
#include "cli/file_options.h"
#include "cli/input_records.h"
#include "cli/output_records.h"
#include "cli/settings.h"
#include "cli/signals.h"
#include "cli/stream_spec.h"
#include "format/io/ioctx.h"
#include "format/io/url.h"
#include "util/buffer.h"
#include "util/error.h"
#include "util/frame.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/packet.h"

// Writers keep a bare pointer to one of these, so its address must stay fixed from opening until
// stats_files_close. Writers that name the same path share the object and its lock.
struct StatsFile {
  std::string path;
  AVIOContext *io = nullptr;
  std::mutex lock;  // the encoder and the muxer thread may share a file
};

namespace {

// One row of the directive table. write_line reads fields of the frame or the packet without a
// null check, and the two "only" flags make that valid: parse_format refuses a packet directive in
// a pre-encode format and a frame directive in the other formats.
struct DirectiveSpec {
  const char *name;
  StatsComponentKind kind;
  bool pre_only, post_only, needs_input;
};

// A directive that reads pkt in write_line must set post_only, and one that reads frame must set
// pre_only. Both stay false for a value that can be had from either.
constexpr DirectiveSpec kDirectives[] = {
    {"fidx", STATS_FILE_IDX, false, false, false},     {"sidx", STATS_STREAM_IDX, false, false, false},
    {"n", STATS_FRAME_NUM, false, false, false},       {"ni", STATS_FRAME_NUM_IN, false, false, true},
    {"tb", STATS_TIMEBASE, false, false, false},       {"tbi", STATS_TIMEBASE_IN, false, false, true},
    {"pts", STATS_PTS, false, false, false},           {"t", STATS_PTS_TIME, false, false, false},
    {"ptsi", STATS_PTS_IN, false, false, true},        {"ti", STATS_PTS_TIME_IN, false, false, true},
    {"dts", STATS_DTS, false, true, false},            {"dt", STATS_DTS_TIME, false, true, false},
    {"sn", STATS_SAMPLE_NUM, true, false, false},      {"samp", STATS_NB_SAMPLES, true, false, false},
    {"size", STATS_PKT_SIZE, false, true, false},      {"br", STATS_BITRATE, false, true, false},
    {"abr", STATS_AVG_BITRATE, false, true, false},
};

std::mutex g_lock;  // the list below
// Holds pointers rather than objects, so growth of the vector doesn't move a StatsFile that a
// writer already points to. The list owns the files.
std::vector<std::unique_ptr<StatsFile>> g_files;
FILE *g_vstats = nullptr;

// Finds path among the open files or opens it, with g_lock held throughout so that two callers
// can't both open one path. The match is on the text: "a.log" and "./a.log" become two entries.
int open_stats_file(const char *path, StatsFile **out) {
  std::lock_guard<std::mutex> guard(g_lock);
  for (auto &f : g_files)
    if (f->path == path) {
      *out = f.get();
      return 0;
    }
  auto f = std::make_unique<StatsFile>();
  f->path = path;
  const int ret = ioctx_open(&f->io, path, IO_WRITE, &interrupt_hook);
  if (ret < 0) {
    log_message(nullptr, LOG_ERROR, "Error opening stats file '%s': %s\n", path, error_text_64(ret).text);
    return ret;
  }
  *out = f.get();
  g_files.push_back(std::move(f));
  return 0;
}

// Grows the array by one slot and counts that slot once its text is in place. If copying the text
// fails, nb_components still excludes the new slot, so stats_writer_release walks the finished
// ones alone.
int add_component(StatsWriter *w, StatsComponentKind kind, const std::string &text) {
  auto *grown = static_cast<StatsComponent *>(
      mem_realloc_array(w->components, static_cast<size_t>(w->nb_components) + 1, sizeof(StatsComponent)));
  if (!grown) return AVERR_NOMEM;
  w->components = grown;
  StatsComponent &c = w->components[w->nb_components];
  c.kind = kind;
  c.text = nullptr;
  if (kind == STATS_LITERAL && !(c.text = mem_strdup(text.c_str()))) return AVERR_NOMEM;
  w->nb_components++;
  return 0;
}

// Splits format into literals and directives, one component each: "f{n}:\{x" gives the literal
// "f", the frame number, then the literal ":{x". Components added before an error stay in w, and
// stats_init releases them.
int parse_format(OutputStream *ost, StatsWriter *w, bool pre, const char *format) {
  const char *p = format;
  while (*p) {
    std::string literal;
    while (*p && *p != '{') {
      // A backslash makes the next character literal, which is how a '{' gets into the text. A
      // lone backslash at the end of the format is kept as it is.
      if (*p == '\\' && p[1]) p++;
      literal += *p++;
    }
    if (!literal.empty()) {
      const int ret = add_component(w, STATS_LITERAL, literal);
      if (ret < 0) return ret;
    }
    if (!*p) break;
    p++;
    const char *close = std::strchr(p, '}');
    // Without a closing brace the name runs to the end of the text, so "{" is reported as empty
    // and "{n" as missing its brace.
    const std::string name(p, close ? static_cast<size_t>(close - p) : std::strlen(p));
    if (name.empty()) {
      log_message(nullptr, LOG_ERROR, "Empty formatting directive in: %s\n", format);
      return AVERR_INVAL;
    }
    if (!close) {
      log_message(nullptr, LOG_ERROR, "Missing closing brace in: %s\n", format);
      return AVERR_INVAL;
    }
    p = close + 1;
    const DirectiveSpec *spec = nullptr;
    for (const DirectiveSpec &d : kDirectives)
      if (name == d.name) spec = &d;
    if (!spec) {
      log_message(nullptr, LOG_ERROR, "Invalid format directive: %s\n", name.c_str());
      return AVERR_INVAL;
    }
    // pre is true for the pre-encode writer alone; the pre-mux writer follows the post-encode
    // rules, as it also gets packets.
    if ((pre && spec->post_only) || (!pre && spec->pre_only)) {
      log_message(nullptr, LOG_ERROR, "Format directive '%s' may only be used %s-encoding\n", name.c_str(),
                  pre ? "post" : "pre");
      return AVERR_INVAL;
    }
    // Setting the flag on the source is what makes stats_frame_data_attach number its frames and
    // attach the data. With no source the directive still stays in the format, and write_line
    // prints its placeholder.
    if (spec->needs_input) {
      if (ost->source) {
        ost->source->stats_frame_data = true;
      } else {
        log_message(ost, LOG_WARNING,
                    "Format directive '%s' is unavailable, because this output stream has no associated input "
                    "stream\n",
                    name.c_str());
      }
    }
    const int ret = add_component(w, spec->kind, std::string());
    if (ret < 0) return ret;
  }
  return 0;
}

void append(std::string &line, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void append(std::string &line, const char *fmt, ...) {
  char buf[128];
  va_list args;
  va_start(args, fmt);
  const int n = std::vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  // vsnprintf returns the length the full text would need, so a result of 128 or more is cut to
  // the 127 characters that buf holds.
  if (n > 0) line.append(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

const StatsFrameData *frame_data_of(const AVDataRef *ref) {
  // opaque_ref is a plain byte buffer, and its size is the one sign checked here that it holds
  // StatsFrameData. Another size counts as no data.
  if (!ref || ref->size != sizeof(StatsFrameData)) return nullptr;
  return reinterpret_cast<const StatsFrameData *>(ref->data);
}

// One of frame and pkt is null, as stats_write arranges; time base, PTS and source data come from
// the other. Without source data, "ni" and "ptsi" print the largest value of their type, "tbi"
// prints 0/1 and "ti" prints inf.
void write_line(StatsWriter *w, const AVFrame *frame, const AVPacket *pkt, const StatsCounters &c) {
  const AVFraction tb = frame ? frame->time_base : pkt->time_base;
  const int64_t pts = frame ? frame->pts : pkt->pts;
  const StatsFrameData *fd = frame ? frame_data_of(frame->opaque_ref) : frame_data_of(pkt->opaque_ref);
  const double tbd = fraction_to_double(tb);
  std::string line;
  for (int i = 0; i < w->nb_components; i++) {
    const StatsComponent &comp = w->components[i];
    switch (comp.kind) {
      case STATS_LITERAL: line += comp.text; break;
      case STATS_FILE_IDX: append(line, "%d", w->file_index); break;
      case STATS_STREAM_IDX: append(line, "%d", w->stream_index); break;
      case STATS_FRAME_NUM: append(line, "%" PRIu64, c.number); break;
      case STATS_FRAME_NUM_IN: append(line, "%" PRIu64, fd ? fd->number : UINT64_MAX); break;
      case STATS_TIMEBASE: append(line, "%d/%d", tb.numerator, tb.denominator); break;
      case STATS_TIMEBASE_IN:
        append(line, "%d/%d", fd ? fd->time_base.numerator : 0, fd ? fd->time_base.denominator : 1);
        break;
      case STATS_PTS: append(line, "%" PRId64, pts); break;
      case STATS_PTS_TIME: append(line, "%g", static_cast<double>(pts) * tbd); break;
      case STATS_PTS_IN: append(line, "%" PRId64, fd ? fd->pts : INT64_MAX); break;
      case STATS_PTS_TIME_IN:
        append(line, "%g", fd ? static_cast<double>(fd->pts) * fraction_to_double(fd->time_base) : INFINITY);
        break;
      case STATS_DTS: append(line, "%" PRId64, pkt->dts); break;
      case STATS_DTS_TIME: append(line, "%g", static_cast<double>(pkt->dts) * tbd); break;
      case STATS_SAMPLE_NUM: append(line, "%" PRIu64, c.samples_encoded); break;
      case STATS_NB_SAMPLES: append(line, "%d", frame->sample_count); break;
      case STATS_PKT_SIZE: append(line, "%d", pkt->size); break;
      case STATS_BITRATE: {
        // A duration of 0 or less counts as one tick, so the division has a non-zero duration. For
        // 1000 bytes, duration 512 and time base 1/12800 the packet lasts 0.04 s, which gives
        // 200000 bits/s.
        const int64_t d = pkt->duration > 1 ? pkt->duration : 1;
        append(line, "%g", 8.0 * pkt->size / (static_cast<double>(d) * tbd));
        break;
      }
      case STATS_AVG_BITRATE: {
        const double t = static_cast<double>(pkt->dts) * tbd;
        // An average needs elapsed time, so a dts at or below zero prints -1. With 50000 bytes
        // encoded and dts at 2 s it prints 200000.
        append(line, "%g", t > 0 ? 8.0 * static_cast<double>(c.encoded_bytes) / t : -1.0);
        break;
      }
    }
  }
  line += '\n';
  // The line is complete before the lock is taken, so other threads wait just for the write and
  // flush, and lines in a shared file don't mix.
  std::lock_guard<std::mutex> guard(w->file->lock);
  ioctx_write(w->file->io, reinterpret_cast<const uint8_t *>(line.data()), static_cast<int32_t>(line.size()));
  ioctx_flush(w->file->io);
}

}  // namespace

int stats_init(OutputStream *ost, StatsWriter *w, StatsWriterKind kind, const char *path,
               const char *format) noexcept {
  // Lets a writer be set up again without leaking its old components.
  stats_writer_release(w);
  w->kind = kind;
  w->file_index = ost->file_index;
  w->stream_index = ost->index;
  int ret;
  // The strings built while parsing can throw, and an exception leaving this noexcept function
  // would end the program, so it becomes an error code.
  try {
    ret = parse_format(ost, w, kind == STATS_PRE_ENCODE, format);
  } catch (...) {
    ret = AVERR_NOMEM;
  }
  // The file is opened after the format has parsed, so a bad format leaves the path untouched.
  if (ret >= 0) {
    try {
      ret = open_stats_file(path, &w->file);
    } catch (...) {
      ret = AVERR_NOMEM;
    }
  }
  if (ret < 0) stats_writer_release(w);
  return ret;
}

void stats_write(StatsWriter *w, const AVFrame *frame, const AVPacket *pkt, const StatsCounters &counters) noexcept {
  if (!w->components || !w->file || (!frame && !pkt)) return;
  // A pre-encode writer needs a frame, the other two need a packet. The argument that doesn't
  // match is dropped below, because write_line picks its source by whether frame is null.
  if (w->kind == STATS_PRE_ENCODE ? !frame : !pkt) return;
  try {
    write_line(w, w->kind == STATS_PRE_ENCODE ? frame : nullptr, w->kind == STATS_PRE_ENCODE ? nullptr : pkt,
               counters);
  } catch (...) {
    log_message(nullptr, LOG_ERROR, "%s\n", error_text_64(AVERR_NOMEM).text);
  }
}

// The final reset turns the writer off, so a second release finds nothing to free. The file stays
// open, since g_files owns it.
void stats_writer_release(StatsWriter *w) noexcept {
  for (int i = 0; i < w->nb_components; i++) mem_free(w->components[i].text);
  mem_free(w->components);
  *w = StatsWriter{};
}

StreamStats *stream_stats_setup(OutputStream *ost, FileOptions *fo, const ContainerFacts *view,
                                const StreamFacts *sf) noexcept {
  if (!ost->stats && !(ost->stats = new (std::nothrow) StreamStats())) exit_with_error(AVERR_NOMEM);
  StreamStats *ss = ost->stats;
  const struct {
    StreamOptList *path, *format;
    const char *path_name, *format_name;
    StatsWriter *writer;
    StatsWriterKind kind;
  } rows[] = {
      {&fo->enc_stats_pre, &fo->enc_stats_pre_fmt, "stats_enc_pre", "stats_enc_pre_fmt", &ss->pre, STATS_PRE_ENCODE},
      {&fo->enc_stats_post, &fo->enc_stats_post_fmt, "stats_enc_post", "stats_enc_post_fmt", &ss->post,
       STATS_POST_ENCODE},
      {&fo->mux_stats, &fo->mux_stats_fmt, "stats_mux_pre", "stats_mux_pre_fmt", &ss->mux, STATS_PRE_MUX},
  };
  // A format without a path has no effect. The fallback format uses directives that are valid for
  // all three kinds; for file 0, stream 1, frame 25 at 1 s it prints "0 1 25 1".
  for (const auto &r : rows) {
    const StreamOptValue *path = per_stream_lookup(r.path, r.path_name, view, sf);
    if (!path || !path->u.str) continue;
    const StreamOptValue *format = per_stream_lookup(r.format, r.format_name, view, sf);
    const char *text = format && format->u.str ? format->u.str : "{fidx} {sidx} {n} {t}";
    if (stats_init(ost, r.writer, r.kind, path->u.str, text) < 0) cmd_exit(1);
  }
  return ss;
}

void stats_write_muxed(const OutputStream *ost, const AVPacket *pkt, uint64_t number) noexcept {
  StreamStats *ss = ost->stats;
  if (!ss || !ss->mux.components) return;
  // The zero fills samples_encoded, which "sn" alone prints and parse_format refuses for this
  // writer.
  stats_write(&ss->mux, nullptr, pkt, StatsCounters{number, 0, ss->encoded_bytes.load()});
}

bool stats_frame_data_wanted(const SourceStream *ist) noexcept { return ist->stats_frame_data; }

int stats_frame_data_attach(SourceStream *ist, AVFrame *frame) noexcept {
  if (!ist->stats_frame_data) return 0;
  const uint64_t number = ist->stats_frames_numbered++;
  // Allocated before the old opaque_ref is released, so a failure leaves the frame's reference as
  // it was. The number is used up even then.
  AVDataRef *ref = data_buffer_alloc(sizeof(StatsFrameData));
  if (!ref) return AVERR_NOMEM;
  new (ref->data) StatsFrameData{number, frame->pts, frame->time_base};
  data_ref_release(&frame->opaque_ref);
  frame->opaque_ref = ref;
  return 0;
}

const StatsFrameData *stats_frame_data_of_frame(const AVFrame *frame) noexcept {
  return frame_data_of(frame->opaque_ref);
}

const StatsFrameData *stats_frame_data_of_packet(const AVPacket *pkt) noexcept {
  return frame_data_of(pkt->opaque_ref);
}

void vstats_write(const OutputStream *ost, const AVPacket *pkt, const VstatsLine &v) noexcept {
  if (!global_settings.vstats_filename) return;
  if (!g_vstats) {
    g_vstats = std::fopen(global_settings.vstats_filename, "w");
    if (!g_vstats) {
      std::perror("fopen");
      cmd_exit(1);
    }
  }
  const AVCodecContext *enc = ost->encoder_context;
  // Scales the quality from lambda units to the quantizer scale: 236 prints as 2.0.
  const double q = v.quality / 118.0;
  if (global_settings.vstats_version <= 1)
    std::fprintf(g_vstats, "frame= %5" PRIu64 " q= %2.1f ", v.frame_number, q);
  else
    std::fprintf(g_vstats, "out= %2d st= %2d frame= %5" PRIu64 " q= %2.1f ", ost->file_index, ost->index,
                 v.frame_number, q);
  // error0 is taken as the squared error summed over width x height samples with peak 255. At a
  // ten-thousandth of the maximum, log10 gives -4 and the line shows 40.00.
  if (v.error0 >= 0 && (enc->flags & CODEC_FLAG_PSNR))
    std::fprintf(g_vstats, "PSNR= %6.2f ",
                 -10.0 * std::log10(static_cast<double>(v.error0) /
                                    (static_cast<double>(enc->width) * enc->height * 255.0 * 255.0)));
  std::fprintf(g_vstats, "f_size= %6d ", pkt->size);
  double t = static_cast<double>(pkt->dts) * fraction_to_double(pkt->time_base);
  // Keeps the average finite for early packets, where dts may be zero or negative.
  if (t < 0.01) t = 0.01;
  // Takes one encoder tick as the packet's duration: 5000 bytes at time base 1/25 give 1000
  // kbits/s.
  const double br = 8.0 * pkt->size / fraction_to_double(enc->time_base) / 1000.0;
  const double avg = 8.0 * static_cast<double>(v.encoded_bytes) / t / 1000.0;
  std::fprintf(g_vstats, "s_size= %8.0fkB time= %0.3f br= %7.1fkbits/s avg_br= %7.1fkbits/s ",
               static_cast<double>(v.encoded_bytes) / 1024, t, br, avg);
  std::fprintf(g_vstats, "type= %c\n", picture_type_char(static_cast<AVPictureType>(v.pict_type)));
}

void stats_files_close() noexcept {
  if (g_vstats) {
    if (std::fclose(g_vstats))
      log_message(nullptr, LOG_ERROR, "Error closing vstats file, loss of information possible: %s\n",
                  error_text_64(-errno).text);
    g_vstats = nullptr;
  }
  std::lock_guard<std::mutex> guard(g_lock);
  for (auto &f : g_files) (void)ioctx_closep(&f->io);
  // Destroys the StatsFile objects, so a writer that still points to one must not be used
  // afterwards.
  g_files.clear();
}

// StatsWriter has no destructor, so deleting the StreamStats alone would leak the component
// arrays.
void stream_stats_free(StreamStats **ss) noexcept {
  if (!*ss) return;
  stats_writer_release(&(*ss)->pre);
  stats_writer_release(&(*ss)->post);
  stats_writer_release(&(*ss)->mux);
  delete *ss;
  *ss = nullptr;
}
