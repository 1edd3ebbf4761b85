/*
 * Keeps one class pointer per library layer in a table of atomics, which the registration call
 * fills and lookups read by slot.
 */
#include "cli/layer_classes.h"

#include <atomic>

#include "codec/bsf/bsf.h"
#include "codec/codec.h"
#include "filter/filter.h"
#include "format/format.h"
#include "resample/resampler.h"
#include "scale/scaler.h"

namespace {
std::atomic<const AVClass *> g_classes[CMD_CLASS_COUNT];
}  // namespace

const AVClass *cmd_layer_class(CmdLayerClass slot) noexcept {
  // The enum is based on int, so a cast can carry a value outside the table.
  if (slot < 0 || slot >= CMD_CLASS_COUNT) return nullptr;
  // Acquire pairs with the release store below, so a reader that sees the pointer also sees what
  // was written before it was published.
  return g_classes[slot].load(std::memory_order_acquire);
}

void cmd_set_layer_class(CmdLayerClass slot, const AVClass *cls) noexcept {
  if (slot < 0 || slot >= CMD_CLASS_COUNT) return;
  g_classes[slot].store(cls, std::memory_order_release);
}

void cmd_register_layer_classes() noexcept {
  cmd_set_layer_class(CMD_CLASS_CODEC, codec_context_class());
  cmd_set_layer_class(CMD_CLASS_FORMAT, fmt_context_class());
  cmd_set_layer_class(CMD_CLASS_SCALER, scaler_get_class());
  cmd_set_layer_class(CMD_CLASS_RESAMPLER, resampler_get_class());
  cmd_set_layer_class(CMD_CLASS_BSF, bsf_context_class());
  cmd_set_layer_class(CMD_CLASS_FILTER, filter_instance_class());
}
