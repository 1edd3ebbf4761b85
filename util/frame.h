// Decoded pictures and blocks of audio: the AVFrame record, its buffers,
// referencing, copying, writability, cropping and side data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "util/buffer.h"
#include "util/channel_layout.h"
#include "util/colorspace.h"
#include "util/rational.h"

struct AVStrDict;

constexpr int FRAME_MAX_PLANES = 8;

enum AVPictureType : int32_t {
  PICTURE_TYPE_NONE = 0,
  PICTURE_TYPE_I = 1,
  PICTURE_TYPE_P = 2,
  PICTURE_TYPE_B = 3,
  PICTURE_TYPE_S = 4,
  PICTURE_TYPE_SI = 5,
  PICTURE_TYPE_SP = 6,
  PICTURE_TYPE_BI = 7,
};

enum AVFrameSideDataKind : int32_t {
  FRAME_DATA_PANSCAN = 0,
  FRAME_DATA_A53_CC = 1,
  FRAME_DATA_STEREO3D = 2,
  FRAME_DATA_MATRIXENCODING = 3,
  FRAME_DATA_DOWNMIX_INFO = 4,
  FRAME_DATA_REPLAYGAIN = 5,
  FRAME_DATA_DISPLAYMATRIX = 6,
  FRAME_DATA_AFD = 7,
  FRAME_DATA_MOTION_VECTORS = 8,
  FRAME_DATA_SKIP_SAMPLES = 9,
  FRAME_DATA_AUDIO_SERVICE_TYPE = 10,
  FRAME_DATA_MASTERING_DISPLAY_METADATA = 11,
  FRAME_DATA_GOP_TIMECODE = 12,
  FRAME_DATA_SPHERICAL = 13,
  FRAME_DATA_CONTENT_LIGHT_LEVEL = 14,
  FRAME_DATA_ICC_PROFILE = 15,
  FRAME_DATA_S12M_TIMECODE = 16,
  FRAME_DATA_DYNAMIC_HDR_PLUS = 17,
  FRAME_DATA_REGIONS_OF_INTEREST = 18,
  FRAME_DATA_VIDEO_ENC_PARAMS = 19,
  FRAME_DATA_SEI_UNREGISTERED = 20,
  FRAME_DATA_FILM_GRAIN_PARAMS = 21,
  FRAME_DATA_DETECTION_BBOXES = 22,
  FRAME_DATA_DOVI_RPU_BUFFER = 23,
  FRAME_DATA_DOVI_METADATA = 24,
  FRAME_DATA_DYNAMIC_HDR_VIVID = 25,
  FRAME_DATA_AMBIENT_VIEWING_ENVIRONMENT = 26,
};

struct AVFrameSideData {
  AVFrameSideDataKind kind;
  uint8_t *data;
  size_t size;
  AVStrDict *metadata;
  AVDataRef *buffer;  // owns data
};

constexpr int32_t FRAME_FLAG_CORRUPT = 1;  // data may be damaged
constexpr int32_t FRAME_FLAG_DISCARD = 4;  // decode but do not output

// frame_apply_cropping flags.
constexpr int CROP_UNALIGNED = 1;

// A frame is reference counted when buffers[0] is set; every plane then lies
// inside one of buffers or extra_buffers.
struct AVFrame {
  uint8_t *planes[FRAME_MAX_PLANES];
  // Video: bytes per line (negative for bottom-up). Audio: bytes of each
  // plane, first entry only.
  int32_t line_bytes[FRAME_MAX_PLANES];
  // Equals planes, except for audio with more than 8 planes (heap array
  // owned by the frame).
  uint8_t **plane_table;
  int32_t width, height;
  int32_t sample_count;  // audio samples per channel
  int32_t format;        // AVPixFmt or AVSampleFmt; -1 none
  int32_t is_keyframe;
  AVPictureType picture_type;
  AVFraction sample_aspect;  // 0/1 unknown
  int64_t pts;
  int64_t packet_dts;
  AVFraction time_base;  // 0/1 unset
  int32_t coded_number, display_number;
  int32_t quality;
  void *user_opaque;
  int32_t repeat_fields;  // shown for 1 + n/2 frame durations
  int32_t interlaced;
  int32_t top_field_first;
  int32_t palette_changed;
  int64_t reordered_opaque;
  int32_t sample_rate;
  uint64_t channel_mask;  // legacy, kept in step with layout
  AVDataRef *buffers[FRAME_MAX_PLANES];
  AVDataRef **extra_buffers;  // for planes beyond 8
  int32_t extra_buffer_count;
  AVFrameSideData **side_data;  // in attachment order
  int32_t side_data_count;
  int32_t flags;
  AVColorRange color_range;
  AVColorPrimaries color_primaries;
  AVColorTransfer color_transfer;
  AVColorSpace color_space;
  AVChromaLocation chroma_location;
  int64_t best_effort_ts;
  int64_t packet_pos;
  int64_t packet_duration;
  AVStrDict *metadata;
  int32_t decode_error_flags;
  int32_t channel_count;  // legacy, kept in step with layout
  int32_t packet_size;
  AVDataRef *hw_frames;  // hardware frames context of hardware frames
  AVDataRef *opaque_ref;
  size_t crop_top, crop_bottom, crop_left, crop_right;
  AVDataRef *private_ref;  // for the component that produced the frame
  AVSpeakerLayout layout;
  int64_t duration;
};

[[nodiscard]] AVFrame *frame_alloc() noexcept;
void frame_free(AVFrame **frame) noexcept;
// A frame owned by a scope, freed on every way out.
struct FrameDeleter {
  void operator()(AVFrame *f) const noexcept { frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
void frame_unref(AVFrame *frame) noexcept;
// dst must be empty; src is left reset.
void frame_move_ref(AVFrame *dst, AVFrame *src) noexcept;
// dst must be empty; on failure it is reset.
[[nodiscard]] int frame_ref(AVFrame *dst, const AVFrame *src) noexcept;
[[nodiscard]] AVFrame *frame_clone(const AVFrame *src) noexcept;
// align 0 means the default (32).
[[nodiscard]] int frame_get_buffer(AVFrame *frame, int align) noexcept;
int frame_is_writable(const AVFrame *frame) noexcept;
[[nodiscard]] int frame_make_writable(AVFrame *frame) noexcept;
[[nodiscard]] int frame_copy_props(AVFrame *dst, const AVFrame *src) noexcept;
[[nodiscard]] int frame_copy_data(AVFrame *dst, const AVFrame *src) noexcept;
// The reference holding plane_table[plane], or null.
AVDataRef *frame_plane_buffer(const AVFrame *frame, int plane) noexcept;

[[nodiscard]] AVFrameSideData *frame_new_side_data(AVFrame *frame, AVFrameSideDataKind kind,
                                                   size_t size) noexcept;
// On success the item owns ref; on failure (null) the caller still does.
[[nodiscard]] AVFrameSideData *frame_attach_side_data(AVFrame *frame, AVFrameSideDataKind kind,
                                                      AVDataRef *ref) noexcept;
AVFrameSideData *frame_get_side_data(const AVFrame *frame, AVFrameSideDataKind kind) noexcept;
void frame_remove_side_data(AVFrame *frame, AVFrameSideDataKind kind) noexcept;
const char *frame_side_data_name(AVFrameSideDataKind kind) noexcept;
char picture_type_char(AVPictureType type) noexcept;

[[nodiscard]] int frame_apply_cropping(AVFrame *frame, int flags) noexcept;
