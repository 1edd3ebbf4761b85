// Output format negotiation for decoders (the get_format callback, its
// validation and accelerator set-up) and the hardware frames helpers.
#include <cstring>
#include <vector>

#include "codec/codec_internal.h"
#include "codec/decode.h"
#include "util/buffer.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/pixfmt.h"

// The hardware frames layer sits above the codec layer; without it no
// device or frames context can exist, so these stay unresolved.
[[gnu::weak]] AVDataRef *hwframes_alloc(AVDataRef *device) noexcept;
[[gnu::weak]] int hwframes_init(AVDataRef *frames) noexcept;
// The hardware format of a frames context and the type of a device context.
[[gnu::weak]] AVPixFmt hwframes_format(const AVDataRef *frames) noexcept;
// An unlinked weak function has a null address, so each use below tests the name before calling
// it. A new call needs the same test.
[[gnu::weak]] AVHWDeviceType hwdevice_type(const AVDataRef *device) noexcept;

namespace {

// Walks the codec's configurations by index until codec_hw_config returns null, so the first one
// listed for a pixel format wins. Null means the codec needs no hardware set-up for fmt, and
// negotiate_format then accepts the format as it is.
const AVHWConfig *config_for_format(const AVCodec *codec, AVPixFmt fmt) {
  for (int i = 0;; i++) {
    const AVHWConfig *config = codec_hw_config(codec, i);
    if (!config) return nullptr;
    if (config->pix_fmt == fmt) return config;
  }
}

// A format without a descriptor counts as not being a hardware format.
bool is_hw_format(AVPixFmt fmt) {
  const PixelFormatInfo *desc = pixfmt_info(fmt);
  return desc && (desc->flags & PF_HWACCEL);
}

// Takes the context back to having no accelerator. uninit runs first because it is handed ctx and
// may still need the private data and the hwaccel pointer, which are cleared after it.
void drop_hwaccel(AVCodecContext *ctx) {
  if (ctx->hwaccel && ctx->hwaccel->uninit) ctx->hwaccel->uninit(ctx);
  mem_free_and_null(&ctx->internal->hwaccel_priv_data);
  ctx->hwaccel = nullptr;
  data_ref_release(&ctx->hw_frames_ctx);
}

// Sets up the configuration chosen for fmt; false when it cannot be used.
bool setup_config(AVCodecContext *ctx, const AVHWConfig *config, AVPixFmt fmt) {
  const char *name = pixfmt_name(fmt);
  // The order of the branches sets the priority: a frames context that the configuration accepts
  // is checked before a device context. With neither at hand, only an internal or ad hoc
  // configuration can go on. One that offers both the device and the internal method therefore
  // still passes without a device.
  if ((config->methods & HW_CONFIG_METHOD_FRAMES_CTX) && ctx->hw_frames_ctx) {
    if (hwframes_format && hwframes_format(ctx->hw_frames_ctx) != config->pix_fmt) {
      log_message(ctx, LOG_ERROR,
                  "Invalid setup for format %s: does not match the format of the provided frames context.\n", name);
      return false;
    }
  } else if ((config->methods & HW_CONFIG_METHOD_DEVICE_CTX) && ctx->hw_device_ctx) {
    if (hwdevice_type && hwdevice_type(ctx->hw_device_ctx) != config->device_type) {
      log_message(ctx, LOG_ERROR,
                  "Invalid setup for format %s: does not match the type of the provided device context.\n", name);
      return false;
    }
  } else if (!(config->methods & (HW_CONFIG_METHOD_INTERNAL | HW_CONFIG_METHOD_AD_HOC))) {
    log_message(ctx, LOG_ERROR, "Invalid setup for format %s: missing configuration.\n", name);
    return false;
  }
  const AVHWAccelDef *hwaccel = config->hwaccel;
  // Without an accelerator there is nothing to start, and the context check above was the whole
  // set-up.
  if (!hwaccel) return true;

  log_message(ctx, LOG_DEBUG, "Format %s requires hwaccel initialisation.\n", name);
  // A higher compliance value is stricter, so an experimental accelerator runs only at
  // STRICT_EXPERIMENTAL or below.
  if ((hwaccel->capabilities & int(CAP_EXP)) && ctx->strict_std_compliance > STRICT_EXPERIMENTAL) {
    log_message(ctx, LOG_WARNING, "Ignoring experimental hwaccel: %s\n", hwaccel->name);
    return false;
  }
  // The private data and ctx->hwaccel are set before init, which receives only ctx and has to find
  // them there.
  if (hwaccel->priv_data_size) {
    ctx->internal->hwaccel_priv_data = mem_alloc_zeroed(size_t(hwaccel->priv_data_size));
    if (!ctx->internal->hwaccel_priv_data) return false;
  }
  ctx->hwaccel = hwaccel;
  // uninit is not called after a failed init, so init must undo its own work. Clearing hwaccel
  // here also keeps drop_hwaccel from calling uninit in the next round.
  if (hwaccel->init && hwaccel->init(ctx) < 0) {
    log_message(ctx, LOG_ERROR, "Failed setup for format %s: hwaccel initialisation returned error.\n", name);
    mem_free_and_null(&ctx->internal->hwaccel_priv_data);
    ctx->hwaccel = nullptr;
    return false;
  }
  return true;
}

}  // namespace

// Asks get_format for a format and tries to set it up, removing each unusable choice from a
// private copy of the list before asking again. The list shrinks every round, so the loop ends at
// the latest when only the terminator is left. fmts must end with PIXFMT_NONE and hold at least
// one format.
AVPixFmt negotiate_format(AVCodecContext *ctx, const AVPixFmt *fmts) noexcept {
  int n = 0;
  while (fmts[n] != PIXFMT_NONE) n++;
  FATAL_ASSERT(n >= 1);
  // A software format in last place is recorded as the software counterpart; a hardware format
  // there leaves sw_pix_fmt unchanged.
  if (!is_hw_format(fmts[n - 1])) ctx->sw_pix_fmt = fmts[n - 1];

  std::vector<AVPixFmt> choices;
  try {
    // The extra element copies the terminator: two formats give three entries. An allocation
    // failure must be caught because the function is noexcept.
    choices.assign(fmts, fmts + n + 1);
  } catch (...) {
    return PIXFMT_NONE;
  }
  for (;;) {
    // This has to come before the callback, which may store a new hw_frames_ctx for setup_config
    // to check. Afterwards it would throw that context away.
    drop_hwaccel(ctx);
    AVPixFmt choice = ctx->get_format(ctx, choices.data());
    if (choice == PIXFMT_NONE) return PIXFMT_NONE;
    if (!pixfmt_info(choice)) {
      log_message(ctx, LOG_ERROR, "Invalid format returned by get_format() callback.\n");
      return PIXFMT_NONE;
    }
    log_message(ctx, LOG_DEBUG, "Format %s chosen by get_format().\n", pixfmt_name(choice));
    auto pos = choices.begin();
    while (*pos != PIXFMT_NONE && *pos != choice) ++pos;
    if (*pos == PIXFMT_NONE) {
      log_message(ctx, LOG_ERROR, "Invalid return from get_format(): %s not in possible list.\n",
                  pixfmt_name(choice));
      return PIXFMT_NONE;
    }
    const AVHWConfig *config = config_for_format(ctx->codec, choice);
    if (!config) return choice;
    if (setup_config(ctx, config, choice)) return choice;

    log_message(ctx, LOG_DEBUG, "Format %s not usable, retrying get_format() without it.\n", pixfmt_name(choice));
    // With {hardware, software, PIXFMT_NONE} and a failed hardware choice, the callback next sees
    // {software, PIXFMT_NONE}.
    choices.erase(pos);
  }
}

// Prefers a format that works with the device context already set, then a software format in last
// place, then the first entry that needs no outside context. PIXFMT_NONE means nothing qualified.
AVPixFmt default_get_format(AVCodecContext *ctx, const AVPixFmt *fmts) noexcept {
  if (ctx->hw_device_ctx && ctx->codec && ctx->codec->hw_configs && hwdevice_type) {
    const AVHWDeviceType type = hwdevice_type(ctx->hw_device_ctx);
    for (int i = 0;; i++) {
      const AVHWConfig *config = codec_hw_config(ctx->codec, i);
      if (!config) break;
      // The codec's configuration order, not the order of fmts, decides between several formats
      // for the same device type.
      if (!(config->methods & HW_CONFIG_METHOD_DEVICE_CTX) || config->device_type != type) continue;
      for (const AVPixFmt *p = fmts; *p != PIXFMT_NONE; p++)
        if (*p == config->pix_fmt) return *p;
    }
  }
  const AVPixFmt *last = fmts;
  while (*last != PIXFMT_NONE) last++;
  if (last == fmts) return PIXFMT_NONE;
  if (!is_hw_format(last[-1])) return last[-1];
  for (const AVPixFmt *p = fmts; *p != PIXFMT_NONE; p++) {
    const AVHWConfig *config = ctx->codec ? config_for_format(ctx->codec, *p) : nullptr;
    // An entry without a configuration, or with an internal one, can be set up without a device or
    // frames context from the caller.
    if (!config || (config->methods & HW_CONFIG_METHOD_INTERNAL)) return *p;
  }
  return PIXFMT_NONE;
}

// Allocates a frames context on the device and lets the accelerator fill in its parameters. It is
// not initialised yet: the caller gets the reference and has to run hwframes_init. On failure
// out_frames_ref is not written.
int hw_frames_parameters(AVCodecContext *ctx, AVDataRef *device_ref, AVPixFmt hw_fmt,
                         AVDataRef **out_frames_ref) noexcept {
  const AVHWConfig *config = config_for_format(ctx->codec, hw_fmt);
  if (!config || !config->hwaccel || !config->hwaccel->frame_params) return AVERR_NOENT;
  if (!hwframes_alloc) return AVERR_NOSYS;
  AVDataRef *frames = hwframes_alloc(device_ref);
  if (!frames) return AVERR_NOMEM;
  int ret = config->hwaccel->frame_params(ctx, frames);
  if (ret < 0) {
    data_ref_release(&frames);
    return ret;
  }
  *out_frames_ref = frames;
  return 0;
}

// Makes sure the active accelerator has a frames context, building one from the device context if
// needed. An existing one is kept without comparing its device with dev_type.
int ensure_hw_frames(AVCodecContext *ctx, AVHWDeviceType dev_type) noexcept {
  if (!ctx->hwaccel) return AVERR_NOSYS;
  if (ctx->hw_frames_ctx) return 0;
  if (!ctx->hw_device_ctx) {
    log_message(ctx, LOG_ERROR,
                "A hardware frames or device context is required for hardware accelerated decoding.\n");
    return AVERR_INVAL;
  }
  if (hwdevice_type) {
    AVHWDeviceType have = hwdevice_type(ctx->hw_device_ctx);
    if (have != dev_type) {
      const char *want_name = hw_device_type_name(dev_type), *have_name = hw_device_type_name(have);
      log_message(ctx, LOG_ERROR, "Device type %s expected for hardware decoding, but got %s.\n",
                  want_name ? want_name : "unknown", have_name ? have_name : "unknown");
      return AVERR_INVAL;
    }
  }
  int ret = hw_frames_parameters(ctx, ctx->hw_device_ctx, ctx->hwaccel->pix_fmt, &ctx->hw_frames_ctx);
  if (ret < 0) return ret;
  if (!hwframes_init) {
    data_ref_release(&ctx->hw_frames_ctx);
    return AVERR_NOSYS;
  }
  ret = hwframes_init(ctx->hw_frames_ctx);
  // A context that failed to initialise must not stay in ctx, because the next call would take it
  // for a finished one.
  if (ret < 0) data_ref_release(&ctx->hw_frames_ctx);
  return ret;
}
