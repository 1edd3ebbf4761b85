// Handlers of the global option rows.
#include <sys/resource.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cli/exit.h"
#include "cli/opt_handlers.h"
#include "cli/report.h"
#include "cli/settings.h"
#include "cli/url_text.h"
#include "util/class.h"
#include "util/cpu.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/option.h"
#include "util/strutil.h"

namespace {

struct LogLevelName {
  const char *name;
  int level;
};

// One table serves both uses in handle_loglevel: the exact, case-sensitive name lookup and the
// list printed when a level is invalid, which follows this order.
const LogLevelName kLogLevels[] = {
    {"quiet", LOG_QUIET}, {"panic", LOG_PANIC},     {"fatal", LOG_FATAL}, {"error", LOG_ERROR}, {"warning", LOG_WARNING},
    {"info", LOG_INFO},   {"verbose", LOG_VERBOSE}, {"debug", LOG_DEBUG}, {"trace", LOG_TRACE},
};

// Writes *rest only on a match. handle_loglevel passes the address of its own arg and depends on
// this: after a failed test arg still points at the token, sign included, so the next test or the
// level code starts from the right place.
bool starts_with(const char *text, const char *prefix, const char **rest) {
  const size_t n = std::strlen(prefix);
  if (std::strncmp(text, prefix, n) != 0) return false;
  *rest = text + n;
  return true;
}

// Copies before freeing, so a failed allocation leaves the old value in place, and text may even
// point into the old value.
int replace_text(char **field, const char *text) {
  char *copy = mem_strdup(text);
  if (!copy) return AVERR_NOMEM;
  mem_free(*field);
  *field = copy;
  return 0;
}

// The copy is made first, so running out of memory at that point leaves list and count as they
// were. The new slot is found through *count after the call, so cmd_grow_array has to store the
// new size there.
int append_text(char ***list, int *count, const char *text) {
  char *copy = mem_strdup(text);
  if (!copy) return AVERR_NOMEM;
  *list = static_cast<char **>(cmd_grow_array(*list, sizeof **list, count, *count + 1));
  (*list)[*count - 1] = copy;
  return 0;
}

// Small classes so that -abort_on and -cpucount read their text with the
// option system's syntax (named constants, expressions, "+a-b").
struct ScratchContext {
  // Stays the first member: the option calls take an object that begins with a pointer to its
  // AVClass.
  const AVClass *cls;
  int value;
};

// Row 0 is the option that handle_abort_on evaluates by address, so it must stay first. The two
// constants belong to it through the shared unit "flags", which is what lets their names appear in
// its text. The row with a null name ends the table.
const AVOption kAbortOnOptions[] = {
    {"abort_on", nullptr, offsetof(ScratchContext, value), OPT_FLAGS, {.i64 = 0}, static_cast<double>(INT_MIN),
     static_cast<double>(INT_MAX), OPTF_ENCODING | OPTF_DECODING, "flags"},
    {"empty_output", nullptr, 0, OPT_CONST, {.i64 = ABORT_ON_EMPTY_OUTPUT}, 0, 0, OPTF_ENCODING | OPTF_DECODING, "flags"},
    {"empty_output_stream", nullptr, 0, OPT_CONST, {.i64 = ABORT_ON_EMPTY_OUTPUT_STREAM}, 0, 0,
     OPTF_ENCODING | OPTF_DECODING, "flags"},
    {nullptr, nullptr, 0, OPT_FLAGS, {.i64 = 0}, 0, 0, 0, nullptr},
};
const AVClass kAbortOnClass = {.name = "abort_on", .item_name_fn = default_item_name, .options = kAbortOnOptions};

// Row 0 is passed by address in handle_cpucount. Its range starts at -1 so that the "detect" value
// can be given as text too.
const AVOption kCpuCountOptions[] = {
    {"count", nullptr, offsetof(ScratchContext, value), OPT_INT, {.i64 = -1}, -1, static_cast<double>(INT_MAX),
     OPTF_ENCODING | OPTF_DECODING, nullptr},
    {nullptr, nullptr, 0, OPT_FLAGS, {.i64 = 0}, 0, 0, 0, nullptr},
};
const AVClass kCpuCountClass = {.name = "cpucount", .item_name_fn = default_item_name, .options = kCpuCountOptions};

}  // namespace

// Reads signed flag words, then an optional level, and applies both at the end. For
// "repeat+level+verbose", "repeat" has no sign and resets the flags to 0, "+level" adds
// LOG_FLAG_PRINT_LEVEL, and "+verbose" matches no word, so the loop stops and the rest is looked
// up as a level. An empty argument changes nothing.
int handle_loglevel(FileOptions *, const char *, const char *arg) noexcept {
  if (!arg) return AVERR_INVAL;
  int flags = log_get_flags();
  int level = log_get_level();
  int words = 0;
  // Flag words first: "repeat", "level", each maybe with '+' or '-'.
  while (*arg) {
    const char *token = arg;
    char cmd = 0;
    if (*token == '+' || *token == '-') cmd = *token++;
    // Applies to the first token only: "level" replaces the flags, while "+level" adds to the
    // current ones. A plain level such as "info" also passes here and loses the flags for a
    // moment; they are read again below once it proves to be no flag word.
    if (!words && !cmd) flags = 0;  // no prefix: absolute flags
    if (starts_with(token, "repeat", &arg)) {
      // The sense is inverted, since the flag means skipping: "-repeat" sets it and "repeat" or
      // "+repeat" clears it.
      if (cmd == '-')
        flags |= LOG_FLAG_SKIP_REPEATED;
      else
        flags &= ~LOG_FLAG_SKIP_REPEATED;
    } else if (starts_with(token, "level", &arg)) {
      if (cmd == '-')
        flags &= ~LOG_FLAG_PRINT_LEVEL;
      else
        flags |= LOG_FLAG_PRINT_LEVEL;
    } else {
      break;
    }
    words++;
  }
  // Nothing left means only flag words were given, and the level keeps its current value.
  if (*arg) {
    if (*arg == '+')
      arg++;
    else if (!words)
      flags = log_get_flags();  // a bare level keeps the flags
    bool found = false;
    for (const LogLevelName &l : kLogLevels) {
      if (std::strcmp(l.name, arg) == 0) {
        level = l.level;
        found = true;
        break;
      }
    }
    if (!found) {
      char *tail = nullptr;
      // strtoll reports overflow through errno but does not clear it on success, so an old ERANGE
      // would otherwise reject a valid number.
      errno = 0;
      const long long v = *arg ? std::strtoll(arg, &tail, 10) : 0;
      // An empty level (as in "repeat+") is no level either.
      if (!*arg || *tail || errno == ERANGE || v < INT_MIN || v > INT_MAX) {
        log_message(nullptr, LOG_FATAL, "Invalid loglevel \"%s\". Possible levels are numbers or:\n", arg);
        for (const LogLevelName &l : kLogLevels) log_message(nullptr, LOG_FATAL, "\"%s\"\n", l.name);
        cmd_exit(1);
      }
      level = static_cast<int>(v);
    }
  }
  // Both are set only after the whole text has been accepted, so a bad level is still reported
  // under the old settings.
  log_set_flags(flags);
  log_set_level(level);
  return 0;
}

int handle_report(FileOptions *, const char *, const char *) noexcept { return report_open(nullptr); }

int handle_max_alloc(FileOptions *, const char *, const char *arg) noexcept {
  // A whole decimal number; a negative one would turn into a huge size.
  char *tail = nullptr;
  errno = 0;
  const long long v = *arg ? std::strtoll(arg, &tail, 10) : -1;
  if (!*arg || *tail || errno == ERANGE || v < 0) {
    log_message(nullptr, LOG_FATAL, "Invalid max_alloc \"%s\".\n", arg);
    cmd_exit(1);
  }
  const uint64_t limit = static_cast<uint64_t>(v);
  // Matters where size_t has 32 bits: 5000000000 is then capped at 4294967295 instead of being cut
  // to its low bits.
  mem_set_max_alloc(limit > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(limit));
  return 0;
}

// The parse works on a local copy that starts from the current flags, and the result is forced
// only if the text was accepted.
int handle_cpuflags(FileOptions *, const char *, const char *arg) noexcept {
  int flags = cpu_flags();
  const int ret = cpu_flags_parse(&flags, arg);
  if (ret < 0) return ret;
  cpu_flags_force(flags);
  return 0;
}

// The number lands in count; ctx is there to give the evaluator its class. "4" forces four CPUs,
// while "-1" and "0" both reach cpu_count_force as 0.
int handle_cpucount(FileOptions *, const char *, const char *arg) noexcept {
  ScratchContext ctx{&kCpuCountClass, -1};
  int count = -1;
  const int ret = option_eval_number(&ctx, &kCpuCountOptions[0], arg, &count);
  if (ret < 0) return ret;
  cpu_count_force(count > 0 ? count : 0);  // -1 (and 0) restore detection
  return 0;
}

int handle_timelimit(FileOptions *, const char *key, const char *arg) noexcept {
  const int64_t limit = cmd_parse_int64(key, arg, 0, INT_MAX);
  struct rlimit rl;
  rl.rlim_cur = static_cast<rlim_t>(limit);
  // The hard limit is one second above the soft one, so the process first gets SIGXCPU at the soft
  // limit and is killed a second later if it is still running. The range check keeps limit at
  // INT_MAX or less, so adding 1 in 64 bits cannot overflow.
  rl.rlim_max = static_cast<rlim_t>(limit + 1);
  // A failure is printed but not returned; the run goes on without the limit.
  if (setrlimit(RLIMIT_CPU, &rl)) std::perror("setrlimit");
  return 0;
}

int handle_stats_period(FileOptions *, const char *key, const char *arg) noexcept {
  const int64_t period = cmd_parse_time(key, arg, true);
  if (period <= 0) {
    log_message(nullptr, LOG_ERROR, "stats_period %s must be positive.\n", arg);
    return AVERR_INVAL;
  }
  global_settings.stats_period = period;
  log_message(nullptr, LOG_INFO, "vidrax stats and -progress period set to %s.\n", arg);
  return 0;
}

int handle_progress(FileOptions *, const char *, const char *arg) noexcept {
  // Opened for writing by the progress report once the protocol layer can.
  return replace_text(&global_settings.progress_url, std::strcmp(arg, "-") == 0 ? "pipe:" : arg);
}

// Ignores case. -2 is the "no match" result that both callers test for, so no method constant may
// have that value. Without allow_auto the word "auto" is also a non-match.
int vsync_method_from_word(const char *word, bool allow_auto) noexcept {
  static const struct {
    const char *name;
    int method;
  } kMethods[] = {{"cfr", VSYNC_CFR}, {"vfr", VSYNC_VFR}, {"passthrough", VSYNC_PASSTHROUGH}, {"drop", VSYNC_DROP}};
  for (const auto &m : kMethods)
    if (ascii_casecmp(word, m.name) == 0) return m.method;
  if (allow_auto && ascii_casecmp(word, "auto") == 0) return VSYNC_AUTO;
  return -2;
}

// Accepts "auto" as well as the fixed methods. A bad word ends the program, so the caller never
// sees -2.
int fps_mode_parse(const char *value, int file_index, int stream_index) noexcept {
  const int method = vsync_method_from_word(value, true);
  if (method == -2) {
    log_message(nullptr, LOG_FATAL, "Invalid value %s specified for fps_mode of #%d:%d.\n", value, file_index,
                stream_index);
    cmd_exit(1);
  }
  return method;
}

int handle_vsync(FileOptions *, const char *, const char *arg) noexcept {
  log_message(nullptr, LOG_WARNING, "-vsync is deprecated. Use -fps_mode\n");
  const int method = vsync_method_from_word(arg, false);
  if (method != -2) {
    global_settings.vsync_method = method;
  } else if (global_settings.vsync_method == VSYNC_AUTO) {
    // Reached when the text is no known word and no method has been chosen yet. After an earlier
    // -vsync cfr, a number is neither parsed nor stored.
    global_settings.vsync_method =
        static_cast<int>(cmd_parse_number("vsync", arg, CMDF_INT, VSYNC_AUTO, VSYNC_VFR));
    log_message(nullptr, LOG_WARNING,
                "Passing a number to -vsync is deprecated, use a string argument as described in the manual.\n");
  }
  return 0;
}

// The evaluated flags go straight into the global settings; ctx supplies the class whose constants
// give the names their meaning.
int handle_abort_on(FileOptions *, const char *, const char *arg) noexcept {
  ScratchContext ctx{&kAbortOnClass, 0};
  return option_eval_flags(&ctx, &kAbortOnOptions[0], arg, &global_settings.abort_on_flags);
}

int handle_filter_threads(FileOptions *, const char *, const char *arg) noexcept {
  return replace_text(&global_settings.filter_threads, arg);
}

// Adds to the list, so repeated options build up several graphs in the order given.
int handle_filter_complex(FileOptions *, const char *, const char *arg) noexcept {
  return append_text(&global_settings.complex_graphs, &global_settings.nb_complex_graphs, arg);
}

int handle_filter_complex_script(FileOptions *, const char *, const char *arg) noexcept {
  char *text = nullptr;
  if (cmd_read_url_text(arg, &text) < 0) {
    log_message(nullptr, LOG_ERROR, "Error opening file %s.\n", arg);
    return AVERR_INVAL;
  }
  // append_text stores its own copy, so the text that was read is freed here whether or not the
  // append worked.
  const int ret = append_text(&global_settings.complex_graphs, &global_settings.nb_complex_graphs, text);
  mem_free(text);
  return ret;
}

int handle_sdp_file(FileOptions *, const char *, const char *arg) noexcept {
  return replace_text(&global_settings.sdp_filename, arg);
}

int handle_vstats_file(FileOptions *, const char *, const char *arg) noexcept {
  return replace_text(&global_settings.vstats_filename, arg);
}

// Names the file after the local time of day: 14:05:09 gives "vstats_140509.log". The date is not
// part of it, so the same second on another day gives the same name. The buffer may live on the
// stack because replace_text copies it.
int handle_vstats(FileOptions *fo, const char *key, const char *) noexcept {
  const time_t now = std::time(nullptr);
  struct tm tm;
  if (!localtime_r(&now, &tm)) {
    log_message(nullptr, LOG_FATAL, "Unable to get current time: %s\n", std::strerror(errno));
    cmd_exit(1);
  }
  char name[40];
  std::snprintf(name, sizeof name, "vstats_%02d%02d%02d.log", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return handle_vstats_file(fo, key, name);
}

// "list" prints and ends the program with status 0 before anything is stored. Other text is kept
// as it is, without a check at this point.
int handle_init_hw_device(FileOptions *, const char *, const char *arg) noexcept {
  if (std::strcmp(arg, "list") == 0) {
    // The hardware device types of this build; none is registered yet.
    std::printf("Supported hardware device types:\n");
    std::printf("\n");
    cmd_exit(0);
  }
  // The device is created by the hardware layer from this text.
  return append_text(&global_settings.hw_device_specs, &global_settings.nb_hw_device_specs, arg);
}

int handle_filter_hw_device(FileOptions *, const char *, const char *arg) noexcept {
  // Unlike the options that overwrite their text, a second use is refused and the first name
  // stays.
  if (global_settings.filter_hw_device) {
    log_message(nullptr, LOG_ERROR, "Only one filter device can be used.\n");
    return AVERR_INVAL;
  }
  // The name is checked against the created devices when the hardware layer
  // sets them up.
  return replace_text(&global_settings.filter_hw_device, arg);
}
