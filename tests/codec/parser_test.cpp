/*
 * Tests the generic parser layer with a toy parser whose frames start with 00 00 01 B3, so each
 * expected cut and timestamp can be worked out by hand. The toy parser reaches the library through
 * parser_registry_test_parsers. parser_parse then calls toy_parse, which looks for the next marker
 * and lets parser_combine_frame join the pieces held in a ParseBuffer. Feeder sends input again
 * from where the parser stopped and collects the frames with their timestamps. The last two tests
 * call parser_combine_frame directly, to check its buffer arithmetic and its limits.
 */
#include "codec/parser.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "codec/codec.h"
#include "codec/parser_seam.h"
#include "util/error.h"
#include "util/frame.h"
#include "util/mem.h"
#include "util/packet.h"

namespace {

// A splitting parser for a toy stream whose frames begin with the marker
// 00 00 01 B3, the way start-code parsers are written.
constexpr uint32_t MARKER = 0x000001B3;

// Lives in priv_data, one per parser state; pb carries the held bytes and the scan state from one
// call to the next.
struct ToyParser {
  ParseBuffer pb;
  int frames;
};

// Returns where the current frame ends relative to buf, or FRAME_END_UNKNOWN. state holds the last
// four bytes seen, across calls, so a marker cut by an input border is still found. The first
// marker opens the frame and the second one ends it.
int find_frame_end(ParseBuffer *pb, const uint8_t *buf, int size) {
  uint32_t state = pb->state;
  int i = 0;
  if (!pb->frame_start_found) {
    for (; i < size; i++) {
      state = (state << 8) | buf[i];
      if (state == MARKER) {
        // break skips the loop's own increment, so this steps past the marker's last byte;
        // otherwise the second loop would shift that byte in twice.
        i++;
        pb->frame_start_found = 1;
        break;
      }
    }
  }
  if (pb->frame_start_found) {
    for (; i < size; i++) {
      state = (state << 8) | buf[i];
      if (state == MARKER) {
        // The next call begins at this marker again and must see it as the start of a new frame,
        // so the search starts over with a state that no old bytes can complete.
        pb->frame_start_found = 0;
        pb->state = UINT32_MAX;
        // i is at the marker's last byte, so i - 3 is its first. If the marker began in an earlier
        // input the result is negative: completed by byte 0, it gives -3.
        return i - 3;
      }
    }
  }
  // Kept so that the next input can complete a marker begun here.
  pb->state = state;
  return FRAME_END_UNKNOWN;
}

int toy_parse(AVParserState *s, AVCodecContext *, const uint8_t **out, int *out_size, const uint8_t *buf,
              int size) {
  auto *p = static_cast<ToyParser *>(s->priv_data);
  int next;
  if (s->flags & PARSER_COMPLETE_FRAMES) {
    next = size;
  } else {
    next = find_frame_end(&p->pb, buf, size);
    // A negative result means the frame is not complete: the input has been stored, no output is
    // given and all of it is reported as used. Otherwise buf and size now describe the whole
    // frame, which may lie in the held buffer.
    if (parser_combine_frame(&p->pb, next, &buf, &size) < 0) {
      *out = nullptr;
      *out_size = 0;
      return size;
    }
  }
  *out = buf;
  *out_size = size;
  // Byte 4 is the kind letter behind the four marker bytes; the size check keeps short inputs from
  // being read past their end.
  s->key_frame = size > 4 && buf[4] == 'K';
  s->field_order = FIELD_ORDER_TT;
  p->frames++;
  // This may be negative when the frame ended in held bytes, while Feeder requires parser_parse
  // itself to report a count from 0 to the bytes left.
  return next;
}

int toy_init(AVParserState *s) {
  // With a state of 0, a stream that starts with 01 B3 would already look like a marker, as the
  // zeros would count as seen bytes.
  static_cast<ToyParser *>(s->priv_data)->pb.state = UINT32_MAX;
  return 0;
}

int refusing_init(AVParserState *) { return 1; }

const AVParserDef toy_parser = {
    .codec_ids = {CODEC_ID_TARGA, CODEC_ID_QDRAW},
    .priv_data_size = sizeof(ToyParser),
    .init = toy_init,
    .parse = toy_parse,
    .close = parser_default_close,
};
// Creation fails in init, so the parse callback is present but not reached.
const AVParserDef refusing_parser = {.codec_ids = {CODEC_ID_NELLYMOSER}, .init = refusing_init, .parse = toy_parse};

}  // namespace

// Defined outside the unnamed namespace so that the library can link to it. The list ends with a
// null pointer and is static, so the returned pointer stays valid.
const AVParserDef *const *parser_registry_test_parsers() noexcept {
  static const AVParserDef *const list[] = {&toy_parser, &refusing_parser, nullptr};
  return list;
}

namespace {

// Payload bytes run from 0x40 to 0x5F and are never zero, so no marker can appear inside a frame.
// The length is 5 + payload.
std::vector<uint8_t> frame(char kind, int payload) {
  std::vector<uint8_t> f = {0, 0, 1, 0xB3, static_cast<uint8_t>(kind)};
  for (int i = 0; i < payload; i++) f.push_back(static_cast<uint8_t>(0x40 + i % 32));
  return f;
}

// Feeds inputs the way the container layer does: each input is re-sent
// from where the parser stopped until it is consumed.
struct Feeder {
  struct Out {
    std::vector<uint8_t> data;
    int64_t pts, dts, pos;
    int key;
  };
  AVParserState *s;
  AVCodecContext *avctx;
  std::vector<Out> frames;

  explicit Feeder(AVParserState *state, AVCodecContext *ctx = nullptr) : s(state), avctx(ctx) {}

  void take(const uint8_t *out, int out_size) {
    // The bytes are copied because out can point into the input or into a buffer that the next
    // call changes. The timestamps are read from s at once for the same reason.
    frames.push_back({{out, out + out_size}, s->pts, s->dts, s->pos, s->key_frame});
  }
  void feed(std::vector<uint8_t> input, int64_t pts, int64_t dts, int64_t pos) {
    input.resize(input.size() + PACKET_PADDING, 0);
    const uint8_t *p = input.data();
    int left = static_cast<int>(input.size()) - PACKET_PADDING;
    // Each round repeats the input's pts, dts and pos for the remaining bytes; the parser has to
    // notice that this is the same input continued.
    while (left > 0) {
      const uint8_t *out = nullptr;
      int out_size = 0;
      int used = parser_parse(s, avctx, &out, &out_size, p, left, pts, dts, pos);
      ASSERT_GE(used, 0);
      ASSERT_LE(used, left);
      if (out_size)
        take(out, out_size);
      else
        EXPECT_EQ(out, nullptr);
      // A call that neither uses bytes nor gives a frame would make this loop run forever.
      ASSERT_TRUE(used > 0 || out_size) << "no progress";
      p += used;
      left -= used;
    }
  }
  void finish() {
    // The bound keeps a parser that keeps giving output from hanging the test.
    for (int i = 0; i < 4; i++) {
      const uint8_t *out = nullptr;
      int out_size = 0;
      parser_parse(s, avctx, &out, &out_size, nullptr, 0, AV_TS_UNSET, AV_TS_UNSET, -1);
      if (!out_size) return;
      take(out, out_size);
    }
  }
};

TEST(ParserCreate, ByCodecWithDefaults) {
  EXPECT_EQ(parser_create(CODEC_ID_NONE), nullptr);
  // A null result covers three causes here: no codec, a codec without a parser, and an init that
  // returns non-zero.
  EXPECT_EQ(parser_create(CODEC_ID_H261), nullptr);  // no parser serves it
  EXPECT_EQ(parser_create(CODEC_ID_NELLYMOSER), nullptr);  // init refuses

  AVParserState *s = parser_create(CODEC_ID_QDRAW);  // second id of the toy parser
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->parser, &toy_parser);
  EXPECT_EQ(s->key_frame, -1);
  EXPECT_EQ(s->format, -1);
  EXPECT_EQ(s->pict_type, PICTURE_TYPE_I);
  EXPECT_EQ(s->fetch_pending, 1);
  EXPECT_EQ(s->dts_sync_point, INT32_MIN);
  EXPECT_EQ(s->dts_ref_dts_delta, INT32_MIN);
  EXPECT_EQ(s->pts_dts_delta, INT32_MIN);
  EXPECT_EQ(static_cast<ToyParser *>(s->priv_data)->pb.state, UINT32_MAX);
  parser_close(s);
  parser_close(nullptr);

  // The cursor starts at 0 and is moved on by parser_iterate until it returns null.
  uintptr_t cursor = 0;
  bool found = false;
  while (const AVParserDef *def = parser_iterate(&cursor)) found |= def == &toy_parser;
  EXPECT_TRUE(found);
}

TEST(ParserParse, HalvesOfAFrameGiveOneFrameWithTheFirstInputsTimestamps) {
  AVParserState *s = parser_create(CODEC_ID_TARGA);
  ASSERT_NE(s, nullptr);
  Feeder f(s);
  std::vector<uint8_t> a = frame('K', 40), b = frame('P', 30), c = frame('P', 20);
  // Frame a has 45 bytes: 20 go into the first input, and the other 25 share the second input with
  // all of b.
  std::vector<uint8_t> first(a.begin(), a.begin() + 20), second(a.begin() + 20, a.end());
  second.insert(second.end(), b.begin(), b.end());

  f.feed(first, 100, 90, 1000);
  EXPECT_TRUE(f.frames.empty());
  EXPECT_EQ(s->input_pos, 1000 + 20);  // all bytes consumed
  f.feed(second, 200, 190, 1020);
  // Only a is complete: the end of b stays unknown until the marker of c arrives.
  ASSERT_EQ(f.frames.size(), 1u);
  EXPECT_EQ(f.frames[0].data, a);
  EXPECT_EQ(f.frames[0].pts, 100);
  EXPECT_EQ(f.frames[0].dts, 90);
  EXPECT_EQ(f.frames[0].pos, 1000);
  EXPECT_EQ(f.frames[0].key, 1);
  EXPECT_EQ(s->frame_pos, 1000);
  // 1000 + 45 = 1045, where b starts. That lies in the second input, which began at 1020, so b
  // gets the timestamps 200 and 190.
  EXPECT_EQ(s->next_frame_pos, 1000 + static_cast<int64_t>(a.size()));

  f.feed(c, 300, 290, 1020 + static_cast<int64_t>(second.size()));
  f.finish();
  ASSERT_EQ(f.frames.size(), 3u);
  EXPECT_EQ(f.frames[1].data, b);  // started in the second input
  EXPECT_EQ(f.frames[1].pts, 200);
  EXPECT_EQ(f.frames[1].key, 0);
  EXPECT_EQ(f.frames[2].data, c);  // the held bytes at the end of the stream
  EXPECT_EQ(f.frames[2].pts, 300);
  parser_close(s);
}

TEST(ParserParse, ResentRemainderKeepsItsDescriptor) {
  AVParserState *s = parser_create(CODEC_ID_TARGA);
  ASSERT_NE(s, nullptr);
  std::vector<uint8_t> input = frame('K', 10);
  std::vector<uint8_t> b = frame('P', 10);
  input.insert(input.end(), b.begin(), b.end());
  input.insert(input.end(), b.begin(), b.end());
  input.resize(input.size() + PACKET_PADDING, 0);
  // Three frames of 15 bytes each, 45 in all, in one input.
  const int size = static_cast<int>(input.size()) - PACKET_PADDING;

  const uint8_t *out = nullptr;
  int out_size = 0;
  // The first frame ends where the second's marker starts.
  int used = parser_parse(s, nullptr, &out, &out_size, input.data(), size, 5, 5, 0);
  ASSERT_EQ(used, 15);
  ASSERT_EQ(out_size, 15);
  EXPECT_EQ(s->ring_index, 1);
  used = parser_parse(s, nullptr, &out, &out_size, input.data() + 15, size - 15, 5, 5, 0);
  EXPECT_EQ(s->ring_index, 1);  // the same input continued: no new descriptor
  EXPECT_EQ(used, 15);
  EXPECT_EQ(out_size, 15);
  EXPECT_EQ(s->pts, AV_TS_UNSET);  // the input's timestamps went to its first frame
  // The position still moves on by the 15 bytes used, although the timestamps are not handed out
  // twice.
  EXPECT_EQ(s->frame_pos, 15);
  parser_close(s);
}

TEST(ParserParse, EndOfStreamFlushesThenGivesNothing) {
  AVParserState *s = parser_create(CODEC_ID_TARGA);
  ASSERT_NE(s, nullptr);
  std::vector<uint8_t> a = frame('K', 50);
  Feeder f(s);
  f.feed(a, 7, 7, 0);
  // Without a following marker the end of the frame is unknown, so all 55 bytes are held until the
  // empty call.
  EXPECT_TRUE(f.frames.empty());
  const uint8_t *out = nullptr;
  int out_size = 0;
  EXPECT_EQ(parser_parse(s, nullptr, &out, &out_size, nullptr, 0, AV_TS_UNSET, AV_TS_UNSET, -1), 0);
  ASSERT_EQ(out_size, static_cast<int>(a.size()));
  EXPECT_EQ(std::vector<uint8_t>(out, out + out_size), a);
  EXPECT_EQ(parser_parse(s, nullptr, &out, &out_size, nullptr, 0, AV_TS_UNSET, AV_TS_UNSET, -1), 0);
  EXPECT_EQ(out_size, 0);
  EXPECT_EQ(out, nullptr);
  parser_close(s);
}

// Inputs that cut through the marker: the frame end lies before the input
// that completes the marker, so combining re-feeds the overread bytes.
TEST(ParserParse, MarkersSplitAcrossInputs) {
  std::vector<uint8_t> stream;
  std::vector<std::vector<uint8_t>> frames;
  for (int i = 0; i < 6; i++) {
    // Sizes grow from 12 to 67 bytes, so the input borders fall on different bytes of the markers.
    frames.push_back(frame(i % 3 ? 'P' : 'K', 7 + 11 * i));
    stream.insert(stream.end(), frames.back().begin(), frames.back().end());
  }
  // With chunk 1 every marker is spread over four inputs; with 64 the first input holds two whole
  // frames and part of the third.
  for (int chunk : {1, 2, 3, 5, 64}) {
    AVParserState *s = parser_create(CODEC_ID_TARGA);
    ASSERT_NE(s, nullptr);
    Feeder f(s);
    for (size_t at = 0; at < stream.size(); at += chunk) {
      size_t n = std::min(stream.size() - at, static_cast<size_t>(chunk));
      f.feed({stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + n)},
             static_cast<int64_t>(at), AV_TS_UNSET, static_cast<int64_t>(at));
    }
    f.finish();
    ASSERT_EQ(f.frames.size(), frames.size()) << "chunk " << chunk;
    for (size_t i = 0; i < frames.size(); i++) EXPECT_EQ(f.frames[i].data, frames[i]) << "chunk " << chunk;
    parser_close(s);
  }
}

TEST(ParserParse, CompleteFramesAndFieldOrderReachTheContext) {
  AVParserState *s = parser_create(CODEC_ID_TARGA);
  ASSERT_NE(s, nullptr);
  s->flags |= PARSER_COMPLETE_FRAMES;
  AVCodecContext *avctx = codec_context_alloc(nullptr);
  ASSERT_NE(avctx, nullptr);
  avctx->kind = MEDIA_KIND_VIDEO;
  Feeder f(s, avctx);
  // Neither input holds a marker, so they can come out unchanged only because the flag bypasses
  // the search.
  std::vector<uint8_t> a = {1, 2, 3}, b = {4, 5};
  f.feed(a, 10, 10, 0);
  f.feed(b, 20, 20, 3);
  ASSERT_EQ(f.frames.size(), 2u);
  EXPECT_EQ(f.frames[0].data, a);
  EXPECT_EQ(f.frames[0].pts, 10);
  EXPECT_EQ(f.frames[1].data, b);
  EXPECT_EQ(f.frames[1].pts, 20);
  EXPECT_EQ(f.frames[1].pos, 3);
  // toy_parse sets this on the parser state alone; parser_parse has to carry it over to the
  // context.
  EXPECT_EQ(avctx->field_order, FIELD_ORDER_TT);
  codec_context_free(&avctx);
  parser_close(s);
}

TEST(ParseBuffer, FrameEndBeforeTheInputShiftsEightBytesAndCountsTheOverread) {
  ParseBuffer pb{};
  std::vector<uint8_t> held(30 + PACKET_PADDING, 0), next(10 + PACKET_PADDING, 0);
  // Distinct values make each byte's origin visible: held byte n is n, and new ones start at 0xA0.
  for (int i = 0; i < 30; i++) held[i] = static_cast<uint8_t>(i + 1);
  for (int i = 0; i < 10; i++) next[i] = static_cast<uint8_t>(0xA0 + i);

  const uint8_t *buf = held.data();
  int size = 30;
  EXPECT_EQ(parser_combine_frame(&pb, FRAME_END_UNKNOWN, &buf, &size), -1);
  EXPECT_EQ(pb.index, 30);

  buf = next.data();
  size = 10;
  // The end lies 20 bytes before the new input, so of the 30 held bytes the first 10 are the frame
  // and the last 20 belong to the next one.
  ASSERT_EQ(parser_combine_frame(&pb, -20, &buf, &size), 0);
  EXPECT_EQ(size, 10);  // the frame is the first 10 held bytes
  EXPECT_EQ(buf, pb.buffer);
  EXPECT_EQ(buf[0], 1);
  EXPECT_EQ(buf[9], 10);
  EXPECT_EQ(pb.overread, 20);
  EXPECT_EQ(pb.overread_index, 10);
  EXPECT_EQ(pb.state, 0x1B1C1D1Eu);  // held bytes 27..30
  // The 64-bit state covers the last eight held bytes, 23 to 30, so a scan can go on as if it had
  // just read them.
  EXPECT_EQ(pb.state64, 0x1718191A1B1C1D1Eull);

  // The next call starts with the 20 overread bytes.
  buf = next.data();
  size = 10;
  EXPECT_EQ(parser_combine_frame(&pb, FRAME_END_UNKNOWN, &buf, &size), -1);
  // The 20 overread bytes move to the front and the 10 new ones follow: 11 to 30, then 0xA0
  // onwards.
  EXPECT_EQ(pb.index, 30);
  EXPECT_EQ(pb.buffer[0], 11);
  EXPECT_EQ(pb.buffer[19], 30);
  EXPECT_EQ(pb.buffer[20], 0xA0);
  mem_free(pb.buffer);
}

TEST(ParseBuffer, RejectsEndsOutsideTheData) {
  ParseBuffer pb{};
  std::vector<uint8_t> in(8 + PACKET_PADDING, 1);
  const uint8_t *buf = in.data();
  int size = 8;
  EXPECT_EQ(parser_combine_frame(&pb, 9, &buf, &size), AVERR_INVAL);  // past the input
  EXPECT_EQ(parser_combine_frame(&pb, -3, &buf, &size), AVERR_INVAL);  // nothing held
  // Stores the 8 bytes, so that the next end can be tested against held data.
  EXPECT_EQ(parser_combine_frame(&pb, FRAME_END_UNKNOWN, &buf, &size), -1);
  // Both are passed by pointer and may have been changed, so they are set again before the next
  // call.
  buf = in.data();
  size = 8;
  EXPECT_EQ(parser_combine_frame(&pb, -9, &buf, &size), AVERR_INVAL);  // only 8 held
  mem_free(pb.buffer);
}

}  // namespace
