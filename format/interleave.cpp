// Default interleaving: one queue ordered by dts across streams, with audio
// preload, chunking, the maximum interleaving delay and "shortest".
#include <cinttypes>

#include "codec/codec_id.h"
#include "format/demux.h"
#include "format/interleave.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/rational.h"

namespace {

// Merges the packets of all streams into one linked queue ordered by dts and hands them out one at
// a time. interleave_by_dts queues the incoming packet through add_packet, which has insert_point
// find its place using later_than, and then decides whether the head may leave. It may when enough
// streams have something queued, when the queue spans too much time, or when the caller flushes.
// Each stream's last_queued pointer and queued count mirror the queue, so every insertion or
// removal has to update them along with the head and tail.
constexpr AVFraction kMicro{1, 1000000};

// Whether next is later than pkt in the output order.
bool later_than(AVFormatContext *s, const AVPacket *next, const AVPacket *pkt) {
  const AVStream *st = s->streams[pkt->stream_index];
  const AVStream *st2 = s->streams[next->stream_index];
  int comp = order_timestamps(next->dts, st2->time_base, pkt->dts, st->time_base);
  // Audio is treated as audio_preload microseconds earlier than it is. With 500000, audio at 1.4 s
  // counts as 0.9 s and goes before video at 1.0 s. Two packets that are both audio or both not
  // would shift equally, so the plain comparison stands.
  if (s->audio_preload) {
    const int pre1 = st->params->kind == MEDIA_KIND_AUDIO;
    const int pre2 = st2->params->kind == MEDIA_KIND_AUDIO;
    if (pre1 != pre2) {
      const int64_t p1 = int64_t{pre1} * s->audio_preload;
      const int64_t p2 = int64_t{pre2} * s->audio_preload;
      int64_t ts = scale_to_base(pkt->dts, st->time_base, kMicro) - p1;
      int64_t ts2 = scale_to_base(next->dts, st2->time_base, kMicro) - p2;
      if (ts == ts2) {
        // Tie on the rounded values: compare exactly (wrapping arithmetic).
        const uint64_t a = (static_cast<uint64_t>(pkt->dts) * static_cast<uint64_t>(st->time_base.numerator) * 1000000u -
                            static_cast<uint64_t>(p1) * static_cast<uint64_t>(st->time_base.denominator)) *
                           static_cast<uint64_t>(st2->time_base.denominator);
        const uint64_t b =
            (static_cast<uint64_t>(next->dts) * static_cast<uint64_t>(st2->time_base.numerator) * 1000000u -
             static_cast<uint64_t>(p2) * static_cast<uint64_t>(st2->time_base.denominator)) *
            static_cast<uint64_t>(st->time_base.denominator);
        // Each side was multiplied by the other's denominator, so the difference has the sign of
        // pkt minus next; comparing it with 0 below settles the order. Unsigned arithmetic keeps
        // an overflow defined.
        ts = static_cast<int64_t>(a - b);
        ts2 = 0;
      }
      comp = (ts2 > ts) - (ts2 < ts);
    }
  }
  // On equal times the lower stream index goes first. Within one stream the answer is false, so an
  // equal packet queues behind the earlier one.
  if (comp == 0) return pkt->stream_index < next->stream_index;
  return comp > 0;
}

// Where entry e goes: after its stream's last queued packet (the queue
// before that never needs scanning), before the first packet later than it
// (when chunked, only a chunk start may follow a chunk's packets). *at_tail
// tells whether e becomes the queue's last entry.
MuxQueueEntry **insert_point(AVFormatContext *s, MuxContextState *mc, const MuxStreamState *ms,
                             const MuxQueueEntry *e, bool chunked, bool *at_tail) {
  // Working with the address of a next pointer lets the head, the middle and the tail be linked
  // the same way.
  MuxQueueEntry **next_point = ms->last_queued ? &ms->last_queued->next : &mc->queue_head;
  *at_tail = false;
  if (!*next_point) {
    *at_tail = true;
    return next_point;
  }
  // A packet inside a chunk stays directly behind its stream's previous one, whatever its dts.
  if (chunked && !e->chunk_start) return next_point;
  // Shortcut for the common case: if the tail isn't later than e, e can be appended without a
  // scan.
  if (!later_than(s, &mc->queue_tail->pkt, &e->pkt)) {
    *at_tail = true;
    return &mc->queue_tail->next;
  }
  while (*next_point &&
         ((chunked && !(*next_point)->chunk_start) || !later_than(s, &(*next_point)->pkt, &e->pkt)))
    next_point = &(*next_point)->next;
  *at_tail = !*next_point;
  return next_point;
}

// On success the packet's content moves into the queue and pkt is left blank; on failure it stays
// with the caller. The data is made reference counted first, because the entry outlives this call.
int add_packet(AVFormatContext *s, MuxContextState *mc, AVPacket *pkt) {
  const AVStream *st = s->streams[pkt->stream_index];
  MuxStreamState *ms = mc->stream_states[pkt->stream_index];
  int ret = packet_make_refcounted(pkt);
  if (ret < 0) return ret;
  auto *e = static_cast<MuxQueueEntry *>(mem_alloc_zeroed(sizeof(MuxQueueEntry)));
  if (!e) return AVERR_NOMEM;
  packet_init(&e->pkt);
  packet_move_ref(&e->pkt, pkt);
  const AVPacket *p = &e->pkt;

  const bool chunked = s->max_chunk_size || s->max_chunk_duration;
  if (chunked) {
    // Rounding up keeps a short limit from becoming 0, which would switch it off: 1000
    // microseconds in a 1/25 base is 0.025 ticks and becomes 1.
    const int64_t max = scale_to_base_rnd(s->max_chunk_duration, kMicro, st->time_base, ROUND_CEIL);
    ms->chunk_bytes += p->size;
    ms->chunk_duration += p->duration;
    const bool by_size = s->max_chunk_size && ms->chunk_bytes > s->max_chunk_size;
    const bool by_duration = max && ms->chunk_duration > max;
    if (by_size || by_duration) {
      ms->chunk_bytes = 0;
      e->chunk_start = 1;
      if (by_duration) {
        const int64_t offset = st->params->kind == MEDIA_KIND_VIDEO ? max / 2 : 0;
        // Steers chunk starts towards multiples of max, moved by half a chunk for video so that
        // its chunks alternate with audio. For audio with max 1000 and dts 2100, sync is 2000; a
        // chunk_duration of 1010 becomes 1010 + 100 / 8 - 1000 = 22, so the next chunk ends
        // slightly sooner.
        const int64_t sync = scale_value(p->dts + offset, 1, max) * max - offset;
        ms->chunk_duration += (p->dts - sync) / 8 - max;
      } else {
        ms->chunk_duration = 0;
      }
    }
  }

  bool at_tail = false;
  MuxQueueEntry **next_point = insert_point(s, mc, ms, e, chunked, &at_tail);
  if (at_tail) mc->queue_tail = e;
  // e must take over the old successor before the link is overwritten, or the rest of the queue
  // would be lost.
  e->next = *next_point;
  *next_point = e;
  ms->last_queued = e;
  ms->queued++;
  return 0;
}

}  // namespace

// Also resets the per-stream pointers: a stale last_queued would make the next insertion write
// into a freed entry.
void mux_queue_free(MuxContextState *mc) noexcept {
  MuxQueueEntry *e = mc->queue_head;
  while (e) {
    MuxQueueEntry *next = e->next;
    packet_unref(&e->pkt);
    mem_free(e);
    e = next;
  }
  mc->queue_head = mc->queue_tail = nullptr;
  for (uint32_t i = 0; i < mc->stream_state_count; i++) {
    mc->stream_states[i]->last_queued = nullptr;
    mc->stream_states[i]->queued = 0;
  }
}

// Returns 1 with a packet moved into pkt, 0 when nothing can leave yet, or a negative code. One
// call gives out at most one packet, so draining takes repeated calls with flush set.
int interleave_by_dts(AVFormatContext *s, AVPacket *pkt, int flush, int has_packet) noexcept {
  MuxContextState *mc = mux_context_state(s);
  if (!mc) return AVERR_INVAL;
  FormatContextState *si = fmt_state(s);
  // flush is changed below, while "shortest" needs to know what the caller asked for.
  const int eof = flush;
  if (has_packet) {
    int ret = add_packet(s, mc, pkt);
    if (ret < 0) return ret;
  }

  int stream_count = 0;
  for (uint32_t i = 0; i < s->stream_count && i < mc->stream_state_count; i++)
    if (mc->stream_states[i]->queued) stream_count++;
  // Once every interleaved stream has a packet waiting, none should still deliver one that belongs
  // before the head.
  if (stream_count >= mc->nb_interleaved) flush = 1;

  // Every stream is subject to the delay bound, including those that may
  // legitimately pause: otherwise a pause would hold the queue forever.
  if (s->max_interleave_delta > 0 && mc->queue_head && mc->queue_head->pkt.dts != AV_TS_UNSET && !flush) {
    const AVPacket *top = &mc->queue_head->pkt;
    const int64_t top_dts = scale_to_base(top->dts, s->streams[top->stream_index]->time_base, kMicro);
    int64_t delta = INT64_MIN;
    for (uint32_t i = 0; i < mc->stream_state_count; i++) {
      const MuxQueueEntry *last = mc->stream_states[i]->last_queued;
      if (!last) continue;
      // Measures from the head to each stream's newest packet. With a limit of 10 s, a head at 1.0
      // s and a last packet at 11.5 s give 10.5 s, and the head is forced out.
      const int64_t d = scale_to_base(last->pkt.dts, s->streams[i]->time_base, kMicro) - top_dts;
      if (d > delta) delta = d;
    }
    if (delta > s->max_interleave_delta) {
      log_message(s, LOG_DEBUG,
                  "Delay between the first packet and last packet in the muxing queue is %lld > %lld: forcing "
                  "output\n",
                  static_cast<long long>(delta), static_cast<long long>(s->max_interleave_delta));
      flush = 1;
    }
  }

  if (mc->queue_head && eof && (s->flags & FMT_FLAG_SHORTEST) && si->shortest_end == AV_TS_UNSET) {
    const AVPacket *top = &mc->queue_head->pkt;
    // The first flush with packets queued fixes the end time at the head's dts; later calls keep
    // it.
    si->shortest_end = scale_to_base(top->dts, s->streams[top->stream_index]->time_base, kMicro);
  }
  if (si->shortest_end != AV_TS_UNSET) {
    while (mc->queue_head) {
      MuxQueueEntry *e = mc->queue_head;
      const int64_t top_dts = scale_to_base(e->pkt.dts, s->streams[e->pkt.stream_index]->time_base, kMicro);
      // One microsecond of slack absorbs the rounding of the conversion. Entries beyond it are
      // dropped, and clearing flush then makes this call return no packet.
      if (si->shortest_end + 1 >= top_dts) break;
      MuxStreamState *ms = mc->stream_states[e->pkt.stream_index];
      if (ms->last_queued == e) ms->last_queued = nullptr;
      ms->queued--;
      mc->queue_head = e->next;
      if (!mc->queue_head) mc->queue_tail = nullptr;
      packet_unref(&e->pkt);
      mem_free(e);
      flush = 0;
    }
  }

  // stream_count was taken before the dropping above, so the head has to be tested again.
  if (stream_count && flush && mc->queue_head) {
    MuxQueueEntry *e = mc->queue_head;
    MuxStreamState *ms = mc->stream_states[e->pkt.stream_index];
    if (ms->last_queued == e) ms->last_queued = nullptr;
    ms->queued--;
    mc->queue_head = e->next;
    if (!mc->queue_head) mc->queue_tail = nullptr;
    // The reference moves to the caller, so the entry is freed without releasing the packet. pkt
    // is free to receive it because add_packet emptied it.
    packet_move_ref(pkt, &e->pkt);
    mem_free(e);
    return 1;
  }
  return 0;
}
