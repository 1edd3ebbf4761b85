// Timecodes from arbitrary rates, flags, start frames and text, printed and
// packed for arbitrary frame numbers. Input layout: rate numerator and
// denominator (32-bit each), flags byte, start frame (32-bit), a frame
// number (32-bit), a packed SMPTE value (32-bit), then the timecode text.
#include <cstdint>
#include <string>

#include "fuzz/memory_input.h"
#include "util/log.h"
#include "util/timecode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool quiet = (log_set_level(LOG_QUIET), true);
  (void)quiet;
  FuzzReader in{data, size};
  const AVFraction rate{static_cast<int32_t>(in.u32()), static_cast<int32_t>(in.u32())};
  const uint32_t flags = in.u8() & 7;
  const auto start = static_cast<int32_t>(in.u32());
  const auto frame = static_cast<int32_t>(in.u32());
  const uint32_t packed = in.u32();
  const std::string text = in.text();

  char buf[TIMECODE_STRING_SIZE];
  (void)timecode_check_frame_rate(rate);
  (void)timecode_smpte_string(buf, rate, packed, flags & 1, flags & 2);
  (void)timecode_smpte_string_30(buf, packed, flags & 1);
  (void)timecode_mpeg_string(buf, packed & 0x1FFFFFF);
  (void)timecode_pack_smpte(rate, flags & 1, static_cast<int>(packed >> 24), static_cast<int>(packed >> 16 & 0xFF),
                            static_cast<int>(packed >> 8 & 0xFF), static_cast<int>(packed & 0xFF));

  Timecode tc{};
  if (timecode_init(&tc, rate, flags, start, nullptr) == 0) {
    (void)timecode_make_string(&tc, buf, frame);
    (void)timecode_to_smpte(&tc, frame);
    (void)timecode_adjust_drop_frame(static_cast<int64_t>(start) + frame, static_cast<int>(tc.fps));
  }
  if (timecode_init_from_string(&tc, rate, text.c_str(), nullptr) == 0) {
    (void)timecode_make_string(&tc, buf, frame);
    (void)timecode_to_smpte(&tc, frame);
  }
  return 0;
}
