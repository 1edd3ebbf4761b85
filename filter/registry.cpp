// The filter registry: a fixed table of the filters this build provides, in
// the order of the full list, with the buffer endpoints last.
#include <cstring>

#include "filter/audio/audio_filters.h"
#include "filter/convfilters.h"
#include "filter/graph/internal.h"
#include "filter/video/video_filters.h"
#include "util/registry.h"


namespace {

// Lets callers walk the filter definitions one by one or look one up by name. Both ways go through
// the same iteration, and the lookup is a linear search on top of it, so an entry added to the
// table can be found without further registration. The table ends with a null pointer, and new
// entries belong in front of it.
const AVFilter *const kFilters[] = {
    &filter_def_acompressor,
    &filter_def_acrossfade,
    &filter_def_adelay,
    &filter_def_aecho,
    &filter_def_afade,
    &filter_def_aformat,
    &filter_def_alimiter,
    &filter_def_aloop,
    &filter_def_amerge,
    &filter_def_amix,
    &filter_def_anull,
    &filter_def_apad,
    &filter_def_aresample,
    &filter_def_areverse,
    &filter_def_aselect,
    &filter_def_asetnsamples,
    &filter_def_asetpts,
    &filter_def_asetrate,
    &filter_def_ashowinfo,
    &filter_def_asplit,
    &filter_def_astats,
    &filter_def_atempo,
    &filter_def_atrim,
    &filter_def_channelmap,
    &filter_def_channelsplit,
    &filter_def_dynaudnorm,
    &filter_def_ebur128,
    &filter_def_highpass,
    &filter_def_join,
    &filter_def_lowpass,
    &filter_def_pan,
    &filter_def_silencedetect,
    &filter_def_silenceremove,
    &filter_def_volume,
    &filter_def_volumedetect,
    &filter_def_aevalsrc,
    &filter_def_anullsrc,
    &filter_def_sine,
    &filter_def_boxblur,
    &filter_def_crop,
    &filter_def_drawbox,
    &filter_def_eq,
    &filter_def_fade,
    &filter_def_fieldorder,
    &filter_def_format,
    &filter_def_fps,
    &filter_def_framestep,
    &filter_def_gblur,
    &filter_def_hflip,
    &filter_def_hstack,
    &filter_def_hue,
    &filter_def_interlace,
    &filter_def_loop,
    &filter_def_lut,
    &filter_def_lutrgb,
    &filter_def_lutyuv,
    &filter_def_noformat,
    &filter_def_null,
    &filter_def_overlay,
    &filter_def_pad,
    &filter_def_reverse,
    &filter_def_rotate,
    &filter_def_scale,
    &filter_def_select,
    &filter_def_setdar,
    &filter_def_setfield,
    &filter_def_setpts,
    &filter_def_setsar,
    &filter_def_showinfo,
    &filter_def_split,
    &filter_def_telecine,
    &filter_def_thumbnail,
    &filter_def_tile,
    &filter_def_transpose,
    &filter_def_trim,
    &filter_def_unsharp,
    &filter_def_vflip,
    &filter_def_vstack,
    &filter_def_xstack,
    &filter_def_yadif,
    &filter_def_color,
    &filter_def_nullsrc,
    &filter_def_smptebars,
    &filter_def_testsrc,
    &filter_def_testsrc2,
    &filter_def_concat,
    &filter_def_abuffer,
    &filter_def_buffer,
    &filter_def_abuffersink,
    &filter_def_buffersink,
    nullptr,
};

}  // namespace

// The position is kept in the caller's iterator and not here, so separate walks do not disturb
// each other. A walk starts from a null iterator, as filter_find does, and a null result ends it.
const AVFilter *filter_next(void **iterator) noexcept {
  return registry_at(kFilters, filter_test_extras, iterator);
}

// Compares whole names with case, so "Pan" does not match "pan". A null or unknown name gives
// null, and if two entries shared a name, the one met first would win.
const AVFilter *filter_find(const char *name) noexcept {
  if (!name) return nullptr;
  // A fresh iterator makes the search begin at the start on every call.
  void *it = nullptr;
  while (const AVFilter *def = filter_next(&it))
    if (std::strcmp(def->name, name) == 0) return def;
  return nullptr;
}
