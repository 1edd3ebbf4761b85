// "format" and "noformat": restrict the pixel formats that may pass a point
// of the graph, so that negotiation converts in front of it when needed.
#include <cstddef>
#include <cstring>

#include "filter/convfilters.h"
#include "filter/graph/formats.h"
#include "filter/graph/internal.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/option.h"
#include "util/pixfmt.h"

namespace {

// Turns a '|'-separated list of pixel format names into the set of formats a filter lets through,
// and offers that set to format negotiation. Two filters share the code and differ in one flag:
// init marks the named formats in a table, then gathers either the marked or the unmarked ones
// into a list kept in the context. A query hands out a copy of that list, so init must have
// succeeded before the first query, and the original lives until uninit.
struct FormatContext {
  const AVClass *av_class;
  char *pix_fmts;
  FormatList *accepted;  // until the query hands it to the edges
};
static_assert(offsetof(FormatContext, av_class) == 0);

constexpr uint32_t kFlags = OPTF_VIDEO | OPTF_FILTERING;

const AVOption kFormatOptions[] = {
    {"pix_fmts", "A '|'-separated list of pixel formats", static_cast<int32_t>(offsetof(FormatContext, pix_fmts)),
     OPT_STRING, {.str = nullptr}, 0, 0, kFlags, nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};

const AVClass kFormatClass = {
    .name = "(no)format",
    .item_name_fn = default_item_name,
    .options = kFormatOptions,
    .category = CAT_FILTER,
};

// Parses the "|"-separated names into the list of named formats.
int parse_names(AVFilterInstance *instance, FormatContext *c, bool *named) {
  // Only a missing option is refused; a text without any name, such as a lone "|", passes and
  // marks nothing.
  if (!c->pix_fmts) {
    log_message(instance, LOG_ERROR, "Empty output format string.\n");
    return AVERR_INVAL;
  }
  const char *p = c->pix_fmts;
  while (*p) {
    const char *sep = std::strchr(p, '|');
    const size_t n = sep ? static_cast<size_t>(sep - p) : std::strlen(p);
    // Empty pieces are skipped: "yuv420p||nv12" looks up just the two names.
    if (n) {
      char *name = mem_strndup(p, n);
      if (!name) return AVERR_NOMEM;
      AVPixFmt fmt = PIXFMT_NONE;
      int ret = parse_pixel_format(&fmt, name, instance);
      mem_free(name);
      if (ret < 0) return ret;
      // A repeated name sets the same entry again, so duplicates have no effect.
      named[fmt] = true;
    }
    p += n;
    if (*p) p++;
  }
  return 0;
}

// The list comes out in numeric format order, because it is built from the table and not from the
// text.
int init_common(AVFilterInstance *instance, bool invert) {
  auto *c = static_cast<FormatContext *>(instance->priv);
  bool named[PIXFMT_COUNT] = {};
  int ret = parse_names(instance, c, named);
  if (ret < 0) return ret;
  c->accepted = list_make_formats(nullptr, 0);
  if (!c->accepted) return AVERR_NOMEM;
  for (int f = 0; f < PIXFMT_COUNT; f++) {
    // An entry is kept when its mark differs from invert: false keeps the named formats, true the
    // unnamed ones. Numbers without a descriptor are left out in both cases.
    if (!pixfmt_info(static_cast<AVPixFmt>(f)) || named[f] == invert) continue;
    if ((ret = list_add_format(&c->accepted, f)) < 0) return ret;
  }
  return 0;
}

int format_init(AVFilterInstance *instance) { return init_common(instance, false); }
int noformat_init(AVFilterInstance *instance) { return init_common(instance, true); }

// Frees the list made by init_common; the copies given out by format_query are not touched here.
void format_uninit(AVFilterInstance *instance) {
  auto *c = static_cast<FormatContext *>(instance->priv);
  list_free_formats(&c->accepted);
}

int format_query(AVFilterInstance *instance) {
  auto *c = static_cast<FormatContext *>(instance->priv);
  // Negotiation may ask again; each round gets its own copy.
  FormatList *list = list_make_formats(c->accepted->values, c->accepted->count);
  if (!list) return AVERR_NOMEM;
  return set_common_formats(instance, list);
}

const AVFilterPort kVideoPort[] = {
    {"default", MEDIA_KIND_VIDEO, 0, {nullptr}, nullptr, nullptr, nullptr},
};

}  // namespace

const AVFilter filter_def_format = {
    .name = "format",
    .description = "Convert the input video to one of the specified pixel formats.",
    .inputs = kVideoPort,
    .outputs = kVideoPort,
    .private_class = &kFormatClass,
    .flags = FILTER_METADATA_ONLY,
    .input_count = 1,
    .output_count = 1,
    .formats_mode = FORMATS_QUERY_FUNC,
    .init = format_init,
    .uninit = format_uninit,
    .formats = {.query = format_query},
    .private_size = sizeof(FormatContext),
};

// Works like the filter above except for its init function, which inverts the selection.
const AVFilter filter_def_noformat = {
    .name = "noformat",
    .description = "Refuse the specified pixel formats for the input to the next filter.",
    .inputs = kVideoPort,
    .outputs = kVideoPort,
    .private_class = &kFormatClass,
    .flags = FILTER_METADATA_ONLY,
    .input_count = 1,
    .output_count = 1,
    .formats_mode = FORMATS_QUERY_FUNC,
    .init = noformat_init,
    .uninit = format_uninit,
    .formats = {.query = format_query},
    .private_size = sizeof(FormatContext),
};
