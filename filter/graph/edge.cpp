// Edges: linking, insertion, frame queues, status on both sides and the
// consumption interface of filter implementations.
#include <cstring>

#include "filter/graph/formats.h"
#include "filter/graph/internal.h"
#include "util/buffer.h"
#include "util/frame.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/samplefmt.h"

namespace {

// Moves frames across the connection between two filter instances. The source pushes with
// edge_filter_frame into the edge's queue and the destination takes them out with
// inlink_consume_frame or inlink_consume_samples; requests travel the other way as
// frame_wanted_out. The end of a stream is held twice: status_in is what the source declared,
// status_out what the destination side has accepted, and the first is handed over to the second
// only once the queue is empty. These events also raise the ready level of the instance that has
// to act next. Linking, inserting and freeing keep the port slots of both instances in step with
// the edge.
int frame_channel_count(const AVFrame *frame) {
  return frame->layout.count > 0 ? frame->layout.count : frame->channel_count;
}

int64_t visible_width(const AVFrame *frame) {
  return static_cast<int64_t>(frame->width) - static_cast<int64_t>(frame->crop_left) -
         static_cast<int64_t>(frame->crop_right);
}

// The casts keep the subtraction signed in 64 bits, so too much crop goes negative instead of
// wrapping to a huge value. A 1088-line frame with crop_bottom 8 counts as 1080.
int64_t visible_height(const AVFrame *frame) {
  return static_cast<int64_t>(frame->height) - static_cast<int64_t>(frame->crop_top) -
         static_cast<int64_t>(frame->crop_bottom);
}

// Removes the edge from whichever slot of the array holds it.
void clear_slot(AVFilterEdge **edges, unsigned count, const AVFilterEdge *edge) {
  for (unsigned i = 0; i < count; i++)
    if (edges[i] == edge) edges[i] = nullptr;
}

int index_of(AVFilterEdge **edges, unsigned count, const AVFilterEdge *edge) {
  for (unsigned i = 0; i < count; i++)
    if (edges[i] == edge) return static_cast<int>(i);
  return -1;
}

// Gathers whole frames (and the needed part of the next) into one frame of
// between min and max samples.
int take_samples(AVFilterEdge *edge, unsigned min, unsigned max, AVFrame **out) {
  EdgeFrameQueue *fifo = &edge->fifo;
  AVFrame *first = fifo_peek(fifo, 0);
  const auto first_count = static_cast<unsigned>(first->sample_count);
  // A whole, untouched first frame of fitting size is handed out without copying. A partly
  // consumed frame takes the copy path even when its rest would fit.
  if (!fifo->samples_skipped && first_count >= min && first_count <= max) {
    *out = fifo_take(fifo);
    return 0;
  }
  unsigned frames = 0;
  uint64_t samples = 0;
  AVFrame *frame = first;
  for (;;) {
    // Whole frames are counted while they fit in max; the start of the next one is used only if
    // min is not reached yet. Two frames of 1000 with min = max = 1024 give samples = 1024 and
    // frames = 1. Three frames of 600 with min 900 and max 1500 stop at 1200.
    if (samples + static_cast<unsigned>(frame->sample_count) > max) {
      if (samples < min) samples = max;
      break;
    }
    samples += static_cast<unsigned>(frame->sample_count);
    frames++;
    // The caller has lowered min to what is queued where needed, so running out of frames still
    // satisfies it.
    if (frames == fifo->count) break;
    frame = fifo_peek(fifo, frames);
  }
  AVFrame *buf = edge_get_audio_buffer(edge, static_cast<int>(samples));
  if (!buf) return AVERR_NOMEM;
  int ret = frame_copy_props(buf, first);
  if (ret < 0) {
    frame_free(&buf);
    return ret;
  }
  const int channels = frame_channel_count(buf);
  const auto fmt = static_cast<AVSampleFmt>(edge->format);
  int position = 0;
  for (unsigned i = 0; i < frames; i++) {
    AVFrame *f = fifo_take(fifo);
    samples_copy(buf->plane_table, f->plane_table, position, 0, f->sample_count, channels, fmt);
    position += f->sample_count;
    frame_free(&f);
  }
  // Only part of the head is needed: with 1000 copied and 1024 wanted, 24 samples are copied and
  // skipped in place, leaving the rest queued for the next call.
  if (static_cast<uint64_t>(position) < samples) {
    const int rest = static_cast<int>(samples) - position;
    AVFrame *f = fifo_peek(fifo, 0);
    samples_copy(buf->plane_table, f->plane_table, position, 0, rest, channels, fmt);
    fifo_skip_samples(fifo, static_cast<uint64_t>(rest), edge->time_base);
  }
  *out = buf;
  return 0;
}

// What every consumption does after taking a frame.
void consume_update(AVFilterEdge *edge, const AVFrame *frame) {
  // The order matters: due commands run before the timeline is evaluated, so an "enable" command
  // already governs this frame. frames_out rises afterwards, so the variable n is 0 for the first
  // frame.
  edge_update_current_pts(edge, frame->pts);
  edge_process_commands(edge, frame);
  edge->destination->is_disabled = !edge_evaluate_timeline(edge, frame);
  edge->frames_out++;
  edge->samples_out += frame->sample_count > 0 ? frame->sample_count : 0;
}

}  // namespace

int edge_link(AVFilterInstance *src, unsigned src_port_index, AVFilterInstance *dst,
              unsigned dst_port_index) noexcept {
  if (!src || !dst) return AVERR_INVAL;
  FATAL_ASSERT(src->graph == dst->graph);
  if (src_port_index >= src->output_count || dst_port_index >= dst->input_count ||
      src->output_edges[src_port_index] || dst->input_edges[dst_port_index])
    return AVERR_INVAL;
  if (!src->initialized || !dst->initialized) {
    log_message(src, LOG_ERROR, "Filters must be initialized before linking.\n");
    return AVERR_INVAL;
  }
  const AVMediaKind src_type = src->output_ports[src_port_index].media_type;
  const AVMediaKind dst_type = dst->input_ports[dst_port_index].media_type;
  if (src_type != dst_type) {
    log_message(src, LOG_ERROR,
                "Media type mismatch between the '%s' filter output pad %u (%s) and the '%s' filter input pad %u "
                "(%s)\n",
                instance_display_name(src), src_port_index, media_type_text(src_type), instance_display_name(dst),
                dst_port_index, media_type_text(dst_type));
    return AVERR_INVAL;
  }
  auto *edge = static_cast<AVFilterEdge *>(mem_alloc_zeroed(sizeof(AVFilterEdge)));
  if (!edge) return AVERR_NOMEM;
  src->output_edges[src_port_index] = edge;
  dst->input_edges[dst_port_index] = edge;
  edge->source = src;
  edge->source_port = &src->output_ports[src_port_index];
  edge->destination = dst;
  edge->destination_port = &dst->input_ports[dst_port_index];
  edge->media_type = src_type;
  edge->format = -1;
  // Index 0 is a valid heap position, so being outside the heap needs -1; edge_free and
  // edge_update_current_pts test for that.
  edge->heap_index = -1;
  edge->current_pts = AV_TS_UNSET;
  edge->current_pts_us = AV_TS_UNSET;
  edge->status_in_pts = AV_TS_UNSET;
  return 0;
}

void edge_free(AVFilterEdge **edge) noexcept {
  if (!edge || !*edge) return;
  AVFilterEdge *e = *edge;
  *edge = nullptr;
  // Both instances must drop the edge, or their port slots would point to freed memory and
  // edge_link would see the ports as taken.
  if (e->source) clear_slot(e->source->output_edges, e->source->output_count, e);
  if (e->destination) clear_slot(e->destination->input_edges, e->destination->input_count, e);
  if (e->heap_index >= 0 && e->graph) graph_heap_remove(e->graph, e);
  // The lists record the addresses of slots inside this edge, so they must let go before its
  // memory is freed.
  edge_release_lists(e);
  data_ref_release(&e->hw_frames);
  fifo_free_all(&e->fifo);
  frame_pool_free(&e->frame_pool);
  speaker_layout_release(&e->layout);
  mem_free(e);
}

// Turns source -> old_dst into source -> instance -> old_dst. The existing edge keeps its source
// and now ends at the instance; a new edge leads from there to the port it used to feed.
int edge_insert_filter(AVFilterEdge *edge, AVFilterInstance *instance, unsigned in_index,
                       unsigned out_index) noexcept {
  AVFilterInstance *old_dst = edge->destination;
  log_message(old_dst, LOG_VERBOSE, "auto-inserting filter '%s' between the filter '%s' and the filter '%s'\n",
              instance_display_name(instance), instance_display_name(edge->source), instance_display_name(old_dst));
  if (in_index >= instance->input_count || instance->input_edges[in_index]) return AVERR_INVAL;
  const int dst_index = index_of(old_dst->input_edges, old_dst->input_count, edge);
  if (dst_index < 0) return AVERR_BUG;
  // The port must look free or edge_link refuses it; the failure branch below puts the edge back.
  old_dst->input_edges[dst_index] = nullptr;
  int ret = edge_link(instance, out_index, old_dst, static_cast<unsigned>(dst_index));
  if (ret < 0) {
    old_dst->input_edges[dst_index] = edge;
    return ret;
  }
  edge->destination = instance;
  edge->destination_port = &instance->input_ports[in_index];
  instance->input_edges[in_index] = edge;
  // What the old destination declared now belongs to the new edge.
  AVFilterEdge *next = instance->output_edges[out_index];
  // Moving a list takes its owner record along and leaves the slot of the old edge empty for what
  // the inserted instance declares.
  if (edge->out_config.formats) list_changeref(&edge->out_config.formats, &next->out_config.formats);
  if (edge->out_config.sample_rates) list_changeref(&edge->out_config.sample_rates, &next->out_config.sample_rates);
  if (edge->out_config.layouts) list_changeref(&edge->out_config.layouts, &next->out_config.layouts);
  return 0;
}

// ---- Status and time ----

void instance_unblock(AVFilterInstance *instance) noexcept {
  for (unsigned i = 0; i < instance->output_count; i++)
    if (instance->output_edges[i]) instance->output_edges[i]->frame_blocked_in = 0;
}

// The level is only raised. Here a new frame asks for 300, a status for 200 and a request for 100,
// so a lesser event cannot hide a greater one.
void instance_set_ready(AVFilterInstance *instance, unsigned priority) noexcept {
  if (instance->ready < priority) instance->ready = priority;
}

// An unset pts keeps the last known time. The heap entry is updated after the new time is stored,
// and only while the edge is in the heap.
void edge_update_current_pts(AVFilterEdge *edge, int64_t pts) noexcept {
  if (pts == AV_TS_UNSET) return;
  edge->current_pts = pts;
  edge->current_pts_us = scale_to_base(pts, edge->time_base, TIME_BASE_US);
  if (edge->graph && edge->heap_index >= 0) graph_heap_update(edge->graph, edge);
}

// Repeating the same status changes nothing, but a second, different one is a fatal error. Queued
// frames stay, and the destination meets the status after them.
void edge_set_status_in(AVFilterEdge *edge, int status, int64_t pts) noexcept {
  if (edge->status_in == status) return;
  FATAL_ASSERT(!edge->status_in);
  edge->status_in = status;
  edge->status_in_pts = pts;
  edge->frame_wanted_out = 0;
  edge->frame_blocked_in = 0;
  instance_unblock(edge->destination);
  instance_set_ready(edge->destination, 200);
}

void edge_set_status_out(AVFilterEdge *edge, int status, int64_t pts) noexcept {
  if (edge->status_out) return;
  // A destination that asked again before failing must not keep the want.
  edge->frame_wanted_out = 0;
  edge->status_out = status;
  if (pts != AV_TS_UNSET) edge_update_current_pts(edge, pts);
  instance_unblock(edge->destination);
  instance_set_ready(edge->source, 200);
}

// ---- Pushing and requesting ----

int edge_filter_frame(AVFilterEdge *edge, AVFrame *frame) noexcept {
  // The frame belongs to this function from here on: error paths free it, success leaves it to the
  // queue. Nothing is processed yet; the destination is only made ready to consume it.
  AVFilterInstance *dst = edge->destination;
  if (edge->media_type == MEDIA_KIND_VIDEO) {
    if (!(dst->definition->internal_flags & FILTER_ACCEPTS_FRAME_CHANGES) &&
        (visible_width(frame) != edge->width || visible_height(frame) != edge->height ||
         frame->format != edge->format)) {
      log_message(dst, LOG_ERROR, "Changing video frame properties on the fly is not supported by all filters.\n");
      frame_free(&frame);
      return AVERR_INVALIDDATA;
    }
  } else if (edge->media_type == MEDIA_KIND_AUDIO) {
    const char *problem = nullptr;
    if (frame->format != edge->format)
      problem = "Format change is not supported\n";
    else if (speaker_layout_differs(&frame->layout, &edge->layout))
      problem = "Channel layout change is not supported\n";
    else if (frame->sample_rate != edge->sample_rate)
      problem = "Sample rate change is not supported\n";
    if (problem) {
      log_message(dst, LOG_ERROR, "%s", problem);
      frame_free(&frame);
      return AVERR_PATCHWELCOME;
    }
  }
  edge->frame_wanted_out = 0;
  edge->frame_blocked_in = 0;
  edge->frames_in++;
  edge->samples_in += frame->sample_count > 0 ? frame->sample_count : 0;
  instance_unblock(dst);
  int ret = fifo_add(&edge->fifo, frame);
  if (ret < 0) {
    frame_free(&frame);
    return ret;
  }
  instance_set_ready(dst, 300);
  return 0;
}

// Returns nonzero once the edge is closed. While frames are still queued ahead of status_in the
// answer is 0, because they must be consumed first; with an empty queue the source's status is
// accepted here on behalf of the destination.
int edge_request_frame(AVFilterEdge *edge) noexcept {
  if (edge->status_out) return edge->status_out;
  if (edge->status_in) {
    if (edge->fifo.count) return 0;
    edge_set_status_out(edge, edge->status_in, edge->status_in_pts);
    return edge->status_out;
  }
  edge->frame_wanted_out = 1;
  instance_set_ready(edge->source, 100);
  return 0;
}

// ---- Consumption ----

unsigned inlink_queued_frames(const AVFilterEdge *edge) noexcept { return edge->fifo.count; }

uint64_t inlink_queued_samples(const AVFilterEdge *edge) noexcept { return fifo_queued_samples(&edge->fifo); }

AVFrame *inlink_peek_frame(AVFilterEdge *edge, unsigned idx) noexcept { return fifo_peek(&edge->fifo, idx); }

int inlink_check_available_frame(const AVFilterEdge *edge) noexcept { return edge->fifo.count > 0; }

// At the end of the stream any rest is enough: with min 1024 and 300 samples queued this turns
// true as soon as status_in is set.
int inlink_check_available_samples(const AVFilterEdge *edge, unsigned min) noexcept {
  const uint64_t samples = fifo_queued_samples(&edge->fifo);
  return samples >= min || (edge->status_in && samples);
}

int inlink_consume_frame(AVFilterEdge *edge, AVFrame **frame) noexcept {
  *frame = nullptr;
  if (!edge->fifo.count) return 0;
  if (edge->fifo.samples_skipped) {
    // The rest of a partly consumed frame comes out as a new frame.
    AVFrame *head = fifo_peek(&edge->fifo, 0);
    const auto n = static_cast<unsigned>(head->sample_count);
    return inlink_consume_samples(edge, n, n, frame);
  }
  AVFrame *f = fifo_take(&edge->fifo);
  consume_update(edge, f);
  *frame = f;
  return 1;
}

int inlink_consume_samples(AVFilterEdge *edge, unsigned min, unsigned max, AVFrame **frame) noexcept {
  *frame = nullptr;
  if (min == 0) min = 1;
  if (max < min) max = min;
  if (!edge->fifo.count) return 0;
  const uint64_t queued = fifo_queued_samples(&edge->fifo);
  if (queued < min) {
    // Without status_in more samples may still come, so a short queue yields 0 and stays
    // untouched. At the end min drops, for example from 1024 to 300, while max keeps its value.
    if (!edge->status_in) return 0;
    // At the end whatever is left goes out, even frames without samples.
    min = static_cast<unsigned>(queued);
  }
  AVFrame *f = nullptr;
  int ret = take_samples(edge, min, max, &f);
  if (ret < 0) return ret;
  consume_update(edge, f);
  *frame = f;
  return 1;
}

// Reports the end only after the queued frames are consumed, so data ahead of it is not lost. The
// first successful call copies status_in to status_out and advances the time to status_in_pts if
// that is set; later calls return 1 again.
int inlink_acknowledge_status(AVFilterEdge *edge, int *status, int64_t *pts) noexcept {
  *status = 0;
  *pts = edge->current_pts;
  if (edge->fifo.count) return 0;
  if (edge->status_out) {
    // Already acknowledged: the input stays closed.
    *status = edge->status_out;
    return 1;
  }
  if (!edge->status_in) return 0;
  edge->status_out = edge->status_in;
  *status = edge->status_out;
  edge_update_current_pts(edge, edge->status_in_pts);
  *pts = edge->current_pts;
  return 1;
}

// Closes the input from the destination side. The frames still queued have no taker any more and
// are freed; a second call returns at once.
void inlink_set_status(AVFilterEdge *edge, int status) noexcept {
  if (edge->status_out) return;
  edge->frame_wanted_out = 0;
  edge->frame_blocked_in = 0;
  edge_set_status_out(edge, status, AV_TS_UNSET);
  while (edge->fifo.count) {
    AVFrame *f = fifo_take(&edge->fifo);
    frame_free(&f);
  }
  // The source learns of the closure through outlink_get_status, which reads this field; a status
  // it already declared is kept.
  if (!edge->status_in) edge->status_in = status;
}

void inlink_request_frame(AVFilterEdge *edge) noexcept {
  if (edge->status_in || edge->status_out) return;
  edge->frame_wanted_out = 1;
  instance_set_ready(edge->source, 100);
}

int outlink_get_status(const AVFilterEdge *edge) noexcept { return edge->status_in; }

int outlink_frame_wanted(const AVFilterEdge *edge) noexcept { return edge->frame_wanted_out; }

void outlink_set_status(AVFilterEdge *edge, int status, int64_t pts) noexcept { edge_set_status_in(edge, status, pts); }

// On success *frame is writable, either the original or a copy that replaces it; on failure the
// caller still holds the unchanged original.
int inlink_make_writable(AVFilterEdge *edge, AVFrame **frame) noexcept {
  AVFrame *in = *frame;
  if (frame_is_writable(in)) return 0;
  log_message(edge->destination, LOG_DEBUG, "Copying data in avfilter.\n");
  AVFrame *out = nullptr;
  if (edge->media_type == MEDIA_KIND_VIDEO)
    out = edge_get_video_buffer(edge, in->width, in->height);
  else if (edge->media_type == MEDIA_KIND_AUDIO)
    out = edge_get_audio_buffer(edge, in->sample_count);
  else
    return AVERR_INVAL;
  if (!out) return AVERR_NOMEM;
  int ret = frame_copy_props(out, in);
  if (ret >= 0) ret = frame_copy_data(out, in);
  if (ret < 0) {
    frame_free(&out);
    return ret;
  }
  frame_free(&in);
  *frame = out;
  return 0;
}
