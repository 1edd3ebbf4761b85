// Names of the colour description values and chroma sample positions.
#include "util/colorspace.h"

#include <cstring>
#include <iterator>
#include <span>

#include "util/error.h"

namespace {

constexpr const char *kRangeNames[] = {"unknown", "tv", "pc"};

// Indexed by enum value, so the null run fills the unassigned values 13 to 21 and puts "ebu3213"
// at 22. "reserved" stands at both 0 and 3; a lookup by text finds 0.
constexpr const char *kPrimariesNames[] = {
    "reserved", "bt709",    "unknown",  "reserved", "bt470m",   "bt470bg", "smpte170m", "smpte240m",
    "film",     "bt2020",   "smpte428", "smpte431", "smpte432", nullptr,   nullptr,     nullptr,
    nullptr,    nullptr,    nullptr,    nullptr,    nullptr,    nullptr,   "ebu3213",
};

constexpr const char *kTransferNames[] = {
    "reserved",     "bt709",        "unknown",   "reserved",  "bt470m",   "bt470bg",  "smpte170m",
    "smpte240m",    "linear",       "log100",    "log316",    "iec61966-2-4", "bt1361e",
    "iec61966-2-1", "bt2020-10",    "bt2020-12", "smpte2084", "smpte428", "arib-std-b67",
};

constexpr const char *kSpaceNames[] = {
    "gbr",      "bt709",    "unknown",   "reserved",          "fcc",
    "bt470bg",  "smpte170m", "smpte240m", "ycgco",            "bt2020nc",
    "bt2020c",  "smpte2085", "chroma-derived-nc", "chroma-derived-c", "ictcp",
};

// Order matters beyond indexing: value_of takes the first prefix match, so "topleft" must stay
// ahead of "top" and "bottomleft" ahead of "bottom", or the longer texts would resolve to the
// shorter names.
constexpr const char *kLocationNames[] = {"unspecified", "left",       "center", "topleft",
                                          "top",         "bottomleft", "bottom"};

// A value added to an enum without a name here stops the build. Only the sizes are compared, not
// the order of the names.
static_assert(std::size(kRangeNames) == COLOR_RANGE_COUNT);
static_assert(std::size(kPrimariesNames) == COLOR_PRI_COUNT);
static_assert(std::size(kTransferNames) == COLOR_TRC_COUNT);
static_assert(std::size(kSpaceNames) == COLOR_SPC_COUNT);
static_assert(std::size(kLocationNames) == CHROMA_LOC_COUNT);

const char *name_of(std::span<const char *const> table, int value) {
  if (value < 0 || static_cast<size_t>(value) >= table.size()) return nullptr;
  // May itself be null, for the gaps in kPrimariesNames.
  return table[value];
}

// Prefix match, so that a name followed by more text still finds its value.
int value_of(std::span<const char *const> table, const char *text) {
  if (!text) return AVERR_INVAL;
  for (size_t i = 0; i < table.size(); i++) {
    const char *name = table[i];
    // The length compared is the table name's: in kRangeNames "tvx" gives 1, while "t" matches
    // nothing.
    if (name && !strncmp(text, name, strlen(name))) return static_cast<int>(i);
  }
  return AVERR_INVAL;
}

}  // namespace

const char *color_range_name(int range) noexcept { return name_of(kRangeNames, range); }
const char *color_primaries_name(int primaries) noexcept {
  return name_of(kPrimariesNames, primaries);
}
const char *color_transfer_name(int transfer) noexcept {
  return name_of(kTransferNames, transfer);
}
const char *color_space_name(int space) noexcept { return name_of(kSpaceNames, space); }
const char *chroma_location_name(int location) noexcept {
  return name_of(kLocationNames, location);
}

int color_range_from_name(const char *name) noexcept { return value_of(kRangeNames, name); }
int color_primaries_from_name(const char *name) noexcept {
  return value_of(kPrimariesNames, name);
}
int color_transfer_from_name(const char *name) noexcept {
  return value_of(kTransferNames, name);
}
int color_space_from_name(const char *name) noexcept { return value_of(kSpaceNames, name); }
int chroma_location_from_name(const char *name) noexcept {
  return value_of(kLocationNames, name);
}

int chroma_location_to_pos(int *x, int *y, int location) noexcept {
  if (location <= CHROMA_LOC_UNSPECIFIED || location >= CHROMA_LOC_COUNT) return AVERR_INVAL;
  // Bit 0 of p picks the column and the higher bits the row; the XOR swaps the first two rows,
  // because the enum lists the middle row before the top one. LEFT (p = 0) gives (0, 128), TOPLEFT
  // (p = 2) gives (0, 0) and BOTTOM (p = 5) gives (128, 256).
  int p = location - 1;
  *x = (p & 1) * 128;
  *y = ((p >> 1) ^ (p < 4 ? 1 : 0)) * 128;
  return 0;
}

// Inverts chroma_location_to_pos by trying each location in turn. The six positions are distinct,
// so at most one matches: (128, 0) gives CHROMA_LOC_TOP.
int chroma_location_from_pos(int x, int y) noexcept {
  for (int location = CHROMA_LOC_LEFT; location < CHROMA_LOC_COUNT; location++) {
    int px = 0, py = 0;
    if (chroma_location_to_pos(&px, &py, location) == 0 && px == x && py == y) return location;
  }
  return CHROMA_LOC_UNSPECIFIED;
}
