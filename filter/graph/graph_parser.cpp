// Graph descriptions: parsing into segments and the steps that turn a
// segment into linked instances.
#include "filter/graph/graph_parser.h"

#include <cstdio>
#include <cstring>

#include "filter/graph/internal.h"
#include "util/dict.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/option.h"
#include "util/strutil.h"

namespace {

constexpr const char *kWhitespace = " \n\t\r";

void skip_ws(const char **p) { *p += std::strspn(*p, kWhitespace); }

// Frees the label strings as well as the array, then clears both fields so that a repeated call
// finds nothing to free.
void free_labels(PortLabel **labels, unsigned *count) {
  for (unsigned i = 0; i < *count; i++) mem_free((*labels)[i].label);
  mem_free(*labels);
  *labels = nullptr;
  *count = 0;
}

// The created instance is left alone because it belongs to the graph, which is what allows a
// segment to be freed while its filters live on.
void free_params(FilterParams **params) {
  if (!params || !*params) return;
  FilterParams *p = *params;
  mem_free(p->filter_name);
  mem_free(p->instance_name);
  strdict_free(&p->options);
  free_labels(&p->inputs, &p->input_count);
  free_labels(&p->outputs, &p->output_count);
  mem_free_and_null(params);
}

void free_chain(FilterChain **chain) {
  if (!chain || !*chain) return;
  for (size_t i = 0; i < (*chain)->filter_count; i++) free_params(&(*chain)->filters[i]);
  mem_free((*chain)->filters);
  mem_free_and_null(chain);
}

// Grows the array by one pointer. On failure the array is unchanged and the item still belongs to
// the caller, who has to free it.
template <typename T>
int append_pointer(T ***array, size_t *count, T *item) {
  auto *grown = static_cast<T **>(mem_realloc_array(*array, *count + 1, sizeof(T *)));
  if (!grown) return AVERR_NOMEM;
  *array = grown;
  grown[(*count)++] = item;
  return 0;
}

// "[a][b]..." at *p; whitespace after each label is skipped.
int parse_labels(void *log_ctx, const char **p, PortLabel **labels, unsigned *count) {
  // For "[a] [b]scale" this stores a and b and leaves *p at "scale". With no '[' at the start it
  // succeeds and adds nothing.
  while (**p == '[') {
    const char *start = *p;
    (*p)++;
    char *label = read_token(p, "]");
    if (!label || !*label) {
      mem_free(label);
      log_message(log_ctx, LOG_ERROR, "Bad (empty?) label found in the following: \"%s\".\n", start);
      return AVERR_INVAL;
    }
    // The token ended without its closing bracket, as in "[in" at the end of the text.
    if (**p != ']') {
      mem_free(label);
      log_message(log_ctx, LOG_ERROR, "Mismatched '[' found in the following: \"%s\".\n", start);
      return AVERR_INVAL;
    }
    (*p)++;
    auto *grown = static_cast<PortLabel *>(mem_realloc_array(*labels, *count + 1, sizeof(PortLabel)));
    if (!grown) {
      mem_free(label);
      return AVERR_NOMEM;
    }
    *labels = grown;
    // The count rises only together with a stored label, so after an error the caller's cleanup
    // frees exactly the labels that were completed.
    grown[(*count)++].label = label;
    skip_ws(p);
  }
  return 0;
}

// Parses input labels, name, optional @instance, optional =arguments and output labels, in that
// order. "[a]scale@s=64:48[b]" gives input a, filter scale, instance s, the arguments "64:48" and
// output b.
int parse_filter(AVFilterGraph *graph, const char **p, FilterParams **out) {
  auto *params = static_cast<FilterParams *>(mem_alloc_zeroed(sizeof(FilterParams)));
  if (!params) return AVERR_NOMEM;
  // Works at any stage because the structure starts zeroed: fields not yet reached are null and
  // their counts are 0. It logs the text from the point where parsing stopped.
  auto fail = [&](int ret) {
    log_message(graph, LOG_ERROR, "Error parsing a filter description around: %s\n", *p);
    free_params(&params);
    return ret;
  };
  int ret = parse_labels(graph, p, &params->inputs, &params->input_count);
  if (ret < 0) return fail(ret);
  params->filter_name = read_token(p, "=,;[");
  if (!params->filter_name) return fail(AVERR_NOMEM);
  // "scale@s" is split in two: the part after '@' is copied because it is freed separately, and
  // the name is then cut short in its own buffer.
  if (char *at = std::strchr(params->filter_name, '@')) {
    params->instance_name = mem_strdup(at + 1);
    if (!params->instance_name) return fail(AVERR_NOMEM);
    *at = '\0';
  }
  if (**p == '=') {
    (*p)++;
    // Brackets, commas and semicolons end the arguments, since they begin a label, the next filter
    // or the next chain.
    char *args = read_token(p, "[],;");
    if (!args) return fail(AVERR_NOMEM);
    // An unknown filter is tolerated during parsing and splits its options without a class;
    // segment_create_filters is the step that reports it.
    const AVFilter *def = filter_find(params->filter_name);
    ret = filter_options_split(graph, def ? def->private_class : nullptr, &params->options, args);
    mem_free(args);
    if (ret < 0) return fail(ret);
  }
  ret = parse_labels(graph, p, &params->outputs, &params->output_count);
  if (ret < 0) return fail(ret);
  *out = params;
  return 0;
}

// Reads comma-separated filters up to a ';', which it consumes, or the end of the text. On success
// the chain holds at least one filter, which graph_parse_with_ports relies on when it indexes the
// first and last.
int parse_chain(AVFilterGraph *graph, const char **p, FilterChain **out) {
  const char *chain_start = *p;
  auto *chain = static_cast<FilterChain *>(mem_alloc_zeroed(sizeof(FilterChain)));
  if (!chain) return AVERR_NOMEM;
  auto fail = [&](int ret) {
    log_message(graph, LOG_ERROR, "Error parsing filterchain '%s' around: %s\n", chain_start, *p);
    free_chain(&chain);
    return ret;
  };
  for (;;) {
    FilterParams *params = nullptr;
    int ret = parse_filter(graph, p, &params);
    if (ret < 0) return fail(ret);
    // The chain does not own the filter until the append succeeds, so it has to be freed
    // separately here.
    if (append_pointer(&chain->filters, &chain->filter_count, params) < 0) {
      free_params(&params);
      return fail(AVERR_NOMEM);
    }
    skip_ws(p);
    if (**p == ',') {
      (*p)++;
      skip_ws(p);
      // A comma at the very end of the text is accepted and closes the chain.
      if (!**p) break;
      continue;
    }
    if (**p == ';') {
      (*p)++;
      skip_ws(p);
      break;
    }
    if (!**p) break;
    log_message(graph, LOG_ERROR, "Trailing garbage after a filter: %s\n", *p);
    return fail(AVERR_INVAL);
  }
  *out = chain;
  return 0;
}

// A filter_name that is still set marks a filter as not yet created, because
// segment_create_filters clears it. The later steps use this to refuse being run too early.
int pending_message(AVFilterGraph *graph, const FilterParams *p, const char *operation) {
  log_message(graph, LOG_ERROR,
              "A creation-pending filter '%s' present in the segment. All filters must be created or disabled "
              "before calling %s().\n",
              p->filter_name, operation);
  return AVERR_INVAL;
}

// Describes a pad left without a link. The name is copied, so the port outlives the segment; a
// null name stands for a pad without a label.
OpenPort *new_open_port(const char *name, AVFilterInstance *instance, int index) {
  OpenPort *port = open_port_alloc();
  if (!port) return nullptr;
  if (name && !(port->name = mem_strdup(name))) {
    mem_free(port);
    return nullptr;
  }
  port->instance = instance;
  port->port_index = index;
  return port;
}

// Appending at the tail keeps the ports in text order, which matters to graph_parse_legacy: it
// gives the default name to the head of the list.
void append_open(OpenPort **list, OpenPort *port) {
  while (*list) list = &(*list)->next;
  *list = port;
}

// Takes the first entry named name out of *list.
OpenPort *extract_open(const char *name, OpenPort **list) {
  // Walking by the address of each link lets the head be removed like any other entry, with *list
  // updated in place.
  for (; *list; list = &(*list)->next) {
    if ((*list)->name && std::strcmp((*list)->name, name) == 0) {
      OpenPort *found = *list;
      *list = found->next;
      // Detached like this, the port can go to open_port_free, which frees a whole list, without
      // taking its former neighbours along.
      found->next = nullptr;
      return found;
    }
  }
  return nullptr;
}

// Empties the whole graph, including instances that were there before parsing began. The loop
// frees index 0 each time and relies on instance_free to remove the instance from the graph and
// lower instance_count.
void free_all_instances(AVFilterGraph *graph) {
  while (graph->instance_count) instance_free(graph->instances[0]);
  mem_free(graph->instances);
  graph->instances = nullptr;
}

// The filters after (chain c, filter f), inclusive, in text order.
template <typename Fn>
bool for_each_from(GraphSegment *seg, size_t c, size_t f, Fn fn) {
  // Stops at the first filter for which fn returns true. Only the starting chain begins at f; the
  // later chains begin at their first filter.
  for (size_t ci = c; ci < seg->chain_count; ci++) {
    FilterChain *chain = seg->chains[ci];
    for (size_t fi = ci == c ? f : 0; fi < chain->filter_count; fi++)
      if (fn(chain->filters[fi])) return true;
  }
  return false;
}

// Links the inputs of one filter to outputs with the same label at or after it in the text.
// Earlier filters need no search, because their own link_outputs has already looked ahead to this
// one. Inputs that find no partner are added to open_inputs.
int link_inputs(GraphSegment *seg, size_t c, size_t f, OpenPort **open_inputs) {
  FilterParams *p = seg->chains[c]->filters[f];
  AVFilterInstance *inst = p->instance;
  if (p->input_count > inst->input_count) {
    log_message(seg->graph, LOG_ERROR, "More input link labels specified for filter '%s' than it has inputs: %u > %d\n",
                inst->definition->name, p->input_count, static_cast<int>(inst->input_count));
    return AVERR_INVAL;
  }
  for (unsigned i = 0; i < inst->input_count; i++) {
    // An earlier filter has already linked its output to this input.
    if (inst->input_edges[i]) continue;
    const char *label = i < p->input_count ? p->inputs[i].label : nullptr;
    if (label) {
      // The lambda reports whether a partner was found, while ret carries the outcome of linking
      // it; both are needed to tell a failed link from a missing label.
      int ret = 0;
      const bool linked = for_each_from(seg, c, f, [&](FilterParams *q) {
        if (!q->instance) return false;
        // Both bounds are needed: a filter can have fewer labels than pads, and q's labels have
        // not yet been checked against its pad count.
        for (unsigned j = 0; j < q->output_count && j < q->instance->output_count; j++) {
          if (q->instance->output_edges[j] || std::strcmp(q->outputs[j].label, label) != 0) continue;
          ret = edge_link(q->instance, j, inst, i);
          return true;
        }
        return false;
      });
      if (ret < 0) return ret;
      if (linked) continue;
    }
    OpenPort *port = new_open_port(label, inst, static_cast<int>(i));
    if (!port) return AVERR_NOMEM;
    append_open(open_inputs, port);
  }
  return 0;
}

// A labelled output looks for the same input label from this filter onwards. One without a label
// may go only to the next created filter in its own chain. What remains becomes an open port.
int link_outputs(GraphSegment *seg, size_t c, size_t f, OpenPort **open_outputs) {
  FilterChain *chain = seg->chains[c];
  FilterParams *p = chain->filters[f];
  AVFilterInstance *inst = p->instance;
  if (p->output_count > inst->output_count) {
    log_message(seg->graph, LOG_ERROR,
                "More output link labels specified for filter '%s' than it has outputs: %u > %d\n",
                inst->definition->name, p->output_count, static_cast<int>(inst->output_count));
    return AVERR_INVAL;
  }
  for (unsigned j = 0; j < inst->output_count; j++) {
    if (inst->output_edges[j]) continue;
    const char *label = j < p->output_count ? p->outputs[j].label : nullptr;
    int ret = 0;
    bool linked = false;
    if (label) {
      linked = for_each_from(seg, c, f, [&](FilterParams *q) {
        if (!q->instance) return false;
        for (unsigned i = 0; i < q->input_count && i < q->instance->input_count; i++) {
          if (q->instance->input_edges[i] || std::strcmp(q->inputs[i].label, label) != 0) continue;
          ret = edge_link(inst, j, q->instance, i);
          return true;
        }
        return false;
      });
    } else {
      // The next created filter of the chain takes it on its first free,
      // unlabelled input.
      for (size_t fi = f + 1; fi < chain->filter_count; fi++) {
        FilterParams *q = chain->filters[fi];
        if (!q->instance) continue;
        // The first input_count inputs carry labels, so the search starts after them. In
        // "a,[x]overlay" with two overlay inputs, x names input 0 and the output of a goes to
        // input 1.
        for (unsigned i = q->input_count; i < q->instance->input_count; i++) {
          if (q->instance->input_edges[i]) continue;
          ret = edge_link(inst, j, q->instance, i);
          linked = true;
          break;
        }
        // Only the next created filter is tried; if it has no free input, the output stays open
        // rather than skipping ahead.
        break;
      }
    }
    if (ret < 0) return ret;
    if (linked) continue;
    OpenPort *port = new_open_port(label, inst, static_cast<int>(j));
    if (!port) return AVERR_NOMEM;
    append_open(open_outputs, port);
  }
  return 0;
}

}  // namespace

// Zeroed memory gives a port with no name and no successor, the state the list functions expect.
OpenPort *open_port_alloc() noexcept { return static_cast<OpenPort *>(mem_alloc_zeroed(sizeof(OpenPort))); }

// Frees the whole list with its names and leaves *list null. The instances the ports point to are
// not touched.
void open_port_free(OpenPort **list) noexcept {
  if (!list) return;
  while (OpenPort *port = *list) {
    *list = port->next;
    mem_free(port->name);
    mem_free(port);
  }
}

// Frees the parsed description only; instances created from it stay in the graph.
void segment_free(GraphSegment **segment) noexcept {
  if (!segment || !*segment) return;
  GraphSegment *seg = *segment;
  for (size_t i = 0; i < seg->chain_count; i++) free_chain(&seg->chains[i]);
  mem_free(seg->chains);
  mem_free(seg->scale_sws_opts);
  mem_free_and_null(segment);
}

// Turns text into chains of filter parameters without creating any instance. *segment stays null
// unless the whole text parses, and the caller then owns the result.
int segment_parse(AVFilterGraph *graph, const char *text, int flags, GraphSegment **segment) noexcept {
  *segment = nullptr;
  if (flags) return AVERR_NOSYS;
  auto *seg = static_cast<GraphSegment *>(mem_alloc_zeroed(sizeof(GraphSegment)));
  if (!seg) return AVERR_NOMEM;
  seg->graph = graph;
  const char *p = text ? text : "";
  skip_ws(&p);
  if (std::strncmp(p, "sws_flags=", 10) == 0) {
    const char *end = std::strchr(p, ';');
    if (!end) {
      log_message(graph, LOG_ERROR, "sws_flags not terminated with ';'.\n");
      segment_free(&seg);
      return AVERR_INVAL;
    }
    // The 4 characters "sws_" are dropped and the rest is kept as an option string:
    // "sws_flags=bicubic;" is stored as "flags=bicubic".
    seg->scale_sws_opts = mem_strndup(p + 4, static_cast<size_t>(end - (p + 4)));
    if (!seg->scale_sws_opts) {
      segment_free(&seg);
      return AVERR_NOMEM;
    }
    p = end + 1;
  }
  skip_ws(&p);
  while (*p) {
    FilterChain *chain = nullptr;
    int ret = parse_chain(graph, &p, &chain);
    // If the append fails, the chain is still local and is freed here. After a parse error it is
    // already null, because parse_chain frees its own partial result.
    if (ret >= 0 && append_pointer(&seg->chains, &seg->chain_count, chain) < 0) {
      free_chain(&chain);
      ret = AVERR_NOMEM;
    }
    if (ret < 0) {
      segment_free(&seg);
      return ret;
    }
    skip_ws(&p);
  }
  // Refusing empty text guarantees a first chain to every caller that gets a segment.
  if (!seg->chain_count) {
    log_message(graph, LOG_ERROR, "No filters specified in the graph description\n");
    segment_free(&seg);
    return AVERR_INVAL;
  }
  *segment = seg;
  return 0;
}

// Creates an instance for each filter that still has a name and no instance. Finished filters are
// passed over, so the step can be repeated, as graph_parse_with_ports does through segment_apply.
int segment_create_filters(GraphSegment *seg, int flags) noexcept {
  if (flags) return AVERR_NOSYS;
  AVFilterGraph *graph = seg->graph;
  if (seg->scale_sws_opts) {
    // The graph gets its own copy because segment_free releases the one in the segment.
    char *copy = mem_strdup(seg->scale_sws_opts);
    if (!copy) return AVERR_NOMEM;
    mem_free(graph->scale_sws_opts);
    graph->scale_sws_opts = copy;
  }
  // Counts filters with an explicit instance name too: "scale,crop@c,fps" gives Parsed_scale_0,
  // crop@c and Parsed_fps_2.
  size_t counter = 0;
  for (size_t c = 0; c < seg->chain_count; c++) {
    FilterChain *chain = seg->chains[c];
    for (size_t f = 0; f < chain->filter_count; f++) {
      FilterParams *p = chain->filters[f];
      if (p->instance || !p->filter_name) continue;
      const AVFilter *def = filter_find(p->filter_name);
      if (!def) {
        log_message(graph, LOG_ERROR, "No such filter: '%s'\n", p->filter_name);
        return AVERR_FILTER_NOT_FOUND;
      }
      char name[64];
      if (p->instance_name)
        std::snprintf(name, sizeof name, "%s@%s", def->name, p->instance_name);
      else
        std::snprintf(name, sizeof name, "Parsed_%s_%zu", def->name, counter);
      p->instance = graph_alloc_instance(graph, def, name);
      if (!p->instance) return AVERR_NOMEM;
      // Applied before segment_apply_opts, so options written on the filter itself are set after
      // these graph-wide ones.
      if (std::strcmp(def->name, "scale") == 0 && graph->scale_sws_opts) {
        int ret = option_apply_pairs(p->instance, graph->scale_sws_opts, "=", ":");
        if (ret < 0) {
          instance_free(p->instance);
          p->instance = nullptr;
          return ret;
        }
      }
      // Clearing the name marks the filter as created for the steps that follow.
      mem_free(p->filter_name);
      p->filter_name = nullptr;
      mem_free(p->instance_name);
      p->instance_name = nullptr;
      counter++;
    }
  }
  return 0;
}

// Applies the parsed options to the created instances. Entries still in a dictionary afterwards
// were not recognised; the remaining filters are handled before this is reported as
// AVERR_OPTION_NOT_FOUND.
int segment_apply_opts(GraphSegment *seg, int flags) noexcept {
  if (flags) return AVERR_NOSYS;
  bool leftovers = false;
  for (size_t c = 0; c < seg->chain_count; c++) {
    FilterChain *chain = seg->chains[c];
    for (size_t f = 0; f < chain->filter_count; f++) {
      FilterParams *p = chain->filters[f];
      if (p->filter_name) return pending_message(seg->graph, p, "segment_apply_opts");
      if (!p->instance || !p->options) continue;
      int ret = option_apply_dict(p->instance, &p->options, SEARCH_CHILDREN);
      if (ret < 0) return ret;
      if (p->options) leftovers = true;
    }
  }
  return leftovers ? AVERR_OPTION_NOT_FOUND : 0;
}

// Initializes the instances that are not yet initialized. The dictionary is null because
// segment_apply_opts has already set the options.
int segment_init(GraphSegment *seg, int flags) noexcept {
  if (flags) return AVERR_NOSYS;
  for (size_t c = 0; c < seg->chain_count; c++) {
    FilterChain *chain = seg->chains[c];
    for (size_t f = 0; f < chain->filter_count; f++) {
      FilterParams *p = chain->filters[f];
      if (p->filter_name) return pending_message(seg->graph, p, "segment_init");
      if (!p->instance || p->instance->initialized) continue;
      int ret = instance_init_dict(p->instance, nullptr);
      if (ret < 0) return ret;
    }
  }
  return 0;
}

// Visits the filters in text order and links inputs before outputs for each; link_inputs depends
// on that order. On failure both port lists are freed and null, while links already made remain.
int segment_link(GraphSegment *seg, int flags, OpenPort **open_inputs, OpenPort **open_outputs) noexcept {
  *open_inputs = nullptr;
  *open_outputs = nullptr;
  if (flags) return AVERR_NOSYS;
  int ret = 0;
  for (size_t c = 0; c < seg->chain_count && ret >= 0; c++) {
    FilterChain *chain = seg->chains[c];
    for (size_t f = 0; f < chain->filter_count && ret >= 0; f++) {
      FilterParams *p = chain->filters[f];
      if (p->filter_name) {
        ret = pending_message(seg->graph, p, "segment_link");
        break;
      }
      if (!p->instance) continue;
      ret = link_inputs(seg, c, f, open_inputs);
      if (ret >= 0) ret = link_outputs(seg, c, f, open_outputs);
    }
  }
  if (ret < 0) {
    open_port_free(open_inputs);
    open_port_free(open_outputs);
  }
  return ret;
}

// Runs the four steps in the order they need: options require an instance, initialization comes
// after the options, and linking uses the pads that exist after initialization.
int segment_apply(GraphSegment *seg, int flags, OpenPort **open_inputs, OpenPort **open_outputs) noexcept {
  *open_inputs = nullptr;
  *open_outputs = nullptr;
  if (flags) return AVERR_NOSYS;
  int ret = segment_create_filters(seg, 0);
  if (ret < 0) {
    log_message(seg->graph, LOG_ERROR, "Error creating filters\n");
    return ret;
  }
  ret = segment_apply_opts(seg, 0);
  if (ret < 0) {
    log_message(seg->graph, LOG_ERROR, "Error applying filter options\n");
    return ret;
  }
  ret = segment_init(seg, 0);
  if (ret < 0) {
    log_message(seg->graph, LOG_ERROR, "Error initializing filters\n");
    return ret;
  }
  ret = segment_link(seg, 0, open_inputs, open_outputs);
  if (ret < 0) {
    log_message(seg->graph, LOG_ERROR, "Error linking filters\n");
    return ret;
  }
  return 0;
}

// Parses and applies in one call. A syntax error returns before the graph is changed, but a
// failure while applying frees every instance in the graph.
int graph_parse(AVFilterGraph *graph, const char *text, OpenPort **open_inputs, OpenPort **open_outputs) noexcept {
  *open_inputs = nullptr;
  *open_outputs = nullptr;
  GraphSegment *seg = nullptr;
  int ret = segment_parse(graph, text, 0, &seg);
  if (ret < 0) return ret;
  ret = segment_apply(seg, 0, open_inputs, open_outputs);
  segment_free(&seg);
  if (ret < 0) free_all_instances(graph);
  return ret;
}

// Matches the open ports of the new filters against the caller's lists by name, inputs against
// caller_outputs and outputs against caller_inputs. Both caller lists are consumed, whether the
// call succeeds or fails.
int graph_parse_legacy(AVFilterGraph *graph, const char *text, OpenPort *caller_inputs, OpenPort *caller_outputs,
                       void *log_ctx) noexcept {
  OpenPort *inputs = nullptr, *outputs = nullptr;
  int ret = graph_parse(graph, text, &inputs, &outputs);
  // Only the head of the list can receive the default name, so plain "scale" offers "in" and
  // "out", while a second input without a label is an error in the loop below.
  if (ret >= 0 && inputs && !inputs->name && !(inputs->name = mem_strdup("in"))) ret = AVERR_NOMEM;
  for (OpenPort *cur = inputs; ret >= 0 && cur; cur = cur->next) {
    if (!cur->name) {
      log_message(log_ctx, LOG_ERROR, "Not enough inputs specified for the \"%s\" filter.\n",
                  cur->instance->definition->name);
      ret = AVERR_INVAL;
      break;
    }
    OpenPort *match = extract_open(cur->name, &caller_outputs);
    // A port without a partner is not an error here; the pad simply stays unconnected, which
    // check_validity in graph_config.cpp rejects later.
    if (!match) continue;
    ret = edge_link(match->instance, static_cast<unsigned>(match->port_index), cur->instance,
                    static_cast<unsigned>(cur->port_index));
    open_port_free(&match);
  }
  if (ret >= 0 && outputs && !outputs->name && !(outputs->name = mem_strdup("out"))) ret = AVERR_NOMEM;
  for (OpenPort *cur = outputs; ret >= 0 && cur; cur = cur->next) {
    if (!cur->name) {
      log_message(log_ctx, LOG_ERROR, "Invalid filterchain containing an unlabelled output pad: \"%s\"\n", text);
      ret = AVERR_INVAL;
      break;
    }
    OpenPort *match = extract_open(cur->name, &caller_inputs);
    if (!match) continue;
    ret = edge_link(cur->instance, static_cast<unsigned>(cur->port_index), match->instance,
                    static_cast<unsigned>(match->port_index));
    open_port_free(&match);
  }
  if (ret < 0) free_all_instances(graph);
  open_port_free(&inputs);
  open_port_free(&outputs);
  open_port_free(&caller_inputs);
  open_port_free(&caller_outputs);
  return ret;
}

// Like graph_parse_legacy, but ports that find no partner are handed back through the caller's
// lists instead of being dropped.
int graph_parse_with_ports(AVFilterGraph *graph, const char *text, OpenPort **caller_inputs,
                           OpenPort **caller_outputs, void *log_ctx) noexcept {
  (void)log_ctx;
  OpenPort *user_inputs = caller_inputs ? *caller_inputs : nullptr;
  OpenPort *user_outputs = caller_outputs ? *caller_outputs : nullptr;
  OpenPort *inputs = nullptr, *outputs = nullptr;
  GraphSegment *seg = nullptr;
  int ret = segment_parse(graph, text, 0, &seg);
  // The first three steps run separately because the default labels below depend on the pad counts
  // of initialized instances.
  if (ret >= 0) ret = segment_create_filters(seg, 0);
  if (ret >= 0) ret = segment_apply_opts(seg, 0);
  if (ret >= 0) ret = segment_init(seg, 0);
  if (ret >= 0) {
    FilterParams *first = seg->chains[0]->filters[0];
    // A first filter with exactly one input and no label is treated as if "[in]" had been written.
    // Going through parse_labels gives an allocated label that segment_free can release.
    if (first->instance && first->instance->input_count == 1 && !first->input_count) {
      const char *label = "[in]";
      ret = parse_labels(graph, &label, &first->inputs, &first->input_count);
    }
  }
  if (ret >= 0) {
    FilterChain *last_chain = seg->chains[seg->chain_count - 1];
    FilterParams *last = last_chain->filters[last_chain->filter_count - 1];
    // The same for the last filter of the last chain, with "[out]".
    if (last->instance && last->instance->output_count == 1 && !last->output_count) {
      const char *label = "[out]";
      ret = parse_labels(graph, &label, &last->outputs, &last->output_count);
    }
  }
  // Creation, options and initialization pass over what is already done, so the new work here is
  // the linking.
  if (ret >= 0) ret = segment_apply(seg, 0, &inputs, &outputs);
  segment_free(&seg);
  while (ret >= 0 && inputs) {
    OpenPort *cur = inputs;
    inputs = cur->next;
    // Each port is cut from its list before it is freed or moved; otherwise the rest of the list
    // would go with it.
    cur->next = nullptr;
    OpenPort *match = cur->name ? extract_open(cur->name, &user_outputs) : nullptr;
    if (match) {
      ret = edge_link(match->instance, static_cast<unsigned>(match->port_index), cur->instance,
                      static_cast<unsigned>(cur->port_index));
      open_port_free(&match);
      open_port_free(&cur);
    } else {
      // Ownership moves to the list that is returned to the caller.
      append_open(&user_inputs, cur);
    }
  }
  while (ret >= 0 && outputs) {
    OpenPort *cur = outputs;
    outputs = cur->next;
    cur->next = nullptr;
    OpenPort *match = cur->name ? extract_open(cur->name, &user_inputs) : nullptr;
    if (match) {
      ret = edge_link(cur->instance, static_cast<unsigned>(cur->port_index), match->instance,
                      static_cast<unsigned>(match->port_index));
      open_port_free(&match);
      open_port_free(&cur);
    } else {
      append_open(&user_outputs, cur);
    }
  }
  // The caller's ports are freed as well, so after a failure both returned lists are null.
  if (ret < 0) {
    free_all_instances(graph);
    // The ports named instances that no longer exist.
    open_port_free(&user_inputs);
    open_port_free(&user_outputs);
  }
  // Frees the ports left over when a failed link ended one of the loops early.
  open_port_free(&inputs);
  open_port_free(&outputs);
  if (caller_inputs)
    *caller_inputs = user_inputs;
  else
    open_port_free(&user_inputs);
  if (caller_outputs)
    *caller_outputs = user_outputs;
  else
    open_port_free(&user_outputs);
  return ret;
}
