// "subfile": the byte range [start, end) of another URL, seekable within
// the range. The options usually come inside the URL:
// subfile,,start,100,end,200,,:inner-url.
#include <climits>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "format/io/ioctx.h"
#include "format/io/url.h"
#include "util/error.h"
#include "util/log.h"
#include "util/option.h"

namespace {

// Exposes a window of another URL as a resource of its own. The range arrives through the options
// before subfile_open runs; open then connects the inner URL and moves it to start, by seeking or,
// for a stream, by reading and discarding. From then on pos is kept in inner coordinates: reads
// advance it and stop at end, and seeks translate between window offsets and inner offsets.
struct SubfileState {
  const AVClass *cls;
  URLContext *inner;
  int64_t start;
  int64_t end;  // 0 on input: to the end of the inner resource
  int64_t pos;  // position in the inner resource
};
static_assert(std::is_standard_layout_v<SubfileState>);

const AVOption subfile_options[] = {
    {"start", "start offset", static_cast<int32_t>(offsetof(SubfileState, start)), OPT_INT64, {.i64 = 0}, 0,
     static_cast<double>(INT64_MAX), OPTF_DECODING, nullptr},
    {"end", "end offset", static_cast<int32_t>(offsetof(SubfileState, end)), OPT_INT64, {.i64 = 0}, 0,
     static_cast<double>(INT64_MAX), OPTF_DECODING, nullptr},
    {nullptr, nullptr, 0, OPT_FLAGS, {.i64 = 0}, 0, 0, 0, nullptr},
};

const AVClass subfile_class = {.name = "subfile", .item_name_fn = default_item_name, .options = subfile_options};

// Moves the inner resource to pos; a stream can only be read forward.
int inner_seek(URLContext *h) {
  auto *c = static_cast<SubfileState *>(h->priv);
  // Landing anywhere but at pos counts as failure too and becomes AVERR_IO, since reads would
  // otherwise return bytes from the wrong place.
  int64_t ret = urlctx_seek(c->inner, c->pos, SEEK_SET);
  if (ret == c->pos) return 0;
  if (ret >= 0) ret = AVERR_IO;
  log_message(h, LOG_ERROR, "Impossible to seek in file: %s\n", error_text_64(static_cast<int>(ret)).text);
  return static_cast<int>(ret);
}

// Skips the first bytes of an unseekable inner resource by reading them.
int skip_to_start(URLContext *h) {
  auto *c = static_cast<SubfileState *>(h->priv);
  uint8_t scratch[4096];
  // A start of 5000 takes a read of 4096 and one of 904 if the first is filled. An inner resource
  // that ends sooner returns its error, and the open fails.
  int64_t left = c->start;
  while (left > 0) {
    int n = urlctx_read(c->inner, scratch, left < static_cast<int64_t>(sizeof scratch) ? static_cast<int32_t>(left)
                                                                                       : static_cast<int32_t>(sizeof scratch));
    if (n < 0) return n;
    left -= n;
  }
  return 0;
}

int subfile_open(URLContext *h, const char *url, int32_t flags, AVStrDict **options) {
  auto *c = static_cast<SubfileState *>(h->priv);
  // Turns "to the end" into a bound that no read reaches; subfile_seek tests for this same value.
  // It must precede the range check, which would reject 0.
  if (!c->end) c->end = INT64_MAX;
  if (c->end <= c->start) {
    log_message(h, LOG_ERROR, "end before start\n");
    return AVERR_INVAL;
  }
  if (!std::strncmp(url, "subfile:", 8)) url += 8;
  int ret = urlctx_open(&c->inner, url, flags, &h->interrupt, options, h->protocol_whitelist, h->protocol_blacklist, h);
  if (ret < 0) return ret;
  c->pos = c->start;
  h->streamed = c->inner->streamed;
  ret = c->inner->streamed ? skip_to_start(h) : inner_seek(h);
  if (ret < 0) {
    // The context is not connected yet, so subfile_close will not run for it and the inner one has
    // to be closed here.
    urlctx_closep(&c->inner);
    return ret;
  }
  return 0;
}

int subfile_read(URLContext *h, uint8_t *buf, int32_t size) {
  auto *c = static_cast<SubfileState *>(h->priv);
  const int64_t rest = c->end - c->pos;
  // A seek may have put pos at or beyond end, which is allowed and shows up here as the end of
  // data.
  if (rest <= 0) return AVERR_EOF;
  if (rest < size) size = static_cast<int32_t>(rest);
  int ret = urlctx_read(c->inner, buf, size);
  if (ret >= 0) c->pos += ret;
  return ret;
}

int64_t subfile_seek(URLContext *h, int64_t pos, int32_t whence) {
  auto *c = static_cast<SubfileState *>(h->priv);
  int64_t end = c->end;
  if (whence == SEEK_SIZE_QUERY || whence == SEEK_END) {
    // The range may claim more than the inner resource holds.
    int64_t inner_size = urlctx_size(c->inner);
    // For the range 100 to 200, an inner size of 150 gives end 150 and a length of 50; an inner
    // size of 80 is raised to start, for a length of 0.
    if (inner_size >= 0 && inner_size < end) end = inner_size < c->start ? c->start : inner_size;
    // Neither the range nor the inner resource gives an end, so there is nothing to measure from.
    if (end == INT64_MAX) return inner_size < 0 ? inner_size : AVERR_NOSYS;
  }
  if (whence == SEEK_SIZE_QUERY) return end - c->start;
  int64_t from;
  switch (whence) {
    case SEEK_SET:
      from = c->start;
      break;
    case SEEK_CUR:
      from = c->pos;
      break;
    case SEEK_END:
      from = end;
      break;
    default:
      return AVERR_INVAL;
  }
  // from is not negative, so the sum can overflow only for a positive pos, and the test is
  // arranged so as not to overflow itself.
  if (pos > 0 && pos > INT64_MAX - from) return AVERR_INVAL;
  const int64_t target = from + pos;
  if (target < c->start) return AVERR_INVAL;
  c->pos = target;
  int ret = inner_seek(h);
  if (ret < 0) return ret;
  // Back to window coordinates: inner position 130 with start 100 is reported as 30.
  return c->pos - c->start;
}

int subfile_close(URLContext *h) { return urlctx_closep(&static_cast<SubfileState *>(h->priv)->inner); }

}  // namespace

extern const AVProtocolDef protocol_subfile = {
    .name = "subfile",
    .op_open_opts = subfile_open,
    .op_read = subfile_read,
    .op_seek = subfile_seek,
    .op_close = subfile_close,
    .priv_class = &subfile_class,
    .priv_size = sizeof(SubfileState),
    .default_allow_list = "file",
};
