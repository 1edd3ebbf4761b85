/*
 * Reads and writes the escaped text used by option-like syntaxes, and compares names without
 * regard to locale. Token reading removes the backslashes and single quotes that the backslash and
 * quote escape modes add, so the two sides must agree on what needs protection. The heap-string
 * form of escaping wraps the buffer form. Positions live in the caller's cursor or save pointer,
 * so nothing is shared between calls.
 */
#include "util/strutil.h"

#include <climits>
#include <cstring>

#include "util/bprint.h"
#include "util/error.h"
#include "util/mem.h"

namespace {

// The test of c matters: strchr also finds the terminating NUL, so '\0' would otherwise count as a
// member.
bool is_one_of(char c, const char *set) noexcept { return c && set && strchr(set, c); }

}  // namespace

char *read_token(const char **cursor, const char *terminators) noexcept {
  const char *p = *cursor;
  // Each output character consumes at least one input character, so the remaining input length is
  // enough.
  char *out = static_cast<char *>(mem_alloc(strlen(p) + 1));
  if (!out) return nullptr;
  while (ascii_is_whitespace(*p)) ++p;

  size_t n = 0;
  size_t protected_end = 0;  // quoted or escaped text ends here: never trimmed
  while (*p && !is_one_of(*p, terminators)) {
    const char c = *p++;
    // A backslash at the very end has nothing to protect and is kept as an ordinary character.
    if (c == '\\' && *p) {
      out[n++] = *p++;
      // Marks what trimming must keep: 'a ' b followed by two spaces yields "a  b", losing only
      // the unquoted spaces at the end.
      protected_end = n;
    } else if (c == '\'') {
      while (*p && *p != '\'') out[n++] = *p++;
      // An unclosed quote runs to the end of the text, where there is no quote to skip. Within
      // quotes a backslash is plain text.
      if (*p) ++p;
      protected_end = n;
    } else {
      out[n++] = c;
    }
  }
  while (n > protected_end && ascii_is_whitespace(out[n - 1])) --n;
  out[n] = '\0';
  *cursor = p;
  return out;
}

char *split_token(char *text, const char *delimiters, char **save) noexcept {
  if (!text) text = *save;
  if (!text) return nullptr;
  // Skips runs of delimiters, so "a,,b" yields a and b with no empty token between them.
  text += strspn(text, delimiters);
  if (!*text) {
    *save = nullptr;
    return nullptr;
  }
  char *end = text + strcspn(text, delimiters);
  if (*end) {
    *end = '\0';
    *save = end + 1;
  } else {
    *save = nullptr;
  }
  return text;
}

void bprint_escape(AVBPrint *buf, const char *text, const char *special_chars, int mode, int flags) noexcept {
  switch (mode) {
    case ESCAPE_QUOTE:
      bprint_chars(buf, '\'', 1);
      for (const char *p = text; *p; ++p) {
        // A quote cannot be escaped inside single quotes, so the string is closed, an escaped
        // quote added, and the string reopened: it's becomes 'it'\''s'.
        if (*p == '\'')
          bprint_append_data(buf, "'\\''", 4);
        else
          bprint_chars(buf, *p, 1);
      }
      bprint_chars(buf, '\'', 1);
      return;
    case ESCAPE_XML:
      for (const char *p = text; *p; ++p) {
        switch (*p) {
          case '&': bprint_append_data(buf, "&amp;", 5); break;
          case '<': bprint_append_data(buf, "&lt;", 4); break;
          case '>': bprint_append_data(buf, "&gt;", 4); break;
          case '\'':
            if (flags & ESCAPE_XML_SINGLE_QUOTES)
              bprint_append_data(buf, "&apos;", 6);
            else
              bprint_chars(buf, *p, 1);
            break;
          case '"':
            if (flags & ESCAPE_XML_DOUBLE_QUOTES)
              bprint_append_data(buf, "&quot;", 6);
            else
              bprint_chars(buf, *p, 1);
            break;
          default: bprint_chars(buf, *p, 1); break;
        }
      }
      return;
    // Handles both backslash modes and any unknown mode.
    default:
      for (const char *p = text; *p; ++p) {
        // Whitespace at either end is escaped even without ESCAPE_WHITESPACE, because read_token
        // would trim it; inner spaces can stay bare.
        const bool first_or_last = p == text || !p[1];
        const bool ws = ascii_is_whitespace(*p);
        bool escape = is_one_of(*p, special_chars);
        if (!escape && !(flags & ESCAPE_STRICT))
          escape = *p == '\'' || *p == '\\' || (ws && ((flags & ESCAPE_WHITESPACE) || first_or_last));
        if (escape) bprint_chars(buf, '\\', 1);
        bprint_chars(buf, *p, 1);
      }
      return;
  }
}

int escape_text(char **out, const char *text, const char *special_chars, int mode, int flags) noexcept {
  AVBPrint buf;
  bprint_init(&buf, 1, INT_MAX);
  bprint_escape(&buf, text, special_chars, mode, flags);
  if (!bprint_is_complete(&buf)) {
    (void)bprint_finalize(&buf, nullptr);
    *out = nullptr;
    return AVERR_NOMEM;
  }
  // Read before finalising, after which buf is no longer used.
  const uint32_t length = buf.length;
  if (bprint_finalize(&buf, out) < 0) return AVERR_NOMEM;
  return static_cast<int>(length);
}

// Order decides: for x, "-x,ALL" gives 0 but "ALL,-x" gives 1. The word ALL itself must be upper
// case. An empty name matches an empty entry.
int name_in_list(const char *name, const char *list) noexcept {
  if (!name || !list) return 0;
  const size_t name_len = strlen(name);
  const char *p = list;
  for (;;) {
    const char *end = strchr(p, ',');
    if (!end) end = p + strlen(p);
    const bool negated = *p == '-';
    const char *entry = negated ? p + 1 : p;
    const size_t len = entry <= end ? static_cast<size_t>(end - entry) : 0;
    // The whole entry must equal the whole name; a comma inside the name
    // never makes it run into the next entry.
    const bool match = (len == name_len && ascii_ncasecmp(entry, name, len) == 0) ||
                       (len == 3 && memcmp(entry, "ALL", 3) == 0);
    if (match) return negated ? 0 : 1;
    if (!*end) return 0;
    p = end + 1;
  }
}

int ascii_casecmp(const char *a, const char *b) noexcept {
  for (;; ++a, ++b) {
    // Compared as unsigned, so bytes from 0x80 up sort after ASCII whether or not char is signed.
    const unsigned char ca = static_cast<unsigned char>(ascii_to_upper(*a));
    const unsigned char cb = static_cast<unsigned char>(ascii_to_upper(*b));
    if (ca != cb || !ca) return ca - cb;
  }
}

// Stops after n bytes or at a shared NUL, whichever comes first; n of 0 compares equal.
// name_in_list needs the bound because its entries end at a comma.
int ascii_ncasecmp(const char *a, const char *b, size_t n) noexcept {
  for (; n; --n, ++a, ++b) {
    const unsigned char ca = static_cast<unsigned char>(ascii_to_upper(*a));
    const unsigned char cb = static_cast<unsigned char>(ascii_to_upper(*b));
    if (ca != cb || !ca) return ca - cb;
  }
  return 0;
}
