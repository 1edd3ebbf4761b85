// Container contexts and streams: the records every demuxer and muxer fills
// (AVFormatContext, AVStream, programs, chapters), the static demuxer and
// muxer descriptors with their registries, probing and opening of inputs,
// packet reading, stream analysis, seeking and the description dump.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/codec.h"
#include "codec/codec_id.h"
#include "codec/codec_par.h"
#include "format/io/url.h"
#include "util/class.h"
#include "util/packet.h"
#include "util/rational.h"

struct AVIOContext;
struct AVStrDict;
struct AVFrame;
struct AVFormatContext;
struct AVStream;

// ---- Descriptor flags (AVDemuxer::flags, AVMuxer::flags) -------------------
constexpr int32_t FMT_NO_FILE = 0x1;
constexpr int32_t FMT_NEEDS_NUMBER = 0x2;
constexpr int32_t FMT_EXPERIMENTAL = 0x4;
constexpr int32_t FMT_SHOW_IDS = 0x8;
constexpr int32_t FMT_GLOBAL_HEADER = 0x40;
constexpr int32_t FMT_NO_TIMESTAMPS = 0x80;
constexpr int32_t FMT_GENERIC_INDEX = 0x100;
constexpr int32_t FMT_TS_DISCONT = 0x200;
constexpr int32_t FMT_VARIABLE_FPS = 0x400;
constexpr int32_t FMT_NO_DIMENSIONS = 0x800;
constexpr int32_t FMT_NO_STREAMS = 0x1000;
constexpr int32_t FMT_NO_BIN_SEARCH = 0x2000;
constexpr int32_t FMT_NO_GEN_SEARCH = 0x4000;
constexpr int32_t FMT_NO_BYTE_SEEK = 0x8000;
constexpr int32_t FMT_ALLOW_FLUSH = 0x10000;
constexpr int32_t FMT_TS_NONSTRICT = 0x20000;
constexpr int32_t FMT_TS_NEGATIVE = 0x40000;
constexpr int32_t FMT_SEEK_TO_PTS = 0x4000000;

// internal_flags: op_read_close also runs when op_read_header failed.
constexpr int32_t FMT_INTERNAL_CLOSE_ON_FAIL = 0x2;

// ---- Context flags ----------------------------------------------------------
// ctx_flags
constexpr int32_t FMTCTX_NO_HEADER = 1;
constexpr int32_t FMTCTX_UNSEEKABLE = 2;

// "fflags"
constexpr int32_t FMT_FLAG_GENPTS = 1;
constexpr int32_t FMT_FLAG_IGNIDX = 2;
constexpr int32_t FMT_FLAG_IGNDTS = 8;
constexpr int32_t FMT_FLAG_NOFILLIN = 16;
constexpr int32_t FMT_FLAG_NOPARSE = 32;
constexpr int32_t FMT_FLAG_NOBUFFER = 64;
constexpr int32_t FMT_FLAG_CUSTOM_IO = 0x80;  // internal: the caller owns the I/O context
constexpr int32_t FMT_FLAG_DISCARD_CORRUPT = 256;
constexpr int32_t FMT_FLAG_FLUSH_PACKETS = 512;
constexpr int32_t FMT_FLAG_BITEXACT = 1024;
constexpr int32_t FMT_FLAG_SORT_DTS = 65536;
constexpr int32_t FMT_FLAG_FAST_SEEK = 524288;
constexpr int32_t FMT_FLAG_SHORTEST = 1048576;
constexpr int32_t FMT_FLAG_AUTO_BSF = 2097152;

// "fdebug"
constexpr int32_t FMT_DEBUG_TS = 1;

// "avoid_negative_ts"
constexpr int32_t FMT_AVOID_NEG_TS_AUTO = -1;
constexpr int32_t FMT_AVOID_NEG_TS_DISABLED = 0;
constexpr int32_t FMT_AVOID_NEG_TS_MAKE_NON_NEGATIVE = 1;
constexpr int32_t FMT_AVOID_NEG_TS_MAKE_ZERO = 2;

// event_flags of contexts and streams.
constexpr int32_t FMT_EVENT_METADATA_UPDATED = 1;
constexpr int32_t STREAM_EVENT_METADATA_UPDATED = 1;
constexpr int32_t STREAM_EVENT_NEW_PACKETS = 2;

// duration_method
enum DurationMethod : int32_t {
  DURATION_FROM_PTS = 0,
  DURATION_FROM_STREAM = 1,
  DURATION_FROM_BITRATE = 2,
};

// Stream "disposition" bits.
constexpr int32_t DISPOSITION_DEFAULT = 1;
constexpr int32_t DISPOSITION_DUB = 2;
constexpr int32_t DISPOSITION_ORIGINAL = 4;
constexpr int32_t DISPOSITION_COMMENT = 8;
constexpr int32_t DISPOSITION_LYRICS = 16;
constexpr int32_t DISPOSITION_KARAOKE = 32;
constexpr int32_t DISPOSITION_FORCED = 64;
constexpr int32_t DISPOSITION_HEARING_IMPAIRED = 128;
constexpr int32_t DISPOSITION_VISUAL_IMPAIRED = 256;
constexpr int32_t DISPOSITION_CLEAN_EFFECTS = 512;
constexpr int32_t DISPOSITION_ATTACHED_PIC = 1024;
constexpr int32_t DISPOSITION_TIMED_THUMBNAILS = 2048;
constexpr int32_t DISPOSITION_CAPTIONS = 65536;
constexpr int32_t DISPOSITION_DESCRIPTIONS = 131072;
constexpr int32_t DISPOSITION_METADATA = 262144;
constexpr int32_t DISPOSITION_DEPENDENT = 524288;
constexpr int32_t DISPOSITION_STILL_IMAGE = 1048576;

// Name of one disposition bit (a single-bit value), null when it has none.
[[nodiscard]] const char *disposition_name(int32_t bit) noexcept;
// The bit of a disposition name, or a negative code for an unknown name.
[[nodiscard]] int32_t disposition_from_name(const char *name) noexcept;

// ---- Probing -----------------------------------------------------------------
constexpr int PROBE_SCORE_MAX = 100;
constexpr int PROBE_SCORE_MIME = 75;
constexpr int PROBE_SCORE_EXTENSION = 50;
constexpr int PROBE_SCORE_RETRY = 25;
constexpr int PROBE_SCORE_STREAM_RETRY = 24;
constexpr int PROBE_PADDING_SIZE = 32;
constexpr int PROBE_SIZE_MIN = 2048;
constexpr int PROBE_SIZE_MAX = 1 << 20;

struct ProbeData {
  const char *filename;  // never null; empty when unknown
  uint8_t *buf;          // followed by PROBE_PADDING_SIZE zero bytes
  int32_t buf_size;
  const char *mime_type;  // or null
};

// ---- Seeking -------------------------------------------------------------------
constexpr int32_t SEEK_BACKWARD = 1;
constexpr int32_t SEEK_BYTE = 2;
constexpr int32_t SEEK_ANY = 4;
constexpr int32_t SEEK_FRAME = 8;

constexpr int32_t INDEX_KEYFRAME = 1;
constexpr int32_t INDEX_DISCARD = 2;

// One seek-index entry (24 bytes).
struct IndexEntry {
  int64_t pos;
  int64_t timestamp;        // stream time base
  uint32_t flags_and_size;  // flags in bits 0-1, size in bits 2-31
  int32_t min_distance;     // bytes from the previous key frame
};
static_assert(sizeof(IndexEntry) == 24);

inline int32_t index_entry_flags(const IndexEntry *e) noexcept { return static_cast<int32_t>(e->flags_and_size & 3); }
inline int32_t index_entry_size(const IndexEntry *e) noexcept { return static_cast<int32_t>(e->flags_and_size >> 2); }

// ---- Descriptors ----------------------------------------------------------------

// One row of a container's codec tag table; a table ends with CODEC_ID_NONE.
struct AVCodecTag {
  AVCodecID id;
  uint32_t tag;
};

// Demuxer descriptor; static, one per input format. Unset members are null
// or zero, so instances name only what they set (designated initialisers).
struct AVDemuxer {
  const char *name = nullptr;  // one name or a comma-separated list
  const char *long_name = nullptr;
  int32_t flags = 0;  // FMT_*
  const char *extensions = nullptr;
  const AVCodecTag *const *codec_tags = nullptr;
  const AVClass *priv_class = nullptr;
  const char *mime_types = nullptr;
  AVCodecID raw_codec_id{};
  int32_t priv_size = 0;
  int32_t internal_flags = 0;
  int (*op_probe)(const ProbeData *pd) = nullptr;
  int (*op_read_header)(AVFormatContext *s) = nullptr;
  int (*op_read_packet)(AVFormatContext *s, AVPacket *pkt) = nullptr;
  int (*op_read_close)(AVFormatContext *s) = nullptr;
  int (*op_read_seek)(AVFormatContext *s, int stream_index, int64_t timestamp, int flags) = nullptr;
  int64_t (*op_read_timestamp)(AVFormatContext *s, int stream_index, int64_t *pos, int64_t pos_limit) = nullptr;
  int (*op_read_play)(AVFormatContext *s) = nullptr;
  int (*op_read_pause)(AVFormatContext *s) = nullptr;
  int (*op_read_seek_range)(AVFormatContext *s, int stream_index, int64_t min_ts, int64_t ts, int64_t max_ts,
                            int flags) = nullptr;
  void *op_device_list = nullptr;  // no demuxer of this build lists devices
};

// Muxer descriptor; static, one per output format; unset members null or zero.
struct AVMuxer {
  const char *name = nullptr;
  const char *long_name = nullptr;
  const char *mime_types = nullptr;
  const char *extensions = nullptr;
  AVCodecID audio_codec{};  // default codecs
  AVCodecID video_codec{};
  AVCodecID subtitle_codec{};
  int32_t flags = 0;  // FMT_*
  const AVCodecTag *const *codec_tags = nullptr;
  const AVClass *priv_class = nullptr;
  int32_t priv_size = 0;
  int32_t internal_flags = 0;
  int (*op_write_header)(AVFormatContext *s) = nullptr;
  int (*op_write_packet)(AVFormatContext *s, AVPacket *pkt) = nullptr;
  int (*op_write_trailer)(AVFormatContext *s) = nullptr;
  int (*op_interleave)(AVFormatContext *s, AVPacket *pkt, int flush, int has_packet) = nullptr;
  int (*op_query_codec)(AVCodecID id, int strictness) = nullptr;
  void (*op_get_output_timestamp)(AVFormatContext *s, int stream, int64_t *dts, int64_t *wall) = nullptr;
  int (*op_control_message)(AVFormatContext *s, int type, void *data, size_t size) = nullptr;
  int (*op_write_uncoded_frame)(AVFormatContext *s, int stream_index, AVFrame **frame, unsigned flags) = nullptr;
  void *op_device_list = nullptr;  // none in this build
  int (*op_init)(AVFormatContext *s) = nullptr;
  void (*op_deinit)(AVFormatContext *s) = nullptr;
  int (*op_check_bitstream)(AVFormatContext *s, AVStream *st, const AVPacket *pkt) = nullptr;
  AVCodecID data_codec{};  // default data codec (fmt_query_codec)
};

// ---- Records -----------------------------------------------------------------

struct AVStream {
  const AVClass *st_class;  // "AVStream"
  int32_t stream_index;
  int32_t stream_id;  // container-specific id
  AVCodecParams *params;
  void *priv;  // the format's per-stream state
  AVFraction time_base;
  int64_t start_time;  // stream time base, AV_TS_UNSET when unknown
  int64_t duration;
  int64_t frame_count;
  int32_t disposition;  // DISPOSITION_*
  AVDiscard discard;
  AVFraction sample_aspect_ratio;
  AVStrDict *metadata;
  AVFraction avg_frame_rate;
  AVPacket attached_pic;
  AVPacketSideData *side_data;  // one entry per kind at most
  int32_t side_data_count;
  int32_t event_flags;
  AVFraction real_frame_rate;
  int32_t pts_wrap_bits;
};

struct AVProgram {
  int32_t id;
  int32_t flags;
  AVDiscard discard;
  uint32_t *stream_indexes;
  uint32_t stream_index_count;
  AVStrDict *metadata;
  int32_t program_num;
  int32_t pmt_pid;
  int32_t pcr_pid;
  int64_t start_time;  // microseconds
  int64_t end_time;
  int64_t pts_wrap_reference;
  int32_t pts_wrap_behavior;
};

struct AVChapter {
  int64_t id;
  AVFraction time_base;
  int64_t start;
  int64_t end;
  AVStrDict *metadata;
};

using FmtIOOpenFn = int (*)(AVFormatContext *s, AVIOContext **out, const char *url, int flags,
                            AVStrDict **options);
using FmtIOCloseFn = int (*)(AVFormatContext *s, AVIOContext *io);
using FmtControlMessageFn = int (*)(AVFormatContext *s, int type, void *data, size_t size);

// Indexes of forced_codec_ids and forced_decoders.
enum FmtForcedKind : int32_t {
  FORCED_VIDEO = 0,
  FORCED_AUDIO = 1,
  FORCED_SUBTITLE = 2,
  FORCED_DATA = 3,
};

struct AVFormatContext {
  const AVClass *fc_class;  // "AVFormatContext"
  const AVDemuxer *demuxer;
  const AVMuxer *muxer;
  void *priv;  // first member the format's private class when it has one
  AVIOContext *io;
  int32_t ctx_flags;  // FMTCTX_*
  uint32_t stream_count;
  AVStream **streams;
  char *url;  // never null once opened
  int64_t start_time;  // microseconds
  int64_t duration;    // microseconds
  int64_t bit_rate;
  uint32_t packet_size;    // "packetsize"
  int32_t max_delay;       // "max_delay"
  int32_t flags;           // "fflags"
  int64_t probesize;       // "probesize"
  int64_t max_analyze_duration;  // "analyzeduration"
  uint8_t *key;            // "cryptokey"
  int32_t keylen;
  uint32_t program_count;
  AVProgram **programs;
  AVCodecID forced_codec_ids[4];  // FmtForcedKind
  uint32_t max_index_size;     // "indexmem"
  uint32_t max_picture_buffer;  // "rtbufsize"
  uint32_t chapter_count;
  AVChapter **chapters;
  AVStrDict *metadata;
  int64_t start_time_realtime;  // "start_time_realtime"
  int32_t fps_probe_size;       // "fpsprobesize"
  int32_t error_recognition;    // "err_detect"
  IOInterruptHook interrupt;
  int32_t debug;  // "fdebug"
  int64_t max_interleave_delta;
  int32_t strict_std_compliance;  // "strict"
  int32_t event_flags;
  int32_t max_ts_probe;
  int32_t avoid_negative_ts;
  int32_t ts_id;
  int32_t audio_preload;
  int32_t max_chunk_duration;  // "chunk_duration"
  int32_t max_chunk_size;      // "chunk_size"
  int32_t use_wallclock_as_timestamps;
  int32_t avio_flags;  // "avioflags"
  DurationMethod duration_method;
  int64_t skip_initial_bytes;
  int32_t correct_ts_overflow;
  int32_t seek2any;
  int32_t flush_packets;
  int32_t probe_score;
  int32_t format_probesize;  // "formatprobesize"
  char *codec_whitelist;
  char *format_whitelist;
  int32_t io_repositioned;
  const AVCodec *forced_decoders[4];  // FmtForcedKind
  int32_t metadata_header_padding;
  void *opaque;
  FmtControlMessageFn control_message_cb;
  int64_t output_ts_offset;
  char *dump_separator;
  char *protocol_whitelist;
  FmtIOOpenFn io_open;
  FmtIOCloseFn io_close;
  char *protocol_blacklist;
  int32_t max_streams;
  int32_t skip_estimate_duration_from_pts;
  int32_t max_probe_packets;
};

// ---- Contexts and streams ---------------------------------------------------------

// The classes of AVFormatContext and AVStream.
const AVClass *fmt_context_class() noexcept;
const AVClass *fmt_stream_class() noexcept;

// A context with every option default; null when memory runs out.
[[nodiscard]] AVFormatContext *fmt_alloc_context() noexcept;
// Frees everything the context owns and the context; nulls *s (null accepted).
void fmt_free_context(AVFormatContext **s) noexcept;

// A new stream appended to s; null at the "max_streams" limit or without memory.
[[nodiscard]] AVStream *fmt_new_stream(AVFormatContext *s) noexcept;
// The program of that id, created when missing; null without memory.
[[nodiscard]] AVProgram *fmt_new_program(AVFormatContext *s, int32_t id) noexcept;
// Adds a stream index to the program of that id (once).
void fmt_program_add_stream(AVFormatContext *s, int32_t program_id, uint32_t stream_index) noexcept;
// The chapter of that id (or a new one), with the given times; null when
// refused or without memory.
[[nodiscard]] AVChapter *fmt_new_chapter(AVFormatContext *s, int64_t id, AVFraction time_base, int64_t start,
                                         int64_t end, const char *title) noexcept;
// Sets the time base (reduced) and wrap bits of a stream.
void fmt_set_pts_info(AVStream *st, int32_t pts_wrap_bits, uint32_t numerator, uint32_t denominator) noexcept;
// Queues every attached picture as the first packet of its stream.
[[nodiscard]] int fmt_queue_attached_pictures(AVFormatContext *s) noexcept;

// Stream side data: adds (replacing the same kind) and finds.
[[nodiscard]] int fmt_stream_add_side_data(AVStream *st, AVPacketSideDataKind kind, uint8_t *data,
                                           size_t size) noexcept;
[[nodiscard]] uint8_t *fmt_stream_new_side_data(AVStream *st, AVPacketSideDataKind kind, size_t size) noexcept;
uint8_t *fmt_stream_get_side_data(const AVStream *st, AVPacketSideDataKind kind, size_t *size) noexcept;

// ---- Registries -------------------------------------------------------------------

// Registry order; *cursor starts at 0. Null at the end.
const AVDemuxer *fmt_demuxer_iterate(uintptr_t *cursor) noexcept;
const AVMuxer *fmt_muxer_iterate(uintptr_t *cursor) noexcept;
// First demuxer whose name list contains short_name (case-insensitive).
[[nodiscard]] const AVDemuxer *fmt_find_demuxer(const char *short_name) noexcept;
// The muxer chosen by name, MIME type and file extension; null if none fits.
[[nodiscard]] const AVMuxer *fmt_guess_muxer(const char *short_name, const char *filename,
                                             const char *mime_type) noexcept;
// 1 when the text after the last '.' of filename is in the extension list.
[[nodiscard]] int fmt_match_ext(const char *filename, const char *extensions) noexcept;

// ---- Probing and opening -------------------------------------------------------------

// The demuxer that scores strictly above *score_max (which is updated), or null.
[[nodiscard]] const AVDemuxer *fmt_probe(const ProbeData *pd, int is_opened, int *score_max) noexcept;
// Reads growing amounts from io and probes them; the score or an error.
[[nodiscard]] int fmt_probe_io(AVIOContext *io, const AVDemuxer **out, const char *filename, void *log_ctx,
                               uint32_t offset, uint32_t max_probe_size) noexcept;
// Opens url (or uses (*ps)->io when the caller set one) and reads the header.
// On success *options holds what nobody consumed; on failure *ps is freed
// and nulled.
[[nodiscard]] int fmt_open_input(AVFormatContext **ps, const char *url, const AVDemuxer *demuxer,
                                 AVStrDict **options) noexcept;
// Closes the demuxer and (unless caller-owned) the I/O, frees the context.
void fmt_close_input(AVFormatContext **ps) noexcept;

// ---- Reading ---------------------------------------------------------------------------

// The next packet (the caller owns it): 0, AVERR_EOF, AVERR_AGAIN or an error.
[[nodiscard]] int fmt_read_frame(AVFormatContext *s, AVPacket *pkt) noexcept;
// Fills in stream parameters, frame rates, start times and durations;
// options: null or one option set per stream existing at the call.
[[nodiscard]] int fmt_find_stream_info(AVFormatContext *s, AVStrDict **options) noexcept;

// ---- Seeking ------------------------------------------------------------------------

[[nodiscard]] int fmt_add_index_entry(AVStream *st, int64_t pos, int64_t timestamp, int32_t size,
                                      int32_t distance, int32_t flags) noexcept;
[[nodiscard]] int fmt_index_search(AVStream *st, int64_t timestamp, int32_t flags) noexcept;
void fmt_trim_index(AVFormatContext *s, int32_t stream_index) noexcept;
[[nodiscard]] int fmt_index_count(const AVStream *st) noexcept;
[[nodiscard]] const IndexEntry *fmt_index_entry(const AVStream *st, int idx) noexcept;
[[nodiscard]] const IndexEntry *fmt_index_entry_by_timestamp(AVStream *st, int64_t timestamp,
                                                             int32_t flags) noexcept;
// The stream a seek without stream index uses; -1 without streams.
[[nodiscard]] int fmt_default_stream(AVFormatContext *s) noexcept;
void fmt_update_cur_dts(AVFormatContext *s, AVStream *ref_st, int64_t timestamp) noexcept;
[[nodiscard]] int fmt_seek_frame(AVFormatContext *s, int stream_index, int64_t timestamp, int flags) noexcept;
[[nodiscard]] int fmt_seek_file(AVFormatContext *s, int stream_index, int64_t min_ts, int64_t ts, int64_t max_ts,
                                int flags) noexcept;
int fmt_flush(AVFormatContext *s) noexcept;

using FmtReadTimestampFn = int64_t (*)(AVFormatContext *s, int stream_index, int64_t *pos, int64_t pos_limit);
[[nodiscard]] int64_t fmt_gen_search(AVFormatContext *s, int stream_index, int64_t target_ts, int64_t pos_min,
                                     int64_t pos_max, int64_t pos_limit, int64_t ts_min, int64_t ts_max,
                                     int flags, int64_t *ts_ret, FmtReadTimestampFn read_timestamp) noexcept;
[[nodiscard]] int64_t fmt_find_last_ts(AVFormatContext *s, int stream_index, int64_t *ts, int64_t *pos,
                                       FmtReadTimestampFn read_timestamp) noexcept;
void fmt_configure_buffers_for_index(AVFormatContext *s, int64_t time_tolerance) noexcept;
// Converts (min, target, max) from tb_in to tb_out: min rounds up, max down,
// the extreme values pass through.
void fmt_rescale_interval(AVFraction tb_in, AVFraction tb_out, int64_t *min_ts, int64_t *ts,
                          int64_t *max_ts) noexcept;

// ---- Description -------------------------------------------------------------------

// Logs the container description at info level: "Input #%d, %s, from '%s':"
// or "Output #%d, %s, to '%s':", metadata, duration, chapters, programs and
// streams.
void fmt_dump_format(AVFormatContext *s, int index, const char *url, int is_output) noexcept;
