/*
 * Recognizes, splits and writes AAC audio in ADTS framing, where a short header before each frame
 * carries its length and the decoder settings. On the reading side, the probe counts headers that
 * chain by their lengths, the header step creates one stream and peeks at the first header without
 * consuming it, and each packet read then returns one frame with its header. On the writing side,
 * a configuration from extradata or packet side data is kept in the muxer's private state and
 * turned into a header for each bare frame.
 */
#include "format/adts.h"

#include <cstring>

#include "codec/cfg/adts.h"
#include "codec/cfg/mpeg4audio.h"
#include "codec/codec_id.h"
#include "format/demux.h"
#include "format/es_raw.h"
#include "format/io/ioctx.h"
#include "format/pcm_raw.h"
#include "format/io/url.h"
#include "util/error.h"
#include "util/log.h"
#include "util/channel_layout.h"
#include "util/packet.h"

namespace {

// Consecutive frames whose headers chain from pos, within the probe bytes.
int chain_length(const uint8_t *b, int size, int pos) {
  int frames = 0;
  AdtsHeader h;
  // The frame just counted may end beyond the buffer, so pos is tested first and size - pos stays
  // positive. Progress comes only from frame_length.
  while (pos < size && adts_parse_header(b + pos, size - pos, &h) == 0) {
    frames++;
    pos += h.frame_length;
  }
  return frames;
}

// Raw AAC has no file header: a score needs a chain of frames, best one
// that starts the data. A lone header is too likely in random bytes.
int aac_probe(const ProbeData *pd) {
  const uint8_t *b = pd->buf;
  const int size = pd->buf_size;
  int first = 0, longest = 0;
  // The sync word is 12 bits long, so the last byte alone cannot start a header.
  for (int pos = 0; pos < size - 1; pos++) {
    if (!adts_has_sync(b + pos, size - pos)) continue;
    const int n = chain_length(b, size, pos);
    if (pos == 0) first = n;
    if (n > longest) longest = n;
    // More than 500 frames already settles the score, and first was recorded at position 0, so the
    // rest of the buffer is not scanned.
    if (longest > 500) break;
  }
  if (first >= 3) return PROBE_SCORE_EXTENSION + 1;
  if (longest > 500) return PROBE_SCORE_EXTENSION;
  if (longest >= 3) return PROBE_SCORE_EXTENSION / 2;
  return longest >= 2 ? 1 : 0;
}

int aac_read_header(AVFormatContext *s) {
  AVIOContext *io = s->io;
  AVStream *st = fmt_new_stream(s);
  if (!st) return AVERR_NOMEM;
  AVCodecParams *par = st->params;
  par->kind = MEDIA_KIND_AUDIO;
  par->codec_id = CODEC_ID_AAC;
  // The first header gives the rate and channels before any packet is read.
  uint8_t hdr[ADTS_HEADER_SIZE];
  const int64_t start = ioctx_tell(io);
  // Seekback is secured before reading so that the rewind below also works on input that cannot
  // seek. A short or unreadable header is no error here; the rate and channels just stay unset.
  if (ioctx_ensure_seekback(io, ADTS_HEADER_SIZE) >= 0 && ioctx_read(io, hdr, ADTS_HEADER_SIZE) == ADTS_HEADER_SIZE) {
    AdtsHeader h;
    if (adts_parse_header(hdr, ADTS_HEADER_SIZE, &h) == 0) {
      par->sample_rate = h.sample_rate;
      // Profiles are numbered one below MPEG-4 object types, so AAC LC, type 2, becomes profile 1.
      par->profile = h.object_type - 1;
      // Zero means the layout is described inside the stream, so the channels are left for later
      // analysis.
      if (h.chan_config) {
        const int channels = mpeg4audio_channels[h.chan_config];
        speaker_layout_default(&par->ch_layout, channels);
        par->channels = channels;
      }
    }
  }
  // The peeked header belongs to the first packet and must be read again.
  if (ioctx_seek(io, start, SEEK_SET) < 0) return AVERR_IO;
  // With a known rate one tick is one sample, such as 1/48000 s; otherwise a fixed fine tick is
  // used.
  fmt_set_pts_info(st, 64, 1, par->sample_rate > 0 ? static_cast<uint32_t>(par->sample_rate) : 28224000);
  fmt_stream_state(st)->parse_mode = PARSE_FULL_RAW;
  fmt_state(s)->data_offset = start;
  return 0;
}

// Each packet is one whole ADTS frame, header included; damage between
// frames is skipped up to the next header that parses.
int aac_read_packet(AVFormatContext *s, AVPacket *pkt) {
  AVIOContext *io = s->io;
  uint8_t hdr[ADTS_HEADER_SIZE];
  int32_t have = ioctx_read(io, hdr, ADTS_HEADER_SIZE);
  // A zero read counts as end of file, while real I/O errors are passed on.
  if (have <= 0) return have < 0 && have != AVERR_EOF ? have : AVERR_EOF;
  AdtsHeader h;
  int64_t skipped = 0;
  while (have < ADTS_HEADER_SIZE || adts_parse_header(hdr, ADTS_HEADER_SIZE, &h) < 0) {
    // This test must come first: a partial header at the end of the input is not enough to
    // resynchronize.
    if (have < ADTS_HEADER_SIZE) return AVERR_EOF;
    if (urlctx_check_interrupt(&s->interrupt)) return AVERR_EXIT;
    // Slides the header window by one byte, so a header starting at any offset is found.
    std::memmove(hdr, hdr + 1, ADTS_HEADER_SIZE - 1);
    const int byte = ioctx_get_byte(io);
    // Zero is also a valid data byte, so only together with the end flag does it mean the input is
    // over.
    if (byte == 0 && ioctx_at_eof(io)) return AVERR_EOF;
    hdr[ADTS_HEADER_SIZE - 1] = static_cast<uint8_t>(byte);
    skipped++;
  }
  if (skipped) log_message(s, LOG_WARNING, "Skipped %lld bytes to the next ADTS header\n", static_cast<long long>(skipped));
  const int64_t pos = ioctx_tell(io) - ADTS_HEADER_SIZE;
  int ret = packet_new(pkt, ADTS_HEADER_SIZE);
  if (ret < 0) return ret;
  std::memcpy(pkt->data, hdr, ADTS_HEADER_SIZE);
  ret = es_append_from_io(io, pkt, h.frame_length - ADTS_HEADER_SIZE);
  if (ret < 0) {
    log_message(s, LOG_ERROR, "Truncated ADTS frame of %d bytes\n", h.frame_length);
    return AVERR_INVALIDDATA;
  }
  pkt->stream_index = 0;
  pkt->pos = pos;
  pkt->flags |= PACKET_FLAG_KEY;
  return 0;
}

// ---- Muxer -------------------------------------------------------------------

struct AdtsMuxState {
  // While this is zero cfg holds nothing usable, and only packets that are already framed can be
  // written.
  int32_t have_config;
  Mpeg4AudioConfig cfg;
};

// Parses into a local copy and stores it only after every check, so a rejected configuration
// leaves the earlier one in force.
int set_config(AVFormatContext *s, const uint8_t *data, int size) {
  auto *m = static_cast<AdtsMuxState *>(s->priv);
  Mpeg4AudioConfig cfg;
  if (mpeg4audio_read_config(data, size, &cfg) < 0) {
    log_message(s, LOG_ERROR, "Error parsing AudioSpecificConfig extradata!\n");
    return AVERR_INVALIDDATA;
  }
  // The header has two bits for object type minus one, hence 1 to 4, and the table of standard
  // sampling rates ends at index 12.
  if (cfg.object_type < 1 || cfg.object_type > 4 || cfg.sampling_index > 12) {
    log_message(s, LOG_ERROR, "MPEG-4 AOT %d is not allowed in ADTS\n", cfg.object_type);
    return AVERR_INVALIDDATA;
  }
  if (!cfg.chan_config) {
    log_message(s, LOG_ERROR, "ADTS output of a channel layout given by a program config element is not supported\n");
    return AVERR_PATCHWELCOME;
  }
  m->cfg = cfg;
  m->have_config = 1;
  return 0;
}

// Missing extradata is accepted here, because packets may be framed already or bring their
// configuration as side data.
int adts_init(AVFormatContext *s) {
  if (int ret = raw_check_one_stream(s, 1); ret < 0) return ret;
  const AVCodecParams *par = s->streams[0]->params;
  if (par->extradata_size > 0) return set_config(s, par->extradata, par->extradata_size);
  return 0;
}

bool is_whole_adts_frame(const AVPacket *pkt) {
  AdtsHeader h;
  // The length must match the whole packet, so bare data that merely begins like a header is not
  // taken for a frame.
  return adts_parse_header(pkt->data, pkt->size, &h) == 0 && h.frame_length == pkt->size;
}

int adts_write_packet(AVFormatContext *s, AVPacket *pkt) {
  auto *m = static_cast<AdtsMuxState *>(s->priv);
  if (!pkt->size) return 0;
  size_t side_size = 0;
  if (const uint8_t *side = packet_get_side_data(pkt, PACKET_DATA_NEW_EXTRADATA, &side_size); side && side_size) {
    // Applied before the frame is written, so this packet's own header already uses the new
    // settings.
    if (int ret = set_config(s, side, static_cast<int>(side_size)); ret < 0) return ret;
  }
  // Frames that arrive framed already (from an ADTS source) go out as they are.
  if (is_whole_adts_frame(pkt)) {
    ioctx_write(s->io, pkt->data, pkt->size);
    return 0;
  }
  if (!m->have_config) {
    log_message(s, LOG_ERROR, "AAC bitstream not in ADTS format and extradata missing\n");
    return AVERR_INVALIDDATA;
  }
  uint8_t hdr[ADTS_HEADER_SIZE];
  // The length field counts the header too, so the payload limit is ADTS_MAX_FRAME_SIZE less the
  // header.
  if (adts_write_header(hdr, m->cfg.object_type, m->cfg.sampling_index, m->cfg.chan_config, pkt->size) < 0) {
    log_message(s, LOG_ERROR, "ADTS frame size too large: %d (max %d)\n", pkt->size + ADTS_HEADER_SIZE,
                ADTS_MAX_FRAME_SIZE);
    return AVERR_INVALIDDATA;
  }
  ioctx_write(s->io, hdr, ADTS_HEADER_SIZE);
  ioctx_write(s->io, pkt->data, pkt->size);
  return 0;
}

}  // namespace

const AVDemuxer aac_demuxer = {
    .name = "aac",
    .long_name = "raw ADTS AAC (Advanced Audio Coding)",
    .flags = FMT_GENERIC_INDEX,
    .extensions = "aac",
    .mime_types = "audio/aac,audio/aacp,audio/x-aac",
    .op_probe = aac_probe,
    .op_read_header = aac_read_header,
    .op_read_packet = aac_read_packet,
};

const AVMuxer adts_muxer = {
    .name = "adts",
    .long_name = "ADTS AAC (Advanced Audio Coding)",
    .mime_types = "audio/aac",
    .extensions = "aac,adts",
    .audio_codec = CODEC_ID_AAC,
    .flags = FMT_NO_TIMESTAMPS,
    .priv_size = sizeof(AdtsMuxState),
    .op_write_packet = adts_write_packet,
    .op_init = adts_init,
};
