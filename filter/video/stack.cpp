// "hstack" and "vstack": pictures of equal height (width) side by side (one
// above the other); "xstack": pictures placed by a layout such as
// "0_0|w0_0|0_h0|w0_h0", each position a sum of numbers and the widths (wN)
// or heights (hN) of inputs. Input 0 leads; the others show their latest
// frame not after it (their first frame before they have one shown).
#include <climits>
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "filter/graph/internal.h"
#include "filter/video/draw.h"
#include "filter/video/framesync.h"
#include "filter/video/video_filters.h"
#include "util/frame.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/option.h"

namespace {

// Combines several video inputs into one picture, with one code path for three filters told apart
// by StackKind. stack_init creates the input ports and the frame sync; stack_config_output then
// fixes the output size from the configured inputs, either by adding up lengths or, for xstack,
// through parse_layout, which also stores each input's place. At run time stack_activate takes a
// leading frame from the sync helper, draws each input at its place and sends the result. The draw
// state must be set before the layout is parsed, since the alignment check reads the chroma
// subsampling from it.
enum StackKind : int { STACK_H, STACK_V, STACK_X };

struct StackContext {
  const AVClass *av_class;
  int inputs;
  int shortest;
  char *layout;     // xstack
  uint8_t fill[4];  // xstack: what no input covers

  StackKind kind;
  // Allocated by parse_layout with one entry per input and released in stack_uninit. hstack and
  // vstack do not use them and work out offsets while drawing.
  int *x, *y;  // xstack: each input's place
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

// A null layout is allowed and makes parse_layout build a single row.
const AVOption kXstackOptions[] = {
    {"inputs", "set number of inputs", OFF(inputs), OPT_INT, {.i64 = 2}, 2, INT8_MAX, kF, nullptr},
    {"layout", "set custom layout", OFF(layout), OPT_STRING, {.str = nullptr}, 0, 0, kF, nullptr},
    {"shortest", "force termination when the shortest input terminates", OFF(shortest), OPT_BOOLEAN, {.i64 = 0}, 0,
     1, kF, nullptr},
    {"fill", "set the color for unused pixels", OFF(fill), OPT_COLOR, {.str = "black"}, 0, 0, kF, nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

const AVClass kHstackClass = {.name = "hstack", .item_name_fn = default_item_name, .options = kStackOptions,
                              .category = CAT_FILTER};
const AVClass kVstackClass = {.name = "vstack", .item_name_fn = default_item_name, .options = kStackOptions,
                              .category = CAT_FILTER};
const AVClass kXstackClass = {.name = "xstack", .item_name_fn = default_item_name, .options = kXstackOptions,
                              .category = CAT_FILTER};

StackContext *ctx_of(AVFilterInstance *instance) { return static_cast<StackContext *>(instance->priv); }

int stack_init(AVFilterInstance *instance) {
  StackContext *s = ctx_of(instance);
  // The three filters share this init, so the address of the definition decides the kind; what is
  // neither vstack nor xstack is treated as hstack.
  s->kind = instance->definition == &filter_def_vstack   ? STACK_V
            : instance->definition == &filter_def_xstack ? STACK_X
                                                         : STACK_H;
  for (int i = 0; i < s->inputs; i++) {
    char name[32];
    std::snprintf(name, sizeof name, "input%d", i);
    AVFilterPort port{};
    // The port needs a heap copy because name is a local buffer that is gone after each pass;
    // PORT_FREE_NAME marks the copy as one to be freed.
    port.name = mem_strdup(name);
    if (!port.name) return AVERR_NOMEM;
    port.media_type = MEDIA_KIND_VIDEO;
    port.flags = PORT_FREE_NAME;
    int ret = instance_append_input(instance, &port);
    if (ret < 0) return ret;
  }
  return framesync_init(&s->fs, static_cast<unsigned>(s->inputs));
}

void stack_uninit(AVFilterInstance *instance) {
  StackContext *s = ctx_of(instance);
  framesync_uninit(&s->fs);
  mem_free_and_null(&s->x);
  mem_free_and_null(&s->y);
}

// One coordinate of an xstack cell: terms joined by '+', each a number or
// wN / hN (the width / height of input N).
int parse_position(AVFilterInstance *instance, const char *text, const char *end, int64_t *value) {
  *value = 0;
  // Adds up the terms one by one: with input 0 being 320 wide, "w0+10" adds 320, steps over the
  // plus sign and adds 10, giving 330.
  while (text < end) {
    const char *term_end = text;
    while (term_end < end && *term_end != '+') term_end++;
    char *stop = nullptr;
    if (*text == 'w' || *text == 'h') {
      const long index = std::strtol(text + 1, &stop, 10);
      // The text is not terminated at end, but the '+', '_' or '|' after a term stops strtol.
      // Requiring stop to equal term_end rejects leftovers such as "w0x", and the second test
      // rejects a 'w' without digits.
      if (stop != term_end || stop == text + 1 || index < 0 || index >= static_cast<long>(instance->input_count))
        return AVERR_INVAL;
      const AVFilterEdge *in = instance->input_edges[index];
      *value += *text == 'w' ? in->width : in->height;
    } else {
      const long n = std::strtol(text, &stop, 10);
      if (stop != term_end || stop == text || n < 0 || n > INT_MAX / 4) return AVERR_INVAL;
      *value += n;
    }
    // Checked after each term, so the sum stays far below the 64-bit limit and the final position
    // fits the int it is later cast to.
    if (*value > INT_MAX / 4) return AVERR_INVAL;
    text = term_end < end ? term_end + 1 : end;
  }
  return 0;
}

int parse_layout(AVFilterInstance *instance, int64_t *width, int64_t *height) {
  StackContext *s = ctx_of(instance);
  const unsigned n = instance->input_count;
  // Stored in the context at once, so stack_uninit can release them even when a later cell fails
  // to parse.
  s->x = static_cast<int *>(mem_alloc_array(n, sizeof(int)));
  s->y = static_cast<int *>(mem_alloc_array(n, sizeof(int)));
  if (!s->x || !s->y) return AVERR_NOMEM;
  // Without a layout two inputs go side by side, more in one row.
  std::string fallback;
  const char *layout = s->layout;
  if (!layout) {
    // For three inputs this builds "0_0|w0_0|w0+w1_0": each input starts where the widths before
    // it end. The text then goes through the same parser as a user's layout.
    fallback = "0_0";
    for (unsigned i = 1; i < n; i++) {
      fallback += "|w0";
      for (unsigned k = 1; k < i; k++) fallback += "+w" + std::to_string(k);
      fallback += "_0";
    }
    // Points into fallback, which is declared outside this block so that it outlives the parsing
    // loop.
    layout = fallback.c_str();
  }
  const char *p = layout;
  *width = *height = 0;
  for (unsigned i = 0; i < n; i++) {
    const char *cell_end = std::strchr(p, '|');
    if (!cell_end) cell_end = p + std::strlen(p);
    // The search is limited to this cell, so a missing '_' is not made up for by one in the next
    // cell.
    const char *sep = static_cast<const char *>(std::memchr(p, '_', static_cast<size_t>(cell_end - p)));
    int64_t x = 0, y = 0;
    // The last two tests match the number of cells to the number of inputs: a string that ends
    // early fails before the last input, and a further '|' fails at the last one.
    if (!sep || parse_position(instance, p, sep, &x) < 0 || parse_position(instance, sep + 1, cell_end, &y) < 0 ||
        (i + 1 < n && !*cell_end) || (i + 1 == n && *cell_end)) {
      log_message(instance, LOG_ERROR, "Failed to parse layout '%s' at input %u.\n", layout, i);
      return AVERR_INVAL;
    }
    const AVFilterEdge *in = instance->input_edges[i];
    // Masks of the low bits: a log2 of 1 gives 1, so the position must be even; a log2 of 2 gives
    // 3, so it must be a multiple of 4. Otherwise a picture would begin inside a chroma sample.
    const int hs = (1 << s->draw.desc->log2_chroma_w) - 1, vs = (1 << s->draw.desc->log2_chroma_h) - 1;
    if ((x & hs) || (y & vs)) {
      log_message(instance, LOG_ERROR, "Position %" PRId64 "_%" PRId64 " of input %u is not a multiple of the chroma subsampling.\n",
                  x, y, i);
      return AVERR_INVAL;
    }
    // The canvas then grows to the farthest right and bottom edges so far: four 320x240 inputs
    // laid out two by two give 640x480.
    s->x[i] = static_cast<int>(x);
    s->y[i] = static_cast<int>(y);
    *width = std::max(*width, x + in->width);
    *height = std::max(*height, y + in->height);
    // Steps over the '|' but stays on the terminator, so p does not run past the string.
    p = *cell_end ? cell_end + 1 : cell_end;
  }
  return 0;
}

int stack_config_output(AVFilterEdge *outlink) {
  AVFilterInstance *instance = outlink->source;
  StackContext *s = ctx_of(instance);
  const AVFilterEdge *first = instance->input_edges[0];
  int ret = draw_init(&s->draw, static_cast<AVPixFmt>(first->format));
  if (ret < 0) return ret;
  // xstack needs no matching sizes, so it leaves before the checks below.
  if (s->kind == STACK_X) {
    int64_t w = 0, h = 0;
    if ((ret = parse_layout(instance, &w, &h)) < 0) return ret;
    outlink->width = static_cast<int>(w);
    outlink->height = static_cast<int>(h);
    outlink->time_base = first->time_base;
    outlink->frame_rate = first->frame_rate;
    outlink->sample_aspect = first->sample_aspect;
    return 0;
  }
  const bool vertical = s->kind == STACK_V;
  const int sub = vertical ? s->draw.desc->log2_chroma_h : s->draw.desc->log2_chroma_w;
  int64_t total = 0;
  for (unsigned i = 0; i < instance->input_count; i++) {
    const AVFilterEdge *in = instance->input_edges[i];
    const int along = vertical ? in->height : in->width;
    const int across = vertical ? in->width : in->height;
    const int want = vertical ? first->width : first->height;
    if (across != want) {
      log_message(instance, LOG_ERROR, "Input %u %s %d does not match input %d %s %d.\n", i,
                  vertical ? "width" : "height", across, 0, vertical ? "width" : "height", want);
      return AVERR_INVAL;
    }
    // Pictures placed on odd offsets would split chroma samples.
    if (i + 1 < instance->input_count && (along & ((1 << sub) - 1))) {
      log_message(instance, LOG_ERROR, "Input %u %s %d is not a multiple of the chroma subsampling.\n", i,
                  vertical ? "height" : "width", along);
      return AVERR_INVAL;
    }
    total += along;
  }
  // The sum is kept in 64 bits so that one too big for int is caught before the casts.
  if (total > INT_MAX) return AVERR_INVAL;
  outlink->width = vertical ? first->width : static_cast<int>(total);
  outlink->height = vertical ? static_cast<int>(total) : first->height;
  outlink->time_base = first->time_base;
  outlink->frame_rate = first->frame_rate;
  outlink->sample_aspect = first->sample_aspect;
  return 0;
}

int stack_activate(AVFilterInstance *instance) {
  StackContext *s = ctx_of(instance);
  AVFrame *lead = nullptr;
  int ret = framesync_activate(instance, &s->fs, &lead);
  // Only a positive result brings a frame. From here on lead belongs to this function, and each
  // way out has to free it.
  if (ret <= 0) return ret;
  AVFilterEdge *outlink = instance->output_edges[0];
  const int64_t t = framesync_us(instance->input_edges[0], lead->pts);
  if (s->shortest) {
    for (unsigned i = 1; i < s->fs.count; i++) {
      // An ended input does not stop the output at once, but only when the lead frame's time
      // reaches end_us. Both times are in microseconds, as the inputs may have different time
      // bases.
      if (s->fs.inputs[i].ended && t >= s->fs.inputs[i].end_us) {
        // Saved first, because framesync_end needs the time after lead has been freed.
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
  if (s->kind == STACK_X) {
    DrawColor c;
    draw_color_rgba(&s->draw, &c, s->fill);
    // Covers the whole canvas before the inputs are drawn, so gaps in the layout keep the fill
    // colour; hstack and vstack leave no gaps. Where inputs overlap, the one with the higher index
    // ends on top.
    draw_fill_rect(&s->draw, &c, out, 0, 0, out->width, out->height);
  }
  const bool vertical = s->kind == STACK_V;
  int offset = 0;
  for (unsigned i = 0; i < instance->input_count; i++) {
    const AVFilterEdge *in = instance->input_edges[i];
    // Input 0 is the lead frame itself; the frames of the others stay with the sync helper and are
    // not freed here.
    const AVFrame *f = i == 0 ? lead : framesync_frame(instance, &s->fs, i);
    const int x = s->kind == STACK_X ? s->x[i] : vertical ? 0 : offset;
    const int y = s->kind == STACK_X ? s->y[i] : vertical ? offset : 0;
    // Places were worked out from the configured sizes, so a larger frame would not fit its place
    // and a smaller one would not cover it.
    if (f && f->width == in->width && f->height == in->height) {
      draw_copy_rect(&s->draw, out, x, y, f, 0, 0, in->width, in->height);
    } else {
      // An input without a picture yet, or one that changed size, shows black.
      const uint8_t black[4] = {0, 0, 0, 255};
      DrawColor c;
      draw_color_rgba(&s->draw, &c, black);
      draw_fill_rect(&s->draw, &c, out, x, y, in->width, in->height);
    }
    // Advances by the configured size even when black was drawn, so a missing picture does not
    // shift the ones after it. xstack ignores this offset.
    offset += vertical ? in->height : in->width;
  }
  // Freed only now, since the loop draws from it as input 0.
  frame_free(&lead);
  return edge_filter_frame(outlink, out);
}

const AVFilterPort kOutput[] = {
    {"default", MEDIA_KIND_VIDEO, 0, {nullptr}, nullptr, nullptr, stack_config_output},
};

}  // namespace

// No input list is given because stack_init adds the ports. One output depends on several inputs,
// so activate drives the filter instead of a callback per port.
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

// stack_init compares against the address of this object, so a copy of the struct would run as
// hstack.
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

// Also recognised by its address in stack_init. It differs from the other two in its options,
// which add layout and fill.
const AVFilter filter_def_xstack = {
    .name = "xstack",
    .description = "Stack video inputs into custom layout.",
    .outputs = kOutput,
    .private_class = &kXstackClass,
    .flags = FILTER_DYNAMIC_INPUTS,
    .output_count = 1,
    .formats_mode = FORMATS_QUERY_FUNC,
    .init = stack_init,
    .uninit = stack_uninit,
    .formats = {.query = draw_query_formats},
    .private_size = sizeof(StackContext),
    .activate = stack_activate,
};
