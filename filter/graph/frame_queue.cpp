/*
 * Queues frames in a ring buffer that starts with one slot embedded in the queue and moves to heap
 * arrays as it fills. Slots are found by masking head plus an offset with capacity - 1, so the
 * capacity must stay a power of two: 1, 8, 16 and so on. Running totals of added and removed
 * samples give the queued amount without walking the frames, and trimming the front frame feeds
 * the same totals.
 */
#include <cstring>

#include "filter/graph/internal.h"
#include "util/frame.h"
#include "util/mem.h"
#include "util/samplefmt.h"

namespace {

void fifo_ensure_init(EdgeFrameQueue *fifo) noexcept {
  if (!fifo->slots) {
    fifo->slots = &fifo->embedded;
    fifo->capacity = 1;
  }
}

int frame_channels(const AVFrame *frame) noexcept {
  return frame->layout.count > 0 ? frame->layout.count : frame->channel_count;
}

}  // namespace

int fifo_add(EdgeFrameQueue *fifo, AVFrame *frame) noexcept {
  fifo_ensure_init(fifo);
  if (fifo->count == fifo->capacity) {
    const uint32_t capacity = fifo->capacity == 1 ? 8 : fifo->capacity * 2;
    // Doubling 2^31 wraps a uint32_t to 0, which this test turns into an allocation error.
    if (capacity < fifo->capacity) return AVERR_NOMEM;
    auto *slots = static_cast<AVFrame **>(mem_alloc_array(capacity, sizeof(AVFrame *)));
    if (!slots) return AVERR_NOMEM;
    // Unwrap so that the queue starts at slot 0 again.
    for (uint32_t i = 0; i < fifo->count; i++) slots[i] = fifo->slots[(fifo->head + i) & (fifo->capacity - 1)];
    // The embedded slot is part of the queue itself and must not reach mem_free.
    if (fifo->slots != &fifo->embedded) mem_free(fifo->slots);
    fifo->slots = slots;
    fifo->capacity = capacity;
    fifo->head = 0;
  }
  fifo->slots[(fifo->head + fifo->count) & (fifo->capacity - 1)] = frame;
  fifo->count++;
  fifo->frames_added++;
  fifo->samples_added += frame->sample_count > 0 ? static_cast<uint64_t>(frame->sample_count) : 0;
  return 0;
}

AVFrame *fifo_take(EdgeFrameQueue *fifo) noexcept {
  if (!fifo->count) return nullptr;
  AVFrame *frame = fifo->slots[fifo->head];
  fifo->head = (fifo->head + 1) & (fifo->capacity - 1);
  fifo->count--;
  fifo->frames_removed++;
  fifo->samples_removed += frame->sample_count > 0 ? static_cast<uint64_t>(frame->sample_count) : 0;
  fifo->samples_skipped = 0;
  return frame;
}

AVFrame *fifo_peek(const EdgeFrameQueue *fifo, uint32_t idx) noexcept {
  if (idx >= fifo->count) return nullptr;
  return fifo->slots[(fifo->head + idx) & (fifo->capacity - 1)];
}

uint64_t fifo_queued_samples(const EdgeFrameQueue *fifo) noexcept {
  return fifo->samples_added - fifo->samples_removed;
}

// Trims the front frame in place; a request for the whole frame or more does nothing. Skipping 24
// of 1024 samples adds 24 to samples_removed here and fifo_take later adds the remaining 1000, so
// the totals still balance.
void fifo_skip_samples(EdgeFrameQueue *fifo, uint64_t samples, AVFraction time_base) noexcept {
  AVFrame *frame = fifo_peek(fifo, 0);
  if (!frame || samples == 0 || samples >= static_cast<uint64_t>(frame->sample_count)) return;
  const auto fmt = static_cast<AVSampleFmt>(frame->format);
  const int planar = sample_fmt_is_planar(fmt);
  const int channels = frame_channels(frame);
  const int planes = planar ? channels : 1;
  int64_t bytes = static_cast<int64_t>(samples) * sample_fmt_bytes(fmt);
  // Interleaved data has one pointer for all channels: 100 stereo samples of 2 bytes move it by
  // 400 bytes, while planar data moves each plane by 200.
  if (!planar) bytes *= channels;
  if (frame->pts != AV_TS_UNSET && frame->sample_rate > 0)
    frame->pts += scale_to_base(static_cast<int64_t>(samples), AVFraction{1, frame->sample_rate}, time_base);
  frame->sample_count -= static_cast<int32_t>(samples);
  frame->line_bytes[0] -= static_cast<int32_t>(bytes);
  for (int i = 0; i < planes; i++) frame->plane_table[i] += bytes;
  if (frame->plane_table != frame->planes)
    for (int i = 0; i < planes && i < FRAME_MAX_PLANES; i++) frame->planes[i] = frame->plane_table[i];
  fifo->samples_removed += samples;
  fifo->samples_skipped += samples;
}

void fifo_free_all(EdgeFrameQueue *fifo) noexcept {
  while (fifo->count) {
    AVFrame *frame = fifo_take(fifo);
    frame_free(&frame);
  }
  if (fifo->slots && fifo->slots != &fifo->embedded) mem_free(fifo->slots);
  // Null slots make the next fifo_add start over with the embedded slot.
  fifo->slots = nullptr;
  fifo->capacity = 0;
  fifo->head = 0;
}
