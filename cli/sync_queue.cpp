/*
 * Holds the elements of several streams in FIFOs and releases one once its end time is no later
 * than the head of the limiting stream that lags most. Sending moves the content into an object
 * from the pool and advances the stream's lead_time, which may change lead_stream or finish
 * streams. Receiving checks the oldest element against that lead; when nothing can go out,
 * overflow may push lagging heads forward and the receive is tried once more. A time base has to
 * be set while the stream's FIFO is empty.
 */
#include "cli/sync_queue.h"

#include <deque>
#include <new>
#include <vector>

#include "cli/thread_queue_pool.h"
#include "util/error.h"
#include "util/frame.h"
#include "util/packet.h"

namespace {
// One stream's queue and progress. finished stops further sends, but elements already queued may
// still be received. overflow can raise lead_time without an element behind it.
struct LockstepStream {
  std::deque<void *> fifo;
  // 1/1 until told otherwise, so that a stream without a real time base
  // cannot stall the others.
  AVFraction tb{1, 1};
  int64_t lead_time = AV_TS_UNSET;  // largest end timestamp seen
  bool limiting = false;
  bool finished = false;
  uint64_t sent_count = 0;
  uint64_t send_limit = UINT64_MAX;
};
}  // namespace

// lead_stream is the limiting stream with the smallest head, -1 until one is chosen.
// lead_finished_stream is the finished limiting stream that ended earliest and sets where the
// others stop. Both are indexes, which stay valid when adding a stream moves the vector's
// elements.
struct LockstepQueue {
  LockstepType type;
  bool all_done = false;
  bool have_limiting = false;
  int32_t lead_stream = -1;
  int32_t lead_finished_stream = -1;
  int64_t window_us;
  std::vector<LockstepStream> streams;
  SparePool *pool = nullptr;

  // Queued objects go back first, since the pool they came from is freed right after.
  ~LockstepQueue() {
    for (auto &st : streams)
      for (void *obj : st.fifo) spare_pool_give(pool, &obj);
    spare_pool_free(&pool);
  }
  int32_t count() const { return static_cast<int32_t>(streams.size()); }
  bool valid(int32_t s) const { return s >= 0 && s < count(); }
};

namespace {

// AV_TS_UNSET means that the element has no place in time. For audio, 960 samples at 48000 Hz in a
// 1/1000 base last 20, so a pts of 100 ends at 120.
int64_t element_end(const LockstepQueue *q, const void *obj, AVFraction tb) {
  if (q->type == LOCKSTEP_PACKETS) {
    const auto *pkt = static_cast<const AVPacket *>(obj);
    if (pkt->pts == AV_TS_UNSET) return AV_TS_UNSET;
    return pkt->pts + pkt->duration;
  }
  const auto *f = static_cast<const AVFrame *>(obj);
  if (f->pts == AV_TS_UNSET) return AV_TS_UNSET;
  int64_t duration = f->duration;
  // Audio frames often carry only their sample count.
  if (duration <= 0 && f->sample_rate > 0 && f->sample_count > 0)
    duration = scale_to_base(f->sample_count, AVFraction{1, f->sample_rate}, tb);
  return f->pts + (duration > 0 ? duration : 0);
}

void move_content(LockstepType type, void *dst, void *src) {
  if (type == LOCKSTEP_PACKETS)
    packet_move_ref(static_cast<AVPacket *>(dst), static_cast<AVPacket *>(src));
  else
    frame_move_ref(static_cast<AVFrame *>(dst), static_cast<AVFrame *>(src));
}

// head of a before head of b, across time bases: <0, 0, >0.
int compare_heads(const LockstepStream &a, const LockstepStream &b) {
  return order_timestamps(a.lead_time, a.tb, b.lead_time, b.tb);
}

// Example: a limiting stream finishes with its head at 5 s. Another at 5.2 s is finished along
// with it; one at 4.8 s keeps going until update_head sees it reach 5 s. A stream that is not
// limiting, or has no head, ends alone.
void finish_stream(LockstepQueue *q, int32_t s) {
  LockstepStream &st = q->streams[static_cast<size_t>(s)];
  st.finished = true;
  if (st.limiting && st.lead_time != AV_TS_UNSET) {
    if (q->lead_finished_stream < 0 ||
        compare_heads(st, q->streams[static_cast<size_t>(q->lead_finished_stream)]) < 0)
      q->lead_finished_stream = s;
    // Streams already past the earliest finished one get no more data.
    const LockstepStream &lead = q->streams[static_cast<size_t>(q->lead_finished_stream)];
    for (auto &other : q->streams) {
      if (&other != &lead && other.lead_time != AV_TS_UNSET && compare_heads(lead, other) <= 0)
        other.finished = true;
    }
  }
  for (const auto &other : q->streams)
    if (!other.finished) return;
  q->all_done = true;
}

void recompute_lead(LockstepQueue *q) {
  int32_t lead = q->lead_stream;
  if (lead < 0) {
    // Wait for a head in every limiting stream.
    for (const auto &st : q->streams)
      if (st.limiting && st.lead_time == AV_TS_UNSET) return;
  }
  // The search starts from the current lead, whose head may just have grown: if it is now at 5 s
  // and another limiting stream is at 4 s, that one takes over.
  for (int32_t i = 0; i < q->count(); i++) {
    const LockstepStream &st = q->streams[static_cast<size_t>(i)];
    if (!st.limiting || st.lead_time == AV_TS_UNSET) continue;
    // Only limiting streams may lead: a stream whose end ends nothing
    // must not hold the others back.
    if (lead < 0 || compare_heads(st, q->streams[static_cast<size_t>(lead)]) < 0) lead = i;
  }
  q->lead_stream = lead;
}

void update_head(LockstepQueue *q, int32_t s, int64_t ts) {
  LockstepStream &st = q->streams[static_cast<size_t>(s)];
  // Heads move forward only; a late or reordered end time changes nothing.
  if (ts == AV_TS_UNSET || (st.lead_time != AV_TS_UNSET && st.lead_time >= ts)) return;
  st.lead_time = ts;
  if (q->lead_finished_stream >= 0) {
    const LockstepStream &lf = q->streams[static_cast<size_t>(q->lead_finished_stream)];
    if (compare_heads(lf, st) <= 0) finish_stream(q, s);
  }
  // While there is a lead, another stream's advance cannot make its head the smallest, so the
  // search runs just when the lead is missing or has itself moved.
  if (st.limiting && (q->lead_stream < 0 || q->lead_stream == s)) recompute_lead(q);
}

int send_object(LockstepQueue *q, int32_t s, void *obj, LockstepType type) {
  if (!q->valid(s)) return AVERR_INVAL;
  LockstepStream &st = q->streams[static_cast<size_t>(s)];
  if (st.tb.numerator <= 0 || st.tb.denominator <= 0) return AVERR_INVAL;
  // Comes before the kind check, so that a null of either pointer type can finish the stream.
  if (!obj) {
    finish_stream(q, s);
    return 0;
  }
  if (type != q->type) return AVERR_INVAL;
  if (st.finished) return AVERR_EOF;
  void *slot = nullptr;
  if (int ret = spare_pool_take(q->pool, &slot); ret < 0) return ret;
  move_content(q->type, slot, obj);
  const int64_t ts = element_end(q, slot, st.tb);
  try {
    st.fifo.push_back(slot);
  } catch (...) {
    // Hands the content back, so that the caller still has its element after the failure.
    move_content(q->type, obj, slot);
    spare_pool_give(q->pool, &slot);
    return AVERR_NOMEM;
  }
  update_head(q, s, ts);
  st.sent_count++;
  // Runs after update_head, so that the end of the last permitted element counts. With a limit of
  // 3 the third send succeeds and the fourth gets AVERR_EOF.
  if (st.sent_count >= st.send_limit) finish_stream(q, s);
  return 0;
}

int take_from(LockstepQueue *q, int32_t s, void *out) {
  LockstepStream &st = q->streams[static_cast<size_t>(s)];
  if (!st.fifo.empty()) {
    void *obj = st.fifo.front();
    const int64_t ts = element_end(q, obj, st.tb);
    // Elements without a timestamp cannot be compared and leave as soon as they reach the front;
    // without limiting streams the queue is a plain FIFO. With the lead at 2 s, an element ending
    // at 1.9 s leaves and one ending at 2.1 s waits.
    bool release = ts == AV_TS_UNSET || !q->have_limiting;
    if (!release && q->lead_stream >= 0) {
      const LockstepStream &lead = q->streams[static_cast<size_t>(q->lead_stream)];
      release = order_timestamps(ts, st.tb, lead.lead_time, lead.tb) <= 0;
    }
    if (release) {
      st.fifo.pop_front();
      move_content(q->type, out, obj);
      spare_pool_give(q->pool, &obj);
      return 0;
    }
  }
  // Once all streams are finished, elements still held back are not handed out, which cuts the
  // longer streams.
  return (q->all_done || (st.finished && st.fifo.empty())) ? AVERR_EOF : AVERR_AGAIN;
}

int receive_once(LockstepQueue *q, int32_t s, void *out) {
  if (s >= 0) {
    int ret = take_from(q, s, out);
    return ret < 0 ? ret : s;
  }
  int32_t nb_eof = 0;
  // Streams are tried in index order, not by time, and the first with a releasable element wins.
  for (int32_t i = 0; i < q->count(); i++) {
    int ret = take_from(q, i, out);
    if (ret == AVERR_EOF || ret == AVERR_AGAIN) {
      nb_eof += ret == AVERR_EOF;
      continue;
    }
    return ret < 0 ? ret : i;
  }
  return nb_eof == q->count() ? AVERR_EOF : AVERR_AGAIN;
}

// When one stream has buffered more than the window past the oldest
// element it holds, the streams holding it back are treated as having
// advanced, so that a stream that stopped producing cannot stall output.
bool overflow(LockstepQueue *q, int32_t s) {
  if (s < 0) {
    for (int32_t i = 0; i < q->count(); i++) {
      const LockstepStream &st = q->streams[static_cast<size_t>(i)];
      if (st.lead_time == AV_TS_UNSET) continue;
      if (s < 0 || compare_heads(q->streams[static_cast<size_t>(s)], st) < 0) s = i;
    }
    if (s < 0) return false;
  }
  const LockstepStream &st = q->streams[static_cast<size_t>(s)];
  int64_t tail = AV_TS_UNSET;
  // The oldest element with a timestamp marks the tail. In a 1/1000 base, a head of 12000 and a
  // tail of 1000 span 11000000 us, which exceeds a window of 10000000.
  for (size_t i = 0; tail == AV_TS_UNSET && i < st.fifo.size(); i++) tail = element_end(q, st.fifo[i], st.tb);
  if (tail == AV_TS_UNSET || tail >= st.lead_time ||
      scale_to_base(st.lead_time - tail, st.tb, AVFraction{1, 1000000}) < q->window_us)
    return false;
  tail++;
  const AVFraction tb = st.tb;
  for (int32_t i = 0; i < q->count(); i++) {
    if (i == s) continue;
    const LockstepStream &other = q->streams[static_cast<size_t>(i)];
    if (other.finished ||
        (other.lead_time != AV_TS_UNSET && order_timestamps(tail, tb, other.lead_time, other.tb) <= 0))
      continue;
    int64_t ts = scale_to_base(tail, tb, other.tb);
    // Rounding to a coarser base may land on the current head, which update_head would ignore; one
    // more tick makes it advance.
    if (other.lead_time != AV_TS_UNSET && other.lead_time + 1 > ts) ts = other.lead_time + 1;
    update_head(q, i, ts);
  }
  return true;
}

int receive_object(LockstepQueue *q, int32_t s, void *out, LockstepType type) {
  if (type != q->type || (s >= 0 && !q->valid(s)) || s < -1) return AVERR_INVAL;
  int ret = receive_once(q, s, out);
  if (ret == AVERR_AGAIN && overflow(q, s)) ret = receive_once(q, s, out);
  return ret;
}

}  // namespace

LockstepQueue *lockstep_new(LockstepType type, int64_t window_us) noexcept {
  LockstepQueue *q = new (std::nothrow) LockstepQueue;
  if (!q) return nullptr;
  q->type = type;
  q->window_us = window_us;
  q->pool = spare_pool_new(type == LOCKSTEP_PACKETS ? SPARE_PACKETS : SPARE_FRAMES);
  if (!q->pool) {
    delete q;
    return nullptr;
  }
  return q;
}

void lockstep_free(LockstepQueue **q) noexcept {
  if (!q) return;
  delete *q;
  *q = nullptr;
}

int lockstep_add_stream(LockstepQueue *q, bool limiting) noexcept {
  try {
    q->streams.emplace_back();
  } catch (...) {
    return AVERR_NOMEM;
  }
  q->streams.back().limiting = limiting;
  q->have_limiting |= limiting;
  // A new stream has no data yet, so the queue is not done.
  q->all_done = false;
  return q->count() - 1;
}

// Queued elements carry timestamps in the old base, so the change is ignored while there are any.
// A head of 48000 in 1/48000 becomes 1000 in 1/1000.
void lockstep_set_time_base(LockstepQueue *q, int32_t stream, AVFraction tb) noexcept {
  if (!q->valid(stream) || tb.numerator <= 0 || tb.denominator <= 0) return;
  LockstepStream &st = q->streams[static_cast<size_t>(stream)];
  if (!st.fifo.empty()) return;
  if (st.lead_time != AV_TS_UNSET) st.lead_time = scale_to_base(st.lead_time, st.tb, tb);
  st.tb = tb;
}

// Elements sent earlier count too, so a limit already reached, 0 included, finishes the stream at
// once. A larger limit later does not reopen it.
void lockstep_limit(LockstepQueue *q, int32_t stream, uint64_t n) noexcept {
  if (!q->valid(stream)) return;
  LockstepStream &st = q->streams[static_cast<size_t>(stream)];
  st.send_limit = n;
  if (st.sent_count >= n) finish_stream(q, stream);
}

int lockstep_send(LockstepQueue *q, int32_t stream, AVPacket *pkt) noexcept {
  return send_object(q, stream, pkt, LOCKSTEP_PACKETS);
}
int lockstep_send(LockstepQueue *q, int32_t stream, AVFrame *frame) noexcept {
  return send_object(q, stream, frame, LOCKSTEP_FRAMES);
}
// Lets a literal nullptr pick an overload, as it would fit both pointer types equally.
int lockstep_send(LockstepQueue *q, int32_t stream, std::nullptr_t) noexcept {
  return send_object(q, stream, nullptr, q->type);
}

int lockstep_receive(LockstepQueue *q, int32_t stream, AVPacket *out) noexcept {
  return receive_object(q, stream, out, LOCKSTEP_PACKETS);
}
int lockstep_receive(LockstepQueue *q, int32_t stream, AVFrame *out) noexcept {
  return receive_object(q, stream, out, LOCKSTEP_FRAMES);
}
