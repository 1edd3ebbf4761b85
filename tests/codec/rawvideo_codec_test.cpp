// "rawvideo": decode then encode is the identity for every pixel format, with
// packets of image_buffer_size bytes; the size checks, bit-packed and
// palettised input, flipped pictures and the container variants.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/decode_helpers.h"
#include "codec/rawvideo.h"
#include "support/log_capture.h"
#include "util/dict.h"
#include "util/imgutils.h"
#include "util/mem.h"
#include "util/pixfmt.h"

namespace {

// Raw pictures go through the rawvideo decoder and encoder, and the bytes, strides, palettes,
// frame properties and log lines are compared with values worked out by hand or with the input
// itself. The two open helpers build a context from a pixel format, a size and an optional codec
// tag; packets are then sent through decode_one and encode_one, or directly through the send calls
// where a refusal is expected. Several tests decode into one frame repeatedly, so each decode has
// to replace what the previous one left there.
CtxPtr open_raw_decoder(AVPixFmt fmt, int w, int h, uint32_t tag = 0, int bpcs = 0, int *ret_out = nullptr,
                        const char *extradata = nullptr) {
  CtxPtr ctx(codec_context_alloc(&rawvideo_decoder));
  ctx->pix_fmt = fmt;
  ctx->width = w;
  ctx->height = h;
  ctx->codec_tag = tag;
  ctx->bits_per_coded_sample = bpcs;
  if (extradata) {
    // The terminating zero counts as part of the extradata, so "BottomUp" gives a size of 9. The
    // padding behind it is zeroed and not counted.
    const size_t n = strlen(extradata) + 1;
    ctx->extradata = static_cast<uint8_t *>(mem_alloc_zeroed(n + PACKET_PADDING));
    memcpy(ctx->extradata, extradata, n);
    ctx->extradata_size = int(n);
  }
  int ret = codec_open(ctx.get(), nullptr, nullptr);
  // A caller that passes ret_out judges the result itself, which lets a test expect a failed open.
  // Otherwise a failure is recorded, yet the context is still returned.
  if (ret_out)
    *ret_out = ret;
  else
    EXPECT_EQ(ret, 0) << pixfmt_name(fmt);
  return ctx;
}

CtxPtr open_raw_encoder(AVPixFmt fmt, int w, int h, uint32_t tag = 0) {
  CtxPtr ctx(codec_context_alloc(&rawvideo_encoder));
  ctx->pix_fmt = fmt;
  ctx->width = w;
  ctx->height = h;
  ctx->codec_tag = tag;
  ctx->time_base = AVFraction{1, 25};
  EXPECT_EQ(codec_open(ctx.get(), nullptr, nullptr), 0) << pixfmt_name(fmt);
  return ctx;
}

// Hardware formats hold no picture bytes in ordinary memory, and the other listed formats are left
// out of the round trip by name.
bool skipped_format(const PixelFormatInfo *desc) {
  const AVPixFmt fmt = pixfmt_of_info(desc);
  return (desc->flags & PF_HWACCEL) || fmt == PIXFMT_SAND128 || fmt == PIXFMT_SAND64_10 || fmt == PIXFMT_SAND64_16 ||
         fmt == PIXFMT_ZRX4_8 || fmt == PIXFMT_ZRX4_10;
}

TEST(RawVideo, DecodeEncodeIsTheIdentityForEveryFormat) {
  // A fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 rng(5);
  // The size is chosen to hit rounding: 19 rows need 10 chroma rows at half height, and 34 one-bit
  // pixels need 5 bytes with 6 bits left over.
  const int w = 34, h = 19;
  int tested = 0;
  for (const PixelFormatInfo *desc = pixfmt_info_next(nullptr); desc; desc = pixfmt_info_next(desc)) {
    if (skipped_format(desc)) continue;
    const AVPixFmt fmt = pixfmt_of_info(desc);
    // Alignment 1 means rows without padding between them, the layout packets use. Formats for
    // which no size can be computed are passed over below.
    const int full = image_buffer_size(fmt, w, h, 1);
    if (full <= 0) continue;
    SCOPED_TRACE(desc->name);
    const bool pal = desc->flags & PF_PAL;
    // The full size of a palettised format includes 256 entries of 4 bytes. With one index byte
    // per pixel that is 646 + 1024 = 1670 bytes, of which the packet carries only the 646 and the
    // palette goes in as side data.
    const int picture = pal ? full - 1024 : full;
    std::vector<uint8_t> bytes(static_cast<size_t>(picture));
    for (uint8_t &b : bytes) b = uint8_t(rng());
    PacketPtr pkt = packet_of(bytes);
    std::vector<uint8_t> palette(1024);
    if (pal) {
      for (uint8_t &b : palette) b = uint8_t(rng());
      uint8_t *sd = packet_new_side_data(pkt.get(), PACKET_DATA_PALETTE, 1024);
      ASSERT_NE(sd, nullptr);
      memcpy(sd, palette.data(), 1024);
    }
    CtxPtr dec = open_raw_decoder(fmt, w, h);
    FramePtr frame = make_frame();
    ASSERT_EQ(decode_one(dec.get(), pkt.get(), frame.get()), 0);
    EXPECT_EQ(frame->palette_changed, pal ? 1 : 0);

    CtxPtr enc = open_raw_encoder(fmt, w, h);
    PacketPtr out = make_packet();
    ASSERT_EQ(encode_one(enc.get(), frame.get(), out.get()), 0);
    // On the way out the palette is appended to the picture, so the encoded packet has the full
    // size although the input packet was 1024 bytes shorter for palettised formats.
    ASSERT_EQ(out->size, full);
    EXPECT_TRUE(out->flags & PACKET_FLAG_KEY);
    EXPECT_EQ(std::vector<uint8_t>(out->data, out->data + picture), bytes);
    if (pal) {
      EXPECT_EQ(std::vector<uint8_t>(out->data + picture, out->data + full), palette);
    }
    tested++;
  }
  // Keeps the test from passing on an empty or badly shrunken format list, since skipped formats
  // leave no other trace.
  EXPECT_GT(tested, 150);
}

TEST(RawVideo, PacketSizeChecks) {
  LogCapture log;
  CtxPtr dec = open_raw_decoder(PIXFMT_RGB24, 640, 480);
  FramePtr frame = make_frame();
  // 640 pixels of 3 bytes make a row of 1920 bytes, and 480 rows make 921600.
  PacketPtr exact = packet_of(std::vector<uint8_t>(921600, 1));
  ASSERT_EQ(decode_one(dec.get(), exact.get(), frame.get()), 0);
  EXPECT_EQ(frame->line_bytes[0], 1920);
  EXPECT_TRUE(log.has("PACKET SIZE: 921600, STRIDE: 1920\n", LOG_DEBUG));

  // The logged stride comes from the packet size divided by the height: 900000 / 480 = 1875. The
  // log line appears before the size check refuses the packet.
  PacketPtr short_pkt = packet_of(std::vector<uint8_t>(900000, 1));
  EXPECT_EQ(codec_send_packet(dec.get(), short_pkt.get()), AVERR_INVAL);
  EXPECT_TRUE(log.has("PACKET SIZE: 900000, STRIDE: 1875\n", LOG_DEBUG));
  EXPECT_TRUE(log.has("Invalid buffer size, packet size 900000 < expected frame_size 921600\n", LOG_ERROR));

  // With 479 bytes for 480 rows the division gives a stride of 0, which is refused with a
  // different error code from a packet that is merely short.
  PacketPtr tiny = packet_of(std::vector<uint8_t>(479, 1));
  EXPECT_EQ(codec_send_packet(dec.get(), tiny.get()), AVERR_INVALIDDATA);
  EXPECT_TRUE(log.has("Packet too small (479)\n", LOG_ERROR));

  // Opening with width 0 succeeds; the missing width is reported only when a packet arrives.
  CtxPtr no_width = open_raw_decoder(PIXFMT_GRAY, 0, 4);
  PacketPtr any = packet_of({1, 2, 3, 4});
  EXPECT_EQ(codec_send_packet(no_width.get(), any.get()), AVERR_INVALIDDATA);
  EXPECT_TRUE(log.has("width is not set\n", LOG_ERROR));

  int ret = 0;
  CtxPtr unknown = open_raw_decoder(PIXFMT_NONE, 4, 4, raw_tag('Z', 'Z', 'Z', 'Z'), 0, &ret);
  EXPECT_EQ(ret, AVERR_INVAL);
  EXPECT_TRUE(log.has("Invalid pixel format.\n", LOG_ERROR));
}

// Packs values of bits bits, most significant first.
std::vector<uint8_t> pack_bits(const std::vector<int> &values, int bits) {
  // Rounds up to whole bytes: 8 values of 10 bits are 80 bits, and (80 + 7) / 8 gives 10. Unused
  // bits at the end stay zero.
  std::vector<uint8_t> out((values.size() * size_t(bits) + 7) / 8);
  // Counts bits across the whole output and is not reset between values, so a value may straddle
  // bytes. 0x3FF at 10 bits fills byte 0 and the top two bits of byte 1.
  size_t pos = 0;
  for (int v : values)
    for (int b = bits - 1; b >= 0; b--, pos++)
      if ((v >> b) & 1) out[pos / 8] |= uint8_t(0x80 >> (pos % 8));
  return out;
}

TEST(RawVideo, BitPackedSamplesAreWidened) {
  const std::vector<int> values = {0x3FF, 0x000, 0x200, 0x155, 0x001, 0x2AA, 0x0F0, 0x30F};
  std::vector<uint8_t> packed = pack_bits(values, 10);  // 10 bytes for 4x2 samples
  // "BIT" with 16: the packet holds the stream in byte-swapped 16-bit units.
  std::vector<uint8_t> swapped = packed;
  // The first two values pack to FF C0, which the packet then holds as C0 FF.
  for (size_t i = 0; i + 1 < swapped.size(); i += 2) std::swap(swapped[i], swapped[i + 1]);
  CtxPtr dec = open_raw_decoder(PIXFMT_GRAY16LE, 4, 2, raw_tag('B', 'I', 'T', 16), 10);
  FramePtr frame = make_frame();
  PacketPtr pkt = packet_of(swapped);
  ASSERT_EQ(decode_one(dec.get(), pkt.get(), frame.get()), 0);
  for (int i = 0; i < 8; i++) {
    // Four samples of two bytes make a row, and line_bytes steps between rows because the frame
    // may pad them.
    const uint8_t *p = frame->planes[0] + (i / 4) * frame->line_bytes[0] + 2 * (i % 4);
    const int v = values[size_t(i)];
    // The top bits are repeated in the freed low bits so that full scale stays full scale: 0x3FF
    // becomes 0xFFFF, and 0x200 becomes 0x8020.
    EXPECT_EQ(p[0] | p[1] << 8, (v << 6 | v >> 4) & 0xFFFF) << i;
  }

  // One byte short of the packed picture: refused, nothing read past it.
  PacketPtr short_pkt = packet_of(std::vector<uint8_t>(swapped.begin(), swapped.end() - 1));
  EXPECT_EQ(codec_send_packet(dec.get(), short_pkt.get()), AVERR_INVALIDDATA);
  // A unit width of 24 is accepted at opening and refused at the first packet, even though that
  // packet has the right size.
  CtxPtr odd_unit = open_raw_decoder(PIXFMT_GRAY16LE, 4, 2, raw_tag('B', 'I', 'T', 24), 10);
  EXPECT_EQ(codec_send_packet(odd_unit.get(), pkt.get()), AVERR_INVALIDDATA);
}

TEST(RawVideo, PalettisedBitDepths) {
  // 10x2 pixels at 1 bit: two bytes per row.
  CtxPtr one = open_raw_decoder(PIXFMT_PAL8, 10, 2, 0, 1);
  // 0xA5 is 10100101 and gives pixels 0 to 7; the top two bits of 0x80 give pixels 8 and 9, and
  // the other six are row padding. In the second row only the 0x40 bit is set, which is pixel 9.
  PacketPtr pkt = packet_of({0xA5, 0x80, 0x00, 0x40});
  FramePtr frame = make_frame();
  ASSERT_EQ(decode_one(one.get(), pkt.get(), frame.get()), 0);
  const std::vector<uint8_t> row0 = {1, 0, 1, 0, 0, 1, 0, 1, 1, 0}, row1 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(std::vector<uint8_t>(frame->planes[0], frame->planes[0] + 10), row0);
  EXPECT_EQ(std::vector<uint8_t>(frame->planes[0] + frame->line_bytes[0], frame->planes[0] + frame->line_bytes[0] + 10),
            row1);
  EXPECT_EQ(frame->line_bytes[0] % 16, 0);
  uint32_t first;
  memcpy(&first, frame->planes[1], 4);
  EXPECT_EQ(first, 0xFFFFFFFFu);  // a 1-bit palette starts white

  CtxPtr four = open_raw_decoder(PIXFMT_PAL8, 3, 1, 0, 4);
  // Three 4-bit pixels take two bytes, high nibble first; the last nibble is padding.
  PacketPtr nibbles = packet_of({0x12, 0x30});
  ASSERT_EQ(decode_one(four.get(), nibbles.get(), frame.get()), 0);
  EXPECT_EQ(std::vector<uint8_t>(frame->planes[0], frame->planes[0] + 3), (std::vector<uint8_t>{1, 2, 3}));

  // "PAL" 8: the palette follows the picture in the packet.
  CtxPtr nut = open_raw_decoder(PIXFMT_NONE, 2, 2, raw_tag('P', 'A', 'L', 8));
  // Four index bytes for 2x2 pixels, then a single palette entry of 4 bytes. A palette shorter
  // than 1024 bytes is accepted here.
  std::vector<uint8_t> bytes = {0, 1, 1, 0, 0x11, 0x22, 0x33, 0x44};
  PacketPtr with_palette = packet_of(bytes);
  ASSERT_EQ(decode_one(nut.get(), with_palette.get(), frame.get()), 0);
  EXPECT_EQ(frame->palette_changed, 1);
  EXPECT_EQ(frame->planes[1][0], 0x11);
  EXPECT_EQ(frame->planes[1][3], 0x44);
  EXPECT_EQ(frame->planes[0][1], 1);
}

TEST(RawVideo, ContainerVariants) {
  FramePtr frame = make_frame();
  // Bottom-up rows.
  CtxPtr flipped = open_raw_decoder(PIXFMT_GRAY, 4, 3, 0, 0, nullptr, "BottomUp");
  PacketPtr rows = packet_of({0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2});
  ASSERT_EQ(decode_one(flipped.get(), rows.get(), frame.get()), 0);
  // The negative stride leaves the packet's rows where they are: planes[0] points at the last
  // stored row, the top of the picture, and each step goes back 4 bytes.
  EXPECT_EQ(frame->line_bytes[0], -4);
  EXPECT_EQ(frame->planes[0][0], 2);
  CtxPtr enc = open_raw_encoder(PIXFMT_GRAY, 4, 3);
  PacketPtr out = make_packet();
  ASSERT_EQ(encode_one(enc.get(), frame.get(), out.get()), 0);
  // The encoder follows the negative stride and writes rows from top to bottom, so the stored
  // order comes out reversed.
  EXPECT_EQ(std::vector<uint8_t>(out->data, out->data + 12),
            (std::vector<uint8_t>{2, 2, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0}));

  // YV12 stores V before U.
  CtxPtr yv12 = open_raw_decoder(PIXFMT_NONE, 4, 2, raw_tag('Y', 'V', '1', '2'));
  EXPECT_EQ(yv12->pix_fmt, PIXFMT_YUV420P);
  // Eight luma bytes, then two bytes for each 2x1 chroma plane. The BB pair comes first in the
  // packet but must land in plane 2.
  PacketPtr planes = packet_of({0, 0, 0, 0, 0, 0, 0, 0, 0xBB, 0xBB, 0xAA, 0xAA});
  ASSERT_EQ(decode_one(yv12.get(), planes.get(), frame.get()), 0);
  EXPECT_EQ(frame->planes[1][0], 0xAA);
  EXPECT_EQ(frame->planes[2][0], 0xBB);

  // "yuv2" keeps chroma offset by 128, both ways.
  CtxPtr yuv2 = open_raw_decoder(PIXFMT_NONE, 2, 1, raw_tag('y', 'u', 'v', '2'));
  EXPECT_EQ(yuv2->pix_fmt, PIXFMT_YUYV422);
  // Chroma sits in the odd bytes and moves by 128 modulo 256: 0x00 becomes 0x80 and 0xFF becomes
  // 0x7F, while the luma bytes 0x10 and 0x20 stay as they are. The encoder opened with the same
  // tag has to undo this.
  PacketPtr yuyv = packet_of({0x10, 0x00, 0x20, 0xFF});
  ASSERT_EQ(decode_one(yuv2.get(), yuyv.get(), frame.get()), 0);
  EXPECT_EQ(std::vector<uint8_t>(frame->planes[0], frame->planes[0] + 4), (std::vector<uint8_t>{0x10, 0x80, 0x20, 0x7F}));
  CtxPtr yuv2_enc = open_raw_encoder(PIXFMT_YUYV422, 2, 1, raw_tag('y', 'u', 'v', '2'));
  ASSERT_EQ(encode_one(yuv2_enc.get(), frame.get(), out.get()), 0);
  EXPECT_EQ(std::vector<uint8_t>(out->data, out->data + 4), (std::vector<uint8_t>{0x10, 0x00, 0x20, 0xFF}));

  // "b64a" stores A, R, G, B.
  CtxPtr b64a = open_raw_encoder(PIXFMT_RGBA64BE, 1, 1, raw_tag('b', '6', '4', 'a'));
  FramePtr rgba = make_frame();
  rgba->format = PIXFMT_RGBA64BE;
  rgba->width = rgba->height = 1;
  // Format, width and height must be set first, since the buffer is sized from them.
  ASSERT_EQ(frame_get_buffer(rgba.get(), 0), 0);
  // Upper case marks the high byte and lower case the low byte of each component, so the expected
  // string shows that components move as whole pairs and their bytes are not swapped.
  const uint8_t px[8] = {'R', 'r', 'G', 'g', 'B', 'b', 'A', 'a'};
  memcpy(rgba->planes[0], px, 8);
  ASSERT_EQ(encode_one(b64a.get(), rgba.get(), out.get()), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out->data), 8), "AaRrGgBb");
}

// The picture lies over the packet, so the timing and side data that other
// decoders get through get_frame_buffer must still reach the frame: the
// front end predicts timestamps and converts frame rates from the duration.
TEST(RawVideo, FramesCarryTheirPacketsProperties) {
  CtxPtr dec = open_raw_decoder(PIXFMT_GRAY, 4, 2);
  // Colour range and aspect ratio are set on the context after opening and must still appear on
  // the decoded frame.
  dec->color_range = COLOR_RANGE_FULL;
  dec->sample_aspect_ratio = AVFraction{4, 3};
  FramePtr frame = make_frame();

  PacketPtr first = packet_of(std::vector<uint8_t>(8, 9));
  first->pts = first->dts = 7;
  first->duration = 2;
  first->pos = 1234;
  uint8_t *matrix = packet_new_side_data(first.get(), PACKET_DATA_DISPLAYMATRIX, 36);
  ASSERT_NE(matrix, nullptr);
  memset(matrix, 0x5A, 36);
  AVStrDict *tags = nullptr;
  ASSERT_EQ(strdict_set(&tags, "title", "one", 0), 0);
  size_t packed_size = 0;
  uint8_t *packed = packet_pack_dict(tags, &packed_size);
  // The packed form is a separate block of bytes, so the dictionary can be freed before the block
  // is attached to the packet.
  strdict_free(&tags);
  ASSERT_NE(packed, nullptr);
  ASSERT_EQ(packet_add_side_data(first.get(), PACKET_DATA_STRINGS_METADATA, packed, packed_size), 0);

  ASSERT_EQ(decode_one(dec.get(), first.get(), frame.get()), 0);
  EXPECT_EQ(frame->pts, 7);
  EXPECT_EQ(frame->best_effort_ts, 7);
  EXPECT_EQ(frame->duration, 2);
  EXPECT_EQ(frame->packet_duration, 2);
  EXPECT_EQ(frame->packet_pos, 1234);
  EXPECT_EQ(frame->packet_size, 8);
  const AVFrameSideData *sd = frame_get_side_data(frame.get(), FRAME_DATA_DISPLAYMATRIX);
  ASSERT_NE(sd, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(sd->data, sd->data + sd->size), std::vector<uint8_t>(36, 0x5A));
  const AVStrDictEntry *title = strdict_get(frame->metadata, "title", nullptr, 0);
  ASSERT_NE(title, nullptr);
  EXPECT_STREQ(title->value, "one");
  EXPECT_EQ(frame->color_range, COLOR_RANGE_FULL);
  EXPECT_EQ(frame->sample_aspect.numerator, 4);
  EXPECT_EQ(frame->sample_aspect.denominator, 3);
  EXPECT_EQ(frame->is_keyframe, 1);

  // Nothing of the first packet sticks to the next frame.
  PacketPtr second = packet_of(std::vector<uint8_t>(8, 3));
  // Both the decoder and the frame are the ones used above, so values left over in either would
  // show up here.
  ASSERT_EQ(decode_one(dec.get(), second.get(), frame.get()), 0);
  EXPECT_EQ(frame->pts, AV_TS_UNSET);
  EXPECT_EQ(frame->duration, 0);
  EXPECT_EQ(frame_get_side_data(frame.get(), FRAME_DATA_DISPLAYMATRIX), nullptr);
  EXPECT_EQ(strdict_get(frame->metadata, "title", nullptr, 0), nullptr);
}

TEST(RawVideo, EncoderParameters) {
  CtxPtr enc(codec_context_alloc(&rawvideo_encoder));
  enc->pix_fmt = PIXFMT_YUV420P;
  enc->width = 320;
  enc->height = 240;
  enc->time_base = AVFraction{1, 25};
  ASSERT_EQ(codec_open(enc.get(), nullptr, nullptr), 0);
  // 4:2:0 stores 8 luma bits per pixel plus two 8-bit chroma samples shared by four pixels: 8 + 16
  // / 4 = 12.
  EXPECT_EQ(enc->bits_per_coded_sample, 12);
  EXPECT_EQ(enc->codec_tag, raw_tag('I', '4', '2', '0'));
  // With only a time base of 1/25 given, 25 pictures per second are assumed: 12 * 320 * 240 * 25 =
  // 23040000.
  EXPECT_EQ(enc->bit_rate, int64_t(12) * 320 * 240 * 25);
}

TEST(RawVideo, SandFramesAreRefusedClearly) {
  LogCapture log;
  CtxPtr enc = open_raw_encoder(PIXFMT_SAND128, 64, 16);
  FramePtr frame = make_frame();
  frame->format = PIXFMT_SAND128;
  frame->width = 64;
  frame->height = 16;
  // The frame is filled in by hand, with luma in the first 1024 bytes and chroma from offset 1024.
  // Storing buf in buffers[0] passes its reference to the frame, so it is not released here.
  AVDataRef *buf = data_buffer_alloc(64 * 16 * 2);
  ASSERT_NE(buf, nullptr);
  frame->buffers[0] = buf;
  frame->planes[0] = buf->data;
  frame->planes[1] = buf->data + 64 * 16;
  frame->line_bytes[0] = frame->line_bytes[1] = 64;
  // The encoder opens normally for this format; the refusal comes when the frame is sent.
  EXPECT_EQ(codec_send_frame(enc.get(), frame.get()), AVERR_PATCHWELCOME);
  EXPECT_TRUE(log.has("Frames in the column-tiled sand128 layout cannot be converted to planar pictures here\n", LOG_ERROR))
      << log.all();
}

}  // namespace
