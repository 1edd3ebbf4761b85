// Filter graphs: filter definitions, their instances inside a graph, the
// edges between ports with their frame queues and end-of-stream status, the
// readiness-driven scheduler, commands, the timeline and frame allocation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/codec_id.h"
#include "util/channel_layout.h"
#include "util/class.h"
#include "util/error.h"
#include "util/pixfmt.h"
#include "util/rational.h"
#include "util/samplefmt.h"

struct AVFrame;
struct AVStrDict;
struct AVDataRef;
struct AVExpression;
struct AVFilterInstance;
struct AVFilterEdge;
struct AVFilterGraph;
struct FormatList;
struct LayoutList;
struct FramePool;
struct FilterCommand;
struct GraphInternal;

// Definition flags.
constexpr int FILTER_DYNAMIC_INPUTS = 1;
constexpr int FILTER_DYNAMIC_OUTPUTS = 2;
constexpr int FILTER_SLICE_THREADS = 4;
constexpr int FILTER_METADATA_ONLY = 8;
constexpr int FILTER_TIMELINE_GENERIC = 0x10000;
constexpr int FILTER_TIMELINE_INTERNAL = 0x20000;
constexpr int FILTER_TIMELINE = FILTER_TIMELINE_GENERIC | FILTER_TIMELINE_INTERNAL;

// Internal definition flags.
constexpr int FILTER_HWFRAME_AWARE = 1;
// Frames whose size or format differ from the input edge's are accepted:
// the filter never sizes its work from the edge.
constexpr int FILTER_ACCEPTS_FRAME_CHANGES = 2;

// Port flags.
constexpr int PORT_NEEDS_WRITABLE = 1;
constexpr int PORT_FREE_NAME = 2;

// Thread types.
constexpr int THREAD_SLICE = 1;

// Command flags.
constexpr int COMMAND_ONE = 1;   // stop once one instance has accepted it
constexpr int COMMAND_FAST = 2;  // only commands that are fast to execute

// Returned by activate callbacks that had nothing to do.
constexpr int FILTER_NOT_READY = averr_tag('N', 'R', 'D', 'Y');

// Edge configuration states.
constexpr int EDGE_UNCONFIGURED = 0;
constexpr int EDGE_CONFIGURING = 1;
constexpr int EDGE_CONFIGURED = 2;

enum FormatsMode : uint8_t {
  FORMATS_PASSTHROUGH = 0,
  FORMATS_QUERY_FUNC = 1,
  FORMATS_PIXFMT_LIST = 2,
  FORMATS_SAMPLEFMT_LIST = 3,
  FORMATS_SINGLE_PIXFMT = 4,
  FORMATS_SINGLE_SAMPLEFMT = 5,
};

using FilterFrameFn = int (*)(AVFilterEdge *edge, AVFrame *frame);
using RequestFrameFn = int (*)(AVFilterEdge *edge);
using ConfigPropsFn = int (*)(AVFilterEdge *edge);
using VideoBufferFn = AVFrame *(*)(AVFilterEdge *edge, int width, int height);
using AudioBufferFn = AVFrame *(*)(AVFilterEdge *edge, int samples);

// A port definition; instances hold copies (possibly added at run time).
struct AVFilterPort {
  const char *name;  // heap string owned by the port with PORT_FREE_NAME
  AVMediaKind media_type;
  int flags;
  union {
    VideoBufferFn video;
    AudioBufferFn audio;
  } get_buffer;
  FilterFrameFn filter_frame;      // inputs: receives a frame (ownership passes)
  RequestFrameFn request_frame;    // outputs: asked for output
  ConfigPropsFn config_props;      // configures the edge on this side
};

using JobFn = int (*)(AVFilterInstance *instance, void *arg, int job, int job_count);
// A caller-supplied slice executor: runs fn for every job below job_count
// and stores each result in results[job] when results is not null.
using GraphExecutor = int (*)(AVFilterInstance *instance, JobFn fn, void *arg, int *results, int job_count);

// A static filter definition; unset members are null or zero, so instances
// name only what they set.
struct AVFilter {
  const char *name = nullptr;
  const char *description = nullptr;
  const AVFilterPort *inputs = nullptr;
  const AVFilterPort *outputs = nullptr;
  const AVClass *private_class = nullptr;  // first member of the private context when set
  int flags = 0;
  uint8_t input_count = 0;
  uint8_t output_count = 0;
  FormatsMode formats_mode{};
  int (*preinit)(AVFilterInstance *instance) = nullptr;
  int (*init)(AVFilterInstance *instance) = nullptr;
  void (*uninit)(AVFilterInstance *instance) = nullptr;
  union {
    int (*query)(AVFilterInstance *instance) = nullptr;
    const AVPixFmt *pixel_formats;    // ended by PIXFMT_NONE
    const AVSampleFmt *sample_formats;  // ended by SAMPLEFMT_NONE
    AVPixFmt pixel_format;
    AVSampleFmt sample_format;
  } formats{};
  int private_size = 0;
  int internal_flags = 0;
  int (*process_command)(AVFilterInstance *instance, const char *command, const char *argument, char *reply,
                         int reply_size, int flags) = nullptr;
  int (*activate)(AVFilterInstance *instance) = nullptr;
};

// Variables of the timeline expression.
enum TimelineVar : int {
  TIMELINE_VAR_T = 0,
  TIMELINE_VAR_N = 1,
  TIMELINE_VAR_POS = 2,
  TIMELINE_VAR_W = 3,
  TIMELINE_VAR_H = 4,
  TIMELINE_VAR_COUNT = 5,
};

// One configured use of a definition inside a graph.
struct AVFilterInstance {
  const AVClass *av_class;  // "AVFilter"
  const AVFilter *definition;
  char *instance_name;

  AVFilterPort *input_ports;
  AVFilterEdge **input_edges;
  unsigned input_count;
  AVFilterPort *output_ports;
  AVFilterEdge **output_edges;
  unsigned output_count;

  void *priv;  // private context of definition->private_size bytes
  AVFilterGraph *graph;

  int thread_type;  // option "thread_type"
  int initialized;
  FilterCommand *command_queue;  // ordered by time

  char *enable_text;  // option "enable"
  AVExpression *enable_expr;
  double var_values[TIMELINE_VAR_COUNT];
  int is_disabled;

  AVDataRef *hw_device;
  int threads;  // option "threads"
  unsigned ready;
  int extra_hw_frames;  // option "extra_hw_frames"
};

// Negotiation slots of one side of an edge (audio edges use all three).
struct FormatConfig {
  FormatList *formats;
  FormatList *sample_rates;
  LayoutList *layouts;
};

// Frames waiting on an edge: a circular array whose capacity is a power of
// two (one embedded slot at first).
struct EdgeFrameQueue {
  AVFrame **slots;
  AVFrame *embedded;
  uint32_t head;
  uint32_t count;
  uint32_t capacity;
  uint64_t frames_added;
  uint64_t frames_removed;
  uint64_t samples_added;
  uint64_t samples_removed;
  uint64_t samples_skipped;  // taken from the head frame so far
};

struct AVFilterEdge {
  AVFilterInstance *source;
  AVFilterPort *source_port;
  AVFilterInstance *destination;
  AVFilterPort *destination_port;
  AVMediaKind media_type;

  // Video.
  int width;
  int height;
  AVFraction sample_aspect;
  // Audio.
  uint64_t channel_mask;  // legacy, follows layout when it has native order
  int sample_rate;
  AVSpeakerLayout layout;

  int format;  // AVPixFmt or AVSampleFmt; -1 before negotiation
  AVFraction time_base;

  FormatConfig in_config;   // declared by the source for this output
  FormatConfig out_config;  // declared by the destination for this input

  int init_state;
  AVFilterGraph *graph;
  int64_t current_pts;     // in time_base
  int64_t current_pts_us;  // in microseconds
  int heap_index;          // position in the graph's sink heap, -1 when absent
  AVFraction frame_rate;
  int min_samples;
  int max_samples;

  int64_t frames_in;
  int64_t frames_out;
  int64_t samples_in;
  int64_t samples_out;

  FramePool *frame_pool;
  int frame_wanted_out;
  AVDataRef *hw_frames;
  EdgeFrameQueue fifo;
  int frame_blocked_in;
  int status_in;
  int64_t status_in_pts;
  int status_out;
};

struct AVFilterGraph {
  const AVClass *av_class;  // "AVFilterGraph"
  AVFilterInstance **instances;  // creation order
  unsigned instance_count;

  char *scale_sws_opts;      // option "scale_sws_opts"
  int thread_type;           // option "thread_type"
  int threads;               // option "threads"
  char *aresample_swr_opts;  // option "aresample_swr_opts"

  int disable_auto_convert;  // no automatic conversion filters
  void *opaque;
  GraphExecutor execute;  // optional caller-supplied slice executor

  GraphInternal *internal;
};

// ---- Registry ----

// *iterator starts as null; null after the last definition.
const AVFilter *filter_next(void **iterator) noexcept;
const AVFilter *filter_find(const char *name) noexcept;

// ---- Graphs and instances ----

[[nodiscard]] AVFilterGraph *graph_alloc() noexcept;
void graph_free(AVFilterGraph **graph) noexcept;
[[nodiscard]] AVFilterInstance *graph_alloc_instance(AVFilterGraph *graph, const AVFilter *definition,
                                                     const char *name) noexcept;
// The instance named name (instance names only), or null.
AVFilterInstance *graph_get_instance(AVFilterGraph *graph, const char *name) noexcept;

[[nodiscard]] int instance_init_str(AVFilterInstance *instance, const char *text) noexcept;
// options may be null; leftovers stay in *options.
[[nodiscard]] int instance_init_dict(AVFilterInstance *instance, AVStrDict **options) noexcept;
[[nodiscard]] int graph_create_filter(AVFilterInstance **instance, const AVFilter *definition, const char *name,
                                      const char *text, void *opaque, AVFilterGraph *graph) noexcept;
void instance_free(AVFilterInstance *instance) noexcept;
[[nodiscard]] int instance_append_input(AVFilterInstance *instance, const AVFilterPort *port) noexcept;
[[nodiscard]] int instance_append_output(AVFilterInstance *instance, const AVFilterPort *port) noexcept;

// The classes of instances and graphs.
const AVClass *filter_instance_class() noexcept;
const AVClass *filter_graph_class() noexcept;

// Splits filter argument text into *dict with positional names from the
// options of private_class.
[[nodiscard]] int filter_options_split(void *log_ctx, const AVClass *private_class, AVStrDict **dict,
                                       const char *text) noexcept;

// ---- Edges ----

[[nodiscard]] int edge_link(AVFilterInstance *src, unsigned src_port_index, AVFilterInstance *dst,
                            unsigned dst_port_index) noexcept;
// Frees the edge and clears both instances' pointers to it.
void edge_free(AVFilterEdge **edge) noexcept;
[[nodiscard]] int edge_insert_filter(AVFilterEdge *edge, AVFilterInstance *instance, unsigned in_index,
                                     unsigned out_index) noexcept;
// "video", "audio"... or "?".
const char *media_type_text(AVMediaKind type) noexcept;

// ---- Configuration and running ----

[[nodiscard]] int graph_config(AVFilterGraph *graph, void *log_ctx) noexcept;
[[nodiscard]] int graph_run_once(AVFilterGraph *graph) noexcept;
[[nodiscard]] int graph_request_oldest(AVFilterGraph *graph) noexcept;
[[nodiscard]] int graph_send_command(AVFilterGraph *graph, const char *target, const char *command,
                                     const char *argument, char *reply, int reply_size, int flags) noexcept;
[[nodiscard]] int graph_queue_command(AVFilterGraph *graph, const char *target, const char *command,
                                      const char *argument, int flags, double time) noexcept;

// ---- For filter implementations ----

[[nodiscard]] int edge_filter_frame(AVFilterEdge *edge, AVFrame *frame) noexcept;
[[nodiscard]] int edge_request_frame(AVFilterEdge *edge) noexcept;

// 1 with a frame, 0 when none, or an error.
[[nodiscard]] int inlink_consume_frame(AVFilterEdge *edge, AVFrame **frame) noexcept;
[[nodiscard]] int inlink_consume_samples(AVFilterEdge *edge, unsigned min, unsigned max, AVFrame **frame) noexcept;
// 1 when the queue is empty and a status is pending (now acknowledged).
[[nodiscard]] int inlink_acknowledge_status(AVFilterEdge *edge, int *status, int64_t *pts) noexcept;
void inlink_set_status(AVFilterEdge *edge, int status) noexcept;
// Asks the source side for a frame (wanted mark, source ready 100).
void inlink_request_frame(AVFilterEdge *edge) noexcept;
[[nodiscard]] int inlink_make_writable(AVFilterEdge *edge, AVFrame **frame) noexcept;
unsigned inlink_queued_frames(const AVFilterEdge *edge) noexcept;
uint64_t inlink_queued_samples(const AVFilterEdge *edge) noexcept;
// The idx-th queued frame, still owned by the queue.
AVFrame *inlink_peek_frame(AVFilterEdge *edge, unsigned idx) noexcept;
int inlink_check_available_frame(const AVFilterEdge *edge) noexcept;
int inlink_check_available_samples(const AVFilterEdge *edge, unsigned min) noexcept;

int outlink_get_status(const AVFilterEdge *edge) noexcept;
int outlink_frame_wanted(const AVFilterEdge *edge) noexcept;
// The source side ends the stream on an output edge at pts (edge time base).
void outlink_set_status(AVFilterEdge *edge, int status, int64_t pts) noexcept;

void instance_set_ready(AVFilterInstance *instance, unsigned priority) noexcept;

[[nodiscard]] AVFrame *edge_get_video_buffer(AVFilterEdge *edge, int width, int height) noexcept;
// The new picture of a filter that writes one for each input: a buffer of
// width x height from edge carrying in's properties; null with the error in
// *err when either step fails.
[[nodiscard]] AVFrame *edge_get_output_picture(AVFilterEdge *edge, const AVFrame *in, int width, int height,
                                               int *err) noexcept;
[[nodiscard]] AVFrame *edge_get_audio_buffer(AVFilterEdge *edge, int samples) noexcept;
// The allocators behind them, for use as a port's get_buffer.
[[nodiscard]] AVFrame *edge_default_video_buffer(AVFilterEdge *edge, int width, int height) noexcept;
[[nodiscard]] AVFrame *edge_default_audio_buffer(AVFilterEdge *edge, int samples) noexcept;
// Asks the instance's first output edge: the buffer comes from downstream.
[[nodiscard]] AVFrame *edge_pass_on_video_buffer(AVFilterEdge *edge, int width, int height) noexcept;
[[nodiscard]] AVFrame *edge_pass_on_audio_buffer(AVFilterEdge *edge, int samples) noexcept;

[[nodiscard]] int instance_process_command(AVFilterInstance *instance, const char *command, const char *argument,
                                           char *reply, int reply_size, int flags) noexcept;
// The usual process_command: sets the runtime option of that name.
[[nodiscard]] int instance_process_option_command(AVFilterInstance *instance, const char *command,
                                                  const char *argument, char *reply, int reply_size,
                                                  int flags) noexcept;
int instance_thread_count(const AVFilterInstance *instance) noexcept;
int instance_execute(AVFilterInstance *instance, JobFn job_fn, void *argument, int *results,
                     int job_count) noexcept;
// The name used in messages: the instance name, else the filter name.
const char *instance_display_name(const AVFilterInstance *instance) noexcept;
