// Private state of container contexts and streams, shared by the container
// layer's own code (demuxers set parse modes, skip counts, probe requests
// and index entries here). Not for use outside format/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "format/format.h"
#include "util/error.h"

struct AVParserState;
struct AVBSFContext;
struct AVCodecDesc;
struct StreamAnalysisState;

// Start value of cur_dts: formats without timestamps still get increasing
// ones, which are rebased once a real dts appears.
constexpr int64_t RELATIVE_TS_BASE = INT64_MAX - (INT64_C(1) << 48);
// A timestamp above this was counted from RELATIVE_TS_BASE, not read.
inline bool is_relative_ts(int64_t ts) noexcept { return ts > RELATIVE_TS_BASE - (INT64_C(1) << 48); }

constexpr int MAX_REORDER_DELAY = 16;

// The demuxer consumed data without producing a packet: call again.
constexpr int AVERR_REDO = averr_tag('R', 'E', 'D', 'O');

enum ParseMode : int32_t {
  PARSE_NONE = 0,
  PARSE_FULL = 1,        // split and parse
  PARSE_HEADERS = 2,     // packets are whole frames; read their headers only
  PARSE_TIMESTAMPS = 3,  // interpolate timestamps within packets
  PARSE_FULL_ONCE = 4,   // parse only the first frame
  PARSE_FULL_RAW = 5,    // full parse, positions from the parser's frame offset
};

// Wrap behaviour of the timestamp wrap correction.
constexpr int32_t WRAP_IGNORE = 0;
constexpr int32_t WRAP_ADD_OFFSET = 1;
constexpr int32_t WRAP_SUB_OFFSET = -1;

// First-in first-out list of packets with a tail pointer.
struct PacketListEntry {
  PacketListEntry *next;
  AVPacket pkt;
};
struct PacketList {
  PacketListEntry *head;
  PacketListEntry *tail;
};
// ref 0: pkt is moved in (made reference-counted first); ref 1: a new
// reference is taken and pkt is left alone.
[[nodiscard]] int packet_list_put(PacketList *list, AVPacket *pkt, int ref) noexcept;
// Moves the first packet into pkt; AVERR_AGAIN when empty.
[[nodiscard]] int packet_list_get(PacketList *list, AVPacket *pkt) noexcept;
void packet_list_free(PacketList *list) noexcept;

struct DemuxStreamState {
  AVCodecContext *analysis_ctx;
  int32_t analysis_ctx_inited;
  int32_t need_context_update;
  ParseMode parse_mode;
  AVParserState *parser;
  const AVCodecDesc *codec_desc;

  int64_t cur_dts;
  int64_t first_dts;
  int64_t last_anchor_pts;
  int64_t last_anchor_duration;
  int64_t pts_reorder_buf[MAX_REORDER_DELAY + 1];
  uint64_t reorder_error[MAX_REORDER_DELAY];
  uint8_t reorder_error_count[MAX_REORDER_DELAY];
  uint8_t dts_in_order_count;
  uint8_t dts_out_of_order_count;
  int32_t dts_order_warned;
  int64_t order_check_dts;

  int32_t request_probe;  // > 0 codec to be probed, -1 probing finished
  int32_t probe_packets_left;
  ProbeData stream_probe;  // buf owned, followed by PROBE_PADDING_SIZE zeros

  int64_t wrap_reference;
  int32_t wrap_behavior;

  int32_t skip_samples;
  int32_t start_skip_samples;
  int64_t first_discard_sample;
  int64_t last_discard_sample;
  int32_t skip_to_keyframe;
  int32_t inject_global_side_data;
  int32_t initial_durations_done;

  // Seek index.
  IndexEntry *index_entries;
  int32_t index_count;
  uint32_t index_capacity;

  // Stream analysis.
  StreamAnalysisState *info;
  int32_t analysis_frame_count;  // packets seen by the analysis
  int32_t decoded_frames;
  int32_t found_decoder;  // 0 not tried, 1 opened, negative: -codec id that failed
  AVBSFContext *extract_extradata;
  int32_t extract_extradata_inited;
  AVFraction display_aspect_ratio;  // 0/0 unless a demuxer found one
  // H.264: reorder depth declared by the sequence parameters, -1 unknown.
  int32_t declared_reorder_depth;
};

struct MuxStreamState;
struct MuxContextState;

// The stream record and its private state share one allocation.
struct StreamState {
  AVStream pub;
  DemuxStreamState ds;
  MuxStreamState *mux;  // owned by the output context's muxing state
};
static_assert(std::is_standard_layout_v<AVStream>);
static_assert(offsetof(StreamState, pub) == 0);

inline DemuxStreamState *fmt_stream_state(AVStream *st) noexcept { return &reinterpret_cast<StreamState *>(st)->ds; }
inline const DemuxStreamState *fmt_stream_state(const AVStream *st) noexcept {
  return &reinterpret_cast<const StreamState *>(st)->ds;
}
inline MuxStreamState *&fmt_stream_mux(const AVStream *st) noexcept {
  return reinterpret_cast<StreamState *>(const_cast<AVStream *>(st))->mux;
}

// An ID3v2 frame kept for the demuxer: attached picture, chapter or
// private data.
struct Id3v2ExtraMeta;

struct FormatContextState {
  AVFormatContext pub;
  PacketList packet_buffer;      // held by fmt_read_frame (genpts) and stream analysis
  PacketList parse_queue;        // parser output waiting to be returned
  PacketList raw_packet_buffer;  // held while some stream is being probed
  int64_t raw_packet_buffer_size;
  int64_t data_offset;  // byte position after the header
  AVPacket *scratch_pkt;
  AVPacket *parse_pkt;
  int32_t stream_info_needed;  // streams created while reading that need analysis
  AVStrDict *id3v2_meta;
  Id3v2ExtraMeta *id3v2_extra;
  int32_t prefer_codec_framerate;
  int32_t inject_global_side_data;
  int32_t chapter_ids_monotonic;  // demuxer assigns ids in order: append without search
  int32_t metadata_option_absent;  // the private class has no "metadata" option
  int64_t shortest_end;  // microseconds, AV_TS_UNSET at creation
  MuxContextState *mux;  // the muxing core's state of an output context
};
static_assert(std::is_standard_layout_v<AVFormatContext>);
static_assert(offsetof(FormatContextState, pub) == 0);

inline FormatContextState *fmt_state(AVFormatContext *s) noexcept { return reinterpret_cast<FormatContextState *>(s); }
inline const FormatContextState *fmt_state(const AVFormatContext *s) noexcept {
  return reinterpret_cast<const FormatContextState *>(s);
}

// ---- Packet flow ------------------------------------------------------------------

// Next raw packet with stream probing and wrap correction.
[[nodiscard]] int vx_read_packet(AVFormatContext *s, AVPacket *pkt) noexcept;
// Next packet with parsing and timestamp completion.
[[nodiscard]] int read_frame_internal(AVFormatContext *s, AVPacket *pkt) noexcept;
// Frame duration in seconds as *num / *den, both 0 when unknown.
void compute_frame_duration(AVFormatContext *s, int32_t *num, int32_t *den, AVStream *st, AVParserState *pc,
                            const AVPacket *pkt) noexcept;
// ts wrap-corrected with the stream's reference and behaviour.
[[nodiscard]] int64_t fmt_wrap_timestamp(const AVStream *st, int64_t ts) noexcept;
// Updates each stream's analysis context from its parameters where needed.
[[nodiscard]] int fmt_update_stream_analysis_ctx(AVFormatContext *s) noexcept;
// Dts derived from buffered pts through the reorder buffer, once the
// decode delay is known.
void fmt_update_dts_from_pts(AVFormatContext *s, int stream_index, PacketListEntry *entry) noexcept;
// True when the stream's decode delay can be used for dts derivation.
[[nodiscard]] bool fmt_has_decode_delay_been_guessed(const AVStream *st) noexcept;
// Closes a stream's parser.
void fmt_close_parser(AVStream *st) noexcept;
// Creates the parser of a stream that has a parse mode and none yet; sets
// the parse mode to PARSE_NONE (with the verbose message) when none exists.
void fmt_init_parser(AVFormatContext *s, AVStream *st) noexcept;
// Probes a stream whose codec is unknown with one more packet (or none).
[[nodiscard]] int fmt_probe_stream_codec(AVFormatContext *s, AVStream *st, const AVPacket *pkt) noexcept;

// ---- Stream analysis ------------------------------------------------------------------

void estimate_timings(AVFormatContext *s, int64_t old_offset) noexcept;
void update_stream_timings(AVFormatContext *s) noexcept;
// Per-stream analysis state, from stream creation to the end of the analysis.
[[nodiscard]] StreamAnalysisState *fmt_alloc_analysis_state() noexcept;
void fmt_free_analysis_state(AVStream *st) noexcept;

// ---- ID3v2 ----------------------------------------------------------------------------

constexpr int ID3V2_HEADER_SIZE = 10;
// 1 when buf (at least 10 bytes) starts with an ID3v2 header.
[[nodiscard]] int id3v2_match(const uint8_t *buf) noexcept;
// Total tag length (header, body and footer) of a matching header.
[[nodiscard]] int32_t id3v2_tag_len(const uint8_t *buf) noexcept;
// Reads consecutive tags at the current position into *meta; frames that
// are not plain tags go to *extra. Restores the position when no tag follows.
void id3v2_read(AVFormatContext *s, AVIOContext *io, AVStrDict **meta, Id3v2ExtraMeta **extra) noexcept;
// Turns attached pictures into streams, chapters into chapters and private
// frames into metadata.
[[nodiscard]] int id3v2_apply_extra(AVFormatContext *s, Id3v2ExtraMeta *extra) noexcept;
void id3v2_free_extra(Id3v2ExtraMeta **extra) noexcept;

// ---- Registry seam ---------------------------------------------------------------------

// Defined only by test targets: null-terminated lists of demuxers and
// muxers walked after the fixed tables. The program defines neither.
__attribute__((weak)) const AVDemuxer *const *fmt_test_demuxers() noexcept;
__attribute__((weak)) const AVMuxer *const *fmt_test_muxers() noexcept;
