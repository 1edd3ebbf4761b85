/*
 * Checks speaker names, the layouts built from them and the older functions that work on bare
 * 64-bit masks. Tables drive most tests: a text is parsed into a layout, which is then described,
 * indexed, compared or copied, and the description must often parse back to the same layout. A
 * layout stores its channels as a mask, a custom map, an ambisonic part with an optional mask, or
 * just a count, and the tests cover how each form answers the same questions. Only the custom form
 * owns memory, which is why parsed layouts sit in a holder that releases them, while layouts with
 * maps on the stack are plain structs.
 */
#include "util/channel_layout.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "util/bprint.h"
#include "util/error.h"
#include "util/mem.h"

namespace {

// RAII holder so that every test path releases what it parsed.
struct Layout {
  // Starts zeroed, so the destructor has a defined state to release even when a parse failed or
  // never ran.
  AVSpeakerLayout l{};
  ~Layout() { speaker_layout_release(&l); }
  // Lets a holder be passed as &l to functions that take a layout pointer. As a consequence, &
  // never yields the address of the holder itself.
  AVSpeakerLayout *operator&() { return &l; }
  AVSpeakerLayout *operator->() { return &l; }
};

// Turns a failure into text such as "<error N>", so that tests can compare one string for both
// outcomes. The returned length is that of the full text, so the check inside also fails if the
// 256 bytes cut it short.
std::string describe(const AVSpeakerLayout *layout) {
  char buf[256];
  const int n = speaker_layout_describe(layout, buf, sizeof buf);
  if (n < 0) return "<error " + std::to_string(n) + ">";
  EXPECT_EQ(static_cast<size_t>(n), std::strlen(buf));
  return buf;
}

std::string name_of(AVSpeaker id) {
  char buf[32];
  EXPECT_GE(speaker_name(buf, sizeof buf, id), 0);
  return buf;
}

// --- channel identifiers ---------------------------------------------------

struct SpeakerRow {
  // An int, so that rows can hold ids without an enumerator and -1.
  int id;
  const char *name;
  const char *description;
};

// Ids 18 to 28 are a gap between named positions and read as user channels, like 41 and up. 1024
// to 2047 are the ambisonic components, numbered from 0, so 1030 is AMBI6; from 2048 on the user
// names resume.
const SpeakerRow kSpeakers[] = {
    {0, "FL", "front left"},
    {1, "FR", "front right"},
    {2, "FC", "front center"},
    {3, "LFE", "low frequency"},
    {4, "BL", "back left"},
    {5, "BR", "back right"},
    {6, "FLC", "front left-of-center"},
    {7, "FRC", "front right-of-center"},
    {8, "BC", "back center"},
    {9, "SL", "side left"},
    {10, "SR", "side right"},
    {11, "TC", "top center"},
    {12, "TFL", "top front left"},
    {13, "TFC", "top front center"},
    {14, "TFR", "top front right"},
    {15, "TBL", "top back left"},
    {16, "TBC", "top back center"},
    {17, "TBR", "top back right"},
    {29, "DL", "downmix left"},
    {30, "DR", "downmix right"},
    {31, "WL", "wide left"},
    {32, "WR", "wide right"},
    {33, "SDL", "surround direct left"},
    {34, "SDR", "surround direct right"},
    {35, "LFE2", "low frequency 2"},
    {36, "TSL", "top side left"},
    {37, "TSR", "top side right"},
    {38, "BFC", "bottom front center"},
    {39, "BFL", "bottom front left"},
    {40, "BFR", "bottom front right"},
    // Texts of ids outside the table.
    {18, "USR18", "user 18"},
    {28, "USR28", "user 28"},
    {20, "USR20", "user 20"},
    {41, "USR41", "user 41"},
    {100, "USR100", "user 100"},
    {1024, "AMBI0", "ambisonic ACN 0"},
    {1030, "AMBI6", "ambisonic ACN 6"},
    {2047, "AMBI1023", "ambisonic ACN 1023"},
    {2048, "USR2048", "user 2048"},
    {-1, "NONE", "none"},
};

TEST(Speaker, NamesAndDescriptions) {
  for (const SpeakerRow &r : kSpeakers) {
    SCOPED_TRACE(r.name);
    const auto id = static_cast<AVSpeaker>(r.id);
    char buf[64];
    // The result is the length without the terminator.
    EXPECT_EQ(speaker_name(buf, sizeof buf, id), static_cast<int>(std::strlen(r.name)));
    EXPECT_STREQ(buf, r.name);
    EXPECT_EQ(speaker_description(buf, sizeof buf, id), static_cast<int>(std::strlen(r.description)));
    EXPECT_STREQ(buf, r.description);
    // A failed lookup also gives -1, so looking up "NONE" would prove nothing here.
    if (r.id >= 0) {
      EXPECT_EQ(speaker_from_name(r.name), id);
    }

    // Shifting a 64-bit value by a negative amount or by 64 and more is undefined, so ids such as
    // 100 and -1 skip the mask functions.
    const bool in_mask = r.id >= 0 && r.id < 64;
    const char *mask_name = in_mask ? mask_channel_name(uint64_t{1} << r.id) : nullptr;
    const char *mask_desc = in_mask ? mask_channel_description(uint64_t{1} << r.id) : nullptr;
    // The mask functions know named positions only and give null for a bit like 18, where
    // speaker_name makes up "USR18".
    const bool named = in_mask && std::strncmp(r.name, "USR", 3) != 0;
    // EXPECT_STREQ treats two null pointers as equal, so this covers the rows without a name as
    // well.
    EXPECT_STREQ(mask_name, named ? r.name : nullptr);
    EXPECT_STREQ(mask_desc, named ? r.description : nullptr);
  }
}

TEST(Speaker, TextsTruncateButReportTheFullLength) {
  char buf[8] = "xxxxxxx";
  // Three bytes hold two characters and the terminator, yet the result is 4, the length of "LFE2".
  EXPECT_EQ(speaker_name(buf, 3, SPEAKER_LFE2), 4);
  EXPECT_STREQ(buf, "LF");
  // One byte has room for the terminator alone; "front left" would need 10 characters.
  EXPECT_EQ(speaker_description(buf, 1, SPEAKER_FL), 10);
  EXPECT_STREQ(buf, "");
  // A null buffer of size 0 just measures, here "AMBI6". A null buffer with a size above 0 is an
  // error.
  EXPECT_EQ(speaker_name(nullptr, 0, static_cast<AVSpeaker>(1030)), 5);
  EXPECT_EQ(speaker_name(nullptr, 4, SPEAKER_FL), AVERR_INVAL);
  EXPECT_EQ(speaker_description(nullptr, 4, SPEAKER_FL), AVERR_INVAL);

  AVBPrint bp;
  bprint_init(&bp, 0, BPRINT_SIZE_UNLIMITED);
  speaker_name_bprint(&bp, SPEAKER_TBC);
  bprint_chars(&bp, '|', 1);
  // 1026 is 1024 + 2, hence component 2.
  speaker_description_bprint(&bp, static_cast<AVSpeaker>(1026));
  EXPECT_STREQ(bp.text, "TBC|ambisonic ACN 2");
  (void)bprint_finalize(&bp, nullptr);
}

// Numbers follow the C prefixes: "AMBI0x10" is 1024 + 16 = 1040 and "AMBI010" is octal, 1024 + 8 =
// 1032. The whole text has to be used up, case counts, and a value too large for an id is refused
// rather than wrapped.
TEST(Speaker, FromName) {
  const struct {
    const char *text;
    int id;
  } cases[] = {
      {"AMBI0x10", 1040}, {"AMBI010", 1032}, {"AMBI1023", 2047}, {"AMBI1024", -1}, {"AMBI-1", -1},
      {"AMBI", -1},       {"AMBI3x", -1},    {"USR0x10", 16},    {"USR0", 0},      {"USR-1", -1},
      {"USR", -1},        {"USR5x", -1},     {"fl", -1},         {"", -1},         {"NONE", -1},
      {"FL ", -1},        {"USR99999999999", -1},
      // The ambisonic range is named "AMBI<n>", never as a user channel.
      {"USR1024", -1},    {"USR0x7FF", -1},  {"USR2048", 2048},
  };
  for (const auto &c : cases) EXPECT_EQ(speaker_from_name(c.text), c.id) << c.text;
  EXPECT_EQ(speaker_from_name(nullptr), SPEAKER_NONE);
}

// --- standard layouts --------------------------------------------------------

struct StandardRow {
  const char *name;
  int count;
  // Bit i stands for the speaker with id i, so a mask can hold neither an order of its own nor a
  // speaker twice.
  uint64_t mask;
  // In rising order of id, which is the order of channels in a mask layout.
  const char *channels;
};

// The order of the rows matters: the test below walks the library's list in step with it. For
// example 0x60F has bits 0 to 3, 9 and 10 set, giving FL, FR, FC, LFE, SL and SR.
const StandardRow kStandard[] = {
    {"mono", 1, 0x4, "FC"},
    {"stereo", 2, 0x3, "FL+FR"},
    {"2.1", 3, 0xB, "FL+FR+LFE"},
    {"3.0", 3, 0x7, "FL+FR+FC"},
    {"3.0(back)", 3, 0x103, "FL+FR+BC"},
    {"4.0", 4, 0x107, "FL+FR+FC+BC"},
    {"quad", 4, 0x33, "FL+FR+BL+BR"},
    {"quad(side)", 4, 0x603, "FL+FR+SL+SR"},
    {"3.1", 4, 0xF, "FL+FR+FC+LFE"},
    {"5.0", 5, 0x37, "FL+FR+FC+BL+BR"},
    {"5.0(side)", 5, 0x607, "FL+FR+FC+SL+SR"},
    {"4.1", 5, 0x10F, "FL+FR+FC+LFE+BC"},
    {"5.1", 6, 0x3F, "FL+FR+FC+LFE+BL+BR"},
    {"5.1(side)", 6, 0x60F, "FL+FR+FC+LFE+SL+SR"},
    {"6.0", 6, 0x707, "FL+FR+FC+BC+SL+SR"},
    {"6.0(front)", 6, 0x6C3, "FL+FR+FLC+FRC+SL+SR"},
    {"hexagonal", 6, 0x137, "FL+FR+FC+BL+BR+BC"},
    {"6.1", 7, 0x70F, "FL+FR+FC+LFE+BC+SL+SR"},
    {"6.1(back)", 7, 0x13F, "FL+FR+FC+LFE+BL+BR+BC"},
    {"6.1(front)", 7, 0x6CB, "FL+FR+LFE+FLC+FRC+SL+SR"},
    {"7.0", 7, 0x637, "FL+FR+FC+BL+BR+SL+SR"},
    {"7.0(front)", 7, 0x6C7, "FL+FR+FC+FLC+FRC+SL+SR"},
    {"7.1", 8, 0x63F, "FL+FR+FC+LFE+BL+BR+SL+SR"},
    {"7.1(wide)", 8, 0xFF, "FL+FR+FC+LFE+BL+BR+FLC+FRC"},
    {"7.1(wide-side)", 8, 0x6CF, "FL+FR+FC+LFE+FLC+FRC+SL+SR"},
    {"7.1(top)", 8, 0x503F, "FL+FR+FC+LFE+BL+BR+TFL+TFR"},
    {"octagonal", 8, 0x737, "FL+FR+FC+BL+BR+BC+SL+SR"},
    {"cube", 8, 0x2D033, "FL+FR+BL+BR+TFL+TFR+TBL+TBR"},
    {"hexadecagonal", 16, 0x18003F737, "FL+FR+FC+BL+BR+BC+SL+SR+TFL+TFC+TFR+TBL+TBC+TBR+WL+WR"},
    {"downmix", 2, 0x60000000, "DL+DR"},
    {"22.2", 24, 0x1F80003FFFF,
     "FL+FR+FC+LFE+BL+BR+FLC+FRC+BC+SL+SR+TC+TFL+TFC+TFR+TBL+TBC+TBR+LFE2+TSL+TSR+BFC+BFL+BFR"},
};

TEST(StandardLayouts, TableIterationAndRoundTrips) {
  // A null cursor starts the walk; each call moves it on, and at the end it stays there.
  void *cursor = nullptr;
  for (unsigned i = 0; i < std::size(kStandard); i++) {
    const StandardRow &r = kStandard[i];
    SCOPED_TRACE(r.name);
    const AVSpeakerLayout *std_layout = speaker_layout_standard_next(&cursor);
    ASSERT_NE(std_layout, nullptr);
    EXPECT_EQ(std_layout->order, AV_CHANNEL_ORDER_BITMASK);
    EXPECT_EQ(std_layout->count, r.count);
    EXPECT_EQ(std_layout->u.mask, r.mask);
    EXPECT_EQ(describe(std_layout), r.name);

    uint64_t mask = 0;
    const char *name = nullptr;
    // Access by index has to agree with the walk, row by row.
    ASSERT_EQ(mask_standard_layout(i, &mask, &name), 0);
    EXPECT_EQ(mask, r.mask);
    EXPECT_STREQ(name, r.name);
    EXPECT_EQ(mask_from_name(r.name), r.mask);
    EXPECT_EQ(mask_channel_count(r.mask), r.count);

    // Name, channel list, generic text and bare mask all parse to it.
    const std::string generic = std::to_string(r.count) + " channels (" + r.channels + ")";
    char hex[32];
    // The cast matches %llx on platforms where uint64_t is unsigned long.
    std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(r.mask));
    // For stereo these are "stereo", "FL+FR", "2 channels (FL+FR)" and "0x3".
    for (const std::string &text : {std::string(r.name), std::string(r.channels), generic, std::string(hex)}) {
      Layout parsed;
      ASSERT_EQ(speaker_layout_parse(&parsed, text.c_str()), 0) << text;
      EXPECT_EQ(parsed->order, AV_CHANNEL_ORDER_BITMASK) << text;
      EXPECT_EQ(speaker_layout_differs(&parsed, std_layout), 0) << text;
      // Whichever form was parsed, the description falls back to the short standard name.
      EXPECT_EQ(describe(&parsed), r.name) << text;
    }

    // The channel-by-channel decomposition matches the table.
    std::string channels;
    for (int c = 0; c < r.count; c++) {
      const AVSpeaker id = speaker_layout_channel_at(std_layout, static_cast<unsigned>(c));
      if (c) channels += "+";
      channels += name_of(id);
      // Looking up the index is the inverse of channel_at, so each id must lead back to c.
      EXPECT_EQ(speaker_layout_index_of(std_layout, id), c);
    }
    EXPECT_EQ(channels, r.channels);
  }
  EXPECT_EQ(speaker_layout_standard_next(&cursor), nullptr);
  EXPECT_EQ(speaker_layout_standard_next(&cursor), nullptr);
  // The table has 31 rows, so index 30 is the last one. Null outputs are accepted and merely not
  // filled.
  EXPECT_EQ(mask_standard_layout(31, nullptr, nullptr), AVERR_EOF);
  EXPECT_EQ(mask_standard_layout(30, nullptr, nullptr), 0);
}

// Where several standard layouts have the same count, the first in the table wins: 3 gives "2.1"
// and not "3.0", 4 gives "4.0" and not "quad". A count without a standard layout keeps the count
// and leaves the positions open.
TEST(StandardLayouts, DefaultForACount) {
  const struct {
    int count;
    const char *text;
    uint64_t mask;
  } cases[] = {{1, "mono", 0x4},  {2, "stereo", 0x3},     {3, "2.1", 0xB},        {4, "4.0", 0x107},
               {5, "5.0", 0x37},  {6, "5.1", 0x3F},       {7, "6.1", 0x70F},      {8, "7.1", 0x63F},
               {16, "hexadecagonal", 0x18003F737},        {24, "22.2", 0x1F80003FFFF},
               {9, "9 channels", 0}, {0, "0 channels", 0}};
  for (const auto &c : cases) {
    Layout l;
    speaker_layout_default(&l, c.count);
    EXPECT_EQ(describe(&l), c.text);
    EXPECT_EQ(l->count, c.count);
    EXPECT_EQ(l->order, c.mask ? AV_CHANNEL_ORDER_BITMASK : AV_CHANNEL_ORDER_UNSPEC);
    // A mask of 0 means that there is no default for this count.
    EXPECT_EQ(mask_default(c.count), c.mask);
  }
}

// --- parsing and describing ------------------------------------------------

struct ParseCase {
  const char *text;
  int ret;
  // This field and the ones below are not looked at in rows that expect an error.
  AVChannelOrder order;
  int count;
  const char *description;  // when ret is 0
};

// A channel list becomes a mask only if its ids rise without repeats, stay below 64 and carry no
// labels; otherwise it needs a custom map. So "FL+USR0x3F", with id 63, is a mask, while "FR+FL",
// "FL+FL", "FL+USR70" and "FL@left+FR" are custom. A label is cut to 15 characters, and a count
// written in front of a list must match it.
TEST(LayoutParse, Table) {
  // "ambisonic n" has (n + 1) squared channels: order 1 gives 4, order 31 gives 1024, and order 32
  // would need 1089. A list after it adds to that count, so "ambisonic 2+FR+FL" has 9 + 2 = 11.
  // Bare numbers are masks with C prefixes, so "017" is 15, or 0xF, which is "3.1". The letter
  // after a count matters: "6c" asks for the default layout and fails if there is none, as with
  // "9c", while "9C" states only the count.
  const ParseCase cases[] = {
      {"5.1", 0, AV_CHANNEL_ORDER_BITMASK, 6, "5.1"},
      {"5.1(side)", 0, AV_CHANNEL_ORDER_BITMASK, 6, "5.1(side)"},
      {"FL+FR+FC+LFE+SL+SR", 0, AV_CHANNEL_ORDER_BITMASK, 6, "5.1(side)"},
      {"FR+FL", 0, AV_CHANNEL_ORDER_CUSTOM, 2, "2 channels (FR+FL)"},
      {"FL+FL", 0, AV_CHANNEL_ORDER_CUSTOM, 2, "2 channels (FL+FL)"},
      {"FL@left+FR", 0, AV_CHANNEL_ORDER_CUSTOM, 2, "2 channels (FL@left+FR)"},
      {"2 channels (FR+FL)", 0, AV_CHANNEL_ORDER_CUSTOM, 2, "2 channels (FR+FL)"},
      {"1 channels (FC@x)", 0, AV_CHANNEL_ORDER_CUSTOM, 1, "1 channels (FC@x)"},
      {"FL+USR70", 0, AV_CHANNEL_ORDER_CUSTOM, 2, "2 channels (FL+USR70)"},
      {"FL+USR0x3F", 0, AV_CHANNEL_ORDER_BITMASK, 2, "2 channels (FL+USR63)"},
      {"FL+FR+LFE2", 0, AV_CHANNEL_ORDER_BITMASK, 3, "3 channels (FL+FR+LFE2)"},
      {"USR19", 0, AV_CHANNEL_ORDER_BITMASK, 1, "1 channels (USR19)"},
      {"@SL+@SR", 0, AV_CHANNEL_ORDER_BITMASK, 2, "2 channels (SL+SR)"},  // label alone names the channel
      {"FL@+FR", 0, AV_CHANNEL_ORDER_BITMASK, 2, "stereo"},               // an empty label is no label
      {"FL@abcdefghijklmnopq+FR", 0, AV_CHANNEL_ORDER_CUSTOM, 2, "2 channels (FL@abcdefghijklmno+FR)"},
      {"2 channels (FL+FR)", 0, AV_CHANNEL_ORDER_BITMASK, 2, "stereo"},
      {"3 channels (FL+FR)", AVERR_INVAL, {}, 0, nullptr},
      {"2 channels (FL+FR)x", AVERR_INVAL, {}, 0, nullptr},
      {"2 channels (FL+FR", AVERR_INVAL, {}, 0, nullptr},
      {"2 channels (FR+FL", AVERR_INVAL, {}, 0, nullptr},
      {"-2 channels (FL+FR", AVERR_INVAL, {}, 0, nullptr},
      {"2 channels (FL+XX)", AVERR_INVAL, {}, 0, nullptr},
      {"XX@label", AVERR_INVAL, {}, 0, nullptr},
      {"USR1101", AVERR_INVAL, {}, 0, nullptr},  // would be the ambisonic component 77
      {"FL+USR1024@x", AVERR_INVAL, {}, 0, nullptr},
      {"AMBI0+AMBI1", AVERR_INVAL, {}, 0, nullptr},
      {"FL+", AVERR_INVAL, {}, 0, nullptr},
      {"FL++FR", AVERR_INVAL, {}, 0, nullptr},
      {"", AVERR_INVAL, {}, 0, nullptr},
      {"ambisonic 0", 0, AV_CHANNEL_ORDER_AMBI, 1, "ambisonic 0"},
      {"ambisonic 1", 0, AV_CHANNEL_ORDER_AMBI, 4, "ambisonic 1"},
      {"ambisonic 0x3", 0, AV_CHANNEL_ORDER_AMBI, 16, "ambisonic 3"},
      {"ambisonic 31", 0, AV_CHANNEL_ORDER_AMBI, 1024, "ambisonic 31"},
      {"ambisonic 1+stereo", 0, AV_CHANNEL_ORDER_AMBI, 6, "ambisonic 1+stereo"},
      {"ambisonic 1+FL+LFE", 0, AV_CHANNEL_ORDER_AMBI, 6, "ambisonic 1+2 channels (FL+LFE)"},
      {"ambisonic 2+FR+FL", 0, AV_CHANNEL_ORDER_CUSTOM, 11, "ambisonic 2+2 channels (FR+FL)"},
      {"ambisonic 1+FL@a+FR", 0, AV_CHANNEL_ORDER_CUSTOM, 6, "ambisonic 1+2 channels (FL@a+FR)"},
      {"ambisonic 32", AVERR_INVAL, {}, 0, nullptr},  // ACN above 1023 has no channel id
      {"ambisonic -1", AVERR_INVAL, {}, 0, nullptr},
      {"ambisonic 1x", AVERR_INVAL, {}, 0, nullptr},
      {"ambisonic ", AVERR_INVAL, {}, 0, nullptr},
      {"ambisonic 1+", AVERR_INVAL, {}, 0, nullptr},
      {"ambisonic 1+ambisonic 1", AVERR_INVAL, {}, 0, nullptr},
      {"ambisonic 1+AMBI0+FL", AVERR_INVAL, {}, 0, nullptr},
      {"ambisonic 1+2C", AVERR_INVAL, {}, 0, nullptr},  // unknown positions cannot be recorded
      {"0x3", 0, AV_CHANNEL_ORDER_BITMASK, 2, "stereo"},
      {"3", 0, AV_CHANNEL_ORDER_BITMASK, 2, "stereo"},
      {"017", 0, AV_CHANNEL_ORDER_BITMASK, 4, "3.1"},  // octal
      {"0x8000000000000000", 0, AV_CHANNEL_ORDER_BITMASK, 1, "1 channels (USR63)"},
      {"-3", AVERR_INVAL, {}, 0, nullptr},
      {"0", AVERR_INVAL, {}, 0, nullptr},
      {"0x10000000000000000", AVERR_INVAL, {}, 0, nullptr},
      {"6c", 0, AV_CHANNEL_ORDER_BITMASK, 6, "5.1"},
      {"3c", 0, AV_CHANNEL_ORDER_BITMASK, 3, "2.1"},
      {"9c", AVERR_INVAL, {}, 0, nullptr},
      {"0c", AVERR_INVAL, {}, 0, nullptr},
      {"6cc", AVERR_INVAL, {}, 0, nullptr},
      {"9C", 0, AV_CHANNEL_ORDER_UNSPEC, 9, "9 channels"},
      {"9 channels", 0, AV_CHANNEL_ORDER_UNSPEC, 9, "9 channels"},
      {"0C", AVERR_INVAL, {}, 0, nullptr},
      {"Stereo", AVERR_INVAL, {}, 0, nullptr},
  };
  for (const ParseCase &c : cases) {
    SCOPED_TRACE(c.text);
    Layout l;
    EXPECT_EQ(speaker_layout_parse(&l, c.text), c.ret);
    if (c.ret != 0) continue;
    EXPECT_EQ(l->order, c.order);
    EXPECT_EQ(l->count, c.count);
    // Whatever parsing accepts must also pass the validity check.
    EXPECT_EQ(speaker_layout_is_valid(&l), 1);
    const std::string text = describe(&l);
    EXPECT_EQ(text, c.description);
    // The description reads back as the same layout.
    Layout again;
    ASSERT_EQ(speaker_layout_parse(&again, text.c_str()), 0) << text;
    // This comparison ignores labels; a lost label shows up in the description check above
    // instead.
    EXPECT_EQ(speaker_layout_differs(&l, &again), 0) << text;
  }
}

TEST(LayoutParse, AmbisonicWithMaskKeepsTheMask) {
  Layout l;
  ASSERT_EQ(speaker_layout_parse(&l, "ambisonic 1+stereo"), 0);
  // The mask covers only the two speakers after the ambisonic part. The size of that part is not
  // stored but follows from the count: 6 - 2 = 4.
  EXPECT_EQ(l->u.mask, 0x3u);
  const char *channels[] = {"AMBI0", "AMBI1", "AMBI2", "AMBI3", "FL", "FR"};
  // Ambisonic components come first, then the speakers of the mask in rising order.
  for (int i = 0; i < 6; i++) EXPECT_EQ(name_of(speaker_layout_channel_at(&l, static_cast<unsigned>(i))), channels[i]);
  EXPECT_EQ(speaker_layout_channel_at(&l, 6), SPEAKER_NONE);
}

TEST(LayoutParse, CustomMapHoldsIdsAndLabels) {
  Layout l;
  // Order 0 contributes the single component 1024. A label, an id above 63 and FL after FR each
  // rule out a mask for the rest, so all four channels go into the map.
  ASSERT_EQ(speaker_layout_parse(&l, "ambisonic 0+FR@right+USR300+FL"), 0);
  ASSERT_EQ(l->order, AV_CHANNEL_ORDER_CUSTOM);
  ASSERT_EQ(l->count, 4);
  EXPECT_EQ(l->u.map[0].id, 1024);
  EXPECT_EQ(l->u.map[1].id, SPEAKER_FR);
  EXPECT_STREQ(l->u.map[1].label, "right");
  EXPECT_EQ(l->u.map[2].id, 300);
  EXPECT_STREQ(l->u.map[2].label, "");
  EXPECT_EQ(l->u.map[3].id, SPEAKER_FL);
  // The leading component is recognised in the map and written in the ambisonic form again; only
  // the remaining three are listed.
  EXPECT_EQ(describe(&l), "ambisonic 0+3 channels (FR@right+USR300+FL)");
}

TEST(LayoutParse, ReplacesWhatTheRecordHeld) {
  Layout l;
  ASSERT_EQ(speaker_layout_parse(&l, "FR+FL"), 0);
  ASSERT_EQ(l->order, AV_CHANNEL_ORDER_CUSTOM);
  ASSERT_EQ(speaker_layout_parse(&l, "5.1"), 0);  // the custom map is freed, not leaked
  EXPECT_EQ(describe(&l), "5.1");
  EXPECT_EQ(speaker_layout_parse(&l, nullptr), AVERR_INVAL);
}

TEST(LayoutDescribe, OrdersAndForms) {
  // A zeroed layout can be described even though it does not pass the validity check.
  AVSpeakerLayout zero{};
  EXPECT_EQ(describe(&zero), "0 channels");

  // Three bits are set although the count says 2, and the name follows the mask.
  AVSpeakerLayout mask = speaker_layout_of_mask(2, 0x7);  // count is not compared
  EXPECT_EQ(describe(&mask), "3.0");

  AVSpeakerLayout ambi{AV_CHANNEL_ORDER_AMBI, 3, {0}, nullptr};  // 3 is no square
  EXPECT_EQ(describe(&ambi), "<error " + std::to_string(AVERR_INVAL) + ">");
  // The mask accounts for both channels, which leaves no ambisonic part at all.
  AVSpeakerLayout ambi_none{AV_CHANNEL_ORDER_AMBI, 2, {0x3}, nullptr};
  EXPECT_EQ(describe(&ambi_none), "<error " + std::to_string(AVERR_INVAL) + ">");

  AVSpeakerLayout bad_order{static_cast<AVChannelOrder>(7), 2, {0x3}, nullptr};
  EXPECT_EQ(describe(&bad_order), "<error " + std::to_string(AVERR_INVAL) + ">");

  // Custom maps that have no ambisonic form fall back to the generic text.
  AVSpeakerMapEntry swapped[] = {{static_cast<AVSpeaker>(1025), "", nullptr}, {static_cast<AVSpeaker>(1024), "", nullptr}};
  // The maps in this test live on the stack, so the layout is a plain struct; the Layout holder
  // would try to free them.
  AVSpeakerLayout custom{AV_CHANNEL_ORDER_CUSTOM, 2, {0}, nullptr};
  custom.u.map = swapped;
  EXPECT_EQ(describe(&custom), "2 channels (AMBI1+AMBI0)");
  // The components do not form one block at the start, as FL stands between them.
  AVSpeakerMapEntry late[] = {{static_cast<AVSpeaker>(1024), "", nullptr}, {SPEAKER_FL, "", nullptr},
                              {static_cast<AVSpeaker>(1025), "", nullptr}};
  custom.u.map = late;
  custom.count = 3;
  EXPECT_EQ(describe(&custom), "3 channels (AMBI0+FL+AMBI1)");
  // Three components do not fill any order, since the counts go 1, 4, 9, so they are listed one by
  // one, with the label kept.
  AVSpeakerMapEntry three[] = {{static_cast<AVSpeaker>(1024), "", nullptr}, {static_cast<AVSpeaker>(1025), "", nullptr},
                               {static_cast<AVSpeaker>(1026), "w", nullptr}};
  custom.u.map = three;
  EXPECT_EQ(describe(&custom), "3 channels (AMBI0+AMBI1+AMBI2@w)");
  custom.u.map = nullptr;  // a custom layout without a map cannot be named
  EXPECT_EQ(describe(&custom), "<error " + std::to_string(AVERR_INVAL) + ">");
}

TEST(LayoutDescribe, BufferAndBPrintVariants) {
  Layout l;
  ASSERT_EQ(speaker_layout_parse(&l, "FR+FL+FC"), 0);
  const char *full = "3 channels (FR+FL+FC)";
  char small[8];
  // The result is the length of the full text; the 8 bytes hold 7 characters and the terminator.
  EXPECT_EQ(speaker_layout_describe(&l, small, sizeof small), static_cast<int>(std::strlen(full)));
  EXPECT_STREQ(small, "3 chann");
  EXPECT_EQ(speaker_layout_describe(&l, nullptr, 0), static_cast<int>(std::strlen(full)));
  EXPECT_EQ(speaker_layout_describe(&l, nullptr, 5), AVERR_INVAL);

  AVBPrint bp;
  bprint_init(&bp, 0, BPRINT_SIZE_UNLIMITED);
  bprint_printf(&bp, "[");
  // This variant appends to what the buffer already holds and returns 0 on success, not a length.
  EXPECT_EQ(speaker_layout_describe_bprint(&l, &bp), 0);
  bprint_printf(&bp, "]");
  EXPECT_STREQ(bp.text, "[3 channels (FR+FL+FC)]");
  AVSpeakerLayout ambi{AV_CHANNEL_ORDER_AMBI, 3, {0}, nullptr};
  bprint_clear(&bp);
  EXPECT_EQ(speaker_layout_describe_bprint(&ambi, &bp), AVERR_INVAL);
  // On failure nothing is appended, so a caller does not have to remove half a text.
  EXPECT_STREQ(bp.text, "");
  (void)bprint_finalize(&bp, nullptr);
}

// --- indexing, validity, comparison ------------------------------------------

TEST(LayoutIndex, ChannelsAndIndices) {
  Layout five_one, ambi, custom, unspec;
  ASSERT_EQ(speaker_layout_parse(&five_one, "5.1"), 0);
  ASSERT_EQ(speaker_layout_parse(&ambi, "ambisonic 1+stereo"), 0);
  ASSERT_EQ(speaker_layout_parse(&custom, "FR+FL@x+USR70+FL@y"), 0);
  ASSERT_EQ(speaker_layout_parse(&unspec, "4C"), 0);

  const struct {
    AVSpeakerLayout *layout;
    int id;
    // The error code where the layout does not contain the speaker.
    int index;
  } cases[] = {
      {&five_one, SPEAKER_FL, 0},    {&five_one, SPEAKER_LFE, 3},     {&five_one, SPEAKER_BR, 5},
      {&five_one, SPEAKER_BC, AVERR_INVAL}, {&five_one, -1, AVERR_INVAL}, {&five_one, 64, AVERR_INVAL},
      {&five_one, 1024, AVERR_INVAL}, {&five_one, -5, AVERR_INVAL},
      {&ambi, 1024, 0},              {&ambi, 1027, 3},                {&ambi, 1028, AVERR_INVAL},
      {&ambi, SPEAKER_FL, 4},        {&ambi, SPEAKER_FR, 5},          {&ambi, SPEAKER_FC, AVERR_INVAL},
      {&custom, SPEAKER_FR, 0},      {&custom, SPEAKER_FL, 1},        {&custom, 70, 2},
      {&custom, SPEAKER_FC, AVERR_INVAL}, {&unspec, SPEAKER_FL, AVERR_INVAL},
  };
  // FL occurs twice in the custom layout and the first one counts, index 1. In the ambisonic one,
  // 1027 is the last of four components, FL follows at 4, and 1028 would belong to the next order.
  // Ids of 64 and more or below 0 must not be taken for bits of a mask.
  for (const auto &c : cases) {
    EXPECT_EQ(speaker_layout_index_of(c.layout, static_cast<AVSpeaker>(c.id)), c.index) << describe(c.layout) << " id " << c.id;
  }

  EXPECT_EQ(speaker_layout_channel_at(&custom, 2), 70);
  EXPECT_EQ(speaker_layout_channel_at(&custom, 4), SPEAKER_NONE);
  EXPECT_EQ(speaker_layout_channel_at(&five_one, 6), SPEAKER_NONE);
  // The largest unsigned index is simply out of range; it must not end up as -1 in a signed
  // comparison.
  EXPECT_EQ(speaker_layout_channel_at(&five_one, UINT_MAX), SPEAKER_NONE);
  // The layout has four channels, but nothing is known about their positions, so even index 0
  // gives no speaker.
  EXPECT_EQ(speaker_layout_channel_at(&unspec, 0), SPEAKER_NONE);
  AVSpeakerLayout short_mask = speaker_layout_of_mask(3, 0x3);  // inconsistent: no third bit
  EXPECT_EQ(speaker_layout_channel_at(&short_mask, 2), SPEAKER_NONE);
}

TEST(LayoutIndex, ByName) {
  Layout custom, five_one, ambi, unspec;
  ASSERT_EQ(speaker_layout_parse(&custom, "FR+FL@x+USR70+FL@y"), 0);
  ASSERT_EQ(speaker_layout_parse(&five_one, "5.1"), 0);
  ASSERT_EQ(speaker_layout_parse(&ambi, "ambisonic 1+stereo"), 0);
  ASSERT_EQ(speaker_layout_parse(&unspec, "4C"), 0);
  // A text with a label must match the label, and also the speaker if one is given: "@y" finds
  // index 3, while "FR@x" fails because x labels an FL. Without a label the first channel with
  // that speaker is taken, whatever its own label. Mask layouts have no labels, so "FL@x" is not
  // found in 5.1.
  const struct {
    AVSpeakerLayout *layout;
    const char *text;
    int index;
  } cases[] = {
      {&custom, "FL@y", 3},         {&custom, "@y", 3},          {&custom, "FL@x", 1},
      {&custom, "FR@x", AVERR_INVAL}, {&custom, "XX@x", AVERR_INVAL}, {&custom, "FL@z", AVERR_INVAL},
      {&custom, "FL", 1},           {&custom, "USR70", 2},       {&custom, "FR", 0},
      {&custom, "BC", AVERR_INVAL},
      {&five_one, "LFE", 3},        {&five_one, "FL@x", AVERR_INVAL}, {&five_one, "SL", AVERR_INVAL},
      {&ambi, "AMBI2", 2},          {&ambi, "FR", 5},            {&ambi, "AMBI9", AVERR_INVAL},
      {&unspec, "FL", AVERR_INVAL},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    const int index = speaker_layout_index_of_name(c.layout, c.text);
    EXPECT_EQ(index, c.index);
    const AVSpeaker id = speaker_layout_channel_of_name(c.layout, c.text);
    // Both lookups by name have to agree. The negative case is split off first, as casting an
    // error code to unsigned would turn it into a huge index.
    EXPECT_EQ(id, index < 0 ? SPEAKER_NONE : speaker_layout_channel_at(c.layout, static_cast<unsigned>(index)));
  }
}

TEST(LayoutValidity, Table) {
  // The second entry names no speaker, which makes a layout that includes it invalid.
  AVSpeakerMapEntry map[] = {{SPEAKER_FL, "", nullptr}, {SPEAKER_NONE, "", nullptr}};
  // A count must be positive and fit the rest: 0x7 has three bits, so it needs a count of 3. For
  // an ambisonic layout the channels not in the mask must make a full order: 6 - 2 = 4 does, 2 - 2
  // = 0 does not.
  const struct {
    AVSpeakerLayout layout;
    int valid;
  } cases[] = {
      {speaker_layout_of_mask(2, 0x7), 0},
      {speaker_layout_of_mask(3, 0x7), 1},
      {speaker_layout_of_mask(0, 0), 0},
      {{AV_CHANNEL_ORDER_UNSPEC, 5, {0}, nullptr}, 1},
      {{AV_CHANNEL_ORDER_UNSPEC, 0, {0}, nullptr}, 0},
      {{AV_CHANNEL_ORDER_UNSPEC, -1, {0}, nullptr}, 0},
      {{AV_CHANNEL_ORDER_AMBI, 6, {0x3}, nullptr}, 1},
      {{AV_CHANNEL_ORDER_AMBI, 2, {0x3}, nullptr}, 0},
      {{AV_CHANNEL_ORDER_CUSTOM, 1, {0}, nullptr}, 0},  // no map
      {{static_cast<AVChannelOrder>(9), 2, {0x3}, nullptr}, 0},
  };
  for (const auto &c : cases) EXPECT_EQ(speaker_layout_is_valid(&c.layout), c.valid) << describe(&c.layout);

  AVSpeakerLayout custom{AV_CHANNEL_ORDER_CUSTOM, 2, {0}, nullptr};
  custom.u.map = map;
  EXPECT_EQ(speaker_layout_is_valid(&custom), 0);
  // With a count of 1 the bad entry lies outside the layout and is no longer examined.
  custom.count = 1;
  EXPECT_EQ(speaker_layout_is_valid(&custom), 1);
}

TEST(LayoutDiffers, Table) {
  Layout five_one, custom, stereo, four_c, four_c2, ambi, ambi_mono;
  ASSERT_EQ(speaker_layout_parse(&five_one, "5.1"), 0);
  ASSERT_EQ(speaker_layout_parse(&custom, "FL@a+FR+FC+LFE+BL+BR"), 0);  // same channels, custom order
  ASSERT_EQ(speaker_layout_parse(&stereo, "stereo"), 0);
  ASSERT_EQ(speaker_layout_parse(&four_c, "4C"), 0);
  ASSERT_EQ(speaker_layout_parse(&four_c2, "4 channels"), 0);
  ASSERT_EQ(speaker_layout_parse(&ambi, "ambisonic 1+stereo"), 0);
  ASSERT_EQ(speaker_layout_parse(&ambi_mono, "ambisonic 1+FL+FC"), 0);
  Layout swapped;
  ASSERT_EQ(speaker_layout_parse(&swapped, "FR+FL+FC+LFE+BL+BR"), 0);
  Layout quad;
  ASSERT_EQ(speaker_layout_parse(&quad, "quad"), 0);
  Layout ambi_custom;
  ASSERT_EQ(speaker_layout_parse(&ambi_custom, "ambisonic 1+FL@x+FR"), 0);

  // A mask and a custom map are compared channel by channel, in both directions, so the form and
  // the label do not matter.
  EXPECT_EQ(speaker_layout_differs(&five_one, &custom), 0);
  EXPECT_EQ(speaker_layout_differs(&custom, &five_one), 0);
  // The same six speakers, but the first two are swapped, and order counts.
  EXPECT_EQ(speaker_layout_differs(&five_one, &swapped), 1);
  EXPECT_EQ(speaker_layout_differs(&five_one, &stereo), 1);
  EXPECT_EQ(speaker_layout_differs(&four_c, &four_c2), 0);
  // Equal counts are not enough: a layout with unknown positions differs from one with known ones,
  // whichever comes first.
  EXPECT_EQ(speaker_layout_differs(&four_c, &quad), 1);
  EXPECT_EQ(speaker_layout_differs(&quad, &four_c), 1);
  // The ambisonic parts are alike, and so is FL; the last channel is FR in one and FC in the
  // other.
  EXPECT_EQ(speaker_layout_differs(&ambi, &ambi_mono), 1);
  EXPECT_EQ(speaker_layout_differs(&ambi, &ambi), 0);
  EXPECT_EQ(speaker_layout_differs(&ambi, &ambi_custom), 0);  // labels are not channels
}

TEST(LayoutMaskSubset, EveryOrder) {
  Layout custom, ambi, unspec, five_one;
  ASSERT_EQ(speaker_layout_parse(&custom, "FR+FL+USR70"), 0);
  ASSERT_EQ(speaker_layout_parse(&ambi, "ambisonic 1+stereo"), 0);
  ASSERT_EQ(speaker_layout_parse(&unspec, "2C"), 0);
  ASSERT_EQ(speaker_layout_parse(&five_one, "5.1"), 0);
  // The result holds the speakers that are both in the layout and in the given mask. FC is asked
  // for but absent, and USR70 has no bit in a 64-bit mask, so it cannot appear even when all bits
  // are asked for.
  EXPECT_EQ(speaker_layout_mask_subset(&custom, 0x7), 0x3u);
  EXPECT_EQ(speaker_layout_mask_subset(&custom, ~uint64_t{0}), 0x3u);
  // 0x6 asks for FR and FC, of which the layout has just FR, bit 1. The ambisonic components have
  // no bits here.
  EXPECT_EQ(speaker_layout_mask_subset(&ambi, 0x6), 0x2u);
  EXPECT_EQ(speaker_layout_mask_subset(&unspec, 0x3), 0u);
  // 5.1 is 0x3F, and 0x3F & 0x60F is 0xF: the side speakers are not in it and its back speakers
  // were not asked for.
  EXPECT_EQ(speaker_layout_mask_subset(&five_one, 0x60F), 0xFu);
}

// --- ownership -----------------------------------------------------------------

TEST(LayoutCopy, DeepCopyOfACustomMap) {
  Layout src, dst;
  ASSERT_EQ(speaker_layout_parse(&src, "FR@r+FL@l"), 0);
  // Any recognisable pointer will do; it only has to arrive unchanged in the copy.
  src->opaque = &src;
  ASSERT_EQ(speaker_layout_parse(&dst, "USR80+FC"), 0);  // held map is released
  ASSERT_EQ(speaker_layout_copy(&dst, &src), 0);
  // Each layout frees its own map, so the copy needs a separate one. Releasing src and then
  // describing dst shows that it does not lean on the source.
  EXPECT_NE(dst->u.map, src->u.map);
  EXPECT_EQ(dst->opaque, &src);
  speaker_layout_release(&src);
  // A released layout is back in the empty state, which matters because the holder's destructor
  // releases it once more.
  EXPECT_EQ(src->order, AV_CHANNEL_ORDER_UNSPEC);
  EXPECT_EQ(src->count, 0);
  EXPECT_EQ(src->u.map, nullptr);
  EXPECT_EQ(describe(&dst), "2 channels (FR@r+FL@l)");
}

TEST(LayoutCopy, OntoItselfIsANoOp) {
  Layout l;
  ASSERT_EQ(speaker_layout_parse(&l, "FR@r+FL@l+USR99"), 0);
  // Copying normally drops what the target holds first, which would destroy the source here. The
  // same map pointer afterwards shows that nothing was released or duplicated.
  AVSpeakerMapEntry *map = l->u.map;
  ASSERT_EQ(speaker_layout_copy(&l, &l), 0);
  EXPECT_EQ(l->u.map, map);
  EXPECT_EQ(describe(&l), "3 channels (FR@r+FL@l+USR99)");

  Layout m;
  ASSERT_EQ(speaker_layout_parse(&m, "7.1"), 0);
  ASSERT_EQ(speaker_layout_copy(&m, &m), 0);
  EXPECT_EQ(describe(&m), "7.1");
}

TEST(LayoutCopy, SharedMapIsDuplicatedBeforeRelease) {
  // dst and src share one map (a shallow copy made by a careless caller):
  // the copy must read the map before dst frees it.
  Layout owner;
  ASSERT_EQ(speaker_layout_parse(&owner, "FR+FL"), 0);
  // A plain struct and not a holder, so that the map they share is not released a second time at
  // the end of the test.
  AVSpeakerLayout alias = owner.l;
  ASSERT_EQ(speaker_layout_copy(&owner, &alias), 0);
  // The duplicate is allocated while the old map still exists, so their addresses have to differ.
  EXPECT_NE(owner->u.map, alias.u.map);
  EXPECT_EQ(describe(&owner), "2 channels (FR+FL)");
}

TEST(LayoutCopy, AllocationFailure) {
  Layout src, dst;
  ASSERT_EQ(speaker_layout_parse(&src, "FR+FL"), 0);
  ASSERT_EQ(speaker_layout_parse(&dst, "5.1"), 0);
  // Eight bytes are too few for a map of two entries, so its allocation is refused.
  mem_set_max_alloc(8);
  const int ret = speaker_layout_copy(&dst, &src);
  mem_set_max_alloc(INT_MAX);
  EXPECT_EQ(ret, AVERR_NOMEM);
  // A failed copy does not keep the 5.1 that dst held before; it leaves the layout empty.
  EXPECT_EQ(dst->order, AV_CHANNEL_ORDER_UNSPEC);
  EXPECT_EQ(dst->count, 0);

  mem_set_max_alloc(8);
  Layout parsed;
  EXPECT_EQ(speaker_layout_parse(&parsed, "FR+FL"), AVERR_NOMEM);
  // The ambisonic text needs a custom map as well, because FR comes before FL, and must report the
  // same error.
  EXPECT_EQ(speaker_layout_parse(&parsed, "ambisonic 1+FR+FL"), AVERR_NOMEM);
  mem_set_max_alloc(INT_MAX);
}

TEST(LayoutFromMask, SetsCountAndRejectsZero) {
  Layout l;
  // Starting from a custom layout shows that order, count and mask are all set anew.
  ASSERT_EQ(speaker_layout_parse(&l, "FR+FL"), 0);
  ASSERT_EQ(speaker_layout_from_mask(&l, 0x60F), 0);
  EXPECT_EQ(l->order, AV_CHANNEL_ORDER_BITMASK);
  EXPECT_EQ(l->count, 6);
  EXPECT_EQ(describe(&l), "5.1(side)");
  // An empty mask would describe a layout without channels, which is not valid.
  EXPECT_EQ(speaker_layout_from_mask(&l, 0), AVERR_INVAL);
}

// --- legacy masks --------------------------------------------------------------

TEST(LegacyMask, FromName) {
  // The parts, separated by + or |, are merged into one mask, so "FR+FL" and "FL+FR" are the same,
  // and "stereo+LFE" is 0x3 | 0x8 = 0xB. A single part that is unknown makes the whole result 0,
  // which stands for failure. User names, labels and unknown positions like "3C" have no place in
  // this form.
  const struct {
    const char *text;
    uint64_t mask;
  } cases[] = {
      {"stereo", 0x3},       {"FL+FR", 0x3},       {"FL|FC", 0x5},  {"FR+FL", 0x3},       {"6c", 0x3F},
      {"stereo+LFE", 0xB},   {"0x3F", 0x3F},       {"63", 0x3F},    {"5.1|SL|SR", 0x63F}, {"LFE2", 1ull << 35},
      {"stereo+xx", 0},      {"-5", 0},            {"9c", 0},       {"", 0},              {"FL+", 0},
      {"0", 0},              {"USR5", 0},          {"FL@x", 0},     {"3C", 0},            {"mono+FL+FR", 0x7},
  };
  for (const auto &c : cases) EXPECT_EQ(mask_from_name(c.text), c.mask) << c.text;
  EXPECT_EQ(mask_from_name(nullptr), 0u);
}

// Unlike mask_from_name, this one can report a bare count: "5C" succeeds with a mask of 0 and a
// count of 5. Counts from 1 to 63 are allowed.
TEST(LegacyMask, FromNameExt) {
  const struct {
    const char *text;
    int ret;
    uint64_t mask;
    int count;
  } cases[] = {
      {"stereo", 0, 0x3, 2}, {"5C", 0, 0, 5},           {"63C", 0, 0, 63},
      {"64C", AVERR_INVAL, 0, 0}, {"0C", AVERR_INVAL, 0, 0}, {"5Cx", AVERR_INVAL, 0, 0},
      {"junk", AVERR_INVAL, 0, 0},
  };
  for (const auto &c : cases) {
    // Both outputs start at 99, a value no row expects, so one that was left unset would show.
    uint64_t mask = 99;
    int count = 99;
    EXPECT_EQ(mask_from_name_ext(c.text, &mask, &count), c.ret) << c.text;
    if (c.ret) continue;
    EXPECT_EQ(mask, c.mask) << c.text;
    EXPECT_EQ(count, c.count) << c.text;
  }
}

TEST(LegacyMask, Describe) {
  // A count of 0 means that it is taken from the mask. With a count of 2 for six bits the standard
  // name no longer applies, and the text gives that count beside all six speakers. Bits without a
  // name are counted but not listed, so 0x80003 reads as 3 channels with two names.
  const struct {
    int count;
    uint64_t mask;
    const char *text;
  } cases[] = {
      {0, 0x3F, "5.1"},
      {6, 0x3F, "5.1"},
      {2, 0x3F, "2 channels (FL+FR+FC+LFE+BL+BR)"},
      {3, 0, "3 channels"},
      {0, 0x80003, "3 channels (FL+FR)"},  // bit 19 has no name
      {0, 0x8000000000000000ull, "1 channels ()"},
  };
  for (const auto &c : cases) {
    char buf[64];
    mask_describe(buf, sizeof buf, c.count, c.mask);
    EXPECT_STREQ(buf, c.text);
    AVBPrint bp;
    bprint_init(&bp, 0, BPRINT_SIZE_AUTOMATIC);
    mask_describe_bprint(&bp, c.count, c.mask);
    EXPECT_STREQ(bp.text, c.text);
  }
  char tiny[4];
  mask_describe(tiny, sizeof tiny, 0, 0x3F);
  EXPECT_STREQ(tiny, "5.1");
  // The size passed counts, not that of the array: two characters and the terminator.
  mask_describe(tiny, 3, 0, 0x3);
  EXPECT_STREQ(tiny, "st");
}

TEST(LegacyMask, SingleChannelHelpers) {
  // The index is the number of set bits below the given one; LFE is bit 3 and bits 0 to 2 are set.
  EXPECT_EQ(mask_channel_index(0x3F, SPEAKER_MASK_LFE), 3);
  EXPECT_EQ(mask_channel_index(0x3F, SPEAKER_MASK_FL), 0);
  // The second argument must be exactly one bit, and that bit must be in the mask.
  EXPECT_EQ(mask_channel_index(0x3F, 0x3), AVERR_INVAL);
  EXPECT_EQ(mask_channel_index(0x3, SPEAKER_MASK_FC), AVERR_INVAL);
  EXPECT_EQ(mask_channel_index(0x3, 0), AVERR_INVAL);
  EXPECT_STREQ(mask_channel_name(SPEAKER_MASK_LFE), "LFE");
  EXPECT_EQ(mask_channel_name(0x3), nullptr);
  EXPECT_EQ(mask_channel_name(0), nullptr);
  EXPECT_EQ(mask_channel_name(uint64_t{1} << 50), nullptr);
  // The reverse of the index lookup: it returns the set bit at that position. In 0x60F the bits
  // are 0, 1, 2, 3, 9 and 10, so position 4 is bit 9, SL.
  EXPECT_EQ(mask_extract_channel(0x3F, 2), SPEAKER_MASK_FC);
  EXPECT_EQ(mask_extract_channel(0x60F, 4), SPEAKER_MASK_SL);
  EXPECT_EQ(mask_extract_channel(0x3F, 6), 0u);
  EXPECT_EQ(mask_extract_channel(0x3F, -1), 0u);
  // Only bits 0 and 63 are set, so position 1 is the top bit; a search that stops before bit 63
  // would miss it.
  EXPECT_EQ(mask_extract_channel(0x8000000000000001ull, 1), 0x8000000000000000ull);
}

}  // namespace
