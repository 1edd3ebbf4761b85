// Hardware configurations of codecs and hardware accelerator definitions.
#pragma once

#include <cstdint>

#include "codec/codec_id.h"
#include "util/pixfmt.h"

struct AVCodecContext;
struct AVFrame;
struct AVDataRef;

// Hardware device types; only DRM exists in this build.
enum AVHWDeviceType : int32_t {
  HWDEVICE_TYPE_NONE = 0,
  HWDEVICE_TYPE_DRM = 8,
};

// "drm" for HWDEVICE_TYPE_DRM, null for other values.
const char *hw_device_type_name(AVHWDeviceType type) noexcept;

// Setup methods of a configuration (bit set).
constexpr int HW_CONFIG_METHOD_DEVICE_CTX = 1;  // through a hardware device context
constexpr int HW_CONFIG_METHOD_FRAMES_CTX = 2;  // through a hardware frames context
constexpr int HW_CONFIG_METHOD_INTERNAL = 4;    // the codec sets itself up
constexpr int HW_CONFIG_METHOD_AD_HOC = 8;

// Internal capabilities of an accelerator.
constexpr int HWACCEL_CAP_ASYNC_SAFE = 1;         // hooks may run while other frames decode
constexpr int HWACCEL_CAP_THREAD_SAFE = 2;        // usable with frame threading

// A hardware accelerator that plugs into a software decoder.
struct AVHWAccelDef {
  const char *name;
  AVMediaKind kind;
  AVCodecID id;
  AVPixFmt pix_fmt;  // the hardware format it outputs
  int capabilities;
  int (*alloc_frame)(AVCodecContext *ctx, AVFrame *frame);
  int (*start_frame)(AVCodecContext *ctx, const uint8_t *buf, uint32_t size);
  int (*decode_params)(AVCodecContext *ctx, int type, const uint8_t *buf, uint32_t size);
  int (*decode_slice)(AVCodecContext *ctx, const uint8_t *buf, uint32_t size);
  int (*end_frame)(AVCodecContext *ctx);
  int frame_priv_data_size;  // per-frame private data, 0 for none
  int (*init)(AVCodecContext *ctx);
  int (*uninit)(AVCodecContext *ctx);
  int priv_data_size;  // accelerator private data of the context
  int caps_internal;   // HWACCEL_CAP_*
  int (*frame_params)(AVCodecContext *ctx, AVDataRef *hw_frames);
  void (*abort_frame)(AVCodecContext *ctx);
};

// One way a codec can use hardware.
struct AVHWConfig {
  AVPixFmt pix_fmt;  // the format this configuration produces
  int methods;       // HW_CONFIG_METHOD_*
  AVHWDeviceType device_type;
  const AVHWAccelDef *hwaccel;  // null when the codec itself is the hardware implementation
};
