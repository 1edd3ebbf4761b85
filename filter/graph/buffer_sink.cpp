// "buffersink" and "abuffersink": the ends of a graph from which the
// application pulls frames, driving the graph until one arrives.
#include <cinttypes>
#include <climits>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "filter/graph/buffer_endpoints.h"
#include "filter/graph/formats.h"
#include "filter/graph/internal.h"
#include "util/buffer.h"
#include "util/frame.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/option.h"
#include "util/strutil.h"

namespace {

// Lets the application take finished frames from the end of a graph, and tells negotiation what it
// accepts there. The query functions turn the option arrays into lists for the link; later fetches
// go through get_frame_internal, which tries a peeked frame first, then the input queue, then the
// link's end status, and only then runs the graph for more. activate_sink leaves frames queued, so
// a frame waits either on the link or, once peeked, in the context. The plain getters read the
// input link and fall back to fixed values while the sink is unlinked.
struct SinkContext {
  const AVClass *av_class;
  // Queue length at which activate_sink warns next; zero disables the warning.
  unsigned warning_limit;
  // Packed arrays, each followed by its size in bytes (the option system's
  // binary layout).
  uint8_t *pixel_formats;
  int32_t pixel_formats_size;
  uint8_t *sample_formats;
  int32_t sample_formats_size;
  uint8_t *sample_rates;
  int32_t sample_rates_size;
  uint8_t *channel_masks;
  int32_t channel_masks_size;
  uint8_t *channel_counts;
  int32_t channel_counts_size;
  char *layouts_text;
  int all_channel_counts;
  // Owned by the sink: a frame already taken off the queue but not yet handed over. It has to go
  // out before any queued frame, or the order would break.
  AVFrame *peeked_frame;
  // Null selects the default buffers.
  SinkVideoAllocator video_allocator;
  void *video_allocator_opaque;
};
// The option tables address fields by offsetof, which is guaranteed only for standard-layout
// types.
static_assert(std::is_standard_layout_v<SinkContext>);

#define OFF(field) static_cast<int32_t>(offsetof(SinkContext, field))
constexpr uint32_t V = OPTF_FILTERING | OPTF_VIDEO;
constexpr uint32_t A = OPTF_FILTERING | OPTF_AUDIO;

const AVOption kBuffersinkOptions[] = {
    {"pix_fmts", "set the supported pixel formats", OFF(pixel_formats), OPT_BINARY, {.str = nullptr}, 0, 0, V,
     nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};

// Four of these options (channel_layouts, channel_counts, ch_layouts and all_channel_counts) feed
// one layout list; query_audio_sink decides which of them count when several are set.
const AVOption kAbuffersinkOptions[] = {
    {"sample_fmts", "set the supported sample formats", OFF(sample_formats), OPT_BINARY, {.str = nullptr}, 0, 0,
     A, nullptr},
    {"sample_rates", "set the supported sample rates", OFF(sample_rates), OPT_BINARY, {.str = nullptr}, 0, 0, A,
     nullptr},
    {"channel_layouts", "set the supported channel layouts (deprecated, use ch_layouts)", OFF(channel_masks),
     OPT_BINARY, {.str = nullptr}, 0, 0, A | OPTF_DEPRECATED, nullptr},
    {"channel_counts", "set the supported channel counts (deprecated, use ch_layouts)", OFF(channel_counts),
     OPT_BINARY, {.str = nullptr}, 0, 0, A | OPTF_DEPRECATED, nullptr},
    {"ch_layouts", "set a '|'-separated list of supported channel layouts", OFF(layouts_text), OPT_STRING,
     {.str = nullptr}, 0, 0, A, nullptr},
    {"all_channel_counts", "accept all channel counts", OFF(all_channel_counts), OPT_BOOLEAN, {.i64 = 0}, 0, 1, A,
     nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

const AVClass kBuffersinkClass = {
    .name = "buffersink",
    .item_name_fn = default_item_name,
    .options = kBuffersinkOptions,
    .category = CAT_FILTER,
};
const AVClass kAbuffersinkClass = {
    .name = "abuffersink",
    .item_name_fn = default_item_name,
    .options = kAbuffersinkOptions,
    .category = CAT_FILTER,
};

SinkContext *ctx_of(const AVFilterInstance *instance) { return static_cast<SinkContext *>(instance->priv); }

// The address of the definition identifies the sink, not its name; a null instance gives false.
bool is_sink(const AVFilterInstance *instance) {
  return instance &&
         (instance->definition == &filter_def_buffersink || instance->definition == &filter_def_abuffersink);
}

// The result is null for a sink without a link, so callers have to test it.
const AVFilterEdge *sink_edge(const AVFilterInstance *instance) {
  FATAL_ASSERT(is_sink(instance));
  return instance->input_edges[0];
}

template <typename T>
T element(const uint8_t *array, int index) {
  // Copying the bytes works whatever the alignment of the array; the caller must keep index below
  // the array size divided by sizeof(T).
  T value;
  std::memcpy(&value, array + static_cast<size_t>(index) * sizeof(T), sizeof(T));
  return value;
}

int check_size(AVFilterInstance *instance, const char *name, int32_t size, int element_size) {
  // Size 0, an unset option, passes. With 4-byte elements, 10 bytes leave a remainder of 2 and are
  // refused, so the later divisions cannot drop a partial element.
  if (size % element_size) {
    log_message(instance, LOG_ERROR, "Invalid size for %s: %d, should be multiple of %d\n", name, size,
                element_size);
    return AVERR_INVAL;
  }
  return 0;
}

int init_sink(AVFilterInstance *instance) {
  // No option fills this field, so the first threshold has to be set here.
  ctx_of(instance)->warning_limit = 100;
  return 0;
}

void uninit_sink(AVFilterInstance *instance) {
  SinkContext *c = ctx_of(instance);
  // A frame that was peeked at but never fetched still belongs to the sink.
  if (c) frame_free(&c->peeked_frame);
}

int activate_sink(AVFilterInstance *instance) {
  SinkContext *c = ctx_of(instance);
  const AVFilterEdge *edge = instance->input_edges[0];
  // Warns once per threshold, at 100 queued frames, then 1000, then 10000, so that a growing queue
  // does not flood the log.
  if (c->warning_limit && edge->fifo.count >= c->warning_limit) {
    log_message(instance, LOG_WARNING, "%u buffers queued in %s, something may be wrong.\n", c->warning_limit,
                instance_display_name(instance));
    c->warning_limit *= 10;
  }
  // Frames stay queued until the application asks for them.
  return 0;
}

FormatList *list_from_int32(const uint8_t *array, int32_t size) {
  FormatList *list = list_make_formats(nullptr, 0);
  // A 12-byte array gives three entries. If the first allocation fails the loop is skipped and
  // null is returned, as it is for a failed add.
  for (int i = 0; list && i < size / 4; i++)
    if (list_add_format(&list, element<int32_t>(array, i)) < 0) return nullptr;
  return list;
}

int query_video_sink(AVFilterInstance *instance) {
  SinkContext *c = ctx_of(instance);
  int ret = check_size(instance, "pix_fmts", c->pixel_formats_size, 4);
  if (ret < 0) return ret;
  // Without the option nothing is set, and the sink adds no pixel format restriction of its own.
  if (c->pixel_formats_size > 0) return set_common_formats(instance, list_from_int32(c->pixel_formats, c->pixel_formats_size));
  return 0;
}

int query_audio_sink(AVFilterInstance *instance) {
  SinkContext *c = ctx_of(instance);
  int ret;
  // All four sizes are checked before the first list is set, so a malformed option fails the query
  // before it has changed anything on the link.
  if ((ret = check_size(instance, "sample_fmts", c->sample_formats_size, 4)) < 0 ||
      (ret = check_size(instance, "sample_rates", c->sample_rates_size, 4)) < 0 ||
      (ret = check_size(instance, "channel_layouts", c->channel_masks_size, 8)) < 0 ||
      (ret = check_size(instance, "channel_counts", c->channel_counts_size, 4)) < 0)
    return ret;
  if (c->sample_formats_size > 0) {
    ret = set_common_formats(instance, list_from_int32(c->sample_formats, c->sample_formats_size));
    if (ret < 0) return ret;
  }
  if (c->channel_masks_size > 0 || c->channel_counts_size > 0 || c->layouts_text || c->all_channel_counts) {
    const int mask_count = c->channel_masks_size / 8;
    const int count_count = c->channel_counts_size / 4;
    // Bit n is set when the bare count n was given: counts 2 and 6 give 4 + 64 = 68. Numbers
    // outside 0 to 63 get no bit, so no mask is dropped because of them.
    uint64_t counts = 0;
    for (int i = 0; i < count_count; i++) {
      const int32_t n = element<int32_t>(c->channel_counts, i);
      if (n >= 0 && n < 64) counts |= uint64_t{1} << n;
    }
    LayoutList *layouts = nullptr;
    // For errors while the list is still being gathered: frees what is there and passes the code
    // through.
    auto fail = [&](int err) {
      list_free_layouts(&layouts);
      return err;
    };
    for (int i = 0; i < mask_count; i++) {
      const uint64_t mask = element<uint64_t>(c->channel_masks, i);
      const int n = mask_channel_count(mask);
      // A bare count already covers a mask with the same number of channels, so a two-channel mask
      // next to count 2 is dropped. The test on n comes first because shifting a 64-bit value by
      // 64 or more is undefined.
      if (n < 64 && (counts & (uint64_t{1} << n))) {
        log_message(instance, LOG_WARNING, "Removing channel layout 0x%llx, redundant with %d channels\n",
                    static_cast<unsigned long long>(mask), n);
        continue;
      }
      AVSpeakerLayout l{};
      ret = speaker_layout_from_mask(&l, mask);
      if (ret >= 0) ret = list_add_layout(&layouts, &l);
      // Released before ret is tested, so success and failure share one cleanup of l.
      speaker_layout_release(&l);
      if (ret < 0) return fail(ret);
    }
    for (int i = 0; i < count_count; i++) {
      AVSpeakerLayout l{};
      // The unspecified order carries a channel count and no speaker positions.
      l.order = AV_CHANNEL_ORDER_UNSPEC;
      l.count = element<int32_t>(c->channel_counts, i);
      ret = list_add_layout(&layouts, &l);
      if (ret < 0) return fail(ret);
    }
    if (c->layouts_text) {
      // Masks and counts win over the text, which is parsed only when they left the list empty.
      if (layouts) {
        log_message(instance, LOG_WARNING,
                    "Conflicting ch_layouts and list of channel_counts/channel_layouts. Ignoring the former\n");
      } else {
        // The splitter takes writable text, so it gets a private copy and the option stays intact
        // for another query.
        char *text = mem_strdup(c->layouts_text);
        if (!text) return AVERR_NOMEM;
        char *save = nullptr;
        for (char *piece = split_token(text, "|", &save); piece; piece = split_token(nullptr, "|", &save)) {
          AVSpeakerLayout l{};
          ret = speaker_layout_parse(&l, piece);
          // One bad piece fails the whole query; the text copy and the layouts gathered so far are
          // both freed first.
          if (ret < 0) {
            log_message(instance, LOG_ERROR, "Error parsing channel layout: %s.\n", piece);
            speaker_layout_release(&l);
            mem_free(text);
            return fail(ret);
          }
          ret = list_add_layout(&layouts, &l);
          speaker_layout_release(&l);
          if (ret < 0) {
            mem_free(text);
            return fail(ret);
          }
        }
        mem_free(text);
      }
    }
    if (c->all_channel_counts) {
      // An explicit list wins over the catch-all, which is used only when nothing else was
      // gathered.
      if (layouts) {
        log_message(instance, LOG_WARNING, "Conflicting all_channel_counts and list in options\n");
      } else if (!(layouts = all_channel_counts())) {
        return AVERR_NOMEM;
      }
    }
    if (layouts) {
      ret = set_common_layouts(instance, layouts);
      if (ret < 0) return ret;
    }
  }
  if (c->sample_rates_size > 0) {
    ret = set_common_sample_rates(instance, list_from_int32(c->sample_rates, c->sample_rates_size));
    if (ret < 0) return ret;
  }
  return 0;
}

// Installed as the video buffer hook of the input port, so the application's allocator, when set,
// decides where frames requested on this link are stored.
AVFrame *sink_video_buffer(AVFilterEdge *edge, int width, int height) {
  SinkContext *c = ctx_of(edge->destination);
  if (c->video_allocator) return c->video_allocator(edge->destination, c->video_allocator_opaque, width, height);
  return edge_default_video_buffer(edge, width, height);
}

// Settles who owns in. A peek parks it in the context and gives out at most a further reference; a
// real fetch moves its content to out and frees the shell.
int return_or_keep(SinkContext *c, AVFrame *out, AVFrame *in, int flags) {
  if (flags & SINK_PEEK) {
    c->peeked_frame = in;
    return out ? frame_ref(out, in) : 0;
  }
  // in may be the parked frame itself. If the pointer stayed, the next fetch would use a frame
  // freed below.
  c->peeked_frame = nullptr;
  // A fetch without a destination fails, but the frame is parked again and not lost.
  if (!out) {
    c->peeked_frame = in;
    return AVERR_INVAL;
  }
  frame_move_ref(out, in);
  frame_free(&in);
  return 0;
}

// Returns 0 with a frame, otherwise the link's end status, AVERR_AGAIN or another error. A
// positive samples value is passed as both minimum and maximum, asking for frames of that size; 0
// or less takes frames as they were queued.
int get_frame_internal(AVFilterInstance *instance, AVFrame *frame, int flags, int samples) {
  SinkContext *c = ctx_of(instance);
  AVFilterEdge *edge = instance->input_edges[0];
  // Served before the link is even looked at, so a parked frame can be fetched without an input
  // edge.
  if (c->peeked_frame) return return_or_keep(c, frame, c->peeked_frame, flags);
  if (!edge) return AVERR_INVAL;
  for (;;) {
    AVFrame *cur = nullptr;
    int ret = samples > 0 ? inlink_consume_samples(edge, static_cast<unsigned>(samples),
                                                   static_cast<unsigned>(samples), &cur)
                          : inlink_consume_frame(edge, &cur);
    if (ret < 0) return ret;
    // A positive result means cur holds a frame; 0 means the queue had nothing suitable.
    if (ret) return return_or_keep(c, frame, cur, flags);
    int status = 0;
    int64_t pts = AV_TS_UNSET;
    // Checked only after the queue yielded nothing, so frames queued ahead of the end are
    // delivered before the status is reported.
    if (inlink_acknowledge_status(edge, &status, &pts)) return status;
    // The caller wants only what is already there, so the graph is not run.
    if (flags & SINK_NO_REQUEST) return AVERR_AGAIN;
    // A pending request is worked on one graph step at a time, and the queue is tried again after
    // each step.
    if (edge->frame_wanted_out) {
      ret = graph_run_once(instance->graph);
      if (ret < 0) return ret;
    } else {
      inlink_request_frame(edge);
      // If the request did not register, the next turn would find nothing changed; returning keeps
      // the loop from spinning.
      if (!edge->frame_wanted_out) return AVERR_AGAIN;
    }
  }
}

const AVFilterPort kVideoInputs[] = {
    {"default", MEDIA_KIND_VIDEO, 0, {.video = sink_video_buffer}, nullptr, nullptr, nullptr},
};
const AVFilterPort kAudioInputs[] = {
    {"default", MEDIA_KIND_AUDIO, 0, {nullptr}, nullptr, nullptr, nullptr},
};

}  // namespace

const AVFilter filter_def_abuffersink = {
    .name = "abuffersink",
    .description = "Buffer audio frames, and make them available to the end of the filter graph.",
    .inputs = kAudioInputs,
    .private_class = &kAbuffersinkClass,
    .input_count = 1,
    .formats_mode = FORMATS_QUERY_FUNC,
    .init = init_sink,
    .uninit = uninit_sink,
    .formats = {.query = query_audio_sink},
    .private_size = sizeof(SinkContext),
    .activate = activate_sink,
};

// Unlike the audio sink, this one declares that it accepts frame changes, and its port has a
// buffer hook.
const AVFilter filter_def_buffersink = {
    .name = "buffersink",
    .description = "Buffer video frames, and make them available to the end of the filter graph.",
    .inputs = kVideoInputs,
    .private_class = &kBuffersinkClass,
    .input_count = 1,
    .formats_mode = FORMATS_QUERY_FUNC,
    .init = init_sink,
    .uninit = uninit_sink,
    .formats = {.query = query_video_sink},
    .private_size = sizeof(SinkContext),
    .internal_flags = FILTER_ACCEPTS_FRAME_CHANGES,
    .activate = activate_sink,
};

int sink_get_frame_flags(AVFilterInstance *instance, AVFrame *frame, int flags) noexcept {
  FATAL_ASSERT(is_sink(instance));
  const AVFilterEdge *edge = instance->input_edges[0];
  // The frame size comes from the link's minimum, which sink_set_frame_size sets; 0 means no fixed
  // size.
  return get_frame_internal(instance, frame, flags, edge ? edge->min_samples : 0);
}

int sink_get_frame(AVFilterInstance *instance, AVFrame *frame) noexcept {
  return sink_get_frame_flags(instance, frame, 0);
}

// count applies to this call only and leaves the size stored on the link alone.
int sink_get_samples(AVFilterInstance *instance, AVFrame *frame, int count) noexcept {
  FATAL_ASSERT(is_sink(instance));
  return get_frame_internal(instance, frame, 0, count);
}

void sink_set_frame_size(AVFilterInstance *instance, unsigned size) noexcept {
  FATAL_ASSERT(is_sink(instance));
  AVFilterEdge *edge = instance->input_edges[0];
  if (!edge) return;
  // Clamped before the cast: 3000000000 becomes 2147483647 and not a negative number, which would
  // read as no fixed size.
  const int n = size > INT_MAX ? INT_MAX : static_cast<int>(size);
  edge->min_samples = edge->max_samples = n;
}

int sink_set_video_allocator(AVFilterInstance *instance, SinkVideoAllocator callback, void *opaque) noexcept {
  FATAL_ASSERT(is_sink(instance));
  SinkContext *c = ctx_of(instance);
  c->video_allocator = callback;
  // Going back to the default buffers also drops opaque, so no stale application pointer is kept.
  c->video_allocator_opaque = callback ? opaque : nullptr;
  return 0;
}

AVMediaKind sink_get_type(const AVFilterInstance *instance) noexcept {
  const AVFilterEdge *e = sink_edge(instance);
  // The port knows its media type even before a link exists.
  return e ? e->media_type : instance->input_ports[0].media_type;
}
AVFraction sink_get_time_base(const AVFilterInstance *instance) noexcept {
  const AVFilterEdge *e = sink_edge(instance);
  // 0/1 stands for unknown and keeps the denominator nonzero.
  return e ? e->time_base : AVFraction{0, 1};
}
int sink_get_format(const AVFilterInstance *instance) noexcept {
  const AVFilterEdge *e = sink_edge(instance);
  return e ? e->format : -1;
}
AVFraction sink_get_frame_rate(const AVFilterInstance *instance) noexcept {
  const AVFilterEdge *e = sink_edge(instance);
  return e ? e->frame_rate : AVFraction{0, 1};
}
int sink_get_width(const AVFilterInstance *instance) noexcept {
  const AVFilterEdge *e = sink_edge(instance);
  return e ? e->width : 0;
}
int sink_get_height(const AVFilterInstance *instance) noexcept {
  const AVFilterEdge *e = sink_edge(instance);
  return e ? e->height : 0;
}
AVFraction sink_get_sample_aspect(const AVFilterInstance *instance) noexcept {
  const AVFilterEdge *e = sink_edge(instance);
  return e ? e->sample_aspect : AVFraction{0, 1};
}
uint64_t sink_get_channel_mask(const AVFilterInstance *instance) noexcept {
  const AVFilterEdge *e = sink_edge(instance);
  return e ? e->channel_mask : 0;
}
int sink_get_sample_rate(const AVFilterInstance *instance) noexcept {
  const AVFilterEdge *e = sink_edge(instance);
  return e ? e->sample_rate : 0;
}
AVDataRef *sink_get_hw_frames(const AVFilterInstance *instance) noexcept {
  const AVFilterEdge *e = sink_edge(instance);
  // The pointer is borrowed from the link. No reference is taken, so a caller that keeps it needs
  // its own.
  return e ? e->hw_frames : nullptr;
}
int sink_get_channels(const AVFilterInstance *instance) noexcept {
  const AVFilterEdge *e = sink_edge(instance);
  return e ? e->layout.count : 0;
}
int sink_get_layout(const AVFilterInstance *instance, AVSpeakerLayout *out) noexcept {
  const AVFilterEdge *e = sink_edge(instance);
  // An unlinked sink is reported as an error here, and out is left untouched.
  if (!e) return AVERR_INVAL;
  return speaker_layout_copy(out, &e->layout);
}
