// The one-line description of a codec context printed by stream listings.
#include <cinttypes>
#include <climits>
#include <cstring>

#include "codec/codec.h"
#include "util/bprint.h"
#include "util/channel_layout.h"
#include "util/colorspace.h"
#include "util/log.h"
#include "util/pixfmt.h"
#include "util/rational.h"
#include "util/samplefmt.h"

namespace {

// Builds a one-line summary of a codec context in a caller's buffer. codec_context_describe wraps
// the buffer in an AVBPrint and writes the kind, codec name, profile and tag, then hands the same
// printer to the video or audio helper, and finally adds encoder passes and a bit rate. Each part
// brings its own leading separator, so an unset field can be left out without leaving a gap. The
// current log level decides how much detail appears, so the same context can give different text
// at different times.
void print_tag(AVBPrint *bp, uint32_t tag) noexcept {
  for (int i = 0; i < 4; i++) {
    // Takes the lowest byte first, so 0x31637661 prints as "avc1". Bytes outside the plain set
    // appear as decimal numbers, so a tag of 1 prints as "[1][0][0][0]".
    unsigned c = (tag >> (8 * i)) & 0xFF;
    bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                 c == ' ' || c == '-' || c == '_';
    if (plain)
      bprint_chars(bp, static_cast<char>(c), 1);
    else
      bprint_printf(bp, "[%u]", c);
  }
}

// The name look-ups can return null, which must not reach a %s conversion.
const char *or_unknown(const char *name) noexcept { return name ? name : "unknown"; }

const char *field_order_text(AVFieldOrder order) noexcept {
  switch (order) {
    case FIELD_ORDER_TT: return "top first";
    case FIELD_ORDER_BB: return "bottom first";
    case FIELD_ORDER_TB: return "top coded first (swapped)";
    case FIELD_ORDER_BT: return "bottom coded first (swapped)";
    case FIELD_ORDER_PROGRESSIVE: return "progressive";
    // Null tells describe_video to leave the field order out altogether.
    default: return nullptr;
  }
}

void print_reduced_time_base(AVBPrint *bp, AVFraction tb) noexcept {
  int32_t num = 0, den = 0;
  // Limiting both terms to INT_MAX lets them fit the 32-bit results. A time base of 2/50 prints as
  // ", 1/25".
  fraction_reduce(&num, &den, tb.numerator, tb.denominator, INT_MAX);
  bprint_printf(bp, ", %d/%d", num, den);
}

// Returns false when the description ends after the kind-specific part.
bool describe_video(AVBPrint *bp, const AVCodecContext *ctx, const char *sep, int encoding) noexcept {
  bool verbose = log_get_level() >= LOG_VERBOSE;
  const char *fmt_name = ctx->pix_fmt == PIXFMT_NONE ? "none" : or_unknown(pixfmt_name(ctx->pix_fmt));
  bprint_printf(bp, "%s%s", sep, fmt_name);
  bprint_chars(bp, '(', 1);
  // Remembers the length just after the bracket, so that the code below can tell whether any
  // detail was added.
  uint32_t open_at = bp->length;
  bool detailed = false;
  const PixelFormatInfo *desc = pixfmt_info(ctx->pix_fmt);
  // The raw depth is shown only when it is smaller than the format's own: 8 raw bits in a 10-bit
  // format give "8 bpc", while 10 in 10 give nothing.
  if (ctx->bits_per_raw_sample && desc && ctx->bits_per_raw_sample < desc->comp[0].depth)
    bprint_printf(bp, "%d bpc, ", ctx->bits_per_raw_sample);
  if (ctx->color_range != COLOR_RANGE_UNSPECIFIED)
    bprint_printf(bp, "%s, ", or_unknown(color_range_name(ctx->color_range)));
  if (ctx->colorspace != COLOR_SPC_UNSPECIFIED || ctx->color_primaries != COLOR_PRI_UNSPECIFIED ||
      ctx->color_trc != COLOR_TRC_UNSPECIFIED) {
    const char *spc = or_unknown(color_space_name(ctx->colorspace));
    const char *pri = or_unknown(color_primaries_name(ctx->color_primaries));
    const char *trc = or_unknown(color_transfer_name(ctx->color_trc));
    // Three equal names collapse into one, so bt709 throughout prints once; if one differs, all
    // three are written in the order space/primaries/transfer.
    if (strcmp(spc, pri) || strcmp(spc, trc)) {
      detailed = true;
      bprint_printf(bp, "%s/%s/%s, ", spc, pri, trc);
    } else {
      bprint_printf(bp, "%s, ", spc);
    }
  }
  if (const char *fo = field_order_text(ctx->field_order)) bprint_printf(bp, "%s, ", fo);
  if (verbose && ctx->chroma_sample_location != CHROMA_LOC_UNSPECIFIED)
    bprint_printf(bp, "%s, ", or_unknown(chroma_location_name(ctx->chroma_sample_location)));

  if (bp->length == open_at) {
    // Nothing between the brackets: drop the "(".
    bp->length = open_at - 1;
    // After truncation the length can lie beyond the buffer, so the terminator is written only
    // when it fits.
    if (bp->length < bp->capacity) bp->text[bp->length] = '\0';
  } else if (bp->length >= 2 && bp->length < bp->capacity) {
    // Each detail ends in ", ", so the last two characters are dropped and the bracket takes their
    // place: "(tv, " becomes "(tv)".
    bp->length -= 2;
    bprint_chars(bp, ')', 1);
  }

  if (ctx->width) {
    // After a three-part colour description the size follows the caller's separator, which may be
    // a line break, instead of the plain comma.
    bprint_printf(bp, "%s%dx%d", detailed ? sep : ", ", ctx->width, ctx->height);
    if (verbose && ctx->coded_width && ctx->coded_height &&
        (ctx->width != ctx->coded_width || ctx->height != ctx->coded_height))
      bprint_printf(bp, " (%dx%d)", ctx->coded_width, ctx->coded_height);
    if (ctx->sample_aspect_ratio.numerator) {
      int32_t dar_num = 0, dar_den = 0;
      // The display ratio is the frame size scaled by the sample ratio: 720x576 with SAR 16:15
      // gives 11520:8640, printed as DAR 4:3. The products are formed in 64 bits because they can
      // exceed an int.
      fraction_reduce(&dar_num, &dar_den, static_cast<int64_t>(ctx->width) * ctx->sample_aspect_ratio.numerator,
                      static_cast<int64_t>(ctx->height) * ctx->sample_aspect_ratio.denominator, 1024 * 1024);
      bprint_printf(bp, " [SAR %d:%d DAR %d:%d]", ctx->sample_aspect_ratio.numerator,
                    ctx->sample_aspect_ratio.denominator, dar_num, dar_den);
    }
    if (log_get_level() >= LOG_DEBUG) print_reduced_time_base(bp, ctx->time_base);
  }
  if (encoding) {
    bprint_printf(bp, ", q=%d-%d", ctx->qmin, ctx->qmax);
  } else {
    if (ctx->properties & CODEC_CTX_PROP_CLOSED_CAPTIONS) bprint_printf(bp, ", Closed Captions");
    if (ctx->properties & CODEC_CTX_PROP_FILM_GRAIN) bprint_printf(bp, ", Film Grain");
    if (ctx->properties & CODEC_CTX_PROP_LOSSLESS) bprint_printf(bp, ", lossless");
  }
  return true;
}

void describe_audio(AVBPrint *bp, const AVCodecContext *ctx, const char *sep) noexcept {
  bprint_printf(bp, "%s", sep);
  if (ctx->sample_rate) bprint_printf(bp, "%d Hz, ", ctx->sample_rate);
  (void)speaker_layout_describe_bprint(&ctx->ch_layout, bp);
  if (ctx->sample_fmt != SAMPLEFMT_NONE) {
    bprint_printf(bp, ", %s", or_unknown(sample_fmt_name(ctx->sample_fmt)));
    // Compares the storage width with the real precision: a 4-byte sample format carrying 24 raw
    // bits gets " (24 bit)", and one carrying 32 gets no suffix.
    int width = sample_fmt_bytes(ctx->sample_fmt) * 8;
    if (ctx->bits_per_raw_sample > 0 && ctx->bits_per_raw_sample != width)
      bprint_printf(bp, " (%d bit)", ctx->bits_per_raw_sample);
  }
  if (log_get_level() >= LOG_VERBOSE) {
    if (ctx->initial_padding) bprint_printf(bp, ", delay %d", ctx->initial_padding);
    if (ctx->trailing_padding) bprint_printf(bp, ", padding %d", ctx->trailing_padding);
  }
}

}  // namespace

void codec_context_describe(char *buf, int buf_size, const AVCodecContext *ctx, int encoding) noexcept {
  if (!buf || buf_size < 1) return;
  // Leaves a valid empty string even when there is no context to describe.
  buf[0] = '\0';
  if (!ctx) return;
  const char *sep = ctx->dump_separator ? ctx->dump_separator : ", ";

  AVBPrint bp;
  bprint_init_for_buffer(&bp, buf, static_cast<uint32_t>(buf_size));

  const char *kind = media_kind_name(ctx->kind);
  const char *codec_name = codec_name_of(ctx->codec_id);
  bprint_printf(&bp, "%s: %s", kind ? kind : "unknown", codec_name);
  // Capitalises the kind by moving an ASCII lower-case letter up by 32, so "video" becomes
  // "Video". With a capacity of 1 the buffer holds nothing but the terminator, so it is left
  // alone.
  if (bp.length > 0 && bp.capacity > 1 && buf[0] >= 'a' && buf[0] <= 'z') buf[0] = static_cast<char>(buf[0] - 32);

  // The implementation's name is added only when it differs from the name derived from the codec
  // id.
  if (ctx->codec && strcmp(ctx->codec->name, codec_name)) bprint_printf(&bp, " (%s)", ctx->codec->name);
  const char *profile = codec_id_profile_name(ctx->codec_id, ctx->profile);
  // The descriptor's profile list has priority; the codec's own names are asked only when it gives
  // no match.
  if (!profile) profile = codec_profile_name(ctx->codec, ctx->profile);
  if (profile) bprint_printf(&bp, " (%s)", profile);
  if (ctx->kind == MEDIA_KIND_VIDEO && log_get_level() >= LOG_VERBOSE && ctx->refs)
    bprint_printf(&bp, ", %d reference frame%s", ctx->refs, ctx->refs > 1 ? "s" : "");
  if (ctx->codec_tag) {
    bprint_printf(&bp, " (");
    print_tag(&bp, ctx->codec_tag);
    bprint_printf(&bp, " / 0x%04X)", ctx->codec_tag);
  }

  switch (ctx->kind) {
    case MEDIA_KIND_VIDEO:
      describe_video(&bp, ctx, sep, encoding);
      break;
    case MEDIA_KIND_AUDIO:
      describe_audio(&bp, ctx, sep);
      break;
    case MEDIA_KIND_DATA:
      if (log_get_level() >= LOG_DEBUG) print_reduced_time_base(&bp, ctx->time_base);
      break;
    case MEDIA_KIND_SUBTITLE:
      if (ctx->width) bprint_printf(&bp, ", %dx%d", ctx->width, ctx->height);
      break;
    default:
      // Attachments and unknown kinds end here, without pass flags or a bit rate.
      return;
  }
  if (encoding) {
    if (ctx->flags & CODEC_FLAG_PASS1) bprint_printf(&bp, ", pass 1");
    if (ctx->flags & CODEC_FLAG_PASS2) bprint_printf(&bp, ", pass 2");
  }
  int64_t bit_rate = ctx->bit_rate;
  int bits = codec_bits_per_sample(ctx->codec_id);
  // For audio with a known sample size the rate is computed and replaces the stored one: 48000 Hz,
  // 2 channels and 16 bits give 1536000, printed as 1536 kb/s. The cast makes the whole product
  // 64-bit.
  if (ctx->kind == MEDIA_KIND_AUDIO && bits)
    bit_rate = static_cast<int64_t>(ctx->sample_rate) * ctx->ch_layout.count * bits;
  // The maximum rate is a fallback for a rate of zero. Division truncates, so 1999 prints as 1
  // kb/s.
  if (bit_rate)
    bprint_printf(&bp, ", %" PRId64 " kb/s", bit_rate / 1000);
  else if (ctx->rc_max_rate > 0)
    bprint_printf(&bp, ", max. %" PRId64 " kb/s", ctx->rc_max_rate / 1000);
}
