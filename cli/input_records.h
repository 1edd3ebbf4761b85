// The front end's records of one input file and its streams. The input
// layer makes and frees them; every stage reads them.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <thread>
#include <vector>

#include "cli/progress.h"
#include "cli/stream_spec.h"
#include "codec/codec.h"
#include "format/format.h"
#include "util/rational.h"

struct DecodeState;
struct GraphInput;
struct MessageQueue;
struct OutputStream;

// decode_purpose bits.
constexpr int DECODE_FOR_ENCODER = 1;
constexpr int DECODE_FOR_FILTER = 2;

struct SourceStream {
  int file_index;
  int index;
  AVStream *stream;
  bool idle;                 // no output or graph takes it: the container discards it
  AVDiscard user_discard;    // -vn/-an/-sn/-dn or -discard
  int decode_purpose;        // DECODE_* bits
  const AVCodec *decoder;    // may be null
  AVCodecContext *decoder_context;
  AVStrDict *decoder_options;
  AVCodecParams *params;
  double timestamp_scale;    // -itsscale
  int autorotate;
  AVFraction forced_rate;    // -r on the input, 0/0 none
  AVFraction guessed_rate;
  int top_field_first;
  int guess_layout_max;
  int fix_sub_duration;
  int reinit_filters;
  bool wrap_checked;
  int64_t lowest_pts, highest_pts;  // stream time base
  int repeat_pict;

  // Timing, microseconds.
  bool first_ts_seen;
  int64_t initial_dts, dts, expect_dts, pts, expect_pts;
  int64_t first_dts;
  int64_t wall_start;
  bool saw_packet;

  // The output streams this stream feeds (owned by their files).
  OutputStream **outputs;
  int nb_outputs;

  ProgressInputStream *progress;  // counters the final statistics read

  // Each stage's own state of the stream, owned by that stage.
  DecodeState *decode;                    // decoded streams
  std::vector<GraphInput *> graph_inputs; // the graph inputs it feeds (owned by their graphs)
  bool stats_frame_data;                  // a statistics writer wants its frames' data
  uint64_t stats_frames_numbered;         // frames numbered for it so far
};

struct SourceFile {
  int index;
  AVFormatContext *container;
  SourceStream *streams;
  int nb_streams;
  int64_t ts_shift;        // µs, added in the demuxer thread
  int64_t input_offset;    // -itsoffset
  int64_t discont_shift;   // µs, applied by the main thread
  int64_t last_dts_us;
  int64_t seek_start;      // -ss or the -sseof result, AV_TS_UNSET none
  int64_t start_effective;
  int64_t duration_limit;  // -t (or -to minus start), INT64_MAX none
  int sync_ref;
  bool realtime_rate;
  float read_rate;
  bool accurate_seek;
  int loop_count;
  int64_t loop_duration;
  AVFraction loop_time_base;
  MessageQueue *queue;
  int queue_capacity;
  bool non_blocking;
  int new_stream_warned_below;
  bool at_eof;
  bool starved;

  std::thread thread;
  bool thread_started;
  std::atomic<bool> stop_requested{false};

  // The matcher's view of the container, built at open time.
  StreamFacts *facts_streams;
  ContainerFacts facts;
  ProgressInputFile progress;
};


inline std::span<SourceStream> ifile_streams(const SourceFile *f) noexcept {
  return {f->streams, static_cast<size_t>(f->nb_streams)};
}
inline std::span<OutputStream *const> ist_outputs(const SourceStream *ist) noexcept {
  return {ist->outputs, static_cast<size_t>(ist->nb_outputs)};
}
