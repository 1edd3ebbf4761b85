// -map parsing and automatic stream selection.
#include "cli/mapping.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cli/cmdline.h"
#include "cli/file_options.h"
#include "cli/input_records.h"
#include "cli/output_records.h"
#include "cli/run_context.h"
#include "format/mux.h"
#include "codec/codec_desc.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"

namespace {

bool append(StreamMapEntry **entries, int *count, const StreamMapEntry &e) {
  auto *grown = static_cast<StreamMapEntry *>(mem_realloc_array(*entries, static_cast<size_t>(*count + 1), sizeof e));
  if (!grown) return false;
  *entries = grown;
  grown[(*count)++] = e;
  return true;
}

// Parses one -map text into the entries; errors are logged here and
// returned, so the caller decides how to end.
int parse_one(const char *text, StreamMapEntry **entries, int *count) {
  // Parsing cuts the text by writing terminators into it, so it works on a copy; the messages at
  // the end still need the whole original.
  std::unique_ptr<char, MemDeleter> map(mem_strdup(text));
  if (!map) return AVERR_NOMEM;
  char *arg = map.get();
  const bool negative = *arg == '-';
  if (negative) arg++;
  // Everything from the comma on is dropped: "0:1,0:2" is handled as "0:1".
  if (char *comma = std::strchr(arg, ',')) {
    *comma = '\0';
    log_message(nullptr, LOG_WARNING, "Specifying a sync stream is deprecated and has no effect\n");
  }
  if (*arg == '[') {
    char *end = std::strchr(arg, ']');
    if (!end) {
      log_message(nullptr, LOG_ERROR, "Invalid output link label: %s.\n", arg);
      return AVERR_INVAL;
    }
    StreamMapEntry e{false, -1, -1, nullptr};
    // The size covers the label without brackets plus its terminator. For "[out]", end - arg is 4:
    // three characters are copied and the terminator goes to index 3.
    e.linklabel = static_cast<char *>(mem_alloc(static_cast<size_t>(end - arg)));
    if (!e.linklabel) return AVERR_NOMEM;
    std::memcpy(e.linklabel, arg + 1, static_cast<size_t>(end - arg - 1));
    e.linklabel[end - arg - 1] = '\0';
    if (!append(entries, count, e)) {
      // The label isn't in the array yet, so map_entries_free() couldn't reach it.
      mem_free(e.linklabel);
      return AVERR_NOMEM;
    }
    return 0;
  }
  bool allow_unused = false;
  // The mark must go before the specifier is read, or it would become part of it: "0:a?" is
  // matched as "0:a".
  if (char *q = std::strchr(arg, '?')) {
    allow_unused = true;
    *q = '\0';
  }
  char *tail = nullptr;
  // tail stops at the first character after the number, so "1:a" gives file 1 and the specifier
  // "a". With no digits tail equals arg, which is rejected below.
  const long file_index = std::strtol(arg, &tail, 0);
  if (tail == arg || file_index < 0 || file_index >= run_context().nb_inputs) {
    log_message(nullptr, LOG_FATAL, "Invalid input file index: %d.\n", static_cast<int>(file_index));
    return AVERR_INVAL;
  }
  const char *spec = *tail == ':' ? tail + 1 : tail;
  if (*tail && *tail != ':') spec = tail;  // let the matcher report the bad specifier
  SourceFile *f = run_input(static_cast<int>(file_index));
  bool added = false, disabled_match = false;
  // A negative map adds nothing; it marks matching entries from earlier maps as disabled, so the
  // order of the maps matters. After "0:a", the map "-0:a:1" disables the entry of the second
  // audio stream but keeps it in the array. Link labels have no stream index and are skipped.
  if (negative) {
    for (int j = 0; j < *count; j++) {
      StreamMapEntry &e = (*entries)[j];
      if (e.linklabel || e.file_index != file_index) continue;
      if (stream_spec_check(&f->facts, &f->facts_streams[e.stream_index], spec) > 0) e.disabled = true;
    }
    // Having any earlier entry is enough here, even if none of them matched.
    added = *count > 0;
  } else {
    for (int i = 0; i < f->nb_streams; i++) {
      const int m = stream_spec_check(&f->facts, &f->facts_streams[i], spec);
      if (m < 0) return m;
      if (!m) continue;
      // Remembered only to choose the clearer error below; a discarded stream is never added.
      if (f->streams[i].user_discard == DISCARD_ALL) {
        disabled_match = true;
        continue;
      }
      if (!append(entries, count, StreamMapEntry{false, static_cast<int>(file_index), i, nullptr})) return AVERR_NOMEM;
      added = true;
    }
  }
  if (!added) {
    if (allow_unused) {
      log_message(nullptr, LOG_VERBOSE, "Stream map '%s' matches no streams; ignoring.\n", text);
    } else if (disabled_match) {
      log_message(nullptr, LOG_FATAL,
                  "Stream map '%s' matches disabled streams.\nTo ignore this, add a trailing '?' to the map.\n", text);
      return AVERR_INVAL;
    } else {
      log_message(nullptr, LOG_FATAL,
                  "Stream map '%s' matches no streams.\nTo ignore this, add a trailing '?' to the map.\n", text);
      return AVERR_INVAL;
    }
  }
  return 0;
}

}  // namespace

int map_entries_parse(FileOptions *fo, StreamMapEntry **entries, int *count) noexcept {
  *entries = nullptr;
  *count = 0;
  for (int i = 0; i < fo->nb_stream_maps; i++) {
    const int ret = parse_one(fo->stream_maps[i], entries, count);
    if (ret < 0) {
      // Entries from the texts before the bad one are released too, so a failed call leaves a null
      // array and a zero count.
      map_entries_free(entries, *count);
      *count = 0;
      return ret;
    }
  }
  return 0;
}

void map_entries_free(StreamMapEntry **entries, int count) noexcept {
  if (!*entries) return;
  for (int i = 0; i < count; i++) mem_free((*entries)[i].linklabel);
  mem_free(*entries);
  *entries = nullptr;
}

// Audio and video streams are scored, first within each file and then between files. Subtitles
// take the first compatible stream instead, and other kinds leave both indexes at -1.
void map_select_automatic(OutputFile *of, FileOptions *fo, AVMediaKind kind, int *file_index,
                          int *stream_index) noexcept {
  *file_index = *stream_index = -1;
  const AVMuxer *mux = of->format;
  if (kind == MEDIA_KIND_VIDEO || kind == MEDIA_KIND_AUDIO) {
    const AVCodecID def = fmt_guess_codec(mux, nullptr, of->url, nullptr, kind);
    if (def == CODEC_ID_NONE) return;
    // When the muxer answers with this tag for its default video codec, it stores video as
    // attached pictures, so the scoring below then accepts only such pictures.
    const bool apic = kind == MEDIA_KIND_VIDEO &&
                      fmt_query_codec(mux, def, 0) == static_cast<int>(0x43495041u);  // 'APIC'
    int64_t best_score = 0;
    for (const SourceFile *f : run_inputs()) {
      int64_t file_best = 0;
      int file_best_idx = -1;
      int64_t file_best_d = 0;
      bool file_best_pic = false;
      for (const SourceStream &s : ifile_streams(f)) {
        const SourceStream *ist = &s;
        const AVStream *st = ist->stream;
        if (st->params->kind != kind || ist->user_discard == DISCARD_ALL) continue;
        // The bonuses rank above normal picture sizes: having seen packets outweighs the default
        // flag, and either outweighs 1920 * 1080 = 2073600.
        const int64_t e = (st->event_flags & STREAM_EVENT_NEW_PACKETS) ? 100000000 : 0;
        const int64_t d = (st->disposition & DISPOSITION_DEFAULT) ? 5000000 : 0;
        const bool pic = (st->disposition & DISPOSITION_ATTACHED_PIC) != 0;
        int64_t score;
        if (kind == MEDIA_KIND_VIDEO) {
          if (apic && !pic) continue;
          // An attached picture scores just 1 where real video is wanted, so it wins only if
          // nothing better exists.
          score = (pic && !apic) ? 1 : static_cast<int64_t>(st->params->width) * st->params->height + e + d;
        } else {
          score = st->params->ch_layout.count + e + d;
        }
        // The strict comparison keeps the earlier stream on a tie and passes over a score of 0.
        if (score > file_best) {
          file_best = score;
          file_best_idx = ist->index;
          file_best_d = d;
          file_best_pic = pic;
        }
      }
      if (file_best_idx < 0) continue;
      // The default flag counts only within its own file, so its bonus is taken off before files
      // are compared. A default 1280x720 stream scores 5921600 and beats a plain 1920x1080 one
      // beside it, but competes against other files with 921600. A picture scored as 1 never got
      // the bonus, so nothing is subtracted.
      if (!(kind == MEDIA_KIND_VIDEO && !apic && file_best_pic)) file_best -= file_best_d;
      if (file_best > best_score) {
        best_score = file_best;
        *file_index = f->index;
        *stream_index = file_best_idx;
      }
    }
    return;
  }
  if (kind == MEDIA_KIND_SUBTITLE) {
    const char *name = nullptr;
    // Searched from the end so that the last option given for "s" wins.
    for (int i = fo->codec_names.count - 1; i >= 0; i--)
      if (!std::strcmp(fo->codec_names.values[i].specifier, "s")) {
        name = fo->codec_names.values[i].u.str;
        break;
      }
    const AVCodecID def = fmt_guess_codec(mux, nullptr, of->url, nullptr, MEDIA_KIND_SUBTITLE);
    // Without a codec chosen by the user, the muxer's default must exist and have an encoder.
    if (!name && (def == CODEC_ID_NONE || !find_encoder(def))) return;
    const AVCodecDesc *out_desc = codec_desc_get(def);
    for (const SourceFile *f : run_inputs()) {
      for (const SourceStream &s : ifile_streams(f)) {
        const SourceStream *ist = &s;
        if (ist->stream->params->kind != MEDIA_KIND_SUBTITLE || ist->user_discard == DISCARD_ALL) continue;
        // A codec named by the user accepts the first subtitle stream without comparing text and
        // bitmap types.
        bool ok = name != nullptr;
        if (!ok) {
          const AVCodecDesc *in_desc = codec_desc_get(ist->stream->params->codec_id);
          constexpr uint32_t kTextOrBitmap = CODEC_PROP_TEXT_SUB | CODEC_PROP_BITMAP_SUB;
          // Text goes with text and bitmap with bitmap. A codec that declares neither type is not
          // held back, but one without a descriptor is.
          ok = in_desc && out_desc &&
               (((in_desc->props & out_desc->props) & kTextOrBitmap) || !(in_desc->props & kTextOrBitmap) ||
                !(out_desc->props & kTextOrBitmap));
        }
        if (ok) {
          *file_index = f->index;
          *stream_index = ist->index;
          return;
        }
      }
    }
  }
}
