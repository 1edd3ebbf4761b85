// The resampler's class and option table, allocation, release and the
// set-up helpers that configure a context in one call.
#include <cfloat>
#include <climits>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "resample/internal.h"
#include "resample/version.h"
#include "util/class.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/option.h"

// Exposes ResamplerContext to the generic option system as a table of names and byte offsets, and
// manages the life of a context around it. resampler_alloc zeroes a context, links the class and
// applies the defaults; the set-up helpers then write formats, rates and channel descriptions, and
// create the context themselves when handed a null one. A custom matrix or channel map is accepted
// only while the context is not initialised, and the matrix also needs the channel counts to be
// set before it. resampler_close drops derived state and buffers but keeps the options and the
// engine, and resampler_free releases those as well.
static_assert(std::is_standard_layout_v<ResamplerContext>);
// Code that knows only the context's address can read the class pointer from it, because it lies
// at offset 0. Moving the field stops the build.
static_assert(offsetof(ResamplerContext, av_class) == 0);

// Rows reach a field by byte offset alone, so the compiler cannot check that the row's option type
// fits the field: OPT_INT must name an int, OPT_INT64 an int64_t, OPT_FLOAT a float. offsetof
// needs the standard-layout guarantee asserted above.
#define OFF(field) static_cast<int32_t>(offsetof(ResamplerContext, field))

namespace {

constexpr uint32_t PARAM = OPTF_AUDIO;
// Rows with this flag still write their field, but setting them through the table logs a warning,
// so the helpers below assign those fields directly.
constexpr uint32_t DEPREC = OPTF_AUDIO | OPTF_DEPRECATED;

const AVOption resampler_options[] = {
    {"ich", "set input channel count (deprecated, use ichl)", OFF(user_in_ch_count), OPT_INT, {.i64 = 0}, 0, RESAMPLER_CH_MAX, DEPREC, nullptr},
    {"in_channel_count", "set input channel count (deprecated, use in_chlayout)", OFF(user_in_ch_count), OPT_INT, {.i64 = 0}, 0, RESAMPLER_CH_MAX, DEPREC, nullptr},
    {"och", "set output channel count (deprecated, use ochl)", OFF(user_out_ch_count), OPT_INT, {.i64 = 0}, 0, RESAMPLER_CH_MAX, DEPREC, nullptr},
    {"out_channel_count", "set output channel count (deprecated, use out_chlayout)", OFF(user_out_ch_count), OPT_INT, {.i64 = 0}, 0, RESAMPLER_CH_MAX, DEPREC, nullptr},
    {"uch", "set used channel count", OFF(user_used_ch_count), OPT_INT, {.i64 = 0}, 0, RESAMPLER_CH_MAX, PARAM, nullptr},
    {"used_channel_count", "set used channel count", OFF(user_used_ch_count), OPT_INT, {.i64 = 0}, 0, RESAMPLER_CH_MAX, PARAM, nullptr},
    {"isr", "set input sample rate", OFF(in_sample_rate), OPT_INT, {.i64 = 0}, 0, INT_MAX, PARAM, nullptr},
    {"in_sample_rate", "set input sample rate", OFF(in_sample_rate), OPT_INT, {.i64 = 0}, 0, INT_MAX, PARAM, nullptr},
    {"osr", "set output sample rate", OFF(out_sample_rate), OPT_INT, {.i64 = 0}, 0, INT_MAX, PARAM, nullptr},
    {"out_sample_rate", "set output sample rate", OFF(out_sample_rate), OPT_INT, {.i64 = 0}, 0, INT_MAX, PARAM, nullptr},
    {"isf", "set input sample format", OFF(in_sample_fmt), OPT_SAMPLE_FMT, {.i64 = SAMPLEFMT_NONE}, -1, INT_MAX, PARAM, nullptr},
    {"in_sample_fmt", "set input sample format", OFF(in_sample_fmt), OPT_SAMPLE_FMT, {.i64 = SAMPLEFMT_NONE}, -1, INT_MAX, PARAM, nullptr},
    {"osf", "set output sample format", OFF(out_sample_fmt), OPT_SAMPLE_FMT, {.i64 = SAMPLEFMT_NONE}, -1, INT_MAX, PARAM, nullptr},
    {"out_sample_fmt", "set output sample format", OFF(out_sample_fmt), OPT_SAMPLE_FMT, {.i64 = SAMPLEFMT_NONE}, -1, INT_MAX, PARAM, nullptr},
    {"tsf", "set internal sample format", OFF(user_int_sample_fmt), OPT_SAMPLE_FMT, {.i64 = SAMPLEFMT_NONE}, -1, INT_MAX, PARAM, nullptr},
    {"internal_sample_fmt", "set internal sample format", OFF(user_int_sample_fmt), OPT_SAMPLE_FMT, {.i64 = SAMPLEFMT_NONE}, -1, INT_MAX, PARAM, nullptr},
    {"icl", "set input channel layout (deprecated, use ichl)", OFF(user_in_ch_mask), OPT_CHANNEL_MASK, {.i64 = 0}, 0, 0, DEPREC, "channel_layout"},
    {"in_channel_layout", "set input channel layout (deprecated, use in_chlayout)", OFF(user_in_ch_mask), OPT_CHANNEL_MASK, {.i64 = 0}, 0, 0, DEPREC, "channel_layout"},
    {"ichl", "set input channel layout", OFF(user_in_layout), OPT_CHANNEL_LAYOUT, {.str = nullptr}, 0, 0, PARAM, "chlayout"},
    {"in_chlayout", "set input channel layout", OFF(user_in_layout), OPT_CHANNEL_LAYOUT, {.str = nullptr}, 0, 0, PARAM, "chlayout"},
    {"ocl", "set output channel layout (deprecated, use ochl)", OFF(user_out_ch_mask), OPT_CHANNEL_MASK, {.i64 = 0}, 0, 0, DEPREC, "channel_layout"},
    {"out_channel_layout", "set output channel layout (deprecated, use out_chlayout)", OFF(user_out_ch_mask), OPT_CHANNEL_MASK, {.i64 = 0}, 0, 0, DEPREC, "channel_layout"},
    {"ochl", "set output channel layout", OFF(user_out_layout), OPT_CHANNEL_LAYOUT, {.str = nullptr}, 0, 0, PARAM, "chlayout"},
    {"out_chlayout", "set output channel layout", OFF(user_out_layout), OPT_CHANNEL_LAYOUT, {.str = nullptr}, 0, 0, PARAM, "chlayout"},
    {"uchl", "set used channel layout", OFF(user_used_layout), OPT_CHANNEL_LAYOUT, {.str = nullptr}, 0, 0, PARAM, "chlayout"},
    {"used_chlayout", "set used channel layout", OFF(user_used_layout), OPT_CHANNEL_LAYOUT, {.str = nullptr}, 0, 0, PARAM, "chlayout"},
    {"clev", "set center mix level", OFF(clev), OPT_FLOAT, {.dbl = 0.7071067811865476}, -32, 32, PARAM, nullptr},
    {"center_mix_level", "set center mix level", OFF(clev), OPT_FLOAT, {.dbl = 0.7071067811865476}, -32, 32, PARAM, nullptr},
    {"slev", "set surround mix level", OFF(slev), OPT_FLOAT, {.dbl = 0.7071067811865476}, -32, 32, PARAM, nullptr},
    {"surround_mix_level", "set surround mix Level", OFF(slev), OPT_FLOAT, {.dbl = 0.7071067811865476}, -32, 32, PARAM, nullptr},
    {"lfe_mix_level", "set LFE mix level", OFF(lfe_mix_level), OPT_FLOAT, {.dbl = 0}, -32, 32, PARAM, nullptr},
    {"rmvol", "set rematrix volume", OFF(rematrix_volume), OPT_FLOAT, {.dbl = 1.0}, -1000, 1000, PARAM, nullptr},
    {"rematrix_volume", "set rematrix volume", OFF(rematrix_volume), OPT_FLOAT, {.dbl = 1.0}, -1000, 1000, PARAM, nullptr},
    {"rematrix_maxval", "set rematrix maxval", OFF(rematrix_maxval), OPT_FLOAT, {.dbl = 0.0}, 0, 1000, PARAM, nullptr},
    {"flags", "set flags", OFF(flags), OPT_FLAGS, {.i64 = 0}, 0, UINT_MAX, PARAM, "flags"},
    {"swr_flags", "set flags", OFF(flags), OPT_FLAGS, {.i64 = 0}, 0, UINT_MAX, PARAM, "flags"},
    {"res", "force resampling", 0, OPT_CONST, {.i64 = RESAMPLER_FLAG_RESAMPLE}, INT_MIN, INT_MAX, PARAM, "flags"},
    {"dither_scale", "set dither scale", OFF(dither_scale), OPT_FLOAT, {.dbl = 1}, 0, INT_MAX, PARAM, nullptr},
    {"dither_method", "set dither method", OFF(user_dither_method), OPT_INT, {.i64 = 0}, 0, RESAMPLER_DITHER_COUNT - 1, PARAM, "dither_method"},
    {"rectangular", "select rectangular dither", 0, OPT_CONST, {.i64 = RESAMPLER_DITHER_RECTANGULAR}, INT_MIN, INT_MAX, PARAM, "dither_method"},
    {"triangular", "select triangular dither", 0, OPT_CONST, {.i64 = RESAMPLER_DITHER_TRIANGULAR}, INT_MIN, INT_MAX, PARAM, "dither_method"},
    {"triangular_hp", "select triangular dither with high pass", 0, OPT_CONST, {.i64 = RESAMPLER_DITHER_TRIANGULAR_HIGHPASS}, INT_MIN, INT_MAX, PARAM, "dither_method"},
    {"lipshitz", "select Lipshitz noise shaping dither", 0, OPT_CONST, {.i64 = RESAMPLER_DITHER_NS_LIPSHITZ}, INT_MIN, INT_MAX, PARAM, "dither_method"},
    {"shibata", "select Shibata noise shaping dither", 0, OPT_CONST, {.i64 = RESAMPLER_DITHER_NS_SHIBATA}, INT_MIN, INT_MAX, PARAM, "dither_method"},
    {"low_shibata", "select low Shibata noise shaping dither", 0, OPT_CONST, {.i64 = RESAMPLER_DITHER_NS_LOW_SHIBATA}, INT_MIN, INT_MAX, PARAM, "dither_method"},
    {"high_shibata", "select high Shibata noise shaping dither", 0, OPT_CONST, {.i64 = RESAMPLER_DITHER_NS_HIGH_SHIBATA}, INT_MIN, INT_MAX, PARAM, "dither_method"},
    {"f_weighted", "select f-weighted noise shaping dither", 0, OPT_CONST, {.i64 = RESAMPLER_DITHER_NS_F_WEIGHTED}, INT_MIN, INT_MAX, PARAM, "dither_method"},
    {"modified_e_weighted", "select modified-e-weighted noise shaping dither", 0, OPT_CONST, {.i64 = RESAMPLER_DITHER_NS_MODIFIED_E_WEIGHTED}, INT_MIN, INT_MAX, PARAM, "dither_method"},
    {"improved_e_weighted", "select improved-e-weighted noise shaping dither", 0, OPT_CONST, {.i64 = RESAMPLER_DITHER_NS_IMPROVED_E_WEIGHTED}, INT_MIN, INT_MAX, PARAM, "dither_method"},
    {"filter_size", "set resampling filter size", OFF(filter_size), OPT_INT, {.i64 = 32}, 0, INT_MAX, PARAM, nullptr},
    {"phase_shift", "set resampling phase shift", OFF(phase_shift), OPT_INT, {.i64 = 10}, 0, 24, PARAM, nullptr},
    {"linear_interp", "enable linear interpolation", OFF(linear_interp), OPT_BOOLEAN, {.i64 = 1}, 0, 1, PARAM, nullptr},
    {"exact_rational", "enable exact rational", OFF(exact_rational), OPT_BOOLEAN, {.i64 = 1}, 0, 1, PARAM, nullptr},
    {"cutoff", "set cutoff frequency ratio", OFF(cutoff), OPT_DOUBLE, {.dbl = 0.}, 0, 1, PARAM, nullptr},
    {"resample_cutoff", "set cutoff frequency ratio", OFF(cutoff), OPT_DOUBLE, {.dbl = 0.}, 0, 1, PARAM, nullptr},
    {"resampler", "set resampling engine", OFF(engine_choice), OPT_INT, {.i64 = 0}, 0, 1, PARAM, "resampler"},
    {"swr", "select the built-in resampler", 0, OPT_CONST, {.i64 = RESAMPLER_ENGINE_BUILTIN}, INT_MIN, INT_MAX, PARAM, "resampler"},
    {"soxr", "select the SoX resampler (not available)", 0, OPT_CONST, {.i64 = RESAMPLER_ENGINE_SOXR}, INT_MIN, INT_MAX, PARAM, "resampler"},
    {"precision", "set soxr resampling precision (in bits)", OFF(precision), OPT_DOUBLE, {.dbl = 20.0}, 15.0, 33.0, PARAM, nullptr},
    {"cheby", "enable soxr Chebyshev passband & higher-precision irrational ratio approximation", OFF(cheby), OPT_BOOLEAN, {.i64 = 0}, 0, 1, PARAM, nullptr},
    {"min_comp", "set minimum difference between timestamps and audio data (in seconds) below which no timestamp compensation of either kind is applied", OFF(min_compensation), OPT_FLOAT, {.dbl = FLT_MAX}, 0, FLT_MAX, PARAM, nullptr},
    {"min_hard_comp", "set minimum difference between timestamps and audio data (in seconds) to trigger padding/trimming the data.", OFF(min_hard_compensation), OPT_FLOAT, {.dbl = 0.1}, 0, INT_MAX, PARAM, nullptr},
    {"comp_duration", "set duration (in seconds) over which data is stretched/squeezed to make it match the timestamps.", OFF(soft_compensation_duration), OPT_FLOAT, {.dbl = 1}, 0, INT_MAX, PARAM, nullptr},
    {"max_soft_comp", "set maximum factor by which data is stretched/squeezed to make it match the timestamps.", OFF(max_soft_compensation), OPT_FLOAT, {.dbl = 0}, INT_MIN, INT_MAX, PARAM, nullptr},
    {"async", "simple 1 parameter audio sync to timestamps using stretching, squeezing, filling and trimming.", OFF(async), OPT_FLOAT, {.dbl = 0}, INT_MIN, INT_MAX, PARAM, nullptr},
    {"first_pts", "Assume the first pts should be this value (in samples).", OFF(first_pts_in_samples), OPT_INT64, {.i64 = AV_TS_UNSET}, static_cast<double>(INT64_MIN), static_cast<double>(INT64_MAX), PARAM, nullptr},
    {"matrix_encoding", "set matrixed stereo encoding", OFF(matrix_encoding), OPT_INT, {.i64 = RESAMPLER_MATRIX_ENCODING_NONE}, RESAMPLER_MATRIX_ENCODING_NONE, RESAMPLER_MATRIX_ENCODING_DOLBYHEADPHONE, PARAM, "matrix_encoding"},
    {"none", "select none", 0, OPT_CONST, {.i64 = RESAMPLER_MATRIX_ENCODING_NONE}, INT_MIN, INT_MAX, PARAM, "matrix_encoding"},
    {"dolby", "select Dolby", 0, OPT_CONST, {.i64 = RESAMPLER_MATRIX_ENCODING_DOLBY}, INT_MIN, INT_MAX, PARAM, "matrix_encoding"},
    {"dplii", "select Dolby Pro Logic II", 0, OPT_CONST, {.i64 = RESAMPLER_MATRIX_ENCODING_DPLII}, INT_MIN, INT_MAX, PARAM, "matrix_encoding"},
    {"filter_type", "select filter type", OFF(filter_type), OPT_INT, {.i64 = RESAMPLER_FILTER_KAISER}, RESAMPLER_FILTER_CUBIC, RESAMPLER_FILTER_KAISER, PARAM, "filter_type"},
    {"cubic", "select cubic", 0, OPT_CONST, {.i64 = RESAMPLER_FILTER_CUBIC}, INT_MIN, INT_MAX, PARAM, "filter_type"},
    {"blackman_nuttall", "select Blackman Nuttall windowed sinc", 0, OPT_CONST, {.i64 = RESAMPLER_FILTER_BLACKMAN_NUTTALL}, INT_MIN, INT_MAX, PARAM, "filter_type"},
    {"kaiser", "select Kaiser windowed sinc", 0, OPT_CONST, {.i64 = RESAMPLER_FILTER_KAISER}, INT_MIN, INT_MAX, PARAM, "filter_type"},
    {"kaiser_beta", "set Kaiser window beta", OFF(kaiser_beta), OPT_DOUBLE, {.dbl = 9}, 2, 16, PARAM, nullptr},
    {"output_sample_bits", "set number of output sample bits", OFF(output_sample_bits), OPT_INT, {.i64 = 0}, 0, 64, PARAM, nullptr},
    {nullptr, nullptr, 0, OPT_FLAGS, {.i64 = 0}, 0, 0, 0, nullptr},
};

// The argument is ignored because every context of this class has the same category, the one also
// stored in the class itself.
ClassCategory resampler_category(void *) { return CAT_RESAMPLER; }

// The two log fields are byte offsets, which let the logger find the level offset and parent that
// the set-up helpers store in each context without knowing the struct.
const AVClass resampler_class = {
    .name = "RUVerirodaz",
    .item_name_fn = default_item_name,
    .options = resampler_options,
    .version = RESAMPLE_VERSION_INT,
    .log_offset_field = static_cast<int>(offsetof(ResamplerContext, log_level_offset)),
    .parent_context_field = static_cast<int>(offsetof(ResamplerContext, log_parent)),
    .category = CAT_RESAMPLER,
    .category_fn = resampler_category,
};

// Frees the planes the context owns. The in and out descriptors are left out on purpose, since
// their pointers belong to the caller. A new owned AudioPlanes member has to be added here or it
// leaks on every close.
void free_stage_buffers(ResamplerContext *s) {
  planes_free(&s->postin);
  planes_free(&s->midbuf);
  planes_free(&s->preout);
  planes_free(&s->in_buffer);
  planes_free(&s->silence);
  planes_free(&s->drop_temp);
  planes_free(&s->dither.noise);
  planes_free(&s->dither.temp);
}

// Counts of the deprecated options win over the layouts that disagree.
int effective_count(int count, int64_t mask, const AVSpeakerLayout &layout) {
  // The first source that is set wins, in the order count, mask, layout. A count of 2 beside a
  // six-channel layout gives 2; a count of 0 with mask 0x3 gives 2 from the mask. With nothing set
  // the result is 0, which resampler_set_matrix rejects.
  if (count) return count;
  // The mask is held signed because the option field is an int64_t; the cast turns a set top bit
  // back into a plain channel bit.
  if (mask) return mask_channel_count(static_cast<uint64_t>(mask));
  return layout.count;
}

}  // namespace

// Needs no context, so the options can be listed before one is allocated.
const AVClass *resampler_get_class() noexcept { return &resampler_class; }

ResamplerContext *resampler_alloc() noexcept {
  // Zeroed memory matters: all plane and engine pointers start null and initialized starts at 0,
  // so a context that was never set up can still go through resampler_close and resampler_free.
  auto *s = static_cast<ResamplerContext *>(mem_alloc_zeroed(sizeof(ResamplerContext)));
  if (!s) return nullptr;
  // Must come before option_set_defaults, which gets only the context and finds the option table
  // through this pointer.
  s->av_class = &resampler_class;
  option_set_defaults(s);
  // Not in the option table, so set by hand. The zero left by the allocation would be a real
  // timestamp rather than "not known yet".
  s->first_out_pts = AV_TS_UNSET;
  s->next_out_pts = 0;
  return s;
}

// Returns the context to the state before initialisation. The options, custom matrix, channel map
// pointer and engine survive, so the context can be initialised again and engine_init may reuse
// the existing filter bank. Null is accepted.
void resampler_close(ResamplerContext *s) noexcept {
  if (!s) return;
  free_stage_buffers(s);
  // Also reopens resampler_set_matrix and resampler_set_channel_map, which refuse an initialised
  // context.
  s->initialized = 0;
  // Index and count describe in_buffer, whose storage was just freed; stale values would claim
  // input that no longer exists.
  s->in_buffer_index = 0;
  s->in_buffer_count = 0;
  // The next stream has to build its start-of-stream mirror again, as the old one went with
  // in_buffer.
  s->in_buffer_started = 0;
  s->flushed = 0;
  s->drop_output = 0;
  s->use_direct = 0;
  // These pointers are borrowed from the caller's last buffers, so they are forgotten rather than
  // freed.
  std::memset(s->in.ch, 0, sizeof s->in.ch);
  std::memset(s->out.ch, 0, sizeof s->out.ch);
  // Only the layouts derived at initialisation are released; the user_ layouts are option values
  // and stay for the next initialisation.
  speaker_layout_release(&s->in_ch_layout);
  speaker_layout_release(&s->out_ch_layout);
  speaker_layout_release(&s->used_ch_layout);
}

// Takes the address of the caller's pointer so that it can be nulled, which makes a second call do
// nothing.
void resampler_free(ResamplerContext **ctx) noexcept {
  if (!ctx || !*ctx) return;
  ResamplerContext *s = *ctx;
  resampler_close(s);
  // The engine is freed here and not in resampler_close, which keeps it for reuse.
  engine_free(&s->engine);
  // Has to run while the context still exists, because the option values and the class pointer
  // that leads to the table both live inside it.
  option_free_all(s);
  mem_free(s);
  *ctx = nullptr;
}

// A null context counts as not initialised.
bool resampler_is_initialized(const ResamplerContext *s) noexcept { return s && s->initialized; }

// Creates a context or reconfigures the one given, and only stores settings; initialisation is a
// separate step. Once past the null check on ctx and the allocation, any failure frees the
// context, even one the caller passed in, and leaves *ctx null.
int resampler_set_layouts(ResamplerContext **ctx, const AVSpeakerLayout *out_layout, AVSampleFmt out_fmt,
                          int out_rate, const AVSpeakerLayout *in_layout, AVSampleFmt in_fmt, int in_rate,
                          int log_offset, void *log_parent) noexcept {
  if (!ctx) return AVERR_INVAL;
  // An existing context is kept, so options this helper does not touch, such as dither or filter
  // settings, hold their values.
  if (!*ctx && !(*ctx = resampler_alloc())) return AVERR_NOMEM;
  ResamplerContext *s = *ctx;
  // Stored before the first option call, so that messages logged from here on use the caller's
  // level and parent.
  s->log_level_offset = log_offset;
  s->log_parent = log_parent;
  int ret = 0;
  // Recorded in ret instead of returned at once, so a missing layout takes the same log-and-free
  // path as a rejected option.
  if (!out_layout || !in_layout) ret = AVERR_INVAL;
  // Each step runs only if the ones before it succeeded, so ret keeps the first error code.
  if (ret >= 0) ret = option_set_layout(s, "ochl", out_layout, 0);
  if (ret >= 0) ret = option_set_int(s, "osf", out_fmt, 0);
  if (ret >= 0) ret = option_set_int(s, "osr", out_rate, 0);
  if (ret >= 0) ret = option_set_layout(s, "ichl", in_layout, 0);
  if (ret >= 0) ret = option_set_int(s, "isf", in_fmt, 0);
  if (ret >= 0) ret = option_set_int(s, "isr", in_rate, 0);
  if (ret < 0) {
    // Logged before the free, since the logger reads the context.
    log_message(s, LOG_ERROR, "Failed to set option\n");
    resampler_free(ctx);
    return ret;
  }
  // Written directly: going through the option table would warn about the
  // deprecated rows although the caller never used them.
  s->user_used_ch_count = 0;
  // Clearing these is required, not tidying: effective_count prefers counts and masks to layouts.
  // A count of 2 left by an earlier resampler_set_masks would otherwise override a six-channel
  // layout set above.
  s->user_in_ch_mask = 0;
  s->user_out_ch_mask = 0;
  s->user_in_ch_count = 0;
  s->user_out_ch_count = 0;
  return 0;
}

// The counterpart of resampler_set_layouts for channel masks, with the same rules for creating,
// reusing and freeing the context. Counts are derived from the masks, so the two always agree.
int resampler_set_masks(ResamplerContext **ctx, uint64_t out_mask, AVSampleFmt out_fmt, int out_rate,
                        uint64_t in_mask, AVSampleFmt in_fmt, int in_rate, int log_offset,
                        void *log_parent) noexcept {
  if (!ctx) return AVERR_INVAL;
  if (!*ctx && !(*ctx = resampler_alloc())) return AVERR_NOMEM;
  ResamplerContext *s = *ctx;
  s->log_level_offset = log_offset;
  s->log_parent = log_parent;
  const int out_count = mask_channel_count(out_mask);
  const int in_count = mask_channel_count(in_mask);
  int ret = 0;
  // A 64-bit mask can name up to 64 channels, while the context's per-channel arrays hold
  // RESAMPLER_CH_MAX.
  if (out_count > RESAMPLER_CH_MAX || in_count > RESAMPLER_CH_MAX) ret = AVERR_INVAL;
  if (ret >= 0) ret = option_set_int(s, "osf", out_fmt, 0);
  if (ret >= 0) ret = option_set_int(s, "osr", out_rate, 0);
  if (ret >= 0) ret = option_set_int(s, "isf", in_fmt, 0);
  if (ret >= 0) ret = option_set_int(s, "isr", in_rate, 0);
  if (ret < 0) {
    log_message(s, LOG_ERROR, "Failed to set option\n");
    resampler_free(ctx);
    return ret;
  }
  // Direct writes skip the range check of the option table, which is why the counts were tested
  // above.
  s->user_out_ch_mask = static_cast<int64_t>(out_mask);
  s->user_in_ch_mask = static_cast<int64_t>(in_mask);
  s->user_out_ch_count = out_count;
  s->user_in_ch_count = in_count;
  s->user_used_ch_count = 0;
  // Drops layouts left by an earlier resampler_set_layouts, so that the context does not carry two
  // descriptions of the same side.
  speaker_layout_release(&s->user_out_layout);
  speaker_layout_release(&s->user_in_layout);
  return 0;
}

// Takes a matrix with one row per output channel and one column per input channel; stride is the
// distance between rows in doubles, not bytes. The values are copied, so the caller's array may go
// away afterwards.
int resampler_set_matrix(ResamplerContext *s, const double *matrix, int stride) noexcept {
  if (!s || !matrix || s->initialized || stride < 0) return AVERR_INVAL;
  // The counts come from the user_ options because the derived layouts exist only after
  // initialisation. Set the channels first: with none set both counts are 0 and the call fails.
  const int nb_in = effective_count(s->user_in_ch_count, s->user_in_ch_mask, s->user_in_layout);
  const int nb_out = effective_count(s->user_out_ch_count, s->user_out_ch_mask, s->user_out_layout);
  if (nb_in <= 0 || nb_out <= 0 || nb_in > RESAMPLER_CH_MAX || nb_out > RESAMPLER_CH_MAX) return AVERR_INVAL;
  // Rows shorter than the input count would overlap. With a single output channel the stride is
  // only ever multiplied by 0, so any non-negative value will do, even 0.
  if (nb_out > 1 && stride < nb_in) return AVERR_INVAL;
  // The whole array is cleared so that a smaller matrix leaves no coefficients of an earlier,
  // larger one outside its own area.
  std::memset(s->matrix, 0, sizeof s->matrix);
  std::memset(s->matrix_flt, 0, sizeof s->matrix_flt);
  for (int o = 0; o < nb_out; o++) {
    for (int i = 0; i < nb_in; i++) {
      // The product is formed in size_t so that a large stride cannot overflow int. With stride 6,
      // output 1 and input 2 read element 8.
      s->matrix[o][i] = matrix[static_cast<size_t>(o) * static_cast<size_t>(stride) + i];
      // The float copy is kept in step with the double one here; matrix_q15 is not filled by this
      // call.
      s->matrix_flt[o][i] = static_cast<float>(s->matrix[o][i]);
    }
  }
  // Marks the matrix as supplied by the caller. resampler_close does not reset this flag, so it
  // holds across a later initialisation.
  s->matrix_is_custom = 1;
  return 0;
}

// A null map is accepted and removes an earlier one. The entries are not examined here, because
// this call does not know the length of the array.
int resampler_set_channel_map(ResamplerContext *s, const int *map) noexcept {
  if (!s || s->initialized) return AVERR_INVAL;
  // Only the pointer is stored, so the caller must keep the array alive and unchanged for as long
  // as the context may read it.
  s->user_channel_map = map;
  return 0;
}
