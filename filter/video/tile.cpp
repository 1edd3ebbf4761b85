// "tile": lays nb_frames consecutive frames into a grid of one picture, in
// reading order, with a margin around the grid and padding between cells;
// a last partial grid leaves its empty cells in the colour.
#include <climits>
#include <cstddef>
#include <cstdint>

#include "filter/graph/internal.h"
#include "filter/video/draw.h"
#include "filter/video/video_filters.h"
#include "util/frame.h"
#include "util/log.h"
#include "util/option.h"

namespace {

// Pastes each incoming frame into its cell of one large output picture and sends that picture when
// nb_frames cells are filled. tile_init settles the frame count, then tile_config_output works out
// the picture size and prepares the drawing state that tile_filter_frame uses. The picture is
// created by the first frame of a grid and kept in out, with filled as the index of the next cell.
// send_grid hands it on and resets both, either from tile_filter_frame or, for a partial grid,
// from tile_request_frame at the end of the input.
struct TileContext {
  const AVClass *av_class;
  // The "layout" option gives only the offset of cols yet has to set both, so rows must stay
  // directly after it.
  int cols, rows;  // "layout"
  int nb_frames;
  int margin;
  int padding;
  uint8_t rgba[4];

  DrawFormat draw;
  DrawColor color;
  AVFrame *out;  // the grid being filled
  int filled;
};
static_assert(offsetof(TileContext, av_class) == 0);

#define OFF(f) static_cast<int32_t>(offsetof(TileContext, f))
constexpr uint32_t kF = OPTF_VIDEO | OPTF_FILTERING;
const AVOption kTileOptions[] = {
    {"layout", "set grid size", OFF(cols), OPT_IMAGE_SIZE, {.str = "6x5"}, 0, 0, kF, nullptr},
    {"nb_frames", "set maximum number of frame to render", OFF(nb_frames), OPT_INT, {.i64 = 0}, 0, INT_MAX, kF,
     nullptr},
    {"margin", "set outer border margin in pixels", OFF(margin), OPT_INT, {.i64 = 0}, 0, 1024, kF, nullptr},
    {"padding", "set inner border thickness in pixels", OFF(padding), OPT_INT, {.i64 = 0}, 0, 1024, kF, nullptr},
    {"color", "set the color of the unused area", OFF(rgba), OPT_COLOR, {.str = "black"}, 0, 0, kF, nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef OFF

const AVClass kTileClass = {.name = "tile", .item_name_fn = default_item_name, .options = kTileOptions,
                            .category = CAT_FILTER};

TileContext *ctx_of(AVFilterInstance *instance) { return static_cast<TileContext *>(instance->priv); }

int tile_init(AVFilterInstance *instance) {
  TileContext *s = ctx_of(instance);
  // The product is taken in 64 bits so that the check itself cannot overflow; after it, cols *
  // rows fits an int.
  if (int64_t{s->cols} * s->rows > INT_MAX) {
    log_message(instance, LOG_ERROR, "Tile size %ux%u is insane.\n", s->cols, s->rows);
    return AVERR_INVAL;
  }
  // 0 stands for a full grid, so the default 6x5 layout gives 30.
  if (!s->nb_frames) s->nb_frames = s->cols * s->rows;
  if (s->nb_frames > s->cols * s->rows) {
    log_message(instance, LOG_ERROR, "nb_frames must be less than or equal to %dx%d=%d\n", s->cols, s->rows,
                s->cols * s->rows);
    return AVERR_INVAL;
  }
  return 0;
}

void tile_uninit(AVFilterInstance *instance) { frame_free(&ctx_of(instance)->out); }

int tile_config_output(AVFilterEdge *outlink) {
  AVFilterInstance *instance = outlink->source;
  TileContext *s = ctx_of(instance);
  const AVFilterEdge *inlink = instance->input_edges[0];
  int ret = draw_init(&s->draw, static_cast<AVPixFmt>(inlink->format));
  if (ret < 0) return ret;
  draw_color_rgba(&s->draw, &s->color, s->rgba);
  // Padding lies only between cells, hence cols - 1, while the margin counts on both sides. For
  // 320x240 input, 6x5 cells, padding 4 and margin 8, the width is 1920 + 20 + 16 = 1956 and the
  // height 1200 + 16 + 16 = 1232.
  const int64_t w = int64_t{inlink->width} * s->cols + int64_t{s->padding} * (s->cols - 1) + 2 * s->margin;
  const int64_t h = int64_t{inlink->height} * s->rows + int64_t{s->padding} * (s->rows - 1) + 2 * s->margin;
  if (w > INT_MAX / 4 || h > INT_MAX / 4) {
    log_message(instance, LOG_ERROR, "Tile size %ux%u is insane.\n", s->cols, s->rows);
    return AVERR_INVAL;
  }
  // These masks hold the low bits that must be 0 for a cell to start on a whole chroma sample. A
  // shift of 2 gives mask 3, so a padding of 6 is refused (6 & 3 = 2) and 8 passes. Joining the
  // three sizes with | tests them at once.
  const int sub_w = (1 << s->draw.desc->log2_chroma_w) - 1, sub_h = (1 << s->draw.desc->log2_chroma_h) - 1;
  if ((inlink->width | s->padding | s->margin) & sub_w || (inlink->height | s->padding | s->margin) & sub_h) {
    log_message(instance, LOG_ERROR, "Sizes and borders must be multiples of the chroma subsampling.\n");
    return AVERR_INVAL;
  }
  outlink->width = static_cast<int>(w);
  outlink->height = static_cast<int>(h);
  outlink->sample_aspect = inlink->sample_aspect;
  // One picture leaves for nb_frames that arrive: 30 fps with 30 cells becomes 1 fps. A rate
  // without a positive numerator is not scaled.
  if (inlink->frame_rate.numerator > 0)
    outlink->frame_rate = fraction_multiply(inlink->frame_rate, AVFraction{1, s->nb_frames});
  return 0;
}

int send_grid(AVFilterInstance *instance) {
  TileContext *s = ctx_of(instance);
  AVFrame *out = s->out;
  // The picture now belongs to the next filter; a null out makes the next frame start a new grid.
  s->out = nullptr;
  s->filled = 0;
  return edge_filter_frame(instance->output_edges[0], out);
}

int tile_filter_frame(AVFilterEdge *inlink, AVFrame *frame) {
  AVFilterInstance *instance = inlink->destination;
  TileContext *s = ctx_of(instance);
  AVFilterEdge *outlink = instance->output_edges[0];
  // Cell positions and the output size were computed from the link's size, so a frame of another
  // size would not fit its cell.
  if (frame->width != inlink->width || frame->height != inlink->height) {
    log_message(instance, LOG_ERROR, "Frame size changes are not supported.\n");
    frame_free(&frame);
    return AVERR_INVAL;
  }
  if (!s->out) {
    int ret = 0;
    s->out = edge_get_output_picture(outlink, frame, outlink->width, outlink->height, &ret);
    if (!s->out) {
      frame_free(&frame);
      return ret;
    }
    s->out->width = outlink->width;
    s->out->height = outlink->height;
    // Painting the whole picture first gives margins, padding and cells that stay empty their
    // colour; later copies touch only the cells.
    draw_fill_rect(&s->draw, &s->color, s->out, 0, 0, outlink->width, outlink->height);
  }
  // With 6 columns, filled = 8 gives column 2, row 1. For 320x240 cells, padding 4 and margin 8
  // that cell starts at x = 8 + 2 * 324 = 656, y = 8 + 244 = 252.
  const int col = s->filled % s->cols, row = s->filled / s->cols;
  draw_copy_rect(&s->draw, s->out, s->margin + col * (frame->width + s->padding),
                 s->margin + row * (frame->height + s->padding), frame, 0, 0, frame->width, frame->height);
  frame_free(&frame);
  if (++s->filled == s->nb_frames) return send_grid(instance);
  return 0;
}

// At the end a partial grid still goes out.
int tile_request_frame(AVFilterEdge *outlink) {
  AVFilterInstance *instance = outlink->source;
  int ret = edge_request_frame(instance->input_edges[0]);
  // out is set only while a grid is partly filled, so an input that ends on a full grid sends
  // nothing more. The end of the stream is still returned after a successful send.
  if (ret == AVERR_EOF && ctx_of(instance)->out) {
    int sent = send_grid(instance);
    return sent < 0 ? sent : ret;
  }
  return ret;
}

const AVFilterPort kInput[] = {
    {"default", MEDIA_KIND_VIDEO, 0, {nullptr}, tile_filter_frame, nullptr, nullptr},
};
const AVFilterPort kOutput[] = {
    {"default", MEDIA_KIND_VIDEO, 0, {nullptr}, nullptr, tile_request_frame, tile_config_output},
};

}  // namespace

const AVFilter filter_def_tile = {
    .name = "tile",
    .description = "Tile several successive frames together.",
    .inputs = kInput,
    .outputs = kOutput,
    .private_class = &kTileClass,
    .input_count = 1,
    .output_count = 1,
    .formats_mode = FORMATS_QUERY_FUNC,
    .init = tile_init,
    .uninit = tile_uninit,
    .formats = {.query = draw_query_formats},
    .private_size = sizeof(TileContext),
};
