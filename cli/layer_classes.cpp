#include "cli/layer_classes.h"

#include <atomic>

namespace {
std::atomic<const AVClass *> g_classes[CMD_CLASS_COUNT];
}  // namespace

const AVClass *cmd_layer_class(CmdLayerClass slot) noexcept {
  if (slot < 0 || slot >= CMD_CLASS_COUNT) return nullptr;
  return g_classes[slot].load(std::memory_order_acquire);
}

void cmd_set_layer_class(CmdLayerClass slot, const AVClass *cls) noexcept {
  if (slot < 0 || slot >= CMD_CLASS_COUNT) return;
  g_classes[slot].store(cls, std::memory_order_release);
}

void cmd_register_layer_classes() noexcept {
  // Each layer adds its class here as it lands (codec context, container
  // context, scaler, resampler, filter, bitstream filter); none is built yet.
}
