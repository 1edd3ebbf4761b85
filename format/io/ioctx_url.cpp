// AVIOContext over a protocol connection: the "AVIOContext" class, opening
// a URL into a buffered context and closing it again.
#include <cinttypes>
#include <climits>
#include <cstddef>
#include <cstdint>

#include "format/io/ioctx.h"
#include "format/io/ioctx_internal.h"
#include "format/io/url.h"
#include "util/dict.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/option.h"

namespace {

// Besides reading, this function's address marks a context as connection-backed: ioctx_get_urlctx
// compares on_read with it before casting opaque.
int32_t url_read_cb(void *opaque, uint8_t *buf, int32_t size) {
  return urlctx_read(static_cast<URLContext *>(opaque), buf, size);
}

int32_t url_write_cb(void *opaque, const uint8_t *buf, int32_t size) {
  return urlctx_write(static_cast<URLContext *>(opaque), buf, size);
}

int64_t url_seek_cb(void *opaque, int64_t offset, int32_t whence) {
  return urlctx_seek(static_cast<URLContext *>(opaque), offset, whence);
}

// Calls op_pause without a check, because wrap_connection installs this callback just for
// protocols that have one. The time seek below follows the same rule.
int32_t url_pause_cb(void *opaque, int32_t pause) {
  auto *h = static_cast<URLContext *>(opaque);
  return h->proto->op_pause(h, pause);
}

int64_t url_time_seek_cb(void *opaque, int32_t stream_index, int64_t timestamp, int32_t flags) {
  auto *h = static_cast<URLContext *>(opaque);
  return h->proto->op_time_seek(h, stream_index, timestamp, flags);
}

int32_t url_short_seek_cb(void *opaque) { return urlctx_get_short_seek(static_cast<URLContext *>(opaque)); }

// The connection is the sole child, so a non-null prev ends the walk. This link lets an option
// search on the context reach the connection's own options.
void *ioctx_child_next(void *obj, void *prev) {
  auto *s = static_cast<AVIOContext *>(obj);
  if (!prev) return ioctx_get_urlctx(s);
  return nullptr;
}

// The iterator is just a flag: null on the first call, which returns the class, and non-null
// afterwards, which ends the listing.
const AVClass *ioctx_child_class(void **iterator) {
  const AVClass *c = *iterator ? nullptr : &urlctx_class;
  *iterator = const_cast<AVClass *>(&urlctx_class);
  return c;
}

const AVOption ioctx_options[] = {
    {"protocol_whitelist", "List of protocols that are allowed to be used",
     static_cast<int32_t>(offsetof(AVIOContext, protocol_whitelist)), OPT_STRING, {.str = nullptr}, 0, 0,
     OPTF_DECODING, nullptr},
    {nullptr, nullptr, 0, OPT_FLAGS, {.i64 = 0}, 0, 0, 0, nullptr},
};

// Builds a buffered context around h. On failure *out stays null and h still belongs to the
// caller, who must close it.
int wrap_connection(AVIOContext **out, URLContext *h) {
  *out = nullptr;
  const int32_t max_packet = h->max_packet;
  int64_t buffer_size = max_packet ? max_packet : IOCTX_DEFAULT_BUFFER_SIZE;
  // Doubling applies to readers of streamed connections: a max_packet of 1500 gives a 3000-byte
  // buffer. The check before it keeps the result within int32_t, which ioctx_alloc takes.
  if (!(h->flags & IO_WRITE) && h->streamed) {
    // Streams cannot seek back: keep more of them.
    if (buffer_size > INT32_MAX / 2) return AVERR_INVAL;
    buffer_size *= 2;
  }
  auto *buffer = static_cast<uint8_t *>(mem_alloc(static_cast<size_t>(buffer_size)));
  if (!buffer) return AVERR_NOMEM;
  AVIOContext *s = ioctx_alloc(buffer, static_cast<int32_t>(buffer_size), (h->flags & IO_WRITE) ? 1 : 0, h,
                               url_read_cb, url_write_cb, url_seek_cb);
  if (!s) {
    mem_free(buffer);
    return AVERR_NOMEM;
  }
  if ((h->protocol_whitelist && !(s->protocol_whitelist = mem_strdup(h->protocol_whitelist))) ||
      (h->protocol_blacklist && !(s->protocol_blacklist = mem_strdup(h->protocol_blacklist)))) {
    // The buffer is released separately from the context, as in ioctx_close.
    mem_free(buffer);
    ioctx_free(&s);
    return AVERR_NOMEM;
  }
  s->direct_mode = (h->flags & IO_DIRECT) ? 1 : 0;
  s->seekable_bits = h->streamed ? 0 : SEEKABLE_BYTES;
  s->max_packet = max_packet;
  s->min_packet = h->min_packet;
  if (h->proto->op_pause) s->on_pause = url_pause_cb;
  if (h->proto->op_time_seek) {
    s->on_time_seek = url_time_seek_cb;
    // Added to the byte flag set above, so a streamed connection can still offer seeking by time.
    s->seekable_bits |= SEEKABLE_TIME;
  }
  ioctx_state(s)->short_seek_fn = url_short_seek_cb;
  s->io_class = &ioctx_class;
  *out = s;
  return 0;
}

}  // namespace

const AVClass ioctx_class = {
    .name = "AVIOContext",
    .item_name_fn = default_item_name,
    .options = ioctx_options,
    .child_next_fn = ioctx_child_next,
    .child_class_fn = ioctx_child_class,
};

// Returns null for a null context and for one whose reads do not come from url_read_cb, since its
// opaque may then point to something else.
URLContext *ioctx_get_urlctx(AVIOContext *s) noexcept {
  if (s && s->on_read == url_read_cb) return static_cast<URLContext *>(s->opaque);
  return nullptr;
}

int ioctx_open(AVIOContext **out, const char *url, int32_t flags, const IOInterruptHook *interrupt,
               AVStrDict **options, const char *whitelist, const char *blacklist) noexcept {
  *out = nullptr;
  URLContext *h = nullptr;
  int err = urlctx_open(&h, url, flags, interrupt, options, whitelist, blacklist, nullptr);
  if (err < 0) return err;
  err = wrap_connection(out, h);
  if (err < 0) {
    // wrap_connection did not take the connection, so it has to be closed here.
    urlctx_close(h);
    return err;
  }
  return 0;
}

// The order matters: pending output is flushed while the connection is still attached, h is
// fetched before opaque is cleared, and the statistics and io_error are read before the context is
// freed. The connection is closed last.
int ioctx_close(AVIOContext *s) noexcept {
  if (!s) return 0;
  IOContextState *st = ioctx_state(s);
  ioctx_flush(s);
  URLContext *h = ioctx_get_urlctx(s);
  s->opaque = nullptr;
  // The buffer may be the array inside the context state, which must not be passed to mem_free.
  if (s->buf != st->inline_buf) mem_free(s->buf);
  s->buf = nullptr;
  if (s->is_writer)
    log_message(s, LOG_VERBOSE, "Statistics: %" PRId64 " bytes written, %d seeks, %d writeouts\n", st->bytes_written,
                st->seek_count, st->writeout_count);
  else
    log_message(s, LOG_VERBOSE, "Statistics: %" PRId64 " bytes read, %d seeks\n", st->bytes_read, st->seek_count);
  const int error = s->io_error;
  ioctx_free(&s);
  const int ret = urlctx_close(h);
  // A failed close takes precedence; otherwise an error recorded earlier by reads or writes is
  // reported.
  return ret < 0 ? ret : error;
}

int ioctx_closep(AVIOContext **s) noexcept {
  if (!s) return 0;
  int ret = ioctx_close(*s);
  *s = nullptr;
  return ret;
}

// Copies the listed settings into options, for example to open a related URL the same way. Keys
// that are not found or have an empty value are skipped.
int ioctx_copy_url_options(AVIOContext *s, AVStrDict **options) noexcept {
  static const char *const keys[] = {"headers", "user_agent", "cookies", "http_proxy", "referer", "rw_timeout", "icy"};
  for (const char *key : keys) {
    char *value = nullptr;
    if (option_get(s, key, SEARCH_CHILDREN, &value) >= 0 && value && *value) {
      // The dictionary takes over the string, so this path must not reach the mem_free below.
      int ret = strdict_set(options, key, value, DICT_TAKE_VALUE);
      if (ret < 0) return ret;
      continue;
    }
    mem_free(value);
  }
  return 0;
}
