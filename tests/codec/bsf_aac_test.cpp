// "aac_adtstoasc" on hand-made ADTS frames.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/log_capture.h"
#include "bsf_test_util.h"
#include "codec/bitwriter.h"

namespace {

// Builds ADTS frames bit by bit and checks what the "aac_adtstoasc" filter makes of them. Adts
// holds the header fields, adts_frame turns them and a payload into bytes, open_adts prepares a
// filter, and filter_one sends one packet through it and hands back the result. The tests compare
// the stripped payload and the AudioSpecificConfig that arrives as new-extradata side data with
// known bytes. The last test compares that configuration with the one GStreamer's aacparse derives
// from the same frames.
struct Adts {
  int object_type = 2;      // AAC LC
  int sampling_index = 4;   // 44100 Hz
  int channels = 2;
  bool crc = false;
  int raw_blocks = 1;
};

// The fields up to the block count add up to 56 bits, the 7 header bytes; a CRC adds 16 bits and
// makes it 9. The frame length field covers header and payload, so 3 payload bytes with a CRC give
// 12.
Bytes adts_frame(const Adts &a, const Bytes &payload) {
  int header = a.crc ? 9 : 7;
  Bytes out(header + payload.size() + 8, 0);
  BitWriter bw;
  bitw_init(&bw, out.data(), static_cast<int>(out.size()));
  bitw_put(&bw, 12, 0xFFF);
  bitw_put(&bw, 1, 0);  // MPEG-4
  bitw_put(&bw, 2, 0);
  // The flag says that protection is absent, so it is 0 when a CRC follows.
  bitw_put(&bw, 1, a.crc ? 0 : 1);
  // The two-bit field stores the object type minus one, so only types 1 to 4 fit; AAC LC (2) is
  // written as 1.
  bitw_put(&bw, 2, static_cast<uint32_t>(a.object_type - 1));
  bitw_put(&bw, 4, static_cast<uint32_t>(a.sampling_index));
  bitw_put(&bw, 1, 0);
  bitw_put(&bw, 3, static_cast<uint32_t>(a.channels));
  bitw_put(&bw, 4, 0);
  bitw_put(&bw, 13, static_cast<uint32_t>(header + payload.size()));
  bitw_put(&bw, 11, 0x7FF);
  bitw_put(&bw, 2, static_cast<uint32_t>(a.raw_blocks - 1));
  // The value is fixed, not computed from the frame, so the passing cases with a CRC depend on the
  // filter not verifying it.
  if (a.crc) bitw_put(&bw, 16, 0xBEEF);
  for (uint8_t b : payload) bitw_put(&bw, 8, b);
  bitw_flush(&bw);
  // Drops the 8 spare bytes, so that the vector is exactly as long as the length field says.
  out.resize(header + payload.size());
  return out;
}

// The codec id and extradata must be in place before bsf_init, which reads them. The context is
// returned even when an error is expected, and the caller frees it.
AVBSFContext *open_adts(const Bytes &extradata = {}, int expected = 0) {
  AVBSFContext *ctx = nullptr;
  EXPECT_EQ(bsf_alloc(bsf_get_by_name("aac_adtstoasc"), &ctx), 0);
  ctx->input_params->codec_id = CODEC_ID_AAC;
  set_extradata(ctx->input_params, extradata);
  EXPECT_EQ(bsf_init(ctx), expected);
  return ctx;
}

// Runs one packet; returns the error, the output and its new extradata.
int filter_one(AVBSFContext *ctx, const Bytes &in, Bytes *out_data, Bytes *new_extradata) {
  AVPacket *pkt = make_packet(in, 42);
  EXPECT_EQ(bsf_send_packet(ctx, pkt), 0);
  // The input packet is gone before the output is fetched, so the result may not depend on the
  // caller still holding it.
  packet_free(&pkt);
  AVPacket *out = packet_alloc();
  int ret = bsf_receive_packet(ctx, out);
  *out_data = packet_bytes(out);
  size_t size = 0;
  // The side data is copied out before the packet is freed; no side data gives an empty vector,
  // which the tests read as "no new configuration".
  uint8_t *side = packet_get_side_data(out, PACKET_DATA_NEW_EXTRADATA, &size);
  *new_extradata = side ? Bytes(side, side + size) : Bytes();
  if (ret == 0) {
    EXPECT_EQ(out->pts, 42);
  }
  packet_free(&out);
  return ret;
}

TEST(AdtsToAsc, StripsHeadersAndAnnouncesTheConfigurationOnce) {
  AVBSFContext *ctx = open_adts();
  Bytes out, extra;
  // With CRC the header is 9 bytes.
  ASSERT_EQ(filter_one(ctx, adts_frame({.crc = true}, {0x21, 0x10, 0x05}), &out, &extra), 0);
  EXPECT_EQ(out, (Bytes{0x21, 0x10, 0x05}));
  // The bits are 00010 (type 2), 0100 (rate index 4), 0010 (2 channels) and three zeros, which
  // makes 0x12 0x10.
  EXPECT_EQ(extra, (Bytes{0x12, 0x10}));  // AAC LC, 44100 Hz, 2 channels
  ASSERT_EQ(filter_one(ctx, adts_frame({}, {0x21, 0x11}), &out, &extra), 0);
  EXPECT_EQ(out, (Bytes{0x21, 0x11}));
  EXPECT_TRUE(extra.empty());
  bsf_free(&ctx);

  // A new context is needed because the configuration is announced once per context.
  ctx = open_adts();
  ASSERT_EQ(filter_one(ctx, adts_frame({.object_type = 1, .sampling_index = 11, .channels = 1}, {7}), &out, &extra),
            0);
  // Type 00001, rate index 1011 and channels 0001 pack to 0x0D 0x88, which shows that the rate
  // index straddles the byte border.
  EXPECT_EQ(extra, (Bytes{0x0D, 0x88}));  // AAC Main, 8000 Hz, mono
  bsf_free(&ctx);
}

// With extradata given, a packet without the ADTS syncword is taken as raw AAC. Without extradata,
// similar bytes are an error, as a case in the next test shows.
TEST(AdtsToAsc, RawPacketsPassWhenTheStreamHasAConfiguration) {
  AVBSFContext *ctx = open_adts({0x12, 0x10});
  Bytes out, extra;
  ASSERT_EQ(filter_one(ctx, {0x21, 0x10, 0x05}, &out, &extra), 0);
  EXPECT_EQ(out, (Bytes{0x21, 0x10, 0x05}));
  EXPECT_TRUE(extra.empty());
  // ADTS packets are still converted.
  ASSERT_EQ(filter_one(ctx, adts_frame({}, {9, 9}), &out, &extra), 0);
  EXPECT_EQ(out, (Bytes{9, 9}));
  bsf_free(&ctx);
}

TEST(AdtsToAsc, RefusesBadConfigurationsAndPackets) {
  {
    LogCapture log;
    // 0x17 | 0x78 is 0x7F; after 5 bits of type and 4 of rate index, the next four bits are 1111.
    AVBSFContext *ctx = open_adts({0x12, 0x17 | 0x78}, AVERR_INVALIDDATA);  // channel configuration 15
    EXPECT_TRUE(log.contains("Error parsing AudioSpecificConfig extradata!\n"));
    bsf_free(&ctx);
    // One byte holds 8 bits, but type, rate index and channels need 13.
    ctx = open_adts({0x12}, AVERR_INVALIDDATA);  // cut short
    bsf_free(&ctx);
  }
  struct Case {
    Bytes packet;
    int expected;
    const char *message;
  };
  // The table of sampling rates ends at index 12, so 13 names no rate.
  Bytes bad_rate = adts_frame({.sampling_index = 13}, {1});
  const Case cases[] = {
      {{0xFF, 0xF1, 0x50}, AVERR_INVALIDDATA, "Input packet too small\n"},
      {adts_frame({}, {}), AVERR_INVALIDDATA, "Input packet too small\n"},  // nothing after the header
      {bad_rate, AVERR_INVALIDDATA, "Error parsing ADTS frame header!\n"},
      {Bytes{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0}, AVERR_INVALIDDATA, "Error parsing ADTS frame header!\n"},
      {adts_frame({.crc = true, .raw_blocks = 2}, {1, 2}), AVERR_PATCHWELCOME, "Multiple RDBs per frame with CRC"},
      {adts_frame({.channels = 0}, {0x40, 0x00}), AVERR_PATCHWELCOME,
       "PCE-based channel configuration without PCE as first syntax element"},
      {adts_frame({.channels = 0}, {0xA0, 0x00}), AVERR_INVALIDDATA, "Input packet too small\n"},  // a cut PCE
  };
  // Each case gets a new context, so that no state carries over. The messages are matched as
  // substrings, since some of them are only the start of the logged text.
  for (const Case &c : cases) {
    AVBSFContext *ctx = open_adts();
    LogCapture log;
    Bytes out, extra;
    EXPECT_EQ(filter_one(ctx, c.packet, &out, &extra), c.expected) << c.message;
    EXPECT_TRUE(log.contains(c.message)) << log.text();
    EXPECT_TRUE(out.empty());
    bsf_free(&ctx);
  }
}

// With channel configuration 0 the layout is in a PCE at the head of the payload. The filter has
// to cut it out of the packet and append it to the configuration.
TEST(AdtsToAsc, ProgramConfigElementMovesIntoTheConfiguration) {
  // A PCE (element id 5) for one front channel pair, then raw data.
  Bytes payload(16, 0);
  BitWriter bw;
  bitw_init(&bw, payload.data(), 16);
  bitw_put(&bw, 3, 5);       // ID_PCE
  bitw_put(&bw, 4, 0);       // tag
  bitw_put(&bw, 2, 1);       // object type
  bitw_put(&bw, 4, 4);       // sampling index
  bitw_put(&bw, 4, 1);       // front elements
  bitw_put(&bw, 4, 0);       // side
  bitw_put(&bw, 4, 0);       // back
  bitw_put(&bw, 2, 0);       // LFE
  bitw_put(&bw, 3, 0);       // data
  bitw_put(&bw, 4, 0);       // coupling
  bitw_put(&bw, 3, 0);       // no mixdowns
  bitw_put(&bw, 5, 0b10000); // front element: a pair, tag 0
  // The fields so far take 42 bits, so 6 bits of padding follow.
  bitw_align(&bw);
  bitw_put(&bw, 8, 0);       // no comment
  bitw_put(&bw, 8, 0xAB);
  bitw_put(&bw, 8, 0xCD);
  bitw_flush(&bw);
  payload.resize(static_cast<size_t>(bitw_count(&bw) / 8));
  // 6 bytes of PCE, 1 comment length byte and 2 bytes of raw data.
  ASSERT_EQ(payload.size(), 9u);

  AVBSFContext *ctx = open_adts();
  Bytes out, extra;
  ASSERT_EQ(filter_one(ctx, adts_frame({.channels = 0}, payload), &out, &extra), 0);
  EXPECT_EQ(out, (Bytes{0xAB, 0xCD}));
  // 2 bytes of configuration (channel configuration 0), then the PCE
  // without its element id, byte-aligned, with its comment length.
  ASSERT_EQ(extra.size(), 2u + 6u);
  EXPECT_EQ(extra[0], 0x12);
  EXPECT_EQ(extra[1], 0x00);
  Bytes pce(6, 0);
  BitWriter pw;
  bitw_init(&pw, pce.data(), 6);
  // Tag, object type and sampling index in one 10-bit write. Without the 3-bit element id the
  // fields take 39 bits and need 1 bit of padding instead of 6, so the PCE can't be copied byte by
  // byte.
  bitw_put(&pw, 10, (0 << 6) | (1 << 4) | 4);
  bitw_put(&pw, 4, 1);
  // Side, back, LFE, data, coupling and the three mixdown flags, all zero.
  bitw_put(&pw, 4 + 4 + 2 + 3 + 4 + 3, 0);
  bitw_put(&pw, 5, 0b10000);
  bitw_align(&pw);
  bitw_put(&pw, 8, 0);
  bitw_flush(&pw);
  EXPECT_EQ(Bytes(extra.begin() + 2, extra.end()), pce);
  bsf_free(&ctx);
}

// GStreamer's ADTS parser derives the same configuration from the headers.
TEST(AdtsToAsc, ConfigurationMatchesGStreamersParser) {
  if (std::system("gst-inspect-1.0 aacparse >/dev/null 2>&1") != 0) GTEST_SKIP() << "GStreamer aacparse missing";
  namespace fs = std::filesystem;
  // The process id keeps test runs at the same time out of each other's files.
  const fs::path dir = fs::temp_directory_path() / ("vidrax_adts_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const Adts streams[] = {{}, {.object_type = 1, .sampling_index = 3, .channels = 6},
                          {.object_type = 4, .sampling_index = 8, .channels = 1, .crc = true},
                          {.object_type = 2, .sampling_index = 0, .channels = 5}};
  for (const Adts &a : streams) {
    Bytes file;
    for (int i = 0; i < 30; i++) {
      Bytes f = adts_frame(a, Bytes(120, static_cast<uint8_t>(i)));
      file.insert(file.end(), f.begin(), f.end());
    }
    const fs::path in = dir / "in.aac", log = dir / "gst.log";
    // The temporary stream closes at the end of the statement, so the file is complete before
    // GStreamer reads it.
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char *>(file.data()),
                                              static_cast<std::streamsize>(file.size()));
    // Asking for raw output makes aacparse put the configuration into the caps as codec_data, and
    // -v prints the caps to the log.
    std::string cmd = "gst-launch-1.0 -v filesrc location='" + in.string() +
                      "' ! aacparse ! audio/mpeg,stream-format=raw ! fakesink >'" + log.string() + "' 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream l(log);
    std::string text((std::istreambuf_iterator<char>(l)), {});
    size_t at = text.find("codec_data=(buffer)");
    ASSERT_NE(at, std::string::npos) << text;
    // The searched text is 19 characters long; the 4 hex digits after it are the 2 configuration
    // bytes, for example 09b0 for type 1, rate index 3 and 6 channels.
    std::string hex = text.substr(at + 19, 4);

    AVBSFContext *ctx = open_adts();
    Bytes out, extra;
    // The first frame is enough: 7 or 9 header bytes plus 120 of payload.
    ASSERT_EQ(filter_one(ctx, Bytes(file.begin(), file.begin() + (a.crc ? 9 : 7) + 120), &out, &extra), 0);
    ASSERT_EQ(extra.size(), 2u);
    char ours[5];
    std::snprintf(ours, sizeof ours, "%02x%02x", extra[0], extra[1]);
    EXPECT_EQ(hex, ours) << "object type " << a.object_type << " rate index " << a.sampling_index;
    bsf_free(&ctx);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
