// "pcm_rechunk": regroups interleaved PCM into packets of a fixed number of
// samples ("nb_out_samples"), or of the samples that belong to one video
// frame at "frame_rate" (the count then varies so that packet n ends
// exactly at sample round(n * sample_rate / frame_rate)). With "pad" the last
// short packet is filled with zero samples to full size.
//
// Output timestamps count samples from an anchor, the first input's pts, so
// rounding never accumulates however coarse the time base. An input whose
// pts is more than a tick away from where the samples before it end (a gap
// or a jump) becomes the new anchor.
#include <climits>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "codec/bsf/bsf_internal.h"
#include "util/error.h"
#include "util/log.h"
#include "util/option.h"
#include "util/packet.h"
#include "util/rational.h"

namespace {

struct PcmRechunk {
  const AVClass *av_class;
  int nb_out_samples;
  int pad;
  AVFraction frame_rate;

  int frame_bytes;       // bytes of one sample of every channel
  AVPacket *in;          // input being consumed, or null
  int in_offset;         // bytes of `in` already used
  AVPacket *out;         // output being filled, or null
  int out_filled;        // bytes of `out` written
  int out_samples;       // samples `out` is meant to hold
  int64_t packets_out;   // outputs finished (for the frame-rate cadence)
  int64_t anchor_pts;    // AV_TS_UNSET until an input carries one
  int64_t in_start;      // samples from the anchor to the start of `in`
  int64_t next_start;    // samples from the anchor to the end of `in`
};
static_assert(std::is_standard_layout_v<PcmRechunk>);

constexpr uint32_t FLAGS = OPTF_AUDIO | OPTF_BSF;
const AVOption pcm_rechunk_options[] = {
    {"nb_out_samples", "samples per output packet", offsetof(PcmRechunk, nb_out_samples), OPT_INT, {.i64 = 1024},
     1, INT_MAX, FLAGS, nullptr},
    {"n", "samples per output packet", offsetof(PcmRechunk, nb_out_samples), OPT_INT, {.i64 = 1024}, 1, INT_MAX,
     FLAGS, nullptr},
    {"pad", "pad the last packet with silence", offsetof(PcmRechunk, pad), OPT_BOOLEAN, {.i64 = 1}, 0, 1, FLAGS,
     nullptr},
    {"p", "pad the last packet with silence", offsetof(PcmRechunk, pad), OPT_BOOLEAN, {.i64 = 1}, 0, 1, FLAGS,
     nullptr},
    {"frame_rate", "packets follow this video frame rate", offsetof(PcmRechunk, frame_rate), OPT_RATIONAL,
     {.dbl = 0.0}, 0, INT_MAX, FLAGS, nullptr},
    {"r", "packets follow this video frame rate", offsetof(PcmRechunk, frame_rate), OPT_RATIONAL, {.dbl = 0.0}, 0,
     INT_MAX, FLAGS, nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};

const AVClass pcm_rechunk_class = {
    .name = "pcm_rechunk_bsf",
    .item_name_fn = default_item_name,
    .options = pcm_rechunk_options,
    .category = CAT_BITSTREAM_FILTER,
};

const AVCodecID pcm_rechunk_codecs[] = {
    CODEC_ID_PCM_S16LE, CODEC_ID_PCM_S16BE, CODEC_ID_PCM_S8,    CODEC_ID_PCM_S32LE, CODEC_ID_PCM_S32BE,
    CODEC_ID_PCM_S24LE, CODEC_ID_PCM_S24BE, CODEC_ID_PCM_F32BE, CODEC_ID_PCM_F32LE, CODEC_ID_PCM_F64BE,
    CODEC_ID_PCM_F64LE, CODEC_ID_PCM_S64LE, CODEC_ID_PCM_S64BE, CODEC_ID_PCM_F16LE, CODEC_ID_PCM_F24LE,
    CODEC_ID_NONE,
};

bool follows_frame_rate(const PcmRechunk *s) noexcept {
  return s->frame_rate.numerator > 0 && s->frame_rate.denominator > 0;
}

int channel_count(const AVCodecParams *par) noexcept {
  return par->ch_layout.count > 0 ? par->ch_layout.count : par->channels;
}

int pcm_rechunk_init(AVBSFContext *ctx) {
  auto *s = static_cast<PcmRechunk *>(ctx->priv_data);
  const AVCodecParams *par = ctx->input_params;
  const int bits = codec_exact_bits_per_sample(par->codec_id);
  const int channels = channel_count(par);
  if (bits <= 0 || channels <= 0 || channels > 1024 || par->sample_rate <= 0) {
    log_message(ctx, LOG_ERROR, "Invalid channel count %d or sample rate %d\n", channels, par->sample_rate);
    return AVERR_INVAL;
  }
  if (ctx->input_time_base.numerator <= 0 || ctx->input_time_base.denominator <= 0) {
    log_message(ctx, LOG_ERROR, "Invalid time base %d/%d\n", ctx->input_time_base.numerator,
                ctx->input_time_base.denominator);
    return AVERR_INVAL;
  }
  s->frame_bytes = bits / 8 * channels;
  const int64_t most = INT_MAX / 2 / s->frame_bytes;
  if (follows_frame_rate(s)) {
    // The longest packet of the cadence must fit a packet too.
    if (static_cast<double>(par->sample_rate) * s->frame_rate.denominator / s->frame_rate.numerator + 1 > most) {
      log_message(ctx, LOG_ERROR, "Frame rate %d/%d is too low\n", s->frame_rate.numerator,
                  s->frame_rate.denominator);
      return AVERR_INVAL;
    }
  } else {
    if (s->nb_out_samples > most) {
      log_message(ctx, LOG_ERROR, "Too many samples per packet: %d\n", s->nb_out_samples);
      return AVERR_INVAL;
    }
    ctx->output_params->frame_size = s->nb_out_samples;
  }
  s->anchor_pts = AV_TS_UNSET;
  return 0;
}

// Samples of output packet n.
int samples_of_packet(const PcmRechunk *s, int sample_rate, int64_t n) noexcept {
  if (!follows_frame_rate(s)) return s->nb_out_samples;
  const int64_t per = static_cast<int64_t>(sample_rate) * s->frame_rate.denominator;
  return static_cast<int>(scale_value(n + 1, per, s->frame_rate.numerator) -
                          scale_value(n, per, s->frame_rate.numerator));
}

int64_t samples_to_ts(const AVBSFContext *ctx, int64_t samples) noexcept {
  return scale_to_base(samples, AVFraction{1, ctx->input_params->sample_rate}, ctx->input_time_base);
}

int64_t output_pts(const AVBSFContext *ctx, const PcmRechunk *s) noexcept {
  if (s->anchor_pts == AV_TS_UNSET) return AV_TS_UNSET;
  return s->anchor_pts + samples_to_ts(ctx, s->in_start + s->in_offset / s->frame_bytes);
}

void place_input(const AVBSFContext *ctx, PcmRechunk *s) noexcept {
  const int64_t pts = s->in->pts;
  const int64_t predicted =
      s->anchor_pts == AV_TS_UNSET ? AV_TS_UNSET : s->anchor_pts + samples_to_ts(ctx, s->next_start);
  if (pts != AV_TS_UNSET && (predicted == AV_TS_UNSET || pts - predicted > 1 || predicted - pts > 1)) {
    s->anchor_pts = pts;
    s->next_start = 0;
  }
  s->in_start = s->next_start;
  s->next_start += s->in->size / s->frame_bytes;
}

// Starts the next output in `in` at in_offset.
int start_output(AVBSFContext *ctx, PcmRechunk *s) {
  s->out_samples = samples_of_packet(s, ctx->input_params->sample_rate, s->packets_out);
  s->out = packet_alloc();
  if (!s->out) return AVERR_NOMEM;
  int ret = packet_new(s->out, s->out_samples * s->frame_bytes);
  if (ret >= 0) ret = packet_copy_props(s->out, s->in);
  if (ret < 0) {
    packet_free(&s->out);
    return ret;
  }
  s->out->pts = s->out->dts = output_pts(ctx, s);
  s->out_filled = 0;
  return 0;
}

void finish_output(AVBSFContext *ctx, PcmRechunk *s, AVPacket *pkt) {
  if (s->out_filled < s->out->size) {
    if (s->pad) {
      std::memset(s->out->data + s->out_filled, 0, static_cast<size_t>(s->out->size - s->out_filled));
    } else {
      packet_shrink(s->out, s->out_filled);
    }
  }
  s->out->duration = samples_to_ts(ctx, s->out->size / s->frame_bytes);
  packet_move_ref(pkt, s->out);
  packet_free(&s->out);
  s->packets_out++;
}

int pcm_rechunk_filter(AVBSFContext *ctx, AVPacket *pkt) {
  auto *s = static_cast<PcmRechunk *>(ctx->priv_data);
  for (;;) {
    if (!s->in) {
      AVPacket *in = nullptr;
      int ret = bsf_take_packet(ctx, &in);
      if (ret == AVERR_EOF && s->out) {
        finish_output(ctx, s, pkt);
        return 0;
      }
      if (ret < 0) return ret;
      if (in->size % s->frame_bytes) {
        log_message(ctx, LOG_ERROR, "Packet of %d bytes does not hold whole samples of %d bytes\n", in->size,
                    s->frame_bytes);
        packet_free(&in);
        return AVERR_INVALIDDATA;
      }
      s->in = in;
      s->in_offset = 0;
      place_input(ctx, s);
    }
    const int left = s->in->size - s->in_offset;
    const int wanted = samples_of_packet(s, ctx->input_params->sample_rate, s->packets_out) * s->frame_bytes;
    if (!s->out && s->in_offset == 0 && left == wanted) {
      // Already the right size: hand it on as it is.
      const int64_t pts = output_pts(ctx, s);
      packet_move_ref(pkt, s->in);
      packet_free(&s->in);
      pkt->pts = pkt->dts = pts;
      pkt->duration = samples_to_ts(ctx, pkt->size / s->frame_bytes);
      s->packets_out++;
      return 0;
    }
    if (left > 0) {
      if (!s->out) {
        int ret = start_output(ctx, s);
        if (ret < 0) return ret;
      }
      const int take = left < s->out->size - s->out_filled ? left : s->out->size - s->out_filled;
      std::memcpy(s->out->data + s->out_filled, s->in->data + s->in_offset, static_cast<size_t>(take));
      s->out_filled += take;
      s->in_offset += take;
    }
    if (s->in_offset == s->in->size) packet_free(&s->in);
    if (s->out && s->out_filled == s->out->size) {
      finish_output(ctx, s, pkt);
      return 0;
    }
  }
}

void pcm_rechunk_flush(AVBSFContext *ctx) {
  auto *s = static_cast<PcmRechunk *>(ctx->priv_data);
  packet_free(&s->in);
  packet_free(&s->out);
  s->in_offset = 0;
  s->out_filled = 0;
  s->packets_out = 0;
  s->anchor_pts = AV_TS_UNSET;
  s->in_start = s->next_start = 0;
}

}  // namespace

const AVBSFDef bsf_def_pcm_rechunk = {
    .name = "pcm_rechunk",
    .codec_ids = pcm_rechunk_codecs,
    .priv_class = &pcm_rechunk_class,
    .priv_data_size = sizeof(PcmRechunk),
    .init = pcm_rechunk_init,
    .filter = pcm_rechunk_filter,
    .close = pcm_rechunk_flush,
    .flush = pcm_rechunk_flush,
};
