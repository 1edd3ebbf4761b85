// Small helpers the audio filters share: output frames, sample times and
// per-channel plane access.
#pragma once

#include <cstdint>

#include "filter/filter.h"
#include "util/frame.h"
#include "util/rational.h"
#include "util/samplefmt.h"

// A frame of samples samples from edge carrying in's properties; null with
// the error in *err.
[[nodiscard]] AVFrame *audio_output_frame(AVFilterEdge *edge, const AVFrame *in, int samples, int *err) noexcept;

// in itself when it may be written, else a copy of it from edge; null with
// the error in *err (in is freed then).
[[nodiscard]] AVFrame *audio_writable_frame(AVFilterEdge *edge, AVFrame *in, int *err) noexcept;

// Seconds of pts in time_base, NaN for AV_TS_UNSET.
double audio_pts_seconds(int64_t pts, AVFraction time_base) noexcept;

// Duration of n samples at rate, in time_base.
int64_t audio_samples_to_pts(int64_t n, int rate, AVFraction time_base) noexcept;

// Samples of one channel: planar formats have a plane per channel with a
// stride of 1, packed formats one plane with a stride of the channel count.
struct ChannelView {
  uint8_t *base;
  int stride;  // in samples
};
ChannelView audio_channel(const AVFrame *frame, int channel) noexcept;

// Sends frame on the instance's only output, or frees it and returns err when
// err is negative.
[[nodiscard]] int audio_forward(AVFilterInstance *instance, AVFrame *frame, int err) noexcept;
