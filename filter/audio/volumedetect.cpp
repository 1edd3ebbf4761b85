// "volumedetect": a histogram of sample magnitudes of 16-bit audio; at the
// end it logs the sample count, the mean (RMS) and peak levels in dBFS and
// the loudest levels of the histogram, down to the one that brings the
// count past a thousandth of all samples.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "filter/audio/audio_common.h"
#include "filter/audio/audio_filters.h"
#include "filter/graph/formats.h"
#include "util/log.h"
#include "util/option.h"

namespace {

// The smallest nonzero magnitude, 1, lies about 90.3 dB below full scale and falls in level 90,
// which leaves 91 free for zero.
constexpr int kMaxDb = 91;  // the level of a zero sample

struct VolumedetectContext {
  const AVClass *av_class;
  uint64_t histogram[0x10001];  // by sample value + 0x8000
};
static_assert(offsetof(VolumedetectContext, av_class) == 0);

const AVOption kNoOptions[] = {
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
const AVClass kVolumedetectClass = {
    .name = "volumedetect",
    .item_name_fn = default_item_name,
    .options = kNoOptions,
    .category = CAT_FILTER,
};

int volumedetect_query(AVFilterInstance *instance) {
  // Both layouts of 16-bit samples, and nothing else: the histogram has one slot per 16-bit value.
  static const int32_t kS16[] = {SAMPLEFMT_S16, SAMPLEFMT_S16P, -1};
  return set_common_formats_from_list(instance, kS16);
}

int volumedetect_filter_frame(AVFilterEdge *inlink, AVFrame *in) {
  auto *s = static_cast<VolumedetectContext *>(inlink->destination->priv);
  const bool planar = sample_fmt_is_planar(static_cast<AVSampleFmt>(in->format));
  const int planes = planar ? in->layout.count : 1;
  const int per_plane = planar ? in->sample_count : in->sample_count * in->layout.count;
  for (int p = 0; p < planes; p++) {
    const auto *x = reinterpret_cast<const int16_t *>(in->plane_table[p]);
    // The offset makes the index nonnegative: -32768 goes to slot 0, 0 to slot 32768 and 32767 to
    // slot 65535. The sum is computed as int, so it does not wrap.
    for (int i = 0; i < per_plane; i++) s->histogram[x[i] + 0x8000]++;
  }
  // The samples are only read, so the same frame goes on unchanged.
  return edge_filter_frame(inlink->destination->output_edges[0], in);
}

// Level of a squared amplitude in dB below full scale, positive.
double db_below_full_scale(double squared) { return -10 * std::log10(squared / (0x8000 * 0x8000)); }

// The report is made here because the histogram is complete only when the filter is torn down.
void volumedetect_uninit(AVFilterInstance *instance) {
  auto *s = static_cast<VolumedetectContext *>(instance->priv);
  uint64_t count = 0;
  double power = 0;
  int peak = 0;
  uint64_t by_db[kMaxDb + 1] = {};
  for (int v = -0x8000; v <= 0x8000; v++) {
    const uint64_t h = s->histogram[v + 0x8000];
    if (!h) continue;
    count += h;
    // Each value's square is weighted by its count. Working in double avoids the overflow that
    // integers could meet on long input.
    power += static_cast<double>(v) * v * static_cast<double>(h);
    peak = std::max(peak, std::abs(v));
    // Zero is handled apart because its logarithm is infinite and cannot be converted to int.
    // Other levels are cut to whole decibels: a magnitude of 16384 is 6.02 dB down and goes to
    // level 6.
    const int db = v ? static_cast<int>(db_below_full_scale(static_cast<double>(v) * v)) : kMaxDb;
    by_db[std::min(db, kMaxDb)] += h;
  }
  // Without samples nothing is logged, and the division by count below is not reached.
  if (!count) return;
  log_message(instance, LOG_INFO, "n_samples: %" PRIu64 "\n", count);
  // The mean of the squares is already a power, so it goes to the level function without a square
  // root.
  log_message(instance, LOG_INFO, "mean_volume: %.1f dB\n", -db_below_full_scale(power / static_cast<double>(count)));
  log_message(instance, LOG_INFO, "max_volume: %.1f dB\n",
              peak ? -db_below_full_scale(static_cast<double>(peak) * peak) : -static_cast<double>(kMaxDb));
  int db = 0;
  while (db <= kMaxDb && !by_db[db]) db++;
  // The sum grows after printing, so the level that reaches the threshold is still shown. The
  // threshold is a whole number: 44100 samples give 44, and fewer than 1000 give 0, so no level is
  // printed.
  for (uint64_t sum = 0; db <= kMaxDb && sum < count / 1000; db++) {
    log_message(instance, LOG_INFO, "histogram_%ddb: %" PRIu64 "\n", db, by_db[db]);
    sum += by_db[db];
  }
}

const AVFilterPort kInput[] = {
    {"default", MEDIA_KIND_AUDIO, 0, {nullptr}, volumedetect_filter_frame, nullptr, nullptr},
};
const AVFilterPort kOutput[] = {
    {"default", MEDIA_KIND_AUDIO, 0, {nullptr}, nullptr, nullptr, nullptr},
};

}  // namespace

// There is no init callback, so the histogram relies on the private record starting out
// zero-filled.
const AVFilter filter_def_volumedetect = {
    .name = "volumedetect",
    .description = "Detect audio volume.",
    .inputs = kInput,
    .outputs = kOutput,
    .private_class = &kVolumedetectClass,
    .flags = FILTER_METADATA_ONLY,
    .input_count = 1,
    .output_count = 1,
    .formats_mode = FORMATS_QUERY_FUNC,
    .uninit = volumedetect_uninit,
    .formats = {.query = volumedetect_query},
    .private_size = sizeof(VolumedetectContext),
};
