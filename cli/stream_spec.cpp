/*
 * Decides which streams of a container a textual specifier selects, and uses that answer to pick
 * per-stream option values and to filter codec options. match_elements walks the specifier from
 * left to right; stream_spec_match gives a trailing index its meaning by running the same walk
 * over the candidate streams. stream_spec_check wraps that for per_stream_lookup and
 * codec_opts_for_stream, which end the process with status 1 on an error. probe_opts_for_streams
 * repeats the codec filtering for the whole container and hands out an array that probe_opts_free
 * releases.
 */
#include "cli/stream_spec.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/cmdline.h"
#include "cli/exit.h"
#include "cli/option_table.h"
#include "cli/layer_classes.h"
#include "format/format.h"
#include "util/class.h"
#include "util/dict.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/option.h"

namespace {

// An id or index as C integer text (decimal, 0x hexadecimal, leading-0
// octal); the same on every target, whatever the width of long.
int64_t read_integer(const char *text, const char **end) {
  // Without digits strtoll leaves e at text, which is how callers notice a missing number;
  // out-of-range text saturates instead of wrapping.
  char *e;
  errno = 0;
  long long v = std::strtoll(text, &e, 0);
  *end = e;
  return static_cast<int64_t>(v);
}

bool stream_in_program(const ProgramFacts *program, int stream_index) {
  for (int j = 0; j < program->nb_stream_indexes; j++)
    if (program->stream_indexes[j] == stream_index) return true;
  return false;
}

// Matches every element before a trailing index. *index_text receives the
// index's text when one ends the specifier, *program the program a "p:"
// element found.
int match_elements(const ContainerFacts *c, const StreamFacts *st, const char *spec, const char **index_text,
                   const ProgramFacts **program) {
  // A failed type or program element clears match instead of returning, so that a syntax error
  // further on is still reported. An empty specifier skips the loop and matches any stream.
  bool match = true;
  while (*spec) {
    const char ch = *spec;
    // A digit here starts the trailing index: for "v:1" the walk stops at "1" with the verdict on
    // "v" alone.
    if (ch >= '0' && ch <= '9') {
      if (index_text) *index_text = spec;
      return match;
    }
    if (ch == 'v' || ch == 'a' || ch == 's' || ch == 'd' || ch == 't' || ch == 'V') {
      StreamMediaType type = STREAM_MEDIA_VIDEO;
      bool no_pictures = false;
      switch (ch) {
        case 'v': type = STREAM_MEDIA_VIDEO; break;
        case 'a': type = STREAM_MEDIA_AUDIO; break;
        case 's': type = STREAM_MEDIA_SUBTITLE; break;
        case 'd': type = STREAM_MEDIA_DATA; break;
        case 't': type = STREAM_MEDIA_ATTACHMENT; break;
        default: type = STREAM_MEDIA_VIDEO; no_pictures = true; break;
      }
      spec++;
      if (*spec && *spec++ != ':') return AVERR_INVAL;  // another element must follow
      if (st->media_type != type) match = false;
      if (no_pictures && (st->disposition & STREAM_DISPOSITION_ATTACHED_PIC)) match = false;
    } else if (ch == 'p' && spec[1] == ':') {
      spec += 2;
      const char *end;
      const int64_t id = read_integer(spec, &end);
      if (end == spec || (*end && *end != ':')) return AVERR_INVAL;
      spec = *end ? end + 1 : end;
      bool found = false;
      if (match) {
        // Among programs that share the id, the first that contains the stream wins; its stream
        // list later bounds the index count.
        for (int i = 0; i < c->nb_programs && !found; i++) {
          const ProgramFacts *p = &c->programs[i];
          if (p->id != id || !stream_in_program(p, st->index)) continue;
          found = true;
          if (program) *program = p;
        }
      }
      if (!found) match = false;
    } else if (ch == '#' || (ch == 'i' && spec[1] == ':')) {
      spec += ch == '#' ? 1 : 2;
      const char *end;
      const int64_t id = read_integer(spec, &end);
      if (end == spec || *end) return AVERR_INVAL;  // must be the last element
      return match && id == st->id;
    } else if (ch == 'm' && spec[1] == ':') {
      spec += 2;
      const char *colon = std::strchr(spec, ':');
      // The value runs to the end of the text, further colons included: "m:title:a:b" asks for a
      // title equal to "a:b". Without a second colon the key's presence is enough.
      const size_t key_len = colon ? static_cast<size_t>(colon - spec) : std::strlen(spec);
      if (!match) return 0;
      char *key = mem_strndup(spec, key_len);
      if (!key) return AVERR_NOMEM;
      const AVStrDictEntry *tag = strdict_get(st->metadata, key, nullptr, 0);
      mem_free(key);
      return tag && (!colon || std::strcmp(tag->value, colon + 1) == 0);
    } else if (ch == 'u' && spec[1] == '\0') {
      return match && stream_params_usable(st);
    } else {
      return AVERR_INVAL;
    }
  }
  return match;
}

int invalid(const ContainerFacts *c, const char *spec, int ret) {
  if (ret == AVERR_INVAL) log_message(c->log_ctx, LOG_ERROR, "Invalid stream specifier: %s.\n", spec);
  return ret;
}

// Writes from the start of buf, whatever it held. The first flag that fits selects the member of u
// to read, so flags must describe how the value was stored. size must be at least 1.
void append_value(char *buf, size_t size, const StreamOptValue *v, uint32_t flags) {
  if (flags & CMDF_STRING)
    std::snprintf(buf, size, "%s", v->u.str ? v->u.str : "");
  else if (flags & (CMDF_INT | CMDF_BOOL))
    std::snprintf(buf, size, "%i", v->u.i);
  else if (flags & CMDF_INT64)
    std::snprintf(buf, size, "%" PRId64, v->u.i64);
  else if (flags & CMDF_FLOAT)
    std::snprintf(buf, size, "%f", static_cast<double>(v->u.f));
  else if (flags & CMDF_DOUBLE)
    std::snprintf(buf, size, "%lf", v->u.dbl);
  else
    buf[0] = '\0';
}

// Looks the name up with the address of a class pointer in place of an object, so that no codec
// context is needed. A null class has no options.
bool class_has_option(const AVClass *cls, const char *name, uint32_t flags) {
  if (!cls) return false;
  const AVClass *fake = cls;
  return option_find(&fake, name, nullptr, flags, SEARCH_CLASS_ONLY) != nullptr;
}

}  // namespace

// Zero counts as unset for rate, channels, width, height and codec id, while format is unset below
// 0. Types other than audio, video and unknown need just a codec id.
bool stream_params_usable(const StreamFacts *st) noexcept {
  bool usable;
  switch (st->media_type) {
    case STREAM_MEDIA_AUDIO:
      if (st->format < 0) return false;
      usable = st->sample_rate && st->channels;
      break;
    case STREAM_MEDIA_VIDEO:
      if (st->format < 0) return false;
      usable = st->width && st->height;
      break;
    case STREAM_MEDIA_UNKNOWN:
      usable = false;
      break;
    default:
      usable = true;
      break;
  }
  return usable && st->codec_id != 0;
}

int stream_spec_match(const ContainerFacts *c, const StreamFacts *st, const char *spec) noexcept {
  const char *index_text = nullptr;
  const ProgramFacts *program = nullptr;
  int ret = match_elements(c, st, spec, &index_text, &program);
  if (ret < 0) return invalid(c, spec, ret);
  if (!index_text) return ret;

  const char *end;
  int64_t index = read_integer(index_text, &end);
  if (*end) return invalid(c, spec, AVERR_INVAL);  // nothing may follow the index
  if (index_text == spec) return index == st->index;

  // The index counts the streams that the elements before it match, within
  // the program found, else within the whole container.
  const int count = program ? program->nb_stream_indexes : c->nb_streams;
  // With streams video, audio, audio and "a:1", index is 1 at stream 1 and drops to 0, so stream 2
  // is the one selected. It then becomes -1, which ends the loop. Candidates that do not match
  // leave it unchanged.
  for (int i = 0; i < count && index >= 0; i++) {
    const int pos = program ? program->stream_indexes[i] : i;
    // Program lists hold container positions; one outside the streams array is skipped rather than
    // read.
    if (pos < 0 || pos >= c->nb_streams) continue;
    const StreamFacts *candidate = &c->streams[pos];
    ret = match_elements(c, candidate, spec, nullptr, nullptr);
    if (ret < 0) return invalid(c, spec, ret);
    if (ret > 0 && index-- == 0 && candidate->index == st->index) return 1;
  }
  return 0;
}

int stream_spec_check(const ContainerFacts *c, const StreamFacts *st, const char *spec) noexcept {
  const int ret = stream_spec_match(c, st, spec);
  if (ret < 0) log_message(c->log_ctx, LOG_ERROR, "Invalid stream specifier: %s.\n", spec);
  return ret;
}

const StreamOptValue *per_stream_lookup(const StreamOptList *list, const char *option_name,
                                        const ContainerFacts *c, const StreamFacts *st) noexcept {
  const StreamOptValue *found = nullptr;
  int matches = 0;
  // Goes on after a match, so that the last one wins and a bad specifier later in the list still
  // ends the run.
  for (int i = 0; i < list->count; i++) {
    const int ret = stream_spec_check(c, st, list->values[i].specifier);
    if (ret < 0) cmd_exit(1);
    if (ret > 0) {
      found = &list->values[i];
      matches++;
    }
  }
  if (matches > 1) {
    const char *single[] = {option_name, nullptr};
    const char *const *names = option_family_names(option_name);
    if (!names) names = single;
    char namestr[128] = "";
    size_t used = 0;
    for (int i = 0; names[i] && used < sizeof namestr; i++) {
      // Names x, y and z become "-x, -y or -z". names[i + 2] is read once names[i + 1] is known
      // not to be the terminator.
      const char *sep = !names[i + 1] ? "" : names[i + 2] ? ", " : " or ";
      const int n = std::snprintf(namestr + used, sizeof namestr - used, "-%s%s", names[i], sep);
      if (n < 0) break;
      // snprintf returns the length it wanted, so after truncation used reaches the buffer size
      // and the loop stops.
      used += static_cast<size_t>(n);
    }
    const CmdOption *row = cmd_find_option(vidrax_options, option_name);
    char value[256];
    append_value(value, sizeof value, found, row ? row->flags : CMDF_STRING);
    const char *spec = found->specifier ? found->specifier : "";
    log_message(nullptr, LOG_WARNING,
                "Multiple %s options specified for stream %d, only the last option '-%s%s%s %s' will be used.\n",
                namestr, st->index, names[0], spec[0] ? ":" : "", spec, value);
  }
  return found;
}

int codec_opts_for_stream(const AVStrDict *set, int codec_id, const ContainerFacts *c, const StreamFacts *st,
                          const CodecOptScope *codec, AVStrDict **out) noexcept {
  *out = nullptr;
  CodecOptScope default_scope{};
  if (!codec && default_codec_scope(codec_id, c->is_output, &default_scope)) codec = &default_scope;

  uint32_t flags = c->is_output ? OPTF_ENCODING : OPTF_DECODING;
  char prefix = 0;
  switch (st->media_type) {
    case STREAM_MEDIA_VIDEO: prefix = 'v'; flags |= OPTF_VIDEO; break;
    case STREAM_MEDIA_AUDIO: prefix = 'a'; flags |= OPTF_AUDIO; break;
    case STREAM_MEDIA_SUBTITLE: prefix = 's'; flags |= OPTF_SUBTITLE; break;
    default: break;
  }
  const AVClass *codec_class = cmd_layer_class(CMD_CLASS_CODEC);

  for (const AVStrDictEntry *e = strdict_next(set, nullptr); e; e = strdict_next(set, e)) {
    // Splits at the first colon: "b:v:1" gives the key "b" and the specifier "v:1". A key without
    // a colon applies to any stream.
    const char *colon = std::strchr(e->key, ':');
    char *key = colon ? mem_strndup(e->key, static_cast<size_t>(colon - e->key)) : mem_strdup(e->key);
    if (!key) {
      strdict_free(out);
      return AVERR_NOMEM;
    }
    if (colon) {
      const int ret = stream_spec_check(c, st, colon + 1);
      if (ret < 0) cmd_exit(1);
      if (ret == 0) {
        mem_free(key);
        continue;
      }
    }
    int ret = 0;
    // The whole key is tried first, so an option whose own name starts with the prefix letter
    // keeps it. With no codec known, keys pass unchanged; otherwise an audio stream turns "ab"
    // into "b" if just the latter is a codec option. A key that fits neither test is left out
    // without an error.
    if (class_has_option(codec_class, key, flags) || !codec || class_has_option(codec->priv_class, key, flags))
      ret = strdict_set(out, key, e->value, 0);
    else if (prefix && key[0] == prefix && class_has_option(codec_class, key + 1, flags))
      ret = strdict_set(out, key + 1, e->value, 0);
    mem_free(key);
    if (ret < 0) {
      strdict_free(out);
      return ret;
    }
  }
  return 0;
}

int probe_opts_for_streams(const ContainerFacts *c, const AVStrDict *codec_options, AVStrDict ***out) noexcept {
  *out = nullptr;
  if (!c->nb_streams) return 0;
  // Zeroed, so that after a failure halfway the entries not yet filled are null when
  // probe_opts_free walks the full count.
  AVStrDict **sets = static_cast<AVStrDict **>(mem_alloc_array_zeroed(static_cast<size_t>(c->nb_streams), sizeof *sets));
  if (!sets) return AVERR_NOMEM;
  for (int i = 0; i < c->nb_streams; i++) {
    const int ret = codec_opts_for_stream(codec_options, c->streams[i].codec_id, c, &c->streams[i], nullptr, &sets[i]);
    if (ret < 0) {
      probe_opts_free(&sets, c->nb_streams);
      return ret;
    }
  }
  *out = sets;
  return 0;
}

// count must be the number of streams the array was made for, as the array does not carry its
// length. A null array, which a container without streams yields, is left alone.
void probe_opts_free(AVStrDict ***sets, int count) noexcept {
  if (!*sets) return;
  for (int i = 0; i < count; i++) strdict_free(&(*sets)[i]);
  mem_free_and_null(sets);
}

// Copies plain values, but metadata still points to the stream's own dictionary, so the facts must
// not be used after that is gone. discard_all is not written and keeps what the caller put there.
void stream_facts_fill(StreamFacts *facts, const AVStream *st) noexcept {
  const AVCodecParams *par = st->params;
  facts->index = st->stream_index;
  facts->media_type = static_cast<StreamMediaType>(par->kind);
  facts->codec_id = par->codec_id;
  facts->format = par->format;
  facts->width = par->width;
  facts->height = par->height;
  facts->sample_rate = par->sample_rate;
  facts->channels = par->ch_layout.count;
  facts->id = st->stream_id;
  facts->disposition = st->disposition;
  facts->metadata = st->metadata;
  facts->time_base = st->time_base;
}

// No codec layer default is consulted yet.
bool default_codec_scope(int, bool, CodecOptScope *) noexcept { return false; }
