// DVB service-information text: a leading byte picks the character table,
// the C library's iconv turns the rest into UTF-8. Text that cannot be
// converted is kept as its raw bytes.
#include <iconv.h>

#include <cstdio>
#include <cstring>

#include "format/mpegts/ts_internal.h"
#include "util/mem.h"

namespace {

// By first byte 0x00-0x1F; empty names cannot be opened, so the bytes stay.
const char *const kDvbCharsets[32] = {
    "ISO6937",    "ISO-8859-5", "ISO-8859-6",  "ISO-8859-7",  "ISO-8859-8",  "ISO-8859-9", "ISO-8859-10", "ISO-8859-11",
    "",           "ISO-8859-13", "ISO-8859-14", "ISO-8859-15", "",            "",           "",            "",
    "",           "UCS-2BE",    "KSC_5601",    "GB2312",      "UCS-2BE",     "UTF-8",      "",            "",
    "",           "",           "",            "",            "",            "",           "",            "",
};

// Converts in (len bytes) into out (room bytes, NUL-terminated); false
// when the conversion cannot be opened or fails.
bool convert(const char *charset, const uint8_t *in, size_t len, char *out, size_t room) noexcept {
  if (!*charset) return false;
  iconv_t cd = iconv_open("UTF-8", charset);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  char *src = const_cast<char *>(reinterpret_cast<const char *>(in));
  char *dst = out;
  size_t in_left = len, out_left = room - 1;
  const bool ok = iconv(cd, &src, &in_left, &dst, &out_left) != static_cast<size_t>(-1) &&
                  iconv(cd, nullptr, nullptr, &dst, &out_left) != static_cast<size_t>(-1);
  iconv_close(cd);
  if (!ok) return false;
  *dst = '\0';
  return true;
}

}  // namespace

char *ts_get_dvb_string(AVFormatContext *, const uint8_t **p, const uint8_t *end) noexcept {
  const uint8_t *q = *p;
  if (end - q < 1) return nullptr;
  const int32_t len = q[0];
  q++;
  if (len > end - q) return nullptr;
  const uint8_t *text = q;
  int32_t text_len = len;
  char charset[16] = "ISO6937";
  if (len >= 3 && text[0] == 0x10 && text[1] == 0 && text[2] > 0 && text[2] < 16 && text[2] != 12) {
    std::snprintf(charset, sizeof(charset), "ISO-8859-%d", text[2]);
    text += 3;
    text_len -= 3;
  } else if (len >= 1 && text[0] < 0x20) {
    std::snprintf(charset, sizeof(charset), "%s", kDvbCharsets[text[0]]);
    text++;
    text_len--;
  }
  // Six UTF-8 bytes per input byte cover every table.
  const size_t room = static_cast<size_t>(text_len) * 6 + 1;
  auto *out = static_cast<char *>(mem_alloc(room));
  if (!out) return nullptr;
  if (!convert(charset, text, static_cast<size_t>(text_len), out, room)) {
    std::memcpy(out, text, static_cast<size_t>(text_len));
    out[text_len] = '\0';
  }
  *p = q + len;
  return out;
}
