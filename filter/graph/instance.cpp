// Graphs, instances, their classes and options, port arrays and slice
// threading.
#include <climits>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "filter/graph/formats.h"
#include "filter/graph/internal.h"
#include "util/buffer.h"
#include "util/cpu.h"
#include "util/dict.h"
#include "util/expr.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/option.h"
#include "util/slice_pool.h"

// Builds filter graphs and the instances in them, sets their options and runs their slice jobs.
// graph_create_filter ties the steps together: graph_alloc_instance adds an instance to the graph
// and sets up threading when first needed, instance_init_str splits the option text into a
// dictionary, and instance_init_dict applies it and runs the filter's init callback.
// instance_execute later runs jobs through the caller's executor, the graph's worker pool or a
// plain loop. A pool run is described by fields of GraphInternal, so a graph holds one such run at
// a time.
static_assert(std::is_standard_layout_v<AVFilterInstance>);
// The option and logging helpers get a bare object pointer and find its class through the first
// member, so av_class has to stay at offset 0 in both structs.
static_assert(offsetof(AVFilterInstance, av_class) == 0);
static_assert(std::is_standard_layout_v<AVFilterGraph>);
static_assert(offsetof(AVFilterGraph, av_class) == 0);

namespace {

constexpr uint32_t kFilterFlags = OPTF_FILTERING;
constexpr uint32_t kGraphFlags = OPTF_VIDEO | OPTF_FILTERING;
constexpr uint32_t kGraphAvFlags = OPTF_AUDIO | OPTF_VIDEO | OPTF_FILTERING;

// The "slice" row has no field of its own: it names the value THREAD_SLICE for options of the unit
// "thread_type". Slicing is allowed by default, and instance_init_dict clears it where it cannot
// be used. threads=0 leaves the count to the graph. The row with a null name ends the table.
const AVOption kInstanceOptions[] = {
    {"thread_type", "Allowed thread types", offsetof(AVFilterInstance, thread_type), OPT_FLAGS,
     {.i64 = THREAD_SLICE}, 0, INT_MAX, kFilterFlags, "thread_type"},
    {"slice", nullptr, 0, OPT_CONST, {.i64 = THREAD_SLICE}, 0, 0, kFilterFlags, "thread_type"},
    {"enable", "set enable expression", offsetof(AVFilterInstance, enable_text), OPT_STRING, {.str = nullptr}, 0,
     0, kFilterFlags | OPTF_RUNTIME, nullptr},
    {"threads", "Allowed number of threads", offsetof(AVFilterInstance, threads), OPT_INT, {.i64 = 0}, 0,
     INT_MAX, kFilterFlags, nullptr},
    {"extra_hw_frames", "Number of extra hardware frames to allocate for the user",
     offsetof(AVFilterInstance, extra_hw_frames), OPT_INT, {.i64 = -1}, -1, INT_MAX, kFilterFlags, nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};

// Falls back to the definition's name when the instance was created without one. instance_name may
// be null here, definition may not.
const char *instance_item_name(void *ctx) {
  auto *instance = static_cast<AVFilterInstance *>(ctx);
  return instance->instance_name ? instance->instance_name : instance->definition->name;
}

// Offers the private state as the only child of an instance, which is how option_apply_dict with
// SEARCH_CHILDREN reaches the filter's own options. Without a private class there is no option
// table to search, and a non-null prev ends the walk.
void *instance_child_next(void *ctx, void *prev) {
  auto *instance = static_cast<AVFilterInstance *>(ctx);
  if (!prev && instance->definition && instance->definition->private_class && instance->priv)
    return instance->priv;
  return nullptr;
}

// filter_next keeps its place in *iterator, so repeated calls step through the definitions,
// passing over those without a private class, and return null at the end.
const AVClass *instance_child_class(void **iterator) {
  // The private classes of every registered filter, for help listings.
  while (const AVFilter *def = filter_next(iterator))
    if (def->private_class) return def->private_class;
  return nullptr;
}

const AVClass kInstanceClass = {
    .name = "AVFilter",
    .item_name_fn = instance_item_name,
    .options = kInstanceOptions,
    .category = CAT_FILTER,
    .child_next_fn = instance_child_next,
    .child_class_fn = instance_child_class,
};

// threads=0 ("auto") leaves the number to graph_init_threading, and 1 means no worker pool. The
// two option strings are only stored here; format negotiation hands them as option text to the
// scale and aresample filters it inserts.
const AVOption kGraphOptions[] = {
    {"thread_type", "Allowed thread types", offsetof(AVFilterGraph, thread_type), OPT_FLAGS, {.i64 = THREAD_SLICE},
     0, INT_MAX, kGraphFlags, "thread_type"},
    {"slice", nullptr, 0, OPT_CONST, {.i64 = THREAD_SLICE}, 0, 0, kGraphFlags, "thread_type"},
    {"threads", "Maximum number of threads", offsetof(AVFilterGraph, threads), OPT_INT, {.i64 = 0}, 0,
     SLICE_POOL_MAX_THREADS, kGraphAvFlags, "threads"},
    {"auto", "autodetect a suitable number of threads to use", 0, OPT_CONST, {.i64 = 0}, 0, 0, kGraphAvFlags,
     "threads"},
    {"scale_sws_opts", "default scale filter options", offsetof(AVFilterGraph, scale_sws_opts), OPT_STRING,
     {.str = nullptr}, 0, 0, kGraphFlags, nullptr},
    {"aresample_swr_opts", "default aresample filter options", offsetof(AVFilterGraph, aresample_swr_opts),
     OPT_STRING, {.str = nullptr}, 0, 0, OPTF_AUDIO | OPTF_FILTERING, nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};

const AVClass kGraphClass = {
    .name = "AVFilterGraph",
    .item_name_fn = default_item_name,
    .options = kGraphOptions,
    .category = CAT_FILTER,
};

// The pool's job callback: one job of the run stored in the graph.
void pool_job(void *opaque, int job, int, int job_count, int) {
  auto *internal = static_cast<GraphInternal *>(opaque);
  int ret = internal->job_fn(internal->job_instance, internal->job_arg, job, job_count);
  // A job writes only the slot of its own index, so workers need no lock. With a null results
  // array the return values are dropped.
  if (internal->job_results) internal->job_results[job] = ret;
}

// Only names marked PORT_FREE_NAME belong to the instance. The others may point into the
// definition, because instance_alloc copies the port table together with its name pointers.
void free_port_names(AVFilterPort *ports, unsigned count) {
  for (unsigned i = 0; i < count; i++)
    if (ports[i].flags & PORT_FREE_NAME) mem_free(const_cast<char *>(ports[i].name));
}

// Builds an instance without attaching it to a graph. Any step may bail out through fail(), which
// works at each point because the struct starts zeroed and pointers not yet reached are null.
AVFilterInstance *instance_alloc(const AVFilter *definition, const char *name) {
  auto *instance = static_cast<AVFilterInstance *>(mem_alloc_zeroed(sizeof(AVFilterInstance)));
  if (!instance) return nullptr;
  instance->av_class = &kInstanceClass;
  instance->definition = definition;
  bool preinited = false;
  auto fail = [&]() -> AVFilterInstance * {
    // uninit runs only once preinit has succeeded, since until then the filter has set up nothing
    // to tear down.
    if (preinited && definition->uninit) definition->uninit(instance);
    if (instance->priv && *static_cast<const AVClass *const *>(instance->priv)) option_free_all(instance->priv);
    mem_free(instance->priv);
    option_free_all(instance);
    mem_free(instance->input_ports);
    mem_free(instance->input_edges);
    mem_free(instance->output_ports);
    mem_free(instance->output_edges);
    mem_free(instance->instance_name);
    mem_free(instance);
    return nullptr;
  };
  if (name && !(instance->instance_name = mem_strdup(name))) return fail();
  if (definition->private_size > 0) {
    instance->priv = mem_alloc_zeroed(static_cast<size_t>(definition->private_size));
    if (!instance->priv) return fail();
  }
  // preinit sees zeroed private state: the class pointer and the option defaults are written after
  // it, so it cannot rely on either.
  if (definition->preinit) {
    if (definition->preinit(instance) < 0) return fail();
    preinited = true;
  }
  option_set_defaults(instance);
  if (definition->private_class) {
    // The class pointer fills the first bytes of priv, so a private struct with options must begin
    // with one. It has to be in place before the next call, which finds the option table through
    // it.
    FATAL_ASSERT(instance->priv);
    *static_cast<const AVClass **>(instance->priv) = definition->private_class;
    option_set_defaults(instance->priv);
  }
  instance->input_count = definition->input_count;
  if (instance->input_count) {
    // The port table is copied because append_port may grow it for one instance, while the
    // definition is shared and constant. The edge array starts out null, meaning unlinked.
    instance->input_ports =
        static_cast<AVFilterPort *>(mem_dup(definition->inputs, sizeof(AVFilterPort) * instance->input_count));
    instance->input_edges =
        static_cast<AVFilterEdge **>(mem_alloc_array_zeroed(instance->input_count, sizeof(AVFilterEdge *)));
    if (!instance->input_ports || !instance->input_edges) return fail();
  }
  instance->output_count = definition->output_count;
  if (instance->output_count) {
    instance->output_ports =
        static_cast<AVFilterPort *>(mem_dup(definition->outputs, sizeof(AVFilterPort) * instance->output_count));
    instance->output_edges =
        static_cast<AVFilterEdge **>(mem_alloc_array_zeroed(instance->output_count, sizeof(AVFilterEdge *)));
    if (!instance->output_ports || !instance->output_edges) return fail();
  }
  return instance;
}

// Grows one side's port and edge arrays by one; edges keep pointing at
// their (moved) ports.
int append_port(AVFilterInstance *instance, const AVFilterPort *port, bool input) {
  AVFilterPort **ports = input ? &instance->input_ports : &instance->output_ports;
  AVFilterEdge ***edges = input ? &instance->input_edges : &instance->output_edges;
  unsigned *count = input ? &instance->input_count : &instance->output_count;
  // The port's name is handed over with the call: on failure a PORT_FREE_NAME name is freed here,
  // so the caller must not free or use it afterwards.
  auto fail = [&]() {
    if (port->flags & PORT_FREE_NAME) mem_free(const_cast<char *>(port->name));
    return AVERR_NOMEM;
  };
  // Limits a side to 65280 ports (255 * 256), checked before either array grows.
  if (*count >= 255 * 256) return fail();
  auto *new_ports = static_cast<AVFilterPort *>(mem_realloc_array(*ports, *count + 1, sizeof(AVFilterPort)));
  if (!new_ports) return fail();
  *ports = new_ports;
  auto *new_edges = static_cast<AVFilterEdge **>(mem_realloc_array(*edges, *count + 1, sizeof(AVFilterEdge *)));
  if (!new_edges) return fail();
  *edges = new_edges;
  new_ports[*count] = *port;
  new_edges[*count] = nullptr;
  (*count)++;
  // Growing the port array may have moved it, so every linked edge is pointed at its port's new
  // address. An edge's destination port lives in an input array and its source port in an output
  // array. The edges themselves do not move, as the other array only holds pointers to them.
  for (unsigned i = 0; i < *count; i++) {
    AVFilterEdge *edge = new_edges[i];
    if (!edge) continue;
    if (input)
      edge->destination_port = &new_ports[i];
    else
      edge->source_port = &new_ports[i];
  }
  return 0;
}

}  // namespace

const AVClass *filter_instance_class() noexcept { return &kInstanceClass; }
const AVClass *filter_graph_class() noexcept { return &kGraphClass; }

// Unlike instance_item_name, a null instance is accepted and gives an empty string.
const char *instance_display_name(const AVFilterInstance *instance) noexcept {
  if (!instance) return "";
  return instance->instance_name ? instance->instance_name : instance->definition->name;
}

const char *media_type_text(AVMediaKind type) noexcept {
  switch (type) {
    case MEDIA_KIND_VIDEO: return "video";
    case MEDIA_KIND_AUDIO: return "audio";
    case MEDIA_KIND_DATA: return "data";
    case MEDIA_KIND_SUBTITLE: return "subtitle";
    case MEDIA_KIND_ATTACHMENT: return "attachment";
    default: return "?";
  }
}

// thread_count starts at 1, so work is sequential until graph_init_threading raises it. A graph
// that was returned has a non-null internal, which the other functions use without checking.
AVFilterGraph *graph_alloc() noexcept {
  auto *graph = static_cast<AVFilterGraph *>(mem_alloc_zeroed(sizeof(AVFilterGraph)));
  if (!graph) return nullptr;
  graph->internal = static_cast<GraphInternal *>(mem_alloc_zeroed(sizeof(GraphInternal)));
  if (!graph->internal) {
    mem_free(graph);
    return nullptr;
  }
  graph->internal->thread_count = 1;
  graph->av_class = &kGraphClass;
  option_set_defaults(graph);
  return graph;
}

void graph_free(AVFilterGraph **graph) noexcept {
  if (!graph || !*graph) return;
  // Takes the last instance each time. instance_free removes it from the array and lowers
  // instance_count, which is what ends this loop.
  AVFilterGraph *g = *graph;
  while (g->instance_count) instance_free(g->instances[g->instance_count - 1]);
  if (g->internal) {
    slice_pool_free(&g->internal->pool);
    mem_free(g->internal->sink_heap);
    mem_free(g->internal);
  }
  mem_free(g->instances);
  option_free_all(g);
  mem_free_and_null(graph);
}

// Decides how slice jobs will run. graph_alloc_instance calls it before adding an instance while
// thread_type is set, and threading_ready keeps it from doing so twice. Changing threads after
// that does not resize the pool.
int graph_init_threading(AVFilterGraph *graph) noexcept {
  GraphInternal *internal = graph->internal;
  internal->threading_ready = 1;
  // A caller's executor needs no pool. The count then only tells filters, through
  // instance_thread_count, how many threads to plan for: the threads option, or the number of CPUs
  // when that is 0, but at least 1.
  if (graph->execute) {
    internal->thread_count = graph->threads > 0 ? graph->threads : cpu_count();
    if (internal->thread_count < 1) internal->thread_count = 1;
    return 0;
  }
  if (graph->threads == 1) {
    graph->thread_type = 0;
    return 0;
  }
  // A result above 1 is the number of threads obtained. Anything else, errors included, falls back
  // to sequential running, and thread_type is cleared so that instance_init_dict switches slicing
  // off in the instances too.
  int ret = slice_pool_create(&internal->pool, internal, pool_job, nullptr, graph->threads);
  if (ret <= 1) {
    // Fewer than two threads is no threading at all; not an error.
    slice_pool_free(&internal->pool);
    graph->thread_type = 0;
    internal->thread_count = 1;
    return 0;
  }
  internal->thread_count = ret;
  return 0;
}

static bool graph_has_executor(const AVFilterGraph *graph) noexcept {
  return graph->execute || graph->internal->pool;
}

// The pointer array grows before the instance is built, so nothing can fail once the instance
// exists. If instance_alloc fails, the larger array is kept and instance_count stays as it was.
// Names are not checked for duplicates.
AVFilterInstance *graph_alloc_instance(AVFilterGraph *graph, const AVFilter *definition, const char *name) noexcept {
  if (!graph || !definition) return nullptr;
  if (graph->thread_type && !graph->internal->threading_ready) {
    int ret = graph_init_threading(graph);
    if (ret < 0) {
      log_message(graph, LOG_ERROR, "Error initializing threading: %s.\n", error_text_64(ret).text);
      return nullptr;
    }
  }
  auto *instances = static_cast<AVFilterInstance **>(
      mem_realloc_array(graph->instances, graph->instance_count + 1, sizeof(AVFilterInstance *)));
  if (!instances) return nullptr;
  graph->instances = instances;
  AVFilterInstance *instance = instance_alloc(definition, name);
  if (!instance) return nullptr;
  instance->graph = graph;
  graph->instances[graph->instance_count++] = instance;
  return instance;
}

// The first match wins, since names need not be unique. Instances without a name are not found,
// not even by their definition's name.
AVFilterInstance *graph_get_instance(AVFilterGraph *graph, const char *name) noexcept {
  if (!graph || !name) return nullptr;
  for (unsigned i = 0; i < graph->instance_count; i++)
    if (graph->instances[i]->instance_name && std::strcmp(graph->instances[i]->instance_name, name) == 0)
      return graph->instances[i];
  return nullptr;
}

// Accepts an instance with or without a graph. The graph's last entry fills the gap, so the order
// of graph->instances is not kept, and a loop that frees instances must not expect the following
// ones to stay in place.
void instance_free(AVFilterInstance *instance) noexcept {
  if (!instance) return;
  if (AVFilterGraph *graph = instance->graph) {
    for (unsigned i = 0; i < graph->instance_count; i++) {
      if (graph->instances[i] != instance) continue;
      graph->instances[i] = graph->instances[graph->instance_count - 1];
      graph->instance_count--;
      break;
    }
  }
  for (unsigned i = 0; i < instance->input_count; i++) edge_free(&instance->input_edges[i]);
  for (unsigned i = 0; i < instance->output_count; i++) edge_free(&instance->output_edges[i]);
  if (instance->definition->uninit) instance->definition->uninit(instance);
  free_port_names(instance->input_ports, instance->input_count);
  free_port_names(instance->output_ports, instance->output_count);
  mem_free(instance->input_ports);
  mem_free(instance->input_edges);
  mem_free(instance->output_ports);
  mem_free(instance->output_edges);
  // Allocated option values hang from fields inside priv, so they must be freed before the block
  // itself. The class check is needed because without one priv has no option table to go by.
  if (instance->priv && instance->definition->private_class) option_free_all(instance->priv);
  mem_free(instance->priv);
  option_free_all(instance);
  data_ref_release(&instance->hw_device);
  instance_free_commands(instance);
  expression_release(&instance->enable_expr);
  mem_free(instance->instance_name);
  mem_free(instance);
}

int instance_append_input(AVFilterInstance *instance, const AVFilterPort *port) noexcept {
  return append_port(instance, port, true);
}

int instance_append_output(AVFilterInstance *instance, const AVFilterPort *port) noexcept {
  return append_port(instance, port, false);
}

// Turns option text into dictionary entries. A value without a key takes the name of the next
// option row: with rows w and h at different offsets, "640:360" gives w=640 and then h=360. Null
// or empty text adds nothing. On failure the entries stored so far stay in *dict for the caller to
// free.
int filter_options_split(void *log_ctx, const AVClass *private_class, AVStrDict **dict, const char *text) noexcept {
  if (!text || !*text) return 0;
  const AVOption *walk = nullptr;
  bool walk_started = false;
  int32_t last_offset = -1;
  while (*text) {
    const char *shorthand = nullptr;
    if (private_class && private_class->options) {
      // Advance one row, passing over constants and aliases of the previous
      // candidate.
      for (;;) {
        const AVOption *next = walk_started ? (walk && walk->name ? walk + 1 : nullptr) : private_class->options;
        walk_started = true;
        walk = next;
        if (!walk || !walk->name) {
          walk = nullptr;
          walk_started = false;
          break;
        }
        // Constants only name values, and a row with the previous candidate's offset is a second
        // name for the same field. Counting either would shift the following positional values by
        // one option.
        if (walk->type == OPT_CONST || walk->offset == last_offset) continue;
        last_offset = walk->offset;
        shorthand = walk->name;
        break;
      }
    }
    char *key = nullptr;
    char *value = nullptr;
    int ret = option_split_pair(&text, "=", ":", shorthand != nullptr, &key, &value);
    if (ret < 0) {
      if (ret == AVERR_INVAL)
        log_message(log_ctx, LOG_ERROR, "No option name near '%s'\n", text);
      else
        log_message(log_ctx, LOG_ERROR, "Unable to parse '%s': %s\n", text, error_text_64(ret).text);
      return ret;
    }
    // Steps over the ':' between two pairs. At the end of the text the pointer must stay on the
    // terminator, or the loop would run past it.
    if (*text) text++;
    if (key) {
      // An explicit key ends this walk; the next pair starts it again.
      walk = nullptr;
      walk_started = false;
    }
    const char *name = key ? key : shorthand;
    log_message(log_ctx, LOG_DEBUG, "Setting '%s' to value '%s'\n", name, value);
    ret = strdict_set(dict, name, value, DICT_MULTI_KEY);
    mem_free(key);
    mem_free(value);
    if (ret < 0) return ret;
  }
  return 0;
}

// Options go first, because the thread type, the enable text and the private state they fill are
// read below. Entries still in *options afterwards were not recognised and are left to the caller.
// initialized is set last, so a failed init does not count as done.
int instance_init_dict(AVFilterInstance *instance, AVStrDict **options) noexcept {
  if (instance->initialized) {
    log_message(instance, LOG_ERROR, "Filter already initialized\n");
    return AVERR_INVAL;
  }
  if (options && *options) {
    int ret = option_apply_dict(instance, options, SEARCH_CHILDREN);
    if (ret < 0) {
      log_message(instance, LOG_ERROR, "Error applying generic filter options.\n");
      return ret;
    }
  }
  AVFilterGraph *graph = instance->graph;
  // Slicing needs the definition's flag, the instance's and the graph's consent, and an executor
  // or pool to run on. Otherwise thread_type becomes 0 and instance_execute uses its loop. This is
  // settled before init, so the callback sees the final value.
  if ((instance->definition->flags & FILTER_SLICE_THREADS) && graph && (instance->thread_type & THREAD_SLICE) &&
      (graph->thread_type & THREAD_SLICE) && graph_has_executor(graph))
    instance->thread_type = THREAD_SLICE;
  else
    instance->thread_type = 0;
  if (instance->definition->init) {
    int ret = instance->definition->init(instance);
    if (ret < 0) return ret;
  }
  if (instance->enable_text) {
    int ret = instance_set_enable(instance, instance->enable_text);
    if (ret < 0) return ret;
  }
  instance->initialized = 1;
  return 0;
}

int instance_init_str(AVFilterInstance *instance, const char *text) noexcept {
  AVStrDict *options = nullptr;
  int ret = 0;
  if (text && *text) {
    ret = filter_options_split(instance, instance->definition->private_class, &options, text);
    if (ret < 0) {
      strdict_free(&options);
      return ret;
    }
  }
  ret = instance_init_dict(instance, &options);
  // Names only the first leftover entry. The check comes after instance_init_dict, so init has
  // already run and the caller still has to free the instance, as graph_create_filter does.
  if (ret >= 0 && options) {
    const AVStrDictEntry *e = strdict_next(options, nullptr);
    log_message(instance, LOG_ERROR, "No such option: %s.\n", e->key);
    ret = AVERR_OPTION_NOT_FOUND;
  }
  strdict_free(&options);
  return ret;
}

// On failure *instance is null and the graph no longer holds the instance. A failed allocation
// step is reported as AVERR_NOMEM whatever the reason, a null definition included.
int graph_create_filter(AVFilterInstance **instance, const AVFilter *definition, const char *name, const char *text,
                        void *opaque, AVFilterGraph *graph) noexcept {
  (void)opaque;
  *instance = graph_alloc_instance(graph, definition, name);
  if (!*instance) return AVERR_NOMEM;
  int ret = instance_init_str(*instance, text);
  if (ret < 0) {
    instance_free(*instance);
    *instance = nullptr;
  }
  return ret;
}

// An instance can lower the graph's count but not raise it: with a graph count of 8, threads=4
// gives 4, while threads=16 and threads=0 both give 8.
int instance_thread_count(const AVFilterInstance *instance) noexcept {
  int graph_count = instance->graph ? instance->graph->internal->thread_count : 1;
  if (graph_count < 1) graph_count = 1;
  if (instance->threads > 0 && instance->threads <= graph_count) return instance->threads;
  return graph_count;
}

// Job results reach the caller only through the results array; apart from what a caller's executor
// returns, the return value is 0 even when jobs fail. A single job skips the threads and runs in
// the loop.
int instance_execute(AVFilterInstance *instance, JobFn job_fn, void *argument, int *results,
                     int job_count) noexcept {
  if (job_count <= 0) return 0;
  AVFilterGraph *graph = instance->graph;
  if ((instance->thread_type & THREAD_SLICE) && graph && job_count > 1) {
    if (graph->execute) return graph->execute(instance, job_fn, argument, results, job_count);
    GraphInternal *internal = graph->internal;
    if (internal->pool) {
      // Workers receive only internal as their opaque pointer, so the run is stored there for
      // pool_job. The fields are cleared right after slice_pool_execute, which must therefore have
      // finished every job by then. Starting a second run on the same graph meanwhile would
      // overwrite them.
      internal->job_instance = instance;
      internal->job_fn = job_fn;
      internal->job_arg = argument;
      internal->job_results = results;
      slice_pool_execute(internal->pool, job_count, 0);
      internal->job_instance = nullptr;
      internal->job_fn = nullptr;
      internal->job_arg = nullptr;
      internal->job_results = nullptr;
      return 0;
    }
  }
  for (int j = 0; j < job_count; j++) {
    int ret = job_fn(instance, argument, j, job_count);
    if (results) results[j] = ret;
  }
  return 0;
}
