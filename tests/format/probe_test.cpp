// Format probing: scores from probe functions, extensions, MIME types and
// ID3v2 tags; the probe loop over growing buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "format/demux.h"
#include "format/format.h"
#include "format/io/ioctx.h"
#include "format/support/io_test_kit.h"
#include "format/support/scripted_demuxer.h"
#include "util/mem.h"

namespace {

// Feeds made-up bytes, file names and MIME types to the format prober and checks which demuxer
// wins and with what score. Tests on a single buffer build a Buffer and call fmt_probe; tests of
// the growing probe loop wrap a Source and call fmt_probe_io. Some tests replace the list of
// registered demuxers, and the fixture restores it after every test so that later ones see the
// usual set.
class Probe : public ::testing::Test {
 protected:
  void TearDown() override { scripted::restore_registered(); }
};

// Bytes followed by the padding that probe buffers always have.
struct Buffer {
  std::vector<uint8_t> bytes;
  // resize fills the padding with zeros, so a probe function reading past the data finds no stray
  // bytes there.
  explicit Buffer(std::vector<uint8_t> b) : bytes(std::move(b)) { bytes.resize(bytes.size() + PROBE_PADDING_SIZE); }
  ProbeData pd(const char *name = "", const char *mime = nullptr) {
    // The size leaves out the padding. The result points into bytes, so the Buffer has to outlive
    // it.
    return ProbeData{name, bytes.data(), static_cast<int32_t>(bytes.size() - PROBE_PADDING_SIZE), mime};
  }
};

// The size is stored in four bytes of 7 bits each, high bits first: 1000 is 7 * 128 + 104 and
// becomes 0, 0, 7, 104. It counts neither the 10-byte header nor the footer that flag 0x10
// announces.
std::vector<uint8_t> id3_header(uint32_t body, bool footer = false) {
  return {'I', 'D', '3', 4, 0, static_cast<uint8_t>(footer ? 0x10 : 0), static_cast<uint8_t>((body >> 21) & 0x7F),
          static_cast<uint8_t>((body >> 14) & 0x7F), static_cast<uint8_t>((body >> 7) & 0x7F),
          static_cast<uint8_t>(body & 0x7F)};
}

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(Probe, Id3v2HeaderTestAndLength) {
  std::vector<uint8_t> h = id3_header(1000);
  EXPECT_TRUE(id3v2_match(h.data()));
  // 1000 bytes of body plus the 10-byte header; the footer checked below adds another 10.
  EXPECT_EQ(id3v2_tag_len(h.data()), 1010);
  h = id3_header(1000, true);
  EXPECT_EQ(id3v2_tag_len(h.data()), 1020);
  h[6] |= 0x80;  // a size byte with bit 7 set
  EXPECT_FALSE(id3v2_match(h.data()));
  h = id3_header(5);
  // Byte 3 is the major version, and 0xFF is never a valid one.
  h[3] = 0xFF;
  EXPECT_FALSE(id3v2_match(h.data()));
}

struct ScoreCase {
  const char *name;
  std::vector<uint8_t> bytes;
  const char *filename;
  const char *mime;
  const char *winner;  // null: none
  int score;
};

class ProbeScores : public Probe, public ::testing::WithParamInterface<ScoreCase> {};

TEST_P(ProbeScores, Table) {
  const ScoreCase &c = GetParam();
  Buffer b(c.bytes);
  ProbeData pd = b.pd(c.filename, c.mime);
  // fmt_probe reports only scores above the one passed in, so 0 lets any match count and remains
  // when there is none.
  int score = 0;
  const AVDemuxer *d = fmt_probe(&pd, 1, &score);
  if (c.winner) {
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->name, c.winner);
  } else {
    EXPECT_EQ(d, nullptr);
  }
  EXPECT_EQ(score, c.score);
}

const std::vector<uint8_t> kRecordMagic = {'V', 'X', 'R', 'E', 'C', '1', 0, 0, 0};
// Matches no scripted signature, so cases built on it score by name or MIME type alone.
const std::vector<uint8_t> kNoise(64, 0x33);

// A matching extension is worth 50 for a demuxer without a probe function but only 1 when its
// probe function has already looked at the data and found nothing. A MIME type is worth 75. The
// ID3v2 cases then vary how much of the tag fits in the buffer: with a body of 80 the tag takes 90
// of 154 bytes and leaves 64 to examine.
const ScoreCase kScoreCases[] = {
    {"probe_function", concat({'A', 'A', 'A', 'A'}, kNoise), "", nullptr, "vxprobe_a", 100},
    {"extension_without_probe_function", kNoise, "clip.vxe", nullptr, "vxprobe_ext", 50},
    {"extension_with_probe_function_scores_one", kNoise, "clip.vxrec", nullptr, "vxrec", 1},
    {"mime_type", kNoise, "", "audio/x-vxtest", "vxprobe_mime", 75},
    {"nothing", kNoise, "clip.bin", nullptr, nullptr, 0},
    // A tag the buffer holds completely is skipped.
    {"magic_after_id3", concat(concat(id3_header(20), std::vector<uint8_t>(20, 0)), concat(kRecordMagic, kNoise)), "",
     nullptr, "vxrec", 100},
    // Only the tag: extension scores 24, and the best is capped at 24.
    {"only_id3_tag", concat(id3_header(5000), kNoise), "clip.vxrec", nullptr, "vxrec", 24},
    {"only_id3_tag_mime_capped", concat(id3_header(5000), kNoise), "", "audio/x-vxtest", "vxprobe_mime", 24},
    // A tag larger than any probe: the extension is worth 50.
    {"id3_beyond_max_probe", concat(id3_header(1500000), kNoise), "clip.vxrec", nullptr, "vxrec", 50},
    // Skipped, but the rest is short: the extension is worth 24.
    {"id3_almost_too_big", concat(concat(id3_header(80), std::vector<uint8_t>(80, 0)), kNoise), "clip.vxrec", nullptr,
     "vxrec", 24},
};

INSTANTIATE_TEST_SUITE_P(Scores, ProbeScores, ::testing::ValuesIn(kScoreCases),
                         [](const ::testing::TestParamInfo<ScoreCase> &info) { return info.param.name; });

TEST_F(Probe, TiesChooseNothingAndOnlyBetterScoresReturn) {
  scripted::set_registered({&scripted::probe_a_demuxer, &scripted::probe_b_demuxer});
  Buffer b(concat({'A', 'A', 'A', 'A'}, kNoise));
  ProbeData pd = b.pd();
  int score = 0;
  // Both demuxers score 100 on these bytes, so neither is returned, yet the score still reports
  // the tie.
  EXPECT_EQ(fmt_probe(&pd, 1, &score), nullptr);
  EXPECT_EQ(score, 100);
  scripted::set_registered({&scripted::probe_a_demuxer});
  score = 100;
  EXPECT_EQ(fmt_probe(&pd, 1, &score), nullptr);  // must beat the caller's score
  score = 99;
  EXPECT_EQ(fmt_probe(&pd, 1, &score), &scripted::probe_a_demuxer);
}

TEST_F(Probe, NoFileDemuxersOnlyWithoutByteStream) {
  // Static because the registered list keeps its address until TearDown, which runs after the
  // test's locals are gone.
  static const AVDemuxer nofile = [] {
    AVDemuxer d{};
    d.name = "vxnofile";
    d.flags = FMT_NO_FILE;
    d.extensions = "vxn";
    return d;
  }();
  scripted::set_registered({&nofile, &scripted::probe_ext_demuxer});
  // No bytes at all, so only the file name can match.
  ProbeData pd{"in.vxn", nullptr, 0, nullptr};
  int score = 0;
  EXPECT_EQ(fmt_probe(&pd, 0, &score), &nofile);
  EXPECT_EQ(score, 50);
  // The score is both input and output, so it is reset before each call; the 50 left from the last
  // one would hide an equal match.
  score = 0;
  EXPECT_EQ(fmt_probe(&pd, 1, &score), nullptr);
  pd.filename = "in.vxe";
  score = 0;
  // With no byte stream, a demuxer that needs one is passed over even though its extension
  // matches.
  EXPECT_EQ(fmt_probe(&pd, 0, &score), nullptr);
}

// The probe loop reads from a memory source.
struct Source {
  iokit::ChunkedSource src;
  AVIOContext *io = nullptr;
  explicit Source(std::vector<uint8_t> bytes) {
    src.data = std::move(bytes);
    io = src.open_reader();
  }
  // Runs before the members are destroyed, so the reader goes while the source it reads from still
  // exists.
  ~Source() { iokit::free_context(&io); }
};

TEST_F(Probe, ProbeSizeBelowMinimumIsRefused) {
  Source s(kNoise);
  LogCapture log{LOG_TRACE};
  const AVDemuxer *d = nullptr;
  EXPECT_EQ(fmt_probe_io(s.io, &d, "", nullptr, 0, 1000), AVERR_INVAL);
  EXPECT_TRUE(log.has("Specified probe size value 1000 cannot be < 2048\n", LOG_ERROR));
  // 4096 is above the minimum, but equal values for the last two arguments leave nothing to probe.
  EXPECT_EQ(fmt_probe_io(s.io, &d, "", nullptr, 4096, 4096), AVERR_INVAL);
}

TEST_F(Probe, ShortFileAcceptsLowScoreOnceWithWarning) {
  // 500 bytes end before the first probe size of 2048 is filled, so even a score of 1 is accepted
  // in the first round.
  Source s(std::vector<uint8_t>(500, 0x42));
  LogCapture log{LOG_TRACE};
  const AVDemuxer *d = nullptr;
  EXPECT_EQ(fmt_probe_io(s.io, &d, "short.vxrec", nullptr, 0, 0), 1);
  EXPECT_EQ(d, &scripted::record_demuxer);
  EXPECT_TRUE(log.has("Format vxrec detected only with low score of 1, misdetection possible!\n", LOG_WARNING));
  // Reading restarts at byte 0 without a seek.
  uint8_t first[4];
  EXPECT_EQ(ioctx_read(s.io, first, 4), 4);
  EXPECT_EQ(first[0], 0x42);
  // The probed bytes are handed back from memory, so probing also works on input that cannot seek.
  EXPECT_EQ(s.src.seeks, 0);
}

TEST_F(Probe, LowScoresWaitForTheEndOfData) {
  // 10000 bytes: rejected at 2048, 4096 and 8192 (score 25 required), taken
  // when the data ends.
  Source s(std::vector<uint8_t>(10000, 0x42));
  const AVDemuxer *d = nullptr;
  EXPECT_EQ(fmt_probe_io(s.io, &d, "long.vxrec", nullptr, 0, 0), 1);
  EXPECT_EQ(d, &scripted::record_demuxer);
  std::vector<uint8_t> all(10000);
  // All 10000 bytes went through the probe buffer and must be readable again, not just those of
  // the last round.
  EXPECT_EQ(ioctx_read(s.io, all.data(), 10000), 10000);
}

TEST_F(Probe, StrongScoreWinsAtTheFirstSize) {
  std::vector<uint8_t> data = concat(kRecordMagic, std::vector<uint8_t>(100000, 0));
  Source s(data);
  LogCapture log{LOG_TRACE};
  const AVDemuxer *d = nullptr;
  // 100 is over the required 25 in the first round, so no larger size is tried.
  EXPECT_EQ(fmt_probe_io(s.io, &d, "", nullptr, 0, 0), 100);
  EXPECT_EQ(d, &scripted::record_demuxer);
  EXPECT_TRUE(log.has("Format vxrec probed with size=2048 and score=100\n", LOG_DEBUG));
}

TEST_F(Probe, NothingFoundIsInvalidData) {
  // The two always tie on this data, so no round has a winner, not even the last one at the end of
  // the data.
  scripted::set_registered({&scripted::probe_a_demuxer, &scripted::probe_b_demuxer});
  Source s(concat({'A', 'A', 'A', 'A'}, std::vector<uint8_t>(3000, 1)));
  const AVDemuxer *d = nullptr;
  EXPECT_EQ(fmt_probe_io(s.io, &d, "", nullptr, 0, 0), AVERR_INVALIDDATA);
  EXPECT_EQ(d, nullptr);
}

TEST_F(Probe, ReadErrorsOtherThanEndAreReturned) {
  Source s(std::vector<uint8_t>(10000, 0x42));
  s.src.fail_at = 4096;
  s.src.fail_error = AVERR_IO;
  // The reader opened by Source is freed before its pointer is overwritten; the destructor then
  // frees the new one.
  iokit::free_context(&s.io);
  s.io = s.src.open_reader(2048);
  const AVDemuxer *d = nullptr;
  // The name alone would give a score of 1, as in the tests above. That is accepted at the end of
  // the data, but a read error must not count as such an end.
  EXPECT_EQ(fmt_probe_io(s.io, &d, "x.vxrec", nullptr, 0, 0), AVERR_IO);
}

}  // namespace
