// resampler_init: option validation, layout reconciliation, the choice of
// the working format and the construction of the stages.
#include <cfloat>
#include <cstring>

#include "resample/internal.h"
#include "util/error.h"
#include "util/log.h"
#include "util/rational.h"

namespace {

// On failure the text becomes empty, so callers can print buf without checking. The size must be
// at least 1.
void describe(const AVSpeakerLayout &l, char *buf, size_t size) {
  if (speaker_layout_describe(&l, buf, size) < 0) buf[0] = 0;
}

// Leaves a bare channel count without speaker positions; settle_used_layout later replaces such
// layouts.
void set_unspec(AVSpeakerLayout *l, int count) {
  speaker_layout_release(l);
  l->order = AV_CHANNEL_ORDER_UNSPEC;
  l->count = count;
}

// The deprecated count and mask win over a layout that disagrees with them.
int reconcile(AVSpeakerLayout *dst, const AVSpeakerLayout &user, int count, int64_t mask) {
  // Mask beats count, and count beats layout. A stereo layout given with a count of 6 and no mask
  // ends as 6 channels of unspecified order. A zero count or mask means it was not set.
  if ((count && count != user.count) ||
      (mask && (user.order != AV_CHANNEL_ORDER_BITMASK || user.u.mask != static_cast<uint64_t>(mask)))) {
    if (mask) return speaker_layout_from_mask(dst, static_cast<uint64_t>(mask));
    set_unspec(dst, count);
    return 0;
  }
  if (speaker_layout_is_valid(&user)) return speaker_layout_copy(dst, &user);
  // Nothing usable was given; check_layout_limits judges what is left.
  speaker_layout_release(dst);
  return 0;
}

// Planar formats only. s64p passes here, but setup_engine refuses it for resampling and for
// rematrixing, so it serves plain conversion.
bool is_working_format(AVSampleFmt f) {
  return f == SAMPLEFMT_S16P || f == SAMPLEFMT_S32P || f == SAMPLEFMT_S64P || f == SAMPLEFMT_FLTP ||
         f == SAMPLEFMT_DBLP;
}

// The unsigned comparison turns a negative format into a huge value, so one test covers both ends
// of the range. Rates must be positive because later stages divide by them.
int check_formats_and_rates(ResamplerContext *s) {
  if (static_cast<unsigned>(s->in_sample_fmt) >= static_cast<unsigned>(SAMPLEFMT_COUNT)) {
    log_message(s, LOG_ERROR, "Requested input sample format %d is invalid\n", s->in_sample_fmt);
    return AVERR_INVAL;
  }
  if (static_cast<unsigned>(s->out_sample_fmt) >= static_cast<unsigned>(SAMPLEFMT_COUNT)) {
    log_message(s, LOG_ERROR, "Requested output sample format %d is invalid\n", s->out_sample_fmt);
    return AVERR_INVAL;
  }
  if (s->in_sample_rate <= 0) {
    log_message(s, LOG_ERROR, "Requested input sample rate %d is invalid\n", s->in_sample_rate);
    return AVERR_INVAL;
  }
  if (s->out_sample_rate <= 0) {
    log_message(s, LOG_ERROR, "Requested output sample rate %d is invalid\n", s->out_sample_rate);
    return AVERR_INVAL;
  }
  return 0;
}

// The deprecated counts and masks against the layouts.
int reconcile_layouts(ResamplerContext *s) {
  int ret;
  // When neither a differing count nor a valid layout is given, the used layout is not set here,
  // and settle_used_layout derives it from the input.
  if (s->user_used_ch_count && s->user_used_ch_count != s->user_used_layout.count)
    set_unspec(&s->used_ch_layout, s->user_used_ch_count);
  else if (speaker_layout_is_valid(&s->user_used_layout) &&
           (ret = speaker_layout_copy(&s->used_ch_layout, &s->user_used_layout)) < 0)
    return ret;
  if ((ret = reconcile(&s->in_ch_layout, s->user_in_layout, s->user_in_ch_count, s->user_in_ch_mask)) < 0) return ret;
  if ((ret = reconcile(&s->out_ch_layout, s->user_out_layout, s->user_out_ch_count, s->user_out_ch_mask)) < 0)
    return ret;
  // The explicit count is kept even when the layout disagrees. A stereo mask with a count of 6
  // gives a layout of 2 but ch_count 6, which init_stages notes as in_mismatch and
  // check_layout_consistency rejects.
  s->in.ch_count = s->user_in_ch_count ? s->user_in_ch_count : s->in_ch_layout.count;
  s->out.ch_count = s->user_out_ch_count ? s->user_out_ch_count : s->out_ch_layout.count;
  return 0;
}

// An invalid layout has no text worth showing; a too large one has.
int check_layout_limits(ResamplerContext *s) {
  char text[256];
  if (!speaker_layout_is_valid(&s->in_ch_layout) || s->in_ch_layout.count > RESAMPLER_CH_MAX) {
    text[0] = 0;
    if (speaker_layout_is_valid(&s->in_ch_layout)) describe(s->in_ch_layout, text, sizeof text);
    log_message(s, LOG_WARNING, "Input channel layout \"%s\" is invalid or unsupported.\n", text);
    return AVERR_INVAL;
  }
  if (!speaker_layout_is_valid(&s->out_ch_layout) || s->out_ch_layout.count > RESAMPLER_CH_MAX) {
    text[0] = 0;
    if (speaker_layout_is_valid(&s->out_ch_layout)) describe(s->out_ch_layout, text, sizeof text);
    log_message(s, LOG_WARNING, "Output channel layout \"%s\" is invalid or unsupported.\n", text);
    return AVERR_INVAL;
  }
  return 0;
}

// The used layout and whether a matrix is needed.
// The input channels take part as they are laid out: a default layout for
// their count would mix 6.0 as 5.1 and has no mask at all for 32 channels.
// A layout that disagrees with the channel count is reported later; the
// count then decides.
int settle_used_layout(ResamplerContext *s, bool in_mismatch) {
  int ret;
  if (!speaker_layout_is_valid(&s->used_ch_layout)) {
    if (in_mismatch)
      speaker_layout_default(&s->used_ch_layout, s->in.ch_count);
    else if ((ret = speaker_layout_copy(&s->used_ch_layout, &s->in_ch_layout)) < 0)
      return ret;
  }
  // When only some input channels are used, the layout of the whole input no longer describes
  // them, so it is dropped here and can be filled from the used layout below. This is why
  // init_stages records in_mismatch and the layout's text before calling this function.
  if (s->used_ch_layout.count != s->in_ch_layout.count) speaker_layout_release(&s->in_ch_layout);
  // Must come before the input layout is filled, since that one is copied from the used layout.
  if (s->used_ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
    speaker_layout_default(&s->used_ch_layout, s->used_ch_layout.count);
  if (s->in_ch_layout.order == AV_CHANNEL_ORDER_UNSPEC &&
      (ret = speaker_layout_copy(&s->in_ch_layout, &s->used_ch_layout)) < 0)
    return ret;
  if (s->out_ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) speaker_layout_default(&s->out_ch_layout, s->out.ch_count);
  s->used_ch_count = s->used_ch_layout.count;
  if (s->used_ch_count > RESAMPLER_CH_MAX || s->in.ch_count > RESAMPLER_CH_MAX || s->out.ch_count > RESAMPLER_CH_MAX) {
    log_message(s, LOG_ERROR, "More than %d channels are not supported\n", RESAMPLER_CH_MAX);
    return AVERR_INVAL;
  }
  // The used channels are taken from the input: more of them than the input
  // has would read past its planes.
  if (s->in.ch_count > 0 && s->used_ch_count > s->in.ch_count) {
    log_message(s, LOG_ERROR, "Used channel count %d is above the input channel count %d\n", s->used_ch_count,
                s->in.ch_count);
    return AVERR_INVAL;
  }
  // Even with equal layouts, a volume other than 1 or a custom matrix needs the matrix stage, as
  // that is where the gains are applied.
  s->rematrix = speaker_layout_differs(&s->out_ch_layout, &s->used_ch_layout) || s->rematrix_volume != 1.0f ||
                s->matrix_is_custom;
  return 0;
}

// The format the stages work in: the user's, or the narrowest that keeps
// what the conversion needs.
int choose_working_format(ResamplerContext *s, bool resampling, AVSampleFmt *work_out) {
  const auto in_fmt = static_cast<AVSampleFmt>(s->in_sample_fmt);
  const auto out_fmt = static_cast<AVSampleFmt>(s->out_sample_fmt);
  const int in_bytes = sample_fmt_bytes(in_fmt), out_bytes = sample_fmt_bytes(out_fmt);
  AVSampleFmt work = static_cast<AVSampleFmt>(s->user_int_sample_fmt);
  // The first match wins. 16-bit to float stays in s16p, but takes fltp once resampling or a
  // matrix is involved; 32-bit to 32-bit integer keeps s32p only without either. Input of up to 4
  // bytes otherwise gets fltp, and 8-byte input dblp.
  if (work == SAMPLEFMT_NONE) {
    if (in_bytes <= 2 && out_bytes <= 2)
      work = SAMPLEFMT_S16P;
    else if (in_bytes <= 2 && !s->rematrix && !resampling)
      work = SAMPLEFMT_S16P;
    else if (sample_fmt_planar(in_fmt) == SAMPLEFMT_S32P && sample_fmt_planar(out_fmt) == SAMPLEFMT_S32P &&
             !s->rematrix && !resampling)
      work = SAMPLEFMT_S32P;
    else if (in_bytes <= 4)
      work = SAMPLEFMT_FLTP;
    else
      work = SAMPLEFMT_DBLP;
  }
  // Only a format requested by the user can fail here, since each automatic choice is a working
  // format.
  if (!is_working_format(work)) {
    log_message(s, LOG_ERROR,
                "Requested sample format %s is not supported internally, s16p/s32p/s64p/fltp/dblp are supported\n",
                sample_fmt_name(work) ? sample_fmt_name(work) : "none");
    return AVERR_INVAL;
  }
  s->int_sample_fmt = work;
  log_message(s, LOG_VERBOSE, "Using %s internally between filters\n", sample_fmt_name(work));
  // Set before shape_stage_buffers, which copies the shapes of s->in and s->out to the other
  // buffers.
  planes_set_format(&s->in, in_fmt);
  planes_set_format(&s->out, out_fmt);
  *work_out = work;
  return 0;
}

// Timestamps and the compensation defaults.
void settle_compensation(ResamplerContext *s) {
  // The effective values live in separate fields, so the adjustments below leave the user's
  // options as they were.
  s->min_comp = s->min_compensation;
  s->max_soft_comp = s->max_soft_compensation;
  float async = s->async;
  if (s->first_pts_in_samples != AV_TS_UNSET) {
    // A min_comp of at least FLT_MAX / 2 counts as not set. Giving a first timestamp alone
    // therefore turns on async 1, which lowers min_comp to 0.001 but leaves max_soft_comp alone.
    if (!async && s->min_comp >= FLT_MAX / 2) async = 1;
    // Output samples, in the 1/(in_rate * out_rate) unit next_out_pts uses.
    s->first_out_pts = s->next_out_pts = s->first_pts_in_samples * s->in_sample_rate;
  } else {
    s->first_out_pts = AV_TS_UNSET;
    s->next_out_pts = 0;
  }
  if (async) {
    if (s->min_comp >= FLT_MAX / 2) s->min_comp = 0.001f;
    // Above 1, async is a number of samples per second, turned into a ratio: 1000 at 48000 Hz
    // allows about 0.021.
    if (async > 1.0001f) s->max_soft_comp = static_cast<float>(async / static_cast<double>(s->in_sample_rate));
  }
}

// Leaves s->engine null when no resampling is needed; shape_stage_buffers and setup_converters
// test that pointer to see whether the stage exists.
int setup_engine(ResamplerContext *s, bool resampling, AVSampleFmt work) {
  if (resampling) {
    if (work == SAMPLEFMT_S64P) {
      log_message(s, LOG_ERROR, "Resampling only supported with internal s16p/s32p/fltp/dblp\n");
      return AVERR_INVAL;
    }
    const int ret = engine_init(&s->engine, s->out_sample_rate, s->in_sample_rate, s->filter_size, s->phase_shift,
                                s->linear_interp, s->cutoff, work, s->filter_type, s->kaiser_beta, s->exact_rational,
                                s);
    if (ret < 0) {
      log_message(s, LOG_ERROR, "Failed to initialize resampler\n");
      // Callers see either lack of memory or invalid options, whatever else the engine returned.
      return ret == AVERR_NOMEM ? AVERR_NOMEM : AVERR_INVAL;
    }
  } else {
    engine_free(&s->engine);
  }
  if (work == SAMPLEFMT_S64P && s->rematrix) {
    log_message(s, LOG_ERROR, "Rematrixing is not supported with internal s64p, use s32p/fltp/dblp\n");
    return AVERR_INVAL;
  }
  return 0;
}

// given_in is the input layout as the user gave it, before the used layout
// could replace it.
int check_layout_consistency(ResamplerContext *s, bool in_mismatch, const char *given_in) {
  // Runs after settle_used_layout, so s->in_ch_layout may already describe the used channels; the
  // mismatch message therefore prints given_in instead.
  char l1[256], l2[256];
  if (!s->in.ch_count) {
    log_message(s, LOG_ERROR, "Input channel count and layout are unset\n");
    return AVERR_INVAL;
  }
  describe(s->out_ch_layout, l2, sizeof l2);
  if (s->out_ch_layout.order != AV_CHANNEL_ORDER_UNSPEC && s->out.ch_count != s->out_ch_layout.count) {
    log_message(s, LOG_ERROR, "Output channel layout %s mismatches specified channel count %d\n", l2, s->out.ch_count);
    return AVERR_INVAL;
  }
  if (in_mismatch) {
    log_message(s, LOG_ERROR, "Input channel layout %s mismatches specified channel count %d\n", given_in,
                s->in.ch_count);
    return AVERR_INVAL;
  }
  describe(s->in_ch_layout, l1, sizeof l1);
  // A built-in matrix is derived from speaker positions, so an unspecified layout is acceptable
  // only if the counts match or the user supplies the matrix.
  if ((s->out_ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || s->in_ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) &&
      s->used_ch_count != s->out.ch_count && !s->matrix_is_custom) {
    log_message(s, LOG_ERROR, "Rematrix is needed between %s and %s but there is not enough information to do it\n",
                l1, l2);
    return AVERR_INVAL;
  }
  FATAL_ASSERT(s->used_ch_count);
  FATAL_ASSERT(s->out.ch_count);
  // Without a matrix the channels pass one to one, so the counts must be equal. setup_converters
  // relies on this when it sizes the direct converter by the output count alone.
  if (!s->rematrix && s->used_ch_count != s->out.ch_count) {
    log_message(s, LOG_ERROR, "Used channel count %d differs from output channel count %d\n", s->used_ch_count,
                s->out.ch_count);
    return AVERR_INVAL;
  }
  return 0;
}

// Reads used_ch_count entries, so the user's array must hold at least that many. Any negative
// entry is stored as -1, and an entry past the input channels is refused because it would select a
// plane that does not exist.
int setup_channel_map(ResamplerContext *s) {
  s->has_channel_map = 0;
  if (!s->user_channel_map) return 0;
  for (int ch = 0; ch < s->used_ch_count; ch++) {
    const int m = s->user_channel_map[ch];
    if (m >= s->in.ch_count) {
      log_message(s, LOG_ERROR, "Channel map entry %d of channel %d is beyond the %d input channels\n", m, ch,
                  s->in.ch_count);
      return AVERR_INVAL;
    }
    s->channel_map[ch] = m < 0 ? -1 : m;
  }
  s->has_channel_map = 1;
  return 0;
}

// Channel counts and formats of the buffers between the stages.
void shape_stage_buffers(ResamplerContext *s, AVSampleFmt work) {
  // The engine sees the used channels if it runs before the matrix and the output channels if it
  // runs after it.
  const int engine_channels = s->resample_first ? s->used_ch_count : s->out.ch_count;
  planes_set_shape(&s->in_buffer, s->in);
  planes_set_shape(&s->silence, s->in);
  planes_set_shape(&s->drop_temp, s->out);
  planes_set_shape(&s->postin, s->in);
  // The order of these calls matters: postin first gets the used count and the working format, and
  // midbuf and preout then inherit both before their own counts are set.
  s->postin.ch_count = s->used_ch_count;
  planes_set_format(&s->postin, work);
  planes_set_shape(&s->midbuf, s->postin);
  s->midbuf.ch_count = engine_channels;
  planes_set_shape(&s->preout, s->postin);
  s->preout.ch_count = s->out.ch_count;
  // With an engine, in_buffer holds samples waiting for the engine, so it needs the working format
  // and the engine's channel count instead of the input's.
  if (s->engine) {
    planes_set_shape(&s->in_buffer, s->postin);
    s->in_buffer.ch_count = engine_channels;
  }
}

// The converters, and the matrix when one is needed; a plain format change
// gets a single direct converter.
int setup_converters(ResamplerContext *s, AVSampleFmt work) {
  const auto in_fmt = static_cast<AVSampleFmt>(s->in_sample_fmt);
  const auto out_fmt = static_cast<AVSampleFmt>(s->out_sample_fmt);
  // A direct conversion has no place for a channel map, dither, gains or a rate change, so any of
  // these selects the two-step path through the working format.
  if (!s->engine && !s->rematrix && !s->has_channel_map && !s->dither.method) {
    if (converter_setup(&s->direct_convert, out_fmt, in_fmt, s->out.ch_count, nullptr) < 0) return AVERR_NOMEM;
    s->use_direct = 1;
    return 0;
  }
  // The channel map is applied on the way in, so the later stages see the used channels already in
  // order; the output converter needs no map.
  if (converter_setup(&s->in_convert, work, in_fmt, s->used_ch_count, s->has_channel_map ? s->channel_map : nullptr) <
          0 ||
      converter_setup(&s->out_convert, out_fmt, work, s->out.ch_count, nullptr) < 0)
    return AVERR_NOMEM;
  if (s->rematrix) return rematrix_setup(s);
  return 0;
}

// Each step relies on results of those before it: the working format depends on rematrix, the
// buffers on the engine and resample_first, the converters on the channel map and dither. The
// first failure stops the chain, and resampler_init cleans up.
int init_stages(ResamplerContext *s) {
  int ret;
  if ((ret = check_formats_and_rates(s)) < 0) return ret;
  if ((ret = reconcile_layouts(s)) < 0) return ret;
  if ((ret = check_layout_limits(s)) < 0) return ret;
  // Checked here, before the input layout may be replaced by the used one.
  const bool in_mismatch =
      s->in_ch_layout.order != AV_CHANNEL_ORDER_UNSPEC && s->in_ch_layout.count != s->in.ch_count;
  char given_in[256];
  describe(s->in_ch_layout, given_in, sizeof given_in);

  if (s->engine_choice != RESAMPLER_ENGINE_BUILTIN) {
    log_message(s, LOG_ERROR, "Requested resampling engine is unavailable\n");
    return AVERR_INVAL;
  }
  if ((ret = settle_used_layout(s, in_mismatch)) < 0) return ret;

  // The flag forces the engine in even when both rates are equal.
  const bool resampling = s->out_sample_rate != s->in_sample_rate || (s->flags & RESAMPLER_FLAG_RESAMPLE);
  AVSampleFmt work = SAMPLEFMT_NONE;
  if ((ret = choose_working_format(s, resampling, &work)) < 0) return ret;
  settle_compensation(s);
  if ((ret = setup_engine(s, resampling, work)) < 0) return ret;
  if ((ret = check_layout_consistency(s, in_mismatch, given_in)) < 0) return ret;

  // The middle stage works on whichever is smaller, the used channels at
  // the output rate or the output channels at the input rate.
  s->resample_first = static_cast<int64_t>(s->used_ch_count) * s->out_sample_rate <
                      static_cast<int64_t>(s->out.ch_count) * s->in_sample_rate;

  if ((ret = setup_channel_map(s)) < 0) return ret;
  shape_stage_buffers(s, work);
  if ((ret = dither_setup(s)) < 0) return ret;
  if ((ret = setup_converters(s, work)) < 0) return ret;
  // Set last, so the context counts as initialized only once every stage is ready.
  s->initialized = 1;
  return 0;
}

}  // namespace

// Closing first lets a context be set up again with changed options. After a failure it is closed
// once more, so no half-built stages remain.
int resampler_init(ResamplerContext *s) noexcept {
  if (!s) return AVERR_INVAL;
  resampler_close(s);
  const int ret = init_stages(s);
  if (ret < 0) resampler_close(s);
  return ret;
}
