// The front end's records of one output file and its streams. The output
// layer makes them and the muxing path frees them; every stage reads them.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <thread>
#include <type_traits>

#include "cli/progress.h"
#include "codec/bsf/bsf.h"
#include "codec/codec.h"
#include "format/format.h"
#include "util/class.h"

struct EncodeState;
struct GraphOutput;
struct OstGraphSettings;
struct StreamStats;
struct SourceStream;
struct HandoffQueue;
struct LockstepQueue;

// done_flags bits.
constexpr int OST_ENCODER_FINISHED = 1;
constexpr int OST_MUXER_FINISHED = 2;

struct OutputStream {
  const AVClass *ost_class;  // "OutputStream"
  int file_index;
  int index;                 // = container stream index
  char log_name[64];
  AVStream *stream;
  SourceStream *source;      // null for attachments and graph outputs
  const AVCodec *encoder;    // null: stream copy
  AVCodecContext *encoder_context;
  AVStrDict *encoder_options;
  bool attachment;

  int64_t frame_limit;       // -frames, INT64_MAX none
  AVFraction frame_rate;     // -r
  int fps_mode;              // encoded video: the VSYNC_* mode chosen at set-up
  bool keep_pix_fmt;         // -pix_fmt +NAME: no automatic conversion
  bool rotation_overridden;  // -metadata rotate=ANGLE
  double rotation_override;  // degrees
  AVFraction frame_aspect_ratio;
  int keep_before_start;     // -copypriorss, -1
  int copy_leading_nonkey;   // -copyinkf
  bool filter_given;         // -filter or -filter_script
  int *mapped_channels;      // -map_channel source channels, -1 muted (mem_alloc)
  int nb_mapped_channels;
  int max_muxing_queue_size;
  int64_t muxing_queue_data_threshold;
  char *bsf_text;            // -bsf, owned
  AVBSFContext *bsf;

  int done_flags;            // OST_* bits
  bool ready;                // initialised (copy set up / encoder opened)
  bool graph_inputs_exhausted;
  bool blocked;
  bool copy_started;
  int64_t copy_start;        // µs
  AVFraction mux_timebase;   // time base of the packets handed to the muxing path
  int64_t last_written_dts;  // µs, for the scheduler; AV_TS_UNSET none
  int64_t audio_rescale_state;

  // Before the muxer thread runs: owned packets (null marks the end).
  AVPacket **mux_queue;
  int mux_queue_count;
  int mux_queue_capacity;
  int64_t mux_queue_bytes;

  // Muxer-thread state.
  int64_t mux_last_dts;      // container time base, AV_TS_UNSET none
  int mux_sync_index;        // -1 when not in the muxer sync queue

  ProgressOutputStream *progress;

  // Each stage's own state of the stream, owned and freed by that stage.
  EncodeState *encode;                // encoded streams
  StreamStats *stats;                 // the statistics writers, or null
  GraphOutput *graph_output;          // the graph output feeding the stream, or null
  OstGraphSettings *graph_settings;   // what shapes its simple graph, or null
};
static_assert(std::is_standard_layout_v<OutputStream>);

struct OutputFile {
  const AVClass *of_class;   // "OutputFile"
  int index;
  char log_name[32];
  AVFormatContext *container;
  const AVMuxer *format;
  char *url;
  OutputStream **streams;
  int nb_streams;
  int64_t duration_limit;    // µs, INT64_MAX none
  int64_t start_time;        // µs, AV_TS_UNSET none
  bool shortest;
  bool bitexact;
  AVStrDict *muxer_options;
  int thread_queue_size;
  int64_t size_limit;
  float shortest_buf_duration;
  LockstepQueue *mux_sync;
  LockstepQueue *encode_sync;  // the encoders' -shortest/-frames queue (the encoder's), or null

  HandoffQueue *handoff;
  std::thread thread;  // the muxer thread, joinable while it runs
  std::atomic<int> thread_result{0};
  // Signals may interrupt this file's I/O. Not for a seekable local file:
  // its writes never wait on anything slow, and an interrupted one would
  // throw away the buffered bytes and the header patches.
  std::atomic<bool> io_interruptible{true};
  bool header_done;
  bool trailer_done;

  ProgressOutputFile progress;
  ProgressOutputStream *progress_streams;
};
static_assert(std::is_standard_layout_v<OutputFile>);

inline std::span<OutputStream *const> ofile_streams(const OutputFile *of) noexcept {
  return {of->streams, static_cast<size_t>(of->nb_streams)};
}
