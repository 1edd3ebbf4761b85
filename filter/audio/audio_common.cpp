// Helpers shared by the audio filters.
#include "filter/audio/audio_common.h"

#include <cmath>
#include <cstdio>

#include "util/mem.h"

// Stateless helpers create or prepare frames, convert times, split option text and append ports.
// The two frame helpers report failure as null plus an error code but differ in ownership: this
// one leaves the input frame with the caller, while the writable one takes it over and frees it on
// failure.
AVFrame *audio_output_frame(AVFilterEdge *edge, const AVFrame *in, int samples, int *err) noexcept {
  AVFrame *out = edge_get_audio_buffer(edge, samples);
  if (!out) {
    *err = AVERR_NOMEM;
    return nullptr;
  }
  *err = frame_copy_props(out, in);
  if (*err < 0) {
    frame_free(&out);
    return nullptr;
  }
  out->sample_count = samples;
  return out;
}

AVFrame *audio_writable_frame(AVFilterEdge *edge, AVFrame *in, int *err) noexcept {
  *err = inlink_make_writable(edge, &in);
  if (*err < 0) {
    frame_free(&in);
    return nullptr;
  }
  // This may no longer be the frame passed in, so callers must go on with the returned pointer.
  return in;
}

double audio_pts_seconds(int64_t pts, AVFraction time_base) noexcept {
  if (pts == AV_TS_UNSET) return NAN;
  return static_cast<double>(pts) * fraction_to_double(time_base);
}

int64_t audio_samples_to_pts(int64_t n, int rate, AVFraction time_base) noexcept {
  // 480 samples at 48000 Hz in a 1/1000 base give 10.
  return scale_to_base(n, AVFraction{1, rate}, time_base);
}

std::vector<std::string> audio_split_list(const char *text) {
  std::vector<std::string> pieces;
  const std::string s = text ? text : "";
  for (size_t pos = 0;;) {
    const size_t bar = s.find('|', pos);
    // "a||b" gives "a", "" and "b". Null or empty text gives one empty piece, never an empty list.
    pieces.push_back(s.substr(pos, bar == std::string::npos ? std::string::npos : bar - pos));
    if (bar == std::string::npos) return pieces;
    pos = bar + 1;
  }
}

int audio_add_ports(AVFilterInstance *instance, int count, const char *prefix, bool outputs) noexcept {
  for (int i = 0; i < count; i++) {
    char name[32];
    std::snprintf(name, sizeof name, "%s%d", prefix, i);
    AVFilterPort port{};
    port.name = mem_strdup(name);
    if (!port.name) return AVERR_NOMEM;
    port.media_type = MEDIA_KIND_AUDIO;
    port.flags = PORT_FREE_NAME;
    const int ret = outputs ? instance_append_output(instance, &port) : instance_append_input(instance, &port);
    // Ports appended before a failure stay on the instance.
    if (ret < 0) return ret;
  }
  return 0;
}
