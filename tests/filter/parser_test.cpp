// Graph descriptions: the syntax, the messages, instance naming, labels and
// open ports, and the one-call forms.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "filter/graph/graph_parser.h"
#include "filter/graph/internal.h"
#include "support/filter_test_support.h"
#include "util/dict.h"
#include "util/mem.h"
#include "util/option.h"

namespace {

// Stand-in definitions whose option tables give positional names.
struct WhCtx {
  // option_get is handed only the private context, so the class that leads to the option table
  // must be reachable from it. Keep this as the first member.
  const AVClass *av_class;
  int w;
  int h;
  char *flags;
  char *text;
  char *a;
};

// The order of the entries sets the positional names: "1:2:3" fills w, h and flags, and a fourth
// bare value has no name left. The entry with a null name ends the table.
const AVOption kScaleOptions[] = {
    {"w", "", offsetof(WhCtx, w), OPT_INT, {.i64 = 0}, 0, 100000, OPTF_FILTERING | OPTF_VIDEO, nullptr},
    {"h", "", offsetof(WhCtx, h), OPT_INT, {.i64 = 0}, 0, 100000, OPTF_FILTERING | OPTF_VIDEO, nullptr},
    {"flags", "", offsetof(WhCtx, flags), OPT_STRING, {.str = nullptr}, 0, 0, OPTF_FILTERING | OPTF_VIDEO, nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
// Here "a" comes before "text", the reverse of their order in WhCtx, as the table order and not
// the struct order counts for positional values.
const AVOption kFooOptions[] = {
    {"a", "", offsetof(WhCtx, a), OPT_STRING, {.str = nullptr}, 0, 0, OPTF_FILTERING | OPTF_VIDEO, nullptr},
    {"text", "", offsetof(WhCtx, text), OPT_STRING, {.str = nullptr}, 0, 0, OPTF_FILTERING | OPTF_VIDEO, nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
// No definition below uses this class. It is passed straight to filter_options_split, while the
// graphs that name "scale" get the registered filter.
const AVClass kScaleClass = {
    .name = "scale",
    .item_name_fn = default_item_name,
    .options = kScaleOptions,
    .category = CAT_FILTER,
};
const AVClass kCropClass = {
    .name = "wbox",
    .item_name_fn = default_item_name,
    .options = kScaleOptions,
    .category = CAT_FILTER,
};
const AVClass kFooClass = {
    .name = "foo",
    .item_name_fn = default_item_name,
    .options = kFooOptions,
    .category = CAT_FILTER,
};
const AVFilterPort kIn[] = {{"default", MEDIA_KIND_VIDEO, 0, {nullptr}, nullptr, nullptr, nullptr}};
const AVFilterPort kOut[] = {{"default", MEDIA_KIND_VIDEO, 0, {nullptr}, nullptr, nullptr, nullptr}};

// The initialisers are positional, so they must follow the member order of AVFilter. The private
// size has to be that of WhCtx, because the option offsets and ctx() both assume that struct.
constexpr AVFilter make_def(const char *name, const AVClass *cls) {
  return AVFilter{name, "", kIn, kOut, cls, 0, 1, 1, FORMATS_PASSTHROUGH, nullptr, nullptr, nullptr,
                  {.query = nullptr}, sizeof(WhCtx), 0, nullptr, nullptr};
}
const AVFilter kCrop = make_def("wbox", &kCropClass);
const AVFilter kFoo = make_def("foo", &kFooClass);
// The null entry ends the list.
const AVFilter *const kExtras[] = {&kCrop, &kFoo, nullptr};

// Holds one graph, one parsed segment and the two lists of ports left open by applying it. Parsing
// again replaces the segment but keeps the graph, so instances from earlier descriptions stay in
// it unless a test frees the graph itself.
class Parser : public ::testing::Test {
 protected:
  void SetUp() override {
    // The extra definitions are registered before any description can look up "wbox" or "foo".
    filter_test_set_extras(kExtras);
    graph = graph_alloc();
  }
  void TearDown() override {
    segment_free(&seg);
    open_port_free(&ins);
    open_port_free(&outs);
    graph_free(&graph);
    // Withdrawn last, once the graph and the instances made from these definitions are gone.
    filter_test_set_extras(nullptr);
  }
  int parse(const char *text) {
    // Frees the previous segment first, so a test can parse many texts in a row without leaking.
    segment_free(&seg);
    return segment_parse(graph, text, 0, &seg);
  }
  // Runs all the steps in one call: creating, setting options, initialising and linking.
  // Unconnected ports end up in ins and outs.
  int apply() { return segment_apply(seg, 0, &ins, &outs); }
  std::vector<std::string> names() const {
    std::vector<std::string> n;
    for (unsigned i = 0; i < graph->instance_count; i++) n.push_back(graph->instances[i]->instance_name);
    return n;
  }
  static std::vector<std::string> port_names(const OpenPort *p) {
    std::vector<std::string> n;
    for (; p; p = p->next) n.push_back(p->name ? p->name : "<none>");
    return n;
  }
  AVFilterInstance *named(const char *name) const { return graph_get_instance(graph, name); }
  // The cast is unchecked, so use this only for "wbox" and "foo", whose private data is a WhCtx.
  // The registered "scale" has to be read through opt().
  const WhCtx *ctx(const char *name) const { return static_cast<const WhCtx *>(named(name)->priv); }
  // An option of the registered "scale" filter, as text.
  std::string opt(AVFilterInstance *instance, const char *name) const {
    // The returned text belongs to the caller and is freed after copying. A failed lookup yields
    // "<error>", which shows up as a plain mismatch in the comparison.
    char *text = nullptr;
    if (option_get(instance->priv, name, 0, &text) < 0) return "<error>";
    std::string value = text ? text : "";
    mem_free(text);
    return value;
  }
  std::string opt(const char *instance, const char *name) const { return opt(named(instance), name); }

  AVFilterGraph *graph = nullptr;
  GraphSegment *seg = nullptr;
  OpenPort *ins = nullptr;
  OpenPort *outs = nullptr;
  // Constructed with the fixture, before SetUp runs, and it gathers messages for the whole test.
  // Tests clear it before a check that older messages could upset.
  LogCapture log{LOG_TRACE};
};

// An sws_flags clause is not a filter, so a text with nothing after it still counts as empty.
// Without the semicolon the parser can't tell where the clause ends and reports that instead.
TEST_F(Parser, EmptyDescriptionsAndTheSwsClause) {
  for (const char *text : {"", "  \n", "sws_flags=bicubic;", " sws_flags=x; \t"}) {
    log.clear();
    EXPECT_EQ(parse(text), AVERR_INVAL) << text;
    EXPECT_TRUE(log.contains("No filters specified in the graph description\n")) << text;
    // A failed parse must leave no segment behind.
    EXPECT_EQ(seg, nullptr);
  }
  log.clear();
  EXPECT_EQ(parse("sws_flags=bicubic"), AVERR_INVAL);
  EXPECT_TRUE(log.contains("sws_flags not terminated with ';'.\n"));
}

// The clause is stored as "flags=bicubic", without its "sws_" prefix, and passed on to the graph
// and the scale instance. It acts as a default: options written on the filter itself are set later
// and win.
TEST_F(Parser, SwsFlagsReachTheScaleBeforeItsOwnOptions) {
  ASSERT_EQ(parse("sws_flags=bicubic;scale=320:240"), 0);
  EXPECT_STREQ(seg->scale_sws_opts, "flags=bicubic");
  ASSERT_EQ(apply(), 0);
  EXPECT_STREQ(graph->scale_sws_opts, "flags=bicubic");
  EXPECT_EQ(opt("Parsed_scale_0", "flags"), "bicubic");
  EXPECT_EQ(opt("Parsed_scale_0", "w"), "320");
  EXPECT_EQ(opt("Parsed_scale_0", "h"), "240");

  // A fresh graph is used, so that instances[0] is the new scale and not the one made above.
  AVFilterGraph *g2 = graph_alloc();
  GraphSegment *s2 = nullptr;
  OpenPort *i2 = nullptr, *o2 = nullptr;
  ASSERT_EQ(segment_parse(g2, "sws_flags=bicubic;scale=1:2:flags=lanczos", 0, &s2), 0);
  ASSERT_EQ(segment_apply(s2, 0, &i2, &o2), 0);
  // The filter's own flags=lanczos replaces the bicubic from the clause.
  EXPECT_EQ(opt(g2->instances[0], "flags"), "lanczos");
  segment_free(&s2);
  open_port_free(&i2);
  open_port_free(&o2);
  graph_free(&g2);
}

// A comma joins an output to the next filter's input, so just the first input and the last output
// stay open. The number in a generated name is the filter's index in the description.
TEST_F(Parser, OneChainLinksItsFiltersAndLeavesTheEndsOpen) {
  ASSERT_EQ(parse("scale=320:240,wbox=100:100"), 0);
  ASSERT_EQ(seg->chain_count, 1u);
  ASSERT_EQ(seg->chains[0]->filter_count, 2u);
  ASSERT_EQ(apply(), 0);
  EXPECT_EQ(names(), (std::vector<std::string>{"Parsed_scale_0", "Parsed_wbox_1"}));
  EXPECT_EQ(named("Parsed_scale_0")->output_edges[0]->destination, named("Parsed_wbox_1"));
  EXPECT_EQ(port_names(ins), (std::vector<std::string>{"<none>"}));
  EXPECT_EQ(ins->instance, named("Parsed_scale_0"));
  EXPECT_EQ(port_names(outs), (std::vector<std::string>{"<none>"}));
  EXPECT_EQ(outs->instance, named("Parsed_wbox_1"));
  EXPECT_EQ(ctx("Parsed_wbox_1")->w, 100);
}

// An output and an input with the same label are joined whichever is written first; until its
// partner appears, a labelled port waits as open. A label also breaks the implicit link: in
// "null[x],null" the output is held for x, so the second null keeps an unnamed open input and no
// edge is made. A trailing comma adds no filter.
TEST_F(Parser, LabelsConnectChainsInEitherOrder) {
  struct Case {
    const char *text;
    std::vector<std::string> inputs, outputs;
    // Links expected inside the graph. The open ends don't count.
    int edges;
  } cases[] = {
      {"[in]null[out]", {"in"}, {"out"}, 0},
      {"[a]null[b];[b]null[c]", {"a"}, {"c"}, 1},
      {"[b]null[c];[a]null[b]", {"a"}, {"c"}, 1},
      {"null[x],null", {"<none>", "<none>"}, {"x", "<none>"}, 0},
      {"[ in ] null [ 'o u t' ]", {"in"}, {"o u t"}, 0},
      {"split[a][b];[a]null[c];[b]null[d]", {"<none>"}, {"c", "d"}, 2},
      {"null,", {"<none>"}, {"<none>"}, 0},
  };
  for (const Case &c : cases) {
    // Starting from an empty graph keeps the instances of earlier cases out of the edge count.
    graph_free(&graph);
    graph = graph_alloc();
    // The lists from the previous case are dropped, so apply() fills empty ones.
    open_port_free(&ins);
    open_port_free(&outs);
    ASSERT_EQ(parse(c.text), 0) << c.text;
    ASSERT_EQ(apply(), 0) << c.text << log.text();
    EXPECT_EQ(port_names(ins), c.inputs) << c.text;
    EXPECT_EQ(port_names(outs), c.outputs) << c.text;
    int edges = 0;
    // Each edge has exactly one output end, so counting the connected outputs counts every link
    // once.
    for (unsigned i = 0; i < graph->instance_count; i++)
      for (unsigned j = 0; j < graph->instances[i]->output_count; j++) edges += graph->instances[i]->output_edges[j] != nullptr;
    EXPECT_EQ(edges, c.edges) << c.text;
  }
}

// An error is reported again at each enclosing level. For "null[]" the log holds the bad label,
// then the filter around it, then the whole chain. Trailing garbage comes after a complete filter,
// so it is reported by the chain alone.
TEST_F(Parser, SyntaxErrorsAndTheirMessages) {
  struct Case {
    const char *text;
    std::vector<std::string> messages;
  } cases[] = {
      {"null[]",
       {"Bad (empty?) label found in the following: \"[]\".\n", "Error parsing a filter description around: ]\n",
        "Error parsing filterchain 'null[]' around: ]\n"}},
      {"[abc", {"Mismatched '[' found in the following: \"[abc\".\n"}},
      {"null[a] x", {"Trailing garbage after a filter: x\n", "Error parsing filterchain 'null[a] x' around: x\n"}},
      {"nosuch=1", {"No option name near '1'\n", "Error parsing a filter description around: \n"}},
  };
  for (const Case &c : cases) {
    log.clear();
    EXPECT_EQ(parse(c.text), AVERR_INVAL) << c.text;
    for (const std::string &m : c.messages) EXPECT_TRUE(log.contains(m)) << c.text << " wants: " << m << log.text();
    EXPECT_FALSE(log.contains("Error parsing a filter description", 0) && c.text[0] == 'x');
  }
  // A trailing-garbage failure is not a failure inside the filter.
  log.clear();
  EXPECT_EQ(parse("null[a] x"), AVERR_INVAL);
  EXPECT_FALSE(log.contains("Error parsing a filter description"));
}

// An explicit name such as "foo@x" is kept whole, yet the filter still uses up an index, so the
// wbox after it is number 2 and not 1.
TEST_F(Parser, CreationNamesInstancesAndReportsUnknownFilters) {
  ASSERT_EQ(parse("scale,foo@x=a=1,wbox"), 0);
  ASSERT_EQ(segment_create_filters(seg, 0), 0);
  EXPECT_EQ(names(), (std::vector<std::string>{"Parsed_scale_0", "foo@x", "Parsed_wbox_2"}));
  EXPECT_EQ(segment_create_filters(seg, 0), 0);  // created ones are passed over
  EXPECT_EQ(graph->instance_count, 3u);

  ASSERT_EQ(parse("scale@my=320:240"), 0);
  ASSERT_EQ(segment_create_filters(seg, 0), 0);
  EXPECT_NE(named("scale@my"), nullptr);

  // Parsing doesn't look names up, so even the empty filter between two separators passes and
  // fails only at creation.
  for (const char *text : {"nosuch=a=1", "null;;null", "null,,null"}) {
    log.clear();
    ASSERT_EQ(parse(text), 0) << text;
    EXPECT_EQ(segment_create_filters(seg, 0), AVERR_FILTER_NOT_FOUND) << text;
  }
  // The log was cleared in each round, so this sees just the messages of the last text,
  // "null,,null".
  EXPECT_TRUE(log.contains("No such filter: ''\n"));
  log.clear();
  ASSERT_EQ(parse("nosuch=a=1"), 0);
  // Applying the segment logs the precise cause and then the step that failed.
  EXPECT_EQ(segment_apply(seg, 0, &ins, &outs), AVERR_FILTER_NOT_FOUND);
  EXPECT_TRUE(log.contains("No such filter: 'nosuch'\n"));
  EXPECT_TRUE(log.contains("Error creating filters\n"));
}

// Text is unescaped twice. The quotes keep the comma in 'a,b' from starting a new filter. In
// 'a\:b' the quotes are removed at the graph level and leave a\:b, whose backslash then stops the
// option level from splitting at the colon. In x\,y the graph level itself consumes the backslash.
TEST_F(Parser, QuotingAtTheGraphAndOptionLevels) {
  ASSERT_EQ(parse("foo=text='a,b',foo=text='a\\:b':a=x\\,y"), 0);
  ASSERT_EQ(seg->chains[0]->filter_count, 2u);
  // Values are read from the parsed segment, before any instance exists, so this tests the
  // splitting alone.
  const AVStrDictEntry *e = strdict_get(seg->chains[0]->filters[0]->options, "text", nullptr, 0);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->value, "a,b");
  e = strdict_get(seg->chains[0]->filters[1]->options, "text", nullptr, 0);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->value, "a:b");
  e = strdict_get(seg->chains[0]->filters[1]->options, "a", nullptr, 0);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->value, "x,y");
}

// A named item affects which name the next bare value gets: after w=640 the bare 480 becomes h,
// but after 640:h=480 the bare "fast" goes to w again.
TEST_F(Parser, PositionalNamesFollowTheOptionTable) {
  struct Case {
    const char *args;
    std::vector<std::pair<std::string, std::string>> pairs;
  } cases[] = {
      {"w=640:480", {{"w", "640"}, {"h", "480"}}},
      {"640:h=480:fast", {{"w", "640"}, {"h", "480"}, {"w", "fast"}}},
      {"1:2:3", {{"w", "1"}, {"h", "2"}, {"flags", "3"}}},
  };
  for (const Case &c : cases) {
    AVStrDict *dict = nullptr;
    ASSERT_EQ(filter_options_split(nullptr, &kScaleClass, &dict, c.args), 0) << c.args;
    std::vector<std::pair<std::string, std::string>> got;
    // Walks the entries instead of looking up keys, because a repeated key such as w must appear
    // twice and in order.
    for (const AVStrDictEntry *e = strdict_next(dict, nullptr); e; e = strdict_next(dict, e))
      got.emplace_back(e->key, e->value);
    EXPECT_EQ(got, c.pairs) << c.args;
    strdict_free(&dict);
  }
  AVStrDict *dict = nullptr;
  EXPECT_EQ(filter_options_split(nullptr, &kScaleClass, &dict, "1:2:3:4"), AVERR_INVAL);  // past the table
  // Freed after the failure as well, since the values before the refused one may already be
  // stored.
  strdict_free(&dict);
}

// Options that are recognised are set and taken out of the dictionary even when another one fails,
// so w reads 320 and only "bogus" remains.
TEST_F(Parser, OptionAndLinkErrorsAfterCreation) {
  ASSERT_EQ(parse("scale=w=320:h=240:bogus=1"), 0);
  ASSERT_EQ(segment_create_filters(seg, 0), 0);
  EXPECT_EQ(segment_apply_opts(seg, 0), AVERR_OPTION_NOT_FOUND);
  const AVStrDict *left = seg->chains[0]->filters[0]->options;
  EXPECT_EQ(strdict_count(left), 1);
  EXPECT_NE(strdict_get(left, "bogus", nullptr, 0), nullptr);
  EXPECT_EQ(opt("Parsed_scale_0", "w"), "320");

  log.clear();
  ASSERT_EQ(parse("[a][b]null"), 0);
  EXPECT_EQ(apply(), AVERR_INVAL);
  EXPECT_TRUE(log.contains("More input link labels specified for filter 'null' than it has inputs: 2 > 1\n"));
  EXPECT_TRUE(log.contains("Error linking filters\n"));
  // A failed apply must hand back no open ports.
  EXPECT_EQ(ins, nullptr);

  log.clear();
  ASSERT_EQ(parse("null[a][b]"), 0);
  EXPECT_EQ(apply(), AVERR_INVAL);
  EXPECT_TRUE(log.contains("More output link labels specified for filter 'null' than it has outputs: 2 > 1\n"));

  log.clear();
  // Joins an audio output to a video input, so the labels match but the media types don't.
  ASSERT_EQ(parse("anull[x];[x]null"), 0);
  EXPECT_EQ(apply(), AVERR_INVAL);
  EXPECT_TRUE(log.contains("Media type mismatch"));
}

// No flag is supported, so each step must refuse a nonzero value before doing any work; the graph
// still has no instance afterwards.
TEST_F(Parser, StepsRefuseFlagsAndPendingFilters) {
  ASSERT_EQ(segment_parse(graph, "null", 1, &seg), AVERR_NOSYS);
  ASSERT_EQ(parse("null"), 0);
  EXPECT_EQ(segment_create_filters(seg, 1), AVERR_NOSYS);
  EXPECT_EQ(segment_apply_opts(seg, 1), AVERR_NOSYS);
  EXPECT_EQ(segment_init(seg, 1), AVERR_NOSYS);
  EXPECT_EQ(segment_link(seg, 1, &ins, &outs), AVERR_NOSYS);
  EXPECT_EQ(segment_apply(seg, 1, &ins, &outs), AVERR_NOSYS);
  EXPECT_EQ(graph->instance_count, 0u);
  // With valid flags, initialising still fails because the filter was parsed but never created.
  EXPECT_EQ(segment_init(seg, 0), AVERR_INVAL);
  EXPECT_TRUE(log.contains("A creation-pending filter 'null' present in the segment. All filters must be created or "
                           "disabled before calling segment_init().\n"));
  // A filter the caller removed is passed over by the later steps.
  ASSERT_EQ(parse("null,hflip"), 0);
  ASSERT_EQ(segment_create_filters(seg, 0), 0);
  instance_free(seg->chains[0]->filters[0]->instance);
  // The pointer must be cleared along with the instance, or the later steps would use freed
  // memory. The filter is not created again, which leaves hflip's input as the open one.
  seg->chains[0]->filters[0]->instance = nullptr;
  ASSERT_EQ(apply(), 0);
  EXPECT_EQ(port_names(ins), (std::vector<std::string>{"<none>"}));
  EXPECT_STREQ(ins->instance->definition->name, "hflip");
}

// The caller's names describe the graph from inside: "in" is the source's output, which feeds the
// first filter, and "out" is the sink's input. The unlabelled ends of "null,hflip" bind to these
// two names.
TEST_F(Parser, OneCallFormsBindTheCallersPorts) {
  AVFilterInstance *src = add_filter(graph, "buffer", "src", "video_size=8x8:pix_fmt=gray:time_base=1/5");
  AVFilterInstance *sink = add_filter(graph, "buffersink", "sink", nullptr);
  ASSERT_TRUE(src && sink);
  OpenPort *caller_out = open_port_alloc();
  caller_out->name = mem_strdup("in");
  caller_out->instance = src;
  OpenPort *caller_in = open_port_alloc();
  caller_in->name = mem_strdup("out");
  caller_in->instance = sink;
  ASSERT_EQ(graph_parse_with_ports(graph, "null,hflip", &caller_in, &caller_out, nullptr), 0);
  // Both lists come back null, so the caller has nothing left to free.
  EXPECT_EQ(caller_in, nullptr);
  EXPECT_EQ(caller_out, nullptr);
  EXPECT_EQ(graph_config(graph, nullptr), 0);

  // The legacy form wants every open port named.
  AVFilterGraph *g2 = graph_alloc();
  // split has two outputs and only one label here, so the second is the unlabelled one. The
  // failure also leaves the graph empty.
  EXPECT_EQ(graph_parse_legacy(g2, "split[a]", nullptr, nullptr, nullptr), AVERR_INVAL);
  EXPECT_TRUE(log.contains("Invalid filterchain containing an unlabelled output pad: \"split[a]\"\n"));
  EXPECT_EQ(g2->instance_count, 0u);
  // The second null has neither a label nor a preceding filter to feed its input.
  EXPECT_EQ(graph_parse_legacy(g2, "[x]null;null[y]", nullptr, nullptr, nullptr), AVERR_INVAL);
  EXPECT_TRUE(log.contains("Not enough inputs specified for the \"null\" filter.\n"));
  graph_free(&g2);

  // A failure in the one-call form frees every instance of the graph.
  AVFilterGraph *g3 = graph_alloc();
  ASSERT_NE(add_filter(g3, "null", "before", nullptr), nullptr);
  OpenPort *i3 = nullptr, *o3 = nullptr;
  EXPECT_EQ(graph_parse(g3, "nosuch=a=1", &i3, &o3), AVERR_FILTER_NOT_FOUND);
  // Even "before", which was added ahead of the call, is gone.
  EXPECT_EQ(g3->instance_count, 0u);
  graph_free(&g3);
}

}  // namespace
