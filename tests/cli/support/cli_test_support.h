// Shared pieces of the command-line tests: log capture, argument vectors,
// stand-in layer classes and a reset of the process-wide state.
#pragma once

#include <cstdarg>
#include <initializer_list>
#include <string>
#include <vector>

#include "support/log_capture.h"

struct AVClass;

// A mutable argv ("vidrax" first) that outlives the parse.
class Argv {
 public:
  Argv(std::initializer_list<const char *> args);
  int argc() const { return static_cast<int>(pointers_.size()) - 1; }
  char **argv() { return pointers_.data(); }

 private:
  std::vector<std::string> storage_;
  std::vector<char *> pointers_;
};

// Stand-ins for the codec, container, scaler and resampler classes, with a
// few options each ("g", "b", "flags", "profile" for codecs; "packetsize",
// "muxrate", "probesize" for containers; "sws_flags", "srcw" for the scaler;
// "dither_method" for the resampler; "strict" in both codec and container).
const AVClass *fake_codec_class();
const AVClass *fake_format_class();
const AVClass *fake_scaler_class();
const AVClass *fake_resampler_class();
void install_fake_layer_classes();
void clear_layer_classes();

// Back to the state of a fresh process: settings, pending sets, opened
// inputs, log level and flags.
void reset_cli_state();
