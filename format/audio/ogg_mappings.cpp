/*
 * Identifies the codec of an Ogg stream from its first packet and turns the header packets into
 * stream parameters, extradata and tags. A constant table ties each signature and codec id to
 * three functions, and the two lookups at the end return pointers into it. The header functions
 * take packets in order from n = 0 and leave in OggCodecState what the duration and granule
 * functions read later, so the headers have to be finished first. Vorbis durations also depend on
 * the packet before, so data packets must be passed once each and in stream order.
 */
#include "format/audio/ogg_mappings.h"

#include <cstring>

#include "codec/cfg/opus_toc.h"
#include "codec/flac/flac_syntax.h"
#include "format/audio/vorbis_comment.h"
#include "format/format.h"
#include "util/channel_layout.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/packet.h"

namespace {

// These readers don't check bounds; callers compare the packet size first.
uint32_t le16(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t le32(const uint8_t *p) { return le16(p) | le16(p + 2) << 16; }
uint32_t be16(const uint8_t *p) { return uint32_t(p[0]) << 8 | p[1]; }
uint32_t be24(const uint8_t *p) { return uint32_t(p[0]) << 16 | be16(p + 1); }
uint32_t be32(const uint8_t *p) { return be16(p) << 16 | be16(p + 2); }

// Replaces the stream's extradata with a copy of p, followed by zeroed padding that extradata_size
// doesn't count. The old buffer is freed before the copy, so p must not point into it.
int set_extradata(AVStream *st, const uint8_t *p, size_t size) {
  AVCodecParams *par = st->params;
  mem_free(par->extradata);
  // Cleared before the allocation, so a failure leaves a null pointer with size 0 rather than a
  // stale size.
  par->extradata_size = 0;
  par->extradata = static_cast<uint8_t *>(mem_alloc_zeroed(size + PACKET_PADDING));
  if (!par->extradata) return AVERR_NOMEM;
  if (size) std::memcpy(par->extradata, p, size);
  par->extradata_size = static_cast<int32_t>(size);
  return 0;
}

// Three headers in Xiph lacing: 2, the 255-run sizes of the first two,
// then the headers.
int set_xiph_extradata(AVStream *st, const std::vector<std::vector<uint8_t>> &h) {
  std::vector<uint8_t> x = {2};
  for (int i = 0; i < 2; i++) {
    size_t n = h[i].size();
    // A size of 4000 becomes fifteen 255s and then 175. The third size isn't stored, as a reader
    // gets it from the total.
    for (; n >= 255; n -= 255) x.push_back(255);
    x.push_back(static_cast<uint8_t>(n));
  }
  for (const auto &p : h) x.insert(x.end(), p.begin(), p.end());
  return set_extradata(st, x.data(), x.size());
}

// Sets the parameters common to the audio codecs. The 1/rate time base makes one tick one sample,
// which is why granule_as_is can pass positions through.
int set_audio(AVStream *st, AVCodecID id, int rate, int channels) {
  AVCodecParams *par = st->params;
  par->kind = MEDIA_KIND_AUDIO;
  par->codec_id = id;
  par->sample_rate = rate;
  speaker_layout_release(&par->ch_layout);
  speaker_layout_default(&par->ch_layout, channels);
  par->channels = channels;
  fmt_set_pts_info(st, 64, 1, static_cast<uint32_t>(rate));
  return 0;
}

// A malformed comment block doesn't fail the stream, but other errors, such as running out of
// memory, are passed on.
int comments(AVFormatContext *s, AVStream *st, const uint8_t *p, int size) {
  const int ret = vorbis_comment_parse(s, &st->metadata, p, size, nullptr);
  return ret == AVERR_INVALIDDATA ? 0 : ret;  // what parsed is kept
}

int64_t granule_as_is(const OggCodecState *, int64_t g) { return g; }

// ---- Opus (RFC 7845) --------------------------------------------------------------

int opus_header(AVFormatContext *s, AVStream *st, OggCodecState *cs, const uint8_t *p, int size, int n) {
  if (n == 0) {
    // The signature was already matched by the table lookup. The high four bits of the version
    // byte must be 0, which accepts versions 0 to 15.
    if (size < 19 || (p[8] & 0xF0) != 0 || p[9] == 0) {
      log_message(s, LOG_ERROR, "Invalid OpusHead\n");
      return AVERR_INVALIDDATA;
    }
    cs->pre_skip = static_cast<int32_t>(le16(p + 10));
    // Opus granules count at 48 kHz, so the original input rate stored in the header is not used
    // here.
    set_audio(st, CODEC_ID_OPUS, 48000, p[9]);
    st->params->initial_padding = cs->pre_skip;
    if (int ret = set_extradata(st, p, static_cast<size_t>(size)); ret < 0) return ret;
    return 1;
  }
  // A second packet without this signature is not an error: it gives no tags and still ends the
  // headers.
  if (size >= 8 && !std::memcmp(p, "OpusTags", 8))
    if (int ret = comments(s, st, p + 8, size - 8); ret < 0) return ret;
  return 0;
}

int64_t opus_duration(OggCodecState *, const uint8_t *p, int size) {
  const int n = opus_packet_samples(p, size);
  return n < 0 ? -1 : n;
}

// ---- Vorbis (the Vorbis I document, section 4) ----------------------------------

// Bits of the setup header are packed from the least significant end.
struct LsbBits {
  const uint8_t *p;
  // Reads n bits from bit pos, the first one read becoming the lowest. From the byte 0x06, at(1,
  // 2) gives 3. The caller keeps the range inside the buffer.
  uint32_t at(int64_t pos, int n) const {
    uint32_t v = 0;
    for (int i = 0; i < n; i++) v |= uint32_t((p[(pos + i) >> 3] >> ((pos + i) & 7)) & 1) << i;
    return v;
  }
};

// The modes end the setup header, just before the framing bit: read them
// backwards (41 bits each, window and transform types zero) until the
// count before them matches.
int vorbis_modes(OggCodecState *cs, const uint8_t *p, int size) {
  // The framing bit is the last set bit of the packet, so zero bytes after it are skipped.
  int last = size - 1;
  while (last >= 0 && !p[last]) last--;
  if (last < 7) return AVERR_INVALIDDATA;
  // Bit index of the highest set bit in that byte: byte 99 with value 0x04 gives 99 * 8 + 2 = 794.
  const int64_t framing = int64_t{last} * 8 + (31 - __builtin_clz(p[last]));
  const LsbBits bits{p};
  const int64_t header_start = 7 * 8;  // after the packet type and "vorbis"
  std::vector<uint8_t> flags;  // last mode first
  int found = 0;
  // The six extra bits are the mode count in front of the entries, so the bound keeps both reads
  // after the header's start. That field stores the count minus one, hence at most 64 modes.
  for (int64_t pos = framing; pos - 41 - 6 >= header_start && flags.size() < 64;) {
    const int64_t start = pos - 41;
    // Nonzero window or transform bits mean that the walk has left the mode list.
    if (bits.at(start + 1, 16) || bits.at(start + 17, 16)) break;
    flags.push_back(static_cast<uint8_t>(bits.at(start, 1)));
    pos = start;
    // A match doesn't end the walk, because bits of a mode entry can look like a count by chance;
    // the longest list that matches is kept. With two modes, the field before the second entry
    // read holds 1.
    if (static_cast<int>(bits.at(pos - 6, 6)) + 1 == static_cast<int>(flags.size())) found = static_cast<int>(flags.size());
  }
  if (!found) return AVERR_INVALIDDATA;
  // The flags were gathered last mode first, so the reversed range puts mode 0 at index 0, as
  // vorbis_duration expects.
  cs->mode_blockflag.assign(flags.rend() - found, flags.rend());
  // The smallest width that can number all the modes: 1 mode needs 0 bits, 2 need 1, and 3 need 2.
  int bits_needed = 0;
  while ((1 << bits_needed) < found) bits_needed++;
  cs->mode_bits = bits_needed;
  return 0;
}

int vorbis_header(AVFormatContext *s, AVStream *st, OggCodecState *cs, const uint8_t *p, int size, int n) {
  static const uint8_t kTypes[3] = {1, 3, 5};
  // n indexes kTypes, so it must stay within 0 to 2; returning 0 for packet 2 tells the caller to
  // stop.
  if (size < 7 || p[0] != kTypes[n] || std::memcmp(p + 1, "vorbis", 6)) {
    log_message(s, LOG_ERROR, "Invalid Vorbis header %d\n", n);
    return AVERR_INVALIDDATA;
  }
  // All three packets are kept because the extradata can only be built once the last one is here.
  cs->header_packets.emplace_back(p, p + size);
  if (n == 0) {
    if (size < 30 || p[11] == 0 || le32(p + 12) == 0 || le32(p + 12) > INT32_MAX) return AVERR_INVALIDDATA;
    // The byte holds two exponents, the short block's in the low half. 0xB8 gives blocks of 256
    // and 2048 samples.
    const int bs0 = p[28] & 15, bs1 = p[28] >> 4;
    if (bs0 < 6 || bs1 > 13 || bs0 > bs1) return AVERR_INVALIDDATA;
    cs->blocksize[0] = 1 << bs0;
    cs->blocksize[1] = 1 << bs1;
    set_audio(st, CODEC_ID_VORBIS, static_cast<int>(le32(p + 12)), p[11]);
    // The nominal bit rate is only a hint, and a value of zero or below means that none was given.
    if (int32_t nominal = static_cast<int32_t>(le32(p + 20)); nominal > 0) st->params->bit_rate = nominal;
    return 1;
  }
  if (n == 1) {
    if (int ret = comments(s, st, p + 7, size - 7); ret < 0) return ret;
    return 1;
  }
  if (vorbis_modes(cs, p, size) < 0) {
    log_message(s, LOG_ERROR, "Invalid Vorbis setup header\n");
    return AVERR_INVALIDDATA;
  }
  if (int ret = set_xiph_extradata(st, cs->header_packets); ret < 0) return ret;
  cs->header_packets.clear();
  return 0;
}

// A packet's samples: a quarter of the previous block plus a quarter of
// this one; the first packet only primes the decoder.
int64_t vorbis_duration(OggCodecState *cs, const uint8_t *p, int size) {
  // A set lowest bit marks a header packet, not audio. The failing returns leave prev_blocksize as
  // it was.
  if (size < 1 || (p[0] & 1) || cs->mode_blockflag.empty()) return -1;
  const uint32_t mode = (p[0] >> 1) & ((1u << cs->mode_bits) - 1);
  if (mode >= cs->mode_blockflag.size()) return -1;
  const int bs = cs->blocksize[cs->mode_blockflag[mode]];
  // A 256 block followed by a 2048 block yields 64 + 512 = 576 samples.
  const int64_t d = cs->prev_blocksize ? cs->prev_blocksize / 4 + bs / 4 : 0;
  cs->prev_blocksize = bs;
  return d;
}

// ---- FLAC (the Ogg mapping of FLAC 1.0) ---------------------------------------------

int flac_header(AVFormatContext *s, AVStream *st, OggCodecState *cs, const uint8_t *p, int size, int n) {
  if (n == 0) {
    FlacStreamInfo si;
    // The STREAMINFO body starts at byte 17, after 13 bytes of Ogg mapping and signature and a
    // 4-byte block header.
    if (size < 13 + 4 + FLAC_STREAMINFO_SIZE || p[5] != 1 || std::memcmp(p + 9, "fLaC", 4) ||
        (p[13] & 0x7F) != FLAC_METADATA_STREAMINFO ||
        flac_parse_streaminfo(p + 17, FLAC_STREAMINFO_SIZE, &si) < 0) {
      log_message(s, LOG_ERROR, "Invalid FLAC Ogg header\n");
      return AVERR_INVALIDDATA;
    }
    // The field counts the header packets after this one, so a value of 1 makes two in all.
    cs->headers_total = 1 + static_cast<int32_t>(be16(p + 7));
    set_audio(st, CODEC_ID_FLAC, si.sample_rate, si.channels);
    st->params->bits_per_raw_sample = si.bps;
    // Replaces the default layout from set_audio with the one FLAC assigns to this channel count.
    speaker_layout_release(&st->params->ch_layout);
    (void)speaker_layout_from_mask(&st->params->ch_layout, flac_channel_mask(si.channels));
    if (int ret = set_extradata(st, p + 17, FLAC_STREAMINFO_SIZE); ret < 0) return ret;
    return cs->headers_total > 1 ? 1 : 0;
  }
  if (size >= 4) {
    const int type = p[0] & 0x7F;
    const uint32_t len = be24(p + 1);
    // A block whose length exceeds its packet is skipped rather than failing the stream. For
    // pictures, only running out of memory counts as an error.
    if (len <= static_cast<uint32_t>(size - 4)) {
      int ret = 0;
      if (type == FLAC_METADATA_VORBIS_COMMENT) ret = comments(s, st, p + 4, static_cast<int>(len));
      if (type == FLAC_METADATA_PICTURE && flac_picture_parse(s, p + 4, static_cast<int>(len)) == AVERR_NOMEM)
        ret = AVERR_NOMEM;
      if (ret < 0) return ret;
    }
    // The last-block bit ends the headers even if the announced count promised more.
    if (p[0] & 0x80) return 0;  // the last metadata block
  }
  return n + 1 < cs->headers_total ? 1 : 0;
}

int64_t flac_duration(OggCodecState *, const uint8_t *p, int size) {
  FlacFrameHeader h;
  return flac_parse_frame_header(p, size, &h) == 0 ? h.blocksize : -1;
}

// ---- Speex ------------------------------------------------------------------------

int speex_header(AVFormatContext *s, AVStream *st, OggCodecState *cs, const uint8_t *p, int size, int n) {
  if (n == 0) {
    if (size < 80) {
      log_message(s, LOG_ERROR, "Invalid Speex header\n");
      return AVERR_INVALIDDATA;
    }
    const uint32_t rate = le32(p + 36), channels = le32(p + 48), frame = le32(p + 56), frames = le32(p + 64);
    if (rate == 0 || rate > 192000 || channels < 1 || channels > 2 || frame == 0 || frame > 1920 || frames > 64)
      return AVERR_INVALIDDATA;
    // A frame count of 0 is taken as 1. With 160 samples a frame and 2 frames, each packet lasts
    // 320; the limits above cap the product at 122880.
    cs->samples_per_packet = static_cast<int32_t>(frame * (frames ? frames : 1));
    set_audio(st, CODEC_ID_SPEEX, static_cast<int>(rate), static_cast<int>(channels));
    st->params->frame_size = static_cast<int32_t>(frame);
    if (int ret = set_extradata(st, p, static_cast<size_t>(size)); ret < 0) return ret;
    // Two standard headers plus the extra ones the stream announces; a number above 8 is taken as
    // none.
    cs->headers_total = 2 + static_cast<int32_t>(le32(p + 68) > 8 ? 0 : le32(p + 68));
    return 1;
  }
  if (n == 1 && comments(s, st, p, size) == AVERR_NOMEM) return AVERR_NOMEM;
  return n + 1 < cs->headers_total ? 1 : 0;
}

int64_t speex_duration(OggCodecState *cs, const uint8_t *, int) { return cs->samples_per_packet; }

// ---- Theora (the Theora document, section 6) ---------------------------------------

int theora_header(AVFormatContext *s, AVStream *st, OggCodecState *cs, const uint8_t *p, int size, int n) {
  static const uint8_t kTypes[3] = {0x80, 0x81, 0x82};
  if (size < 7 || p[0] != kTypes[n] || std::memcmp(p + 1, "theora", 6)) {
    log_message(s, LOG_ERROR, "Invalid Theora header %d\n", n);
    return AVERR_INVALIDDATA;
  }
  cs->header_packets.emplace_back(p, p + size);
  if (n == 0) {
    if (size < 42) return AVERR_INVALIDDATA;
    // Packs the three version bytes into one number, so that 3.2.1 becomes 0x030201 and
    // theora_granule_end can compare it.
    cs->theora_version = static_cast<int32_t>(p[7] << 16 | p[8] << 8 | p[9]);
    const uint32_t num = be32(p + 22), den = be32(p + 26);
    if (!num || !den || num > INT32_MAX || den > INT32_MAX) return AVERR_INVALIDDATA;
    AVCodecParams *par = st->params;
    par->kind = MEDIA_KIND_VIDEO;
    par->codec_id = CODEC_ID_THEORA;
    par->width = static_cast<int32_t>(be24(p + 14));
    par->height = static_cast<int32_t>(be24(p + 17));
    cs->granule_shift = ((p[40] & 3) << 3) | (p[41] >> 5);
    // The time base is the inverse of the frame rate: 30000/1001 frames per second gives ticks of
    // 1001/30000 s. One frame is then one tick, the fixed value of theora_duration.
    fmt_set_pts_info(st, 64, den, num);
    st->avg_frame_rate = {static_cast<int32_t>(num), static_cast<int32_t>(den)};
    return 1;
  }
  if (n == 1) {
    if (int ret = comments(s, st, p + 7, size - 7); ret < 0) return ret;
    return 1;
  }
  if (int ret = set_xiph_extradata(st, cs->header_packets); ret < 0) return ret;
  cs->header_packets.clear();
  return 0;
}

int64_t theora_duration(OggCodecState *, const uint8_t *, int) { return 1; }

// The frame count at the end of the page: the last key frame's number plus
// the frames since; from 3.2.1 on positions count from 1.
int64_t theora_granule_end(const OggCodecState *cs, int64_t g) {
  // With a shift of 6, position 1987 splits into 31 and 3, so 34 frames have ended.
  const int64_t frames = (g >> cs->granule_shift) + (g & ((int64_t{1} << cs->granule_shift) - 1));
  return cs->theora_version < 0x030201 ? frames + 1 : frames;
}

// The FLAC signature is two literals because the F would otherwise be read as another digit of the
// hex escape.
constexpr OggMapping kMappings[] = {
    {"OpusHead", 8, CODEC_ID_OPUS, opus_header, opus_duration, granule_as_is},
    {"\x01vorbis", 7, CODEC_ID_VORBIS, vorbis_header, vorbis_duration, granule_as_is},
    {"\x7F" "FLAC", 5, CODEC_ID_FLAC, flac_header, flac_duration, granule_as_is},
    {"Speex   ", 8, CODEC_ID_SPEEX, speex_header, speex_duration, granule_as_is},
    {"\x80theora", 7, CODEC_ID_THEORA, theora_header, theora_duration, theora_granule_end},
};

}  // namespace

// The size is compared first, so a packet shorter than a signature is never read past its end.
const OggMapping *ogg_find_mapping(const uint8_t *p, int size) noexcept {
  for (const OggMapping &m : kMappings)
    if (size >= m.magic_size && !std::memcmp(p, m.magic, static_cast<size_t>(m.magic_size))) return &m;
  return nullptr;
}

const OggMapping *ogg_mapping_of_codec(AVCodecID id) noexcept {
  for (const OggMapping &m : kMappings)
    if (m.codec == id) return &m;
  return nullptr;
}
