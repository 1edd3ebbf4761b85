// "cache": keeps everything read from the URL after "cache:" in an
// unlinked temporary file, so that it can be read again, and sought in,
// without going back to the source (which may be a stream).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "format/io/ioctx.h"
#include "format/io/url.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/option.h"

namespace {

// Reads are served from the temporary file where a range covers the logical position, and
// otherwise from the inner resource, whose bytes are stored at the same offset they have in the
// source. pos is where the caller is and inner_pos where the source is; they part after a cached
// read or a seek, and cache_read brings them together before reading the source. The ranges say
// which parts of the file hold data, so bytes are written first and indexed after. A seek changes
// pos and leaves the source where it is.
struct CacheRange {
  int64_t start;
  int64_t end;
};

struct CacheState {
  const AVClass *cls;
  int32_t read_ahead_limit;
  URLContext *inner;
  int fd;
  CacheRange *ranges;  // sorted, disjoint, not touching
  int32_t range_count;
  int64_t pos;        // logical position
  int64_t inner_pos;  // where the inner resource is
  int64_t size;       // negative while unknown
  int64_t hits;
  int64_t misses;
};
// The option table uses offsetof on CacheState, which needs a standard-layout type.
static_assert(std::is_standard_layout_v<CacheState>);

const AVOption cache_options[] = {
    {"read_ahead_limit", "Amount in bytes that may be read ahead when seeking isn't supported, -1 for unlimited",
     static_cast<int32_t>(offsetof(CacheState, read_ahead_limit)), OPT_INT, {.i64 = 65536}, -1, INT32_MAX,
     OPTF_DECODING, nullptr},
    {nullptr, nullptr, 0, OPT_FLAGS, {.i64 = 0}, 0, 0, 0, nullptr},
};

const AVClass cache_class = {.name = "cache", .item_name_fn = default_item_name, .options = cache_options};

CacheState *state_of(URLContext *h) { return static_cast<CacheState *>(h->priv); }

// Ranges are half-open: with [0, 100) stored, position 99 is found and 100 is not. The pointer is
// good until the next add_range, which rewrites the array and may move it.
const CacheRange *find_range(const CacheState *c, int64_t pos) {
  for (int32_t i = 0; i < c->range_count; i++)
    if (c->ranges[i].start <= pos && pos < c->ranges[i].end) return &c->ranges[i];
  return nullptr;
}

// Adds [start, end), merging with every range it touches.
int add_range(CacheState *c, int64_t start, int64_t end) {
  // Compacts in place: out never exceeds i, so no unread entry is overwritten. Adding [100, 200)
  // to [0, 100) and [200, 300) absorbs both, leaves out at 0 and stores the single range [0, 300).
  int32_t out = 0;
  for (int32_t i = 0; i < c->range_count; i++) {
    CacheRange r = c->ranges[i];
    if (r.end < start || r.start > end) {
      c->ranges[out++] = r;
    } else {
      start = start < r.start ? start : r.start;
      end = end > r.end ? end : r.end;
    }
  }
  auto *grown = static_cast<CacheRange *>(mem_realloc_array(c->ranges, static_cast<size_t>(out) + 1, sizeof(CacheRange)));
  if (!grown) {
    c->range_count = out;  // forgetting cached data is safe
    return AVERR_NOMEM;
  }
  c->ranges = grown;
  int32_t at = out;
  // Entries that start after the merged range move up one slot, which keeps the array sorted.
  while (at > 0 && c->ranges[at - 1].start > start) {
    c->ranges[at] = c->ranges[at - 1];
    at--;
  }
  c->ranges[at] = {start, end};
  c->range_count = out + 1;
  return 0;
}

void store(URLContext *h, const uint8_t *buf, int32_t n, int64_t at) {
  CacheState *c = state_of(h);
  int32_t done = 0;
  while (done < n) {
    ssize_t w = pwrite(c->fd, buf + done, static_cast<size_t>(n - done), static_cast<off_t>(at + done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<int32_t>(w);
  }
  if (done < n) log_message(h, LOG_WARNING, "Failed to write to the cache file\n");
  // After a partial write just the bytes that reached the file are indexed. The read itself still
  // succeeds, since the caller already has the data in buf.
  if (done > 0 && add_range(c, at, at + done) < 0) log_message(h, LOG_WARNING, "Cache index is out of memory\n");
}

// Reads the inner resource into buf at inner_pos and caches what came.
int read_inner(URLContext *h, uint8_t *buf, int32_t size) {
  CacheState *c = state_of(h);
  int n = urlctx_read(c->inner, buf, size);
  // Reaching the end of the source reveals a size that was unknown until then.
  if (n == AVERR_EOF && c->size < 0) c->size = c->inner_pos;
  if (n <= 0) return n;
  store(h, buf, n, c->inner_pos);
  c->inner_pos += n;
  return n;
}

bool may_read_ahead(const CacheState *c, int64_t target) {
  // With inner_pos 1000 and the default limit of 65536, target 66536 is allowed and 66537 is not.
  // A target behind inner_pos is refused even without a limit, as reading on cannot reach it.
  return target >= c->inner_pos && (c->read_ahead_limit < 0 || target - c->inner_pos <= c->read_ahead_limit);
}

int cache_open(URLContext *h, const char *url, int32_t flags, AVStrDict **options) {
  CacheState *c = state_of(h);
  // Zero is a valid descriptor, so -1 stands for no file.
  c->fd = -1;
  c->size = AVERR_NOSYS;
  if (!std::strncmp(url, "cache:", 6)) url += 6;
  const char *dir = std::getenv("TMPDIR");
  if (!dir || !*dir) dir = "/tmp";
  // sizeof counts the terminating null, so dir plus the suffix fits exactly.
  const size_t len = std::strlen(dir) + sizeof "/vidrax_cacheXXXXXX";
  auto *path = static_cast<char *>(mem_alloc(len));
  if (!path) return AVERR_NOMEM;
  std::snprintf(path, len, "%s/vidrax_cacheXXXXXX", dir);
  c->fd = mkostemp(path, O_CLOEXEC);
  if (c->fd < 0) {
    // Saved first, because logging and freeing may change errno.
    int err = -errno;
    log_message(h, LOG_ERROR, "Failed to create tempfile\n");
    mem_free(path);
    return err;
  }
  // Nobody else needs the name; the file goes away with the descriptor.
  unlink(path);
  mem_free(path);
  int ret = urlctx_open(&c->inner, url, flags, &h->interrupt, options, h->protocol_whitelist, h->protocol_blacklist, h);
  if (ret < 0) {
    close(c->fd);
    c->fd = -1;
    return ret;
  }
  const int64_t size = urlctx_seek(c->inner, 0, SEEK_SIZE_QUERY);
  if (size >= 0) c->size = size;
  return 0;
}

int cache_read(URLContext *h, uint8_t *buf, int32_t size) {
  CacheState *c = state_of(h);
  if (const CacheRange *r = find_range(c, c->pos)) {
    const int64_t left = r->end - c->pos;
    // Stops at the end of the range: at pos 900 in [0, 1000) a request for 4096 bytes returns 100.
    const int32_t want = left < size ? static_cast<int32_t>(left) : size;
    ssize_t n = pread(c->fd, buf, static_cast<size_t>(want), static_cast<off_t>(c->pos));
    if (n > 0) {
      c->pos += n;
      c->hits++;
      return static_cast<int>(n);
    }
    // An unreadable cache falls back to the source.
  }
  c->misses++;
  if (c->inner_pos != c->pos) {
    const int64_t r = urlctx_seek(c->inner, c->pos, SEEK_SET);
    if (r >= 0) {
      c->inner_pos = c->pos;
    } else {
      if (!may_read_ahead(c, c->pos)) return static_cast<int>(r);
      while (c->inner_pos < c->pos) {
        const int64_t gap = c->pos - c->inner_pos;
        // buf doubles as scratch space for the gap, and read_inner caches what passes through.
        // From 5000 to 8000 with size 2048, full reads take 2048 and then 952.
        int n = read_inner(h, buf, gap < size ? static_cast<int32_t>(gap) : size);
        if (n < 0) return n;
      }
    }
  }
  int n = read_inner(h, buf, size);
  if (n > 0) c->pos += n;
  return n;
}

int64_t cache_seek(URLContext *h, int64_t pos, int32_t whence) {
  CacheState *c = state_of(h);
  if (whence == SEEK_SIZE_QUERY || whence == SEEK_END) {
    if (c->size < 0) {
      const int64_t size = urlctx_seek(c->inner, 0, SEEK_SIZE_QUERY);
      if (size >= 0) c->size = size;
    }
    if (whence == SEEK_SIZE_QUERY) return c->size;
    if (c->size < 0) return c->size;
  }
  int64_t from;
  switch (whence) {
    case SEEK_SET:
      from = 0;
      break;
    case SEEK_CUR:
      from = c->pos;
      break;
    case SEEK_END:
      from = c->size;
      break;
    default:
      return AVERR_INVAL;
  }
  // from is not negative here, so the subtraction cannot overflow, and a negative pos cannot push
  // the sum below INT64_MIN.
  if (pos > 0 && pos > INT64_MAX - from) return AVERR_INVAL;
  const int64_t target = from + pos;
  if (target < 0) return AVERR_INVAL;
  // The inner resource moves lazily on the next read, but a stream must be
  // able to get there.
  if (!find_range(c, target) && target != c->inner_pos && c->inner->streamed && !may_read_ahead(c, target))
    return AVERR_NOSYS;
  c->pos = target;
  return target;
}

int cache_close(URLContext *h) {
  CacheState *c = state_of(h);
  log_message(h, LOG_DEBUG, "Statistics, cache hits:%" PRId64 " cache misses:%" PRId64 "\n", c->hits, c->misses);
  if (c->fd >= 0) close(c->fd);
  c->fd = -1;
  mem_free(c->ranges);
  c->ranges = nullptr;
  c->range_count = 0;
  return urlctx_closep(&c->inner);
}

}  // namespace

extern const AVProtocolDef protocol_cache = {
    .name = "cache",
    .op_open_opts = cache_open,
    .op_read = cache_read,
    .op_seek = cache_seek,
    .op_close = cache_close,
    .priv_class = &cache_class,
    .priv_size = sizeof(CacheState),
};
