// The muxing core's private state: the per-context record and the
// dts-ordered interleaving queue. Only for the muxing core's own files.
#pragma once

#include <cstdint>

#include "format/mux.h"
#include "util/packet.h"

struct MuxQueueEntry {
  MuxQueueEntry *next;
  AVPacket pkt;
  int32_t chunk_start;  // the packet starts a chunk
};

using MuxInterleaveFn = int (*)(AVFormatContext *s, AVPacket *pkt, int flush, int has_packet);

struct MuxContextState {
  AVFormatContext *owner;
  int32_t initialised;
  int32_t streams_initialised;
  int32_t nb_interleaved;  // streams that are not attachments
  MuxInterleaveFn interleave;
  NegTsStatus neg_ts_status;
  int32_t use_pts_for_neg_ts;
  MuxQueueEntry *queue_head;
  MuxQueueEntry *queue_tail;
  int32_t missing_ts_warned;
  MuxStreamState **stream_states;  // by stream index
  uint32_t stream_state_count;
};

// The state of an output context, null when the muxing core never saw it.
[[nodiscard]] MuxContextState *mux_context_state(const AVFormatContext *s) noexcept;
// Drops every queued packet.
void mux_queue_free(MuxContextState *mc) noexcept;
