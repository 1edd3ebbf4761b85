// Finding rows, parsing text into fields and the typed setters.
#include "util/option.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "util/channel_layout.h"
#include "util/dict.h"
#include "util/error.h"
#include "util/expr.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/option_internal.h"
#include "util/parse.h"
#include "util/pixfmt.h"
#include "util/rational.h"
#include "util/samplefmt.h"
#include "util/strutil.h"

namespace {

// Unit constants plus "default", "max", "min", "none", "all" and the
// terminating null must fit.
constexpr int MAX_EXPR_CONSTS = 64;

// Lets pixel and sample formats share one parser and one range check. Ids run from 0 to count - 1,
// and -1 stands for "none".
struct FormatKind {
  const char *desc;        // "pixel format"
  const char *short_desc;  // "pixel"
  int count;
  const char *(*name)(int);
  int (*from_name)(const char *);
};

const char *pix_name(int f) { return pixfmt_name(static_cast<AVPixFmt>(f)); }
int pix_from_name(const char *s) { return pixfmt_from_name(s); }
const char *sample_name(int f) { return sample_fmt_name(static_cast<AVSampleFmt>(f)); }
int sample_from_name(const char *s) { return sample_fmt_from_name(s); }

const FormatKind PIX_KIND = {"pixel format", "pixel", PIXFMT_COUNT, pix_name, pix_from_name};
const FormatKind SAMPLE_KIND = {"sample format", "sample", SAMPLEFMT_COUNT, sample_name, sample_from_name};

const FormatKind &format_kind(const AVOption *o) { return o->type == OPT_PIX_FMT ? PIX_KIND : SAMPLE_KIND; }

// Range of a format option: the row's bounds clipped to the table, or the
// whole table when the row leaves both at 0.
void format_range(const AVOption *o, const FormatKind &kind, int *lo, int *hi) {
  // With count 10, a row of -1 to 1000 becomes -1 to 9.
  double min = std::fmax(o->min, -1), max = std::fmin(o->max, kind.count - 1);
  *lo = static_cast<int>(min);
  *hi = static_cast<int>(max);
  if (*lo == 0 && *hi == 0) {
    *lo = -1;
    *hi = kind.count - 1;
  }
}

// -1 passes only if the lower bound is -1, so a row with bounds such as 0 to 5 forbids "none".
int check_format_range(void *log_ctx, const AVOption *o, const FormatKind &kind, int fmt) {
  int lo, hi;
  format_range(o, kind, &lo, &hi);
  if (fmt < lo || fmt > hi) {
    log_message(log_ctx, LOG_ERROR, "Value %d for parameter '%s' out of %s format range [%d - %d]\n", fmt,
                o->name, kind.short_desc, lo, hi);
    return AVERR_RANGE;
  }
  return 0;
}

// A decimal or 0x-hexadecimal number, nothing else.
bool parse_plain_number(const char *text, long *out) {
  const char *p = text;
  int base = 10;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p += 2;
  }
  // strtol would accept leading spaces and a sign; requiring a digit first rules these out and
  // also rejects a bare "0x".
  if (!*p || !(base == 16 ? isxdigit(static_cast<unsigned char>(*p)) : isdigit(static_cast<unsigned char>(*p))))
    return false;
  char *end = nullptr;
  errno = 0;
  long v = strtol(p, &end, base);
  // Trailing characters or a value beyond the range of long make the text no number.
  if (*end || errno) return false;
  *out = v;
  return true;
}

// A name is tried before a number, so text that could be both is taken as a name. Null and "none"
// give -1, and the field is written only after the range check.
int parse_format(void *log_ctx, const AVOption *o, const char *text, uint8_t *field) {
  const FormatKind &kind = format_kind(o);
  int fmt = -1;
  if (text && strcmp(text, "none") != 0) {
    fmt = kind.from_name(text);
    if (fmt < 0) {
      long n = -1;
      // The bound is checked while n is still a long, so the later cast to int cannot truncate.
      if (!parse_plain_number(text, &n) || n < 0 || n >= kind.count) {
        log_message(log_ctx, LOG_ERROR, "Unable to parse option value \"%s\" as %s\n", text, kind.desc);
        return AVERR_INVAL;
      }
      fmt = static_cast<int>(n);
    }
  }
  int ret = check_format_range(log_ctx, o, kind, fmt);
  if (ret < 0) return ret;
  option_store<int32_t>(field, fmt);
  return 0;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Binary fields are a byte pointer followed by a signed 32-bit length.
void clear_binary(uint8_t *field) {
  mem_free(option_load<uint8_t *>(field));
  option_store<uint8_t *>(field, nullptr);
  option_store<int32_t>(field + sizeof(uint8_t *), 0);
}

// The old bytes go first, so a bad text leaves the field empty rather than unchanged. Two hex
// digits make one byte: "1fA0" stores 0x1f, 0xa0 and length 2.
int parse_binary(const char *text, uint8_t *field) {
  clear_binary(field);
  if (!text || !*text) return 0;
  size_t len = strlen(text);
  if ((len & 1) || len / 2 > INT32_MAX) return AVERR_INVAL;
  // The smart pointer frees the half-filled buffer when a bad digit turns up; release then hands a
  // complete one to the field.
  std::unique_ptr<uint8_t, MemDeleter> bytes(static_cast<uint8_t *>(mem_alloc(len / 2)));
  if (!bytes) return AVERR_NOMEM;
  for (size_t i = 0; i < len; i += 2) {
    int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return AVERR_INVAL;
    bytes.get()[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
  }
  option_store<uint8_t *>(field, bytes.release());
  option_store<int32_t>(field + sizeof(uint8_t *), static_cast<int32_t>(len / 2));
  return 0;
}

// Parsed aside, so that a failure frees the partial result and keeps the field's old dictionary.
int parse_dict(const char *text, uint8_t *field) {
  AVStrDict *fresh = nullptr;
  int ret = strdict_parse(&fresh, text, "=", ":", 0);
  if (ret < 0) {
    strdict_free(&fresh);
    return ret;
  }
  AVStrDict *old = option_load<AVStrDict *>(field);
  strdict_free(&old);
  option_store<AVStrDict *>(field, fresh);
  return 0;
}

// The words a boolean accepts, or a plain integer; false when text is neither.
bool boolean_value(const char *text, long *n) {
  if (!strcmp(text, "auto")) {
    *n = -1;
  } else if (name_in_list(text, "true,y,yes,enable,enabled,on")) {
    *n = 1;
  } else if (name_in_list(text, "false,n,no,disable,disabled,off")) {
    *n = 0;
  } else {
    char *end = nullptr;
    errno = 0;
    *n = strtol(text, &end, 10);
    if (end == text || *end || errno) return false;
  }
  return true;
}

int parse_boolean(void *log_ctx, const AVOption *o, const char *text, uint8_t *field) {
  if (!text) return 0;
  long n;
  // "auto" is -1, so it is accepted only by rows whose minimum allows -1. The test runs on the
  // long, before the cast to 32 bits.
  if (!boolean_value(text, &n) || n < o->min || n > o->max) {
    log_message(log_ctx, LOG_ERROR, "Unable to parse option value \"%s\" as boolean\n", text);
    return AVERR_INVAL;
  }
  option_store<int32_t>(field, static_cast<int32_t>(n));
  return 0;
}

// The number parser: fractions "a:b", named constants, expressions and for
// flags a chain of "+name"/"-name" pieces.
int parse_number(void *log_ctx, void *target, const AVOption *o, const char *text, uint8_t *field) {
  // The trailing %c makes sscanf return 3 when anything follows the second number, so only a
  // complete fraction counts: "30000/1001" gives num 30000 and den 1001. One that cannot be stored
  // falls through to the expression code.
  if (o->type == OPT_RATIONAL || o->type == OPT_VIDEO_RATE) {
    int num, den;
    char c;
    if (sscanf(text, "%d%*1[:/]%d%c", &num, &den, &c) == 2) {
      if (option_write_number(log_ctx, o, field, 1, den, num) >= 0) return 0;
    }
  }

  const char *val = text;
  for (;;) {
    char piece_buf[256];
    int cmd = 0;
    size_t len = 0;
    // Splits off one piece per pass. For "+a-b" the first pass has cmd '+' and piece "a", the
    // second '-' and "b". Other types leave len at 0 and evaluate the whole text once.
    if (o->type == OPT_FLAGS) {
      if (*val == '+' || *val == '-') cmd = *val++;
      while (len < sizeof piece_buf - 1 && val[len] && val[len] != '+' && val[len] != '-') {
        piece_buf[len] = val[len];
        len++;
      }
      piece_buf[len] = '\0';
    }
    const char *piece = len ? piece_buf : val;

    double d = 0;
    const AVOption *named = nullptr;
    // A named constant of the row's unit wins over expression evaluation. Only this lookup can
    // reach constants of children; the list built below holds those of target's own class.
    if (o->unit) {
      int sf = (o->flags & OPTF_CHILD_CONSTS) ? SEARCH_CHILDREN : 0;
      named = option_find(target, piece, o->unit, 0, sf);
    }
    if (named && named->type == OPT_CONST) {
      option_warn_deprecated(log_ctx, named);
      d = static_cast<double>(named->default_value.i64);
    } else {
      const char *names[MAX_EXPR_CONSTS];
      double values[MAX_EXPR_CONSTS];
      int n = 0;
      if (o->unit) {
        for (const AVOption *c = option_next(target, nullptr); c; c = option_next(target, c)) {
          if (c->type != OPT_CONST || !c->unit || strcmp(c->unit, o->unit)) continue;
          // Keeps room for the five fixed names and the terminator: at n = 57 the constant is
          // added and the list ends at index 63, while n = 58 is refused.
          if (n + 6 >= MAX_EXPR_CONSTS) {
            log_message(log_ctx, LOG_ERROR, "const_values array too small for %s\n", o->unit);
            return AVERR_PATCHWELCOME;
          }
          names[n] = c->name;
          values[n++] = static_cast<double>(c->default_value.i64);
        }
      }
      names[n] = "default";
      values[n++] = option_numeric_default(o);
      names[n] = "max";
      values[n++] = o->max;
      names[n] = "min";
      values[n++] = o->min;
      names[n] = "none";
      values[n++] = 0;
      names[n] = "all";
      // ~0 is -1, which the flags branch of option_write_number turns into 32 set bits.
      values[n++] = ~0;
      names[n] = nullptr;
      values[n] = 0;
      int ret = expression_compile_and_evaluate(
          &d, piece, {.compile = {.const_names = names, .log_ctx = log_ctx}, .const_values = values});
      if (ret >= 0 && std::isnan(d)) ret = AVERR_INVAL;
      if (ret < 0) {
        log_message(log_ctx, LOG_ERROR, "Unable to parse option value \"%s\"\n", text);
        return ret;
      }
    }

    // A signed piece edits the current flags, while an unsigned one replaces them. With 4 stored,
    // "+1" gives 5 and a following "-4" gives 1. The bound keeps the cast to int64_t defined;
    // larger values go on to be refused by the range check.
    if (o->type == OPT_FLAGS && cmd && std::fabs(d) < 9.2e18) {
      // Loaded as unsigned so that a set bit 31 widens to a positive number.
      int64_t current = option_load<uint32_t>(field);
      int64_t bits = static_cast<int64_t>(d);
      d = static_cast<double>(cmd == '+' ? (current | bits) : (current & ~bits));
    }

    // Each piece is stored before the next is read, which is how the pieces accumulate in field.
    int ret = option_write_number(log_ctx, o, field, d, 1, 1);
    if (ret < 0) return ret;

    val += len;
    if (!len || !*val) return 0;
  }
}

// Null and "none" both store 0x0. The field is two adjacent 32-bit integers, width first.
int parse_image_size_field(void *log_ctx, const char *text, uint8_t *field) {
  int w = 0, h = 0;
  if (text && strcmp(text, "none") != 0) {
    int ret = parse_image_size(text, &w, &h);
    if (ret < 0) {
      log_message(log_ctx, LOG_ERROR, "Unable to parse option value \"%s\" as image size\n", text);
      return ret;
    }
  }
  option_store<int32_t>(field, w);
  option_store<int32_t>(field + sizeof(int32_t), h);
  return 0;
}

int parse_video_rate(void *log_ctx, const AVOption *o, const char *text, uint8_t *field) {
  AVFraction rate;
  int ret = parse_frame_rate(text, &rate);
  if (ret < 0) {
    log_message(log_ctx, LOG_ERROR, "Unable to parse option value \"%s\" as video rate\n", text);
    return ret;
  }
  // The numerator travels as the integer factor with num 1, so the fraction can reach the field
  // unrounded.
  return option_write_number(log_ctx, o, field, 1, rate.denominator, rate.numerator);
}

// Works in microseconds, the row's bounds included; only the message divides by 1000000 to show
// seconds. Null text counts as 0 and must still lie in range.
int parse_duration(void *log_ctx, const AVOption *o, const char *text, uint8_t *field) {
  int64_t usecs = 0;
  if (text) {
    int ret = parse_time_value(&usecs, text, 1);
    if (ret < 0) {
      log_message(log_ctx, LOG_ERROR, "Unable to parse option value \"%s\" as duration\n", text);
      return ret;
    }
  }
  if (usecs < o->min || usecs > o->max) {
    log_message(log_ctx, LOG_ERROR, "Value %f for parameter '%s' out of range [%g - %g]\n", usecs / 1000000.0,
                o->name, o->min / 1000000.0, o->max / 1000000.0);
    return AVERR_RANGE;
  }
  option_store<int64_t>(field, usecs);
  return 0;
}

// Null leaves the colour as it is, and parsing into a local array keeps a failed parse from
// touching the field.
int parse_color_field(void *log_ctx, const char *text, uint8_t *field) {
  if (!text) return 0;
  uint8_t rgba[4];
  int ret = parse_color(rgba, text, -1, log_ctx);
  if (ret < 0) {
    log_message(log_ctx, LOG_ERROR, "Unable to parse option value \"%s\" as color\n", text);
    return ret;
  }
  memcpy(field, rgba, 4);
  return 0;
}

// An unknown name resets the field to 0 before the error is returned, unlike parse_layout, which
// keeps the old value. A mask of 0 from mask_from_name counts as failure, so 0 can be chosen only
// through null or "none".
int parse_channel_mask(void *log_ctx, const char *text, uint8_t *field) {
  uint64_t mask = 0;
  if (text && strcmp(text, "none") != 0) {
    mask = mask_from_name(text);
    if (!mask) {
      option_store<uint64_t>(field, 0);
      log_message(log_ctx, LOG_ERROR, "Unable to parse option value \"%s\" as channel layout\n", text);
      return AVERR_INVAL;
    }
  }
  option_store<uint64_t>(field, mask);
  return 0;
}

int parse_layout(void *log_ctx, const char *text, uint8_t *field) {
  auto *layout = reinterpret_cast<AVSpeakerLayout *>(field);
  if (!text) {
    speaker_layout_release(layout);
    return 0;
  }
  // Parsed aside so that a bad text leaves the old layout in place.
  AVSpeakerLayout parsed{};
  if (speaker_layout_parse(&parsed, text) < 0) {
    speaker_layout_release(&parsed);
    log_message(log_ctx, LOG_ERROR, "Unable to parse option value \"%s\" as channel layout\n", text);
    return AVERR_INVAL;
  }
  speaker_layout_release(layout);
  // Moves the layout together with whatever it owns, so parsed must not be released afterwards.
  memcpy(layout, &parsed, sizeof parsed);
  return 0;
}

// Types for which option_set passes null on. What null means differs: a string becomes null,
// formats become -1, sizes, durations and masks 0, while colours and booleans stay unchanged.
bool null_text_allowed(AVOptionType t) {
  switch (t) {
    case OPT_STRING:
    case OPT_PIX_FMT:
    case OPT_IMAGE_SIZE:
    case OPT_SAMPLE_FMT:
    case OPT_DURATION:
    case OPT_COLOR:
    case OPT_CHANNEL_MASK:
    case OPT_BOOLEAN:
      return true;
    default:
      return false;
  }
}

// The row a setter may write: found, backed by a field and not read-only.
int find_settable(void *ctx, const char *name, int search_flags, const AVOption **row, void **target) {
  *target = nullptr;
  // With SEARCH_CHILDREN the target may be a child of ctx, so the field must be addressed through
  // target, not ctx.
  const AVOption *o = option_find(ctx, name, nullptr, 0, search_flags, target);
  // Offset 0 is the class pointer itself: such rows are not backed by a field.
  if (!o || !*target || o->offset <= 0) return AVERR_OPTION_NOT_FOUND;
  if (o->flags & OPTF_READONLY) return AVERR_INVAL;
  option_warn_deprecated(ctx, o);
  *row = o;
  return 0;
}

// The value is num * intnum / den; callers put an integer in intnum and a double in num.
int set_number(void *ctx, const char *name, double num, int den, int64_t intnum, int search_flags) {
  const AVOption *o;
  void *target;
  int ret = find_settable(ctx, name, search_flags, &o, &target);
  if (ret < 0) return ret;
  return option_write_number(ctx, o, option_field(target, o), num, den, intnum);
}

}  // namespace

void option_warn_deprecated(void *log_ctx, const AVOption *o) noexcept {
  if (o->flags & OPTF_DEPRECATED)
    log_message(log_ctx, LOG_WARNING, "The \"%s\" option is deprecated: %s\n", o->name, o->help ? o->help : "");
}

// Reads default_value through the member that fits the row's type; types without a numeric default
// yield 0. parse_number offers the result under the name "default".
double option_numeric_default(const AVOption *o) noexcept {
  switch (o->type) {
    case OPT_FLAGS:
    case OPT_INT:
    case OPT_INT64:
    case OPT_UINT64:
    case OPT_CONST:
    case OPT_BOOLEAN:
    case OPT_DURATION:
    case OPT_CHANNEL_MASK:
    case OPT_PIX_FMT:
    case OPT_SAMPLE_FMT:
      return static_cast<double>(o->default_value.i64);
    case OPT_DOUBLE:
    case OPT_FLOAT:
    case OPT_RATIONAL:
      return o->default_value.dbl;
    case OPT_VIDEO_RATE: {
      // The default of a rate is a text; never reinterpret the pointer.
      AVFraction q;
      if (o->default_value.str && parse_frame_rate(o->default_value.str, &q) >= 0 && q.denominator)
        return static_cast<double>(q.numerator) / q.denominator;
      return 0;
    }
    default:
      return 0;
  }
}

// The table ends at a row with a null name. prev must be a row of the same class's table, because
// the step is plain pointer arithmetic.
const AVOption *option_next(const void *ctx, const AVOption *prev) noexcept {
  const AVClass *cls = option_class_of(ctx);
  if (!cls || !cls->options) return nullptr;
  const AVOption *o = prev ? prev + 1 : cls->options;
  return o->name ? o : nullptr;
}

// Searches depth first and tries children before the context's own rows, so a child's option hides
// one of the same name in its parent. Without a unit, constants are skipped; with one, only
// constants of that unit match. The required flags must all be set.
const AVOption *option_find(void *ctx, const char *name, const char *unit, uint32_t required_flags,
                            int search_flags, void **target) noexcept {
  const AVClass *cls = option_class_of(ctx);
  if (!cls || !name) return nullptr;

  if (search_flags & SEARCH_CHILDREN) {
    if (search_flags & SEARCH_CLASS_ONLY) {
      void *iter = nullptr;
      while (const AVClass *child = class_child_next(cls, &iter)) {
        // A class-only search has no object, so the address of a class pointer poses as one, which
        // is enough to reach the class.
        const AVClass *holder = child;
        if (const AVOption *o = option_find(&holder, name, unit, required_flags, search_flags, target)) return o;
      }
    } else {
      void *child = nullptr;
      while ((child = context_child_next(ctx, child))) {
        if (const AVOption *o = option_find(child, name, unit, required_flags, search_flags, target)) return o;
      }
    }
  }

  for (const AVOption *o = option_next(ctx, nullptr); o; o = option_next(ctx, o)) {
    if (strcmp(o->name, name) != 0 || (o->flags & required_flags) != required_flags) continue;
    bool kind_ok = unit ? (o->type == OPT_CONST && o->unit && !strcmp(o->unit, unit)) : o->type != OPT_CONST;
    if (!kind_ok) continue;
    // In a class-only search there is no object to write to, and ctx may be the address of a local
    // in the calling search, so target is set to null.
    if (target) *target = (search_flags & SEARCH_CLASS_ONLY) ? nullptr : ctx;
    return o;
  }
  return nullptr;
}

// Common end of the numeric setters and parsers: checks num * intnum / den as a double, then
// stores it by the row's type, writing nothing on failure. intnum is multiplied in as an integer,
// so 9007199254740993, which a double cannot hold, still reaches a 64-bit field exactly when num
// and den are 1.
int option_write_number(void *log_ctx, const AVOption *o, void *field, double num, int den,
                        int64_t intnum) noexcept {
  switch (o->type) {
    case OPT_FLAGS:
    case OPT_INT:
    case OPT_INT64:
    case OPT_UINT64:
    case OPT_FLOAT:
    case OPT_DOUBLE:
    case OPT_RATIONAL:
    case OPT_VIDEO_RATE:
    case OPT_PIX_FMT:
    case OPT_SAMPLE_FMT:
    case OPT_BOOLEAN:
    case OPT_DURATION:
    case OPT_CHANNEL_MASK:
      break;
    default:
      return AVERR_INVAL;
  }
  double value = den ? num * static_cast<double>(intnum) / den : NAN;
  // A zero denominator or NaN skips this branch and is rejected by the next one.
  if ((o->type == OPT_PIX_FMT || o->type == OPT_SAMPLE_FMT) && den && !std::isnan(value)) {
    // Formats keep the range rule of their text form, so that a row leaving
    // both bounds at 0 still takes "none" and every format as its default.
    const FormatKind &kind = format_kind(o);
    int lo, hi;
    format_range(o, kind, &lo, &hi);
    if (value < lo || value > hi) {
      // Clamped for the message, since casting a double outside the int range is undefined.
      int shown = value < INT_MIN ? INT_MIN : value > INT_MAX ? INT_MAX : static_cast<int>(value);
      log_message(log_ctx, LOG_ERROR, "Value %d for parameter '%s' out of %s format range [%d - %d]\n", shown,
                  o->name, kind.short_desc, lo, hi);
      return AVERR_RANGE;
    }
  } else if (o->type != OPT_FLAGS) {
    // NaN fails every comparison: reject it explicitly so it is never stored.
    if (!den || std::isnan(value) || o->max * den < num * static_cast<double>(intnum) ||
        o->min * den > num * static_cast<double>(intnum)) {
      // Only for the message: a zero denominator shows as a signed infinity, or as NaN when the
      // numerator is 0 as well.
      if (!den) value = (num && intnum) ? (num * static_cast<double>(intnum) > 0 ? INFINITY : -INFINITY) : NAN;
      log_message(log_ctx, LOG_ERROR, "Value %f for parameter '%s' out of range [%g - %g]\n", value, o->name,
                  o->min, o->max);
      return AVERR_RANGE;
    }
  } else {
    // Takes whole numbers only: 3 * 256 = 768 has its low eight bits clear, while 2.5 * 256 = 640
    // leaves 128 and is refused. The negated comparison also catches NaN, and -1 passes, to be
    // stored as all bits set.
    if (!(value >= -1.5 && value <= 4294967295.5) || (llrint(value * 256) & 255)) {
      log_message(log_ctx, LOG_ERROR, "Value %f for parameter '%s' is not a valid set of 32bit integer flags\n",
                  value, o->name);
      return AVERR_RANGE;
    }
  }

  switch (o->type) {
    case OPT_FLAGS:
      option_store<uint32_t>(field, static_cast<uint32_t>(llrint(value)));
      return 0;
    case OPT_PIX_FMT:
    case OPT_SAMPLE_FMT:
    case OPT_BOOLEAN:
    case OPT_INT:
      // llrint rounds halves to even in the default rounding mode, so 5/2 written to an integer
      // row gives 2.
      option_store<int32_t>(field, static_cast<int32_t>(llrint(num / den) * intnum));
      return 0;
    case OPT_DURATION:
    case OPT_INT64:
    case OPT_CHANNEL_MASK: {
      double d = num / den;
      int64_t v;
      // INT64_MAX rounds up to 2^63 as a double, so a row with that maximum lets 2^63 through.
      // llrint cannot represent it, hence the clamp.
      if (intnum == 1 && d == 9223372036854775808.0)
        v = INT64_MAX;
      else
        v = static_cast<int64_t>(static_cast<uint64_t>(llrint(d)) * static_cast<uint64_t>(intnum));
      option_store<int64_t>(field, v);
      return 0;
    }
    case OPT_UINT64: {
      // llrint returns a signed value, so from 2^63 upward that amount is subtracted first and
      // added back as unsigned. 2^64 itself, to which UINT64_MAX rounds as a double, is clamped.
      double d = num / den;
      uint64_t v;
      if (intnum == 1 && d == 18446744073709551616.0)
        v = UINT64_MAX;
      else if (d >= 9223372036854775808.0)
        v = (static_cast<uint64_t>(llrint(d - 9223372036854775808.0)) + (UINT64_C(1) << 63)) *
            static_cast<uint64_t>(intnum);
      else
        v = static_cast<uint64_t>(llrint(d)) * static_cast<uint64_t>(intnum);
      option_store<uint64_t>(field, v);
      return 0;
    }
    case OPT_FLOAT:
      option_store<float>(field, static_cast<float>(value));
      return 0;
    case OPT_DOUBLE:
      option_store<double>(field, value);
      return 0;
    case OPT_RATIONAL:
    case OPT_VIDEO_RATE: {
      AVFraction q;
      // A whole num whose product fits an int keeps its denominator, so 30000/1001 is stored as
      // given. Others, such as a num of 29.97, are approximated by a fraction.
      if (num == std::trunc(num) && std::fabs(num * static_cast<double>(intnum)) <= INT_MAX)
        q = AVFraction{static_cast<int32_t>(num * static_cast<double>(intnum)), den};
      else
        q = fraction_from_double(value, 1 << 24);
      option_store<AVFraction>(field, q);
      return 0;
    }
    default:
      return AVERR_INVAL;
  }
}

// Dispatches on the row's type without looking at the read-only or deprecated flags; option_set
// does that before calling.
int option_parse_into(void *log_ctx, void *target, const AVOption *o, const char *text) noexcept {
  uint8_t *field = option_field(target, o);
  switch (o->type) {
    case OPT_STRING: {
      char *copy = nullptr;
      // Copying before the free keeps the old string when memory runs out, and allows text to be
      // the field's own string.
      if (text && !(copy = mem_strdup(text))) return AVERR_NOMEM;
      mem_free(option_load<char *>(field));
      option_store<char *>(field, copy);
      return 0;
    }
    case OPT_BINARY:
      return parse_binary(text, field);
    case OPT_DICTIONARY:
      return parse_dict(text, field);
    case OPT_FLAGS:
    case OPT_INT:
    case OPT_INT64:
    case OPT_UINT64:
    case OPT_FLOAT:
    case OPT_DOUBLE:
    case OPT_RATIONAL:
    {
      if (!text) return AVERR_INVAL;
      // Pieces of a flags text are applied one by one: work on a copy so that
      // a bad later piece leaves the field as it was.
      alignas(8) uint8_t scratch[sizeof(double)];
      // Bytes the type occupies: 4 for flags, int and float, 8 for 64-bit integers, doubles and
      // fractions.
      size_t size = o->type == OPT_FLAGS || o->type == OPT_INT || o->type == OPT_FLOAT ? 4 : 8;
      memcpy(scratch, field, size);
      int ret = parse_number(log_ctx, target, o, text, scratch);
      if (ret >= 0) memcpy(field, scratch, size);
      return ret;
    }
    case OPT_IMAGE_SIZE:
      return parse_image_size_field(log_ctx, text, field);
    case OPT_VIDEO_RATE:
      // A null default text leaves the rate as it is.
      if (!text) return 0;
      return parse_video_rate(log_ctx, o, text, field);
    case OPT_PIX_FMT:
    case OPT_SAMPLE_FMT:
      return parse_format(log_ctx, o, text, field);
    case OPT_DURATION:
      return parse_duration(log_ctx, o, text, field);
    case OPT_COLOR:
      return parse_color_field(log_ctx, text, field);
    case OPT_BOOLEAN:
      return parse_boolean(log_ctx, o, text, field);
    case OPT_CHANNEL_MASK:
      return parse_channel_mask(log_ctx, text, field);
    case OPT_CHANNEL_LAYOUT:
      return parse_layout(log_ctx, text, field);
    default:
      log_message(log_ctx, LOG_ERROR, "Invalid option type.\n");
      return AVERR_INVAL;
  }
}

int option_set(void *ctx, const char *name, const char *text, int search_flags) noexcept {
  void *target = nullptr;
  const AVOption *o = option_find(ctx, name, nullptr, 0, search_flags, &target);
  // A class-only search yields a null target and so ends here as not found.
  if (!o || !target || o->offset <= 0) return AVERR_OPTION_NOT_FOUND;
  if (!text && !null_text_allowed(o->type)) return AVERR_INVAL;
  if (o->flags & OPTF_READONLY) return AVERR_INVAL;
  option_warn_deprecated(ctx, o);
  return option_parse_into(ctx, target, o, text);
}

int option_set_int(void *ctx, const char *name, int64_t value, int search_flags) noexcept {
  return set_number(ctx, name, 1, 1, value, search_flags);
}

int option_set_double(void *ctx, const char *name, double value, int search_flags) noexcept {
  return set_number(ctx, name, value, 1, 1, search_flags);
}

// A zero denominator is refused as out of range, for rational rows too.
int option_set_fraction(void *ctx, const char *name, AVFraction value, int search_flags) noexcept {
  return set_number(ctx, name, value.numerator, value.denominator, 1, search_flags);
}

int option_set_binary(void *ctx, const char *name, const uint8_t *data, int size, int search_flags) noexcept {
  const AVOption *o;
  void *target;
  int ret = find_settable(ctx, name, search_flags, &o, &target);
  if (ret < 0) return ret;
  if (o->type != OPT_BINARY || size < 0 || (size && !data)) return AVERR_INVAL;
  uint8_t *copy = nullptr;
  // Copied before the old bytes are cleared, so a failure keeps them and data may point into the
  // field's own buffer. Size 0 stores a null pointer and length 0.
  if (size && !(copy = static_cast<uint8_t *>(mem_dup(data, static_cast<size_t>(size))))) return AVERR_NOMEM;
  uint8_t *field = option_field(target, o);
  clear_binary(field);
  option_store<uint8_t *>(field, copy);
  option_store<int32_t>(field + sizeof(uint8_t *), size);
  return 0;
}

// Refuses only negative sizes; the row's min and max are not consulted.
int option_set_image_size(void *ctx, const char *name, int width, int height, int search_flags) noexcept {
  const AVOption *o;
  void *target;
  int ret = find_settable(ctx, name, search_flags, &o, &target);
  if (ret < 0) return ret;
  if (o->type != OPT_IMAGE_SIZE) {
    log_message(ctx, LOG_ERROR, "The value set by option '%s' is not an image size.\n", o->name);
    return AVERR_INVAL;
  }
  if (width < 0 || height < 0) {
    log_message(ctx, LOG_ERROR, "Invalid negative size value %dx%d for size '%s'\n", width, height, o->name);
    return AVERR_INVAL;
  }
  uint8_t *field = option_field(target, o);
  option_store<int32_t>(field, width);
  option_store<int32_t>(field + sizeof(int32_t), height);
  return 0;
}

int option_set_video_rate(void *ctx, const char *name, AVFraction rate, int search_flags) noexcept {
  const AVOption *o;
  void *target;
  int ret = find_settable(ctx, name, search_flags, &o, &target);
  if (ret < 0) return ret;
  if (o->type != OPT_VIDEO_RATE) {
    log_message(ctx, LOG_ERROR, "The value set by option '%s' is not a video rate.\n", o->name);
    return AVERR_INVAL;
  }
  return option_write_number(ctx, o, option_field(target, o), 1, rate.denominator, rate.numerator);
}

// The row must have exactly the given type, so a pixel format cannot land in a sample format row
// although both are stored as 32-bit integers.
static int set_format(void *ctx, const char *name, int fmt, int search_flags, AVOptionType type) {
  const AVOption *o;
  void *target;
  int ret = find_settable(ctx, name, search_flags, &o, &target);
  if (ret < 0) return ret;
  const FormatKind &kind = type == OPT_PIX_FMT ? PIX_KIND : SAMPLE_KIND;
  if (o->type != type) {
    log_message(ctx, LOG_ERROR, "The value set by option '%s' is not a %s format\n", o->name, kind.short_desc);
    return AVERR_INVAL;
  }
  ret = check_format_range(ctx, o, kind, fmt);
  if (ret < 0) return ret;
  option_store<int32_t>(option_field(target, o), fmt);
  return 0;
}

int option_set_pixel_format(void *ctx, const char *name, int fmt, int search_flags) noexcept {
  return set_format(ctx, name, fmt, search_flags, OPT_PIX_FMT);
}

int option_set_sample_format(void *ctx, const char *name, int fmt, int search_flags) noexcept {
  return set_format(ctx, name, fmt, search_flags, OPT_SAMPLE_FMT);
}

// Serves both layout types. A mask row holds just 64 bits, so it takes only layouts ordered by
// bitmask; a full layout row goes through speaker_layout_copy.
int option_set_layout(void *ctx, const char *name, const AVSpeakerLayout *layout, int search_flags) noexcept {
  const AVOption *o;
  void *target;
  int ret = find_settable(ctx, name, search_flags, &o, &target);
  if (ret < 0) return ret;
  if (!layout) return AVERR_INVAL;
  uint8_t *field = option_field(target, o);
  if (o->type == OPT_CHANNEL_LAYOUT) return speaker_layout_copy(reinterpret_cast<AVSpeakerLayout *>(field), layout);
  if (o->type == OPT_CHANNEL_MASK) {
    if (layout->order != AV_CHANNEL_ORDER_BITMASK) return AVERR_INVAL;
    option_store<uint64_t>(field, layout->u.mask);
    return 0;
  }
  log_message(ctx, LOG_ERROR, "The value set by option '%s' is not a channel layout.\n", o->name);
  return AVERR_INVAL;
}

int option_set_dict(void *ctx, const char *name, const AVStrDict *dict, int search_flags) noexcept {
  const AVOption *o;
  void *target;
  int ret = find_settable(ctx, name, search_flags, &o, &target);
  if (ret < 0) return ret;
  if (o->type != OPT_DICTIONARY) return AVERR_INVAL;
  AVStrDict *copy = nullptr;
  // Copied before the old dictionary is freed, so a failure changes nothing and dict may be the
  // one already in the field.
  ret = strdict_copy(&copy, dict, 0);
  if (ret < 0) {
    strdict_free(&copy);
    return ret;
  }
  uint8_t *field = option_field(target, o);
  AVStrDict *old = option_load<AVStrDict *>(field);
  strdict_free(&old);
  option_store<AVStrDict *>(field, copy);
  return 0;
}

// Evaluation for components: the number parser into a scratch field of the
// row's own type, copied out only on success.
namespace {

// type must be one whose stored form has the size of T, since parse_number writes into scratch by
// the row's type. The exact match also keeps a flags row out of the int overload. ctx serves both
// as log context and as the object whose constants are looked up. *result must be initialised, as
// it is read first.
template <typename T>
int eval_into(void *ctx, const AVOption *o, const char *text, T *result, AVOptionType type) {
  if (!o || o->type != type || (o->flags & OPTF_READONLY) || !text || !result) return AVERR_INVAL;
  T scratch = *result;  // flags pieces "+a-b" start from the caller's value
  int ret = parse_number(ctx, ctx, o, text, reinterpret_cast<uint8_t *>(&scratch));
  if (ret < 0) return ret;
  *result = scratch;
  return 0;
}

}  // namespace

// The pointer type of result fixes the row type required, here OPT_INT. A mismatch returns
// AVERR_INVAL rather than converting.
int option_eval_number(void *ctx, const AVOption *row, const char *text, int *result) noexcept {
  return eval_into(ctx, row, text, result, OPT_INT);
}

int option_eval_number(void *ctx, const AVOption *row, const char *text, int64_t *result) noexcept {
  return eval_into(ctx, row, text, result, OPT_INT64);
}

int option_eval_number(void *ctx, const AVOption *row, const char *text, float *result) noexcept {
  return eval_into(ctx, row, text, result, OPT_FLOAT);
}

int option_eval_number(void *ctx, const AVOption *row, const char *text, double *result) noexcept {
  return eval_into(ctx, row, text, result, OPT_DOUBLE);
}

int option_eval_number(void *ctx, const AVOption *row, const char *text, AVFraction *result) noexcept {
  return eval_into(ctx, row, text, result, OPT_RATIONAL);
}

// *result is the starting point for signed pieces: with 4 in it, "+1" yields 5, while "1" yields
// 1.
int option_eval_flags(void *ctx, const AVOption *row, const char *text, int *result) noexcept {
  return eval_into(ctx, row, text, result, OPT_FLAGS);
}
