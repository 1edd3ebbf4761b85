/*
 * Passes packets from sender to receiver through a fixed ring guarded by one mutex. A send takes a
 * blank packet from the spare pool, moves the caller's content into it and appends it; a receive
 * moves the content out and gives the emptied packet back to the pool. Two flag bits per stream
 * record which side has finished, and queued packets are delivered before any end is reported.
 * Both sides wait on the same condition variable, so a change to the ring or the flags wakes them
 * all.
 */
#include "cli/thread_queue.h"

#include <condition_variable>
#include <mutex>
#include <new>
#include <vector>

#include "cli/thread_queue_pool.h"
#include "util/error.h"
#include "util/packet.h"

namespace {
constexpr uint8_t ENDED_SEND = 1;
constexpr uint8_t ENDED_RECEIVE = 2;

struct Element {
  AVPacket *pkt;
  int32_t stream;
};
}  // namespace

struct HandoffQueue {
  // ENDED_ bits, one byte per stream index. Not resized after handoff_new, so valid() can read its
  // size without the lock.
  std::vector<uint8_t> ended;
  std::vector<Element> ring;  // fixed capacity
  size_t head = 0, count = 0;
  SparePool *pool = nullptr;
  std::mutex lock;
  std::condition_variable cond;

  // Also runs on a half-built queue from handoff_new: count is then 0, so the modulo by an empty
  // ring is not reached, and spare_pool_free accepts the null pool.
  ~HandoffQueue() {
    while (count > 0) {
      void *obj = ring[head].pkt;
      spare_pool_give(pool, &obj);
      head = (head + 1) % ring.size();
      count--;
    }
    spare_pool_free(&pool);
  }
  bool full() const { return count == ring.size(); }
  bool valid(int32_t s) const { return s >= 0 && static_cast<size_t>(s) < ended.size(); }
};

HandoffQueue *handoff_new(int32_t nb_streams, int32_t capacity) noexcept {
  if (nb_streams < 0) return nullptr;
  if (capacity <= 0) capacity = 8;
  HandoffQueue *q = new (std::nothrow) HandoffQueue;
  if (!q) return nullptr;
  try {
    q->ended.assign(static_cast<size_t>(nb_streams), 0);
    q->ring.resize(static_cast<size_t>(capacity));
  } catch (...) {
    delete q;
    return nullptr;
  }
  q->pool = spare_pool_new(SPARE_PACKETS);
  if (!q->pool) {
    delete q;
    return nullptr;
  }
  return q;
}

void handoff_free(HandoffQueue **q) noexcept {
  if (!q) return;
  delete *q;
  *q = nullptr;
}

int handoff_send(HandoffQueue *q, int32_t stream, AVPacket *pkt) noexcept {
  if (!q->valid(stream)) return AVERR_INVAL;
  std::unique_lock<std::mutex> guard(q->lock);
  uint8_t &ended = q->ended[static_cast<size_t>(stream)];
  if (ended & ENDED_SEND) return AVERR_INVAL;
  // The receiver's end has to stop the wait too, or a sender blocked on a full ring might never
  // wake.
  q->cond.wait(guard, [&] { return (ended & ENDED_RECEIVE) || !q->full(); });
  if (ended & ENDED_RECEIVE) {
    ended |= ENDED_SEND;
    q->cond.notify_all();
    return AVERR_EOF;
  }
  void *obj = nullptr;
  // On failure pkt still holds its content, because the move comes later.
  if (int ret = spare_pool_take(q->pool, &obj); ret < 0) return ret;
  auto *slot = static_cast<AVPacket *>(obj);
  packet_move_ref(slot, pkt);
  // With 8 slots, head 6 and count 3, the new element goes to slot (6 + 3) % 8 = 1.
  q->ring[(q->head + q->count) % q->ring.size()] = Element{slot, stream};
  q->count++;
  q->cond.notify_all();
  return 0;
}

int handoff_receive(HandoffQueue *q, int32_t *stream, AVPacket *pkt) noexcept {
  *stream = -1;
  std::unique_lock<std::mutex> guard(q->lock);
  for (;;) {
    if (q->count > 0) {
      Element e = q->ring[q->head];
      q->head = (q->head + 1) % q->ring.size();
      q->count--;
      packet_move_ref(pkt, e.pkt);
      void *obj = e.pkt;
      spare_pool_give(q->pool, &obj);
      *stream = e.stream;
      q->cond.notify_all();
      return 0;
    }
    bool all_done = true;
    for (size_t i = 0; i < q->ended.size(); i++) {
      uint8_t &ended = q->ended[i];
      if ((ended & ENDED_SEND) && !(ended & ENDED_RECEIVE)) {
        // Each stream reports its end exactly once.
        ended |= ENDED_RECEIVE;
        *stream = static_cast<int32_t>(i);
        q->cond.notify_all();
        return AVERR_EOF;
      }
      // A stream ended only by the receiver keeps this false until the sending side ends too,
      // through handoff_send_end or a send that gets AVERR_EOF.
      if (ended != (ENDED_SEND | ENDED_RECEIVE)) all_done = false;
    }
    if (all_done) return AVERR_EOF;
    q->cond.wait(guard);
  }
}

namespace {
void mark(HandoffQueue *q, int32_t stream, uint8_t bit) {
  if (!q->valid(stream)) return;
  std::lock_guard<std::mutex> guard(q->lock);
  q->ended[static_cast<size_t>(stream)] |= bit;
  q->cond.notify_all();
}
}  // namespace

void handoff_send_end(HandoffQueue *q, int32_t stream) noexcept { mark(q, stream, ENDED_SEND); }
void handoff_receive_end(HandoffQueue *q, int32_t stream) noexcept { mark(q, stream, ENDED_RECEIVE); }
