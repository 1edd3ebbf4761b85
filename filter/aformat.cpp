// "aformat": restricts the sample formats, sample rates and channel layouts
// that may pass, so that negotiation converts in front of it when needed.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "filter/convfilters.h"
#include "filter/graph/formats.h"
#include "filter/graph/internal.h"
#include "util/channel_layout.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/option.h"
#include "util/samplefmt.h"

namespace {

struct AformatContext {
  const AVClass *av_class;
  char *formats_text;
  char *rates_text;
  char *layouts_text;
  // Parsed lists; unset texts leave them empty and "any" holds.
  std::vector<int32_t> *formats;
  std::vector<int32_t> *rates;
  std::vector<AVSpeakerLayout> *layouts;
};
static_assert(offsetof(AformatContext, av_class) == 0);

constexpr uint32_t kFlags = OPTF_AUDIO | OPTF_FILTERING;
#define OFF(field) static_cast<int32_t>(offsetof(AformatContext, field))

const AVOption kAformatOptions[] = {
    {"sample_fmts", "A '|'-separated list of sample formats.", OFF(formats_text), OPT_STRING, {.str = nullptr}, 0, 0,
     kFlags, nullptr},
    {"f", "A '|'-separated list of sample formats.", OFF(formats_text), OPT_STRING, {.str = nullptr}, 0, 0, kFlags,
     nullptr},
    {"sample_rates", "A '|'-separated list of sample rates.", OFF(rates_text), OPT_STRING, {.str = nullptr}, 0, 0,
     kFlags, nullptr},
    {"r", "A '|'-separated list of sample rates.", OFF(rates_text), OPT_STRING, {.str = nullptr}, 0, 0, kFlags,
     nullptr},
    {"channel_layouts", "A '|'-separated list of channel layouts.", OFF(layouts_text), OPT_STRING, {.str = nullptr},
     0, 0, kFlags, nullptr},
    {"cl", "A '|'-separated list of channel layouts.", OFF(layouts_text), OPT_STRING, {.str = nullptr}, 0, 0, kFlags,
     nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

const AVClass kAformatClass = {
    .name = "aformat",
    .item_name_fn = default_item_name,
    .options = kAformatOptions,
    .category = CAT_FILTER,
};

// Calls fn(piece) for every non-empty "|"-separated piece of text.
template <typename Fn>
int for_each_piece(const char *text, Fn fn) {
  while (text && *text) {
    const char *sep = std::strchr(text, '|');
    const size_t n = sep ? static_cast<size_t>(sep - text) : std::strlen(text);
    if (n) {
      char *piece = mem_strndup(text, n);
      if (!piece) return AVERR_NOMEM;
      int ret = fn(piece);
      mem_free(piece);
      if (ret < 0) return ret;
    }
    text += n;
    if (*text) text++;
  }
  return 0;
}

int parse_layout(AVFilterInstance *instance, const char *text, AVSpeakerLayout *out) {
  AVSpeakerLayout parsed{};
  if (speaker_layout_parse(&parsed, text) >= 0) {
    *out = parsed;
    return 0;
  }
  speaker_layout_release(&parsed);
  uint64_t mask = 0;
  int count = 0;
  if (mask_from_name_ext(text, &mask, &count) < 0 || (!mask && count <= 0)) {
    log_message(instance, LOG_ERROR, "Error parsing channel layout: %s.\n", text);
    return AVERR_INVAL;
  }
  log_message(instance, LOG_WARNING, "Channel layout '%s' uses a deprecated syntax.\n", text);
  if (mask) {
    if (speaker_layout_from_mask(&parsed, mask) < 0) {
      speaker_layout_release(&parsed);
      log_message(instance, LOG_ERROR, "Error parsing channel layout: %s.\n", text);
      return AVERR_INVAL;
    }
  } else {
    parsed.order = AV_CHANNEL_ORDER_UNSPEC;
    parsed.count = count;
  }
  *out = parsed;
  return 0;
}

void aformat_uninit(AVFilterInstance *instance) {
  auto *c = static_cast<AformatContext *>(instance->priv);
  delete c->formats;
  delete c->rates;
  if (c->layouts)
    for (auto &l : *c->layouts) speaker_layout_release(&l);
  delete c->layouts;
  c->formats = c->rates = nullptr;
  c->layouts = nullptr;
}

int aformat_init(AVFilterInstance *instance) {
  auto *c = static_cast<AformatContext *>(instance->priv);
  c->formats = new (std::nothrow) std::vector<int32_t>;
  c->rates = new (std::nothrow) std::vector<int32_t>;
  c->layouts = new (std::nothrow) std::vector<AVSpeakerLayout>;
  if (!c->formats || !c->rates || !c->layouts) return AVERR_NOMEM;
  try {
    int ret = for_each_piece(c->formats_text, [&](const char *name) {
      const AVSampleFmt fmt = sample_fmt_from_name(name);
      if (fmt == SAMPLEFMT_NONE) {
        log_message(instance, LOG_ERROR, "Error parsing sample format: %s.\n", name);
        return AVERR_INVAL;
      }
      c->formats->push_back(fmt);
      return 0;
    });
    if (ret < 0) return ret;
    ret = for_each_piece(c->rates_text, [&](const char *text) {
      char *end = nullptr;
      const long long v = std::strtoll(text, &end, 0);
      if (end == text || *end || v <= 0 || v > INT32_MAX) {
        log_message(instance, LOG_ERROR, "Error parsing sample rate: %s.\n", text);
        return AVERR_INVAL;
      }
      c->rates->push_back(static_cast<int32_t>(v));
      return 0;
    });
    if (ret < 0) return ret;
    return for_each_piece(c->layouts_text, [&](const char *text) {
      AVSpeakerLayout layout{};
      int r = parse_layout(instance, text, &layout);
      if (r < 0) return r;
      c->layouts->push_back(layout);
      return 0;
    });
  } catch (...) {
    return AVERR_NOMEM;
  }
}

int aformat_query(AVFilterInstance *instance) {
  auto *c = static_cast<AformatContext *>(instance->priv);
  int ret = set_common_formats(instance, c->formats_text
                                             ? list_make_formats(c->formats->data(), static_cast<int>(c->formats->size()))
                                             : all_formats(MEDIA_KIND_AUDIO));
  if (ret < 0) return ret;
  ret = set_common_sample_rates(
      instance, c->rates_text ? list_make_formats(c->rates->data(), static_cast<int>(c->rates->size()))
                              : all_sample_rates());
  if (ret < 0) return ret;
  if (!c->layouts_text) return set_common_layouts(instance, all_channel_counts());
  return set_common_layouts(instance,
                            list_make_layouts(c->layouts->data(), static_cast<int>(c->layouts->size())));
}

const AVFilterPort kAudioPort[] = {
    {"default", MEDIA_KIND_AUDIO, 0, {nullptr}, nullptr, nullptr, nullptr},
};

}  // namespace

const AVFilter filter_def_aformat = {
    .name = "aformat",
    .description = "Convert the input audio to one of the specified formats.",
    .inputs = kAudioPort,
    .outputs = kAudioPort,
    .private_class = &kAformatClass,
    .flags = FILTER_METADATA_ONLY,
    .input_count = 1,
    .output_count = 1,
    .formats_mode = FORMATS_QUERY_FUNC,
    .init = aformat_init,
    .uninit = aformat_uninit,
    .formats = {.query = aformat_query},
    .private_size = sizeof(AformatContext),
};
