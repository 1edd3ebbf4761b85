// "trim" and "atrim": keep one continuous section of a stream and end the
// stream once it is over.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "filter/convfilters.h"
#include "filter/graph/internal.h"
#include "util/frame.h"
#include "util/log.h"
#include "util/option.h"
#include "util/samplefmt.h"

namespace {

// Passes on the part of a stream between a start and an end point, given as times, timestamps,
// counts or a duration. Init marks unused limits as not given, and input configuration converts
// times into one working base: the link's time base for video, single samples for audio. Each
// frame is then tested against the start first and the end second. Video frames are kept or
// dropped whole, while audio frames can be cut inside. Once every given end limit has passed, the
// input is closed and a flag drops whatever still arrives.
constexpr int64_t kUnsetTime = INT64_MAX;  // "start"/"end"/"*_frame"/"*_sample" not given

// Options and running state for both filters. Start counts use -1 for not given, end counts use
// kUnsetTime, the pts fields use AV_TS_UNSET and durations use 0.
struct TrimContext {
  const AVClass *av_class;
  // Options; start_pts/end_pts become working-base positions at configuration.
  int64_t start_time, end_time;
  int64_t start_frame, end_frame;
  int64_t start_sample, end_sample;
  int64_t start_pts, end_pts;
  int64_t duration;

  int64_t duration_tb;  // in the working base
  // Counts dropped input as well, so it is the zero-based index of the frame, or of the first
  // sample of the frame, now being tested.
  int64_t nb_frames;    // frames or samples seen
  // Where the duration starts to count: the first timestamp that got past the start test.
  int64_t first_pts;
  int64_t next_pts;  // audio: expected pts in 1/sample_rate
  int eof;
};
static_assert(offsetof(TrimContext, av_class) == 0);

#define OFF(field) static_cast<int32_t>(offsetof(TrimContext, field))
constexpr uint32_t kV = OPTF_VIDEO | OPTF_FILTERING;
constexpr uint32_t kA = OPTF_AUDIO | OPTF_FILTERING;
// The option table takes its limits as doubles. INT64_MIN converts exactly, while INT64_MAX rounds
// up to 2^63.
constexpr double kMin = static_cast<double>(INT64_MIN);
constexpr double kMax = static_cast<double>(INT64_MAX);

// Options common to both filters, with F as the media flags. "start" and "starti" write the same
// field, as do "end" and "endi", and "duration" and "durationi".
#define COMMON_OPTIONS(F)                                                                                           \
  {"start", "Timestamp of the first frame that should be passed", OFF(start_time), OPT_DURATION,                   \
   {.i64 = kUnsetTime}, kMin, kMax, F, nullptr},                                                                    \
      {"starti", "Timestamp of the first frame that should be passed", OFF(start_time), OPT_DURATION,               \
       {.i64 = kUnsetTime}, kMin, kMax, F, nullptr},                                                                \
      {"end", "Timestamp of the first frame that should be dropped again", OFF(end_time), OPT_DURATION,             \
       {.i64 = kUnsetTime}, kMin, kMax, F, nullptr},                                                                \
      {"endi", "Timestamp of the first frame that should be dropped again", OFF(end_time), OPT_DURATION,            \
       {.i64 = kUnsetTime}, kMin, kMax, F, nullptr},                                                                \
      {"start_pts", "Timestamp of the first frame that should be  passed", OFF(start_pts), OPT_INT64,              \
       {.i64 = AV_TS_UNSET}, kMin, kMax, F, nullptr},                                                               \
      {"end_pts", "Timestamp of the first frame that should be dropped again", OFF(end_pts), OPT_INT64,            \
       {.i64 = AV_TS_UNSET}, kMin, kMax, F, nullptr},                                                               \
      {"duration", "Maximum duration of the output", OFF(duration), OPT_DURATION, {.i64 = 0}, 0, kMax, F, nullptr}, \
      {"durationi", "Maximum duration of the output", OFF(duration), OPT_DURATION, {.i64 = 0}, 0, kMax, F, nullptr}

const AVOption kTrimOptions[] = {
    COMMON_OPTIONS(kV),
    {"start_frame", "Number of the first frame that should be passed to the output", OFF(start_frame), OPT_INT64,
     {.i64 = -1}, -1, kMax, kV, nullptr},
    {"end_frame", "Number of the first frame that should be dropped again", OFF(end_frame), OPT_INT64,
     {.i64 = kUnsetTime}, 0, kMax, kV, nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};

const AVOption kAtrimOptions[] = {
    COMMON_OPTIONS(kA),
    {"start_sample", "Number of the first audio sample that should be passed to the output", OFF(start_sample),
     OPT_INT64, {.i64 = -1}, -1, kMax, kA, nullptr},
    {"end_sample", "Number of the first audio sample that should be dropped again", OFF(end_sample), OPT_INT64,
     {.i64 = kUnsetTime}, 0, kMax, kA, nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};
#undef COMMON_OPTIONS
#undef OFF

const AVClass kTrimClass = {
    .name = "trim",
    .item_name_fn = default_item_name,
    .options = kTrimOptions,
    .category = CAT_FILTER,
};
const AVClass kAtrimClass = {
    .name = "atrim",
    .item_name_fn = default_item_name,
    .options = kAtrimOptions,
    .category = CAT_FILTER,
};

int trim_init(AVFilterInstance *instance) {
  auto *s = static_cast<TrimContext *>(instance->priv);
  s->first_pts = AV_TS_UNSET;
  s->next_pts = AV_TS_UNSET;
  // Each option table covers only its own frame or sample pair, so the defaults of the other pair
  // are set by hand.
  if (instance->input_ports[0].media_type == MEDIA_KIND_VIDEO) {
    s->start_sample = -1;
    s->end_sample = kUnsetTime;
  } else {
    s->start_frame = -1;
    s->end_frame = kUnsetTime;
  }
  return 0;
}

int trim_config_input(AVFilterEdge *inlink) {
  auto *s = static_cast<TrimContext *>(inlink->destination->priv);
  // Audio works in samples so that a cut can fall on an exact sample, whatever the link's time
  // base is. At 48000 Hz a start of 1.5 seconds becomes 72000.
  const AVFraction tb =
      inlink->media_type == MEDIA_KIND_AUDIO ? AVFraction{1, inlink->sample_rate} : inlink->time_base;
  if (s->start_time != kUnsetTime) {
    const int64_t pts = scale_to_base(s->start_time, TIME_BASE_US, tb);
    // The earlier start wins.
    if (s->start_pts == AV_TS_UNSET || pts < s->start_pts) s->start_pts = pts;
  }
  if (s->end_time != kUnsetTime) {
    const int64_t pts = scale_to_base(s->end_time, TIME_BASE_US, tb);
    // The later end wins.
    if (s->end_pts == AV_TS_UNSET || pts > s->end_pts) s->end_pts = pts;
  }
  // Left at zero when no duration is given, which later tests read as no limit. Two seconds in a
  // 1/25 base become 50.
  if (s->duration) s->duration_tb = scale_to_base(s->duration, TIME_BASE_US, tb);
  return 0;
}

// The section is over: nothing more is read from the input.
void reach_end(TrimContext *s, AVFilterEdge *inlink) {
  // Both frame functions check this flag, so frames that still arrive are discarded.
  s->eof = 1;
  inlink_set_status(inlink, AVERR_EOF);
}

// Whether the frame at pts lies inside the section; the first frame past
// its end also ends the input.
bool frame_in_section(TrimContext *s, AVFilterEdge *inlink, int64_t pts) {
  if (s->eof) return false;
  if (s->start_frame >= 0 || s->start_pts != AV_TS_UNSET) {
    // Reaching either start point is enough. A frame without a timestamp can only qualify by its
    // number.
    bool before = true;
    if (s->start_frame >= 0 && s->nb_frames >= s->start_frame) before = false;
    if (s->start_pts != AV_TS_UNSET && pts != AV_TS_UNSET && pts >= s->start_pts) before = false;
    if (before) return false;
  }
  // Comes after the start test, so skipped frames don't use up the duration.
  if (s->first_pts == AV_TS_UNSET && pts != AV_TS_UNSET) s->first_pts = pts;
  if (s->end_frame != kUnsetTime || s->end_pts != AV_TS_UNSET || s->duration_tb) {
    // Assume the end, then let any limit that still has room clear it; the last limit to be
    // reached decides. With first_pts 1000 and a duration of 50 ticks, 1049 is kept and 1050 ends
    // the section.
    bool end = true;
    if (s->end_frame != kUnsetTime && s->nb_frames < s->end_frame) end = false;
    if (s->end_pts != AV_TS_UNSET && pts != AV_TS_UNSET && pts < s->end_pts) end = false;
    if (s->duration_tb && pts != AV_TS_UNSET && s->first_pts != AV_TS_UNSET && pts - s->first_pts < s->duration_tb)
      end = false;
    if (end) {
      reach_end(s, inlink);
      return false;
    }
  }
  return true;
}

int trim_filter_frame(AVFilterEdge *inlink, AVFrame *frame) {
  auto *s = static_cast<TrimContext *>(inlink->destination->priv);
  const bool keep = frame_in_section(s, inlink, frame->pts);
  // Counted after the test, which needs this frame's own index, and counted even when the frame is
  // dropped.
  s->nb_frames++;
  if (keep) return edge_filter_frame(inlink->destination->output_edges[0], frame);
  frame_free(&frame);
  return 0;
}

// The sample-accurate counterpart of trim_filter_frame. It works out the range [drop_start, end)
// to keep within the frame, then drops the frame, passes it unchanged or copies that range into a
// new one.
int atrim_filter_frame(AVFilterEdge *inlink, AVFrame *frame) {
  auto *s = static_cast<TrimContext *>(inlink->destination->priv);
  AVFilterEdge *outlink = inlink->destination->output_edges[0];
  const int64_t n = frame->sample_count;
  const AVFraction sample_tb{1, inlink->sample_rate};
  int64_t drop_start = 0;
  int64_t end = n;
  int64_t pts;

  if (s->eof) {
    frame_free(&frame);
    return 0;
  }
  // A frame without a timestamp continues from where the previous one ended, if that is known.
  pts = frame->pts != AV_TS_UNSET ? scale_to_base(frame->pts, inlink->time_base, sample_tb) : s->next_pts;
  // Updated before any early return below, so dropped frames keep the prediction going too.
  s->next_pts = pts != AV_TS_UNSET ? pts + n : AV_TS_UNSET;

  if (s->start_sample >= 0 || s->start_pts != AV_TS_UNSET) {
    bool drop = true;
    // Start from dropping everything; each start point inside or before this frame can only lower
    // the offset. With start_sample 1500 and 1024-sample frames, the first frame is dropped and
    // the second gives 1500 - 1024 = 476.
    drop_start = n;
    if (s->start_sample >= 0 && s->nb_frames + n > s->start_sample) {
      drop = false;
      drop_start = std::min(drop_start, s->start_sample - s->nb_frames);
    }
    if (s->start_pts != AV_TS_UNSET && pts != AV_TS_UNSET && pts + n > s->start_pts) {
      drop = false;
      drop_start = std::min(drop_start, s->start_pts - pts);
    }
    if (drop) {
      // This return skips the count further down, so the samples are added here.
      s->nb_frames += n;
      frame_free(&frame);
      return 0;
    }
    // A frame wholly after the start point passes whole: never read before
    // the buffer or move the timestamp back.
    drop_start = std::clamp<int64_t>(drop_start, 0, n);
  }
  // Points at the first kept sample rather than the frame's start, so the duration isn't shortened
  // by the part cut off.
  if (s->first_pts == AV_TS_UNSET && pts != AV_TS_UNSET) s->first_pts = pts + drop_start;

  if (s->end_sample != kUnsetTime || s->end_pts != AV_TS_UNSET || s->duration_tb) {
    bool reached = true;
    // The end offset grows to the furthest limit that still has room. Continuing the example,
    // end_sample 2000 gives 2000 - 1024 = 976, so samples 476 to 975 are kept. The next frame
    // starts at 2048, finds the limit reached and closes the input.
    end = 0;
    if (s->end_sample != kUnsetTime && s->nb_frames < s->end_sample) {
      reached = false;
      end = s->end_sample - s->nb_frames;
    }
    if (s->end_pts != AV_TS_UNSET && pts != AV_TS_UNSET && pts < s->end_pts) {
      reached = false;
      end = std::max(end, s->end_pts - pts);
    }
    if (s->duration_tb && pts != AV_TS_UNSET && s->first_pts != AV_TS_UNSET && pts < s->first_pts + s->duration_tb) {
      reached = false;
      end = std::max(end, s->first_pts + s->duration_tb - pts);
    }
    if (reached) {
      reach_end(s, inlink);
      frame_free(&frame);
      return 0;
    }
    // A limit may lie far beyond this frame, so cap the offset at its length.
    end = std::min(end, n);
  }
  // Added only now because the offsets above are relative to the frame's first sample. The whole
  // frame counts, including what is cut off.
  s->nb_frames += n;

  // Nothing is left when the end lies at or before the start. With start_sample 1500 and
  // end_sample 1200, the second frame gives offsets 476 and 176.
  if (drop_start >= end) {
    frame_free(&frame);
    return 0;
  }
  // An uncut frame goes on as it is, without a new buffer or a copy.
  if (drop_start == 0 && end == n) return edge_filter_frame(outlink, frame);

  const int count = static_cast<int>(end - drop_start);
  AVFrame *out = edge_get_audio_buffer(outlink, count);
  if (!out) {
    frame_free(&frame);
    return AVERR_NOMEM;
  }
  // Must precede the timestamp and duration changes below, which adjust the copied properties.
  int ret = frame_copy_props(out, frame);
  if (ret < 0) {
    frame_free(&out);
    frame_free(&frame);
    return ret;
  }
  // Copies count samples from offset drop_start of the input to the beginning of the new buffer.
  samples_copy(out->plane_table, const_cast<const uint8_t *const *>(frame->plane_table), 0,
               static_cast<int>(drop_start), count, frame->layout.count, static_cast<AVSampleFmt>(frame->format));
  // Moves the timestamp past the samples cut from the front: 480 samples at 48000 Hz are 10 ticks
  // of 1/1000. An unset timestamp stays unset.
  if (out->pts != AV_TS_UNSET) out->pts += scale_to_base(drop_start, sample_tb, inlink->time_base);
  out->duration = scale_to_base(count, sample_tb, inlink->time_base);
  // Released only after the copy, which reads from its planes.
  frame_free(&frame);
  return edge_filter_frame(outlink, out);
}

// Frames arrive through this port callback, as neither trim nor atrim defines an activate
// function.
const AVFilterPort kTrimInput[] = {
    {"default", MEDIA_KIND_VIDEO, 0, {nullptr}, trim_filter_frame, nullptr, trim_config_input},
};
const AVFilterPort kTrimOutput[] = {
    {"default", MEDIA_KIND_VIDEO, 0, {nullptr}, nullptr, nullptr, nullptr},
};
const AVFilterPort kAtrimInput[] = {
    {"default", MEDIA_KIND_AUDIO, 0, {nullptr}, atrim_filter_frame, nullptr, trim_config_input},
};
const AVFilterPort kAtrimOutput[] = {
    {"default", MEDIA_KIND_AUDIO, 0, {nullptr}, nullptr, nullptr, nullptr},
};

}  // namespace

const AVFilter filter_def_trim = {
    .name = "trim",
    .description = "Pick one continuous section from the input, drop the rest.",
    .inputs = kTrimInput,
    .outputs = kTrimOutput,
    .private_class = &kTrimClass,
    .input_count = 1,
    .output_count = 1,
    .formats_mode = FORMATS_PASSTHROUGH,
    .init = trim_init,
    .private_size = sizeof(TrimContext),
    // Frames are kept or dropped whole; their pictures are never read.
    .internal_flags = FILTER_ACCEPTS_FRAME_CHANGES,
};

// Shares init and configuration with trim but leaves out FILTER_ACCEPTS_FRAME_CHANGES; its cutting
// path reads the sample data, format and channel layout.
const AVFilter filter_def_atrim = {
    .name = "atrim",
    .description = "Pick one continuous section from the input, drop the rest.",
    .inputs = kAtrimInput,
    .outputs = kAtrimOutput,
    .private_class = &kAtrimClass,
    .input_count = 1,
    .output_count = 1,
    .formats_mode = FORMATS_PASSTHROUGH,
    .init = trim_init,
    .private_size = sizeof(TrimContext),
};
