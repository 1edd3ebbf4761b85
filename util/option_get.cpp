// Reading option values as text and as typed values.
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "util/bprint.h"
#include "util/channel_layout.h"
#include "util/dict.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/option.h"
#include "util/option_internal.h"
#include "util/pixfmt.h"
#include "util/rational.h"
#include "util/samplefmt.h"

namespace {

// The row a getter may read: found and backed by a field.
const AVOption *find_readable(void *ctx, const char *name, int search_flags, void **target) {
  *target = nullptr;
  // The search may end in an object other than ctx, so callers read the field from target, never
  // from ctx.
  const AVOption *o = option_find(ctx, name, nullptr, 0, search_flags, target);
  // A null target means there is no object to read from, and an offset of zero or less means the
  // row has no storage. Callers report both as AVERR_OPTION_NOT_FOUND, just like an unknown name.
  if (!o || !*target || o->offset <= 0) return nullptr;
  // This runs before any getter checks the type, so a call that then fails on the type has already
  // passed through here.
  option_warn_deprecated(ctx, o);
  return o;
}

// Any negative value reads as auto and any positive one as true, so -1, 0 and 1 give auto, false
// and true.
const char *boolean_name(int v) { return v < 0 ? "auto" : v ? "true" : "false"; }

// The caller owns the copy. When the allocation fails, *out is null.
int hand_out(const char *text, char **out) {
  *out = mem_strdup(text);
  return *out ? 0 : AVERR_NOMEM;
}

// The stored number as num * intnum / den.
int read_number(const AVOption *o, const uint8_t *field, double *num, int *den, int64_t *intnum) {
  *num = 1;
  *den = 1;
  *intnum = 1;
  // Each case sets only the parts its type needs and leaves the others at 1: an int 5 becomes 1 *
  // 5 / 1, a double 2.5 becomes 2.5 * 1 / 1 and a fraction 30000/1001 becomes 1 * 30000 / 1001.
  // Keeping integers in intnum spares 64-bit values the rounding a double would bring.
  switch (o->type) {
    // Loaded as unsigned, so a mask with its top bit set stays positive: 0x80000000 gives
    // 2147483648.
    case OPT_FLAGS: *intnum = option_load<uint32_t>(field); return 0;
    case OPT_PIX_FMT:
    case OPT_SAMPLE_FMT:
    case OPT_BOOLEAN:
    case OPT_INT: *intnum = option_load<int32_t>(field); return 0;
    case OPT_DURATION:
    case OPT_INT64:
    case OPT_CHANNEL_MASK: *intnum = option_load<int64_t>(field); return 0;
    case OPT_UINT64: *intnum = static_cast<int64_t>(option_load<uint64_t>(field)); return 0;
    case OPT_FLOAT: *num = option_load<float>(field); return 0;
    case OPT_DOUBLE: *num = option_load<double>(field); return 0;
    case OPT_RATIONAL:
    case OPT_VIDEO_RATE: {
      // A zero denominator is handed on unchanged; option_get_int later turns it into AVERR_RANGE.
      AVFraction q = option_load<AVFraction>(field);
      *intnum = q.numerator;
      *den = q.denominator;
      return 0;
    }
    case OPT_CONST: *num = option_numeric_default(o); return 0;
    default: return AVERR_INVAL;
  }
}

// When the row is not found the three outputs stay unwritten, so callers must test the result
// before they use them.
int get_number(void *ctx, const char *name, int search_flags, double *num, int *den, int64_t *intnum) {
  void *target;
  const AVOption *o = find_readable(ctx, name, search_flags, &target);
  if (!o) return AVERR_OPTION_NOT_FOUND;
  return read_number(o, option_field(target, o), num, den, intnum);
}

}  // namespace

const char *option_type_label(AVOptionType type) noexcept {
  switch (type) {
    case OPT_FLAGS: return "<flags>";
    case OPT_INT: return "<int>";
    case OPT_INT64: return "<int64>";
    case OPT_DOUBLE: return "<double>";
    case OPT_FLOAT: return "<float>";
    case OPT_STRING: return "<string>";
    case OPT_RATIONAL: return "<rational>";
    case OPT_BINARY: return "<binary>";
    case OPT_DICTIONARY: return "<dictionary>";
    case OPT_UINT64: return "<uint64>";
    case OPT_IMAGE_SIZE: return "<image_size>";
    case OPT_PIX_FMT: return "<pix_fmt>";
    case OPT_SAMPLE_FMT: return "<sample_fmt>";
    case OPT_VIDEO_RATE: return "<video_rate>";
    case OPT_DURATION: return "<duration>";
    case OPT_COLOR: return "<color>";
    case OPT_CHANNEL_MASK: return "<channel_layout>";
    case OPT_BOOLEAN: return "<boolean>";
    case OPT_CHANNEL_LAYOUT: return "<channel_layout>";
    default: return "";
  }
}

// Splits the magnitude into seconds and microseconds, picks one of three layouts by size and then
// trims the fraction. For 90500000 that is 90 s and 500000 us, first written as 1:30.500000 and
// then cut to 1:30.5.
void option_format_duration(char *buf, size_t size, int64_t d) noexcept {
  if (d == INT64_MAX) {
    snprintf(buf, size, "INT64_MAX");
    return;
  }
  if (d == INT64_MIN) {
    snprintf(buf, size, "INT64_MIN");
    return;
  }
  // Negating in unsigned arithmetic avoids signed overflow. -1500000 gives 1500000 here, and the
  // sign returns as text in -1.5.
  uint64_t mag = d < 0 ? 0 - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
  const char *sign = d < 0 ? "-" : "";
  int us = static_cast<int>(mag % 1000000);
  uint64_t secs = mag / 1000000;
  // Both limits are strict: exactly one hour still takes the minutes form and reads 60:00, and
  // exactly one minute takes the seconds form and reads 60.
  if (mag > UINT64_C(3600) * 1000000)
    snprintf(buf, size, "%s%" PRIu64 ":%02d:%02d.%06d", sign, secs / 3600, static_cast<int>(secs / 60 % 60),
             static_cast<int>(secs % 60), us);
  else if (mag > UINT64_C(60) * 1000000)
    snprintf(buf, size, "%s%d:%02d.%06d", sign, static_cast<int>(secs / 60), static_cast<int>(secs % 60), us);
  else
    snprintf(buf, size, "%s%d.%06d", sign, static_cast<int>(secs), us);
  // Drop trailing zeros of the fraction, then a bare '.'.
  size_t len = strlen(buf);
  while (len && buf[len - 1] == '0') buf[--len] = '\0';
  // The '.' stops the loop above before it can eat whole digits: 60.000000 shrinks to "60." and
  // then to 60, not to 6.
  if (len && buf[len - 1] == '.') buf[--len] = '\0';
}

// Short values are formatted into buf and duplicated at the end; the other cases build their own
// result and return from inside the switch. Either way the caller owns *out. With ALLOW_NULL an
// unset value gives success with a null *out, so callers passing that flag must test the pointer
// too.
int option_get_row(void *target, const AVOption *o, int search_flags, char **out) noexcept {
  *out = nullptr;
  const uint8_t *field = option_field(target, o);
  char buf[128];
  int len;
  switch (o->type) {
    case OPT_FLAGS:
      snprintf(buf, sizeof buf, "0x%08X", option_load<uint32_t>(field));
      break;
    case OPT_INT:
      snprintf(buf, sizeof buf, "%d", option_load<int32_t>(field));
      break;
    case OPT_INT64:
      snprintf(buf, sizeof buf, "%" PRId64, option_load<int64_t>(field));
      break;
    case OPT_UINT64:
      snprintf(buf, sizeof buf, "%" PRIu64, option_load<uint64_t>(field));
      break;
    case OPT_DOUBLE:
    case OPT_FLOAT:
    case OPT_CONST: {
      double v = o->type == OPT_CONST    ? option_numeric_default(o)
                 : o->type == OPT_DOUBLE ? option_load<double>(field)
                                         : option_load<float>(field);
      // %f writes no exponent, so a large double can need over 300 digits. The length check below
      // reports AVERR_INVAL instead of returning a number with its end cut off.
      len = snprintf(buf, sizeof buf, "%f", v);
      if (len < 0 || static_cast<size_t>(len) >= sizeof buf) return AVERR_INVAL;
      break;
    }
    case OPT_STRING: {
      const char *s = option_load<const char *>(field);
      if (!s && (search_flags & ALLOW_NULL)) return 0;
      return hand_out(s ? s : "", out);
    }
    case OPT_RATIONAL:
    case OPT_VIDEO_RATE: {
      AVFraction q = option_load<AVFraction>(field);
      // An unset fraction ("0/0") is no text the parsers accept back.
      bool unset = o->type == OPT_VIDEO_RATE ? (q.numerator <= 0 || q.denominator <= 0) : q.denominator == 0;
      if (unset && (search_flags & ALLOW_NULL)) return 0;
      snprintf(buf, sizeof buf, "%d/%d", q.numerator, q.denominator);
      break;
    }
    case OPT_BINARY: {
      const uint8_t *bytes = option_load<const uint8_t *>(field);
      // The byte count sits directly behind the pointer, a layout that option_copy_all and
      // option_free_all rely on as well.
      int32_t size = option_load<int32_t>(field + sizeof(uint8_t *));
      if (!bytes && (search_flags & ALLOW_NULL)) return 0;
      // A null pointer overrides whatever size is stored, so the loop below never reads through it
      // and the result is an empty string.
      if (!bytes || size < 0) size = 0;
      // Two digits per byte plus the terminator: the bytes 0A and FF take 5 characters and read
      // 0AFF.
      char *text = static_cast<char *>(mem_alloc(static_cast<size_t>(size) * 2 + 1));
      if (!text) return AVERR_NOMEM;
      static const char digits[] = "0123456789ABCDEF";
      for (int32_t i = 0; i < size; i++) {
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 15];
      }
      text[2 * size] = '\0';
      *out = text;
      return 0;
    }
    case OPT_DICTIONARY: {
      const AVStrDict *dict = option_load<const AVStrDict *>(field);
      if (!strdict_count(dict) && (search_flags & ALLOW_NULL)) return 0;
      return strdict_serialize(dict, out, '=', ':');
    }
    case OPT_IMAGE_SIZE: {
      int32_t w = option_load<int32_t>(field), h = option_load<int32_t>(field + sizeof(int32_t));
      // Likewise an unset size ("0x0").
      if ((w <= 0 || h <= 0) && (search_flags & ALLOW_NULL)) return 0;
      snprintf(buf, sizeof buf, "%dx%d", w, h);
      break;
    }
    case OPT_PIX_FMT: {
      const char *name = pixfmt_name(static_cast<AVPixFmt>(option_load<int32_t>(field)));
      return hand_out(name ? name : "none", out);
    }
    case OPT_SAMPLE_FMT: {
      const char *name = sample_fmt_name(static_cast<AVSampleFmt>(option_load<int32_t>(field)));
      return hand_out(name ? name : "none", out);
    }
    case OPT_DURATION:
      option_format_duration(buf, sizeof buf, option_load<int64_t>(field));
      break;
    case OPT_COLOR:
      // The bytes are printed in memory order, so the text does not depend on the machine's
      // endianness.
      snprintf(buf, sizeof buf, "0x%02x%02x%02x%02x", field[0], field[1], field[2], field[3]);
      break;
    case OPT_CHANNEL_MASK:
      // Nor is an empty mask ("0x0").
      if (!option_load<uint64_t>(field) && (search_flags & ALLOW_NULL)) return 0;
      snprintf(buf, sizeof buf, "0x%" PRIx64, option_load<uint64_t>(field));
      break;
    case OPT_BOOLEAN:
      return hand_out(boolean_name(option_load<int32_t>(field)), out);
    case OPT_CHANNEL_LAYOUT: {
      const auto *layout = reinterpret_cast<const AVSpeakerLayout *>(field);
      // And an empty layout ("0 channels").
      if (layout->order == AV_CHANNEL_ORDER_UNSPEC && layout->count <= 0 && (search_flags & ALLOW_NULL)) return 0;
      AVBPrint bp;
      bprint_init(&bp, 64, BPRINT_SIZE_UNLIMITED);
      int ret = speaker_layout_describe_bprint(layout, &bp);
      // The description can succeed while the buffer failed to grow, so a cut text is reported as
      // lack of memory.
      if (ret >= 0 && !bprint_is_complete(&bp)) ret = AVERR_NOMEM;
      // Finalizing without an output pointer drops the buffer and keeps the first error as the
      // result.
      if (ret < 0) {
        (void)bprint_finalize(&bp, nullptr);
        return ret;
      }
      return bprint_finalize(&bp, out);
    }
    default:
      return AVERR_INVAL;
  }
  return hand_out(buf, out);
}

int option_get(void *ctx, const char *name, int search_flags, char **text) noexcept {
  if (!text) return AVERR_INVAL;
  *text = nullptr;
  void *target;
  const AVOption *o = find_readable(ctx, name, search_flags, &target);
  if (!o) return AVERR_OPTION_NOT_FOUND;
  return option_get_row(target, o, search_flags, text);
}

int option_get_number(void *ctx, const char *name, int search_flags, double *num, int *den,
                      int64_t *intnum) noexcept {
  // The parts land in locals first, so a failed call leaves the caller's variables as they were.
  // Each output pointer may be null.
  double n;
  int d;
  int64_t i;
  int ret = get_number(ctx, name, search_flags, &n, &d, &i);
  if (ret < 0) return ret;
  if (num) *num = n;
  if (den) *den = d;
  if (intnum) *intnum = i;
  return 0;
}

int option_get_int(void *ctx, const char *name, int search_flags, int64_t *value) noexcept {
  double num;
  int den;
  int64_t intnum;
  int ret = get_number(ctx, name, search_flags, &num, &den, &intnum);
  if (ret < 0) return ret;
  // Integers skip the floating-point route: 9007199254740993 would come back from a double as
  // 9007199254740992.
  if (num == 1.0 && den == 1) {
    *value = intnum;
    return 0;
  }
  // A zero denominator becomes NaN, which fails both comparisons below and so ends in AVERR_RANGE.
  // The upper bound is strict because 2^63 itself does not fit. A stored 7/2 becomes 3.5 and then
  // 3.
  double v = den ? num * static_cast<double>(intnum) / den : NAN;
  // Truncates like a cast, but never converts what cannot be represented.
  if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0)) return AVERR_RANGE;
  *value = static_cast<int64_t>(v);
  return 0;
}

int option_get_double(void *ctx, const char *name, int search_flags, double *value) noexcept {
  double num;
  int den;
  int64_t intnum;
  int ret = get_number(ctx, name, search_flags, &num, &den, &intnum);
  if (ret < 0) return ret;
  *value = num * static_cast<double>(intnum) / den;
  return 0;
}

int option_get_fraction(void *ctx, const char *name, int search_flags, AVFraction *value) noexcept {
  double num;
  int den;
  int64_t intnum;
  int ret = get_number(ctx, name, search_flags, &num, &den, &intnum);
  if (ret < 0) return ret;
  // Fractions and 32-bit integers are returned exactly as stored, without reducing them. Other
  // values are approximated from a double, so 0.5 becomes 1/2.
  if (num == 1.0 && intnum >= INT32_MIN && intnum <= INT32_MAX)
    *value = AVFraction{static_cast<int32_t>(intnum), den};
  else
    *value = fraction_from_double(num * static_cast<double>(intnum) / den, INT_MAX);
  return 0;
}

int option_get_image_size(void *ctx, const char *name, int search_flags, int *width, int *height) noexcept {
  void *target;
  const AVOption *o = find_readable(ctx, name, search_flags, &target);
  if (!o) return AVERR_OPTION_NOT_FOUND;
  if (o->type != OPT_IMAGE_SIZE) {
    log_message(ctx, LOG_ERROR, "The value for option '%s' is not an image size.\n", name);
    return AVERR_INVAL;
  }
  const uint8_t *field = option_field(target, o);
  if (width) *width = option_load<int32_t>(field);
  if (height) *height = option_load<int32_t>(field + sizeof(int32_t));
  return 0;
}

// There is no check for the video rate type: any numeric row is accepted, and an int 25 yields
// 25/1.
int option_get_video_rate(void *ctx, const char *name, int search_flags, AVFraction *rate) noexcept {
  return option_get_fraction(ctx, name, search_flags, rate);
}

// The type must match exactly, so a plain int row is refused even though it is stored the same
// way. *fmt is written only on success.
static int get_format(void *ctx, const char *name, int search_flags, int *fmt, AVOptionType type,
                      const char *desc) {
  void *target;
  const AVOption *o = find_readable(ctx, name, search_flags, &target);
  if (!o) return AVERR_OPTION_NOT_FOUND;
  if (o->type != type) {
    log_message(ctx, LOG_ERROR, "The value for option '%s' is not a %s format.\n", name, desc);
    return AVERR_INVAL;
  }
  *fmt = option_load<int32_t>(option_field(target, o));
  return 0;
}

int option_get_pixel_format(void *ctx, const char *name, int search_flags, int *fmt) noexcept {
  return get_format(ctx, name, search_flags, fmt, OPT_PIX_FMT, "pixel");
}

int option_get_sample_format(void *ctx, const char *name, int search_flags, int *fmt) noexcept {
  return get_format(ctx, name, search_flags, fmt, OPT_SAMPLE_FMT, "sample");
}

int option_get_layout(void *ctx, const char *name, int search_flags, AVSpeakerLayout *layout) noexcept {
  void *target;
  const AVOption *o = find_readable(ctx, name, search_flags, &target);
  if (!o) return AVERR_OPTION_NOT_FOUND;
  const uint8_t *field = option_field(target, o);
  if (o->type == OPT_CHANNEL_LAYOUT)
    return speaker_layout_copy(layout, reinterpret_cast<const AVSpeakerLayout *>(field));
  if (o->type == OPT_CHANNEL_MASK) {
    uint64_t mask = option_load<uint64_t>(field);
    // The old contents of layout are released first, so it must hold an initialized layout on
    // entry. An empty mask then leaves it released and still counts as success.
    speaker_layout_release(layout);
    return mask ? speaker_layout_from_mask(layout, mask) : 0;
  }
  log_message(ctx, LOG_ERROR, "The value for option '%s' is not a channel layout.\n", name);
  return AVERR_INVAL;
}

// The caller receives a copy of its own. The previous *dict is overwritten without being freed, so
// it must not own a dictionary on entry.
int option_get_dict(void *ctx, const char *name, int search_flags, AVStrDict **dict) noexcept {
  void *target;
  const AVOption *o = find_readable(ctx, name, search_flags, &target);
  if (!o) return AVERR_OPTION_NOT_FOUND;
  if (o->type != OPT_DICTIONARY) return AVERR_INVAL;
  *dict = nullptr;
  int ret = strdict_copy(dict, option_load<const AVStrDict *>(option_field(target, o)), 0);
  // A copy that failed midway may already hold entries, which are dropped here.
  if (ret < 0) strdict_free(dict);
  return ret;
}
