// Internal to the codec context files: the option table of the class.
#pragma once

#include "util/class.h"

extern const AVOption codec_context_options[];
