// Token reading, escaping and small locale-free string helpers shared by
// every textual syntax (option strings, graph descriptions, dictionary text).
#pragma once

#include <cstddef>

struct AVBPrint;

// Escape modes.
enum EscapeMode : int {
  ESCAPE_AUTO = 0,  // same as ESCAPE_BACKSLASH
  ESCAPE_BACKSLASH = 1,
  ESCAPE_QUOTE = 2,
  ESCAPE_XML = 3,
};

// Escape flags.
constexpr int ESCAPE_WHITESPACE = 1;          // escape every whitespace character
constexpr int ESCAPE_STRICT = 2;              // escape only the special characters
constexpr int ESCAPE_XML_SINGLE_QUOTES = 4;   // ' -> &apos;
constexpr int ESCAPE_XML_DOUBLE_QUOTES = 8;   // " -> &quot;

// Space, newline, tab and carriage return.
[[nodiscard]] constexpr bool ascii_is_whitespace(char c) noexcept {
  return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}
[[nodiscard]] constexpr char ascii_to_upper(char c) noexcept {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - ('a' - 'A')) : c;
}

// Reads a token up to one of terminators (not consumed), honouring
// backslash escapes and single quotes, trimming unprotected whitespace.
// Returns a new heap string (mem_free), or null when it cannot be allocated.
[[nodiscard]] char *read_token(const char **cursor, const char *terminators) noexcept;

// Re-entrant tokenizer: text null continues from *save. Writes NUL bytes
// into the text.
[[nodiscard]] char *split_token(char *text, const char *delimiters, char **save) noexcept;

// Appends text to buf escaped by mode (an EscapeMode) and flags
// (ESCAPE_*); special_chars (may be null) are always escaped.
void bprint_escape(AVBPrint *buf, const char *text, const char *special_chars, int mode, int flags) noexcept;
// The same into a new heap string *out; returns its length or AVERR_NOMEM.
[[nodiscard]] int escape_text(char **out, const char *text, const char *special_chars, int mode,
                              int flags) noexcept;

// 1 when name is an entry of the comma-separated list (case-insensitive);
// "ALL" matches any name; an entry "-x" excludes x. The first match decides.
[[nodiscard]] int name_in_list(const char *name, const char *list) noexcept;

// Byte comparisons with 'a'..'z' mapped to upper case; no locale.
[[nodiscard]] int ascii_casecmp(const char *a, const char *b) noexcept;
[[nodiscard]] int ascii_ncasecmp(const char *a, const char *b, size_t n) noexcept;
