/*
 * Copies log output to a report file while the console keeps its normal output. Opening parses the
 * settings string, builds the file name and installs a log callback that filters by level and
 * masks secrets in URLs. One mutex guards the file and the line state, so nothing may log while
 * holding it: the callback would wait for the same lock. Closing leaves the callback in place and
 * a later open can start a new report.
 */
#include "cli/report.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "cli/exit.h"
#include "util/url_mask.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/option.h"

namespace {

constexpr const char *kProgramName = "vidrax";

std::mutex g_mutex;  // guards the report and its line state
FILE *g_report = nullptr;
int g_report_level = LOG_DEBUG;
int g_at_line_start = 1;

// The caller holds g_mutex and has checked that g_report is open.
void write_masked(const char *line) {
  if (!url_has_secret(line)) {
    std::fputs(line, g_report);
    return;
  }
  AVBPrint masked;
  bprint_init(&masked, 0, BPRINT_SIZE_UNLIMITED);
  url_mask_append(&masked, line);
  std::fputs(masked.text, g_report);
  (void)bprint_finalize(&masked, nullptr);
}

void report_log_callback(void *ctx, int level, const char *fmt, va_list args) {
  va_list copy;
  // The default sink uses up args, so the report needs its own copy for the second formatting.
  va_copy(copy, args);
  log_default_sink(ctx, level, fmt, args);
  char line[1024];
  std::lock_guard<std::mutex> lock(g_mutex);
  // Runs even for messages the report drops, so the line-start state follows the whole log stream.
  log_format_line(ctx, level, fmt, copy, line, sizeof line, &g_at_line_start);
  va_end(copy);
  if (g_report && level <= g_report_level) {
    write_masked(line);
    std::fflush(g_report);
  }
}

// Expands %p, %t and %%; for instance "%p%%.log" becomes "vidrax%.log".
void expand_template(AVBPrint *name, const char *tmpl, const struct tm *tm) {
  for (const char *p = tmpl; *p; p++) {
    if (*p != '%') {
      bprint_chars(name, *p, 1);
      continue;
    }
    const char c = *++p;
    // A lone '%' at the end is dropped; stopping here keeps the loop from stepping past the
    // terminator.
    if (!c) break;
    switch (c) {
      case 'p':
        bprint_printf(name, "%s", kProgramName);
        break;
      case 't':
        bprint_printf(name, "%04d%02d%02d-%02d%02d%02d", tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday,
                      tm->tm_hour, tm->tm_min, tm->tm_sec);
        break;
      case '%':
        bprint_chars(name, '%', 1);
        break;
      default:
        break;  // unknown: dropped with its '%'
    }
  }
}

// A whole decimal number within int; anything else is refused.
bool parse_level(const char *text, int *level) {
  if (!*text) return false;
  char *tail;
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would refuse
  // a good number.
  errno = 0;
  const long long v = std::strtoll(text, &tail, 10);
  if (*tail || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  *level = static_cast<int>(v);
  return true;
}

}  // namespace

int report_open(const char *env) noexcept {
  if (g_report) return 0;
  const time_t now = std::time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);

  char *file_template = nullptr;
  bool explicit_level = false;
  int count = 0;
  const char *cursor = env;
  while (cursor && *cursor) {
    char *key = nullptr, *value = nullptr;
    const int ret = option_split_pair(&cursor, "=", ":", false, &key, &value);
    if (ret < 0) {
      // A failure on the very first pair is silent, so a value that is not a key=value list still
      // opens a report with the defaults.
      if (count)
        log_message(nullptr, LOG_ERROR, "Failed to parse VXREPORT environment variable: %s\n",
                    error_text_64(ret).text);
      break;
    }
    // Steps over the ':' between pairs.
    if (*cursor) cursor++;
    count++;
    if (std::strcmp(key, "file") == 0) {
      // The last file key wins. The template takes over the value, and clearing the pointer stops
      // the free below from releasing it.
      mem_free(file_template);
      file_template = value;
      value = nullptr;
    } else if (std::strcmp(key, "level") == 0) {
      if (!parse_level(value, &g_report_level)) {
        log_message(nullptr, LOG_FATAL, "Invalid report file level\n");
        mem_free(key);
        mem_free(value);
        mem_free(file_template);
        cmd_exit(1);
      }
      explicit_level = true;
    } else {
      log_message(nullptr, LOG_ERROR, "Unknown key '%s' in VXREPORT\n", key);
    }
    mem_free(key);
    mem_free(value);
  }

  AVBPrint name;
  bprint_init(&name, 0, BPRINT_SIZE_AUTOMATIC);
  expand_template(&name, file_template ? file_template : "%p-%t.log", &tm);
  mem_free(file_template);
  // A name cut short would open the wrong file, so it is refused.
  if (!bprint_is_complete(&name)) {
    log_message(nullptr, LOG_ERROR, "Out of memory building report file name\n");
    (void)bprint_finalize(&name, nullptr);
    return AVERR_NOMEM;
  }

  // Without a level key the report records at least as much detail as the console.
  if (!explicit_level && log_get_level() > g_report_level) g_report_level = log_get_level();

  FILE *file = std::fopen(name.text, "w");
  if (!file) {
    // Saved first because logging may change errno.
    const int err = -errno;
    log_message(nullptr, LOG_ERROR, "Failed to open report \"%s\": %s\n", name.text, error_text_64(err).text);
    (void)bprint_finalize(&name, nullptr);
    return err;
  }
  {
    // The lock ends with this block, before the message below, whose callback takes the same
    // mutex.
    std::lock_guard<std::mutex> lock(g_mutex);
    g_report = file;
    g_at_line_start = 1;
  }
  // Installed once the file is set, so the opening message also lands in the report.
  log_set_callback(report_log_callback);
  log_message(nullptr, LOG_INFO,
              "%s started on %04d-%02d-%02d at %02d:%02d:%02d\n"
              "Report written to \"%s\"\n"
              "Log level: %d\n",
              kProgramName, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
              name.text, g_report_level);
  (void)bprint_finalize(&name, nullptr);
  return 0;
}

// Quotes for a shell's double quotes: a$b becomes "a\$b". Bytes outside printable ASCII turn into
// \x and two hex digits, so a tab prints as \x09.
void report_quote_argument(AVBPrint *buf, const char *arg) noexcept {
  bool plain = *arg != '\0';  // an empty argument is quoted, or it would vanish
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(arg); *p && plain; p++)
    plain = (*p >= '+' && *p <= ':') || (*p >= '@' && *p <= 'Z') || *p == '_' || (*p >= 'a' && *p <= 'z');
  if (plain) {
    bprint_printf(buf, "%s", arg);
    return;
  }
  bprint_chars(buf, '"', 1);
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(arg); *p; p++) {
    if (*p == '\\' || *p == '"' || *p == '$' || *p == '`')
      bprint_printf(buf, "\\%c", *p);
    else if (*p < ' ' || *p > '~')
      bprint_printf(buf, "\\x%02x", *p);
    else
      bprint_chars(buf, static_cast<char>(*p), 1);
  }
  bprint_chars(buf, '"', 1);
}

void report_write_command_line(int argc, char **argv) noexcept {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_report) return;
  std::fputs("Command line:\n", g_report);
  for (int i = 0; i < argc; i++) {
    AVBPrint masked, quoted;
    bprint_init(&masked, 0, BPRINT_SIZE_UNLIMITED);
    bprint_init(&quoted, 0, BPRINT_SIZE_UNLIMITED);
    // Masking comes before quoting, as the added escapes would alter the text the mask has to
    // recognise.
    url_mask_append(&masked, argv[i]);
    report_quote_argument(&quoted, masked.text);
    std::fputs(quoted.text, g_report);
    std::fputc(i < argc - 1 ? ' ' : '\n', g_report);
    (void)bprint_finalize(&masked, nullptr);
    (void)bprint_finalize(&quoted, nullptr);
  }
  std::fflush(g_report);
}

FILE *report_file() noexcept { return g_report; }
int report_level() noexcept { return g_report_level; }

void report_close() noexcept {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_report) return;
  // The callback stays: without a report it only logs to the console.
  std::fclose(g_report);
  g_report = nullptr;
  // Back to the default, so a level from this run does not carry over to the next report.
  g_report_level = LOG_DEBUG;
}
