// Forced key frames: parsing the -force_key_frames value and the decision
// for each picture handed to the encoder.
#include "cli/forced_keyframes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "cli/cmdline.h"
#include "format/format.h"
#include "util/error.h"
#include "util/expr.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/parse.h"

namespace {

// Turns a -force_key_frames value into a KeyframeForce record, then decides picture by picture
// whether the encoder must start a key frame. Parsing leaves a sorted list of times, a compiled
// expression with its starting constants, or a source mode. The decision step reads that record
// and also updates its list position, counters and dropped flag, so pictures must be passed once
// and in order. The names below must keep the order of KeyframeExprConst, which indexes their
// values.
const char *const kExprConstNames[] = {"n", "n_forced", "prev_forced_n", "prev_forced_t", "t", nullptr};

// The record's pointer and count change only once the larger array exists, so after a failure it
// still describes what it held before and can be released.
int add_time(KeyframeForce *kf, int64_t t) {
  const size_t count = static_cast<size_t>(kf->nb_pts) + 1;
  auto *grown = static_cast<int64_t *>(mem_realloc_array(kf->pts, count, sizeof(int64_t)));
  if (!grown) return AVERR_NOMEM;
  kf->pts = grown;
  kf->pts[kf->nb_pts++] = t;
  return 0;
}

int parse_duration(const std::string &text, int64_t *us) {
  // An offset may carry an explicit '+' ("chapters+0.5").
  const char *t = text.c_str();
  if (parse_time_value(us, t + (*t == '+'), 1) < 0) {
    cmd_log_bad_time("force_key_frames", text.c_str(), true);
    return AVERR_INVAL;
  }
  return 0;
}

int parse_time_list(KeyframeForce *kf, const char *spec, const AVFormatContext *oc) {
  const std::string all(spec);
  size_t start = 0;
  for (;;) {
    const size_t comma = all.find(',', start);
    const std::string item = all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // The prefix selects chapter starts and the rest is an offset: with "chapters+0.5", a chapter
    // at 90000 in a 1/90000 time base gives 1000000 + 500000 = 1500000 µs. With a null oc the item
    // adds no times and is no error.
    if (!item.compare(0, 8, "chapters")) {
      int64_t offset = 0;
      if (item.size() > 8) {
        const int ret = parse_duration(item.substr(8), &offset);
        if (ret < 0) return ret;
      }
      for (uint32_t i = 0; oc && i < oc->chapter_count; i++) {
        const AVChapter *c = oc->chapters[i];
        const int ret = add_time(kf, scale_to_base(c->start, c->time_base, TIME_BASE_US) + offset);
        if (ret < 0) return ret;
      }
    } else {
      int64_t t = 0;
      int ret = parse_duration(item, &t);
      if (ret < 0 || (ret = add_time(kf, t)) < 0) return ret;
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // Chapters and plain times may be mixed in any order, but the decision step walks the list with
  // one forward index, so it must ascend.
  std::sort(kf->pts, kf->pts + kf->nb_pts);
  return 0;
}

}  // namespace

int forced_keyframes_parse(KeyframeForce *kf, const char *spec, const AVFormatContext *oc) noexcept {
  forced_keyframes_release(kf);
  if (!std::strncmp(spec, "expr:", 5)) {
    const int ret = expression_compile(&kf->expr, spec + 5, {.const_names = kExprConstNames});
    if (ret < 0) {
      log_message(nullptr, LOG_ERROR, "Invalid force_key_frames expression '%s'\n", spec + 5);
      return ret;
    }
    kf->expr_const_values[KF_EXPR_N] = 0;
    kf->expr_const_values[KF_EXPR_N_FORCED] = 0;
    // NaN marks "nothing forced yet"; 0 would read as a forced first picture.
    kf->expr_const_values[KF_EXPR_PREV_FORCED_N] = NAN;
    kf->expr_const_values[KF_EXPR_PREV_FORCED_T] = NAN;
    kf->expr_const_values[KF_EXPR_T] = NAN;
    return 0;
  }
  if (!std::strcmp(spec, "source")) {
    kf->mode = KF_FORCE_SOURCE;
    return 0;
  }
  if (!std::strcmp(spec, "source_no_drop")) {
    kf->mode = KF_FORCE_SOURCE_NO_DROP;
    return 0;
  }
  // Building the strings can throw, and an exception leaving this noexcept function would end the
  // program.
  try {
    const int ret = parse_time_list(kf, spec, oc);
    if (ret < 0) forced_keyframes_release(kf);
    return ret;
  } catch (...) {
    forced_keyframes_release(kf);
    return AVERR_NOMEM;
  }
}

AVPictureType forced_keyframes_apply(KeyframeForce *kf, void *log_ctx, AVFraction tb, const AVFrame *picture,
                                     int64_t copy_index) noexcept {
  if (kf->reference_pts == AV_TS_UNSET) kf->reference_pts = picture->pts;
  const double t = static_cast<double>(picture->pts - kf->reference_pts) * fraction_to_double(tb);
  bool force = false;
  if (kf->index < kf->nb_pts && order_timestamps(picture->pts, tb, kf->pts[kf->index], TIME_BASE_US) >= 0) {
    // One picture uses up one time at most: with 1.00 s and 1.01 s listed at 25 fps, the pictures
    // at 1.00 s and 1.04 s are both forced.
    kf->index++;
    force = true;
  } else if (kf->expr) {
    double *v = kf->expr_const_values;
    v[KF_EXPR_T] = t;
    const double res = expression_evaluate(kf->expr, v, nullptr);
    v[KF_EXPR_N] += 1;
    if (res != 0) {
      // The counter has already moved on: if the third picture is forced, n is now 3 and 2 is
      // stored.
      v[KF_EXPR_PREV_FORCED_N] = v[KF_EXPR_N] - 1;
      v[KF_EXPR_PREV_FORCED_T] = t;
      v[KF_EXPR_N_FORCED] += 1;
      force = true;
    }
  } else if (kf->mode == KF_FORCE_SOURCE) {
    force = copy_index == 0 && picture->is_keyframe;
  } else if (kf->mode == KF_FORCE_SOURCE_NO_DROP && copy_index == 0) {
    // A source key frame lost in rate conversion is made up for on the next first copy, and the
    // flag is then cleared so that it forces one picture only.
    force = picture->is_keyframe || kf->keyframe_dropped;
    kf->keyframe_dropped = false;
  }
  if (!force) return PICTURE_TYPE_NONE;
  log_message(log_ctx, LOG_DEBUG, "Forced keyframe at time %f\n", t);
  return PICTURE_TYPE_I;
}

void forced_keyframes_release(KeyframeForce *kf) noexcept {
  mem_free(kf->pts);
  expression_release(&kf->expr);
  *kf = KeyframeForce{};
}
