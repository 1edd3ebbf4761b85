// The descriptor table and the per-id facts derived from it.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "codec/codec_desc.h"
#include "util/log.h"
#include "support/log_capture.h"

namespace {

// Walks the codec descriptor table with codec_desc_next and checks that lookup by id and by name
// lead to the same entries. Further tests pin the id blocks, selected rows and the facts found
// from an id, such as MIME types, profile names, media kind and sample width. Ids without a
// descriptor are tried too, and the answer depends on the function: a null pointer, the unknown
// kind or a placeholder name with a logged warning.
TEST(CodecDesc, TableIsSortedUniqueAndComplete) {
  std::set<std::string> names;
  int count = 0;
  int prev_id = 0;
  for (const AVCodecDesc *d = codec_desc_next(nullptr); d; d = codec_desc_next(d)) {
    // Starting from 0 and demanding a strict increase rules out duplicate ids, unsorted rows and
    // an entry for id 0 in one check.
    EXPECT_GT(d->id, prev_id) << d->name;
    prev_id = d->id;
    // insert reports false in second when the name is already in the set.
    EXPECT_TRUE(names.insert(d->name).second) << "duplicate " << d->name;
    ASSERT_NE(d->long_name, nullptr) << d->name;
    // Compares addresses, not contents: both lookups must return the very entry the walk is on.
    EXPECT_EQ(codec_desc_get(d->id), d) << d->name;
    EXPECT_EQ(codec_desc_by_name(d->name), d) << d->name;
    count++;
  }
  // The total equals the sum of the block counts in IdBlocksMatchTheirFirstAndLastNames, so adding
  // a codec means changing both.
  EXPECT_EQ(count, 511);
  EXPECT_EQ(codec_desc_count(), 511);
}

// Steps through each block by its entry count and checks the names at both ends, so an inserted or
// missing row shows up as a wrong last name.
TEST(CodecDesc, IdBlocksMatchTheirFirstAndLastNames) {
  struct Block {
    int start;
    int count;
    const char *first;
    const char *last;
    // Only the first entry is checked, since blocks can mix kinds: the one starting at 0x18000
    // opens with an attachment but ends with bin_data, which is data.
    AVMediaKind kind;  // of the first entry
  };
  // Counts are of entries, not of id values. The block at 0x10000 has an unused id, 0x10011, which
  // the walk passes over.
  const Block blocks[] = {
      {1, 266, "mpeg1video", "h264_mvc", MEDIA_KIND_VIDEO},
      {0x10000, 36, "pcm_s16le", "pcm_sga", MEDIA_KIND_AUDIO},
      {0x11000, 52, "adpcm_ima_qt", "adpcm_xmd", MEDIA_KIND_AUDIO},
      {0x12000, 2, "amr_nb", "amr_wb", MEDIA_KIND_AUDIO},
      {0x13000, 2, "ra_144", "ra_288", MEDIA_KIND_AUDIO},
      {0x14000, 9, "roq_dpcm", "cbd2_dpcm", MEDIA_KIND_AUDIO},
      {0x15000, 103, "mp2", "rka", MEDIA_KIND_AUDIO},
      {0x17000, 26, "dvd_subtitle", "arib_caption", MEDIA_KIND_SUBTITLE},
      {0x18000, 11, "ttf", "bin_data", MEDIA_KIND_ATTACHMENT},
      {0x20000, 1, "mpegts", "mpegts", MEDIA_KIND_DATA},
      {0x21001, 3, "wrapped_avframe", "anull", MEDIA_KIND_VIDEO},
  };
  for (const Block &b : blocks) {
    const AVCodecDesc *first = codec_desc_get(static_cast<AVCodecID>(b.start));
    ASSERT_NE(first, nullptr) << b.first;
    EXPECT_STREQ(first->name, b.first);
    EXPECT_EQ(first->kind, b.kind) << b.first;
    const AVCodecDesc *d = first;
    // Starts at 1 because the first entry is already in hand; a block of 36 takes 35 steps.
    for (int i = 1; i < b.count; i++) {
      d = codec_desc_next(d);
      ASSERT_NE(d, nullptr);
    }
    EXPECT_STREQ(d->name, b.last);
    const AVCodecDesc *after = codec_desc_next(d);
    if (after) {
      // Rounds the start down to a multiple of 0x1000 and adds 0x1000, so the entry after
      // 0x15000's block must have an id of at least 0x16000. A smaller id would mean the block
      // holds more entries than listed.
      EXPECT_GE(after->id, (b.start & ~0xFFF) + 0x1000) << "block of " << b.first << " too long";
    }
  }
  // Asking for the entry after the last one gives null, which is what ends the walks.
  EXPECT_EQ(codec_desc_next(codec_desc_by_name("anull")), nullptr);
}

TEST(CodecDesc, TellingRows) {
  // Short names for the property bits; the mask is compared whole, so an extra property fails too.
  constexpr uint32_t I = CODEC_PROP_INTRA_ONLY, Y = CODEC_PROP_LOSSY, L = CODEC_PROP_LOSSLESS,
                     R = CODEC_PROP_REORDER;
  struct Row {
    int id;
    AVMediaKind kind;
    const char *name;
    const char *long_name;
    uint32_t props;
  };
  const Row rows[] = {
      {2, MEDIA_KIND_VIDEO, "mpeg2video", "MPEG-2 video", Y | R},
      {27, MEDIA_KIND_VIDEO, "h264", "H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10", Y | L | R},
      {173, MEDIA_KIND_VIDEO, "hevc", "H.265 / HEVC (High Efficiency Video Coding)", Y | R},
      {167, MEDIA_KIND_VIDEO, "vp9", "Google VP9", Y},
      {226, MEDIA_KIND_VIDEO, "av1", "Alliance for Open Media AV1", Y},
      {13, MEDIA_KIND_VIDEO, "rawvideo", "raw video", I | L},
      {92, MEDIA_KIND_VIDEO, "vp6f", "On2 VP6 (Flash version)", Y},
      {189, MEDIA_KIND_VIDEO, "dxv", "Resolume DXV", I | Y},
      {0x10000, MEDIA_KIND_AUDIO, "pcm_s16le", "PCM signed 16-bit little-endian", I | L},
      {0x10007, MEDIA_KIND_AUDIO, "pcm_alaw", "PCM A-law / G.711 A-law", I | Y},
      {0x10012, MEDIA_KIND_AUDIO, "pcm_s16le_planar", "PCM signed 16-bit little-endian planar", I | L},
      {0x15002, MEDIA_KIND_AUDIO, "aac", "AAC (Advanced Audio Coding)", I | Y},
      {0x17000, MEDIA_KIND_SUBTITLE, "dvd_subtitle", "DVD subtitles", CODEC_PROP_BITMAP_SUB},
      {0x17011, MEDIA_KIND_SUBTITLE, "subrip", "SubRip subtitle", CODEC_PROP_TEXT_SUB},
      {0x1800A, MEDIA_KIND_DATA, "bin_data", "binary data", 0},
      {0x21001, MEDIA_KIND_VIDEO, "wrapped_avframe", "AVFrame to AVPacket passthrough", L},
  };
  for (const Row &r : rows) {
    const AVCodecDesc *d = codec_desc_get(static_cast<AVCodecID>(r.id));
    ASSERT_NE(d, nullptr) << r.name;
    EXPECT_EQ(d->kind, r.kind) << r.name;
    EXPECT_STREQ(d->name, r.name);
    EXPECT_STREQ(d->long_name, r.long_name);
    EXPECT_EQ(d->props, r.props) << r.name;
  }
  // The rows above use raw numbers, so these lines tie the enumerators themselves to their values.
  EXPECT_EQ(CODEC_ID_H264, 27);
  EXPECT_EQ(CODEC_ID_HEVC, 173);
  EXPECT_EQ(CODEC_ID_AV1, 226);
  EXPECT_EQ(codec_desc_get(static_cast<AVCodecID>(0x10011)), nullptr);  // the unused PCM slot
  EXPECT_EQ(codec_desc_get(CODEC_ID_NONE), nullptr);
  EXPECT_EQ(codec_desc_get(static_cast<AVCodecID>(0x7FFFFFFF)), nullptr);
  // Name lookup is case-sensitive, and the next check shows that a null name is answered with
  // null.
  EXPECT_EQ(codec_desc_by_name("H264"), nullptr);
  EXPECT_EQ(codec_desc_by_name(nullptr), nullptr);
}

// Copies the null-terminated list into a vector so it can be compared by value. An unknown codec
// and one without MIME types both give an empty vector.
std::vector<std::string> mime_list(const char *name) {
  std::vector<std::string> out;
  const AVCodecDesc *d = codec_desc_by_name(name);
  if (d && d->mime_types)
    for (const char *const *m = d->mime_types; *m; m++) out.emplace_back(*m);
  return out;
}

TEST(CodecDesc, MimeTypes) {
  EXPECT_EQ(mime_list("mjpeg"), std::vector<std::string>{"image/jpeg"});
  EXPECT_EQ(mime_list("png"), std::vector<std::string>{"image/png"});
  // The order of the types counts. The extra parentheses keep the preprocessor from splitting the
  // macro argument at the comma inside the braces.
  EXPECT_EQ(mime_list("ttf"), (std::vector<std::string>{"application/x-truetype-font", "application/x-font"}));
  EXPECT_EQ(mime_list("bin_data"), std::vector<std::string>{"application/octet-stream"});
  EXPECT_TRUE(mime_list("h264").empty());
}

TEST(CodecDesc, ProfileNames) {
  struct Case {
    AVCodecID id;
    int profile;
    const char *name;  // null: no name
  };
  // A profile number has meaning only together with its codec: 0 is "4:2:2" for MPEG-2 video,
  // "Main" for AAC and has no name for raw video.
  const Case cases[] = {
      {CODEC_ID_H264, 578, "Constrained Baseline"},
      {CODEC_ID_H264, 2292, "High 4:4:4 Intra"},
      {CODEC_ID_H264, 138, "Multiview High Depth"},
      {CODEC_ID_H264, 1, nullptr},
      {CODEC_ID_H264, PROFILE_UNKNOWN, nullptr},
      {CODEC_ID_MPEG2VIDEO, PROFILE_RESERVED, "Reserved"},
      {CODEC_ID_MPEG2VIDEO, 0, "4:2:2"},
      {CODEC_ID_HEVC, 4, "Rext"},
      {CODEC_ID_VP9, 3, "Profile 3"},
      {CODEC_ID_AV1, 2, "Professional"},
      {CODEC_ID_AAC, 28, "HE-AACv2"},
      {CODEC_ID_AAC, 0, "Main"},
      {CODEC_ID_RAWVIDEO, 0, nullptr},
      {CODEC_ID_NONE, 0, nullptr},
  };
  for (const Case &c : cases) {
    const char *got = codec_id_profile_name(c.id, c.profile);
    if (c.name)
      EXPECT_STREQ(got, c.name) << c.id << "/" << c.profile;
    else
      EXPECT_EQ(got, nullptr) << c.id << "/" << c.profile;
  }
}

TEST(CodecDesc, NamesAndKindsOfIds) {
  // This id has no descriptor, yet it has a name of its own instead of the "unknown_codec"
  // fallback.
  EXPECT_STREQ(codec_name_of(CODEC_ID_NONE), "none");
  EXPECT_STREQ(codec_name_of(CODEC_ID_ACELP_KELVIN), "acelp.kelvin");
  EXPECT_STREQ(codec_name_of(CODEC_ID_4XM), "4xm");
  EXPECT_EQ(codec_kind_of(CODEC_ID_BINTEXT), MEDIA_KIND_VIDEO);
  EXPECT_EQ(codec_kind_of(CODEC_ID_OTF), MEDIA_KIND_ATTACHMENT);
  EXPECT_EQ(codec_kind_of(CODEC_ID_SCTE_35), MEDIA_KIND_DATA);
  EXPECT_EQ(codec_kind_of(CODEC_ID_ANULL), MEDIA_KIND_AUDIO);
  EXPECT_EQ(codec_kind_of(static_cast<AVCodecID>(0x10011)), MEDIA_KIND_UNKNOWN);

  // Capture begins only here, so the single expected line must come from the name lookup that
  // follows.
  LogCapture log;
  EXPECT_STREQ(codec_name_of(static_cast<AVCodecID>(0x10011)), "unknown_codec");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.has("Codec 0x10011 is not in the full list.\n", LOG_WARNING));
}

TEST(CodecDesc, MediaKindTextsAndLetters) {
  const char *names[] = {"video", "audio", "data", "subtitle", "attachment"};
  // The index is the kind's numeric value, so this also fixes the order of the enumeration. The
  // checks after the loop use -1 and 5, the values just outside it.
  for (int k = 0; k < 5; k++) {
    EXPECT_STREQ(media_kind_name(k), names[k]);
    EXPECT_EQ(media_kind_letter(k), "VADST"[k]);
  }
  EXPECT_EQ(media_kind_name(-1), nullptr);
  EXPECT_EQ(media_kind_name(5), nullptr);
  EXPECT_EQ(media_kind_letter(-1), '?');
  EXPECT_EQ(media_kind_letter(5), '?');
}

TEST(CodecDesc, BitsPerSample) {
  // The exact width is 0 where the codec has no fixed figure, while the nominal one may still give
  // a size: CODEC_ID_ADPCM_IMA_QT has 0 and 4, but CODEC_ID_ADPCM_G722 has 4 for both.
  struct Case {
    AVCodecID id;
    int exact;
    int nominal;
  };
  // Being PCM does not guarantee a width: the DVD and Blu-ray variants give 0 for both.
  const Case cases[] = {
      {CODEC_ID_PCM_S16LE, 16, 16},     {CODEC_ID_PCM_S24DAUD, 24, 24},  {CODEC_ID_PCM_F16LE, 32, 32},
      {CODEC_ID_PCM_F64BE, 64, 64},     {CODEC_ID_PCM_LXF, 20, 20},      {CODEC_ID_PCM_MULAW, 8, 8},
      {CODEC_ID_PCM_VIDC, 8, 8},        {CODEC_ID_PCM_DVD, 0, 0},        {CODEC_ID_PCM_BLURAY, 0, 0},
      {CODEC_ID_DSD_MSBF_PLANAR, 8, 8}, {CODEC_ID_SDX2_DPCM, 8, 8},      {CODEC_ID_CBD2_DPCM, 8, 8},
      {CODEC_ID_8SVX_FIB, 4, 4},        {CODEC_ID_ADPCM_G722, 4, 4},     {CODEC_ID_DFPWM, 1, 1},
      {CODEC_ID_ADPCM_IMA_QT, 0, 4},    {CODEC_ID_ADPCM_IMA_WAV, 0, 4},  {CODEC_ID_ADPCM_MS, 0, 4},
      {CODEC_ID_ADPCM_SWF, 0, 4},       {CODEC_ID_ADPCM_SBPRO_4, 0, 4},  {CODEC_ID_ADPCM_SBPRO_3, 0, 3},
      {CODEC_ID_ADPCM_SBPRO_2, 0, 2},   {CODEC_ID_AAC, 0, 0},            {CODEC_ID_H264, 0, 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(codec_exact_bits_per_sample(c.id), c.exact) << codec_name_of(c.id);
    EXPECT_EQ(codec_bits_per_sample(c.id), c.nominal) << codec_name_of(c.id);
  }
}

}  // namespace
