// Format negotiation: merging, conversions, reductions, preferences and the
// final choice, from filter declarations.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "filter/graph/buffer_endpoints.h"
#include "filter/graph/formats.h"
#include "filter/graph/internal.h"
#include "support/filter_test_support.h"
#include "util/channel_layout.h"
#include "util/mem.h"
#include "util/option.h"

namespace {

// A declaration: -1 ends the format and rate lists; no entries at all
// leaves the slot to the defaults (any). Layout masks 0 end the list; a
// negative entry -n stands for the bare count n.
struct Side {
  // The defaults let a test write just the leading lists, for example {{formats}} for video or
  // {{formats}, {rates}, {layouts}} for audio, and get an open declaration from plain {}.
  Side(std::vector<int32_t> f = {}, std::vector<int32_t> r = {}, std::vector<int64_t> l = {}, bool any = false,
       bool counts = false)
      : formats(std::move(f)), rates(std::move(r)), layouts(std::move(l)), any_layout(any), any_count(counts) {}
  // Holds pixel formats on a video edge and sample formats on an audio edge. The vector's size is
  // passed along with its data, so no end marker is stored.
  std::vector<int32_t> formats;
  std::vector<int32_t> rates;
  std::vector<int64_t> layouts;
  // The two flags are copied onto the layout list by declare(). any_count without any_layout is a
  // contradictory pair, which QueryListsAreChecked uses on purpose.
  bool any_layout;
  bool any_count;
};

// Private data of the declared filters, placed in instance->priv. It stores pointers only, so the
// Side objects must stay alive until graph_config() has run the queries.
struct DeclState {
  const Side *in;
  const Side *out;
  // make() does not set this field, so the tests count on the private data starting out zeroed.
  int again;  // answer AVERR_AGAIN forever
};

// Turns one Side into reference-counted lists on one half of an edge. A null side or an empty
// vector leaves the slot untouched and still counts as success, which is how a test asks for the
// default.
int declare(AVFilterEdge *edge, FormatConfig &cfg, const Side *side) {
  if (!side) return 0;
  int ret;
  if (!side->formats.empty() &&
      (ret = list_ref(list_make_formats(side->formats.data(), static_cast<int>(side->formats.size())),
                      &cfg.formats)) < 0)
    return ret;
  // Rates and layouts apply to audio alone, so a video edge is finished after its formats.
  if (edge->media_type != MEDIA_KIND_AUDIO) return 0;
  if (!side->rates.empty() &&
      (ret = list_ref(list_make_formats(side->rates.data(), static_cast<int>(side->rates.size())),
                      &cfg.sample_rates)) < 0)
    return ret;
  // A layout list is also built when there are no entries but a flag is set, because "any layout"
  // is expressed by the flags on an otherwise empty list.
  if (!side->layouts.empty() || side->any_layout || side->any_count) {
    LayoutList *list = list_make_layouts(nullptr, 0);
    for (int64_t l : side->layouts) {
      AVSpeakerLayout layout{};
      // The sign selects the kind of entry: -3 becomes an unspecified order with three channels,
      // while 3 is read as a speaker mask with two bits set, which is stereo.
      if (l < 0) {
        layout.order = AV_CHANNEL_ORDER_UNSPEC;
        layout.count = static_cast<int>(-l);
      } else if (speaker_layout_from_mask(&layout, static_cast<uint64_t>(l)) < 0) {
        return AVERR_INVAL;
      }
      if ((ret = list_add_layout(&list, &layout)) < 0) return ret;
    }
    // The flags are set before the list is referenced into the edge's slot, so the negotiation
    // sees the finished list.
    list->any_layout = side->any_layout;
    list->any_count = side->any_count;
    if ((ret = list_ref(list, &cfg.layouts)) < 0) return ret;
  }
  return 0;
}

// Query callback shared by the source, middle and sink definitions. Each filter fills the half of
// an edge that faces it: out_config on its input edges and in_config on its output edges. A filter
// without inputs or outputs simply skips that loop, and the first error ends both loops.
int decl_query(AVFilterInstance *instance) {
  auto *st = static_cast<DeclState *>(instance->priv);
  // This is answered before any list is made, so a stuck filter leaves its edges without a
  // declaration however often it is asked.
  if (st->again) return AVERR_AGAIN;
  int ret = 0;
  for (unsigned i = 0; i < instance->input_count && ret >= 0; i++)
    ret = declare(instance->input_edges[i], instance->input_edges[i]->out_config, st->in);
  for (unsigned i = 0; i < instance->output_count && ret >= 0; i++)
    ret = declare(instance->output_edges[i], instance->output_edges[i]->in_config, st->out);
  return ret;
}

// A source has no input to copy a picture size from, so its output port supplies a small fixed
// one. Both media kinds share this callback.
int decl_src_config(AVFilterEdge *edge) {
  edge->width = 16;
  edge->height = 16;
  return 0;
}

// The tests configure graphs but send no frames through these filters, so the sink has nothing to
// do when activated.
int sink_activate(AVFilterInstance *) { return 0; }

// One set of definitions per media kind, differing only in the type of the ports. The port arrays
// are static members because the filter definitions keep pointers to them.
template <AVMediaKind Kind>
struct Defs {
  static constexpr AVFilterPort in[] = {{"default", Kind, 0, {nullptr}, nullptr, nullptr, nullptr}};
  // Only this port has a configuration callback; mid_out leaves it null, so the middle filter sets
  // no size of its own.
  static constexpr AVFilterPort out[] = {{"default", Kind, 0, {nullptr}, nullptr, nullptr, decl_src_config}};
  static constexpr AVFilterPort mid_out[] = {{"default", Kind, 0, {nullptr}, nullptr, nullptr, nullptr}};
  static constexpr AVFilter src = {
      .name = "decl_src",
      .description = "",
      .outputs = out,
      .output_count = 1,
      .formats_mode = FORMATS_QUERY_FUNC,
      .formats = {.query = decl_query},
      .private_size = sizeof(DeclState),
  };
  // The middle filter is what lets the tests see how a choice on one edge affects the next, since
  // it declares its input and its output separately.
  static constexpr AVFilter mid = {
      .name = "decl_mid",
      .description = "",
      .inputs = in,
      .outputs = mid_out,
      .input_count = 1,
      .output_count = 1,
      .formats_mode = FORMATS_QUERY_FUNC,
      .formats = {.query = decl_query},
      .private_size = sizeof(DeclState),
  };
  static constexpr AVFilter sink = {
      .name = "decl_sink",
      .description = "",
      .inputs = in,
      .input_count = 1,
      .formats_mode = FORMATS_QUERY_FUNC,
      .formats = {.query = decl_query},
      .private_size = sizeof(DeclState),
      .activate = sink_activate,
  };
};
using V = Defs<MEDIA_KIND_VIDEO>;
using A = Defs<MEDIA_KIND_AUDIO>;

// Gives each test a new graph and a log. chain() builds and configures the filters, and the tests
// then read the result from the edges and the captured messages. A test that needs several graphs
// frees and reallocates the member itself.
class Negotiate : public ::testing::Test {
 protected:
  void SetUp() override { graph = graph_alloc(); }
  // The extra filters are set without reference to a graph, so they would outlast the test if they
  // were not reset here. The graph goes first, while the converters it may contain are still
  // registered.
  void TearDown() override {
    graph_free(&graph);
    filter_test_set_extras(nullptr);
  }
  // The declaration is stored after the instance exists and before graph_config() calls
  // decl_query(), which reads it. The check is an EXPECT because gtest's ASSERT macros need a
  // function returning void.
  AVFilterInstance *make(const AVFilter *def, const char *name, const Side *in, const Side *out) {
    AVFilterInstance *f = add_filter(graph, def, name, nullptr);
    EXPECT_NE(f, nullptr);
    auto *st = static_cast<DeclState *>(f->priv);
    st->in = in;
    st->out = out;
    return f;
  }
  // src -> [mid] -> sink
  int chain(const AVFilter *src_def, const Side &src_out, const AVFilter *mid_def, const Side *mid_in,
            const Side *mid_out, const AVFilter *sink_def, const Side &sink_in) {
    // The sides are kept by address, so the caller's objects must outlive this call. The value
    // returned is that of graph_config(), which lets a test expect failure as easily as success.
    src = make(src_def, "src", nullptr, &src_out);
    AVFilterInstance *prev = src;
    if (mid_def) {
      mid = make(mid_def, "mid", mid_in, mid_out);
      EXPECT_EQ(edge_link(src, 0, mid, 0), 0);
      prev = mid;
    }
    sink = make(sink_def, "sink", &sink_in, nullptr);
    EXPECT_EQ(edge_link(prev, 0, sink, 0), 0);
    return graph_config(graph, nullptr);
  }
  // Looks the edge up at each call, so after a conversion was inserted it yields the edge from the
  // converter to the sink and not the one chain() first made.
  AVFilterEdge *into_sink() const { return sink->input_edges[0]; }

  AVFilterGraph *graph = nullptr;
  // These point into the graph and are stale once it is freed, until chain() or make() assigns
  // them again. mid stays null in chains without a middle filter.
  AVFilterInstance *src = nullptr, *mid = nullptr, *sink = nullptr;
  LogCapture log{LOG_TRACE};
};

// RGB24 is the single format found in both lists. It is second in each, so taking the first entry
// of either side would fail.
TEST_F(Negotiate, CommonVideoFormatIsChosenWithoutConversion) {
  Side s{{PIXFMT_YUV420P, PIXFMT_RGB24}}, k{{PIXFMT_GRAY, PIXFMT_RGB24}};
  ASSERT_EQ(chain(&V::src, s, nullptr, nullptr, nullptr, &V::sink, k), 0);
  EXPECT_EQ(into_sink()->format, PIXFMT_RGB24);
  // Two instances, the source and the sink, mean that no converter was added.
  EXPECT_EQ(graph->instance_count, 2u);
  EXPECT_EQ(into_sink()->in_config.formats, nullptr);  // lists are gone
}

TEST_F(Negotiate, ConversionIsInsertedWhereNothingIsShared) {
  // The converters must be registered before chain(), since graph_config() looks for one while it
  // negotiates.
  filter_test_set_extras(fake_conversions());
  // Set on the graph before configuration, so that the inserted scaler can receive it; the "flags"
  // check further down confirms that it arrived.
  ASSERT_EQ(option_set(graph, "scale_sws_opts", "flags=bicubic", 0), 0);
  Side s{{PIXFMT_YUV420P}}, k{{PIXFMT_RGB24}};
  ASSERT_EQ(chain(&V::src, s, nullptr, nullptr, nullptr, &V::sink, k), 0) << log.text();
  AVFilterInstance *conv = graph_get_instance(graph, "auto_scale_0");
  ASSERT_NE(conv, nullptr);
  EXPECT_EQ(conv->input_edges[0]->source, src);
  EXPECT_EQ(conv->input_edges[0]->format, PIXFMT_YUV420P);
  EXPECT_EQ(conv->output_edges[0]->destination, sink);
  EXPECT_EQ(conv->output_edges[0]->format, PIXFMT_RGB24);
  // The option is compared only for the fake scaler. If the build supplies its own "scale", that
  // one may be chosen and may present its flags differently.
  if (conv->definition == &test_fake_scale) {
    char *flags = nullptr;
    ASSERT_EQ(option_get(conv, "flags", SEARCH_CHILDREN, &flags), 0);
    EXPECT_STREQ(flags, "bicubic");
    // option_get() hands back an allocated string that belongs to the caller.
    mem_free(flags);
  }
  EXPECT_TRUE(log.contains("auto-inserting filter 'auto_scale_0' between the filter 'src' and the filter 'sink'\n"));
}

// GRAY is in both lists, but each side also offers a colour format. Settling on the shared entry
// would throw the colour away, so a converter is expected although a direct match exists.
TEST_F(Negotiate, SharedGrayDoesNotStealChroma) {
  filter_test_set_extras(fake_conversions());
  Side s{{PIXFMT_YUV420P, PIXFMT_GRAY}}, k{{PIXFMT_RGB24, PIXFMT_GRAY}};
  ASSERT_EQ(chain(&V::src, s, nullptr, nullptr, nullptr, &V::sink, k), 0);
  ASSERT_NE(graph_get_instance(graph, "auto_scale_0"), nullptr);
  EXPECT_NE(into_sink()->format, PIXFMT_GRAY);
  // Alpha is protected the same way.
  FormatList *a = list_make_formats(std::vector<int32_t>{PIXFMT_RGBA, PIXFMT_RGB24}.data(), 2);
  // RGB24 is shared, but each list also has an alpha format the other one lacks, so a merge would
  // lose alpha and the answer is 0. The same numbers treated as audio merge, because there one
  // common value is enough.
  FormatList *b = list_make_formats(std::vector<int32_t>{PIXFMT_YUVA420P, PIXFMT_RGB24}.data(), 2);
  EXPECT_EQ(can_merge_formats(a, b, MEDIA_KIND_VIDEO), 0);
  EXPECT_EQ(can_merge_formats(a, b, MEDIA_KIND_AUDIO), 1);  // no such rule for audio
  // These lists were never referenced into a slot, so they are freed directly instead of through
  // list_unref().
  list_free_formats(&a);
  list_free_formats(&b);
}

// Checks two separate reasons for failure with the same pair of formats: no converter can be
// found, and converting is switched off.
TEST_F(Negotiate, ConversionFailures) {
  Side s{{PIXFMT_YUV420P}}, k{{PIXFMT_RGB24}};
  // No extra filters are registered at this point, so the lookup sees what the build itself
  // provides. With a real scaler the chain would succeed and this half does not apply.
  if (!filter_find("scale")) {  // until the build has its own converter
    EXPECT_EQ(chain(&V::src, s, nullptr, nullptr, nullptr, &V::sink, k), AVERR_INVAL);
    EXPECT_TRUE(log.contains("'scale' filter not present, cannot convert formats.\n"));
  }
  graph_free(&graph);
  graph = graph_alloc();
  // The converters are registered for this half, so the failure can come only from the flag, as
  // the message confirms.
  graph->disable_auto_convert = 1;
  filter_test_set_extras(fake_conversions());
  EXPECT_EQ(chain(&V::src, s, nullptr, nullptr, nullptr, &V::sink, k), AVERR_INVAL);
  EXPECT_TRUE(log.contains(
      "The filters 'src' and 'sink' do not have a common format and automatic conversion is disabled.\n"));
}

// Rate and layout agree on both sides and only the sample format differs, so one resampler between
// source and sink is enough.
TEST_F(Negotiate, AudioConversionNeedsTheResampler) {
  Side s{{SAMPLEFMT_S16}, {44100}, {static_cast<int64_t>(LAYOUT_MASK_STEREO)}};
  Side k{{SAMPLEFMT_FLT}, {44100}, {static_cast<int64_t>(LAYOUT_MASK_STEREO)}};
  if (!filter_find("aresample")) {  // until the build has its own converter
    EXPECT_EQ(chain(&A::src, s, nullptr, nullptr, nullptr, &A::sink, k), AVERR_INVAL);
    EXPECT_TRUE(log.contains("'aresample' filter not present, cannot convert formats.\n"));
  }
  // The first half may have left its filters in the graph, so the second one starts from an empty
  // graph.
  graph_free(&graph);
  graph = graph_alloc();
  filter_test_set_extras(fake_conversions());
  ASSERT_EQ(chain(&A::src, s, nullptr, nullptr, nullptr, &A::sink, k), 0);
  AVFilterInstance *conv = graph_get_instance(graph, "auto_aresample_0");
  ASSERT_NE(conv, nullptr);
  EXPECT_EQ(conv->input_edges[0]->format, SAMPLEFMT_S16);
  EXPECT_EQ(into_sink()->format, SAMPLEFMT_FLT);
  EXPECT_EQ(into_sink()->sample_rate, 44100);
}

// mid_in doubles as the source's output declaration. With one value per property, the edge into
// the middle filter has no choice left, and the output edge must choose from mid_out relative to
// it.
struct AudioPreference {
  const char *name;
  Side mid_in, mid_out;
  int32_t want_format;
  int want_rate;
  uint64_t want_mask;
};

TEST_F(Negotiate, AudioOutputsPreferWhatTheirInputSettledOn) {
  const int64_t st = LAYOUT_MASK_STEREO, s51 = LAYOUT_MASK_5POINT1, side = LAYOUT_MASK_5POINT1_SIDE;
  // In each case the wanted value is the second one listed, so taking the first entry fails. For
  // "closest rate", 44100 is 12100 away from 32000 but 3900 away from 48000, so 48000 wins. For
  // "higher width", S16 goes to S32 because U8 would lose precision.
  const AudioPreference cases[] = {
      {"planar form", {{SAMPLEFMT_S16}, {48000}, {st}}, {{SAMPLEFMT_FLTP, SAMPLEFMT_S16P}, {48000}, {st}},
       SAMPLEFMT_S16P, 48000, LAYOUT_MASK_STEREO},
      {"doubles for floats", {{SAMPLEFMT_FLT}, {48000}, {st}}, {{SAMPLEFMT_S16, SAMPLEFMT_DBL}, {48000}, {st}},
       SAMPLEFMT_DBL, 48000, LAYOUT_MASK_STEREO},
      {"closest rate", {{SAMPLEFMT_S16}, {44100}, {st}}, {{SAMPLEFMT_S16}, {32000, 48000}, {st}}, SAMPLEFMT_S16,
       48000, LAYOUT_MASK_STEREO},
      {"side for back", {{SAMPLEFMT_S16}, {48000}, {s51}}, {{SAMPLEFMT_S16}, {48000}, {st, side}}, SAMPLEFMT_S16,
       48000, LAYOUT_MASK_5POINT1_SIDE},
      {"higher width", {{SAMPLEFMT_S16}, {48000}, {st}}, {{SAMPLEFMT_U8, SAMPLEFMT_S32}, {48000}, {st}},
       SAMPLEFMT_S32, 48000, LAYOUT_MASK_STEREO},
  };
  for (const AudioPreference &c : cases) {
    // chain() adds filters under the same names each time, so every case gets its own graph.
    graph_free(&graph);
    graph = graph_alloc();
    Side src_out{c.mid_in.formats, c.mid_in.rates, c.mid_in.layouts};
    Side sink_in{};  // anything
    // The sink must not narrow the choice, otherwise the result would show its limits and not the
    // preference of the middle filter.
    sink_in.any_layout = true;
    ASSERT_EQ(chain(&A::src, src_out, &A::mid, &c.mid_in, &c.mid_out, &A::sink, sink_in), 0) << c.name << log.text();
    // The edge leaving the middle filter is the one with alternatives, so the checks look there.
    const AVFilterEdge *out = mid->output_edges[0];
    EXPECT_EQ(out->format, c.want_format) << c.name;
    EXPECT_EQ(out->sample_rate, c.want_rate) << c.name;
    EXPECT_EQ(out->channel_mask, c.want_mask) << c.name;
  }
}

TEST_F(Negotiate, ReductionCarriesAnInputValueIntoOpenOutputs) {
  // The middle filter leaves its output open; the sink accepts anything.
  Side s{{SAMPLEFMT_S16}, {22050}, {static_cast<int64_t>(LAYOUT_MASK_STEREO)}};
  // Only the sample format is fixed. Rates are left to the default, and both flags admit any
  // layout or bare channel count, so 22050 and stereo can reach the sink only by being carried
  // across the middle filter from its input.
  Side mid_in{{SAMPLEFMT_S16}, {}, {}, true, true};
  Side mid_out{{SAMPLEFMT_S16}, {}, {}, true, true};
  Side k{};
  k.any_layout = k.any_count = true;
  ASSERT_EQ(chain(&A::src, s, &A::mid, &mid_in, &mid_out, &A::sink, k), 0) << log.text();
  EXPECT_EQ(into_sink()->sample_rate, 22050);
  EXPECT_EQ(into_sink()->channel_mask, LAYOUT_MASK_STEREO);
}

// Accepting anything on both sides merges well but leaves no concrete value to pick. The first
// half shows this for layouts, with the rate fixed at 8000.
TEST_F(Negotiate, AnyLayoutOnBothSidesCannotBeChosen) {
  Side s{{SAMPLEFMT_S16}, {8000}, {}, true, false};
  Side k{};
  ASSERT_EQ(chain(&A::src, s, nullptr, nullptr, nullptr, &A::sink, k), AVERR_INVAL);
  EXPECT_TRUE(log.contains("Cannot select channel layout for the link between filters src and sink.\n"));
  EXPECT_TRUE(log.contains("Unknown channel layouts not supported, try specifying a channel layout using "
                           "'aformat=channel_layouts=something'.\n"));
  graph_free(&graph);
  graph = graph_alloc();
  log.clear();
  // Now the layout is fixed to mono and the rate is open on both sides, so the failure moves to
  // the sample rate.
  Side r{{SAMPLEFMT_S16}, {}, {static_cast<int64_t>(LAYOUT_MASK_MONO)}};
  ASSERT_EQ(chain(&A::src, r, nullptr, nullptr, nullptr, &A::sink, k), AVERR_INVAL);
  EXPECT_TRUE(log.contains("Cannot select sample rate for the link between filters src and sink.\n"));
}

// The graph is built by hand because the flag has to be set between creating the middle filter and
// configuring, which chain() does in one go.
TEST_F(Negotiate, FilterThatNeverDecidesIsNamed) {
  Side s{{PIXFMT_GRAY}}, k{{PIXFMT_GRAY}};
  src = make(&V::src, "src", nullptr, &s);
  mid = make(&V::mid, "stuck", &k, &k);
  // Must come after make() and before graph_config(), which runs the query that reads it.
  static_cast<DeclState *>(mid->priv)->again = 1;
  sink = make(&V::sink, "sink", &k, nullptr);
  ASSERT_EQ(edge_link(src, 0, mid, 0), 0);
  ASSERT_EQ(edge_link(mid, 0, sink, 0), 0);
  // The endless AVERR_AGAIN is not passed on to the caller: negotiation gives up once it makes no
  // progress and reports AVERR_IO.
  EXPECT_EQ(graph_config(graph, nullptr), AVERR_IO);
  EXPECT_TRUE(log.contains("The following filters could not choose their formats: stuck\nConsider inserting the "
                           "(a)format filter near their input or output.\n"));
  EXPECT_TRUE(log.contains("query_formats not finished\n"));
}

// Each case puts a malformed list on the source. The sink is open to anything, so the error has to
// come from checking the source's list and not from a mismatch.
TEST_F(Negotiate, QueryListsAreChecked) {
  // In the last case the mask for stereo already has two channels, so the bare count -2 beside it
  // is redundant. The layout {4} in other cases is an ordinary one-channel mask that keeps that
  // list valid while another one is tested.
  struct Case {
    Side side;
    AVMediaKind kind;
    const char *message;
  } cases[] = {
      {{{PIXFMT_GRAY, PIXFMT_GRAY}}, MEDIA_KIND_VIDEO, "Duplicated pixel format\n"},
      {{{SAMPLEFMT_S16, SAMPLEFMT_S16}, {8000}, {4}}, MEDIA_KIND_AUDIO, "Duplicated sample format\n"},
      {{{SAMPLEFMT_S16}, {8000, 8000}, {4}}, MEDIA_KIND_AUDIO, "Duplicated sample rate\n"},
      {{{SAMPLEFMT_S16}, {8000}, {}, false, true}, MEDIA_KIND_AUDIO, "Inconsistent generic list\n"},
      {{{SAMPLEFMT_S16}, {8000}, {static_cast<int64_t>(LAYOUT_MASK_STEREO), -2}}, MEDIA_KIND_AUDIO,
       "Duplicated or redundant channel layout\n"},
  };
  for (const Case &c : cases) {
    graph_free(&graph);
    graph = graph_alloc();
    log.clear();
    const bool video = c.kind == MEDIA_KIND_VIDEO;
    Side k{};
    k.any_layout = true;
    // The cases go on after a failure because this is an EXPECT, and the message names the case.
    EXPECT_EQ(chain(video ? &V::src : &A::src, c.side, nullptr, nullptr, nullptr, video ? &V::sink : &A::sink, k),
              AVERR_INVAL)
        << c.message;
    EXPECT_TRUE(log.contains(c.message)) << c.message << log.text();
  }
}

TEST(FormatLists, MergingTables) {
  // Uses the same encoding as Side: negative numbers are bare channel counts and the rest are
  // masks. The list comes back without a reference, and the caller attaches it to a slot with
  // list_ref().
  auto layouts = [](std::vector<int64_t> v, bool any = false, bool counts = false) {
    LayoutList *l = list_make_layouts(nullptr, 0);
    for (int64_t x : v) {
      AVSpeakerLayout layout{};
      if (x < 0) {
        layout.order = AV_CHANNEL_ORDER_UNSPEC;
        layout.count = static_cast<int>(-x);
      } else {
        EXPECT_EQ(speaker_layout_from_mask(&layout, static_cast<uint64_t>(x)), 0);
      }
      EXPECT_EQ(list_add_layout(&l, &layout), 0);
    }
    l->any_layout = any;
    l->any_count = counts;
    return l;
  };
  // A bare count matches masks with that many channels: {3, 0x3F} against -2 keeps 3, which has
  // two bits set, and drops 0x3F, which has six. "Any layout" without any_counts does not admit
  // bare counts, so -3 alone fails there but passes when both flags are set.
  struct Case {
    std::vector<int64_t> a;
    bool a_any, a_counts;
    std::vector<int64_t> b;
    bool b_any, b_counts;
    int merged;
    std::vector<int64_t> result;  // masks, or -count for generic
  } cases[] = {
      {{3, 0x3F}, false, false, {-2}, false, false, 1, {3}},
      {{}, true, false, {3, -3}, false, false, 1, {3}},
      {{}, true, false, {-3}, false, false, 0, {}},
      {{}, true, true, {-3}, false, false, 1, {-3}},
      {{3, -6}, false, false, {0x3F, 4}, false, false, 1, {0x3F}},
      {{-2, -6}, false, false, {-6}, false, false, 1, {-6}},
      {{4}, false, false, {3}, false, false, 0, {}},
  };
  for (const Case &c : cases) {
    LayoutList *sa = nullptr, *sb = nullptr;
    // The slots sa and sb act as two owners, like the two halves of an edge, so that merging can
    // redirect both of them.
    ASSERT_EQ(list_ref(layouts(c.a, c.a_any, c.a_counts), &sa), 0);
    ASSERT_EQ(list_ref(layouts(c.b, c.b_any, c.b_counts), &sb), 0);
    // Asked before the real merge, which alters the lists. The two functions must agree on whether
    // a merge is possible.
    EXPECT_EQ(can_merge_layouts(sa, sb), c.merged);
    ASSERT_EQ(merge_layouts(sa, sb), c.merged);
    if (c.merged) {
      EXPECT_EQ(sa, sb);  // one list shared by both slots
      // One reference for each slot, which is what allows both to be released separately below.
      EXPECT_EQ(sa->ref_count, 2u);
      // The merged list is turned back into the signed encoding of the table, so it can be
      // compared with the expected vector in order.
      std::vector<int64_t> got;
      for (int i = 0; i < sa->count; i++)
        got.push_back(sa->layouts[i].order == AV_CHANNEL_ORDER_UNSPEC ? -sa->layouts[i].count
                                                                       : static_cast<int64_t>(sa->layouts[i].u.mask));
      EXPECT_EQ(got, c.result);
    }
    // Both slots are released whether or not the merge happened: they share one list after a merge
    // and hold separate lists after a refusal.
    list_unref(&sa);
    list_unref(&sb);
  }
  // Any rate merges with a list, which survives for both owners.
  FormatList *ra = nullptr, *rb = nullptr;
  const int32_t rates[] = {44100, 48000};
  ASSERT_EQ(list_ref(all_sample_rates(), &ra), 0);
  ASSERT_EQ(list_ref(list_make_formats(rates, 2), &rb), 0);
  ASSERT_EQ(merge_sample_rates(ra, rb), 1);
  EXPECT_EQ(ra, rb);
  EXPECT_EQ(ra->count, 2);
  // Releasing one owner must leave the list alive for the other, so the count drops from 2 to 1
  // instead of the list being freed.
  list_unref(&ra);
  EXPECT_EQ(rb->ref_count, 1u);
  list_unref(&rb);
}

TEST(FormatLists, OptionParsers) {
  LogCapture log{LOG_TRACE};
  AVPixFmt pix = PIXFMT_NONE;
  EXPECT_EQ(parse_pixel_format(&pix, "rgb24", nullptr), 0);
  EXPECT_EQ(pix, PIXFMT_RGB24);
  // A format can also be given as a number, with the 0x prefix read as hexadecimal; 8 is the value
  // of PIXFMT_GRAY.
  EXPECT_EQ(parse_pixel_format(&pix, "0x8", nullptr), 0);
  EXPECT_EQ(pix, PIXFMT_GRAY);
  EXPECT_EQ(parse_pixel_format(&pix, "nope", nullptr), AVERR_INVAL);
  EXPECT_TRUE(log.contains("Invalid pixel format 'nope'\n"));
  int rate = 0;
  // The k suffix multiplies by 1000, so 44.1 becomes exactly 44100.
  EXPECT_EQ(parse_sample_rate(&rate, "44.1k", nullptr), 0);
  EXPECT_EQ(rate, 44100);
  // Zero is a readable number but no usable rate, and "100x" has trailing text that is not a
  // suffix; both are refused.
  EXPECT_EQ(parse_sample_rate(&rate, "0", nullptr), AVERR_INVAL);
  EXPECT_EQ(parse_sample_rate(&rate, "100x", nullptr), AVERR_INVAL);
  EXPECT_TRUE(log.contains("Invalid sample rate '100x'\n"));
  AVSpeakerLayout layout{};
  int count = 0;
  EXPECT_EQ(parse_channel_layout("stereo", &layout, nullptr, nullptr), 0);
  EXPECT_EQ(layout.u.mask, LAYOUT_MASK_STEREO);
  // "3C" gives a channel count without speaker positions. It is accepted here because the caller
  // passes a place for the count; the same string with a null count pointer is refused below.
  EXPECT_EQ(parse_channel_layout("3C", &layout, &count, nullptr), 0);
  EXPECT_EQ(count, 3);
  // The old plus syntax still works, with a warning: stereo together with the low-frequency
  // channel gives the 2.1 mask.
  EXPECT_EQ(parse_channel_layout("stereo+LFE", &layout, nullptr, nullptr), 0);
  EXPECT_EQ(layout.u.mask, LAYOUT_MASK_2POINT1);
  EXPECT_TRUE(log.contains("Channel layout 'stereo+LFE' uses a deprecated syntax.\n"));
  EXPECT_EQ(parse_channel_layout("3C", &layout, nullptr, nullptr), AVERR_INVAL);
  EXPECT_TRUE(log.contains("Unknown channel layout '3C' is not supported.\n"));
  EXPECT_EQ(parse_channel_layout("bogus", &layout, &count, nullptr), AVERR_INVAL);
  EXPECT_TRUE(log.contains("Invalid channel layout 'bogus'\n"));
  speaker_layout_release(&layout);
}

}  // namespace
