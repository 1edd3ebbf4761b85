// The PCM family: lossless round trips of every member, the stated sample
// layouts and failure messages, the G.711 laws against Python's audioop, VIDC
// as the inverse of its own expansion, and the DVD and Blu-ray framings.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/codec_internal.h"
#include "codec/decode_helpers.h"
#include "codec/pcm.h"
#include "support/log_capture.h"
#include "util/samplefmt.h"

namespace {

#include "codec/pcm_g711_reference.inc"

// Fills every plane of an audio frame with random bytes; 24-bit codecs keep
// the low byte of each 32-bit sample zero.
void fill_random(AVFrame *f, int channels, bool top24, std::mt19937 &rng) {
  const auto fmt = static_cast<AVSampleFmt>(f->format);
  const int planes = sample_fmt_is_planar(fmt) ? channels : 1;
  // Packed frames keep the samples of all channels in plane 0, so the byte count there includes
  // the channel count: 37 samples of 16-bit audio in 3 channels make 2 * 37 * 3 = 222 bytes.
  // Planar mono also takes this branch, where the factor is 1 and changes nothing.
  const int bytes = sample_fmt_bytes(fmt) * f->sample_count * (planes == 1 ? channels : 1);
  for (int p = 0; p < planes; p++) {
    for (int i = 0; i < bytes; i++) f->plane_table[p][i] = uint8_t(rng());
    // Index 0 of a 32-bit word is its low byte on a little-endian host. A 24-bit stream has no
    // room for that byte, so a random value there would be lost on the way and the comparison
    // after decoding would fail.
    if (top24)
      for (int i = 0; i < bytes; i += 4) f->plane_table[p][i] = 0;
  }
}

// Copies the sample bytes of one plane for comparison. Bytes are compared instead of values
// because random input in the float formats can form NaNs, which do not compare equal even to
// themselves.
std::vector<uint8_t> plane_bytes(const AVFrame *f, int plane, int channels) {
  const auto fmt = static_cast<AVSampleFmt>(f->format);
  const int n = sample_fmt_bytes(fmt) * f->sample_count * (sample_fmt_is_planar(fmt) ? 1 : channels);
  return std::vector<uint8_t>(f->plane_table[plane], f->plane_table[plane] + n);
}

// An encoder and the decoder that undoes it. top24 is passed to fill_random and must be true where
// the frame holds 24 significant bits in 32-bit samples; otherwise the round trip cannot be exact.
struct Pair {
  const AVCodec *enc;
  const AVCodec *dec;
  bool top24;
};

// Random frames go through encoder and decoder with one and with three channels, and the output
// must equal the input byte for byte. A new lossless codec is covered by adding its pair to the
// table.
TEST(PcmRoundTrip, EveryLosslessMemberGivesItsInputBack) {
  const Pair pairs[] = {
      {&pcm_s16le_encoder, &pcm_s16le_decoder, false},   {&pcm_s16be_encoder, &pcm_s16be_decoder, false},
      {&pcm_u16le_encoder, &pcm_u16le_decoder, false},   {&pcm_u16be_encoder, &pcm_u16be_decoder, false},
      {&pcm_s8_encoder, &pcm_s8_decoder, false},         {&pcm_u8_encoder, &pcm_u8_decoder, false},
      {&pcm_s32le_encoder, &pcm_s32le_decoder, false},   {&pcm_s32be_encoder, &pcm_s32be_decoder, false},
      {&pcm_u32le_encoder, &pcm_u32le_decoder, false},   {&pcm_u32be_encoder, &pcm_u32be_decoder, false},
      {&pcm_s24le_encoder, &pcm_s24le_decoder, true},    {&pcm_s24be_encoder, &pcm_s24be_decoder, true},
      {&pcm_u24le_encoder, &pcm_u24le_decoder, true},    {&pcm_u24be_encoder, &pcm_u24be_decoder, true},
      {&pcm_s24daud_encoder, &pcm_s24daud_decoder, false},
      {&pcm_s16le_planar_encoder, &pcm_s16le_planar_decoder, false},
      {&pcm_f32be_encoder, &pcm_f32be_decoder, false},   {&pcm_f32le_encoder, &pcm_f32le_decoder, false},
      {&pcm_f64be_encoder, &pcm_f64be_decoder, false},   {&pcm_f64le_encoder, &pcm_f64le_decoder, false},
      {&pcm_s8_planar_encoder, &pcm_s8_planar_decoder, false},
      {&pcm_s24le_planar_encoder, &pcm_s24le_planar_decoder, true},
      {&pcm_s32le_planar_encoder, &pcm_s32le_planar_decoder, false},
      {&pcm_s16be_planar_encoder, &pcm_s16be_planar_decoder, false},
      {&pcm_s64le_encoder, &pcm_s64le_decoder, false},   {&pcm_s64be_encoder, &pcm_s64be_decoder, false},
  };
  // The fixed seed makes a failure repeatable. One generator feeds the whole loop, so inserting a
  // pair changes the input of the pairs that follow it.
  std::mt19937 rng(1234);
  for (const Pair &p : pairs) {
    for (int channels : {1, 3}) {
      SCOPED_TRACE(std::string(p.enc->name) + " channels " + std::to_string(channels));
      CtxPtr enc = open_audio(p.enc, channels, 44100);
      CtxPtr dec = open_audio(p.dec, channels, 44100);
      FramePtr in = audio_frame(enc.get(), 37);
      fill_random(in.get(), channels, p.top24, rng);
      PacketPtr pkt = make_packet();
      ASSERT_EQ(encode_one(enc.get(), in.get(), pkt.get()), 0);
      // The packet is bare sample data without a header: 37 samples in 3 channels give 222 bytes
      // at 16 bits and 333 bytes at 24 bits.
      EXPECT_EQ(pkt->size, 37 * channels * codec_bits_per_sample(p.enc->id) / 8);
      EXPECT_TRUE(pkt->flags & PACKET_FLAG_KEY);  // intra-only descriptor
      FramePtr out = make_frame();
      ASSERT_EQ(decode_one(dec.get(), pkt.get(), out.get()), 0);
      ASSERT_EQ(out->sample_count, 37);
      ASSERT_EQ(out->format, in->format);
      // A packed frame has one plane to compare, and plane_bytes then covers the interleaved
      // channels in it; a planar frame is compared channel by channel.
      const int planes = sample_fmt_is_planar(static_cast<AVSampleFmt>(in->format)) ? channels : 1;
      for (int c = 0; c < planes; c++) EXPECT_EQ(plane_bytes(out.get(), c, channels), plane_bytes(in.get(), c, channels));
    }
  }
}

// Companded codes: every code decodes to a value that encodes back to a code
// of the same value.
TEST(PcmRoundTrip, CompandedCodesSurviveDecodeEncodeDecode) {
  // These codecs cannot join the lossless table, since random 16-bit samples do not survive
  // companding. The test starts from the 256 codes instead, whose decoded values the encoder must
  // be able to hit exactly.
  const Pair pairs[] = {{&pcm_mulaw_encoder, &pcm_mulaw_decoder, false},
                        {&pcm_alaw_encoder, &pcm_alaw_decoder, false},
                        {&pcm_vidc_encoder, &pcm_vidc_decoder, false}};
  std::vector<uint8_t> codes(256);
  for (int i = 0; i < 256; i++) codes[i] = uint8_t(i);
  for (const Pair &p : pairs) {
    SCOPED_TRACE(p.enc->name);
    CtxPtr dec = open_audio(p.dec, 1, 8000);
    CtxPtr enc = open_audio(p.enc, 1, 8000);
    FramePtr first = make_frame();
    PacketPtr pkt = packet_of(codes);
    ASSERT_EQ(decode_one(dec.get(), pkt.get(), first.get()), 0);
    PacketPtr coded = make_packet();
    ASSERT_EQ(encode_one(enc.get(), first.get(), coded.get()), 0);
    FramePtr second = make_frame();
    ASSERT_EQ(decode_one(dec.get(), coded.get(), second.get()), 0);
    // The samples are compared, not the codes, because two codes may share a value: in mu-law both
    // 0xFF and 0x7F decode to 0, and the encoder can return just one of them.
    EXPECT_EQ(plane_bytes(second.get(), 0, 1), plane_bytes(first.get(), 0, 1));
  }
}

// Flattens a frame into 64-bit integers, with interleaved order kept for packed formats and one
// plane after the other for planar ones. Float samples appear as their bit patterns, so expected
// values for them must be given as bits too.
std::vector<int64_t> frame_values(const AVFrame *f, int channels) {
  const auto fmt = static_cast<AVSampleFmt>(f->format);
  const int per_plane = sample_fmt_is_planar(fmt) ? f->sample_count : f->sample_count * channels;
  const int planes = sample_fmt_is_planar(fmt) ? channels : 1;
  std::vector<int64_t> v;
  for (int p = 0; p < planes; p++) {
    const uint8_t *d = f->plane_table[p];
    for (int i = 0; i < per_plane; i++) {
      // Reducing the format to its packed counterpart lets one case serve both layouts, as the
      // plane loop has already dealt with the difference. The memcpy calls read the samples
      // without alignment or aliasing trouble.
      switch (sample_fmt_packed(fmt)) {
        case SAMPLEFMT_U8: v.push_back(d[i]); break;
        case SAMPLEFMT_S16: {
          int16_t s;
          memcpy(&s, d + 2 * i, 2);
          v.push_back(s);
          break;
        }
        case SAMPLEFMT_S32:
        case SAMPLEFMT_FLT: {
          int32_t s;
          memcpy(&s, d + 4 * i, 4);
          v.push_back(s);
          break;
        }
        // Takes the formats with eight bytes per sample, 64-bit integers and doubles; a narrower
        // format added without its own case would be read past its data here.
        default: {
          int64_t s;
          memcpy(&s, d + 8 * i, 8);
          v.push_back(s);
        }
      }
    }
  }
  return v;
}

// Gives the bits as a signed 32-bit value, the same form in which frame_values reports float
// samples, so the two can be compared directly.
int32_t float_bits(float f) {
  int32_t b;
  memcpy(&b, &f, 4);
  return b;
}

TEST(PcmDecode, StatedSampleLayouts) {
  struct Case {
    const AVCodec *dec;
    int channels;
    std::vector<uint8_t> bytes;
    std::vector<int64_t> values;  // in the frame format, planes one after the other
  };
  // Unsigned codes are re-centred: 0x0000 in u16be gives -32768. SGA bytes are sign and magnitude
  // around 128, so 0x85 gives 128 - 5 = 123 and 0x05 gives 133. In the 24-bit daud word, bit 19 is
  // sample bit 0 and bit 11 is sample bit 8, so 0x000800 gives 256. LXF packs two 20-bit samples
  // into five bytes and fills the low 12 bits with a copy of the top 12: 0x30201 becomes
  // 0x30201302.
  const Case cases[] = {
      {&pcm_u8_decoder, 1, {0x80}, {0x80}},
      {&pcm_s8_decoder, 1, {0x00, 0x7F, 0x80}, {0x80, 0xFF, 0x00}},
      {&pcm_mulaw_decoder, 1, {0xFF, 0x00, 0x7F, 0x80}, {0, -32124, 0, 32124}},
      {&pcm_alaw_decoder, 1, {0xD5, 0x55, 0x2A, 0xAA}, {8, -8, -32256, 32256}},
      {&pcm_s24be_decoder, 1, {0x12, 0x34, 0x56}, {0x12345600}},
      {&pcm_s24le_decoder, 1, {0x56, 0x34, 0x12}, {0x12345600}},
      {&pcm_u24le_decoder, 1, {0x00, 0x00, 0x80, 0xFF, 0xFF, 0xFF}, {0, 0x7FFFFF00}},
      {&pcm_u16be_decoder, 1, {0x80, 0x00, 0x00, 0x00}, {0, -32768}},
      {&pcm_u32le_decoder, 1, {0, 0, 0, 0x80}, {0}},
      {&pcm_s16be_decoder, 2, {0x12, 0x34, 0xFF, 0xFE}, {0x1234, -2}},
      {&pcm_s16be_planar_decoder, 2, {0, 1, 0, 2, 0, 3, 0, 4}, {1, 2, 3, 4}},
      {&pcm_s8_planar_decoder, 2, {0, 1, 0xFF, 2}, {128, 129, 127, 130}},
      {&pcm_s24daud_decoder, 1, {0x08, 0x00, 0x00, 0x00, 0x08, 0x00}, {1, 256}},
      {&pcm_sga_decoder, 1, {0x85, 0x05, 0x80}, {123, 133, 128}},
      {&pcm_lxf_decoder, 1, {1, 2, 3, 4, 5}, {0x30201302, 0x05040050}},
      {&pcm_s64be_decoder, 1, {0x01, 0, 0, 0, 0, 0, 0, 0x02}, {0x0100000000000002}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.dec->name);
    CtxPtr dec = open_audio(c.dec, c.channels, 48000);
    PacketPtr pkt = packet_of(c.bytes);
    FramePtr out = make_frame();
    ASSERT_EQ(decode_one(dec.get(), pkt.get(), out.get()), 0);
    EXPECT_EQ(frame_values(out.get(), c.channels), c.values);
  }
}

TEST(PcmDecode, ScaledFloatWords) {
  // The coded depth sets the scale: with 24 bits the stored floats are divided by 2^23, so 1.0
  // becomes 2^-23 and -2.0 becomes -2^-22. The depth has to be set before the codec is opened,
  // hence the callback.
  CtxPtr dec = open_audio(&pcm_f24le_decoder, 1, 48000, nullptr,
                          [](AVCodecContext *c) { c->bits_per_coded_sample = 24; });
  PacketPtr pkt = packet_of({0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0});  // 1.0f, -2.0f
  FramePtr out = make_frame();
  ASSERT_EQ(decode_one(dec.get(), pkt.get(), out.get()), 0);
  EXPECT_EQ(frame_values(out.get(), 1), (std::vector<int64_t>{float_bits(std::ldexp(1.0f, -23)),
                                                              float_bits(-std::ldexp(1.0f, -22))}));

  // Depths of 0 and 25, just outside the range of 1 to 24, must make opening fail, so no packet is
  // needed to see the refusal.
  int ret = 0;
  CtxPtr zero = open_audio(&pcm_f24le_decoder, 1, 48000, &ret,
                           [](AVCodecContext *c) { c->bits_per_coded_sample = 0; });
  EXPECT_EQ(ret, AVERR_INVALIDDATA);
  CtxPtr wide = open_audio(&pcm_f24le_decoder, 1, 48000, &ret,
                           [](AVCodecContext *c) { c->bits_per_coded_sample = 25; });
  EXPECT_EQ(ret, AVERR_INVALIDDATA);
}

// A block is one sample for each channel, here 2 * 2 = 4 bytes. Seven bytes therefore give one
// whole block, decoded as {1, 2}, and a rest of three bytes that is refused when the next frame is
// asked for.
TEST(PcmDecode, PartialBlocksAndShortPackets) {
  LogCapture log;
  CtxPtr dec = open_audio(&pcm_s16le_decoder, 2, 48000);
  PacketPtr pkt = packet_of({1, 0, 2, 0, 3, 0, 4});
  FramePtr out = make_frame();
  ASSERT_EQ(decode_one(dec.get(), pkt.get(), out.get()), 0);
  EXPECT_EQ(frame_values(out.get(), 2), (std::vector<int64_t>{1, 2}));
  // The three bytes after the 4 consumed ones are less than one block.
  EXPECT_EQ(codec_receive_frame(dec.get(), out.get()), AVERR_INVALIDDATA);
  EXPECT_TRUE(log.has("Invalid PCM packet, data has size 3 but at least a size of 4 was expected\n", LOG_ERROR));
  EXPECT_TRUE(log.has("Multiple frames in a packet.\n", LOG_WARNING));

  // With less than one block in the packet from the start there is no frame to deliver first, so
  // the error already comes from the send call.
  PacketPtr short_pkt = packet_of({1, 2, 3});
  EXPECT_EQ(codec_send_packet(dec.get(), short_pkt.get()), AVERR_INVALIDDATA);
}

TEST(PcmEncode, ParametersOfTheSharedEncoder) {
  CtxPtr enc = open_audio(&pcm_s16le_encoder, 2, 44100);
  // Derived from the format and layout: 2 channels of 2 bytes make a block of 4, and 44100 * 4 * 8
  // is 1411200 bits per second.
  EXPECT_EQ(enc->block_align, 4);
  EXPECT_EQ(enc->bit_rate, 1411200);
  EXPECT_EQ(enc->frame_size, 0);
  EXPECT_EQ(enc->bits_per_coded_sample, 16);
  CtxPtr s24 = open_audio(&pcm_s24le_decoder, 1, 8000);
  // The decoder widens to 32-bit samples, so the raw depth is what tells a caller that 24 of those
  // bits carry signal.
  EXPECT_EQ(s24->bits_per_raw_sample, 24);
  EXPECT_EQ(s24->sample_fmt, SAMPLEFMT_S32);
}

// The encoders' table from the decoded values: magnitude code i covers the
// table steps (4 samples each) below the midpoint of codes i and i + 1,
// rounded as (a + b + 4) >> 3; the last code takes everything beyond.
std::vector<int> midpoint_codes(const int *decoded, int mask) {
  std::vector<int> codes(65536);
  for (int s = -32768; s < 32768; s++) {
    // Arithmetic on the offset sample keeps the steps even across zero: samples 0 to 3 give k = 0
    // and -4 to -1 give k = -1. The result runs from -8192 to 8191.
    const int k = ((s + 32768) >> 2) - 8192;
    // The most negative step has no positive counterpart, so its magnitude is clamped to 8191.
    const int j = k == -8192 ? 8191 : std::abs(k);
    // Linear search over the magnitudes. For mu-law, codes 0 and 1 decode to 0 and 8, so their
    // border is (0 + 8 + 4) >> 3 = 1: step 0 stays with code 0 and step 1 moves on to code 1.
    int i = 0;
    while (i < 127 && j >= (decoded[i ^ mask] + decoded[(i + 1) ^ mask] + 4) >> 3) i++;
    // XOR with the mask turns a magnitude index into the stored code, and 0x80 flips the sign. In
    // mu-law, step 1 becomes 0xFE and step -1 becomes 0x7E.
    codes[s + 32768] = k == 0 ? mask : k > 0 ? i ^ mask : i ^ mask ^ 0x80;
  }
  return codes;
}

TEST(PcmG711, DecodingMatchesAudioopAndEncodingTakesMidpoints) {
  // The decoded array is the reference for both directions: the decoder is compared with it
  // directly and the encoder with the table midpoint_codes derives from it. The mask is the code
  // of the smallest positive magnitude.
  struct Law {
    const AVCodec *dec, *enc;
    const int *decoded;
    int mask;
  };
  const Law laws[] = {
      {&pcm_alaw_decoder, &pcm_alaw_encoder, g711_alaw_decoded, 0xD5},
      {&pcm_mulaw_decoder, &pcm_mulaw_encoder, g711_ulaw_decoded, 0xFF},
  };
  for (const Law &law : laws) {
    SCOPED_TRACE(law.dec->name);
    std::vector<uint8_t> codes(256);
    for (int i = 0; i < 256; i++) codes[i] = uint8_t(i);
    CtxPtr dec = open_audio(law.dec, 1, 8000);
    PacketPtr pkt = packet_of(codes);
    FramePtr out = make_frame();
    ASSERT_EQ(decode_one(dec.get(), pkt.get(), out.get()), 0);
    std::vector<int64_t> got = frame_values(out.get(), 1);
    for (int c = 0; c < 256; c++) EXPECT_EQ(got[c], law.decoded[c]) << "code " << c;

    CtxPtr enc = open_audio(law.enc, 1, 8000);
    FramePtr in = audio_frame(enc.get(), 65536);
    // The frame is a ramp through the whole 16-bit range, so sample s sits at index s + 32768, the
    // same index midpoint_codes uses.
    for (int s = -32768; s < 32768; s++) {
      int16_t v = int16_t(s);
      memcpy(in->plane_table[0] + 2 * (s + 32768), &v, 2);
    }
    PacketPtr coded = make_packet();
    ASSERT_EQ(encode_one(enc.get(), in.get(), coded.get()), 0);
    ASSERT_EQ(coded->size, 65536);
    const std::vector<int> want = midpoint_codes(law.decoded, law.mask);
    // The counter advances on every mismatch but just the first five are reported one by one,
    // which keeps a wholly wrong table from flooding the output with 65536 failures.
    int mismatches = 0;
    for (int i = 0; i < 65536; i++)
      if (coded->data[i] != want[i] && mismatches++ < 5) ADD_FAILURE() << "sample " << i - 32768;
    EXPECT_EQ(mismatches, 0);
  }
}

TEST(PcmVidc, EncodingInvertsTheExpansion) {
  const uint8_t *table = pcm_vidc_compress_table();
  for (int c = 0; c < 256; c++) {
    // Going from code to value to code must preserve the value for all 256 codes, and the code
    // itself wherever the value belongs to one code alone.
    int v = pcm_vidc_expand(uint8_t(c));
    uint8_t back = pcm_compress(table, int16_t(v));
    EXPECT_EQ(pcm_vidc_expand(back), v) << c;
    if (c != 1) {  // 0 and 1 both decode to 0
      EXPECT_EQ(back, c) << c;
    }
  }
  EXPECT_EQ(pcm_compress(table, 0), 0);
  // Values between two codes take the nearer one.
  EXPECT_EQ(pcm_vidc_expand(pcm_compress(table, 9)), 8);
  // -13 is 3 away from -16, so it rounds outward in magnitude; cutting towards zero would fail
  // here.
  EXPECT_EQ(pcm_vidc_expand(pcm_compress(table, -13)), -16);
  // Full scale lies at the end of the table and must take the value of 0xFE, not wrap to a
  // negative one.
  EXPECT_EQ(pcm_vidc_expand(pcm_compress(table, 32767)), pcm_vidc_expand(0xFE));
}

// ---- DVD --------------------------------------------------------------------

TEST(PcmDvd, TwentyFourBitStereoUsesTwelveByteBlocks) {
  CtxPtr enc = open_audio(&pcm_dvd_encoder, 2, 48000, nullptr,
                          [](AVCodecContext *c) { c->sample_fmt = SAMPLEFMT_S32; });
  EXPECT_EQ(enc->bits_per_coded_sample, 24);
  EXPECT_EQ(enc->block_align, 6);
  EXPECT_EQ(enc->frame_size, 168);  // 2008 / 12 rounded up to whole blocks of 2 samples
  FramePtr in = audio_frame(enc.get(), 2);
  // The low byte of these samples is zero because the stream keeps 24 bits; anything there would
  // not come back from the decoder.
  const int32_t v[4] = {0x12345600, 0x789ABC00, int32_t(0xFEDCBA00), 0x01020300};
  memcpy(in->plane_table[0], v, sizeof v);
  PacketPtr pkt = make_packet();
  ASSERT_EQ(encode_one(enc.get(), in.get(), pkt.get()), 0);
  // After the three header bytes come the upper 16 bits of all four samples, big-endian, and then
  // their four low bytes in the same order: 0x12345600 is split into 12 34 and, further on, 56. In
  // the header, 0x81 has 2 in its top two bits, for 16 + 2 * 4 = 24 bits.
  const std::vector<uint8_t> want = {0x0C, 0x81, 0x80, 0x12, 0x34, 0x78, 0x9A, 0xFE, 0xDC,
                                     0x01, 0x02, 0x56, 0xBC, 0xBA, 0x03};
  EXPECT_EQ(std::vector<uint8_t>(pkt->data, pkt->data + pkt->size), want);

  // Opened without channels or sample rate: the decoder has to take both from the packet header.
  CtxPtr dec = open_audio(&pcm_dvd_decoder, 0, 0);
  FramePtr out = make_frame();
  ASSERT_EQ(decode_one(dec.get(), pkt.get(), out.get()), 0);
  EXPECT_EQ(dec->ch_layout.count, 2);
  EXPECT_EQ(dec->sample_rate, 48000);
  EXPECT_EQ(out->sample_count, 2);
  EXPECT_EQ(frame_values(out.get(), 2),
            (std::vector<int64_t>{0x12345600, 0x789ABC00, int32_t(0xFEDCBA00), 0x01020300}));
}

TEST(PcmDvd, TwentyBitGroupsAndCarriedBlocks) {
  // Stereo 20 bits at 96 kHz: four high parts, then two bytes of nibbles.
  const std::vector<uint8_t> header = {0x0C, 0x51, 0x80};
  // Ten bytes hold four 20-bit samples. The first sample joins 0x1122 with the high nibble of 0xAB
  // to form 0x1122A, which is shifted to the top of 32 bits as 0x1122A000.
  const std::vector<uint8_t> group = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0xAB, 0xCD};
  std::vector<uint8_t> first = header, second = header;
  first.insert(first.end(), group.begin(), group.begin() + 7);  // a block split over two packets
  second.insert(second.end(), group.begin() + 7, group.end());
  CtxPtr dec = open_audio(&pcm_dvd_decoder, 0, 0);
  FramePtr out = make_frame();
  PacketPtr p1 = packet_of(first);
  // The seven bytes are accepted and kept in the decoder, but no frame can be made of them yet.
  // The header has been read all the same, which is why the rate is known before any output.
  EXPECT_EQ(codec_send_packet(dec.get(), p1.get()), 0);
  EXPECT_EQ(codec_receive_frame(dec.get(), out.get()), AVERR_AGAIN);
  EXPECT_EQ(dec->sample_rate, 96000);
  PacketPtr p2 = packet_of(second);
  // The second packet repeats the header and brings the missing three bytes. The header must be
  // skipped before joining, or its bytes would end up among the samples.
  ASSERT_EQ(decode_one(dec.get(), p2.get(), out.get()), 0);
  EXPECT_EQ(frame_values(out.get(), 2),
            (std::vector<int64_t>{0x1122A000, 0x3344B000, 0x5566C000, 0x7788D000}));
}

TEST(PcmDvd, Refusals) {
  LogCapture log;
  CtxPtr dec = open_audio(&pcm_dvd_decoder, 0, 0);
  PacketPtr tiny = packet_of({0x0C, 0x01});
  EXPECT_EQ(codec_send_packet(dec.get(), tiny.get()), AVERR_INVALIDDATA);
  EXPECT_TRUE(log.has("PCM packet too small\n", LOG_ERROR));
  // The top two bits of 0xC1 are 3, which works out as 16 + 3 * 4 = 28 bits, a depth the decoder
  // does not handle.
  PacketPtr depth = packet_of({0x0C, 0xC1, 0x80, 0, 0, 0, 0});
  EXPECT_EQ(codec_send_packet(dec.get(), depth.get()), AVERR_INVALIDDATA);
  EXPECT_TRUE(log.has("PCM DVD unsupported sample depth 28\n", LOG_ERROR));

  int ret = 0;
  // 32-bit samples are coded with 24 bits, so this asks for 8 * 96000 * 24 = 18432000 bits per
  // second, eight times the stereo stream opened above.
  CtxPtr enc = open_audio(&pcm_dvd_encoder, 8, 96000, &ret,
                          [](AVCodecContext *c) { c->sample_fmt = SAMPLEFMT_S32; });
  EXPECT_EQ(ret, AVERR_INVAL);
  EXPECT_TRUE(log.has("Too big bitrate: reduce sample rate, bitdepth or channels.\n", LOG_ERROR));
}

// ---- Blu-ray ---------------------------------------------------------------------

TEST(PcmBluray, ChannelOrderAndPadding) {
  struct Case {
    uint64_t mask;
    std::vector<AVSpeaker> stream_order;  // SPEAKER_NONE: padding
  };
  const Case cases[] = {
      {LAYOUT_MASK_5POINT1_SIDE, {SPEAKER_FL, SPEAKER_FR, SPEAKER_FC, SPEAKER_SL, SPEAKER_SR, SPEAKER_LFE}},
      {LAYOUT_MASK_7POINT0,
       {SPEAKER_FL, SPEAKER_FR, SPEAKER_FC, SPEAKER_SL, SPEAKER_BL, SPEAKER_BR, SPEAKER_SR, SPEAKER_NONE}},
      {LAYOUT_MASK_MONO, {SPEAKER_FC, SPEAKER_NONE}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mask);
    CtxPtr enc(codec_context_alloc(&pcm_bluray_encoder));
    // The context is built by hand because the cases differ in their speaker mask, not just in the
    // number of channels.
    ASSERT_EQ(speaker_layout_from_mask(&enc->ch_layout, c.mask), 0);
    enc->sample_rate = 48000;
    enc->sample_fmt = SAMPLEFMT_S16;
    ASSERT_EQ(codec_open(enc.get(), nullptr, nullptr), 0);
    ASSERT_EQ(enc->frame_size, 240);
    const int channels = enc->ch_layout.count;
    FramePtr in = audio_frame(enc.get(), 240);
    // Each sample names its own origin: the upper byte is the speaker number plus one and the
    // lower byte the group index, which stays below 256. The added one keeps speaker number 0
    // distinct from zero padding.
    auto *s = reinterpret_cast<int16_t *>(in->plane_table[0]);
    for (int i = 0; i < 240; i++)
      for (int ch = 0; ch < channels; ch++)
        s[i * channels + ch] = int16_t(0x100 * (speaker_layout_channel_at(&enc->ch_layout, unsigned(ch)) + 1) + i);
    PacketPtr pkt = make_packet();
    ASSERT_EQ(encode_one(enc.get(), in.get(), pkt.get()), 0);
    // The coded count includes the padding channel that makes odd layouts even: 7.0 is stored as 8
    // channels and mono as 2. A mono packet is thus 4 + 240 * 2 * 2 = 964 bytes, and its header
    // states 960, the size without the header.
    const int coded = int(c.stream_order.size());
    ASSERT_EQ(pkt->size, 4 + 240 * coded * 2);
    EXPECT_EQ((pkt->data[0] << 8 | pkt->data[1]), 240 * coded * 2);
    // The first and the last group are enough to catch a wrong order as well as a stride that
    // drifts along the packet.
    for (int g : {0, 239}) {
      for (int k = 0; k < coded; k++) {
        int v = int16_t(pkt->data[4 + 2 * (g * coded + k)] << 8 | pkt->data[5 + 2 * (g * coded + k)]);
        int want = c.stream_order[size_t(k)] == SPEAKER_NONE ? 0 : 0x100 * (c.stream_order[size_t(k)] + 1) + g;
        EXPECT_EQ(v, want) << "group " << g << " coded channel " << k;
      }
    }
    CtxPtr dec = open_audio(&pcm_bluray_decoder, 0, 0);
    FramePtr out = make_frame();
    ASSERT_EQ(decode_one(dec.get(), pkt.get(), out.get()), 0);
    EXPECT_EQ(dec->ch_layout.u.mask, c.mask);
    // The decoder must undo the reordering and drop the padding, so the frame matches the input
    // although the packet may hold more channels.
    EXPECT_EQ(plane_bytes(out.get(), 0, channels), plane_bytes(in.get(), 0, channels));
  }
}

TEST(PcmBluray, OneGroupOfFivePointOneIsSixteenBytes) {
  // Configuration 9 at 48 kHz, 16 bits; one group of six 16-bit samples.
  std::vector<uint8_t> bytes = {0x00, 0x0C, 0x91, 0x40};
  for (int i = 1; i <= 6; i++) {
    bytes.push_back(0);
    bytes.push_back(uint8_t(i));
  }
  CtxPtr dec = open_audio(&pcm_bluray_decoder, 0, 0);
  PacketPtr pkt = packet_of(bytes);
  FramePtr out = make_frame();
  ASSERT_EQ(decode_one(dec.get(), pkt.get(), out.get()), 0);
  // The header announces 0x000C = 12 payload bytes, exactly one group of 6 * 2.
  EXPECT_EQ(out->sample_count, 1);
  EXPECT_EQ(dec->bit_rate, 16 * 48000 * 6);
  // FL FR FC SL SR LFE in the stream; FL FR FC LFE SL SR in the frame.
  EXPECT_EQ(frame_values(out.get(), 6), (std::vector<int64_t>{1, 2, 3, 6, 4, 5}));
}

TEST(PcmBluray, HeaderRefusals) {
  struct Case {
    std::vector<uint8_t> bytes;
    const char *message;
  };
  // Apart from the three-byte packet, which is shorter than the header, each case spoils one
  // field: depth in the top bits of the fourth byte, sample rate in the low nibble of the third,
  // and channel configuration in its high nibble.
  const Case cases[] = {
      {{0, 0, 0x31}, "PCM packet too small\n"},
      {{0, 4, 0x31, 0x80, 0, 0, 0, 0}, "unsupported sample depth (20)\n"},
      {{0, 4, 0x32, 0x40, 0, 0, 0, 0}, "reserved sample rate (2)\n"},
      {{0, 4, 0x21, 0x40, 0, 0, 0, 0}, "reserved channel configuration (2)\n"},
  };
  for (const Case &c : cases) {
    // A new capture for each case keeps a message logged by an earlier one from satisfying the
    // check.
    LogCapture log;
    CtxPtr dec = open_audio(&pcm_bluray_decoder, 0, 0);
    PacketPtr pkt = packet_of(c.bytes);
    EXPECT_EQ(codec_send_packet(dec.get(), pkt.get()), AVERR_INVALIDDATA) << c.message;
    EXPECT_TRUE(log.has(c.message, LOG_ERROR)) << log.all();
  }
}

}  // namespace
