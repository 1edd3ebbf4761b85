// Video sources: "nullsrc" (black), "color" (a solid colour), "testsrc" (an
// RGB ramp under a checkerboard that inverts every frame), "testsrc2"
// (colour bars over a band with a moving block) and "smptebars" (the SMPTE
// colour-bar layout). Frames come at "rate" with pts counting frames, until
// "duration" (none by default).
#include <climits>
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
#include "util/rational.h"

namespace {

// Generates video without any input: one context and life cycle serve five filters that differ in
// painter, options and pixel formats. Each init passes its painter to source_init, which checks
// the rate and derives the time base; source_config_output then prepares the draw state for the
// negotiated format and describes the output link. After that, each request from downstream runs
// source_request_frame, which allocates a frame, stamps it, paints it and sends it on. The counter
// n ties these together: it is the pts, the clock for the duration test and the phase of the
// moving patterns.
struct SourceContext;
using PaintFn = void (*)(SourceContext *s, AVFrame *frame);

struct SourceContext {
  const AVClass *av_class;
  // Only w has an option offset and the image-size option fills both, so h must stay right after
  // w.
  int w, h;          // "size"
  AVFraction rate;   // "rate"
  int64_t duration;  // "duration", microseconds; negative: endless
  AVFraction sar;    // "sar"
  uint8_t color[4];  // "color" (color only)

  // Number of the next frame, counted from zero. No init function sets it, so the context must
  // start zeroed.
  int64_t n;
  AVFraction time_base;
  DrawFormat draw;
  PaintFn paint;
};
// By the AVClass convention a struct with options starts with its class pointer, so generic code
// can find the options from a plain pointer to it.
static_assert(offsetof(SourceContext, av_class) == 0);

#define OFF(f) static_cast<int32_t>(offsetof(SourceContext, f))
constexpr uint32_t kF = OPTF_VIDEO | OPTF_FILTERING;
// Long and short names write to the same offset, so they are two spellings of one setting and
// their defaults have to agree. The lower bound of -1 on the duration lets the endless default
// through.
#define SOURCE_OPTIONS(default_size)                                                                              \
  {"size", "set video size", OFF(w), OPT_IMAGE_SIZE, {.str = default_size}, 0, 0, kF, nullptr},                     \
      {"s", "set video size", OFF(w), OPT_IMAGE_SIZE, {.str = default_size}, 0, 0, kF, nullptr},                    \
      {"rate", "set video rate", OFF(rate), OPT_VIDEO_RATE, {.str = "25"}, 0, INT_MAX, kF, nullptr},               \
      {"r", "set video rate", OFF(rate), OPT_VIDEO_RATE, {.str = "25"}, 0, INT_MAX, kF, nullptr},                  \
      {"duration", "set video duration", OFF(duration), OPT_DURATION, {.i64 = -1}, -1, static_cast<double>(INT64_MAX), kF, nullptr},    \
      {"d", "set video duration", OFF(duration), OPT_DURATION, {.i64 = -1}, -1, static_cast<double>(INT64_MAX), kF, nullptr},           \
      {"sar", "set video sample aspect ratio", OFF(sar), OPT_RATIONAL, {.dbl = 1}, 0, INT_MAX, kF, nullptr}

const AVOption kPlainOptions[] = {
    SOURCE_OPTIONS("320x240"),
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
// The colour is the one setting marked for change at run time; paint_color reads it afresh for
// each frame, so a new value shows from the next frame painted.
const AVOption kColorOptions[] = {
    {"color", "set color", OFF(color), OPT_COLOR, {.str = "black"}, 0, 0, kF | OPTF_RUNTIME, nullptr},
    {"c", "set color", OFF(color), OPT_COLOR, {.str = "black"}, 0, 0, kF | OPTF_RUNTIME, nullptr},
    SOURCE_OPTIONS("320x240"),
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef SOURCE_OPTIONS
#undef OFF

const AVClass kNullsrcClass = {.name = "nullsrc", .item_name_fn = default_item_name, .options = kPlainOptions,
                               .category = CAT_FILTER};
const AVClass kColorClass = {.name = "color", .item_name_fn = default_item_name, .options = kColorOptions,
                             .category = CAT_FILTER};
const AVClass kTestsrcClass = {.name = "testsrc", .item_name_fn = default_item_name, .options = kPlainOptions,
                               .category = CAT_FILTER};
const AVClass kTestsrc2Class = {.name = "testsrc2", .item_name_fn = default_item_name, .options = kPlainOptions,
                                .category = CAT_FILTER};
const AVClass kSmptebarsClass = {.name = "smptebars", .item_name_fn = default_item_name, .options = kPlainOptions,
                                 .category = CAT_FILTER};

SourceContext *ctx_of(AVFilterInstance *instance) { return static_cast<SourceContext *>(instance->priv); }

// ---- Painters ----

void fill(SourceContext *s, AVFrame *f, const uint8_t rgba[4], int x0, int y0, int x1, int y1) {
  // Callers give corners, with x1 and y1 just outside the area, while draw_fill_rect takes a size.
  // Neighbouring areas can therefore share one edge value.
  DrawColor c;
  draw_color_rgba(&s->draw, &c, rgba);
  draw_fill_rect(&s->draw, &c, f, x0, y0, x1 - x0, y1 - y0);
}

// Unlike fill, this passes the components on as native values instead of RGBA, so it makes sense
// only for Y'CbCr formats, which smptebars_query ensures.
void fill_yuv(SourceContext *s, AVFrame *f, const uint8_t yuv[3], int x0, int y0, int x1, int y1) {
  const uint8_t comp[4] = {yuv[0], yuv[1], yuv[2], 255};
  DrawColor c;
  draw_color_native(&s->draw, &c, comp);
  draw_fill_rect(&s->draw, &c, f, x0, y0, x1 - x0, y1 - y0);
}

void paint_black(SourceContext *s, AVFrame *f) {
  const uint8_t black[4] = {0, 0, 0, 255};
  fill(s, f, black, 0, 0, f->width, f->height);
}

void paint_color(SourceContext *s, AVFrame *f) { fill(s, f, s->color, 0, 0, f->width, f->height); }

// rgb24: R = 256x/w, G = 256y/h, B = 255 on the squares of an 8x8
// checkerboard whose phase flips every frame, else 0.
void paint_testsrc(SourceContext *s, AVFrame *f) {
  const int w = f->width, h = f->height;
  const int phase = static_cast<int>(s->n & 1);
  for (int y = 0; y < h; y++) {
    uint8_t *row = f->planes[0] + y * static_cast<ptrdiff_t>(f->line_bytes[0]);
    // The 64-bit product avoids int overflow and, as y < h, the result stays within a byte: row
    // 239 of 240 gives 239 * 256 / 240 = 254.
    const auto g = static_cast<uint8_t>(int64_t{y} * 256 / h);
    for (int x = 0; x < w; x++) {
      row[3 * x] = static_cast<uint8_t>(int64_t{x} * 256 / w);
      row[3 * x + 1] = g;
      // On frame 0, pixel (8, 0) gives 1 + 0 + 0, which is odd, so blue is 255, while pixel (0, 0)
      // gets 0. On frame 1 the two swap.
      row[3 * x + 2] = ((x / 8 + y / 8 + phase) & 1) ? 255 : 0;
    }
  }
}

// Eight full-intensity bars (white, yellow, cyan, green, magenta, red, blue,
// black) above 3h/4; below, mid grey with a white block w/8 wide that moves
// 4 pixels a frame.
void paint_testsrc2(SourceContext *s, AVFrame *f) {
  static const uint8_t kBars[8][4] = {{255, 255, 255, 255}, {255, 255, 0, 255}, {0, 255, 255, 255},
                                      {0, 255, 0, 255},     {255, 0, 255, 255}, {255, 0, 0, 255},
                                      {0, 0, 255, 255},     {0, 0, 0, 255}};
  const int w = f->width, h = f->height, band = h * 3 / 4;
  // Edges come from k * w / 8, not from a fixed bar width, so rounding is spread and the last bar
  // ends at w: width 10 gives the edges 0, 1, 2, 3, 5, 6, 7, 8, 10.
  for (int k = 0; k < 8; k++) fill(s, f, kBars[k], k * w / 8, 0, (k + 1) * w / 8, band);
  const uint8_t grey[4] = {128, 128, 128, 255};
  fill(s, f, grey, 0, band, w, h);
  // Frames narrower than 8 pixels still get a block one pixel wide.
  const int bw = w / 8 > 0 ? w / 8 : 1;
  // The left edge wraps at the frame width: at w = 320 it goes from 316 on frame 79 back to 0 on
  // frame 80. The remainder is taken in 64 bits, so the cast to int loses nothing on long runs.
  const int x = static_cast<int>((s->n * 4) % w);
  fill(s, f, kBars[0], x, band, x + bw, h);
}

// SMPTE bars in 8-bit Y'CbCr: seven 75% bars over 2h/3; the reversed blue
// band to 3h/4; then -I, 100% white, +Q, black, the -4%/0/+4% pluge and black.
void paint_smptebars(SourceContext *s, AVFrame *f) {
  static const uint8_t kTop[7][3] = {{180, 128, 128}, {162, 44, 142}, {131, 156, 44}, {112, 72, 58},
                                     {84, 184, 198},  {65, 100, 212}, {35, 212, 114}};
  static const uint8_t kBlack[3] = {16, 128, 128};
  static const uint8_t kMiddle[7][3] = {{35, 212, 114}, {16, 128, 128}, {84, 184, 198}, {16, 128, 128},
                                        {131, 156, 44}, {16, 128, 128}, {180, 128, 128}};
  static const uint8_t kBottom[4][3] = {{16, 158, 95}, {235, 128, 128}, {16, 174, 149}, {16, 128, 128}};
  static const uint8_t kPluge[3][3] = {{7, 128, 128}, {16, 128, 128}, {25, 128, 128}};
  // For 320x240 the upper bars end at row 160 and the middle band at row 180.
  const int w = f->width, h = f->height, top = h * 2 / 3, middle = h * 3 / 4;
  for (int k = 0; k < 7; k++) {
    fill_yuv(s, f, kTop[k], k * w / 7, 0, (k + 1) * w / 7, top);
    // Uses the same column edges as the bars above, so each patch sits right under its bar; every
    // second patch is black.
    fill_yuv(s, f, kMiddle[k], k * w / 7, top, (k + 1) * w / 7, middle);
  }
  // Four blocks of 5w/28 span the width of five upper bars, as 20w/28 = 5w/7. At w = 320 their
  // edges are 0, 57, 114, 171 and 228.
  for (int k = 0; k < 4; k++) fill_yuv(s, f, kBottom[k], k * 5 * w / 28, middle, (k + 1) * 5 * w / 28, h);
  for (int k = 0; k < 3; k++) fill_yuv(s, f, kPluge[k], 5 * w / 7 + k * w / 21, middle, 5 * w / 7 + (k + 1) * w / 21, h);
  fill_yuv(s, f, kBlack, 6 * w / 7, middle, w, h);
}

// ---- Common life cycle ----

int source_init(AVFilterInstance *instance, PaintFn paint) {
  SourceContext *s = ctx_of(instance);
  // The rate option admits 0, which could not be inverted into a time base, so it is refused here.
  if (s->rate.numerator <= 0 || s->rate.denominator <= 0) {
    log_message(instance, LOG_ERROR, "Invalid frame rate %d/%d.\n", s->rate.numerator, s->rate.denominator);
    return AVERR_INVAL;
  }
  // A rate of 25/1 gives a base of 1/25, so one tick is one frame and n can serve directly as the
  // pts.
  s->time_base = fraction_invert(s->rate);
  s->paint = paint;
  return 0;
}

int nullsrc_init(AVFilterInstance *instance) { return source_init(instance, paint_black); }
int color_init(AVFilterInstance *instance) { return source_init(instance, paint_color); }
int testsrc_init(AVFilterInstance *instance) { return source_init(instance, paint_testsrc); }
int testsrc2_init(AVFilterInstance *instance) { return source_init(instance, paint_testsrc2); }
int smptebars_init(AVFilterInstance *instance) { return source_init(instance, paint_smptebars); }

int source_config_output(AVFilterEdge *outlink) {
  SourceContext *s = ctx_of(outlink->source);
  // Has to succeed before the first frame, as fill and fill_yuv work through s->draw; an error
  // here stops the configuration.
  int ret = draw_init(&s->draw, static_cast<AVPixFmt>(outlink->format));
  if (ret < 0) return ret;
  outlink->width = s->w;
  outlink->height = s->h;
  outlink->time_base = s->time_base;
  outlink->frame_rate = s->rate;
  outlink->sample_aspect = s->sar;
  return 0;
}

int source_request_frame(AVFilterEdge *outlink) {
  SourceContext *s = ctx_of(outlink->source);
  // Compares the next frame's start time with the limit: at 25 fps and a duration of 1 s, frame 24
  // starts at 960000 and is sent, while n = 25 gives 1000000 and ends the stream. A duration of 0
  // ends it before the first frame.
  if (s->duration >= 0 && scale_to_base(s->n, s->time_base, AVFraction{1, 1000000}) >= s->duration) {
    // The end comes at the next frame's time; no input could tell it.
    outlink_set_status(outlink, AVERR_EOF, s->n);
    return 0;
  }
  AVFrame *frame = edge_get_video_buffer(outlink, s->w, s->h);
  // n has not moved yet, so a later request would try the same frame number again.
  if (!frame) return AVERR_NOMEM;
  frame->pts = s->n;
  frame->duration = 1;
  frame->time_base = s->time_base;
  frame->is_keyframe = 1;
  frame->picture_type = PICTURE_TYPE_I;
  frame->sample_aspect = s->sar;
  frame->interlaced = 0;
  s->paint(s, frame);
  // Comes after painting because the painters read n as the number of the current frame. It counts
  // on even if the send below fails.
  s->n++;
  return edge_filter_frame(outlink, frame);
}

int smptebars_query(AVFilterInstance *instance) {
  // The bar tables hold limited-range values, with black at 16 and white at 235, so the full-range
  // J formats are left out. The -1 ends the list.
  static const int32_t kYuv[] = {PIXFMT_YUV420P, PIXFMT_YUV422P, PIXFMT_YUV444P, PIXFMT_YUV410P,
                                 PIXFMT_YUV411P, PIXFMT_YUV440P, -1};
  return set_common_formats_from_list(instance, kYuv);
}

const AVFilterPort kOutput[] = {
    {"default", MEDIA_KIND_VIDEO, 0, {nullptr}, nullptr, source_request_frame, source_config_output},
};

}  // namespace

// The black painter draws through the draw helpers alone, so the formats can come from their own
// query.
const AVFilter filter_def_nullsrc = {
    .name = "nullsrc",
    .description = "Null video source, return black video frames.",
    .outputs = kOutput,
    .private_class = &kNullsrcClass,
    .output_count = 1,
    .formats_mode = FORMATS_QUERY_FUNC,
    .init = nullsrc_init,
    .formats = {.query = draw_query_formats},
    .private_size = sizeof(SourceContext),
};

// The only source here with a command handler, which goes with the runtime flag in kColorOptions.
const AVFilter filter_def_color = {
    .name = "color",
    .description = "Provide an uniformly colored input.",
    .outputs = kOutput,
    .private_class = &kColorClass,
    .output_count = 1,
    .formats_mode = FORMATS_QUERY_FUNC,
    .init = color_init,
    .formats = {.query = draw_query_formats},
    .private_size = sizeof(SourceContext),
    .process_command = instance_process_option_command,
};

const AVFilter filter_def_smptebars = {
    .name = "smptebars",
    .description = "Generate SMPTE color bars.",
    .outputs = kOutput,
    .private_class = &kSmptebarsClass,
    .output_count = 1,
    .formats_mode = FORMATS_QUERY_FUNC,
    .init = smptebars_init,
    .formats = {.query = smptebars_query},
    .private_size = sizeof(SourceContext),
};

// Fixed to RGB24 because paint_testsrc writes three bytes per pixel by hand; allowing another
// format means changing the painter too.
const AVFilter filter_def_testsrc = {
    .name = "testsrc",
    .description = "Generate test pattern.",
    .outputs = kOutput,
    .private_class = &kTestsrcClass,
    .output_count = 1,
    .formats_mode = FORMATS_SINGLE_PIXFMT,
    .init = testsrc_init,
    .formats = {.pixel_format = PIXFMT_RGB24},
    .private_size = sizeof(SourceContext),
};

const AVFilter filter_def_testsrc2 = {
    .name = "testsrc2",
    .description = "Generate another test pattern.",
    .outputs = kOutput,
    .private_class = &kTestsrc2Class,
    .output_count = 1,
    .formats_mode = FORMATS_QUERY_FUNC,
    .init = testsrc2_init,
    .formats = {.query = draw_query_formats},
    .private_size = sizeof(SourceContext),
};
