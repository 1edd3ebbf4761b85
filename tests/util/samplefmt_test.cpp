/*
 * Checks the sample format helpers, from name, width and layout lookups to sizing, allocating,
 * copying and silencing sample buffers. The lookups are driven by a table that mirrors the enum,
 * and the buffer tests by small cases with sizes worked out by hand. Packed formats keep all
 * channels interleaved in one plane, planar ones use a plane per channel, and nearly every
 * expected number follows from that difference.
 */
#include "util/samplefmt.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

#include "util/error.h"
#include "util/mem.h"

namespace {

// One expected row per format; partner is the same sample type in the other layout, so s16 and
// s16p name each other.
struct FmtRow {
  AVSampleFmt fmt;
  const char *name;
  int bytes;
  int planar;
  AVSampleFmt partner;
};

const FmtRow kFmts[] = {
    {SAMPLEFMT_U8, "u8", 1, 0, SAMPLEFMT_U8P},      {SAMPLEFMT_S16, "s16", 2, 0, SAMPLEFMT_S16P},
    {SAMPLEFMT_S32, "s32", 4, 0, SAMPLEFMT_S32P},   {SAMPLEFMT_FLT, "flt", 4, 0, SAMPLEFMT_FLTP},
    {SAMPLEFMT_DBL, "dbl", 8, 0, SAMPLEFMT_DBLP},   {SAMPLEFMT_U8P, "u8p", 1, 1, SAMPLEFMT_U8},
    {SAMPLEFMT_S16P, "s16p", 2, 1, SAMPLEFMT_S16},  {SAMPLEFMT_S32P, "s32p", 4, 1, SAMPLEFMT_S32},
    {SAMPLEFMT_FLTP, "fltp", 4, 1, SAMPLEFMT_FLT},  {SAMPLEFMT_DBLP, "dblp", 8, 1, SAMPLEFMT_DBL},
    {SAMPLEFMT_S64, "s64", 8, 0, SAMPLEFMT_S64P},   {SAMPLEFMT_S64P, "s64p", 8, 1, SAMPLEFMT_S64},
};

TEST(SampleFmt, TableOfEveryFormat) {
  // A format added to the enum without a row here stops the test at once.
  ASSERT_EQ(std::size(kFmts), static_cast<size_t>(SAMPLEFMT_COUNT));
  for (const FmtRow &r : kFmts) {
    SCOPED_TRACE(r.name);
    // Rows must stand in enum order, since the index has to equal the value. The loop binds by
    // reference because this subtraction needs the address inside kFmts, not that of a copy.
    EXPECT_EQ(static_cast<int>(r.fmt), &r - kFmts);
    EXPECT_STREQ(sample_fmt_name(r.fmt), r.name);
    EXPECT_EQ(sample_fmt_from_name(r.name), r.fmt);
    EXPECT_EQ(sample_fmt_bytes(r.fmt), r.bytes);
    EXPECT_EQ(sample_fmt_is_planar(r.fmt), r.planar);
    EXPECT_EQ(sample_fmt_partner(r.fmt, r.planar), r.fmt);
    // Asking for the layout a format already has returns it unchanged, and asking for the other
    // one returns the partner: u8 with 0 stays u8, with 1 becomes u8p.
    EXPECT_EQ(sample_fmt_partner(r.fmt, !r.planar), r.partner);
    EXPECT_EQ(sample_fmt_packed(r.fmt), r.planar ? r.partner : r.fmt);
    EXPECT_EQ(sample_fmt_planar(r.fmt), r.planar ? r.fmt : r.partner);
  }
}

TEST(SampleFmt, InvalidValuesAreTolerated) {
  // The table has 12 rows with values 0 to 11, so 12 is the first value past the end.
  for (int v : {-1, -2, 12, 100, INT_MIN, INT_MAX}) {
    const auto fmt = static_cast<AVSampleFmt>(v);
    EXPECT_EQ(sample_fmt_name(fmt), nullptr);
    EXPECT_EQ(sample_fmt_bytes(fmt), 0);
    EXPECT_EQ(sample_fmt_is_planar(fmt), 0);
    EXPECT_EQ(sample_fmt_partner(fmt, 1), SAMPLEFMT_NONE);
    EXPECT_EQ(sample_fmt_packed(fmt), SAMPLEFMT_NONE);
    EXPECT_EQ(sample_fmt_planar(fmt), SAMPLEFMT_NONE);
  }
  // Name matching is exact: a different case or a trailing space is enough to miss.
  for (const char *text : {"S16", "s16 ", "", "none", "s8"}) EXPECT_EQ(sample_fmt_from_name(text), SAMPLEFMT_NONE);
  EXPECT_EQ(sample_fmt_from_name(nullptr), SAMPLEFMT_NONE);
}

TEST(SampleFmt, ListingLines) {
  char buf[32];
  EXPECT_STREQ(sample_fmt_text(buf, sizeof buf, SAMPLEFMT_NONE), "name   depth");
  EXPECT_STREQ(sample_fmt_text(buf, sizeof buf, SAMPLEFMT_U8), "u8        8 ");
  EXPECT_STREQ(sample_fmt_text(buf, sizeof buf, SAMPLEFMT_S64P), "s64p     64 ");
  // Five bytes hold "fltp" and the terminator, so the padding and depth are cut off.
  EXPECT_STREQ(sample_fmt_text(buf, 5, SAMPLEFMT_FLTP), "fltp");
  std::strcpy(buf, "keep");
  // An out-of-range format returns the buffer with its old text intact, unlike SAMPLEFMT_NONE,
  // which yields the heading.
  EXPECT_EQ(sample_fmt_text(buf, sizeof buf, static_cast<AVSampleFmt>(12)), buf);
  EXPECT_STREQ(buf, "keep");
}

struct SizeCase {
  int channels, samples;
  AVSampleFmt fmt;
  int align;
  int size;      // or the error
  int linesize;  // checked when size >= 0
};

TEST(SamplesBufferSize, Table) {
  // Align 0 rounds the sample count up to a multiple of 32, so one s16 sample takes 32 * 2 = 64
  // bytes, and INT_MAX - 30 samples would round past INT_MAX. A nonzero align pads the line in
  // bytes: packed s16 with 2 channels of 5 samples needs 20 bytes, padded to 32, while s16p with 3
  // channels pads each 10-byte line to 16, giving 48.
  const SizeCase cases[] = {
      {1, 1, SAMPLEFMT_S16, 0, 64, 64},  // one sample padded to 32
      {1, 1, SAMPLEFMT_S16, 1, 2, 2},
      {6, 1024, SAMPLEFMT_FLTP, 32, 24576, 4096},
      {2, 3, SAMPLEFMT_S16, 1, 12, 12},
      {2, 5, SAMPLEFMT_S16, 16, 32, 32},       // packed: one line for all channels
      {3, 5, SAMPLEFMT_S16P, 16, 48, 16},      // planar: each line aligned
      {2, 33, SAMPLEFMT_U8P, 0, 128, 64},      // 33 samples pad to 64
      {0, 1, SAMPLEFMT_S16, 1, AVERR_INVAL, 0},
      {1, 0, SAMPLEFMT_S16, 1, AVERR_INVAL, 0},
      {1, -5, SAMPLEFMT_S16, 1, AVERR_INVAL, 0},
      {1, 1, SAMPLEFMT_NONE, 1, AVERR_INVAL, 0},
      {1, 1, static_cast<AVSampleFmt>(12), 1, AVERR_INVAL, 0},
      {1, INT_MAX - 30, SAMPLEFMT_U8, 0, AVERR_INVAL, 0},
      {1, INT_MAX / 2, SAMPLEFMT_S16, 1, INT_MAX - 1, INT_MAX - 1},  // the largest that fits
      {1, INT_MAX / 2 + 1, SAMPLEFMT_S16, 1, AVERR_INVAL, 0},
      {INT_MAX / 16 + 1, 1, SAMPLEFMT_U8, 16, AVERR_INVAL, 0},
      {65536, 65536, SAMPLEFMT_FLT, 1, AVERR_INVAL, 0},  // product overflows 32 bits
  };
  for (const SizeCase &c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << "x" << c.samples << " fmt " << c.fmt << " align " << c.align);
    // No case expects -7, so a line size that was never written shows up as a mismatch.
    int linesize = -7;
    EXPECT_EQ(samples_buffer_size(&linesize, c.channels, c.samples, c.fmt, c.align), c.size);
    if (c.size >= 0) {
      EXPECT_EQ(linesize, c.linesize);
    }
    // The line size output is optional; passing null must not change the result.
    EXPECT_EQ(samples_buffer_size(nullptr, c.channels, c.samples, c.fmt, c.align), c.size);
  }
}

TEST(SamplesFillPointers, PlanesFollowTheLineSize) {
  std::vector<uint8_t> block(4096);
  uint8_t *planes[4] = {};
  int linesize = 0;
  // Ten 4-byte samples take 40 bytes, padded to 48 per plane.
  ASSERT_EQ(samples_fill_pointers(planes, &linesize, block.data(), 3, 10, SAMPLEFMT_S32P, 16), 3 * 48);
  EXPECT_EQ(linesize, 48);
  for (int c = 0; c < 3; c++) EXPECT_EQ(planes[c], block.data() + 48 * c);
  EXPECT_EQ(planes[3], nullptr);

  // The second entry starts non-null so that a stray write to it would be noticed.
  uint8_t *packed[2] = {nullptr, block.data()};
  ASSERT_EQ(samples_fill_pointers(packed, &linesize, block.data(), 2, 10, SAMPLEFMT_S16, 1), 40);
  EXPECT_EQ(packed[0], block.data());
  EXPECT_EQ(packed[1], block.data());  // only one plane is touched for packed

  // With a null buffer the call still reports the size and line size, but sets the plane pointers
  // to null. Both start non-null to prove that the call cleared them.
  uint8_t *none[2] = {block.data(), block.data()};
  EXPECT_EQ(samples_fill_pointers(none, &linesize, nullptr, 2, 10, SAMPLEFMT_S16P, 1), 40);
  EXPECT_EQ(none[0], nullptr);
  EXPECT_EQ(none[1], nullptr);
  EXPECT_EQ(linesize, 20);

  EXPECT_EQ(samples_fill_pointers(planes, &linesize, block.data(), 0, 10, SAMPLEFMT_S16P, 1), AVERR_INVAL);
}

TEST(SamplesAlloc, SilenceInEveryPlane) {
  // Unsigned 8-bit silence is the midpoint 0x80; for the signed and floating-point formats it is
  // all zero bytes.
  struct Case {
    AVSampleFmt fmt;
    uint8_t silence;
  } cases[] = {{SAMPLEFMT_U8P, 0x80}, {SAMPLEFMT_U8, 0x80}, {SAMPLEFMT_S16, 0x00}, {SAMPLEFMT_DBLP, 0x00}};
  for (const Case &c : cases) {
    SCOPED_TRACE(sample_fmt_name(c.fmt));
    uint8_t *planes[3] = {};
    int linesize = 0;
    const int size = samples_alloc(planes, &linesize, 3, 100, c.fmt, 0);
    ASSERT_GT(size, 0);
    // A packed format puts its three channels in planes[0], so no other entry may be read here.
    const int nb_planes = sample_fmt_is_planar(c.fmt) ? 3 : 1;
    for (int p = 0; p < nb_planes; p++)
      for (int i = 0; i < linesize; i++) ASSERT_EQ(planes[p][i], c.silence) << "plane " << p << " byte " << i;
    // All planes share one block, so freeing the first pointer releases them all.
    mem_free(planes[0]);
  }
}

TEST(SamplesAlloc, WithArray) {
  uint8_t **planes = nullptr;
  int linesize = 0;
  ASSERT_EQ(samples_alloc_with_array(&planes, &linesize, 4, 64, SAMPLEFMT_FLTP, 32), 4 * 256);
  ASSERT_NE(planes, nullptr);
  EXPECT_EQ(linesize, 256);
  for (int c = 1; c < 4; c++) EXPECT_EQ(planes[c], planes[c - 1] + 256);
  // The sample block goes first, because its address is read from the array that the next call
  // frees.
  mem_free(planes[0]);
  mem_free_and_null(&planes);
  EXPECT_EQ(planes, nullptr);

  // A failed allocation leaves no array behind.
  uint8_t **sentinel = reinterpret_cast<uint8_t **>(&linesize);
  planes = sentinel;
  // Two planes of 1000 samples at 2 bytes need 4000 bytes, well over this limit.
  mem_set_max_alloc(1000);
  EXPECT_EQ(samples_alloc_with_array(&planes, &linesize, 2, 1000, SAMPLEFMT_S16P, 1), AVERR_NOMEM);
  // The limit outlives the call, so it is raised again before anything else allocates.
  mem_set_max_alloc(INT_MAX);
  EXPECT_EQ(planes, nullptr);
  // The non-null sentinel is only compared, never dereferenced; it shows that the error path
  // itself resets the pointer.
  planes = sentinel;
  EXPECT_EQ(samples_alloc_with_array(&planes, &linesize, 2, 0, SAMPLEFMT_S16P, 1), AVERR_INVAL);
  EXPECT_EQ(planes, nullptr);
}

TEST(SamplesCopy, PlanarWithOffsets) {
  uint8_t src0[16], src1[16], dst0[16] = {}, dst1[16] = {};
  for (int i = 0; i < 16; i++) {
    src0[i] = static_cast<uint8_t>(i);
    src1[i] = static_cast<uint8_t>(100 + i);
  }
  const uint8_t *src[] = {src0, src1};
  uint8_t *dst[] = {dst0, dst1};
  // s16p: offsets count samples of 2 bytes.
  EXPECT_EQ(samples_copy(dst, src, 1, 2, 3, 2, SAMPLEFMT_S16P), 0);
  // Destination offset 1 is byte 2 and source offset 2 is byte 4, so the three samples move source
  // bytes 4..9 to 2..7 and leave the rest zero.
  const uint8_t want0[] = {0, 0, 4, 5, 6, 7, 8, 9, 0, 0};
  const uint8_t want1[] = {0, 0, 104, 105, 106, 107, 108, 109, 0, 0};
  EXPECT_EQ(std::memcmp(dst0, want0, sizeof want0), 0);
  EXPECT_EQ(std::memcmp(dst1, want1, sizeof want1), 0);
}

TEST(SamplesCopy, OverlappingRangesInOneBuffer) {
  // Packed stereo s16: a block is 4 bytes; shift 4 samples forward by one.
  uint8_t buf[24];
  for (int i = 0; i < 24; i++) buf[i] = static_cast<uint8_t>(i);
  uint8_t *planes[] = {buf};
  EXPECT_EQ(samples_copy(planes, planes, 1, 0, 4, 2, SAMPLEFMT_S16), 0);
  // Bytes 0..15 land on 4..19. A plain ascending copy would overwrite bytes before reading them
  // and repeat the first block.
  const uint8_t want[] = {0, 1, 2, 3, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 20, 21, 22, 23};
  EXPECT_EQ(std::memcmp(buf, want, sizeof want), 0);
  // And backwards.
  for (int i = 0; i < 24; i++) buf[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(samples_copy(planes, planes, 0, 1, 4, 2, SAMPLEFMT_S16), 0);
  // Bytes 4..19 land on 0..15; nothing writes past that, so 16..19 appears twice.
  const uint8_t back[] = {4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 16, 17, 18, 19, 20, 21, 22, 23};
  EXPECT_EQ(std::memcmp(buf, back, sizeof back), 0);
}

TEST(SamplesFillSilence, OnlyTheRequestedRange) {
  uint8_t p0[8], p1[8];
  // The 0x11 fill differs from both silence values, 0x80 and 0, so writes outside the range are
  // visible.
  std::memset(p0, 0x11, sizeof p0);
  std::memset(p1, 0x11, sizeof p1);
  uint8_t *planes[] = {p0, p1};
  EXPECT_EQ(samples_fill_silence(planes, 2, 3, 2, SAMPLEFMT_U8P), 0);
  const uint8_t want[] = {0x11, 0x11, 0x80, 0x80, 0x80, 0x11, 0x11, 0x11};
  EXPECT_EQ(std::memcmp(p0, want, 8), 0);
  EXPECT_EQ(std::memcmp(p1, want, 8), 0);

  uint8_t packed[16];
  std::memset(packed, 0x11, sizeof packed);
  uint8_t *pp[] = {packed};
  EXPECT_EQ(samples_fill_silence(pp, 1, 2, 2, SAMPLEFMT_S16), 0);  // bytes 4..11
  for (int i = 0; i < 16; i++) EXPECT_EQ(packed[i], (i >= 4 && i < 12) ? 0 : 0x11) << i;
}

}  // namespace
