// Seeking a buffered reader: inside and outside the buffer, by reading
// forward, by stepping back half a buffer, on streams; sizes.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "format/io/ioctx.h"
#include "format/io/ioctx_internal.h"
#include "support/io_test_kit.h"
#include "util/error.h"

namespace {

using iokit::ChunkedSource;

// The 200-byte request comes back short with 100, and the next read finds nothing and latches
// eof_hit. The read count is taken after both, so the later checks show that asking for the
// position neither touches the source nor clears the latch.
TEST(IoctxSeek, TellAtTheEndChangesNothing) {
  ChunkedSource src;
  src.data = iokit::pattern(100);
  AVIOContext *s = src.open_reader(64);
  uint8_t out[200];
  ASSERT_EQ(ioctx_read(s, out, 200), 100);
  ASSERT_EQ(ioctx_read(s, out, 1), AVERR_EOF);
  const int reads = src.reads;
  EXPECT_EQ(ioctx_tell(s), 100);
  EXPECT_EQ(s->eof_hit, 1);
  EXPECT_EQ(src.reads, reads);
  iokit::free_context(&s);
}

TEST(IoctxSeek, InsideTheBufferNeedsNoProtocolSeek) {
  ChunkedSource src;
  src.data = iokit::pattern(10000);
  AVIOContext *s = src.open_reader(4096);
  ASSERT_EQ(ioctx_get_byte(s), src.data[0]);
  EXPECT_EQ(ioctx_seek(s, 3000, SEEK_SET), 3000);
  EXPECT_EQ(ioctx_get_byte(s), src.data[3000]);
  // Relative seeks count from the byte after the last one read: the get at 3000 left the position
  // at 3001, and 3001 - 2001 = 1000. The skip below works the same way, 1001 + 99 = 1100.
  EXPECT_EQ(ioctx_seek(s, -2001, SEEK_CUR), 1000);
  EXPECT_EQ(ioctx_get_byte(s), src.data[1000]);
  EXPECT_EQ(ioctx_skip(s, 99), 1100);
  EXPECT_EQ(ioctx_get_byte(s), src.data[1100]);
  EXPECT_EQ(src.seeks, 0);
  EXPECT_EQ(ioctx_state(s)->seek_count, 0);
  iokit::free_context(&s);
}

// Forward seeks are told apart by src.seeks, which must stay put when the gap is read through and
// rise by one for a real seek. The forced seek to 480000 starts at 400001, so its gap of 79999
// bytes is well over the threshold and only SEEK_FORCE keeps the count at 1.
TEST(IoctxSeek, ShortForwardSeeksReadLongOnesSeek) {
  ChunkedSource src;
  src.data = iokit::pattern(500000);
  AVIOContext *s = src.open_reader(4096);
  ASSERT_EQ(ioctx_get_byte(s), src.data[0]);
  // Within the buffered length plus the 32768-byte threshold: read forward.
  EXPECT_EQ(ioctx_seek(s, 30000, SEEK_SET), 30000);
  EXPECT_EQ(ioctx_get_byte(s), src.data[30000]);
  EXPECT_EQ(src.seeks, 0);
  // Far ahead: a real seek.
  EXPECT_EQ(ioctx_seek(s, 400000, SEEK_SET), 400000);
  EXPECT_EQ(ioctx_get_byte(s), src.data[400000]);
  EXPECT_EQ(src.seeks, 1);
  // Unless the caller forces reading.
  EXPECT_EQ(ioctx_seek(s, 480000, SEEK_SET | SEEK_FORCE), 480000);
  EXPECT_EQ(ioctx_get_byte(s), src.data[480000]);
  EXPECT_EQ(src.seeks, 1);
  // Far back: a real seek.
  EXPECT_EQ(ioctx_seek(s, 10, SEEK_SET), 10);
  EXPECT_EQ(ioctx_get_byte(s), src.data[10]);
  EXPECT_EQ(src.seeks, 2);
  // The context keeps its own count, which must agree with the two seeks the source saw: to 400000
  // and back to 10.
  EXPECT_EQ(ioctx_state(s)->seek_count, 2);
  iokit::free_context(&s);
}

TEST(IoctxSeek, ShortBackwardSeekRereadsFromHalfABufferEarlier) {
  ChunkedSource src;
  src.data = iokit::pattern(100000);
  AVIOContext *s = src.open_reader(4096);
  ASSERT_EQ(ioctx_seek(s, 50000, SEEK_SET), 50000);  // real seek, buffer starts at 50000
  ASSERT_EQ(ioctx_get_byte(s), src.data[50000]);
  const int seeks = src.seeks;
  EXPECT_EQ(ioctx_seek(s, 49000, SEEK_SET), 49000);  // less than half the buffer before it
  EXPECT_EQ(src.seeks, seeks + 1);
  // After a full 4096-byte refill the source stands at the end of the buffer, so subtracting 4096
  // gives its start. Here that is 47952 and the buffer runs up to 52048, which covers both 49000
  // and the later seek to 50001.
  EXPECT_EQ(src.pos - 4096, 50000 - 2048);  // re-read from half a buffer earlier
  EXPECT_EQ(ioctx_get_byte(s), src.data[49000]);
  // The bytes just after the old start are still buffered: no more seeks.
  EXPECT_EQ(ioctx_seek(s, 50001, SEEK_SET), 50001);
  EXPECT_EQ(ioctx_get_byte(s), src.data[50001]);
  EXPECT_EQ(src.seeks, seeks + 1);
  iokit::free_context(&s);
}

// A source that cannot seek still allows any forward target up to its end, because the bytes
// between are read and dropped. Offset 1000 has left the 64 KiB buffer by then, so going back
// gives AVERR_PIPE, and a target of 4 MiB in 3 MiB of data gives AVERR_EOF instead of a position.
TEST(IoctxSeek, StreamSeeksForwardByReadingOnly) {
  ChunkedSource src;
  src.data = iokit::pattern(3 << 20);
  src.seekable = false;
  src.chunks = {10000};
  AVIOContext *s = src.open_reader(65536);
  EXPECT_EQ(s->seekable_bits, 0);
  ASSERT_EQ(ioctx_get_byte(s), src.data[0]);
  EXPECT_EQ(ioctx_seek(s, 1 << 20, SEEK_CUR), (1 << 20) + 1);
  EXPECT_EQ(ioctx_get_byte(s), src.data[(1 << 20) + 1]);
  EXPECT_EQ(ioctx_seek(s, 1000, SEEK_SET), AVERR_PIPE);
  EXPECT_EQ(ioctx_seek(s, 4 << 20, SEEK_SET), AVERR_EOF);
  iokit::free_context(&s);
}

TEST(IoctxSeek, BadArguments) {
  ChunkedSource src;
  src.data = iokit::pattern(100);
  AVIOContext *s = src.open_reader(64);
  EXPECT_EQ(ioctx_seek(nullptr, 0, SEEK_SET), AVERR_INVAL);
  EXPECT_EQ(ioctx_seek(s, 0, SEEK_END), AVERR_INVAL);
  EXPECT_EQ(ioctx_seek(s, -1, SEEK_SET), AVERR_INVAL);
  EXPECT_EQ(ioctx_seek(s, -5, SEEK_CUR), AVERR_INVAL);
  // Moves off zero so that the next line really overflows: 10 + INT64_MAX does not fit in 64 bits.
  EXPECT_EQ(ioctx_seek(s, 10, SEEK_SET), 10);
  EXPECT_EQ(ioctx_seek(s, INT64_MAX, SEEK_CUR), AVERR_INVAL);  // would overflow
  EXPECT_EQ(ioctx_seek(s, 0, SEEK_SIZE_QUERY), 100);
  EXPECT_EQ(ioctx_size(s), 100);
  iokit::free_context(&s);
  // Set before the reader is opened again, so the new context is built on a source without
  // seeking; both ways of asking for the size then report AVERR_NOSYS.
  src.seekable = false;
  s = src.open_reader(64);
  EXPECT_EQ(ioctx_size(s), AVERR_NOSYS);
  EXPECT_EQ(ioctx_seek(s, 0, SEEK_SIZE_QUERY), AVERR_NOSYS);
  iokit::free_context(&s);
}

TEST(IoctxSeek, SeekClearsTheLatchedEnd) {
  ChunkedSource src;
  src.data = iokit::pattern(1000);
  AVIOContext *s = src.open_reader(256);
  uint8_t out[2000];
  ASSERT_EQ(ioctx_read(s, out, 2000), 1000);
  ASSERT_TRUE(ioctx_at_eof(s));
  EXPECT_EQ(ioctx_seek(s, 500, SEEK_SET), 500);
  EXPECT_FALSE(s->eof_hit);
  EXPECT_EQ(ioctx_read(s, out, 2000), 500);
  EXPECT_EQ(std::memcmp(out, src.data.data() + 500, 500), 0);
  iokit::free_context(&s);
}

// Random seeks and reads against a model, on seekable and streamed sources
// with awkward chunkings.
TEST(IoctxSeek, RandomWalkMatchesTheData) {
  for (bool seekable : {true, false}) {
    for (int32_t buffer_size : {100, 4096, 65536}) {
      ChunkedSource src;
      src.data = iokit::pattern(400000, 9);
      src.seekable = seekable;
      src.chunks = {17, 1000, 3};
      AVIOContext *s = src.open_reader(buffer_size);
      // The seed depends only on the buffer size and the seekable flag, so a failing step comes
      // back on the next run.
      std::mt19937 rng(static_cast<uint32_t>(buffer_size + seekable));
      int64_t pos = 0;
      std::vector<uint8_t> out(5000);
      // Stopping at 399000 keeps streamed targets from falling behind the position, since they are
      // capped there. It also leaves at least 1000 bytes after each target, so no read in the walk
      // meets the end with nothing to return.
      for (int step = 0; step < 300 && pos < 399000; step++) {
        int64_t target = seekable ? static_cast<int64_t>(rng() % 399000)
                                  : std::min<int64_t>(pos + rng() % 3000, 399000);
        ASSERT_EQ(ioctx_seek(s, target, SEEK_SET), target);
        const int32_t n = static_cast<int32_t>(rng() % 4000) + 1;
        // Near the end the read comes back short: from target 398999 a request for 4000 bytes
        // yields 1001.
        const int32_t expect = static_cast<int32_t>(std::min<int64_t>(n, 400000 - target));
        ASSERT_EQ(ioctx_read(s, out.data(), n), expect);
        ASSERT_EQ(std::memcmp(out.data(), src.data.data() + target, static_cast<size_t>(expect)), 0)
            << "seekable " << seekable << " buffer " << buffer_size << " step " << step;
        pos = target + expect;
        ASSERT_EQ(ioctx_tell(s), pos);
      }
      iokit::free_context(&s);
    }
  }
}

}  // namespace
