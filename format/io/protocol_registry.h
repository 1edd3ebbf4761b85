// Test seam of the protocol registry.
#pragma once

#include "format/io/url.h"

// Defined only by test targets: a null-terminated list of protocols that
// the registry walks after its own. The program itself never defines it.
__attribute__((weak)) const AVProtocolDef *const *protocol_test_extras() noexcept;
