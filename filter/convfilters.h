// The conversion, trim, timestamp, padding, remixing and rotation filters,
// for the registry table.
#pragma once

#include "filter/filter.h"

extern const AVFilter filter_def_aformat;
extern const AVFilter filter_def_apad;
extern const AVFilter filter_def_aresample;
extern const AVFilter filter_def_asetpts;
extern const AVFilter filter_def_atrim;
extern const AVFilter filter_def_pan;
extern const AVFilter filter_def_format;
extern const AVFilter filter_def_noformat;
extern const AVFilter filter_def_rotate;
extern const AVFilter filter_def_scale;
extern const AVFilter filter_def_setpts;
extern const AVFilter filter_def_trim;
