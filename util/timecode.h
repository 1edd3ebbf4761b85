// Video timecodes: frame numbers, "hh:mm:ss:ff" text (";" before the frames
// for drop-frame counting), and the packed SMPTE 12M and MPEG GOP forms.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/rational.h"

constexpr uint32_t TIMECODE_DROP_FRAME = 1;
constexpr uint32_t TIMECODE_24H_MAX = 2;
constexpr uint32_t TIMECODE_ALLOW_NEGATIVE = 4;

// Every text output below needs a buffer of this many bytes.
constexpr size_t TIMECODE_STRING_SIZE = 23;

struct Timecode {
  int32_t start;  // frame number of the first frame
  uint32_t flags;
  AVFraction rate;
  uint32_t fps;  // rate rounded to whole frames per second
};

[[nodiscard]] int timecode_init(Timecode *tc, AVFraction rate, uint32_t flags, int32_t start_frame,
                                void *log_ctx) noexcept;
[[nodiscard]] int timecode_init_from_components(Timecode *tc, AVFraction rate, uint32_t flags, int hh, int mm,
                                                int ss, int ff, void *log_ctx) noexcept;
// AVERR_INVALIDDATA when text is not "hh:mm:ss[:;.]ff".
[[nodiscard]] int timecode_init_from_string(Timecode *tc, AVFraction rate, const char *text,
                                            void *log_ctx) noexcept;

// 0 when the rounded rate is a standard timecode rate, else -1.
int timecode_check_frame_rate(AVFraction rate) noexcept;

// The text of frame start + frame_number; returns buffer.
char *timecode_make_string(const Timecode *tc, char *buffer, int frame_number) noexcept;

uint32_t timecode_to_smpte(const Timecode *tc, int frame_number) noexcept;
uint32_t timecode_pack_smpte(AVFraction rate, int drop, int hh, int mm, int ss, int ff) noexcept;
char *timecode_smpte_string(char *buffer, AVFraction rate, uint32_t packed, int prevent_drop,
                            int skip_field) noexcept;
char *timecode_smpte_string_30(char *buffer, uint32_t packed, int prevent_drop) noexcept;
char *timecode_mpeg_string(char *buffer, uint32_t packed25) noexcept;

// The label number of frame frame_number under drop-frame counting (fps a
// non-zero multiple of 30); frame_number unchanged otherwise.
int64_t timecode_adjust_drop_frame(int64_t frame_number, int fps) noexcept;
