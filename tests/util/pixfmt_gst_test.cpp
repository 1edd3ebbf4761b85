// Cross-check of the pixel format table and the image layout against an
// independent one: GStreamer's raw video format descriptions, dumped by
// gst_video_formats.py through its Python bindings. Skips when the bindings
// (python3-gi, gir1.2-gst-plugins-base-1.0) are not installed.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "util/imgutils.h"
#include "util/pixfmt.h"

namespace {

using Quad = std::array<int, 4>;

// One raw video format as GStreamer describes it. The arrays from depth on are indexed by
// component, and entries beyond the component count stay zero if the dump gives none.
struct GstFormat {
  std::string flags;
  int components = 0, planes = 0;
  Quad depth{}, shift{}, pixel_stride{}, plane{}, poffset{}, w_sub{}, h_sub{};
  bool has(const char *flag) const {
    // Commas around both the list and the flag make this a whole-word match, so looking for "LE"
    // does not hit the letters inside "COMPLEX".
    std::string list = "," + flags + ",";
    return list.find("," + std::string(flag) + ",") != std::string::npos;
  }
};

// Buffer layout of one format at one picture size: the total size in bytes, with stride and offset
// indexed by plane.
struct GstLayout {
  int size = 0;
  Quad stride{}, offset{};
};

// Reads up to four comma-separated integers and leaves the rest zero, so "8,8" gives {8, 8, 0, 0}.
// Further items are ignored, and an item that does not start with a number makes std::stoi throw.
Quad parse_quad(const std::string &text) {
  Quad q{};
  std::stringstream in(text);
  std::string item;
  for (int i = 0; i < 4 && std::getline(in, item, ','); i++) q[i] = std::stoi(item);
  return q;
}

std::string script_path() {
  if (const char *src = getenv("VIDRAX_SOURCE_DIR"))
    return std::string(src) + "/tests/util/gst_video_formats.py";
  // Without the variable, the script is looked for beside this source file. __FILE__ may be a
  // relative path, depending on how the compiler was called, and then the working directory
  // matters.
  std::string here = __FILE__;
  return here.substr(0, here.find_last_of('/')) + "/gst_video_formats.py";
}

// The odd size tests stride rounding only. The other two are multiples of 4 in both directions, so
// they also reach the plane offset checks.
const char *const kSizes[] = {"33x17", "64x48", "1920x1080"};

// Runs the dump script once for the whole suite and shares the parsed tables between the tests
// through static members.
class GstTable : public ::testing::Test {
 protected:
  static inline std::map<std::string, GstFormat> formats;
  static inline std::map<std::string, GstLayout> layouts;  // "NAME WxH"
  static inline bool loaded = false;

  static void SetUpTestSuite() {
    // The distribution's interpreter carries the bindings even when
    // another python3 comes first in PATH.
    for (const char *python : {"/usr/bin/python3", "python3"}) {
      // The quotes keep a path with spaces together as one shell word. The sizes follow as
      // separate arguments, so the script reports layouts for exactly the sizes the tests look up.
      std::string cmd = std::string("'") + python + "' '" + script_path() + "'";
      for (const char *size : kSizes) cmd += std::string(" ") + size;
      // An interpreter without the bindings is an expected case, so its error output is discarded.
      cmd += " 2>/dev/null";
      FILE *pipe = popen(cmd.c_str(), "r");
      if (!pipe) continue;
      std::string out;
      char chunk[4096];
      size_t n;
      while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0) out.append(chunk, n);
      int status = pclose(pipe);
      // popen succeeds once the shell starts, even if the interpreter does not exist. That case
      // only shows up here as a non-zero exit status, and the next candidate is tried.
      if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) continue;
      parse(out);
      if (!formats.empty()) {
        loaded = true;
        return;
      }
    }
  }

  // Reads one record per line, with fields separated by whitespace and lists by commas. A line
  // starts with "format" or "layout" and a format name; lines of any other kind are ignored.
  static void parse(const std::string &out) {
    std::stringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
      std::stringstream in(line);
      std::string kind, name;
      in >> kind >> name;
      if (kind == "format") {
        GstFormat f;
        std::string depth, shift, pstride, plane, poffset, wsub, hsub;
        in >> f.flags >> f.components >> f.planes >> depth >> shift >> pstride >> plane >>
            poffset >> wsub >> hsub;
        // A missing or malformed field puts the stream in a failed state, and the whole record is
        // dropped rather than stored half filled.
        if (!in) continue;
        f.depth = parse_quad(depth);
        f.shift = parse_quad(shift);
        f.pixel_stride = parse_quad(pstride);
        f.plane = parse_quad(plane);
        f.poffset = parse_quad(poffset);
        f.w_sub = parse_quad(wsub);
        f.h_sub = parse_quad(hsub);
        formats[name] = f;
      } else if (kind == "layout") {
        GstLayout l;
        std::string size, strides, offsets;
        in >> size >> l.size >> strides >> offsets;
        if (!in) continue;
        l.stride = parse_quad(strides);
        l.offset = parse_quad(offsets);
        // The key joins name and size, as in "I420 64x48", and must match the one built in
        // LayoutsAgree.
        layouts[name + " " + size] = l;
      }
    }
  }

  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so the minimum counts at the end of
    // each test cannot fail for lack of data.
    if (!loaded) GTEST_SKIP() << "GStreamer video bindings not available";
  }
};

// Links one of our formats to its GStreamer name. The table below fills the flags by position, so
// their order here must not change without updating the rows.
struct Pair {
  AVPixFmt ours;
  const char *gst;
  // GStreamer counts the two spare bits of 10-bit packed formats as alpha.
  bool padding_as_alpha = false;
  // Only the layout is comparable (packed groups or palettes that
  // GStreamer describes differently per component).
  bool layout_only = false;
  // GStreamer gives these the shifts of their RGB-ordered twins although
  // its own packing puts blue in the top bits.
  bool positions_unreliable = false;
};

// GStreamer's positions are used only where they describe disjoint fields
// inside the pixel stride (its P0xx entries, for one, do not).
bool positions_consistent(const GstFormat &g) {
  for (int a = 0; a < g.components; a++) {
    // Positions are counted in bits from the start of the pixel. With shifts 11, 5, 0, depths 5,
    // 6, 5 and a stride of 2 bytes, the fields cover bits 11-15, 5-10 and 0-4, which fit and do
    // not overlap.
    int lo = 8 * g.poffset[a] + g.shift[a];
    if (g.pixel_stride[a] && lo + g.depth[a] > 8 * g.pixel_stride[a]) return false;
    for (int b = a + 1; b < g.components; b++) {
      if (g.plane[a] != g.plane[b]) continue;
      int lo_b = 8 * g.poffset[b] + g.shift[b];
      // Two ranges overlap when each starts before the other ends. Ranges that merely touch, such
      // as 5 to 11 and 11 to 16 with the end excluded, are fine.
      if (lo < lo_b + g.depth[b] && lo_b < lo + g.depth[a]) return false;
    }
  }
  return true;
}

// Both tests walk this table. In the packed 10-bit RGB rows the two sides name the components in
// opposite order, so X2RGB10LE belongs with BGR10A2_LE.
const Pair kPairs[] = {
    {PIXFMT_YUV420P, "I420"},          {PIXFMT_YUV422P, "Y42B"},
    {PIXFMT_YUV444P, "Y444"},          {PIXFMT_YUV410P, "YUV9"},
    {PIXFMT_YUV411P, "Y41B"},          {PIXFMT_GRAY, "GRAY8"},
    {PIXFMT_GRAY16BE, "GRAY16_BE"},    {PIXFMT_GRAY16LE, "GRAY16_LE"},
    {PIXFMT_NV12, "NV12"},             {PIXFMT_NV21, "NV21"},
    {PIXFMT_NV16, "NV16"},             {PIXFMT_NV24, "NV24"},
    {PIXFMT_YUYV422, "YUY2"},          {PIXFMT_UYVY422, "UYVY"},
    {PIXFMT_YVYU422, "YVYU"},          {PIXFMT_RGB24, "RGB"},
    {PIXFMT_BGR24, "BGR"},             {PIXFMT_ARGB, "ARGB"},
    {PIXFMT_RGBA, "RGBA"},             {PIXFMT_ABGR, "ABGR"},
    {PIXFMT_BGRA, "BGRA"},             {PIXFMT_0RGB, "xRGB"},
    {PIXFMT_RGB0, "RGBx"},             {PIXFMT_0BGR, "xBGR"},
    {PIXFMT_BGR0, "BGRx"},             {PIXFMT_RGB565LE, "RGB16"},
    {PIXFMT_BGR565LE, "BGR16", false, false, true}, {PIXFMT_RGB555LE, "RGB15"},
    {PIXFMT_BGR555LE, "BGR15", false, false, true},        {PIXFMT_YUVA420P, "A420"},
    {PIXFMT_YUV420P10BE, "I420_10BE"}, {PIXFMT_YUV420P10LE, "I420_10LE"},
    {PIXFMT_YUV420P12BE, "I420_12BE"}, {PIXFMT_YUV420P12LE, "I420_12LE"},
    {PIXFMT_YUV422P10BE, "I422_10BE"}, {PIXFMT_YUV422P10LE, "I422_10LE"},
    {PIXFMT_YUV422P12BE, "I422_12BE"}, {PIXFMT_YUV422P12LE, "I422_12LE"},
    {PIXFMT_YUV444P10BE, "Y444_10BE"}, {PIXFMT_YUV444P10LE, "Y444_10LE"},
    {PIXFMT_YUV444P12BE, "Y444_12BE"}, {PIXFMT_YUV444P12LE, "Y444_12LE"},
    {PIXFMT_YUV444P16BE, "Y444_16BE"}, {PIXFMT_YUV444P16LE, "Y444_16LE"},
    {PIXFMT_YUVA420P10BE, "A420_10BE"}, {PIXFMT_YUVA420P10LE, "A420_10LE"},
    {PIXFMT_YUVA422P10BE, "A422_10BE"}, {PIXFMT_YUVA422P10LE, "A422_10LE"},
    {PIXFMT_YUVA444P10BE, "A444_10BE"}, {PIXFMT_YUVA444P10LE, "A444_10LE"},
    {PIXFMT_GBRP, "GBR"},              {PIXFMT_GBRP10BE, "GBR_10BE"},
    {PIXFMT_GBRP10LE, "GBR_10LE"},     {PIXFMT_GBRP12BE, "GBR_12BE"},
    {PIXFMT_GBRP12LE, "GBR_12LE"},     {PIXFMT_GBRAP, "GBRA"},
    {PIXFMT_GBRAP10BE, "GBRA_10BE"},   {PIXFMT_GBRAP10LE, "GBRA_10LE"},
    {PIXFMT_GBRAP12BE, "GBRA_12BE"},   {PIXFMT_GBRAP12LE, "GBRA_12LE"},
    {PIXFMT_P010BE, "P010_10BE"},      {PIXFMT_P010LE, "P010_10LE"},
    {PIXFMT_P012BE, "P012_BE"},        {PIXFMT_P012LE, "P012_LE"},
    {PIXFMT_P016BE, "P016_BE"},        {PIXFMT_P016LE, "P016_LE"},
    {PIXFMT_Y210LE, "Y210"},           {PIXFMT_Y212BE, "Y212_BE"},
    {PIXFMT_Y212LE, "Y212_LE"},        {PIXFMT_VUYA, "VUYA"},
    {PIXFMT_AYUV64LE, "AYUV64"},       {PIXFMT_RGBA64BE, "RGBA64_BE"},
    {PIXFMT_RGBA64LE, "RGBA64_LE"},    {PIXFMT_BGRA64BE, "BGRA64_BE"},
    {PIXFMT_BGRA64LE, "BGRA64_LE"},    {PIXFMT_XV36BE, "Y412_BE", true},
    {PIXFMT_XV36LE, "Y412_LE", true},  {PIXFMT_XV30LE, "Y410", true},
    {PIXFMT_X2RGB10LE, "BGR10A2_LE", true}, {PIXFMT_X2BGR10LE, "RGB10A2_LE", true},
    {PIXFMT_UYYVYY411, "IYU1", false, true}, {PIXFMT_PAL8, "RGB8P", false, true},
};

TEST_F(GstTable, ComponentsAgree) {
  // Formats missing from the dump are skipped silently, so this count is checked at the end to
  // make sure the loop did compare a useful number of them.
  int compared = 0;
  for (const Pair &pair : kPairs) {
    const PixelFormatInfo *d = pixfmt_info(pair.ours);
    SCOPED_TRACE(std::string(d->name) + " / " + pair.gst);
    auto it = formats.find(pair.gst);
    if (it == formats.end()) continue;  // older GStreamer releases lack some
    const GstFormat &g = it->second;
    // GStreamer counts the palette as a plane.
    EXPECT_EQ(pixfmt_plane_count(pair.ours) + ((d->flags & PF_PAL) ? 1 : 0), g.planes);
    if (pair.layout_only) continue;
    compared++;
    EXPECT_EQ(d->nb_components + (pair.padding_as_alpha ? 1 : 0), g.components);
    EXPECT_EQ(!!(d->flags & PF_RGB), g.has("RGB"));
    // Our table has no flag for YUV or grey as used here, so both are derived: three or more
    // components without the RGB flag mean YUV, and one or two mean grey, with or without alpha.
    EXPECT_EQ(!(d->flags & PF_RGB) && d->nb_components >= 3, g.has("YUV"));
    EXPECT_EQ(d->nb_components <= 2, g.has("GRAY"));
    if (!pair.padding_as_alpha) {
      EXPECT_EQ(!!(d->flags & PF_ALPHA), g.has("ALPHA"));
    }
    if (g.has("LE")) {
      EXPECT_FALSE(d->flags & PF_BE);
    }
    std::string gname = pair.gst;
    // The byte order is taken from the name's ending, as in "GRAY16_BE". The length test comes
    // first so that size() - 2 cannot wrap around.
    EXPECT_EQ(!!(d->flags & PF_BE), gname.size() > 2 && gname.compare(gname.size() - 2, 2, "BE") == 0);
    bool positions = !pair.positions_unreliable && positions_consistent(g);
    // The loop is bound by our component count, so the padding that GStreamer lists as alpha is
    // never compared.
    for (int c = 0; c < d->nb_components; c++) {
      SCOPED_TRACE(c);
      const PixelComponent &comp = d->comp[c];
      // Subsampling applies to components 1 and 2 only; the first component and alpha must be at
      // full resolution, which is a shift of 0.
      bool chroma = c == 1 || c == 2;
      EXPECT_EQ(comp.depth, g.depth[c]);
      EXPECT_EQ(comp.plane, g.plane[c]);
      EXPECT_EQ(chroma ? d->log2_chroma_w : 0, g.w_sub[c]);
      EXPECT_EQ(chroma ? d->log2_chroma_h : 0, g.h_sub[c]);
      if (g.pixel_stride[c]) {
        EXPECT_EQ(comp.step, g.pixel_stride[c]);
      }
      if (positions) {
        // Offset and shift are compared as one bit position, since the same field can be split
        // differently: byte 1 with shift 0 equals byte 0 with shift 8.
        EXPECT_EQ(8 * comp.offset + comp.shift, 8 * g.poffset[c] + g.shift[c]);
      }
    }
  }
  EXPECT_GT(compared, 60);
}

TEST_F(GstTable, LayoutsAgree) {
  int compared = 0;
  for (const Pair &pair : kPairs) {
    for (const char *size : kSizes) {
      auto it = layouts.find(std::string(pair.gst) + " " + size);
      if (it == layouts.end()) continue;
      const GstLayout &g = it->second;
      int w = 0, h = 0;
      ASSERT_EQ(sscanf(size, "%dx%d", &w, &h), 2);
      SCOPED_TRACE(std::string(pixfmt_name(pair.ours)) + " " + size);
      // GStreamer rounds line strides up to 4 bytes.
      int total = image_buffer_size(pair.ours, w, h, 4);
      ASSERT_GT(total, 0);
      std::vector<uint8_t> buf(static_cast<size_t>(total));
      uint8_t *base = buf.data();
      // All four entries of both arrays are read below, even for formats with fewer planes, so
      // image_fill_arrays has to set every one of them.
      uint8_t *data[4];
      int ls[4];
      // The alignment must be the same 4 as in the size call above, otherwise the returned size
      // would not have to equal total.
      ASSERT_EQ(image_fill_arrays(data, ls, base, pair.ours, w, h, 4), total);
      const PixelFormatInfo *d = pixfmt_info(pair.ours);
      for (int p = 0; p < 4; p++) {
        // The palette has no lines of its own.
        if (p == 1 && (d->flags & PF_PAL)) continue;
        EXPECT_EQ(ls[p], g.stride[p]) << "plane " << p;
      }
      // It also pads odd heights of subsampled planes, so whole plane
      // positions only agree for even-sized pictures.
      if (w % 4 || h % 4) continue;
      compared++;
      EXPECT_EQ(total, g.size);
      for (int p = 0; p < 4; p++)
        if (data[p]) {
          EXPECT_EQ(data[p] - base, g.offset[p]) << "plane " << p;
        }
    }
  }
  // The 33x17 size never adds to the count, leaving at most two per format, so more than 50
  // formats must have been found in the dump.
  EXPECT_GT(compared, 100);
}

}  // namespace
