// Filter graph descriptions: "[in]scale=640:360,format=yuv420p[v];[v]split[a][b]"
// parsed into a segment, whose filters are then created, given their options,
// initialised and linked in separate steps, leaving the open ports to the
// caller.
#pragma once

#include <cstddef>

#include "filter/filter.h"

struct AVStrDict;

struct PortLabel {
  char *label;  // non-empty
};

struct FilterParams {
  AVFilterInstance *instance;  // null before creation or once removed
  char *filter_name;           // non-null: creation pending
  char *instance_name;         // text after "@", or null
  AVStrDict *options;          // pairs written for the filter
  PortLabel *inputs;
  unsigned input_count;
  PortLabel *outputs;
  unsigned output_count;
};

struct FilterChain {
  FilterParams **filters;
  size_t filter_count;
};

struct GraphSegment {
  AVFilterGraph *graph;
  FilterChain **chains;
  size_t chain_count;
  char *scale_sws_opts;  // "flags=..." from a leading "sws_flags=" clause
};

// A singly linked list of ports left unconnected.
struct OpenPort {
  char *name;  // label, or null
  AVFilterInstance *instance;
  int port_index;
  OpenPort *next;
};

[[nodiscard]] int segment_parse(AVFilterGraph *graph, const char *text, int flags, GraphSegment **segment) noexcept;
[[nodiscard]] int segment_create_filters(GraphSegment *segment, int flags) noexcept;
[[nodiscard]] int segment_apply_opts(GraphSegment *segment, int flags) noexcept;
[[nodiscard]] int segment_init(GraphSegment *segment, int flags) noexcept;
[[nodiscard]] int segment_link(GraphSegment *segment, int flags, OpenPort **open_inputs,
                               OpenPort **open_outputs) noexcept;
[[nodiscard]] int segment_apply(GraphSegment *segment, int flags, OpenPort **open_inputs,
                                OpenPort **open_outputs) noexcept;
void segment_free(GraphSegment **segment) noexcept;

[[nodiscard]] OpenPort *open_port_alloc() noexcept;
void open_port_free(OpenPort **list) noexcept;

[[nodiscard]] int graph_parse(AVFilterGraph *graph, const char *text, OpenPort **open_inputs,
                              OpenPort **open_outputs) noexcept;
// Consumes caller_inputs and caller_outputs.
[[nodiscard]] int graph_parse_legacy(AVFilterGraph *graph, const char *text, OpenPort *caller_inputs,
                                     OpenPort *caller_outputs, void *log_ctx) noexcept;
[[nodiscard]] int graph_parse_with_ports(AVFilterGraph *graph, const char *text, OpenPort **caller_inputs,
                                         OpenPort **caller_outputs, void *log_ctx) noexcept;
