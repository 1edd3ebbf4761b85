#include "cli_test_support.h"

#include <cstdio>

#include "cli/cmdline.h"
#include "cli/layer_classes.h"
#include "cli/pipeline.h"
#include "cli/settings.h"
#include "util/class.h"
#include "util/log.h"

Argv::Argv(std::initializer_list<const char *> args) {
  storage_.emplace_back("vidrax");
  for (const char *a : args) storage_.emplace_back(a);
  for (std::string &s : storage_) pointers_.push_back(s.data());
  pointers_.push_back(nullptr);
}

namespace {

constexpr uint32_t ENC = OPTF_ENCODING, DEC = OPTF_DECODING, V = OPTF_VIDEO, A = OPTF_AUDIO;

AVOption row(const char *name, AVOptionType type, int32_t offset, uint32_t flags, const char *unit = nullptr) {
  AVOption o{};
  o.name = name;
  o.help = "test option";
  o.offset = offset;
  o.type = type;
  o.min = -1e9;
  o.max = 1e9;
  o.flags = flags;
  o.unit = unit;
  return o;
}

const AVOption kCodecOptions[] = {
    row("b", OPT_INT64, 8, ENC | V | A),
    row("g", OPT_INT, 16, ENC | V),
    row("flags", OPT_FLAGS, 20, ENC | DEC | V | A, "flags"),
    row("psnr", OPT_CONST, 0, ENC | V, "flags"),
    row("profile", OPT_INT, 24, ENC | V | A),
    row("strict", OPT_INT, 28, ENC | DEC | V | A),
    row("ac_only", OPT_INT, 32, ENC | A),
    row("hidden", OPT_INT, 36, 0),
    AVOption{},
};
const AVOption kFormatOptions[] = {
    row("packetsize", OPT_INT, 8, ENC),
    row("muxrate", OPT_INT, 12, ENC),
    row("probesize", OPT_INT64, 16, DEC),
    row("strict", OPT_INT, 24, ENC | DEC),
    AVOption{},
};
const AVOption kScalerOptions[] = {
    row("sws_flags", OPT_FLAGS, 8, ENC | DEC | V),
    row("srcw", OPT_INT, 12, ENC | DEC | V),
    AVOption{},
};
const AVOption kResamplerOptions[] = {
    row("dither_method", OPT_INT, 8, ENC | DEC | A),
    AVOption{},
};

AVClass make_class(const char *name, const AVOption *options) {
  AVClass c{};
  c.name = name;
  c.item_name_fn = default_item_name;
  c.options = options;
  return c;
}

const AVClass kCodecClass = make_class("TestCodecContext", kCodecOptions);
const AVClass kFormatClass = make_class("TestFormatContext", kFormatOptions);
const AVClass kScalerClass = make_class("TestScaler", kScalerOptions);
const AVClass kResamplerClass = make_class("TestResampler", kResamplerOptions);

}  // namespace

const AVClass *fake_codec_class() { return &kCodecClass; }
const AVClass *fake_format_class() { return &kFormatClass; }
const AVClass *fake_scaler_class() { return &kScalerClass; }
const AVClass *fake_resampler_class() { return &kResamplerClass; }

void install_fake_layer_classes() {
  cmd_set_layer_class(CMD_CLASS_CODEC, &kCodecClass);
  cmd_set_layer_class(CMD_CLASS_FORMAT, &kFormatClass);
  cmd_set_layer_class(CMD_CLASS_SCALER, &kScalerClass);
  cmd_set_layer_class(CMD_CLASS_RESAMPLER, &kResamplerClass);
}

void clear_layer_classes() {
  for (int i = 0; i < CMD_CLASS_COUNT; i++) cmd_set_layer_class(static_cast<CmdLayerClass>(i), nullptr);
}

void reset_cli_state() {
  global_settings_reset();
  cmd_option_sets_free(cmd_pending_sets());
  opened_inputs_clear();
  clear_layer_classes();
  log_set_level(LOG_INFO);
  log_set_flags(0);
}
