// Listings over the codec descriptors and the codec registry.
#include "codec/codec_list.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "codec/codec.h"
#include "util/channel_layout.h"
#include "util/log.h"
#include "util/option.h"
#include "util/pixfmt.h"
#include "util/samplefmt.h"

namespace {

// Descriptors by media kind, then name; -codecs, -decoders and -encoders
// all walk this order.
struct SortedDescriptors {
  // The array is fixed, so the listing needs no allocation for it. Descriptors past this count are
  // not collected, and because filling happens before sorting, those would be the last ones in
  // table order.
  static constexpr int CAPACITY = 1024;
  const AVCodecDesc *items[CAPACITY];
  int count = 0;
  // begin and end let a range-for visit just the filled part; the slots after count are
  // uninitialised.
  const AVCodecDesc *const *begin() const { return items; }
  const AVCodecDesc *const *end() const { return items + count; }
};

SortedDescriptors sorted_descriptors() {
  SortedDescriptors list;
  for (const AVCodecDesc *d = codec_desc_next(nullptr); d && list.count < SortedDescriptors::CAPACITY;
       d = codec_desc_next(d))
    list.items[list.count++] = d;
  // Kinds are ordered by their enum values and names by byte value. Descriptor names are unique,
  // so no two entries tie and the order does not depend on std::sort being unstable.
  std::sort(list.items, list.items + list.count, [](const AVCodecDesc *a, const AVCodecDesc *b) {
    if (a->kind != b->kind) return a->kind < b->kind;
    return strcmp(a->name, b->name) < 0;
  });
  return list;
}

// The next registry entry of the given direction with id, after *cursor.
const AVCodec *next_codec_for_id(AVCodecID id, uintptr_t *cursor, bool encoder) {
  // The cursor must start at 0 and be passed back unchanged. It keeps the position between calls,
  // so a loop resumes after the last match instead of finding it again.
  while (const AVCodec *c = codec_iterate(cursor)) {
    if (c->id == id && (encoder ? codec_is_encoder(c) : codec_is_decoder(c))) return c;
  }
  return nullptr;
}

void print_codecs_for_id(AVCodecID id, bool encoder) {
  printf(" (%s: ", encoder ? "encoders" : "decoders");
  uintptr_t cursor = 0;
  while (const AVCodec *c = next_codec_for_id(id, &cursor, encoder)) printf("%s ", c->name);
  printf(")");
}

// Decides whether list_codecs prints the implementation names. A codec whose single decoder shares
// its name gets no list; once one name differs, print_codecs_for_id lists them all, including any
// that match.
bool has_differently_named(const AVCodecDesc *desc, bool encoder) {
  uintptr_t cursor = 0;
  while (const AVCodec *c = next_codec_for_id(desc->id, &cursor, encoder))
    if (strcmp(c->name, desc->name)) return true;
  return false;
}

int list_codecs_of_direction(bool encoder) {
  printf("%s:\n"
         " V..... = Video\n"
         " A..... = Audio\n"
         " S..... = Subtitle\n"
         " .F.... = Frame-level multithreading\n"
         " ..S... = Slice-level multithreading\n"
         " ...X.. = Codec is experimental\n"
         " ....B. = Supports draw_horiz_band\n"
         " .....D = Supports direct rendering method 1\n"
         " ------\n",
         encoder ? "Encoders" : "Decoders");
  // The temporary list stays alive for the whole loop because range-for binds it to a reference.
  for (const AVCodecDesc *desc : sorted_descriptors()) {
    uintptr_t cursor = 0;
    // Prints one row per implementation, so a codec with three decoders gives three rows and one
    // with none gives no row. The order among those rows is the registry's.
    while (const AVCodec *c = next_codec_for_id(desc->id, &cursor, encoder)) {
      uint32_t caps = c->capabilities;
      // The six characters must stay in the order of the legend above; the kind comes from the
      // descriptor, the rest from the implementation's capability bits.
      printf(" %c%c%c%c%c%c", media_kind_letter(desc->kind), (caps & CAP_FRAME_THREADS) ? 'F' : '.',
             (caps & CAP_SLICE_THREADS) ? 'S' : '.', (caps & CAP_EXP) ? 'X' : '.', (caps & CAP_HORIZBAND) ? 'B' : '.',
             (caps & CAP_DR1) ? 'D' : '.');
      // Pads the name to 20 columns but does not cut longer names.
      printf(" %-20s %s", c->name, c->long_name ? c->long_name : "");
      if (strcmp(c->name, desc->name)) printf(" (codec %s)", desc->name);
      printf("\n");
    }
  }
  return 0;
}

void print_capabilities(const AVCodec *c) {
  struct Word {
    uint32_t bits;
    const char *text;
  };
  // A row matches when at least one of its bits is set, which lets the three threading bits share
  // the single word "threads".
  static const Word words[] = {
      {CAP_HORIZBAND, "horizband"},
      {CAP_DR1, "dr1"},
      {CAP_DELAY, "delay"},
      {CAP_SMALL_LAST_FRAME, "small"},
      {CAP_SUBFRAMES, "subframes"},
      {CAP_EXP, "exp"},
      {CAP_CHCONF, "chconf"},
      {CAP_PARAMCHANGE, "paramchange"},
      {CAP_VARIABLE, "variable"},
      {CAP_FRAME_THREADS | CAP_SLICE_THREADS | CAP_OTHER_THREADS, "threads"},
      {CAP_AVOIDPROBE, "avoidprobe"},
      {CAP_HARDWARE, "hardware"},
      {CAP_HYBRID, "hybrid"},
  };
  printf("    General capabilities: ");
  for (const Word &w : words)
    if (c->capabilities & w.bits) printf("%s ", w.text);
  // Tests the whole mask, so "none" means that no capability bit is set at all, not merely that no
  // word matched.
  if (!c->capabilities) printf("none");
  printf("\n");

  if (c->kind == MEDIA_KIND_VIDEO || c->kind == MEDIA_KIND_AUDIO) {
    printf("    Threading capabilities: ");
    // Masking off the other capabilities lets the cases compare exact combinations of the
    // threading bits.
    switch (c->capabilities & (CAP_FRAME_THREADS | CAP_SLICE_THREADS | CAP_OTHER_THREADS)) {
      case CAP_FRAME_THREADS | CAP_SLICE_THREADS: printf("frame and slice"); break;
      case CAP_FRAME_THREADS: printf("frame"); break;
      case CAP_SLICE_THREADS: printf("slice"); break;
      case CAP_OTHER_THREADS: printf("other"); break;
      default: printf("none"); break;
    }
    printf("\n");
  }
}

// Treats the name first as that of an implementation, then as that of a codec. Each path returns
// 0, so a missing or unknown name shows up in the log and not in the result.
int show_codec_help(const char *name, bool encoder) {
  if (!name) {
    log_message(nullptr, LOG_ERROR, "No codec name specified.\n");
    return 0;
  }
  // An implementation's own name wins and prints that one alone, even if the codec of the same
  // name has others.
  if (const AVCodec *c = encoder ? find_encoder_by_name(name) : find_decoder_by_name(name)) {
    print_codec_details(c);
    return 0;
  }
  const AVCodecDesc *desc = codec_desc_by_name(name);
  if (!desc) {
    log_message(nullptr, LOG_ERROR, "Codec '%s' is not recognized by Vidrax.\n", name);
    return 0;
  }
  // Separates a codec with no implementation in this direction from a name that is not known at
  // all, which was handled above.
  bool printed = false;
  uintptr_t cursor = 0;
  while (const AVCodec *c = next_codec_for_id(desc->id, &cursor, encoder)) {
    printed = true;
    print_codec_details(c);
  }
  if (!printed)
    log_message(nullptr, LOG_ERROR,
                "Codec '%s' is known to Vidrax, but no %s for it are available. Vidrax might need to be "
                "recompiled with additional external libraries.\n",
                name, encoder ? "encoders" : "decoders");
  return 0;
}

}  // namespace

int list_codecs() noexcept {
  printf("Codecs:\n"
         " D..... = Decoding supported\n"
         " .E.... = Encoding supported\n"
         " ..V... = Video codec\n"
         " ..A... = Audio codec\n"
         " ..S... = Subtitle codec\n"
         " ..D... = Data codec\n"
         " ..T... = Attachment codec\n"
         " ...I.. = Intra frame-only codec\n"
         " ....L. = Lossy compression\n"
         " .....S = Lossless compression\n"
         " -------\n");
  // Walks descriptors and not implementations, so a codec that can be neither decoded nor encoded
  // still gets a row, starting with two dots.
  for (const AVCodecDesc *desc : sorted_descriptors()) {
    // The marker is matched anywhere in the name, not just at its end.
    if (strstr(desc->name, "_deprecated")) continue;
    printf(" %c%c%c%c%c%c", find_decoder(desc->id) ? 'D' : '.', find_encoder(desc->id) ? 'E' : '.',
           media_kind_letter(desc->kind), (desc->props & CODEC_PROP_INTRA_ONLY) ? 'I' : '.',
           (desc->props & CODEC_PROP_LOSSY) ? 'L' : '.', (desc->props & CODEC_PROP_LOSSLESS) ? 'S' : '.');
    printf(" %-20s %s", desc->name, desc->long_name ? desc->long_name : "");
    // Decoders and encoders are judged separately, so a row can carry one list, both or neither.
    if (has_differently_named(desc, false)) print_codecs_for_id(desc->id, false);
    if (has_differently_named(desc, true)) print_codecs_for_id(desc->id, true);
    printf("\n");
  }
  return 0;
}

int list_decoders() noexcept { return list_codecs_of_direction(false); }
int list_encoders() noexcept { return list_codecs_of_direction(true); }

void print_codec_details(const AVCodec *c) noexcept {
  if (!c) return;
  bool encoder = codec_is_encoder(c);
  printf("%s %s [%s]:\n", encoder ? "Encoder" : "Decoder", c->name, c->long_name ? c->long_name : "");
  print_capabilities(c);

  // Entry 0 is probed first so that the heading appears only when there is something to list. The
  // loop then runs until the first null.
  if (codec_hw_config(c, 0)) {
    printf("    Supported hardware devices: ");
    for (int i = 0; const AVHWConfig *config = codec_hw_config(c, i); i++) {
      const char *type = hw_device_type_name(config->device_type);
      printf("%s ", type ? type : "");
    }
    printf("\n");
  }
  if (c->supported_framerates) {
    printf("    Supported framerates:");
    // The list ends at 0/0; an entry with just one zero term does not stop it.
    for (const AVFraction *r = c->supported_framerates; r->numerator || r->denominator; r++)
      printf(" %d/%d", r->numerator, r->denominator);
    printf("\n");
  }
  if (c->pix_fmts) {
    printf("    Supported pixel formats:");
    for (const AVPixFmt *f = c->pix_fmts; *f != PIXFMT_NONE; f++) {
      const char *name = pixfmt_name(*f);
      printf(" %s", name ? name : "unknown");
    }
    printf("\n");
  }
  if (c->supported_samplerates) {
    printf("    Supported sample rates:");
    // A rate of 0 ends the list.
    for (const int *r = c->supported_samplerates; *r; r++) printf(" %d", *r);
    printf("\n");
  }
  if (c->sample_fmts) {
    printf("    Supported sample formats:");
    for (const AVSampleFmt *f = c->sample_fmts; *f != SAMPLEFMT_NONE; f++) {
      const char *name = sample_fmt_name(*f);
      printf(" %s", name ? name : "unknown");
    }
    printf("\n");
  }
  if (c->ch_layouts) {
    printf("    Supported channel layouts:");
    // The end mark is an entry with both a zero count and the unspecified order. A nonzero count
    // alone keeps the loop going, so layouts of unspecified order can be listed.
    for (const AVSpeakerLayout *l = c->ch_layouts; l->count || l->order != AV_CHANNEL_ORDER_UNSPEC; l++) {
      char name[128];
      // A failed description may leave the array without usable text, so it is overwritten before
      // printing.
      if (speaker_layout_describe(l, name, sizeof name) < 0) snprintf(name, sizeof name, "unknown");
      printf(" %s", name);
    }
    printf("\n");
  }
  if (c->priv_class)
    option_print_class_tree(c->priv_class, encoder ? OPTF_ENCODING : OPTF_DECODING, CLASS_TREE_BREAK_STDOUT);
}

int show_decoder_help(const char *name) noexcept { return show_codec_help(name, false); }
int show_encoder_help(const char *name) noexcept { return show_codec_help(name, true); }
