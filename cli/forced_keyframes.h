// Forcing key frames on encoded video (-force_key_frames): a list of times
// (with "chapters[+offset]" items), an expression, or the source's own key
// frames, decided picture by picture before encoding.
#pragma once

#include <cstdint>

#include "util/frame.h"
#include "util/rational.h"

struct AVExpression;
struct AVFormatContext;

enum KeyframeForceMode : int32_t {
  KF_FORCE_TIMES = 0,           // a time list, or an expression
  KF_FORCE_SOURCE = 1,          // "source"
  KF_FORCE_SOURCE_NO_DROP = 2,  // "source_no_drop"
};

// The expression's constants, in the order of their values.
enum KeyframeExprConst : int32_t {
  KF_EXPR_N = 0,
  KF_EXPR_N_FORCED = 1,
  KF_EXPR_PREV_FORCED_N = 2,
  KF_EXPR_PREV_FORCED_T = 3,
  KF_EXPR_T = 4,
  KF_EXPR_NB = 5,
};

struct KeyframeForce {
  KeyframeForceMode mode = KF_FORCE_TIMES;
  int64_t reference_pts = AV_TS_UNSET;  // PTS of the first picture
  int64_t *pts = nullptr;               // forced times in µs, ascending (mem_alloc)
  int32_t nb_pts = 0;
  int32_t index = 0;                    // the next time not yet passed
  AVExpression *expr = nullptr;
  double expr_const_values[KF_EXPR_NB] = {};
  bool keyframe_dropped = false;        // the rate conversion dropped a source key frame
};

// Parses a -force_key_frames value; chapters come from oc (may be null).
// The messages are logged; the caller ends the program on failure.
[[nodiscard]] int forced_keyframes_parse(KeyframeForce *kf, const char *spec, const AVFormatContext *oc) noexcept;
// PICTURE_TYPE_I when the picture (PTS in tb) must be a key frame, else
// PICTURE_TYPE_NONE. copy_index: which copy of the same source frame.
AVPictureType forced_keyframes_apply(KeyframeForce *kf, void *log_ctx, AVFraction tb, const AVFrame *picture,
                                     int64_t copy_index) noexcept;
// Frees what the record owns and resets it.
void forced_keyframes_release(KeyframeForce *kf) noexcept;
