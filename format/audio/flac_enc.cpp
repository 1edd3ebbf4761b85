// "flac" muxer: "fLaC", STREAMINFO from the extradata, a Vorbis comment
// block of the metadata and padding, then the frames as they come. The
// encoder's final STREAMINFO (totals and MD5, as new extradata on its last
// packet) is written over the first at the end when the output can seek.
#include <cstring>
#include <string>
#include <vector>

#include "codec/flac/flac_syntax.h"
#include "format/audio/flac.h"
#include "format/io/ioctx.h"
#include "format/mux.h"
#include "util/dict.h"
#include "util/error.h"
#include "util/log.h"
#include "util/packet.h"
#include "util/strutil.h"

namespace {

constexpr int kPadding = 8192;
constexpr int64_t kStreamInfoPos = 8;  // after "fLaC" and the block header

struct FlacMuxState {
  uint8_t streaminfo[FLAC_STREAMINFO_SIZE];
  int32_t updated;
};

void put_block_header(AVIOContext *io, int type, bool last, uint32_t size) {
  ioctx_put_byte(io, (last ? 0x80 : 0) | type);
  ioctx_put_be24(io, size);
}

int flac_init(AVFormatContext *s) {
  if (s->stream_count != 1 || s->streams[0]->params->codec_id != CODEC_ID_FLAC) {
    log_message(s, LOG_ERROR, "Only one FLAC audio stream is supported.\n");
    return AVERR_INVAL;
  }
  return 0;
}

int flac_write_header(AVFormatContext *s) {
  auto *m = static_cast<FlacMuxState *>(s->priv);
  const AVCodecParams *par = s->streams[0]->params;
  const uint8_t *info = flac_streaminfo_of_extradata(par->extradata, par->extradata_size);
  if (!info) {
    log_message(s, LOG_ERROR, "Invalid or missing FLAC STREAMINFO extradata\n");
    return AVERR_INVALIDDATA;
  }
  std::memcpy(m->streaminfo, info, FLAC_STREAMINFO_SIZE);
  AVIOContext *io = s->io;
  ioctx_write(io, reinterpret_cast<const uint8_t *>("fLaC"), 4);
  put_block_header(io, FLAC_METADATA_STREAMINFO, false, FLAC_STREAMINFO_SIZE);
  ioctx_write(io, m->streaminfo, FLAC_STREAMINFO_SIZE);

  std::vector<uint8_t> c;
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; i++) c.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  const std::string vendor = "vidrax";
  put32(static_cast<uint32_t>(vendor.size()));
  c.insert(c.end(), vendor.begin(), vendor.end());
  std::vector<std::string> fields;
  for (const AVStrDictEntry *e = strdict_next(s->metadata, nullptr); e; e = strdict_next(s->metadata, e))
    if (ascii_casecmp(e->key, "encoder") || !(s->flags & FMT_FLAG_BITEXACT)) fields.push_back(std::string(e->key) + "=" + e->value);
  put32(static_cast<uint32_t>(fields.size()));
  for (const std::string &f : fields) {
    put32(static_cast<uint32_t>(f.size()));
    c.insert(c.end(), f.begin(), f.end());
  }
  if (c.size() >= (1u << 24)) {
    log_message(s, LOG_ERROR, "Metadata too large for a FLAC comment block\n");
    return AVERR_INVAL;
  }
  put_block_header(io, FLAC_METADATA_VORBIS_COMMENT, false, static_cast<uint32_t>(c.size()));
  ioctx_write(io, c.data(), static_cast<int32_t>(c.size()));
  put_block_header(io, FLAC_METADATA_PADDING, true, kPadding);
  ioctx_fill(io, 0, kPadding);
  return 0;
}

int flac_write_packet(AVFormatContext *s, AVPacket *pkt) {
  auto *m = static_cast<FlacMuxState *>(s->priv);
  size_t size = 0;
  if (const uint8_t *sd = packet_get_side_data(pkt, PACKET_DATA_NEW_EXTRADATA, &size); sd) {
    if (const uint8_t *info = flac_streaminfo_of_extradata(sd, static_cast<int>(size))) {
      std::memcpy(m->streaminfo, info, FLAC_STREAMINFO_SIZE);
      m->updated = 1;
    }
  }
  if (pkt->size > 0) ioctx_write(s->io, pkt->data, pkt->size);
  return 0;
}

int flac_write_trailer(AVFormatContext *s) {
  auto *m = static_cast<FlacMuxState *>(s->priv);
  AVIOContext *io = s->io;
  if (!m->updated) return 0;
  if (!(io->seekable_bits & SEEKABLE_BYTES)) {
    log_message(s, LOG_WARNING, "unable to rewrite FLAC header.\n");
    return 0;
  }
  const int64_t end = ioctx_tell(io);
  if (ioctx_seek(io, kStreamInfoPos, SEEK_SET) < 0) return 0;
  ioctx_write(io, m->streaminfo, FLAC_STREAMINFO_SIZE);
  (void)ioctx_seek(io, end, SEEK_SET);
  return 0;
}

}  // namespace

const AVMuxer flac_muxer = {
    .name = "flac",
    .long_name = "raw FLAC",
    .mime_types = "audio/x-flac",
    .extensions = "flac",
    .audio_codec = CODEC_ID_FLAC,
    .flags = FMT_NO_TIMESTAMPS,
    .priv_size = sizeof(FlacMuxState),
    .op_write_header = flac_write_header,
    .op_write_packet = flac_write_packet,
    .op_write_trailer = flac_write_trailer,
    .op_init = flac_init,
};
