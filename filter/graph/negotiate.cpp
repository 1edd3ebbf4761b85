// Format negotiation: rounds of declaration and merging with automatic
// conversion filters, then reduction, audio preferences and the choice of
// one value per edge.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "filter/graph/formats.h"
#include "filter/graph/internal.h"
#include "util/bprint.h"
#include "util/log.h"
#include "util/pixfmt.h"
#include "util/samplefmt.h"

namespace {

// Settles one format per edge, and for audio one sample rate and channel layout as well.
// graph_negotiate repeats query_round, where instances declare lists and the two sides of each
// edge are merged, with a converter inserted where they share nothing. reduce_formats then carries
// settled values from inputs to outputs, the swap functions move the best audio candidates to the
// front, and choose_formats picks the values and releases the lists. An edge's in_config holds
// what its source offers, its out_config what its destination accepts. Ports must be linked
// beforehand.
bool layout_known(const AVSpeakerLayout &l) { return l.order != AV_CHANNEL_ORDER_UNSPEC; }

// Looks at the destination's half of the edge, so it suits an instance's inputs. Video needs only
// a format list; audio counts as declared once rates and layouts are there too.
bool edge_declared_in(const AVFilterEdge *edge) {
  if (!edge->out_config.formats) return false;
  return edge->media_type != MEDIA_KIND_AUDIO || (edge->out_config.sample_rates && edge->out_config.layouts);
}

// The source's half of the edge, used for an instance's outputs.
bool edge_declared_out(const AVFilterEdge *edge) {
  if (!edge->in_config.formats) return false;
  return edge->media_type != MEDIA_KIND_AUDIO || (edge->in_config.sample_rates && edge->in_config.layouts);
}

// True once the instance has filled its own half of each of its edges, after which query_round
// stops asking it. Null edges are not tolerated here.
bool formats_declared(const AVFilterInstance *instance) {
  for (unsigned i = 0; i < instance->input_count; i++)
    if (!edge_declared_in(instance->input_edges[i])) return false;
  for (unsigned i = 0; i < instance->output_count; i++)
    if (!edge_declared_out(instance->output_edges[i])) return false;
  return true;
}

// One merger step of a media type's negotiation, on slot kind k.
enum SlotKind { SLOT_FORMATS, SLOT_RATES, SLOT_LAYOUTS };

// Hides the list type so that one loop can handle all slots. do_merge casts back by the same k, so
// a pointer must stay paired with the kind it was read with.
void *slot_value(const FormatConfig &c, SlotKind k) {
  switch (k) {
    case SLOT_FORMATS: return c.formats;
    case SLOT_RATES: return c.sample_rates;
    default: return c.layouts;
  }
}

// Above 0 means merged, 0 means the lists have nothing in common, and a negative value is an
// error. Callers treat 0 as a need for conversion or, for a converter itself, as failure.
int do_merge(SlotKind k, void *a, void *b, AVMediaKind media) {
  switch (k) {
    case SLOT_FORMATS: return merge_formats(static_cast<FormatList *>(a), static_cast<FormatList *>(b), media);
    case SLOT_RATES: return merge_sample_rates(static_cast<FormatList *>(a), static_cast<FormatList *>(b));
    default: return merge_layouts(static_cast<LayoutList *>(a), static_cast<LayoutList *>(b));
  }
}

// Tests without changing the lists. Layouts answer 1 even when their merge may still fail;
// query_round learns of that from the result of do_merge.
int do_can_merge(SlotKind k, const void *a, const void *b, AVMediaKind media) {
  switch (k) {
    case SLOT_FORMATS:
      return can_merge_formats(static_cast<const FormatList *>(a), static_cast<const FormatList *>(b), media);
    case SLOT_RATES:
      return can_merge_sample_rates(static_cast<const FormatList *>(a), static_cast<const FormatList *>(b));
    default: return 1;  // layouts have no pre-check
  }
}

struct Negotiation {
  SlotKind mergers[3];
  int merger_count;
  const char *conversion_filter;
};

const Negotiation kVideoNegotiation = {{SLOT_FORMATS}, 1, "scale"};
// Layouts come first because they have no pre-check: if their merge fails, conversion is chosen
// before the rate and format lists have been touched.
const Negotiation kAudioNegotiation = {{SLOT_LAYOUTS, SLOT_RATES, SLOT_FORMATS}, 3, "aresample"};

const Negotiation *negotiation_of(AVMediaKind media) {
  if (media == MEDIA_KIND_VIDEO) return &kVideoNegotiation;
  if (media == MEDIA_KIND_AUDIO) return &kAudioNegotiation;
  return nullptr;
}

// Puts a converter into the edge and merges both edges around it at once. Each slot must agree on
// both sides of the converter, or the formats cannot be converted at all. If a step fails after
// the filter was inserted, it stays in the graph and is freed with it.
int insert_conversion(AVFilterGraph *graph, AVFilterEdge *edge, const Negotiation *neg, void *log_ctx) {
  AVFilterInstance *src = edge->source;
  AVFilterInstance *dst = edge->destination;
  if (graph->disable_auto_convert) {
    log_message(log_ctx, LOG_ERROR,
                "The filters '%s' and '%s' do not have a common format and automatic conversion is disabled.\n",
                instance_display_name(src), instance_display_name(dst));
    return AVERR_INVAL;
  }
  const AVFilter *def = filter_find(neg->conversion_filter);
  if (!def) {
    log_message(log_ctx, LOG_ERROR, "'%s' filter not present, cannot convert formats.\n", neg->conversion_filter);
    return AVERR_INVAL;
  }
  char name[64];
  // Video and audio converters share the counter, so names run like auto_scale_0,
  // auto_aresample_1.
  std::snprintf(name, sizeof name, "auto_%s_%d", neg->conversion_filter, graph->internal->conversion_count++);
  // negotiation_of returns null for other media types, so an edge that is not video here is audio.
  // Null option text leaves the converter at its defaults.
  const char *opts = edge->media_type == MEDIA_KIND_VIDEO ? graph->scale_sws_opts : graph->aresample_swr_opts;
  AVFilterInstance *convert = nullptr;
  int ret = graph_create_filter(&convert, def, name, opts, nullptr, graph);
  if (ret < 0) return ret;
  ret = edge_insert_filter(edge, convert, 0, 0);
  if (ret < 0) return ret;
  ret = instance_query_formats(convert);
  if (ret < 0) return ret;
  AVFilterEdge *in = convert->input_edges[0];
  AVFilterEdge *out = convert->output_edges[0];
  for (int m = 0; m < neg->merger_count; m++) {
    const SlotKind k = neg->mergers[m];
    void *ia = slot_value(in->in_config, k), *ib = slot_value(in->out_config, k);
    void *oa = slot_value(out->in_config, k), *ob = slot_value(out->out_config, k);
    // A list still missing after the query counts as no agreement, since the converter is not
    // given another round to declare it.
    if (!ia || !ib || !oa || !ob) ret = 0;
    else if ((ret = do_merge(k, ia, ib, edge->media_type)) > 0)
      ret = do_merge(k, oa, ob, edge->media_type);
    if (ret <= 0) {
      if (ret < 0) return ret;
      log_message(log_ctx, LOG_ERROR,
                  "Impossible to convert between the formats supported by the filter '%s' and the filter '%s'\n",
                  instance_display_name(src), instance_display_name(dst));
      return AVERR_NOSYS;
    }
  }
  return 0;
}

// One round; AVERR_AGAIN asks for another.
int query_round(AVFilterGraph *graph, void *log_ctx) {
  int queried = 0, merged = 0, already = 0, delayed = 0;
  for (unsigned i = 0; i < graph->instance_count; i++) {
    AVFilterInstance *instance = graph->instances[i];
    if (formats_declared(instance)) continue;
    int ret = instance_query_formats(instance);
    // AVERR_AGAIN means the instance cannot declare its lists yet. It is no failure, because the
    // merges below may supply what it waits for.
    if (ret < 0 && ret != AVERR_AGAIN) return ret;
    queried += ret >= 0;
  }
  for (unsigned i = 0; i < graph->instance_count; i++) {
    // The array and its count are read afresh on each pass, because insert_conversion adds an
    // instance and may move the array. The new converter is then visited later in this same loop.
    AVFilterInstance *instance = graph->instances[i];
    for (unsigned j = 0; j < instance->input_count; j++) {
      AVFilterEdge *edge = instance->input_edges[j];
      if (!edge) continue;
      const Negotiation *neg = negotiation_of(edge->media_type);
      if (!neg) continue;
      bool convert = false;
      // Rates and formats are tested before any merge, because a merge changes the lists.
      // Otherwise layouts could be narrowed first and the formats then found to clash, leaving a
      // needless limit on an edge that gets a converter anyway. The loop starts at 1 since slot 0
      // is layouts for audio, which have no test, and the only slot for video, where the merge
      // itself tells.
      for (int m = 1; m < neg->merger_count; m++) {
        const SlotKind k = neg->mergers[m];
        void *a = slot_value(edge->in_config, k), *b = slot_value(edge->out_config, k);
        if (a && b && a != b && !do_can_merge(k, a, b, edge->media_type)) {
          convert = true;
          break;
        }
      }
      for (int m = 0; m < neg->merger_count; m++) {
        const SlotKind k = neg->mergers[m];
        void *a = slot_value(edge->in_config, k), *b = slot_value(edge->out_config, k);
        if (!a || !b) {
          delayed++;
        } else if (a == b) {
          // The same pointer on both sides means that they already share one list, so nothing is
          // left to merge.
          already++;
        } else if (!convert) {
          merged++;
          int ret = do_merge(k, a, b, edge->media_type);
          if (ret < 0) return ret;
          // Nothing in common after all: the remaining slots stay unmerged and are left to the
          // converter.
          if (!ret) convert = true;
        }
      }
      if (convert) {
        int ret = insert_conversion(graph, edge, neg, log_ctx);
        if (ret < 0) return ret;
      }
    }
  }
  log_message(graph, LOG_DEBUG, "query_formats: %d queried, %d merged, %d already done, %d delayed\n", queried,
              merged, already, delayed);
  // delayed counts slots where one side is still undeclared. Another round helps only if this one
  // queried or merged something; without such progress it would repeat itself forever, so the
  // undecided filters are named and the negotiation fails.
  if (!delayed) return 0;
  if (queried || merged) return AVERR_AGAIN;
  AVBPrint bp;
  bprint_init(&bp, 0, BPRINT_SIZE_AUTOMATIC);
  for (unsigned i = 0; i < graph->instance_count; i++)
    if (!formats_declared(graph->instances[i]))
      bprint_printf(&bp, "%s%s", bp.length ? ", " : "", instance_display_name(graph->instances[i]));
  log_message(graph, LOG_ERROR,
              "The following filters could not choose their formats: %s\n"
              "Consider inserting the (a)format filter near their input or output.\n",
              bp.text);
  (void)bprint_finalize(&bp, nullptr);
  return AVERR_IO;
}

// ---- Reduction ----

int reduce_values(AVFilterInstance *instance, FormatList *FormatConfig::*slot) {
  // Carries a settled value from an input to the outputs of the same media type. With 44100 on the
  // input, an output list {48000, 44100} becomes {44100}, while {48000, 32000} stays as it is for
  // a later choice. An empty list stands for no restriction and receives the value. Returns 1 if a
  // list changed, 0 if none did, or a negative error.
  int changed = 0;
  for (unsigned i = 0; i < instance->input_count; i++) {
    AVFilterEdge *in = instance->input_edges[i];
    FormatList *in_list = in->out_config.*slot;
    if (!in_list || in_list->count != 1) continue;
    const int32_t v = in_list->values[0];
    for (unsigned j = 0; j < instance->output_count; j++) {
      AVFilterEdge *out = instance->output_edges[j];
      FormatList *list = out->in_config.*slot;
      if (out->media_type != in->media_type || !list || list->count == 1) continue;
      if (!list->count) {
        int ret = list_add_format(&(out->in_config.*slot), v);
        if (ret < 0) return ret;
        changed = 1;
        continue;
      }
      for (int k = 0; k < list->count; k++)
        if (list->values[k] == v) {
          // The list is cut in place, so the next instance, whose input side shares it after
          // merging, sees one settled value and can carry it further.
          list->values[0] = v;
          list->count = 1;
          changed = 1;
          break;
        }
    }
  }
  return changed;
}

// Does for layouts what reduce_values does for plain numbers. A list with any_layout set is still
// open, so it neither settles an output nor counts as settled itself.
int reduce_layouts(AVFilterInstance *instance) {
  int changed = 0;
  for (unsigned i = 0; i < instance->input_count; i++) {
    AVFilterEdge *in = instance->input_edges[i];
    LayoutList *in_list = in->out_config.layouts;
    if (!in_list || in_list->count != 1 || in_list->any_layout) continue;
    const AVSpeakerLayout &l = in_list->layouts[0];
    for (unsigned j = 0; j < instance->output_count; j++) {
      AVFilterEdge *out = instance->output_edges[j];
      LayoutList *list = out->in_config.layouts;
      if (out->media_type != in->media_type || !list || (list->count == 1 && !list->any_layout)) continue;
      // An open list takes an unspecified layout only if it also accepts bare channel counts
      // (any_count); a known layout fits any open list.
      if (list->any_layout && (layout_known(l) || list->any_count)) {
        // The open list becomes exactly that layout.
        for (int k = 0; k < list->count; k++) speaker_layout_release(&list->layouts[k]);
        list->count = 0;
        list->any_layout = list->any_count = 0;
        int ret = list_add_layout(&out->in_config.layouts, &l);
        if (ret < 0) return ret;
        changed = 1;
        continue;
      }
      for (int k = 0; k < list->count; k++)
        if (!speaker_layout_differs(&list->layouts[k], &l)) {
          // The match moves to slot 0 first, so the release of slots 1 and up cannot destroy it.
          if (k) {
            speaker_layout_release(&list->layouts[0]);
            std::swap(list->layouts[0], list->layouts[k]);
          }
          for (int m = 1; m < list->count; m++) speaker_layout_release(&list->layouts[m]);
          list->count = 1;
          changed = 1;
          break;
        }
    }
  }
  return changed;
}

// Repeats until nothing changes, because a value settled at one instance may settle the input of
// another that was already passed in this round. It ends because every change leaves a list with a
// single entry, and such lists are skipped from then on.
int reduce_formats(AVFilterGraph *graph) {
  int changed;
  do {
    changed = 0;
    for (unsigned i = 0; i < graph->instance_count; i++) {
      AVFilterInstance *instance = graph->instances[i];
      int ret = reduce_values(instance, &FormatConfig::formats);
      if (ret < 0) return ret;
      changed |= ret;
      ret = reduce_values(instance, &FormatConfig::sample_rates);
      if (ret < 0) return ret;
      changed |= ret;
      ret = reduce_layouts(instance);
      if (ret < 0) return ret;
      changed |= ret;
    }
  } while (changed);
  return 0;
}

// ---- Audio preferences ----

const AVFilterEdge *audio_reference(const AVFilterInstance *instance, SlotKind k) {
  for (unsigned i = 0; i < instance->input_count; i++) {
    const AVFilterEdge *in = instance->input_edges[i];
    if (in->media_type != MEDIA_KIND_AUDIO) continue;
    if (k == SLOT_LAYOUTS) {
      const LayoutList *l = in->out_config.layouts;
      if (l && l->count == 1 && !l->any_layout) return in;
    } else {
      const FormatList *l = k == SLOT_FORMATS ? in->out_config.formats : in->out_config.sample_rates;
      if (l && l->count == 1) return in;
    }
  }
  return nullptr;
}

// Only reorders: the best candidate is swapped to the front and none is dropped. Lists with fewer
// than two entries have nothing to order.
void swap_sample_formats(AVFilterInstance *instance) {
  const AVFilterEdge *ref = audio_reference(instance, SLOT_FORMATS);
  if (!ref) return;
  const auto r = static_cast<AVSampleFmt>(ref->out_config.formats->values[0]);
  const int bytes = sample_fmt_bytes(r);
  for (unsigned i = 0; i < instance->output_count; i++) {
    AVFilterEdge *out = instance->output_edges[i];
    FormatList *list = out->in_config.formats;
    if (out->media_type != MEDIA_KIND_AUDIO || !list || list->count < 2) continue;
    int best = -1;
    // The first choice is the input's own sample type, whether packed or planar, since that
    // changes only the memory layout and not the samples.
    for (int j = 0; j < list->count && best < 0; j++) {
      const auto c = static_cast<AVSampleFmt>(list->values[j]);
      if (sample_fmt_packed(c) == r || sample_fmt_planar(c) == r) best = j;
    }
    // For 32-bit integers and floats, doubles lose nothing.
    for (int j = 0; j < list->count && best < 0 && bytes == 4; j++)
      if (sample_fmt_bytes(static_cast<AVSampleFmt>(list->values[j])) == 8) best = j;
    if (best < 0) {
      int best_score = INT_MIN;
      // Sizes at or above the input's beat all smaller ones, and among them the closest wins. For
      // a 2-byte input and candidates of 1, 4 and 8 bytes the scores are -1, INT_MAX / 2 - 2 and
      // INT_MAX / 2 - 6, so the 4-byte format is taken.
      for (int j = 0; j < list->count; j++) {
        const int b = sample_fmt_bytes(static_cast<AVSampleFmt>(list->values[j]));
        int score = -std::abs(b - bytes);
        if (b >= bytes) score += INT_MAX / 2;
        if (score > best_score) {
          best_score = score;
          best = j;
        }
      }
    }
    if (best > 0) std::swap(list->values[0], list->values[best]);
  }
}

// Moves the rate closest to the input's to the front, where finalise_edge picks it up. For 44100
// and {96000, 48000, 32000} the differences are 51900, 3900 and 12100, so 48000 wins. On a tie the
// earlier entry stays ahead.
void swap_sample_rates(AVFilterInstance *instance) {
  const AVFilterEdge *ref = audio_reference(instance, SLOT_RATES);
  if (!ref) return;
  const int64_t rate = ref->out_config.sample_rates->values[0];
  for (unsigned i = 0; i < instance->output_count; i++) {
    AVFilterEdge *out = instance->output_edges[i];
    FormatList *list = out->in_config.sample_rates;
    if (out->media_type != MEDIA_KIND_AUDIO || !list || list->count < 2) continue;
    int best = 0;
    int64_t best_diff = INT64_MAX;
    for (int j = 0; j < list->count; j++) {
      const int64_t diff = std::llabs(rate - list->values[j]);
      if (diff < best_diff) {
        best_diff = diff;
        best = j;
      }
    }
    if (best > 0) std::swap(list->values[0], list->values[best]);
  }
}

constexpr uint64_t kFrontPair = SPEAKER_MASK_FL | SPEAKER_MASK_FR;
constexpr uint64_t kCenterPair = SPEAKER_MASK_FLC | SPEAKER_MASK_FRC;
constexpr uint64_t kWidePair = SPEAKER_MASK_WL | SPEAKER_MASK_WR;
constexpr uint64_t kSidePair = SPEAKER_MASK_SL | SPEAKER_MASK_SR;
constexpr uint64_t kDirectPair = SPEAKER_MASK_SDL | SPEAKER_MASK_SDR;
constexpr uint64_t kBackPair = SPEAKER_MASK_BL | SPEAKER_MASK_BR;

// Channel groups that may stand in for one another, by priority.
const uint64_t kSubstitutions[][2] = {
    {kFrontPair, kCenterPair},      {kFrontPair, kWidePair},        {kFrontPair, SPEAKER_MASK_FC},
    {kCenterPair, kFrontPair},      {kCenterPair, kWidePair},       {kCenterPair, SPEAKER_MASK_FC},
    {kWidePair, kFrontPair},        {kWidePair, kCenterPair},       {kWidePair, SPEAKER_MASK_FC},
    {SPEAKER_MASK_FC, kFrontPair},  {SPEAKER_MASK_FC, kCenterPair}, {SPEAKER_MASK_FC, kWidePair},
    {kSidePair, kDirectPair},       {kSidePair, kBackPair},         {kSidePair, SPEAKER_MASK_BC},
    {kBackPair, kDirectPair},       {kBackPair, kSidePair},         {kBackPair, SPEAKER_MASK_BC},
    {SPEAKER_MASK_BC, kBackPair},   {SPEAKER_MASK_BC, kDirectPair}, {SPEAKER_MASK_BC, kSidePair},
};

int popcount64(uint64_t v) { return __builtin_popcountll(v); }

// Rates how well a candidate keeps the reference's channels: 10 for each shared one, minus 5 for
// each extra one. For a stereo reference, stereo scores 100020, mono 100008 by substitution (10 -
// 2), and 5.1 scores 100005 (20 for the front pair, minus 15 for three extra channels).
int layout_score(const AVSpeakerLayout &ref, const AVSpeakerLayout &cand) {
  int score = 100000;
  uint64_t r = 0, c = 0;
  if (!layout_known(ref) || !layout_known(cand)) {
    // With an unspecified layout only the counts can be compared, and losing channels costs a
    // further 10000. A 6-channel reference gives 79996 against 2 channels and 89998 against 8. The
    // masks stay 0, so the steps below add nothing.
    score -= 10000 + std::abs(cand.count - ref.count) + (ref.count > cand.count ? 10000 : 0);
  } else {
    r = speaker_layout_mask_subset(&ref, ~uint64_t{0});
    c = speaker_layout_mask_subset(&cand, ~uint64_t{0});
  }
  for (const auto &s : kSubstitutions) {
    const uint64_t p = s[0], q = s[1];
    // Applies only if the reference has group p and lacks all of q, while the candidate has all of
    // q and not all of p. Both groups are then removed from the masks, so they are not counted
    // again below and a later row cannot reuse them.
    if ((r & p) == p && (c & p) != p && (c & q) == q && (r & q) != q) {
      r &= ~p;
      c &= ~q;
      score += 10 * popcount64(q) - 2;
    }
  }
  // The LFE channel earns a bonus when both have it. It is masked out afterwards, so a candidate
  // is not penalised for having an extra one.
  if ((r & SPEAKER_MASK_LFE) && (c & SPEAKER_MASK_LFE)) score += 10;
  r &= ~SPEAKER_MASK_LFE;
  c &= ~SPEAKER_MASK_LFE;
  score += 10 * popcount64(r & c) - 5 * popcount64(c & ~r);
  return score;
}

void swap_layouts(AVFilterInstance *instance) {
  const AVFilterEdge *ref_edge = audio_reference(instance, SLOT_LAYOUTS);
  if (!ref_edge) return;
  const AVSpeakerLayout &ref = ref_edge->out_config.layouts->layouts[0];
  for (unsigned i = 0; i < instance->output_count; i++) {
    AVFilterEdge *out = instance->output_edges[i];
    LayoutList *list = out->in_config.layouts;
    if (out->media_type != MEDIA_KIND_AUDIO || !list || list->count < 2) continue;
    int best = -1, best_score = INT_MIN, best_diff = INT_MAX;
    for (int j = 0; j < list->count; j++) {
      const int score = layout_score(ref, list->layouts[j]);
      const int diff = list->layouts[j].count - ref.count;
      // The difference is signed, so among equal scores the layout with fewer channels wins.
      if (score > best_score || (score == best_score && diff < best_diff)) {
        best = j;
        best_score = score;
        best_diff = diff;
      }
    }
    if (best > 0) std::swap(list->layouts[0], list->layouts[best]);
  }
}

// ---- Choosing ----

int sample_fmt_score(AVSampleFmt dst, AVSampleFmt src) {
  // Lower is better. From packed FLT, planar FLTP costs 1, S32 costs 20, DBL costs 40 (4 bytes
  // more) and S16 costs 200 (2 bytes fewer). Losing a byte weighs ten times as much as adding one,
  // and the packed or planar difference hardly counts.
  int score = 0;
  if (sample_fmt_is_planar(dst) != sample_fmt_is_planar(src)) score++;
  const int db = sample_fmt_bytes(dst), sb = sample_fmt_bytes(src);
  score += db < sb ? 100 * (sb - db) : 10 * (db - sb);
  if (sample_fmt_packed(dst) == SAMPLEFMT_S32 && sample_fmt_packed(src) == SAMPLEFMT_FLT) score += 20;
  if (sample_fmt_packed(dst) == SAMPLEFMT_FLT && sample_fmt_packed(src) == SAMPLEFMT_S32) score += 2;
  return score;
}

// Turns an edge's lists into its final values. With a reference of the same media type, the format
// closest to ref's is chosen; without one, the first entry is taken, which is where the swap
// functions put their favourite.
int finalise_edge(AVFilterEdge *edge, const AVFilterEdge *ref) {
  FormatList *formats = edge->in_config.formats;
  // No list means that the edge was finalised earlier, since its lists are released at the end.
  // This lets choose_formats call it on an edge repeatedly.
  if (!formats) return 0;
  if (!formats->count) return AVERR_BUG;
  if (edge->media_type == MEDIA_KIND_VIDEO && ref && ref->media_type == MEDIA_KIND_VIDEO) {
    const auto rf = static_cast<AVPixFmt>(ref->format);
    const PixelFormatInfo *rd = pixfmt_info(rf);
    // An even number of components is taken to include alpha: 2 for grey with alpha and 4 for
    // colour with alpha, against 1 and 3 without.
    const int has_alpha = rd && rd->nb_components % 2 == 0;
    AVPixFmt best = PIXFMT_NONE;
    for (int i = 0; i < formats->count; i++)
      best = pixfmt_best_of_two(best, static_cast<AVPixFmt>(formats->values[i]), rf, has_alpha, nullptr);
    log_message(edge->source, LOG_DEBUG, "picking %s out of %d ref:%s alpha:%d\n", pixfmt_name(best),
                formats->count, pixfmt_name(rf), has_alpha);
    formats->values[0] = best;
  } else if (edge->media_type == MEDIA_KIND_AUDIO && ref && ref->media_type == MEDIA_KIND_AUDIO) {
    const auto rf = static_cast<AVSampleFmt>(ref->format);
    AVSampleFmt best = SAMPLEFMT_NONE;
    for (int i = 0; i < formats->count; i++) {
      const auto c = static_cast<AVSampleFmt>(formats->values[i]);
      // The first candidate is taken as it comes, because SAMPLEFMT_NONE is negative. The
      // comparison is <=, so on a tie the later entry wins.
      if (best < 0 || sample_fmt_score(c, rf) <= sample_fmt_score(best, rf)) best = c;
    }
    log_message(edge->source, LOG_DEBUG, "picking %s out of %d ref:%s\n", sample_fmt_name(best), formats->count,
                sample_fmt_name(rf));
    formats->values[0] = best;
  }
  // Where another edge shares this list, it now sees a single value too, and the loop in
  // choose_formats settles that edge next.
  formats->count = 1;
  edge->format = formats->values[0];
  if (edge->media_type == MEDIA_KIND_AUDIO) {
    FormatList *rates = edge->in_config.sample_rates;
    if (!rates || !rates->count) {
      log_message(edge->source, LOG_ERROR, "Cannot select sample rate for the link between filters %s and %s.\n",
                  instance_display_name(edge->source), instance_display_name(edge->destination));
      return AVERR_INVAL;
    }
    rates->count = 1;
    edge->sample_rate = rates->values[0];
    LayoutList *layouts = edge->in_config.layouts;
    // An open list names no concrete layout, so there is nothing to configure the edge with. The
    // extra hint is logged unless the list also accepts bare channel counts.
    if (!layouts || layouts->any_layout || !layouts->count) {
      log_message(edge->source, LOG_ERROR,
                  "Cannot select channel layout for the link between filters %s and %s.\n",
                  instance_display_name(edge->source), instance_display_name(edge->destination));
      if (!layouts || !layouts->any_count)
        log_message(edge->source, LOG_ERROR,
                    "Unknown channel layouts not supported, try specifying a channel layout using "
                    "'aformat=channel_layouts=something'.\n");
      return AVERR_INVAL;
    }
    for (int k = 1; k < layouts->count; k++) speaker_layout_release(&layouts->layouts[k]);
    layouts->count = 1;
    // The edge gets its own copy, because the list that holds this layout is released below.
    int ret = speaker_layout_copy(&edge->layout, &layouts->layouts[0]);
    if (ret < 0) return ret;
    // Only a bitmask layout has a speaker mask; for every other order channel_mask is 0.
    edge->channel_mask = edge->layout.order == AV_CHANNEL_ORDER_BITMASK ? edge->layout.u.mask : 0;
  }
  edge_release_lists(edge);
  return 0;
}

// Settles edges in order of certainty: those with one format left, then outputs that can follow
// the first input, and finally the rest. Each finalised edge loses its lists and is not picked
// again, so the loop ends.
int choose_formats(AVFilterGraph *graph) {
  bool change;
  do {
    change = false;
    for (unsigned i = 0; i < graph->instance_count; i++) {
      AVFilterInstance *instance = graph->instances[i];
      for (unsigned j = 0; j < instance->input_count; j++) {
        AVFilterEdge *edge = instance->input_edges[j];
        if (edge->in_config.formats && edge->in_config.formats->count == 1) {
          int ret = finalise_edge(edge, nullptr);
          if (ret < 0) return ret;
          change = true;
        }
      }
      for (unsigned j = 0; j < instance->output_count; j++) {
        AVFilterEdge *edge = instance->output_edges[j];
        if (edge->in_config.formats && edge->in_config.formats->count == 1) {
          int ret = finalise_edge(edge, nullptr);
          if (ret < 0) return ret;
          change = true;
        }
      }
      // The first input serves as the reference for all outputs that are still open. A negative
      // format marks an edge as undecided, so it must be negative before negotiation starts.
      if (instance->input_count && instance->output_count && instance->input_edges[0]->format >= 0) {
        for (unsigned j = 0; j < instance->output_count; j++) {
          AVFilterEdge *edge = instance->output_edges[j];
          if (edge->format < 0 && edge->in_config.formats) {
            int ret = finalise_edge(edge, instance->input_edges[0]);
            if (ret < 0) return ret;
            change = true;
          }
        }
      }
    }
  } while (change);
  // What is left has several candidates and no settled first input to follow, so the first entry
  // is taken. Edges finalised above return at once.
  for (unsigned i = 0; i < graph->instance_count; i++) {
    AVFilterInstance *instance = graph->instances[i];
    for (unsigned j = 0; j < instance->input_count; j++) {
      int ret = finalise_edge(instance->input_edges[j], nullptr);
      if (ret < 0) return ret;
    }
    for (unsigned j = 0; j < instance->output_count; j++) {
      int ret = finalise_edge(instance->output_edges[j], nullptr);
      if (ret < 0) return ret;
    }
  }
  return 0;
}

}  // namespace

int graph_negotiate(AVFilterGraph *graph, void *log_ctx) noexcept {
  // Converter names start again from 0 in every negotiation.
  graph->internal->conversion_count = 0;
  int ret;
  while ((ret = query_round(graph, log_ctx)) == AVERR_AGAIN)
    log_message(graph, LOG_DEBUG, "query_formats not finished\n");
  if (ret < 0) return ret;
  ret = reduce_formats(graph);
  if (ret < 0) return ret;
  // Reordering comes after the reduction, which supplies the settled inputs used as references,
  // and before choose_formats, which takes the first entry of the rate and layout lists.
  for (unsigned i = 0; i < graph->instance_count; i++) swap_sample_formats(graph->instances[i]);
  for (unsigned i = 0; i < graph->instance_count; i++) swap_sample_rates(graph->instances[i]);
  for (unsigned i = 0; i < graph->instance_count; i++) swap_layouts(graph->instances[i]);
  return choose_formats(graph);
}
