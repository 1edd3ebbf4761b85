// The lock-step queue that keeps the streams of one output file in step
// (-shortest, -frames): it releases an element only once every limiting
// stream has reached its end time. Not locked: one thread uses a queue.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/rational.h"

struct AVFrame;
struct AVPacket;
struct LockstepQueue;

enum LockstepType : int32_t {
  LOCKSTEP_PACKETS = 0,  // the muxer sync queue
  LOCKSTEP_FRAMES = 1,   // the encoder sync queue
};

// window_us: the most that one stream may buffer ahead of a lagging one.
[[nodiscard]] LockstepQueue *lockstep_new(LockstepType type, int64_t window_us) noexcept;
// Frees the queue with its queued elements; nulls *q.
void lockstep_free(LockstepQueue **q) noexcept;

// The new stream's index, or AVERR_NOMEM.
[[nodiscard]] int lockstep_add_stream(LockstepQueue *q, bool limiting) noexcept;
// Only while the stream holds nothing; a known head is rescaled.
void lockstep_set_time_base(LockstepQueue *q, int32_t stream, AVFraction tb) noexcept;
// The stream finishes after n elements.
void lockstep_limit(LockstepQueue *q, int32_t stream, uint64_t n) noexcept;

// Moves the object's content in; null finishes the stream. AVERR_EOF when
// the stream is finished, AVERR_INVAL for the wrong object kind.
[[nodiscard]] int lockstep_send(LockstepQueue *q, int32_t stream, AVPacket *pkt) noexcept;
[[nodiscard]] int lockstep_send(LockstepQueue *q, int32_t stream, AVFrame *frame) noexcept;
[[nodiscard]] int lockstep_send(LockstepQueue *q, int32_t stream, std::nullptr_t) noexcept;

// Takes a released element of stream (or of any stream with -1) into out:
// the stream's index, AVERR_AGAIN when nothing can be released yet, or
// AVERR_EOF when nothing more will come.
[[nodiscard]] int lockstep_receive(LockstepQueue *q, int32_t stream, AVPacket *out) noexcept;
[[nodiscard]] int lockstep_receive(LockstepQueue *q, int32_t stream, AVFrame *out) noexcept;
