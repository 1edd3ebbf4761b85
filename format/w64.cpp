// Sony Wave64: WAVE structures in chunks with 16-byte GUID ids and 64-bit
// sizes that include the 24-byte chunk header, aligned to 8 bytes.
#include <algorithm>
#include <cstring>

#include "codec/codec_id.h"
#include "format/chunk_walk.h"
#include "format/demux.h"
#include "format/io/ioctx.h"
#include "format/riff.h"
#include "format/wav.h"
#include "util/log.h"
#include "util/rational.h"

namespace {

// Chunk ids are matched and written as whole 16-byte arrays in file order, so no byte swapping
// applies to them.
const uint8_t kGuidRiff[16] = {0x72, 0x69, 0x66, 0x66, 0x2E, 0x91, 0xCF, 0x11,
                               0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00};
const uint8_t kGuidWave[16] = {0x77, 0x61, 0x76, 0x65, 0xF3, 0xAC, 0xD3, 0x11,
                               0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A};
const uint8_t kGuidFmt[16] = {0x66, 0x6D, 0x74, 0x20, 0xF3, 0xAC, 0xD3, 0x11,
                              0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A};
const uint8_t kGuidFact[16] = {0x66, 0x61, 0x63, 0x74, 0xF3, 0xAC, 0xD3, 0x11,
                               0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A};
const uint8_t kGuidData[16] = {0x64, 0x61, 0x74, 0x61, 0xF3, 0xAC, 0xD3, 0x11,
                               0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A};

// Rounds up to a multiple of 8: 82 + 7 = 89, and clearing the low three bits gives 88; 88 itself
// stays 88.
int64_t align8(int64_t v) { return (v + 7) & ~int64_t{7}; }

// Larger data sizes are taken as unknown.
constexpr uint64_t kMaxDataSize = uint64_t{1} << 60;

// The offset points into WavDemuxState, so the demuxer's private state must be that struct, as
// priv_size sets it below.
const AVOption kW64DemuxOptions[] = {
    {"max_size", "max size of single packet", offsetof(WavDemuxState, max_size), OPT_INT, {.i64 = 4096}, 1024,
     4194304, OPTF_DECODING, nullptr},
    {nullptr, nullptr, 0, OPT_FLAGS, {.i64 = 0}, 0, 0, 0, nullptr},
};

const AVClass kW64DemuxClass = {
    .name = "W64 demuxer",
    .item_name_fn = default_item_name,
    .options = kW64DemuxOptions,
    .category = CAT_DEMUXER,
};

// The 40 bytes are the first GUID (16), the 64-bit size (8) and the second GUID (16). The length
// test must come first to keep both compares inside the buffer.
int w64_probe(const ProbeData *pd) {
  if (pd->buf_size >= 40 && std::memcmp(pd->buf, kGuidRiff, 16) == 0 && std::memcmp(pd->buf + 24, kGuidWave, 16) == 0)
    return PROBE_SCORE_MAX;
  return 0;
}

// Walks the chunks to collect the codec parameters, an optional sample count and the data range,
// then goes back to the first sample, because w64_read_packet reads from the current position.
int w64_read_header(AVFormatContext *s) {
  auto *w = static_cast<WavDemuxState *>(s->priv);
  AVIOContext *io = s->io;
  uint8_t guid[16];
  if (ioctx_read(io, guid, 16) != 16 || std::memcmp(guid, kGuidRiff, 16) != 0) return AVERR_INVALIDDATA;
  (void)ioctx_get_le64(io);
  if (ioctx_read(io, guid, 16) != 16 || std::memcmp(guid, kGuidWave, 16) != 0) {
    log_message(s, LOG_ERROR, "could not find wave guid\n");
    return AVERR_INVALIDDATA;
  }
  AVStream *st = fmt_new_stream(s);
  if (!st) return AVERR_NOMEM;
  bool got_fmt = false;
  int64_t data_ofs = -1, samples = 0;
  // With seeking, the walk goes on past the data chunk and can still find a later format or count
  // chunk. Without it, the walk must stop at the data.
  const bool can_seek = io->seekable_bits & SEEKABLE_BYTES;
  ChunkWalk walk = chunk_walk_begin(s);
  int step;
  while ((step = chunk_walk_next(&walk, 24)) == 0) {
    if (ioctx_read(io, guid, 16) != 16) break;
    const uint64_t total = ioctx_get_le64(io);
    // The stored size counts its own 24-byte header, so a smaller value would wrap around in the
    // subtraction below. Exactly 24 means an empty chunk.
    if (ioctx_at_eof(io) || total < 24) break;
    const uint64_t size = total - 24;
    // The header is 24 bytes, a multiple of 8, so rounding up the payload size alone keeps the
    // alignment: 10 payload bytes put the next chunk at start + 16.
    const int64_t start = ioctx_tell(io);
    // Saturated: a size near 2^64 is no position.
    const int64_t next = chunk_walk_add(start, size > UINT64_MAX - 7 ? size : (size + 7) & ~uint64_t{7});
    if (std::memcmp(guid, kGuidFmt, 16) == 0) {
      if (!got_fmt) {
        int ret = riff_get_wav_header(s, io, st->params, static_cast<int64_t>(std::min<uint64_t>(size, INT64_MAX)), 0);
        if (ret < 0) return ret;
        got_fmt = true;
        // With a time base of 1 / sample rate, a timestamp is a sample number, which lets the
        // sample count serve directly as the duration.
        fmt_set_pts_info(st, 64, 1, static_cast<uint32_t>(st->params->sample_rate));
      }
    } else if (std::memcmp(guid, kGuidFact, 16) == 0) {
      samples = static_cast<int64_t>(ioctx_get_le64(io));
    } else if (std::memcmp(guid, kGuidData, 16) == 0) {
      if (!can_seek && !got_fmt) {
        log_message(s, LOG_ERROR, "found no 'fmt ' tag before the 'data' tag\n");
        return AVERR_INVALIDDATA;
      }
      data_ofs = start;
      if (size > kMaxDataSize) {
        // No position can be worked out from such a size: read to the end.
        log_message(s, LOG_WARNING, "Data size %llu is too large\n", static_cast<unsigned long long>(size));
        // INT64_MAX marks an unknown end. It also switches off the duration estimate further down,
        // which needs a real end.
        w->data_end = INT64_MAX;
        break;
      }
      w->data_end = start + static_cast<int64_t>(size);
      if (!can_seek) break;
    } else {
      log_message(s, LOG_DEBUG,
                  "unknown guid: %02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x\n", guid[0],
                  guid[1], guid[2], guid[3], guid[4], guid[5], guid[6], guid[7], guid[8], guid[9], guid[10], guid[11],
                  guid[12], guid[13], guid[14], guid[15]);
    }
    // The target was fixed before the payload was parsed, so it does not matter how many bytes a
    // branch consumed.
    if (next == INT64_MAX || ioctx_seek(io, next, SEEK_SET) < 0) break;
  }
  // Of the ways the walk can end, just an interruption is passed on as such. For the others, the
  // checks below decide whether enough was found.
  if (step == AVERR_EXIT) return step;
  if (!got_fmt) {
    log_message(s, LOG_ERROR, "could not find fmt guid\n");
    return AVERR_INVALIDDATA;
  }
  if (data_ofs < 0) {
    log_message(s, LOG_ERROR, "could not find data guid\n");
    return AVERR_INVALIDDATA;
  }
  const AVCodecParams *par = st->params;
  const int bps = codec_bits_per_sample(par->codec_id);
  const int64_t file_size = ioctx_size(io);
  // Estimates the count from the data size if no chunk gave one: 176400 bytes of 16-bit stereo are
  // 176400 * 8 / (16 * 2) = 44100 samples. A data end beyond a known file size is not used for
  // this.
  if (!samples && bps > 0 && par->ch_layout.count > 0 && w->data_end != INT64_MAX &&
      (file_size <= 0 || w->data_end <= file_size))
    samples = static_cast<int64_t>(static_cast<uint64_t>(w->data_end - data_ofs) * 8 /
                                   static_cast<uint64_t>(int64_t{bps} * par->ch_layout.count));
  if (samples > 0) st->duration = samples;
  if (ioctx_seek(io, data_ofs, SEEK_SET) < 0) return AVERR_INVALIDDATA;
  fmt_state(s)->data_offset = data_ofs;
  return 0;
}

// Passes 0 for ignore_length, so data_end decides where the stream ends.
int w64_read_packet(AVFormatContext *s, AVPacket *pkt) {
  auto *w = static_cast<WavDemuxState *>(s->priv);
  return wav_read_data_packet(s, pkt, w->data_end, w->max_size, 0);
}

// A negative index means that the caller named no stream; the header reader creates one stream, so
// that becomes 0.
int w64_read_seek(AVFormatContext *s, int stream_index, int64_t timestamp, int flags) {
  return pcm_read_seek(s, stream_index < 0 ? 0 : stream_index, timestamp, flags);
}

// ---- Muxer ----

struct W64MuxState {
  int64_t data_start;  // chunk start (its GUID)
  // Position of the 64-bit sample count. The header sets it only if it writes that chunk, so it
  // must start at zero for the trailer's test to work.
  int64_t fact_pos;
  int64_t minpts;
  int64_t maxpts;
  // Duration of the latest packet with a timestamp. A timestamp marks a packet's start, so the
  // trailer adds this to reach the end of the audio.
  int64_t last_duration;
};

// Opens a chunk with a placeholder size and returns the position of its GUID, which end_guid needs
// to patch the size. The data chunk keeps the placeholder when the output cannot seek.
int64_t start_guid(AVIOContext *io, const uint8_t *guid) {
  const int64_t pos = ioctx_tell(io);
  ioctx_write(io, guid, 16);
  ioctx_put_le64(io, static_cast<uint64_t>(INT64_MAX));
  return pos;
}

// Patches the size (header included, padding not) and pads to 8 bytes.
// The last chunk gets no padding: readers align sizes up themselves and
// would take the pad bytes for samples.
void end_guid(AVIOContext *io, int64_t start, bool pad) {
  // A chunk begun at 40 with 18 payload bytes ends at 82: the patched size is 42, and 6 pad bytes
  // lead to 88.
  const int64_t pos = ioctx_tell(io);
  (void)ioctx_seek(io, start + 16, SEEK_SET);
  ioctx_put_le64(io, static_cast<uint64_t>(pos - start));
  (void)ioctx_seek(io, pos, SEEK_SET);
  if (pad) ioctx_fill(io, 0, static_cast<int32_t>(align8(pos) - pos));
}

int w64_write_header(AVFormatContext *s) {
  auto *w = static_cast<W64MuxState *>(s->priv);
  AVIOContext *io = s->io;
  if (s->stream_count != 1) {
    log_message(s, LOG_ERROR, "WAVE files have exactly one stream\n");
    return AVERR_INVAL;
  }
  AVStream *st = s->streams[0];
  ioctx_write(io, kGuidRiff, 16);
  ioctx_put_le64(io, UINT64_MAX);
  ioctx_write(io, kGuidWave, 16);
  const int64_t fmt = start_guid(io, kGuidFmt);
  if (riff_put_wav_header(s, io, st->params, RIFF_PLAIN_FLOAT) < 0) {
    log_message(s, LOG_ERROR, "Codec %s not supported\n", codec_name_of(st->params->codec_id));
    return AVERR_INVAL;
  }
  end_guid(io, fmt, true);
  // The count is known only at the end, so this chunk is written just where the trailer can come
  // back to fill it in.
  if (st->params->codec_tag != 0x0001 && (io->seekable_bits & SEEKABLE_BYTES)) {
    const int64_t fact = start_guid(io, kGuidFact);
    w->fact_pos = ioctx_tell(io);
    ioctx_put_le64(io, 0);
    end_guid(io, fact, true);
  }
  fmt_set_pts_info(st, 64, 1, static_cast<uint32_t>(st->params->sample_rate));
  // These starting values make the first timestamp set both ends. A maximum still below the
  // minimum tells the trailer that no timestamp came.
  w->minpts = INT64_MAX;
  w->maxpts = INT64_MIN;
  // The data chunk stays open and packets are appended straight to it, so nothing else may be
  // written after this in the header.
  w->data_start = start_guid(io, kGuidData);
  return 0;
}

int w64_write_packet(AVFormatContext *s, AVPacket *pkt) {
  auto *w = static_cast<W64MuxState *>(s->priv);
  ioctx_write(s->io, pkt->data, pkt->size);
  if (pkt->pts != AV_TS_UNSET) {
    if (pkt->pts < w->minpts) w->minpts = pkt->pts;
    if (pkt->pts > w->maxpts) w->maxpts = pkt->pts;
    w->last_duration = pkt->duration;
  }
  return 0;
}

int w64_write_trailer(AVFormatContext *s) {
  auto *w = static_cast<W64MuxState *>(s->priv);
  AVIOContext *io = s->io;
  if (!(io->seekable_bits & SEEKABLE_BYTES)) return 0;
  end_guid(io, w->data_start, false);
  const int64_t file_size = ioctx_tell(io);
  (void)ioctx_seek(io, 16, SEEK_SET);
  ioctx_put_le64(io, static_cast<uint64_t>(file_size));
  if (w->fact_pos && w->maxpts >= w->minpts) {
    AVStream *st = s->streams[0];
    // Timestamps from 0 to 3072 with a last duration of 1024 give 4096, converted from the
    // stream's time base to samples.
    const int64_t samples = scale_to_base(w->maxpts - w->minpts + w->last_duration, st->time_base,
                                          AVFraction{1, st->params->sample_rate});
    (void)ioctx_seek(io, w->fact_pos, SEEK_SET);
    ioctx_put_le64(io, static_cast<uint64_t>(samples));
  }
  (void)ioctx_seek(io, file_size, SEEK_SET);
  return 0;
}

}  // namespace

const AVDemuxer w64_demuxer = {
    .name = "w64",
    .long_name = "Sony Wave64",
    .flags = FMT_GENERIC_INDEX,
    .extensions = "w64",
    .codec_tags = wav_codec_tags,
    .priv_class = &kW64DemuxClass,
    .priv_size = static_cast<int32_t>(sizeof(WavDemuxState)),
    .op_probe = w64_probe,
    .op_read_header = w64_read_header,
    .op_read_packet = w64_read_packet,
    .op_read_seek = w64_read_seek,
};

const AVMuxer w64_muxer = {
    .name = "w64",
    .long_name = "Sony Wave64",
    .extensions = "w64",
    .audio_codec = CODEC_ID_PCM_S16LE,
    .codec_tags = wav_codec_tags,
    .priv_size = static_cast<int32_t>(sizeof(W64MuxState)),
    .op_write_header = w64_write_header,
    .op_write_packet = w64_write_packet,
    .op_write_trailer = w64_write_trailer,
};
