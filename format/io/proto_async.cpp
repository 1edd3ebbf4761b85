// "async": a reader thread reads ahead of the caller from the URL after
// "async:" into a ring buffer. Recently read bytes stay in the ring, so
// short seeks back and forth need no seek of the inner resource.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "format/io/ioctx.h"
#include "format/io/url.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"

namespace {

// One AsyncShared, guarded by its lock, joins the calling thread and the reader thread.
// reader_loop fills the ring after write_pos, dropping the lock around inner I/O; async_read
// copies out from read_pos and wakes the reader as room appears. async_seek moves read_pos within
// the ring, waits for nearby bytes, or leaves a seek request for the reader and waits for
// seek_done. Once the thread runs, the reader alone reads and seeks the inner resource, so closing
// must stop and join it first.
constexpr int64_t kForward = 4 << 20;   // read-ahead
constexpr int64_t kBack = 1 << 20;      // kept behind the read position
// The ring is 5 MiB: trimming keeps 1 MiB behind read_pos, which leaves 4 MiB ahead. At read_pos 0
// there is nothing to keep, so the reader may run the full 5 MiB ahead.
constexpr int64_t kRing = kForward + kBack;
constexpr int32_t kChunk = 65536;
constexpr int64_t kShortForward = 256 * 1024;  // waited for rather than sought to
constexpr auto kPoll = std::chrono::milliseconds(100);

struct AsyncShared {
  std::mutex lock;
  std::condition_variable wake_main;
  std::condition_variable wake_reader;
  std::thread reader;
  uint8_t *ring = nullptr;
  // Logical positions: ring_start <= read_pos <= write_pos, byte p at p % kRing.
  int64_t ring_start = 0;
  int64_t read_pos = 0;
  int64_t write_pos = 0;
  int64_t size = AVERR_NOSYS;
  bool eof = false;
  int error = 0;
  // Atomic because inner_interrupt reads it while inner I/O is running with the lock released.
  std::atomic<bool> seek_request{false};
  int64_t seek_target = 0;
  bool seek_done = false;
  int64_t seek_result = 0;
  std::atomic<bool> abort{false};
  URLContext *inner = nullptr;
  IOInterruptHook outer_hook{};
};

struct AsyncState {
  AsyncShared *shared;
};

AsyncShared *shared_of(URLContext *h) { return static_cast<AsyncState *>(h->priv)->shared; }

// The inner resource's hook: abort on close, on a pending seek, or when
// the caller's own hook says so.
int inner_interrupt(void *opaque) {
  auto *s = static_cast<AsyncShared *>(opaque);
  return s->abort.load() || s->seek_request.load() || urlctx_check_interrupt(&s->outer_hook);
}

void trim_back(AsyncShared *s) { s->ring_start = std::max(s->ring_start, s->read_pos - kBack); }

void reader_loop(AsyncShared *s) {
  std::unique_lock<std::mutex> lk(s->lock);
  for (;;) {
    if (s->abort) break;
    if (s->seek_request) {
      const int64_t target = s->seek_target;
      s->seek_request = false;  // must not interrupt the seek itself
      lk.unlock();
      const int64_t r = urlctx_seek(s->inner, target, SEEK_SET);
      lk.lock();
      s->seek_done = true;
      s->seek_result = r;
      if (r >= 0) {
        s->ring_start = s->read_pos = s->write_pos = target;
        s->eof = false;
        s->error = 0;
      }
      s->wake_main.notify_all();
      continue;
    }
    trim_back(s);
    const int64_t space = kRing - (s->write_pos - s->ring_start);
    if (s->eof || s->error || space <= 0) {
      // This wait has no timeout: a read, a seek or a close must notify wake_reader after changing
      // the state, or the thread sleeps on.
      s->wake_reader.wait(lk);
      continue;
    }
    const int64_t at = s->write_pos;
    const int64_t index = at % kRing;
    // One read must not cross the ring's end, since the buffer handed over is contiguous. With
    // 10000 bytes left before the end, want is at most 10000, and once those arrive the next read
    // starts at index 0.
    const auto want = static_cast<int32_t>(std::min({space, static_cast<int64_t>(kChunk), kRing - index}));
    lk.unlock();
    // The bytes beyond write_pos are the reader's alone.
    const int n = urlctx_read(s->inner, s->ring + index, want);
    lk.lock();
    if (s->seek_request) continue;  // the data is stale: the seek comes first
    if (n == AVERR_EOF)
      s->eof = true;
    else if (n < 0)
      s->error = n;
    else
      s->write_pos += n;
    s->wake_main.notify_all();
  }
}

void destroy_shared(AsyncShared *s) {
  if (!s) return;
  mem_free(s->ring);
  // The object was built with placement new in mem_alloc storage, so its destructor is called by
  // hand before the block is freed. The reader must be joined by then, as destroying a joinable
  // std::thread terminates the process.
  s->~AsyncShared();
  mem_free(s);
}

int async_open(URLContext *h, const char *url, int32_t flags, AVStrDict **options) {
  auto *st = static_cast<AsyncState *>(h->priv);
  if (!std::strncmp(url, "async:", 6)) url += 6;
  void *block = mem_alloc(sizeof(AsyncShared));
  if (!block) return AVERR_NOMEM;
  auto *s = new (block) AsyncShared;
  s->ring = static_cast<uint8_t *>(mem_alloc(static_cast<size_t>(kRing)));
  if (!s->ring) {
    destroy_shared(s);
    return AVERR_NOMEM;
  }
  s->outer_hook = h->interrupt;
  const IOInterruptHook hook = {inner_interrupt, s};
  int ret = urlctx_open(&s->inner, url, flags, &hook, options, h->protocol_whitelist, h->protocol_blacklist, h);
  if (ret < 0) {
    destroy_shared(s);
    return ret;
  }
  // Fetched before the thread starts and not changed afterwards, which lets async_seek answer a
  // size query without the lock.
  s->size = urlctx_size(s->inner);
  h->streamed = s->inner->streamed;
  try {
    s->reader = std::thread(reader_loop, s);
  } catch (const std::system_error &) {
    urlctx_closep(&s->inner);
    destroy_shared(s);
    log_message(h, LOG_ERROR, "Cannot start the read-ahead thread\n");
    return AVERR_NOMEM;
  }
  st->shared = s;
  return 0;
}

int async_read(URLContext *h, uint8_t *buf, int32_t size) {
  AsyncShared *s = shared_of(h);
  std::unique_lock<std::mutex> lk(s->lock);
  for (;;) {
    const int64_t avail = s->write_pos - s->read_pos;
    if (avail > 0) {
      int32_t n = static_cast<int32_t>(std::min<int64_t>(avail, size));
      const int64_t index = s->read_pos % kRing;
      // Splits the copy where the ring wraps. For n = 1000 with 300 bytes left before the end,
      // first is 300 and the other 700 come from index 0.
      const int32_t first = static_cast<int32_t>(std::min<int64_t>(n, kRing - index));
      std::memcpy(buf, s->ring + index, static_cast<size_t>(first));
      if (n > first) std::memcpy(buf + first, s->ring, static_cast<size_t>(n - first));
      s->read_pos += n;
      s->wake_reader.notify_one();
      return n;
    }
    if (s->error) return s->error;
    if (s->eof) return AVERR_EOF;
    if (urlctx_check_interrupt(&h->interrupt)) return AVERR_EXIT;
    s->wake_main.wait_for(lk, kPoll);
  }
}

int64_t async_seek(URLContext *h, int64_t pos, int32_t whence) {
  AsyncShared *s = shared_of(h);
  if (whence == SEEK_SIZE_QUERY) return s->size;
  std::unique_lock<std::mutex> lk(s->lock);
  int64_t target;
  if (whence == SEEK_CUR)
    target = s->read_pos + pos;
  else if (whence == SEEK_END) {
    if (s->size < 0) return AVERR_NOSYS;
    target = s->size + pos;
  } else if (whence == SEEK_SET)
    target = pos;
  else
    return AVERR_INVAL;
  if (target < 0) return AVERR_INVAL;

  trim_back(s);
  // write_pos itself counts as inside: no byte is there yet, but it is the next one the reader
  // delivers.
  if (target >= s->ring_start && target <= s->write_pos) {
    s->read_pos = target;
    s->wake_reader.notify_one();
    return target;
  }
  // A streamed resource is read through for any forward distance, a seekable one for up to 256
  // KiB; beyond that the reader is asked for an inner seek.
  if (target > s->write_pos && (s->inner->streamed || target - s->write_pos <= kShortForward)) {
    // Consume forward so the reader keeps finding room.
    for (;;) {
      s->read_pos = std::min(target, s->write_pos);
      s->wake_reader.notify_one();
      if (s->read_pos == target) return target;
      if (s->error) return s->error;
      if (s->eof) return AVERR_EOF;
      if (urlctx_check_interrupt(&h->interrupt)) return AVERR_EXIT;
      s->wake_main.wait_for(lk, kPoll);
    }
  }
  s->seek_target = target;
  // Cleared under the same hold of the lock that sets the request, so a result left from an
  // earlier seek cannot end the wait below.
  s->seek_done = false;
  s->seek_request = true;
  s->wake_reader.notify_one();
  while (!s->seek_done) {
    if (urlctx_check_interrupt(&h->interrupt)) return AVERR_EXIT;
    s->wake_main.wait_for(lk, kPoll);
  }
  return s->seek_result < 0 ? s->seek_result : target;
}

int async_close(URLContext *h) {
  AsyncShared *s = shared_of(h);
  if (!s) return 0;
  {
    std::lock_guard<std::mutex> lk(s->lock);
    // Set under the lock so that the reader cannot test abort, miss the notification and then
    // sleep for good, which would hang the join.
    s->abort = true;
    s->wake_reader.notify_all();
  }
  if (s->reader.joinable()) s->reader.join();
  int ret = urlctx_closep(&s->inner);
  destroy_shared(s);
  static_cast<AsyncState *>(h->priv)->shared = nullptr;
  return ret;
}

}  // namespace

extern const AVProtocolDef protocol_async = {
    .name = "async",
    .op_open_opts = async_open,
    .op_read = async_read,
    .op_seek = async_seek,
    .op_close = async_close,
    .priv_size = sizeof(AsyncState),
};
