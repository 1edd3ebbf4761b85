// Whole-context operations: defaults, freeing, copying, comparing with the
// defaults, and the ranges an option accepts.
#include <cfloat>
#include <cinttypes>
#include <climits>
#include <cstring>
#include <memory>

#include "util/channel_layout.h"
#include "util/dict.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/option.h"
#include "util/option_internal.h"
#include "util/parse.h"
#include "util/strutil.h"
#include "util/rational.h"

namespace {

// Bytes a row occupies in its context, for the plain-value types.
size_t plain_size(AVOptionType type) {
  // A result of 0 means the type cannot be copied as plain bytes. Strings, binaries, dictionaries
  // and channel layouts end there because they may own memory.
  switch (type) {
    case OPT_FLAGS:
    case OPT_INT:
    case OPT_PIX_FMT:
    case OPT_SAMPLE_FMT:
    case OPT_BOOLEAN:
    case OPT_FLOAT:
    case OPT_COLOR:
      return 4;
    case OPT_INT64:
    case OPT_UINT64:
    case OPT_DOUBLE:
    case OPT_DURATION:
    case OPT_CHANNEL_MASK:
      return 8;
    case OPT_RATIONAL:
    case OPT_VIDEO_RATE:
      return sizeof(AVFraction);
    case OPT_IMAGE_SIZE:
      return 2 * sizeof(int32_t);
    default:
      return 0;
  }
}

// Cross-multiplying compares values and not spellings: 1/2 and 2/4 give 4 == 4. Two 32-bit factors
// always fit in 64 bits. The denominator test is needed because 0/0 against 1/2 would give 0 == 0.
bool fractions_equal(AVFraction a, AVFraction b) {
  return static_cast<int64_t>(a.numerator) * b.denominator == static_cast<int64_t>(b.numerator) * a.denominator &&
         (a.denominator == 0) == (b.denominator == 0);
}

// A class-only object whose single row points at a scratch record, so that
// a default text can be parsed exactly as option_set would parse it.
struct Scratch {
  const AVClass *cls;
  // Room for a whole channel layout plus spare bytes, aligned so that the field can be used as a
  // layout in place. Standing behind cls gives it an offset above zero, as a row with storage has.
  alignas(8) uint8_t value[sizeof(AVSpeakerLayout) + 16];
};
// offsetof is only guaranteed to work on standard-layout types.
static_assert(std::is_standard_layout_v<Scratch>);

// Works on a copy of the row, so the shared option table is never changed. The caller must pass
// row and scratch to release_scratch afterwards, also when parsing fails.
int parse_default_aside(void *log_ctx, const AVOption *o, Scratch *scratch, AVOption *row) {
  *row = *o;
  row->offset = static_cast<int32_t>(offsetof(Scratch, value));
  // The caller did not set this option, so comparing its default should not bring up a deprecation
  // warning.
  row->flags &= ~OPTF_DEPRECATED;
  // Zeroed storage means that no stale pointer is found in the field, either by the parser or by
  // release_scratch when parsing stops early.
  std::memset(scratch->value, 0, sizeof scratch->value);
  scratch->cls = nullptr;
  return option_parse_into(log_ctx, scratch, row, o->default_value.str);
}

// Frees what the parsed default may own, chosen by type. Plain values own nothing and fall through
// to the default case.
void release_scratch(const AVOption *row, Scratch *scratch) {
  uint8_t *field = scratch->value;
  switch (row->type) {
    case OPT_BINARY: mem_free(option_load<uint8_t *>(field)); break;
    case OPT_DICTIONARY: {
      AVStrDict *d = option_load<AVStrDict *>(field);
      strdict_free(&d);
      break;
    }
    case OPT_CHANNEL_LAYOUT: speaker_layout_release(reinterpret_cast<AVSpeakerLayout *>(field)); break;
    case OPT_STRING: mem_free(option_load<char *>(field)); break;
    default: break;
  }
}

// With equal counts, finding each entry of a in b is enough, and the order of entries does not
// matter. Keys and values are both compared case-sensitively.
bool dicts_equal(const AVStrDict *a, const AVStrDict *b) {
  if (strdict_count(a) != strdict_count(b)) return false;
  for (const AVStrDictEntry *e = strdict_next(a, nullptr); e; e = strdict_next(a, e)) {
    const AVStrDictEntry *other = strdict_get(b, e->key, nullptr, DICT_CASE_SENSITIVE);
    if (!other || strcmp(other->value, e->value) != 0) return false;
  }
  return true;
}

}  // namespace

void option_set_defaults(void *ctx, uint32_t mask, uint32_t flags) noexcept {
  for (const AVOption *o = option_next(ctx, nullptr); o; o = option_next(ctx, o)) {
    // Only the bits in mask are looked at, and they must equal flags exactly. A mask and flags of
    // 0 therefore select every row.
    if ((o->flags & mask) != flags) continue;
    // Read-only rows are left alone, and constants and rows without an offset have no field to
    // write.
    if ((o->flags & OPTF_READONLY) || o->type == OPT_CONST || o->offset <= 0) continue;
    uint8_t *field = option_field(ctx, o);
    switch (o->type) {
      case OPT_BOOLEAN:
      case OPT_FLAGS:
      case OPT_INT:
      case OPT_INT64:
      case OPT_UINT64:
      case OPT_DURATION:
      case OPT_CHANNEL_MASK:
      case OPT_PIX_FMT:
      // Results are ignored on purpose: a default that cannot be written does not stop the rows
      // after it.
      case OPT_SAMPLE_FMT:
        (void)option_write_number(ctx, o, field, 1, 1, o->default_value.i64);
        break;
      case OPT_FLOAT:
      case OPT_DOUBLE:
        (void)option_write_number(ctx, o, field, o->default_value.dbl, 1, 1);
        break;
      case OPT_RATIONAL: {
        // The default is a double, so it is turned into a fraction first and passed on as 1 *
        // numerator / denominator.
        AVFraction q = fraction_from_double(o->default_value.dbl, INT_MAX);
        (void)option_write_number(ctx, o, field, 1, q.denominator, q.numerator);
        break;
      }
      case OPT_STRING:
      case OPT_COLOR:
      case OPT_IMAGE_SIZE:
      case OPT_VIDEO_RATE:
      case OPT_BINARY:
      case OPT_DICTIONARY:
      case OPT_CHANNEL_LAYOUT:
        (void)option_parse_into(ctx, ctx, o, o->default_value.str);
        break;
      default:
        log_message(ctx, LOG_DEBUG, "AVOption type %d of option %s not implemented yet\n", o->type, o->name);
        break;
    }
  }
}

// Releases only what the option fields own, not the context itself. Pointers are cleared so that
// none is left dangling.
void option_free_all(void *ctx) noexcept {
  for (const AVOption *o = option_next(ctx, nullptr); o; o = option_next(ctx, o)) {
    if (o->offset <= 0) continue;
    uint8_t *field = option_field(ctx, o);
    switch (o->type) {
      case OPT_STRING:
        mem_free(option_load<char *>(field));
        option_store<char *>(field, nullptr);
        break;
      case OPT_BINARY:
        mem_free(option_load<uint8_t *>(field));
        option_store<uint8_t *>(field, nullptr);
        option_store<int32_t>(field + sizeof(uint8_t *), 0);
        break;
      case OPT_DICTIONARY: {
        AVStrDict *d = option_load<AVStrDict *>(field);
        // This frees through a local copy of the pointer, so the field itself still has to be
        // cleared in the next step.
        strdict_free(&d);
        option_store<AVStrDict *>(field, nullptr);
        break;
      }
      case OPT_CHANNEL_LAYOUT:
        speaker_layout_release(reinterpret_cast<AVSpeakerLayout *>(field));
        break;
      default:
        break;
    }
  }
}

// Gives dst its own copies of all values that src owns. It copes with dst being a byte copy of
// src, whose pointers still belong to src. An error in one row does not stop the others, and the
// first error is returned.
int option_copy_all(void *dst, const void *src) noexcept {
  if (!dst || !src) return AVERR_INVAL;
  const AVClass *cls = option_class_of(src);
  // Field offsets come from the class, so both objects must have the same one.
  if (!cls || option_class_of(dst) != cls) return AVERR_INVAL;
  if (dst == src) return 0;
  void *from = const_cast<void *>(src);
  int result = 0;
  for (const AVOption *o = option_next(src, nullptr); o; o = option_next(src, o)) {
    if (o->type == OPT_CONST || o->offset <= 0) continue;
    const uint8_t *s = option_field(from, o);
    uint8_t *d = option_field(dst, o);
    int ret = 0;
    switch (o->type) {
      case OPT_STRING: {
        // dst may still share src's pointer (a shallow copy): never free it.
        char *src_text = option_load<char *>(s), *old = option_load<char *>(d);
        char *copy = src_text ? mem_strdup(src_text) : nullptr;
        // On failure the field becomes null below instead of keeping the old pointer, which may be
        // one that src owns.
        if (src_text && !copy) ret = AVERR_NOMEM;
        if (old != src_text) mem_free(old);
        option_store<char *>(d, copy);
        break;
      }
      case OPT_BINARY: {
        uint8_t *src_bytes = option_load<uint8_t *>(s), *old = option_load<uint8_t *>(d);
        int32_t size = option_load<int32_t>(s + sizeof(uint8_t *));
        uint8_t *copy = nullptr;
        // An empty or null source is not an error: it leaves copy null, and the size stored below
        // is then 0.
        if (src_bytes && size > 0 && !(copy = static_cast<uint8_t *>(mem_dup(src_bytes, static_cast<size_t>(size)))))
          ret = AVERR_NOMEM;
        if (old != src_bytes) mem_free(old);
        option_store<uint8_t *>(d, copy);
        option_store<int32_t>(d + sizeof(uint8_t *), copy ? size : 0);
        break;
      }
      case OPT_DICTIONARY: {
        AVStrDict *src_dict = option_load<AVStrDict *>(s), *old = option_load<AVStrDict *>(d);
        AVStrDict *copy = nullptr;
        ret = strdict_copy(&copy, src_dict, 0);
        // The old dictionary is freed only when it is not the one src still uses.
        if (old != src_dict) strdict_free(&old);
        option_store<AVStrDict *>(d, copy);
        break;
      }
      case OPT_CHANNEL_LAYOUT: {
        auto *dl = reinterpret_cast<AVSpeakerLayout *>(d);
        const auto *sl = reinterpret_cast<const AVSpeakerLayout *>(s);
        if (dl != sl) {
          // The copy is built aside first, because dst may share its map with src. The final
          // memcpy hands ownership of the copied map to dst, so the local copy must not be
          // released.
          AVSpeakerLayout copy{};
          ret = speaker_layout_copy(&copy, sl);
          // A shared custom map belongs to src: drop the pointer, free nothing.
          if (dl->order == AV_CHANNEL_ORDER_CUSTOM && sl->order == AV_CHANNEL_ORDER_CUSTOM && dl->u.map == sl->u.map)
            memset(dl, 0, sizeof *dl);
          speaker_layout_release(dl);
          memcpy(dl, &copy, sizeof copy);
        }
        break;
      }
      default: {
        size_t size = plain_size(o->type);
        if (size) memmove(d, s, size);
        else ret = AVERR_INVAL;
        break;
      }
    }
    // Later errors do not replace the first one.
    if (ret < 0 && result == 0) result = ret;
  }
  return result;
}

// Returns 1 for a default value, 0 for a changed one and a negative error code otherwise, so the
// result cannot be used as a plain truth value.
int option_is_default(void *ctx, const AVOption *o) noexcept {
  if (!ctx || !o) return AVERR_INVAL;
  if (o->offset <= 0 && o->type != OPT_CONST) return AVERR_OPTION_NOT_FOUND;
  // Constants have no field. They pass the offset test above only to reach the default case, which
  // logs them as unsupported.
  const uint8_t *field = o->type == OPT_CONST ? nullptr : option_field(ctx, o);
  switch (o->type) {
    case OPT_FLAGS:
      // Compared as 32 bits, so a default of -1 matches a stored 0xFFFFFFFF.
      return option_load<uint32_t>(field) == static_cast<uint32_t>(o->default_value.i64);
    case OPT_PIX_FMT:
    case OPT_SAMPLE_FMT:
    case OPT_INT:
    case OPT_BOOLEAN:
      return option_load<int32_t>(field) == o->default_value.i64;
    case OPT_CHANNEL_MASK:
    case OPT_DURATION:
    case OPT_INT64:
      return option_load<int64_t>(field) == o->default_value.i64;
    case OPT_UINT64:
      return option_load<uint64_t>(field) == static_cast<uint64_t>(o->default_value.i64);
    case OPT_DOUBLE:
      return option_load<double>(field) == o->default_value.dbl;
    case OPT_FLOAT:
      // The default is narrowed to float first. A stored 0.1f widened to double differs from 0.1
      // and would otherwise never count as default.
      return option_load<float>(field) == static_cast<float>(o->default_value.dbl);
    case OPT_RATIONAL:
      return fractions_equal(option_load<AVFraction>(field), fraction_from_double(o->default_value.dbl, INT_MAX));
    case OPT_STRING: {
      const char *s = option_load<const char *>(field), *def = o->default_value.str;
      // Equal pointers include the case where both are null. When only one is null the values
      // differ, so an empty string does not match a null default.
      if (s == def) return 1;
      if (!s || !def) return 0;
      return !strcmp(s, def);
    }
    case OPT_VIDEO_RATE:
    case OPT_IMAGE_SIZE:
    case OPT_COLOR:
    case OPT_BINARY:
    case OPT_DICTIONARY:
    case OPT_CHANNEL_LAYOUT: {
      // Compare by content: parse the default text the way the defaults
      // were written.
      Scratch scratch;
      AVOption row;
      int ret = parse_default_aside(ctx, o, &scratch, &row);
      if (ret < 0) {
        // A failed parse may leave something in the scratch field, so it is released on this path
        // too.
        release_scratch(&row, &scratch);
        return ret;
      }
      const uint8_t *def = scratch.value;
      int equal;
      switch (o->type) {
        case OPT_VIDEO_RATE:
          equal = fractions_equal(option_load<AVFraction>(field), option_load<AVFraction>(def));
          break;
        case OPT_IMAGE_SIZE:
        case OPT_COLOR:
          equal = !memcmp(field, def, plain_size(o->type));
          break;
        case OPT_BINARY: {
          int32_t a = option_load<int32_t>(field + sizeof(uint8_t *)), b = option_load<int32_t>(def + sizeof(uint8_t *));
          const uint8_t *pa = option_load<const uint8_t *>(field), *pb = option_load<const uint8_t *>(def);
          // The sizes are compared first, and memcmp is skipped for empty data, where the pointers
          // may be null.
          equal = a == b && (a <= 0 || !memcmp(pa, pb, static_cast<size_t>(a)));
          break;
        }
        case OPT_DICTIONARY:
          equal = dicts_equal(option_load<const AVStrDict *>(field), option_load<const AVStrDict *>(def));
          break;
        default:
          equal = !speaker_layout_differs(reinterpret_cast<const AVSpeakerLayout *>(field),
                                          reinterpret_cast<const AVSpeakerLayout *>(def));
          break;
      }
      release_scratch(&row, &scratch);
      return equal;
    }
    default:
      log_message(ctx, LOG_ERROR, "Not supported option type: %d, option name: %s\n", o->type, o->name);
      return AVERR_INVAL;
  }
}

int option_is_default_by_name(void *ctx, const char *name, int search_flags) noexcept {
  void *target = nullptr;
  const AVOption *o = option_find(ctx, name, nullptr, 0, search_flags, &target);
  if (!o || !target) return AVERR_OPTION_NOT_FOUND;
  // The row may belong to an object other than ctx, so the comparison uses the target that the
  // search reported.
  return option_is_default(target, o);
}

// Builds a single range from the row's limits and returns 1, the number of ranges. The caller
// frees the result with option_ranges_free.
int option_ranges_default(AVOptionRanges **ranges, void *ctx, const char *name, int flags) noexcept {
  if (!ranges) return AVERR_INVAL;
  *ranges = nullptr;
  const AVOption *o = option_find(ctx, name, nullptr, 0, flags);
  if (!o) return AVERR_OPTION_NOT_FOUND;

  // Zeroed so that str stays null: option_ranges_free passes str to mem_free, and only allocated
  // text may go there.
  AVOptionRange range{};
  range.is_range = 1;
  range.value_min = o->min;
  range.value_max = o->max;
  switch (o->type) {
    case OPT_BOOLEAN:
    case OPT_FLAGS:
    case OPT_INT:
    case OPT_INT64:
    case OPT_UINT64:
    case OPT_PIX_FMT:
    case OPT_SAMPLE_FMT:
    case OPT_FLOAT:
    case OPT_DOUBLE:
    case OPT_DURATION:
    case OPT_COLOR:
    case OPT_CHANNEL_MASK:
      break;
    case OPT_STRING:
      // Length of the text, characters as code points.
      range.component_min = 0;
      range.component_max = 0x10FFFF;
      range.value_min = -1;
      range.value_max = INT_MAX;
      break;
    case OPT_RATIONAL:
      range.component_min = INT_MIN;
      range.component_max = INT_MAX;
      break;
    case OPT_IMAGE_SIZE:
      // Pixel count and per-dimension limit of the picture size checks.
      range.component_min = 0;
      // This works out to 2097151 per dimension, and the pixel limit below to 268435455.
      range.component_max = INT_MAX / 128 / 8;
      range.value_min = 0;
      range.value_max = INT_MAX / 8;
      break;
    case OPT_VIDEO_RATE:
      range.component_min = 1;
      range.component_max = INT_MAX;
      range.value_min = 1;
      range.value_max = INT_MAX;
      break;
    // Binaries, dictionaries, channel layouts and constants have no meaningful range here.
    default:
      return AVERR_NOSYS;
  }

  auto *out = static_cast<AVOptionRanges *>(mem_alloc_zeroed(sizeof(AVOptionRanges)));
  auto **array = static_cast<AVOptionRange **>(mem_alloc_zeroed(sizeof(AVOptionRange *)));
  auto *one = static_cast<AVOptionRange *>(mem_dup(&range, sizeof range));
  // All three allocations are tried before one shared test, so a failure of any of them releases
  // the others and leaves *ranges null.
  if (!out || !array || !one) {
    mem_free(out);
    mem_free(array);
    mem_free(one);
    return AVERR_NOMEM;
  }
  array[0] = one;
  out->range = array;
  out->nb_ranges = 1;
  out->nb_components = 1;
  *ranges = out;
  return 1;
}

// Uses the class's own ranges function when it has one and option_ranges_default otherwise. Only
// the class pointer of ctx is read here, which lets the help pass a bare class pointer as the
// object.
int option_ranges(AVOptionRanges **ranges, void *ctx, const char *name, int flags) noexcept {
  if (!ranges) return AVERR_INVAL;
  *ranges = nullptr;
  const AVClass *cls = option_class_of(ctx);
  if (!cls) return AVERR_INVAL;
  auto fn = cls->ranges_fn ? cls->ranges_fn : option_ranges_default;
  int ret = fn(ranges, ctx, name, flags);
  if (ret < 0) {
    // A class function may fail after filling in part of the result, so that part is freed and the
    // caller sees null.
    option_ranges_free(ranges);
    return ret;
  }
  return *ranges ? (*ranges)->nb_ranges : 0;
}

void option_ranges_free(AVOptionRanges **ranges) noexcept {
  if (!ranges || !*ranges) return;
  AVOptionRanges *r = *ranges;
  // The array holds one entry per range and component, so 2 ranges of 3 components mean 6 entries
  // to free.
  int total = r->nb_ranges * r->nb_components;
  for (int i = 0; r->range && i < total; i++) {
    // Entries may be null in a partly built result, so str is read only after the test. The cast
    // is needed because str is declared const although it is freed here.
    if (r->range[i]) mem_free(const_cast<char *>(r->range[i]->str));
    mem_free(r->range[i]);
  }
  mem_free(r->range);
  mem_free(r);
  *ranges = nullptr;
}
