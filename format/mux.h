// Muxing core: output contexts, stream checks before the header, timestamp
// completion and checks, automatically inserted bitstream filters,
// negative-timestamp avoidance, dts-ordered interleaving and the trailer.
// Muxers only see well-formed, time-ordered packets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/format.h"

struct AVBSFContext;
struct AVStrDict;
struct MuxQueueEntry;

// ---- Codec tag tables ---------------------------------------------------------

// The tag of the first row with that codec in any table; 0 when none.
[[nodiscard]] uint32_t fmt_codec_get_tag(const AVCodecTag *const *tables, AVCodecID id) noexcept;
// The codec of the first row with that tag; CODEC_ID_NONE when none.
[[nodiscard]] AVCodecID fmt_codec_get_id(const AVCodecTag *const *tables, uint32_t tag) noexcept;
// Whether a table has the row (id, tag); *found_tag gets the first tag of id.
[[nodiscard]] bool fmt_codec_tag_valid(const AVCodecTag *const *tables, AVCodecID id, uint32_t tag,
                                       uint32_t *found_tag) noexcept;
// Single-table variants.
[[nodiscard]] uint32_t codec_tag_from_table(const AVCodecTag *table, AVCodecID id) noexcept;
[[nodiscard]] AVCodecID codec_id_from_table(const AVCodecTag *table, uint32_t tag) noexcept;

// ---- Per-stream and per-context muxing state --------------------------------------

struct PtsGenerator {
  int64_t value;
  int64_t numerator;
  int64_t denominator;
};

struct MuxStreamState {
  AVBSFContext *bsf_ctx;
  int32_t bitstream_checked;
  int32_t reorder;     // the codec may reorder frames
  int32_t intra_only;  // every frame is a key frame
  PtsGenerator pts_gen;
  int64_t cur_dts;     // AV_TS_UNSET at creation
  int64_t pts_reorder_buf[17];
  int64_t mux_ts_offset;
  int64_t lowest_ts_allowed;
  MuxQueueEntry *last_queued;
  int64_t chunk_bytes;
  int64_t chunk_duration;
  int32_t queued;  // packets of this stream in the interleaving queue
};

enum NegTsStatus : int32_t {
  NEG_TS_DISABLED = -1,
  NEG_TS_UNKNOWN = 0,
  NEG_TS_KNOWN = 1,
};

// The muxing state of a stream of an output context (null for streams of
// contexts the muxing core never saw).
[[nodiscard]] MuxStreamState *mux_stream_state(const AVStream *st) noexcept;
// Muxers whose timestamps are presentation times set this at init/header
// time so that negative-timestamp avoidance looks at pts.
void mux_use_pts_for_negative_ts(AVFormatContext *s, int use_pts) noexcept;
// Releases the muxing state of a context; the trailer and fmt_free_context
// do it too, and it is safe for any context.
void mux_release_state(AVFormatContext *s) noexcept;

// ---- Output contexts --------------------------------------------------------------

[[nodiscard]] AVCodecID fmt_guess_codec(const AVMuxer *muxer, const char *short_name, const char *filename,
                                        const char *mime_type, AVMediaKind kind) noexcept;
[[nodiscard]] int fmt_alloc_output_context(AVFormatContext **out, const AVMuxer *muxer, const char *format_name,
                                           const char *filename) noexcept;
// 0: the header will initialise the streams; 1: initialised now; or an error.
[[nodiscard]] int fmt_init_output(AVFormatContext *s, AVStrDict **options) noexcept;
// Whether the streams were initialised before the call (0 or 1), or an error.
[[nodiscard]] int fmt_write_header(AVFormatContext *s, AVStrDict **options) noexcept;
// One packet at once, without interleaving (the caller keeps its packet);
// null flushes the muxer (1 when it cannot flush).
[[nodiscard]] int fmt_write_frame(AVFormatContext *s, AVPacket *pkt) noexcept;
// Queues the packet (always consumed) and writes what interleaving releases;
// null drains the queue.
[[nodiscard]] int fmt_interleaved_write_frame(AVFormatContext *s, AVPacket *pkt) noexcept;
[[nodiscard]] int fmt_write_trailer(AVFormatContext *s) noexcept;

// 1 supported, 0 not, negative when unknown.
[[nodiscard]] int fmt_query_codec(const AVMuxer *muxer, AVCodecID id, int strictness) noexcept;
// Inserts a bitstream filter in front of the muxer for this stream (at most
// one per stream); 1 or an error.
[[nodiscard]] int fmt_add_bsf(AVStream *st, const char *name, const char *args) noexcept;
[[nodiscard]] int fmt_get_output_timestamp(AVFormatContext *s, int stream, int64_t *dts, int64_t *wall) noexcept;
[[nodiscard]] int fmt_control_message(AVFormatContext *s, int type, void *data, size_t size) noexcept;

// ---- Interleaving -------------------------------------------------------------------

// The default interleaving, with the signature of op_interleave: with
// has_packet, pkt is queued first (and reset); then 1 with the released
// packet moved into pkt, 0 when nothing is released, or an error.
[[nodiscard]] int interleave_by_dts(AVFormatContext *s, AVPacket *pkt, int flush, int has_packet) noexcept;

// ---- Creation time --------------------------------------------------------------

// "creation_time" in microseconds since the epoch; 0 when absent or
// unparsable (with a warning for the latter).
[[nodiscard]] int fmt_parse_creation_time(AVFormatContext *s, int64_t *timestamp) noexcept;
// Rewrites a parsable "creation_time" as UTC "%Y-%m-%dT%H:%M:%S.uuuuuuZ".
[[nodiscard]] int fmt_standardize_creation_time(AVFormatContext *s) noexcept;
