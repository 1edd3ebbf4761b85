/*
 * Generates repeatable video and audio frames, hashes their visible content, and supplies two fake
 * conversion filters that tests can offer in place of real ones. The fakes share one set of
 * callbacks: the query leaves both sides free to settle on different formats, the output
 * configuration copies the input's geometry and timing, and the frame callback replaces each input
 * frame with a new one in the output's format. The generators and checksums walk planes with the
 * same size helpers, so that what is written is what gets hashed. The list of extra filters is a
 * single process-wide pointer, so a test that sets it affects later ones until it is set again.
 */
#include "filter_test_support.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "filter/graph/formats.h"
#include "util/frame.h"
#include "util/imgutils.h"
#include "util/log.h"
#include "util/option.h"
#include "util/pixfmt.h"
#include "util/samplefmt.h"

namespace {

// Borrowed, not copied: the list must outlive its use.
const AVFilter *const *g_extras = nullptr;

// Separate lists on the two sides: the stand-in converts anything.
int convert_query(AVFilterInstance *instance) {
  const AVMediaKind media = instance->input_ports[0].media_type;
  // On the input edge the filter owns the out_config end, on the output edge the in_config end.
  // The two calls to all_formats keep the ends independent, so the formats agreed on one side do
  // not bind the other.
  int ret = list_ref(all_formats(media), &instance->input_edges[0]->out_config.formats);
  if (ret < 0) return ret;
  ret = list_ref(all_formats(media), &instance->output_edges[0]->in_config.formats);
  if (ret < 0) return ret;
  // Rates and layouts are negotiated for audio only.
  if (media == MEDIA_KIND_AUDIO) {
    if ((ret = list_ref(all_sample_rates(), &instance->input_edges[0]->out_config.sample_rates)) < 0 ||
        (ret = list_ref(all_sample_rates(), &instance->output_edges[0]->in_config.sample_rates)) < 0 ||
        (ret = list_ref(all_channel_counts(), &instance->input_edges[0]->out_config.layouts)) < 0 ||
        (ret = list_ref(all_channel_counts(), &instance->output_edges[0]->in_config.layouts)) < 0)
      return ret;
  }
  return 0;
}

// Reads the input edge, so that edge must be configured first. Width and height are kept, so the
// fake scaler changes the pixel format but not the size.
int convert_config_output(AVFilterEdge *out) {
  const AVFilterEdge *in = out->source->input_edges[0];
  out->time_base = in->time_base;
  out->frame_rate = in->frame_rate;
  out->sample_aspect = in->sample_aspect;
  out->width = in->width;
  out->height = in->height;
  return 0;
}

// Owns the input frame and frees it on both paths. The output buffer comes from the output edge
// and therefore has the negotiated format, not the input's.
int convert_filter_frame(AVFilterEdge *edge, AVFrame *in) {
  AVFilterEdge *out = edge->destination->output_edges[0];
  AVFrame *frame = out->media_type == MEDIA_KIND_VIDEO ? edge_get_video_buffer(out, out->width, out->height)
                                                      : edge_get_audio_buffer(out, in->sample_count);
  if (!frame) {
    frame_free(&in);
    return AVERR_NOMEM;
  }
  if (out->media_type == MEDIA_KIND_VIDEO) {
    // The buffer's old content is unspecified, so the planes are cleared to keep checksums
    // repeatable. Absent planes are skipped.
    for (int p = 0; p < 4; p++)
      if (frame->planes[p] && frame->line_bytes[p] > 0)
        std::memset(frame->planes[p], 0,
                    static_cast<size_t>(frame->line_bytes[p]) *
                        static_cast<size_t>(plane_rows(static_cast<AVPixFmt>(frame->format), frame->height, p)));
  }
  // Only the pts is carried over by hand, and it must be read before the input is freed.
  frame->pts = in->pts;
  frame_free(&in);
  return edge_filter_frame(out, frame);
}

const AVFilterPort kConvertVideoIn[] = {
    {"default", MEDIA_KIND_VIDEO, 0, {nullptr}, convert_filter_frame, nullptr, nullptr}};
const AVFilterPort kConvertVideoOut[] = {
    {"default", MEDIA_KIND_VIDEO, 0, {nullptr}, nullptr, nullptr, convert_config_output}};
const AVFilterPort kConvertAudioIn[] = {
    {"default", MEDIA_KIND_AUDIO, 0, {nullptr}, convert_filter_frame, nullptr, nullptr}};
const AVFilterPort kConvertAudioOut[] = {
    {"default", MEDIA_KIND_AUDIO, 0, {nullptr}, nullptr, nullptr, convert_config_output}};

// The class pointer has to be the first member, because the option code finds the option table
// through the start of the context.
struct ConvertCtx {
  const AVClass *av_class;
  char *flags;
};
// The entry with a null name ends the table. The offset tells the option code where in ConvertCtx
// to store the string.
const AVOption kConvertOptions[] = {
    {"flags", "", static_cast<int32_t>(offsetof(ConvertCtx, flags)), OPT_STRING, {.str = nullptr}, 0, 0,
     OPTF_FILTERING | OPTF_VIDEO | OPTF_AUDIO, nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
const AVClass kConvertClass = {
    .name = "convert",
    .item_name_fn = default_item_name,
    .options = kConvertOptions,
    .category = CAT_FILTER,
};

const AVFilter *const kFakeConversions[] = {&test_fake_scale, &test_fake_aresample, nullptr};

// Takes the running hash and returns the new one, so calls can be chained over rows and planes.
// The multiplication wraps modulo 2^32 by design.
uint32_t fnv(uint32_t h, const uint8_t *p, size_t n) {
  for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 16777619u;
  return h;
}

}  // namespace

const AVFilter *const *filter_test_extras() noexcept { return g_extras; }

// Passing null removes the extras.
void filter_test_set_extras(const AVFilter *const *list) { g_extras = list; }

const AVFilter test_fake_scale = {
    .name = "scale",
    .description = "test stand-in",
    .inputs = kConvertVideoIn,
    .outputs = kConvertVideoOut,
    .private_class = &kConvertClass,
    .input_count = 1,
    .output_count = 1,
    .formats_mode = FORMATS_QUERY_FUNC,
    .formats = {.query = convert_query},
    .private_size = sizeof(ConvertCtx),
};

const AVFilter test_fake_aresample = {
    .name = "aresample",
    .description = "test stand-in",
    .inputs = kConvertAudioIn,
    .outputs = kConvertAudioOut,
    .private_class = &kConvertClass,
    .input_count = 1,
    .output_count = 1,
    .formats_mode = FORMATS_QUERY_FUNC,
    .formats = {.query = convert_query},
    .private_size = sizeof(ConvertCtx),
};

const AVFilter *const *fake_conversions() { return kFakeConversions; }

// Palette formats count as one plane, because planes[1] holds the palette and not picture rows;
// callers handle it separately. An unknown format gives 0, so loops over the planes do nothing.
int image_plane_count(AVPixFmt fmt) {
  const PixelFormatInfo *desc = pixfmt_info(fmt);
  if (!desc) return 0;
  if (desc->flags & PF_PAL) return 1;
  return pixfmt_plane_count(fmt);
}

int plane_row_bytes(AVPixFmt fmt, int width, int plane) { return image_linesize(fmt, width, plane); }

// Shifting the negated height rounds up instead of down: 5 rows with a chroma shift of 1 give
// -((-5) >> 1) = 3. Planes 0 and 3, luma and alpha, keep the full height.
int plane_rows(AVPixFmt fmt, int height, int plane) {
  const PixelFormatInfo *desc = pixfmt_info(fmt);
  if (!desc) return 0;
  const int s = (plane == 1 || plane == 2) ? desc->log2_chroma_h : 0;
  return -((-height) >> s);
}

// Size and format must be set before frame_get_buffer, which derives the allocation from them.
// Returns null on failure; otherwise the caller owns the frame.
AVFrame *make_video_frame(int width, int height, AVPixFmt fmt, int64_t pts, uint32_t seed) {
  AVFrame *frame = frame_alloc();
  if (!frame) return nullptr;
  frame->width = width;
  frame->height = height;
  frame->format = fmt;
  frame->pts = pts;
  if (frame_get_buffer(frame, 0) < 0) {
    frame_free(&frame);
    return nullptr;
  }
  // The generator state runs on across rows and planes, so a swapped row or plane shows in the
  // checksum. The bytes come from bits 16 to 23, since the low bits of such a generator repeat
  // quickly.
  uint32_t state = seed * 2654435761u + 12345u;
  for (int p = 0; p < image_plane_count(fmt); p++) {
    const int bytes = plane_row_bytes(fmt, width, p);
    for (int y = 0; y < plane_rows(fmt, height, p); y++) {
      // The offset is computed as a signed value so that negative line sizes work.
      uint8_t *row = frame->planes[p] + static_cast<ptrdiff_t>(y) * frame->line_bytes[p];
      for (int x = 0; x < bytes; x++) {
        state = state * 1103515245u + 12345u;
        row[x] = static_cast<uint8_t>(state >> 16);
      }
    }
  }
  const PixelFormatInfo *desc = pixfmt_info(fmt);
  // The palette is 256 entries of 4 bytes, 1024 in all, and the plane loop above did not reach it.
  if (desc && (desc->flags & PF_PAL) && frame->planes[1])
    for (int i = 0; i < 1024; i++) frame->planes[1][i] = static_cast<uint8_t>(i * 7 + seed);
  return frame;
}

AVFrame *make_audio_frame(AVSampleFmt fmt, const AVSpeakerLayout &layout, int sample_rate, int samples,
                          int64_t pts, uint32_t seed) {
  AVFrame *frame = frame_alloc();
  if (!frame) return nullptr;
  frame->format = fmt;
  frame->sample_count = samples;
  frame->sample_rate = sample_rate;
  frame->pts = pts;
  // The layout has to be in place before the buffer is requested, as the channel count decides its
  // size.
  if (speaker_layout_copy(&frame->layout, &layout) < 0 || frame_get_buffer(frame, 0) < 0) {
    frame_free(&frame);
    return nullptr;
  }
  frame->channel_count = layout.count;
  // The union holds a mask only in bitmask order; other orders report 0.
  frame->channel_mask = layout.order == AV_CHANNEL_ORDER_BITMASK ? layout.u.mask : 0;
  // Packed audio puts all channels in one plane: 100 stereo s16 samples are 100 * 2 * 2 = 400
  // bytes. Planar audio has two planes of 200 bytes instead.
  const int planes = sample_fmt_is_planar(fmt) ? layout.count : 1;
  const int bytes = samples * sample_fmt_bytes(fmt) * (planes == 1 ? layout.count : 1);
  // Each plane starts 31 higher than the one before and the values wrap at 256, so mixed-up planes
  // are noticed.
  for (int p = 0; p < planes; p++)
    for (int i = 0; i < bytes; i++) frame->plane_table[p][i] = static_cast<uint8_t>(seed + p * 31 + i);
  return frame;
}

// Hashes row by row and leaves out the padding, so two equal pictures with different line sizes
// give the same value.
uint32_t video_checksum(const AVFrame *frame) {
  const auto fmt = static_cast<AVPixFmt>(frame->format);
  uint32_t h = 2166136261u;
  for (int p = 0; p < image_plane_count(fmt); p++) {
    const int bytes = plane_row_bytes(fmt, frame->width, p);
    for (int y = 0; y < plane_rows(fmt, frame->height, p); y++)
      h = fnv(h, frame->planes[p] + static_cast<ptrdiff_t>(y) * frame->line_bytes[p], static_cast<size_t>(bytes));
  }
  const PixelFormatInfo *desc = pixfmt_info(fmt);
  // The palette is hashed last, so the same indices with other colours give another value.
  if (desc && (desc->flags & PF_PAL) && frame->planes[1]) h = fnv(h, frame->planes[1], 1024);
  return h;
}

// Mirrors the plane and byte arithmetic of make_audio_frame.
uint32_t audio_checksum(const AVFrame *frame) {
  const auto fmt = static_cast<AVSampleFmt>(frame->format);
  const int channels = frame->layout.count;
  const int planes = sample_fmt_is_planar(fmt) ? channels : 1;
  const size_t bytes =
      static_cast<size_t>(frame->sample_count) * sample_fmt_bytes(fmt) * static_cast<size_t>(planes == 1 ? channels : 1);
  uint32_t h = 2166136261u;
  for (int p = 0; p < planes; p++) h = fnv(h, frame->plane_table[p], bytes);
  return h;
}

uint8_t plane_byte(const AVFrame *frame, int plane, int x, int y) {
  return frame->planes[plane][static_cast<ptrdiff_t>(y) * frame->line_bytes[plane] + x];
}

// The null check lets a failed lookup by name end as a null result, like any other creation
// failure.
AVFilterInstance *add_filter(AVFilterGraph *graph, const AVFilter *definition, const char *name, const char *args) {
  if (!definition) return nullptr;
  AVFilterInstance *instance = nullptr;
  if (graph_create_filter(&instance, definition, name, args, nullptr, graph) < 0) return nullptr;
  return instance;
}

AVFilterInstance *add_filter(AVFilterGraph *graph, const char *filter, const char *name, const char *args) {
  return add_filter(graph, filter_find(filter), name, args);
}
