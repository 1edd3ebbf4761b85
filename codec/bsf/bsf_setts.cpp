// "setts": rewrites packet timestamps and durations with expressions.
// "ts" applies to both pts and dts (TS is the value being rewritten) unless
// "pts" or "dts" is given for that one; "duration" gives the duration. The
// expressions work in the input time base; with "time_base" the results
// are rescaled to it, which becomes the output time base. A result that is
// NaN or NOPTS leaves the timestamp unset. T is the packet's time in
// seconds (from its dts, else its pts).
#include <climits>
#include <cmath>
#include <cstddef>
#include <type_traits>

#include "codec/bsf/bsf_internal.h"
#include "util/error.h"
#include "util/expr.h"
#include "util/log.h"
#include "util/option.h"
#include "util/packet.h"
#include "util/rational.h"

namespace {

// Compiles the expressions once at init and evaluates them for every packet against an array of
// doubles. Init may also set the output time base, then calls the flush routine to reset the
// running state. The filter takes a packet, fills the array, evaluates pts, dts and duration,
// saves the history and only then rescales and stores the results, so the history stays in the
// input time base. The order of these names must match the enum below, because a value is found by
// its position.
const char *const var_names[] = {
    "N",           "TS",         "POS",          "PREV_INPTS",       "PREV_INDTS", "PREV_INDURATION",
    "PREV_OUTPTS", "PREV_OUTDTS", "PREV_OUTDURATION", "PTS",         "DTS",        "DURATION",
    "STARTPTS",    "STARTDTS",   "TB",           "TB_OUT",           "SR",         "NOPTS",
    "T",           nullptr,
};
// Indexes into the value array, in step with var_names: VAR_N is 0 like "N" and VAR_T is 18 like
// "T". VAR_COUNT, 19, sizes the array and equals the position of the null that ends the names, so
// a new variable goes at the same place in both lists.
enum {
  VAR_N,
  VAR_TS,
  VAR_POS,
  VAR_PREV_INPTS,
  VAR_PREV_INDTS,
  VAR_PREV_INDURATION,
  VAR_PREV_OUTPTS,
  VAR_PREV_OUTDTS,
  VAR_PREV_OUTDURATION,
  VAR_PTS,
  VAR_DTS,
  VAR_DURATION,
  VAR_STARTPTS,
  VAR_STARTDTS,
  VAR_TB,
  VAR_TB_OUT,
  VAR_SR,
  VAR_NOPTS,
  VAR_T,
  VAR_COUNT,
};

// The texts and time_base are filled through the option table, the expressions by init, and the
// remaining fields are running state that flush resets.
struct SetTs {
  const AVClass *av_class;
  char *ts_text;
  char *pts_text;
  char *dts_text;
  char *duration_text;
  AVFraction time_base;

  AVExpression *ts_expr;
  // Stays null unless the "pts" option is given, and the filter then uses ts_expr; dts_expr works
  // the same way.
  AVExpression *pts_expr;
  AVExpression *dts_expr;
  AVExpression *duration_expr;
  int64_t frame_number;
  int64_t start_pts;
  int64_t start_dts;
  int64_t prev_inpts, prev_indts, prev_induration;
  // Results as evaluated, before rescaling, so that an expression can compare PREV_OUTPTS directly
  // with PTS.
  int64_t prev_outpts, prev_outdts, prev_outduration;
};
static_assert(std::is_standard_layout_v<SetTs>);

constexpr uint32_t FLAGS = OPTF_VIDEO | OPTF_AUDIO | OPTF_SUBTITLE | OPTF_BSF;
const AVOption setts_options[] = {
    {"ts", "expression for the pts and dts", offsetof(SetTs, ts_text), OPT_STRING, {.str = "TS"}, 0, 0, FLAGS,
     nullptr},
    {"pts", "expression for the pts", offsetof(SetTs, pts_text), OPT_STRING, {.str = nullptr}, 0, 0, FLAGS, nullptr},
    {"dts", "expression for the dts", offsetof(SetTs, dts_text), OPT_STRING, {.str = nullptr}, 0, 0, FLAGS, nullptr},
    {"duration", "expression for the duration", offsetof(SetTs, duration_text), OPT_STRING, {.str = "DURATION"}, 0,
     0, FLAGS, nullptr},
    {"time_base", "output time base", offsetof(SetTs, time_base), OPT_RATIONAL, {.dbl = 0.0}, 0, INT_MAX, FLAGS,
     nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};

const AVClass setts_class = {
    .name = "setts_bsf",
    .item_name_fn = default_item_name,
    .options = setts_options,
    .category = CAT_BITSTREAM_FILTER,
};

int compile(AVBSFContext *ctx, AVExpression **expr, const char *text, const char *what) {
  int ret = expression_compile(expr, text, {.const_names = var_names, .log_ctx = ctx});
  if (ret < 0) log_message(ctx, LOG_ERROR, "Error while parsing %s expression '%s'\n", what, text);
  return ret;
}

// Also called by init. Afterwards N counts from 0 again and the start values are taken afresh from
// the packets that follow.
void setts_flush(AVBSFContext *ctx) {
  auto *s = static_cast<SetTs *>(ctx->priv_data);
  s->frame_number = 0;
  s->start_pts = s->start_dts = AV_TS_UNSET;
  s->prev_inpts = s->prev_indts = s->prev_outpts = s->prev_outdts = AV_TS_UNSET;
  s->prev_induration = s->prev_outduration = 0;
}

int setts_init(AVBSFContext *ctx) {
  auto *s = static_cast<SetTs *>(ctx->priv_data);
  // "TS" hands the timestamp through unchanged, so a missing text means no rewrite. The first
  // failed compile skips the rest.
  int ret = compile(ctx, &s->ts_expr, s->ts_text ? s->ts_text : "TS", "ts");
  if (ret >= 0 && s->pts_text) ret = compile(ctx, &s->pts_expr, s->pts_text, "pts");
  if (ret >= 0 && s->dts_text) ret = compile(ctx, &s->dts_expr, s->dts_text, "dts");
  if (ret >= 0) ret = compile(ctx, &s->duration_expr, s->duration_text ? s->duration_text : "DURATION", "duration");
  if (ret < 0) return ret;
  // The option defaults to zero, which fails this test and leaves the context's output time base
  // as it is.
  if (s->time_base.numerator > 0 && s->time_base.denominator > 0) ctx->output_time_base = s->time_base;
  // The start values need the unset marker rather than 0: zero is a valid timestamp, and the
  // filter would never replace it.
  setts_flush(ctx);
  return 0;
}

// A double holds integers exactly up to 2^53, so a larger timestamp may reach the expressions
// rounded.
double ts_value(int64_t ts) { return static_cast<double>(ts); }

// With a time base of 1/90000, a ts of 180000 gives 2.0 seconds. An unset ts gives NaN, which
// carries through arithmetic on T and so ends as an unset timestamp.
double time_of(int64_t ts, AVFraction tb) {
  return ts == AV_TS_UNSET || tb.denominator == 0 ? NAN : static_cast<double>(ts) * fraction_to_double(tb);
}

// An expression result as a timestamp: NaN, NOPTS and values out of range
// are unset.
int64_t result_ts(double v) {
  // The limits lie just inside the 64-bit range of about 9.223e18, so llrint cannot overflow.
  if (std::isnan(v) || v <= -9.2e18 || v >= 9.2e18) return AV_TS_UNSET;
  return std::llrint(v);
}

int64_t to_output(const AVBSFContext *ctx, int64_t ts) {
  // The unset marker must skip the scaling, which would turn it into an ordinary number. Otherwise
  // 180000 in 1/90000 becomes 2000 in 1/1000.
  if (ts == AV_TS_UNSET || fraction_compare(ctx->input_time_base, ctx->output_time_base) == 0) return ts;
  return scale_to_base(ts, ctx->input_time_base, ctx->output_time_base);
}

int setts_filter(AVBSFContext *ctx, AVPacket *pkt) {
  auto *s = static_cast<SetTs *>(ctx->priv_data);
  int ret = bsf_take_packet_ref(ctx, pkt);
  if (ret < 0) return ret;

  // If the first packet has no pts, the start stays unset and the next packet is tried; dts is
  // handled separately in the same way.
  if (s->start_pts == AV_TS_UNSET) s->start_pts = pkt->pts;
  if (s->start_dts == AV_TS_UNSET) s->start_dts = pkt->dts;

  double vars[VAR_COUNT];
  // The increment comes after the read, so the first packet sees N as 0.
  vars[VAR_N] = static_cast<double>(s->frame_number++);
  vars[VAR_POS] = static_cast<double>(pkt->pos);
  vars[VAR_PREV_INPTS] = ts_value(s->prev_inpts);
  vars[VAR_PREV_INDTS] = ts_value(s->prev_indts);
  vars[VAR_PREV_INDURATION] = static_cast<double>(s->prev_induration);
  vars[VAR_PREV_OUTPTS] = ts_value(s->prev_outpts);
  vars[VAR_PREV_OUTDTS] = ts_value(s->prev_outdts);
  vars[VAR_PREV_OUTDURATION] = static_cast<double>(s->prev_outduration);
  vars[VAR_PTS] = ts_value(pkt->pts);
  vars[VAR_DTS] = ts_value(pkt->dts);
  vars[VAR_DURATION] = static_cast<double>(pkt->duration);
  vars[VAR_STARTPTS] = ts_value(s->start_pts);
  vars[VAR_STARTDTS] = ts_value(s->start_dts);
  vars[VAR_TB] = fraction_to_double(ctx->input_time_base);
  vars[VAR_TB_OUT] = fraction_to_double(ctx->output_time_base);
  vars[VAR_SR] = ctx->input_params->sample_rate;
  vars[VAR_NOPTS] = ts_value(AV_TS_UNSET);
  // The packet's original values are used here, as are PTS and DTS above; nothing in the packet
  // changes until all three expressions have been evaluated.
  vars[VAR_T] = time_of(pkt->dts != AV_TS_UNSET ? pkt->dts : pkt->pts, ctx->input_time_base);

  // TS is loaded twice so that one "ts" expression can serve both fields. For "TS+10" with pts
  // 3003 and dts 0, the results are 3013 and 10.
  vars[VAR_TS] = ts_value(pkt->pts);
  const int64_t new_pts = result_ts(expression_evaluate(s->pts_expr ? s->pts_expr : s->ts_expr, vars, nullptr));
  vars[VAR_TS] = ts_value(pkt->dts);
  const int64_t new_dts = result_ts(expression_evaluate(s->dts_expr ? s->dts_expr : s->ts_expr, vars, nullptr));
  // TS still holds the dts when the duration is evaluated.
  const int64_t new_duration = result_ts(expression_evaluate(s->duration_expr, vars, nullptr));

  // The input values must be saved before the packet is overwritten below.
  s->prev_inpts = pkt->pts;
  s->prev_indts = pkt->dts;
  s->prev_induration = pkt->duration;
  s->prev_outpts = new_pts;
  s->prev_outdts = new_dts;
  s->prev_outduration = new_duration == AV_TS_UNSET ? 0 : new_duration;

  pkt->pts = to_output(ctx, new_pts);
  pkt->dts = to_output(ctx, new_dts);
  // An unset or negative result is stored as 0, so the unset marker does not end up in the
  // duration field.
  pkt->duration = new_duration == AV_TS_UNSET || new_duration < 0 ? 0 : to_output(ctx, new_duration);
  // A packet that carries its own time base must have it follow the rescaled values; one without
  // is left so.
  if (pkt->time_base.denominator > 0) pkt->time_base = ctx->output_time_base;
  return 0;
}

void setts_close(AVBSFContext *ctx) {
  auto *s = static_cast<SetTs *>(ctx->priv_data);
  expression_release(&s->ts_expr);
  expression_release(&s->pts_expr);
  expression_release(&s->dts_expr);
  expression_release(&s->duration_expr);
}

}  // namespace

// The flush routine is registered here as well as called from init, so a reset between packets
// restores the same starting state.
const AVBSFDef bsf_def_setts = {
    .name = "setts",
    .priv_class = &setts_class,
    .priv_data_size = sizeof(SetTs),
    .init = setts_init,
    .filter = setts_filter,
    .close = setts_close,
    .flush = setts_flush,
};
