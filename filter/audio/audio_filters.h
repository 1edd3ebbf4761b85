// The audio filters and audio sources of this folder, for the registry.
#pragma once

#include "filter/filter.h"

// Declares one constant descriptor for each audio filter or source, so that code elsewhere can
// refer to them by name without seeing their contexts or callbacks. The files that define them
// include this header as well, and that matters: a const object at namespace scope is local to its
// file in C++ unless an extern declaration comes before it, so without these lines the linker
// would not find the definitions.
extern const AVFilter filter_def_acompressor;
extern const AVFilter filter_def_acrossfade;
extern const AVFilter filter_def_adelay;
extern const AVFilter filter_def_aecho;
extern const AVFilter filter_def_afade;
extern const AVFilter filter_def_alimiter;
extern const AVFilter filter_def_aloop;
extern const AVFilter filter_def_amerge;
extern const AVFilter filter_def_amix;
extern const AVFilter filter_def_areverse;
extern const AVFilter filter_def_aselect;
extern const AVFilter filter_def_asetnsamples;
extern const AVFilter filter_def_asetrate;
extern const AVFilter filter_def_ashowinfo;
extern const AVFilter filter_def_astats;
extern const AVFilter filter_def_atempo;
extern const AVFilter filter_def_channelmap;
extern const AVFilter filter_def_channelsplit;
extern const AVFilter filter_def_dynaudnorm;
extern const AVFilter filter_def_ebur128;
extern const AVFilter filter_def_highpass;
extern const AVFilter filter_def_join;
extern const AVFilter filter_def_lowpass;
extern const AVFilter filter_def_silencedetect;
extern const AVFilter filter_def_silenceremove;
extern const AVFilter filter_def_volume;
extern const AVFilter filter_def_volumedetect;
extern const AVFilter filter_def_aevalsrc;
extern const AVFilter filter_def_anullsrc;
extern const AVFilter filter_def_sine;
