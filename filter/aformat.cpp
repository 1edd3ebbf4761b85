// "aformat": restricts the sample formats, sample rates and channel layouts
// that may pass, so that negotiation converts in front of it when needed.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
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

// The parsed lists; an unset text leaves its list empty and "any" holds.
struct AformatLists {
  // Filled by aformat_init in the order the user wrote the pieces, duplicates included.
  std::vector<int32_t> formats;
  std::vector<int32_t> rates;
  std::vector<AVSpeakerLayout> layouts;

  AformatLists() = default;
  // Copying is barred because two copies would release the same layouts.
  AformatLists(const AformatLists &) = delete;
  AformatLists &operator=(const AformatLists &) = delete;
  ~AformatLists() {
    for (AVSpeakerLayout &l : layouts) speaker_layout_release(&l);
  }
};

// The option system's record (zero-filled by the graph, and standard-layout
// for its option offsets); the lists live in C++ state that init creates and
// uninit destroys.
struct AformatContext {
  const AVClass *av_class;
  // Null means that the option was not given. aformat_query tests these pointers, not the lists,
  // to decide whether everything may pass.
  char *formats_text;
  char *rates_text;
  char *layouts_text;
  // Null until aformat_init has parsed all three texts successfully.
  AformatLists *lists;
};
static_assert(offsetof(AformatContext, av_class) == 0);

constexpr uint32_t kFlags = OPTF_AUDIO | OPTF_FILTERING;
#define OFF(field) static_cast<int32_t>(offsetof(AformatContext, field))

// The long and the short name of an option write the same field, so they are two spellings of one
// setting.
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
  // A null text yields no pieces, and empty pieces are skipped, so "s16||flt" calls fn twice. Each
  // piece is a terminated copy that lives only during the call, so fn must not keep the pointer.
  // The first negative result ends the walk and is returned.
  while (text && *text) {
    const char *sep = std::strchr(text, '|');
    const size_t n = sep ? static_cast<size_t>(sep - text) : std::strlen(text);
    if (n) {
      char *piece = mem_strndup(text, n);
      if (!piece) return AVERR_NOMEM;
      int ret = fn(piece);
      // Freed before the result is tested, so a refused piece is released too.
      mem_free(piece);
      if (ret < 0) return ret;
    }
    text += n;
    // Steps over the separator only if there is one; at the end of the text the pointer stays on
    // the terminator and the loop stops.
    if (*text) text++;
  }
  return 0;
}

// Tries the current layout syntax first and falls back to the older one with a warning. The result
// is written to out only on success, and the caller then has to release it.
int parse_layout(AVFilterInstance *instance, const char *text, AVSpeakerLayout *out) {
  AVSpeakerLayout parsed{};
  if (speaker_layout_parse(&parsed, text) >= 0) {
    *out = parsed;
    return 0;
  }
  // Drops whatever the failed attempt left behind, because parsed is filled again below.
  speaker_layout_release(&parsed);
  uint64_t mask = 0;
  int count = 0;
  // A name that yields neither a mask nor a positive channel count is refused as well.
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
    // Only a number of channels is known here, so the layout carries the count without naming
    // speaker positions.
    parsed.order = AV_CHANNEL_ORDER_UNSPEC;
    parsed.count = count;
  }
  *out = parsed;
  return 0;
}

// Also works after a failed init, when lists is still null. The exchange clears the pointer, so a
// second call finds nothing to delete.
void aformat_uninit(AVFilterInstance *instance) {
  auto *c = static_cast<AformatContext *>(instance->priv);
  std::unique_ptr<AformatLists>(std::exchange(c->lists, nullptr)).reset();
}

// Parses into a local owner and stores it in the context only once all three texts are accepted.
// An early return destroys the partly filled lists and leaves c->lists null.
int aformat_init(AVFilterInstance *instance) {
  auto *c = static_cast<AformatContext *>(instance->priv);
  try {
    auto owned = std::make_unique<AformatLists>();
    AformatLists &lists = *owned;
    int ret = for_each_piece(c->formats_text, [&](const char *name) {
      const AVSampleFmt fmt = sample_fmt_from_name(name);
      if (fmt == SAMPLEFMT_NONE) {
        log_message(instance, LOG_ERROR, "Error parsing sample format: %s.\n", name);
        return AVERR_INVAL;
      }
      lists.formats.push_back(fmt);
      return 0;
    });
    if (ret < 0) return ret;
    ret = for_each_piece(c->rates_text, [&](const char *text) {
      char *end = nullptr;
      const long long v = std::strtoll(text, &end, 0);
      // Base 0 also accepts hexadecimal, so 0xAC44 is 44100. Trailing characters, zero and
      // negative rates are refused, and a number too large for strtoll is clamped to a value that
      // fails the upper bound.
      if (end == text || *end || v <= 0 || v > INT32_MAX) {
        log_message(instance, LOG_ERROR, "Error parsing sample rate: %s.\n", text);
        return AVERR_INVAL;
      }
      lists.rates.push_back(static_cast<int32_t>(v));
      return 0;
    });
    if (ret < 0) return ret;
    ret = for_each_piece(c->layouts_text, [&](const char *text) {
      AVSpeakerLayout layout{};
      int r = parse_layout(instance, text, &layout);
      if (r < 0) return r;
      // The plain copy hands the layout over to the list, whose destructor releases it, so it must
      // not be released here.
      lists.layouts.push_back(layout);
      return 0;
    });
    if (ret < 0) return ret;
    c->lists = owned.release();
    return 0;
  } catch (...) {
    // The allocations of the vectors and of make_unique can throw; the exception is turned into an
    // error code here instead of leaving the callback.
    return AVERR_NOMEM;
  }
}

// Sets formats, rates and layouts in turn and stops at the first error. An option that was not
// given offers everything of its kind. It reads c->lists without a test, so init must have
// succeeded before.
int aformat_query(AVFilterInstance *instance) {
  auto *c = static_cast<AformatContext *>(instance->priv);
  const AformatLists &lists = *c->lists;
  int ret = set_common_formats(
      instance, c->formats_text ? list_make_formats(lists.formats.data(), static_cast<int>(lists.formats.size()))
                                : all_formats(MEDIA_KIND_AUDIO));
  if (ret < 0) return ret;
  ret = set_common_sample_rates(
      instance,
      c->rates_text ? list_make_formats(lists.rates.data(), static_cast<int>(lists.rates.size())) : all_sample_rates());
  if (ret < 0) return ret;
  if (!c->layouts_text) return set_common_layouts(instance, all_channel_counts());
  return set_common_layouts(instance, list_make_layouts(lists.layouts.data(), static_cast<int>(lists.layouts.size())));
}

// Serves as both input and output, since neither side needs a callback of its own.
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
