// Writes arbitrary streams and packets through the WAV, Wave64, raw PCM,
// raw-video, YUV4MPEG, hash and null muxers into memory (seekable or
// streamed). Input layout: muxer choice, a flags byte (1: streamed output,
// 2: interleaved writing, 4: bit-exact), stream count (1-3), per stream a
// codec choice, sample rate (24-bit), channel count, sample or pixel format,
// width and height (a byte each), bits per coded sample, block align
// (16-bit) and time base (16-bit numerator and denominator); then the
// muxer options text, a NUL, the metadata text, a NUL, and packets as
// stream byte, flags byte, pts and dts steps (signed 16-bit each) and a
// 16-bit length + payload until the input ends.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "codec/codec_id.h"
#include "format/format.h"
#include "format/io/ioctx.h"
#include "format/mux.h"
#include "fuzz/memory_input.h"
#include "util/channel_layout.h"
#include "util/dict.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/packet.h"

namespace {

const char *const kMuxers[] = {
    "wav",   "w64",   "rawvideo", "yuv4mpegpipe", "crc",   "framecrc", "framehash", "framemd5", "hash",
    "md5",   "streamhash", "null", "alaw",       "mulaw", "vidc",     "f64be",     "f64le",    "f32be",
    "f32le", "s32be", "s32le",   "s24be",        "s24le", "s16be",    "s16le",     "s8",       "u32be",
    "u32le", "u24be", "u24le",   "u16be",        "u16le", "u8",
};

struct Codec {
  AVCodecID id;
  AVMediaKind kind;
};

std::vector<Codec> codecs() {
  std::vector<Codec> v;
  for (int id = CODEC_ID_PCM_S16LE; id <= CODEC_ID_PCM_SGA; id++) v.push_back({static_cast<AVCodecID>(id), MEDIA_KIND_AUDIO});
  v.push_back({CODEC_ID_AAC, MEDIA_KIND_AUDIO});
  v.push_back({CODEC_ID_RAWVIDEO, MEDIA_KIND_VIDEO});
  v.push_back({CODEC_ID_WRAPPED_AVFRAME, MEDIA_KIND_VIDEO});
  v.push_back({CODEC_ID_H264, MEDIA_KIND_VIDEO});
  return v;
}

bool add_stream(AVFormatContext *s, FuzzReader &in) {
  static const std::vector<Codec> list = codecs();
  const Codec &c = list[in.pick(static_cast<uint32_t>(list.size()))];
  AVStream *st = fmt_new_stream(s);
  if (!st) return false;
  AVCodecParams *p = st->params;
  p->kind = c.kind;
  p->codec_id = c.id;
  const uint32_t rate_hi = in.u8();
  p->sample_rate = static_cast<int32_t>(rate_hi << 16 | in.u16());
  const int channels = in.u8();
  if (c.kind == MEDIA_KIND_AUDIO && channels) speaker_layout_default(&p->ch_layout, channels);
  p->format = static_cast<int8_t>(in.u8());
  p->width = in.u8();
  p->height = in.u8();
  p->bits_per_coded_sample = in.u8();
  p->block_align = in.u16();
  const int32_t num = in.u16(), den = in.u16();
  st->time_base = AVFraction{num, den};
  if (c.kind == MEDIA_KIND_VIDEO && den && num) st->avg_frame_rate = AVFraction{den, num};
  return true;
}

void write_packets(AVFormatContext *s, FuzzReader &in, bool interleaved) {
  AVPacket *pkt = packet_alloc();
  int64_t pts = 0, dts = 0;
  // At most 64 packets: the muxers' per-packet work is the point.
  for (int n = 0; pkt && n < 64 && in.size >= 8; n++) {
    const int stream = in.u8() % static_cast<int>(s->stream_count);
    const uint8_t flags = in.u8();
    pts += static_cast<int16_t>(in.u16());
    dts += static_cast<int16_t>(in.u16());
    const uint8_t *payload;
    const size_t size = in.take(in.u16(), &payload);
    if (packet_new(pkt, static_cast<int>(size)) < 0) break;
    if (size) std::memcpy(pkt->data, payload, size);
    pkt->stream_index = stream;
    pkt->flags = flags & PACKET_FLAG_KEY;
    pkt->pts = (flags & 2) ? AV_TS_UNSET : pts;
    pkt->dts = (flags & 4) ? AV_TS_UNSET : dts;
    pkt->duration = flags >> 4;
    const int ret = interleaved ? fmt_interleaved_write_frame(s, pkt) : fmt_write_frame(s, pkt);
    packet_unref(pkt);
    if (ret < 0) break;
  }
  packet_free(&pkt);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool quiet = (log_set_level(LOG_QUIET), true);
  (void)quiet;
  FuzzReader in{data, size};
  const char *name = kMuxers[in.pick(sizeof kMuxers / sizeof kMuxers[0])];
  const uint8_t flags = in.u8();
  const int streams = 1 + in.u8() % 3;

  AVFormatContext *s = nullptr;
  if (fmt_alloc_output_context(&s, nullptr, name, nullptr) < 0) return 0;
  AVIOContext *io = nullptr;
  if (!(s->muxer->flags & FMT_NO_FILE)) {
    const int ret = (flags & 1) ? ioctx_open_packet_membuf(&io, 4096) : ioctx_open_membuf(&io);
    if (ret < 0) {
      fmt_free_context(&s);
      return 0;
    }
    s->io = io;
  }
  if (flags & 4) s->flags |= FMT_FLAG_BITEXACT;
  bool ok = true;
  for (int i = 0; ok && i < streams; i++) ok = add_stream(s, in);
  AVStrDict *options = nullptr;
  const std::string option_text = in.text(), metadata_text = in.text();
  (void)strdict_parse(&options, option_text.c_str(), "=", ":", 0);
  (void)strdict_parse(&s->metadata, metadata_text.c_str(), "=", ":", 0);

  if (ok && fmt_write_header(s, &options) >= 0) {
    write_packets(s, in, flags & 2);
    (void)fmt_write_trailer(s);
  }
  strdict_free(&options);
  mux_release_state(s);
  s->io = nullptr;
  fmt_free_context(&s);
  if (io) {
    uint8_t *out = nullptr;
    (void)ioctx_close_membuf(&io, &out);
    mem_free(out);
  }
  return 0;
}
