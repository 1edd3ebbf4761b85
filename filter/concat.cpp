// "concat": joins n segments, each of v video and a audio streams, one after
// the other. Each segment's timestamps are shifted by the end of those before
// it; audio streams that end early in a segment are padded with silence to
// the segment's end so that the streams stay together.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cinttypes>
#include <cstdio>

#include "filter/graph/formats.h"
#include "filter/graph/internal.h"
#include "filter/video/video_filters.h"
#include "util/frame.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/option.h"
#include "util/rational.h"

namespace {

// Joins the segments by reading only the current segment's inputs, moving their frames onto one
// microsecond timeline and passing each to the output with the same stream index. concat_activate
// drives everything: it hands a waiting frame to push_frame, which records where that stream ends,
// and once every input of the segment has ended it calls next_segment. That step pads the audio,
// moves the shift to the latest end and goes on to the next segment or closes the outputs. Frames
// for later segments wait in their edges' queues until then.
constexpr AVFraction kOutBase = {1, 1000000};

// State of one output across the whole run: end carries over from segment to segment, while done
// is cleared each time a new segment starts.
struct ConcatStream {
  int64_t end;  // end of the latest frame, output base; AV_TS_UNSET before any
  int done;     // this segment's input has ended
};

struct ConcatContext {
  const AVClass *av_class;
  int segments;  // "n"
  int video;     // "v"
  int audio;     // "a"
  // Turns a mismatch of picture size or aspect between segments from a configuration error into a
  // logged message.
  int unsafe;

  // Runs from 0 up to segments; that last value means all segments have ended, and input_of must
  // not be called with it.
  int current;    // the segment being passed on
  int64_t delta;  // shift of the current segment, output base
  ConcatStream *streams;  // one per output
};
static_assert(offsetof(ConcatContext, av_class) == 0);

#define OFF(f) static_cast<int32_t>(offsetof(ConcatContext, f))
constexpr uint32_t kF = OPTF_VIDEO | OPTF_AUDIO | OPTF_FILTERING;
// The defaults join two segments of one video stream each. v and a may each be 0, but concat_init
// refuses both being 0.
const AVOption kConcatOptions[] = {
    {"n", "specify the number of segments", OFF(segments), OPT_INT, {.i64 = 2}, 1, INT_MAX, kF, nullptr},
    {"v", "specify the number of video streams", OFF(video), OPT_INT, {.i64 = 1}, 0, INT_MAX, kF, nullptr},
    {"a", "specify the number of audio streams", OFF(audio), OPT_INT, {.i64 = 0}, 0, INT_MAX, kF, nullptr},
    {"unsafe", "enable unsafe mode", OFF(unsafe), OPT_BOOLEAN, {.i64 = 0}, 0, 1, kF, nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

const AVClass kConcatClass = {.name = "concat", .item_name_fn = default_item_name, .options = kConcatOptions,
                              .category = CAT_FILTER};

ConcatContext *ctx_of(AVFilterInstance *instance) { return static_cast<ConcatContext *>(instance->priv); }

int stream_count(const ConcatContext *c) { return c->video + c->audio; }
// Streams are numbered video first: with v=1 and a=2, index 0 is video and 1 and 2 are audio. Port
// creation and edge lookup both rely on this order.
AVMediaKind kind_of(const ConcatContext *c, int k) { return k < c->video ? MEDIA_KIND_VIDEO : MEDIA_KIND_AUDIO; }

int concat_config_output(AVFilterEdge *outlink);

// The port gets its own heap copy of the name and, through PORT_FREE_NAME, owns it, so the caller
// can reuse its buffer. Only outputs get a configuration callback.
int add_port(AVFilterInstance *instance, bool output, AVMediaKind kind, const char *name) {
  AVFilterPort port{};
  port.name = mem_strdup(name);
  if (!port.name) return AVERR_NOMEM;
  port.media_type = kind;
  port.flags = PORT_FREE_NAME;
  if (output) port.config_props = concat_config_output;
  return output ? instance_append_output(instance, &port) : instance_append_input(instance, &port);
}

int concat_init(AVFilterInstance *instance) {
  ConcatContext *c = ctx_of(instance);
  const int streams = stream_count(c);
  // The product is widened to 64 bits because n alone may be as large as INT_MAX.
  if (streams == 0 || int64_t{streams} * c->segments > 1024) {
    log_message(instance, LOG_ERROR, "Invalid number of segments or streams: n=%d v=%d a=%d.\n", c->segments,
                c->video, c->audio);
    return AVERR_INVAL;
  }
  char name[48];
  for (int s = 0; s < c->segments; s++) {
    for (int k = 0; k < streams; k++) {
      const bool video = kind_of(c, k) == MEDIA_KIND_VIDEO;
      // Inputs are appended segment by segment, which is the order input_of computes. With n=2,
      // v=1, a=1 they are in0:v0, in0:a0, in1:v0, in1:a0. Audio numbers restart at 0, hence the
      // subtraction.
      std::snprintf(name, sizeof name, "in%d:%c%d", s, video ? 'v' : 'a', video ? k : k - c->video);
      int ret = add_port(instance, false, kind_of(c, k), name);
      if (ret < 0) return ret;
    }
  }
  for (int k = 0; k < streams; k++) {
    const bool video = kind_of(c, k) == MEDIA_KIND_VIDEO;
    std::snprintf(name, sizeof name, "out:%c%d", video ? 'v' : 'a', video ? k : k - c->video);
    int ret = add_port(instance, true, kind_of(c, k), name);
    if (ret < 0) return ret;
  }
  c->streams = static_cast<ConcatStream *>(mem_alloc_array_zeroed(static_cast<size_t>(streams), sizeof(ConcatStream)));
  if (!c->streams) return AVERR_NOMEM;
  // Zero is a valid end time, so the zeroed array can't stand for "no frame yet".
  for (int k = 0; k < streams; k++) c->streams[k].end = AV_TS_UNSET;
  return 0;
}

void concat_uninit(AVFilterInstance *instance) { mem_free_and_null(&ctx_of(instance)->streams); }

AVFilterEdge *input_of(AVFilterInstance *instance, int segment, int k) {
  // With two streams per segment, segment 1 and stream 1 give edge 3.
  return instance->input_edges[segment * stream_count(ctx_of(instance)) + k];
}

// Every segment's stream k shares the output's lists, so negotiation gives
// them all one format (and for audio one rate and layout).
int concat_query(AVFilterInstance *instance) {
  ConcatContext *c = ctx_of(instance);
  for (int k = 0; k < stream_count(c); k++) {
    const AVMediaKind kind = kind_of(c, k);
    FormatList *formats = all_formats(kind);
    AVFilterEdge *out = instance->output_edges[k];
    // This filter is the source of its output edges and the destination of its input edges, so it
    // declares formats in in_config on the former and out_config on the latter.
    int ret = list_ref(formats, &out->in_config.formats);
    for (int s = 0; s < c->segments && ret >= 0; s++) ret = list_ref(formats, &input_of(instance, s, k)->out_config.formats);
    if (ret < 0) return ret;
    if (kind != MEDIA_KIND_AUDIO) continue;
    FormatList *rates = all_sample_rates();
    LayoutList *layouts = all_channel_counts();
    ret = list_ref(rates, &out->in_config.sample_rates);
    if (ret >= 0) ret = list_ref(layouts, &out->in_config.layouts);
    for (int s = 0; s < c->segments && ret >= 0; s++) {
      ret = list_ref(rates, &input_of(instance, s, k)->out_config.sample_rates);
      if (ret >= 0) ret = list_ref(layouts, &input_of(instance, s, k)->out_config.layouts);
    }
    if (ret < 0) return ret;
  }
  return 0;
}

int concat_config_output(AVFilterEdge *outlink) {
  AVFilterInstance *instance = outlink->source;
  ConcatContext *c = ctx_of(instance);
  // The position among the output edges is the stream index, which also selects the matching input
  // in every segment.
  int k = 0;
  while (instance->output_edges[k] != outlink) k++;
  const AVFilterEdge *first = input_of(instance, 0, k);
  // Segments may arrive in different time bases, so all outputs use one fixed base, and ends of
  // audio and video can be compared directly.
  outlink->time_base = kOutBase;
  if (kind_of(c, k) == MEDIA_KIND_AUDIO) return 0;
  outlink->width = first->width;
  outlink->height = first->height;
  outlink->sample_aspect = first->sample_aspect;
  outlink->frame_rate = first->frame_rate;
  for (int s = 1; s < c->segments; s++) {
    const AVFilterEdge *in = input_of(instance, s, k);
    // Terms are compared as they stand, so 25/1 and 50/2 count as different. Once rates differ the
    // output keeps 0/1: segments at 25, 30 and 25 fps still end with 0/1.
    if (in->frame_rate.numerator != outlink->frame_rate.numerator ||
        in->frame_rate.denominator != outlink->frame_rate.denominator)
      outlink->frame_rate = AVFraction{0, 1};
    // An aspect with numerator 0 is unset and counts as 1:1, so an unset input matches a
    // square-pixel one.
    const AVFraction a = in->sample_aspect.numerator ? in->sample_aspect : AVFraction{1, 1};
    const AVFraction b = first->sample_aspect.numerator ? first->sample_aspect : AVFraction{1, 1};
    if (in->width != first->width || in->height != first->height || fraction_compare(a, b) != 0) {
      log_message(instance, LOG_ERROR,
                  "Input link %s parameters (size %dx%d, SAR %d:%d) do not match the corresponding output link %s "
                  "parameters (%dx%d, SAR %d:%d)\n",
                  instance->input_ports[s * stream_count(c) + k].name, in->width, in->height, a.numerator,
                  a.denominator, outlink->source_port->name, first->width, first->height, b.numerator, b.denominator);
      // In unsafe mode the check goes on, and the output edge keeps the size and aspect of the
      // first segment.
      if (!c->unsafe) return AVERR_INVAL;
    }
  }
  return 0;
}

// Audio length comes from the sample count: 48000 samples at 48 kHz add 1000000. Video uses the
// frame's duration, then one period of the input's frame rate (25 fps adds 40000), and failing
// both a single microsecond, so that the end still lies past the frame's start.
int64_t frame_end(const AVFilterEdge *in, const AVFrame *f, int64_t out_pts) {
  if (in->media_type == MEDIA_KIND_AUDIO)
    return out_pts + scale_to_base(f->sample_count, AVFraction{1, in->sample_rate}, kOutBase);
  if (f->duration > 0) return out_pts + scale_to_base(f->duration, in->time_base, kOutBase);
  if (in->frame_rate.numerator > 0 && in->frame_rate.denominator > 0)
    return out_pts + scale_to_base(1, fraction_invert(in->frame_rate), kOutBase);
  return out_pts + 1;
}

// Takes ownership of f. With a shift of 2000000, a frame at 40 in a 1/1000 base goes out at
// 2040000.
int push_frame(AVFilterInstance *instance, int k, AVFrame *f) {
  ConcatContext *c = ctx_of(instance);
  const AVFilterEdge *in = input_of(instance, c->current, k);
  AVFilterEdge *out = instance->output_edges[k];
  ConcatStream &st = c->streams[k];
  int64_t pts = f->pts == AV_TS_UNSET ? (st.end == AV_TS_UNSET ? c->delta : st.end)
                                      : scale_to_base(f->pts, in->time_base, kOutBase) + c->delta;
  // Must come before the duration is rescaled below, since frame_end reads it in the input's time
  // base. The maximum keeps a frame with an earlier end from pulling the stream's end back.
  st.end = std::max(st.end == AV_TS_UNSET ? INT64_MIN : st.end, frame_end(in, f, pts));
  f->pts = pts;
  f->time_base = kOutBase;
  if (f->duration > 0 && in->media_type == MEDIA_KIND_VIDEO) f->duration = scale_to_base(f->duration, in->time_base, kOutBase);
  // A closed output drops the frame, but its end was already recorded and still counts towards the
  // segment's length.
  if (outlink_get_status(out)) {
    frame_free(&f);
    return 0;
  }
  return edge_filter_frame(out, f);
}

// Silence from an audio stream's end to the segment's end.
int pad_silence(AVFilterInstance *instance, int k, int64_t until) {
  ConcatContext *c = ctx_of(instance);
  AVFilterEdge *out = instance->output_edges[k];
  ConcatStream &st = c->streams[k];
  // A stream that has not had a frame yet is padded from the start of the segment.
  const int64_t from = st.end == AV_TS_UNSET ? c->delta : st.end;
  int64_t samples = scale_to_base(until - from, kOutBase, AVFraction{1, out->sample_rate});
  int64_t pts = from;
  while (samples > 0 && !outlink_get_status(out)) {
    // A gap of 100000 us at 48 kHz is 4800 samples, sent as 4096 and then 704.
    const int n = static_cast<int>(std::min<int64_t>(samples, 4096));
    AVFrame *f = edge_get_audio_buffer(out, n);
    if (!f) return AVERR_NOMEM;
    f->pts = pts;
    f->time_base = kOutBase;
    pts += scale_to_base(n, AVFraction{1, out->sample_rate}, kOutBase);
    samples -= n;
    int ret = edge_filter_frame(out, f);
    if (ret < 0) return ret;
  }
  // Set to the exact end, even if the output is closed, so that rounding in the chunk times does
  // not carry into the next segment.
  st.end = until;
  return 0;
}

int next_segment(AVFilterInstance *instance) {
  ConcatContext *c = ctx_of(instance);
  const int streams = stream_count(c);
  // Starting from the current shift means a segment without frames has zero length. If video ends
  // at 2000000 and audio at 1900000, audio gets 100000 us of padding and the next segment starts
  // at 2000000.
  int64_t seg_end = c->delta;
  for (int k = 0; k < streams; k++)
    if (c->streams[k].end != AV_TS_UNSET) seg_end = std::max(seg_end, c->streams[k].end);
  for (int k = c->video; k < streams; k++) {
    int ret = pad_silence(instance, k, seg_end);
    if (ret < 0) return ret;
  }
  // Only changed after padding, because pad_silence uses the old shift as its start for a stream
  // without frames.
  c->delta = seg_end;
  c->current++;
  for (int k = 0; k < streams; k++) c->streams[k].done = 0;
  if (c->current >= c->segments) {
    for (int k = 0; k < streams; k++)
      if (!outlink_get_status(instance->output_edges[k])) outlink_set_status(instance->output_edges[k], AVERR_EOF, seg_end);
    return 0;
  }
  log_message(instance, LOG_VERBOSE, "Segment %d starts at %" PRId64 " us.\n", c->current, seg_end);
  return 0;
}

int concat_activate(AVFilterInstance *instance) {
  ConcatContext *c = ctx_of(instance);
  const int streams = stream_count(c);
  // Everything downstream closed: nothing more is read.
  bool all_closed = true;
  for (int k = 0; k < streams; k++) all_closed = all_closed && outlink_get_status(instance->output_edges[k]);
  // Tested before any input_of call: with current equal to segments the index would lie past the
  // last input edge.
  if (all_closed || c->current >= c->segments) {
    for (unsigned i = 0; i < instance->input_count; i++) inlink_set_status(instance->input_edges[i], AVERR_EOF);
    return 0;
  }
  for (int k = 0; k < streams; k++) {
    AVFilterEdge *in = input_of(instance, c->current, k);
    AVFrame *f = nullptr;
    int ret = inlink_consume_frame(in, &f);
    if (ret < 0) return ret;
    if (ret > 0) {
      // Another frame or the end may be waiting already.
      instance_set_ready(instance, 300);
      // One frame is passed on per activation, and lower stream indices are served first.
      return push_frame(instance, k, f);
    }
  }
  bool all_done = true;
  for (int k = 0; k < streams; k++) {
    AVFilterEdge *in = input_of(instance, c->current, k);
    int status = 0;
    int64_t pts = AV_TS_UNSET;
    // The flag remembers the end across activations, since a status is acknowledged only once and
    // the streams of a segment may end at different times.
    if (!c->streams[k].done && inlink_acknowledge_status(in, &status, &pts)) c->streams[k].done = 1;
    all_done = all_done && c->streams[k].done;
  }
  if (all_done) {
    int ret = next_segment(instance);
    // Wakes the filter to read the new segment or, after the last one, to close its inputs.
    instance_set_ready(instance, 100);
    return ret;
  }
  bool wanted = false;
  for (int k = 0; k < streams; k++) wanted = wanted || outlink_frame_wanted(instance->output_edges[k]);
  if (!wanted) return FILTER_NOT_READY;
  // Any output wanting a frame advances every unfinished stream of the
  // segment, so that one ending early does not stall the others.
  for (int k = 0; k < streams; k++)
    if (!c->streams[k].done) inlink_request_frame(input_of(instance, c->current, k));
  return 0;
}

}  // namespace

// Has no fixed ports: concat_init creates them from the options, hence both dynamic flags.
const AVFilter filter_def_concat = {
    .name = "concat",
    .description = "Concatenate audio and video streams.",
    .private_class = &kConcatClass,
    .flags = FILTER_DYNAMIC_INPUTS | FILTER_DYNAMIC_OUTPUTS,
    .formats_mode = FORMATS_QUERY_FUNC,
    .init = concat_init,
    .uninit = concat_uninit,
    .formats = {.query = concat_query},
    .private_size = sizeof(ConcatContext),
    .activate = concat_activate,
};
