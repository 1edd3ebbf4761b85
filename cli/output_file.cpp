// Output files: streams, stream copy set-up, the overwrite check, metadata.
#include "cli/output_file.h"
#include "cli/encoder.h"

#include <sys/stat.h>
#include <csignal>
#include <unistd.h>

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "cli/cmdline.h"
#include "cli/exit.h"
#include "cli/file_options.h"
#include "cli/filter_binding.h"
#include "cli/input_records.h"
#include "cli/mapping.h"
#include "cli/mux_thread.h"
#include "cli/run_context.h"
#include "cli/settings.h"
#include "cli/queue_growth.h"
#include "cli/signals.h"
#include "cli/sync_queue.h"
#include "cli/unused_options.h"
#include "cli/url_text.h"
#include "cli/terminal.h"
#include "codec/codec_par.h"
#include "format/io/ioctx.h"
#include "format/mux.h"
#include "util/dict.h"
#include "util/error.h"
#include "util/display_matrix.h"
#include "util/log.h"
#include "util/parse.h"
#include "util/mem.h"
#include "util/option.h"
#include "util/packet.h"


namespace {

// Builds one output in ofile_open: the options are settled, the container is made, streams are
// added from graphs, maps or automatic choice, and then the byte stream is opened and metadata,
// dispositions, sync queues and progress records are set. Streams come into being in
// ofile_add_stream, where a null encoder from then on means stream copy. ofile_streamcopy_init
// later completes a copied stream and hands it to the muxer. The steps share the OutputFile, its
// container and the run context, and their order matters, since later ones address streams,
// chapters and programs by index. A failure in set-up mostly ends the process through cmd_exit.
const char *of_item_name(void *ctx) { return static_cast<OutputFile *>(ctx)->log_name; }
const char *ost_item_name(void *ctx) { return static_cast<OutputStream *>(ctx)->log_name; }

// Value-initialises the class first, so fields not named here stay zero. The item callback is
// handed the logged object itself, which is why the two functions above can cast ctx directly.
AVClass make_class(const char *name, const char *(*item)(void *)) {
  AVClass c{};
  c.name = name;
  c.item_name_fn = item;
  c.category = CAT_MUXER;
  return c;
}
// Both classes live for the whole run because the objects store their addresses in of_class and
// ost_class.
const AVClass output_file_class = make_class("OutputFile", of_item_name);
const AVClass output_stream_class = make_class("OutputStream", ost_item_name);

// The URL's protocol is the local file one.
bool is_file_path(const char *path) {
  if (!std::strncmp(path, "file:", 5)) return true;
  // A colon counts as a protocol separator only when no slash comes before it. "dir/a:b.mkv" is a
  // file, since the slash is first, while "pipe:" and "a:b.mkv" are taken as URLs with a protocol.
  const char *colon = std::strchr(path, ':');
  const char *slash = std::strchr(path, '/');
  return !colon || (slash && slash < colon);
}
// Returns a pointer into path, so the result lives as long as the argument. stat needs the bare
// name: "file:a.mkv" becomes "a.mkv".
const char *strip_file_scheme(const char *path) { return std::strncmp(path, "file:", 5) ? path : path + 5; }

// The interrupt check of an output's container and byte stream.
int output_interrupt_callback(void *opaque) {
  // opaque is the OutputFile that ofile_open stores in the hook. Once ofile_open has cleared
  // io_interruptible, this returns 0 even while an interrupt is pending, so writing is not cut
  // short by it.
  const auto *of = static_cast<const OutputFile *>(opaque);
  return of->io_interruptible.load() && interrupt_check();
}

// The container view of an output, for the per-stream look-ups.
struct OutputFacts {
  // A snapshot of the container's streams at construction time. A stream added afterwards is not
  // in it, so build a new one after adding. The object owns the array that view points to and must
  // not be copied, or the array would be freed twice.
  StreamFacts *streams = nullptr;
  ContainerFacts view{};
  explicit OutputFacts(OutputFile *of) {
    const int n = static_cast<int>(of->container->stream_count);
    // At least one element is requested, so a null result means a failed allocation even for an
    // output with no streams.
    streams = static_cast<StreamFacts *>(mem_alloc_array_zeroed(n ? n : 1, sizeof(StreamFacts)));
    if (!streams) cmd_exit(1);
    for (int i = 0; i < n; i++) stream_facts_fill(&streams[i], of->container->streams[i]);
    view.log_ctx = of;
    view.is_output = true;
    view.streams = streams;
    view.nb_streams = n;
  }
  ~OutputFacts() { mem_free(streams); }
};

// Takes a fresh snapshot on each call, so a stream that was added a moment ago is already covered.
// ost->index must be the stream's position in the container, because it selects the facts entry.
const StreamOptValue *ost_lookup(OutputFile *of, const StreamOptList *list, const char *name, OutputStream *ost) {
  OutputFacts facts(of);
  return per_stream_lookup(list, name, &facts.view, &facts.streams[ost->index]);
}

// Resolves an encoder by the name given on the command line. It does not return null: an unknown
// name or an encoder of the wrong kind ends the process, so callers can use the result unchecked.
const AVCodec *find_encoder_or_die(const char *name, AVMediaKind kind) {
  const AVCodecDesc *desc = nullptr;
  const AVCodec *codec = find_codec_for_name(name, true, &desc);
  if (desc) log_message(nullptr, LOG_VERBOSE, "Matched %s '%s' for codec '%s'.\n", "encoder", codec->name, desc->name);
  if (!codec) {
    log_message(nullptr, LOG_FATAL, "Unknown %s '%s'\n", "encoder", name);
    cmd_exit(1);
  }
  // With recast_media set, an encoder of another kind is accepted for the stream. Otherwise asking
  // for an audio encoder on a video stream stops here.
  if (codec->kind != kind && !global_settings.recast_media) {
    log_message(nullptr, LOG_FATAL, "Invalid %s type '%s'\n", "encoder", name);
    cmd_exit(1);
  }
  return codec;
}

// Records the output on its source, so one input stream can feed several outputs. The list grows
// by one slot per call, and the count is raised only after the reallocation has succeeded.
void source_add_output(SourceStream *ist, OutputStream *ost) {
  auto *grown = static_cast<OutputStream **>(
      mem_realloc_array(ist->outputs, static_cast<size_t>(ist->nb_outputs + 1), sizeof *ist->outputs));
  if (!grown) cmd_exit(1);
  ist->outputs = grown;
  grown[ist->nb_outputs++] = ost;
}

// Adds an output stream for an input stream, for both automatic selection and explicit maps. The
// disable options therefore win over a map: with video disabled, a mapped video stream is dropped
// without an error.
void map_input_stream(OutputFile *of, FileOptions *fo, SourceStream *ist) {
  const AVMediaKind kind = ist->stream->params->kind;
  if ((kind == MEDIA_KIND_VIDEO && fo->video_disable) || (kind == MEDIA_KIND_AUDIO && fo->audio_disable) ||
      (kind == MEDIA_KIND_SUBTITLE && fo->subtitle_disable) || (kind == MEDIA_KIND_DATA && fo->data_disable))
    return;
  switch (kind) {
    case MEDIA_KIND_VIDEO:
    case MEDIA_KIND_AUDIO:
    case MEDIA_KIND_SUBTITLE:
    case MEDIA_KIND_DATA:
      (void)ofile_add_stream(of, fo, kind, ist);
      break;
    case MEDIA_KIND_ATTACHMENT: {
      OutputStream *ost = ofile_add_stream(of, fo, kind, ist);
      // An attachment carries no packets, so both stages are marked finished from the start and
      // neither has to see an end of stream.
      ost->done_flags = OST_ENCODER_FINISHED | OST_MUXER_FINISHED;
      break;
    }
    default:
      // Kinds not listed above are copied if copy_unknown is set, skipped with a warning if only
      // ignore_unknown is set, and fatal otherwise. When both are set, copying wins.
      if (global_settings.copy_unknown) {
        (void)ofile_add_stream(of, fo, kind, ist);
      } else if (global_settings.ignore_unknown) {
        log_message(nullptr, LOG_WARNING, "Cannot map stream #%d:%d - unsupported type.\n", ist->file_index, ist->index);
      } else {
        log_message(nullptr, LOG_FATAL, "Cannot map stream #%d:%d - unsupported type.\n", ist->file_index, ist->index);
        log_message(nullptr, LOG_FATAL,
                    "If you want unsupported types ignored instead of failing, please use the -ignore_unknown option\n"
                    "If you want them copied, please use -copy_unknown\n");
        cmd_exit(1);
      }
  }
}

// A complex graph output becomes a new stream of this file.
void bind_complex_output(OutputFile *of, FileOptions *fo, GraphOutput *out) {
  // The new stream has a graph output and no source, and ofile_add_stream uses that to tell it
  // from a stream fed by an input.
  if (out->type != MEDIA_KIND_VIDEO && out->type != MEDIA_KIND_AUDIO) {
    log_message(nullptr, LOG_FATAL, "Only video and audio filters are supported currently.\n");
    cmd_exit(1);
  }
  (void)ofile_add_stream(of, fo, out->type, nullptr, out);
}

// Loads each attached file whole into memory and stores it as the extradata of a new attachment
// stream. ofile_open calls this after the mapped streams are added, so attachments get the highest
// stream indices.
void add_attachments(OutputFile *of, FileOptions *fo) {
  for (int i = 0; i < fo->nb_attachments; i++) {
    const char *name = fo->attachments[i];
    AVIOContext *io = nullptr;
    if (ioctx_open(&io, name, IO_READ, &interrupt_hook) < 0) {
      log_message(nullptr, LOG_FATAL, "Could not open attachment file %s.\n", name);
      cmd_exit(1);
    }
    const int64_t size = ioctx_size(io);
    // Zero covers an empty file and a negative value an error or an unknown size. Neither can be
    // attached.
    if (size <= 0) {
      log_message(nullptr, LOG_FATAL, "Could not get size of the attachment %s.\n", name);
      cmd_exit(1);
    }
    // The limit lies below INT32_MAX, so the narrowing casts to int32_t for the read and for
    // extradata_size lose nothing.
    if (size >= 2147483583) {
      log_message(nullptr, LOG_FATAL, "Attachment %s too large.\n", name);
      cmd_exit(1);
    }
    // The zeroed padding behind the payload is not counted in extradata_size. The buffer passes to
    // the stream's parameters below and is not freed here.
    auto *data = static_cast<uint8_t *>(mem_alloc_zeroed(static_cast<size_t>(size) + PACKET_PADDING));
    if (!data) cmd_exit(1);
    // A short read is as fatal as a read error, since the stream would otherwise carry a partly
    // zeroed file.
    if (ioctx_read(io, data, static_cast<int32_t>(size)) != size) {
      log_message(nullptr, LOG_FATAL, "Could not get size of the attachment %s.\n", name);
      cmd_exit(1);
    }
    (void)ioctx_close(io);
    OutputStream *ost = ofile_add_stream(of, fo, MEDIA_KIND_ATTACHMENT, nullptr);
    // Set only for files attached here, not for attachment streams mapped from an input.
    // ofile_print_stream_mapping uses it to print a file name in place of a source stream.
    ost->attachment = true;
    ost->stream->params->extradata = data;
    ost->stream->params->extradata_size = static_cast<int32_t>(size);
    ost->done_flags = OST_ENCODER_FINISHED | OST_MUXER_FINISHED;
    // Only the last path component is stored: "fonts/a.ttf" gives the name "a.ttf". A -metadata
    // option can still replace it, because set_metadata runs later and overwrites.
    const char *base = std::strrchr(name, '/');
    (void)strdict_set(&ost->stream->metadata, "filename", base ? base + 1 : name, DICT_KEEP_EXISTING);
  }
}

// A metadata target: 'g' global, 's' streams, 'c' chapter, 'p' program.
struct MetaSpec {
  // The defaults describe the global target, which is what an empty specifier means. stream_spec
  // points into the option text and is not owned.
  char type = 'g';
  int index = 0;
  const char *stream_spec = "";
};

// Splits a specifier into its parts: "" and "g" give the global target, "s:a:0" gives type 's'
// with stream_spec "a:0", and "c:2" gives chapter 2. A plain "c" or "p" means index 0.
MetaSpec parse_meta_spec(const char *arg) {
  MetaSpec m;
  if (!*arg) return m;
  m.type = *arg;
  switch (*arg) {
    case 'g':
      break;
    case 's':
      if (arg[1] && arg[1] != ':') {
        log_message(nullptr, LOG_FATAL, "Invalid metadata specifier %s.\n", arg);
        cmd_exit(1);
      }
      // An empty stream_spec stands for a plain "s". It is handed to stream_spec_check like any
      // other text.
      m.stream_spec = arg[1] == ':' ? arg + 2 : "";
      break;
    case 'c':
    case 'p':
      // Base 0 also accepts hexadecimal and octal. The index is not range-checked here, because
      // the count depends on which container is meant, so callers must check it before indexing.
      if (arg[1] == ':') m.index = static_cast<int>(std::strtol(arg + 2, nullptr, 0));
      break;
    default:
      log_message(nullptr, LOG_FATAL, "Invalid metadata type %c.\n", *arg);
      cmd_exit(1);
  }
  return m;
}

// Which automatic copies the manual maps switched off.
struct MetaManual {
  // Programs have no flag because copy_metadata makes no automatic copy for them, so mark does
  // nothing for 'p'.
  bool global = false, streams = false, chapters = false;
  void mark(char type) {
    if (type == 'g') global = true;
    if (type == 's') streams = true;
    if (type == 'c') chapters = true;
  }
};

// Must come before each indexing of a chapter or program array. With a count of zero no index
// passes, so a container without chapters is reported here and not dereferenced.
void check_meta_index(int index, uint32_t count, const char *what) {
  if (index < 0 || static_cast<uint32_t>(index) >= count) {
    log_message(nullptr, LOG_FATAL, "Invalid %s index %d while processing metadata maps.\n", what, index);
    cmd_exit(1);
  }
}

// The input file index of "INFILE[,INSPEC]" and where INSPEC starts.
int meta_map_source(const char *v, const char **in_spec) {
  char *tail = nullptr;
  // Reads the leading number, then skips exactly one separator character. "0,s:1" and "0:s:1" both
  // give file 0 and the input specifier "s:1", while "0" alone gives an empty one.
  const long idx = std::strtol(v, &tail, 0);
  *in_spec = *tail ? tail + 1 : "";
  // Only the upper bound is an error. A negative index is returned as it is, and callers take it
  // as a request to switch off automatic copying.
  if (idx >= run_context().nb_inputs) {
    log_message(nullptr, LOG_FATAL, "Invalid input file index %ld while processing metadata maps\n", idx);
    cmd_exit(1);
  }
  return static_cast<int>(idx);
}

// Applies one map. The specifier on the option names the output target and its value names the
// input source, so for value "0:s:1" with specifier "g" the metadata of a stream in file 0 goes to
// the global dictionary.
void map_metadata_element(OutputFile *of, const StreamOptValue *v, MetaManual *manual) {
  const char *in_text = nullptr;
  const int in_index = meta_map_source(v->u.str, &in_text);
  const MetaSpec out = parse_meta_spec(v->specifier);
  // A negative source copies nothing. Its effect on the automatic copies has already been worked
  // out by the first loop of copy_metadata.
  if (in_index < 0) {
    if (!*v->specifier) {
      manual->global = manual->streams = manual->chapters = true;
    } else {
      manual->mark(out.type);
    }
    return;
  }
  const MetaSpec in = parse_meta_spec(in_text);
  manual->mark(out.type);
  manual->mark(in.type);
  SourceFile *f = run_input(in_index);
  AVFormatContext *ic = f->container;
  AVFormatContext *oc = of->container;
  const AVStrDict *src = nullptr;
  switch (in.type) {
    case 'g':
      src = ic->metadata;
      break;
    case 'c':
      check_meta_index(in.index, ic->chapter_count, "chapter");
      src = ic->chapters[in.index]->metadata;
      break;
    case 'p':
      check_meta_index(in.index, ic->program_count, "program");
      src = ic->programs[in.index]->metadata;
      break;
    case 's': {
      bool found = false;
      // Only the first matching input stream supplies metadata, even if the specifier fits
      // several. On the output side below, all matching streams receive it.
      for (int j = 0; j < f->nb_streams && !found; j++) {
        const int m = stream_spec_check(&f->facts, &f->facts_streams[j], in.stream_spec);
        // A negative result means the specifier itself is malformed, as opposed to zero for no
        // match.
        if (m < 0) cmd_exit(1);
        if (m) {
          src = ic->streams[j]->metadata;
          found = true;
        }
      }
      if (!found) {
        log_message(nullptr, LOG_FATAL, "Stream specifier %s does not match  any streams.\n", in.stream_spec);
        cmd_exit(1);
      }
      break;
    }
  }
  // The copies keep existing keys, so with several maps to one target the earlier map wins. If two
  // maps both bring a title, the first one's title stays.
  switch (out.type) {
    case 'g':
      (void)strdict_copy(&oc->metadata, src, DICT_KEEP_EXISTING);
      break;
    case 'c':
      // Output chapters must already exist at this point, which is why copy_metadata calls
      // copy_chapters before it applies the maps.
      check_meta_index(out.index, oc->chapter_count, "chapter");
      (void)strdict_copy(&oc->chapters[out.index]->metadata, src, DICT_KEEP_EXISTING);
      break;
    case 'p':
      check_meta_index(out.index, oc->program_count, "program");
      (void)strdict_copy(&oc->programs[out.index]->metadata, src, DICT_KEEP_EXISTING);
      break;
    case 's': {
      OutputFacts facts(of);
      for (int j = 0; j < of->nb_streams; j++) {
        const int m = stream_spec_check(&facts.view, &facts.streams[j], out.stream_spec);
        if (m < 0) cmd_exit(1);
        if (m) (void)strdict_copy(&of->streams[j]->stream->metadata, src, DICT_KEEP_EXISTING);
      }
      break;
    }
  }
}

// Copies the chapters that overlap the output's time window and moves them so that the window
// starts at zero. With a time base of 1/1000, a start of 10 s, no input shift and a limit of 10 s,
// a chapter 8000..25000 becomes 0..10000.
void copy_chapters(OutputFile *of, int in_index, bool copy_chapter_metadata) {
  SourceFile *f = run_input(in_index);
  AVFormatContext *ic = f->container;
  AVFormatContext *oc = of->container;
  const int64_t out_start = of->start_time == AV_TS_UNSET ? 0 : of->start_time;
  for (uint32_t i = 0; i < ic->chapter_count; i++) {
    const AVChapter *in_ch = ic->chapters[i];
    const AVFraction tb = in_ch->time_base;
    // The distance from input chapter time to output time, in the chapter's own units. In the
    // example above it is 10000, and a non-zero ts_shift on the input changes it accordingly.
    const int64_t ts_off = scale_to_base(out_start - f->ts_shift, TIME_BASE_US, tb);
    const int64_t rt = of->duration_limit != INT64_MAX ? scale_to_base(of->duration_limit, TIME_BASE_US, tb) : INT64_MAX;
    // INT64_MAX stands for an open end from here on, so that the comparisons below treat it as
    // later than any real time.
    const int64_t in_end = in_ch->end == AV_TS_UNSET ? INT64_MAX : in_ch->end;
    // The chapter ended before the output begins.
    if (in_end < ts_off) continue;
    // Stops the loop instead of skipping the chapter, which relies on the input listing its
    // chapters in order of start time.
    if (rt != INT64_MAX && in_ch->start > rt + ts_off) break;
    // A chapter that began before the output is cut to start at zero.
    const int64_t start = in_ch->start - ts_off > 0 ? in_ch->start - ts_off : 0;
    // The open-end value is not shifted. With a negative ts_off the subtraction would overflow,
    // and with a positive one the marker would no longer be recognised below.
    const int64_t shifted_end = in_end == INT64_MAX ? INT64_MAX : in_end - ts_off;
    const int64_t end = rt < shifted_end ? rt : shifted_end;
    // The end is the earlier of the time limit and the shifted chapter end. If neither is known,
    // the end is stored as unset and not as a huge number.
    AVChapter *out_ch = fmt_new_chapter(oc, in_ch->id, tb, start, end == INT64_MAX ? AV_TS_UNSET : end, nullptr);
    if (!out_ch) cmd_exit(1);
    if (copy_chapter_metadata) (void)strdict_copy(&out_ch->metadata, in_ch->metadata, 0);
  }
}

// Handles chapters, metadata maps and automatic copies, in that order. ofile_open calls it before
// set_metadata so that -metadata values overwrite what is copied here.
void copy_metadata(OutputFile *of, FileOptions *fo) {
  AVFormatContext *oc = of->container;
  // The kinds switched off by the maps are known first, so that chapters
  // exist before a map addresses an output chapter.
  MetaManual manual;
  for (int i = 0; i < fo->metadata_map.count; i++) {
    const StreamOptValue *v = &fo->metadata_map.values[i];
    const char *in_text = nullptr;
    const int in_index = meta_map_source(v->u.str, &in_text);
    const MetaSpec out = parse_meta_spec(v->specifier);
    // A map from a negative index with no specifier turns off all three automatic copies. With a
    // specifier, the mark on the next line turns off only the named kind.
    if (in_index < 0 && !*v->specifier) manual.global = manual.streams = manual.chapters = true;
    manual.mark(out.type);
    // The source kind is switched off as well as the target. Mapping stream metadata to the global
    // dictionary therefore stops the automatic copy of both.
    if (in_index >= 0) manual.mark(parse_meta_spec(in_text).type);
  }

  int chapters_from = fo->chapters_input_file;
  // INT_MAX is exempt from the range check because it asks for automatic choice. A negative number
  // passes too and leads to no chapters at all.
  if (chapters_from >= run_context().nb_inputs && chapters_from != INT_MAX) {
    log_message(nullptr, LOG_FATAL, "Invalid input file index %d in chapter mapping.\n", chapters_from);
    cmd_exit(1);
  }
  if (chapters_from == INT_MAX) {
    chapters_from = -1;
    // The first input that has chapters supplies them, and chapters of later inputs are not merged
    // in.
    for (const SourceFile *f : run_inputs())
      if (f->container->chapter_count) {
        chapters_from = f->index;
        break;
      }
  }
  // Chapters are still created when their metadata is under manual control. They just start
  // without the copied titles, ready to be filled by a map or by -metadata.
  if (chapters_from >= 0) copy_chapters(of, chapters_from, !manual.chapters);

  MetaManual seen;
  for (int i = 0; i < fo->metadata_map.count; i++) map_metadata_element(of, &fo->metadata_map.values[i], &seen);

  // Only the first input gives global metadata automatically, whatever the number of inputs.
  if (!manual.global && run_context().nb_inputs > 0) {
    (void)strdict_copy(&oc->metadata, run_input(0)->container->metadata, DICT_KEEP_EXISTING);
    // A duration tag taken from the input would not fit an output that is cut to a limit.
    if (of->duration_limit != INT64_MAX) (void)strdict_set(&oc->metadata, "duration", nullptr, 0);
    // These keys describe the input file and not the new one. This happens before set_metadata, so
    // a creation_time given by the user is kept.
    for (const char *key : {"creation_time", "company_name", "product_name", "product_version"})
      (void)strdict_set(&oc->metadata, key, nullptr, 0);
  }
  if (!manual.streams) {
    for (OutputStream *ost : ofile_streams(of)) {
      // Streams from a complex graph and files attached by option have no source stream to copy
      // from.
      if (!ost->source) continue;
      (void)strdict_copy(&ost->stream->metadata, ost->source->stream->metadata, DICT_KEEP_EXISTING);
      // The input's encoder tag names whatever made the input, which is no longer true once the
      // stream is encoded again. A copied stream keeps it.
      if (ost->encoder) (void)strdict_set(&ost->stream->metadata, "encoder", nullptr, 0);
    }
  }
}

// -program title=...:program_num=...:st=...
void add_programs(OutputFile *of, FileOptions *fo) {
  // Each option value is a list of KEY=VALUE items separated by colons, so a title cannot contain
  // a colon. The value is walked twice, because the program must be created with its number before
  // its other keys can be applied.
  AVFormatContext *oc = of->container;
  for (int i = 0; i < fo->program.count; i++) {
    const char *text = fo->program.values[i].u.str;
    // Without a program_num item the number is the option's position counted from one. For
    // "title=News:st=0:program_num=7" the first pass finds 7 although it stands last.
    int program_num = i + 1;
    // First pass: only the id.
    for (const char *p = text; *p;) {
      const char *item_end = std::strchr(p, ':');
      const size_t len = item_end ? static_cast<size_t>(item_end - p) : std::strlen(p);
      const char *eq = static_cast<const char *>(std::memchr(p, '=', len));
      // An item without '=' only ends this pass. The second pass meets the same item and reports
      // it.
      if (!eq) break;
      // The length test is needed because the key is not null-terminated here. Without it, a
      // longer key that begins with the same 11 characters would match.
      if (static_cast<size_t>(eq - p) == 11 && !std::strncmp(p, "program_num", 11))
        program_num = static_cast<int>(std::strtol(eq + 1, nullptr, 0));
      if (!item_end) break;
      p = item_end + 1;
    }
    AVProgram *prog = fmt_new_program(oc, program_num);
    if (!prog) cmd_exit(1);
    for (const char *p = text; *p;) {
      const char *item_end = std::strchr(p, ':');
      const size_t len = item_end ? static_cast<size_t>(item_end - p) : std::strlen(p);
      // Works on a private copy of the item, since it writes a terminator over the '=' and the
      // option text is const.
      char *item = static_cast<char *>(mem_alloc(len + 1));
      if (!item) cmd_exit(1);
      std::memcpy(item, p, len);
      item[len] = '\0';
      char *eq = std::strchr(item, '=');
      if (!eq) {
        log_message(nullptr, LOG_FATAL, "No '=' character in program string %s.\n", item);
        cmd_exit(1);
      }
      *eq = '\0';
      const char *value = eq + 1;
      if (!std::strcmp(item, "title")) {
        (void)strdict_set(&prog->metadata, "title", value, 0);
      } else if (!std::strcmp(item, "program_num")) {
      } else if (!std::strcmp(item, "st")) {
        // A number outside the container's streams is passed over without a message. All streams,
        // attachments included, exist by now, so stream_count is final.
        const long st = std::strtol(value, nullptr, 0);
        if (st >= 0 && st < static_cast<long>(oc->stream_count))
          fmt_program_add_stream(oc, program_num, static_cast<uint32_t>(st));
      } else {
        log_message(nullptr, LOG_FATAL, "Unknown program key %s.\n", item);
        cmd_exit(1);
      }
      mem_free(item);
      if (!item_end) break;
      p = item_end + 1;
    }
  }
}

// -metadata KEY=VALUE on the file, its streams, chapters or programs.
void set_metadata(OutputFile *of, FileOptions *fo) {
  AVFormatContext *oc = of->container;
  for (int i = 0; i < fo->metadata.count; i++) {
    const StreamOptValue *v = &fo->metadata.values[i];
    const char *eq = std::strchr(v->u.str, '=');
    if (!eq) {
      log_message(nullptr, LOG_FATAL, "No '=' character in metadata string %s.\n", v->u.str);
      cmd_exit(1);
    }
    // The key is cut out of a copy, while value points into the original option text. Freeing key
    // at the end of the loop does not affect value.
    char *key = mem_strdup(v->u.str);
    if (!key) cmd_exit(1);
    key[eq - v->u.str] = '\0';
    // "title=" yields a null value and not an empty string, which makes it the same call that
    // copy_metadata uses for the keys it does not carry over.
    const char *value = *(eq + 1) ? eq + 1 : nullptr;
    const MetaSpec spec = parse_meta_spec(v->specifier);
    if (spec.type == 's') {
      // One snapshot serves the whole loop, as no stream is added while metadata is set.
      OutputFacts facts(of);
      for (int j = 0; j < of->nb_streams; j++) {
        const int m = stream_spec_check(&facts.view, &facts.streams[j], spec.stream_spec);
        if (m < 0) cmd_exit(1);
        if (!m) continue;
        // A rotate key on a stream is not written as metadata. The angle is kept on the stream,
        // and ofile_streamcopy_init turns it into display matrix side data.
        if (!std::strcmp(key, "rotate")) {
          char *end = nullptr;
          const double angle = value ? std::strtod(value, &end) : 0;
          // The whole value must be a number: "90" is taken, while "90x" and an empty value leave
          // the rotation as it was. The warning appears and the key is dropped in all these cases.
          if (value && end != value && !*end) {
            of->streams[j]->rotation_overridden = true;
            of->streams[j]->rotation_override = angle;
          }
          log_message(nullptr, LOG_WARNING,
                      "Conversion of a 'rotate' metadata key to a proper display matrix rotation is deprecated. "
                      "See -display_rotation for setting rotation instead.");
          continue;
        }
        (void)strdict_set(&of->streams[j]->stream->metadata, key, value, 0);
      }
    } else if (spec.type == 'g') {
      (void)strdict_set(&oc->metadata, key, value, 0);
    } else if (spec.type == 'c') {
      // The valid range depends on how many chapters copy_chapters created, so an index that
      // exists in the input may be out of range here if the time window dropped chapters.
      if (spec.index < 0 || static_cast<uint32_t>(spec.index) >= oc->chapter_count) {
        log_message(nullptr, LOG_FATAL, "Invalid chapter index %d in metadata specifier.\n", spec.index);
        cmd_exit(1);
      }
      (void)strdict_set(&oc->chapters[spec.index]->metadata, key, value, 0);
    } else if (spec.type == 'p') {
      if (spec.index < 0 || static_cast<uint32_t>(spec.index) >= oc->program_count) {
        log_message(nullptr, LOG_FATAL, "Invalid program index %d in metadata specifier.\n", spec.index);
        cmd_exit(1);
      }
      (void)strdict_set(&oc->programs[spec.index]->metadata, key, value, 0);
    }
    mem_free(key);
  }
}

const StreamOptValue *disposition_lookup(OutputFile *of, FileOptions *fo, OutputStream *ost) {
  return ost_lookup(of, &fo->disposition, "disposition", ost);
}

// Works in two modes. If a -disposition option matches at least one stream, only explicit values
// are applied on top of those inherited from the sources; otherwise a default stream is picked for
// each kind that needs one.
void set_dispositions(OutputFile *of, FileOptions *fo) {
  int counts[MEDIA_KIND_COUNT] = {};
  bool have_default[MEDIA_KIND_COUNT] = {};
  bool explicit_given = false;
  for (OutputStream *ost : ofile_streams(of)) {
    if (ost->source) ost->stream->disposition = ost->source->stream->disposition;
    // The whole list is scanned before anything is decided, because one match anywhere disables
    // the automatic choice for the entire file.
    if (disposition_lookup(of, fo, ost)) explicit_given = true;
  }
  if (explicit_given) {
    for (OutputStream *ost : ofile_streams(of)) {
      const StreamOptValue *v = disposition_lookup(of, fo, ost);
      // A stream without a matching option keeps the disposition of its source.
      if (!v) continue;
      if (option_set(ost->stream, "disposition", v->u.str, 0) < 0) {
        log_message(nullptr, LOG_FATAL, "Error setting output stream dispositions\n");
        cmd_exit(1);
      }
    }
    return;
  }
  for (OutputStream *ost : ofile_streams(of)) {
    const int k = ost->stream->params->kind;
    // Kinds outside the enum range, such as copied unknown streams, would index past the two
    // arrays.
    if (k < 0 || k >= MEDIA_KIND_COUNT) continue;
    counts[k]++;
    if (ost->stream->disposition & DISPOSITION_DEFAULT) have_default[k] = true;
  }
  for (int k = 0; k < MEDIA_KIND_COUNT; k++) {
    // A default is added only where there is a choice and none has been made. Two audio streams
    // without the flag make the first one default, while a single video stream is left unchanged.
    if (counts[k] < 2 || have_default[k]) continue;
    for (int i = 0; i < of->nb_streams; i++) {
      AVStream *st = of->streams[i]->stream;
      // An attached picture is not a candidate, so with a cover image first and a film second the
      // film becomes the default. If all streams of the kind are pictures, none is marked.
      if (st->params->kind == k && !(st->disposition & DISPOSITION_ATTACHED_PIC)) {
        st->disposition |= DISPOSITION_DEFAULT;
        break;
      }
    }
  }
}

// The lock-step queues of -shortest and -frames. Stream copy has no encoder
// sync queue; only the muxer one applies to it.
void setup_sync_queues(OutputFile *of) {
  int nb_interleaved = 0, nb_av_enc = 0;
  bool limit_frames = false, limit_frames_av_enc = false;
  for (const OutputStream *ost : ofile_streams(of)) {
    const AVMediaKind kind = ost->stream->params->kind;
    const bool av_enc = ost->encoder && (kind == MEDIA_KIND_VIDEO || kind == MEDIA_KIND_AUDIO);
    // Attachments have no packets to keep in step and would otherwise count as streams to wait
    // for.
    if (ost->attachment || kind == MEDIA_KIND_ATTACHMENT) continue;
    nb_interleaved++;
    nb_av_enc += av_enc;
    limit_frames |= ost->frame_limit < INT64_MAX;
    limit_frames_av_enc |= ost->frame_limit < INT64_MAX && av_enc;
  }
  (void)limit_frames_av_enc;  // the encoder queue comes with the encoders
  // -shortest only matters with at least two streams, since a single one cannot outlast another. A
  // frame limit is reason enough even with one.
  if (!((nb_interleaved > 1 && of->shortest) || (nb_interleaved > 0 && limit_frames))) return;
  // No packet queue is made when all interleaved streams are encoded audio or video. With one
  // encoded video and one copied audio stream the counts are 2 and 1, so the queue is created.
  if (nb_interleaved <= nb_av_enc) return;
  // The duration option is scaled by a million: 0.5 gives a window of 500000.
  const int64_t window = static_cast<int64_t>(static_cast<double>(of->shortest_buf_duration) * 1000000.0);
  of->mux_sync = lockstep_new(LOCKSTEP_PACKETS, window);
  if (!of->mux_sync) {
    log_message(nullptr, LOG_FATAL, "Error setting up output sync queues\n");
    cmd_exit(1);
  }
  // Encoded streams join the queue too, because the copied ones have to be held in step with them.
  for (OutputStream *ost : ofile_streams(of)) {
    if (ost->attachment || ost->stream->params->kind == MEDIA_KIND_ATTACHMENT) continue;
    // The flag is set for all streams under -shortest, and otherwise only for those that have a
    // frame limit of their own.
    const int idx = lockstep_add_stream(of->mux_sync, of->shortest || ost->frame_limit < INT64_MAX);
    if (idx < 0) {
      log_message(nullptr, LOG_FATAL, "Error setting up output sync queues\n");
      cmd_exit(1);
    }
    // This is the position in the queue, which differs from ost->index once an attachment has been
    // skipped. Streams left out keep the -1 from ofile_add_stream.
    ost->mux_sync_index = idx;
    if (ost->frame_limit < INT64_MAX) lockstep_limit(of->mux_sync, idx, static_cast<uint64_t>(ost->frame_limit));
  }
}

// "native" when the implementation is named after its codec.
const char *impl_name(const AVCodec *c) {
  // The mapping report passes the source's decoder here, which may be null.
  if (!c) return "?";
  const char *cname = codec_name_of(c->id);
  return cname && !std::strcmp(cname, c->name) ? "native" : c->name;
}

}  // namespace

// Ends the process unless the target may be written. It must run before the output is opened,
// because opening it for writing would already touch the existing file.
void ofile_assert_overwrite(const char *path) noexcept {
  if (global_settings.overwrite_yes && global_settings.overwrite_no) {
    std::fprintf(stderr, "Error, both -y and -n supplied. Exiting.\n");
    cmd_exit(1);
  }
  // Only local files can be checked with stat. Pipes and network URLs pass without a question.
  if (!is_file_path(path)) return;
  const char *file = strip_file_scheme(path);
  struct stat out_st;
  const bool exists = stat(file, &out_st) == 0;
  // With -y the question is skipped, but the comparison with the inputs further down still takes
  // place.
  if (!global_settings.overwrite_yes && exists) {
    // The question is asked only if the program may read from the terminal and -n was not given.
    // Otherwise an existing file is an error straight away.
    if (global_settings.stdin_interaction && !global_settings.overwrite_no) {
      std::fprintf(stderr, "File '%s' already exists. Overwrite? [y/N] ", path);
      std::fflush(stderr);
      // The terminal goes back to its ordinary mode so that a line can be typed, and with the
      // default SIGINT action Ctrl-C ends the program at the prompt. terminal_setup undoes this
      // after a yes.
      terminal_restore();
      signal(SIGINT, SIG_DFL);
      char answer[256];
      // Only an answer that begins with y or Y is a yes. An empty line or end of input counts as
      // no.
      const bool yes = std::fgets(answer, sizeof answer, stdin) && (answer[0] == 'y' || answer[0] == 'Y');
      if (!yes) {
        log_message(nullptr, LOG_FATAL, "Not overwriting - exiting\n");
        cmd_exit(1);
      }
      terminal_setup();
    } else {
      log_message(nullptr, LOG_FATAL, "File '%s' already exists. Exiting.\n", path);
      cmd_exit(1);
    }
  }
  // A new file cannot be one of the inputs, and out_st was not filled in.
  if (!exists) return;
  // The real files are compared, not the spellings of their names.
  for (const SourceFile *f : run_inputs()) {
    const AVFormatContext *ic = f->container;
    // Inputs without a local file behind them, such as devices or network streams, have nothing to
    // compare.
    if (!ic->url || !is_file_path(ic->url) || (ic->demuxer->flags & FMT_NO_FILE)) continue;
    struct stat in_st;
    if (stat(strip_file_scheme(ic->url), &in_st) != 0) continue;
    // Device and inode together identify a file, so "a.mkv", "./a.mkv" and a hard link to it are
    // all recognised. Writing to it would destroy the input while it is being read.
    if (in_st.st_dev == out_st.st_dev && in_st.st_ino == out_st.st_ino) {
      log_message(nullptr, LOG_FATAL, "Output %s same as Input #%d - exiting\n", path, f->index);
      log_message(nullptr, LOG_WARNING, "Vidrax cannot edit existing files in-place.\n");
      cmd_exit(1);
    }
  }
}

namespace {

// The simple graph of an encoded stream fed by an input stream, with the
// stream's -filter or -filter_script text, and the constraints its encoder
// puts on the graph's output.
void stream_graph_setup(FileOptions *fo, OutputStream *ost, const ContainerFacts *view, const StreamFacts *sf) {
  // Called from ofile_add_stream for encoded audio and video only, after enc_stream_setup, because
  // the constraints set here come from the encoder's settings.
  const StreamOptValue *flt = per_stream_lookup(&fo->filters, "filter", view, sf);
  const StreamOptValue *script = per_stream_lookup(&fo->filter_scripts, "filter_script", view, sf);
  if (flt && script) {
    log_message(nullptr, LOG_ERROR, "Both -filter and -filter_script set\n");
    cmd_exit(1);
  }
  // A stream with a source gets a graph of its own, which must exist before a description can be
  // set on it. Without -filter or -filter_script it keeps the graph as fg_init_simple left it.
  if (ost->source) {
    fg_init_simple(ost->source, ost);
    if (flt) {
      fg_set_description(ost, flt->u.str);
      ost->filter_given = true;
    } else if (script) {
      char *text = nullptr;
      // The script argument goes through the URL reader, and the text it returns belongs to this
      // function until it is freed below.
      if (cmd_read_url_text(script->u.str, &text) < 0) {
        log_message(nullptr, LOG_FATAL, "Error reading filter script '%s'\n", script->u.str);
        cmd_exit(1);
      }
      fg_set_description(ost, text);
      mem_free(text);
      ost->filter_given = true;
    }
    fg_set_output_constraints(ost);
  } else if (ost->graph_output) {
    fg_set_output_constraints(ost);
  }
}

}  // namespace

// Creates the container stream and its OutputStream, picks the encoder or copy, and then applies
// the per-stream options. Pass source for a stream fed by an input, graph_output for one fed by a
// complex graph, and neither for an attachment.
OutputStream *ofile_add_stream(OutputFile *of, FileOptions *fo, AVMediaKind kind, SourceStream *source,
                                GraphOutput *graph_output) noexcept {
  AVStream *st = fmt_new_stream(of->container);
  if (!st) cmd_exit(1);
  if (st->stream_index < fo->nb_streamid_map && fo->streamid_map[st->stream_index])
    st->stream_id = fo->streamid_map[st->stream_index];
  st->params->kind = kind;
  auto *ost = static_cast<OutputStream *>(mem_alloc_zeroed(sizeof(OutputStream)));
  if (!ost) cmd_exit(1);
  ost->ost_class = &output_stream_class;
  ost->file_index = of->index;
  ost->index = st->stream_index;
  ost->stream = st;
  ost->source = source;
  // Fields for which zero has a meaning of its own need an explicit start value: INT64_MAX is no
  // frame limit, and -1 in keep_before_start differs from the 0 that ofile_streamcopy_init tests
  // for.
  ost->frame_limit = INT64_MAX;
  ost->keep_before_start = -1;
  ost->max_muxing_queue_size = QueueLimits{}.max_count;
  ost->muxing_queue_data_threshold = QueueLimits{}.data_threshold;
  ost->last_written_dts = AV_TS_UNSET;
  ost->audio_rescale_state = AV_TS_UNSET;
  ost->mux_last_dts = AV_TS_UNSET;
  ost->mux_sync_index = -1;
  // Growing the array also raises nb_streams. The position in of->streams equals the container's
  // stream index, which holds as long as streams of this output are created only through this
  // function.
  of->streams = static_cast<OutputStream **>(
      cmd_grow_array(of->streams, sizeof *of->streams, &of->nb_streams, of->nb_streams + 1));
  of->streams[ost->index] = ost;
  if (source) {
    // The source's codec is a starting value that stays in force for a copy. Choosing an encoder
    // below replaces it.
    st->params->codec_id = source->stream->params->codec_id;
    source_add_output(source, ost);
  }
  if (graph_output) fg_bind_output(graph_output, ost);

  // Three outcomes: no -c option takes the container's default codec for the kind, "copy" leaves
  // encoder null, and any other name must be a matching encoder. Data, attachment and unknown
  // streams skip this and so are not encoded.
  if (kind == MEDIA_KIND_VIDEO || kind == MEDIA_KIND_AUDIO || kind == MEDIA_KIND_SUBTITLE) {
    const StreamOptValue *v = ost_lookup(of, &fo->codec_names, "c", ost);
    if (!v) {
      const AVCodecID id = fmt_guess_codec(of->format, nullptr, of->url, nullptr, kind);
      st->params->codec_id = id;
      ost->encoder = find_encoder(id);
      if (!ost->encoder) {
        log_message(nullptr, LOG_FATAL,
                    "Automatic encoder selection failed Default encoder for format %s (codec %s) is probably "
                    "disabled. Please choose an encoder manually.\n",
                    of->format->name, codec_name_of(id));
        log_message(nullptr, LOG_FATAL, "Error selecting an encoder\n");
        cmd_exit(1);
      }
    } else if (std::strcmp(v->u.str, "copy") != 0) {
      ost->encoder = find_encoder_or_die(v->u.str, kind);
      st->params->codec_id = ost->encoder->id;
    }
  }
  // The letter is picked by the numeric value of kind, so the string must follow the order of the
  // enum. The second stream of the first output, if it is copied audio, is logged as
  // "aost#0:1/copy".
  const char letter = kind >= 0 && kind < MEDIA_KIND_COUNT ? "vadst"[kind] : '?';
  std::snprintf(ost->log_name, sizeof ost->log_name, "%cost#%d:%d/%s", letter, of->index, ost->index,
                ost->encoder ? ost->encoder->name : "copy");

  // Taken after the codec is settled and used for all look-ups below. It stays valid because no
  // stream is added in the rest of the function.
  OutputFacts facts(of);
  const StreamFacts *sf = &facts.streams[ost->index];
  CodecOptScope scope{ost->encoder ? ost->encoder->priv_class : nullptr};
  // Gathers the codec options that apply to this stream in encoder_options. They are collected for
  // copied streams too, where ofile_streamcopy_init applies them to the parameters.
  if (codec_opts_for_stream(fo->group->sets.codec_opts, st->params->codec_id, &facts.view, sf,
                            ost->encoder ? &scope : nullptr, &ost->encoder_options) < 0)
    cmd_exit(1);
  if (const StreamOptValue *v = per_stream_lookup(&fo->max_frames, "frames", &facts.view, sf)) ost->frame_limit = v->u.i64;
  if (kind != MEDIA_KIND_VIDEO) {
    // The flag is static, so the warning appears once in the whole run and not once for each
    // stream or output.
    static bool warned = false;
    for (int i = 0; i < fo->max_frames.count && !warned; i++)
      if (!*fo->max_frames.values[i].specifier) {
        log_message(nullptr, LOG_WARNING, "Applying unspecific -frames to non video streams, maybe you meant -vframes ?\n");
        warned = true;
      }
  }
  if (const StreamOptValue *v = per_stream_lookup(&fo->copy_prior_start, "copypriorss", &facts.view, sf))
    ost->keep_before_start = v->u.i;
  if (const StreamOptValue *v = per_stream_lookup(&fo->copy_initial_nonkeyframes, "copyinkf", &facts.view, sf))
    ost->copy_leading_nonkey = v->u.i;
  if (const StreamOptValue *v = per_stream_lookup(&fo->max_muxing_queue_size, "max_muxing_queue_size", &facts.view, sf))
    ost->max_muxing_queue_size = v->u.i;
  if (const StreamOptValue *v =
          per_stream_lookup(&fo->muxing_queue_data_threshold, "muxing_queue_data_threshold", &facts.view, sf))
    ost->muxing_queue_data_threshold = v->u.i;
  if (const StreamOptValue *v = per_stream_lookup(&fo->bitstream_filters, "bsf", &facts.view, sf))
    if (v->u.str && *v->u.str) {
      // The text is kept, and it is also parsed at once so that a misspelt filter stops the run
      // during set-up and not at the first packet.
      ost->bsf_text = mem_strdup(v->u.str);
      AVBSFContext *probe = nullptr;
      const int ret = bsf_list_parse(v->u.str, &probe);
      if (ret < 0) {
        log_message(nullptr, LOG_ERROR, "Error parsing bitstream filter sequence '%s': %s\n", v->u.str,
                    error_text_64(ret).text);
        cmd_exit(1);
      }
      ost->bsf = probe;
    }
  if (const StreamOptValue *v = per_stream_lookup(&fo->codec_tags, "tag", &facts.view, sf)) {
    char *tail = nullptr;
    // A tag that is entirely numeric is used as a number. Other text is packed from its first four
    // characters with the first in the lowest byte: "avc1" becomes 0x31637661, and shorter text
    // leaves the high bytes zero.
    uint32_t tag = static_cast<uint32_t>(std::strtoul(v->u.str, &tail, 0));
    if (*tail) {
      tag = 0;
      for (int k = 0; k < 4 && v->u.str[k]; k++)
        tag |= static_cast<uint32_t>(static_cast<unsigned char>(v->u.str[k])) << (8 * k);
    }
    st->params->codec_tag = tag;
  }
  if (const StreamOptValue *v = per_stream_lookup(&fo->time_bases, "time_base", &facts.view, sf)) {
    AVFraction q{0, 0};
    // Both parts must be positive, since a zero in either would make later rescaling meaningless.
    if (parse_ratio(v->u.str, &q, INT32_MAX, 0, nullptr) < 0 || q.numerator <= 0 || q.denominator <= 0) {
      log_message(nullptr, LOG_FATAL, "Invalid time base: %s\n", v->u.str);
      cmd_exit(1);
    }
    st->time_base = q;
  }
  // Frame rate and aspect ratio options are looked up for video alone, so an unspecific -r has no
  // effect on audio.
  if (kind == MEDIA_KIND_VIDEO) {
    if (const StreamOptValue *v = per_stream_lookup(&fo->frame_rates, "r", &facts.view, sf)) {
      if (parse_frame_rate(v->u.str, &ost->frame_rate) < 0 || ost->frame_rate.numerator <= 0 ||
          ost->frame_rate.denominator <= 0) {
        log_message(nullptr, LOG_FATAL, "Invalid framerate value: %s\n", v->u.str);
        cmd_exit(1);
      }
    }
    if (const StreamOptValue *v = per_stream_lookup(&fo->frame_aspect_ratios, "aspect", &facts.view, sf)) {
      AVFraction q{0, 0};
      if (parse_ratio(v->u.str, &q, 255, 0, nullptr) < 0 || q.numerator <= 0 || q.denominator <= 0) {
        log_message(nullptr, LOG_FATAL, "Invalid aspect ratio: %s\n", v->u.str);
        cmd_exit(1);
      }
      ost->frame_aspect_ratio = q;
    }
  }
  if (!ost->encoder) {
    // Filters work on decoded frames, which a copied stream does not have, so the combination is
    // refused.
    const StreamOptValue *flt = per_stream_lookup(&fo->filters, "filter", &facts.view, sf);
    const StreamOptValue *script = per_stream_lookup(&fo->filter_scripts, "filter_script", &facts.view, sf);
    if ((flt || script) && (kind == MEDIA_KIND_VIDEO || kind == MEDIA_KIND_AUDIO)) {
      log_message(nullptr, LOG_ERROR,
                  "%s '%s' was defined, but codec copy was selected.\nFiltering and streamcopy cannot be used together.\n",
                  flt ? "Filtergraph" : "Filtergraph script", flt ? flt->u.str : script->u.str);
      cmd_exit(1);
    }
  }
  if (graph_output) {
    // A complex graph delivers frames and not packets, so its output can only be encoded.
    if (!ost->encoder) {
      log_message(nullptr, LOG_ERROR,
                  "Streamcopy requested for output stream fed from a complex filtergraph. Filtering and streamcopy "
                  "cannot be used together.\n");
      cmd_exit(1);
    }
    const StreamOptValue *flt = per_stream_lookup(&fo->filters, "filter", &facts.view, sf);
    const StreamOptValue *script = per_stream_lookup(&fo->filter_scripts, "filter_script", &facts.view, sf);
    // The frames have already gone through the complex graph, and a second per-stream graph is not
    // supported behind it.
    if (flt || script) {
      log_message(nullptr, LOG_ERROR,
                  "%s '%s' was specified through the %s option for output stream %d:%d, which is fed from a complex "
                  "filtergraph.\n%s and -filter_complex cannot be used together for the same stream.\n",
                  flt ? "Filtergraph" : "Filtergraph script", flt ? flt->u.str : script->u.str,
                  flt ? "-vf/-af/-filter" : "-filter_script", of->index, ost->index,
                  flt ? "Filtergraph" : "Filtergraph script");
      cmd_exit(1);
    }
  }
  if (ost->encoder && (kind == MEDIA_KIND_VIDEO || kind == MEDIA_KIND_AUDIO)) {
    const StreamOptValue *apad =
        kind == MEDIA_KIND_AUDIO ? per_stream_lookup(&fo->apad, "apad", &facts.view, sf) : nullptr;
    // Automatic scaling is on unless the option is given with zero, as the argument below shows.
    const StreamOptValue *autoscale = per_stream_lookup(&fo->autoscale, "autoscale", &facts.view, sf);
    if (fg_set_graph_settings(ost, apad ? apad->u.str : nullptr, !autoscale || autoscale->u.i,
                               fo->group ? fo->group->sets.scaler_opts : nullptr,
                               fo->group ? fo->group->sets.resampler_opts : nullptr) < 0)
      cmd_exit(1);
    // The order of these two calls matters: the encoder's settings must be known before the
    // graph's output is constrained to them.
    enc_stream_setup(of, fo, ost, &facts.view, sf);
    stream_graph_setup(fo, ost, &facts.view, sf);
  }
  if (kind == MEDIA_KIND_DATA && !source) {
    log_message(nullptr, LOG_FATAL, "Data stream encoding not supported yet (only streamcopy)\n");
    cmd_exit(1);
  }
  if (source) {
    // An input stream counts as used only once an output takes it. Its discard level then returns
    // to what the user chose for it.
    source->idle = false;
    source->stream->discard = source->user_discard;
  }
  return ost;
}

// Returns 0 once the output is ready, and leaves through cmd_exit on errors. The inputs and
// complex graphs must already be open, since streams are chosen from them here.
int ofile_open(FileOptions *fo, const char *url) noexcept {
  auto *of = new (std::nothrow) OutputFile();
  if (!of) cmd_exit(1);
  of->of_class = &output_file_class;
  RunContext &run = run_context();
  of->index = run.nb_outputs;
  std::snprintf(of->log_name, sizeof of->log_name, "out#%d", of->index);
  run.outputs =
      static_cast<OutputFile **>(cmd_grow_array(run.outputs, sizeof *run.outputs, &run.nb_outputs, run.nb_outputs + 1));
  // The output is registered before it is filled, so code called during set-up can already find it
  // by index.
  run.outputs[of->index] = of;

  if (fo->stop_time != INT64_MAX && fo->recording_time != INT64_MAX) {
    // -t takes precedence, so the stop time is dropped and the conversion below is skipped.
    fo->stop_time = INT64_MAX;
    log_message(nullptr, LOG_WARNING, "-t and -to cannot be used together; using -t.\n");
  }
  if (fo->stop_time != INT64_MAX && fo->recording_time == INT64_MAX) {
    // The stop time is a position and is turned into a length: a start of 10 s and a stop of 25 s
    // give a recording time of 15 s. An unset start counts as zero.
    const int64_t start = fo->start_time == AV_TS_UNSET ? 0 : fo->start_time;
    if (fo->stop_time <= start) {
      log_message(nullptr, LOG_ERROR, "-to value smaller than -ss; aborting.\n");
      cmd_exit(1);
    }
    fo->recording_time = fo->stop_time - start;
  }
  of->duration_limit = fo->recording_time;
  of->start_time = fo->start_time;
  of->shortest = fo->shortest != 0;
  of->shortest_buf_duration = fo->shortest_buf_duration;
  of->thread_queue_size = fo->thread_queue_size > 0 ? fo->thread_queue_size : 8;
  of->size_limit = fo->limit_filesize;
  (void)strdict_copy(&of->muxer_options, fo->group->sets.format_opts, 0);

  // "pipe:" is not a file path for is_file_path, so standard output goes through without an
  // overwrite question.
  if (!std::strcmp(url, "-")) url = "pipe:";
  int ret = fmt_alloc_output_context(&of->container, nullptr, fo->format, url);
  if (ret < 0 || !of->container) {
    log_message(nullptr, LOG_ERROR, "%s: %s\n", url, error_text_64(ret < 0 ? ret : AVERR_NOMEM).text);
    cmd_exit(1);
  }
  AVFormatContext *oc = of->container;
  of->format = oc->muxer;
  of->url = mem_strdup(url);
  // The log name is written again now that the format is known, for example "out#0/matroska".
  std::snprintf(of->log_name, sizeof of->log_name, "out#%d/%s", of->index, of->format->name);
  if (of->duration_limit != INT64_MAX) oc->duration = of->duration_limit;
  // The hook keeps a pointer to the output, which must therefore outlive its container and byte
  // stream. The same hook is used when the byte stream is opened below.
  oc->interrupt = IOInterruptHook{output_interrupt_callback, of};
  if (fo->bitexact) {
    oc->flags |= FMT_FLAG_BITEXACT;
    of->bitexact = true;
  } else if (const AVStrDictEntry *e = strdict_get(of->muxer_options, "fflags", nullptr, 0)) {
    of->bitexact = std::strstr(e->value, "bitexact") != nullptr;
  }

  // Without maps, complex graph outputs are taken first and then one stream for each kind they did
  // not supply. As soon as one map is given, only the mapped streams are used.
  if (!fo->nb_stream_maps) {
    bool kind_present[MEDIA_KIND_COUNT] = {};
    for (const TranscodeGraph *tg : run_graphs())
      for (GraphOutput *out : fg_outputs(tg)) {
        // Outputs already bound belong to an earlier file, and labelled ones must be asked for by
        // name with a map.
        if (out->stream || out->label) continue;
        bind_complex_output(of, fo, out);
        if (out->type >= 0 && out->type < MEDIA_KIND_COUNT) kind_present[out->type] = true;
      }
    for (AVMediaKind kind : {MEDIA_KIND_VIDEO, MEDIA_KIND_AUDIO, MEDIA_KIND_SUBTITLE}) {
      // An automatically chosen stream would otherwise be added beside a graph output of the same
      // kind.
      if ((kind == MEDIA_KIND_VIDEO && fo->video_disable) || (kind == MEDIA_KIND_AUDIO && fo->audio_disable) ||
          (kind == MEDIA_KIND_SUBTITLE && fo->subtitle_disable) || kind_present[kind])
        continue;
      int fi, si;
      map_select_automatic(of, fo, kind, &fi, &si);
      // A negative file index means no input has a suitable stream, and the kind is then left out
      // without an error.
      if (fi >= 0) map_input_stream(of, fo, &run_input(fi)->streams[si]);
    }
    // Data streams are taken only if the container names a data codec, and then all matching
    // streams from all inputs are added, not just one.
    if (!fo->data_disable && of->format->data_codec != CODEC_ID_NONE) {
      for (SourceFile *f : run_inputs())
        for (SourceStream &s : ifile_streams(f)) {
          SourceStream *ist = &s;
          if (ist->stream->params->kind == MEDIA_KIND_DATA && ist->user_discard != DISCARD_ALL &&
              ist->stream->params->codec_id == of->format->data_codec)
            map_input_stream(of, fo, ist);
        }
    }
  } else {
    StreamMapEntry *maps = nullptr;
    int nb_maps = 0;
    if (map_entries_parse(fo, &maps, &nb_maps) < 0) cmd_exit(1);
    for (int i = 0; i < nb_maps; i++) {
      const StreamMapEntry &m = maps[i];
      // An entry that was switched off keeps its place in the list, so it has to be skipped here.
      if (m.disabled) continue;
      if (m.linklabel) {
        // Only unbound outputs are found, so using the same label twice fails on the second use.
        GraphOutput *out = fg_find_unbound_output(m.linklabel);
        if (!out) {
          log_message(nullptr, LOG_FATAL,
                      "Output with label '%s' does not exist in any defined filter graph, or was already used "
                      "elsewhere.\n",
                      m.linklabel);
          cmd_exit(1);
        }
        bind_complex_output(of, fo, out);
        continue;
      }
      SourceStream *ist = &run_input(m.file_index)->streams[m.stream_index];
      // A stream the user discarded at the input delivers no packets. Mapping it is an error,
      // while map_input_stream merely drops the kinds disabled for the output.
      if (ist->user_discard == DISCARD_ALL) {
        log_message(nullptr, LOG_FATAL, "Stream #%d:%d is disabled and cannot be mapped.\n", m.file_index,
                    m.stream_index);
        cmd_exit(1);
      }
      map_input_stream(of, fo, ist);
    }
    map_entries_free(&maps, nb_maps);
  }
  add_attachments(of, fo);

  // Formats flagged FMT_NO_STREAMS may be written with no streams. For others this stops the run
  // before a file is created.
  if (oc->stream_count == 0 && !(of->format->flags & FMT_NO_STREAMS)) {
    fmt_dump_format(oc, of->index, url, 1);
    log_message(of, LOG_ERROR, "Output file does not contain any stream\n");
    cmd_exit(1);
  }
  {
    std::vector<const AVStrDict *> used;
    // The function is noexcept, so a failed allocation inside the vector must be caught here or it
    // would terminate the process without cmd_exit.
    try {
      for (const OutputStream *ost : ofile_streams(of)) used.push_back(ost->encoder_options);
    } catch (...) {
      cmd_exit(1);
    }
    if (unused_codec_opts_check(fo->group->sets.codec_opts, used.data(), static_cast<int>(used.size()), -1,
                                nullptr) < 0)
      cmd_exit(1);
  }
  for (OutputStream *ost : ofile_streams(of)) {
    // Decoding is requested only for sources that are encoded again. A source that is just copied
    // does not get this purpose.
    if (ost->source && ost->encoder) ost->source->decode_purpose |= DECODE_FOR_ENCODER;
  }

  // Formats flagged FMT_NO_FILE do their own output, so there is nothing to check or open here.
  if (!(of->format->flags & FMT_NO_FILE)) {
    ofile_assert_overwrite(url);
    ret = ioctx_open(&oc->io, url, IO_WRITE, &oc->interrupt, &of->muxer_options);
    if (ret < 0) {
      log_message(nullptr, LOG_ERROR, "%s: %s\n", url, error_text_64(ret).text);
      cmd_exit(1);
    }
    // Interrupts are ignored for a local seekable file but still honoured for pipes and network
    // targets, where a write can block without end.
    if (is_file_path(url) && (oc->io->seekable_bits & SEEKABLE_BYTES)) of->io_interruptible.store(false);
  }
  if (fo->mux_preload != 0.0f)
    (void)strdict_set_int(&of->muxer_options, "preload", static_cast<int64_t>(fo->mux_preload * 1000000.0f), 0);
  // Seconds are scaled to microseconds: 0.5 becomes 500000.
  oc->max_delay = static_cast<int32_t>(fo->mux_max_delay * 1000000.0f);

  // The order of these steps matters. Chapters and copied values come first, programs next, and
  // then -metadata can address both and overwrite what was copied.
  copy_metadata(of, fo);
  add_programs(of, fo);
  set_metadata(of, fo);
  set_dispositions(of, fo);
  setup_sync_queues(of);
  enc_forced_keyframes_setup(of);

  // What the progress report reads.
  of->progress_streams = new (std::nothrow) ProgressOutputStream[of->nb_streams ? of->nb_streams : 1]();
  if (!of->progress_streams) cmd_exit(1);
  of->progress.index = of->index;
  of->progress.url = of->url;
  of->progress.has_byte_stream = oc->io != nullptr;
  of->progress.streams = of->progress_streams;
  of->progress.nb_streams = of->nb_streams;
  for (int i = 0; i < of->nb_streams; i++) {
    ProgressOutputStream *ps = &of->progress_streams[i];
    ps->file_index = of->index;
    ps->stream_index = i;
    ps->media_kind = of->streams[i]->stream->params->kind;
    ps->has_encoder = of->streams[i]->encoder != nullptr;
    // Minus one and the unset timestamp mark values not known yet, which zero could not express.
    ps->quality = -1;
    ps->last_written_dts = AV_TS_UNSET;
    of->streams[i]->progress = ps;
  }
  return 0;
}

// Completes the parameters of a stream that is not encoded and then reports it to the muxer.
// Returns a negative error code instead of exiting, so the caller has to check it.
int ofile_streamcopy_init(OutputStream *ost) noexcept {
  OutputFile *of = run_output(ost->file_index);
  SourceStream *ist = ost->source;
  AVStream *ost_st = ost->stream;
  const AVCodecParams *src = ist ? ist->params : nullptr;
  if (src) {
    // Saved because filling the parameters from the context below overwrites a tag the user set
    // with -tag.
    const uint32_t tag = ost_st->params->codec_tag;
    // The parameters take a detour through a temporary codec context, since that is where the
    // user's codec options can be applied to them. The context is freed on each path out.
    AVCodecContext *ctx = codec_context_alloc(nullptr);
    if (!ctx) return AVERR_NOMEM;
    int ret = codec_params_to_context(ctx, src);
    if (ret >= 0 && ost->encoder_options) ret = option_apply_dict(ctx, &ost->encoder_options, 0);
    if (ret < 0) {
      log_message(ost, LOG_FATAL, "Error setting up codec context options.\n");
      codec_context_free(&ctx);
      return ret;
    }
    ret = codec_params_from_context(ost_st->params, ctx);
    codec_context_free(&ctx);
    if (ret < 0) {
      log_message(ost, LOG_FATAL, "Error getting reference codec parameters.\n");
      return ret;
    }
    if (tag) {
      ost_st->params->codec_tag = tag;
    } else {
      const AVCodecTag *const *tags = of->format->codec_tags;
      // The input's tag is kept if the container has no tag table, if the table assigns that tag
      // to the same codec, or if it has no tag for the codec. A tag that would mean another codec
      // there becomes 0.
      const bool keep = !tags || fmt_codec_get_id(tags, src->codec_tag) == src->codec_id ||
                        fmt_codec_get_tag(tags, src->codec_id) == 0;
      ost_st->params->codec_tag = keep ? src->codec_tag : 0;
    }
    AVStream *ist_st = ist->stream;
    // A rate given for the output comes before one forced on the input. A zero numerator means
    // neither was given.
    const AVFraction rate = ost->frame_rate.numerator ? ost->frame_rate : ist->forced_rate;
    ost_st->avg_frame_rate = rate.numerator ? rate : ist_st->avg_frame_rate;
    ost_st->time_base = ist_st->time_base;
    // With copy_tb at 0 and a known rate, the time base is one frame long: a rate of 25/1 gives
    // 1/25.
    if (global_settings.copy_tb == 0 && rate.numerator > 0) ost_st->time_base = fraction_invert(rate);
    if (ost_st->time_base.numerator <= 0 || ost_st->time_base.denominator <= 0)
      ost_st->time_base = rate.numerator > 0 ? fraction_invert(rate) : AVFraction{1, 90000};
    // Done after the time base is final, because the duration is counted in its units. A duration
    // that is already set is kept.
    if (ost_st->duration <= 0 && ist_st->duration > 0)
      ost_st->duration = scale_to_base(ist_st->duration, ist_st->time_base, ost_st->time_base);
    // Runs only if -copypriorss was given as 0, as the initial value is -1. With copy_ts the later
    // of the output's start and the shifted seek position counts: no start time and a seek to
    // 5000000 with no shift give 5000000.
    if (ost->keep_before_start == 0) {
      ost->copy_start = of->start_time == AV_TS_UNSET ? 0 : of->start_time;
      SourceFile *f = run_input(ist->file_index);
      if (global_settings.copy_ts && f->seek_start != AV_TS_UNSET && f->seek_start + f->ts_shift > ost->copy_start)
        ost->copy_start = f->seek_start + f->ts_shift;
    }
    for (int i = 0; i < ist_st->side_data_count; i++) {
      const AVPacketSideData *sd = &ist_st->side_data[i];
      uint8_t *dst = fmt_stream_new_side_data(ost_st, sd->kind, static_cast<size_t>(sd->size));
      if (!dst) return AVERR_NOMEM;
      // Each block is copied into memory that belongs to the output stream, so both streams can be
      // freed independently.
      std::memcpy(dst, sd->data, static_cast<size_t>(sd->size));
    }
    // Comes after the loop above so that the user's angle is written after a matrix copied from
    // the input.
    if (ost->rotation_overridden) {
      uint8_t *dst = fmt_stream_new_side_data(ost_st, PACKET_DATA_DISPLAYMATRIX, DISPLAY_MATRIX_SIZE);
      if (!dst) return AVERR_NOMEM;
      int32_t m[9];
      // The angle changes sign on the way into the matrix: a rotate value of 90 is set as -90.
      display_matrix_set_rotation(m, -ost->rotation_override);
      display_matrix_write(m, dst);
    }
    AVCodecParams *par = ost_st->params;
    if (par->kind == MEDIA_KIND_AUDIO) {
      // These values are cleared for MP3, and for AC3 the field is always cleared. An MP3 block
      // size of 1152 becomes 0, while 417 is kept.
      if ((par->block_align == 1 || par->block_align == 1152 || par->block_align == 576) &&
          par->codec_id == CODEC_ID_MP3)
        par->block_align = 0;
      if (par->codec_id == CODEC_ID_AC3) par->block_align = 0;
    } else if (par->kind == MEDIA_KIND_VIDEO) {
      if (ost->frame_aspect_ratio.numerator > 0 && par->width > 0 && par->height > 0) {
        log_message(nullptr, LOG_WARNING, "Overriding aspect ratio with stream copy may produce invalid files\n");
        // The option gives the shape of the whole picture, and the container wants the shape of
        // one pixel. For 16:9 at 720x576 this is 16/9 times 576/720, which is 64/45. Stream and
        // parameters get the same value so that they agree.
        ost_st->sample_aspect_ratio =
            fraction_multiply(ost->frame_aspect_ratio, AVFraction{par->height, par->width});
        par->sample_aspect_ratio = ost_st->sample_aspect_ratio;
      } else {
        ost_st->sample_aspect_ratio =
            ist_st->sample_aspect_ratio.numerator ? ist_st->sample_aspect_ratio : par->sample_aspect_ratio;
      }
      ost_st->avg_frame_rate = ist_st->avg_frame_rate;
      ost_st->real_frame_rate = ist_st->real_frame_rate;
    }
    // Copied packets still carry timestamps in the input's time base, so that is the base the
    // muxer has to convert from.
    ost->mux_timebase = ist_st->time_base;
  } else {
    // Streams without a source may have no time base yet, recognisable by a zero denominator, and
    // then use milliseconds.
    ost->mux_timebase = ost_st->time_base.denominator ? ost_st->time_base : AVFraction{1, 1000};
  }
  // Must come last, as the muxer may go on with the stream's parameters from here.
  return mux_stream_ready(of, ost);
}

// Prints the inputs of described graphs first, and then one line for each output stream. Lines are
// put together from several log calls, and only the last one ends with a newline.
void ofile_print_stream_mapping() noexcept {
  log_message(nullptr, LOG_INFO, "Stream mapping:\n");
  const bool several = run_context().nb_graphs > 1;
  for (const SourceFile *f : run_inputs())
    for (const SourceStream &s : ifile_streams(f)) {
      const SourceStream *ist = &s;
      for (const TranscodeGraph *tg : run_graphs()) {
        // Graphs without a description are left out here, and their streams appear in the second
        // part as a direct link from input to output.
        if (!tg->description) continue;
        for (const GraphInput *in : fg_inputs(tg)) {
          if (in->source != ist) continue;
          log_message(nullptr, LOG_INFO, "  Stream #%d:%d (%s) -> %s", f->index, ist->index,
                      ist->decoder ? ist->decoder->name : "?", in->name ? in->name : "?");
          if (several) log_message(nullptr, LOG_INFO, " (graph %d)", tg->index);
          log_message(nullptr, LOG_INFO, "\n");
        }
      }
    }
  for (const OutputFile *of : run_outputs()) {
    for (const OutputStream *ost : ofile_streams(of)) {
      if (ost->attachment) {
        // The name comes from the metadata that add_attachments set, so a changed filename tag
        // shows up here too.
        const AVStrDictEntry *e = strdict_get(ost->stream->metadata, "filename", nullptr, 0);
        log_message(nullptr, LOG_INFO, "  File %s -> Stream #%d:%d\n", e ? e->value : "?", of->index, ost->index);
        continue;
      }
      const GraphOutput *go = ost->graph_output;
      if (go && go->graph->description) {
        log_message(nullptr, LOG_INFO, "  %s", go->name ? go->name : "?");
        if (several) log_message(nullptr, LOG_INFO, " (graph %d)", go->graph->index);
        log_message(nullptr, LOG_INFO, " -> Stream #%d:%d (%s)\n", of->index, ost->index,
                    ost->encoder ? ost->encoder->name : "?");
        continue;
      }
      // Without an attachment flag, a described graph or a source there is nothing to name on the
      // left side.
      if (!ost->source) continue;
      log_message(nullptr, LOG_INFO, "  Stream #%d:%d -> #%d:%d", ost->source->file_index, ost->source->index,
                  of->index, ost->index);
      if (ost->encoder) {
        const char *in_name = codec_name_of(ost->source->stream->params->codec_id);
        const char *out_name = codec_name_of(ost->encoder->id);
        // An H.264 input encoded with libx264 shows as "(h264 (native) -> h264 (libx264))": the
        // decoder is named like its codec, the encoder is not.
        log_message(nullptr, LOG_INFO, " (%s (%s) -> %s (%s))", in_name ? in_name : "?",
                    impl_name(ost->source->decoder), out_name ? out_name : "?", impl_name(ost->encoder));
      } else {
        log_message(nullptr, LOG_INFO, " (copy)");
      }
      log_message(nullptr, LOG_INFO, "\n");
    }
  }
}

// Counts the streams of all outputs opened so far, attachments included.
int ofile_stream_count() noexcept {
  int n = 0;
  for (const OutputFile *of : run_outputs()) n += of->nb_streams;
  return n;
}
