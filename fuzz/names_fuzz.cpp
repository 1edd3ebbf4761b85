// Feeds arbitrary text to the name look-ups of channel layouts, channels,
// pixel formats and sample formats, and checks that whatever they accept
// prints back as a text that parses to the same value.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "util/bprint.h"
#include "util/channel_layout.h"
#include "util/log.h"
#include "util/pixfmt.h"
#include "util/samplefmt.h"

namespace {

// Labels are free text, so one holding the list's own punctuation cannot
// come back; only plain labels must.
bool labels_plain(const AVSpeakerLayout *layout) {
  // u.map is read only for the custom order; every other order counts as plain without touching
  // it.
  if (layout->order != AV_CHANNEL_ORDER_CUSTOM) return true;
  for (int i = 0; i < layout->count; i++)
    for (const char *c = layout->u.map[i].label; *c; c++)
      if (!std::isalnum(static_cast<unsigned char>(*c))) return false;
  // An empty label passes too, because the inner loop ends at once.
  return true;
}

// Prints the layout, parses the text and aborts unless the result equals the original. If
// describing fails or the text is incomplete, the check is skipped, so only a text printed whole
// has to come back.
void check_layout_round_trip(const AVSpeakerLayout *layout) {
  AVBPrint text;
  bprint_init(&text, 0, BPRINT_SIZE_UNLIMITED);
  if (speaker_layout_describe_bprint(layout, &text) == 0 && bprint_is_complete(&text)) {
    AVSpeakerLayout again{};
    // The verdict is stored first so that the parsed layout can be released on both outcomes,
    // before any abort.
    const bool same = speaker_layout_parse(&again, text.text) == 0 && !speaker_layout_differs(layout, &again);
    speaker_layout_release(&again);
    if (!same) std::abort();
  }
  (void)bprint_finalize(&text, nullptr);
}

void layouts(const char *s) {
  AVSpeakerLayout layout{};
  if (speaker_layout_parse(&layout, s) == 0) {
    // The cap of 64 bounds the work when a short text describes a layout with a huge channel
    // count.
    for (int i = 0; i < layout.count && i < 64; i++) {
      char name[64];
      const AVSpeaker id = speaker_layout_channel_at(&layout, static_cast<unsigned>(i));
      if (speaker_name(name, sizeof name, id) >= 0) (void)speaker_layout_index_of_name(&layout, name);
    }
    (void)speaker_layout_is_valid(&layout);
    (void)speaker_layout_mask_subset(&layout, ~uint64_t{0});
    // Both conditions are needed: a layout the parser accepts may still be judged invalid, and a
    // label with punctuation may not survive the trip.
    if (speaker_layout_is_valid(&layout) && labels_plain(&layout)) check_layout_round_trip(&layout);
    AVSpeakerLayout copy{};
    if (speaker_layout_copy(&copy, &layout) == 0 && speaker_layout_differs(&copy, &layout)) std::abort();
    speaker_layout_release(&copy);
  }
  // Stands outside the branch above, so a layout whose parse failed passes through it as well.
  speaker_layout_release(&layout);

  const AVSpeaker id = speaker_from_name(s);
  if (id != SPEAKER_NONE) {
    char name[64], description[128];
    // The printed name need not equal the input text. What must hold is that it leads back to the
    // same id.
    if (speaker_name(name, sizeof name, id) < 0 || speaker_from_name(name) != id) std::abort();
    (void)speaker_description(description, sizeof description, id);
  }

  uint64_t mask = 0;
  int count = 0;
  if (mask_from_name_ext(s, &mask, &count) == 0 && mask) {
    char text[512];
    mask_describe(text, sizeof text, count, mask);
    for (int i = 0; i < mask_channel_count(mask); i++) (void)mask_channel_name(mask_extract_channel(mask, i));
  }
}

void formats(const char *s) {
  const AVPixFmt pix = pixfmt_from_name(s);
  if (pix != PIXFMT_NONE) {
    const char *name = pixfmt_name(pix);
    // As with channels, only the id has to come back, not the spelling that was looked up.
    if (!name || pixfmt_from_name(name) != pix) std::abort();
    char text[128];
    (void)pixfmt_text(text, sizeof text, pix);
    (void)pixfmt_swap_endianness(pix);
    (void)pixfmt_loss(PIXFMT_NONE, pix, 1);
  }
  const AVSampleFmt sample = sample_fmt_from_name(s);
  if (sample != SAMPLEFMT_NONE) {
    const char *name = sample_fmt_name(sample);
    if (!name || sample_fmt_from_name(name) != sample) std::abort();
    (void)sample_fmt_planar(sample);
    (void)sample_fmt_packed(sample);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool quiet = (log_set_level(LOG_QUIET), true);
  (void)quiet;
  // To the look-ups, a text that starts with a zero byte is just an empty string, so that first
  // byte can select the binary form. Nine bytes are the selector plus the 64-bit mask; shorter
  // inputs fall through to the text path.
  if (size >= 9 && data[0] == 0) {
    // A mask in binary: its layout must print and parse back.
    uint64_t mask;
    // Copied bytewise because data + 1 need not be aligned for a 64-bit read.
    std::memcpy(&mask, data + 1, sizeof mask);
    AVSpeakerLayout layout{};
    if (speaker_layout_from_mask(&layout, mask) == 0) check_layout_round_trip(&layout);
    speaker_layout_release(&layout);
    return 0;
  }
  const std::string text(reinterpret_cast<const char *>(data), size);
  layouts(text.c_str());
  formats(text.c_str());
  return 0;
}
