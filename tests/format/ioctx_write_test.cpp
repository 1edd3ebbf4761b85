// Buffered writing: writers round-trip through the readers, flushing keeps
// the position, markers reach a typed writer in order, errors latch, and
// the memory, packet, counting and sparse (beyond 4 GiB) writers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "format/io/ioctx.h"
#include "format/io/ioctx_internal.h"
#include "support/io_test_kit.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"

namespace {

using iokit::RecordingSink;

// Writes one of each kind of field in the order read_everything expects, so a change here needs
// the same change there. The string calls return the bytes they wrote, terminator included:
// "hello" gives 6, and a null string gives 1 for its terminator alone.
void write_everything(AVIOContext *s, const std::vector<uint8_t> &bulk) {
  ioctx_put_le16(s, 0xA1B2);
  ioctx_put_le24(s, 0xC3D4E5);
  ioctx_put_le32(s, 0xF6071829u);
  ioctx_put_le64(s, 0x0123456789ABCDEFull);
  ioctx_put_be16(s, 0xA1B2);
  ioctx_put_be24(s, 0xC3D4E5);
  ioctx_put_be32(s, 0xF6071829u);
  ioctx_put_be64(s, 0xFEDCBA9876543210ull);
  ioctx_put_byte(s, 0x5A);
  EXPECT_EQ(ioctx_put_str(s, "hello"), 6);
  EXPECT_EQ(ioctx_put_str(s, nullptr), 1);
  // The count is in UTF-16 bytes: 2 for the A, 2 for the two-byte character, 4 for the surrogate
  // pair and 2 for the terminator, 10 in all.
  EXPECT_EQ(ioctx_put_str16le(s, "A\xC3\xA9\xF0\x9F\x98\x80"), 10);
  EXPECT_EQ(ioctx_put_str16be(s, "B\xE2\x82\xAC"), 6);
  EXPECT_EQ(ioctx_printf(s, "%s=%05d\n", "key", 42), 10);
  // The null pointer ends the list. The strings go out back to back without separators or
  // terminators, so the empty one leaves no trace and the reader finds just "abcd".
  static const char *const list[] = {"ab", "", "cd", nullptr};
  ioctx_put_str_list(s, list);
  ioctx_fill(s, 0xEE, 3000);
  ioctx_write(s, bulk.data(), static_cast<int32_t>(bulk.size()));
}

// Takes the fields back in writing order. The string readers return the bytes consumed from the
// input, not the length of the text: the first UTF-16 string uses 10 bytes of input but becomes 7
// bytes of UTF-8.
void read_everything(AVIOContext *s, const std::vector<uint8_t> &bulk) {
  EXPECT_EQ(ioctx_get_le16(s), 0xA1B2u);
  EXPECT_EQ(ioctx_get_le24(s), 0xC3D4E5u);
  EXPECT_EQ(ioctx_get_le32(s), 0xF6071829u);
  EXPECT_EQ(ioctx_get_le64(s), 0x0123456789ABCDEFull);
  EXPECT_EQ(ioctx_get_be16(s), 0xA1B2u);
  EXPECT_EQ(ioctx_get_be24(s), 0xC3D4E5u);
  EXPECT_EQ(ioctx_get_be32(s), 0xF6071829u);
  EXPECT_EQ(ioctx_get_be64(s), 0xFEDCBA9876543210ull);
  EXPECT_EQ(ioctx_get_byte(s), 0x5A);
  char text[64];
  EXPECT_EQ(ioctx_get_str(s, 64, text, sizeof text), 6);
  EXPECT_STREQ(text, "hello");
  EXPECT_EQ(ioctx_get_str(s, 64, text, sizeof text), 1);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(ioctx_get_str16le(s, 64, text, sizeof text), 10);
  EXPECT_STREQ(text, "A\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(ioctx_get_str16be(s, 64, text, sizeof text), 6);
  EXPECT_STREQ(text, "B\xE2\x82\xAC");
  EXPECT_EQ(ioctx_get_line(s, text, sizeof text), 10);
  EXPECT_STREQ(text, "key=00042\n");
  uint8_t four[4];
  ASSERT_EQ(ioctx_read(s, four, 4), 4);
  EXPECT_EQ(std::memcmp(four, "abcd", 4), 0);
  for (int i = 0; i < 3000; i++) ASSERT_EQ(ioctx_get_byte(s), 0xEE);
  std::vector<uint8_t> got(bulk.size());
  ASSERT_EQ(ioctx_read(s, got.data(), static_cast<int32_t>(got.size())), static_cast<int32_t>(got.size()));
  EXPECT_EQ(got, bulk);
  // Past the end a byte read gives 0, which could equally be data, so the end-of-file check after
  // it is what tells the two apart.
  EXPECT_EQ(ioctx_get_byte(s), 0);
  EXPECT_TRUE(ioctx_at_eof(s));
}

TEST(IoctxWrite, WritersRoundTripThroughReaders) {
  const std::vector<uint8_t> bulk = iokit::pattern(100000, 5);
  // Size 1 is smaller than any multi-byte field and 7 makes fields straddle write-outs, while
  // 32768 holds all the small fields at once. The bulk of 100000 bytes is larger than each of
  // them.
  for (int32_t buffer_size : {1, 7, 512, 32768}) {
    RecordingSink sink;
    AVIOContext *w = sink.open_writer(buffer_size);
    write_everything(w, bulk);
    // Taken before the flush, so the position has to include bytes still in the buffer; after the
    // flush the sink must hold exactly that many.
    const int64_t total = ioctx_tell(w);
    ioctx_flush(w);
    EXPECT_EQ(static_cast<int64_t>(sink.data.size()), total);
    EXPECT_EQ(w->bytes_written_total, total);
    EXPECT_EQ(w->io_error, 0);
    iokit::free_context(&w);

    iokit::ChunkedSource src;
    src.data = sink.data;
    src.chunks = {3, 1000};
    AVIOContext *r = src.open_reader(buffer_size);
    read_everything(r, bulk);
    iokit::free_context(&r);
  }
}

// All 100 bytes are still buffered when the cursor goes back to 10. The flush has to send
// everything up to the furthest byte written, not just up to the cursor at 14, and then leave the
// position at 14 so that the next byte lands there and not at 100.
TEST(IoctxWrite, FlushAfterBackwardSeekKeepsThePosition) {
  RecordingSink sink;
  AVIOContext *w = sink.open_writer(4096);
  const std::vector<uint8_t> bytes = iokit::pattern(100);
  ioctx_write(w, bytes.data(), 100);
  ASSERT_EQ(ioctx_seek(w, 10, SEEK_SET), 10);
  ioctx_write(w, reinterpret_cast<const uint8_t *>("WXYZ"), 4);
  ioctx_flush(w);
  ASSERT_EQ(sink.data.size(), 100u);
  std::vector<uint8_t> expect = bytes;
  std::memcpy(expect.data() + 10, "WXYZ", 4);
  EXPECT_EQ(sink.data, expect);
  EXPECT_EQ(ioctx_tell(w), 14);
  ioctx_put_byte(w, '!');
  ioctx_flush(w);
  EXPECT_EQ(sink.data[14], '!');
  EXPECT_EQ(sink.data.size(), 100u);
  iokit::free_context(&w);
}

// With 16 bytes of buffer the start of the data has already gone to the sink, so going back to 0
// must overwrite it there. The big-endian 104 is stored as 0, 0, 0, 104, which is why the check
// looks at byte 3. The seek to 104 returns to the end, and one more byte makes 105.
TEST(IoctxWrite, SeekBeyondTheBufferPatchesTheResource) {
  RecordingSink sink;
  AVIOContext *w = sink.open_writer(16);
  ioctx_put_be32(w, 0);  // size placeholder
  ioctx_fill(w, 'x', 100);
  ASSERT_EQ(ioctx_seek(w, 0, SEEK_SET), 0);
  ioctx_put_be32(w, 104);
  ASSERT_EQ(ioctx_seek(w, 104, SEEK_SET), 104);
  ioctx_put_byte(w, 'e');
  ioctx_flush(w);
  ASSERT_EQ(sink.data.size(), 105u);
  EXPECT_EQ(sink.data[3], 104);
  EXPECT_EQ(sink.data[104], 'e');
  EXPECT_EQ(ioctx_size(w), 105);
  iokit::free_context(&w);
}

// Each change of type closes the run before it, and the run goes out as one write carrying the
// type and time of the marker that opened it. The boundary run therefore keeps time 200 and holds
// 5 + 3 = 8 bytes. The positions are running totals: 0, 10, 10 + 20 = 30 and 30 + 8 = 38.
TEST(IoctxWrite, MarkersReachATypedWriterInOrder) {
  RecordingSink sink;
  AVIOContext *w = sink.open_writer(4096, true);
  ioctx_write_marker(w, AV_TS_UNSET, MARK_HEADER);
  ioctx_fill(w, 'h', 10);
  ioctx_write_marker(w, 100, MARK_SYNC);
  ioctx_fill(w, 's', 20);
  ioctx_write_marker(w, 200, MARK_BOUNDARY);
  ioctx_fill(w, 'b', 5);
  ioctx_write_marker(w, 300, MARK_UNKNOWN);  // ignored: the data is not header or trailer
  ioctx_fill(w, 'b', 3);
  ioctx_write_marker(w, 400, MARK_TRAILER);
  ioctx_write_marker(w, 500, MARK_TRAILER);  // the same type again: ignored
  ioctx_fill(w, 't', 4);
  ioctx_flush(w);
  ASSERT_EQ(sink.writes.size(), 4u);
  const struct {
    DataMarkerType type;
    int64_t time;
    size_t size;
    int64_t pos;
  } expect[] = {{MARK_HEADER, AV_TS_UNSET, 10, 0},
                {MARK_SYNC, 100, 20, 10},
                {MARK_BOUNDARY, 200, 8, 30},
                {MARK_TRAILER, 400, 4, 38}};
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(sink.writes[i].type, expect[i].type) << i;
    EXPECT_EQ(sink.writes[i].time, expect[i].time) << i;
    EXPECT_EQ(sink.writes[i].bytes.size(), expect[i].size) << i;
    EXPECT_EQ(sink.writes[i].pos, expect[i].pos) << i;
  }
  iokit::free_context(&w);
}

// A flush marker acts only once min_packet bytes are waiting: with 4 buffered nothing happens, and
// with 8, exactly the minimum, the header goes out. Since the flush does not change the type, the
// sequence at the end shows one header followed by the unknown data.
TEST(IoctxWrite, MarkerRulesForBoundariesAndFlushPoints) {
  RecordingSink sink;
  AVIOContext *w = sink.open_writer(4096, true);
  w->ignore_boundary = 1;
  w->min_packet = 8;
  ioctx_write_marker(w, 1, MARK_HEADER);
  ioctx_fill(w, 'h', 4);
  ioctx_write_marker(w, 2, MARK_FLUSH);  // fewer than min_packet buffered: nothing
  EXPECT_TRUE(sink.writes.empty());
  ioctx_fill(w, 'h', 4);
  ioctx_write_marker(w, 3, MARK_FLUSH);  // now a flush, without changing the type
  ASSERT_EQ(sink.writes.size(), 1u);
  EXPECT_EQ(sink.writes[0].type, MARK_HEADER);
  ioctx_write_marker(w, 4, MARK_BOUNDARY);  // taken as unknown: ends the header
  ioctx_fill(w, 'd', 4);
  ioctx_flush(w);
  EXPECT_EQ(sink.marker_sequence(), (std::vector<DataMarkerType>{MARK_HEADER, MARK_UNKNOWN}));
  iokit::free_context(&w);

  // An untyped writer ignores markers except flush points.
  RecordingSink plain;
  w = plain.open_writer(4096);
  ioctx_fill(w, 'x', 4);
  ioctx_write_marker(w, 5, MARK_HEADER);
  EXPECT_TRUE(plain.writes.empty());
  ioctx_write_marker(w, 5, MARK_FLUSH);
  EXPECT_EQ(plain.writes.size(), 1u);
  iokit::free_context(&w);
}

// The 250 bytes leave in write-outs of 100, 100 and 50. The second would reach past 150 and fails,
// so the sink and bytes_written_total stay at 100, while the position and the write-out count go
// on as if all had been stored. A caller therefore has to look at io_error and cannot rely on the
// position.
TEST(IoctxWrite, WriteErrorsLatchButPositionsAdvance) {
  RecordingSink sink;
  sink.fail_at = 150;
  AVIOContext *w = sink.open_writer(100);
  ioctx_fill(w, 'a', 250);
  ioctx_flush(w);
  EXPECT_EQ(w->io_error, AVERR_IO);
  EXPECT_EQ(sink.data.size(), 100u);
  EXPECT_EQ(ioctx_tell(w), 250);
  EXPECT_EQ(ioctx_state(w)->writeout_count, 3);
  EXPECT_EQ(w->bytes_written_total, 100);
  iokit::free_context(&w);
}

// A full disk or a file-size limit: the header can still be patched inside
// what the resource holds, nothing past it is written, the error stays.
TEST(IoctxWrite, AfterAWriteErrorOnlyWhatTheResourceHoldsIsRewritten) {
  RecordingSink sink;
  sink.fail_at = 150;
  AVIOContext *w = sink.open_writer(100);
  // No write has failed yet, so there is no kept size to report; -1 stands for that here and for
  // the stream below.
  EXPECT_EQ(ioctx_kept_size(w), -1);
  ioctx_fill(w, 'a', 250);
  ioctx_flush(w);
  EXPECT_EQ(ioctx_kept_size(w), 100);
  // Offsets 4 to 7 lie within the 100 kept bytes, so this patch goes through even though the error
  // is latched. The write at 98 would end at 102 and is dropped whole, leaving byte 98 as it was.
  ASSERT_EQ(ioctx_seek(w, 4, SEEK_SET), 4);
  ioctx_put_le32(w, 0x64636261u);  // "abcd"
  ASSERT_EQ(ioctx_seek(w, 98, SEEK_SET), 98);
  ioctx_put_le32(w, 0x5A5A5A5Au);  // reaches past the kept end: skipped
  // Data written at 250 lies wholly past the kept end and never reaches the sink, yet the position
  // still moves on to 260.
  ASSERT_EQ(ioctx_seek(w, 250, SEEK_SET), 250);
  ioctx_fill(w, 'b', 10);
  ioctx_flush(w);
  ASSERT_EQ(sink.data.size(), 100u);
  EXPECT_EQ(std::string(sink.data.begin(), sink.data.begin() + 10), "aaaaabcdaa");
  EXPECT_EQ(sink.data[98], 'a');
  EXPECT_EQ(w->io_error, AVERR_IO);
  EXPECT_EQ(ioctx_tell(w), 260);
  iokit::free_context(&w);

  RecordingSink stream;  // no size to ask: nothing more is written
  stream.seekable = false;
  stream.fail_at = 150;
  w = stream.open_writer(100);
  ioctx_fill(w, 'a', 250);
  ioctx_flush(w);
  EXPECT_EQ(ioctx_kept_size(w), -1);
  iokit::free_context(&w);
}

TEST(IoctxWrite, DirectModeBypassesTheBufferInPacketSizedPieces) {
  RecordingSink sink;
  AVIOContext *w = sink.open_writer(64);
  w->direct_mode = 1;
  w->max_packet = 1000;
  // One byte is left in the buffer on purpose: it must go out ahead of the large write, or the
  // output would be out of order.
  ioctx_put_byte(w, 1);
  const std::vector<uint8_t> big = iokit::pattern(2500);
  ioctx_write(w, big.data(), 2500);
  ASSERT_EQ(sink.writes.size(), 4u);  // the byte flushed first, then 1000 + 1000 + 500
  EXPECT_EQ(sink.writes[0].bytes.size(), 1u);
  EXPECT_EQ(sink.writes[3].bytes.size(), 500u);
  EXPECT_EQ(ioctx_tell(w), 2501);
  iokit::free_context(&w);
}

TEST(IoctxWrite, Utf16EdgeCases) {
  RecordingSink sink;
  AVIOContext *w = sink.open_writer(64);
  // An empty string still writes its terminator, which is two bytes in UTF-16.
  EXPECT_EQ(ioctx_put_str16le(w, ""), 2);
  ioctx_flush(w);
  EXPECT_EQ(sink.data, (std::vector<uint8_t>{0, 0}));
  iokit::free_context(&w);

  // Pairs malformed UTF-8 with the UTF-16LE bytes expected from it. The call returns AVERR_INVAL,
  // but the good characters around the damage and the terminator are written all the same, so the
  // output stays a complete string.
  struct Case {
    const char *text;
    std::vector<uint8_t> le;
  };
  // The first literal is split in two because a hex escape takes in every hex digit that follows,
  // and b is one.
  const Case bad[] = {
      {"a\xFF" "b", {'a', 0, 'b', 0, 0, 0}},  // invalid lead byte skipped
      {"a\x80", {'a', 0, 0, 0}},              // stray continuation byte
      {"a\xC3", {'a', 0, 0, 0}},              // sequence cut by the end
      {"\xE2\x82zq", {'q', 0, 0, 0}},         // the offending byte is dropped, then it resumes
  };
  for (const Case &c : bad) {
    RecordingSink out;
    w = out.open_writer(64);
    // Created anew for each case, so a message logged for an earlier string cannot satisfy the
    // check for this one.
    LogCapture log{LOG_TRACE};
    EXPECT_EQ(ioctx_put_str16le(w, c.text), AVERR_INVAL);
    EXPECT_TRUE(log.has("Invalid UTF8 sequence in ioctx_put_str16le\n", LOG_ERROR));
    ioctx_flush(w);
    EXPECT_EQ(out.data, c.le) << c.text;
    iokit::free_context(&w);
  }
  RecordingSink be;
  w = be.open_writer(64);
  EXPECT_EQ(ioctx_put_str16be(w, "\xF0\x9F\x98\x80"), 6);
  ioctx_flush(w);
  // U+1F600 less 0x10000 is 0xF600. Its upper ten bits, 0x3D, added to 0xD800 give D83D, and its
  // lower ten, 0x200, added to 0xDC00 give DE00. With the terminator that makes the 6 bytes
  // returned.
  EXPECT_EQ(be.data, (std::vector<uint8_t>{0xD8, 0x3D, 0xDE, 0x00, 0, 0}));
  iokit::free_context(&w);
}

// The 30 bytes written first are still in the buffer when the checksum starts and must stay out of
// it. The body goes in pieces of 17, the last one of 10, which do not line up with the 100-byte
// buffer, so the sum is carried across flushes that fall inside a piece. It has to equal one pass
// over the whole body from the same starting value.
TEST(IoctxWrite, ChecksumCoversTheBytesWrittenAcrossFlushes) {
  RecordingSink sink;
  AVIOContext *w = sink.open_writer(100);
  ioctx_fill(w, 'p', 30);
  ioctx_start_checksum(w, ioctx_crc_04c11db7, 0xFFFFFFFFu);
  const std::vector<uint8_t> body = iokit::pattern(1234);
  for (size_t i = 0; i < body.size(); i += 17)
    ioctx_write(w, body.data() + i, static_cast<int32_t>(std::min<size_t>(17, body.size() - i)));
  const uint32_t sum = ioctx_end_checksum(w);
  EXPECT_EQ(sum, ioctx_crc_04c11db7(0xFFFFFFFFu, body.data(), 1234));
  iokit::free_context(&w);
}

// Peeking leaves the writer open and lends a pointer into it. Closing sets the context to null and
// hands over the data, which the caller releases with mem_free. The 64 zero bytes after the
// content, at 10 to 73 here, are not part of the returned size.
TEST(IoctxMembuf, CollectsEverythingWithPadding) {
  AVIOContext *m = nullptr;
  ASSERT_EQ(ioctx_open_membuf(&m), 0);
  ioctx_write(m, reinterpret_cast<const uint8_t *>("0123456789"), 10);
  uint8_t *peek = nullptr;
  EXPECT_EQ(ioctx_get_membuf(m, &peek), 10);  // still in the inline buffer
  EXPECT_EQ(std::memcmp(peek, "0123456789", 10), 0);
  uint8_t *data = nullptr;
  EXPECT_EQ(ioctx_close_membuf(&m, &data), 10);
  EXPECT_EQ(m, nullptr);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::memcmp(data, "0123456789", 10), 0);
  for (int i = 10; i < 74; i++) EXPECT_EQ(data[i], 0) << i;
  mem_free(data);
}

// A seek past the end is allowed before anything has been written. The gap then counts towards the
// size, 100000 + 4 = 100004, and must read as zeros.
TEST(IoctxMembuf, FirstWriteAfterAForwardSeekZeroFillsTheGap) {
  AVIOContext *m = nullptr;
  ASSERT_EQ(ioctx_open_membuf(&m), 0);
  ASSERT_EQ(ioctx_seek(m, 100000, SEEK_SET), 100000);
  ioctx_write(m, reinterpret_cast<const uint8_t *>("tail"), 4);
  uint8_t *data = nullptr;
  ASSERT_EQ(ioctx_close_membuf(&m, &data), 100004);
  for (int i = 0; i < 100000; i++) ASSERT_EQ(data[i], 0) << i;
  EXPECT_EQ(std::memcmp(data + 100000, "tail", 4), 0);
  mem_free(data);
}

// At closing the cursor stands at 4, just after the patched length, but the size must come from
// the furthest byte written: 4 + 5000 = 5004. In big-endian order 5000 is 00 00 13 88, so its low
// byte is at index 3.
TEST(IoctxMembuf, PatchingBackwardsKeepsTheEndAndThePadding) {
  AVIOContext *m = nullptr;
  ASSERT_EQ(ioctx_open_membuf(&m), 0);
  const std::vector<uint8_t> body = iokit::pattern(5000);
  ioctx_put_be32(m, 0);
  ioctx_write(m, body.data(), 5000);
  ASSERT_EQ(ioctx_seek(m, 0, SEEK_SET), 0);
  ioctx_put_be32(m, 5000);
  uint8_t *data = nullptr;
  ASSERT_EQ(ioctx_close_membuf(&m, &data), 5004);  // the padding did not land at the cursor
  EXPECT_EQ(data[3], 5000 & 0xFF);
  EXPECT_EQ(std::memcmp(data + 4, body.data(), 5000), 0);
  for (int i = 5004; i < 5068; i++) ASSERT_EQ(data[i], 0);
  mem_free(data);
}

// After the reset both size and position start again from zero, so 2 is reported and not 3002. The
// data pointers obtained here are only lent: freeing the context is the one release.
TEST(IoctxMembuf, ResetStartsOver) {
  AVIOContext *m = nullptr;
  ASSERT_EQ(ioctx_open_membuf(&m), 0);
  ioctx_fill(m, 'a', 3000);
  uint8_t *data = nullptr;
  EXPECT_EQ(ioctx_get_membuf(m, &data), 3000);
  ioctx_reset_membuf(m);
  ioctx_write(m, reinterpret_cast<const uint8_t *>("xy"), 2);
  EXPECT_EQ(ioctx_get_membuf(m, &data), 2);
  EXPECT_EQ(std::memcmp(data, "xy", 2), 0);
  EXPECT_EQ(ioctx_tell(m), 2);
  ioctx_free_membuf(&m);
  EXPECT_EQ(m, nullptr);
}

// A packet size of zero is refused. With a limit of 4 the six bytes split into 4 and 2, each
// behind a 4-byte big-endian length, so the result is 4 + 4 + 4 + 2 = 14 bytes.
TEST(IoctxMembuf, PacketWriterFramesEachWriteOut) {
  AVIOContext *m = nullptr;
  EXPECT_EQ(ioctx_open_packet_membuf(&m, 0), AVERR_INVAL);
  ASSERT_EQ(ioctx_open_packet_membuf(&m, 4), 0);
  EXPECT_EQ(m->max_packet, 4);
  ioctx_write(m, reinterpret_cast<const uint8_t *>("abcdef"), 6);
  uint8_t *data = nullptr;
  const int32_t size = ioctx_close_membuf(&m, &data);
  ASSERT_EQ(size, 14);
  const uint8_t expect[] = {0, 0, 0, 4, 'a', 'b', 'c', 'd', 0, 0, 0, 2, 'e', 'f'};
  EXPECT_EQ(std::memcmp(data, expect, sizeof expect), 0);
  mem_free(data);
}

// Hands back no data, just the total: 5000 filled bytes and one 8-byte field make 5008.
TEST(IoctxMembuf, CountingWriterOnlyMeasures) {
  AVIOContext *c = nullptr;
  ASSERT_EQ(ioctx_open_counting_buf(&c), 0);
  ioctx_fill(c, 1, 5000);
  ioctx_put_be64(c, 1);
  EXPECT_EQ(ioctx_close_counting_buf(&c), 5008);
  EXPECT_EQ(c, nullptr);
}

// Positions and sizes past 4 GiB must survive the 32-bit board's 32-bit
// size_t and long.
TEST(IoctxSparse, PositionsAndSizesBeyondFourGiB) {
  constexpr int64_t kFour = INT64_C(1) << 32;
  iokit::SparseSink sink;
  AVIOContext *w = sink.open_writer(32768);
  ioctx_write(w, reinterpret_cast<const uint8_t *>("HEAD"), 4);
  ioctx_put_le64(w, 0);  // 64-bit size placeholder
  ASSERT_EQ(ioctx_seek(w, kFour - 1000, SEEK_SET), kFour - 1000);
  ioctx_fill(w, 0x77, 3000);  // crosses the 4 GiB line
  EXPECT_EQ(ioctx_tell(w), kFour + 2000);
  // This is 5 GiB, which in 32 bits would wrap to 1 GiB. The data between the two writes is never
  // written.
  ASSERT_EQ(ioctx_seek(w, kFour * 5 / 4, SEEK_SET), kFour * 5 / 4);
  ioctx_write(w, reinterpret_cast<const uint8_t *>("END"), 3);
  // Has to be taken before the seek back to the header, because it is the value stored there.
  const int64_t end = ioctx_tell(w);
  EXPECT_EQ(end, kFour * 5 / 4 + 3);
  ASSERT_EQ(ioctx_seek(w, 4, SEEK_SET), 4);
  ioctx_put_le64(w, static_cast<uint64_t>(end));
  ioctx_flush(w);
  // The cursor is at 12 after the patch, so the size has to come from the resource and not from
  // the position.
  EXPECT_EQ(ioctx_size(w), end);
  EXPECT_EQ(sink.size, end);

  const std::vector<uint8_t> head = sink.read(0, 12);
  uint64_t stored = 0;
  // Puts the little-endian field together by hand, independently of the reader code. The cast
  // comes before the shift because the upper bytes move by up to 56 bits.
  for (int i = 0; i < 8; i++) stored |= static_cast<uint64_t>(head[4 + static_cast<size_t>(i)]) << (8 * i);
  EXPECT_EQ(stored, static_cast<uint64_t>(end));
  // The window is one byte wider than the fill on each side: index 0 is the gap before it, 1 to
  // 3000 are the filled bytes on both sides of 4 GiB, and 3001 is the gap after it.
  const std::vector<uint8_t> cross = sink.read(kFour - 1001, 3002);
  EXPECT_EQ(cross.front(), 0);
  EXPECT_EQ(cross[1], 0x77);
  EXPECT_EQ(cross[3000], 0x77);
  EXPECT_EQ(cross.back(), 0);
  const std::vector<uint8_t> tail = sink.read(end - 3, 3);
  EXPECT_EQ(std::string(tail.begin(), tail.end()), "END");
  iokit::free_context(&w);
}

}  // namespace
