// The "flac" decoder: one frame per packet; subframes restored, channels
// decorrelated and the samples left-justified in 16- or 32-bit output,
// interleaved or planar as requested.
#include <cstring>

#include "codec/bitreader.h"
#include "codec/codec.h"
#include "codec/decode.h"
#include "codec/flac/flac.h"
#include "codec/flac/flac_subframe.h"
#include "codec/flac/flac_syntax.h"
#include "util/channel_layout.h"
#include "util/error.h"
#include "util/frame.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/packet.h"

namespace {

// State kept from packet to packet: the stream limits read at init, the output format last set and
// the working buffers. Once have_si is set, si is the reference that frame headers are checked
// against; without it, every frame has to describe itself and the format may change between
// frames.
struct FlacDecoderState {
  FlacStreamInfo si;
  int32_t have_si;
  int32_t bps;  // of the current output format; 0 before the first frame sets it
  // Null until reserve() first needs the channel; owned here and freed by flac_decode_close().
  int32_t *channel[FLAC_MAX_CHANNELS];
};

// The depth alone picks 16- or 32-bit output. Only the planar half of the caller's request is
// honoured, so asking for S32P on a 16-bit stream yields S16P.
AVSampleFmt output_format(const AVCodecContext *ctx, int bps) {
  const bool planar = ctx->request_sample_fmt == SAMPLEFMT_S16P || ctx->request_sample_fmt == SAMPLEFMT_S32P;
  if (bps > 16) return planar ? SAMPLEFMT_S32P : SAMPLEFMT_S32;
  return planar ? SAMPLEFMT_S16P : SAMPLEFMT_S16;
}

void set_format(AVCodecContext *ctx, FlacDecoderState *s, int bps) {
  s->bps = bps;
  ctx->sample_fmt = output_format(ctx, bps);
  ctx->bits_per_raw_sample = bps;
}

// Leaves the layout alone when the count already matches, so a layout set up beforehand with its
// own speaker order survives. Otherwise the old one is released and replaced by the FLAC default
// for that count.
int set_channels(AVCodecContext *ctx, int channels) {
  if (ctx->ch_layout.count == channels) return 0;
  speaker_layout_release(&ctx->ch_layout);
  int ret = speaker_layout_from_mask(&ctx->ch_layout, flac_channel_mask(channels));
  if (ret < 0) return ret;
  ctx->channels = channels;
  return 0;
}

// Works without extradata: have_si then stays unset and the format is taken from the first frame.
// With STREAMINFO, the format, rate and layout are already known to callers before any packet
// arrives.
int flac_decode_init(AVCodecContext *ctx) {
  auto *s = static_cast<FlacDecoderState *>(ctx->priv_data);
  const uint8_t *info = flac_streaminfo_of_extradata(ctx->extradata, ctx->extradata_size);
  if (!info) return 0;  // the first frame header tells
  if (flac_parse_streaminfo(info, FLAC_STREAMINFO_SIZE, &s->si) < 0 || s->si.bps > 32) {
    log_message(ctx, LOG_ERROR, "invalid STREAMINFO\n");
    return AVERR_INVALIDDATA;
  }
  s->have_si = 1;
  set_format(ctx, s, s->si.bps);
  ctx->sample_rate = s->si.sample_rate;
  return set_channels(ctx, s->si.channels);
}

int flac_decode_close(AVCodecContext *ctx) {
  auto *s = static_cast<FlacDecoderState *>(ctx->priv_data);
  for (int32_t *&c : s->channel) {
    // Nulling matters because reserve() takes a non-null pointer as a usable buffer.
    mem_free(c);
    c = nullptr;
  }
  return 0;
}

// Channel buffers of the largest block size, made on first use.
int reserve(FlacDecoderState *s, int channels) {
  for (int c = 0; c < channels; c++) {
    // Buffers outlive the packet, and a stream without STREAMINFO may add channels later, so only
    // the missing ones are made. After a failure, those already made stay in the state for
    // flac_decode_close().
    if (s->channel[c]) continue;
    s->channel[c] = static_cast<int32_t *>(mem_alloc_array(FLAC_MAX_BLOCKSIZE, sizeof(int32_t)));
    if (!s->channel[c]) return AVERR_NOMEM;
  }
  return 0;
}

// Turns the two coded channels back into left and right, in place. Mid lost its lowest bit when
// halved, but left+right and left-right share their parity, so that bit is taken from side. For
// left 5 and right 2, mid is 3 and side 3: mid becomes 6|1 = 7, then (7+3)>>1 = 5 and (7-3)>>1 =
// 2.
void decorrelate(FlacDecoderState *s, int mode, int n) {
  int32_t *a = s->channel[0];
  int32_t *b = s->channel[1];
  // Unsigned sums: damaged input must wrap, not be undefined.
  switch (mode) {
    case FLAC_CHMODE_LEFT_SIDE:
      for (int i = 0; i < n; i++) b[i] = static_cast<int32_t>(static_cast<uint32_t>(a[i]) - static_cast<uint32_t>(b[i]));
      break;
    case FLAC_CHMODE_RIGHT_SIDE:
      for (int i = 0; i < n; i++) a[i] = static_cast<int32_t>(static_cast<uint32_t>(a[i]) + static_cast<uint32_t>(b[i]));
      break;
    case FLAC_CHMODE_MID_SIDE:
      for (int i = 0; i < n; i++) {
        const int64_t side = b[i];
        const int64_t mid = (int64_t{a[i]} * 2) | (side & 1);
        a[i] = static_cast<int32_t>((mid + side) >> 1);
        b[i] = static_cast<int32_t>((mid - side) >> 1);
      }
      break;
    default:
      break;
  }
}

// Shifts each sample up to the top of T: 12-bit audio in 16-bit output has shift 4, so 100 is
// stored as 1600. The shift is done unsigned so that negative samples keep their bit pattern.
template <typename T>
void store(const FlacDecoderState *s, AVFrame *frame, int channels, int n, int shift, bool planar) {
  if (planar) {
    for (int c = 0; c < channels; c++) {
      T *dst = reinterpret_cast<T *>(frame->plane_table[c]);
      for (int i = 0; i < n; i++) dst[i] = static_cast<T>(static_cast<uint32_t>(s->channel[c][i]) << shift);
    }
    return;
  }
  T *dst = reinterpret_cast<T *>(frame->plane_table[0]);
  for (int i = 0; i < n; i++)
    for (int c = 0; c < channels; c++) *dst++ = static_cast<T>(static_cast<uint32_t>(s->channel[c][i]) << shift);
}

// Checks the header against the stream first, then decodes, and requests the output buffer only
// after the checksum step, so a rejected packet costs no frame. Returns the bytes used, which may
// be fewer than the packet holds.
int flac_decode_frame(AVCodecContext *ctx, AVFrame *frame, int *got_frame, AVPacket *pkt) {
  auto *s = static_cast<FlacDecoderState *>(ctx->priv_data);
  *got_frame = 0;
  FlacFrameHeader h;
  if (flac_parse_frame_header(pkt->data, pkt->size, &h) < 0) {
    log_message(ctx, LOG_ERROR, "invalid frame header\n");
    return AVERR_INVALIDDATA;
  }
  if (s->have_si && h.channels != s->si.channels) {
    log_message(ctx, LOG_ERROR, "switching channel layout mid-stream is not supported\n");
    return AVERR_INVALIDDATA;
  }
  // A zero depth in the header means "as in STREAMINFO", so it can only be resolved when one was
  // read. The sample rate below follows the same rule.
  int bps = h.bps ? h.bps : s->have_si ? s->si.bps : 0;
  if (!bps) {
    log_message(ctx, LOG_ERROR, "bit depth unknown: no STREAMINFO and none in the frame\n");
    return AVERR_INVALIDDATA;
  }
  if (s->have_si && bps != s->si.bps) {
    log_message(ctx, LOG_ERROR, "switching bps mid-stream is not supported\n");
    return AVERR_INVALIDDATA;
  }
  const int rate = h.sample_rate ? h.sample_rate : s->have_si ? s->si.sample_rate : 0;
  if (rate <= 0) {
    log_message(ctx, LOG_ERROR, "sample rate unknown\n");
    return AVERR_INVALIDDATA;
  }
  if (s->have_si && h.blocksize > s->si.max_blocksize) {
    log_message(ctx, LOG_ERROR, "blocksize %d > %d\n", h.blocksize, s->si.max_blocksize);
    return AVERR_INVALIDDATA;
  }
  // The context must carry this frame's format, rate and layout before get_frame_buffer() is
  // called on it further down.
  if (bps != s->bps) set_format(ctx, s, bps);
  ctx->sample_rate = rate;
  if (int ret = set_channels(ctx, h.channels); ret < 0) return ret;
  if (int ret = reserve(s, h.channels); ret < 0) return ret;

  BitReader br;
  if (bits_init_bytes(&br, pkt->data, pkt->size) < 0) return AVERR_INVALIDDATA;
  // The header was parsed from the bytes directly, so the bit reader has to be moved past it;
  // header_size is in bytes.
  bits_skip(&br, h.header_size * 8);
  for (int c = 0; c < h.channels; c++) {
    // The side channel carries one bit more.
    const bool side = (c == 1 && (h.ch_mode == FLAC_CHMODE_LEFT_SIDE || h.ch_mode == FLAC_CHMODE_MID_SIDE)) ||
                      (c == 0 && h.ch_mode == FLAC_CHMODE_RIGHT_SIDE);
    if (int ret = flac_read_subframe(&br, s->channel[c], h.blocksize, bps + side, ctx); ret < 0) return ret;
  }
  // Subframes end at any bit, but the checksum starts on a byte boundary. After aligning, the
  // division is exact and the 2 added bytes are the CRC-16.
  bits_align(&br);
  const int frame_bytes = bits_position(&br) / 8 + 2;
  // Has to come before the checksum, which would otherwise read frame_bytes from a shorter packet.
  if (frame_bytes > pkt->size) {
    log_message(ctx, LOG_ERROR, "overread: %d\n", frame_bytes - pkt->size);
    return AVERR_INVALIDDATA;
  }
  // The range includes the stored CRC itself, and a CRC run over data followed by its own value
  // gives 0. A mismatch is always logged but rejects the frame only if the caller asked for strict
  // checking; otherwise the samples are still output.
  if (flac_crc16(0, pkt->data, frame_bytes) != 0) {
    log_message(ctx, LOG_ERROR, "CRC error at PTS %lld\n", static_cast<long long>(pkt->pts));
    if (ctx->err_recognition & (ERR_DETECT_CRCCHECK | ERR_DETECT_EXPLODE)) return AVERR_INVALIDDATA;
  }
  decorrelate(s, h.ch_mode, h.blocksize);

  // Set before the buffer request, since the buffer has to hold this many samples per channel.
  frame->sample_count = h.blocksize;
  if (int ret = get_frame_buffer(ctx, frame, 0); ret < 0) return ret;
  const bool planar = sample_fmt_is_planar(ctx->sample_fmt) != 0;
  if (bps > 16)
    store<int32_t>(s, frame, h.channels, h.blocksize, 32 - bps, planar);
  else
    store<int16_t>(s, frame, h.channels, h.blocksize, 16 - bps, planar);
  *got_frame = 1;
  return frame_bytes;
}

constexpr AVSampleFmt kSampleFmts[] = {SAMPLEFMT_S16, SAMPLEFMT_S16P, SAMPLEFMT_S32, SAMPLEFMT_S32P, SAMPLEFMT_NONE};

}  // namespace

// cb_kind has to agree with the callback filled in under cb, and priv_data_size with the struct
// that the functions above cast priv_data to.
const AVCodec flac_decoder = {
    .name = "flac",
    .long_name = "FLAC (Free Lossless Audio Codec)",
    .kind = MEDIA_KIND_AUDIO,
    .id = CODEC_ID_FLAC,
    .capabilities = CAP_DR1,
    .sample_fmts = kSampleFmts,
    .caps_internal = CODEC_INTCAP_INIT_CLEANUP,
    .cb_kind = CODEC_CB_DECODE,
    .priv_data_size = sizeof(FlacDecoderState),
    .init = flac_decode_init,
    .cb = {.decode = flac_decode_frame},
    .close = flac_decode_close,
};
