// AudioSpecificConfig, ADTS, the MPEG-4 ES descriptor, AC-3/E-AC-3 sync
// frames and Opus TOC durations: real ADTS frames from an independent
// encoder, hand-built headers from the standards' field layouts, and
// hostile inputs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/cfg/ac3_header.h"
#include "codec/cfg/adts.h"
#include "codec/cfg/esds.h"
#include "codec/cfg/mpeg4audio.h"
#include "codec/cfg/opus_toc.h"
#include "tests/fixtures/es_fixtures.h"
#include "util/error.h"
#include "util/mem.h"

namespace {

using es_fixtures::Bytes;

// Each frame_length, which includes the header, leads to the next header, so one wrong length
// makes the following parse miss its sync word.
TEST(Adts, WalksTheEncoderStreamFrameByFrame) {
  const Bytes aac = es_fixtures::read("aac.aac");
  int frames = 0;
  size_t pos = 0;
  while (pos < aac.size()) {
    AdtsHeader h;
    ASSERT_EQ(adts_parse_header(aac.data() + pos, static_cast<int>(aac.size() - pos), &h), 0) << pos;
    EXPECT_EQ(h.sample_rate, 44100);
    EXPECT_EQ(h.chan_config, 2);
    EXPECT_EQ(h.object_type, MPEG4AUDIO_AOT_AAC_LC);
    EXPECT_EQ(h.samples, 1024);
    pos += static_cast<size_t>(h.frame_length);
    frames++;
  }
  // The loop also ends if the last length overshoots, so exact equality is what proves that the
  // final frame stops at the end of the data.
  EXPECT_EQ(pos, aac.size());
  EXPECT_EQ(std::to_string(frames), es_fixtures::truth("aac.aac", "frames"));
}

TEST(Adts, WrittenHeadersParseBackAndBadOnesAreRefused) {
  uint8_t hdr[ADTS_HEADER_SIZE];
  // The arguments are object type 2, rate index 4 (44100 Hz), two channels and a payload of 300
  // bytes. The payload excludes the header, hence the 307 read back: 300 + 7. Parsing succeeds
  // with only the header in the buffer, so the whole frame need not be present.
  ASSERT_EQ(adts_write_header(hdr, 2, 4, 2, 300), 0);
  AdtsHeader h;
  ASSERT_EQ(adts_parse_header(hdr, ADTS_HEADER_SIZE, &h), 0);
  EXPECT_EQ(h.frame_length, 307);
  EXPECT_EQ(h.crc_absent, 1);
  EXPECT_EQ(h.num_raw_blocks, 1);
  // The limit applies to the full frame, so a payload of that size is too long once the header is
  // added.
  EXPECT_EQ(adts_write_header(hdr, 2, 4, 2, ADTS_MAX_FRAME_SIZE), AVERR_INVAL);
  // The profile field stores the object type minus one, so type 5 would need the value 4, which
  // does not fit in two bits.
  EXPECT_EQ(adts_write_header(hdr, 5, 4, 2, 10), AVERR_INVAL) << "ADTS carries only the 2-bit profiles";

  // Each row spoils one field. 0xE1 lacks the last bits of the sync word; 0x7C holds rate index
  // 15; the bytes 0x00, 0xDF give a frame length of 6, one less than the header itself.
  struct Row {
    const char *what;
    Bytes in;
  } rows[] = {
      {"no sync", {0xFF, 0xE1, 0x50, 0x80, 0x2E, 0x7F, 0xFC}},
      {"reserved rate", {0xFF, 0xF1, 0x7C, 0x80, 0x2E, 0x7F, 0xFC}},
      {"frame shorter than header", {0xFF, 0xF1, 0x50, 0x80, 0x00, 0xDF, 0xFC}},
      {"cut short", {0xFF, 0xF1, 0x50}},
  };
  for (const Row &r : rows) EXPECT_EQ(adts_parse_header(r.in.data(), static_cast<int>(r.in.size()), &h), AVERR_INVALIDDATA) << r.what;
}

TEST(AudioSpecificConfig, ReadsPlainAndExplicitSbrConfigs) {
  // The fields are packed without byte alignment: 5 bits of object type, 4 of rate index, 4 of
  // channels. So 0x12, 0x10 reads as 2, 4, 2. The SBR row starts with type 5 and index 6 (24000),
  // then index 3 (48000) for the output and type 2 for the core, which is why object_type is 2. An
  // sbr of -1 means the record does not signal it.
  struct Row {
    Bytes in;
    int aot, rate, chan, sbr, ext_rate;
  } rows[] = {
      {{0x12, 0x10}, 2, 44100, 2, -1, 0},       // AAC LC 44.1 kHz stereo
      {{0x11, 0x90}, 2, 48000, 2, -1, 0},
      {{0x2B, 0x11, 0x88, 0x00}, 2, 24000, 2, 1, 48000},  // explicit SBR: core 24 kHz, output 48 kHz
      {{0x17, 0x80, 0x3E, 0x80, 0x10}, 2, 32000, 2, -1, 0},  // explicit 24-bit rate (escape 15)
  };
  for (const Row &r : rows) {
    Mpeg4AudioConfig cfg;
    // Success is a positive return here, not 0 as in most of the other parsers tested.
    ASSERT_GT(mpeg4audio_read_config(r.in.data(), static_cast<int>(r.in.size()), &cfg), 0);
    EXPECT_EQ(cfg.object_type, r.aot);
    EXPECT_EQ(cfg.sample_rate, r.rate);
    EXPECT_EQ(cfg.chan_config, r.chan);
    EXPECT_EQ(cfg.sbr, r.sbr);
    EXPECT_EQ(cfg.ext_sample_rate, r.ext_rate);
  }
  // The encoder stream's record as mkvmerge stores it.
  const Bytes mkv = es_fixtures::from_hex(es_fixtures::truth("aac.aac", "record"));
  uint8_t out[2];
  ASSERT_EQ(mpeg4audio_write_config(out, 2, mpeg4audio_rate_index(44100), 2), 2);
  EXPECT_EQ(Bytes(out, out + 2), mkv);
  // The lookup takes exact rates only: 44000 is not moved to the nearest entry, 44100.
  EXPECT_EQ(mpeg4audio_rate_index(44000), -1);

  // In order: no bytes at all, the reserved rate index 13, channel configuration 15, and a record
  // that ends one bit before its rate index is complete.
  for (const Bytes &bad : {Bytes{}, Bytes{0x16, 0x90}, Bytes{0x12, 0x78}, Bytes{0x17}}) {
    Mpeg4AudioConfig cfg;
    EXPECT_EQ(mpeg4audio_read_config(bad.data(), static_cast<int>(bad.size()), &cfg), AVERR_INVALIDDATA);
  }
}

TEST(EsDescriptor, RoundTripsAndRefusesLengthsPastTheParent) {
  const uint8_t asc[2] = {0x12, 0x10};
  EsDescriptor es{};
  es.es_id = 1;
  // The bitrates differ on purpose, so that swapped fields would show up in the byte comparison.
  es.object_type = esds_object_type_of_codec(CODEC_ID_AAC);
  es.stream_type = 5;
  es.avg_bitrate = 128000;
  es.max_bitrate = 130000;
  es.specific = asc;
  es.specific_size = 2;
  uint8_t *buf = nullptr;
  int size = 0;
  ASSERT_EQ(esds_write(&es, &buf, &size), 0);
  // The layout MP4 writers use: 4-byte sizes, SL config predefined 2.
  const Bytes expected = {0x03, 0x80, 0x80, 0x80, 0x22, 0x00, 0x01, 0x00, 0x04, 0x80, 0x80, 0x80, 0x14,
                          0x40, 0x15, 0x00, 0x00, 0x00, 0x00, 0x01, 0xFB, 0xD0, 0x00, 0x01, 0xF4, 0x00,
                          0x05, 0x80, 0x80, 0x80, 0x02, 0x12, 0x10, 0x06, 0x80, 0x80, 0x80, 0x01, 0x02};
  EXPECT_EQ(Bytes(buf, buf + size), expected);
  EsDescriptor back;
  ASSERT_EQ(esds_read(buf, size, &back), 0);
  EXPECT_EQ(back.object_type, 0x40);
  EXPECT_EQ(esds_codec_of_object_type(back.object_type), CODEC_ID_AAC);
  EXPECT_EQ(back.stream_type, 5);
  EXPECT_EQ(back.avg_bitrate, 128000u);
  ASSERT_EQ(back.specific_size, 2);
  EXPECT_EQ(Bytes(back.specific, back.specific + 2), Bytes(asc, asc + 2));

  // Starts at zero length, and each shorter prefix must fail, because the outer size no longer
  // fits the buffer.
  for (int n = 0; n < size; n++) {
    EsDescriptor cut;
    EXPECT_EQ(esds_read(buf, n, &cut), AVERR_INVALIDDATA) << n;
  }
  Bytes longer(buf, buf + size);
  // Index 30 is the last byte of the specific data's four-byte size, so 2 becomes 127 while the
  // parent still declares 20.
  longer[30] = 0x7F;  // decoder-specific size far past its parent
  EsDescriptor bad;
  EXPECT_EQ(esds_read(longer.data(), static_cast<int>(longer.size()), &bad), AVERR_INVALIDDATA);
  mem_free(buf);
  // The mapping is not one to one: MP3 is written as 0x6B, yet 0x69 is read as MP3 too.
  EXPECT_EQ(esds_object_type_of_codec(CODEC_ID_MP3), 0x6B);
  EXPECT_EQ(esds_codec_of_object_type(0x69), CODEC_ID_MP3);
}

TEST(Ac3Header, SizesFramesByTheStandardTables) {
  // For AC-3 the fifth byte holds fscod in its top two bits and frmsizecod below: 0x51 is 1 and
  // 17. The top five bits of the sixth are bsid. E-AC-3 stores its size in words minus one, so
  // 0x17F gives (383 + 1) * 2 = 768 bytes, and its bit rate is derived: 768 * 8 * 48000 / 1536 =
  // 192000.
  struct Row {
    const char *what;
    Bytes in;
    int bsid, rate, channels, frame_size, samples, bit_rate;
  } rows[] = {
      // fscod 0 (48 kHz), frmsizecod 16 (128 kb/s), bsid 8, acmod 2 + LFE
      {"ac3 48k stereo", {0x0B, 0x77, 0, 0, 0x10, 0x40, 0x44}, 8, 48000, 3, 512, 1536, 128000},
      // fscod 1 (44.1 kHz), frmsizecod 17: the padded 128 kb/s size
      {"ac3 44.1k odd code", {0x0B, 0x77, 0, 0, 0x51, 0x40, 0x40}, 8, 44100, 2, 558, 1536, 128000},
      // fscod 2 (32 kHz), frmsizecod 36 (640 kb/s), acmod 7 + LFE
      {"ac3 32k 5.1", {0x0B, 0x77, 0, 0, 0xA4, 0x40, 0xE3}, 8, 32000, 6, 3840, 1536, 640000},
      // E-AC-3: independent, frmsiz 383 (768 bytes), 48 kHz, 6 blocks, acmod 2, bsid 16
      {"eac3", {0x0B, 0x77, 0x01, 0x7F, 0x34, 0x80, 0x00}, 16, 48000, 2, 768, 1536, 192000},
      // E-AC-3 with fscod 3: the half rates, always 6 blocks
      {"eac3 24k", {0x0B, 0x77, 0x00, 0xFF, 0xC4, 0x80, 0x00}, 16, 24000, 2, 512, 1536, 64000},
  };
  for (const Row &r : rows) {
    Ac3Header h;
    // Seven bytes are enough for frames of up to 3840 bytes, as only the header is read.
    ASSERT_EQ(ac3_parse_header(r.in.data(), static_cast<int>(r.in.size()), &h), 0) << r.what;
    EXPECT_EQ(h.bitstream_id, r.bsid) << r.what;
    EXPECT_EQ(h.sample_rate, r.rate) << r.what;
    EXPECT_EQ(h.channels, r.channels) << r.what;
    EXPECT_EQ(h.frame_size, r.frame_size) << r.what;
    EXPECT_EQ(h.samples, r.samples) << r.what;
    EXPECT_EQ(h.bit_rate, r.bit_rate) << r.what;
  }
  // 0xD0 sets fscod 3, which is refused at bsid 8 although the E-AC-3 row above uses it for 24
  // kHz. Size code 38 is the first past the table, which ends at 37, and 0x88 >> 3 gives bsid 17.
  // The short row stops before the bsid byte.
  struct Bad {
    const char *what;
    Bytes in;
  } bad[] = {
      {"no sync", {0x0B, 0x78, 0, 0, 0x10, 0x40, 0x44}},
      {"fscod 3", {0x0B, 0x77, 0, 0, 0xD0, 0x40, 0x44}},
      {"frmsizecod 38", {0x0B, 0x77, 0, 0, 0x26, 0x40, 0x44}},
      {"bsid 17", {0x0B, 0x77, 0, 0, 0x10, 0x88, 0x44}},
      {"cut short", {0x0B, 0x77, 0, 0, 0x10}},
  };
  for (const Bad &b : bad) {
    Ac3Header h;
    EXPECT_EQ(ac3_parse_header(b.in.data(), static_cast<int>(b.in.size()), &h), AVERR_INVALIDDATA) << b.what;
  }
}

TEST(OpusToc, DurationsFollowTheConfigurationAndFrameCount) {
  // Samples are counted at 48 kHz. The top five bits of the first byte are the configuration and
  // the low two the frame count code: 0x19 is 3 and 1. A packet may last 120 ms at most, so 48 *
  // 120 = 5760 samples just passes, while 7 * 960 = 6720 is refused.
  struct Row {
    Bytes in;
    int samples;
  } rows[] = {
      {{0x00}, 480},             // SILK NB 10 ms, one frame
      {{0x19}, 2 * 2880},        // config 3 (60 ms), code 1: two frames
      {{0x7A}, 2 * 960},         // config 15 (hybrid FB 20 ms), code 2
      {{0xFB, 0x03}, 3 * 960},   // config 31 (CELT FB 20 ms), code 3, three frames
      {{0x83, 0x30}, 48 * 120},  // config 16 (2.5 ms) x 48 = 120 ms
      {{0xFB, 0x07}, AVERR_INVALIDDATA},  // 140 ms
      {{0xFB}, AVERR_INVALIDDATA},        // code 3 without its count
      {{0xFB, 0x00}, AVERR_INVALIDDATA},  // zero frames
      {{}, AVERR_INVALIDDATA},
  };
  for (const Row &r : rows) EXPECT_EQ(opus_packet_samples(r.in.data(), static_cast<int>(r.in.size())), r.samples);
}

}  // namespace
