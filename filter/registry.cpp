// The filter registry: a fixed table of the filters this build provides, in
// the order of the full list, with the buffer endpoints last.
#include <cstring>

#include "filter/convfilters.h"
#include "filter/graph/internal.h"


namespace {

const AVFilter *const kFilters[] = {
    &filter_def_aformat,
    &filter_def_anull,
    &filter_def_apad,
    &filter_def_aresample,
    &filter_def_asetpts,
    &filter_def_asplit,
    &filter_def_atrim,
    &filter_def_pan,
    &filter_def_format,
    &filter_def_hflip,
    &filter_def_noformat,
    &filter_def_null,
    &filter_def_rotate,
    &filter_def_scale,
    &filter_def_setpts,
    &filter_def_split,
    &filter_def_transpose,
    &filter_def_trim,
    &filter_def_vflip,
    &filter_def_abuffer,
    &filter_def_buffer,
    &filter_def_abuffersink,
    &filter_def_buffersink,
    nullptr,
};

}  // namespace

const AVFilter *filter_next(void **iterator) noexcept {
  auto index = reinterpret_cast<uintptr_t>(*iterator);
  const uintptr_t own = sizeof kFilters / sizeof kFilters[0] - 1;
  const AVFilter *def = nullptr;
  if (index < own) {
    def = kFilters[index];
  } else if (filter_test_extras) {
    const AVFilter *const *extras = filter_test_extras();
    if (extras) {
      uintptr_t i = 0;
      while (extras[i] && i < index - own) i++;
      if (i == index - own) def = extras[i];
    }
  }
  if (def) *iterator = reinterpret_cast<void *>(index + 1);
  return def;
}

const AVFilter *filter_find(const char *name) noexcept {
  if (!name) return nullptr;
  void *it = nullptr;
  while (const AVFilter *def = filter_next(&it))
    if (std::strcmp(def->name, name) == 0) return def;
  return nullptr;
}
