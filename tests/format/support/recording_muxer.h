// A muxer for tests, registered through the registry's test seam as
// "recmux": it records one line per packet ("st:%d dts:%s pts:%s size:%d
// dur:%lld") and can be told to fail at packet N.
#pragma once

#include <string>
#include <vector>

#include "format/format.h"

namespace recmux {

struct Script {
  int fail_at = -1;  // zero-based index of the packet that fails
  int fail_error = -5;
  int32_t flags = 0;  // AVMuxer flags used by "recmux" (reset() restores 0)
  std::vector<std::string> lines;
  int headers = 0;
  int trailers = 0;
};

Script &script();
void reset();
// "recmux" (flags from the script) and "recmux_flush" (FMT_ALLOW_FLUSH).
const AVMuxer *muxer();
const AVMuxer *flush_muxer();

}  // namespace recmux
