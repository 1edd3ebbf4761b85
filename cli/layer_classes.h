// The option classes of the library layers, as far as the command line needs
// them: routing unknown options, filtering codec options per stream, and the
// "-h full" listing. Each layer fills its slot when it is linked in
// (cmd_register_layer_classes); an empty slot simply finds nothing.
#pragma once

struct AVClass;

enum CmdLayerClass : int {
  CMD_CLASS_CODEC = 0,   // codec context
  CMD_CLASS_FORMAT,      // container context
  CMD_CLASS_SCALER,
  CMD_CLASS_RESAMPLER,
  CMD_CLASS_FILTER,
  CMD_CLASS_BSF,         // bitstream filter
  CMD_CLASS_COUNT,
};

const AVClass *cmd_layer_class(CmdLayerClass slot) noexcept;
void cmd_set_layer_class(CmdLayerClass slot, const AVClass *cls) noexcept;

// Fills the table with the classes of the layers built so far.
void cmd_register_layer_classes() noexcept;
