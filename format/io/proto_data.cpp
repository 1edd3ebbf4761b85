// "data": data URIs, data:[<media type>][;base64],<payload>; a payload
// without base64 is percent-decoded.
#include <cstring>

#include "format/io/url.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/strutil.h"

namespace {

// Serves a resource whose bytes are contained in its own URI. data_open parses the header up to
// the comma, decodes the rest into one heap buffer and records its size; data_read then hands out
// slices from pos until size is reached, and data_close frees the buffer. The two digit helpers
// return -1 for a character outside their alphabet, which makes base64 fail but leaves a percent
// sequence as plain text.
struct DataProtoState {
  uint8_t *data;
  int32_t size;
  int32_t pos;
};

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes text (padding optional) into out; the decoded size or -1.
int64_t base64_decode(uint8_t *out, const char *text, size_t len) {
  // Old bits may shift off the top of acc, since just the low bits not yet written matter. "TWE="
  // gives 19, 22 and 4: two symbols make 12 bits and yield 77 ('M') with 4 left, the third makes
  // 10 and yields 97 ('a') with 2 left, so n is 2.
  uint32_t acc = 0;
  int bits = 0;
  int64_t n = 0;
  size_t i = 0;
  for (; i < len && text[i] != '='; i++) {
    int v = base64_value(text[i]);
    if (v < 0) return -1;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[n++] = static_cast<uint8_t>(acc >> bits);
    }
  }
  // Only padding may follow, and a single leftover symbol is no byte.
  for (; i < len; i++)
    if (text[i] != '=') return -1;
  // A last group of 4, 3 or 2 symbols leaves 0, 2 or 4 bits; a lone symbol leaves 6.
  if (bits >= 6) return -1;
  return n;
}

int data_open(URLContext *h, const char *url, int32_t) {
  auto *dc = static_cast<DataProtoState *>(h->priv);
  if (!std::strncmp(url, "data:", 5)) url += 5;
  const char *payload = std::strchr(url, ',');
  if (!payload) {
    log_message(h, LOG_ERROR, "No ',' delimiter in URI\n");
    return AVERR_INVAL;
  }
  bool base64 = false;
  for (const char *opt = url; opt < payload;) {
    const char *next = static_cast<const char *>(std::memchr(opt, ';', static_cast<size_t>(payload - opt)));
    if (!next) next = payload;
    const int len = static_cast<int>(next - opt);
    // The first section is taken as the media type, so "data:base64,..." is rejected for its
    // missing slash, while "data:;base64,..." has an empty type and passes.
    if (opt == url) {
      if (len && !std::memchr(opt, '/', static_cast<size_t>(len))) {
        log_message(h, LOG_ERROR, "Invalid content-type '%.*s'\n", len, opt);
        return AVERR_INVAL;
      }
      if (len) log_message(h, LOG_VERBOSE, "Content-type: %.*s\n", len, opt);
    } else if (len == 6 && !ascii_ncasecmp(opt, "base64", 6)) {
      base64 = true;
    } else {
      log_message(h, LOG_VERBOSE, "Ignoring option '%.*s'\n", len, opt);
    }
    opt = next + 1;
  }
  payload++;
  const size_t in_size = std::strlen(payload);
  if (in_size > INT32_MAX) return AVERR_INVAL;
  // Neither decoder writes more bytes than it reads, so in_size is enough; the extra byte keeps
  // the request above zero for an empty payload.
  dc->data = static_cast<uint8_t *>(mem_alloc(in_size + 1));
  if (!dc->data) return AVERR_NOMEM;
  int64_t n = 0;
  if (base64) {
    n = base64_decode(dc->data, payload, in_size);
    if (n < 0) {
      // A failed open leaves the context unconnected, and urlctx_close then skips data_close, so
      // the buffer must be released here.
      mem_free(dc->data);
      dc->data = nullptr;
      log_message(h, LOG_ERROR, "Invalid base64 in URI\n");
      return AVERR_INVALIDDATA;
    }
  } else {
    for (size_t i = 0; i < in_size; i++) {
      int hi, lo;
      // "%41" becomes the single byte 0x41; a '%' without two hex digits after it, as in "100%",
      // is copied unchanged.
      if (payload[i] == '%' && i + 2 < in_size && (hi = hex_value(payload[i + 1])) >= 0 &&
          (lo = hex_value(payload[i + 2])) >= 0) {
        dc->data[n++] = static_cast<uint8_t>(hi << 4 | lo);
        i += 2;
      } else {
        dc->data[n++] = static_cast<uint8_t>(payload[i]);
      }
    }
  }
  dc->size = static_cast<int32_t>(n);
  dc->pos = 0;
  h->streamed = 1;
  return 0;
}

int data_read(URLContext *h, uint8_t *buf, int32_t size) {
  auto *dc = static_cast<DataProtoState *>(h->priv);
  if (dc->pos >= dc->size) return AVERR_EOF;
  int32_t n = dc->size - dc->pos < size ? dc->size - dc->pos : size;
  std::memcpy(buf, dc->data + dc->pos, static_cast<size_t>(n));
  dc->pos += n;
  return n;
}

int data_close(URLContext *h) {
  auto *dc = static_cast<DataProtoState *>(h->priv);
  mem_free(dc->data);
  dc->data = nullptr;
  return 0;
}

}  // namespace

extern const AVProtocolDef protocol_data = {
    .name = "data",
    .op_open = data_open,
    .op_read = data_read,
    .op_close = data_close,
    .priv_size = sizeof(DataProtoState),
};
