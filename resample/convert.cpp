// The conversion call and its stages, output dropping and silence
// injection, delay and output-bound queries, and timestamp-driven
// compensation.
#include <cfloat>
#include <cstdlib>
#include <climits>
#include <cmath>
#include <cstring>

#include "resample/internal.h"
#include "util/error.h"
#include "util/log.h"
#include "util/rational.h"

namespace {

// Turns caller samples into output by input conversion, rematrix, resampling, dither and output
// conversion. resampler_convert first works off pending output drops, then calls convert_core,
// which handles flushing and either feeds the engine or, at equal rates, converts directly and
// queues what does not fit. The queue in in_buffer, with its index and count, carries samples
// between calls: internal-format samples plus history when an engine exists, input-format samples
// otherwise. The timestamp code sits on top and corrects drift by re-entering resampler_convert
// with silence or drops, or by bending the engine's step.
constexpr int MAX_DROP_STEP = 16384;
constexpr int MAX_SILENCE_STEP = 16384;

// Places the mirror image of the first input samples before them so that
// the first output is centred on the first input sample. The samples sit in
// slots taps.. of the input buffer; slots up to 2 * taps must be filled.
void start_stream(ResamplerContext *s) {
  ResampleEngine *e = s->engine;
  const AudioPlanes &b = s->in_buffer;
  const int taps = e->taps;
  // Slot taps is the centre and is not copied. With taps = 4, slots 5, 6, 7, 8 go to slots 3, 2,
  // 1, 0.
  for (int ch = 0; ch < b.ch_count; ch++)
    for (int j = 1; j <= taps; j++)
      std::memcpy(b.ch[ch] + static_cast<size_t>(taps - j) * b.bps, b.ch[ch] + static_cast<size_t>(taps + j) * b.bps,
                  b.bps);
  int idx = taps;
  // A negative start index is turned into whole samples of mirrored history. With phases = 32 and
  // index = -40 it goes to -8, then 24, and the read position moves back two slots.
  while (e->index < 0) {
    idx--;
    e->index += e->phases;
  }
  // The mirrored slots now ahead of the old read position become unread input, so in_buffer_index
  // must still hold its old value here.
  s->in_buffer_count += s->in_buffer_index - idx;
  s->in_buffer_index = idx;
  s->in_buffer_started = 1;
}

// Appends the reflection of the last samples, once, so the tail drains.
int flush_engine(ResamplerContext *s) {
  ResampleEngine *e = s->engine;
  AudioPlanes &b = s->in_buffer;
  const int taps = e->taps;
  int ret;
  if (!s->in_buffer_started) {
    // A stream shorter than the start-up window: mirror what there is and
    // pad with silence, so it still comes out instead of vanishing.
    const int have = s->in_buffer_count;
    if (!have) return 0;
    // r samples are reflected and z silent ones follow. With taps = 16 and have = 5, r = 3, c = 7
    // and z = 5, so 13 samples are left to read before start_stream adds its own.
    const int r = ((have < taps ? have : taps) + 1) / 2;
    const int c = (taps - 1) / 2;
    int z = taps - 1 - c - r;
    if (z < 0) z = 0;
    if ((ret = planes_realloc(&b, 2 * taps + 1 + have + r + z)) < 0) return ret;
    const int end = taps + have;
    for (int ch = 0; ch < b.ch_count; ch++) {
      for (int j = 0; j < r; j++)
        std::memcpy(b.ch[ch] + static_cast<size_t>(end + j) * b.bps,
                    b.ch[ch] + static_cast<size_t>(end - j - 1) * b.bps, b.bps);
      const int fill_from = end + r, fill_to = 2 * taps + 1 + have + r + z;
      // start_stream reads up to slot 2 * taps, which a short stream does not reach, so everything
      // behind the reflection must be silence before it is called.
      std::memset(b.ch[ch] + static_cast<size_t>(fill_from) * b.bps, 0,
                  static_cast<size_t>(fill_to - fill_from) * b.bps);
    }
    // start_stream measures its step back from in_buffer_index, so index and count have to be set
    // first.
    s->in_buffer_index = taps;
    s->in_buffer_count = have + r + z;
    start_stream(s);
    return 0;
  }
  // The stream is at least taps + 1 samples long here, and the buffer keeps
  // taps samples of history before its read position, so the reflection
  // does not depend on how much output the caller happened to take.
  const int buffered = s->in_buffer_count;
  const int r = (taps + 1) / 2;
  if ((ret = planes_realloc(&b, s->in_buffer_index + buffered + r)) < 0) return ret;
  const int end = s->in_buffer_index + buffered;
  // The last sample is repeated first, then the ones before it: a tail of x, y, z continues as z,
  // y, x.
  for (int ch = 0; ch < b.ch_count; ch++)
    for (int j = 0; j < r; j++)
      std::memcpy(b.ch[ch] + static_cast<size_t>(end + j) * b.bps, b.ch[ch] + static_cast<size_t>(end - j - 1) * b.bps,
                  b.bps);
  s->in_buffer_count += r;
  return 0;
}

// Appends in to the engine's input buffer and resamples what it can.
int resample_stage(ResamplerContext *s, AudioPlanes *out, int out_count, const AudioPlanes &in_param, int in_count) {
  ResampleEngine *e = s->engine;
  AudioPlanes &b = s->in_buffer;
  AudioPlanes in = in_param;
  int ret;
  if (!s->in_buffer_started) {
    const int taps = e->taps;
    if ((ret = planes_realloc(&b, 2 * taps + 1)) < 0) return ret;
    s->in_buffer_index = taps;
    const int have = s->in_buffer_count;
    // Only the start-up window is filled here. With taps = 16, 10 samples held and 20 arriving, 7
    // are taken and the other 13 go through the normal append below.
    int take = taps + 1 - have;
    if (take > in_count) take = in_count;
    if (take > 0) {
      planes_copy_at(b, taps + have, in, 0, take);
      planes_offset(&in, in, take);
      in_count -= take;
      s->in_buffer_count += take;
    }
    // The window is still short. The samples stay buffered, so the caller sees 0 produced and a
    // later call, or the flush, carries on from them.
    if (s->in_buffer_count < taps + 1) return 0;
    start_stream(s);
  }
  if (in_count) {
    // b.count is the capacity in samples, while in_buffer_count is the number of unread ones. The
    // sum is 64-bit because three ints can exceed int.
    int64_t need = static_cast<int64_t>(s->in_buffer_index) + s->in_buffer_count + in_count;
    if (need > b.count && s->in_buffer_index > e->taps) {
      // Move the unread samples, and taps samples of history for the
      // flush reflection, to the front.
      const int drop = s->in_buffer_index - e->taps;
      // With taps = 16, index 500, 100 unread, 200 new and capacity 700, need is 800. Dropping 484
      // moves 116 samples to the front, and need falls to 316.
      planes_copy_at(b, 0, b, drop, s->in_buffer_count + e->taps);
      s->in_buffer_index -= drop;
      need -= drop;
    }
    if (need > INT_MAX) return AVERR_INVAL;
    if ((ret = planes_realloc(&b, static_cast<int>(need))) < 0) return ret;
    planes_copy_at(b, s->in_buffer_index + s->in_buffer_count, in, 0, in_count);
    s->in_buffer_count += in_count;
  }
  // The engine gets a shifted copy of the plane descriptor, so the buffer's own plane pointers
  // stay at its start.
  AudioPlanes src = b;
  planes_offset(&src, b, s->in_buffer_index);
  int consumed = 0;
  const int produced = engine_run(e, out, out_count, src, s->in_buffer_count, &consumed);
  // Consumed samples are only stepped over. They stay in the buffer as the history that
  // flush_engine reflects.
  s->in_buffer_index += consumed;
  s->in_buffer_count -= consumed;
  return produced;
}

// Input conversion, then rematrix and resampling in the chosen order, then
// dither and output conversion, skipping stages that are not needed.
int convert_internal(ResamplerContext *s, AudioPlanes *out, int out_count, AudioPlanes *in, int in_count) {
  // A single converter does the whole job. It writes in_count samples and does not look at
  // out_count, so both must agree, as they do in the equal-rate calls from convert_core.
  if (s->use_direct) {
    converter_run(s->direct_convert, out, *in, in_count);
    return in_count;
  }
  int ret;
  if ((ret = planes_realloc(&s->postin, in_count)) < 0) return ret;
  // The middle buffer holds resampled samples when resampling comes first and rematrixed input
  // otherwise, hence the different size.
  if ((ret = planes_realloc(&s->midbuf, s->resample_first ? out_count : in_count)) < 0) return ret;
  if ((ret = planes_realloc(&s->preout, out_count)) < 0) return ret;

  AudioPlanes *postin = &s->postin;
  AudioPlanes midbuf_tmp = s->midbuf;
  AudioPlanes preout_tmp = s->preout;
  AudioPlanes *midbuf = &midbuf_tmp;
  AudioPlanes *preout = &preout_tmp;
  const bool resampling = s->engine != nullptr;

  // A stage with nothing to do is skipped by making its output pointer equal its input pointer;
  // the comparisons further down test for that. With matching formats, no channel map, resampling
  // first and no rematrix, postin becomes in and preout becomes midbuf.
  if (s->int_sample_fmt == s->in.fmt && !s->has_channel_map) postin = in;
  if (s->resample_first ? !resampling : !s->rematrix) midbuf = postin;
  if (s->resample_first ? !s->rematrix : !resampling) preout = midbuf;
  if (s->int_sample_fmt == s->out.fmt &&
      !(s->out.fmt == SAMPLEFMT_S32P && s->output_sample_bits) && !s->dither.method) {
    // No stage is active at all, so this is a plain copy, limited to the smaller of the two
    // counts.
    if (preout == in) {
      const int n = out_count < in_count ? out_count : in_count;
      AudioPlanes used = *in;  // only the used channels go out
      used.ch_count = out->ch_count;
      planes_copy(*out, used, n);
      return n;
    }
    // The last active stage writes straight into out. Pointers that were equal are moved together,
    // otherwise a skipped stage would look active again.
    if (preout == postin)
      preout = midbuf = postin = out;
    else if (preout == midbuf)
      preout = midbuf = out;
    else
      preout = out;
  }

  if (in != postin) converter_run(s->in_convert, postin, *in, in_count);
  // Dither writes in place: never let a mixed row alias the caller's input.
  const bool dither = s->dither.method != 0;
  if (s->resample_first) {
    // out_count becomes what the engine really produced, which can be less than asked for, and the
    // later stages handle just that many samples.
    if (postin != midbuf && (out_count = resample_stage(s, midbuf, out_count, *postin, in_count)) < 0)
      return out_count;
    if (midbuf != preout) rematrix_run(s, preout, *midbuf, out_count, preout == out || dither);
  } else {
    if (postin != midbuf) rematrix_run(s, midbuf, *postin, in_count, midbuf == out || dither);
    if (midbuf != preout && (out_count = resample_stage(s, preout, out_count, *midbuf, in_count)) < 0)
      return out_count;
  }

  if (preout != out && out_count) {
    AudioPlanes *conv_src = preout;
    if (dither) {
      // preout is the input itself when no earlier stage ran. Noise must not be written into those
      // samples, so it goes to a temporary buffer.
      if (preout == in) {
        if ((ret = planes_realloc(&s->dither.temp, out_count)) < 0) return ret;
        conv_src = &s->dither.temp;
      }
      if ((ret = dither_apply(s, conv_src, *preout, out_count)) < 0) return ret;
    }
    converter_run(s->out_convert, out, *conv_src, out_count);
  }
  return out_count;
}

// One conversion without the pending-drop handling.
int convert_core(ResamplerContext *s, uint8_t *const *out_planes, int out_count, const uint8_t *const *in_planes,
                 int in_count) {
  AudioPlanes *in = &s->in;
  AudioPlanes *out = &s->out;
  // A null input means end of stream. The flushed flag lets the reflection be appended once, while
  // repeated null calls go on draining the engine.
  if (!in_planes) {
    in_count = 0;
    if (s->engine) {
      if (!s->flushed) {
        const int ret = flush_engine(s);
        if (ret < 0) return ret;
      }
      s->flushed = 1;
    } else if (!s->in_buffer_count) {
      return 0;
    }
    std::memset(in->ch, 0, sizeof in->ch);
  } else {
    planes_fill(in, in_planes);
  }
  // Without output planes nothing can be written, so input is merely buffered.
  // resampler_inject_silence relies on this.
  if (!out_planes) out_count = 0;
  planes_fill(out, out_planes);

  if (s->engine) return convert_internal(s, out, out_count, in, in_count);

  // Equal rates: hand out what was buffered first, then convert new input
  // directly and keep what does not fit.
  AudioPlanes tmp = *in;
  int done = 0, ret;
  // With 300 samples queued, room for 1000 and 900 arriving, 300 come from the queue, 700 are
  // converted directly and 200 are queued.
  int size = out_count < s->in_buffer_count ? out_count : s->in_buffer_count;
  if (size) {
    planes_offset(&tmp, s->in_buffer, s->in_buffer_index);
    if ((ret = convert_internal(s, out, size, &tmp, size)) < 0) return ret;
    done = ret;
    s->in_buffer_count -= ret;
    s->in_buffer_index += ret;
    planes_offset(out, *out, ret);
    out_count -= ret;
    if (!s->in_buffer_count) s->in_buffer_index = 0;
  }
  if (in_count) {
    const int direct = in_count < out_count ? in_count : out_count;
    const int rest = in_count - direct;
    // Room for the leftover is made before the direct conversion, so a failed allocation returns
    // before any new input is converted.
    if (rest) {
      const int64_t need = static_cast<int64_t>(s->in_buffer_index) + s->in_buffer_count + rest;
      // Moving to the front is done only if old and new samples together fit in the space already
      // read, so source and target cannot overlap. With index 1000, 100 queued and 300 to add, 400
      // slots suffice.
      if (need > s->in_buffer.count && s->in_buffer_count + rest <= s->in_buffer_index) {
        planes_copy_at(s->in_buffer, 0, s->in_buffer, s->in_buffer_index, s->in_buffer_count);
        s->in_buffer_index = 0;
      } else if (need > INT_MAX) {
        return AVERR_INVAL;
      } else if ((ret = planes_realloc(&s->in_buffer, static_cast<int>(need))) < 0) {
        return ret;
      }
    }
    if (direct) {
      if ((ret = convert_internal(s, out, direct, in, direct)) < 0) return ret;
      planes_offset(in, *in, ret);
      in_count -= ret;
      done += ret;
    }
    if (in_count) {
      planes_copy_at(s->in_buffer, s->in_buffer_index + s->in_buffer_count, *in, 0, in_count);
      s->in_buffer_count += in_count;
    }
  }
  return done;
}

}  // namespace

int resampler_convert(ResamplerContext *s, uint8_t *const *out, int out_count, const uint8_t *const *in,
                      int in_count) noexcept {
  if (!s || !s->initialized) {
    log_message(s, LOG_ERROR, "Context has not been initialized\n");
    return AVERR_INVAL;
  }
  if (out_count < 0 || in_count < 0) return AVERR_INVAL;
  // Pending drops are converted into a scratch buffer in steps of at most 16384 samples and
  // forgotten. They do not advance next_out_pts.
  while (s->drop_output > 0) {
    int ret = planes_realloc(&s->drop_temp, s->drop_output < MAX_DROP_STEP ? s->drop_output : MAX_DROP_STEP);
    if (ret < 0) return ret;
    const int step = s->drop_output < MAX_DROP_STEP ? s->drop_output : MAX_DROP_STEP;
    ret = convert_core(s, s->drop_temp.ch, step, in, in_count);
    // The first step has taken the input. The in pointer stays as it was, so a non-null one with a
    // zero count does not start a flush.
    in_count = 0;
    if (ret < 0) return ret;
    if (ret > 0) {
      s->drop_output -= ret;
      if (!s->drop_output && !out) return 0;
      continue;
    }
    // Nothing more can be produced for now. The rest of the drop stays pending and is taken from
    // the output of later calls.
    return 0;
  }
  const int ret = convert_core(s, out, out_count, in, in_count);
  // Timestamps count in units of 1 / (in rate * out rate) seconds, so one output sample lasts
  // in_sample_rate units. At 44100 to 48000, 480 samples add 21168000 units, which is 10 ms.
  if (ret > 0 && !s->drop_output) s->next_out_pts += static_cast<int64_t>(ret) * s->in_sample_rate;
  return ret;
}

int resampler_drop_output(ResamplerContext *s, int n) noexcept {
  if (!s || !s->initialized) return AVERR_INVAL;
  s->drop_output += n;
  if (s->drop_output <= 0) return 0;
  log_message(s, LOG_VERBOSE, "discarding %d audio samples\n", n);
  // An array of null planes is still a non-null pointer, so convert_core sees zero new samples
  // rather than the end of the stream.
  const uint8_t *none[RESAMPLER_CH_MAX] = {};
  return resampler_convert(s, nullptr, s->drop_output, none, 0);
}

int resampler_inject_silence(ResamplerContext *s, int n) noexcept {
  if (!s || !s->initialized) return AVERR_INVAL;
  if (n <= 0) return 0;
  // Large amounts go in as several blocks, which bounds the silence buffer: 40000 becomes 16384,
  // 16384 and a final 7232.
  while (n > MAX_SILENCE_STEP) {
    const int ret = resampler_inject_silence(s, MAX_SILENCE_STEP);
    if (ret < 0) return ret;
    n -= MAX_SILENCE_STEP;
  }
  int ret = planes_realloc(&s->silence, n);
  if (ret < 0) return ret;
  AudioPlanes &a = s->silence;
  // One-byte samples are unsigned, so their midpoint is 0x80; for the wider formats all-zero bytes
  // are silence.
  const int fill = a.bps == 1 ? 0x80 : 0;
  if (a.planar) {
    for (int ch = 0; ch < a.ch_count; ch++) std::memset(a.ch[ch], fill, static_cast<size_t>(n) * a.bps);
  } else {
    std::memset(a.ch[0], fill, static_cast<size_t>(n) * a.bps * a.ch_count);
  }
  log_message(s, LOG_VERBOSE, "adding %d audio samples of silence\n", n);
  // The silence enters as ordinary input with no output planes, so it queues behind earlier
  // samples and comes out in later calls.
  return resampler_convert(s, nullptr, 0, a.ch, n);
}

int64_t resampler_get_delay(const ResamplerContext *s, int64_t base) noexcept {
  if (!s || s->in_sample_rate <= 0) return 0;
  const ResampleEngine *e = s->engine;
  // Half the rate is added to round to nearest: 100 samples at 44100 with base 1000 give 122050 /
  // 44100 = 2.
  if (!e) return (s->in_buffer_count * base + (s->in_sample_rate >> 1)) / s->in_sample_rate;
  // The filter centre lies (taps - 1) / 2 samples in, so those do not count as delay. The rest is
  // refined to phases and then to in_step fractions of a phase, so num counts 1 / (phases *
  // in_step) of an input sample.
  int64_t num = s->in_buffer_count - (e->taps - 1) / 2;
  num *= e->phases;
  num -= e->index;
  num *= e->in_step;
  num -= e->frac;
  const int64_t unit = static_cast<int64_t>(e->in_step) * e->phases;
  int64_t den;
  // The exact divisor can exceed 64 bits for large steps and rates; then the same ratio is
  // computed in long double and rounded.
  if (__builtin_mul_overflow(unit, static_cast<int64_t>(s->in_sample_rate), &den))
    return static_cast<int64_t>(std::llround(static_cast<long double>(num) * base / unit / s->in_sample_rate));
  return scale_value(num, base, den);
}

int resampler_get_out_samples(const ResamplerContext *s, int in_samples) noexcept {
  if (!s || in_samples < 0) return AVERR_INVAL;
  int64_t out;
  const ResampleEngine *e = s->engine;
  if (e) {
    // The bound has spare samples on both sides of the scaling. For 1024 new samples, an empty
    // buffer and index 0 at 44100 to 48000, 1026 scales up to 1117, and 2 more give 1119.
    int64_t num = s->in_buffer_count + 2LL + in_samples;
    num *= e->phases;
    num -= e->index;
    num = scale_value_rnd(num, s->out_sample_rate, static_cast<int64_t>(s->in_sample_rate) * e->phases, ROUND_CEIL) + 2;
    if (e->comp_remaining) {
      if (num > INT_MAX) return AVERR_INVAL;
      // A smaller step yields more output, so the bound is stretched, rounding up: 1000 with a
      // nominal step of 100 and a current one of 99 gives 1011. A larger step leaves the plain
      // bound in place.
      const int64_t stretched = (num * e->nominal_out_step - 1) / e->out_step + 1;
      if (stretched > num) num = stretched;
    }
    out = num;
  } else {
    out = static_cast<int64_t>(s->in_buffer_count) + in_samples;
  }
  if (out > INT_MAX || out < 0) return AVERR_INVAL;
  return static_cast<int>(out);
}

int resampler_set_compensation(ResamplerContext *s, int sample_delta, int distance) noexcept {
  if (!s || distance < 0) return AVERR_INVAL;
  if (!distance && sample_delta) return AVERR_INVAL;
  // A step of zero or below would never advance through the input.
  if (distance && std::llabs(static_cast<long long>(sample_delta)) >= distance) return AVERR_INVAL;
  // Equal rates normally need no engine. Compensation does, so the resample flag is set and the
  // context is initialized again to get one.
  if (!s->engine) {
    s->flags |= RESAMPLER_FLAG_RESAMPLE;
    const int ret = resampler_init(s);
    if (ret < 0) return ret;
  }
  if (!s->engine) return AVERR_INVAL;
  return engine_set_compensation(s->engine, sample_delta, distance);
}

int64_t resampler_next_pts(ResamplerContext *s, int64_t pts) noexcept {
  if (!s) return AV_TS_UNSET;
  if (pts == AV_TS_UNSET) return s->next_out_pts;
  // The first timestamp anchors both values. While they remain equal, no output has been counted
  // yet, which the correction below uses to choose the hard way.
  if (s->first_out_pts == AV_TS_UNSET) s->next_out_pts = s->first_out_pts = pts;
  const int64_t unit = static_cast<int64_t>(s->in_sample_rate) * s->out_sample_rate;
  if (s->min_comp >= FLT_MAX) return s->next_out_pts = pts - resampler_get_delay(s, unit);
  // Positive delta means the input is later than the output predicts, a gap; negative means
  // overlap. Samples waiting to be dropped are still part of the delay, so they are added back and
  // not corrected twice.
  const int64_t delta =
      pts - resampler_get_delay(s, unit) - s->next_out_pts + static_cast<int64_t>(s->drop_output) * s->in_sample_rate;
  const double fdelta = delta / static_cast<double>(unit);
  if (std::fabs(fdelta) > s->min_comp) {
    if (s->next_out_pts == s->first_out_pts || std::fabs(fdelta) > s->min_hard_compensation) {
      int ret;
      if (delta > 0) {
        // Silence is added at the input, where a sample lasts out_sample_rate units; drops happen
        // at the output, where one lasts in_sample_rate units. Hence the different divisors.
        const int64_t n = delta / s->out_sample_rate;
        ret = resampler_inject_silence(s, n > INT_MAX ? INT_MAX : static_cast<int>(n));
      } else {
        const int64_t n = -delta / s->in_sample_rate;
        ret = resampler_drop_output(s, n > INT_MAX ? INT_MAX : static_cast<int>(n));
      }
      if (ret < 0) log_message(s, LOG_ERROR, "Failed to compensate for timestamp delta of %f\n", fdelta);
    } else if (s->soft_compensation_duration && s->max_soft_comp) {
      const int duration = static_cast<int>(s->out_sample_rate * static_cast<double>(s->soft_compensation_duration));
      // A negative limit is given in samples and divided by the input rate; a positive one is used
      // as the fraction itself.
      const double max_comp =
          s->max_soft_comp < 0 ? -s->max_soft_comp / static_cast<double>(s->in_sample_rate) : s->max_soft_comp;
      const double clipped = fdelta < -max_comp ? -max_comp : fdelta > max_comp ? max_comp : fdelta;
      // With fdelta = 0.02, a limit of 0.01 and a duration of 48000 samples, the step is bent by
      // 480 samples over that distance.
      const int comp = static_cast<int>(clipped * duration);
      log_message(s, LOG_VERBOSE, "compensating audio timestamp drift:%f compensation:%d in:%d\n", fdelta, comp,
                  duration);
      (void)resampler_set_compensation(s, comp, duration);
    }
  }
  return s->next_out_pts;
}
