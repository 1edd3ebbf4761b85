// The "wav" demuxer (RIFF, RIFX, RF64, BW64) and muxer (RIFF or RF64 with
// the broadcast extension and peak envelope chunks).
#include "format/wav.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/time.h>

#include "codec/codec_id.h"
#include "format/chunk_walk.h"
#include "format/demux.h"
#include "format/io/ioctx.h"
#include "format/mux.h"
#include "format/riff.h"
#include "util/dict.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/rational.h"

namespace {

// Puts the first character in the lowest byte, which is how ioctx_get_le32 returns four id bytes
// from a file. The casts to uint8_t stop a negative char from spreading its sign bit into the
// other characters.
constexpr uint32_t tag4(char a, char b, char c, char d) {
  return static_cast<uint32_t>(static_cast<uint8_t>(a)) | static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24;
}

bool seekable(AVIOContext *io) { return io && (io->seekable_bits & SEEKABLE_BYTES); }

// ---- Demuxer ------------------------------------------------------------------------

constexpr int32_t kSpdifProbeBytes = 65536;
// Larger data sizes (only RF64 can claim them) are taken as unknown.
constexpr int64_t kMaxDataSize = INT64_C(1) << 60;

constexpr uint32_t kFlagsDemux = OPTF_DECODING;

// The offsets address WavDemuxState, the demuxer's private state. max_size is a target and no hard
// limit: wav_read_data_packet raises it to one block if the block alignment is larger.
const AVOption kWavDemuxOptions[] = {
    {"ignore_length", "Ignore length", offsetof(WavDemuxState, ignore_length), OPT_BOOLEAN, {.i64 = 0}, 0, 1,
     kFlagsDemux, nullptr},
    {"max_size", "max size of single packet", offsetof(WavDemuxState, max_size), OPT_INT, {.i64 = 4096}, 1024,
     4194304, kFlagsDemux, nullptr},
    {nullptr, nullptr, 0, OPT_FLAGS, {.i64 = 0}, 0, 0, 0, nullptr},
};

const AVClass kWavDemuxClass = {
    .name = "WAV demuxer",
    .item_name_fn = default_item_name,
    .options = kWavDemuxOptions,
    .category = CAT_DEMUXER,
};

// The length test covers the reads up to offset 16. RIFF and RIFX score one below the maximum, so
// a demuxer that recognises something more specific can still win; the 64-bit variants must also
// show their ds64 chunk.
int wav_probe(const ProbeData *pd) {
  if (pd->buf_size <= 32) return 0;
  const uint8_t *b = pd->buf;
  if (std::memcmp(b + 8, "WAVE", 4) != 0) return 0;
  if (std::memcmp(b, "RIFF", 4) == 0 || std::memcmp(b, "RIFX", 4) == 0) return PROBE_SCORE_MAX - 1;
  if ((std::memcmp(b, "RF64", 4) == 0 || std::memcmp(b, "BW64", 4) == 0) && std::memcmp(b + 12, "ds64", 4) == 0)
    return PROBE_SCORE_MAX;
  return 0;
}

// Makes an id printable for log messages. Bytes outside printable ASCII become dots, so a damaged
// header cannot put control characters into the log.
void tag_text(char out[16], uint32_t tag) {
  char c[4];
  for (int i = 0; i < 4; i++) {
    const int v = static_cast<int>(tag >> (8 * i) & 0xFF);
    c[i] = (v >= 32 && v < 127) ? static_cast<char>(v) : '.';
  }
  std::snprintf(out, 16, "%c%c%c%c", c[0], c[1], c[2], c[3]);
}

// A fixed-length text field as metadata (only when non-empty).
void bext_text(AVFormatContext *s, const char *key, int length) {
  // Room for the longest field, 256 bytes, plus the terminator. A caller that passes a greater
  // length would write past the end.
  char buf[257];
  if (ioctx_read(s->io, reinterpret_cast<uint8_t *>(buf), length) != length) return;
  buf[length] = '\0';
  if (buf[0]) (void)strdict_set(&s->metadata, key, buf, 0);
}

// Reads the broadcast extension fields in their fixed order. The fixed part is 256 + 32 + 32 + 10
// + 8 bytes of text, 8 for the time reference, 2 for the version, 64 for the UMID and 190 skipped,
// 602 in sum. The caller must have checked that the chunk has that many.
int parse_bext(AVFormatContext *s, int64_t size) {
  AVIOContext *io = s->io;
  bext_text(s, "description", 256);
  bext_text(s, "originator", 32);
  bext_text(s, "originator_reference", 32);
  bext_text(s, "origination_date", 10);
  bext_text(s, "origination_time", 8);
  const uint64_t time_reference = ioctx_get_le64(io);
  char num[32];
  std::snprintf(num, sizeof(num), "%" PRIu64, time_reference);
  (void)strdict_set(&s->metadata, "time_reference", num, 0);
  const uint32_t version = ioctx_get_le16(io);
  uint8_t umid[64];
  // The 64 bytes are read whatever the version is, so that the skip below starts from the right
  // place.
  if (ioctx_read(io, umid, 64) != 64) return AVERR_INVALIDDATA;
  if (version) {
    bool any = false, second = false;
    for (int i = 0; i < 64; i++) {
      if (umid[i]) any = true;
      if (i >= 32 && umid[i]) second = true;
    }
    if (any) {
      char text[2 + 128 + 1] = "0x";
      // If the second 32 bytes are zero, the short form is stored: "0x" and 64 digits. Otherwise
      // it is "0x" and 128 digits, which with the terminator fills the text buffer exactly.
      const int n = second ? 64 : 32;
      for (int i = 0; i < n; i++) std::snprintf(text + 2 + 2 * i, 3, "%02X", umid[i]);
      (void)strdict_set(&s->metadata, "umid", text, 0);
    }
  }
  (void)ioctx_skip(io, 190);
  const int64_t rest = size - 602;
  // What follows the fixed part is free text. A claim of 16 MiB or more is left unread, and the
  // caller's seek to the next chunk passes over it.
  if (rest > 0 && rest < (1 << 24)) {
    auto *history = static_cast<char *>(mem_alloc_zeroed(static_cast<size_t>(rest) + 1));
    if (!history) return AVERR_NOMEM;
    if (ioctx_read(io, reinterpret_cast<uint8_t *>(history), static_cast<int32_t>(rest)) != rest) {
      mem_free(history);
      return AVERR_INVALIDDATA;
    }
    // With DICT_TAKE_VALUE the dictionary takes over the buffer, so it must not be freed here. An
    // empty text is not stored and is freed instead.
    if (history[0])
      (void)strdict_set(&s->metadata, "coding_history", history, DICT_TAKE_VALUE);
    else
      mem_free(history);
  }
  return 0;
}

// Turns cue points into chapters without an end time. Titles are added later by parse_adtl, which
// finds the chapters through the ids stored here.
void parse_cue(AVFormatContext *s, AVStream *st, int64_t size) {
  AVIOContext *io = s->io;
  if (size < 4) return;
  const uint32_t count = ioctx_get_le32(io);
  // A point takes 24 bytes after the 4-byte count, so a chunk of 52 bytes holds (52 - 4) / 24 = 2.
  // A count that does not fit rejects the whole list before a chapter is made.
  if (count > (size - 4) / 24) return;
  const int sr = st->params->sample_rate;
  for (uint32_t i = 0; i < count; i++) {
    const uint32_t id = ioctx_get_le32(io);
    (void)ioctx_skip(io, 16);
    // The last field of the point is used as a sample position, hence the chapter time base of 1 /
    // sample rate.
    const uint32_t offset = ioctx_get_le32(io);
    if (ioctx_at_eof(io)) return;
    (void)fmt_new_chapter(s, id, AVFraction{1, sr}, offset, AV_TS_UNSET, nullptr);
  }
}

// AVERR_EXIT when interrupted; a malformed list just ends early.
int parse_adtl(AVFormatContext *s, int64_t end) {
  AVIOContext *io = s->io;
  ChunkWalk walk = chunk_walk_begin(s, end);
  int ret;
  while ((ret = chunk_walk_next(&walk, 8)) == 0) {
    const uint32_t sub = ioctx_get_le32(io);
    const int64_t size = ioctx_get_le32(io);
    // Odd chunk sizes are followed by a pad byte that the size does not count: a size of 5 moves
    // on by 6.
    const int64_t next = ioctx_tell(io) + size + (size & 1);
    if (next > end) break;
    // A label is a short title; a huge claimed one is not worth memory.
    if (sub == tag4('l', 'a', 'b', 'l') && size >= 5 && size <= (1 << 20)) {
      // A label starts with the id of its cue point, so a size of at least 5 leaves one character
      // or more for the text.
      const uint32_t cue_id = ioctx_get_le32(io);
      const int64_t len = size - 4;
      auto *label = static_cast<char *>(mem_alloc_zeroed(static_cast<size_t>(len) + 1));
      if (!label) return AVERR_NOMEM;
      if (ioctx_read(io, reinterpret_cast<uint8_t *>(label), static_cast<int32_t>(len)) == len) {
        // Only chapters that already exist can get a title, so a label list that comes before its
        // cue chunk has no effect. The first chapter with the id gets it.
        for (uint32_t i = 0; i < s->chapter_count; i++) {
          if (s->chapters[i]->id == cue_id) {
            (void)strdict_set(&s->chapters[i]->metadata, "title", label, 0);
            break;
          }
        }
      }
      mem_free(label);
    }
    if (ioctx_seek(io, next, SEEK_SET) < 0) break;
  }
  // Ordinary ends of the walk and failed seeks count as success; the chapters found so far stay.
  return ret == AVERR_EXIT ? ret : 0;
}

// An "XMA2" chunk (multi-byte fields big-endian): version, stream count,
// two reserved bytes, loop begin and end, sample rate at offset 12, and from
// offset 36 one 4-byte record per stream starting with its channel count.
// The whole chunk is the codec's extradata.
int parse_xma2(AVFormatContext *s, AVStream *st, int64_t size) {
  constexpr int64_t kFixed = 36;
  // 255 stream records need 1056 bytes; more is the file asking for memory.
  if (size < kFixed || size > 4096) return AVERR_INVALIDDATA;
  AVCodecParams *par = st->params;
  // Drops extradata that may be there already. The size goes to zero before the allocation and is
  // set again only after a complete read, so a failure in between does not leave a size without
  // its bytes.
  mem_free(par->extradata);
  par->extradata_size = 0;
  par->extradata = static_cast<uint8_t *>(mem_alloc_zeroed(static_cast<size_t>(size) + PACKET_PADDING));
  if (!par->extradata) return AVERR_NOMEM;
  if (ioctx_read_exact(s->io, par->extradata, static_cast<int32_t>(size)) < 0) return AVERR_INVALIDDATA;
  par->extradata_size = static_cast<int32_t>(size);
  const uint8_t *x = par->extradata;
  const int nb_streams = x[1];
  // The stream count comes from the file and must be checked before the loop reads the records: 2
  // streams need 36 + 4 * 2 = 44 bytes.
  if (nb_streams == 0 || size < kFixed + 4 * nb_streams) return AVERR_INVALIDDATA;
  const uint32_t rate = static_cast<uint32_t>(x[12]) << 24 | static_cast<uint32_t>(x[13]) << 16 |
                        static_cast<uint32_t>(x[14]) << 8 | x[15];
  int channels = 0;
  // The channel count is the sum over the streams: three streams with 2 channels each give 6.
  for (int i = 0; i < nb_streams; i++) channels += x[kFixed + 4 * i];
  if (rate == 0 || rate > INT32_MAX || channels == 0) return AVERR_INVALIDDATA;
  par->kind = MEDIA_KIND_AUDIO;
  par->codec_id = CODEC_ID_XMA2;
  par->codec_tag = 0x0166;
  par->sample_rate = static_cast<int32_t>(rate);
  // The old layout is released before its fields are overwritten. The order is unspecified because
  // only a number of channels is taken from the chunk.
  speaker_layout_release(&par->ch_layout);
  par->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
  par->ch_layout.count = channels;
  par->channels = channels;
  fmt_set_pts_info(st, 64, 1, rate);
  return 0;
}

// An "SMV0" chunk: the 4-character version "0200", then 24-bit
// little-endian width, height, frame rate (frames per second), frame count,
// frames per JPEG and block size; then the JPEG pictures, one per block,
// each showing frames-per-JPEG frames.
constexpr int kSmvHeader = 22;
constexpr int kSmvMaxFramesPerJpeg = 65536;

// Adds a second stream for the pictures and records where their blocks lie; smv_read_packet
// fetches them later. An unknown version or an input that cannot seek returns 0, and the file goes
// on as audio alone.
int parse_smv(AVFormatContext *s, WavDemuxState *wav, int64_t size) {
  AVIOContext *io = s->io;
  if (size < kSmvHeader) return AVERR_INVALIDDATA;
  // Taken before the first field, so that the data offset and end below are both measured from the
  // start of the payload. The header is 4 + 6 * 3 = 22 bytes.
  const int64_t start = ioctx_tell(io);
  if (ioctx_get_le32(io) != tag4('0', '2', '0', '0')) {
    log_message(s, LOG_WARNING, "Unknown SMV version found\n");
    return 0;
  }
  log_message(s, LOG_DEBUG, "Found SMV data\n");
  const uint32_t width = ioctx_get_le24(io), height = ioctx_get_le24(io);
  const uint32_t rate = ioctx_get_le24(io), frames = ioctx_get_le24(io);
  const uint32_t per_jpeg = ioctx_get_le24(io), block = ioctx_get_le24(io);
  if (ioctx_at_eof(io)) return AVERR_INVALIDDATA;
  // Zero must be refused because wav_read_seek divides by this number to find a block.
  if (per_jpeg == 0 || per_jpeg > kSmvMaxFramesPerJpeg) {
    log_message(s, LOG_ERROR, "too many frames per jpeg\n");
    return AVERR_INVALIDDATA;
  }
  if (width == 0 || height == 0 || rate == 0 || block == 0) return AVERR_INVALIDDATA;
  // The pictures are read from their own place in the file.
  if (!seekable(io)) return 0;
  AVStream *vst = fmt_new_stream(s);
  if (!vst) return AVERR_NOMEM;
  vst->stream_id = 1;
  AVCodecParams *par = vst->params;
  par->kind = MEDIA_KIND_VIDEO;
  par->codec_id = CODEC_ID_SMVJPEG;
  par->width = static_cast<int32_t>(width);
  par->height = static_cast<int32_t>(height);
  // The decoder cuts each picture into this many frames.
  par->extradata = static_cast<uint8_t *>(mem_alloc_zeroed(4 + PACKET_PADDING));
  if (!par->extradata) return AVERR_NOMEM;
  par->extradata_size = 4;
  // Stored with the lowest byte first: 300 becomes 2C 01 00 00 in hexadecimal.
  for (int i = 0; i < 4; i++) par->extradata[i] = static_cast<uint8_t>(per_jpeg >> (8 * i));
  // With a time base of 1 / frame rate, timestamps are frame numbers, and smv_read_packet can work
  // them out from the block index.
  fmt_set_pts_info(vst, 32, 1, rate);
  vst->avg_frame_rate = AVFraction{static_cast<int32_t>(rate), 1};
  if (frames) vst->duration = frames;
  wav->smv_data_ofs = start + kSmvHeader;
  wav->smv_data_end = start + size;
  wav->smv_block_size = static_cast<int32_t>(block);
  wav->smv_frames_per_jpeg = static_cast<int32_t>(per_jpeg);
  wav->smv_block = 0;
  wav->smv_eof = 0;
  return 0;
}

// Reads the outer header, walks the chunks, then settles the duration, adjusts some codec
// parameters and checks for compressed audio inside PCM. On success the input stands at the first
// sample, where the packet reader picks up.
int wav_read_header(AVFormatContext *s) {
  auto *wav = static_cast<WavDemuxState *>(s->priv);
  AVIOContext *io = s->io;
  FormatContextState *si = fmt_state(s);
  // If the file begins at an odd position, the chunk walk below does not step over pad bytes.
  wav->odd_start = static_cast<int32_t>(ioctx_tell(io) & 1);
  bool rf64 = false;
  const uint32_t start = ioctx_get_le32(io);
  if (start == tag4('R', 'I', 'F', 'F')) {
    wav->rifx = 0;
  } else if (start == tag4('R', 'I', 'F', 'X')) {
    wav->rifx = 1;
  } else if (start == tag4('R', 'F', '6', '4') || start == tag4('B', 'W', '6', '4')) {
    rf64 = true;
  } else {
    char t[16];
    tag_text(t, start);
    log_message(s, LOG_ERROR, "invalid start code %s in RIFF header\n", t);
    return AVERR_INVALIDDATA;
  }
  (void)ioctx_get_le32(io);
  if (ioctx_get_le32(io) != tag4('W', 'A', 'V', 'E')) {
    log_message(s, LOG_ERROR, "invalid format in RIFF header\n");
    return AVERR_INVALIDDATA;
  }
  int64_t data_size = 0, sample_count = 0;
  if (rf64) {
    // In the 64-bit variants this chunk must come directly after the form type, since the sizes
    // needed for the rest of the walk are in it.
    if (ioctx_get_le32(io) != tag4('d', 's', '6', '4')) return AVERR_INVALIDDATA;
    const int64_t size = ioctx_get_le32(io);
    // Three 64-bit values are read: the overall size, which is not used, the data size and the
    // sample count. Further content is skipped.
    if (size < 24) return AVERR_INVALIDDATA;
    (void)ioctx_get_le64(io);
    data_size = static_cast<int64_t>(ioctx_get_le64(io));
    sample_count = static_cast<int64_t>(ioctx_get_le64(io));
    if (data_size < 0 || sample_count < 0) {
      log_message(s, LOG_ERROR,
                  "negative data_size and/or sample_count in ds64: data_size = %lld, sample_count = %lld\n",
                  static_cast<long long>(data_size), static_cast<long long>(sample_count));
      return AVERR_INVALIDDATA;
    }
    (void)ioctx_skip(io, size - 24);
  }

  AVStream *st = fmt_new_stream(s);
  if (!st) return AVERR_NOMEM;
  const int64_t file_size = ioctx_size(io);
  bool got_fmt = false, got_xma2 = false;
  int64_t data_ofs = -1;
  const bool can_seek = seekable(io);

  ChunkWalk walk = chunk_walk_begin(s);
  for (;;) {
    const int step = chunk_walk_next(&walk, 8);
    if (step == AVERR_EXIT) return step;
    if (step < 0) break;
    const uint32_t tag = ioctx_get_le32(io);
    // Only the number depends on the byte order. The id is read the same way for RIFX, because
    // tag4 follows the order of the characters in the file.
    int64_t size = wav->rifx ? ioctx_get_be32(io) : ioctx_get_le32(io);
    if (ioctx_at_eof(io)) break;
    // Fixed before the payload is parsed. Whatever a case consumes or leaves unread, the seek at
    // the bottom of the loop lands on the next chunk.
    int64_t next = ioctx_tell(io) + size;
    if (!wav->odd_start) next += size & 1;
    bool stop = false;
    switch (tag) {
      case tag4('f', 'm', 't', ' '):
        // The first chunk that describes the codec wins, be it this one or XMA2; later ones are
        // passed over.
        if (!got_fmt && !got_xma2) {
          int ret = riff_get_wav_header(s, io, st->params, size, wav->rifx);
          if (ret < 0) return ret;
          got_fmt = true;
          DemuxStreamState *ds = fmt_stream_state(st);
          if (st->params->codec_id == CODEC_ID_PCM_S16LE) {
            // Compressed audio hidden in 16-bit PCM shows itself in the packets.
            ds->request_probe = 50;
            // Taking the minimum can only lower the number of packets left for probing, so a
            // smaller limit set elsewhere survives.
            ds->probe_packets_left = std::min(ds->probe_packets_left, 32);
          }
          ds->parse_mode = PARSE_FULL_RAW;
          fmt_set_pts_info(st, 64, 1, static_cast<uint32_t>(st->params->sample_rate));
        } else if (got_fmt) {
          log_message(s, LOG_WARNING, "found more than one 'fmt ' tag\n");
        }
        break;
      case tag4('X', 'M', 'A', '2'):
        if (!got_fmt && !got_xma2) {
          int ret = parse_xma2(s, st, size);
          if (ret < 0) return ret;
          got_xma2 = true;
        } else if (got_xma2) {
          log_message(s, LOG_WARNING, "found more than one 'XMA2' tag\n");
        }
        break;
      case tag4('S', 'M', 'V', '0'): {
        if (!got_fmt) {
          log_message(s, LOG_ERROR, "found no 'fmt ' tag before the 'SMV0' tag\n");
          return AVERR_INVALIDDATA;
        }
        // A second stream means the pictures were already found. This break leaves the switch, not
        // the loop, so the walk goes on.
        if (s->stream_count > 1) break;
        int ret = parse_smv(s, wav, size);
        if (ret < 0) return ret;
        break;
      }
      case tag4('d', 'a', 't', 'a'):
        // Without seeking there is no way back to the samples after a later format chunk, so the
        // format must be known by now.
        if (!can_seek && !got_fmt && !got_xma2) {
          log_message(s, LOG_ERROR, "found no 'fmt ' tag before the 'data' tag\n");
          return AVERR_INVALIDDATA;
        }
        if (rf64 && data_size > kMaxDataSize) {
          // No position can be worked out from such a size: read to the end.
          log_message(s, LOG_WARNING, "Data size %lld is too large\n", static_cast<long long>(data_size));
          data_size = 0;
          next = wav->data_end = INT64_MAX;
        } else if (rf64) {
          // The size from ds64 counts here; the 32-bit size in the chunk header is not looked at.
          next = wav->data_end = ioctx_tell(io) + data_size;
          if (!wav->odd_start) next += data_size & 1;
        } else if (size != 0xFFFFFFFF && size) {
          // next already steps over the pad byte of an odd size.
          data_size = size;
          wav->data_end = ioctx_tell(io) + size;
        } else {
          if (size == 0xFFFFFFFF) log_message(s, LOG_WARNING, "Ignoring maximum wav data size, file may be invalid\n");
          // A stored size of 0 or 0xFFFFFFFF says nothing about the length. Setting data_size to 0
          // keeps such a file out of the duration estimates below, and reading goes on to the end
          // of the input.
          data_size = 0;
          next = wav->data_end = INT64_MAX;
        }
        data_ofs = ioctx_tell(io);
        // Chunks behind the data can be visited only if the input can seek over the samples and
        // the end of the data is known.
        if (!can_seek || wav->data_end == INT64_MAX) stop = true;
        break;
      case tag4('f', 'a', 'c', 't'):
        // A count from ds64 has priority over this 32-bit one.
        if (!sample_count) sample_count = wav->rifx ? ioctx_get_be32(io) : ioctx_get_le32(io);
        break;
      case tag4('b', 'e', 'x', 't'):
        if (size < 602) {
          log_message(s, LOG_WARNING, "bext chunk too short (%lld bytes), skipped\n", static_cast<long long>(size));
        } else {
          int ret = parse_bext(s, size);
          if (ret < 0) return ret;
        }
        break;
      case tag4('L', 'I', 'S', 'T'):
      case tag4('l', 'i', 's', 't'): {
        if (size < 4) {
          log_message(s, LOG_ERROR, "too short LIST tag\n");
          return AVERR_INVALIDDATA;
        }
        const uint32_t type = ioctx_get_le32(io);
        int ret = 0;
        if (type == tag4('I', 'N', 'F', 'O')) {
          ret = riff_read_info(s, size - 4);
        } else if (type == tag4('a', 'd', 't', 'l')) {
          // The size includes the 4 bytes of list type just read, so the list ends size - 4 bytes
          // from here.
          ret = parse_adtl(s, ioctx_tell(io) + size - 4);
        }
        // Other errors inside a list cost some metadata at most; the seek below puts the walk back
        // on track.
        if (ret == AVERR_EXIT) return ret;
        break;
      }
      case tag4('c', 'u', 'e', ' '):
        // The cue positions need the sample rate from the format chunk, so a cue chunk that comes
        // earlier is ignored.
        if (got_fmt && st->params->sample_rate > 0) parse_cue(s, st, size);
        break;
      case tag4('I', 'D', '3', ' '):
      case tag4('i', 'd', '3', ' '):
        id3v2_read(s, io, &si->id3v2_meta, &si->id3v2_extra);
        break;
      default: break;
    }
    if (stop) break;
    if ((file_size > 0 && next >= file_size) || next == INT64_MAX) break;
    if (ioctx_seek(io, next, SEEK_SET) < 0) break;
  }

  if (!got_fmt && !got_xma2) {
    log_message(s, LOG_ERROR, "no 'fmt ' or 'XMA2' tag found\n");
    return AVERR_INVALIDDATA;
  }
  if (data_ofs < 0) {
    log_message(s, LOG_ERROR, "no 'data' tag found\n");
    return AVERR_INVALIDDATA;
  }
  // An input that cannot seek stopped right at the data, so the comparison spares it a seek that
  // would fail.
  if (ioctx_tell(io) != data_ofs && ioctx_seek(io, data_ofs, SEEK_SET) < 0) return AVERR_INVALIDDATA;
  si->data_offset = data_ofs;
  wav->data_start = data_ofs;

  AVCodecParams *par = st->params;
  const int channels = par->ch_layout.count;
  // Up to 2^60 bytes: the bit count needs the unsigned range.
  const uint64_t data_bits = static_cast<uint64_t>(data_size) * 8;
  // Some files count samples over all channels. One second of 16-bit stereo at 44100 Hz has 176400
  // bytes and 1411200 bits per second: a count of 88200 gives a ratio of 1.0 and is halved, while
  // the right count of 44100 gives 2.0 and stays.
  if (par->bit_rate > 0 && data_size > 0 && par->sample_rate > 0 && sample_count > 0 && channels > 1 &&
      sample_count % channels == 0) {
    const double ratio = 8.0 * static_cast<double>(data_size) * channels * par->sample_rate /
                         static_cast<double>(sample_count) / static_cast<double>(par->bit_rate);
    if (std::fabs(ratio - 1.0) < 0.3) sample_count /= channels;
  }
  // Drops a count too small for the data. With 4000 bytes of 16-bit mono, a count of 1000 would
  // mean 32 bits per sample, above the limit of 17. The sum is made in 64 bits so that a huge
  // value from the file cannot overflow.
  const int64_t most_bits = int64_t{par->bits_per_coded_sample} + 1;
  if (data_size > 0 && sample_count > 0 && channels > 0 &&
      (most_bits < 0 ||
       data_bits / static_cast<uint64_t>(sample_count) / static_cast<uint64_t>(channels) > static_cast<uint64_t>(most_bits))) {
    log_message(s, LOG_WARNING, "ignoring wrong sample_count %lld\n", static_cast<long long>(sample_count));
    sample_count = 0;
  }
  // G.729 has 8000 bits and 8000 samples per second, one bit per sample, so more bits than samples
  // show that the count is wrong.
  if (par->codec_id == CODEC_ID_G729 && sample_count > 0 && data_bits > static_cast<uint64_t>(sample_count)) {
    log_message(s, LOG_WARNING, "ignoring wrong sample_count %lld\n", static_cast<long long>(sample_count));
    sample_count = 0;
  }
  const int bps = codec_bits_per_sample(par->codec_id);
  // For codecs with an exact sample size, the data size is the better witness and replaces the
  // stored count. For others, the estimate only fills in a missing count. Either way the data must
  // end within a known file size.
  if (!sample_count || codec_exact_bits_per_sample(par->codec_id) > 0) {
    if (channels > 0 && data_size > 0 && bps > 0 && (file_size <= 0 || wav->data_end <= file_size))
      sample_count = static_cast<int64_t>(data_bits / static_cast<uint64_t>(int64_t{channels} * bps));
  }
  if (sample_count > 0) st->duration = sample_count;

  // These changes come after the duration was worked out from the codec found in the header, and
  // before packet reading starts to use block_align. Here 4 bytes per channel and the two
  // extradata bytes together select the 16-bit float codec.
  if (par->codec_id == CODEC_ID_PCM_S32LE && par->block_align == 4 * channels && par->bits_per_coded_sample == 32 &&
      par->extradata_size == 2 && par->extradata[0] == 1 && par->extradata[1] == 0) {
    par->codec_id = CODEC_ID_PCM_F16LE;
    par->bits_per_coded_sample = 16;
  } else if (par->codec_id == CODEC_ID_PCM_S24LE && par->block_align == 4 * channels &&
             par->bits_per_coded_sample == 24) {
    par->codec_id = CODEC_ID_PCM_F24LE;
  } else if (par->codec_id == CODEC_ID_XMA1 || par->codec_id == CODEC_ID_XMA2) {
    // Sets a fixed packet unit; wav_read_data_packet then cuts the data into multiples of 2048
    // bytes.
    par->block_align = 2048;
  } else if (par->codec_id == CODEC_ID_ADPCM_MS && channels > 2 && par->block_align < INT32_MAX / channels) {
    par->block_align *= channels;
  }
  riff_convert_metadata_from_info(&s->metadata);

  // S/PDIF bursts with compressed audio can be stored as if they were plain PCM samples. The start
  // of the data is read and checked for them, then the input goes back to the first sample.
  if (par->codec_tag == 0x0001) {
    // Keep the probed bytes so that a non-seekable input can go back.
    int ret = ioctx_ensure_seekback(io, kSpdifProbeBytes);
    int64_t want = kSpdifProbeBytes;
    // Short data limits the amount read. With no data at all, no buffer is made and no warning is
    // logged.
    if (wav->data_end != INT64_MAX && wav->data_end - data_ofs < want) want = wav->data_end - data_ofs;
    uint8_t *buf = ret >= 0 && want > 0 ? static_cast<uint8_t *>(mem_alloc(static_cast<size_t>(want))) : nullptr;
    int32_t got = buf ? ioctx_read(io, buf, static_cast<int32_t>(want)) : -1;
    if (!buf || got < 0 || ioctx_seek(io, data_ofs, SEEK_SET) < 0) {
      if (want > 0) log_message(s, LOG_WARNING, "Cannot check for SPDIF\n");
    } else {
      AVCodecID codec = CODEC_ID_NONE;
      // The stream changes from PCM to the codec found. The duration counted in PCM samples is
      // dropped, further probing is switched off, and wav_read_packet will read bursts instead of
      // blocks.
      if (spdif_probe_buffer(buf, got, &codec) > 50 && codec != CODEC_ID_NONE) {
        par->codec_id = codec;
        par->codec_tag = 0;
        st->duration = AV_TS_UNSET;
        DemuxStreamState *ds = fmt_stream_state(st);
        ds->request_probe = 0;
        ds->need_context_update = 1;
        wav->spdif = 1;
      }
    }
    mem_free(buf);
  }
  return 0;
}

// Finds the next chunk with that tag from the current position; its size,
// or a negative code.
int64_t find_tag(AVFormatContext *s, uint32_t wanted) {
  AVIOContext *io = s->io;
  ChunkWalk walk = chunk_walk_begin(s);
  for (;;) {
    const int step = chunk_walk_next(&walk, 8);
    if (step < 0) return step;
    const uint32_t tag = ioctx_get_le32(io);
    const int64_t size = ioctx_get_le32(io);
    if (ioctx_at_eof(io)) return AVERR_EOF;
    if (tag == wanted) return size;
    // Steps over the payload and, for an odd size, the pad byte.
    if (ioctx_skip(io, size + (size & 1)) < 0) return AVERR_EOF;
  }
}

}  // namespace

// Reads one packet from the current position; the W64 demuxer uses it too. Returns AVERR_EOF at
// data_end. A packet may hold less than asked for if the input runs short.
int wav_read_data_packet(AVFormatContext *s, AVPacket *pkt, int64_t data_end, int32_t max_size,
                         int32_t ignore_length) noexcept {
  AVIOContext *io = s->io;
  AVStream *st = s->streams[0];
  const int64_t pos = ioctx_tell(io);
  // With ignore_length the remaining size is a large constant, so only the input itself can end
  // the stream.
  int64_t left = ignore_length ? INT32_MAX : data_end - pos;
  if (left <= 0) return AVERR_EOF;
  int64_t size = max_size;
  const int ba = st->params->block_align;
  // Keeps packets to whole blocks: 4096 with a block of 6 becomes 682 * 6 = 4092, and a block of
  // 5000 raises the size to 5000.
  if (ba > 1) {
    if (size < ba) size = ba;
    size = size / ba * ba;
  }
  // Comes after the rounding, so the last packet can end in a partial block when the data does.
  if (size > left) size = left;
  // A block alignment from the file can ask for a huge packet: the buffer
  // grows with the bytes that really arrive.
  constexpr int64_t kStep = 1 << 20;
  int64_t step = std::min(size, kStep);
  int ret = packet_new(pkt, static_cast<int>(step));
  if (ret < 0) return ret;
  int32_t n = ioctx_read(io, pkt->data, static_cast<int32_t>(step));
  if (n <= 0) {
    packet_unref(pkt);
    return n < 0 ? n : AVERR_EOF;
  }
  int64_t total = n;
  // A short read ends the loop, as the input has no more to give for now. The packet grows by 1
  // MiB at most per round.
  while (n == step && total < size) {
    step = std::min(size - total, kStep);
    packet_shrink(pkt, static_cast<int>(total));
    if ((ret = packet_grow(pkt, static_cast<int>(step))) < 0) {
      packet_unref(pkt);
      return ret;
    }
    n = ioctx_read(io, pkt->data + total, static_cast<int32_t>(step));
    // An error or end at this point does not discard the bytes already read; they go out as a
    // shorter packet.
    if (n <= 0) break;
    total += n;
  }
  // Cuts off the part of the last step that was not filled.
  packet_shrink(pkt, static_cast<int>(total));
  pkt->pos = pos;
  pkt->stream_index = 0;
  return 0;
}

namespace {

// The next JPEG block of the SMV stream (returning to where the audio was).
int smv_read_packet(AVFormatContext *s, WavDemuxState *wav, AVPacket *pkt) {
  AVIOContext *io = s->io;
  const int64_t audio_pos = ioctx_tell(io);
  const int64_t pos = wav->smv_data_ofs + wav->smv_block * wav->smv_block_size;
  // The last block may be cut short by the end of the chunk; past it the size is zero or negative
  // and the result is AVERR_EOF.
  int64_t size = std::min<int64_t>(wav->smv_block_size, wav->smv_data_end - pos);
  int ret = AVERR_EOF;
  if (size > 0 && ioctx_seek(io, pos, SEEK_SET) >= 0) {
    ret = packet_new(pkt, static_cast<int>(size));
    if (ret >= 0) {
      const int32_t n = ioctx_read(io, pkt->data, static_cast<int32_t>(size));
      if (n <= 0) {
        packet_unref(pkt);
        ret = AVERR_EOF;
      } else {
        packet_shrink(pkt, n);
        pkt->pos = pos;
        pkt->stream_index = 1;
        // With 10 frames per JPEG, block 3 gets timestamp 30 and duration 10.
        pkt->pts = pkt->dts = wav->smv_block * wav->smv_frames_per_jpeg;
        pkt->duration = wav->smv_frames_per_jpeg;
        pkt->flags |= PACKET_FLAG_KEY;
        wav->smv_block++;
      }
    }
  }
  // After a failure wav_read_packet stops asking for pictures, until wav_read_seek clears the
  // flag.
  if (ret < 0) wav->smv_eof = 1;
  if (ioctx_seek(io, audio_pos, SEEK_SET) < 0) return AVERR_IO;
  return ret;
}

// Chooses between a picture, an S/PDIF burst and plain audio. It also moves on to a further data
// chunk when the current one is used up, and hands out the remaining pictures after the audio has
// ended.
int wav_read_packet(AVFormatContext *s, AVPacket *pkt) {
  auto *wav = static_cast<WavDemuxState *>(s->priv);
  AVIOContext *io = s->io;
  if (s->stream_count > 1 && !wav->smv_eof) {
    // Pictures go out once the audio has reached their time.
    AVStream *ast = s->streams[0], *vst = s->streams[1];
    const int ba = ast->params->block_align;
    // Position in blocks since the start of the data. For PCM a block is one sample for each
    // channel, which matches the audio time base.
    const int64_t audio_ts = ba > 0 ? (ioctx_tell(io) - wav->data_start) / ba : 0;
    const int64_t video_ts = wav->smv_block * wav->smv_frames_per_jpeg;
    // On equal times the picture goes first. Once the audio is over there is nothing to wait for,
    // so the time is not considered.
    if (order_timestamps(video_ts, vst->time_base, audio_ts, ast->time_base) <= 0 || wav->end_of_audio) {
      int ret = smv_read_packet(s, wav, pkt);
      // Running out of pictures is not the end of the file: control falls through to the audio.
      if (ret != AVERR_EOF) return ret;
    }
  }
  if (wav->spdif) {
    int ret = spdif_read_burst(s, pkt, wav->data_start, wav->ignore_length ? INT64_MAX : wav->data_end);
    if (ret == AVERR_EOF) wav->end_of_audio = 1;
    if (ret == AVERR_EOF && s->stream_count > 1 && !wav->smv_eof) return smv_read_packet(s, wav, pkt);
    return ret;
  }
  int ret = AVERR_EOF;
  if (wav->ignore_length || wav->data_end - ioctx_tell(io) > 0) {
    wav->end_of_audio = 0;  // a seek may have come back into the data
  } else {
    if (!wav->end_of_audio) {
      // The data has been read up to its end, so the chunks behind it are searched for another
      // data chunk. If there is one, data_end moves to its end and reading continues there.
      const int64_t size = find_tag(s, tag4('d', 'a', 't', 'a'));
      if (size == AVERR_EXIT) return AVERR_EXIT;
      if (size < 0)
        wav->end_of_audio = 1;
      else
        wav->data_end = ioctx_tell(io) + size;
    }
  }
  if (!wav->end_of_audio) {
    ret = wav_read_data_packet(s, pkt, wav->data_end, wav->max_size, wav->ignore_length);
    if (ret == AVERR_EOF) wav->end_of_audio = 1;
  }
  if (ret == AVERR_EOF && s->stream_count > 1 && !wav->smv_eof) return smv_read_packet(s, wav, pkt);
  return ret;
}

// Moves the picture block index first, if there are pictures, then the audio position. For a seek
// by picture, the audio is sent to the start of the chosen block.
int wav_read_seek(AVFormatContext *s, int stream_index, int64_t timestamp, int flags) {
  if (s->stream_count == 0) return -1;
  auto *wav = static_cast<WavDemuxState *>(s->priv);
  if (s->stream_count > 1 && wav->smv_frames_per_jpeg > 0) {
    // The pictures follow the audio: restart at the block showing the target.
    AVStream *from = s->streams[stream_index >= 0 ? stream_index : 0];
    int64_t frame = scale_to_base(timestamp, from->time_base, s->streams[1]->time_base);
    if (frame < 0) frame = 0;
    // With 10 frames per JPEG, frame 25 falls into block 2, which starts at frame 20.
    wav->smv_block = frame / wav->smv_frames_per_jpeg;
    wav->smv_eof = 0;
    if (stream_index == 1) {
      // Seek the audio to the picture's time instead.
      timestamp = scale_to_base(wav->smv_block * wav->smv_frames_per_jpeg, s->streams[1]->time_base,
                                s->streams[0]->time_base);
      stream_index = 0;
    }
  }
  // Without this, a seek back after the end would still be answered with end of file in S/PDIF
  // mode or when a search for more data had failed.
  wav->end_of_audio = 0;
  switch (s->streams[0]->params->codec_id) {
    case CODEC_ID_MP2:
    case CODEC_ID_MP3:
    case CODEC_ID_AC3:
    case CODEC_ID_DTS:
    // For these codecs a byte position does not follow from a timestamp the way it does for PCM,
    // so the seek is reported as not done.
    case CODEC_ID_XMA2: return -1;
    default: break;
  }
  if (stream_index < 0) stream_index = 0;
  return pcm_read_seek(s, stream_index, timestamp, flags);
}

// ---- Muxer ----------------------------------------------------------------------------

constexpr uint32_t kFlagsMux = OPTF_ENCODING;

// The entries of type OPT_CONST store nothing themselves. They give names to values of the option
// that carries the same last string, "peak" or "rf64".
const AVOption kWavMuxOptions[] = {
    {"write_bext", "Write BEXT chunk.", offsetof(WavMuxState, write_bext), OPT_BOOLEAN, {.i64 = 0}, 0, 1, kFlagsMux,
     nullptr},
    {"write_peak", "Write Peak Envelope chunk.", offsetof(WavMuxState, write_peak), OPT_INT, {.i64 = WAV_PEAK_OFF},
     0, 2, kFlagsMux, "peak"},
    {"off", "Do not write peak chunk.", 0, OPT_CONST, {.i64 = WAV_PEAK_OFF}, 0, 0, kFlagsMux, "peak"},
    {"on", "Append peak chunk after wav data.", 0, OPT_CONST, {.i64 = WAV_PEAK_ON}, 0, 0, kFlagsMux, "peak"},
    {"only", "Write only peak chunk, omit wav data.", 0, OPT_CONST, {.i64 = WAV_PEAK_ONLY}, 0, 0, kFlagsMux, "peak"},
    {"rf64", "Use RF64 header rather than RIFF for large files.", offsetof(WavMuxState, rf64), OPT_INT,
     {.i64 = WAV_RF64_NEVER}, -1, 1, kFlagsMux, "rf64"},
    {"auto", "Write RF64 header if file grows large enough.", 0, OPT_CONST, {.i64 = WAV_RF64_AUTO}, 0, 0, kFlagsMux,
     "rf64"},
    {"always", "Always write RF64 header regardless of file size.", 0, OPT_CONST, {.i64 = WAV_RF64_ALWAYS}, 0, 0,
     kFlagsMux, "rf64"},
    {"never", "Never write RF64 header regardless of file size.", 0, OPT_CONST, {.i64 = WAV_RF64_NEVER}, 0, 0,
     kFlagsMux, "rf64"},
    {"peak_block_size", "Number of audio samples used to generate each peak frame.",
     offsetof(WavMuxState, peak_block_size), OPT_INT, {.i64 = 256}, 0, 65536, kFlagsMux, nullptr},
    {"peak_format", "The format of the peak envelope data (1: uint8, 2: uint16).", offsetof(WavMuxState, peak_format),
     OPT_INT, {.i64 = 2}, 1, 2, kFlagsMux, nullptr},
    {"peak_ppv", "Number of peak points per peak value (1 or 2).", offsetof(WavMuxState, peak_ppv), OPT_INT,
     {.i64 = 2}, 1, 2, kFlagsMux, nullptr},
    {nullptr, nullptr, 0, OPT_FLAGS, {.i64 = 0}, 0, 0, 0, nullptr},
};

const AVClass kWavMuxClass = {
    .name = "WAV muxer",
    .item_name_fn = default_item_name,
    .options = kWavMuxOptions,
    .category = CAT_MUXER,
};

// Writes exactly length bytes whatever the metadata holds. Longer text is cut and then has no
// terminator, shorter text is filled up with zeros, and a missing entry gives zeros throughout.
void put_text_field(AVIOContext *io, const AVStrDict *meta, const char *key, int length) {
  const AVStrDictEntry *e = strdict_get(meta, key, nullptr, 0);
  int n = 0;
  if (e && e->value) {
    n = static_cast<int>(std::strlen(e->value));
    if (n > length) n = length;
    ioctx_write(io, reinterpret_cast<const uint8_t *>(e->value), n);
  }
  ioctx_fill(io, 0, length - n);
}

// Writes the fields in the order in which parse_bext reads them. Every field before the coding
// history must keep its fixed size, or the ones after it would shift.
void write_bext(AVFormatContext *s) {
  AVIOContext *io = s->io;
  const int64_t start = riff_start_chunk(io, "bext");
  put_text_field(io, s->metadata, "description", 256);
  put_text_field(io, s->metadata, "originator", 32);
  put_text_field(io, s->metadata, "originator_reference", 32);
  put_text_field(io, s->metadata, "origination_date", 10);
  put_text_field(io, s->metadata, "origination_time", 8);
  uint64_t time_reference = 0;
  if (const AVStrDictEntry *e = strdict_get(s->metadata, "time_reference", nullptr, 0))
    std::sscanf(e->value, "%" SCNu64, &time_reference);
  ioctx_put_le64(io, time_reference);
  ioctx_put_le16(io, 1);
  int written = 0;
  if (const AVStrDictEntry *e = strdict_get(s->metadata, "umid", nullptr, 0)) {
    const size_t len = std::strlen(e->value);
    if (len > 2) {
      const char *p = e->value + 2;
      // Converts up to 8 groups of 16 hexadecimal digits, 8 bytes each. A 32-byte UMID, "0x" and
      // 64 digits, gives 4 groups, and the remaining 32 bytes are zeros. The first short or
      // malformed group ends the loop.
      for (int group = 0; group < 8; group++) {
        if (std::strlen(p) < 16) break;
        char digits[17];
        std::memcpy(digits, p, 16);
        digits[16] = '\0';
        char *endp = nullptr;
        const unsigned long long v = std::strtoull(digits, &endp, 16);
        if (!endp || *endp) break;
        // Big-endian output puts the bytes into the file in the order of the digits.
        ioctx_put_be64(io, v);
        written += 8;
        p += 16;
      }
    }
  }
  ioctx_fill(io, 0, 64 - written);
  ioctx_fill(io, 0, 190);
  if (const AVStrDictEntry *e = strdict_get(s->metadata, "coding_history", nullptr, 0))
    (void)ioctx_put_str(io, e->value);
  riff_end_chunk(io, start);
}

// The pointers are cleared because this runs from both the trailer and wav_deinit; the second call
// then has nothing left to free.
void peak_free(WavMuxState *wav) {
  mem_free(wav->peak_maxpos);
  mem_free(wav->peak_maxneg);
  mem_free(wav->peak_output);
  wav->peak_maxpos = wav->peak_maxneg = nullptr;
  wav->peak_output = nullptr;
}

// Adds the peaks of one block to the memory buffer that write_levl writes out at the end, then
// clears them for the next block.
int peak_write_frame(AVFormatContext *s) {
  auto *wav = static_cast<WavMuxState *>(s->priv);
  const int channels = s->streams[0]->params->ch_layout.count;
  // Reserves for the largest case, two peaks per channel at full sample width: 16-bit stereo needs
  // 2 * 2 * 2 = 8 bytes. Smaller settings use less of it.
  const int64_t need = int64_t{wav->peak_outbuf_bytes} + 2 * int64_t{wav->peak_bps} * channels;
  if (need > INT32_MAX) {
    log_message(s, LOG_ERROR, "Too many peak frames\n");
    // Switching peaks off here also keeps the trailer from writing an incomplete peak chunk.
    wav->write_peak = WAV_PEAK_OFF;
    return AVERR_RANGE;
  }
  if (need > wav->peak_outbuf_size) {
    // Doubling from 1024 bytes keeps the number of reallocations small; the cap holds the size
    // within the 32-bit field.
    int64_t grow = wav->peak_outbuf_size ? int64_t{wav->peak_outbuf_size} * 2 : 1024;
    if (grow < need) grow = need;
    if (grow > INT32_MAX) grow = INT32_MAX;
    auto *buf = static_cast<uint8_t *>(mem_realloc(wav->peak_output, static_cast<size_t>(grow)));
    if (!buf) {
      log_message(s, LOG_ERROR, "No memory for peak data\n");
      wav->write_peak = WAV_PEAK_OFF;
      return AVERR_NOMEM;
    }
    wav->peak_output = buf;
    wav->peak_outbuf_size = static_cast<int32_t>(grow);
  }
  uint8_t *out = wav->peak_output;
  for (int c = 0; c < channels; c++) {
    int32_t maxpos = wav->peak_maxpos[c];
    // The negative peak is stored as a magnitude. For -32768 that is 32768, which still fits into
    // 16 unsigned bits and, divided by 256, gives 128 for the 8-bit format.
    int32_t maxneg = -wav->peak_maxneg[c];
    if (wav->peak_bps == 2 && wav->peak_format == 1) {
      maxpos /= 256;
      maxneg /= 256;
    }
    // With one value per peak, the larger of the two magnitudes is kept.
    if (wav->peak_ppv == 1 && maxneg > maxpos) maxpos = maxneg;
    if (wav->peak_format == 1) {
      out[wav->peak_outbuf_bytes++] = static_cast<uint8_t>(maxpos);
      if (wav->peak_ppv == 2) out[wav->peak_outbuf_bytes++] = static_cast<uint8_t>(maxneg);
    } else {
      out[wav->peak_outbuf_bytes++] = static_cast<uint8_t>(maxpos);
      out[wav->peak_outbuf_bytes++] = static_cast<uint8_t>(maxpos >> 8);
      if (wav->peak_ppv == 2) {
        out[wav->peak_outbuf_bytes++] = static_cast<uint8_t>(maxneg);
        out[wav->peak_outbuf_bytes++] = static_cast<uint8_t>(maxneg >> 8);
      }
    }
    wav->peak_maxpos[c] = 0;
    wav->peak_maxneg[c] = 0;
  }
  wav->peak_num_frames++;
  return 0;
}

// Writes placeholders for sizes that are not known yet and leaves the data chunk open for the
// packets. The trailer fills them in if the output can seek.
int wav_write_header(AVFormatContext *s) {
  auto *wav = static_cast<WavMuxState *>(s->priv);
  AVIOContext *io = s->io;
  if (s->stream_count != 1) {
    log_message(s, LOG_ERROR, "WAVE files have exactly one stream\n");
    return AVERR_INVAL;
  }
  AVStream *st = s->streams[0];
  AVCodecParams *par = st->params;
  ioctx_write(io, reinterpret_cast<const uint8_t *>(wav->rf64 == WAV_RF64_ALWAYS ? "RF64" : "RIFF"), 4);
  ioctx_put_le32(io, 0xFFFFFFFFu);
  ioctx_write(io, reinterpret_cast<const uint8_t *>("WAVE"), 4);
  if (wav->rf64 != WAV_RF64_NEVER) {
    // Reserves 28 bytes right after the form type. In auto mode they are a JUNK chunk that readers
    // skip, and the trailer can turn it into ds64 without moving data.
    ioctx_write(io, reinterpret_cast<const uint8_t *>(wav->rf64 == WAV_RF64_ALWAYS ? "ds64" : "JUNK"), 4);
    ioctx_put_le32(io, 28);
    wav->ds64_pos = ioctx_tell(io);
    ioctx_fill(io, 0, 28);
  }
  if (wav->write_peak != WAV_PEAK_ONLY) {
    const int64_t fmt = riff_start_chunk(io, "fmt ");
    if (riff_put_wav_header(s, io, par, 0) < 0) {
      log_message(s, LOG_ERROR, "Codec %s not supported in WAVE format\n", codec_name_of(par->codec_id));
      return AVERR_NOSYS;
    }
    riff_end_chunk(io, fmt);
  }
  // The sample count is filled in by the trailer, so the chunk is written only to an output that
  // can seek.
  if (par->codec_tag != 0x0001 && seekable(io)) {
    const int64_t fact = riff_start_chunk(io, "fact");
    wav->fact_pos = ioctx_tell(io);
    ioctx_put_le32(io, 0);
    riff_end_chunk(io, fact);
  }
  if (wav->write_bext) write_bext(s);
  if (wav->write_peak != WAV_PEAK_OFF) {
    const AVCodecID id = par->codec_id;
    if (id != CODEC_ID_PCM_S16LE && id != CODEC_ID_PCM_U16LE && id != CODEC_ID_PCM_S8 && id != CODEC_ID_PCM_U8) {
      log_message(s, LOG_ERROR, "Codec %s not supported for Peak Chunk\n", codec_name_of(id));
      return -1;
    }
    wav->peak_bps = codec_bits_per_sample(id) / 8;
    // An 8-bit sample has no second byte to fill a 16-bit peak, so this combination is refused.
    if (wav->peak_bps == 1 && wav->peak_format == 2) {
      log_message(s, LOG_ERROR, "Writing 16 bit peak for 8 bit audio does not make sense\n");
      return AVERR_INVAL;
    }
    const int channels = par->ch_layout.count;
    if (channels <= 0 || int64_t{wav->peak_ppv} * wav->peak_bps * channels > UINT32_MAX) return AVERR_RANGE;
    wav->peak_maxpos = static_cast<int32_t *>(mem_alloc_zeroed(sizeof(int32_t) * static_cast<size_t>(channels)));
    wav->peak_maxneg = static_cast<int32_t *>(mem_alloc_zeroed(sizeof(int32_t) * static_cast<size_t>(channels)));
    if (!wav->peak_maxpos || !wav->peak_maxneg) {
      log_message(s, LOG_ERROR, "Out of memory\n");
      peak_free(wav);
      return AVERR_NOMEM;
    }
  }
  fmt_set_pts_info(st, 64, 1, static_cast<uint32_t>(par->sample_rate));
  // The reversed extremes let the first timestamp set both, and tell the trailer if none arrived.
  wav->minpts = INT64_MAX;
  wav->maxpts = INT64_MIN;
  wav->last_duration = 0;
  if (wav->write_peak != WAV_PEAK_ONLY) {
    // The metadata must come before the data chunk is opened, since packets are appended directly
    // to that chunk.
    riff_write_info(s);
    wav->data_pos = riff_start_chunk(io, "data");
  }
  return 0;
}

// Writes the samples unchanged and, if wanted, follows their peaks. The channel and block counters
// live in the state, so a block may span several packets.
int wav_write_packet(AVFormatContext *s, AVPacket *pkt) {
  auto *wav = static_cast<WavMuxState *>(s->priv);
  AVIOContext *io = s->io;
  AVCodecParams *par = s->streams[0]->params;
  if (wav->write_peak != WAV_PEAK_ONLY) ioctx_write(io, pkt->data, pkt->size);
  if (wav->write_peak != WAV_PEAK_OFF && wav->peak_maxpos) {
    const int channels = par->ch_layout.count;
    const AVCodecID id = par->codec_id;
    const int bps = wav->peak_bps;
    for (int i = 0; i + bps <= pkt->size; i += bps) {
      int32_t v;
      const uint8_t *p = pkt->data + i;
      // Unsigned samples lose their bias so that silence peaks at 0.
      switch (id) {
        case CODEC_ID_PCM_U8: v = static_cast<int32_t>(p[0]) - 128; break;
        case CODEC_ID_PCM_S8: v = static_cast<int8_t>(p[0]); break;
        // Maps 0 to -32768 and 65535 to 32767, the same range as signed samples.
        case CODEC_ID_PCM_U16LE: v = static_cast<int32_t>(p[0] | p[1] << 8) - 32768; break;
        default: v = static_cast<int16_t>(static_cast<uint16_t>(p[0] | p[1] << 8)); break;
      }
      const int c = wav->peak_channel;
      // Both peaks start at 0, so a block without negative samples has a negative peak of 0.
      if (v > wav->peak_maxpos[c]) wav->peak_maxpos[c] = v;
      if (v < wav->peak_maxneg[c]) wav->peak_maxneg[c] = v;
      if (++wav->peak_channel == channels) {
        wav->peak_channel = 0;
        if (++wav->peak_block_pos == wav->peak_block_size) {
          int ret = peak_write_frame(s);
          if (ret < 0) return ret;
          wav->peak_block_pos = 0;
        }
      }
    }
  }
  if (pkt->pts != AV_TS_UNSET) {
    if (pkt->pts < wav->minpts) wav->minpts = pkt->pts;
    if (pkt->pts > wav->maxpts) wav->maxpts = pkt->pts;
    wav->last_duration = pkt->duration;
  } else {
    // The packet has been written already; it just does not count towards the length that the
    // trailer works out.
    log_message(s, LOG_ERROR, "wav_write_packet: NOPTS\n");
  }
  return 0;
}

// Flushes the last, partly filled block first, because the number of peak frames is written before
// the peaks and must be final by then.
int write_levl(AVFormatContext *s) {
  auto *wav = static_cast<WavMuxState *>(s->priv);
  AVIOContext *io = s->io;
  if (wav->peak_block_pos) {
    int ret = peak_write_frame(s);
    if (ret < 0) return ret;
    wav->peak_block_pos = 0;
  }
  char timestamp[28] = {0};
  // Bit-exact output leaves the time field zero, so that two runs produce the same file.
  if (!(s->flags & FMT_FLAG_BITEXACT)) {
    log_message(s, LOG_INFO, "Writing local time and date to Peak Envelope Chunk\n");
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    const time_t secs = tv.tv_sec;
    struct tm tmv;
    char text[64];
    if (!localtime_r(&secs, &tmv) || !std::strftime(text, sizeof(text), "%Y:%m:%d:%H:%M:%S:", &tmv)) {
      log_message(s, LOG_ERROR, "Failed to write timestamp\n");
      return -1;
    }
    char full[96];
    std::snprintf(full, sizeof(full), "%s%03d", text, static_cast<int>(tv.tv_usec / 1000));
    // The text has 20 characters up to the last colon and 3 for the milliseconds, so 23 of the 28
    // bytes are used and the others stay zero.
    std::memcpy(timestamp, full, std::min(std::strlen(full), sizeof(timestamp)));
  }
  // Keep the chunk on an even position whatever preceded it.
  if (ioctx_tell(io) & 1) ioctx_put_byte(io, 0);
  const int64_t levl = riff_start_chunk(io, "levl");
  ioctx_put_le32(io, 1);
  ioctx_put_le32(io, static_cast<uint32_t>(wav->peak_format));
  ioctx_put_le32(io, static_cast<uint32_t>(wav->peak_ppv));
  ioctx_put_le32(io, static_cast<uint32_t>(wav->peak_block_size));
  ioctx_put_le32(io, static_cast<uint32_t>(s->streams[0]->params->ch_layout.count));
  ioctx_put_le32(io, wav->peak_num_frames);
  ioctx_put_le32(io, 0xFFFFFFFFu);
  // Distance from the chunk's start to the peaks: 8 bytes of chunk header, 8 fields of 4 bytes, 28
  // of time text and 60 of filler make 128. It must change if a field does.
  ioctx_put_le32(io, 128);
  ioctx_write(io, reinterpret_cast<const uint8_t *>(timestamp), 28);
  ioctx_fill(io, 0, 60);
  ioctx_write(io, wav->peak_output, wav->peak_outbuf_bytes);
  riff_end_chunk(io, levl);
  // This mode has no data chunk, so the trailer's position for the 64-bit header refers to this
  // one.
  if (wav->write_peak == WAV_PEAK_ONLY) wav->data_pos = levl;
  return 0;
}

// Closes the open chunks, adds the peak chunk and fills in the sizes and counts left open by the
// header. An output that cannot seek keeps its placeholders and gets no peak chunk.
int wav_write_trailer(AVFormatContext *s) {
  auto *wav = static_cast<WavMuxState *>(s->priv);
  AVIOContext *io = s->io;
  int ret = 0;
  if (seekable(io)) {
    // Taken before the chunk is closed and the peaks are written, so it marks the end of the
    // samples themselves.
    int64_t data_end = ioctx_tell(io);
    if (wav->write_peak != WAV_PEAK_ONLY && data_end - wav->data_pos < 0xFFFFFFFF) riff_end_chunk(io, wav->data_pos);
    if (wav->write_peak != WAV_PEAK_OFF && wav->peak_output) {
      ret = write_levl(s);
      if (wav->write_peak == WAV_PEAK_ONLY) data_end = ioctx_tell(io);
    }
    const int64_t file_size = ioctx_tell(io);
    // The outer size leaves out the first 8 bytes of the file. In auto mode the 64-bit form is
    // chosen once that size no longer fits into 32 bits.
    bool rf64 = wav->rf64 == WAV_RF64_ALWAYS || (wav->rf64 == WAV_RF64_AUTO && file_size - 8 > 0xFFFFFFFF);
    if (!rf64) {
      if (file_size - 8 <= 0xFFFFFFFF) {
        (void)ioctx_seek(io, 4, SEEK_SET);
        ioctx_put_le32(io, static_cast<uint32_t>(file_size - 8));
        (void)ioctx_seek(io, file_size, SEEK_SET);
      } else {
        log_message(s, LOG_ERROR, "Filesize %lld invalid for wav, output file will be broken\n",
                    static_cast<long long>(file_size));
      }
    }
    AVStream *st = s->streams[0];
    int64_t samples = 0;
    if (wav->maxpts >= wav->minpts)
      samples = scale_to_base(wav->maxpts - wav->minpts + wav->last_duration, st->time_base,
                              AVFraction{1, st->params->sample_rate});
    if (st->params->codec_tag != 0x0001 && wav->fact_pos) {
      (void)ioctx_seek(io, wav->fact_pos, SEEK_SET);
      // A sample count too large for 32 bits also selects the 64-bit form in auto mode, even if
      // the file size would fit. The maximum value stored here stands in for the count written to
      // ds64.
      if (rf64 || (wav->rf64 == WAV_RF64_AUTO && samples > 0xFFFFFFFF)) {
        ioctx_put_le32(io, 0xFFFFFFFFu);
        rf64 = true;
      } else {
        ioctx_put_le32(io, static_cast<uint32_t>(samples));
      }
      (void)ioctx_seek(io, file_size, SEEK_SET);
    }
    // Needs the space reserved by the header. The file id and the reserved chunk's id are
    // rewritten, so a file begun as RIFF ends up as RF64 with its samples in place.
    if (rf64 && wav->ds64_pos) {
      (void)ioctx_seek(io, 0, SEEK_SET);
      ioctx_write(io, reinterpret_cast<const uint8_t *>("RF64"), 4);
      ioctx_put_le32(io, 0xFFFFFFFFu);
      (void)ioctx_seek(io, wav->ds64_pos - 8, SEEK_SET);
      ioctx_write(io, reinterpret_cast<const uint8_t *>("ds64"), 4);
      ioctx_put_le32(io, 28);
      ioctx_put_le64(io, static_cast<uint64_t>(file_size - 8));
      // The data chunk's own length: a peak chunk after it is not data.
      ioctx_put_le64(io, static_cast<uint64_t>(data_end - wav->data_pos));
      ioctx_put_le64(io, static_cast<uint64_t>(samples));
      // The table of further chunk sizes is empty. With three 64-bit values before it, this
      // completes the 28 bytes.
      ioctx_put_le32(io, 0);
      (void)ioctx_seek(io, wav->data_pos - 4, SEEK_SET);
      // The 32-bit data size is set to its maximum, since the real one now stands in ds64.
      ioctx_put_le32(io, 0xFFFFFFFFu);
      (void)ioctx_seek(io, file_size, SEEK_SET);
    }
  }
  peak_free(wav);
  return ret;
}

// Frees the peak buffers if the trailer did not run, for example after a failed header.
void wav_deinit(AVFormatContext *s) {
  if (s->priv) peak_free(static_cast<WavMuxState *>(s->priv));
}

}  // namespace

const AVDemuxer wav_demuxer = {
    .name = "wav",
    .long_name = "WAV / WAVE (Waveform Audio)",
    .flags = FMT_GENERIC_INDEX,
    .codec_tags = wav_codec_tags,
    .priv_class = &kWavDemuxClass,
    .priv_size = static_cast<int32_t>(sizeof(WavDemuxState)),
    .op_probe = wav_probe,
    .op_read_header = wav_read_header,
    .op_read_packet = wav_read_packet,
    .op_read_seek = wav_read_seek,
};

const AVMuxer wav_muxer = {
    .name = "wav",
    .long_name = "WAV / WAVE (Waveform Audio)",
    .mime_types = "audio/x-wav",
    .extensions = "wav",
    .audio_codec = CODEC_ID_PCM_S16LE,
    .flags = FMT_TS_NONSTRICT,
    .codec_tags = wav_codec_tags,
    .priv_class = &kWavMuxClass,
    .priv_size = static_cast<int32_t>(sizeof(WavMuxState)),
    .op_write_header = wav_write_header,
    .op_write_packet = wav_write_packet,
    .op_write_trailer = wav_write_trailer,
    .op_deinit = wav_deinit,
};
