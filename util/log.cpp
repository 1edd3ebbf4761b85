#include "util/log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "util/bprint.h"
#include "util/class.h"
#include "util/url_mask.h"

namespace {

std::atomic<int> g_level{LOG_INFO};
std::atomic<int> g_flags{0};
std::atomic<LogCallback> g_callback{log_default_sink};

constexpr int LINE_SIZE = 1024;
constexpr uint32_t MESSAGE_MAX = 65536;
constexpr int LEVEL_SLOTS = 8;
constexpr int CATEGORY_BASE = 16;
constexpr int INFO_SLOT = LOG_INFO / 8;

// Where a user can send a sample of a file we cannot handle yet.
constexpr const char *SAMPLE_UPLOAD_URL = "https://samples.vidrax.org/upload/";
constexpr const char *DEVELOPER_LIST = "vidrax-devel@lists.vidrax.org";

// The default sink's state, guarded by its lock.
struct SinkState {
  std::mutex lock;
  bool at_line_start = true;
  int repeat_count = 0;
  int stderr_is_tty = -1;  // decided at the first print
  int colour_mode = -1;    // 0 none, 1 ANSI, 256 256-colour; decided at the first coloured write
  char previous[LINE_SIZE] = {};
};
constinit SinkState g_sink;

// bits 16-23 background, 8-15 foreground (256-colour), 4-7 ANSI attribute,
// 0-3 ANSI colour digit. Slots 0-7 levels, 16 + category the categories.
constexpr uint32_t COLOURS[CATEGORY_BASE + 46] = {
    0x34C441, 0x00D041, 0x00C411, 0x00E203, 0x00FD09, 0x002802, 0x002202, 0x002207,
    0,        0,        0,        0,        0,        0,        0,        0,
    // CAT_NONE .. CAT_RESAMPLER
    0x00FA09, 0x00DB15, 0x00C905, 0x00D515, 0x00CF05, 0x003316, 0x002706, 0x009B12,
    0x00C014, 0x009914, 0x009314,
    // 11..39 unassigned
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    // CAT_DEVICE_VIDEO_OUTPUT .. CAT_DEVICE_INPUT
    0x00D515, 0x00CF05, 0x00D515, 0x00CF05, 0x00D515, 0x00CF05,
};

const AVClass *class_of(void *ctx) {
  if (!ctx) return nullptr;
  const AVClass *cls;
  std::memcpy(&cls, ctx, sizeof cls);
  return cls;
}

const char *item_name(void *ctx, const AVClass *cls) {
  const char *name = cls->item_name_fn ? cls->item_name_fn(ctx) : cls->name;
  return name ? name : "(null)";
}

// Unassigned and out-of-range categories colour like CAT_NONE.
int category_slot(void *ctx, const AVClass *cls) {
  const int cat = cls->category_fn ? static_cast<int>(cls->category_fn(ctx)) : static_cast<int>(cls->category);
  const bool known = (cat >= CAT_NONE && cat <= CAT_RESAMPLER) || (cat >= CAT_DEVICE_VIDEO_OUTPUT && cat <= CAT_DEVICE_INPUT);
  return CATEGORY_BASE + (known ? cat : CAT_NONE);
}

const char *level_word(int level) {
  switch (level) {
    case LOG_PANIC: return "panic";
    case LOG_FATAL: return "fatal";
    case LOG_ERROR: return "error";
    case LOG_WARNING: return "warning";
    case LOG_INFO: return "info";
    case LOG_VERBOSE: return "verbose";
    case LOG_DEBUG: return "debug";
    case LOG_TRACE: return "trace";
    default: return "";
  }
}

// A password in a URL ("scheme://user:password@host") never reaches the
// terminal, a report or a log callback's line.
void mask_secrets(AVBPrint *msg) {
  if (!url_has_secret(msg->text)) return;
  AVBPrint masked;
  bprint_init(&masked, 0, MESSAGE_MAX);
  url_mask_append(&masked, msg->text);
  bprint_clear(msg);
  bprint_append_data(msg, masked.text, masked.length < masked.capacity ? masked.length : masked.capacity - 1);
  (void)bprint_finalize(&masked, nullptr);
}

// Four parts of one log line: parent prefix, context prefix, level word,
// message. Only the message may spill to the heap; the destructor frees it.
struct LineParts {
  AVBPrint part[4];
  int slot[2] = {CATEGORY_BASE + CAT_NONE, CATEGORY_BASE + CAT_NONE};

  LineParts() {
    for (int i = 0; i < 3; i++) bprint_init(&part[i], 0, BPRINT_SIZE_AUTOMATIC);
    bprint_init(&part[3], 0, MESSAGE_MAX);
  }
  ~LineParts() { (void)bprint_finalize(&part[3], nullptr); }
  LineParts(const LineParts &) = delete;
  LineParts &operator=(const LineParts &) = delete;

  const char *text(int i) const { return part[i].text; }

  // level carries no tint here.
  void build(void *ctx, int level, const char *fmt, va_list args, bool *at_line_start) {
    const AVClass *cls = class_of(ctx);
    if (*at_line_start && cls) {
      if (cls->parent_context_field) {
        void *parent;
        std::memcpy(&parent, static_cast<char *>(ctx) + cls->parent_context_field, sizeof parent);
        if (const AVClass *parent_cls = class_of(parent)) {
          bprint_printf(&part[0], "[%s @ %p] ", item_name(parent, parent_cls), parent);
          slot[0] = category_slot(parent, parent_cls);
        }
      }
      bprint_printf(&part[1], "[%s @ %p] ", item_name(ctx, cls), ctx);
      slot[1] = category_slot(ctx, cls);
    }
    if (*at_line_start && level > LOG_QUIET && (g_flags.load(std::memory_order_relaxed) & LOG_FLAG_PRINT_LEVEL))
      bprint_printf(&part[2], "[%s] ", level_word(level));
    bprint_vprintf(&part[3], fmt, args);
    mask_secrets(&part[3]);

    if (part[0].text[0] || part[1].text[0] || part[2].text[0] || part[3].text[0]) {
      const AVBPrint &msg = part[3];
      const char last = bprint_is_complete(&msg) && msg.length ? msg.text[msg.length - 1] : '\0';
      *at_line_start = last == '\n' || last == '\r';
    }
  }
};

// Control bytes other than \b \t \n \v \f \r would let a message drive the
// terminal.
void sanitise(char *text) {
  for (unsigned char *p = reinterpret_cast<unsigned char *>(text); *p; p++)
    if (*p < 0x08 || (*p >= 0x0E && *p <= 0x1F)) *p = '?';
}

void decide_colour_mode() {
  const char *term = std::getenv("TERM");
  int mode;
  if (std::getenv("AV_LOG_FORCE_NOCOLOR"))
    mode = 0;
  else if (std::getenv("AV_LOG_FORCE_COLOR"))
    mode = 1;
  else
    mode = term && g_sink.stderr_is_tty == 1 ? 1 : 0;
  if (std::getenv("AV_LOG_FORCE_256COLOR") || (term && std::strstr(term, "256color"))) mode *= 256;
  g_sink.colour_mode = mode;
}

void write_coloured(AVBPrint *out, int slot, int tint, const char *text) {
  if (!*text) return;
  if (g_sink.colour_mode < 0) decide_colour_mode();
  const int mode = g_sink.colour_mode;
  const int effective = slot == INFO_SLOT ? 0 : mode;
  const uint32_t word = COLOURS[slot];
  const unsigned bg = (word >> 16) & 0xFF, fg = (word >> 8) & 0xFF;
  if (effective == 1)
    bprint_printf(out, "\33[%u;3%um%s\33[0m", (word >> 4) & 0xF, word & 0xF, text);
  else if (tint && mode == 256)
    bprint_printf(out, "\33[48;5;%um\33[38;5;%dm%s\33[0m", bg, tint, text);
  else if (effective == 256)
    bprint_printf(out, "\33[48;5;%um\33[38;5;%um%s\33[0m", bg, fg, text);
  else
    bprint_append_data(out, text, static_cast<uint32_t>(std::strlen(text)));
}

// One write per call, so that a line reaches the terminal in one piece.
void write_stderr(const AVBPrint *out) {
  const size_t n = std::min(out->length, out->capacity ? out->capacity - 1 : 0);
  if (n) std::fwrite(out->text, 1, n, stderr);
}

}  // namespace

void log_default_sink(void *ctx, int level, const char *fmt, va_list args) noexcept {
  int tint = 0;
  if (level >= 0) {
    tint = (level >> 8) & 0xFF;
    level &= 0xFF;
  }
  if (level > g_level.load(std::memory_order_relaxed)) return;

  std::lock_guard<std::mutex> guard(g_sink.lock);
  LineParts parts;
  parts.build(ctx, level, fmt, args, &g_sink.at_line_start);

  char line[LINE_SIZE];
  std::snprintf(line, sizeof line, "%s%s%s%s", parts.text(0), parts.text(1), parts.text(2), parts.text(3));

  if (g_sink.stderr_is_tty < 0) g_sink.stderr_is_tty = isatty(STDERR_FILENO) ? 1 : 0;

  AVBPrint out;
  bprint_init(&out, 0, BPRINT_SIZE_UNLIMITED);
  const size_t line_len = std::strlen(line);
  if (g_sink.at_line_start && (g_flags.load(std::memory_order_relaxed) & LOG_FLAG_SKIP_REPEATED) &&
      line_len && line[line_len - 1] != '\r' && std::strcmp(line, g_sink.previous) == 0) {
    g_sink.repeat_count++;
    if (g_sink.stderr_is_tty == 1)
      bprint_printf(&out, "    Last message repeated %d times\r", g_sink.repeat_count);
  } else {
    if (g_sink.repeat_count > 0) {
      bprint_printf(&out, "    Last message repeated %d times\n", g_sink.repeat_count);
      g_sink.repeat_count = 0;
    }
    std::memcpy(g_sink.previous, line, line_len + 1);

    const int level_slot = std::clamp(level / 8, 0, LEVEL_SLOTS - 1);
    for (int i = 0; i < 4; i++) sanitise(parts.part[i].text);
    write_coloured(&out, parts.slot[0], 0, parts.text(0));
    write_coloured(&out, parts.slot[1], 0, parts.text(1));
    write_coloured(&out, level_slot, tint, parts.text(2));
    write_coloured(&out, level_slot, tint, parts.text(3));
  }
  write_stderr(&out);
  (void)bprint_finalize(&out, nullptr);
}

int log_format_line(void *ctx, int level, const char *fmt, va_list args, char *line, int line_size,
                    int *at_line_start) noexcept {
  if (level >= 0) level &= 0xFF;
  LineParts parts;
  bool start = *at_line_start != 0;
  parts.build(ctx, level, fmt, args, &start);
  *at_line_start = start;
  return std::snprintf(line, line_size > 0 ? static_cast<size_t>(line_size) : 0, "%s%s%s%s", parts.text(0),
                       parts.text(1), parts.text(2), parts.text(3));
}

void log_message_va(void *ctx, int level, const char *fmt, va_list args) noexcept {
  const AVClass *cls = class_of(ctx);
  if (cls && cls->log_offset_field && level >= LOG_FATAL) {
    int offset;
    std::memcpy(&offset, static_cast<char *>(ctx) + cls->log_offset_field, sizeof offset);
    level += offset;
  }
  if (LogCallback callback = g_callback.load(std::memory_order_acquire)) callback(ctx, level, fmt, args);
}

void log_message(void *ctx, int level, const char *fmt, ...) noexcept {
  va_list args;
  va_start(args, fmt);
  log_message_va(ctx, level, fmt, args);
  va_end(args);
}

void log_once(void *ctx, int initial_level, int subsequent_level, int *state, const char *fmt, ...) noexcept {
  va_list args;
  va_start(args, fmt);
  log_message_va(ctx, *state ? subsequent_level : initial_level, fmt, args);
  va_end(args);
  *state = 1;
}

void log_set_level(int level) noexcept { g_level.store(level, std::memory_order_relaxed); }
int log_get_level() noexcept { return g_level.load(std::memory_order_relaxed); }
void log_set_flags(int flags) noexcept { g_flags.store(flags, std::memory_order_relaxed); }
int log_get_flags() noexcept { return g_flags.load(std::memory_order_relaxed); }
void log_set_callback(LogCallback callback) noexcept { g_callback.store(callback, std::memory_order_release); }

namespace {

void missing_feature(void *ctx, bool want_sample, const char *fmt, va_list args) {
  log_message_va(ctx, LOG_WARNING, fmt, args);
  log_message(ctx, LOG_WARNING,
              " is not implemented. Update your Vidrax version to the newest one from Git. If the problem "
              "still occurs, it means that your file has a feature which has not been implemented.\n");
  if (want_sample) request_sample_upload(ctx);
}

}  // namespace

void report_missing_feature(void *ctx, const char *fmt, ...) noexcept {
  va_list args;
  va_start(args, fmt);
  missing_feature(ctx, false, fmt, args);
  va_end(args);
}

void request_sample(void *ctx, const char *fmt, ...) noexcept {
  va_list args;
  va_start(args, fmt);
  missing_feature(ctx, true, fmt, args);
  va_end(args);
}

void request_sample_upload(void *ctx) noexcept {
  log_message(ctx, LOG_WARNING,
              "A sample of this file would help us support it: please upload one to %s and write to the "
              "developers' mailing list %s.\n",
              SAMPLE_UPLOAD_URL, DEVELOPER_LIST);
}

void log_assert_failed(const char *condition, const char *file, int line) noexcept {
  log_message(nullptr, LOG_PANIC, "Assertion %s failed at %s:%d\n", condition, file, line);
  std::abort();
}
