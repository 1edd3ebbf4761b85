// "ashowinfo": logs one line per frame with its timing, format, layout and
// Adler-32 checksums (from a start value of 0) of all data and of each plane.
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "filter/audio/audio_common.h"
#include "filter/audio/audio_filters.h"
#include "util/log.h"
#include "util/option.h"

namespace {

// Each frame is checksummed plane by plane, described in one log line and then forwarded
// unchanged. The frame counter in the private context is the only state kept from one frame to the
// next. Building the text can throw, so that work sits in a try block which turns an exception
// into an error code.
const AVOption kNoOptions[] = {
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
const AVClass kAshowinfoClass = {
    .name = "ashowinfo",
    .item_name_fn = default_item_name,
    .options = kNoOptions,
    .category = CAT_FILTER,
};

struct AshowinfoContext {
  const AVClass *av_class;
  int64_t frame_count;
};
static_assert(offsetof(AshowinfoContext, av_class) == 0);

// The low half holds the running sum of bytes and the high half the sum of those sums, so passing
// in an earlier result continues it over more data. From 0, the bytes 1 and 2 give a = 3 and b = 1
// + 3 = 4, hence 00040003. With n of 0 the value comes back unchanged.
uint32_t adler32_update(uint32_t adler, const uint8_t *p, size_t n) {
  constexpr uint32_t kMod = 65521;
  // 5552 bytes is the longest run whose sums cannot overflow 32 bits.
  uint32_t a = adler & 0xFFFF, b = adler >> 16;
  while (n) {
    const size_t run = n < 5552 ? n : 5552;
    for (size_t i = 0; i < run; i++) {
      a += p[i];
      b += a;
    }
    // Both sums must be back below the modulus before the next run, since the run length limit
    // counts on that.
    a %= kMod;
    b %= kMod;
    p += run;
    n -= run;
  }
  return b << 16 | a;
}

std::string ts_text(int64_t pts) { return pts == AV_TS_UNSET ? "NOPTS" : std::to_string(pts); }

std::string time_text(int64_t pts, AVFraction tb) {
  if (pts == AV_TS_UNSET) return "NOPTS";
  char buf[64];
  // Six significant digits, not six decimals: 12345.678 seconds prints as 12345.7.
  std::snprintf(buf, sizeof buf, "%.6g", static_cast<double>(pts) * fraction_to_double(tb));
  return buf;
}

int ashowinfo_filter_frame(AVFilterEdge *inlink, AVFrame *in) {
  AVFilterInstance *instance = inlink->destination;
  auto *s = static_cast<AshowinfoContext *>(instance->priv);
  const auto fmt = static_cast<AVSampleFmt>(in->format);
  const bool planar = sample_fmt_is_planar(fmt);
  const int planes = planar ? in->layout.count : 1;
  // Interleaved data keeps all channels in one plane. For 1024 stereo samples of 2 bytes, that is
  // one plane of 4096 bytes, against two of 2048 when planar.
  const size_t plane_bytes = static_cast<size_t>(in->sample_count) * static_cast<size_t>(sample_fmt_bytes(fmt)) *
                             static_cast<size_t>(planar ? 1 : in->layout.count);
  try {
    std::string sums;
    uint32_t checksum = 0;
    for (int p = 0; p < planes; p++) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "%08" PRIX32 " ", adler32_update(0, in->plane_table[p], plane_bytes));
      sums += buf;
      // Unlike the plane sums, which each start at 0, this one carries over from plane to plane.
      // With a single plane the two values are equal.
      checksum = adler32_update(checksum, in->plane_table[p], plane_bytes);
    }
    char layout[128];
    if (speaker_layout_describe(&in->layout, layout, sizeof layout) < 0) std::snprintf(layout, sizeof layout, "?");
    log_message(instance, LOG_INFO,
                "n:%" PRId64 " pts:%s pts_time:%s fmt:%s channels:%d chlayout:%s rate:%d nb_samples:%d "
                "checksum:%08" PRIX32 " plane_checksums: [ %s]\n",
                s->frame_count, ts_text(in->pts).c_str(), time_text(in->pts, inlink->time_base).c_str(),
                sample_fmt_name(fmt), in->layout.count, layout, in->sample_rate, in->sample_count, checksum,
                sums.c_str());
  } catch (...) {
    // The frame belongs to this function until it is handed to the output edge, so the error path
    // has to free it.
    frame_free(&in);
    return AVERR_NOMEM;
  }
  s->frame_count++;
  return edge_filter_frame(instance->output_edges[0], in);
}

const AVFilterPort kInput[] = {
    {"default", MEDIA_KIND_AUDIO, 0, {nullptr}, ashowinfo_filter_frame, nullptr, nullptr},
};
const AVFilterPort kOutput[] = {
    {"default", MEDIA_KIND_AUDIO, 0, {nullptr}, nullptr, nullptr, nullptr},
};

}  // namespace

const AVFilter filter_def_ashowinfo = {
    .name = "ashowinfo",
    .description = "Show textual information for each audio frame.",
    .inputs = kInput,
    .outputs = kOutput,
    .private_class = &kAshowinfoClass,
    .flags = FILTER_METADATA_ONLY,
    .input_count = 1,
    .output_count = 1,
    .formats_mode = FORMATS_PASSTHROUGH,
    .private_size = sizeof(AshowinfoContext),
};
