// Colour parsing: names, hexadecimal forms, "random", optional "@alpha".
#include <cstdlib>
#include <cstring>
#include <memory>

#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/parse.h"
#include "util/random_seed.h"
#include "util/strutil.h"

namespace {

// Turns a colour text into R, G, B and A bytes and lists the known names. parse_color strips a "#"
// or "0x" prefix, copies the rest, splits it at '@' and tries the random words, hex digits and the
// name table in that order. The alpha part is applied last, so it overrides what the colour part
// set. find_color searches the same constant table that known_color_name exposes by index.
struct NamedColor {
  const char *name;
  uint8_t rgb[3];
};

// Sorted by ASCII case-insensitive order: searched by bisection.
constexpr NamedColor COLOR_TABLE[] = {
    {"AliceBlue", {0xF0, 0xF8, 0xFF}},
    {"AntiqueWhite", {0xFA, 0xEB, 0xD7}},
    {"Aqua", {0x00, 0xFF, 0xFF}},
    {"Aquamarine", {0x7F, 0xFF, 0xD4}},
    {"Azure", {0xF0, 0xFF, 0xFF}},
    {"Beige", {0xF5, 0xF5, 0xDC}},
    {"Bisque", {0xFF, 0xE4, 0xC4}},
    {"Black", {0x00, 0x00, 0x00}},
    {"BlanchedAlmond", {0xFF, 0xEB, 0xCD}},
    {"Blue", {0x00, 0x00, 0xFF}},
    {"BlueViolet", {0x8A, 0x2B, 0xE2}},
    {"Brown", {0xA5, 0x2A, 0x2A}},
    {"BurlyWood", {0xDE, 0xB8, 0x87}},
    {"CadetBlue", {0x5F, 0x9E, 0xA0}},
    {"Chartreuse", {0x7F, 0xFF, 0x00}},
    {"Chocolate", {0xD2, 0x69, 0x1E}},
    {"Coral", {0xFF, 0x7F, 0x50}},
    {"CornflowerBlue", {0x64, 0x95, 0xED}},
    {"Cornsilk", {0xFF, 0xF8, 0xDC}},
    {"Crimson", {0xDC, 0x14, 0x3C}},
    {"Cyan", {0x00, 0xFF, 0xFF}},
    {"DarkBlue", {0x00, 0x00, 0x8B}},
    {"DarkCyan", {0x00, 0x8B, 0x8B}},
    {"DarkGoldenRod", {0xB8, 0x86, 0x0B}},
    {"DarkGray", {0xA9, 0xA9, 0xA9}},
    {"DarkGreen", {0x00, 0x64, 0x00}},
    {"DarkKhaki", {0xBD, 0xB7, 0x6B}},
    {"DarkMagenta", {0x8B, 0x00, 0x8B}},
    {"DarkOliveGreen", {0x55, 0x6B, 0x2F}},
    {"Darkorange", {0xFF, 0x8C, 0x00}},
    {"DarkOrchid", {0x99, 0x32, 0xCC}},
    {"DarkRed", {0x8B, 0x00, 0x00}},
    {"DarkSalmon", {0xE9, 0x96, 0x7A}},
    {"DarkSeaGreen", {0x8F, 0xBC, 0x8F}},
    {"DarkSlateBlue", {0x48, 0x3D, 0x8B}},
    {"DarkSlateGray", {0x2F, 0x4F, 0x4F}},
    {"DarkTurquoise", {0x00, 0xCE, 0xD1}},
    {"DarkViolet", {0x94, 0x00, 0xD3}},
    {"DeepPink", {0xFF, 0x14, 0x93}},
    {"DeepSkyBlue", {0x00, 0xBF, 0xFF}},
    {"DimGray", {0x69, 0x69, 0x69}},
    {"DodgerBlue", {0x1E, 0x90, 0xFF}},
    {"FireBrick", {0xB2, 0x22, 0x22}},
    {"FloralWhite", {0xFF, 0xFA, 0xF0}},
    {"ForestGreen", {0x22, 0x8B, 0x22}},
    {"Fuchsia", {0xFF, 0x00, 0xFF}},
    {"Gainsboro", {0xDC, 0xDC, 0xDC}},
    {"GhostWhite", {0xF8, 0xF8, 0xFF}},
    {"Gold", {0xFF, 0xD7, 0x00}},
    {"GoldenRod", {0xDA, 0xA5, 0x20}},
    {"Gray", {0x80, 0x80, 0x80}},
    {"Green", {0x00, 0x80, 0x00}},
    {"GreenYellow", {0xAD, 0xFF, 0x2F}},
    {"HoneyDew", {0xF0, 0xFF, 0xF0}},
    {"HotPink", {0xFF, 0x69, 0xB4}},
    {"IndianRed", {0xCD, 0x5C, 0x5C}},
    {"Indigo", {0x4B, 0x00, 0x82}},
    {"Ivory", {0xFF, 0xFF, 0xF0}},
    {"Khaki", {0xF0, 0xE6, 0x8C}},
    {"Lavender", {0xE6, 0xE6, 0xFA}},
    {"LavenderBlush", {0xFF, 0xF0, 0xF5}},
    {"LawnGreen", {0x7C, 0xFC, 0x00}},
    {"LemonChiffon", {0xFF, 0xFA, 0xCD}},
    {"LightBlue", {0xAD, 0xD8, 0xE6}},
    {"LightCoral", {0xF0, 0x80, 0x80}},
    {"LightCyan", {0xE0, 0xFF, 0xFF}},
    {"LightGoldenRodYellow", {0xFA, 0xFA, 0xD2}},
    {"LightGreen", {0x90, 0xEE, 0x90}},
    {"LightGrey", {0xD3, 0xD3, 0xD3}},
    {"LightPink", {0xFF, 0xB6, 0xC1}},
    {"LightSalmon", {0xFF, 0xA0, 0x7A}},
    {"LightSeaGreen", {0x20, 0xB2, 0xAA}},
    {"LightSkyBlue", {0x87, 0xCE, 0xFA}},
    {"LightSlateGray", {0x77, 0x88, 0x99}},
    {"LightSteelBlue", {0xB0, 0xC4, 0xDE}},
    {"LightYellow", {0xFF, 0xFF, 0xE0}},
    {"Lime", {0x00, 0xFF, 0x00}},
    {"LimeGreen", {0x32, 0xCD, 0x32}},
    {"Linen", {0xFA, 0xF0, 0xE6}},
    {"Magenta", {0xFF, 0x00, 0xFF}},
    {"Maroon", {0x80, 0x00, 0x00}},
    {"MediumAquaMarine", {0x66, 0xCD, 0xAA}},
    {"MediumBlue", {0x00, 0x00, 0xCD}},
    {"MediumOrchid", {0xBA, 0x55, 0xD3}},
    {"MediumPurple", {0x93, 0x70, 0xD8}},
    {"MediumSeaGreen", {0x3C, 0xB3, 0x71}},
    {"MediumSlateBlue", {0x7B, 0x68, 0xEE}},
    {"MediumSpringGreen", {0x00, 0xFA, 0x9A}},
    {"MediumTurquoise", {0x48, 0xD1, 0xCC}},
    {"MediumVioletRed", {0xC7, 0x15, 0x85}},
    {"MidnightBlue", {0x19, 0x19, 0x70}},
    {"MintCream", {0xF5, 0xFF, 0xFA}},
    {"MistyRose", {0xFF, 0xE4, 0xE1}},
    {"Moccasin", {0xFF, 0xE4, 0xB5}},
    {"NavajoWhite", {0xFF, 0xDE, 0xAD}},
    {"Navy", {0x00, 0x00, 0x80}},
    {"OldLace", {0xFD, 0xF5, 0xE6}},
    {"Olive", {0x80, 0x80, 0x00}},
    {"OliveDrab", {0x6B, 0x8E, 0x23}},
    {"Orange", {0xFF, 0xA5, 0x00}},
    {"OrangeRed", {0xFF, 0x45, 0x00}},
    {"Orchid", {0xDA, 0x70, 0xD6}},
    {"PaleGoldenRod", {0xEE, 0xE8, 0xAA}},
    {"PaleGreen", {0x98, 0xFB, 0x98}},
    {"PaleTurquoise", {0xAF, 0xEE, 0xEE}},
    {"PaleVioletRed", {0xD8, 0x70, 0x93}},
    {"PapayaWhip", {0xFF, 0xEF, 0xD5}},
    {"PeachPuff", {0xFF, 0xDA, 0xB9}},
    {"Peru", {0xCD, 0x85, 0x3F}},
    {"Pink", {0xFF, 0xC0, 0xCB}},
    {"Plum", {0xDD, 0xA0, 0xDD}},
    {"PowderBlue", {0xB0, 0xE0, 0xE6}},
    {"Purple", {0x80, 0x00, 0x80}},
    {"Red", {0xFF, 0x00, 0x00}},
    {"RosyBrown", {0xBC, 0x8F, 0x8F}},
    {"RoyalBlue", {0x41, 0x69, 0xE1}},
    {"SaddleBrown", {0x8B, 0x45, 0x13}},
    {"Salmon", {0xFA, 0x80, 0x72}},
    {"SandyBrown", {0xF4, 0xA4, 0x60}},
    {"SeaGreen", {0x2E, 0x8B, 0x57}},
    {"SeaShell", {0xFF, 0xF5, 0xEE}},
    {"Sienna", {0xA0, 0x52, 0x2D}},
    {"Silver", {0xC0, 0xC0, 0xC0}},
    {"SkyBlue", {0x87, 0xCE, 0xEB}},
    {"SlateBlue", {0x6A, 0x5A, 0xCD}},
    {"SlateGray", {0x70, 0x80, 0x90}},
    {"Snow", {0xFF, 0xFA, 0xFA}},
    {"SpringGreen", {0x00, 0xFF, 0x7F}},
    {"SteelBlue", {0x46, 0x82, 0xB4}},
    {"Tan", {0xD2, 0xB4, 0x8C}},
    {"Teal", {0x00, 0x80, 0x80}},
    {"Thistle", {0xD8, 0xBF, 0xD8}},
    {"Tomato", {0xFF, 0x63, 0x47}},
    {"Turquoise", {0x40, 0xE0, 0xD0}},
    {"Violet", {0xEE, 0x82, 0xEE}},
    {"Wheat", {0xF5, 0xDE, 0xB3}},
    {"White", {0xFF, 0xFF, 0xFF}},
    {"WhiteSmoke", {0xF5, 0xF5, 0xF5}},
    {"Yellow", {0xFF, 0xFF, 0x00}},
    {"YellowGreen", {0x9A, 0xCD, 0x32}},
};
// Both lookups index the table up to KNOWN_COLOR_COUNT - 1, so adding or removing a name must
// change the constant in the header too.
static_assert(sizeof(COLOR_TABLE) / sizeof(COLOR_TABLE[0]) == KNOWN_COLOR_COUNT);

// Returns a pointer into the constant table, or null for an unknown name. Each step drops the half
// that cannot hold the name, so an entry out of order could be missed; 140 entries take at most 8
// comparisons.
const NamedColor *find_color(const char *name) noexcept {
  int lo = 0, hi = KNOWN_COLOR_COUNT - 1;
  while (lo <= hi) {
    const int mid = lo + (hi - lo) / 2;
    const int cmp = ascii_casecmp(name, COLOR_TABLE[mid].name);
    if (cmp == 0) return &COLOR_TABLE[mid];
    if (cmp < 0)
      hi = mid - 1;
    else
      lo = mid + 1;
  }
  return nullptr;
}

// The terminating NUL gives -1 like any other non-digit, which stops the alpha loop in parse_color
// at the end of the text.
int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True for an empty string, so parse_color has to check the length as well.
bool all_hex_digits(const char *s) noexcept {
  for (; *s; ++s)
    if (hex_digit(*s) < 0) return false;
  return true;
}

}  // namespace

// Counting index up from 0 until null lists the colours in table order. *rgb points into the
// constant table, so it must not be freed, and it is left alone when null is returned.
const char *known_color_name(int index, const uint8_t **rgb) noexcept {
  if (index < 0 || index >= KNOWN_COLOR_COUNT) return nullptr;
  if (rgb) *rgb = COLOR_TABLE[index].rgb;
  return COLOR_TABLE[index].name;
}

int parse_color(uint8_t rgba[4], const char *text, int length, void *log_ctx) noexcept {
  if (!text) return AVERR_INVAL;
  // strnlen stops at length, so a text with an explicit length need not end in a NUL.
  size_t total = length < 0 ? strlen(text) : strnlen(text, static_cast<size_t>(length));
  size_t skip = 0;
  // total is tested first so that no character past the given length is read. The 'x' must be
  // lower case.
  if (total >= 1 && text[0] == '#')
    skip = 1;
  else if (total >= 2 && text[0] == '0' && text[1] == 'x')
    skip = 2;
  // Remembered because the copy no longer shows the prefix: "#red" has to fail as hex instead of
  // being looked up as a name.
  const bool hex_prefix = skip > 0;

  // A copy of the whole remainder, however long: cutting it short could
  // turn a malformed text into a valid one.
  std::unique_ptr<char, MemDeleter> copy(mem_strndup(text + skip, total - skip));
  if (!copy) return AVERR_NOMEM;
  char *color = copy.get();
  // color and alpha_text both point into the copy, which must outlive them. A second '@' stays in
  // the alpha text and fails the tail check below.
  char *alpha_text = strchr(color, '@');
  if (alpha_text) *alpha_text++ = '\0';

  // Opaque unless eight hex digits, a random colour or "@alpha" replaces it.
  rgba[3] = 255;
  if (ascii_casecmp(color, "random") == 0 || ascii_casecmp(color, "bikeshed") == 0) {
    // One 32-bit seed supplies all four bytes, so the alpha is random too unless "@alpha" is
    // given.
    const uint32_t seed = random_seed32();
    rgba[0] = static_cast<uint8_t>(seed >> 24);
    rgba[1] = static_cast<uint8_t>(seed >> 16);
    rgba[2] = static_cast<uint8_t>(seed >> 8);
    rgba[3] = static_cast<uint8_t>(seed);
  } else if (hex_prefix || all_hex_digits(color)) {
    const size_t digits = strlen(color);
    // A prefix bypasses the digit test in the condition above, so it is made again here. At most
    // eight digits also means that value fits in 32 bits.
    if ((digits != 6 && digits != 8) || !all_hex_digits(color)) {
      log_message(log_ctx, LOG_ERROR, "Invalid 0xRRGGBB[AA] color string: '%s'\n", color);
      return AVERR_INVAL;
    }
    uint32_t value = 0;
    for (size_t i = 0; i < digits; ++i) value = value << 4 | static_cast<uint32_t>(hex_digit(color[i]));
    // The lowest byte of eight digits is the alpha: "FF800040" gives alpha 0x40, and the shift
    // leaves 0xFF8000, that is R 255, G 128, B 0.
    if (digits == 8) {
      rgba[3] = static_cast<uint8_t>(value);
      value >>= 8;
    }
    rgba[0] = static_cast<uint8_t>(value >> 16);
    rgba[1] = static_cast<uint8_t>(value >> 8);
    rgba[2] = static_cast<uint8_t>(value);
  } else {
    const NamedColor *entry = find_color(color);
    if (!entry) {
      log_message(log_ctx, LOG_ERROR, "Cannot find color '%s'\n", color);
      return AVERR_INVAL;
    }
    memcpy(rgba, entry->rgb, 3);
  }

  if (alpha_text) {
    // -1 marks a value out of range; tail still equal to alpha_text means that no number was read.
    // The check after both branches rejects either.
    double alpha = -1;
    const char *tail = alpha_text;
    if (alpha_text[0] == '0' && alpha_text[1] == 'x') {
      // Plain hex digits only: no sign, spaces or second "0x".
      const char *p = alpha_text + 2;
      uint32_t v = 0;
      // Once above 255, v is held so that many digits cannot wrap back into range: "0x100000001"
      // stays at 256 and is refused, while p still passes all the digits.
      for (; hex_digit(*p) >= 0; ++p) v = v > 255 ? v : v << 4 | static_cast<uint32_t>(hex_digit(*p));
      if (p != alpha_text + 2) {
        tail = p;
        alpha = v > 255 ? -1 : static_cast<double>(v);
      }
    } else {
      char *end = nullptr;
      const double v = strtod(alpha_text, &end);
      if (end != alpha_text) {
        tail = end;
        // The decimal form is a fraction of full opacity. NaN fails both comparisons and becomes
        // -1.
        alpha = (v >= 0.0 && v <= 1.0) ? v * 255.0 : -1;
      }
    }
    // *tail refuses leftovers after the number, as in "0.5x".
    if (tail == alpha_text || *tail || !(alpha >= 0.0 && alpha <= 255.0)) {
      // The precision bounds the output to the measured length, as text may have no NUL there.
      log_message(log_ctx, LOG_ERROR, "Invalid alpha value specifier '%s' in '%.*s'\n", alpha_text,
                  static_cast<int>(total), text);
      return AVERR_INVAL;
    }
    // The cast truncates: "0.5" gives 127.5 and is stored as 127, while "0x80" is stored as 128.
    rgba[3] = static_cast<uint8_t>(alpha);
  }
  return 0;
}
