// "areverse": the whole stream backwards. Every frame is held until the
// input ends; then the frames leave last first, each with its samples
// reversed, timed on from the first frame's timestamp.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "filter/audio/audio_common.h"
#include "filter/audio/audio_filters.h"
#include "util/log.h"

namespace {

// Plays a finite stream backwards by holding all of its frames in memory. areverse_filter_frame
// only collects; output starts when areverse_request_frame finds the input at its end, and from
// then on each request sends one frame, taken from the back of the list and reversed in place by
// reverse_samples. AreverseState holds the frames, the first timestamp and the send counters.
// Memory use grows with the length of the input.
struct AreverseState {
  std::vector<FramePtr> frames;
  int64_t first_pts = AV_TS_UNSET;
  int64_t samples_sent = 0;
  size_t sent = 0;
};

struct AreverseContext {
  const AVClass *av_class;
  AreverseState *state;
};
// av_class has to stay the first field; placing another before it stops the build.
static_assert(offsetof(AreverseContext, av_class) == 0);

// The terminating entry alone, as this filter takes no options.
const AVOption kNoOptions[] = {
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
const AVClass kAreverseClass = {
    .name = "areverse",
    .item_name_fn = default_item_name,
    .options = kNoOptions,
    .category = CAT_FILTER,
};

int areverse_init(AVFilterInstance *instance) {
  auto *s = static_cast<AreverseContext *>(instance->priv);
  s->state = new (std::nothrow) AreverseState;
  return s->state ? 0 : AVERR_NOMEM;
}

void areverse_uninit(AVFilterInstance *instance) {
  auto *s = static_cast<AreverseContext *>(instance->priv);
  std::unique_ptr<AreverseState>(std::exchange(s->state, nullptr)).reset();
}

int areverse_filter_frame(AVFilterEdge *inlink, AVFrame *in) {
  AreverseState &st = *static_cast<AreverseContext *>(inlink->destination->priv)->state;
  // Owns the frame from here on, so it is freed if growing the list throws.
  FramePtr owned(in);
  try {
    // The earliest frame's timestamp becomes the start of the reversed output, although that frame
    // is sent last.
    if (st.frames.empty()) st.first_pts = in->pts;
    st.frames.push_back(std::move(owned));
  } catch (...) {
    return AVERR_NOMEM;
  }
  return 0;
}

// Reverses the sample order of every channel in place.
void reverse_samples(AVFrame *f) {
  const auto fmt = static_cast<AVSampleFmt>(f->format);
  const int bps = sample_fmt_bytes(fmt);
  const bool planar = sample_fmt_is_planar(fmt);
  const int planes = planar ? f->layout.count : 1;
  // In packed formats a sample's channels move as one block, which keeps left and right in place:
  // packed 16-bit stereo moves 4 bytes at a time, planar 2.
  const int unit = planar ? bps : bps * f->layout.count;  // bytes that move together
  uint8_t tmp[8 * 64];
  for (int p = 0; p < planes; p++) {
    uint8_t *d = f->plane_table[p];
    for (int i = 0, j = f->sample_count - 1; i < j; i++, j--) {
      uint8_t *a = d + static_cast<ptrdiff_t>(i) * unit, *b = d + static_cast<ptrdiff_t>(j) * unit;
      // The buffer holds 512 bytes, such as 64 packed channels of 8 bytes each; wider blocks are
      // exchanged byte by byte without it.
      if (unit <= static_cast<int>(sizeof tmp)) {
        std::memcpy(tmp, a, static_cast<size_t>(unit));
        std::memcpy(a, b, static_cast<size_t>(unit));
        std::memcpy(b, tmp, static_cast<size_t>(unit));
      } else {
        std::swap_ranges(a, a + unit, b);
      }
    }
  }
}

int areverse_request_frame(AVFilterEdge *outlink) {
  AVFilterInstance *instance = outlink->source;
  AreverseState &st = *static_cast<AreverseContext *>(instance->priv)->state;
  // The input is asked on each request, even while frames are being sent. Results other than end
  // of stream are returned as they are; so is the end itself once all frames are out, or at once
  // if none came.
  const int ret = edge_request_frame(instance->input_edges[0]);
  if (ret != AVERR_EOF || st.sent == st.frames.size()) return ret;
  // Moving the frame out leaves an empty slot and the list keeps its size, so the index depends on
  // sent alone: with three frames it runs 2, 1, 0.
  FramePtr f = std::move(st.frames[st.frames.size() - 1 - st.sent]);
  st.sent++;
  // The buffer may be shared with another reference, and reversing in place would change that
  // one's samples too.
  const int err = frame_make_writable(f.get());
  if (err < 0) return err;
  reverse_samples(f.get());
  // Timed by the samples already sent, not by the frame's old timestamp. With ticks of one sample,
  // a start of 0 and frames of 1024 and 500 samples, the 500 go out at 0 and the 1024 at 500.
  f->pts = st.first_pts == AV_TS_UNSET
               ? AV_TS_UNSET
               : st.first_pts + audio_samples_to_pts(st.samples_sent, outlink->sample_rate, outlink->time_base);
  st.samples_sent += f->sample_count;
  return edge_filter_frame(outlink, f.release());
}

const AVFilterPort kInput[] = {
    {"default", MEDIA_KIND_AUDIO, 0, {nullptr}, areverse_filter_frame, nullptr, nullptr},
};
const AVFilterPort kOutput[] = {
    {"default", MEDIA_KIND_AUDIO, 0, {nullptr}, nullptr, areverse_request_frame, nullptr},
};

}  // namespace

const AVFilter filter_def_areverse = {
    .name = "areverse",
    .description = "Reverse an audio clip.",
    .inputs = kInput,
    .outputs = kOutput,
    .private_class = &kAreverseClass,
    .input_count = 1,
    .output_count = 1,
    .formats_mode = FORMATS_PASSTHROUGH,
    .init = areverse_init,
    .uninit = areverse_uninit,
    .private_size = sizeof(AreverseContext),
};
