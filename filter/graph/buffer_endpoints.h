// The graph's endpoints towards the application: the buffer sources
// ("buffer", "abuffer") that take frames in and the buffer sinks
// ("buffersink", "abuffersink") that hand frames out.
#pragma once

#include <cstdint>

#include "filter/filter.h"

struct AVFrame;
struct AVDataRef;

// source_add_frame_flags flags.
constexpr int SOURCE_NO_CHECK_FORMAT = 1;
constexpr int SOURCE_PUSH = 4;
constexpr int SOURCE_KEEP_REF = 8;

// sink_get_frame_flags flags.
constexpr int SINK_PEEK = 1;
constexpr int SINK_NO_REQUEST = 2;

// Parameters for a source in one call (source_params_alloc: zeroed with
// format -1; free with mem_free after releasing hw_frames).
struct SourceParams {
  int format;  // -1: unchanged
  AVFraction time_base;
  int width;
  int height;
  AVFraction sample_aspect;
  AVFraction frame_rate;
  AVDataRef *hw_frames;
  int sample_rate;
  uint64_t channel_mask;
  AVSpeakerLayout layout;
};

// ---- Sources ----

[[nodiscard]] int source_add_frame_flags(AVFilterInstance *instance, AVFrame *frame, int flags) noexcept;
[[nodiscard]] int source_add_frame(AVFilterInstance *instance, AVFrame *frame) noexcept;
[[nodiscard]] int source_write_frame(AVFilterInstance *instance, const AVFrame *frame) noexcept;
[[nodiscard]] int source_close(AVFilterInstance *instance, int64_t pts, int flags) noexcept;
[[nodiscard]] SourceParams *source_params_alloc() noexcept;
[[nodiscard]] int source_params_set(AVFilterInstance *instance, const SourceParams *params) noexcept;
unsigned source_failed_requests(AVFilterInstance *instance) noexcept;

// ---- Sinks ----

using SinkVideoAllocator = AVFrame *(*)(AVFilterInstance *sink, void *opaque, int width, int height);

// frame may be null with SINK_PEEK.
[[nodiscard]] int sink_get_frame_flags(AVFilterInstance *instance, AVFrame *frame, int flags) noexcept;
[[nodiscard]] int sink_get_frame(AVFilterInstance *instance, AVFrame *frame) noexcept;
[[nodiscard]] int sink_get_samples(AVFilterInstance *instance, AVFrame *frame, int count) noexcept;
void sink_set_frame_size(AVFilterInstance *instance, unsigned size) noexcept;
int sink_set_video_allocator(AVFilterInstance *instance, SinkVideoAllocator callback, void *opaque) noexcept;

AVMediaKind sink_get_type(const AVFilterInstance *instance) noexcept;
AVFraction sink_get_time_base(const AVFilterInstance *instance) noexcept;
int sink_get_format(const AVFilterInstance *instance) noexcept;
AVFraction sink_get_frame_rate(const AVFilterInstance *instance) noexcept;
int sink_get_width(const AVFilterInstance *instance) noexcept;
int sink_get_height(const AVFilterInstance *instance) noexcept;
AVFraction sink_get_sample_aspect(const AVFilterInstance *instance) noexcept;
uint64_t sink_get_channel_mask(const AVFilterInstance *instance) noexcept;
int sink_get_sample_rate(const AVFilterInstance *instance) noexcept;
AVDataRef *sink_get_hw_frames(const AVFilterInstance *instance) noexcept;
int sink_get_channels(const AVFilterInstance *instance) noexcept;
[[nodiscard]] int sink_get_layout(const AVFilterInstance *instance, AVSpeakerLayout *out) noexcept;

// The definitions, for identity checks.
extern const AVFilter filter_def_buffer;
extern const AVFilter filter_def_abuffer;
extern const AVFilter filter_def_buffersink;
extern const AVFilter filter_def_abuffersink;
