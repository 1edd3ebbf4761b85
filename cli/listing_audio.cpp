// The -layouts and -sample_fmts listings.
#include <cstdio>
#include <cstring>

#include "cli/listing_media.h"
#include "util/channel_layout.h"
#include "util/samplefmt.h"

// Walks ids 0 to 62 twice: once to describe single channels, then per standard layout to spell out
// its members.
int list_layouts() {
  char name[32];
  char text[128];
  std::printf("Individual channels:\nNAME           DESCRIPTION\n");
  for (int id = 0; id < 63; id++) {
    const AVSpeaker channel = static_cast<AVSpeaker>(id);
    // Ids without a name, or with a placeholder name containing "USR", are left out.
    if (speaker_name(name, sizeof name, channel) < 0 || std::strstr(name, "USR")) continue;
    if (speaker_description(text, sizeof text, channel) < 0) continue;
    std::printf("%-14s %s\n", name, text);
  }
  std::printf("\nStandard channel layouts:\nNAME           DECOMPOSITION\n");
  void *cursor = nullptr;
  while (const AVSpeakerLayout *layout = speaker_layout_standard_next(&cursor)) {
    if (speaker_layout_describe(layout, text, sizeof text) < 0) continue;
    std::printf("%-14s ", text);
    bool first = true;
    // Testing ids in rising order prints members by id, not by their position in the layout. A
    // layout of FL and FR prints as "FL+FR".
    for (int id = 0; id < 63; id++) {
      const AVSpeaker channel = static_cast<AVSpeaker>(id);
      if (speaker_layout_index_of(layout, channel) < 0) continue;
      if (speaker_name(name, sizeof name, channel) < 0) continue;
      std::printf("%s%s", first ? "" : "+", name);
      first = false;
    }
    std::printf("\n");
  }
  return 0;
}

int list_sample_fmts() {
  char line[64];
  // SAMPLEFMT_NONE is included on purpose in the range, so its text leads the list.
  for (int fmt = SAMPLEFMT_NONE; fmt < SAMPLEFMT_COUNT; fmt++)
    std::printf("%s\n", sample_fmt_text(line, sizeof line, static_cast<AVSampleFmt>(fmt)));
  return 0;
}
