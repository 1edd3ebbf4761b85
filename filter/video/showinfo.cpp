// "showinfo": logs one line per frame (timing, format, size, kind) with
// CRC-32 checksums of the visible bytes of each plane and of all of them,
// then passes the frame on unchanged.
#include <cinttypes>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <algorithm>

#include "filter/graph/internal.h"
#include "filter/video/video_filters.h"
#include "util/crc.h"
#include "util/frame.h"
#include "util/imgutils.h"
#include "util/log.h"
#include "util/rational.h"

namespace {

// Each incoming frame goes through showinfo_filter_frame, which checksums the planes, formats the
// header text, appends the per-plane sums and logs the line before handing the frame to the output
// edge. The checksums come first because the total is printed ahead of the plane list. The only
// state kept between frames is the running frame number in the private context, which no init
// function sets, so it relies on that memory starting zeroed.
struct ShowinfoContext {
  const AVClass *av_class;  // none: showinfo has no options
  int64_t frames;
};

// Takes and returns the raw CRC register without the final inversion, so one call can carry on
// from another; that is how the total runs across planes. Reading only bytes per row keeps padding
// at the row ends out of the sum.
uint32_t plane_crc(const uint32_t *table, uint32_t crc, const uint8_t *data, ptrdiff_t line, int bytes, int rows) {
  for (int y = 0; y < rows; y++) crc = crc_update(table, crc, data + y * line, static_cast<size_t>(bytes));
  return crc;
}

int showinfo_filter_frame(AVFilterEdge *inlink, AVFrame *frame) {
  AVFilterInstance *instance = inlink->destination;
  const auto fmt = static_cast<AVPixFmt>(frame->format);
  const PixelFormatInfo *desc = pixfmt_info(fmt);
  const uint32_t *table = crc_table(CRC_32_IEEE_LE);
  char line[512];
  int used = 0;
  // Appends at used and clamps it to 511, since snprintf returns the length it wanted to write;
  // unclamped, a cut-off line would push used past the buffer.
  auto add = [&](const char *text) {
    const int n = std::snprintf(line + used, sizeof line - static_cast<size_t>(used), "%s", text);
    if (n > 0) used = std::min<int>(used + n, static_cast<int>(sizeof line) - 1);
  };
  uint32_t total = 0xFFFFFFFFu;
  char sums[8][16];
  int planes = 0;
  // Hardware frames and unknown formats keep planes at 0 and so print an empty list and a total of
  // 00000000. For a palette format only plane 0 is summed.
  if (desc && !(desc->flags & PF_HWACCEL)) {
    planes = (desc->flags & PF_PAL) ? 1 : pixfmt_plane_count(fmt);
    for (int p = 0; p < planes && p < 8; p++) {
      const int bytes = image_linesize(fmt, frame->width, p);
      const int sub = (p == 1 || p == 2) ? desc->log2_chroma_h : 0;
      // Negating before and after the shift rounds up: height 5 with sub 1 gives -5 >> 1 = -3, so
      // 3 chroma rows, not 2.
      const int rows = -((-frame->height) >> sub);
      const uint32_t one = plane_crc(table, 0xFFFFFFFFu, frame->planes[p], frame->line_bytes[p], bytes, rows);
      total = plane_crc(table, total, frame->planes[p], frame->line_bytes[p], bytes, rows);
      std::snprintf(sums[p], sizeof sums[p], "%s%08" PRIX32, p ? " " : "", one ^ 0xFFFFFFFFu);
    }
  }
  char pts[TS_TEXT_SIZE], pts_time[TS_TEXT_SIZE], dur[TS_TEXT_SIZE], dur_time[TS_TEXT_SIZE];
  std::snprintf(line, sizeof line,
                "n:%4" PRId64 " pts:%7s pts_time:%-7s duration:%7s duration_time:%-7s fmt:%s sar:%d/%d s:%dx%d "
                "i:%c iskey:%d type:%c checksum:%08" PRIX32 " plane_checksum:[",
                static_cast<ShowinfoContext *>(instance->priv)->frames++, timestamp_text(pts, frame->pts),
                timestamp_seconds_text(pts_time, frame->pts, inlink->time_base), timestamp_text(dur, frame->duration),
                timestamp_seconds_text(dur_time, frame->duration, inlink->time_base),
                desc ? desc->name : "?", frame->sample_aspect.numerator, frame->sample_aspect.denominator,
                frame->width, frame->height,
                !frame->interlaced ? 'P' : frame->top_field_first ? 'T' : 'B', frame->is_keyframe ? 1 : 0,
                picture_type_char(frame->picture_type), total ^ 0xFFFFFFFFu);
  used = static_cast<int>(std::strlen(line));
  for (int p = 0; p < planes && p < 8; p++) add(sums[p]);
  add("]");
  log_message(instance, LOG_INFO, "%s\n", line);
  return edge_filter_frame(instance->output_edges[0], frame);
}

const AVFilterPort kInput[] = {
    {"default", MEDIA_KIND_VIDEO, 0, {edge_pass_on_video_buffer}, showinfo_filter_frame, nullptr, nullptr},
};
const AVFilterPort kOutput[] = {
    {"default", MEDIA_KIND_VIDEO, 0, {nullptr}, nullptr, nullptr, nullptr},
};

}  // namespace

const AVFilter filter_def_showinfo = {
    .name = "showinfo",
    .description = "Show textual information for each video frame.",
    .inputs = kInput,
    .outputs = kOutput,
    .flags = FILTER_METADATA_ONLY,
    .input_count = 1,
    .output_count = 1,
    .formats_mode = FORMATS_PASSTHROUGH,
    .private_size = sizeof(ShowinfoContext),
    .internal_flags = FILTER_ACCEPTS_FRAME_CHANGES,
};
