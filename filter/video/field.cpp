// "setfield" marks frames as top field first, bottom field first or
// progressive; "fieldorder" turns interlaced frames of the other order into
// the wanted one by moving the picture one line (the edge line repeats the
// line two away, which belongs to the same field).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "filter/graph/formats.h"
#include "filter/graph/internal.h"
#include "filter/video/draw.h"
#include "filter/video/video_filters.h"
#include "util/frame.h"
#include "util/log.h"
#include "util/option.h"

namespace {

enum SetfieldMode : int { MODE_AUTO = -1, MODE_BFF = 0, MODE_TFF = 1, MODE_PROG = 2 };

struct SetfieldContext {
  const AVClass *av_class;
  int mode;
};
// AVClass-based option code finds the class through a pointer at the very start of the object, so
// av_class has to stay the first member.
static_assert(offsetof(SetfieldContext, av_class) == 0);

constexpr uint32_t kF = OPTF_VIDEO | OPTF_FILTERING;
const AVOption kSetfieldOptions[] = {
    {"mode", "select interlace mode", static_cast<int32_t>(offsetof(SetfieldContext, mode)), OPT_INT,
     {.i64 = MODE_AUTO}, -1, MODE_PROG, kF, "mode"},
    {"auto", "keep the same input field", 0, OPT_CONST, {.i64 = MODE_AUTO}, 0, 0, kF, "mode"},
    {"bff", "mark as bottom-field-first", 0, OPT_CONST, {.i64 = MODE_BFF}, 0, 0, kF, "mode"},
    {"tff", "mark as top-field-first", 0, OPT_CONST, {.i64 = MODE_TFF}, 0, 0, kF, "mode"},
    {"prog", "mark as progressive", 0, OPT_CONST, {.i64 = MODE_PROG}, 0, 0, kF, "mode"},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
const AVClass kSetfieldClass = {.name = "setfield", .item_name_fn = default_item_name, .options = kSetfieldOptions,
                                .category = CAT_FILTER};

// Only the flags in the frame struct change and no pixel is touched. With mode bff a frame marked
// progressive leaves with interlaced 1 and top_field_first 0; with auto both flags pass through.
int setfield_filter_frame(AVFilterEdge *inlink, AVFrame *frame) {
  const auto *s = static_cast<SetfieldContext *>(inlink->destination->priv);
  if (s->mode == MODE_PROG) {
    frame->interlaced = 0;
    frame->top_field_first = 0;
  } else if (s->mode != MODE_AUTO) {
    frame->interlaced = 1;
    frame->top_field_first = s->mode == MODE_TFF;
  }
  return edge_filter_frame(inlink->destination->output_edges[0], frame);
}

struct FieldorderContext {
  const AVClass *av_class;
  int tff;  // "order"
  DrawFormat draw;
};
static_assert(offsetof(FieldorderContext, av_class) == 0);

const AVOption kFieldorderOptions[] = {
    {"order", "output field order", static_cast<int32_t>(offsetof(FieldorderContext, tff)), OPT_INT, {.i64 = 1}, 0,
     1, kF, "order"},
    {"bff", "bottom field first", 0, OPT_CONST, {.i64 = 0}, 0, 0, kF, "order"},
    {"tff", "top field first", 0, OPT_CONST, {.i64 = 1}, 0, 0, kF, "order"},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
const AVClass kFieldorderClass = {.name = "fieldorder", .item_name_fn = default_item_name,
                                  .options = kFieldorderOptions, .category = CAT_FILTER};

int fieldorder_query(AVFilterInstance *instance) {
  // Packed RGB is in the list too, despite the array's name: fieldorder_filter_frame moves whole
  // lines and sizes them with the pixel step. The -1 ends the list.
  static const int32_t kPlanar[] = {PIXFMT_YUV420P,  PIXFMT_YUV422P,  PIXFMT_YUV444P,  PIXFMT_YUV410P,
                                    PIXFMT_YUV411P,  PIXFMT_YUV440P,  PIXFMT_YUVJ420P, PIXFMT_YUVJ422P,
                                    PIXFMT_YUVJ444P, PIXFMT_YUVJ440P, PIXFMT_YUVA420P, PIXFMT_YUVA422P,
                                    PIXFMT_YUVA444P, PIXFMT_GRAY,     PIXFMT_GBRP,     PIXFMT_GBRAP,
                                    PIXFMT_RGB24,    PIXFMT_BGR24,    PIXFMT_RGBA,     PIXFMT_BGRA,
                                    PIXFMT_ARGB,     PIXFMT_ABGR,     -1};
  return set_common_formats_from_list(instance, kPlanar);
}

int fieldorder_config_input(AVFilterEdge *inlink) {
  auto *s = static_cast<FieldorderContext *>(inlink->destination->priv);
  return draw_init(&s->draw, static_cast<AVPixFmt>(inlink->format));
}

int fieldorder_filter_frame(AVFilterEdge *inlink, AVFrame *frame) {
  AVFilterInstance *instance = inlink->destination;
  auto *s = static_cast<FieldorderContext *>(instance->priv);
  // Both order flags are reduced to booleans before the comparison. Frames under 3 lines go
  // through with their old order flag, because the edge copy needs a line two away.
  if (!frame->interlaced || (frame->top_field_first != 0) == (s->tff != 0) || frame->height < 3)
    return edge_filter_frame(instance->output_edges[0], frame);
  // Done after the early exit, so that frames passing unchanged are not copied. On failure the
  // frame still belongs to this function, which has to free it.
  int ret = frame_make_writable(frame);
  if (ret < 0) {
    frame_free(&frame);
    return ret;
  }
  for (int p = 0; p < s->draw.planes; p++) {
    const int h = draw_plane_h(&s->draw, p, frame->height);
    // Only the visible part of a line is moved, without the padding: a 640 pixel wide RGB24 line
    // is 640 * 3 = 1920 bytes.
    const auto bytes = static_cast<size_t>(draw_plane_w(&s->draw, p, frame->width)) * s->draw.steps[p];
    const ptrdiff_t ls = frame->line_bytes[p];
    uint8_t *d = frame->planes[p];
    if (h < 3) continue;
    // Going from the bottom up reads each line before it is overwritten. Lines A B C D become A A
    // B C, and the edge copy then makes them B A B C.
    if (s->tff) {
      // Down one line; the new top line repeats the new line 2 (old line 1).
      for (int y = h - 1; y >= 1; y--) std::memmove(d + y * ls, d + (y - 1) * ls, bytes);
      std::memcpy(d, d + 2 * ls, bytes);
    } else {
      // Top down here for the same reason, as the source is the line below. A B C D becomes B C D
      // D, and copying line h - 3, now C, over the last one gives B C D C.
      for (int y = 0; y + 1 < h; y++) std::memmove(d + y * ls, d + (y + 1) * ls, bytes);
      std::memcpy(d + (h - 1) * ls, d + (h - 3) * ls, bytes);
    }
  }
  // Later filters read the order from this flag; without the update a second fieldorder would
  // shift the picture again.
  frame->top_field_first = s->tff;
  return edge_filter_frame(instance->output_edges[0], frame);
}

const AVFilterPort kSetfieldInput[] = {
    {"default", MEDIA_KIND_VIDEO, 0, {edge_pass_on_video_buffer}, setfield_filter_frame, nullptr, nullptr},
};
// No writable frame is asked for here: fieldorder_filter_frame makes the frame writable itself,
// and only when it has to move lines.
const AVFilterPort kFieldorderInput[] = {
    {"default", MEDIA_KIND_VIDEO, 0, {nullptr}, fieldorder_filter_frame, nullptr, fieldorder_config_input},
};
const AVFilterPort kOutput[] = {
    {"default", MEDIA_KIND_VIDEO, 0, {nullptr}, nullptr, nullptr, nullptr},
};

}  // namespace

const AVFilter filter_def_setfield = {
    .name = "setfield",
    .description = "Force field for the output video frame.",
    .inputs = kSetfieldInput,
    .outputs = kOutput,
    .private_class = &kSetfieldClass,
    .flags = FILTER_METADATA_ONLY,
    .input_count = 1,
    .output_count = 1,
    .formats_mode = FORMATS_PASSTHROUGH,
    .private_size = sizeof(SetfieldContext),
    .internal_flags = FILTER_ACCEPTS_FRAME_CHANGES,
};

const AVFilter filter_def_fieldorder = {
    .name = "fieldorder",
    .description = "Set the field order.",
    .inputs = kFieldorderInput,
    .outputs = kOutput,
    .private_class = &kFieldorderClass,
    .input_count = 1,
    .output_count = 1,
    .formats_mode = FORMATS_QUERY_FUNC,
    .formats = {.query = fieldorder_query},
    .private_size = sizeof(FieldorderContext),
};
