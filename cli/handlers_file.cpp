// Handlers of the per-file option rows.
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cli/exit.h"
#include "cli/file_options.h"
#include "cli/opt_handlers.h"
#include "cli/option_table.h"
#include "cli/run_context.h"
#include "cli/stream_spec.h"
#include "util/dict.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/strutil.h"

namespace {

// Applies options that belong to one input or output file. Many handlers only rewrite an old or
// short key and parse it again through the option table, or store the value in the codec options
// of the file's group; others append to arrays in FileOptions. The -target and preset handlers
// expand one argument into many settings, and what they route lands first in the shared pending
// sets, which must then be merged into this file's group. Errors come back as negative codes,
// except where a handler logs a fatal message and exits.
CmdGroup *group_of(FileOptions *fo) {
  FATAL_ASSERT(fo && fo->group);
  return fo->group;
}

// Sends a rewritten option back through the same table, so an alias gets the same parsing and
// storage as the option it stands for.
int parse_as(FileOptions *fo, const char *key, const char *arg) { return cmd_parse_one(fo, key, arg, vidrax_options); }

int set_codec_option(FileOptions *fo, const char *key, const char *value) {
  return strdict_set(&group_of(fo)->sets.codec_opts, key, value, 0);
}

// "-vsomething:x" style keys: "something:x" followed by ':' and the letter.
int alias_with_letter(FileOptions *fo, const char *key, const char *arg) {
  // The first letter moves to the end behind a colon: "vtag" becomes "tag:v". That is one
  // character more than the key, plus the terminator, hence n + 2.
  const size_t n = std::strlen(key);
  char *alias = static_cast<char *>(mem_alloc(n + 2));
  if (!alias) return AVERR_NOMEM;
  std::snprintf(alias, n + 2, "%s:%c", key + 1, key[0]);
  const int ret = parse_as(fo, alias, arg);
  mem_free(alias);
  return ret;
}

// Adds the routed options to this file's group, so that nothing stays
// pending for the next file.
int route_into_group(FileOptions *fo, const char *key, const char *value, int dict_flags) {
  // The merge runs even when routing failed, so that the pending sets are emptied in both cases;
  // the routing error is the one reported first.
  int ret = cmd_route_avoption(key, value);
  const int merged = cmd_option_sets_merge(&group_of(fo)->sets, cmd_pending_sets(), dict_flags);
  return ret < 0 ? ret : merged;
}

// Pending options from -target keep what the user set in the group.
void route_for_target(const char *key, const char *value) { (void)cmd_route_avoption(key, value); }

// ---- presets ----

constexpr size_t kPresetLineSize = 1000;

// With is_path the name is opened as it stands. Otherwise it is looked up in up to three
// directories, and the first file that opens wins. On success *path is an allocated copy of the
// name used, which the caller frees; on failure it stays null.
FILE *open_preset(const char *name, bool is_path, const char *codec_name, char **path) {
  *path = nullptr;
  auto try_open = [&](const char *candidate) -> FILE * {
    FILE *f = std::fopen(candidate, "r");
    // The caller needs the path for its messages, so a file whose name cannot be copied is closed
    // again and counts as not opened.
    if (f) *path = mem_strdup(candidate);
    if (f && !*path) {
      std::fclose(f);
      return nullptr;
    }
    return f;
  };
  if (is_path) return try_open(name);

  const char *home = std::getenv("HOME");
  const char *bases[3] = {std::getenv("VIDRAX_DATADIR"), home, VIDRAX_BUILD_DATADIR};
  for (int i = 0; i < 3; i++) {
    // The two environment variables may be unset; such a directory is skipped. Only the home
    // directory gets the "/.vidrax" part.
    if (!bases[i]) continue;
    const char *sub = i == 1 ? "/.vidrax" : "";
    // Paths are built at full length: a cut path could name another file.
    const size_t base_len = std::strlen(bases[i]) + std::strlen(sub) + std::strlen(name) + 16 +
                            (codec_name ? std::strlen(codec_name) : 0);
    // The 16 spare bytes cover what the longer format adds: "/", "-", ".vxpreset" and the
    // terminator, 12 in all. One buffer therefore serves both names tried below.
    char *candidate = static_cast<char *>(mem_alloc(base_len));
    if (!candidate) return nullptr;
    std::snprintf(candidate, base_len, "%s%s/%s.vxpreset", bases[i], sub, name);
    FILE *f = try_open(candidate);
    // The plain name comes first within each directory: for preset "fast" and codec "libx264",
    // "fast.vxpreset" is tried before "libx264-fast.vxpreset", and both before the next directory.
    if (!f && codec_name) {
      std::snprintf(candidate, base_len, "%s%s/%s-%s.vxpreset", bases[i], sub, codec_name, name);
      f = try_open(candidate);
    }
    mem_free(candidate);
    if (f) return f;
  }
  return nullptr;
}

// Reads one line of at most kPresetLineSize - 1 characters; false at the end.
// *overlong is set when the line does not fit (it must not be cut into two).
bool read_preset_line(FILE *f, char *line, bool *overlong) {
  *overlong = false;
  if (!std::fgets(line, kPresetLineSize, f)) return false;
  const size_t len = std::strlen(line);
  // A full buffer without a newline is either a cut line or a last line that just fits. Reading
  // one more character tells them apart: at the end of the file nothing was cut.
  if (len == kPresetLineSize - 1 && line[len - 1] != '\n') {
    const int next = std::getc(f);
    if (next != EOF) {
      *overlong = true;
      // Skip the rest of the line.
      int c = next;
      while (c != EOF && c != '\n') c = std::getc(f);
    }
  }
  return true;
}

}  // namespace

int handle_map(FileOptions *fo, const char *, const char *arg) noexcept {
  // Resolved against the input streams when the output is opened.
  char *copy = mem_strdup(arg);
  if (!copy) return AVERR_NOMEM;
  // The copy is made before the array grows, so a failed copy leaves no empty entry behind. The
  // count is passed by address and includes the new entry afterwards, hence the - 1 below.
  fo->stream_maps = static_cast<char **>(
      cmd_grow_array(fo->stream_maps, sizeof *fo->stream_maps, &fo->nb_stream_maps, fo->nb_stream_maps + 1));
  fo->stream_maps[fo->nb_stream_maps - 1] = copy;
  return 0;
}

// Adds one channel map entry, trying the muted form first and then "file.stream.channel" with an
// optional output part. The indexes are checked from the outside in, because each one is used to
// look up the facts that the next is checked against.
int handle_map_channel(FileOptions *fo, const char *key, const char *arg) noexcept {
  log_message(nullptr, LOG_WARNING,
              "The -%s option is deprecated and will be removed. It can be replaced by the 'pan' filter, or in some "
              "cases by combinations of 'channelsplit', 'channelmap', 'amerge' filters.\n",
              key);
  fo->channel_maps = static_cast<ChannelMapEntry *>(
      cmd_grow_array(fo->channel_maps, sizeof *fo->channel_maps, &fo->nb_channel_maps, fo->nb_channel_maps + 1));
  ChannelMapEntry *m = &fo->channel_maps[fo->nb_channel_maps - 1];

  // A muted channel: "-1" or "-1:OF.OS".
  int n = std::sscanf(arg, "%d:%d.%d", &m->channel_index, &m->out_file_index, &m->out_stream_index);
  // For "0.1.2" the first scan stops at the dot with n = 1 and channel 0, so the test for -1 is
  // what keeps ordinary maps out of this branch. "-1:0" gives n = 2 and ends as a syntax error
  // below.
  if ((n == 1 || n == 3) && m->channel_index == -1) {
    m->file_index = m->stream_index = -1;
    if (n == 1) m->out_file_index = m->out_stream_index = -1;
    return 0;
  }

  n = std::sscanf(arg, "%d.%d.%d:%d.%d", &m->file_index, &m->stream_index, &m->channel_index, &m->out_file_index,
                  &m->out_stream_index);
  // "0.1.2" yields three numbers and "0.1.2:0.3" five; four would mean an output file without its
  // stream, which is refused.
  if (n != 3 && n != 5) {
    log_message(nullptr, LOG_FATAL,
                "Syntax error, mapchan usage: [file.stream.channel|-1][:syncfile:syncstream]\n");
    cmd_exit(1);
  }
  // Both output indexes become -1 when no output was named, as in the muted form.
  if (n != 5) m->out_file_index = m->out_stream_index = -1;

  // This must come before the facts are fetched, since the index is used for that lookup.
  if (m->file_index < 0 || m->file_index >= opened_input_count()) {
    log_message(nullptr, LOG_FATAL, "mapchan: invalid input file index: %d\n", m->file_index);
    cmd_exit(1);
  }
  const ContainerFacts *input = opened_input_facts(m->file_index);
  if (m->stream_index < 0 || m->stream_index >= input->nb_streams) {
    log_message(nullptr, LOG_FATAL, "mapchan: invalid input file stream index #%d.%d\n", m->file_index,
                m->stream_index);
    cmd_exit(1);
  }
  const StreamFacts *st = &input->streams[m->stream_index];
  if (st->media_type != STREAM_MEDIA_AUDIO) {
    log_message(nullptr, LOG_FATAL, "mapchan: stream #%d.%d is not an audio stream.\n", m->file_index,
                m->stream_index);
    cmd_exit(1);
  }
  // The scans stop before a trailing "?", so it is searched for in the whole argument.
  const bool allow_unused = std::strchr(arg, '?') != nullptr;
  // Only a bad channel or a discarded stream can be excused by "?"; a bad file or stream index, or
  // a stream that is not audio, has already ended the program. An excused entry stays in the array
  // with its indexes unchanged.
  if (m->channel_index < 0 || m->channel_index >= st->channels || st->discard_all) {
    if (allow_unused) {
      log_message(nullptr, LOG_VERBOSE, "mapchan: invalid audio channel #%d.%d.%d\n", m->file_index,
                  m->stream_index, m->channel_index);
    } else {
      log_message(nullptr, LOG_FATAL,
                  "mapchan: invalid audio channel #%d.%d.%d\nTo ignore this, add a trailing '?' to the "
                  "map_channel.\n",
                  m->file_index, m->stream_index, m->channel_index);
      cmd_exit(1);
    }
  }
  return 0;
}

int handle_timestamp(FileOptions *fo, const char *key, const char *arg) noexcept {
  const int64_t us = cmd_parse_time(key, arg, false);
  // The fraction of a second is dropped and the rest is written as UTC: 1500000 µs becomes second
  // 1, that is 1970-01-01T00:00:01.
  const time_t seconds = static_cast<time_t>(us / 1000000);
  struct tm tm;
  char text[128];
  if (!gmtime_r(&seconds, &tm) || !std::strftime(text, sizeof text, "creation_time=%Y-%m-%dT%H:%M:%S%z", &tm))
    return -1;
  const int ret = parse_as(fo, "metadata", text);
  if (ret < 0) return ret;
  log_message(nullptr, LOG_WARNING, "%s is deprecated, set the 'creation_time' metadata tag instead.\n", key);
  return 0;
}

int handle_itsoffset(FileOptions *fo, const char *key, const char *arg) noexcept {
  // The offset is added to every timestamp of the input: beyond half the
  // 64-bit range that sum could overflow.
  constexpr int64_t kMaxOffset = INT64_MAX / 2;
  const int64_t us = cmd_parse_time(key, arg, true);
  if (us > kMaxOffset || us < -kMaxOffset) {
    cmd_log_bad_time(key, arg, true);
    cmd_exit(1);
  }
  fo->input_ts_offset = us;
  return 0;
}

// A bare "qscale" is taken as video, with a warning; a key with a specifier keeps it.
int handle_qscale(FileOptions *fo, const char *key, const char *arg) noexcept {
  if (std::strcmp(key, "qscale") == 0) {
    log_message(nullptr, LOG_WARNING, "Please use -q:a or -q:v, -qscale is ambiguous\n");
    return parse_as(fo, "q:v", arg);
  }
  // "qscale:spec" becomes "q:spec".
  const size_t n = std::strlen(key);
  // The new key is five characters shorter than the old one, so n bytes hold it with its
  // terminator: "qscale:v" has 8 characters and "q:v" needs 4 bytes.
  char *alias = static_cast<char *>(mem_alloc(n));
  if (!alias) return AVERR_NOMEM;
  std::snprintf(alias, n, "q%s", key + 6);
  const int ret = parse_as(fo, alias, arg);
  mem_free(alias);
  return ret;
}

// Unlike -qscale, this goes straight into the group's codec options instead of through the option
// table. A key that already has a specifier is stored unchanged.
int handle_profile(FileOptions *fo, const char *key, const char *arg) noexcept {
  if (std::strcmp(key, "profile") == 0) {
    log_message(nullptr, LOG_WARNING, "Please use -profile:a or -profile:v, -profile is ambiguous\n");
    return set_codec_option(fo, "profile:v", arg);
  }
  return set_codec_option(fo, key, arg);
}

int handle_bitrate(FileOptions *fo, const char *key, const char *arg) noexcept {
  // The old audio name is unambiguous, so it is translated without a warning; a bare "b" gets one
  // and is taken as video.
  if (std::strcmp(key, "ab") == 0) return set_codec_option(fo, "b:a", arg);
  if (std::strcmp(key, "b") == 0) {
    log_message(nullptr, LOG_WARNING, "Please use -b:a or -b:v, -b is ambiguous\n");
    return set_codec_option(fo, "b:v", arg);
  }
  return set_codec_option(fo, key, arg);
}

int handle_attach(FileOptions *fo, const char *, const char *arg) noexcept {
  char *copy = mem_strdup(arg);
  if (!copy) return AVERR_NOMEM;
  fo->attachments = static_cast<char **>(
      cmd_grow_array(fo->attachments, sizeof *fo->attachments, &fo->nb_attachments, fo->nb_attachments + 1));
  fo->attachments[fo->nb_attachments - 1] = copy;
  return 0;
}

int handle_timecode(FileOptions *fo, const char *, const char *arg) noexcept {
  // sizeof counts the terminator of the literal, so no extra byte is added: an 11-character
  // timecode needs 11 + 10 = 21.
  const size_t n = std::strlen(arg) + sizeof "timecode=";
  char *text = static_cast<char *>(mem_alloc(n));
  if (!text) return AVERR_NOMEM;
  std::snprintf(text, n, "timecode=%s", arg);
  int ret = parse_as(fo, "metadata:g", text);
  mem_free(text);
  // The timecode is stored twice, as global metadata and as a codec option; the second is set only
  // if the first was accepted.
  if (ret >= 0) ret = set_codec_option(fo, "gop_timecode", arg);
  return ret;
}

int handle_streamid(FileOptions *fo, const char *key, const char *arg) noexcept {
  // Sixteen bytes hold the longest pair in range written without leading zeros: "1023:2147483647"
  // is 15 characters plus the terminator.
  char index_text[16];
  std::snprintf(index_text, sizeof index_text, "%s", arg);
  char *colon = std::strchr(index_text, ':');
  if (!colon) {
    log_message(nullptr, LOG_FATAL, "Invalid value '%s' for option '%s', required syntax is 'index:value'\n", arg,
                key);
    cmd_exit(1);
  }
  *colon++ = '\0';
  // The index is also the position in the array, so the limit of 1023 bounds how far one option
  // can make it grow. "3:257" asks for four entries and stores 257 at position 3.
  const int index = static_cast<int>(cmd_parse_number(key, index_text, CMDF_INT, 0, 1023));
  const int value = static_cast<int>(cmd_parse_number(key, colon, CMDF_INT, 0, INT_MAX));
  fo->streamid_map =
      static_cast<int *>(cmd_grow_array(fo->streamid_map, sizeof *fo->streamid_map, &fo->nb_streamid_map, index + 1));
  fo->streamid_map[index] = value;
  return 0;
}

// This and the short handlers below ignore the key they are given and name the media type in the
// new one. The preset reader relies on that when it calls the codec handlers with its own key
// names.
int handle_video_codec(FileOptions *fo, const char *, const char *arg) noexcept { return parse_as(fo, "codec:v", arg); }
int handle_audio_codec(FileOptions *fo, const char *, const char *arg) noexcept { return parse_as(fo, "codec:a", arg); }
int handle_subtitle_codec(FileOptions *fo, const char *, const char *arg) noexcept {
  return parse_as(fo, "codec:s", arg);
}
int handle_data_codec(FileOptions *fo, const char *, const char *arg) noexcept { return parse_as(fo, "codec:d", arg); }
int handle_video_frames(FileOptions *fo, const char *, const char *arg) noexcept {
  return parse_as(fo, "frames:v", arg);
}
int handle_audio_frames(FileOptions *fo, const char *, const char *arg) noexcept {
  return parse_as(fo, "frames:a", arg);
}
int handle_data_frames(FileOptions *fo, const char *, const char *arg) noexcept {
  return parse_as(fo, "frames:d", arg);
}
int handle_video_filters(FileOptions *fo, const char *, const char *arg) noexcept {
  return parse_as(fo, "filter:v", arg);
}
int handle_audio_filters(FileOptions *fo, const char *, const char *arg) noexcept {
  return parse_as(fo, "filter:a", arg);
}
int handle_audio_qscale(FileOptions *fo, const char *, const char *arg) noexcept { return parse_as(fo, "q:a", arg); }
int handle_old_to_new(FileOptions *fo, const char *key, const char *arg) noexcept {
  return alias_with_letter(fo, key, arg);
}

// Returns 0 for PAL, 1 for NTSC and -1 when no opened input tells. Inputs and their streams are
// searched in order, and the first video stream with a known rate decides.
int target_guess_norm() noexcept {
  for (int f = 0; f < opened_input_count(); f++) {
    const ContainerFacts *input = opened_input_facts(f);
    for (int i = 0; i < input->nb_streams; i++) {
      const StreamFacts *st = &input->streams[i];
      // A time base without a positive numerator cannot be divided by.
      if (st->media_type != STREAM_MEDIA_VIDEO || st->time_base.numerator <= 0) continue;
      // The rate is taken in thousandths and rounded down, in 64 bits so that the product cannot
      // overflow: 1001/30000 gives 29970, 1001/24000 gives 23976 and 1/25 gives 25000. A time base
      // such as 1/90000 matches none of them.
      const int64_t rate = static_cast<int64_t>(st->time_base.denominator) * 1000 / st->time_base.numerator;
      if (rate == 25000) return 0;
      if (rate == 29970 || rate == 23976) return 1;
    }
  }
  return -1;
}

int handle_target(FileOptions *fo, const char *, const char *arg) noexcept {
  enum { PAL, NTSC, FILM, UNKNOWN } norm = UNKNOWN;
  // Indexed by norm, so the order must follow the enum. UNKNOWN has no entry; the program exits
  // before the table is read with it.
  static const char *const kFrameRates[] = {"25", "30000/1001", "24000/1001"};
  if (std::strncmp(arg, "pal-", 4) == 0) {
    norm = PAL;
    arg += 4;
  } else if (std::strncmp(arg, "ntsc-", 5) == 0) {
    norm = NTSC;
    arg += 5;
  } else if (std::strncmp(arg, "film-", 5) == 0) {
    norm = FILM;
    arg += 5;
  } else {
    // The guess runs only without a prefix and cannot yield FILM: an input at 23.976 is treated as
    // NTSC, so film has to be asked for with "film-".
    const int guess = target_guess_norm();
    if (guess >= 0) {
      norm = guess == 0 ? PAL : NTSC;
      log_message(nullptr, LOG_INFO, "Assuming %s for target.\n", norm == PAL ? "PAL" : "NTSC");
    }
  }
  if (norm == UNKNOWN) {
    log_message(nullptr, LOG_FATAL, "Could not determine norm (PAL/NTSC/NTSC-Film) for target.\n");
    log_message(nullptr, LOG_FATAL, "Please prefix target with \"pal-\", \"ntsc-\" or \"film-\",\n");
    log_message(nullptr, LOG_FATAL, "or set a framerate with \"-r xxx\".\n");
    cmd_exit(1);
  }
  // Film shares every NTSC setting below except the frame rate.
  const bool pal = norm == PAL;
  const char *rate = kFrameRates[norm];
  int ret = 0;
  auto opt = [&](const char *key, const char *value) {
    // The first failure sticks: later calls do nothing, and the error is returned once the chain
    // of targets is done.
    if (ret >= 0) ret = parse_as(fo, key, value);
  };

  if (std::strcmp(arg, "vcd") == 0) {
    opt("codec:v", "mpeg1video");
    opt("codec:a", "mp2");
    opt("f", "vcd");
    opt("s", pal ? "352x288" : "352x240");
    opt("r", rate);
    route_for_target("g", pal ? "15" : "18");
    // Equal target, maximum and minimum rates hold the video at a constant rate; the SVCD and DVD
    // targets set the minimum to 0 instead.
    route_for_target("b:v", "1150000");
    route_for_target("maxrate:v", "1150000");
    route_for_target("minrate:v", "1150000");
    route_for_target("bufsize:v", "327680");
    opt("b:a", "224000");
    opt("ar", "44100");
    opt("ac", "2");
    route_for_target("packetsize", "2324");
    route_for_target("muxrate", "1411200");
    // The first packs carry padding: data starts 3 * 1200 after SCR 36000.
    fo->mux_preload = (36000 + 3 * 1200) / 90000.0f;
  } else if (std::strcmp(arg, "svcd") == 0) {
    opt("codec:v", "mpeg2video");
    opt("codec:a", "mp2");
    opt("f", "svcd");
    opt("s", pal ? "480x576" : "480x480");
    opt("r", rate);
    opt("pix_fmt", "yuv420p");
    route_for_target("g", pal ? "15" : "18");
    route_for_target("b:v", "2040000");
    route_for_target("maxrate:v", "2516000");
    route_for_target("minrate:v", "0");
    route_for_target("bufsize:v", "1835008");
    route_for_target("scan_offset", "1");
    route_for_target("b:a", "224000");
    opt("ar", "44100");
    route_for_target("packetsize", "2324");
  } else if (std::strcmp(arg, "dvd") == 0) {
    opt("codec:v", "mpeg2video");
    opt("codec:a", "ac3");
    opt("f", "dvd");
    opt("s", pal ? "720x576" : "720x480");
    opt("r", rate);
    opt("pix_fmt", "yuv420p");
    route_for_target("g", pal ? "15" : "18");
    route_for_target("b:v", "6000000");
    route_for_target("maxrate:v", "9000000");
    route_for_target("minrate:v", "0");
    route_for_target("bufsize:v", "1835008");
    route_for_target("packetsize", "2048");
    route_for_target("muxrate", "10080000");
    route_for_target("b:a", "448000");
    opt("ar", "48000");
  } else if (std::strncmp(arg, "dv", 2) == 0) {
    // Any name that starts with "dv" ends up here, so the exact test for "dvd" has to stay ahead
    // of this one.
    opt("f", "dv");
    opt("s", pal ? "720x576" : "720x480");
    // The 50 variant uses 4:2:2 for both norms; otherwise PAL takes 4:2:0 and the others 4:1:1.
    opt("pix_fmt", std::strncmp(arg, "dv50", 4) == 0 ? "yuv422p" : pal ? "yuv420p" : "yuv411p");
    opt("r", rate);
    opt("ar", "48000");
    opt("ac", "2");
  } else {
    log_message(nullptr, LOG_ERROR, "Unknown target: %s\n", arg);
    return AVERR_INVAL;
  }
  if (ret < 0) return ret;
  // The routed options belong to this file only: move them in, keeping what
  // the user gave before -target.
  return cmd_option_sets_merge(&group_of(fo)->sets, cmd_pending_sets(), DICT_KEEP_EXISTING);
}

int handle_preset(FileOptions *fo, const char *key, const char *arg) noexcept {
  // The codec of the last -c whose specifier is exactly this key's letter.
  const char letter[2] = {key[0], '\0'};
  const char *codec_name = nullptr;
  // There is no break, so a later match replaces an earlier one. Only codec options already stored
  // in the record are seen, which makes their place before the preset option matter.
  for (int i = 0; i < fo->codec_names.count; i++)
    if (std::strcmp(fo->codec_names.values[i].specifier, letter) == 0) codec_name = fo->codec_names.values[i].u.str;

  char *path = nullptr;
  // A key starting with "f" gives a file path; with other keys the argument is a preset name to
  // search for.
  FILE *f = open_preset(arg, key[0] == 'f', codec_name, &path);
  if (!f) {
    if (std::strncmp(arg, "libx264-lossless", std::strlen("libx264-lossless")) == 0)
      log_message(nullptr, LOG_FATAL, "Please use -preset <speed> -qp 0\n");
    else
      log_message(nullptr, LOG_FATAL, "File for preset '%s' not found\n", arg);
    cmd_exit(1);
  }

  char line[kPresetLineSize], tmp[kPresetLineSize];
  bool overlong = false;
  while (read_preset_line(f, line, &overlong)) {
    // Skips blank lines and lines whose first character is "#"; a "#" further on is part of the
    // setting.
    if (std::strcspn(line, "#\n\r") == 0) continue;
    // Splitting writes into its buffer, so it works on a copy and the messages can still show the
    // line as read.
    std::memcpy(tmp, line, sizeof tmp);
    char *save = nullptr, *end = nullptr;
    char *k = split_token(tmp, "=", &save);
    // The rest is cut only at the line end, so a value may itself contain "=": "k=a=b" sets k to
    // "a=b".
    char *value = save ? split_token(save, "\r\n", &end) : nullptr;
    // A line too long for the buffer is refused as a syntax error rather than applied with a
    // shortened value.
    if (overlong || !k || !value) {
      log_message(nullptr, LOG_FATAL, "%s: Invalid syntax: '%s'\n", path, line);
      std::fclose(f);
      cmd_exit(1);
    }
    log_message(nullptr, LOG_DEBUG, "vxpreset[%s]: set '%s' = '%s'\n", path, k, value);
    int ret;
    // The four codec keys are options of the file and go to their handlers. Other keys are routed
    // as library options and merged with no flags, whereas -target asks the merge to keep existing
    // values.
    if (std::strcmp(k, "acodec") == 0)
      ret = handle_audio_codec(fo, k, value);
    else if (std::strcmp(k, "vcodec") == 0)
      ret = handle_video_codec(fo, k, value);
    else if (std::strcmp(k, "scodec") == 0)
      ret = handle_subtitle_codec(fo, k, value);
    else if (std::strcmp(k, "dcodec") == 0)
      ret = handle_data_codec(fo, k, value);
    else
      ret = route_into_group(fo, k, value, 0);
    if (ret < 0) {
      log_message(nullptr, LOG_FATAL, "%s: Invalid option or argument: '%s', parsed as '%s' = '%s'\n", path, line,
                  k, value);
      std::fclose(f);
      cmd_exit(1);
    }
  }
  std::fclose(f);
  // Freed only now because the messages inside the loop print it.
  mem_free(path);
  return 0;
}
