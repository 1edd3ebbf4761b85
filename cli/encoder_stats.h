// Encoder statistics files (-stats_enc_pre, -stats_enc_post, -stats_mux_pre
// with their *_fmt formats), the -vstats file, and the source-frame data
// that the "input" directives need.
#pragma once

#include <atomic>
#include <cstdint>

#include "util/rational.h"

struct AVFrame;
struct AVPacket;
struct ContainerFacts;
struct FileOptions;
struct OutputStream;
struct SourceStream;
struct StatsFile;
struct StreamFacts;

enum StatsComponentKind : int32_t {
  STATS_LITERAL = 0,
  STATS_FILE_IDX,       // "fidx"
  STATS_STREAM_IDX,     // "sidx"
  STATS_FRAME_NUM,      // "n"
  STATS_FRAME_NUM_IN,   // "ni"
  STATS_TIMEBASE,       // "tb"
  STATS_TIMEBASE_IN,    // "tbi"
  STATS_PTS,            // "pts"
  STATS_PTS_TIME,       // "t"
  STATS_PTS_IN,         // "ptsi"
  STATS_PTS_TIME_IN,    // "ti"
  STATS_DTS,            // "dts"
  STATS_DTS_TIME,       // "dt"
  STATS_SAMPLE_NUM,     // "sn"
  STATS_NB_SAMPLES,     // "samp"
  STATS_PKT_SIZE,       // "size"
  STATS_BITRATE,        // "br"
  STATS_AVG_BITRATE,    // "abr"
};

struct StatsComponent {
  StatsComponentKind kind;
  char *text;  // STATS_LITERAL only (mem_alloc)
};

enum StatsWriterKind : int32_t {
  STATS_PRE_ENCODE = 0,
  STATS_POST_ENCODE = 1,
  STATS_PRE_MUX = 2,
};

struct StatsWriter {
  StatsComponent *components = nullptr;  // null: the writer is off
  int32_t nb_components = 0;
  StatsWriterKind kind = STATS_PRE_ENCODE;
  int32_t file_index = 0, stream_index = 0;
  StatsFile *file = nullptr;  // shared by every writer naming the same path
};

// What a line reports besides the frame or packet.
struct StatsCounters {
  uint64_t number;           // frame or packet number
  uint64_t samples_encoded;  // "sn"
  uint64_t encoded_bytes;    // "abr"
};

// The source frame's number in its decoder, PTS and time base, carried
// through filters (frame opaque_ref) and encoders (packet opaque_ref).
struct StatsFrameData {
  uint64_t number;
  int64_t pts;
  AVFraction time_base;
};

// Parses format and opens (or shares) path for the stream's writer. Errors
// are logged and returned; the caller ends the program.
[[nodiscard]] int stats_init(OutputStream *ost, StatsWriter *w, StatsWriterKind kind, const char *path,
                             const char *format) noexcept;
// One line for a frame (pre-encode) or a packet.
void stats_write(StatsWriter *w, const AVFrame *frame, const AVPacket *pkt, const StatsCounters &counters) noexcept;
void stats_writer_release(StatsWriter *w) noexcept;

// The three writers of one encoded stream, set up from its options when
// its output file opens (exits on errors); kept until clean-up.
struct StreamStats {
  StatsWriter pre, post, mux;
  std::atomic<uint64_t> encoded_bytes{0};  // read by the muxer thread
};
StreamStats *stream_stats_setup(OutputStream *ost, FileOptions *fo, const ContainerFacts *view,
                                const StreamFacts *sf) noexcept;
// Releases the stream's writers (before stats_files_close); nulls *ss.
void stream_stats_free(StreamStats **ss) noexcept;
// The pre-mux line of a packet in the stream's time base (muxer thread);
// number: the stream's muxed packets before this one.
void stats_write_muxed(const OutputStream *ost, const AVPacket *pkt, uint64_t number) noexcept;

// Whether a statistics writer wants the data of the stream's frames.
bool stats_frame_data_wanted(const SourceStream *ist) noexcept;
// The decoder's side: attaches the frame's number, PTS and time base when
// wanted (the number counts the stream's frames given here).
[[nodiscard]] int stats_frame_data_attach(SourceStream *ist, AVFrame *frame) noexcept;
// The data attached to a frame or a packet, or null.
const StatsFrameData *stats_frame_data_of_frame(const AVFrame *frame) noexcept;
const StatsFrameData *stats_frame_data_of_packet(const AVPacket *pkt) noexcept;

// One -vstats line for a video packet of the stream (opens the file on
// first use; exits when it cannot). quality in lambda units, pict_type an
// AVPictureType, error0 -1 when unknown.
struct VstatsLine {
  int32_t quality;
  int32_t pict_type;
  int64_t error0;
  uint64_t frame_number;   // encoded packets before this one
  uint64_t encoded_bytes;  // before this packet
};
void vstats_write(const OutputStream *ost, const AVPacket *pkt, const VstatsLine &line) noexcept;

// Closes the -vstats file and every statistics file (clean-up).
void stats_files_close() noexcept;
