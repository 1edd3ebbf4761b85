// "reverse": keeps every frame until the end, then sends them last first,
// each carrying the timestamp of the frame at its position in the original
// order, so that time still runs forward. Memory grows with the input.
#include <cstddef>
#include <cstdint>

#include "filter/graph/internal.h"
#include "filter/video/video_filters.h"
#include "util/frame.h"
#include "util/log.h"
#include "util/mem.h"

namespace {

// Gathers the input's frames in growing arrays and releases them only when the input reports a
// status such as its end. reverse_activate drives everything: a call takes one frame, which keep
// stores, or flushes the store, or asks for more input when the next filter wants a frame. The two
// arrays share count and capacity and must grow together. Frames still stored at teardown are
// freed by reverse_uninit.
struct ReverseContext {
  const AVClass *av_class;  // none: reverse has no options
  AVFrame **frames;
  // Kept apart from the frames because, in the second half of the flush, the frame that brought
  // the needed timestamp has already been sent.
  int64_t *pts;
  uint32_t count;
  uint32_t capacity;
};
static_assert(offsetof(ReverseContext, av_class) == 0);

ReverseContext *ctx_of(AVFilterInstance *instance) { return static_cast<ReverseContext *>(instance->priv); }

void reverse_uninit(AVFilterInstance *instance) {
  ReverseContext *s = ctx_of(instance);
  for (uint32_t i = 0; i < s->count; i++) frame_free(&s->frames[i]);
  mem_free_and_null(&s->frames);
  mem_free_and_null(&s->pts);
}

// Takes over the frame only on success; after an error the caller still has to free it.
int keep(ReverseContext *s, AVFrame *frame) {
  if (s->count == s->capacity) {
    const uint32_t capacity = s->capacity ? s->capacity * 2 : 64;
    // Doubling 2^31 wraps to 0, which this catches.
    if (capacity < s->capacity) return AVERR_NOMEM;
    auto *frames = static_cast<AVFrame **>(mem_realloc_array(s->frames, capacity, sizeof(AVFrame *)));
    if (!frames) return AVERR_NOMEM;
    // Stored at once, as the old block may be gone. If the second array then fails to grow, the
    // unchanged capacity is still true of both.
    s->frames = frames;
    auto *pts = static_cast<int64_t *>(mem_realloc_array(s->pts, capacity, sizeof(int64_t)));
    if (!pts) return AVERR_NOMEM;
    s->pts = pts;
    s->capacity = capacity;
  }
  s->pts[s->count] = frame->pts;
  s->frames[s->count++] = frame;
  return 0;
}

int reverse_activate(AVFilterInstance *instance) {
  ReverseContext *s = ctx_of(instance);
  AVFilterEdge *inlink = instance->input_edges[0];
  AVFilterEdge *outlink = instance->output_edges[0];
  if (int status = outlink_get_status(outlink)) {
    inlink_set_status(inlink, status);
    return 0;
  }
  AVFrame *frame = nullptr;
  int ret = inlink_consume_frame(inlink, &frame);
  if (ret < 0) return ret;
  if (ret > 0) {
    if ((ret = keep(s, frame)) < 0) {
      frame_free(&frame);
      return ret;
    }
    // Only one frame is taken per call, so another run is needed to see what else is queued.
    instance_set_ready(instance, 300);
    return 0;
  }
  int status = 0;
  int64_t pts = AV_TS_UNSET;
  if (inlink_acknowledge_status(inlink, &status, &pts)) {
    for (uint32_t i = 0; i < s->count && ret >= 0; i++) {
      AVFrame *out = s->frames[s->count - 1 - i];
      // Gives up the slot before sending, so that neither the loop below nor reverse_uninit frees
      // a frame that was passed on.
      s->frames[s->count - 1 - i] = nullptr;
      // Three frames stamped 0, 10 and 25 leave as the third at 0, the second at 10 and the first
      // at 25.
      out->pts = s->pts[i];
      ret = edge_filter_frame(outlink, out);
    }
    // Matters when a send failed and ended the loop early: the frames not yet sent are freed here.
    for (uint32_t i = 0; i < s->count; i++) frame_free(&s->frames[i]);
    s->count = 0;
    outlink_set_status(outlink, status, pts);
    return ret;
  }
  if (outlink_frame_wanted(outlink)) {
    inlink_request_frame(inlink);
    return 0;
  }
  return FILTER_NOT_READY;
}

const AVFilterPort kInput[] = {
    {"default", MEDIA_KIND_VIDEO, 0, {nullptr}, nullptr, nullptr, nullptr},
};
const AVFilterPort kOutput[] = {
    {"default", MEDIA_KIND_VIDEO, 0, {nullptr}, nullptr, nullptr, nullptr},
};

}  // namespace

const AVFilter filter_def_reverse = {
    .name = "reverse",
    .description = "Reverse a clip.",
    .inputs = kInput,
    .outputs = kOutput,
    .flags = FILTER_METADATA_ONLY,
    .input_count = 1,
    .output_count = 1,
    .formats_mode = FORMATS_PASSTHROUGH,
    .uninit = reverse_uninit,
    .private_size = sizeof(ReverseContext),
    .internal_flags = FILTER_ACCEPTS_FRAME_CHANGES,
    .activate = reverse_activate,
};
