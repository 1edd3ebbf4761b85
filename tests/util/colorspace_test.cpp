// Colour description names and chroma sample positions.
#include "util/colorspace.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "util/error.h"

namespace {

// Pairs the two lookup functions of one property with the names they must agree on. The index in
// names is the numeric value, so inserting or dropping an entry shifts the value expected for
// every later one.
struct NameTable {
  const char *(*name)(int);
  int (*from_name)(const char *);
  std::vector<const char *> names;  // by value; null for unnamed values
};

const std::vector<NameTable> &tables() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<NameTable> t = {
      {color_range_name, color_range_from_name, {"unknown", "tv", "pc"}},
      {color_primaries_name,
       color_primaries_from_name,
       {"reserved", "bt709", "unknown", "reserved", "bt470m", "bt470bg", "smpte170m", "smpte240m",
        "film", "bt2020", "smpte428", "smpte431", "smpte432", nullptr, nullptr, nullptr, nullptr,
        nullptr, nullptr, nullptr, nullptr, nullptr, "ebu3213"}},
      {color_transfer_name,
       color_transfer_from_name,
       {"reserved", "bt709", "unknown", "reserved", "bt470m", "bt470bg", "smpte170m", "smpte240m",
        "linear", "log100", "log316", "iec61966-2-4", "bt1361e", "iec61966-2-1", "bt2020-10",
        "bt2020-12", "smpte2084", "smpte428", "arib-std-b67"}},
      {color_space_name,
       color_space_from_name,
       {"gbr", "bt709", "unknown", "reserved", "fcc", "bt470bg", "smpte170m", "smpte240m", "ycgco",
        "bt2020nc", "bt2020c", "smpte2085", "chroma-derived-nc", "chroma-derived-c", "ictcp"}},
      {chroma_location_name,
       chroma_location_from_name,
       {"unspecified", "left", "center", "topleft", "top", "bottomleft", "bottom"}},
  };
  return t;
}

TEST(ColorNames, TablesBothWays) {
  for (const NameTable &t : tables()) {
    const int n = static_cast<int>(t.names.size());
    for (int v = 0; v < n; v++) {
      if (!t.names[v]) {
        // Null marks a gap in the numbering, such as primaries 13 to 21. Skipping the rest keeps
        // the null pointer out of strcmp and the string comparison.
        EXPECT_EQ(t.name(v), nullptr) << v;
        continue;
      }
      EXPECT_STREQ(t.name(v), t.names[v]);
      // Repeated names ("reserved") find their first value.
      int first = v;
      // Primaries value 3 is "reserved", but value 0 already has that name, so the reverse lookup
      // must give 0. The null test matters for "ebu3213" at 22, whose search passes over the gap.
      for (int u = 0; u < v; u++)
        if (t.names[u] && !strcmp(t.names[u], t.names[v])) {
          first = u;
          break;
        }
      EXPECT_EQ(t.from_name(t.names[v]), first) << t.names[v];
    }
    EXPECT_EQ(t.name(-1), nullptr);
    // n is one past the last listed name, 3 for the range table, so a name added there without
    // extending the list fails here.
    EXPECT_EQ(t.name(n), nullptr);
    EXPECT_EQ(t.from_name("nonsense"), AVERR_INVAL);
    EXPECT_EQ(t.from_name(""), AVERR_INVAL);
    EXPECT_EQ(t.from_name(nullptr), AVERR_INVAL);
  }
}

TEST(ColorNames, PrefixMatching) {
  EXPECT_EQ(color_primaries_from_name("bt709"), COLOR_PRI_BT709);
  // A table name matches when the input starts with it, so trailing text is accepted, while "bt70"
  // is shorter than any name it resembles and fails.
  EXPECT_EQ(color_primaries_from_name("bt709-extra"), COLOR_PRI_BT709);
  EXPECT_EQ(color_primaries_from_name("bt70"), AVERR_INVAL);
  EXPECT_EQ(color_primaries_name(13), nullptr);
  EXPECT_EQ(color_transfer_from_name("bt2020-12"), COLOR_TRC_BT2020_12);
  EXPECT_EQ(color_space_from_name("bt2020c"), COLOR_SPC_BT2020_CL);
  EXPECT_EQ(color_space_from_name("chroma-derived-c"), COLOR_SPC_CHROMA_DERIVED_CL);
  EXPECT_EQ(color_range_from_name("pcx"), COLOR_RANGE_FULL);
  EXPECT_EQ(chroma_location_from_name("top"), CHROMA_LOC_TOP);
  // "topleft" also starts with "top". A search that takes the first matching prefix gets this
  // right only because topleft has the lower value, 3 against 4; bottomleft and bottom are ordered
  // the same way.
  EXPECT_EQ(chroma_location_from_name("topleft"), CHROMA_LOC_TOPLEFT);
  EXPECT_EQ(chroma_location_from_name("bottom"), CHROMA_LOC_BOTTOM);
  // "unspecified" is only an option-table word, not a table name.
  EXPECT_EQ(color_primaries_from_name("unspecified"), AVERR_INVAL);
}

TEST(ChromaLocation, Positions) {
  const struct {
    int location, x, y;
  } cases[] = {
      {CHROMA_LOC_LEFT, 0, 128},     {CHROMA_LOC_CENTER, 128, 128}, {CHROMA_LOC_TOPLEFT, 0, 0},
      {CHROMA_LOC_TOP, 128, 0},      {CHROMA_LOC_BOTTOMLEFT, 0, 256},
      {CHROMA_LOC_BOTTOM, 128, 256},
  };
  for (const auto &c : cases) {
    // No expected coordinate is -1, so an output that was never written shows up as a mismatch.
    int x = -1, y = -1;
    ASSERT_EQ(chroma_location_to_pos(&x, &y, c.location), 0);
    EXPECT_EQ(x, c.x) << c.location;
    EXPECT_EQ(y, c.y) << c.location;
    // The same row is read backwards, so each listed position must belong to exactly one location.
    EXPECT_EQ(chroma_location_from_pos(c.x, c.y), c.location);
  }
  int x = 0, y = 0;
  EXPECT_EQ(chroma_location_to_pos(&x, &y, CHROMA_LOC_UNSPECIFIED), AVERR_INVAL);
  EXPECT_EQ(chroma_location_to_pos(&x, &y, CHROMA_LOC_COUNT), AVERR_INVAL);
  EXPECT_EQ(chroma_location_to_pos(&x, &y, -1), AVERR_INVAL);
  // A position matching no row yields the unspecified value, not an error code.
  EXPECT_EQ(chroma_location_from_pos(64, 64), CHROMA_LOC_UNSPECIFIED);
}

}  // namespace
