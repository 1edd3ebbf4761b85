// Raw PCM demuxers and muxers, and the packet helpers shared with the other
// headerless formats.
#include "format/pcm_raw.h"

#include <cstddef>

#include "codec/codec_id.h"
#include "format/demux.h"
#include "format/io/ioctx.h"
#include "format/riff.h"
#include "util/error.h"
#include "util/log.h"

// Reads up to max_size bytes, rounded to whole sample frames, and derives the timestamps from the
// byte position, so they stay right after a seek without a running counter. Stream 0 and
// data_offset must be set up first. Timestamps count blocks, so the stream's time base must be the
// duration of one block.
int pcm_raw_read_packet(AVFormatContext *s, AVPacket *pkt, int32_t max_size) noexcept {
  AVIOContext *io = s->io;
  AVStream *st = s->streams[0];
  // With no block size set, each byte counts as a block, which also avoids dividing by zero below.
  const int32_t block = st->params->block_align > 0 ? st->params->block_align : 1;
  // With 6-byte blocks a limit of 1000 becomes 996. A limit of 4 would round to 0, so it is raised
  // to one full block.
  int32_t size = max_size / block * block;
  if (size < block) size = block;
  const int64_t pos = ioctx_tell(io);
  int ret = packet_new(pkt, size);
  if (ret < 0) return ret;
  const int32_t n = ioctx_read(io, pkt->data, size);
  // The buffer is already allocated here, so it must be released before returning. A read of zero
  // bytes counts as the end of the input.
  if (n <= 0) {
    packet_unref(pkt);
    return n < 0 && n != AVERR_EOF ? n : AVERR_EOF;
  }
  // A partial sample frame cannot be decoded: drop it rather than hand on
  // a packet that shifts every channel.
  const int32_t whole = n / block * block;
  if (whole != n) {
    log_message(s, LOG_WARNING, "Dropping %d bytes of an incomplete sample at the end of the input\n", n - whole);
    if (whole == 0) {
      packet_unref(pkt);
      return AVERR_EOF;
    }
  }
  // The packet was allocated for the full request, so a short read has to be cut to the bytes
  // kept: 1002 bytes read with 4-byte blocks leave 1000.
  packet_shrink(pkt, whole);
  pkt->pos = pos;
  pkt->stream_index = 0;
  pkt->flags |= PACKET_FLAG_KEY;
  // Position 4096 with data starting at 0 and 4-byte blocks gives pts 1024. A position before the
  // data start gets no timestamp or duration here.
  const int64_t start = pos - fmt_state(s)->data_offset;
  if (start >= 0) {
    pkt->pts = pkt->dts = start / block;
    pkt->duration = whole / block;
  }
  return 0;
}

// Adds no header or framing, so it suits formats whose file is simply the packets joined end to
// end.
int raw_write_packet(AVFormatContext *s, AVPacket *pkt) noexcept {
  ioctx_write(s->io, pkt->data, pkt->size);
  return 0;
}

// Meant for a muxer's init step, before anything is written. With require_codec set, the stream
// must also carry the one codec the muxer declares for its kind.
int raw_check_one_stream(AVFormatContext *s, int require_codec) noexcept {
  const AVMuxer *m = s->muxer;
  if (s->stream_count != 1) {
    log_message(s, LOG_ERROR, "%s files have exactly one stream\n", m->name);
    return AVERR_INVAL;
  }
  const AVCodecParams *par = s->streams[0]->params;
  if (require_codec) {
    // Every kind other than video is compared with the audio codec. A muxer that declares no codec
    // for the kind rejects the stream.
    const AVCodecID want = par->kind == MEDIA_KIND_VIDEO ? m->video_codec : m->audio_codec;
    if (want == CODEC_ID_NONE || par->codec_id != want) {
      // The message names the muxer's own codec, audio first if it has one, and not the codec of
      // the rejected stream.
      log_message(s, LOG_ERROR, "%s muxer supports only codec %s for type %s\n", m->name,
                  codec_name_of(m->audio_codec != CODEC_ID_NONE ? m->audio_codec : m->video_codec),
                  media_kind_name(m->audio_codec != CODEC_ID_NONE ? MEDIA_KIND_AUDIO : MEDIA_KIND_VIDEO));
      return AVERR_INVAL;
    }
  }
  return 0;
}

namespace {

// Largest sample frame accepted; far above any real layout, low enough
// that packet sizes cannot overflow.
constexpr int64_t kMaxBlockAlign = 1 << 16;

// Headerless input describes nothing, so the rate and layout come from the options and the sample
// format from the demuxer's raw_codec_id. Everything is checked before the stream is created.
int pcm_raw_read_header(AVFormatContext *s) {
  auto *p = static_cast<PcmRawDemuxState *>(s->priv);
  if (p->sample_rate <= 0) {
    log_message(s, LOG_ERROR, "Invalid sample rate %d\n", p->sample_rate);
    return AVERR_INVAL;
  }
  if (p->ch_layout.count <= 0 || !speaker_layout_is_valid(&p->ch_layout)) {
    log_message(s, LOG_ERROR, "Invalid number of channels %d\n", p->ch_layout.count);
    return AVERR_INVAL;
  }
  const AVCodecID id = s->demuxer->raw_codec_id;
  const int bps = codec_bits_per_sample(id);
  // Bytes per sample frame, worked out in 64 bits so that a huge channel count cannot overflow
  // before the limit is checked: 24 bits * 2 channels / 8 = 6.
  const int64_t block = int64_t{bps} * p->ch_layout.count / 8;
  // A codec without a fixed sample size also ends here, because its bit count is not positive.
  if (bps <= 0 || block <= 0 || block > kMaxBlockAlign) {
    log_message(s, LOG_ERROR, "Invalid number of channels %d\n", p->ch_layout.count);
    return AVERR_INVAL;
  }
  AVStream *st = fmt_new_stream(s);
  if (!st) return AVERR_NOMEM;
  AVCodecParams *par = st->params;
  par->kind = MEDIA_KIND_AUDIO;
  par->codec_id = id;
  par->sample_rate = p->sample_rate;
  int ret = speaker_layout_copy(&par->ch_layout, &p->ch_layout);
  if (ret < 0) return ret;
  par->channels = par->ch_layout.count;
  // Only a layout in bitmask order has a valid u.mask; other orders use the union differently, so
  // the mask is reported as 0.
  par->channel_mask = par->ch_layout.order == AV_CHANNEL_ORDER_BITMASK ? par->ch_layout.u.mask : 0;
  par->bits_per_coded_sample = bps;
  par->block_align = static_cast<int32_t>(block);
  // The product is 64-bit because block is: 4 bytes * 8 * 44100 Hz = 1411200 bits per second.
  par->bit_rate = block * 8 * p->sample_rate;
  // One tick is one sample frame, the unit in which pcm_raw_read_packet counts pts and duration.
  fmt_set_pts_info(st, 64, 1, static_cast<uint32_t>(p->sample_rate));
  // This position becomes timestamp 0; pcm_raw_read_packet subtracts it from each packet's
  // position.
  fmt_state(s)->data_offset = ioctx_tell(s->io);
  return 0;
}

// Asks for a fixed number of sample frames, so the byte size grows with the block size. The header
// step has bounded block_align, which keeps this product small.
int pcm_raw_demux_packet(AVFormatContext *s, AVPacket *pkt) {
  const int32_t block = s->streams[0]->params->block_align;
  return pcm_raw_read_packet(s, pkt, PCM_RAW_PACKET_SAMPLES * block);
}

// A negative index names no particular stream; the header step creates just one, so it becomes 0.
int pcm_raw_seek(AVFormatContext *s, int stream_index, int64_t timestamp, int flags) {
  return pcm_read_seek(s, stream_index < 0 ? 0 : stream_index, timestamp, flags);
}

// raw_write_packet converts nothing, so a stream in another sample format or byte order has to be
// refused here.
int pcm_raw_init(AVFormatContext *s) {
  int ret = raw_check_one_stream(s, 1);
  return ret < 0 ? ret : 0;
}

// Builds one option table; only the default rate differs between uses. The offsets point into
// PcmRawDemuxState, so a demuxer using the table must have that struct as its private data. A rate
// of 0 is within the option's range and is rejected by pcm_raw_read_header. The row with a null
// name ends the table.
#define PCM_OPTIONS(rate)                                                                                         \
  {                                                                                                               \
    {"sample_rate", "", offsetof(PcmRawDemuxState, sample_rate), OPT_INT, {.i64 = rate}, 0, INT32_MAX,            \
     OPTF_DECODING, nullptr},                                                                                     \
        {"ch_layout", "", offsetof(PcmRawDemuxState, ch_layout), OPT_CHANNEL_LAYOUT, {.str = "mono"}, 0, 0,       \
         OPTF_DECODING, nullptr},                                                                                 \
    {                                                                                                             \
      nullptr, nullptr, 0, OPT_FLAGS, {.i64 = 0}, 0, 0, 0, nullptr                                                \
    }                                                                                                             \
  }

// The telephone laws are mostly 8 kHz; everything else defaults to CD rate.
const AVOption kPcmOptions[] = PCM_OPTIONS(44100);
const AVOption kPcmTelephonyOptions[] = PCM_OPTIONS(8000);

// Being constexpr, it lets the class definitions below pick their table at compile time.
constexpr const AVOption *options_for(AVCodecID id) {
  return id == CODEC_ID_PCM_ALAW || id == CODEC_ID_PCM_MULAW ? kPcmTelephonyOptions : kPcmOptions;
}

// Extensions and MIME types of the few layouts that have them.
constexpr const char *ext_for(AVCodecID id) {
  // Formats without a case get a null extension list, so these descriptors offer no file name
  // match for them.
  switch (id) {
    case CODEC_ID_PCM_S16LE: return "sw";
    case CODEC_ID_PCM_U16LE: return "uw";
    case CODEC_ID_PCM_S8: return "sb";
    case CODEC_ID_PCM_U8: return "ub";
    case CODEC_ID_PCM_ALAW: return "al";
    case CODEC_ID_PCM_MULAW: return "ul";
    default: return nullptr;
  }
}

constexpr const char *mime_for(AVCodecID id) {
  // The audio/L16 and audio/L24 types are defined as big-endian, so the little-endian formats must
  // not claim them.
  switch (id) {
    case CODEC_ID_PCM_S16BE: return "audio/L16";
    case CODEC_ID_PCM_S24BE: return "audio/L24";
    case CODEC_ID_PCM_U8: return "audio/L8";
    case CODEC_ID_PCM_ALAW: return "audio/x-alaw-basic";
    case CODEC_ID_PCM_MULAW: return "audio/x-mulaw-basic";
    default: return nullptr;
  }
}

constexpr const char *long_name_for(AVCodecID id) {
  // A format added to the list without a case here still builds, but is shown only as "PCM".
  switch (id) {
    case CODEC_ID_PCM_ALAW: return "PCM A-law";
    case CODEC_ID_PCM_MULAW: return "PCM mu-law";
    case CODEC_ID_PCM_VIDC: return "PCM Archimedes VIDC";
    case CODEC_ID_PCM_F64BE: return "PCM 64-bit floating-point big-endian";
    case CODEC_ID_PCM_F64LE: return "PCM 64-bit floating-point little-endian";
    case CODEC_ID_PCM_F32BE: return "PCM 32-bit floating-point big-endian";
    case CODEC_ID_PCM_F32LE: return "PCM 32-bit floating-point little-endian";
    case CODEC_ID_PCM_S32BE: return "PCM signed 32-bit big-endian";
    case CODEC_ID_PCM_S32LE: return "PCM signed 32-bit little-endian";
    case CODEC_ID_PCM_S24BE: return "PCM signed 24-bit big-endian";
    case CODEC_ID_PCM_S24LE: return "PCM signed 24-bit little-endian";
    case CODEC_ID_PCM_S16BE: return "PCM signed 16-bit big-endian";
    case CODEC_ID_PCM_S16LE: return "PCM signed 16-bit little-endian";
    case CODEC_ID_PCM_S8: return "PCM signed 8-bit";
    case CODEC_ID_PCM_U32BE: return "PCM unsigned 32-bit big-endian";
    case CODEC_ID_PCM_U32LE: return "PCM unsigned 32-bit little-endian";
    case CODEC_ID_PCM_U24BE: return "PCM unsigned 24-bit big-endian";
    case CODEC_ID_PCM_U24LE: return "PCM unsigned 24-bit little-endian";
    case CODEC_ID_PCM_U16BE: return "PCM unsigned 16-bit big-endian";
    case CODEC_ID_PCM_U16LE: return "PCM unsigned 16-bit little-endian";
    case CODEC_ID_PCM_U8: return "PCM unsigned 8-bit";
    default: return "PCM";
  }
}

// Defines one option class per row of the format list. A row (s16le, S16LE) would give
// kPcm_s16le_class, named "s16le demuxer", with the options chosen for CODEC_ID_PCM_S16LE. The
// classes must come before the descriptors, which take their addresses.
#define PCM_RAW_DEFINE(n, idname)                          \
  const AVClass kPcm_##n##_class = {                       \
      .name = #n " demuxer",                               \
      .item_name_fn = default_item_name,                   \
      .options = options_for(CODEC_ID_PCM_##idname),       \
      .category = CAT_DEMUXER,                             \
  };
PCM_RAW_FORMATS(PCM_RAW_DEFINE)
#undef PCM_RAW_DEFINE

}  // namespace

// Defines a demuxer and a muxer from each row of the same list, so both sides share name,
// extension and codec. All demuxers run the same functions and differ at run time only through
// raw_codec_id, which pcm_raw_read_header turns into the sample size. The private size must match
// the struct that the option offsets refer to.
#define PCM_RAW_DESCRIPTORS(n, idname)                           \
  const AVDemuxer pcm_##n##_demuxer = {                          \
      .name = #n,                                                \
      .long_name = long_name_for(CODEC_ID_PCM_##idname),         \
      .flags = FMT_GENERIC_INDEX,                                \
      .extensions = ext_for(CODEC_ID_PCM_##idname),              \
      .priv_class = &kPcm_##n##_class,                           \
      .mime_types = mime_for(CODEC_ID_PCM_##idname),             \
      .raw_codec_id = CODEC_ID_PCM_##idname,                     \
      .priv_size = static_cast<int32_t>(sizeof(PcmRawDemuxState)), \
      .op_read_header = pcm_raw_read_header,                     \
      .op_read_packet = pcm_raw_demux_packet,                    \
      .op_read_seek = pcm_raw_seek,                              \
  };                                                             \
  const AVMuxer pcm_##n##_muxer = {                              \
      .name = #n,                                                \
      .long_name = long_name_for(CODEC_ID_PCM_##idname),         \
      .mime_types = mime_for(CODEC_ID_PCM_##idname),             \
      .extensions = ext_for(CODEC_ID_PCM_##idname),              \
      .audio_codec = CODEC_ID_PCM_##idname,                      \
      .flags = FMT_NO_TIMESTAMPS,                                \
      .op_write_packet = raw_write_packet,                       \
      .op_init = pcm_raw_init,                                   \
  };
PCM_RAW_FORMATS(PCM_RAW_DESCRIPTORS)
#undef PCM_RAW_DESCRIPTORS
