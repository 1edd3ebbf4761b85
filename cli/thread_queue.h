// The hand-off queue between the main thread and an output file's muxer
// thread: a bounded FIFO of (stream, packet) with per-stream end flags.
#pragma once

#include <cstdint>

struct AVPacket;
struct HandoffQueue;

// capacity <= 0 gives 8. Null on allocation failure.
[[nodiscard]] HandoffQueue *handoff_new(int32_t nb_streams, int32_t capacity) noexcept;
// Frees the queue and any packets still in it; nulls *q.
void handoff_free(HandoffQueue **q) noexcept;

// Moves pkt's content into the queue, waiting while it is full. AVERR_EOF
// when the receiver finished the stream (the stream is then send-finished),
// AVERR_INVAL for a stream that was already ended by the sender.
[[nodiscard]] int handoff_send(HandoffQueue *q, int32_t stream, AVPacket *pkt) noexcept;
// Waits for a packet (moved into pkt, *stream its index) or a stream's end
// (AVERR_EOF with *stream that stream, reported once each); AVERR_EOF with
// *stream -1 when every stream has ended.
[[nodiscard]] int handoff_receive(HandoffQueue *q, int32_t *stream, AVPacket *pkt) noexcept;
void handoff_send_end(HandoffQueue *q, int32_t stream) noexcept;
void handoff_receive_end(HandoffQueue *q, int32_t stream) noexcept;
