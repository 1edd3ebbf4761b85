/*
 * Translates speaker layouts between text, 64-bit channel masks and the AVSpeakerLayout forms:
 * mask, ambisonic plus mask, explicit map, or bare count. Two constant tables, indexed by channel
 * id and by standard layout, drive both directions. Parsing tries the most specific text form
 * first and recurses for the part after an ambisonic order. Describing writes through a TextSink,
 * so one routine serves fixed buffers and AVBPrint alike. Only the map form owns heap memory, so a
 * layout must be initialised before it is passed to a function that replaces its contents, because
 * the old contents are released first.
 */
#include "util/channel_layout.h"

#include <bit>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "util/bprint.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"

namespace {

// Both pointers are null for a reserved id, so a reader must test them before use. An id is then
// shown in its numeric fallback form, for example "USR20" for the reserved id 20.
struct SpeakerText {
  const char *name;
  const char *description;
};

// One past the highest id with a text: BFR is id 40. Lookups must check against this before
// indexing, since mask bits 41 to 63 have no entry.
constexpr int kNamedSpeakers = 41;

// Index = channel id; reserved ids carry no text.
constexpr SpeakerText kSpeakerTexts[kNamedSpeakers] = {
    {"FL", "front left"},
    {"FR", "front right"},
    {"FC", "front center"},
    {"LFE", "low frequency"},
    {"BL", "back left"},
    {"BR", "back right"},
    {"FLC", "front left-of-center"},
    {"FRC", "front right-of-center"},
    {"BC", "back center"},
    {"SL", "side left"},
    {"SR", "side right"},
    {"TC", "top center"},
    {"TFL", "top front left"},
    {"TFC", "top front center"},
    {"TFR", "top front right"},
    {"TBL", "top back left"},
    {"TBC", "top back center"},
    {"TBR", "top back right"},
    {nullptr, nullptr},
    {nullptr, nullptr},
    {nullptr, nullptr},
    {nullptr, nullptr},
    {nullptr, nullptr},
    {nullptr, nullptr},
    {nullptr, nullptr},
    {nullptr, nullptr},
    {nullptr, nullptr},
    {nullptr, nullptr},
    {nullptr, nullptr},
    {"DL", "downmix left"},
    {"DR", "downmix right"},
    {"WL", "wide left"},
    {"WR", "wide right"},
    {"SDL", "surround direct left"},
    {"SDR", "surround direct right"},
    {"LFE2", "low frequency 2"},
    {"TSL", "top side left"},
    {"TSR", "top side right"},
    {"BFC", "bottom front center"},
    {"BFL", "bottom front left"},
    {"BFR", "bottom front right"},
};

// Pairs a name with a ready mask layout. These layouts own no memory, so plain struct assignment
// is enough to hand one out.
struct StandardLayout {
  const char *name;
  AVSpeakerLayout layout;
};

// Derives the channel count from the mask at compile time, so the count and the mask of a table
// entry cannot disagree.
constexpr StandardLayout std_layout(const char *name, uint64_t mask) {
  return {name, speaker_layout_of_mask(std::popcount(mask), mask)};
}

// Order matters here: lookups by channel count take the first entry that fits, so moving or
// inserting an entry can change which layout is the default for that count. The position is also
// the index seen by callers that enumerate the table.
constexpr StandardLayout kStandardLayouts[LAYOUT_STANDARD_COUNT] = {
    std_layout("mono", LAYOUT_MASK_MONO),
    std_layout("stereo", LAYOUT_MASK_STEREO),
    std_layout("2.1", LAYOUT_MASK_2POINT1),
    std_layout("3.0", LAYOUT_MASK_3POINT0),
    std_layout("3.0(back)", LAYOUT_MASK_3POINT0_BACK),
    std_layout("4.0", LAYOUT_MASK_4POINT0),
    std_layout("quad", LAYOUT_MASK_QUAD),
    std_layout("quad(side)", LAYOUT_MASK_QUAD_SIDE),
    std_layout("3.1", LAYOUT_MASK_3POINT1),
    std_layout("5.0", LAYOUT_MASK_5POINT0),
    std_layout("5.0(side)", LAYOUT_MASK_5POINT0_SIDE),
    std_layout("4.1", LAYOUT_MASK_4POINT1),
    std_layout("5.1", LAYOUT_MASK_5POINT1),
    std_layout("5.1(side)", LAYOUT_MASK_5POINT1_SIDE),
    std_layout("6.0", LAYOUT_MASK_6POINT0),
    std_layout("6.0(front)", LAYOUT_MASK_6POINT0_FRONT),
    std_layout("hexagonal", LAYOUT_MASK_HEXAGONAL),
    std_layout("6.1", LAYOUT_MASK_6POINT1),
    std_layout("6.1(back)", LAYOUT_MASK_6POINT1_BACK),
    std_layout("6.1(front)", LAYOUT_MASK_6POINT1_FRONT),
    std_layout("7.0", LAYOUT_MASK_7POINT0),
    std_layout("7.0(front)", LAYOUT_MASK_7POINT0_FRONT),
    std_layout("7.1", LAYOUT_MASK_7POINT1),
    std_layout("7.1(wide)", LAYOUT_MASK_7POINT1_WIDE),
    std_layout("7.1(wide-side)", LAYOUT_MASK_7POINT1_WIDE_SIDE),
    std_layout("7.1(top)", LAYOUT_MASK_7POINT1_TOP),
    std_layout("octagonal", LAYOUT_MASK_OCTAGONAL),
    std_layout("cube", LAYOUT_MASK_CUBE),
    std_layout("hexadecagonal", LAYOUT_MASK_HEXADECAGONAL),
    std_layout("downmix", LAYOUT_MASK_DOWNMIX),
    std_layout("22.2", LAYOUT_MASK_22POINT2),
};

// Component numbers an ambisonic id can carry; a higher order cannot be named.
constexpr int kMaxAmbisonicOrder = 31;

// --- text output -------------------------------------------------------------

// Receives text pieces; counts the full length even where storage is short.
class TextSink {
 public:
  virtual ~TextSink() = default;
  virtual void put(const char *text, size_t n) = 0;
  void put(const char *text) { put(text, std::strlen(text)); }
  // Formats into a 64-byte stack piece and forwards it to put. Longer output is cut to 63
  // characters and length counts only those, so this is meant for short fragments; names and
  // labels go through put directly.
  void printf(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
    char piece[64];
    va_list args;
    va_start(args, fmt);
    const int n = std::vsnprintf(piece, sizeof piece, fmt, args);
    va_end(args);
    // vsnprintf returns the length it wanted, not what it stored, so the value has to be clamped
    // before it is used as a byte count for piece.
    if (n > 0) put(piece, static_cast<size_t>(n) < sizeof piece ? static_cast<size_t>(n) : sizeof piece - 1);
  }
  // Characters offered so far, including those a sink had no room for. Each put override must add
  // n to it, because finish_length reports it to the caller.
  size_t length = 0;
};

// A caller buffer: truncated, always NUL-terminated when size > 0.
class BufferSink final : public TextSink {
 public:
  // Terminates the buffer at once, so it holds a valid empty string even if nothing is ever put. A
  // null buffer or zero size is accepted and turns the sink into a pure length counter.
  BufferSink(char *buf, size_t size) : buf_(buf), size_(size) {
    if (buf_ && size_) buf_[0] = '\0';
  }
  void put(const char *text, size_t n) override {
    // Testing length against size_ - 1 keeps one byte for the NUL. With size 4 and the text
    // "stereo", "ste" and the NUL are stored while length becomes 6; later pieces then fail this
    // test and are only counted.
    if (buf_ && size_ && length < size_ - 1) {
      const size_t room = size_ - 1 - length;
      const size_t take = n < room ? n : room;
      std::memcpy(buf_ + length, text, take);
      buf_[length + take] = '\0';
    }
    length += n;
  }
  using TextSink::put;

 private:
  char *buf_;
  size_t size_;
};

// Appends to a caller-owned AVBPrint, which must outlive the sink. Storage limits are left to the
// print buffer; length here counts what was offered.
class BPrintSink final : public TextSink {
 public:
  explicit BPrintSink(AVBPrint *bp) : bp_(bp) {}
  void put(const char *text, size_t n) override {
    bprint_append_data(bp_, text, static_cast<unsigned>(n));
    length += n;
  }
  using TextSink::put;

 private:
  AVBPrint *bp_;
};

// The result excludes the NUL, so a value equal to or above the buffer size tells the caller that
// the text was cut. Clamping keeps a huge length from turning into a negative number, which would
// read as an error.
int finish_length(const TextSink &sink) {
  return sink.length > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(sink.length);
}

// Null covers two cases: an id outside the table and a reserved id inside it. Callers can
// therefore use one test for "has no name".
const char *table_name(int id) {
  return id >= 0 && id < kNamedSpeakers ? kSpeakerTexts[id].name : nullptr;
}

// Both ends of the range are inclusive; the component number is the distance from
// SPEAKER_AMBI_FIRST.
bool is_ambisonic(int id) { return id >= SPEAKER_AMBI_FIRST && id <= SPEAKER_AMBI_LAST; }

// Ambisonic ids are tested first, then table names, and "USR<n>" catches the rest. The forms match
// what speaker_from_name reads, so a reserved id such as 20 is written as "USR20" and parses back
// to 20.
void write_name(TextSink &sink, AVSpeaker id) {
  if (is_ambisonic(id))
    sink.printf("AMBI%d", id - SPEAKER_AMBI_FIRST);
  else if (const char *name = table_name(id))
    sink.put(name);
  else if (id == SPEAKER_NONE)
    sink.put("NONE");
  else
    sink.printf("USR%d", static_cast<int>(id));
}

// Follows the same order of cases as write_name but yields prose for people; no parser here reads
// these fallback forms back.
void write_description(TextSink &sink, AVSpeaker id) {
  if (is_ambisonic(id))
    sink.printf("ambisonic ACN %d", id - SPEAKER_AMBI_FIRST);
  else if (id >= 0 && id < kNamedSpeakers && kSpeakerTexts[id].description)
    sink.put(kSpeakerTexts[id].description);
  else if (id == SPEAKER_NONE)
    sink.put("none");
  else
    sink.printf("user %d", static_cast<int>(id));
}

// --- parsing helpers -------------------------------------------------------------

// A table name exactly; -1 otherwise.
int table_id_of(const char *text, size_t n) {
  // The length is compared before the bytes, so a prefix does not match: "F" is not "FL", and
  // "LFE" does not hit "LFE2". The text needs no terminator, which lets callers pass a slice of a
  // longer string.
  for (int i = 0; i < kNamedSpeakers; i++) {
    const char *name = kSpeakerTexts[i].name;
    if (name && std::strlen(name) == n && std::memcmp(name, text, n) == 0) return i;
  }
  return -1;
}

// A whole text as an integer in any C base; false unless every character
// belongs to it and it fits.
bool parse_long_exact(const char *text, long long *value) {
  // Empty text is refused up front. Base 0 lets the prefix choose the base, so "16", "0x10" and
  // "020" all give 16. *value is written only on success.
  if (!*text) return false;
  // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE from
  // earlier code would otherwise reject a good number.
  errno = 0;
  char *end = nullptr;
  const long long v = std::strtoll(text, &end, 0);
  if (end == text || *end || errno == ERANGE) return false;
  *value = v;
  return true;
}

// "USR<n>" with n >= 0 in any C base and nothing after it; -1 otherwise.
// Ids of the ambisonic range are not user channels (they are named "AMBI<n>"),
// so a user number there would silently become an ambisonic component.
int user_id_of(const char *text) {
  if (std::strncmp(text, "USR", 3) != 0) return -1;
  long long n;
  if (!parse_long_exact(text + 3, &n) || n < 0 || n > INT_MAX) return -1;
  if (n >= SPEAKER_AMBI_FIRST && n <= SPEAKER_AMBI_LAST) return -1;
  return static_cast<int>(n);
}

// A table name or "USR<n>"; -1 otherwise.
int list_channel_id(const char *text) {
  // The table is tried first, so plain names win. "AMBI<n>" is not accepted here, which keeps
  // ambisonic components out of channel lists; they enter a parsed layout only through the
  // "ambisonic <order>" form.
  const int id = table_id_of(text, std::strlen(text));
  return id >= 0 ? id : user_id_of(text);
}

using MapPtr = std::unique_ptr<AVSpeakerMapEntry[], MemDeleter>;

// Returns a zeroed map, so labels start out empty. The count is 64-bit so that a sum of two int
// counts can be checked before it is narrowed. A count outside 1 to INT_MAX gives null, which
// callers report as out of memory. The caller owns the result.
AVSpeakerMapEntry *alloc_map(int64_t count) {
  if (count <= 0 || count > INT_MAX) return nullptr;
  return static_cast<AVSpeakerMapEntry *>(
      mem_alloc_array_zeroed(static_cast<size_t>(count), sizeof(AVSpeakerMapEntry)));
}

// Cuts an overlong label to the field size less one and always terminates it. The source is a
// slice of the parsed text with no terminator of its own, hence the explicit length.
void set_label(AVSpeakerMapEntry *e, const char *label, size_t n) {
  if (n > sizeof e->label - 1) n = sizeof e->label - 1;
  std::memcpy(e->label, label, n);
  e->label[n] = '\0';
}

int find_standard(const char *text) {
  for (int i = 0; i < LAYOUT_STANDARD_COUNT; i++)
    if (std::strcmp(kStandardLayouts[i].name, text) == 0) return i;
  return -1;
}

// Overwrites the union without freeing what it held, so the layout must already be released or
// hold no map. Deriving the count from the mask keeps the two in step.
void assign_mask(AVSpeakerLayout *layout, uint64_t mask) {
  layout->order = AV_CHANNEL_ORDER_BITMASK;
  layout->count = std::popcount(mask);
  layout->u.mask = mask;
}

// Reads "ambisonic <order>[+<layout>]". An order N has (N+1)*(N+1) components, so order 1 gives 4
// and order 31 gives 1024. Extra channels that form a plain mask stay in the compact ambisonic
// form: "ambisonic 1" plus a six-channel mask gives a count of 10. Extras that need their own
// order or labels turn the whole layout into a map.
int parse_ambisonic(AVSpeakerLayout *layout, const char *text) {
  const char *p = text + std::strlen("ambisonic ");
  errno = 0;
  char *end = nullptr;
  const long long order = std::strtoll(p, &end, 0);
  // Bounding the order before squaring keeps the component count small enough for int and within
  // the ids that ambisonic components may use.
  if (end == p || errno == ERANGE || order < 0 || order > kMaxAmbisonicOrder) return AVERR_INVAL;
  if (*end && *end != '+') return AVERR_INVAL;
  const int ambi = static_cast<int>((order + 1) * (order + 1));
  layout->order = AV_CHANNEL_ORDER_AMBI;
  layout->count = ambi;
  layout->u.mask = 0;
  if (!*end) return 0;

  // Zeroed first because speaker_layout_parse releases its target on entry, and releasing an
  // uninitialised layout could free a garbage pointer.
  AVSpeakerLayout extra{};
  // Recursion handles any form the extras may take, including a nested "ambisonic" text; that one
  // parses here but is refused further down when its ids are examined.
  int ret = speaker_layout_parse(&extra, end + 1);
  if (ret < 0) {
    speaker_layout_release(&extra);
    return ret;
  }
  // Extra channels of unknown position have no id to record.
  if (extra.order == AV_CHANNEL_ORDER_UNSPEC || extra.count >= INT_MAX - ambi) {
    speaker_layout_release(&extra);
    return AVERR_INVAL;
  }
  if (extra.order == AV_CHANNEL_ORDER_BITMASK) {
    layout->u.mask = extra.u.mask;
    layout->count += extra.count;
    return 0;
  }
  // Reached only when the extras are a custom map or another ambisonic layout. The smart pointer
  // frees the map on the early returns below, until release() hands it to the layout.
  MapPtr map(alloc_map(static_cast<int64_t>(ambi) + extra.count));
  if (!map) {
    speaker_layout_release(&extra);
    return AVERR_NOMEM;
  }
  // Components come first and in order, so entry i holds component i. describe_ambisonic depends
  // on exactly this arrangement to print the layout in ambisonic form again.
  for (int i = 0; i < ambi; i++) map[i].id = static_cast<AVSpeaker>(SPEAKER_AMBI_FIRST + i);
  for (int i = 0; i < extra.count; i++) {
    const AVSpeaker id = speaker_layout_channel_at(&extra, static_cast<unsigned>(i));
    // A second group of components after the first would repeat ids and break the component order,
    // so it is refused.
    if (is_ambisonic(id)) {
      speaker_layout_release(&extra);
      return AVERR_INVAL;
    }
    AVSpeakerMapEntry &e = map[ambi + i];
    e.id = id;
    // Only a custom layout has a map to take labels from; for another order, reading u.map would
    // misread the mask bits as a pointer.
    if (extra.order == AV_CHANNEL_ORDER_CUSTOM) {
      std::memcpy(e.label, extra.u.map[i].label, sizeof e.label);
      e.label[sizeof e.label - 1] = '\0';
    }
  }
  layout->order = AV_CHANNEL_ORDER_CUSTOM;
  layout->count = ambi + extra.count;
  layout->u.map = map.release();
  speaker_layout_release(&extra);
  return 0;
}

// 1 when parsed (or failed with *ret set), 0 when the text is no channel list.
int parse_channel_list(AVSpeakerLayout *layout, const char *text, int *ret) {
  // Works in two passes over the same text: the first validates the tokens, counts them and
  // decides whether a mask can represent them; the second fills a map of exactly that size.
  // "FL+FR" has ids 0 and 1 and becomes mask 0x3, while "FR+FL" becomes a two-entry map, because a
  // mask cannot record that order.
  int declared = 0;
  int pos = -1;
  bool has_declared = false;
  const char *list = text;
  size_t list_len = std::strlen(text);
  const char *close = nullptr;
  // The list inside "<N> channels (...)" must hold at least one character.
  if (std::sscanf(text, "%d channels (%n", &declared, &pos) == 1 && pos >= 0 && text[pos] && text[pos] != ')') {
    has_declared = true;
    list = text + pos;
    close = std::strchr(list, ')');
    list_len = close ? static_cast<size_t>(close - list) : std::strlen(list);
  }

  // First pass: classify the tokens.
  struct Token {
    const char *name;
    size_t name_len;
    const char *label;  // null when unlabelled
    size_t label_len;
  };
  int tokens = 0;
  bool native = true;
  uint64_t mask = 0;
  int highest = -1;
  const char *const stop = list + list_len;
  // Takes one token up to '+' and moves p past it. "FL@left" gives name FL and label left; "@FL"
  // and "FL@" both give name FL without a label. A trailing '+' still reports another token, which
  // comes out empty and has no id, so "FL+" is not taken as a list.
  auto next_token = [&](const char *&p, Token &t) {
    const char *q = p;
    while (q < stop && *q != '+') q++;
    const char *at = static_cast<const char *>(std::memchr(p, '@', static_cast<size_t>(q - p)));
    if (at && at != p && at + 1 < q) {
      t = {p, static_cast<size_t>(at - p), at + 1, static_cast<size_t>(q - at - 1)};
    } else if (at && at == p) {
      // No channel before the label: the label names the channel.
      t = {at + 1, static_cast<size_t>(q - at - 1), nullptr, 0};
    } else if (at) {
      t = {p, static_cast<size_t>(at - p), nullptr, 0};  // empty label
    } else {
      t = {p, static_cast<size_t>(q - p), nullptr, 0};
    }
    p = q < stop ? q + 1 : q;
    return q < stop;  // more tokens follow
  };
  // Copies the name to get a terminator, since list_channel_id expects a complete string and the
  // token is a slice. Empty names and those of 64 characters or more name no channel.
  auto token_id = [](const Token &t) {
    char name[64];
    if (t.name_len == 0 || t.name_len >= sizeof name) return -1;
    std::memcpy(name, t.name, t.name_len);
    name[t.name_len] = '\0';
    return list_channel_id(name);
  };

  const char *p = list;
  for (bool more = true; more;) {
    Token t;
    more = next_token(p, t);
    const int id = token_id(t);
    if (id < 0) {
      if (!t.label) return 0;  // not a channel list: try the other forms
      *ret = AVERR_INVAL;      // a label on something that names no channel
      return 1;
    }
    // A mask holds only unlabelled ids below 64 in strictly rising order. The <= also catches
    // duplicates: "FL+FL" would collapse to a single bit and lose a channel, so it becomes a map.
    if (t.label || id >= 64 || id <= highest) native = false;
    // The guard is needed for the shift itself, as shifting a 64-bit value by 64 or more is
    // undefined.
    if (id < 64) mask |= uint64_t{1} << id;
    if (id > highest) highest = id;
    tokens++;
  }

  if (has_declared) {
    // The declared count must equal the number of tokens, and the closing parenthesis must exist
    // and end the text. "3 channels (FL+FR)" fails here instead of being tried as another form.
    if (declared != tokens || !close || close[1]) {
      *ret = AVERR_INVAL;
      return 1;
    }
  }
  if (native) {
    assign_mask(layout, mask);
    *ret = 0;
    return 1;
  }
  MapPtr map(alloc_map(tokens));
  if (!map) {
    *ret = AVERR_NOMEM;
    return 1;
  }
  // Restarts from the beginning with the same bounds, so the tokens come out as in the first pass
  // and token_id cannot fail this time.
  p = list;
  for (int i = 0; i < tokens; i++) {
    Token t;
    next_token(p, t);
    map[i].id = static_cast<AVSpeaker>(token_id(t));
    if (t.label) set_label(&map[i], t.label, t.label_len);
  }
  layout->order = AV_CHANNEL_ORDER_CUSTOM;
  layout->count = tokens;
  layout->u.map = map.release();
  *ret = 0;
  return 1;
}

// --- description ---------------------------------------------------------------

int describe(const AVSpeakerLayout *layout, TextSink &sink);

// Writes the count and the channel names, such as "2 channels (FR+FL)", a form parse_channel_list
// reads back. Labels follow their channel after '@'. A count of zero or less prints without
// parentheses, as there is nothing to list.
void describe_generic(const AVSpeakerLayout *layout, TextSink &sink) {
  if (layout->count <= 0) {
    sink.printf("%d channels", layout->count);
    return;
  }
  sink.printf("%d channels (", layout->count);
  for (int i = 0; i < layout->count; i++) {
    if (i) sink.put("+", 1);
    write_name(sink, speaker_layout_channel_at(layout, static_cast<unsigned>(i)));
    if (layout->order == AV_CHANNEL_ORDER_CUSTOM && layout->u.map[i].label[0]) {
      sink.put("@", 1);
      // strnlen bounds the read to the field, so a label that fills its array without a terminator
      // is still handled.
      sink.put(layout->u.map[i].label, strnlen(layout->u.map[i].label, sizeof layout->u.map[i].label));
    }
  }
  sink.put(")", 1);
}

// 0 when written, AVERR_INVAL when the layout has no ambisonic form.
int describe_ambisonic(const AVSpeakerLayout *layout, TextSink &sink) {
  // Checks the whole layout before writing a single character. describe relies on that: when a
  // custom layout has no ambisonic form, it falls back to the generic text in the same sink.
  int highest = -1;
  if (layout->order == AV_CHANNEL_ORDER_AMBI) {
    // Channels not accounted for by mask bits are components, and this is the index of the last
    // one. It is -1 when there are none, which is refused below.
    highest = layout->count - std::popcount(layout->u.mask) - 1;
  } else {
    FATAL_ASSERT(layout->order == AV_CHANNEL_ORDER_CUSTOM);
    if (!layout->u.map) return AVERR_INVAL;
    bool seen_other = false;
    for (int i = 0; i < layout->count; i++) {
      const int id = layout->u.map[i].id;
      if (!is_ambisonic(id)) {
        seen_other = true;
        continue;
      }
      // Components must come before other channels, and component n must sit at index n. With any
      // other arrangement the short form would lose the real order.
      if (seen_other || id - SPEAKER_AMBI_FIRST != i) return AVERR_INVAL;
      highest = i;
    }
  }
  if (highest < 0) return AVERR_INVAL;
  // Finds the smallest order whose components cover the highest index, then requires an exact fit.
  // Highest index 3 gives order 1 with 4 components, which matches; highest index 4 gives order 2
  // with 9 components, so a partial set is refused.
  int order = 0;
  while (static_cast<int64_t>(order + 1) * (order + 1) <= highest) order++;
  const int ambi = (order + 1) * (order + 1);
  if (ambi != highest + 1) return AVERR_INVAL;
  sink.printf("ambisonic %d", order);
  if (ambi < layout->count) {
    sink.put("+", 1);
    // The remaining channels are described as a layout of their own, so a known mask still prints
    // under its standard name. This temporary must not be released: in the custom case its map
    // points into the caller's array.
    AVSpeakerLayout rest{};
    if (layout->order == AV_CHANNEL_ORDER_AMBI) {
      assign_mask(&rest, layout->u.mask);
    } else {
      rest.order = AV_CHANNEL_ORDER_CUSTOM;
      rest.count = layout->count - ambi;
      rest.u.map = layout->u.map + ambi;  // borrowed
    }
    (void)describe(&rest, sink);
  }
  return 0;
}

int describe(const AVSpeakerLayout *layout, TextSink &sink) {
  switch (layout->order) {
    case AV_CHANNEL_ORDER_BITMASK:
      // Compares masks alone; a mask that has no standard name falls through to the list of
      // channels.
      for (const StandardLayout &s : kStandardLayouts) {
        if (s.layout.u.mask == layout->u.mask) {
          sink.put(s.name);
          return 0;
        }
      }
      describe_generic(layout, sink);
      return 0;
    case AV_CHANNEL_ORDER_CUSTOM:
      // A custom layout without its map has nothing to name.
      if (!layout->u.map && layout->count > 0) return AVERR_INVAL;
      // The ambisonic form is tried first because it is shorter. Its failure is not an error here;
      // it only means the channels get listed one by one.
      if (layout->count > 0 && describe_ambisonic(layout, sink) == 0) return 0;
      describe_generic(layout, sink);
      return 0;
    case AV_CHANNEL_ORDER_UNSPEC:
      sink.printf("%d channels", layout->count);
      return 0;
    case AV_CHANNEL_ORDER_AMBI:
      return describe_ambisonic(layout, sink);
    default:
      return AVERR_INVAL;
  }
}

// Valid only for the ambisonic order, where the mask describes just the extra channels: count 6
// with mask 0x3 leaves 4 components.
int ambisonic_count(const AVSpeakerLayout *layout) {
  return layout->count - std::popcount(layout->u.mask);
}

// Bit position of the index-th set bit of mask, or -1.
int nth_set_bit(uint64_t mask, int64_t index) {
  if (index < 0 || index >= std::popcount(mask)) return -1;
  // mask & (mask - 1) clears the lowest set bit, so after index rounds the wanted bit is the
  // lowest one left. For mask 0b10110 and index 1, one round leaves 0b10100 and the result is bit
  // 2.
  for (int64_t i = 0; i < index; i++) mask &= mask - 1;
  return std::countr_zero(mask);
}

void describe_mask(TextSink &sink, int count, uint64_t mask) {
  // A count of zero or less means "take it from the mask". A positive count must agree with the
  // mask before a standard name is used, so a mismatched pair prints the given count followed by
  // the mask's channels.
  if (count <= 0) count = std::popcount(mask);
  for (const StandardLayout &s : kStandardLayouts) {
    if (s.layout.count == count && s.layout.u.mask == mask) {
      sink.put(s.name);
      return;
    }
  }
  sink.printf("%d channels", count);
  if (!mask) return;
  sink.put(" (", 2);
  bool first = true;
  for (int i = 0; i < 64; i++) {
    const char *name = table_name(i);
    // Set bits without a table name are skipped, so the list can be shorter than the count printed
    // before it.
    if (!(mask & (uint64_t{1} << i)) || !name) continue;
    if (!first) sink.put("+", 1);
    sink.put(name);
    first = false;
  }
  sink.put(")", 1);
}

// One piece of a legacy mask text; 0 when it names nothing.
uint64_t mask_of_piece(const char *piece, size_t n) {
  // Tries a standard layout name, then a channel name, then "<n>c" for the default layout of n
  // channels, and last a plain positive number used as the mask itself. "FC" gives 0x4 by its id
  // 2, and "0x3" gives 0x3.
  for (const StandardLayout &s : kStandardLayouts)
    if (std::strlen(s.name) == n && std::memcmp(s.name, piece, n) == 0) return s.layout.u.mask;
  const int id = table_id_of(piece, n);
  if (id >= 0) return uint64_t{1} << id;
  char text[32];
  // The number parsers need a terminated string, so the slice is copied; a piece too long for the
  // copy names nothing.
  if (n == 0 || n >= sizeof text) return 0;
  std::memcpy(text, piece, n);
  text[n] = '\0';
  errno = 0;
  char *end = nullptr;
  const long count = std::strtol(text, &end, 10);
  if (end != text && end[0] == 'c' && end[1] == '\0')
    return errno == ERANGE || count > 64 ? 0 : mask_default(static_cast<int>(count));
  long long value;
  if (parse_long_exact(text, &value)) return value > 0 ? static_cast<uint64_t>(value) : 0;
  return 0;
}

}  // namespace

// --- channel identifiers ------------------------------------------------------

int speaker_name(char *buf, size_t size, AVSpeaker id) noexcept {
  // A null buffer is allowed only with size 0, which lets a caller ask for the length, allocate
  // that plus one for the NUL, and call again.
  if (!buf && size) return AVERR_INVAL;
  BufferSink sink(buf, size);
  write_name(sink, id);
  return finish_length(sink);
}

int speaker_description(char *buf, size_t size, AVSpeaker id) noexcept {
  if (!buf && size) return AVERR_INVAL;
  BufferSink sink(buf, size);
  write_description(sink, id);
  return finish_length(sink);
}

void speaker_name_bprint(AVBPrint *bp, AVSpeaker id) noexcept {
  BPrintSink sink(bp);
  write_name(sink, id);
}

void speaker_description_bprint(AVBPrint *bp, AVSpeaker id) noexcept {
  BPrintSink sink(bp);
  write_description(sink, id);
}

// Accepts "AMBI<n>", table names and "USR<n>". A failed lookup returns SPEAKER_NONE, so the text
// "NONE" gives the same result as unknown text.
AVSpeaker speaker_from_name(const char *text) noexcept {
  if (!text) return SPEAKER_NONE;
  if (std::strncmp(text, "AMBI", 4) == 0) {
    long long n;
    // The offset is range-checked before it is added, so the sum cannot leave the ambisonic range.
    if (!parse_long_exact(text + 4, &n) || n < 0 || n > SPEAKER_AMBI_LAST - SPEAKER_AMBI_FIRST)
      return SPEAKER_NONE;
    return static_cast<AVSpeaker>(SPEAKER_AMBI_FIRST + n);
  }
  const int id = table_id_of(text, std::strlen(text));
  if (id >= 0) return static_cast<AVSpeaker>(id);
  const int user = user_id_of(text);
  return user >= 0 ? static_cast<AVSpeaker>(user) : SPEAKER_NONE;
}

// --- layouts -----------------------------------------------------------------

int speaker_layout_from_mask(AVSpeakerLayout *layout, uint64_t mask) noexcept {
  // Rejected before the release, so a zero mask leaves the caller's layout as it was.
  if (!mask) return AVERR_INVAL;
  speaker_layout_release(layout);
  assign_mask(layout, mask);
  return 0;
}

int speaker_layout_parse(AVSpeakerLayout *layout, const char *text) noexcept {
  // Released before anything is parsed, so the old contents are gone even if the text turns out to
  // be invalid. The helpers below count on this, since they overwrite the union without freeing
  // it.
  speaker_layout_release(layout);
  if (!text) return AVERR_INVAL;

  // The order of attempts decides what a text means: "3" is read as mask 0x3, while "3c" asks for
  // the default three-channel layout and "3C" or "3 channels" gives a count with no positions.
  const int standard = find_standard(text);
  if (standard >= 0) {
    *layout = kStandardLayouts[standard].layout;
    return 0;
  }
  if (std::strncmp(text, "ambisonic ", 10) == 0) return parse_ambisonic(layout, text);

  int ret = 0;
  if (parse_channel_list(layout, text, &ret)) return ret;

  // A bare mask.
  if (*text && !std::strchr(text, '-')) {
    errno = 0;
    char *end = nullptr;
    // strtoull accepts a minus sign and wraps the value around, so "-1" would become a mask with
    // all bits set; the search for '-' above keeps such text out.
    const unsigned long long mask = std::strtoull(text, &end, 0);
    if (end != text && !*end && errno != ERANGE && mask) {
      assign_mask(layout, mask);
      return 0;
    }
  }

  // A channel count.
  errno = 0;
  char *end = nullptr;
  const long count = std::strtol(text, &end, 10);
  if (end != text && errno != ERANGE && count > 0 && count <= INT_MAX) {
    if (std::strcmp(end, "c") == 0) {
      speaker_layout_default(layout, static_cast<int>(count));
      // speaker_layout_default never fails by itself: it falls back to an unspecified layout when
      // no standard one has this count. The order tells the two outcomes apart.
      return layout->order == AV_CHANNEL_ORDER_BITMASK ? 0 : AVERR_INVAL;
    }
    if (std::strcmp(end, "C") == 0 || std::strcmp(end, " channels") == 0) {
      layout->order = AV_CHANNEL_ORDER_UNSPEC;
      layout->count = static_cast<int>(count);
      return 0;
    }
  }
  return AVERR_INVAL;
}

// Frees the map only for the custom order, as the union otherwise holds a mask. Clearing the whole
// struct also drops the freed pointer, so releasing the same layout twice does not free it twice.
void speaker_layout_release(AVSpeakerLayout *layout) noexcept {
  if (!layout) return;
  if (layout->order == AV_CHANNEL_ORDER_CUSTOM) mem_free(layout->u.map);
  std::memset(layout, 0, sizeof *layout);
}

// Makes a deep copy: dst gets its own map and both layouts are released separately. If the
// allocation fails, dst is left released, not with its old contents. Copying a layout onto itself
// does nothing.
int speaker_layout_copy(AVSpeakerLayout *dst, const AVSpeakerLayout *src) noexcept {
  if (dst == src) return 0;
  // Duplicate before releasing: src may share storage with dst.
  AVSpeakerMapEntry *map = nullptr;
  if (src->order == AV_CHANNEL_ORDER_CUSTOM && src->u.map && src->count > 0) {
    map = alloc_map(src->count);
    if (!map) {
      speaker_layout_release(dst);
      return AVERR_NOMEM;
    }
    std::memcpy(map, src->u.map, sizeof *map * static_cast<size_t>(src->count));
  }
  const AVSpeakerLayout copy = *src;
  speaker_layout_release(dst);
  *dst = copy;
  // Replaces the pointer copied from src, which would otherwise be owned twice. It becomes null
  // when src had no map or no channels to duplicate.
  if (src->order == AV_CHANNEL_ORDER_CUSTOM) dst->u.map = map;
  return 0;
}

int speaker_layout_describe(const AVSpeakerLayout *layout, char *buf, size_t size) noexcept {
  if (!buf && size) return AVERR_INVAL;
  BufferSink sink(buf, size);
  const int ret = describe(layout, sink);
  // An error leaves an empty string rather than partial text, so the buffer stays printable either
  // way.
  if (ret < 0) {
    if (buf && size) buf[0] = '\0';
    return ret;
  }
  return finish_length(sink);
}

// Returns 0 on success rather than a length, unlike the buffer variant.
int speaker_layout_describe_bprint(const AVSpeakerLayout *layout, AVBPrint *bp) noexcept {
  BPrintSink sink(bp);
  return describe(layout, sink);
}

// Takes the first table entry with this count; otherwise the result is a bare count without
// positions. The count is stored unchecked in that case, so a caller with untested input should
// follow up with speaker_layout_is_valid.
void speaker_layout_default(AVSpeakerLayout *layout, int count) noexcept {
  speaker_layout_release(layout);
  for (const StandardLayout &s : kStandardLayouts) {
    if (s.layout.count == count) {
      *layout = s.layout;
      return;
    }
  }
  layout->order = AV_CHANNEL_ORDER_UNSPEC;
  layout->count = count;
}

// The cursor stores the next index in the pointer itself, so iteration starts with *cursor set to
// null and nothing needs freeing. At the end it returns null and leaves the cursor alone. The
// result points into the constant table.
const AVSpeakerLayout *speaker_layout_standard_next(void **cursor) noexcept {
  const uintptr_t i = reinterpret_cast<uintptr_t>(*cursor);
  if (i >= static_cast<uintptr_t>(LAYOUT_STANDARD_COUNT)) return nullptr;
  *cursor = reinterpret_cast<void *>(i + 1);
  return &kStandardLayouts[i].layout;
}

AVSpeaker speaker_layout_channel_at(const AVSpeakerLayout *layout, unsigned index) noexcept {
  // Comparing as 64-bit signed values avoids converting count to unsigned, where a negative count
  // would look huge and let any index through.
  if (static_cast<int64_t>(index) >= layout->count) return SPEAKER_NONE;
  int64_t i = index;
  switch (layout->order) {
    case AV_CHANNEL_ORDER_CUSTOM:
      return layout->u.map ? layout->u.map[i].id : SPEAKER_NONE;
    case AV_CHANNEL_ORDER_AMBI: {
      const int ambi = ambisonic_count(layout);
      if (i < ambi) return static_cast<AVSpeaker>(SPEAKER_AMBI_FIRST + i);
      // Past the components, the index is rebased to count mask bits only. With 4 components and
      // mask 0x3, index 5 becomes 1 and the fallthrough yields bit 1, FR.
      i -= ambi;
      [[fallthrough]];
    }
    case AV_CHANNEL_ORDER_BITMASK: {
      const int bit = nth_set_bit(layout->u.mask, i);
      return bit >= 0 ? static_cast<AVSpeaker>(bit) : SPEAKER_NONE;
    }
    default:
      return SPEAKER_NONE;
  }
}

// Inverse of speaker_layout_channel_at. If a custom map holds the same id more than once, the
// first index is returned.
int speaker_layout_index_of(const AVSpeakerLayout *layout, AVSpeaker id) noexcept {
  if (id < 0) return AVERR_INVAL;
  int ambi = 0;
  switch (layout->order) {
    case AV_CHANNEL_ORDER_CUSTOM:
      if (!layout->u.map) return AVERR_INVAL;
      for (int i = 0; i < layout->count; i++)
        if (layout->u.map[i].id == id) return i;
      return AVERR_INVAL;
    case AV_CHANNEL_ORDER_AMBI:
      ambi = ambisonic_count(layout);
      if (id >= SPEAKER_AMBI_FIRST) return id - SPEAKER_AMBI_FIRST < ambi ? id - SPEAKER_AMBI_FIRST : AVERR_INVAL;
      [[fallthrough]];
    case AV_CHANNEL_ORDER_BITMASK: {
      if (id > 63) return AVERR_INVAL;
      const uint64_t bit = uint64_t{1} << id;
      if (!(layout->u.mask & bit)) return AVERR_INVAL;
      // The bits below the channel's own bit are the channels before it, and any components come
      // ahead of those. For id 1 in mask 0x3 after 4 components this gives 1 + 4 = 5.
      return std::popcount(layout->u.mask & (bit - 1)) + ambi;
    }
    default:
      return AVERR_INVAL;
  }
}

// For custom layouts "FL@left" needs both the id and the label to match, while "@left" takes the
// first entry with that label. An empty label, as in "FL@", matches an entry that has none. Text
// without '@' is looked up as a plain channel name.
int speaker_layout_index_of_name(const AVSpeakerLayout *layout, const char *text) noexcept {
  if (!text) return AVERR_INVAL;
  switch (layout->order) {
    case AV_CHANNEL_ORDER_CUSTOM: {
      const char *at = std::strchr(text, '@');
      if (at && layout->u.map) {
        char channel[16];
        size_t n = static_cast<size_t>(at - text);
        if (n > sizeof channel - 1) n = sizeof channel - 1;
        std::memcpy(channel, text, n);
        channel[n] = '\0';
        AVSpeaker wanted = SPEAKER_NONE;
        if (n) {
          wanted = speaker_from_name(channel);
          if (wanted == SPEAKER_NONE) return AVERR_INVAL;
        }
        for (int i = 0; i < layout->count; i++) {
          const AVSpeakerMapEntry &e = layout->u.map[i];
          if (strncmp(e.label, at + 1, sizeof e.label) == 0 && (wanted == SPEAKER_NONE || e.id == wanted))
            return i;
        }
      }
      // A text with '@' that matched no entry also lands here, but it is not a valid channel name
      // either and ends as AVERR_INVAL.
      [[fallthrough]];
    }
    case AV_CHANNEL_ORDER_BITMASK:
    case AV_CHANNEL_ORDER_AMBI: {
      const AVSpeaker id = speaker_from_name(text);
      return id == SPEAKER_NONE ? AVERR_INVAL : speaker_layout_index_of(layout, id);
    }
    default:
      return AVERR_INVAL;
  }
}

AVSpeaker speaker_layout_channel_of_name(const AVSpeakerLayout *layout, const char *text) noexcept {
  const int index = speaker_layout_index_of_name(layout, text);
  return index < 0 ? SPEAKER_NONE : speaker_layout_channel_at(layout, static_cast<unsigned>(index));
}

// Checks that the count agrees with the data for each order. The ambisonic case needs strictly
// fewer mask bits than channels, so at least one component remains. A custom map must exist and
// hold no negative id.
int speaker_layout_is_valid(const AVSpeakerLayout *layout) noexcept {
  if (layout->count <= 0) return 0;
  switch (layout->order) {
    case AV_CHANNEL_ORDER_BITMASK:
      return std::popcount(layout->u.mask) == layout->count;
    case AV_CHANNEL_ORDER_CUSTOM:
      if (!layout->u.map) return 0;
      for (int i = 0; i < layout->count; i++)
        if (layout->u.map[i].id < 0) return 0;
      return 1;
    case AV_CHANNEL_ORDER_AMBI:
      return std::popcount(layout->u.mask) < layout->count;
    case AV_CHANNEL_ORDER_UNSPEC:
      return 1;
    default:
      return 0;
  }
}

// Returns 1 for different and 0 for equal. Two unspecified layouts are equal when their counts
// match, but an unspecified one differs from any with known positions.
int speaker_layout_differs(const AVSpeakerLayout *a, const AVSpeakerLayout *b) noexcept {
  if (a->count != b->count) return 1;
  const bool a_unspec = a->order == AV_CHANNEL_ORDER_UNSPEC;
  const bool b_unspec = b->order == AV_CHANNEL_ORDER_UNSPEC;
  if (a_unspec || b_unspec) return a_unspec == b_unspec ? 0 : 1;
  if (a->order == b->order && (a->order == AV_CHANNEL_ORDER_BITMASK || a->order == AV_CHANNEL_ORDER_AMBI))
    return a->u.mask != b->u.mask;
  // Mixed orders and custom maps are compared channel by channel, so a map listing FL then FR
  // equals mask 0x3. Labels play no part.
  for (int i = 0; i < a->count; i++)
    if (speaker_layout_channel_at(a, static_cast<unsigned>(i)) !=
        speaker_layout_channel_at(b, static_cast<unsigned>(i)))
      return 1;
  return 0;
}

// Keeps the bits of mask whose channels the layout contains. A custom map is probed id by id; an
// unspecified layout has no known positions and gives 0.
uint64_t speaker_layout_mask_subset(const AVSpeakerLayout *layout, uint64_t mask) noexcept {
  switch (layout->order) {
    case AV_CHANNEL_ORDER_BITMASK:
    case AV_CHANNEL_ORDER_AMBI:
      return layout->u.mask & mask;
    case AV_CHANNEL_ORDER_CUSTOM: {
      uint64_t out = 0;
      for (int i = 0; i < 64; i++)
        if ((mask & (uint64_t{1} << i)) && speaker_layout_index_of(layout, static_cast<AVSpeaker>(i)) >= 0)
          out |= uint64_t{1} << i;
      return out;
    }
    default:
      return 0;
  }
}

// --- legacy masks ----------------------------------------------------------------

int mask_channel_count(uint64_t mask) noexcept { return std::popcount(mask); }

// Joins pieces separated by '+' or '|', so "FL+FR" gives 0x1 | 0x2 = 0x3. One unknown or empty
// piece, including one after a trailing separator, makes the whole result 0, which is therefore
// the failure value.
uint64_t mask_from_name(const char *text) noexcept {
  if (!text) return 0;
  uint64_t mask = 0;
  const char *p = text;
  for (;;) {
    const size_t n = std::strcspn(p, "+|");
    const uint64_t piece = mask_of_piece(p, n);
    if (!piece) return 0;
    mask |= piece;
    if (!p[n]) return mask;
    p += n + 1;
  }
}

// Adds the form "<n>C" to mask_from_name: a count without positions, so "6C" gives mask 0 and
// count 6, while "6c" is already resolved to a default mask above. The outputs are untouched on
// failure.
int mask_from_name_ext(const char *text, uint64_t *mask_out, int *count_out) noexcept {
  const uint64_t mask = mask_from_name(text);
  if (mask) {
    *mask_out = mask;
    *count_out = std::popcount(mask);
    return 0;
  }
  if (!text) return AVERR_INVAL;
  errno = 0;
  char *end = nullptr;
  const long count = std::strtol(text, &end, 10);
  if (end != text && errno != ERANGE && count > 0 && count < 64 && std::strcmp(end, "C") == 0) {
    *mask_out = 0;
    *count_out = static_cast<int>(count);
    return 0;
  }
  return AVERR_INVAL;
}

void mask_describe(char *buf, int size, int count, uint64_t mask) noexcept {
  // A negative size must not reach the conversion to size_t, where it would look like an enormous
  // buffer.
  BufferSink sink(buf, size > 0 ? static_cast<size_t>(size) : 0);
  describe_mask(sink, count, mask);
}

void mask_describe_bprint(AVBPrint *bp, int count, uint64_t mask) noexcept {
  BPrintSink sink(bp);
  describe_mask(sink, count, mask);
}

uint64_t mask_default(int count) noexcept {
  for (const StandardLayout &s : kStandardLayouts)
    if (s.layout.count == count) return s.layout.u.mask;
  return 0;
}

// The channel argument must be a single bit that is present in the mask. Counting the set bits
// below it gives the position: bit 0x4 in mask 0x7 has index 2.
int mask_channel_index(uint64_t mask, uint64_t channel_bit) noexcept {
  if (std::popcount(channel_bit) != 1 || !(mask & channel_bit)) return AVERR_INVAL;
  return std::popcount(mask & (channel_bit - 1));
}

const char *mask_channel_name(uint64_t channel_bit) noexcept {
  if (std::popcount(channel_bit) != 1) return nullptr;
  return table_name(std::countr_zero(channel_bit));
}

const char *mask_channel_description(uint64_t channel_bit) noexcept {
  if (std::popcount(channel_bit) != 1) return nullptr;
  const int id = std::countr_zero(channel_bit);
  // Needs only an upper bound: exactly one bit is set, so the id lies between 0 and 63. Reserved
  // ids give null through their table entry.
  return id < kNamedSpeakers ? kSpeakerTexts[id].description : nullptr;
}

// Inverse of mask_channel_index; an index that is negative or past the last set bit gives 0.
uint64_t mask_extract_channel(uint64_t mask, int index) noexcept {
  const int bit = nth_set_bit(mask, index);
  return bit >= 0 ? uint64_t{1} << bit : 0;
}

// Either output may be null if the caller does not need it. AVERR_EOF marks the end of the table,
// so a caller can count up from 0 until it appears.
int mask_standard_layout(unsigned index, uint64_t *mask_out, const char **name_out) noexcept {
  if (index >= static_cast<unsigned>(LAYOUT_STANDARD_COUNT)) return AVERR_EOF;
  if (mask_out) *mask_out = kStandardLayouts[index].layout.u.mask;
  if (name_out) *name_out = kStandardLayouts[index].name;
  return 0;
}
