// graph_config: validity, negotiation, edge configuration from the sinks
// upwards, size checks and the sink heap.
#include "filter/graph/internal.h"
#include "util/buffer.h"
#include "util/imgutils.h"
#include "util/log.h"
#include "util/mem.h"

namespace {

// Requires an edge on every pad of every instance. The later steps, build_sink_heap above all,
// dereference these edges without testing them.
int check_validity(AVFilterGraph *graph, void *log_ctx) {
  for (unsigned i = 0; i < graph->instance_count; i++) {
    const AVFilterInstance *f = graph->instances[i];
    for (unsigned j = 0; j < f->input_count; j++) {
      if (f->input_edges[j]) continue;
      log_message(log_ctx, LOG_ERROR,
                  "Input pad \"%s\" with type %s of the filter instance \"%s\" of %s not connected to any source\n",
                  f->input_ports[j].name, media_type_text(f->input_ports[j].media_type), instance_display_name(f),
                  f->definition->name);
      return AVERR_INVAL;
    }
    for (unsigned j = 0; j < f->output_count; j++) {
      if (f->output_edges[j]) continue;
      log_message(log_ctx, LOG_ERROR,
                  "Output pad \"%s\" with type %s of the filter instance \"%s\" of %s not connected to any "
                  "destination\n",
                  f->output_ports[j].name, media_type_text(f->output_ports[j].media_type), instance_display_name(f),
                  f->definition->name);
      return AVERR_INVAL;
    }
  }
  return 0;
}

// Only 0/0 counts as unset; a value such as 0/1 was chosen by a callback and is kept.
bool fraction_unset(AVFraction q) { return !q.numerator && !q.denominator; }

// Configures the input edges of an instance, depth first: the source instance's own inputs are
// settled by recursion before the edge that leaves it. init_state goes to CONFIGURING before the
// recursion and to CONFIGURED at the end, which handles both shared paths and loops.
int config_edges(AVFilterInstance *instance) {
  for (unsigned i = 0; i < instance->input_count; i++) {
    AVFilterEdge *edge = instance->input_edges[i];
    if (!edge) continue;
    if (!edge->source || !edge->destination) {
      log_message(instance, LOG_ERROR, "Not all input and output are properly linked (%u).\n", i);
      return AVERR_INVAL;
    }
    AVFilterInstance *src = edge->source;
    // The first input of the source instance supplies the defaults below; it is null when the
    // source instance has no inputs.
    AVFilterEdge *in = src->input_count ? src->input_edges[0] : nullptr;
    // The timestamps are reset before the state test, so an edge that is already configured gets
    // this too.
    edge->current_pts = AV_TS_UNSET;
    edge->current_pts_us = AV_TS_UNSET;
    if (edge->init_state == EDGE_CONFIGURED) continue;
    // Meeting an edge that is still CONFIGURING means the recursion has come back to where it
    // started. It stops here with 0, so a loop is logged but is not an error.
    if (edge->init_state == EDGE_CONFIGURING) {
      log_message(instance, LOG_INFO, "circular filter chain detected\n");
      return 0;
    }
    edge->init_state = EDGE_CONFIGURING;
    // Must run before the output callback, which may read the properties of the source instance's
    // inputs.
    int ret = config_edges(src);
    if (ret < 0) return ret;
    if (edge->source_port->config_props) {
      ret = edge->source_port->config_props(edge);
      if (ret < 0) {
        log_message(src, LOG_ERROR, "Failed to configure output pad on %s\n", instance_display_name(src));
        return ret;
      }
    } else if (src->input_count != 1) {
      // Without a callback the properties can only be inherited, and that is unambiguous only with
      // exactly one input.
      log_message(src, LOG_ERROR,
                  "Source filters and filters with more than one input must set config_props() callbacks on all "
                  "outputs\n");
      return AVERR_INVAL;
    }
    // Fills in only what the callback left unset. A video edge with no upstream edge gets
    // microseconds and square pixels, but there is no sensible default for its size.
    if (edge->media_type == MEDIA_KIND_VIDEO) {
      if (fraction_unset(edge->time_base)) edge->time_base = in ? in->time_base : TIME_BASE_US;
      if (fraction_unset(edge->sample_aspect)) edge->sample_aspect = in ? in->sample_aspect : AVFraction{1, 1};
      if (in) {
        if (fraction_unset(edge->frame_rate)) edge->frame_rate = in->frame_rate;
        if (!edge->width) edge->width = in->width;
        if (!edge->height) edge->height = in->height;
      } else if (!edge->width || !edge->height) {
        log_message(src, LOG_ERROR, "Video source filters must set their output link's width and height\n");
        return AVERR_INVAL;
      }
    } else if (edge->media_type == MEDIA_KIND_AUDIO) {
      if (in && fraction_unset(edge->time_base)) edge->time_base = in->time_base;
      // Reached with nothing to inherit, this makes one tick one sample, for example 1/48000 at 48
      // kHz.
      if (fraction_unset(edge->time_base)) edge->time_base = AVFraction{1, edge->sample_rate};
    }
    // Filters that do not handle hardware frames themselves pass on the context of their first
    // input. The edge holds its own reference, so the one it had is released first.
    if (in && in->hw_frames && !(src->definition->internal_flags & FILTER_HWFRAME_AWARE)) {
      data_ref_release(&edge->hw_frames);
      edge->hw_frames = data_ref_new(in->hw_frames);
      if (!edge->hw_frames) return AVERR_NOMEM;
    }
    // Runs last so that the destination sees the final properties of the edge.
    if (edge->destination_port->config_props) {
      ret = edge->destination_port->config_props(edge);
      if (ret < 0) {
        log_message(instance, LOG_ERROR, "Failed to configure input pad on %s\n", instance_display_name(instance));
        return ret;
      }
    }
    edge->init_state = EDGE_CONFIGURED;
  }
  return 0;
}

// Collects the edges that end in instances without outputs. The first pass counts them and resets
// the indices, the second fills an array of exactly that size.
int build_sink_heap(AVFilterGraph *graph) {
  GraphInternal *internal = graph->internal;
  int sinks = 0;
  for (unsigned i = 0; i < graph->instance_count; i++) {
    AVFilterInstance *f = graph->instances[i];
    for (unsigned j = 0; j < f->input_count; j++) f->input_edges[j]->graph = graph;
    for (unsigned j = 0; j < f->output_count; j++) f->output_edges[j]->graph = graph;
    // -1 marks an edge as outside the heap; the second pass overwrites it for the sink edges.
    for (unsigned j = 0; j < f->input_count; j++) f->input_edges[j]->heap_index = -1;
    if (!f->output_count) sinks += static_cast<int>(f->input_count);
  }
  // Dropping the previous heap first lets the graph be configured more than once.
  mem_free(internal->sink_heap);
  internal->sink_heap = nullptr;
  internal->sink_count = 0;
  if (!sinks) return 0;
  internal->sink_heap = static_cast<AVFilterEdge **>(mem_alloc_array(static_cast<size_t>(sinks), sizeof(AVFilterEdge *)));
  if (!internal->sink_heap) return AVERR_NOMEM;
  for (unsigned i = 0; i < graph->instance_count; i++) {
    AVFilterInstance *f = graph->instances[i];
    if (f->output_count) continue;
    for (unsigned j = 0; j < f->input_count; j++) {
      AVFilterEdge *edge = f->input_edges[j];
      // The index and slot are set before graph_heap_update, so the edge is already a heap member
      // when its position is updated.
      edge->heap_index = internal->sink_count;
      internal->sink_heap[internal->sink_count++] = edge;
      graph_heap_update(graph, edge);
    }
  }
  return 0;
}

}  // namespace

// The order matters: validity guarantees the edges, negotiation precedes the config callbacks, and
// the sizes can be checked only once those callbacks have run. The first error ends the call.
int graph_config(AVFilterGraph *graph, void *log_ctx) noexcept {
  if (!graph) return AVERR_INVAL;
  if (!log_ctx) log_ctx = graph;
  int ret = check_validity(graph, log_ctx);
  if (ret < 0) return ret;
  ret = graph_negotiate(graph, log_ctx);
  if (ret < 0) return ret;
  // Starting at the instances without outputs is enough to reach everything upstream of them
  // through the recursion.
  for (unsigned i = 0; i < graph->instance_count; i++) {
    AVFilterInstance *f = graph->instances[i];
    if (f->output_count) continue;
    ret = config_edges(f);
    if (ret < 0) return ret;
  }
  for (unsigned i = 0; i < graph->instance_count; i++) {
    AVFilterInstance *f = graph->instances[i];
    for (unsigned j = 0; j < f->output_count; j++) {
      const AVFilterEdge *edge = f->output_edges[j];
      if (edge->media_type != MEDIA_KIND_VIDEO) continue;
      // A negative width or height becomes a huge unsigned value here, so it is presented to the
      // check as an oversized image.
      ret = image_check_size(static_cast<unsigned>(edge->width), static_cast<unsigned>(edge->height), 0, f);
      if (ret < 0) return ret;
    }
  }
  return build_sink_heap(graph);
}
