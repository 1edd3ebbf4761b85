// Small helpers the audio filters share: output frames and sample times.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// The pieces of a '|'-separated list, empty ones included. Throws
// std::bad_alloc: call it inside a try block.
std::vector<std::string> audio_split_list(const char *text);

// Appends count audio ports named prefix0, prefix1... to the instance's
// inputs or outputs.
[[nodiscard]] int audio_add_ports(AVFilterInstance *instance, int count, const char *prefix, bool outputs) noexcept;
