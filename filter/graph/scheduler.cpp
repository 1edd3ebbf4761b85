// The scheduler: readiness priorities, the default activation of filters
// that use per-port callbacks, status forwarding and the sink-driven loop.
#include <cstring>

#include "filter/graph/buffer_endpoints.h"
#include "filter/graph/internal.h"
#include "util/frame.h"
#include "util/log.h"

namespace {

// Runs a filter graph one step at a time: graph_run_once() picks the instance with the highest
// ready value, and instance_activate() calls its own activate callback or activate_default(). The
// default step takes queued frames first, then passes on an input's status, and last turns a
// wanted output into a request to the source. edge_request_to_source() carries demand upstream and
// stores failures and end of stream as edge status. graph_request_oldest() drives this from the
// sinks, which sit in a heap ordered by current_pts_us so that the sink furthest behind is served
// first.
int pass_to_first_output(AVFilterEdge *edge, AVFrame *frame) {
  AVFilterInstance *instance = edge->destination;
  // A frame with nowhere to go is dropped and counts as success, because a negative result would
  // make frame_to_filter() close the input.
  if (!instance->output_count || !instance->output_edges[0]) {
    frame_free(&frame);
    return 0;
  }
  return edge_filter_frame(instance->output_edges[0], frame);
}

// Hands one frame to the destination's callback.
int deliver(AVFilterEdge *edge, AVFrame *frame) {
  AVFilterInstance *dst = edge->destination;
  FilterFrameFn filter_frame = edge->destination_port->filter_frame;
  if (!filter_frame) filter_frame = pass_to_first_output;
  if (edge->destination_port->flags & PORT_NEEDS_WRITABLE) {
    int ret = inlink_make_writable(edge, &frame);
    if (ret < 0) {
      frame_free(&frame);
      return ret;
    }
  }
  edge_process_commands(edge, frame);
  dst->is_disabled = !edge_evaluate_timeline(edge, frame);
  // Only filters with the generic timeline flag are bypassed here. Others still get the frame and
  // have to look at is_disabled themselves.
  if (dst->is_disabled && (dst->definition->flags & FILTER_TIMELINE_GENERIC)) filter_frame = pass_to_first_output;
  int ret = filter_frame(edge, frame);
  edge->frames_out++;
  return ret;
}

int frame_to_filter(AVFilterEdge *edge) {
  AVFilterInstance *dst = edge->destination;
  AVFrame *frame = nullptr;
  // A non-zero min_samples asks for a chunk between min_samples and max_samples; zero takes the
  // next frame as it was queued.
  int ret = edge->min_samples
                ? inlink_consume_samples(edge, static_cast<unsigned>(edge->min_samples),
                                         static_cast<unsigned>(edge->max_samples), &frame)
                : inlink_consume_frame(edge, &frame);
  if (ret < 0) return ret;
  if (!frame) return 0;
  // A new frame may let the filter produce output again.
  instance_unblock(dst);
  // The callback sees the count from before this frame; deliver() counts it.
  edge->frames_out--;
  ret = deliver(edge, frame);
  // An error closes the input, unless the edge already carries that same status. Otherwise the
  // instance is made ready again, since one activation handles one frame and more may be queued.
  if (ret < 0 && ret != edge->status_out)
    edge_set_status_out(edge, ret, AV_TS_UNSET);
  else
    instance_set_ready(dst, 300);
  return ret;
}

// Once the input has a status no more samples will come, so a short rest is accepted. With min
// 1024 and 500 samples queued, this is false until status_in is set.
int samples_ready(const AVFilterEdge *edge, unsigned min) {
  return edge->fifo.count && (fifo_queued_samples(&edge->fifo) >= min || edge->status_in);
}

// Something observable that a request on an output can change.
uint64_t forward_progress_mark(const AVFilterInstance *instance, const AVFilterEdge *in) {
  // Only a difference between two marks matters. With an open input and one open output that has
  // frames_in 3 and frames_removed 2, the mark is 12 + 8 = 20; one more frame in makes it 24.
  uint64_t mark = in->status_out ? 1 : 0;
  for (unsigned i = 0; i < instance->output_count; i++) {
    const AVFilterEdge *out = instance->output_edges[i];
    mark += (out->status_in ? 2 : 0) + 4 * static_cast<uint64_t>(out->frames_in) + 4 * out->fifo.frames_removed;
  }
  return mark;
}

// Asks the open outputs in turn until the filter, while answering, takes the status from its
// input. progress counts the outputs asked in the current round, and mark detects a round that had
// no effect, which would otherwise loop forever.
int forward_status_change(AVFilterInstance *instance, AVFilterEdge *in) {
  if (!instance->output_count) return 0;
  unsigned out = 0;
  unsigned progress = 0;
  uint64_t mark = forward_progress_mark(instance, in);
  while (!in->status_out) {
    AVFilterEdge *edge = instance->output_edges[out];
    if (!edge->status_in) {
      progress++;
      int ret = edge_request_to_source(edge);
      if (ret < 0) return ret;
    }
    if (++out == instance->output_count) {
      if (!progress) {
        // Every output is closed already: the input is of no more interest.
        edge_set_status_out(in, in->status_in, in->status_in_pts);
        return 0;
      }
      const uint64_t now = forward_progress_mark(instance, in);
      if (now == mark && !in->status_out) {
        // The requests changed nothing, so another round would not either.
        log_message(instance, LOG_ERROR,
                    "Filter '%s' makes no progress towards the end of its input; its request_frame must "
                    "consume its input.\n",
                    instance_display_name(instance));
        return AVERR_BUG;
      }
      mark = now;
      progress = 0;
      out = 0;
    }
  }
  instance_set_ready(instance, 200);
  return 0;
}

// Does at most one thing per call, and the order matters: queued frames go before a status, so an
// end of stream cannot overtake them, and new requests are made only when the inputs have nothing
// to handle.
int activate_default(AVFilterInstance *instance) {
  for (unsigned i = 0; i < instance->input_count; i++) {
    AVFilterEdge *edge = instance->input_edges[i];
    if (samples_ready(edge, static_cast<unsigned>(edge->min_samples))) return frame_to_filter(edge);
  }
  for (unsigned i = 0; i < instance->input_count; i++) {
    AVFilterEdge *edge = instance->input_edges[i];
    if (edge->status_in && !edge->status_out) return forward_status_change(instance, edge);
  }
  for (unsigned i = 0; i < instance->output_count; i++) {
    AVFilterEdge *edge = instance->output_edges[i];
    // frame_blocked_in is set by edge_request_to_source(), so an unanswered request is not
    // repeated on every activation.
    if (edge->frame_wanted_out && !edge->frame_blocked_in) return edge_request_to_source(edge);
  }
  return FILTER_NOT_READY;
}

// The time of an end of stream that the source could not date itself.
int64_t guess_status_pts(AVFilterInstance *instance, int status, AVFraction time_base) {
  // INT64_MAX stands for "nothing found". The earliest input time wins: 2000 in 1/1000 and 45 in
  // 1/25 become 2000 and 1800 in a 1/1000 base, giving 1800.
  int64_t best = INT64_MAX;
  for (unsigned i = 0; i < instance->input_count; i++) {
    const AVFilterEdge *in = instance->input_edges[i];
    if (in->status_out == status && in->current_pts != AV_TS_UNSET) {
      const int64_t t = scale_to_base(in->current_pts, in->time_base, time_base);
      if (t < best) best = t;
    }
  }
  if (best < INT64_MAX) return best;
  log_message(instance, LOG_WARNING, "EOF timestamp not reliable\n");
  for (unsigned i = 0; i < instance->input_count; i++) {
    const AVFilterEdge *in = instance->input_edges[i];
    if (in->status_in_pts != AV_TS_UNSET) {
      const int64_t t = scale_to_base(in->status_in_pts, in->time_base, time_base);
      if (t < best) best = t;
    }
  }
  return best < INT64_MAX ? best : AV_TS_UNSET;
}

bool is_buffer_sink(const AVFilterInstance *instance) {
  return instance->definition == &filter_def_buffersink || instance->definition == &filter_def_abuffersink;
}

// ---- Sink heap (smallest current_pts_us on top) ----

void heap_place(GraphInternal *internal, AVFilterEdge *edge, int index) {
  // Slot and heap_index must change together, because update and remove find an edge through its
  // heap_index.
  internal->sink_heap[index] = edge;
  edge->heap_index = index;
}

void heap_sift_up(GraphInternal *internal, AVFilterEdge *edge, int index) {
  // Parents slide down into the hole and the edge is written once at the end. Slot 5 has parent (5
  // - 1) / 2 = 2, whose children are slots 5 and 6.
  while (index > 0) {
    const int parent = (index - 1) / 2;
    AVFilterEdge *p = internal->sink_heap[parent];
    if (p->current_pts_us <= edge->current_pts_us) break;
    heap_place(internal, p, index);
    index = parent;
  }
  heap_place(internal, edge, index);
}

void heap_sift_down(GraphInternal *internal, AVFilterEdge *edge, int index) {
  for (;;) {
    int child = 2 * index + 1;
    if (child >= internal->sink_count) break;
    if (child + 1 < internal->sink_count &&
        internal->sink_heap[child + 1]->current_pts_us < internal->sink_heap[child]->current_pts_us)
      child++;
    if (edge->current_pts_us <= internal->sink_heap[child]->current_pts_us) break;
    heap_place(internal, internal->sink_heap[child], index);
    index = child;
  }
  heap_place(internal, edge, index);
}

}  // namespace

int edge_request_to_source(AVFilterEdge *edge) noexcept {
  // Assume the source is blocked; delivering a frame clears the mark.
  edge->frame_blocked_in = 1;
  AVFilterInstance *src = edge->source;
  int ret = -1;
  if (edge->source_port->request_frame)
    ret = edge->source_port->request_frame(edge);
  else if (src->input_count && src->input_edges[0])
    ret = edge_request_frame(src->input_edges[0]);
  if (ret < 0) {
    // AVERR_AGAIN is only a temporary lack of data and must not close the edge; a status that is
    // already set is not set twice.
    if (ret != AVERR_AGAIN && ret != edge->status_in)
      edge_set_status_in(edge, ret, guess_status_pts(src, ret, edge->time_base));
    // End of stream now lives in the edge's status, so callers do not see it as a failure.
    if (ret == AVERR_EOF) ret = 0;
  }
  return ret;
}

int instance_activate(AVFilterInstance *instance) noexcept {
  // Cleared before the call, so that a readiness set during the activation survives it.
  instance->ready = 0;
  int ret = instance->definition->activate ? instance->definition->activate(instance) : activate_default(instance);
  return ret == FILTER_NOT_READY ? 0 : ret;
}

int graph_run_once(AVFilterGraph *graph) noexcept {
  FATAL_ASSERT(graph && graph->instance_count);
  AVFilterInstance *best = graph->instances[0];
  // The strict comparison lets the lower index win a tie.
  for (unsigned i = 1; i < graph->instance_count; i++)
    if (graph->instances[i]->ready > best->ready) best = graph->instances[i];
  if (!best->ready) return AVERR_AGAIN;
  return instance_activate(best);
}

void graph_heap_update(AVFilterGraph *graph, AVFilterEdge *edge) noexcept {
  GraphInternal *internal = graph->internal;
  // Edges outside the heap, such as removed ones with index -1, are ignored. After a changed
  // current_pts_us at most one of the two sifts moves the edge, and the second starts from the
  // index the first one stored.
  if (edge->heap_index < 0 || edge->heap_index >= internal->sink_count) return;
  heap_sift_up(internal, edge, edge->heap_index);
  heap_sift_down(internal, edge, edge->heap_index);
}

void graph_heap_remove(AVFilterGraph *graph, AVFilterEdge *edge) noexcept {
  GraphInternal *internal = graph->internal;
  const int index = edge->heap_index;
  if (index < 0 || index >= internal->sink_count || internal->sink_heap[index] != edge) return;
  edge->heap_index = -1;
  internal->sink_count--;
  // The last entry fills the gap. It may come from another branch, so it can have to move up as
  // well as down. If the removed edge was itself the last, there is no gap.
  if (index < internal->sink_count) {
    AVFilterEdge *last = internal->sink_heap[internal->sink_count];
    heap_place(internal, last, index);
    graph_heap_update(graph, last);
  }
}

int graph_request_oldest(AVFilterGraph *graph) noexcept {
  GraphInternal *internal = graph->internal;
  AVFilterEdge *oldest = nullptr;
  int ret = 0;
  while (internal->sink_count) {
    oldest = internal->sink_heap[0];
    if (is_buffer_sink(oldest->destination)) {
      // Peeking passes no frame out. Anything but end of stream is the final answer for a buffer
      // sink, so the loop further down only serves other sinks.
      ret = sink_get_frame_flags(oldest->destination, nullptr, SINK_PEEK);
      if (ret != AVERR_EOF) return ret;
    } else {
      ret = edge_request_frame(oldest);
    }
    if (ret != AVERR_EOF) break;
    log_message(oldest->destination, LOG_DEBUG, "EOF on sink link %s:%s.\n",
                instance_display_name(oldest->destination), oldest->destination_port->name);
    graph_heap_remove(graph, oldest);
  }
  if (!internal->sink_count) return AVERR_EOF;
  const int64_t count = oldest->frames_out;
  // Runs the graph until the chosen sink has consumed something, which shows as a change in
  // frames_out.
  while (count == oldest->frames_out) {
    ret = graph_run_once(graph);
    // Nothing is ready and no request is pending on this edge, so the demand has to be renewed. If
    // it is still wanted, blocked or closed, AVERR_AGAIN goes to the caller instead.
    if (ret == AVERR_AGAIN && !oldest->frame_wanted_out && !oldest->frame_blocked_in && !oldest->status_in) {
      ret = edge_request_frame(oldest);
      if (ret < 0 && ret != AVERR_EOF) return ret;
    } else if (ret < 0) {
      return ret;
    }
  }
  return 0;
}
