// "extract_extradata" on the first access units of x264 and x265 streams:
// the parameter sets it hands over are those of the configuration record
// that mkvmerge writes for the same streams.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/bsf/bsf.h"
#include "codec/cfg/avcc.h"
#include "codec/cfg/hvcc.h"
#include "codec/codec.h"
#include "util/dict.h"
#include "util/mem.h"
#include "util/packet.h"
#include "video_es_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The value of key for file in tests/fixtures/es/truth.txt.
std::string es_truth(const std::string &file, const std::string &key) {
  const Bytes text = video_es::read_file(video_es::fixture_path("../es/truth.txt"));
  std::string all(text.begin(), text.end());
  const std::string prefix = file + " " + key + "=";
  size_t at = all.find(prefix);
  // A missing entry gives an empty string instead of stopping the test; mkvmerge_sets() turns that
  // into a failure with its check on the record.
  if (at == std::string::npos) return "";
  size_t end = all.find('\n', at);
  // If the last line has no newline, end is npos and the count becomes huge; substr() then cuts it
  // to what is left of the text.
  return all.substr(at + prefix.size(), end - at - prefix.size());
}

// Splits a raw stream into access units with the parser. The parser context lives only for this
// call, and the units are copied out, so they stay valid after it is freed.
std::vector<Bytes> access_units(AVCodecID id, const Bytes &stream) {
  AVCodecContext *ctx = codec_context_alloc(nullptr);
  ctx->kind = MEDIA_KIND_VIDEO;
  ctx->codec_id = id;
  std::vector<Bytes> units;
  for (const auto &f : video_es::parse_all(id, stream, stream.size(), ctx)) units.push_back(f.data);
  codec_context_free(&ctx);
  return units;
}

struct Filtered {
  Bytes data;
  Bytes extradata;  // empty: no side data
};

// Sends one packet through a fresh filter and copies out what comes back. Without remove the
// filter is allocated directly; with it, the filter is built through a one-entry list, because
// bsf_list_append_named() takes options as a dictionary.
Filtered run(AVCodecID id, const Bytes &in, bool remove) {
  AVBSFContext *ctx = nullptr;
  EXPECT_EQ(bsf_alloc(bsf_get_by_name("extract_extradata"), &ctx), 0);
  Filtered result;
  // The EXPECT above does not stop the function, so this return keeps a failed allocation from
  // being dereferenced.
  if (!ctx) return result;
  ctx->input_params->codec_id = id;
  if (remove) {
    AVStrDict *opts = nullptr;
    EXPECT_EQ(strdict_set(&opts, "remove", "1", 0), 0);
    AVBSFList *list = bsf_list_alloc();
    // The directly allocated context is released first, since bsf_list_finalize() stores a new one
    // in the same pointer.
    bsf_free(&ctx);
    EXPECT_EQ(bsf_list_append_named(list, "extract_extradata", &opts), 0);
    EXPECT_EQ(bsf_list_finalize(&list, &ctx), 0);
    strdict_free(&opts);
    // The new context knows nothing of the codec id given to the first one, and the id has to be
    // in place before bsf_init().
    ctx->input_params->codec_id = id;
  }
  EXPECT_EQ(bsf_init(ctx), 0);
  AVPacket *pkt = packet_alloc();
  EXPECT_EQ(packet_new(pkt, static_cast<int>(in.size())), 0);
  std::copy(in.begin(), in.end(), pkt->data);
  // Sending takes the data out of pkt, so the same packet can receive the result. No end of stream
  // is signalled: the filter has to answer this one packet with one packet straight away.
  EXPECT_EQ(bsf_send_packet(ctx, pkt), 0);
  EXPECT_EQ(bsf_receive_packet(ctx, pkt), 0);
  result.data.assign(pkt->data, pkt->data + pkt->size);
  size_t size = 0;
  // The side data belongs to the packet, so it is copied before packet_free(). A null result
  // leaves extradata empty.
  if (uint8_t *sd = packet_get_side_data(pkt, PACKET_DATA_NEW_EXTRADATA, &size)) result.extradata.assign(sd, sd + size);
  packet_free(&pkt);
  bsf_free(&ctx);
  return result;
}

// Turns pairs of hex digits into bytes, so "0164" gives 0x01, 0x64. An odd digit at the end is
// ignored, and text that does not start as a hex number makes std::stoi throw.
Bytes from_hex(const std::string &text) {
  Bytes b;
  for (size_t i = 0; i + 1 < text.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return b;
}

// The parameter sets of mkvmerge's record for file, with start codes.
Bytes mkvmerge_sets(AVCodecID id, const std::string &file) {
  Bytes record = from_hex(es_truth(file, "record"));
  EXPECT_FALSE(record.empty());
  // The converters get a buffer with zeroed padding behind the record, while size below still
  // counts the record alone: 40 bytes of record make a buffer of 40 + PACKET_PADDING and a size of
  // 40.
  record.resize(record.size() + PACKET_PADDING, 0);
  const int size = static_cast<int>(record.size()) - PACKET_PADDING;
  uint8_t *sets = nullptr;
  int sets_size = 0;
  int ret = id == CODEC_ID_H264 ? avcc_to_annexb(record.data(), size, &sets, &sets_size, nullptr)
                                : hvcc_to_annexb(record.data(), size, &sets, &sets_size, nullptr);
  EXPECT_EQ(ret, 0);
  Bytes out(sets, sets + sets_size);
  // The converter allocates sets and the caller frees it, which is why the bytes are copied into
  // out first.
  mem_free(sets);
  return out;
}

TEST(ExtractExtradata, SetsEqualThoseMkvmergeFindsInTheStream) {
  for (AVCodecID id : {CODEC_ID_H264, CODEC_ID_HEVC}) {
    const std::string file = id == CODEC_ID_H264 ? "h264.h264" : "hevc.hevc";
    SCOPED_TRACE(file);
    const auto aus = access_units(id, video_es::read_file(video_es::fixture_path("../es/" + file)));
    // Both aus[0] and aus[1] are indexed below, so a shorter result has to end the test here.
    ASSERT_GE(aus.size(), 2u);
    Filtered first = run(id, aus[0], false);
    // Without "remove" the sets are only copied into side data; the packet keeps its bytes.
    EXPECT_EQ(first.data, aus[0]);
    EXPECT_EQ(first.extradata, mkvmerge_sets(id, file));
    // A picture without sets gets nothing.
    Filtered second = run(id, aus[1], false);
    EXPECT_TRUE(second.extradata.empty());
    EXPECT_EQ(second.data, aus[1]);
  }
}

TEST(ExtractExtradata, RemoveTakesTheSetsOutOfThePacket) {
  for (AVCodecID id : {CODEC_ID_H264, CODEC_ID_HEVC}) {
    const char *file = id == CODEC_ID_H264 ? "h264_bframes.h264" : "hevc_opengop.hevc";
    const auto aus = access_units(id, video_es::read_file(video_es::fixture_path(file)));
    ASSERT_FALSE(aus.empty());
    Filtered kept = run(id, aus[0], false);
    Filtered removed = run(id, aus[0], true);
    EXPECT_EQ(removed.extradata, kept.extradata);
    // What is left parses as the same picture, without parameter sets.
    ASSERT_FALSE(removed.data.empty());
    // Putting the extracted sets back in front of the stripped packet must again give exactly one
    // access unit, which shows that the picture data survived the removal.
    Bytes rebuilt = kept.extradata;
    rebuilt.insert(rebuilt.end(), removed.data.begin(), removed.data.end());
    const auto again = access_units(id, rebuilt);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_LT(removed.data.size(), aus[0].size());
    // A second pass over the stripped packet must find nothing, so no set was left behind.
    Filtered twice = run(id, removed.data, false);
    EXPECT_TRUE(twice.extradata.empty());
  }
}

TEST(ExtractExtradata, IncompleteSetsAndLengthPrefixedPacketsPassThrough) {
  // An SPS alone is not enough for a decoder.
  const Bytes sps_only = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1E, 0x8D, 0x68, 0x0B, 0x04, 0x80,
                          0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x10};
  Filtered a = run(CODEC_ID_H264, sps_only, false);
  EXPECT_TRUE(a.extradata.empty());
  EXPECT_EQ(a.data, sps_only);
  // Each NAL unit follows a four-byte length (4, then 2) and the bytes 0, 0, 1 never occur in a
  // row, so there is no start code to find. Even with "remove" on, the packet must come back
  // unchanged.
  const Bytes length_prefixed = {0, 0, 0, 4, 0x67, 0x42, 0x00, 0x1E, 0, 0, 0, 2, 0x68, 0xCE};
  Filtered b = run(CODEC_ID_H264, length_prefixed, true);
  EXPECT_TRUE(b.extradata.empty());
  EXPECT_EQ(b.data, length_prefixed);
}

}  // namespace
