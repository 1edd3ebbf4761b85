// "concat" (concat:a|b|c) and "concatf" (concatf:list, one URL per line):
// several resources read, and sought, as one. Every part must know its size.
#include <cstring>

#include "format/io/ioctx.h"
#include "format/io/url.h"
#include "util/bprint.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/strutil.h"

namespace {

// Parts are opened in order at open time and kept open in one array, with current naming the one
// being read. concat_read moves to the next part when one ends; concat_seek turns a position in
// the whole into a part and an offset, using the recorded sizes. Both open functions feed add_part
// and end in finish_open, which guarantees at least one part on success, so reads and seeks can
// index the array.
struct ConcatPart {
  URLContext *uc;
  int64_t size;
};

struct ConcatState {
  ConcatPart *parts;
  int32_t count;
  int32_t current;
  int64_t total_size;
};

ConcatState *state_of(URLContext *h) { return static_cast<ConcatState *>(h->priv); }

int concat_close(URLContext *h) {
  ConcatState *c = state_of(h);
  int err = 0;
  for (int32_t i = 0; i < c->count; i++) {
    // A failed close does not stop the loop; the last failure is what gets returned.
    int ret = urlctx_closep(&c->parts[i].uc);
    if (ret < 0) err = ret;
  }
  mem_free(c->parts);
  c->parts = nullptr;
  c->count = 0;
  return err;
}

int add_part(URLContext *h, const char *url, int32_t flags) {
  ConcatState *c = state_of(h);
  URLContext *uc = nullptr;
  int err = urlctx_open(&uc, url, flags, &h->interrupt, nullptr, h->protocol_whitelist, h->protocol_blacklist, h);
  if (err < 0) return err;
  const int64_t size = urlctx_size(uc);
  if (size < 0) {
    log_message(h, LOG_ERROR, "Cannot determine the size of %s\n", url);
    // uc belongs to this function until it is in the array; from then on concat_close closes it.
    urlctx_close(uc);
    return AVERR_NOSYS;
  }
  auto *grown = static_cast<ConcatPart *>(mem_realloc_array(c->parts, static_cast<size_t>(c->count) + 1, sizeof(ConcatPart)));
  if (!grown) {
    urlctx_close(uc);
    return AVERR_NOMEM;
  }
  c->parts = grown;
  c->parts[c->count++] = {uc, size};
  c->total_size += size;
  // One streamed part makes the whole streamed.
  h->streamed |= uc->streamed;
  return 0;
}

int finish_open(URLContext *h, int err) {
  if (err >= 0 && !state_of(h)->count) {
    log_message(h, LOG_ERROR, "No URL to concatenate\n");
    err = AVERR_INVAL;
  }
  if (err < 0) concat_close(h);
  return err;
}

int concat_open(URLContext *h, const char *url, int32_t flags) {
  if (!std::strncmp(url, "concat:", 7)) url += 7;
  int err = 0;
  while (*url && err >= 0) {
    const size_t len = std::strcspn(url, "|");
    if (len) {
      char *part = mem_strndup(url, len);
      if (!part) {
        err = AVERR_NOMEM;
        break;
      }
      err = add_part(h, part, flags);
      mem_free(part);
    }
    url += len;
    // A run of separators is skipped as one, so "a||b" yields two parts.
    url += std::strspn(url, "|");
  }
  return finish_open(h, err);
}

int concatf_open(URLContext *h, const char *url, int32_t flags) {
  if (!std::strncmp(url, "concatf:", 8)) url += 8;
  if (!*url) return AVERR_NOENT;
  AVIOContext *in = nullptr;
  int err = ioctx_open(&in, url, IO_READ, &h->interrupt, nullptr, h->protocol_whitelist, h->protocol_blacklist);
  if (err < 0) return err;
  AVBPrint list;
  bprint_init(&list, 0, BPRINT_SIZE_UNLIMITED);
  err = ioctx_read_to_text(in, &list, INT64_MAX);
  ioctx_closep(&in);
  if (err < 0) {
    (void)bprint_finalize(&list, nullptr);
    return err;
  }
  const char *cursor = list.text;
  while (*cursor && err >= 0) {
    char *part = read_token(&cursor, "\r\n");
    if (!part) {
      err = AVERR_NOMEM;
      break;
    }
    // Steps over one terminator but not the final null. After a line ending in CRLF the leftover
    // \n gives an empty token, which is ignored.
    if (*cursor) cursor++;
    if (*part) err = add_part(h, part, flags);
    mem_free(part);
  }
  (void)bprint_finalize(&list, nullptr);
  return finish_open(h, err);
}

int concat_read(URLContext *h, uint8_t *buf, int32_t size) {
  ConcatState *c = state_of(h);
  for (;;) {
    int ret = urlctx_read(c->parts[c->current].uc, buf, size);
    if (ret != AVERR_EOF || c->current + 1 >= c->count) return ret;
    // The next part may have been read before an earlier seek back, so it is rewound first;
    // current advances once that succeeds.
    int64_t pos = urlctx_seek(c->parts[c->current + 1].uc, 0, SEEK_SET);
    if (pos < 0) return static_cast<int>(pos);
    c->current++;
  }
}

int64_t concat_seek(URLContext *h, int64_t pos, int32_t whence) {
  ConcatState *c = state_of(h);
  int32_t i = 0;
  switch (whence) {
    case SEEK_SIZE_QUERY:
      return c->total_size;
    case SEEK_END:
      // With sizes 100 and 50, pos -70 lies before the last part: it becomes -20 from the end of
      // part 0, where the inner seek gives 80, the same as 150 - 70.
      for (i = c->count - 1; i && pos < -c->parts[i].size; i--) pos += c->parts[i].size;
      break;
    case SEEK_CUR: {
      int64_t here = urlctx_seek(c->parts[c->current].uc, 0, SEEK_CUR);
      if (here < 0) return here;
      for (i = 0; i != c->current; i++) here += c->parts[i].size;
      // The offset is now measured from the start of the whole, so the absolute case can finish
      // the work.
      pos += here;
      whence = SEEK_SET;
    }
      [[fallthrough]];
    case SEEK_SET:
      if (pos < 0) return AVERR_INVAL;
      // With sizes 100 and 50, pos 100 selects part 1 at offset 0. The last part takes whatever
      // lies past the end.
      for (i = 0; i != c->count - 1 && pos >= c->parts[i].size; i++) pos -= c->parts[i].size;
      break;
    default:
      return AVERR_INVAL;
  }
  int64_t result = urlctx_seek(c->parts[i].uc, pos, whence);
  if (result >= 0) {
    c->current = i;
    while (i) result += c->parts[--i].size;
  }
  return result;
}

}  // namespace

extern const AVProtocolDef protocol_concat = {
    .name = "concat",
    .op_open = concat_open,
    .op_read = concat_read,
    .op_seek = concat_seek,
    .op_close = concat_close,
    .priv_size = sizeof(ConcatState),
    .default_allow_list = "concat,file,subfile",
};

extern const AVProtocolDef protocol_concatf = {
    .name = "concatf",
    .op_open = concatf_open,
    .op_read = concat_read,
    .op_seek = concat_seek,
    .op_close = concat_close,
    .priv_size = sizeof(ConcatState),
    .default_allow_list = "concatf,concat,file,subfile",
};
