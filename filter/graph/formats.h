// Format negotiation lists: shared lists of pixel/sample formats, sample
// rates and channel layouts that filters declare on their edges, the
// default declarations and the option parsers of the format filters.
#pragma once

#include <cstdint>

#include "filter/filter.h"
#include "util/channel_layout.h"

// Pixel formats, sample formats or sample rates. A sample-rate list with
// count 0 accepts any rate.
struct FormatList {
  int32_t count;
  int32_t *values;
  unsigned ref_count;
  FormatList ***owners;  // the slots referring to this list
};

struct LayoutList {
  AVSpeakerLayout *layouts;
  int32_t count;
  int any_layout;  // every known layout is accepted
  int any_count;   // layouts carrying only a channel count too
  unsigned ref_count;
  LayoutList ***owners;
};

// ---- Construction ----

// An empty list; null on allocation failure.
[[nodiscard]] FormatList *list_make_formats(const int32_t *values, int count) noexcept;
// From a static array ended by the first -1.
[[nodiscard]] FormatList *list_make_terminated(const int32_t *values) noexcept;
[[nodiscard]] int list_add_format(FormatList **list, int32_t value) noexcept;
[[nodiscard]] LayoutList *list_make_layouts(const AVSpeakerLayout *layouts, int count) noexcept;
// From masks ended by 0.
[[nodiscard]] LayoutList *list_make_layouts_from_masks(const uint64_t *masks) noexcept;
// Adds a copy of layout.
[[nodiscard]] int list_add_layout(LayoutList **list, const AVSpeakerLayout *layout) noexcept;

[[nodiscard]] FormatList *all_formats(AVMediaKind media) noexcept;
[[nodiscard]] FormatList *planar_sample_formats() noexcept;
[[nodiscard]] FormatList *all_sample_rates() noexcept;
[[nodiscard]] LayoutList *all_layouts() noexcept;
[[nodiscard]] LayoutList *all_channel_counts() noexcept;

// Frees a list that nobody owns (owners are left alone otherwise).
void list_free_formats(FormatList **list) noexcept;
void list_free_layouts(LayoutList **list) noexcept;

// ---- Sharing ----

// A null list gives AVERR_NOMEM; on failure an ownerless list is freed.
[[nodiscard]] int list_ref(FormatList *list, FormatList **slot) noexcept;
[[nodiscard]] int list_ref(LayoutList *list, LayoutList **slot) noexcept;
void list_unref(FormatList **slot) noexcept;
void list_unref(LayoutList **slot) noexcept;
void list_changeref(FormatList **old_slot, FormatList **new_slot) noexcept;
void list_changeref(LayoutList **old_slot, LayoutList **new_slot) noexcept;

// Refer every still-empty slot of the instance to the list.
[[nodiscard]] int set_common_formats(AVFilterInstance *instance, FormatList *list) noexcept;
[[nodiscard]] int set_common_formats_from_list(AVFilterInstance *instance, const int32_t *values) noexcept;
[[nodiscard]] int set_common_sample_rates(AVFilterInstance *instance, FormatList *list) noexcept;
[[nodiscard]] int set_common_sample_rates_from_list(AVFilterInstance *instance, const int32_t *values) noexcept;
[[nodiscard]] int set_common_layouts(AVFilterInstance *instance, LayoutList *list) noexcept;

// The declaration of an instance without a query callback, and what a query
// callback leaves unset.
[[nodiscard]] int default_query_formats(AVFilterInstance *instance) noexcept;

// ---- Merging (used by negotiation; exposed for tests) ----

// 1 when merged (b's owners now use a), 0 when the lists do not merge.
[[nodiscard]] int merge_formats(FormatList *a, FormatList *b, AVMediaKind media) noexcept;
[[nodiscard]] int can_merge_formats(const FormatList *a, const FormatList *b, AVMediaKind media) noexcept;
[[nodiscard]] int merge_sample_rates(FormatList *a, FormatList *b) noexcept;
[[nodiscard]] int can_merge_sample_rates(const FormatList *a, const FormatList *b) noexcept;
[[nodiscard]] int merge_layouts(LayoutList *a, LayoutList *b) noexcept;
[[nodiscard]] int can_merge_layouts(const LayoutList *a, const LayoutList *b) noexcept;

// ---- Option parsers of the format filters ----

[[nodiscard]] int parse_pixel_format(AVPixFmt *format, const char *text, void *log_ctx) noexcept;
[[nodiscard]] int parse_sample_format(AVSampleFmt *format, const char *text, void *log_ctx) noexcept;
[[nodiscard]] int parse_sample_rate(int *rate, const char *text, void *log_ctx) noexcept;
// count may be null when a bare channel count is not acceptable.
[[nodiscard]] int parse_channel_layout(const char *text, AVSpeakerLayout *layout, int *count,
                                       void *log_ctx) noexcept;
