// "null" and "anull": frames pass unchanged, everything else comes from the
// core's defaults.
#include "filter/filter.h"
#include "filter/graph/internal.h"

namespace {

const AVFilterPort kVideoPort[] = {
    {"default", MEDIA_KIND_VIDEO, 0, {nullptr}, nullptr, nullptr, nullptr},
};
const AVFilterPort kAudioPort[] = {
    {"default", MEDIA_KIND_AUDIO, 0, {nullptr}, nullptr, nullptr, nullptr},
};

}  // namespace

const AVFilter filter_def_null = {
    .name = "null",
    .description = "Pass the source unchanged to the output.",
    .inputs = kVideoPort,
    .outputs = kVideoPort,
    .flags = FILTER_METADATA_ONLY,
    .input_count = 1,
    .output_count = 1,
    .formats_mode = FORMATS_PASSTHROUGH,
    // It never looks at the pictures, so a changed frame does it no harm.
    .internal_flags = FILTER_ACCEPTS_FRAME_CHANGES,
};

const AVFilter filter_def_anull = {
    .name = "anull",
    .description = "Pass the source unchanged to the output.",
    .inputs = kAudioPort,
    .outputs = kAudioPort,
    .flags = FILTER_METADATA_ONLY,
    .input_count = 1,
    .output_count = 1,
    .formats_mode = FORMATS_PASSTHROUGH,
};
