#include "util/url_mask.h"

#include <cstring>

namespace {

// Characters that end the authority part of a URL inside longer text.
bool ends_authority(char c) {
  return c == '\0' || c == '/' || c == '?' || c == '#' || c == ' ' || c == '\t' || c == '\n' || c == '\r' ||
         c == '\'' || c == '"';
}

// For the URL whose "://" is at scheme_end, finds the password: [*pw, *at).
bool find_password(const char *scheme_end, const char **pw, const char **at) {
  const char *auth = scheme_end + 3;
  const char *end = auth;
  while (!ends_authority(*end)) end++;
  const char *last_at = nullptr;
  for (const char *p = auth; p < end; p++)
    if (*p == '@') last_at = p;
  if (!last_at) return false;
  const char *colon = static_cast<const char *>(std::memchr(auth, ':', static_cast<size_t>(last_at - auth)));
  if (!colon || colon + 1 == last_at) return false;
  *pw = colon + 1;
  *at = last_at;
  return true;
}

}  // namespace

bool url_has_secret(const char *text) noexcept {
  if (!text) return false;
  for (const char *p = std::strstr(text, "://"); p; p = std::strstr(p + 3, "://")) {
    const char *pw, *at;
    if (find_password(p, &pw, &at)) return true;
  }
  return false;
}

void url_mask_append(AVBPrint *buf, const char *text) noexcept {
  if (!text) return;
  const char *copied = text;
  for (const char *p = std::strstr(text, "://"); p;) {
    const char *pw, *at;
    if (find_password(p, &pw, &at)) {
      bprint_append_data(buf, copied, static_cast<uint32_t>(pw - copied));
      bprint_append_data(buf, "***", 3);
      copied = at;
      p = std::strstr(at, "://");
    } else {
      p = std::strstr(p + 3, "://");
    }
  }
  bprint_append_data(buf, copied, static_cast<uint32_t>(std::strlen(copied)));
}

MaskedText::MaskedText(const char *text) noexcept : text_(text) {
  bprint_init(&buf_, 0, BPRINT_SIZE_UNLIMITED);
  if (!url_has_secret(text)) return;
  url_mask_append(&buf_, text);
  // Even a truncated copy holds no secret: passwords are replaced in place.
  text_ = buf_.text;
}

MaskedText::~MaskedText() { (void)bprint_finalize(&buf_, nullptr); }
