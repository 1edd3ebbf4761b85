// Negotiation lists and their sharing, the default declarations, merging
// and the option parsers of the format filters.
#include "filter/graph/formats.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "filter/graph/internal.h"
#include "util/expr.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/pixfmt.h"
#include "util/samplefmt.h"

namespace {

// Builds the lists of formats, sample rates and channel layouts that filters declare, and narrows
// them until both ends of an edge agree. Each list records its owners, the addresses of the slots
// pointing to it, so ports can share one list and a merge can re-point them together.
// instance_query_formats fills an instance's slots from its callback and defaults; the merge
// functions then intersect two lists. Construction functions return lists without owners, which
// must be attached through list_ref or set_common_* or freed. The parsers turn option text into
// the same kinds of values.
bool layout_known(const AVSpeakerLayout &l) { return l.order != AV_CHANNEL_ORDER_UNSPEC; }

bool layouts_equal(const AVSpeakerLayout &a, const AVSpeakerLayout &b) { return !speaker_layout_differs(&a, &b); }

// Describes only a number of channels, without saying which speakers they are. Merging uses it to
// look up whether the other side accepts a bare count.
AVSpeakerLayout generic_layout(int count) {
  AVSpeakerLayout l{};
  l.order = AV_CHANNEL_ORDER_UNSPEC;
  l.count = count;
  return l;
}

template <typename List>
void free_list(List *list);

template <>
void free_list(FormatList *list) {
  if (!list) return;
  mem_free(list->values);
  mem_free(list->owners);
  mem_free(list);
}

template <>
void free_list(LayoutList *list) {
  if (!list) return;
  for (int i = 0; i < list->count; i++) speaker_layout_release(&list->layouts[i]);
  mem_free(list->layouts);
  mem_free(list->owners);
  mem_free(list);
}

// A null list is reported as AVERR_NOMEM, so the result of a construction function can be passed
// in unchecked. A list without owners is freed if it cannot be attached, which spares the caller
// the cleanup.
template <typename List>
int ref_list(List *list, List **slot) {
  if (!list) return AVERR_NOMEM;
  auto *owners = static_cast<List ***>(mem_realloc_array(list->owners, list->ref_count + 1, sizeof(List **)));
  if (!owners) {
    if (!list->ref_count) free_list(list);
    return AVERR_NOMEM;
  }
  list->owners = owners;
  // The address of the slot is recorded, so the slot must not move in memory while it holds the
  // list.
  list->owners[list->ref_count++] = slot;
  *slot = list;
  return 0;
}

template <typename List>
int owner_index(const List *list, List **slot) {
  for (unsigned i = 0; i < list->ref_count; i++)
    if (list->owners[i] == slot) return static_cast<int>(i);
  return -1;
}

template <typename List>
void unref_list(List **slot) {
  if (!slot || !*slot) return;
  List *list = *slot;
  const int idx = owner_index(list, slot);
  if (idx >= 0) {
    // The last owner fills the gap; the order of the owners carries no meaning.
    list->owners[idx] = list->owners[list->ref_count - 1];
    list->ref_count--;
  }
  *slot = nullptr;
  if (!list->ref_count) free_list(list);
}

// Moves one reference without changing ref_count: the owner entry now names new_slot. That slot
// must be empty beforehand, because whatever it held is overwritten without being released.
template <typename List>
void changeref_list(List **old_slot, List **new_slot) {
  if (!old_slot || !*old_slot) return;
  List *list = *old_slot;
  const int idx = owner_index(list, old_slot);
  if (idx >= 0) list->owners[idx] = new_slot;
  *new_slot = list;
  *old_slot = nullptr;
}

// Makes room for b's owners in a, so that taking them over cannot fail
// half-way.
template <typename List>
int reserve_owners(List *a, const List *b) {
  auto *owners =
      static_cast<List ***>(mem_realloc_array(a->owners, a->ref_count + b->ref_count + 1, sizeof(List **)));
  if (!owners) return AVERR_NOMEM;
  a->owners = owners;
  return 0;
}

// a takes over every owner of b; b is freed.
template <typename List>
void take_owners(List *a, List *b) {
  // Writing through each recorded address makes the slots that held b point to a. The room in
  // a->owners must already be there, see reserve_owners.
  for (unsigned i = 0; i < b->ref_count; i++) {
    a->owners[a->ref_count++] = b->owners[i];
    *b->owners[i] = a;
  }
  free_list(b);
}

int values_merge(FormatList *a, FormatList *b, bool check) {
  int k = 0;
  for (int i = 0; i < a->count; i++)
    for (int j = 0; j < b->count; j++)
      if (a->values[i] == b->values[j]) {
        if (check) return 1;
        // Compacts a in place and in its own order; k never passes i, so no unread value is
        // overwritten. {1, 2, 3} against {3, 1} leaves {1, 3}. Without a match a stays unchanged.
        a->values[k++] = a->values[i];
        break;
      }
  if (!k) return 0;
  a->count = k;
  return 1;
}

int merge_formats_impl(FormatList *a, FormatList *b, AVMediaKind media, bool check) {
  if (a == b) return 1;
  if (media == MEDIA_KIND_VIDEO) {
    // Never merge into gray or opaque formats when both sides could keep
    // chroma or alpha: a conversion must be inserted instead.
    bool chroma_possible = false, chroma_kept = false, alpha_possible = false, alpha_kept = false;
    for (int i = 0; i < a->count; i++) {
      const PixelFormatInfo *ad = pixfmt_info(static_cast<AVPixFmt>(a->values[i]));
      if (!ad) continue;
      for (int j = 0; j < b->count; j++) {
        const PixelFormatInfo *bd = pixfmt_info(static_cast<AVPixFmt>(b->values[j]));
        if (!bd) continue;
        // "Possible" looks at each pair, "kept" only at identical values. With a = {yuv420p,
        // gray8} and b = {yuv422p, gray8}, chroma is possible through the YUV pair but only gray8
        // is shared, so the merge is refused.
        if ((ad->flags & bd->flags & PF_ALPHA)) alpha_possible = true;
        if (ad->nb_components > 1 && bd->nb_components > 1) chroma_possible = true;
        if (a->values[i] == b->values[j]) {
          if (ad->flags & PF_ALPHA) alpha_kept = true;
          if (ad->nb_components > 1) chroma_kept = true;
        }
      }
    }
    if ((alpha_possible && !alpha_kept) || (chroma_possible && !chroma_kept)) return 0;
  }
  if (!a->count) return 0;
  // Check mode leaves before anything is modified, which is what permits the const_cast in
  // can_merge_formats.
  if (check) return values_merge(a, b, true);
  // The room is reserved before the values are cut down, so running out of memory leaves both
  // lists intact.
  if (reserve_owners(a, b) < 0) return AVERR_NOMEM;
  if (!values_merge(a, b, false)) return 0;
  take_owners(a, b);
  return 1;
}

int merge_rates_impl(FormatList *a, FormatList *b, bool check) {
  if (a == b) return 1;
  // An empty rate list means any rate, so the other list survives unchanged. After the swap a is
  // the one with entries; if both are empty, either will do.
  if (!a->count || !b->count) {
    if (check) return 1;
    if (!a->count) std::swap(a, b);
    if (reserve_owners(a, b) < 0) return AVERR_NOMEM;
    take_owners(a, b);
    return 1;
  }
  if (check) return values_merge(a, b, true);
  if (reserve_owners(a, b) < 0) return AVERR_NOMEM;
  if (!values_merge(a, b, false)) return 0;
  take_owners(a, b);
  return 1;
}

bool contains_layout(const AVSpeakerLayout *list, int count, const AVSpeakerLayout &l) {
  for (int i = 0; i < count; i++)
    if (layouts_equal(list[i], l)) return true;
  return false;
}

int merge_layouts_impl(LayoutList *a, LayoutList *b, bool check) {
  if (a == b) return 1;
  // 0 means explicit entries only, 1 any known layout, 2 any bare channel count as well. The swap
  // puts the more open list in a.
  int a_all = a->any_layout + a->any_count;
  int b_all = b->any_layout + b->any_count;
  if (a_all < b_all) {
    std::swap(a, b);
    std::swap(a_all, b_all);
  }
  if (a_all) {
    if (a_all == 1 && !b_all) {
      // Only known layouts of b survive.
      int kept = 0;
      for (int i = 0; i < b->count; i++)
        if (layout_known(b->layouts[i])) kept++;
      if (!kept) return 0;
      if (check) return 1;
      if (reserve_owners(b, a) < 0) return AVERR_NOMEM;
      int j = 0;
      // For b = {stereo, 4 channels, 5.1} the entry at index 1 is released, 5.1 moves from index 2
      // to 1 and the count becomes 2.
      for (int i = 0; i < b->count; i++) {
        if (layout_known(b->layouts[i])) {
          if (i != j) {
            b->layouts[j] = b->layouts[i];
            // The old place is cleared, because after the plain assignment two entries would hold
            // the same layout and a later release would hit it twice.
            b->layouts[i] = AVSpeakerLayout{};
          }
          j++;
        } else {
          speaker_layout_release(&b->layouts[i]);
        }
      }
      b->count = j;
    } else {
      // Whatever b lists or allows, a accepts it too, so b survives as it is, including its own
      // flags.
      if (check) return 1;
      if (reserve_owners(b, a) < 0) return AVERR_NOMEM;
    }
    take_owners(b, a);
    return 1;
  }

  const int max = a->count + b->count;
  AVSpeakerLayout *result = nullptr;
  if (!check) {
    result = static_cast<AVSpeakerLayout *>(mem_alloc_array_zeroed(max > 0 ? max : 1, sizeof(AVSpeakerLayout)));
    if (!result) return AVERR_NOMEM;
  }
  int n = 0;
  // Returns 0 to go on, a negative error, or 1 in check mode, where the first hit settles the
  // question. The loops below stop on any nonzero result. Layouts already collected are skipped,
  // so the steps may overlap.
  auto add = [&](const AVSpeakerLayout &l) -> int {
    if (check) return 1;
    if (contains_layout(result, n, l)) return 0;
    if (speaker_layout_copy(&result[n], &l) < 0) return AVERR_NOMEM;
    n++;
    return 0;
  };
  auto finish_fail = [&](int ret) {
    for (int i = 0; i < n; i++) speaker_layout_release(&result[i]);
    mem_free(result);
    return ret;
  };
  int ret;
  // Known layouts present in both.
  for (int i = 0; i < a->count; i++) {
    if (!layout_known(a->layouts[i])) continue;
    if (contains_layout(b->layouts, b->count, a->layouts[i]) && (ret = add(a->layouts[i])) != 0)
      return check ? 1 : finish_fail(ret);
  }
  // Known layouts of one side whose count the other accepts generically.
  for (int round = 0; round < 2; round++) {
    // Round 0 takes known layouts from a, round 1 from b. Stereo on one side and a bare count of 2
    // on the other give stereo, the more precise of the two.
    const LayoutList *x = round ? b : a;
    const LayoutList *y = round ? a : b;
    for (int i = 0; i < x->count; i++) {
      if (!layout_known(x->layouts[i])) continue;
      const AVSpeakerLayout g = generic_layout(x->layouts[i].count);
      if (contains_layout(y->layouts, y->count, g) && (ret = add(x->layouts[i])) != 0)
        return check ? 1 : finish_fail(ret);
    }
  }
  // Generic layouts present in both.
  for (int i = 0; i < a->count; i++) {
    if (layout_known(a->layouts[i])) continue;
    if (contains_layout(b->layouts, b->count, a->layouts[i]) && (ret = add(a->layouts[i])) != 0)
      return check ? 1 : finish_fail(ret);
  }
  // Nothing in common was found. Both lists have only been read so far, so a refused merge leaves
  // them intact.
  if (check || !n) return check ? 0 : finish_fail(0);
  // The list with more owners survives (fewer slots to re-point).
  if (a->ref_count > b->ref_count) std::swap(a, b);
  if (reserve_owners(b, a) < 0) return finish_fail(AVERR_NOMEM);
  take_owners(b, a);
  // The old entries of b are given up only now that nothing can fail any more.
  for (int i = 0; i < b->count; i++) speaker_layout_release(&b->layouts[i]);
  mem_free(b->layouts);
  b->layouts = result;
  b->count = n;
  return 1;
}

// Every slot of the instance that is still empty and of the wanted kind.
template <typename List, typename SlotOf>
int set_common(AVFilterInstance *instance, List *list, bool audio_only, SlotOf slot_of) {
  // Takes over the list. The slots filled here share this one list, so a later merge on one edge
  // narrows it for the others too, and inputs and outputs end up with the same choice.
  if (!list) return AVERR_NOMEM;
  for (unsigned i = 0; i < instance->input_count; i++) {
    AVFilterEdge *edge = instance->input_edges[i];
    if (!edge || (audio_only && edge->media_type != MEDIA_KIND_AUDIO)) continue;
    // An instance speaks for the out_config of its input edges and, in the second loop, for the
    // in_config of its output edges.
    List **slot = slot_of(edge->out_config);
    // Slots that are already filled keep their declaration; this is why the defaults can run after
    // a query callback.
    if (*slot) continue;
    int ret = ref_list(list, slot);
    if (ret < 0) return ret;
  }
  for (unsigned i = 0; i < instance->output_count; i++) {
    AVFilterEdge *edge = instance->output_edges[i];
    if (!edge || (audio_only && edge->media_type != MEDIA_KIND_AUDIO)) continue;
    List **slot = slot_of(edge->in_config);
    if (*slot) continue;
    int ret = ref_list(list, slot);
    if (ret < 0) return ret;
  }
  // No slot took the list, and without an owner nobody would release it later.
  if (!list->ref_count) free_list(list);
  return 0;
}

// The first input decides, then the first output; an instance without ports counts as video.
AVMediaKind instance_media(const AVFilterInstance *instance) {
  if (instance->input_count) return instance->input_ports[0].media_type;
  if (instance->output_count) return instance->output_ports[0].media_type;
  return MEDIA_KIND_VIDEO;
}

// A missing list passes, since the defaults fill it in later. An empty one is an error except for
// sample rates, where it means any rate.
int check_values(void *log_ctx, const char *name, const FormatList *list, bool empty_allowed) {
  if (!list) return 0;
  if (!list->count) {
    if (empty_allowed) return 0;
    log_message(log_ctx, LOG_ERROR, "Empty %s list\n", name);
    return AVERR_INVAL;
  }
  for (int i = 0; i < list->count; i++)
    for (int j = i + 1; j < list->count; j++)
      if (list->values[i] == list->values[j]) {
        log_message(log_ctx, LOG_ERROR, "Duplicated %s\n", name);
        return AVERR_INVAL;
      }
  return 0;
}

// Equal, or one known and the other a bare count of the same number: stereo and 2 channels
// overlap, stereo and 6 channels do not.
bool layouts_compatible(const AVSpeakerLayout &a, const AVSpeakerLayout &b) {
  return layouts_equal(a, b) || (layout_known(a) && !layout_known(b) && a.count == b.count) ||
         (layout_known(b) && !layout_known(a) && a.count == b.count);
}

int check_layouts(void *log_ctx, const LayoutList *list) {
  if (!list) return 0;
  // any_count extends any_layout to bare counts and may not be set alone; merge_layouts_impl adds
  // the two flags and depends on that.
  if (list->any_count && !list->any_layout) {
    log_message(log_ctx, LOG_ERROR, "Inconsistent generic list\n");
    return AVERR_INVAL;
  }
  if (!list->any_layout && !list->count) {
    log_message(log_ctx, LOG_ERROR, "Empty channel layout list\n");
    return AVERR_INVAL;
  }
  for (int i = 0; i < list->count; i++)
    for (int j = i + 1; j < list->count; j++)
      if (layouts_compatible(list->layouts[i], list->layouts[j])) {
        log_message(log_ctx, LOG_ERROR, "Duplicated or redundant channel layout\n");
        return AVERR_INVAL;
      }
  return 0;
}

int check_config(void *log_ctx, const AVFilterEdge *edge, const FormatConfig &cfg) {
  int ret = check_values(log_ctx, edge->media_type == MEDIA_KIND_VIDEO ? "pixel format" : "sample format",
                         cfg.formats, false);
  if (ret < 0 || edge->media_type != MEDIA_KIND_AUDIO) return ret;
  ret = check_values(log_ctx, "sample rate", cfg.sample_rates, true);
  if (ret < 0) return ret;
  return check_layouts(log_ctx, cfg.layouts);
}

}  // namespace

// ---- Construction ----

FormatList *list_make_formats(const int32_t *values, int count) noexcept {
  auto *list = static_cast<FormatList *>(mem_alloc_zeroed(sizeof(FormatList)));
  if (!list) return nullptr;
  // At least one element is allocated, so an empty list still has an array. With count 0 the
  // values pointer is not read and may be null.
  list->values = static_cast<int32_t *>(mem_alloc_array(count > 0 ? count : 1, sizeof(int32_t)));
  if (!list->values) {
    mem_free(list);
    return nullptr;
  }
  if (count > 0) std::memcpy(list->values, values, sizeof(int32_t) * static_cast<size_t>(count));
  list->count = count > 0 ? count : 0;
  return list;
}

// -1 ends the array and so cannot be an entry; a null array gives an empty list.
FormatList *list_make_terminated(const int32_t *values) noexcept {
  int count = 0;
  if (values)
    while (values[count] != -1) count++;
  return list_make_formats(values, count);
}

// Creates the list if *list is null. On failure a list without owners is freed and *list reset, so
// loops can return at once without a leak; a list that has owners stays with them.
int list_add_format(FormatList **list, int32_t value) noexcept {
  if (!*list && !(*list = list_make_formats(nullptr, 0))) return AVERR_NOMEM;
  FormatList *l = *list;
  auto *values = static_cast<int32_t *>(mem_realloc_array(l->values, static_cast<size_t>(l->count) + 1,
                                                           sizeof(int32_t)));
  if (!values) {
    if (!l->ref_count) {
      free_list(l);
      *list = nullptr;
    }
    return AVERR_NOMEM;
  }
  l->values = values;
  l->values[l->count++] = value;
  return 0;
}

LayoutList *list_make_layouts(const AVSpeakerLayout *layouts, int count) noexcept {
  auto *list = static_cast<LayoutList *>(mem_alloc_zeroed(sizeof(LayoutList)));
  if (!list) return nullptr;
  list->layouts = static_cast<AVSpeakerLayout *>(mem_alloc_array_zeroed(count > 0 ? count : 1,
                                                                        sizeof(AVSpeakerLayout)));
  if (!list->layouts) {
    mem_free(list);
    return nullptr;
  }
  for (int i = 0; i < count; i++) {
    if (speaker_layout_copy(&list->layouts[i], &layouts[i]) < 0) {
      free_list(list);
      return nullptr;
    }
    // The count follows each finished copy, so after a failure free_list releases exactly the
    // layouts that were filled.
    list->count = i + 1;
  }
  return list;
}

LayoutList *list_make_layouts_from_masks(const uint64_t *masks) noexcept {
  LayoutList *list = list_make_layouts(nullptr, 0);
  for (int i = 0; list && masks && masks[i]; i++) {
    AVSpeakerLayout l{};
    if (speaker_layout_from_mask(&l, masks[i]) < 0 || list_add_layout(&list, &l) < 0) {
      speaker_layout_release(&l);
      // list_add_layout may already have freed the list and set the pointer to null, which
      // list_free_layouts accepts.
      list_free_layouts(&list);
      return nullptr;
    }
    speaker_layout_release(&l);
  }
  return list;
}

int list_add_layout(LayoutList **list, const AVSpeakerLayout *layout) noexcept {
  if (!*list && !(*list = list_make_layouts(nullptr, 0))) return AVERR_NOMEM;
  LayoutList *l = *list;
  auto fail = [&]() {
    if (!l->ref_count) {
      free_list(l);
      *list = nullptr;
    }
    return AVERR_NOMEM;
  };
  auto *layouts = static_cast<AVSpeakerLayout *>(
      mem_realloc_array(l->layouts, static_cast<size_t>(l->count) + 1, sizeof(AVSpeakerLayout)));
  if (!layouts) return fail();
  l->layouts = layouts;
  // The grown entry is uninitialized and is cleared before the copy. The count rises only on
  // success, so free_list in the failure path does not reach this entry.
  l->layouts[l->count] = AVSpeakerLayout{};
  if (speaker_layout_copy(&l->layouts[l->count], layout) < 0) return fail();
  l->count++;
  return 0;
}

FormatList *all_formats(AVMediaKind media) noexcept {
  FormatList *list = list_make_formats(nullptr, 0);
  if (!list) return nullptr;
  if (media == MEDIA_KIND_VIDEO) {
    for (int f = 0; f < PIXFMT_COUNT; f++)
      if (pixfmt_info(static_cast<AVPixFmt>(f)) && list_add_format(&list, f) < 0) return nullptr;
  } else if (media == MEDIA_KIND_AUDIO) {
    for (int f = 0; f < SAMPLEFMT_COUNT; f++)
      if (sample_fmt_name(static_cast<AVSampleFmt>(f)) && list_add_format(&list, f) < 0) return nullptr;
  }
  return list;
}

FormatList *planar_sample_formats() noexcept {
  FormatList *list = list_make_formats(nullptr, 0);
  for (int f = 0; list && f < SAMPLEFMT_COUNT; f++) {
    const auto fmt = static_cast<AVSampleFmt>(f);
    if (sample_fmt_bytes(fmt) > 0 && sample_fmt_is_planar(fmt) && list_add_format(&list, f) < 0) return nullptr;
  }
  return list;
}

// An empty list stands for any rate; merge_rates_impl and the check in check_config treat it that
// way.
FormatList *all_sample_rates() noexcept { return list_make_formats(nullptr, 0); }

LayoutList *all_layouts() noexcept {
  LayoutList *list = list_make_layouts(nullptr, 0);
  if (list) list->any_layout = 1;
  return list;
}

// any_layout alone covers the known layouts; any_count admits bare channel counts as well.
LayoutList *all_channel_counts() noexcept {
  LayoutList *list = list_make_layouts(nullptr, 0);
  if (list) list->any_layout = list->any_count = 1;
  return list;
}

// Frees only a list without owners; a shared one remains with its slots. The caller's pointer
// becomes null in both cases.
void list_free_formats(FormatList **list) noexcept {
  if (!list || !*list) return;
  if (!(*list)->ref_count) free_list(*list);
  *list = nullptr;
}

void list_free_layouts(LayoutList **list) noexcept {
  if (!list || !*list) return;
  if (!(*list)->ref_count) free_list(*list);
  *list = nullptr;
}

// ---- Sharing ----

int list_ref(FormatList *list, FormatList **slot) noexcept { return ref_list(list, slot); }
int list_ref(LayoutList *list, LayoutList **slot) noexcept { return ref_list(list, slot); }
void list_unref(FormatList **slot) noexcept { unref_list(slot); }
void list_unref(LayoutList **slot) noexcept { unref_list(slot); }
void list_changeref(FormatList **old_slot, FormatList **new_slot) noexcept { changeref_list(old_slot, new_slot); }
void list_changeref(LayoutList **old_slot, LayoutList **new_slot) noexcept { changeref_list(old_slot, new_slot); }

int set_common_formats(AVFilterInstance *instance, FormatList *list) noexcept {
  return set_common(instance, list, false, [](FormatConfig &c) { return &c.formats; });
}

int set_common_formats_from_list(AVFilterInstance *instance, const int32_t *values) noexcept {
  return set_common_formats(instance, list_make_terminated(values));
}

int set_common_sample_rates(AVFilterInstance *instance, FormatList *list) noexcept {
  return set_common(instance, list, true, [](FormatConfig &c) { return &c.sample_rates; });
}

int set_common_sample_rates_from_list(AVFilterInstance *instance, const int32_t *values) noexcept {
  return set_common_sample_rates(instance, list_make_terminated(values));
}

int set_common_layouts(AVFilterInstance *instance, LayoutList *list) noexcept {
  return set_common(instance, list, true, [](FormatConfig &c) { return &c.layouts; });
}

int default_query_formats(AVFilterInstance *instance) noexcept {
  const AVFilter *def = instance->definition;
  int ret;
  switch (def->formats_mode) {
    case FORMATS_PIXFMT_LIST: {
      FormatList *list = list_make_formats(nullptr, 0);
      for (const AVPixFmt *p = def->formats.pixel_formats; list && p && *p != PIXFMT_NONE; p++)
        if (list_add_format(&list, *p) < 0) return AVERR_NOMEM;
      return set_common_formats(instance, list);
    }
    case FORMATS_SINGLE_PIXFMT: {
      const int32_t one = def->formats.pixel_format;
      return set_common_formats(instance, list_make_formats(&one, 1));
    }
    case FORMATS_SAMPLEFMT_LIST:
    case FORMATS_SINGLE_SAMPLEFMT: {
      FormatList *list;
      if (def->formats_mode == FORMATS_SAMPLEFMT_LIST) {
        list = list_make_formats(nullptr, 0);
        for (const AVSampleFmt *p = def->formats.sample_formats; list && p && *p != SAMPLEFMT_NONE; p++)
          if (list_add_format(&list, *p) < 0) return AVERR_NOMEM;
      } else {
        const int32_t one = def->formats.sample_format;
        list = list_make_formats(&one, 1);
      }
      ret = set_common_formats(instance, list);
      if (ret < 0) return ret;
      // A filter that names only sample formats is taken to work with any channel count and any
      // rate.
      ret = set_common_layouts(instance, all_channel_counts());
      if (ret < 0) return ret;
      return set_common_sample_rates(instance, all_sample_rates());
    }
    case FORMATS_QUERY_FUNC:
      // Fills whatever a query callback left open. Unlike the passthrough case this offers known
      // layouts only; a filter that handles bare counts has to declare so in its callback.
      ret = set_common_formats(instance, all_formats(instance_media(instance)));
      if (ret < 0) return ret;
      ret = set_common_sample_rates(instance, all_sample_rates());
      if (ret < 0) return ret;
      return set_common_layouts(instance, all_layouts());
    case FORMATS_PASSTHROUGH:
    default:
      ret = set_common_formats(instance, all_formats(instance_media(instance)));
      if (ret < 0) return ret;
      ret = set_common_layouts(instance, all_channel_counts());
      if (ret < 0) return ret;
      return set_common_sample_rates(instance, all_sample_rates());
  }
}

// Asks an instance for its lists: the query callback with its checks, then
// the defaults for whatever it left open.
int instance_query_formats(AVFilterInstance *instance) noexcept {
  const AVFilter *def = instance->definition;
  if (def->formats_mode == FORMATS_QUERY_FUNC && def->formats.query) {
    int ret = def->formats.query(instance);
    if (ret < 0) {
      // AVERR_AGAIN is passed on without a log entry, since it asks for another attempt rather
      // than reporting a failure.
      if (ret != AVERR_AGAIN)
        log_message(instance, LOG_ERROR, "Query format failed for '%s': %s\n", instance_display_name(instance),
                    error_text_64(ret).text);
      return ret;
    }
    // The lists of the callback are checked before the defaults join them, and only on the sides
    // of the edges that belong to this instance.
    for (unsigned i = 0; i < instance->input_count; i++) {
      const AVFilterEdge *edge = instance->input_edges[i];
      if (edge && (ret = check_config(instance, edge, edge->out_config)) < 0) return ret;
    }
    for (unsigned i = 0; i < instance->output_count; i++) {
      const AVFilterEdge *edge = instance->output_edges[i];
      if (edge && (ret = check_config(instance, edge, edge->in_config)) < 0) return ret;
    }
  }
  return default_query_formats(instance);
}

// ---- Merging ----

int merge_formats(FormatList *a, FormatList *b, AVMediaKind media) noexcept {
  // Returns 1 when merged, 0 when the lists do not fit together and a negative error when memory
  // runs out. After a 1 either pointer may be dead, so reach the surviving list through the slots;
  // after a 0 both are unchanged.
  return merge_formats_impl(a, b, media, false);
}
int can_merge_formats(const FormatList *a, const FormatList *b, AVMediaKind media) noexcept {
  return merge_formats_impl(const_cast<FormatList *>(a), const_cast<FormatList *>(b), media, true);
}
int merge_sample_rates(FormatList *a, FormatList *b) noexcept { return merge_rates_impl(a, b, false); }
int can_merge_sample_rates(const FormatList *a, const FormatList *b) noexcept {
  return merge_rates_impl(const_cast<FormatList *>(a), const_cast<FormatList *>(b), true);
}
int merge_layouts(LayoutList *a, LayoutList *b) noexcept { return merge_layouts_impl(a, b, false); }
int can_merge_layouts(const LayoutList *a, const LayoutList *b) noexcept {
  return merge_layouts_impl(const_cast<LayoutList *>(a), const_cast<LayoutList *>(b), true);
}

// A shared list lives on for the other edges and is freed when its last slot lets go.
void edge_release_lists(AVFilterEdge *edge) noexcept {
  list_unref(&edge->in_config.formats);
  list_unref(&edge->out_config.formats);
  list_unref(&edge->in_config.sample_rates);
  list_unref(&edge->out_config.sample_rates);
  list_unref(&edge->in_config.layouts);
  list_unref(&edge->out_config.layouts);
}

// ---- Parsers ----

int parse_pixel_format(AVPixFmt *format, const char *text, void *log_ctx) noexcept {
  AVPixFmt fmt = text ? pixfmt_from_name(text) : PIXFMT_NONE;
  if (fmt == PIXFMT_NONE && text && *text) {
    char *tail = nullptr;
    // Base 0 also reads hexadecimal and octal, so 0x10 means 16 and 010 means 8. The whole text
    // must be a number, and that number must belong to an existing format.
    const long v = std::strtol(text, &tail, 0);
    if (!*tail && v >= 0 && v < PIXFMT_COUNT && pixfmt_info(static_cast<AVPixFmt>(v)))
      fmt = static_cast<AVPixFmt>(v);
  }
  if (fmt == PIXFMT_NONE) {
    log_message(log_ctx, LOG_ERROR, "Invalid pixel format '%s'\n", text ? text : "");
    return AVERR_INVAL;
  }
  *format = fmt;
  return 0;
}

// Tries the name first and then the number, as parse_pixel_format does; *format is written only on
// success.
int parse_sample_format(AVSampleFmt *format, const char *text, void *log_ctx) noexcept {
  AVSampleFmt fmt = text ? sample_fmt_from_name(text) : SAMPLEFMT_NONE;
  if (fmt == SAMPLEFMT_NONE && text && *text) {
    char *tail = nullptr;
    const long v = std::strtol(text, &tail, 0);
    if (!*tail && v >= 0 && v < SAMPLEFMT_COUNT && sample_fmt_name(static_cast<AVSampleFmt>(v)))
      fmt = static_cast<AVSampleFmt>(v);
  }
  if (fmt == SAMPLEFMT_NONE) {
    log_message(log_ctx, LOG_ERROR, "Invalid sample format '%s'\n", text ? text : "");
    return AVERR_INVAL;
  }
  *format = fmt;
  return 0;
}

int parse_sample_rate(int *rate, const char *text, void *log_ctx) noexcept {
  char *tail = nullptr;
  const double v = text ? scan_number(text, &tail) : NAN;
  // The negated comparison also rejects NAN, which v < 1 would let through. 44100 passes; 0 and
  // 44100.5 are refused, and so are values above INT_MAX, which the cast below could not
  // represent.
  if (!text || *tail || !(v >= 1) || v > INT_MAX || std::floor(v) != v) {
    log_message(log_ctx, LOG_ERROR, "Invalid sample rate '%s'\n", text ? text : "");
    return AVERR_INVAL;
  }
  *rate = static_cast<int>(v);
  return 0;
}

int parse_channel_layout(const char *text, AVSpeakerLayout *layout, int *count, void *log_ctx) noexcept {
  AVSpeakerLayout parsed{};
  if (!text || speaker_layout_parse(&parsed, text) < 0) {
    // parsed is filled again below, so anything a failed parse left in it is released first.
    speaker_layout_release(&parsed);
    uint64_t mask = 0;
    int channels = 0;
    if (!text || mask_from_name_ext(text, &mask, &channels) < 0) {
      log_message(log_ctx, LOG_ERROR, "Invalid channel layout '%s'\n", text ? text : "");
      return AVERR_INVAL;
    }
    log_message(log_ctx, LOG_WARNING, "Channel layout '%s' uses a deprecated syntax.\n", text);
    // The older syntax yields either a mask, which names the speakers, or a zero mask with only a
    // channel count.
    if (mask) {
      if (speaker_layout_from_mask(&parsed, mask) < 0) return AVERR_INVAL;
    } else {
      parsed = generic_layout(channels);
    }
  }
  // Passing count is how a caller says that it can deal with a bare number of channels; without it
  // such a layout is an error.
  if (parsed.order == AV_CHANNEL_ORDER_UNSPEC && !count) {
    log_message(log_ctx, LOG_ERROR, "Unknown channel layout '%s' is not supported.\n", text);
    speaker_layout_release(&parsed);
    return AVERR_INVAL;
  }
  // The target must be initialized on entry, if only to zero, because its old content is released
  // here. Ownership of parsed then passes to it without a copy.
  speaker_layout_release(layout);
  *layout = parsed;
  if (count) *count = parsed.count;
  return 0;
}
