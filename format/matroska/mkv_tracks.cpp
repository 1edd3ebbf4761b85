// Track set-up: a stream per usable TrackEntry, with its codec, the
// CodecPrivate turned into the codec's extradata, timing, dispositions and
// the video, audio and subtitle properties.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <strings.h>

#include "codec/cfg/mpeg4audio.h"
#include "codec/codec.h"
#include "format/demux.h"
#include "format/io/ioctx.h"
#include "format/matroska/mkv_codec_ids.h"
#include "format/matroska/mkv_demux.h"
#include "format/riff.h"
#include "util/dict.h"
#include "util/crc.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/rational.h"

namespace {

// The top byte is widened to unsigned before the shift, as a byte of 0x80 or more shifted by 24
// would not fit in an int.
uint32_t rl32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint32_t rl16(const uint8_t *p) { return static_cast<uint32_t>(p[0] | p[1] << 8); }
// Puts the first character into the lowest byte, so that the result can be compared with rl32 of
// four stored bytes: "H264" gives 0x34363248. The casts through uint8_t keep a signed char from
// spreading its sign into the other bytes.
constexpr uint32_t fourcc(char a, char b, char c, char d) {
  return static_cast<uint32_t>(static_cast<uint8_t>(a)) | static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24;
}

// BITMAPINFOHEADER compression codes of the video codecs that reach
// Matroska in VFW compatibility mode.
const AVCodecTag kVfwTags[] = {
    {CODEC_ID_H264, fourcc('H', '2', '6', '4')}, {CODEC_ID_H264, fourcc('h', '2', '6', '4')},
    {CODEC_ID_H264, fourcc('a', 'v', 'c', '1')}, {CODEC_ID_HEVC, fourcc('H', 'E', 'V', 'C')},
    {CODEC_ID_HEVC, fourcc('h', 'v', 'c', '1')}, {CODEC_ID_MPEG4, fourcc('F', 'M', 'P', '4')},
    {CODEC_ID_MPEG4, fourcc('X', 'V', 'I', 'D')}, {CODEC_ID_MPEG4, fourcc('D', 'I', 'V', 'X')},
    {CODEC_ID_MPEG4, fourcc('D', 'X', '5', '0')}, {CODEC_ID_MPEG4, fourcc('M', 'P', '4', 'V')},
    {CODEC_ID_MSMPEG4V3, fourcc('D', 'I', 'V', '3')}, {CODEC_ID_MSMPEG4V3, fourcc('M', 'P', '4', '3')},
    {CODEC_ID_MJPEG, fourcc('M', 'J', 'P', 'G')}, {CODEC_ID_VP8, fourcc('V', 'P', '8', '0')},
    {CODEC_ID_VP9, fourcc('V', 'P', '9', '0')}, {CODEC_ID_AV1, fourcc('A', 'V', '0', '1')},
    {CODEC_ID_MPEG2VIDEO, fourcc('M', 'P', 'G', '2')}, {CODEC_ID_MPEG1VIDEO, fourcc('M', 'P', 'G', '1')},
    {CODEC_ID_RAWVIDEO, 0}, {CODEC_ID_NONE, 0},
};

// The comparison is exact, which is why some codes are listed in two spellings. The loop ends on
// the codec and not on the tag, because tag 0 is a real entry: compression 0 means raw video.
AVCodecID vfw_codec(uint32_t tag) {
  for (const AVCodecTag *t = kVfwTags; t->id != CODEC_ID_NONE; t++)
    if (t->tag == tag) return t->id;
  return CODEC_ID_NONE;
}

// Replaces the extradata by a copy of data. The old buffer is freed first, so data must not point
// into it. A size of 0 or less just clears the extradata and succeeds. The zeroed padding behind
// the bytes is allocated but not counted in extradata_size.
int set_extradata(AVCodecParams *par, const uint8_t *data, int32_t size) {
  mem_free(par->extradata);
  par->extradata = nullptr;
  par->extradata_size = 0;
  if (size <= 0) return 0;
  par->extradata = static_cast<uint8_t *>(mem_alloc_zeroed(static_cast<size_t>(size) + PACKET_PADDING));
  if (!par->extradata) return AVERR_NOMEM;
  std::memcpy(par->extradata, data, static_cast<size_t>(size));
  par->extradata_size = size;
  return 0;
}

// The profile of an A_AAC/... CodecID.
int32_t aac_profile(const char *codec_id) {
  // The values are MPEG-4 audio object types. The search is for substrings, so
  // "A_AAC/MPEG4/LC/SBR" gives 2 here and the caller looks for SBR on its own.
  if (std::strstr(codec_id, "MAIN")) return 1;
  if (std::strstr(codec_id, "LC")) return 2;
  if (std::strstr(codec_id, "SSR")) return 3;
  return 4;
}

// Builds an AudioSpecificConfig for AAC tracks without a CodecPrivate: 5 bits of object type, 4 of
// rate index, 4 of channels and 3 zero bits. LC at 44100 Hz (index 4) in stereo gives 0x10 | 0x02
// = 0x12 and 0x00 | 0x10 = 0x10.
int aac_config_from_codec_id(const MkvDemuxTrack *t, AVCodecParams *par) {
  const int profile = aac_profile(t->codec_id);
  int rate_index = mpeg4audio_rate_index(static_cast<int32_t>(t->audio.sample_rate));
  if (rate_index < 0) rate_index = 15;
  uint8_t asc[5];
  asc[0] = static_cast<uint8_t>(profile << 3 | (rate_index & 0x0E) >> 1);
  asc[1] = static_cast<uint8_t>((rate_index & 0x01) << 7 | (t->audio.channels & 0x0F) << 3);
  int size = 2;
  if (std::strstr(t->codec_id, "SBR")) {
    int out_index = mpeg4audio_rate_index(static_cast<int32_t>(t->audio.out_sample_rate));
    if (out_index < 0) out_index = 15;
    // These bytes are the 11-bit sync word 0x2B7 followed by object type 5 for SBR. The next byte
    // holds the SBR-present bit and the output rate's index: 44100 Hz gives 0x80 | 4 << 3 = 0xA0.
    asc[2] = 0x56;
    asc[3] = 0xE5;
    asc[4] = static_cast<uint8_t>(0x80 | out_index << 3);
    size = 5;
  }
  return set_extradata(par, asc, size);
}

// A memory reader over a CodecPrivate, for the RIFF structure parser.
int wav_header_from_private(AVFormatContext *s, const EbmlBin *priv, AVCodecParams *par) {
  AVIOContext *io = ioctx_alloc(priv->data, priv->size, 0, nullptr, nullptr, nullptr, nullptr);
  if (!io) return AVERR_NOMEM;
  const int ret = riff_get_wav_header(s, io, par, priv->size, 0);
  ioctx_free(&io);
  return ret;
}

// A VORBIS_COMMENT block after STREAMINFO may name the channel layout.
int flac_channel_mask(AVFormatContext *s, const EbmlBin &priv, AVCodecParams *par) {
  // Starts behind the "fLaC" marker; the caller has checked that at least 42 bytes are there.
  // STREAMINFO is walked over like other blocks of no interest.
  const uint8_t *p = priv.data + 4, *end = priv.data + priv.size;
  // A block header is one byte with the last-block bit and the type, then a 24-bit big-endian
  // length. The mask is optional information, so a block that runs past the end finishes the
  // search with 0 and the track is still set up.
  while (end - p >= 4) {
    const bool last = p[0] & 0x80;
    const int type = p[0] & 0x7F;
    const int64_t len = static_cast<int64_t>(p[1]) << 16 | p[2] << 8 | p[3];
    p += 4;
    if (len > end - p) return 0;
    if (type == 4) {
      const uint8_t *c = p, *cend = p + len;
      if (cend - c < 4) return 0;
      // Inside the comment block the lengths are little-endian, unlike those of the block headers.
      // Held in 64 bits, a length of 0xFFFFFFFF stays positive and fails the comparison, which
      // also reserves 4 bytes for the comment count.
      const int64_t vendor = rl32(c);
      c += 4;
      if (vendor > cend - c - 4) return 0;
      c += vendor;
      const uint32_t count = rl32(c);
      c += 4;
      static const char kKey[] = "WAVEFORMATEXTENSIBLE_CHANNEL_MASK=";
      const size_t key_len = sizeof(kKey) - 1;
      // The count comes from the file and may be far too large, so the bytes left bound the loop
      // as well.
      for (uint32_t i = 0; i < count && cend - c >= 4; i++) {
        const int64_t clen = rl32(c);
        c += 4;
        if (clen > cend - c) return 0;
        // The length must exceed the key, which keeps the comparison inside the comment and passes
        // over a key with an empty value.
        if (static_cast<size_t>(clen) > key_len && !strncasecmp(reinterpret_cast<const char *>(c), kKey, key_len)) {
          // Comments are not null-terminated; strtoul on the raw bytes would run into what
          // follows. Base 0 takes both "0x33" and "51".
          const std::string value(reinterpret_cast<const char *>(c) + key_len, static_cast<size_t>(clen) - key_len);
          const unsigned long mask = std::strtoul(value.c_str(), nullptr, 0);
          // The limit admits 18 speaker bits. Text without a number parses as 0 and is refused by
          // the lower bound.
          if (mask < 1 || mask > 0x3FFFF) {
            log_message(s, LOG_WARNING, "Invalid value of WAVEFORMATEXTENSIBLE_CHANNEL_MASK\n");
          } else {
            // The old layout is released before it is overwritten. With a count now set,
            // setup_audio leaves the layout alone and does not fall back on the Channels element.
            speaker_layout_release(&par->ch_layout);
            if (int ret = speaker_layout_from_mask(&par->ch_layout, mask); ret < 0) return ret;
            par->channel_mask = mask;
            par->channels = par->ch_layout.count;
          }
        }
        c += clen;
      }
    }
    p += len;
    if (last) break;
  }
  return 0;
}

// What read_codec_private reports back. setup_track starts it with the codec of the CodecID and
// zeros: offset 0 copies the whole CodecPrivate as extradata, and a zero tag or bit count leaves
// the value in par as it is.
struct PrivateResult {
  AVCodecID codec;
  int32_t extradata_offset;  // -1: the handler set the extradata itself
  int32_t bits_per_coded_sample;
  uint32_t codec_tag;
};

// The per-codec reading of CodecPrivate; returns 0 or an error.
int read_codec_private(AVFormatContext *s, MkvDemuxTrack *t, AVCodecParams *par, PrivateResult *res) {
  const EbmlBin &priv = t->codec_priv;
  // A reference, so an assignment to codec below changes what setup_track stores in par->codec_id.
  AVCodecID &codec = res->codec;
  const char *cid = t->codec_id;
  // The private data is a 40-byte BITMAPINFOHEADER with the bit count at 14 and the compression
  // code at 16; what follows belongs to the codec. A CodecPrivate of 52 bytes leaves 12 bytes of
  // extradata.
  if (!std::strcmp(cid, "V_MS/VFW/FOURCC") && priv.size >= 40) {
    res->bits_per_coded_sample = static_cast<int32_t>(rl16(priv.data + 14));
    res->codec_tag = rl32(priv.data + 16);
    codec = vfw_codec(res->codec_tag);
    res->extradata_offset = 40;
    t->ms_compat = 1;
    if (codec == CODEC_ID_NONE) log_message(s, LOG_INFO, "Unknown/unsupported AVCodecID %s.\n", cid);
  } else if (!std::strcmp(cid, "A_MS/ACM") && priv.size >= 14) {
    if (int ret = wav_header_from_private(s, &priv, par); ret < 0) return ret;
    // The RIFF parser has put the codec into par; without this copy setup_track would overwrite it
    // with the one looked up from the CodecID.
    codec = par->codec_id;
    res->extradata_offset = -1;
  } else if (codec == CODEC_ID_PCM_S16LE || codec == CODEC_ID_PCM_S16BE) {
    // The CodecID gives the byte order but not the sample width, so the bit depth picks the
    // format. Depths other than 8, 24 and 32 keep the 16-bit codec. The order is noted before
    // codec is reassigned.
    const bool le = codec == CODEC_ID_PCM_S16LE;
    if (t->audio.bit_depth == 8)
      codec = CODEC_ID_PCM_U8;
    else if (t->audio.bit_depth == 24)
      codec = le ? CODEC_ID_PCM_S24LE : CODEC_ID_PCM_S24BE;
    else if (t->audio.bit_depth == 32)
      codec = le ? CODEC_ID_PCM_S32LE : CODEC_ID_PCM_S32BE;
  } else if (codec == CODEC_ID_PCM_F32LE && t->audio.bit_depth == 64) {
    codec = CODEC_ID_PCM_F64LE;
  } else if (codec == CODEC_ID_AAC && !priv.size) {
    if (int ret = aac_config_from_codec_id(t, par); ret < 0) return ret;
    res->extradata_offset = -1;
  } else if (codec == CODEC_ID_ALAC && priv.size && priv.size < INT32_MAX - 12) {
    // Puts a 12-byte atom head before the private data: the total size in big-endian, "alac", and
    // four zero bytes left by the zeroed allocation. 24 private bytes give a size of 36, stored as
    // 00 00 00 24. The bound in the condition keeps this sum from overflowing.
    const int32_t size = priv.size + 12;
    uint8_t *buf = static_cast<uint8_t *>(mem_alloc_zeroed(static_cast<size_t>(size) + PACKET_PADDING));
    if (!buf) return AVERR_NOMEM;
    buf[0] = static_cast<uint8_t>(size >> 24);
    buf[1] = static_cast<uint8_t>(size >> 16);
    buf[2] = static_cast<uint8_t>(size >> 8);
    buf[3] = static_cast<uint8_t>(size);
    std::memcpy(buf + 4, "alac", 4);
    std::memcpy(buf + 12, priv.data, static_cast<size_t>(priv.size));
    mem_free(par->extradata);
    par->extradata = buf;
    par->extradata_size = size;
    res->extradata_offset = -1;
  } else if (codec == CODEC_ID_TTA) {
    // The decoder wants the file header of a TTA file.
    const uint32_t rate = static_cast<uint32_t>(t->audio.sample_rate);
    // The duration is in microseconds, so 10 s at 44100 Hz give 441000 samples; an unknown
    // duration is written as 0. This relies on s->duration being set before the tracks are.
    const int64_t samples = s->duration > 0 ? scale_value(s->duration, rate, 1000000) : 0;
    uint8_t hdr[22] = {'T', 'T', 'A', '1', 1, 0};
    // Channels and bit depth have 16 bits each in this header. setup_track has already turned away
    // TTA tracks with larger values.
    hdr[6] = static_cast<uint8_t>(t->audio.channels);
    hdr[7] = static_cast<uint8_t>(t->audio.channels >> 8);
    hdr[8] = static_cast<uint8_t>(t->audio.bit_depth);
    hdr[9] = static_cast<uint8_t>(t->audio.bit_depth >> 8);
    for (int i = 0; i < 4; i++) {
      hdr[10 + i] = static_cast<uint8_t>(rate >> (8 * i));
      hdr[14 + i] = static_cast<uint8_t>(static_cast<uint64_t>(samples) >> (8 * i));
    }
    // The checksum covers the 18 bytes before it and fills the last four, lowest byte first. It
    // starts from all ones and is inverted at the end.
    const uint32_t crc = crc_update(crc_table(CRC_32_IEEE_LE), UINT32_MAX, hdr, 18) ^ UINT32_MAX;
    for (int i = 0; i < 4; i++) hdr[18 + i] = static_cast<uint8_t>(crc >> (8 * i));
    if (int ret = set_extradata(par, hdr, sizeof(hdr)); ret < 0) return ret;
    res->extradata_offset = -1;
  } else if (codec == CODEC_ID_RA_144) {
    // This codec has one format, so the values of the file are replaced; setup_audio later takes
    // the rate and the channel count from here.
    t->audio.out_sample_rate = 8000;
    t->audio.channels = 1;
    res->extradata_offset = -1;
  } else if (codec == CODEC_ID_RV10 || codec == CODEC_ID_RV20 || codec == CODEC_ID_RV30 || codec == CODEC_ID_RV40) {
    // The first 26 bytes are RealMedia stream properties and not codec data. With 26 bytes or
    // fewer the size test in setup_track leaves the extradata empty.
    res->extradata_offset = 26;
  } else if (codec == CODEC_ID_FLAC) {
    // "fLaC", then metadata blocks: the first must be STREAMINFO.
    if (priv.size >= 42 && !std::memcmp(priv.data, "fLaC", 4) && (priv.data[4] & 0x7F) == 0) {
      // The decoder gets the bare 34-byte STREAMINFO, found behind the 4-byte marker and the
      // 4-byte block header: 4 + 4 + 34 is the 42 tested above.
      if (int ret = set_extradata(par, priv.data + 8, 34); ret < 0) return ret;
      if (int ret = flac_channel_mask(s, priv, par); ret < 0) return ret;
    } else if (priv.size) {
      log_message(s, LOG_WARNING, "Invalid FLAC private data\n");
    }
    // Set for broken private data too, so that it is not copied as extradata; the track itself is
    // kept.
    res->extradata_offset = -1;
  } else if (codec == CODEC_ID_WAVPACK && priv.size < 2) {
    log_message(s, LOG_INFO, "Assuming WavPack version 4.10 in absence of valid CodecPrivate.\n");
    // Little-endian 0x0410. repair_wavpack reads these two bytes back for the version field of the
    // block headers it writes.
    const uint8_t version[2] = {0x10, 0x04};
    if (int ret = set_extradata(par, version, 2); ret < 0) return ret;
    res->extradata_offset = -1;
  } else if (codec == CODEC_ID_PRORES && priv.size == 4) {
    // The four bytes are the code of the ProRes variant, so they become the codec tag and not
    // extradata.
    res->codec_tag = rl32(priv.data);
    res->extradata_offset = -1;
  } else if (codec == CODEC_ID_VP9) {
    res->extradata_offset = -1;  // the codec's own headers say it all
  }
  return 0;
}

void apply_colour(AVStream *st, const MkvDemuxTrack *t) {
  // Without a Colour element there is nothing to say, and the values in par stay untouched. Of
  // several elements the first is used.
  if (!t->video.colour.count) return;
  const MkvColour *c = static_cast<const MkvColour *>(t->video.colour.items);
  AVCodecParams *par = st->params;
  // The stored code numbers are cast to the enums unchanged. 2 means unspecified and is left out,
  // whereas 0 is a real code and goes through.
  if (c->matrix != 2 && c->matrix < 256) par->color_space = static_cast<AVColorSpace>(c->matrix);
  if (c->primaries != 2 && c->primaries < 256) par->color_primaries = static_cast<AVColorPrimaries>(c->primaries);
  if (c->transfer != 2 && c->transfer < 256) par->color_trc = static_cast<AVColorTransfer>(c->transfer);
  if (c->range == 1)
    par->color_range = COLOR_RANGE_LIMITED;
  else if (c->range == 2)
    par->color_range = COLOR_RANGE_FULL;
  // Siting: 1 = left/top (co-sited), 2 = half.
  if (c->chroma_siting_horz && c->chroma_siting_horz < 3 && c->chroma_siting_vert && c->chroma_siting_vert < 3) {
    // Indexed by horizontal, then vertical siting, both less 1. Left and half, stored as 1 and 2,
    // pick [0][1], CHROMA_LOC_LEFT; half in both directions picks the centre.
    static const AVChromaLocation kLoc[2][2] = {{CHROMA_LOC_TOPLEFT, CHROMA_LOC_LEFT},
                                                {CHROMA_LOC_TOP, CHROMA_LOC_CENTER}};
    par->chroma_location = kLoc[c->chroma_siting_horz - 1][c->chroma_siting_vert - 1];
  }
}

// One writer stored field orders 9 and 14 the wrong way round.
bool swaps_field_orders(const char *muxingapp) {
  // Three numbers must be found for a match. Version 57.36.100 qualifies, 57.52.100 does not, and
  // a missing application name means no swap.
  int major = 0, minor = 0, micro = 0;
  return muxingapp && std::sscanf(muxingapp, "Zelf%d.%d.%d", &major, &minor, &micro) == 3 && major == 57 &&
         minor >= 36 && minor <= 51 && micro >= 100;
}

// Interlaced 2 says progressive and overrides the field order, which is consulted for 1 alone. For
// other values, and for orders without a case such as the default 2, par keeps what it had.
void set_field_order(AVCodecParams *par, const MkvDemuxTrack *t, bool swap) {
  if (t->video.interlaced == 2) {
    par->field_order = FIELD_ORDER_PROGRESSIVE;
    return;
  }
  if (t->video.interlaced != 1) return;
  switch (t->video.field_order) {
    case 0:
      par->field_order = FIELD_ORDER_PROGRESSIVE;
      break;
    case 1:
      par->field_order = FIELD_ORDER_TT;
      break;
    case 6:
      par->field_order = FIELD_ORDER_BB;
      break;
    case 9:
      par->field_order = swap ? FIELD_ORDER_BT : FIELD_ORDER_TB;
      break;
    case 14:
      par->field_order = swap ? FIELD_ORDER_TB : FIELD_ORDER_BT;
      break;
    default:
      break;
  }
}

void setup_video(const MkvDemuxState *m, AVStream *st, MkvDemuxTrack *t) {
  AVCodecParams *par = st->params;
  par->kind = MEDIA_KIND_VIDEO;
  par->width = static_cast<int32_t>(t->video.pixel_width & 0x7FFFFFFF);
  par->height = static_cast<int32_t>(t->video.pixel_height & 0x7FFFFFFF);
  set_field_order(par, t, swaps_field_orders(m->muxingapp));
  // Derives the pixel shape from display and pixel size. Units 0 to 3 describe a size or a ratio,
  // so the quotient makes sense for them. The limits of 2^31 keep the products below 2^62, and
  // thus within 63 bits after the doubling for stereo.
  if (t->video.display_unit < 4 && t->video.display_width && t->video.display_height && t->video.pixel_width &&
      t->video.pixel_height && t->video.display_width < (1u << 31) && t->video.display_height < (1u << 31) &&
      t->video.pixel_width < (1u << 31) && t->video.pixel_height < (1u << 31)) {
    // In these modes one picture packs two views, next to each other or in alternating columns
    // (wm), or above each other or in alternating rows (hm), while the display size is that of one
    // view. A 3840x1080 side-by-side picture shown at 1920x1080 has square pixels: 1080 * 1920 * 2
    // equals 3840 * 1080.
    const uint64_t sm = t->video.stereo_mode;
    const int64_t wm = (sm == 1 || sm == 8 || sm == 9 || sm == 11) ? 2 : 1;
    const int64_t hm = (sm == 2 || sm == 3 || sm == 6 || sm == 7) ? 2 : 1;
    int32_t num = 0, den = 0;
    // The ratio is (display width / pixel width) over (display height / pixel height),
    // cross-multiplied. 720x576 shown at 1024x576 gives 1024/720, reduced to 64/45.
    const int64_t a = static_cast<int64_t>(t->video.pixel_height * t->video.display_width) * wm;
    const int64_t b = static_cast<int64_t>(t->video.pixel_width * t->video.display_height) * hm;
    if (a > 0 && b > 0) {
      fraction_reduce(&num, &den, a, b, INT32_MAX);
      st->sample_aspect_ratio = {num, den};
      // Square pixels are stored as 0/1, not as 1/1.
      if (num == den) st->sample_aspect_ratio = {0, 1};
    }
  }
  if (par->codec_id != CODEC_ID_HEVC) fmt_stream_state(st)->parse_mode = PARSE_HEADERS;
  if (t->default_duration > 0 && t->default_duration < INT64_MAX) {
    int32_t num = 0, den = 0;
    // Frames per second are 1000000000 over the duration in nanoseconds. The limit of 30000 turns
    // rounded durations back into the usual rates: 41708333 ns becomes 24000/1001.
    fraction_reduce(&num, &den, 1000000000, static_cast<int64_t>(t->default_duration), 30000);
    st->avg_frame_rate = {num, den};
    const double fps = static_cast<double>(num) / den;
    // Very low or high rates are kept as the average but not taken for the real frame rate.
    if (fps > 5 && fps < 1000) st->real_frame_rate = st->avg_frame_rate;
  }
  if (t->video.alpha_mode) (void)strdict_set(&st->metadata, "alpha_mode", "1", 0);
  apply_colour(st, t);
}

void setup_audio(AVStream *st, MkvDemuxTrack *t) {
  AVCodecParams *par = st->params;
  par->kind = MEDIA_KIND_AUDIO;
  // A rate found in the private WAVE header comes first. Otherwise the output rate is used, which
  // setup_track has made a valid rate by now.
  if (!par->sample_rate) par->sample_rate = static_cast<int32_t>(t->audio.out_sample_rate);
  // Applies when neither a WAVE header nor a FLAC channel mask gave a layout. A bare count does
  // not tell which speakers are meant, so the order stays unspecified.
  if (!par->ch_layout.count && t->audio.channels && t->audio.channels < 256) {
    par->channels = static_cast<int32_t>(t->audio.channels);
    par->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
    par->ch_layout.count = par->channels;
  }
  if (!par->bits_per_coded_sample) par->bits_per_coded_sample = static_cast<int32_t>(t->audio.bit_depth & 0xFF);
  const AVCodecID id = par->codec_id;
  // AAC matches neither branch and keeps the parse mode that the stream came with.
  if (id == CODEC_ID_MP3 || id == CODEC_ID_MLP || id == CODEC_ID_TRUEHD)
    fmt_stream_state(st)->parse_mode = PARSE_FULL;
  else if (id != CODEC_ID_AAC)
    fmt_stream_state(st)->parse_mode = PARSE_HEADERS;
  // Opus counts its delays at 48000 Hz whatever the input rate was. A codec delay of 6500000 ns
  // becomes 312 samples, a preroll of 80000000 ns 3840.
  const int64_t rate = id == CODEC_ID_OPUS ? 48000 : par->sample_rate;
  if (t->codec_delay && rate > 0)
    par->initial_padding = static_cast<int32_t>(
        scale_value_rnd(static_cast<int64_t>(t->codec_delay & INT64_MAX), rate, 1000000000, ROUND_NEAREST));
  if (t->seek_preroll && rate > 0)
    par->seek_preroll = static_cast<int32_t>(
        scale_value_rnd(static_cast<int64_t>(t->seek_preroll & INT64_MAX), rate, 1000000000, ROUND_NEAREST));
}

// For WebVTT the kind is part of the CodecID, and one without a match here adds no disposition.
// The text-descriptions flag is consulted for the other subtitle codecs.
void setup_subtitle(AVStream *st, const MkvDemuxTrack *t) {
  st->params->kind = MEDIA_KIND_SUBTITLE;
  if (st->params->codec_id == CODEC_ID_WEBVTT) {
    if (!std::strcmp(t->codec_id, "D_WEBVTT/CAPTIONS")) st->disposition |= DISPOSITION_CAPTIONS;
    if (!std::strcmp(t->codec_id, "D_WEBVTT/DESCRIPTIONS")) st->disposition |= DISPOSITION_DESCRIPTIONS;
    if (!std::strcmp(t->codec_id, "D_WEBVTT/METADATA")) st->disposition |= DISPOSITION_METADATA;
  } else if (t->flag_text_descriptions) {
    st->disposition |= DISPOSITION_DESCRIPTIONS;
  }
}

// Prepares the undoing of a track's content encoding. It may replace t->codec_priv by its decoded
// form, so it has to run before read_codec_private looks at those bytes. Problems are logged and
// not returned; a stream is set up all the same.
void setup_encodings(AVFormatContext *s, MkvDemuxTrack *t) {
  if (t->encodings.count > 1) {
    log_message(s, LOG_ERROR, "Multiple combined encodings not supported");
    return;
  }
  if (t->encodings.count != 1) return;
  MkvEncoding *e = static_cast<MkvEncoding *>(t->encodings.items);
  // A type other than 0 is encryption. Nothing is decrypted here, and with a key id present the
  // record stays as read; without one, scope 0 marks the encoding as covering nothing.
  if (e->type) {
    if (!e->encryption.key_id.size) {
      log_message(s, LOG_ERROR, "Unsupported encoding type");
      e->scope = 0;
    }
    return;
  }
  if (e->compression.algo > 3) {
    log_message(s, LOG_ERROR, "Unsupported encoding type");
    e->scope = 0;
    return;
  }
  if (e->scope & 2) {
    uint8_t *out = nullptr;
    int32_t size = 0;
    // On failure the private data is emptied, so that encoded bytes are not taken for codec
    // configuration. Success without an output buffer leaves the private data as it is.
    if (mkv_decode_content(s, t, t->codec_priv.data, t->codec_priv.size, &out, &size) < 0) {
      log_message(s, LOG_ERROR, "Failed to decode codec private data\n");
      data_ref_release(&t->codec_priv.buf);
      t->codec_priv.data = nullptr;
      t->codec_priv.size = 0;
    } else if (out) {
      // The new reference takes over the buffer. The old one is released only after the wrap has
      // worked; if it fails, the buffer is freed here and codec_priv still points to valid memory.
      AVDataRef *ref = data_buffer_wrap(out, static_cast<size_t>(size) + PACKET_PADDING, nullptr, nullptr, 0);
      if (!ref) {
        mem_free(out);
      } else {
        data_ref_release(&t->codec_priv.buf);
        t->codec_priv.buf = ref;
        t->codec_priv.data = out;
        t->codec_priv.size = size;
      }
    }
  }
  // Algorithm 3 puts its settings back in front of the frames. With empty settings there is
  // nothing to add, so frame decoding is left off.
  if (e->scope & 1) t->needs_decoding = e->compression.algo != 3 || e->compression.settings.size > 0;
}

// Returns 0 both for a finished track and for one passed over; the latter is recognised by its
// null t->stream. A negative result ends the set-up of the remaining tracks too.
int setup_track(AVFormatContext *s, MkvDemuxState *m, MkvDemuxTrack *t) {
  if (t->type != MKV_TRACK_VIDEO && t->type != MKV_TRACK_AUDIO && t->type != MKV_TRACK_SUBTITLE &&
      t->type != MKV_TRACK_METADATA) {
    log_message(s, LOG_INFO, "Unknown or unsupported track type %" PRIu64 "\n", t->type);
    return 0;
  }
  if (!t->codec_id) return 0;
  const char first = t->codec_id[0];
  // The first letter of a CodecID gives its class: V, A, or for subtitles and metadata S or D. An
  // empty CodecID fails here as well.
  if ((t->type == MKV_TRACK_VIDEO && first != 'V') || (t->type == MKV_TRACK_AUDIO && first != 'A') ||
      ((t->type == MKV_TRACK_SUBTITLE || t->type == MKV_TRACK_METADATA) && first != 'S' && first != 'D')) {
    log_message(s, LOG_INFO, "Inconsistent track type\n");
    return 0;
  }
  // NaN needs its own test, because comparisons with it are false. The upper bound makes the later
  // casts to 32-bit integers well defined.
  if (t->type == MKV_TRACK_AUDIO &&
      (std::isnan(t->audio.sample_rate) || t->audio.sample_rate < 0 || t->audio.sample_rate > INT32_MAX)) {
    log_message(s, LOG_WARNING, "Invalid sample rate %f, defaulting to 8000 instead.\n", t->audio.sample_rate);
    t->audio.sample_rate = 8000;
  }
  // A stored DefaultDuration wins over the frame rate. 25 frames per second give 40000000 ns.
  if (t->type == MKV_TRACK_VIDEO && !t->default_duration && t->video.frame_rate > 0) {
    const double d = 1000000000 / t->video.frame_rate;
    if (d > 0 && d < static_cast<double>(INT64_MAX))
      t->default_duration = static_cast<uint64_t>(d);
    else
      log_message(s, LOG_WARNING, "Invalid frame rate %e. Cannot calculate default duration.\n",
                  t->video.frame_rate);
  }
  // Resolves the kUnset default of the syntax table, before setup_video computes the pixel shape
  // from these sizes.
  if (t->video.display_width == UINT64_MAX) t->video.display_width = t->video.pixel_width;
  if (t->video.display_height == UINT64_MAX) t->video.display_height = t->video.pixel_height;
  // An output rate that is no rate counts as absent.
  if (!(t->audio.out_sample_rate > 0 && t->audio.out_sample_rate <= INT32_MAX))
    t->audio.out_sample_rate = t->audio.sample_rate;
  // Written as a negation so that NaN is caught along with small and negative scales.
  if (!(t->time_scale >= 0.01)) {
    log_message(s, LOG_WARNING, "Track TimestampScale too small %f, assuming 1.0.\n", t->time_scale);
    t->time_scale = 1.0;
  }

  // Checked before a stream is created, so a skipped track leaves no empty stream behind. The
  // strict error mode turns the skip into a failure.
  if (mkv_codec_from_string(t->codec_id) == CODEC_ID_TTA &&
      (t->audio.channels > UINT16_MAX || t->audio.bit_depth > UINT16_MAX)) {
    log_message(s, LOG_ERROR, "Too large audio channel number %" PRIu64 " or bitdepth %" PRIu64 ". Skipping track.\n",
                t->audio.channels, t->audio.bit_depth);
    return (s->error_recognition & ERR_DETECT_EXPLODE) ? AVERR_INVALIDDATA : 0;
  }
  AVStream *st = fmt_new_stream(s);
  if (!st) return AVERR_NOMEM;
  setup_encodings(s, t);
  PrivateResult pr{mkv_codec_from_string(t->codec_id), 0, 0, 0};
  // For these two CodecIDs the codec is named inside CodecPrivate, so not knowing it yet is
  // normal.
  if (pr.codec == CODEC_ID_NONE && std::strcmp(t->codec_id, "V_MS/VFW/FOURCC") != 0 &&
      std::strcmp(t->codec_id, "A_MS/ACM") != 0)
    log_message(s, LOG_INFO, "Unknown/unsupported AVCodecID %s.\n", t->codec_id);
  AVCodecParams *par = st->params;
  if (int ret = read_codec_private(s, t, par, &pr); ret < 0) return ret;
  // The type-specific set-up below reads par->codec_id, so it has to be final here.
  par->codec_id = pr.codec;
  if (pr.codec_tag) par->codec_tag = pr.codec_tag;
  if (pr.bits_per_coded_sample) par->bits_per_coded_sample = pr.bits_per_coded_sample;
  // Skipped when a handler has set the extradata itself, or when nothing lies beyond the offset.
  if (pr.extradata_offset >= 0 && t->codec_priv.size > pr.extradata_offset) {
    if (int ret = set_extradata(par, t->codec_priv.data + pr.extradata_offset,
                                t->codec_priv.size - pr.extradata_offset);
        ret < 0)
      return ret;
  }

  // Assigned after the steps that can fail; a set pointer marks the track as usable.
  t->stream = st;
  st->stream_id = static_cast<int32_t>(t->num & INT32_MAX);
  int32_t num = 0, den = 0;
  // One tick lasts segment scale times track scale in nanoseconds. 1000000 * 1.0 over 1000000000
  // reduces to 1/1000, which is also the fallback when the reduction gives no positive fraction.
  const double scaled = static_cast<double>(m->time_scale) * t->time_scale;
  fraction_reduce(&num, &den, mkv_to_int64(scaled, 0), 1000000000, INT32_MAX);
  if (num <= 0 || den <= 0) num = 1, den = 1000;
  fmt_set_pts_info(st, 64, static_cast<uint32_t>(num), static_cast<uint32_t>(den));
  // Converts the delay from nanoseconds into stream ticks, so it needs the time base set just
  // above.
  t->codec_delay_in_tb =
      scale_to_base(static_cast<int64_t>(t->codec_delay & INT64_MAX), {1, 1000000000}, st->time_base);
  if (t->language && std::strcmp(t->language, "und") != 0) (void)strdict_set(&st->metadata, "language", t->language, 0);
  if (t->name) (void)strdict_set(&st->metadata, "title", t->name, 0);
  if (t->flag_default) st->disposition |= DISPOSITION_DEFAULT;
  if (t->flag_forced) st->disposition |= DISPOSITION_FORCED;
  if (t->flag_comment) st->disposition |= DISPOSITION_COMMENT;
  if (t->flag_hearing_impaired) st->disposition |= DISPOSITION_HEARING_IMPAIRED;
  if (t->flag_visual_impaired) st->disposition |= DISPOSITION_VISUAL_IMPAIRED;
  // The count tells whether the element was present; an explicit 0 marks a dub, while an absent
  // flag says nothing.
  if (t->flag_original.count) st->disposition |= t->flag_original.value ? DISPOSITION_ORIGINAL : DISPOSITION_DUB;

  if (t->type == MKV_TRACK_VIDEO) {
    setup_video(m, st, t);
  } else if (t->type == MKV_TRACK_AUDIO) {
    setup_audio(st, t);
  } else if (t->type == MKV_TRACK_SUBTITLE) {
    setup_subtitle(st, t);
  } else {
    par->kind = MEDIA_KIND_DATA;
  }
  // The codec has the last word: a known codec's kind replaces the one derived from the track
  // type.
  if (par->codec_id != CODEC_ID_NONE && codec_kind_of(par->codec_id) != MEDIA_KIND_UNKNOWN)
    par->kind = codec_kind_of(par->codec_id);
  return 0;
}

}  // namespace

// Works in two passes, because a combining track may refer to tracks that come later in the list,
// and the names use stream indices that exist after the first pass.
int mkv_setup_tracks(AVFormatContext *s, MkvDemuxState *m) noexcept {
  auto *tracks = static_cast<MkvDemuxTrack *>(m->tracks.items);
  for (int32_t i = 0; i < m->tracks.count; i++) {
    tracks[i].end_timestamp = AV_TS_UNSET;
    if (int ret = setup_track(s, m, &tracks[i]); ret < 0) return ret;
  }
  // A track combining planes names the part each referenced track plays.
  static const char *const kPlaneNames[] = {"left", "right", "background"};
  for (int32_t i = 0; i < m->tracks.count; i++) {
    const MkvDemuxTrack &combined = tracks[i];
    if (!combined.stream) continue;
    const auto *planes = static_cast<const MkvTrackPlane *>(combined.operation.planes.items);
    for (int32_t p = 0; p < combined.operation.planes.count; p++) {
      // The type indexes kPlaneNames, so values beyond its three entries are passed over.
      if (planes[p].type >= 3) continue;
      for (int32_t j = 0; j < m->tracks.count; j++) {
        // Planes refer to tracks by uid. A referenced track without a stream has no metadata to
        // write to. The search goes on after a match, so tracks sharing a uid are labelled alike.
        if (tracks[j].uid != planes[p].uid || !tracks[j].stream) continue;
        char value[32];
        // The index is that of the combining track's stream, which ties the parts together:
        // "left_2" and "right_2" belong to stream 2.
        std::snprintf(value, sizeof(value), "%s_%d", kPlaneNames[planes[p].type], combined.stream->stream_index);
        (void)strdict_set(&tracks[j].stream->metadata, "stereo_mode", value, 0);
      }
    }
  }
  return 0;
}
