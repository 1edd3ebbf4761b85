// Pixel format table, look-ups and conversion scoring.
#include "util/pixfmt.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "util/error.h"

namespace {

// Every name in value order; values are stable and referenced by number.
const char *const kNames[] = {
    "yuv420p", "yuyv422", "rgb24", "bgr24", "yuv422p", "yuv444p", "yuv410p", "yuv411p", "gray",
    "monow", "monob", "pal8", "yuvj420p", "yuvj422p", "yuvj444p", "uyvy422", "uyyvyy411", "bgr8",
    "bgr4", "bgr4_byte", "rgb8", "rgb4", "rgb4_byte", "nv12", "nv21", "argb", "rgba", "abgr",
    "bgra", "gray16be", "gray16le", "yuv440p", "yuvj440p", "yuva420p", "rgb48be", "rgb48le",
    "rgb565be", "rgb565le", "rgb555be", "rgb555le", "bgr565be", "bgr565le", "bgr555be",
    "bgr555le", "vaapi", "yuv420p16le", "yuv420p16be", "yuv422p16le", "yuv422p16be",
    "yuv444p16le", "yuv444p16be", "dxva2_vld", "rgb444le", "rgb444be", "bgr444le", "bgr444be",
    "ya8", "bgr48be", "bgr48le", "yuv420p9be", "yuv420p9le", "yuv420p10be", "yuv420p10le",
    "yuv422p10be", "yuv422p10le", "yuv444p9be", "yuv444p9le", "yuv444p10be", "yuv444p10le",
    "yuv422p9be", "yuv422p9le", "gbrp", "gbrp9be", "gbrp9le", "gbrp10be", "gbrp10le", "gbrp16be",
    "gbrp16le", "yuva422p", "yuva444p", "yuva420p9be", "yuva420p9le", "yuva422p9be",
    "yuva422p9le", "yuva444p9be", "yuva444p9le", "yuva420p10be", "yuva420p10le", "yuva422p10be",
    "yuva422p10le", "yuva444p10be", "yuva444p10le", "yuva420p16be", "yuva420p16le",
    "yuva422p16be", "yuva422p16le", "yuva444p16be", "yuva444p16le", "vdpau", "xyz12le", "xyz12be",
    "nv16", "nv20le", "nv20be", "rgba64be", "rgba64le", "bgra64be", "bgra64le", "yvyu422",
    "ya16be", "ya16le", "gbrap", "gbrap16be", "gbrap16le", "qsv", "mmal", "d3d11va_vld", "cuda",
    "0rgb", "rgb0", "0bgr", "bgr0", "yuv420p12be", "yuv420p12le", "yuv420p14be", "yuv420p14le",
    "yuv422p12be", "yuv422p12le", "yuv422p14be", "yuv422p14le", "yuv444p12be", "yuv444p12le",
    "yuv444p14be", "yuv444p14le", "gbrp12be", "gbrp12le", "gbrp14be", "gbrp14le", "yuvj411p",
    "bayer_bggr8", "bayer_rggb8", "bayer_gbrg8", "bayer_grbg8", "bayer_bggr16le",
    "bayer_bggr16be", "bayer_rggb16le", "bayer_rggb16be", "bayer_gbrg16le", "bayer_gbrg16be",
    "bayer_grbg16le", "bayer_grbg16be", "xvmc", "yuv440p10le", "yuv440p10be", "yuv440p12le",
    "yuv440p12be", "ayuv64le", "ayuv64be", "videotoolbox_vld", "p010le", "p010be", "gbrap12be",
    "gbrap12le", "gbrap10be", "gbrap10le", "mediacodec", "gray12be", "gray12le", "gray10be",
    "gray10le", "p016le", "p016be", "d3d11", "gray9be", "gray9le", "gbrpf32be", "gbrpf32le",
    "gbrapf32be", "gbrapf32le", "drm_prime", "opencl", "gray14be", "gray14le", "grayf32be",
    "grayf32le", "yuva422p12be", "yuva422p12le", "yuva444p12be", "yuva444p12le", "nv24", "nv42",
    "vulkan", "y210be", "y210le", "sand128", "sand64_10", "sand64_16", "zrx4_8", "zrx4_10",
    "x2rgb10le", "x2rgb10be", "x2bgr10le", "x2bgr10be", "p210be", "p210le", "p410be", "p410le",
    "p216be", "p216le", "p416be", "p416le", "vuya", "rgbaf16be", "rgbaf16le", "vuyx", "p012le",
    "p012be", "y212be", "y212le", "xv30be", "xv30le", "xv36be", "xv36le", "rgbf32be", "rgbf32le",
    "rgbaf32be", "rgbaf32le",
};
// The array is indexed by format value, so its length must equal PIXFMT_COUNT. Adding a format
// without adding its name stops the build here. The assertion checks the length only; the
// iteration test below catches names in the wrong order.
static_assert(sizeof(kNames) / sizeof(kNames[0]) == PIXFMT_COUNT);

// Turns the table pointer into a reference so that tests can use it directly. Callers must pass a
// format between 0 and PIXFMT_COUNT - 1, because the pointer is dereferenced after the check.
// gtest's ASSERT_ macros need a function returning void, hence EXPECT_NE.
const PixelFormatInfo &info(AVPixFmt fmt) {
  const PixelFormatInfo *desc = pixfmt_info(fmt);
  EXPECT_NE(desc, nullptr);
  return *desc;
}

// The length test comes first because s.size() - n is unsigned and would wrap for a string shorter
// than the suffix.
bool ends_with(const std::string &s, const char *suffix) {
  size_t n = strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// Walks the table from its first entry to the null that ends it, with count serving both as the
// expected format value and as the index of the expected name. Each entry is then checked in both
// directions, value to name and name to value.
TEST(PixFmtTable, NamesValuesAndIteration) {
  int count = 0;
  for (const PixelFormatInfo *d = pixfmt_info_next(nullptr); d; d = pixfmt_info_next(d)) {
    AVPixFmt fmt = pixfmt_of_info(d);
    // A mismatch ends the test at once, since count also picks the expected name and later
    // comparisons would mean nothing.
    ASSERT_EQ(fmt, count);
    EXPECT_STREQ(d->name, kNames[count]);
    EXPECT_STREQ(pixfmt_name(fmt), kNames[count]);
    EXPECT_EQ(pixfmt_from_name(kNames[count]), fmt) << kNames[count];
    count++;
  }
  // Catches a walk that ends early, which the checks inside the loop cannot notice.
  EXPECT_EQ(count, PIXFMT_COUNT);
  EXPECT_EQ(pixfmt_info(PIXFMT_NONE), nullptr);
  EXPECT_EQ(pixfmt_info(PIXFMT_COUNT), nullptr);
  // The highest value pinned below is 226, so 227 is one past it and must have no name.
  EXPECT_EQ(pixfmt_name(static_cast<AVPixFmt>(227)), nullptr);
  // A descriptor is recognised by its place in the table and not by its contents: a copy with
  // identical fields maps to PIXFMT_NONE.
  PixelFormatInfo copy = *pixfmt_info(PIXFMT_YUV420P);
  EXPECT_EQ(pixfmt_of_info(&copy), PIXFMT_NONE);
  EXPECT_EQ(pixfmt_of_info(nullptr), PIXFMT_NONE);
  // These numbers are pinned because the values are referenced by number. Inserting a format
  // before one of them would shift it and fail here, even if kNames were updated to match.
  EXPECT_EQ(PIXFMT_DRM_PRIME, 179);
  EXPECT_EQ(PIXFMT_SAND128, 194);
  EXPECT_EQ(PIXFMT_RGBAF32LE, 226);
}

// Expected descriptor contents. Each component is written as plane, step, offset, shift, depth.
// The list may hold fewer than four components, and a null alias means that the descriptor must
// have none.
struct Row {
  AVPixFmt fmt;
  int nb_components, log2_w, log2_h;
  uint64_t flags;
  std::vector<PixelComponent> comps;
  const char *alias;
};

// The rows that the format description states in full.
TEST(PixFmtTable, StatedRows) {
  // RGB565LE shows how to read a row. Red {0, 2, 1, 3, 5} takes 5 bits from bit 3 of byte 1, green
  // {0, 2, 0, 5, 6} takes 6 bits from bit 5 of the word at byte 0, and blue takes the low 5 bits.
  // Together they fill the 16 bits. In rows with PF_BITSTREAM, step and offset count bits instead
  // of bytes.
  const Row rows[] = {
      {PIXFMT_YUV420P, 3, 1, 1, PF_PLANAR, {{0, 1, 0, 0, 8}, {1, 1, 0, 0, 8}, {2, 1, 0, 0, 8}}, nullptr},
      {PIXFMT_YUYV422, 3, 1, 0, 0, {{0, 2, 0, 0, 8}, {0, 4, 1, 0, 8}, {0, 4, 3, 0, 8}}, nullptr},
      {PIXFMT_RGB24, 3, 0, 0, PF_RGB, {{0, 3, 0, 0, 8}, {0, 3, 1, 0, 8}, {0, 3, 2, 0, 8}}, nullptr},
      {PIXFMT_GRAY, 1, 0, 0, 0, {{0, 1, 0, 0, 8}}, "gray8,y8"},
      {PIXFMT_MONOW, 1, 0, 0, PF_BITSTREAM, {{0, 1, 0, 0, 1}}, nullptr},
      {PIXFMT_PAL8, 1, 0, 0, PF_PAL | PF_ALPHA, {{0, 1, 0, 0, 8}}, nullptr},
      {PIXFMT_YUVJ420P, 3, 1, 1, PF_PLANAR, {{0, 1, 0, 0, 8}, {1, 1, 0, 0, 8}, {2, 1, 0, 0, 8}}, nullptr},
      {PIXFMT_UYYVYY411, 3, 2, 0, 0, {{0, 4, 1, 0, 8}, {0, 6, 0, 0, 8}, {0, 6, 3, 0, 8}}, nullptr},
      {PIXFMT_BGR4, 3, 0, 0, PF_BITSTREAM | PF_RGB, {{0, 4, 3, 0, 1}, {0, 4, 1, 0, 2}, {0, 4, 0, 0, 1}}, nullptr},
      {PIXFMT_NV12, 3, 1, 1, PF_PLANAR, {{0, 1, 0, 0, 8}, {1, 2, 0, 0, 8}, {1, 2, 1, 0, 8}}, nullptr},
      {PIXFMT_RGBA, 4, 0, 0, PF_RGB | PF_ALPHA,
       {{0, 4, 0, 0, 8}, {0, 4, 1, 0, 8}, {0, 4, 2, 0, 8}, {0, 4, 3, 0, 8}}, nullptr},
      {PIXFMT_GRAY16BE, 1, 0, 0, PF_BE, {{0, 2, 0, 0, 16}}, "y16be"},
      {PIXFMT_RGB565LE, 3, 0, 0, PF_RGB, {{0, 2, 1, 3, 5}, {0, 2, 0, 5, 6}, {0, 2, 0, 0, 5}}, nullptr},
      {PIXFMT_YA8, 2, 0, 0, PF_ALPHA, {{0, 2, 0, 0, 8}, {0, 2, 1, 0, 8}}, "gray8a"},
      {PIXFMT_YUV420P10LE, 3, 1, 1, PF_PLANAR, {{0, 2, 0, 0, 10}, {1, 2, 0, 0, 10}, {2, 2, 0, 0, 10}}, nullptr},
      {PIXFMT_XYZ12LE, 3, 0, 0, 0, {{0, 6, 0, 4, 12}, {0, 6, 2, 4, 12}, {0, 6, 4, 4, 12}}, nullptr},
      {PIXFMT_BAYER_RGGB8, 3, 0, 0, PF_RGB | PF_BAYER, {{0, 1, 0, 0, 2}, {0, 1, 0, 0, 4}, {0, 1, 0, 0, 2}}, nullptr},
      {PIXFMT_P010LE, 3, 1, 1, PF_PLANAR, {{0, 2, 0, 6, 10}, {1, 4, 0, 6, 10}, {1, 4, 2, 6, 10}}, nullptr},
      {PIXFMT_GBRPF32LE, 3, 0, 0, PF_PLANAR | PF_RGB | PF_FLOAT,
       {{2, 4, 0, 0, 32}, {0, 4, 0, 0, 32}, {1, 4, 0, 0, 32}}, nullptr},
      {PIXFMT_DRM_PRIME, 0, 0, 0, PF_HWACCEL, {}, nullptr},
      {PIXFMT_SAND128, 3, 1, 1, 0, {{0, 1, 0, 0, 8}, {1, 2, 0, 0, 8}, {1, 2, 1, 0, 8}}, nullptr},
      {PIXFMT_SAND64_10, 3, 1, 1, 0, {{0, 2, 0, 0, 10}, {1, 4, 0, 0, 10}, {1, 4, 2, 0, 10}}, nullptr},
      {PIXFMT_SAND64_16, 3, 1, 1, 0, {{0, 2, 0, 0, 16}, {1, 4, 0, 0, 16}, {1, 4, 2, 0, 16}}, nullptr},
      {PIXFMT_ZRX4_8, 0, 0, 0, PF_HWACCEL, {}, nullptr},
      {PIXFMT_ZRX4_10, 0, 0, 0, PF_HWACCEL, {}, nullptr},
      {PIXFMT_X2RGB10LE, 3, 0, 0, PF_RGB, {{0, 4, 2, 4, 10}, {0, 4, 1, 2, 10}, {0, 4, 0, 0, 10}}, nullptr},
      {PIXFMT_XV30BE, 3, 0, 0, PF_BE | PF_BITSTREAM,
       {{0, 32, 10, 0, 10}, {0, 32, 0, 0, 10}, {0, 32, 20, 0, 10}}, nullptr},
  };
  for (const Row &row : rows) {
    const PixelFormatInfo &d = info(row.fmt);
    SCOPED_TRACE(d.name);
    EXPECT_EQ(d.nb_components, row.nb_components);
    EXPECT_EQ(d.log2_chroma_w, row.log2_w);
    EXPECT_EQ(d.log2_chroma_h, row.log2_h);
    EXPECT_EQ(d.flags, row.flags);
    // Goes over all four slots and not just nb_components, so unused slots must be zero in every
    // field.
    for (size_t c = 0; c < 4; c++) {
      PixelComponent want = c < row.comps.size() ? row.comps[c] : PixelComponent{};
      EXPECT_EQ(d.comp[c].plane, want.plane) << c;
      EXPECT_EQ(d.comp[c].step, want.step) << c;
      EXPECT_EQ(d.comp[c].offset, want.offset) << c;
      EXPECT_EQ(d.comp[c].shift, want.shift) << c;
      EXPECT_EQ(d.comp[c].depth, want.depth) << c;
    }
    // The alias field is compared as one comma-separated string such as "gray8,y8", while the name
    // look-up accepts its parts one at a time.
    if (row.alias) {
      EXPECT_STREQ(d.alias, row.alias);
    } else {
      EXPECT_EQ(d.alias, nullptr);
    }
  }
}

// Bytes of the word a field is read from.
int word_bytes(const PixelComponent &c) {
  // For example, RGB565LE red has 3 + 5 = 8 and fits one byte, green has 5 + 6 = 11 and needs two,
  // and a 32-bit float needs four.
  int top = c.shift + c.depth;
  return top <= 8 ? 1 : top <= 16 ? 2 : 4;
}

// Searching backwards from position 0 can only match at the start, so this is a prefix test.
bool is_sand(const std::string &name) { return name.rfind("sand", 0) == 0; }

// Structural invariants of every descriptor: planes, steps, offsets and
// depths must describe non-overlapping fields inside one pixel group.
TEST(PixFmtTable, DescriptorInvariants) {
  for (int f = 0; f < PIXFMT_COUNT; f++) {
    AVPixFmt fmt = static_cast<AVPixFmt>(f);
    const PixelFormatInfo &d = info(fmt);
    std::string name = d.name;
    SCOPED_TRACE(name);
    ASSERT_LE(d.nb_components, 4);
    // Hardware formats carry no sample layout: no components, no planes and no flag besides
    // PF_HWACCEL. The remaining checks would have nothing to work on, so the loop moves on.
    if (d.flags & PF_HWACCEL) {
      EXPECT_EQ(d.nb_components, 0);
      EXPECT_EQ(d.flags, PF_HWACCEL);
      EXPECT_EQ(pixfmt_plane_count(fmt), 0);
      continue;
    }
    ASSERT_GT(d.nb_components, 0);
    // Slots past the last component must look empty, so that code reading a fixed four slots sees
    // no stale step or depth.
    for (int c = d.nb_components; c < 4; c++) {
      EXPECT_EQ(d.comp[c].step, 0);
      EXPECT_EQ(d.comp[c].depth, 0);
    }
    // Marks which planes hold at least one component. The range assertions in the loop come before
    // the indexing, so a bad plane number cannot write outside the array.
    bool used[4] = {};
    for (int c = 0; c < d.nb_components; c++) {
      const PixelComponent &comp = d.comp[c];
      ASSERT_GE(comp.plane, 0);
      ASSERT_LT(comp.plane, 4);
      EXPECT_GE(comp.depth, 1);
      EXPECT_GE(comp.step, 1);
      EXPECT_GE(comp.shift, 0);
      used[comp.plane] = true;
    }
    // Counts the unbroken run of used planes from 0; a used plane after a gap then fails below.
    // Component order does not matter: GBRPF32LE uses planes 2, 0, 1 and still counts as three.
    int planes = 0;
    while (planes < 4 && used[planes]) planes++;
    for (int p = planes; p < 4; p++) EXPECT_FALSE(used[p]) << "planes must be contiguous";
    EXPECT_EQ(pixfmt_plane_count(fmt), planes);
    // The sand formats are exempt because they have two planes but do not carry PF_PLANAR, as
    // their stated rows show.
    if (!is_sand(name)) {
      EXPECT_EQ(!!(d.flags & PF_PLANAR), planes > 1);
    }
    EXPECT_EQ(!!(d.flags & PF_PAL), name == "pal8");
    // Two components mean grey plus alpha and four mean colour plus alpha. PAL8 is the exception,
    // with one component and the alpha flag set.
    bool alpha_comp = d.nb_components == 2 || d.nb_components == 4;
    EXPECT_EQ(!!(d.flags & PF_ALPHA), alpha_comp || name == "pal8");
    // The flag must follow the name's suffix, so a one-byte format such as nv12 never carries it.
    EXPECT_EQ(!!(d.flags & PF_BE), ends_with(name, "be"));
    // A float format is recognised by "f16" or "f32" in its name, as in gbrpf32le or rgbaf16be.
    EXPECT_EQ(!!(d.flags & PF_FLOAT), name.find('f') != std::string::npos &&
                                          (name.find("f32") != std::string::npos ||
                                           name.find("f16") != std::string::npos));
    EXPECT_EQ(!!(d.flags & PF_BAYER), name.rfind("bayer_", 0) == 0);
    // Padding can only add bits: RGB555BE uses 15 bits but occupies 16.
    EXPECT_LE(pixfmt_bits_per_pixel(&d), pixfmt_padded_bits_per_pixel(&d));

    // Bayer mosaics describe samples per colour, not positions; the 4:1:1
    // packed format's luma does not follow a single step.
    if ((d.flags & PF_BAYER) || fmt == PIXFMT_UYYVYY411) continue;
    // Bitstream formats give step and offset in bits, the others in bytes. This decides how the
    // group size and the field positions are computed below.
    bool bits = d.flags & PF_BITSTREAM;
    for (int p = 0; p < planes; p++) {
      int group = 0;  // bytes (bits) of one pixel group of this plane
      // The largest step in the plane spans the whole group. YUYV422 has a luma step of 2 and
      // chroma steps of 4, so its group is 4 bytes or 32 bits.
      for (int c = 0; c < d.nb_components; c++)
        if (d.comp[c].plane == p && d.comp[c].step > group) group = d.comp[c].step;
      int group_bits = bits ? group : group * 8;
      // One entry per bit of the group, holding the component that claimed it, or -1 while it is
      // free.
      std::vector<int> owner(group_bits, -1);
      for (int c = 0; c < d.nb_components; c++) {
        const PixelComponent &comp = d.comp[c];
        if (comp.plane != p) continue;
        SCOPED_TRACE(c);
        // A component with a smaller step repeats inside the group and must do so a whole number
        // of times. YUYV422 luma occurs 4 / 2 = 2 times, at bytes 0 and 2, leaving bytes 1 and 3
        // for chroma.
        ASSERT_EQ(group % comp.step, 0);
        for (int k = 0; k < group / comp.step; k++) {
          std::vector<int> field;  // bit indices inside the group
          if (bits) {
            // Bit positions are used as they are. XV30BE has offsets 10, 0 and 20 with depth 10 in
            // a 32-bit group, which claims bits 0 to 29 and leaves two unclaimed.
            int pos = comp.offset + k * comp.step;
            for (int i = 0; i < comp.depth; i++) field.push_back(pos + i);
          } else {
            bool be = d.flags & PF_BE;
            int wb = word_bytes(comp);
            // In a big-endian format a field that fits one byte is found one byte past its stated
            // offset. An offset of -1 therefore means byte 0, and an offset of 0 means byte 1.
            int start = comp.offset + k * comp.step + (wb == 1 && be ? 1 : 0);
            ASSERT_GE(start, 0);
            // The whole word that is read must stay inside the group, not only the bits the field
            // uses.
            ASSERT_LE(start + wb, group);
            for (int i = comp.shift; i < comp.shift + comp.depth; i++) {
              // Maps bit i of the word to a byte in memory: the low byte comes first in
              // little-endian order and last in big-endian. RGB565LE green covers word bits 5 to
              // 10, so it claims bits 5 to 7 of byte 0 and bits 0 to 2 of byte 1.
              int byte = be ? start + wb - 1 - i / 8 : start + i / 8;
              field.push_back(byte * 8 + i % 8);
            }
          }
          // The range assertions must come before the indexing of owner. Each bit may be claimed
          // once, while bits that stay at -1 are padding and are allowed.
          for (int b : field) {
            ASSERT_GE(b, 0);
            ASSERT_LT(b, group_bits);
            EXPECT_EQ(owner[b], -1) << "component " << c << " overlaps " << owner[b];
            owner[b] = c;
          }
        }
      }
    }
    // Packed subsampled formats repeat luma once per subsampled position.
    if (planes == 1 && d.log2_chroma_w && d.nb_components >= 3) {
      // For YUYV422 the luma step 2 shifted left by 1 gives the chroma step 4.
      EXPECT_EQ(d.comp[1].step, d.comp[0].step << d.log2_chroma_w);
    }
  }
}

// Formats whose names differ only in "be"/"le" describe the same samples.
TEST(PixFmtTable, EndianTwinsAgree) {
  // Counts the pairs compared, so that the test cannot pass by finding none.
  int pairs = 0;
  for (int f = 0; f < PIXFMT_COUNT; f++) {
    AVPixFmt fmt = static_cast<AVPixFmt>(f);
    std::string name = kNames[f];
    AVPixFmt twin = pixfmt_swap_endianness(fmt);
    // A name without either suffix has no counterpart, and asking for one must give PIXFMT_NONE.
    if (!ends_with(name, "le") && !ends_with(name, "be")) {
      EXPECT_EQ(twin, PIXFMT_NONE) << name;
      continue;
    }
    SCOPED_TRACE(name);
    ASSERT_NE(twin, PIXFMT_NONE);
    // Swapping twice must lead back to the starting format.
    EXPECT_EQ(pixfmt_swap_endianness(twin), fmt);
    // Both members of a pair reach this point. Continuing only from the "le" side compares and
    // counts each pair once.
    if (!ends_with(name, "le")) continue;
    pairs++;
    const PixelFormatInfo &le = info(fmt);
    const PixelFormatInfo &be = info(twin);
    EXPECT_EQ(std::string(be.name), name.substr(0, name.size() - 2) + "be");
    EXPECT_EQ(le.nb_components, be.nb_components);
    EXPECT_EQ(le.log2_chroma_w, be.log2_chroma_w);
    EXPECT_EQ(le.log2_chroma_h, be.log2_chroma_h);
    // These two flags may differ within a pair: PF_BE by definition, and PF_BITSTREAM because a
    // format such as XV30BE is described in bits.
    EXPECT_EQ(le.flags & ~(PF_BE | PF_BITSTREAM), be.flags & ~(PF_BE | PF_BITSTREAM));
    EXPECT_EQ(pixfmt_bits_per_pixel(&le), pixfmt_bits_per_pixel(&be));
    EXPECT_EQ(pixfmt_padded_bits_per_pixel(&le), pixfmt_padded_bits_per_pixel(&be));
    for (int c = 0; c < le.nb_components; c++) {
      // Converts a step given in bits to bytes before comparing, so 32 bits become 4 bytes. Offset
      // and shift are left out because they depend on the byte order.
      int be_step = (be.flags & PF_BITSTREAM) ? be.comp[c].step / 8 : be.comp[c].step;
      EXPECT_EQ(le.comp[c].plane, be.comp[c].plane);
      EXPECT_EQ(le.comp[c].step, be_step);
      EXPECT_EQ(le.comp[c].depth, be.comp[c].depth);
    }
  }
  EXPECT_GT(pairs, 60);
}

// A name lacking its byte order suffix resolves to the "le" format, as "rgb48" does. Matching is
// case-sensitive and needs the whole name, so "YUV420P" and "yuv420" fail. One alias from a list
// matches, while the list "gray8,y8" as a whole does not.
TEST(PixFmtNames, LookupRules) {
  const struct {
    const char *text;
    AVPixFmt want;
  } cases[] = {
      {"rgb48", PIXFMT_RGB48LE},     {"gray8", PIXFMT_GRAY},        {"y8", PIXFMT_GRAY},
      {"rgb32", PIXFMT_BGRA},        {"bgr32", PIXFMT_RGBA},        {"y16be", PIXFMT_GRAY16BE},
      {"y16le", PIXFMT_GRAY16LE},    {"gray16", PIXFMT_GRAY16LE},   {"gray8a", PIXFMT_YA8},
      {"yuv420p10", PIXFMT_YUV420P10LE}, {"p010", PIXFMT_P010LE},  {"0rgb", PIXFMT_0RGB},
      {"drm_prime", PIXFMT_DRM_PRIME}, {"sand64_10", PIXFMT_SAND64_10},
      {"yuv420", PIXFMT_NONE},       {"YUV420P", PIXFMT_NONE},      {"", PIXFMT_NONE},
      {"gray8,y8", PIXFMT_NONE},     {"y", PIXFMT_NONE},
      // Too long for any name even before the suffix is added.
      {"yuv420p10yuv420p10yuv420p10yuv4", PIXFMT_NONE},
  };
  for (const auto &c : cases) EXPECT_EQ(pixfmt_from_name(c.text), c.want) << c.text;
  EXPECT_EQ(pixfmt_from_name(nullptr), PIXFMT_NONE);
}

TEST(PixFmtNames, ShiftsPlanesAndEndianness) {
  // Starting at -1 lets a stored 0 be told apart from an output that was never written.
  int w = -1, h = -1;
  ASSERT_EQ(pixfmt_chroma_shift(PIXFMT_YUV410P, &w, &h), 0);
  // Shifts are base-2 logarithms: 2 and 2 mean one chroma sample for each 4 by 4 block of luma.
  EXPECT_EQ(w, 2);
  EXPECT_EQ(h, 2);
  ASSERT_EQ(pixfmt_chroma_shift(PIXFMT_YUV440P, &w, &h), 0);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 1);
  EXPECT_EQ(pixfmt_chroma_shift(PIXFMT_NONE, &w, &h), AVERR_NOSYS);
  EXPECT_EQ(pixfmt_chroma_shift(PIXFMT_COUNT, &w, &h), AVERR_NOSYS);

  EXPECT_EQ(pixfmt_plane_count(PIXFMT_YUV420P), 3);
  EXPECT_EQ(pixfmt_plane_count(PIXFMT_NV12), 2);
  EXPECT_EQ(pixfmt_plane_count(PIXFMT_YUVA444P16LE), 4);
  EXPECT_EQ(pixfmt_plane_count(PIXFMT_PAL8), 1);
  EXPECT_EQ(pixfmt_plane_count(PIXFMT_SAND128), 2);
  // A hardware format is valid and has zero planes, whereas an unknown format is an error.
  EXPECT_EQ(pixfmt_plane_count(PIXFMT_VAAPI), 0);
  EXPECT_EQ(pixfmt_plane_count(PIXFMT_NONE), AVERR_INVAL);

  EXPECT_EQ(pixfmt_swap_endianness(PIXFMT_YUV420P10LE), PIXFMT_YUV420P10BE);
  EXPECT_EQ(pixfmt_swap_endianness(PIXFMT_X2RGB10BE), PIXFMT_X2RGB10LE);
  EXPECT_EQ(pixfmt_swap_endianness(PIXFMT_YUV420P), PIXFMT_NONE);
  EXPECT_EQ(pixfmt_swap_endianness(PIXFMT_NONE), PIXFMT_NONE);
}

// Chroma depth is divided by the subsampled area. YUV420P gives 8 + (8 + 8) / 4 = 12. P010LE gives
// 10 + (10 + 10) / 4 = 15 used bits, but 16 + (16 + 16) / 4 = 24 with padding.
TEST(PixFmtBits, PerPixelCounts) {
  const struct {
    AVPixFmt fmt;
    int bits, padded;
  } cases[] = {
      {PIXFMT_YUV420P, 12, 12},    {PIXFMT_YUYV422, 16, 16},   {PIXFMT_RGB24, 24, 24},
      {PIXFMT_MONOW, 1, 1},        {PIXFMT_PAL8, 8, 8},        {PIXFMT_NV12, 12, 12},
      {PIXFMT_RGB565LE, 16, 16},   {PIXFMT_RGB555BE, 15, 16},  {PIXFMT_BGR4, 4, 4},
      {PIXFMT_UYYVYY411, 12, 12},  {PIXFMT_YUV410P, 9, 9},     {PIXFMT_P010LE, 15, 24},
      {PIXFMT_YUV420P10LE, 15, 24}, {PIXFMT_RGB0, 24, 32},     {PIXFMT_XV30BE, 30, 32},
      {PIXFMT_YA8, 16, 16},        {PIXFMT_RGBA64LE, 64, 64},  {PIXFMT_Y210LE, 20, 32},
      {PIXFMT_BAYER_BGGR8, 8, 8},  {PIXFMT_GBRAPF32LE, 128, 128}, {PIXFMT_DRM_PRIME, 0, 0},
  };
  for (const auto &c : cases) {
    const PixelFormatInfo *d = pixfmt_info(c.fmt);
    EXPECT_EQ(pixfmt_bits_per_pixel(d), c.bits) << d->name;
    EXPECT_EQ(pixfmt_padded_bits_per_pixel(d), c.padded) << d->name;
  }
}

TEST(PixFmtText, ListingLines) {
  char buf[64];
  // PIXFMT_NONE asks for the heading line of the listing.
  EXPECT_STREQ(pixfmt_text(buf, sizeof(buf), PIXFMT_NONE), "name nb_components nb_bits");
  EXPECT_STREQ(pixfmt_text(buf, sizeof(buf), PIXFMT_YUV420P), "yuv420p           3         12");
  // The name column is padded to a fixed width, so the component count lines up with the line
  // above. The last column shows used bits, 15, and not the padded 24.
  EXPECT_STREQ(pixfmt_text(buf, sizeof(buf), PIXFMT_YUV420P10LE),
               "yuv420p10le       3         15");
  // Eight bytes leave room for seven characters and the terminator, so the line is cut right after
  // the name.
  EXPECT_STREQ(pixfmt_text(buf, 8, PIXFMT_YUV420P), "yuv420p");
}

// The expected value is a mask of losses when going from src to dst, or a negative code when the
// two cannot be compared. The mask is not symmetric: YUVJ420P from YUV420P loses nothing, while
// the reverse reports LOSS_COLORSPACE. Source alpha counts only if has_alpha is set, so RGBA to
// RGB24 yields LOSS_ALPHA or 0.
TEST(PixFmtLoss, LossBits) {
  const struct {
    AVPixFmt dst, src;
    int has_alpha;
    int want;
  } cases[] = {
      {PIXFMT_YUV444P, PIXFMT_YUV444P, 1, 0},
      {PIXFMT_YUV420P, PIXFMT_YUV444P, 0, LOSS_RESOLUTION},
      {PIXFMT_YUV444P, PIXFMT_YUV420P, 0, LOSS_EXCESS_RESOLUTION},
      {PIXFMT_GRAY, PIXFMT_RGB24, 0, LOSS_COLORSPACE | LOSS_CHROMA},
      {PIXFMT_RGB24, PIXFMT_RGBA, 1, LOSS_ALPHA},
      {PIXFMT_RGB24, PIXFMT_RGBA, 0, 0},
      {PIXFMT_PAL8, PIXFMT_RGB24, 0, LOSS_DEPTH | LOSS_COLORQUANT},
      {PIXFMT_PAL8, PIXFMT_GRAY, 0, 0},
      {PIXFMT_PAL8, PIXFMT_YA8, 1, LOSS_DEPTH | LOSS_COLORQUANT},
      {PIXFMT_PAL8, PIXFMT_YA8, 0, LOSS_DEPTH},
      {PIXFMT_YUV420P10LE, PIXFMT_YUV420P, 0, LOSS_EXCESS_DEPTH},
      {PIXFMT_YUV420P, PIXFMT_YUV420P10LE, 0, LOSS_DEPTH},
      {PIXFMT_RGB24, PIXFMT_YUV444P, 0, LOSS_COLORSPACE},
      {PIXFMT_RGB24, PIXFMT_YUV420P, 0, LOSS_COLORSPACE | LOSS_EXCESS_RESOLUTION},
      {PIXFMT_YUVJ420P, PIXFMT_YUV420P, 0, 0},
      {PIXFMT_YUV420P, PIXFMT_YUVJ420P, 0, LOSS_COLORSPACE},
      {PIXFMT_XYZ12LE, PIXFMT_RGB48LE, 0, LOSS_DEPTH | LOSS_COLORSPACE},
      {PIXFMT_DRM_PRIME, PIXFMT_DRM_PRIME, 0, -1},
      {PIXFMT_DRM_PRIME, PIXFMT_YUV420P, 0, -2},
      {PIXFMT_YUV420P, PIXFMT_NONE, 0, -4},
  };
  for (const auto &c : cases)
    EXPECT_EQ(pixfmt_loss(c.dst, c.src, c.has_alpha), c.want)
        << pixfmt_name(c.dst) << " <- " << (c.src >= 0 ? pixfmt_name(c.src) : "none");
}

// Picks the destination that loses less. If one candidate is PIXFMT_NONE, the other wins from
// either position. Swapping ARGB and RGB0 does not change the result, which shows that the
// component count decides there and not the argument order.
TEST(PixFmtLoss, BestOfTwo) {
  const struct {
    AVPixFmt dst1, dst2, src;
    int has_alpha;
    AVPixFmt want;
  } cases[] = {
      {PIXFMT_YUV420P, PIXFMT_YUV444P, PIXFMT_YUV444P, 0, PIXFMT_YUV444P},
      {PIXFMT_YUV420P, PIXFMT_RGB24, PIXFMT_RGB24, 0, PIXFMT_RGB24},
      {PIXFMT_YUV420P, PIXFMT_P010LE, PIXFMT_YUV420P10LE, 0, PIXFMT_P010LE},
      // 4:2:0 is preferred over 4:2:2 when chroma must be reduced anyway.
      {PIXFMT_YUV422P, PIXFMT_YUV420P, PIXFMT_YUV444P, 0, PIXFMT_YUV420P},
      // Closest depth wins among excess depths.
      {PIXFMT_YUV420P16LE, PIXFMT_YUV420P10LE, PIXFMT_YUV420P, 0, PIXFMT_YUV420P10LE},
      // Equal scores: fewer padded bits, then fewer components, else dst1.
      {PIXFMT_RGB0, PIXFMT_BGR24, PIXFMT_RGB24, 0, PIXFMT_BGR24},
      {PIXFMT_ARGB, PIXFMT_RGB0, PIXFMT_RGB24, 0, PIXFMT_RGB0},
      {PIXFMT_RGB0, PIXFMT_ARGB, PIXFMT_RGB24, 0, PIXFMT_RGB0},
      {PIXFMT_RGB0, PIXFMT_BGR0, PIXFMT_RGB24, 0, PIXFMT_RGB0},
      // Alpha only counts when the caller has some.
      {PIXFMT_RGB24, PIXFMT_RGBA, PIXFMT_RGBA, 1, PIXFMT_RGBA},
      {PIXFMT_NONE, PIXFMT_NV12, PIXFMT_YUV420P, 0, PIXFMT_NV12},
      {PIXFMT_NV12, PIXFMT_NONE, PIXFMT_YUV420P, 0, PIXFMT_NV12},
  };
  for (const auto &c : cases)
    EXPECT_EQ(pixfmt_best_of_two(c.dst1, c.dst2, c.src, c.has_alpha, nullptr), c.want)
        << pixfmt_name(c.src);

  // The mask names losses the caller accepts; it comes back as the loss.
  int loss = 0;
  // With an empty mask, YUV420P loses only resolution and RGB24 only colour space, and the
  // resolution loss is ranked as the milder one.
  EXPECT_EQ(pixfmt_best_of_two(PIXFMT_YUV420P, PIXFMT_RGB24, PIXFMT_YUV444P, 0, &loss),
            PIXFMT_YUV420P);
  EXPECT_EQ(loss, LOSS_RESOLUTION);
  // Must be set again, because the previous call overwrote it with LOSS_RESOLUTION. Accepting the
  // colour space loss makes RGB24 win, yet the loss reported back still includes it.
  loss = LOSS_COLORSPACE;
  EXPECT_EQ(pixfmt_best_of_two(PIXFMT_YUV420P, PIXFMT_RGB24, PIXFMT_YUV444P, 0, &loss),
            PIXFMT_RGB24);
  EXPECT_EQ(loss, LOSS_COLORSPACE);
}

}  // namespace
