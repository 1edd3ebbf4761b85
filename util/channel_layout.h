// Channel identifiers, channel layouts in their four orders, the standard
// layout table, the layout text syntax, and the legacy 64-bit mask helpers.
#pragma once

#include <cstddef>
#include <cstdint>

struct AVBPrint;

// A channel: 0..40 named positions (18..28 reserved), 41..63 unnamed mask
// positions, 1024..2047 ambisonic components, other non-negative values
// user-defined, -1 none.
enum AVSpeaker : int32_t {
  SPEAKER_NONE = -1,
  SPEAKER_FL = 0,
  SPEAKER_FR = 1,
  SPEAKER_FC = 2,
  SPEAKER_LFE = 3,
  SPEAKER_BL = 4,
  SPEAKER_BR = 5,
  SPEAKER_FLC = 6,
  SPEAKER_FRC = 7,
  SPEAKER_BC = 8,
  SPEAKER_SL = 9,
  SPEAKER_SR = 10,
  SPEAKER_TC = 11,
  SPEAKER_TFL = 12,
  SPEAKER_TFC = 13,
  SPEAKER_TFR = 14,
  SPEAKER_TBL = 15,
  SPEAKER_TBC = 16,
  SPEAKER_TBR = 17,
  SPEAKER_DL = 29,
  SPEAKER_DR = 30,
  SPEAKER_WL = 31,
  SPEAKER_WR = 32,
  SPEAKER_SDL = 33,
  SPEAKER_SDR = 34,
  SPEAKER_LFE2 = 35,
  SPEAKER_TSL = 36,
  SPEAKER_TSR = 37,
  SPEAKER_BFC = 38,
  SPEAKER_BFL = 39,
  SPEAKER_BFR = 40,
  SPEAKER_AMBI_FIRST = 1024,  // ACN 0
  SPEAKER_AMBI_LAST = 2047,
};

// Single-channel mask bits.
constexpr uint64_t speaker_bit(AVSpeaker id) { return uint64_t{1} << id; }
constexpr uint64_t SPEAKER_MASK_FL = speaker_bit(SPEAKER_FL);
constexpr uint64_t SPEAKER_MASK_FR = speaker_bit(SPEAKER_FR);
constexpr uint64_t SPEAKER_MASK_FC = speaker_bit(SPEAKER_FC);
constexpr uint64_t SPEAKER_MASK_LFE = speaker_bit(SPEAKER_LFE);
constexpr uint64_t SPEAKER_MASK_BL = speaker_bit(SPEAKER_BL);
constexpr uint64_t SPEAKER_MASK_BR = speaker_bit(SPEAKER_BR);
constexpr uint64_t SPEAKER_MASK_FLC = speaker_bit(SPEAKER_FLC);
constexpr uint64_t SPEAKER_MASK_FRC = speaker_bit(SPEAKER_FRC);
constexpr uint64_t SPEAKER_MASK_BC = speaker_bit(SPEAKER_BC);
constexpr uint64_t SPEAKER_MASK_SL = speaker_bit(SPEAKER_SL);
constexpr uint64_t SPEAKER_MASK_SR = speaker_bit(SPEAKER_SR);
constexpr uint64_t SPEAKER_MASK_TC = speaker_bit(SPEAKER_TC);
constexpr uint64_t SPEAKER_MASK_TFL = speaker_bit(SPEAKER_TFL);
constexpr uint64_t SPEAKER_MASK_TFC = speaker_bit(SPEAKER_TFC);
constexpr uint64_t SPEAKER_MASK_TFR = speaker_bit(SPEAKER_TFR);
constexpr uint64_t SPEAKER_MASK_TBL = speaker_bit(SPEAKER_TBL);
constexpr uint64_t SPEAKER_MASK_TBC = speaker_bit(SPEAKER_TBC);
constexpr uint64_t SPEAKER_MASK_TBR = speaker_bit(SPEAKER_TBR);
constexpr uint64_t SPEAKER_MASK_DL = speaker_bit(SPEAKER_DL);
constexpr uint64_t SPEAKER_MASK_DR = speaker_bit(SPEAKER_DR);
constexpr uint64_t SPEAKER_MASK_WL = speaker_bit(SPEAKER_WL);
constexpr uint64_t SPEAKER_MASK_WR = speaker_bit(SPEAKER_WR);
constexpr uint64_t SPEAKER_MASK_SDL = speaker_bit(SPEAKER_SDL);
constexpr uint64_t SPEAKER_MASK_SDR = speaker_bit(SPEAKER_SDR);
constexpr uint64_t SPEAKER_MASK_LFE2 = speaker_bit(SPEAKER_LFE2);
constexpr uint64_t SPEAKER_MASK_TSL = speaker_bit(SPEAKER_TSL);
constexpr uint64_t SPEAKER_MASK_TSR = speaker_bit(SPEAKER_TSR);
constexpr uint64_t SPEAKER_MASK_BFC = speaker_bit(SPEAKER_BFC);
constexpr uint64_t SPEAKER_MASK_BFL = speaker_bit(SPEAKER_BFL);
constexpr uint64_t SPEAKER_MASK_BFR = speaker_bit(SPEAKER_BFR);

// Masks of the standard layouts, in table order, named after their texts.
constexpr uint64_t LAYOUT_MASK_MONO = 0x4;
constexpr uint64_t LAYOUT_MASK_STEREO = 0x3;
constexpr uint64_t LAYOUT_MASK_2POINT1 = 0xB;
constexpr uint64_t LAYOUT_MASK_3POINT0 = 0x7;
constexpr uint64_t LAYOUT_MASK_3POINT0_BACK = 0x103;
constexpr uint64_t LAYOUT_MASK_4POINT0 = 0x107;
constexpr uint64_t LAYOUT_MASK_QUAD = 0x33;
constexpr uint64_t LAYOUT_MASK_QUAD_SIDE = 0x603;
constexpr uint64_t LAYOUT_MASK_3POINT1 = 0xF;
constexpr uint64_t LAYOUT_MASK_5POINT0 = 0x37;
constexpr uint64_t LAYOUT_MASK_5POINT0_SIDE = 0x607;
constexpr uint64_t LAYOUT_MASK_4POINT1 = 0x10F;
constexpr uint64_t LAYOUT_MASK_5POINT1 = 0x3F;
constexpr uint64_t LAYOUT_MASK_5POINT1_SIDE = 0x60F;
constexpr uint64_t LAYOUT_MASK_6POINT0 = 0x707;
constexpr uint64_t LAYOUT_MASK_6POINT0_FRONT = 0x6C3;
constexpr uint64_t LAYOUT_MASK_HEXAGONAL = 0x137;
constexpr uint64_t LAYOUT_MASK_6POINT1 = 0x70F;
constexpr uint64_t LAYOUT_MASK_6POINT1_BACK = 0x13F;
constexpr uint64_t LAYOUT_MASK_6POINT1_FRONT = 0x6CB;
constexpr uint64_t LAYOUT_MASK_7POINT0 = 0x637;
constexpr uint64_t LAYOUT_MASK_7POINT0_FRONT = 0x6C7;
constexpr uint64_t LAYOUT_MASK_7POINT1 = 0x63F;
constexpr uint64_t LAYOUT_MASK_7POINT1_WIDE = 0xFF;
constexpr uint64_t LAYOUT_MASK_7POINT1_WIDE_SIDE = 0x6CF;
constexpr uint64_t LAYOUT_MASK_7POINT1_TOP = 0x503F;
constexpr uint64_t LAYOUT_MASK_OCTAGONAL = 0x737;
constexpr uint64_t LAYOUT_MASK_CUBE = 0x2D033;
constexpr uint64_t LAYOUT_MASK_HEXADECAGONAL = 0x18003F737;
constexpr uint64_t LAYOUT_MASK_DOWNMIX = 0x60000000;
constexpr uint64_t LAYOUT_MASK_22POINT2 = 0x1F80003FFFF;

enum AVChannelOrder : int32_t {
  AV_CHANNEL_ORDER_UNSPEC = 0,
  AV_CHANNEL_ORDER_BITMASK = 1,
  AV_CHANNEL_ORDER_CUSTOM = 2,
  AV_CHANNEL_ORDER_AMBI = 3,
};

// One channel of a custom layout.
struct AVSpeakerMapEntry {
  AVSpeaker id;
  char label[16];  // NUL-terminated, empty when unused
  void *opaque;
};

// A zero-filled record is a valid empty layout. A custom layout owns its
// map: release it with speaker_layout_release, duplicate it with
// speaker_layout_copy, never copy the record by assignment.
struct AVSpeakerLayout {
  AVChannelOrder order;
  int count;
  union {
    uint64_t mask;           // AV_CHANNEL_ORDER_BITMASK, AV_CHANNEL_ORDER_AMBI
    AVSpeakerMapEntry *map;  // AV_CHANNEL_ORDER_CUSTOM: count entries
  } u;
  void *opaque;  // the user's; copied, never interpreted
};

// A mask layout as a constant (count must be popcount(mask)), for static
// tables such as a codec's list of supported layouts.
constexpr AVSpeakerLayout speaker_layout_of_mask(int count, uint64_t mask) {
  return AVSpeakerLayout{AV_CHANNEL_ORDER_BITMASK, count, {mask}, nullptr};
}
constexpr AVSpeakerLayout LAYOUT_MONO = speaker_layout_of_mask(1, LAYOUT_MASK_MONO);
constexpr AVSpeakerLayout LAYOUT_STEREO = speaker_layout_of_mask(2, LAYOUT_MASK_STEREO);

// Number of standard layouts.
constexpr int LAYOUT_STANDARD_COUNT = 31;

// --- Channel identifiers --------------------------------------------------
// Write the text of id into buf (truncated, NUL-terminated when size > 0) and
// return the length of the full text; AVERR_INVAL for a null buf with size > 0.
[[nodiscard]] int speaker_name(char *buf, size_t size, AVSpeaker id) noexcept;
[[nodiscard]] int speaker_description(char *buf, size_t size, AVSpeaker id) noexcept;
void speaker_name_bprint(AVBPrint *bp, AVSpeaker id) noexcept;
void speaker_description_bprint(AVBPrint *bp, AVSpeaker id) noexcept;
// "FL", "AMBI3", "USR70"...; SPEAKER_NONE when the text names no channel
// ("USR<n>" never names an id of the ambisonic range).
AVSpeaker speaker_from_name(const char *text) noexcept;

// --- Layouts ---------------------------------------------------------------
// Every operation that writes a layout expects it zero-filled or valid and
// releases what it held.
[[nodiscard]] int speaker_layout_from_mask(AVSpeakerLayout *layout, uint64_t mask) noexcept;
// On failure the record may be changed; release it in every case.
[[nodiscard]] int speaker_layout_parse(AVSpeakerLayout *layout, const char *text) noexcept;
void speaker_layout_release(AVSpeakerLayout *layout) noexcept;
// Copying a layout onto itself leaves it unchanged.
[[nodiscard]] int speaker_layout_copy(AVSpeakerLayout *dst, const AVSpeakerLayout *src) noexcept;
// Canonical text; returns the full length as speaker_name does, or AVERR_INVAL.
[[nodiscard]] int speaker_layout_describe(const AVSpeakerLayout *layout, char *buf, size_t size) noexcept;
// Appends the canonical text; 0, or AVERR_INVAL with nothing appended.
[[nodiscard]] int speaker_layout_describe_bprint(const AVSpeakerLayout *layout, AVBPrint *bp) noexcept;
void speaker_layout_default(AVSpeakerLayout *layout, int count) noexcept;
// *cursor starts as null; returns null after the last standard layout.
const AVSpeakerLayout *speaker_layout_standard_next(void **cursor) noexcept;
AVSpeaker speaker_layout_channel_at(const AVSpeakerLayout *layout, unsigned index) noexcept;
int speaker_layout_index_of(const AVSpeakerLayout *layout, AVSpeaker id) noexcept;
int speaker_layout_index_of_name(const AVSpeakerLayout *layout, const char *text) noexcept;
AVSpeaker speaker_layout_channel_of_name(const AVSpeakerLayout *layout, const char *text) noexcept;
int speaker_layout_is_valid(const AVSpeakerLayout *layout) noexcept;
// 0 when equal, 1 when different.
int speaker_layout_differs(const AVSpeakerLayout *a, const AVSpeakerLayout *b) noexcept;
uint64_t speaker_layout_mask_subset(const AVSpeakerLayout *layout, uint64_t mask) noexcept;

// --- Legacy 64-bit masks ---------------------------------------------------
int mask_channel_count(uint64_t mask) noexcept;
// 0 when the text gives no mask.
uint64_t mask_from_name(const char *text) noexcept;
// Also accepts "<N>C" (mask 0, N channels); AVERR_INVAL otherwise.
[[nodiscard]] int mask_from_name_ext(const char *text, uint64_t *mask_out, int *count_out) noexcept;
// count <= 0 means popcount(mask).
void mask_describe(char *buf, int size, int count, uint64_t mask) noexcept;
void mask_describe_bprint(AVBPrint *bp, int count, uint64_t mask) noexcept;
uint64_t mask_default(int count) noexcept;
int mask_channel_index(uint64_t mask, uint64_t channel_bit) noexcept;
const char *mask_channel_name(uint64_t channel_bit) noexcept;
const char *mask_channel_description(uint64_t channel_bit) noexcept;
uint64_t mask_extract_channel(uint64_t mask, int index) noexcept;
// Either output may be null; AVERR_EOF for an index above 30.
[[nodiscard]] int mask_standard_layout(unsigned index, uint64_t *mask_out, const char **name_out) noexcept;
