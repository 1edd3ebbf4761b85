// Forced key frames: chapter times, the expression's constants and the
// source modes' handling of copies and dropped key frames.
#include <gtest/gtest.h>

#include <vector>

#include "cli/forced_keyframes.h"
#include "format/format.h"
#include "support/cli_test_support.h"
#include "util/error.h"

namespace {

constexpr AVFraction kTb{1, 25};

struct ForcedKeyframes : ::testing::Test {
  KeyframeForce kf;
  AVFrame pic{};
  void TearDown() override { forced_keyframes_release(&kf); }
  // The pictures (PTS 0..count-1 in 1/25) that get forced.
  std::vector<int64_t> forced(int count) {
    std::vector<int64_t> out;
    for (int i = 0; i < count; i++) {
      pic.pts = i;
      if (forced_keyframes_apply(&kf, nullptr, kTb, &pic, 0) == PICTURE_TYPE_I) out.push_back(i);
    }
    return out;
  }
};

TEST_F(ForcedKeyframes, ChaptersWithOffsetMergeSortedWithTimes) {
  AVFormatContext *oc = fmt_alloc_context();
  ASSERT_TRUE(oc);
  ASSERT_TRUE(fmt_new_chapter(oc, 1, AVFraction{1, 1000}, 1000, 2000, nullptr));
  ASSERT_TRUE(fmt_new_chapter(oc, 2, AVFraction{1, 10}, 3, 10, nullptr));
  ASSERT_EQ(forced_keyframes_parse(&kf, "0.6,chapters-0.1", oc), 0);
  fmt_free_context(&oc);
  EXPECT_EQ(std::vector<int64_t>(kf.pts, kf.pts + kf.nb_pts), (std::vector<int64_t>{200000, 600000, 900000}));
  // 0.2 s, 0.6 s and 0.9 s are met by pictures 5, 15 and 23 (0.92 s).
  EXPECT_EQ(forced(30), (std::vector<int64_t>{5, 15, 23}));
}

TEST_F(ForcedKeyframes, BadItemsAreRejectedWithTheirText) {
  LogCapture log;
  EXPECT_LT(forced_keyframes_parse(&kf, "1,chaptersx", nullptr), 0);
  EXPECT_TRUE(log.contains("Invalid duration value for force_key_frames: x\n"));
  EXPECT_EQ(kf.nb_pts, 0);
  EXPECT_LT(forced_keyframes_parse(&kf, "expr:n+", nullptr), 0);
  EXPECT_TRUE(log.contains("Invalid force_key_frames expression 'n+'\n"));
}

TEST_F(ForcedKeyframes, ExpressionSeesPreviousForcedPicture) {
  // Every 4th picture counted from the last forced one; n counts all.
  ASSERT_EQ(forced_keyframes_parse(&kf, "expr:isnan(prev_forced_n)+gte(n-prev_forced_n,4)", nullptr), 0);
  EXPECT_EQ(forced(13), (std::vector<int64_t>{0, 4, 8, 12}));
  EXPECT_EQ(kf.expr_const_values[KF_EXPR_N_FORCED], 4);
  EXPECT_DOUBLE_EQ(kf.expr_const_values[KF_EXPR_PREV_FORCED_T], 12 * 0.04);
}

TEST_F(ForcedKeyframes, SourceModesForceFirstCopiesAndDroppedKeyFrames) {
  ASSERT_EQ(forced_keyframes_parse(&kf, "source", nullptr), 0);
  pic.is_keyframe = 1;
  EXPECT_EQ(forced_keyframes_apply(&kf, nullptr, kTb, &pic, 0), PICTURE_TYPE_I);
  EXPECT_EQ(forced_keyframes_apply(&kf, nullptr, kTb, &pic, 1), PICTURE_TYPE_NONE);

  ASSERT_EQ(forced_keyframes_parse(&kf, "source_no_drop", nullptr), 0);
  pic.is_keyframe = 0;
  EXPECT_EQ(forced_keyframes_apply(&kf, nullptr, kTb, &pic, 0), PICTURE_TYPE_NONE);
  kf.keyframe_dropped = true;
  EXPECT_EQ(forced_keyframes_apply(&kf, nullptr, kTb, &pic, 1), PICTURE_TYPE_NONE);
  EXPECT_EQ(forced_keyframes_apply(&kf, nullptr, kTb, &pic, 0), PICTURE_TYPE_I);
  // The dropped key frame is made up for once.
  EXPECT_EQ(forced_keyframes_apply(&kf, nullptr, kTb, &pic, 0), PICTURE_TYPE_NONE);
}

}  // namespace
