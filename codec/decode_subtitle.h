// The decoded subtitle record: a display interval and its rectangles
// (bitmaps with a palette, plain text or styled text lines).
#pragma once

#include <cstdint>

enum AVSubtitleKind : int32_t {
  SUBTITLE_NONE = 0,
  SUBTITLE_BITMAP = 1,  // data[0] indices, data[1] the 0xAARRGGBB palette
  SUBTITLE_TEXT = 2,    // plain text
  SUBTITLE_ASS = 3,     // one styled event line
};

constexpr int SUBTITLE_FLAG_FORCED = 1;

struct AVSubtitleRect {
  int32_t x, y, w, h;
  int32_t nb_colors;
  uint8_t *data[4];  // owned (mem_alloc)
  int32_t linesize[4];
  AVSubtitleKind kind;
  char *text;  // owned, NUL-terminated, or null
  char *ass;   // owned, NUL-terminated, or null
  int32_t flags;
};

struct AVSubtitle {
  uint16_t format;  // 0 bitmap, 1 text
  uint32_t start_display_time;  // milliseconds after pts
  uint32_t end_display_time;    // milliseconds after pts
  uint32_t num_rects;
  AVSubtitleRect **rects;  // owned, num_rects entries
  int64_t pts;             // microseconds, AV_TS_UNSET when unknown
};

// Frees every rectangle and resets the record (rects null, pts unset).
void subtitle_free(AVSubtitle *sub) noexcept;
