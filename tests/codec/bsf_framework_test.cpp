// The filter framework: registry, contexts, send/receive, chains and their
// text syntax, the listings, and the small general filters.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "bsf_test_util.h"
#include "codec/bsf/bsf.h"
#include "codec/bsf/bsf_list.h"
#include "codec/bsf/bsf_seam.h"
#include "util/dict.h"
#include "util/option.h"

namespace {

// Merges every two packets into one; a held packet comes out at the end.
struct MergeState {
  // Owned by the filter; null means that no first half is waiting. No init function sets it, so
  // merge_filter() relies on the private data starting out zeroed.
  AVPacket *held;
};
int merge_filter(AVBSFContext *ctx, AVPacket *out) {
  auto *s = static_cast<MergeState *>(ctx->priv_data);
  AVPacket *in = nullptr;
  int ret = bsf_take_packet(ctx, &in);
  // At the end of the stream an unpaired packet is delivered as it is. held is null afterwards, so
  // the next call falls through and reports AVERR_EOF.
  if (ret == AVERR_EOF && s->held) {
    packet_move_ref(out, s->held);
    packet_free(&s->held);
    return 0;
  }
  if (ret < 0) return ret;
  // The first packet of a pair is kept, and AVERR_AGAIN asks the caller for the second. Ownership
  // passes to held, so in must not be freed on this path.
  if (!s->held) {
    s->held = in;
    return AVERR_AGAIN;
  }
  ret = packet_new(out, s->held->size + in->size);
  if (ret >= 0) {
    std::memcpy(out->data, s->held->data, s->held->size);
    std::memcpy(out->data + s->held->size, in->data, in->size);
    // The properties come from the first packet of the pair: {1, 2} at 100 and {3} at 200 become
    // {1, 2, 3} at 100.
    ret = packet_copy_props(out, s->held);
  }
  // Both halves are released on failure too, which leaves held null and lets the next packet start
  // a new pair.
  packet_free(&s->held);
  packet_free(&in);
  return ret;
}
void merge_close(AVBSFContext *ctx) { packet_free(&static_cast<MergeState *>(ctx->priv_data)->held); }
// A flush has to forget the waiting half, or it would be joined to the first packet sent
// afterwards.
void merge_flush(AVBSFContext *ctx) { packet_free(&static_cast<MergeState *>(ctx->priv_data)->held); }

// Splits every packet into single bytes, one per call.
struct SplitState {
  // The packet being split, owned by the filter; null asks split_filter() to take a new one.
  AVPacket *cur;
  // Index of the next byte to hand out; it is reset whenever cur is replaced.
  int at;
};
int split_filter(AVBSFContext *ctx, AVPacket *out) {
  auto *s = static_cast<SplitState *>(ctx->priv_data);
  if (!s->cur) {
    int ret = bsf_take_packet(ctx, &s->cur);
    if (ret < 0) return ret;
    s->at = 0;
  }
  int ret = packet_new(out, 1);
  if (ret < 0) return ret;
  out->data[0] = s->cur->data[s->at];
  // Each byte gets its own timestamp, one tick apart: three bytes at 100 come out at 100, 101 and
  // 102. The chain test relies on this to tell the pieces apart.
  out->pts = s->cur->pts + s->at;
  // Freeing cur after its last byte is what makes the next call fetch another packet.
  if (++s->at == s->cur->size) packet_free(&s->cur);
  return 0;
}
void split_close(AVBSFContext *ctx) { packet_free(&static_cast<SplitState *>(ctx->priv_data)->cur); }

// Halves the time base and tags the codec, to show parameters travelling
// along a chain.
int retime_init(AVBSFContext *ctx) {
  // This works on a value already filled in: the output time base holds the input one when init
  // runs. 1/25 becomes 1/50.
  ctx->output_time_base.denominator *= 2;
  ctx->output_params->codec_tag = ctx->input_params->codec_tag + 1;
  return 0;
}
int retime_filter(AVBSFContext *ctx, AVPacket *out) { return bsf_take_packet_ref(ctx, out); }

const AVBSFDef merge_def = {
    .name = "vxtest_merge",
    .priv_data_size = sizeof(MergeState),
    .filter = merge_filter,
    .close = merge_close,
    .flush = merge_flush,
};
const AVBSFDef split_def = {
    .name = "vxtest_split",
    .priv_data_size = sizeof(SplitState),
    .filter = split_filter,
    .close = split_close,
};
const AVBSFDef retime_def = {.name = "vxtest_retime", .init = retime_init, .filter = retime_filter};

}  // namespace

// Defined between the two unnamed namespaces so that it has external linkage and the registry can
// call it. The list is static, since its address is used after the return, and ends with a null
// pointer. vxtest_retime stays last because the registry test expects that name at the end.
const AVBSFDef *const *bsf_registry_test_filters() noexcept {
  static const AVBSFDef *const list[] = {&merge_def, &split_def, &retime_def, nullptr};
  return list;
}

namespace {

// Returns a context that is allocated but not initialised, so that a test can still set parameters
// before it calls bsf_init(). Timestamps count milliseconds unless the test changes the time base.
AVBSFContext *alloc_named(const char *name, AVCodecID id = CODEC_ID_NONE) {
  AVBSFContext *ctx = nullptr;
  EXPECT_EQ(bsf_alloc(bsf_get_by_name(name), &ctx), 0);
  ctx->input_params->codec_id = id;
  ctx->input_time_base = {1, 1000};
  return ctx;
}

TEST(BsfRegistry, OrderNamesAndClasses) {
  // The shipped filters keep the registry's relative order.
  const std::vector<std::string> order = {"aac_adtstoasc",    "chomp",       "dump_extra", "extract_extradata",
                                          "h264_mp4toannexb", "hevc_mp4toannexb", "mov2textsub", "noise",
                                          "null",             "pcm_rechunk", "remove_extra", "setts",
                                          "text2movsub"};
  std::vector<std::string> names;
  uintptr_t cursor = 0;
  while (const AVBSFDef *def = bsf_iterate(&cursor)) names.push_back(def->name);
  // Only the first 13 names are compared, as the test filters follow them in the same iteration.
  std::vector<std::string> shipped(names.begin(), names.begin() + static_cast<long>(order.size()));
  EXPECT_EQ(shipped, order);
  EXPECT_EQ(names.back(), "vxtest_retime");  // the seam's filters come after

  EXPECT_EQ(bsf_get_by_name("null")->name, std::string("null"));
  // Lookup is case sensitive.
  EXPECT_EQ(bsf_get_by_name("NULL"), nullptr);
  // The chain is a filter of its own, with this name on its contexts, but it cannot be requested
  // by name.
  EXPECT_EQ(bsf_get_by_name("bsf_list"), nullptr);
  EXPECT_EQ(bsf_get_by_name(nullptr), nullptr);

  std::vector<std::string> classes;
  void *it = nullptr;
  while (const AVClass *cls = bsf_class_next(&it)) classes.push_back(cls->name);
  // Only filters that have options carry a class, so this list is shorter than the one above.
  // Class names need not match filter names: dump_extra has the class "dump_extradata bsf".
  EXPECT_EQ(classes, (std::vector<std::string>{"dump_extradata bsf", "extract_extradata", "noise", "pcm_rechunk_bsf",
                                               "remove_extradata", "setts_bsf"}));
  EXPECT_EQ(std::string(bsf_context_class()->name), "AVBSFContext");
}

TEST(BsfInit, RefusesUnsupportedCodecsListingTheSupportedOnes) {
  AVBSFContext *ctx = alloc_named("h264_mp4toannexb", CODEC_ID_HEVC);
  // Capture starts after the allocation, so the text compared below comes from bsf_init() alone.
  LogCapture log;
  EXPECT_EQ(bsf_init(ctx), AVERR_INVAL);
  EXPECT_EQ(log.text(),
            "Codec 'hevc' (173) is not supported by the bitstream filter 'h264_mp4toannexb'. Supported codecs are: "
            "h264 (27) \n");
  bsf_free(&ctx);
  EXPECT_EQ(ctx, nullptr);
  bsf_free(&ctx);  // null is accepted
}

TEST(BsfInit, CopiesParametersAndTimeBase) {
  AVBSFContext *ctx = alloc_named("null", CODEC_ID_PCM_S16LE);
  ctx->input_params->sample_rate = 48000;
  set_extradata(ctx->input_params, {1, 2, 3});
  ASSERT_EQ(bsf_init(ctx), 0);
  EXPECT_EQ(ctx->output_params->codec_id, CODEC_ID_PCM_S16LE);
  EXPECT_EQ(ctx->output_params->sample_rate, 48000);
  EXPECT_EQ(extradata_of(ctx->output_params), (Bytes{1, 2, 3}));
  // The output parameters hold a copy of their own, not a second pointer to the same buffer, so
  // either side can be freed without touching the other.
  EXPECT_NE(ctx->output_params->extradata, ctx->input_params->extradata);
  EXPECT_EQ(ctx->output_time_base.denominator, 1000);
  bsf_free(&ctx);
}

TEST(BsfSendReceive, OneBufferedPacketEndOfStreamAndFlush) {
  AVBSFContext *ctx = alloc_named("null");
  ASSERT_EQ(bsf_init(ctx), 0);
  AVPacket *a = make_packet({1}, 10), *b = make_packet({2}, 20), *out = packet_alloc();

  // With nothing sent yet the answer is "send more", not the end of the stream.
  EXPECT_EQ(bsf_receive_packet(ctx, out), AVERR_AGAIN);
  EXPECT_EQ(bsf_send_packet(ctx, a), 0);
  EXPECT_EQ(a->data, nullptr);  // taken over
  // The context holds one packet at a time. A refused packet stays with the caller intact, which
  // is why b can be sent again below.
  EXPECT_EQ(bsf_send_packet(ctx, b), AVERR_AGAIN);
  EXPECT_EQ(bsf_receive_packet(ctx, out), 0);
  EXPECT_EQ(packet_bytes(out), Bytes{1});
  EXPECT_EQ(out->pts, 10);
  packet_unref(out);

  // A packet still waiting when the end is signalled comes out first.
  EXPECT_EQ(bsf_send_packet(ctx, b), 0);
  EXPECT_EQ(bsf_send_packet(ctx, nullptr), 0);
  EXPECT_EQ(bsf_receive_packet(ctx, out), 0);
  EXPECT_EQ(packet_bytes(out), Bytes{2});
  packet_unref(out);
  EXPECT_EQ(bsf_receive_packet(ctx, out), AVERR_EOF);

  AVPacket *c = make_packet({3});
  {
    LogCapture log;
    // The refusal does not consume c either; the same packet is accepted once the flush has
    // cleared the end mark.
    EXPECT_EQ(bsf_send_packet(ctx, c), AVERR_INVAL);
    EXPECT_EQ(log.text(), "A non-NULL packet sent after an EOF.\n");
  }
  bsf_flush(ctx);
  EXPECT_EQ(bsf_send_packet(ctx, c), 0);
  // An empty packet also marks the end, and is reset.
  AVPacket *empty = packet_alloc();
  // A timestamp that differs from the unset value makes the reset visible.
  empty->pts = 99;
  EXPECT_EQ(bsf_send_packet(ctx, empty), 0);
  EXPECT_EQ(empty->pts, AV_TS_UNSET);
  EXPECT_EQ(bsf_receive_packet(ctx, out), 0);
  packet_unref(out);
  EXPECT_EQ(bsf_receive_packet(ctx, out), AVERR_EOF);

  // Sending takes only the contents of a packet; the AVPacket itself remains the caller's to free.
  packet_free(&a);
  packet_free(&b);
  packet_free(&c);
  packet_free(&empty);
  packet_free(&out);
  bsf_free(&ctx);
}

TEST(BsfSendReceive, SideDataOnlyPacketsAreNotTheEnd) {
  AVBSFContext *ctx = alloc_named("h264_mp4toannexb", CODEC_ID_H264);
  set_extradata(ctx->input_params, {1, 0x64, 0, 0x1F, 0xFF, 0xE0, 0x00});  // no SPS, no PPS
  {
    LogCapture log;
    ASSERT_EQ(bsf_init(ctx), 0);
  }
  AVPacket *pkt = packet_alloc();
  // No data but some side data: if emptiness were judged by size alone, this packet would be taken
  // for the end of the stream and its new extradata lost.
  ASSERT_NE(packet_new_side_data(pkt, PACKET_DATA_NEW_EXTRADATA, 4), nullptr);
  EXPECT_EQ(bsf_send_packet(ctx, pkt), 0);
  AVPacket *out = packet_alloc();
  ASSERT_EQ(bsf_receive_packet(ctx, out), 0);
  EXPECT_EQ(out->size, 0);
  EXPECT_EQ(out->side_data_count, 1);
  packet_free(&pkt);
  packet_free(&out);
  bsf_free(&ctx);
}

TEST(BsfChainText, SingleFiltersChainsAndErrors) {
  AVBSFContext *ctx = nullptr;
  // Null text gives the pass-through filter, so callers need no special case for an absent chain.
  ASSERT_EQ(bsf_list_parse(nullptr, &ctx), 0);
  EXPECT_EQ(std::string(ctx->filter->name), "null");
  bsf_free(&ctx);

  ASSERT_EQ(bsf_list_parse("h264_mp4toannexb", &ctx), 0);
  EXPECT_EQ(std::string(ctx->filter->name), "h264_mp4toannexb");  // the filter itself, no chain
  bsf_free(&ctx);

  ASSERT_EQ(bsf_list_parse("==chomp,", &ctx), 0);  // leading '=' skipped, trailing ',' ends
  EXPECT_EQ(std::string(ctx->filter->name), "chomp");
  bsf_free(&ctx);

  // A comma separates filters, and the first '=' after a name starts its options, so dump_extra
  // receives "freq=all". Two filters make a real chain, unlike the single ones above.
  ASSERT_EQ(bsf_list_parse("dump_extra=freq=all,chomp", &ctx), 0);
  EXPECT_EQ(std::string(ctx->filter->name), "bsf_list");
  // The private data begins with a pointer to its AVClass, hence the cast. The class's name
  // function builds the text from the filters in the chain.
  EXPECT_EQ(std::string(ctx->priv_data ? (*static_cast<const AVClass **>(ctx->priv_data))->item_name_fn(ctx->priv_data)
                                       : ""),
            "bsf_list(dump_extra,chomp)");
  void *first = context_child_next(ctx, nullptr);  // the chain state
  ASSERT_NE(first, nullptr);
  bsf_free(&ctx);

  // The chain fails as a whole: chomp was already parsed, yet ctx must stay null and no half-built
  // chain comes back.
  EXPECT_EQ(bsf_list_parse("chomp,nosuch", &ctx), AVERR_BSF_NOT_FOUND);
  EXPECT_EQ(ctx, nullptr);
  // Once the leading '=' characters are skipped no name is left. The next line has an empty entry
  // in the middle, which is an error although a trailing comma is not.
  EXPECT_EQ(bsf_list_parse("===", &ctx), AVERR_INVAL);
  EXPECT_EQ(bsf_list_parse("chomp,,null", &ctx), AVERR_INVAL);
  {
    LogCapture log;
    EXPECT_EQ(bsf_list_parse("dump_extra=nosuch=1", &ctx), AVERR_OPTION_NOT_FOUND);
    EXPECT_LT(bsf_list_parse("dump_extra=freq=sometimes", &ctx), 0);
  }
  // Options for a filter without options are ignored.
  ASSERT_EQ(bsf_list_parse("chomp=whatever", &ctx), 0);
  bsf_free(&ctx);
}

TEST(BsfChainText, ABareValueSetsTheFirstOption) {
  AVBSFContext *ctx = nullptr;
  ASSERT_EQ(bsf_list_parse("noise=7*2", &ctx), 0);
  char *amount = nullptr;
  ASSERT_EQ(option_get(ctx->priv_data, "amount", 0, &amount), 0);
  // The option keeps the text as written; the expression is not reduced to 14 while parsing.
  EXPECT_STREQ(amount, "7*2");
  // option_get() returns an allocated string that the caller has to free.
  mem_free(amount);
  bsf_free(&ctx);

  // A bare value may be followed by named options: 3 goes to amount, and drop is set by its name.
  ASSERT_EQ(bsf_list_parse("noise=3:drop=1", &ctx), 0);
  char *drop = nullptr;
  ASSERT_EQ(option_get(ctx->priv_data, "drop", 0, &drop), 0);
  EXPECT_STREQ(drop, "1");
  mem_free(drop);
  bsf_free(&ctx);
}

TEST(BsfChain, EmptyChainPassesThroughAndIsNamedNull) {
  AVBSFList *list = bsf_list_alloc();
  AVBSFContext *ctx = nullptr;
  // Finalizing takes over the list and clears the caller's pointer, so the list cannot be used for
  // a second context.
  ASSERT_EQ(bsf_list_finalize(&list, &ctx), 0);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(std::string(ctx->filter->name), "bsf_list");
  auto *cls = *static_cast<const AVClass **>(ctx->priv_data);
  // The filter is still "bsf_list"; only the name made for the instance reads "null".
  EXPECT_EQ(std::string(cls->item_name_fn(ctx->priv_data)), "null");
  ASSERT_EQ(bsf_init(ctx), 0);
  FilterRun run = run_filter(ctx, {make_packet({5}, 1), make_packet({6}, 2), nullptr});
  EXPECT_EQ(run.outputs, (std::vector<Bytes>{{5}, {6}}));
  bsf_free(&ctx);
}

// A merging and a splitting filter in one chain: packets wait inside the
// chain, come out in order, and the held packet drains at the end.
TEST(BsfChain, FiltersThatHoldAndMultiplyPackets) {
  for (const char *text : {"vxtest_merge,vxtest_split", "vxtest_split,vxtest_merge", "null,vxtest_merge,null"}) {
    AVBSFContext *ctx = nullptr;
    ASSERT_EQ(bsf_list_parse(text, &ctx), 0);
    ASSERT_EQ(bsf_init(ctx), 0);
    FilterRun run = run_filter(ctx, {make_packet({1, 2}, 100), make_packet({3}, 200), make_packet({4, 5}, 300),
                                     make_packet({6}, 400), make_packet({7}, 500), nullptr});
    EXPECT_EQ(run.error, 0) << text;
    // Packet borders differ between the three chains, so the bytes are compared joined together:
    // none may be lost, doubled or reordered.
    Bytes all;
    for (const Bytes &b : run.outputs) all.insert(all.end(), b.begin(), b.end());
    EXPECT_EQ(all, (Bytes{1, 2, 3, 4, 5, 6, 7})) << text;
    if (std::string(text) == "vxtest_merge,vxtest_split") {
      EXPECT_EQ(run.outputs.size(), 7u);
      // The merger pairs the inputs at 100 with 200 and 300 with 400 and drains {7} alone at 500.
      // The splitter then counts up from the first timestamp of each merged packet.
      EXPECT_EQ(run.pts, (std::vector<int64_t>{100, 101, 102, 300, 301, 302, 500}));
    }
    if (std::string(text) == "null,vxtest_merge,null") {
      EXPECT_EQ(run.outputs, (std::vector<Bytes>{{1, 2, 3}, {4, 5, 6}, {7}}));
    }
    // After a flush the chain starts over.
    bsf_flush(ctx);
    // A single one-byte packet gives one output in every chain: the splitter has nothing to
    // divide, and the merger releases it at the end of the stream.
    run = run_filter(ctx, {make_packet({9}, 1), nullptr});
    EXPECT_EQ(run.outputs.size(), 1u) << text;
    bsf_free(&ctx);
  }
}

TEST(BsfChain, ParametersAndTimeBasesTravelAlong) {
  AVBSFContext *ctx = nullptr;
  ASSERT_EQ(bsf_list_parse("vxtest_retime,null,vxtest_retime", &ctx), 0);
  // Each vxtest_retime adds 1 to the tag and doubles the denominator, so two of them turn 40 into
  // 42 and 1/25 into 1/100. The null filter between them has to carry the first one's output on to
  // the second.
  ctx->input_params->codec_tag = 40;
  ctx->input_time_base = {1, 25};
  ASSERT_EQ(bsf_init(ctx), 0);
  EXPECT_EQ(ctx->output_time_base.numerator, 1);
  EXPECT_EQ(ctx->output_time_base.denominator, 100);
  EXPECT_EQ(ctx->output_params->codec_tag, 42u);
  bsf_free(&ctx);
}

TEST(BsfChain, AppendNamedAppliesDictionaryOptions) {
  AVBSFList *list = bsf_list_alloc();
  AVStrDict *opts = nullptr;
  ASSERT_EQ(strdict_set(&opts, "freq", "e", 0), 0);
  ASSERT_EQ(strdict_set(&opts, "unused", "1", 0), 0);
  ASSERT_EQ(bsf_list_append_named(list, "dump_extra", &opts), 0);
  // Options that the filter knows are taken out of the dictionary, and unknown ones stay in it, so
  // the caller can see what was not used. The dictionary remains the caller's to free.
  EXPECT_EQ(strdict_count(opts), 1);
  EXPECT_NE(strdict_get(opts, "unused", nullptr, 0), nullptr);
  strdict_free(&opts);
  // A failed append leaves the list usable: chomp is added to it next.
  EXPECT_EQ(bsf_list_append_named(list, "nosuch", nullptr), AVERR_BSF_NOT_FOUND);
  ASSERT_EQ(bsf_list_append_named(list, "chomp", nullptr), 0);
  AVBSFContext *ctx = nullptr;
  ASSERT_EQ(bsf_list_finalize(&list, &ctx), 0);
  set_extradata(ctx->input_params, {0xE0});
  ASSERT_EQ(bsf_init(ctx), 0);
  // freq=e: every packet gets the extradata; chomp then strips zeros.
  FilterRun run = run_filter(ctx, {make_packet({1, 0, 0}), make_packet({0xE0, 2}), nullptr});
  // {1, 0, 0} becomes {0xE0, 1, 0, 0} and loses its two zeros in chomp. The second packet already
  // starts with the extradata, so it is not prefixed again.
  EXPECT_EQ(run.outputs, (std::vector<Bytes>{{0xE0, 1}, {0xE0, 2}}));
  bsf_free(&ctx);
  bsf_list_free(&list);
}

TEST(BsfSmallFilters, DumpExtraOnKeyPacketsByDefault) {
  AVBSFContext *ctx = alloc_named("dump_extra");
  set_extradata(ctx->input_params, {0xAA, 0xBB});
  ASSERT_EQ(bsf_init(ctx), 0);
  FilterRun run = run_filter(ctx, {make_packet({1}, 0, PACKET_FLAG_KEY), make_packet({2}, 1),
                                   make_packet({0xAA, 0xBB, 3}, 2, PACKET_FLAG_KEY), nullptr});
  // Only packets with the key flag are candidates, so {2} stays as it is; the last one already
  // begins with 0xAA, 0xBB and must not get it twice.
  EXPECT_EQ(run.outputs, (std::vector<Bytes>{{0xAA, 0xBB, 1}, {2}, {0xAA, 0xBB, 3}}));
  EXPECT_EQ(run.pts, (std::vector<int64_t>{0, 1, 2}));
  bsf_free(&ctx);
}

TEST(BsfSmallFilters, MovTextSamplesBothWays) {
  AVBSFContext *to = alloc_named("text2movsub"), *from = alloc_named("mov2textsub");
  ASSERT_EQ(bsf_init(to), 0);
  ASSERT_EQ(bsf_init(from), 0);
  FilterRun run = run_filter(to, {make_packet({'h', 'i'}, 5), nullptr});
  // A sample is the text behind a two-byte big-endian length, here 0, 2.
  ASSERT_EQ(run.outputs, (std::vector<Bytes>{{0, 2, 'h', 'i'}}));
  // A declared length beyond the sample is cut to what is there; trailing
  // style records are dropped.
  run = run_filter(from, {make_packet({0, 2, 'h', 'i', 's', 't', 'y'}), make_packet({0, 9, 'x'}), make_packet({7}),
                          nullptr});
  // The one-byte packet {7} is too short to hold a length. It gives the error checked below and no
  // output, which is why there are two results for three packets.
  EXPECT_EQ(run.outputs, (std::vector<Bytes>{{'h', 'i'}, {'x'}}));
  EXPECT_EQ(run.error, AVERR_INVALIDDATA);
  bsf_free(&to);
  bsf_free(&from);
}

TEST(BsfSmallFilters, NoiseDamagesAndDropsOnRequest) {
  Bytes payload(4000, 0x55);
  struct Case {
    const char *options;
    // How many of the four packets come out.
    size_t kept;
    // Whether at least one packet that comes out differs from the payload.
    bool damaged;
  };
  const Case cases[] = {
      {"amount=0", 4, false},
      {"amount=0:drop=1", 0, false},
      {"amount=0:drop=eq(N\\,1)+eq(N\\,3)", 2, false},
      {"amount=10", 4, true},
      {"amount=0:dropamount=1", 0, false},
  };
  for (const Case &c : cases) {
    AVBSFContext *ctx = nullptr;
    // The options reach the parser with "\," inside the expressions; a bare comma would end the
    // filter and start the next one in the chain.
    ASSERT_EQ(bsf_list_parse((std::string("noise=") + c.options).c_str(), &ctx), 0) << c.options;
    ASSERT_EQ(bsf_init(ctx), 0);
    FilterRun run = run_filter(ctx, {make_packet(payload, 0), make_packet(payload, 1), make_packet(payload, 2),
                                     make_packet(payload, 3), nullptr});
    EXPECT_EQ(run.outputs.size(), c.kept) << c.options;
    bool damaged = false;
    for (const Bytes &b : run.outputs) damaged |= b != payload;
    EXPECT_EQ(damaged, c.damaged) << c.options;
    if (std::string(c.options) == "amount=0:drop=eq(N\\,1)+eq(N\\,3)") {
      // The expression is worked out for each packet, with N counting from 0: it is nonzero for
      // packets 1 and 3, so those at 0 and 2 remain.
      EXPECT_EQ(run.pts, (std::vector<int64_t>{0, 2}));
    }
    bsf_free(&ctx);
  }
  AVBSFContext *ctx = nullptr;
  // Parsing accepts the broken expression because it only stores the text; the error appears when
  // bsf_init() compiles it.
  ASSERT_EQ(bsf_list_parse("noise=amount=1+", &ctx), 0);
  LogCapture log;
  EXPECT_LT(bsf_init(ctx), 0);
  bsf_free(&ctx);
}

TEST(BsfListing, NamesAndHelp) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(list_bsfs(), 0);
  std::string listing = testing::internal::GetCapturedStdout();
  // rfind() with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(listing.rfind("Bitstream filters:\naac_adtstoasc\nchomp\n", 0), 0u);
  EXPECT_NE(listing.find("\nnull\npcm_rechunk\nremove_extra\nsetts\ntext2movsub\n"), std::string::npos);
  EXPECT_EQ(listing.substr(listing.size() - 2), "\n\n");

  testing::internal::CaptureStdout();
  show_bsf_help("hevc_mp4toannexb");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Bit stream filter hevc_mp4toannexb\n    Supported codecs: hevc\n");

  {
    // The help is split over two outputs: the heading goes to stdout and the option table to the
    // log, so both are captured.
    LogCapture log;
    testing::internal::CaptureStdout();
    show_bsf_help("dump_extra");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Bit stream filter dump_extra\n\n");
    EXPECT_TRUE(log.contains("dump_extradata bsf AVOptions:\n")) << log.text();
    EXPECT_TRUE(log.contains("freq")) << log.text();
  }
  LogCapture log;
  show_bsf_help(nullptr);
  show_bsf_help("nosuch");
  EXPECT_EQ(log.text(), "No bitstream filter name specified.\nUnknown bit stream filter 'nosuch'.\n");
}

}  // namespace
