// Generic access to the settable fields of any context through its class's
// option table: text parsing per type, named constants, ranges, defaults,
// bulk setting from dictionaries and "key=value:key=value" text, children,
// serialisation and help listings.
#pragma once

#include <cstdint>

#include "util/class.h"
#include "util/rational.h"

struct AVStrDict;
struct AVSpeakerLayout;

// Search flags.
constexpr int SEARCH_CHILDREN = 1;    // look in child contexts first
constexpr int SEARCH_CLASS_ONLY = 2;  // ctx is a class-only object
// option_get: unset texts, binaries and dictionaries come back as null, and
// so do unset sizes, fractions, masks and layouts, whose text ("0x0", "0/0",
// "0x0", "0 channels") could not be set back.
constexpr int ALLOW_NULL = 4;

// option_serialize flags.
constexpr int SERIALIZE_SKIP_DEFAULTS = 1;
constexpr int SERIALIZE_FLAGS_EXACT = 2;

// One accepted interval of an option; texts, sizes and rates also carry the
// limits of their components (characters, terms, dimensions).
struct AVOptionRange {
  const char *str;
  double value_min;
  double value_max;
  double component_min;
  double component_max;
  int is_range;  // 1 for an interval, 0 for a single value
};

// nb_ranges * nb_components ranges; component c of range r is
// range[c * nb_ranges + r].
struct AVOptionRanges {
  AVOptionRange **range;
  int nb_ranges;
  int nb_components;
};

// Search and iteration.
const AVOption *option_next(const void *ctx, const AVOption *prev) noexcept;
// target (may be null) receives the context holding the row; null with
// SEARCH_CLASS_ONLY.
const AVOption *option_find(void *ctx, const char *name, const char *unit, uint32_t required_flags,
                            int search_flags, void **target = nullptr) noexcept;

// Setting.
[[nodiscard]] int option_set(void *ctx, const char *name, const char *text, int search_flags) noexcept;
[[nodiscard]] int option_set_int(void *ctx, const char *name, int64_t value, int search_flags) noexcept;
[[nodiscard]] int option_set_double(void *ctx, const char *name, double value, int search_flags) noexcept;
[[nodiscard]] int option_set_fraction(void *ctx, const char *name, AVFraction value, int search_flags) noexcept;
[[nodiscard]] int option_set_binary(void *ctx, const char *name, const uint8_t *data, int size,
                                    int search_flags) noexcept;
[[nodiscard]] int option_set_image_size(void *ctx, const char *name, int width, int height,
                                        int search_flags) noexcept;
[[nodiscard]] int option_set_video_rate(void *ctx, const char *name, AVFraction rate, int search_flags) noexcept;
[[nodiscard]] int option_set_pixel_format(void *ctx, const char *name, int fmt, int search_flags) noexcept;
[[nodiscard]] int option_set_sample_format(void *ctx, const char *name, int fmt, int search_flags) noexcept;
// Accepts OPT_CHANNEL_LAYOUT rows, and OPT_CHANNEL_MASK rows for layouts
// that are a plain mask.
[[nodiscard]] int option_set_layout(void *ctx, const char *name, const AVSpeakerLayout *layout,
                                    int search_flags) noexcept;
// Stores a copy; the caller keeps dict.
[[nodiscard]] int option_set_dict(void *ctx, const char *name, const AVStrDict *dict, int search_flags) noexcept;

// Reading. *text is a new heap string (mem_free), or null with ALLOW_NULL.
[[nodiscard]] int option_get(void *ctx, const char *name, int search_flags, char **text) noexcept;
// The stored number as num * intnum / den, for the numeric types.
[[nodiscard]] int option_get_number(void *ctx, const char *name, int search_flags, double *num, int *den,
                                    int64_t *intnum) noexcept;
[[nodiscard]] int option_get_int(void *ctx, const char *name, int search_flags, int64_t *value) noexcept;
[[nodiscard]] int option_get_double(void *ctx, const char *name, int search_flags, double *value) noexcept;
[[nodiscard]] int option_get_fraction(void *ctx, const char *name, int search_flags, AVFraction *value) noexcept;
[[nodiscard]] int option_get_image_size(void *ctx, const char *name, int search_flags, int *width,
                                        int *height) noexcept;
[[nodiscard]] int option_get_video_rate(void *ctx, const char *name, int search_flags, AVFraction *rate) noexcept;
[[nodiscard]] int option_get_pixel_format(void *ctx, const char *name, int search_flags, int *fmt) noexcept;
[[nodiscard]] int option_get_sample_format(void *ctx, const char *name, int search_flags, int *fmt) noexcept;
// *layout receives a copy (release it with speaker_layout_release).
[[nodiscard]] int option_get_layout(void *ctx, const char *name, int search_flags, AVSpeakerLayout *layout) noexcept;
// *dict receives a new copy (strdict_free), null when the stored one is empty.
[[nodiscard]] int option_get_dict(void *ctx, const char *name, int search_flags, AVStrDict **dict) noexcept;

// Evaluates text against the row's named constants and limits without
// storing anything; the result is written only on success.
[[nodiscard]] int option_eval_number(void *ctx, const AVOption *row, const char *text, int *result) noexcept;
[[nodiscard]] int option_eval_number(void *ctx, const AVOption *row, const char *text, int64_t *result) noexcept;
[[nodiscard]] int option_eval_number(void *ctx, const AVOption *row, const char *text, float *result) noexcept;
[[nodiscard]] int option_eval_number(void *ctx, const AVOption *row, const char *text, double *result) noexcept;
[[nodiscard]] int option_eval_number(void *ctx, const AVOption *row, const char *text, AVFraction *result) noexcept;
// "+a-b" pieces adjust *result, which holds the starting flags.
[[nodiscard]] int option_eval_flags(void *ctx, const AVOption *row, const char *text, int *result) noexcept;

// Bulk setting.
// Rows whose flags AND mask equal flags; mask = flags = 0 means all rows.
void option_set_defaults(void *ctx, uint32_t mask = 0, uint32_t flags = 0) noexcept;
void option_free_all(void *ctx) noexcept;
// On success *dict is replaced by the entries no option took (null if none).
[[nodiscard]] int option_apply_dict(void *ctx, AVStrDict **dict, int search_flags) noexcept;
// Returns the number of options set, or an error.
[[nodiscard]] int option_apply_pairs(void *ctx, const char *text, const char *key_val_seps,
                                     const char *pair_seps) noexcept;
// *key is null for a positional value; both outputs are heap strings.
[[nodiscard]] int option_split_pair(const char **cursor, const char *key_val_seps, const char *pair_seps,
                                    bool implicit_key_allowed, char **key, char **value) noexcept;
// shorthand: null-terminated list of option names allowed positionally (may
// be null). Returns the number of options set, or an error.
[[nodiscard]] int option_apply_string(void *ctx, const char *text, const char *const *shorthand,
                                      const char *key_val_seps, const char *pair_seps) noexcept;

// Introspection.
// 1 when the stored value equals the row's default, 0 if not, negative on error.
[[nodiscard]] int option_is_default(void *ctx, const AVOption *row) noexcept;
[[nodiscard]] int option_is_default_by_name(void *ctx, const char *name, int search_flags) noexcept;
// dst and src are contexts of the same class.
[[nodiscard]] int option_copy_all(void *dst, const void *src) noexcept;
// Returns the number of ranges (*ranges set), or an error.
[[nodiscard]] int option_ranges(AVOptionRanges **ranges, void *ctx, const char *name, int flags) noexcept;
// The answer without the class's ranges_fn: the row's [min, max].
[[nodiscard]] int option_ranges_default(AVOptionRanges **ranges, void *ctx, const char *name, int flags) noexcept;
void option_ranges_free(AVOptionRanges **ranges) noexcept;
// *text is a new heap string.
[[nodiscard]] int option_serialize(void *ctx, uint32_t required_flags, int serialize_flags, char **text,
                                   char key_val_sep, char pair_sep) noexcept;
// Lists the rows that share a bit with required_flags and none with
// rejected_flags at LOG_INFO through log_ctx.
int option_print_help(void *ctx, void *log_ctx, uint32_t required_flags, uint32_t rejected_flags) noexcept;

// Where option_print_class_tree writes the empty line that ends each class.
enum ClassTreeBreak : int32_t {
  CLASS_TREE_BREAK_LOG = 0,     // at LOG_INFO, like the rows
  CLASS_TREE_BREAK_STDOUT = 1,  // on standard output
};
// The help of cls and of every class below it (through child_class_fn),
// depth first; classes without options print nothing themselves.
void option_print_class_tree(const AVClass *cls, uint32_t required_flags, ClassTreeBreak line_break) noexcept;
