// Opening an input: option application, demuxer choice (by name, by file
// name, by probing the bytes), ID3v2 tags, the header reader, and closing.
#include <cstring>

#include "format/demux.h"
#include "format/io/ioctx.h"
#include "util/dict.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/option.h"
#include "util/strutil.h"

namespace {

// Whether any name of a comma-separated name list is allowed by list.
bool names_in_list(const char *names, const char *list) {
  // The demuxer may carry several names, such as "a,b"; one match is enough. A name too long for
  // the buffer is passed over and so never matches.
  const char *p = names;
  while (p && *p) {
    const char *comma = std::strchr(p, ',');
    size_t n = comma ? static_cast<size_t>(comma - p) : std::strlen(p);
    char one[64];
    if (n < sizeof(one)) {
      std::memcpy(one, p, n);
      one[n] = '\0';
      if (name_in_list(one, list) > 0) return true;
    }
    p = comma ? comma + 1 : nullptr;
  }
  return false;
}

// A "%d" or "%0Nd" frame-number pattern.
bool has_number_pattern(const char *url) {
  for (const char *p = url; *p; p++) {
    if (*p != '%') continue;
    const char *q = p + 1;
    // "%%" is a literal percent sign. Stepping over both characters keeps "%%d" from counting as a
    // pattern, while "%%%d" still does.
    if (*q == '%') {
      p = q;
      continue;
    }
    while (*q >= '0' && *q <= '9') q++;
    if (*q == 'd') return true;
  }
  return false;
}

// Settles s->demuxer and opens s->io where one is needed. Returns a negative error, or a value of
// 0 or more that the caller stores as the probe score; a demuxer that was already chosen gives 0
// when io is in use.
int init_input(AVFormatContext *s, const char *filename, AVStrDict **options) {
  int score = PROBE_SCORE_RETRY;
  ProbeData pd = {filename, nullptr, 0, nullptr};
  if (s->io) {
    s->flags |= FMT_FLAG_CUSTOM_IO;
    // The caller's io is already open, so only the choice of demuxer is left, made from its bytes.
    if (!s->demuxer)
      return fmt_probe_io(s->io, &s->demuxer, filename, s, 0, static_cast<uint32_t>(s->format_probesize));
    if (s->demuxer->flags & FMT_NO_FILE)
      log_message(s, LOG_WARNING,
                  "Custom AVIOContext makes no sense and will be ignored with AVFMT_NOFILE format.\n");
    return 0;
  }
  // A FMT_NO_FILE demuxer does its own input handling, so s->io stays null. Later steps must
  // therefore test s->io before using it.
  if (s->demuxer && (s->demuxer->flags & FMT_NO_FILE)) return score;
  if (!s->demuxer) {
    // pd holds no bytes yet, so this attempt has only the file name to go by. If it finds nothing,
    // the input is opened and probed by content below.
    if ((s->demuxer = fmt_probe(&pd, 0, &score))) return score;
  }
  int ret = s->io_open(s, &s->io, filename, IO_READ | s->avio_flags, options);
  if (ret < 0) return ret;
  if (s->demuxer) return 0;
  return fmt_probe_io(s->io, &s->demuxer, filename, s, 0, static_cast<uint32_t>(s->format_probesize));
}

bool is_one_of(const char *name, const char *const *names) {
  for (; *names; names++)
    if (std::strcmp(name, *names) == 0) return true;
  return false;
}

// Up to a read header: the options, the input and its demuxer, the lists
// the input must obey, the demuxer's private options, the ID3v2 tag.
int open_and_read_header(AVFormatContext *s, const char *url, AVStrDict **options, AVStrDict **tmp,
                         Id3v2ExtraMeta **id3v2_extra) {
  FormatContextState *si = fmt_state(s);
  int ret = 0;
  if (options && (ret = strdict_copy(tmp, *options, 0)) < 0) return ret;
  if (s->io) s->flags |= FMT_FLAG_CUSTOM_IO;
  if ((ret = option_apply_dict(s, tmp, 0)) < 0) return ret;

  mem_free(s->url);
  if (!(s->url = mem_strdup(url ? url : ""))) return AVERR_NOMEM;
  if ((ret = init_input(s, s->url, tmp)) < 0) return ret;
  s->probe_score = ret;

  // Lists already set on the context win over those of the io. They are duplicated so that the
  // context has strings of its own.
  if (!s->protocol_whitelist && s->io && s->io->protocol_whitelist) {
    if (!(s->protocol_whitelist = mem_strdup(s->io->protocol_whitelist))) return AVERR_NOMEM;
  }
  if (!s->protocol_blacklist && s->io && s->io->protocol_blacklist) {
    if (!(s->protocol_blacklist = mem_strdup(s->io->protocol_blacklist))) return AVERR_NOMEM;
  }
  // Checked after init_input so that a probed demuxer must obey the list as well as a named one.
  if (s->format_whitelist && !names_in_list(s->demuxer->name, s->format_whitelist)) {
    log_message(s, LOG_ERROR, "Format not on whitelist '%s'\n", s->format_whitelist);
    return AVERR_INVAL;
  }

  // Must come before the ID3v2 and header reads, which start at the current position.
  if (s->io && s->skip_initial_bytes > 0) (void)ioctx_skip(s->io, s->skip_initial_bytes);

  // "img%03d.png" passes here; "img.png" is refused for a demuxer that needs numbered names.
  if ((s->demuxer->flags & FMT_NEEDS_NUMBER) && !has_number_pattern(s->url)) return AVERR_INVAL;

  // Cleared before the header is read, so that values set by op_read_header survive.
  s->duration = s->start_time = AV_TS_UNSET;

  if (s->demuxer->priv_size > 0) {
    if (!(s->priv = mem_alloc_zeroed(static_cast<size_t>(s->demuxer->priv_size)))) return AVERR_NOMEM;
    if (s->demuxer->priv_class) {
      *static_cast<const AVClass **>(s->priv) = s->demuxer->priv_class;
      // The option calls find the option table through the class pointer stored at the start of
      // priv, so that store comes first. Defaults go in before the user's options, or they would
      // overwrite them.
      option_set_defaults(s->priv);
      if ((ret = option_apply_dict(s->priv, tmp, 0)) < 0) return ret;
    }
  }

  // Runs before op_read_header so that the demuxer starts at its own data rather than at a leading
  // tag.
  if (s->io) id3v2_read(s, s->io, &si->id3v2_meta, id3v2_extra);

  if (s->demuxer->op_read_header) {
    if ((ret = s->demuxer->op_read_header(s)) < 0) {
      // A failed header read is followed by op_read_close only for demuxers that ask for it with
      // this flag; the others must release what they took themselves.
      if ((s->demuxer->internal_flags & FMT_INTERNAL_CLOSE_ON_FAIL) && s->demuxer->op_read_close)
        s->demuxer->op_read_close(s);
      return ret;
    }
  }
  return 0;
}

// After the header: the ID3v2 tags and extra data, attached pictures, the
// data offset and the analysis contexts. A failure here needs the demuxer
// closed.
int finish_open(AVFormatContext *s, Id3v2ExtraMeta **id3v2_extra) {
  FormatContextState *si = fmt_state(s);
  int ret = 0;
  // Metadata from the header takes precedence over ID3v2 tags. When the tags are used, the
  // dictionary changes owner, and the old pointer is cleared so that it is not held twice.
  if (!s->metadata) {
    s->metadata = si->id3v2_meta;
    si->id3v2_meta = nullptr;
  } else if (si->id3v2_meta) {
    log_message(s, LOG_WARNING, "Discarding ID3 tags because more suitable tags were found.\n");
    strdict_free(&si->id3v2_meta);
  }

  if (*id3v2_extra) {
    static const char *const kWithExtra[] = {"mp3", "aac", "tta", "wav", nullptr};
    if (is_one_of(s->demuxer->name, kWithExtra)) {
      if ((ret = id3v2_apply_extra(s, *id3v2_extra)) < 0) return ret;
    } else {
      log_message(s, LOG_DEBUG, "demuxer does not support additional id3 data, skipping\n");
    }
  }
  id3v2_free_extra(id3v2_extra);

  if ((ret = fmt_queue_attached_pictures(s)) < 0) return ret;
  // A reader that has set data_offset itself keeps its value; otherwise the data starts where the
  // header read stopped.
  if (s->io && !si->data_offset) si->data_offset = ioctx_tell(s->io);
  si->raw_packet_buffer_size = 0;
  if ((ret = fmt_update_stream_analysis_ctx(s)) < 0) return ret;
  return 0;
}

}  // namespace

// Opens an input in two stages, open_and_read_header and then finish_open. On success *ps holds
// the context and *options, if given, is replaced by the working copy tmp. On failure after the
// class check the context is freed and *ps nulled, even if the caller allocated it.
int fmt_open_input(AVFormatContext **ps, const char *url, const AVDemuxer *demuxer, AVStrDict **options) noexcept {
  if (!ps) return AVERR_INVAL;
  AVFormatContext *s = *ps;
  AVStrDict *tmp = nullptr;
  Id3v2ExtraMeta *id3v2_extra = nullptr;

  if (!s && !(s = fmt_alloc_context())) return AVERR_NOMEM;
  if (!s->fc_class) {
    log_message(nullptr, LOG_ERROR,
                "Input context has not been properly allocated by fmt_alloc_context() and is not NULL either\n");
    return AVERR_INVAL;
  }
  if (demuxer) s->demuxer = demuxer;
  int ret = open_and_read_header(s, url, options, &tmp, &id3v2_extra);
  if (ret >= 0) {
    ret = finish_open(s, &id3v2_extra);
    // The header was read successfully, so the demuxer's state is live and has to be closed before
    // the context is freed.
    if (ret < 0 && s->demuxer->op_read_close) s->demuxer->op_read_close(s);
  }
  if (ret < 0) {
    id3v2_free_extra(&id3v2_extra);
    strdict_free(&tmp);
    if (s->io && !(s->flags & FMT_FLAG_CUSTOM_IO)) {
      AVIOContext *io = s->io;
      // The context lets go of the io before it is closed, so no stale pointer is left for
      // fmt_free_context.
      s->io = nullptr;
      s->io_close(s, io);
    }
    fmt_free_context(&s);
    *ps = nullptr;
    return ret;
  }
  if (options) {
    strdict_free(options);
    *options = tmp;
  } else {
    strdict_free(&tmp);
  }
  *ps = s;
  return 0;
}

void fmt_close_input(AVFormatContext **ps) noexcept {
  if (!ps || !*ps) return;
  AVFormatContext *s = *ps;
  AVIOContext *io = s->io;
  // The io is left open here if it is the caller's, or if the demuxer is FMT_NO_FILE; "image2" is
  // excepted from the second rule.
  if ((s->demuxer && std::strcmp(s->demuxer->name, "image2") != 0 && (s->demuxer->flags & FMT_NO_FILE)) ||
      (s->flags & FMT_FLAG_CUSTOM_IO))
    io = nullptr;
  // The demuxer closes first, while s->io is still set. The io is closed next, because its
  // callback takes s, and the context is freed last.
  if (s->demuxer && s->demuxer->op_read_close) s->demuxer->op_read_close(s);
  FmtIOCloseFn close_fn = s->io_close;
  if (io) s->io = nullptr;
  if (io && close_fn) close_fn(s, io);
  fmt_free_context(&s);
  *ps = nullptr;
}
