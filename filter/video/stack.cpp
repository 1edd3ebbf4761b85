// "hstack" and "vstack": pictures of equal height (width) side by side (one
// above the other). Input 0 leads; the others show their latest frame not
// after it (their first frame before they have one shown).
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "filter/graph/internal.h"
#include "filter/video/draw.h"
#include "filter/video/framesync.h"
#include "filter/video/video_filters.h"
#include "util/frame.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/option.h"

namespace {

struct StackContext {
  const AVClass *av_class;
  int inputs;
  int shortest;

  bool vertical;
  FrameSync fs;
  DrawFormat draw;
};
static_assert(offsetof(StackContext, av_class) == 0);

#define OFF(f) static_cast<int32_t>(offsetof(StackContext, f))
constexpr uint32_t kF = OPTF_VIDEO | OPTF_FILTERING;
const AVOption kStackOptions[] = {
    {"inputs", "set number of inputs", OFF(inputs), OPT_INT, {.i64 = 2}, 2, INT8_MAX, kF, nullptr},
    {"shortest", "force termination when the shortest input terminates", OFF(shortest), OPT_BOOLEAN, {.i64 = 0}, 0,
     1, kF, nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

const AVClass kHstackClass = {.name = "hstack", .item_name_fn = default_item_name, .options = kStackOptions,
                              .category = CAT_FILTER};
const AVClass kVstackClass = {.name = "vstack", .item_name_fn = default_item_name, .options = kStackOptions,
                              .category = CAT_FILTER};

StackContext *ctx_of(AVFilterInstance *instance) { return static_cast<StackContext *>(instance->priv); }

int stack_init(AVFilterInstance *instance) {
  StackContext *s = ctx_of(instance);
  s->vertical = instance->definition == &filter_def_vstack;
  for (int i = 0; i < s->inputs; i++) {
    char name[32];
    std::snprintf(name, sizeof name, "input%d", i);
    AVFilterPort port{};
    port.name = mem_strdup(name);
    if (!port.name) return AVERR_NOMEM;
    port.media_type = MEDIA_KIND_VIDEO;
    port.flags = PORT_FREE_NAME;
    int ret = instance_append_input(instance, &port);
    if (ret < 0) return ret;
  }
  return framesync_init(&s->fs, static_cast<unsigned>(s->inputs));
}

void stack_uninit(AVFilterInstance *instance) { framesync_uninit(&ctx_of(instance)->fs); }

int stack_config_output(AVFilterEdge *outlink) {
  AVFilterInstance *instance = outlink->source;
  StackContext *s = ctx_of(instance);
  const AVFilterEdge *first = instance->input_edges[0];
  int ret = draw_init(&s->draw, static_cast<AVPixFmt>(first->format));
  if (ret < 0) return ret;
  const int sub = s->vertical ? s->draw.desc->log2_chroma_h : s->draw.desc->log2_chroma_w;
  int64_t total = 0;
  for (unsigned i = 0; i < instance->input_count; i++) {
    const AVFilterEdge *in = instance->input_edges[i];
    const int along = s->vertical ? in->height : in->width;
    const int across = s->vertical ? in->width : in->height;
    const int want = s->vertical ? first->width : first->height;
    if (across != want) {
      log_message(instance, LOG_ERROR, "Input %u %s %d does not match input %d %s %d.\n", i,
                  s->vertical ? "width" : "height", across, 0, s->vertical ? "width" : "height", want);
      return AVERR_INVAL;
    }
    // Pictures placed on odd offsets would split chroma samples.
    if (i + 1 < instance->input_count && (along & ((1 << sub) - 1))) {
      log_message(instance, LOG_ERROR, "Input %u %s %d is not a multiple of the chroma subsampling.\n", i,
                  s->vertical ? "height" : "width", along);
      return AVERR_INVAL;
    }
    total += along;
  }
  if (total > INT_MAX) return AVERR_INVAL;
  outlink->width = s->vertical ? first->width : static_cast<int>(total);
  outlink->height = s->vertical ? static_cast<int>(total) : first->height;
  outlink->time_base = first->time_base;
  outlink->frame_rate = first->frame_rate;
  outlink->sample_aspect = first->sample_aspect;
  return 0;
}

int stack_activate(AVFilterInstance *instance) {
  StackContext *s = ctx_of(instance);
  AVFrame *lead = nullptr;
  int ret = framesync_activate(instance, &s->fs, &lead);
  if (ret <= 0) return ret;
  AVFilterEdge *outlink = instance->output_edges[0];
  const int64_t t = framesync_us(instance->input_edges[0], lead->pts);
  if (s->shortest) {
    for (unsigned i = 1; i < s->fs.count; i++) {
      if (s->fs.inputs[i].ended && t >= s->fs.inputs[i].end_us) {
        const int64_t pts = lead->pts;
        frame_free(&lead);
        framesync_end(instance, pts);
        return 0;
      }
    }
  }
  AVFrame *out = edge_get_output_picture(outlink, lead, outlink->width, outlink->height, &ret);
  if (!out) {
    frame_free(&lead);
    return ret;
  }
  out->width = outlink->width;
  out->height = outlink->height;
  int offset = 0;
  for (unsigned i = 0; i < instance->input_count; i++) {
    const AVFilterEdge *in = instance->input_edges[i];
    const AVFrame *f = i == 0 ? lead : framesync_frame(instance, &s->fs, i);
    const int x = s->vertical ? 0 : offset, y = s->vertical ? offset : 0;
    if (f && f->width == in->width && f->height == in->height) {
      draw_copy_rect(&s->draw, out, x, y, f, 0, 0, in->width, in->height);
    } else {
      // An input without a picture yet, or one that changed size, shows black.
      const uint8_t black[4] = {0, 0, 0, 255};
      DrawColor c;
      draw_color_rgba(&s->draw, &c, black);
      draw_fill_rect(&s->draw, &c, out, x, y, in->width, in->height);
    }
    offset += s->vertical ? in->height : in->width;
  }
  frame_free(&lead);
  return edge_filter_frame(outlink, out);
}

const AVFilterPort kOutput[] = {
    {"default", MEDIA_KIND_VIDEO, 0, {nullptr}, nullptr, nullptr, stack_config_output},
};

}  // namespace

const AVFilter filter_def_hstack = {
    .name = "hstack",
    .description = "Stack video inputs horizontally.",
    .outputs = kOutput,
    .private_class = &kHstackClass,
    .flags = FILTER_DYNAMIC_INPUTS,
    .output_count = 1,
    .formats_mode = FORMATS_QUERY_FUNC,
    .init = stack_init,
    .uninit = stack_uninit,
    .formats = {.query = draw_query_formats},
    .private_size = sizeof(StackContext),
    .activate = stack_activate,
};

const AVFilter filter_def_vstack = {
    .name = "vstack",
    .description = "Stack video inputs vertically.",
    .outputs = kOutput,
    .private_class = &kVstackClass,
    .flags = FILTER_DYNAMIC_INPUTS,
    .output_count = 1,
    .formats_mode = FORMATS_QUERY_FUNC,
    .init = stack_init,
    .uninit = stack_uninit,
    .formats = {.query = draw_query_formats},
    .private_size = sizeof(StackContext),
    .activate = stack_activate,
};
