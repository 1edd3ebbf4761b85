// Hides the password of "scheme://user:password@host" URLs in text that is
// logged or written to the report.
#pragma once

#include <cstddef>

#include "util/bprint.h"

// Appends text to buf with every URL password replaced by "***".
void url_mask_append(AVBPrint *buf, const char *text) noexcept;
// True when text holds a password to mask.
bool url_has_secret(const char *text) noexcept;

// A masked copy for one log call: MaskedText m(url); log(..., m.c_str()).
class MaskedText {
 public:
  explicit MaskedText(const char *text) noexcept;
  ~MaskedText();
  MaskedText(const MaskedText &) = delete;
  MaskedText &operator=(const MaskedText &) = delete;
  const char *c_str() const noexcept { return text_; }

 private:
  const char *text_;
  AVBPrint buf_;
};
