/*
 * Converts between frame numbers, hh:mm:ss:ff text and packed 32-bit timecodes. A record holds a
 * start frame, flags and a rate rounded to whole frames per second; initialisation validates
 * these, and printing or packing then adds a frame number to the start and splits the sum into
 * fields. Drop-frame counting is undone when components become a start frame and reapplied before
 * a split, so the record holds real frame counts. The packed form stores BCD digits with flag bits
 * between them.
 */
#include "util/timecode.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "util/error.h"
#include "util/log.h"

namespace {

constexpr int64_t STANDARD_FPS[] = {24, 25, 30, 48, 50, 60, 100, 120, 150};

// Rounds to the nearest whole rate: 30000/1001 gives 30500 / 1001 = 30. A zero numerator or
// denominator gives -1, which callers reject.
int64_t rounded_fps(AVFraction rate) {
  if (!rate.numerator || !rate.denominator) return -1;
  return (static_cast<int64_t>(rate.numerator) + rate.denominator / 2) / rate.denominator;
}

// Sign of rate - n, exact.
int compare_rate(AVFraction rate, int64_t n) {
  if (!rate.denominator) return (rate.numerator > 0) - (rate.numerator < 0);
  // Cross-multiplies instead of dividing, so 30000/1001 compares below 30 although it rounds to
  // 30.
  int64_t diff = rate.numerator - n * rate.denominator;
  // Multiplying through by a negative denominator reverses the sign, so it is turned back.
  if (rate.denominator < 0) diff = -diff;
  return (diff > 0) - (diff < 0);
}

bool is_standard(int64_t fps) {
  return std::find(std::begin(STANDARD_FPS), std::end(STANDARD_FPS), fps) != std::end(STANDARD_FPS);
}

// Fills the record and validates it.
int setup(Timecode *tc, AVFraction rate, uint32_t flags, void *log_ctx) {
  // The record is filled before the checks, so a failed setup still leaves defined fields, with
  // fps 0 for an unusable rate.
  const int64_t fps = rounded_fps(rate);
  *tc = Timecode{0, flags, rate, fps > 0 ? static_cast<uint32_t>(fps) : 0u};
  if (fps <= 0) {
    log_message(log_ctx, LOG_ERROR, "Valid timecode frame rate must be specified. Minimum value is 1\n");
    return AVERR_INVAL;
  }
  if ((flags & TIMECODE_DROP_FRAME) && fps % 30 != 0) {
    log_message(log_ctx, LOG_ERROR, "Drop frame is only allowed with multiples of 30000/1001 FPS\n");
    return AVERR_INVAL;
  }
  // An unusual rate is only a warning; the record remains usable.
  if (!is_standard(fps))
    log_message(log_ctx, LOG_WARNING, "Using non-standard frame rate %d/%d\n", rate.numerator, rate.denominator);
  return 0;
}

// Fields of a frame number under the record's counting; the sign is
// returned separately.
struct Fields {
  bool negative;
  int64_t hh;
  int64_t mm, ss, ff;
};

Fields split(const Timecode *tc, int frame_number, bool wrap_24h) {
  // A record that never initialised has fps 0; avoid dividing by it.
  const int64_t fps = tc->fps ? tc->fps : 1;
  // Summed in 64 bits, as start and frame_number may each be near the int limit.
  int64_t n = static_cast<int64_t>(tc->start) + frame_number;
  if (tc->flags & TIMECODE_DROP_FRAME) n = timecode_adjust_drop_frame(n, static_cast<int>(tc->fps));
  Fields f{};
  // The fields come from the magnitude: -1 at 25 fps is 00:00:00:01 with negative set.
  if (n < 0) {
    n = -n;
    f.negative = true;
  }
  f.ff = n % fps;
  f.ss = n / fps % 60;
  f.mm = n / (fps * 60) % 60;
  f.hh = n / (fps * 3600);
  if (wrap_24h) f.hh %= 24;
  return f;
}

// A digit above 9 makes the whole field 0: 0x29 decodes to 29, 0x2A to 0.
unsigned bcd_decode(uint32_t bcd) {
  const unsigned low = bcd & 0xF, high = (bcd >> 4) & 0xF;
  return low > 9 || high > 9 ? 0 : low + 10 * high;
}

}  // namespace

int timecode_check_frame_rate(AVFraction rate) noexcept { return is_standard(rounded_fps(rate)) ? 0 : -1; }

// start is stored even when setup fails, so the return value must be checked.
int timecode_init(Timecode *tc, AVFraction rate, uint32_t flags, int32_t start_frame, void *log_ctx) noexcept {
  const int ret = setup(tc, rate, flags, log_ctx);
  tc->start = start_frame;
  return ret;
}

int timecode_init_from_components(Timecode *tc, AVFraction rate, uint32_t flags, int hh, int mm, int ss, int ff,
                                  void *log_ctx) noexcept {
  const int ret = setup(tc, rate, flags, log_ctx);
  if (ret < 0) return ret;
  const int64_t fps = tc->fps;
  int64_t start = (static_cast<int64_t>(hh) * 3600 + static_cast<int64_t>(mm) * 60 + ss) * fps + ff;
  if (flags & TIMECODE_DROP_FRAME) {
    const int64_t minutes = 60 * static_cast<int64_t>(hh) + mm;
    // Two numbers per 30 fps are skipped each minute except every tenth. At 30 fps 00:10:00;00 is
    // 18000 - 2 * (10 - 1) = 17982 real frames.
    start -= (fps / 30 * 2) * (minutes - minutes / 10);
  }
  // The first frame's number must fit the record.
  if (start < INT32_MIN || start > INT32_MAX) {
    log_message(log_ctx, LOG_ERROR, "Timecode %d:%d:%d:%d is out of range\n", hh, mm, ss, ff);
    return AVERR_INVAL;
  }
  tc->start = static_cast<int32_t>(start);
  return 0;
}

int timecode_init_from_string(Timecode *tc, AVFraction rate, const char *text, void *log_ctx) noexcept {
  int hh, mm, ss, ff;
  char separator;
  if (!text || std::sscanf(text, "%d:%d:%d%c%d", &hh, &mm, &ss, &separator, &ff) != 5) {
    *tc = Timecode{};
    log_message(log_ctx, LOG_ERROR, "Unable to parse timecode, syntax: hh:mm:ss[:;.]ff\n");
    return AVERR_INVALIDDATA;
  }
  // Any separator other than a colon before the frames selects drop-frame.
  const uint32_t flags = separator == ':' ? 0 : TIMECODE_DROP_FRAME;
  return timecode_init_from_components(tc, rate, flags, hh, mm, ss, ff, log_ctx);
}

int64_t timecode_adjust_drop_frame(int64_t frame_number, int fps) noexcept {
  if (fps <= 0 || fps % 30) return frame_number;
  const int64_t drop = fps / 30 * 2;
  const int64_t block = static_cast<int64_t>(fps) / 30 * 17982;  // frames in ten minutes, past 2^31 at high rates
  const int64_t d = frame_number / block;
  const int64_t m = frame_number % block;
  // Each ten-minute block skips 9 * drop numbers, and within it each 1798 frames after the first
  // minute's 1800 skip drop more. At 30 fps frame 1799 stays 1799, while 1800 becomes 1802, shown
  // as 00:01:00;02. For m below drop the division truncates to 0, so a block's first frames gain
  // nothing extra.
  return frame_number + 9 * drop * d + drop * ((m - drop) / (block / 10));
}

char *timecode_make_string(const Timecode *tc, char *buffer, int frame_number) noexcept {
  const Fields f = split(tc, frame_number, tc->flags & TIMECODE_24H_MAX);
  const int64_t fps = tc->fps;
  // Digits of the highest frame number, fps - 1: 100 fps needs 2 digits, 120 needs 3.
  const int width = fps > 10000 ? 5 : fps > 1000 ? 4 : fps > 100 ? 3 : fps > 10 ? 2 : 1;
  // Without TIMECODE_ALLOW_NEGATIVE the magnitude is printed with no sign.
  const bool sign = f.negative && (tc->flags & TIMECODE_ALLOW_NEGATIVE);
  std::snprintf(buffer, TIMECODE_STRING_SIZE, "%s%02" PRId64 ":%02" PRId64 ":%02" PRId64 "%c%0*" PRId64,
                sign ? "-" : "", f.hh, f.mm, f.ss, (tc->flags & TIMECODE_DROP_FRAME) ? ';' : ':', width, f.ff);
  return buffer;
}

uint32_t timecode_to_smpte(const Timecode *tc, int frame_number) noexcept {
  // Hours are wrapped because the packed field has room for two BCD digits below 40. The drop
  // adjustment happens here too; the flag passed on merely records it.
  const Fields f = split(tc, frame_number, true);
  return timecode_pack_smpte(tc->rate, (tc->flags & TIMECODE_DROP_FRAME) ? 1 : 0, static_cast<int>(f.hh),
                             static_cast<int>(f.mm), static_cast<int>(f.ss), static_cast<int>(f.ff));
}

uint32_t timecode_pack_smpte(AVFraction rate, int drop, int hh, int mm, int ss, int ff) noexcept {
  uint32_t packed = 0;
  // Above 30 fps the frame count is halved and the odd frame marked in the
  // field bit.
  if (compare_rate(rate, 30) > 0) {
    // At exactly 50 fps the mark is bit 7, at other rates above 30 bit 23. Frame 45 at 60 fps sets
    // bit 23 and stores 22.
    if (ff % 2 == 1) packed |= compare_rate(rate, 50) == 0 ? 1u << 7 : 1u << 23;
    ff /= 2;
  }
  // Negative fields would spill into neighbouring bits.
  const uint32_t h = static_cast<uint32_t>((hh % 24 + 24) % 24);
  const uint32_t m = static_cast<uint32_t>(std::clamp(mm, 0, 59));
  const uint32_t s = static_cast<uint32_t>(std::clamp(ss, 0, 59));
  // The tens digit has two bits, so 39 is the largest count that fits.
  const uint32_t f = static_cast<uint32_t>(std::max(ff, 0) % 40);
  packed |= (drop ? 1u : 0u) << 30;
  // For example, 01:02:03;04 at 30 fps with drop packs to 0x44030201.
  packed |= (f / 10) << 28 | (f % 10) << 24;
  packed |= (s / 10) << 20 | (s % 10) << 16;
  packed |= (m / 10) << 12 | (m % 10) << 8;
  packed |= (h / 10) << 4 | (h % 10);
  return packed;
}

char *timecode_smpte_string(char *buffer, AVFraction rate, uint32_t packed, int prevent_drop,
                            int skip_field) noexcept {
  // The masks keep flag bits out of the digits: bit 7 lies above the hours, bit 23 above the
  // seconds, bit 30 above the frames.
  const unsigned hh = bcd_decode(packed & 0x3F);
  const unsigned mm = bcd_decode(packed >> 8 & 0x7F);
  const unsigned ss = bcd_decode(packed >> 16 & 0x7F);
  unsigned ff = bcd_decode(packed >> 24 & 0x3F);
  const bool drop = (packed & 1u << 30) && !prevent_drop;
  if (compare_rate(rate, 30) > 0) {
    // Reverses the halving done when packing: 22 with its field bit set becomes 45 again. With
    // skip_field the result stays even.
    ff <<= 1;
    if (!skip_field) ff += (packed & (compare_rate(rate, 50) == 0 ? 1u << 7 : 1u << 23)) ? 1 : 0;
  }
  std::snprintf(buffer, TIMECODE_STRING_SIZE, "%02u:%02u:%02u%c%02u", hh, mm, ss, drop ? ';' : ':', ff);
  return buffer;
}

char *timecode_smpte_string_30(char *buffer, uint32_t packed, int prevent_drop) noexcept {
  // A rate of exactly 30 is not above 30, so the frame digits are printed as stored.
  return timecode_smpte_string(buffer, AVFraction{30, 1}, packed, prevent_drop, 1);
}

// These fields are plain binary, not BCD: frames in bits 0 to 5, seconds from 6, minutes from 13,
// hours from 19, and the drop flag in bit 24. Bit 12 belongs to none of them and is skipped.
char *timecode_mpeg_string(char *buffer, uint32_t packed25) noexcept {
  std::snprintf(buffer, TIMECODE_STRING_SIZE, "%02" PRIu32 ":%02" PRIu32 ":%02" PRIu32 "%c%02" PRIu32,
                packed25 >> 19 & 0x1F, packed25 >> 13 & 0x3F, packed25 >> 6 & 0x3F,
                (packed25 & 1u << 24) ? ';' : ':', packed25 & 0x3F);
  return buffer;
}
