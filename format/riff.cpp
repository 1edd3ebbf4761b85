// RIFF chunk writing, the WAVEFORMAT structures and the WAVE tag tables.
#include "format/riff.h"

#include <algorithm>

#include <cinttypes>
#include <cstring>
#include <numeric>

#include "codec/codec_id.h"
#include "format/chunk_walk.h"
#include "format/demux.h"
#include "format/io/ioctx.h"
#include "format/mux.h"
#include "util/dict.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/packet.h"
#include "util/rational.h"

// A tag lookup takes the first matching row, so row order decides shared tags: 0x0001 yields
// CODEC_ID_PCM_S16LE, which wav_codec_from_tag then refines by bit depth, and 0x2000 yields
// CODEC_ID_AC3 rather than CODEC_ID_EAC3. Lookups by codec likewise give the first tag, such as
// 0x0045 for CODEC_ID_ADPCM_G726. Moving a row can change both directions.
const AVCodecTag wav_codec_tag_rows[] = {
    {CODEC_ID_PCM_S16LE, 0x0001},
    {CODEC_ID_PCM_U8, 0x0001},
    {CODEC_ID_PCM_S24LE, 0x0001},
    {CODEC_ID_PCM_S32LE, 0x0001},
    {CODEC_ID_PCM_S64LE, 0x0001},
    {CODEC_ID_ADPCM_MS, 0x0002},
    {CODEC_ID_PCM_F32LE, 0x0003},
    {CODEC_ID_PCM_F64LE, 0x0003},
    {CODEC_ID_PCM_ALAW, 0x0006},
    {CODEC_ID_PCM_MULAW, 0x0007},
    {CODEC_ID_WMAVOICE, 0x000A},
    {CODEC_ID_ADPCM_IMA_OKI, 0x0010},
    {CODEC_ID_ADPCM_IMA_WAV, 0x0011},
    {CODEC_ID_ADPCM_ZORK, 0x0011},
    {CODEC_ID_ADPCM_IMA_OKI, 0x0017},
    {CODEC_ID_ADPCM_YAMAHA, 0x0020},
    {CODEC_ID_TRUESPEECH, 0x0022},
    {CODEC_ID_GSM_MS, 0x0031},
    {CODEC_ID_GSM_MS, 0x0032},
    {CODEC_ID_AMR_NB, 0x0038},
    {CODEC_ID_G723_1, 0x0042},
    {CODEC_ID_ADPCM_G726, 0x0045},
    {CODEC_ID_ADPCM_G726, 0x0014},
    {CODEC_ID_ADPCM_G726, 0x0040},
    {CODEC_ID_MP2, 0x0050},
    {CODEC_ID_MP3, 0x0055},
    {CODEC_ID_AMR_NB, 0x0057},
    {CODEC_ID_AMR_WB, 0x0058},
    {CODEC_ID_ADPCM_IMA_DK4, 0x0061},
    {CODEC_ID_ADPCM_IMA_DK3, 0x0062},
    {CODEC_ID_ADPCM_G726, 0x0064},
    {CODEC_ID_ADPCM_IMA_WAV, 0x0069},
    {CODEC_ID_METASOUND, 0x0075},
    {CODEC_ID_G729, 0x0083},
    {CODEC_ID_AAC, 0x00FF},
    {CODEC_ID_G723_1, 0x0111},
    {CODEC_ID_SIPR, 0x0130},
    {CODEC_ID_ACELP_KELVIN, 0x0135},
    {CODEC_ID_WMAV1, 0x0160},
    {CODEC_ID_WMAV2, 0x0161},
    {CODEC_ID_WMAPRO, 0x0162},
    {CODEC_ID_WMALOSSLESS, 0x0163},
    {CODEC_ID_XMA1, 0x0165},
    {CODEC_ID_XMA2, 0x0166},
    {CODEC_ID_FTR, 0x0180},
    {CODEC_ID_ADPCM_CT, 0x0200},
    {CODEC_ID_DVAUDIO, 0x0215},
    {CODEC_ID_DVAUDIO, 0x0216},
    {CODEC_ID_ATRAC3, 0x0270},
    {CODEC_ID_MSNSIREN, 0x028E},
    {CODEC_ID_ADPCM_G722, 0x028F},
    {CODEC_ID_MISC4, 0x0350},
    {CODEC_ID_IMC, 0x0401},
    {CODEC_ID_IAC, 0x0402},
    {CODEC_ID_AVC, 0x0500},
    {CODEC_ID_AVC, 0x0501},
    {CODEC_ID_GSM_MS, 0x1500},
    {CODEC_ID_TRUESPEECH, 0x1501},
    {CODEC_ID_AAC, 0x1600},
    {CODEC_ID_AAC_LATM, 0x1602},
    {CODEC_ID_AC3, 0x2000},
    {CODEC_ID_EAC3, 0x2000},
    {CODEC_ID_DTS, 0x2001},
    {CODEC_ID_SONIC, 0x2048},
    {CODEC_ID_SONICLS, 0x2048},
    {CODEC_ID_G729, 0x2222},
    {CODEC_ID_PCM_MULAW, 0x6C75},
    {CODEC_ID_AAC, 0x706D},
    {CODEC_ID_AAC, 0x4143},
    {CODEC_ID_FTR, 0x4180},
    {CODEC_ID_XAN_DPCM, 0x594A},
    {CODEC_ID_G729, 0x729A},
    {CODEC_ID_FTR, 0x8180},
    {CODEC_ID_G723_1, 0xA100},
    {CODEC_ID_AAC, 0xA106},
    {CODEC_ID_SPEEX, 0xA109},
    {CODEC_ID_FLAC, 0xF1AC},
    {CODEC_ID_DFPWM, 0xFFFE},
    {CODEC_ID_ADPCM_SWF, 0x5346},
    {CODEC_ID_VORBIS, 0x566F},
    {CODEC_ID_NONE, 0},
};

const AVCodecTag *const wav_codec_tags[] = {wav_codec_tag_rows, nullptr};

// These GUIDs match none of kBaseTails, so they have to be compared as a whole. The AC3 and MP2
// rows differ in their first byte alone. Loops over the table stop at CODEC_ID_NONE, so that row
// must stay last.
const WavGuidEntry wav_guid_table[] = {
    {CODEC_ID_AC3, {0x2C, 0x80, 0x6D, 0xE0, 0x46, 0xDB, 0xCF, 0x11, 0xB4, 0xD1, 0x00, 0x80, 0x5F, 0x6C, 0xBB, 0xEA}},
    {CODEC_ID_ATRAC3P, {0xBF, 0xAA, 0x23, 0xE9, 0x58, 0xCB, 0x71, 0x44, 0xA1, 0x19, 0xFF, 0xFA, 0x01, 0xE4, 0xCE, 0x62}},
    {CODEC_ID_ATRAC9, {0xD2, 0x42, 0xE1, 0x47, 0xBA, 0x36, 0x8D, 0x4D, 0x88, 0xFC, 0x61, 0x65, 0x4F, 0x8C, 0x83, 0x6C}},
    {CODEC_ID_EAC3, {0xAF, 0x87, 0xFB, 0xA7, 0x02, 0x2D, 0xFB, 0x42, 0xA4, 0xD4, 0x05, 0xCD, 0x93, 0x84, 0x3B, 0xDD}},
    {CODEC_ID_MP2, {0x2B, 0x80, 0x6D, 0xE0, 0x46, 0xDB, 0xCF, 0x11, 0xB4, 0xD1, 0x00, 0x80, 0x5F, 0x6C, 0xBB, 0xEA}},
    {CODEC_ID_ADPCM_AGM,
     {0x82, 0xEC, 0x1F, 0x6A, 0xCA, 0xDB, 0x19, 0x45, 0xBD, 0xE7, 0x56, 0xD3, 0xB3, 0xEF, 0x98, 0x1D}},
    {CODEC_ID_DFPWM, {0x3A, 0xC1, 0xFA, 0x38, 0x81, 0x1D, 0x43, 0x61, 0xA4, 0x0D, 0xCE, 0x53, 0xCA, 0x60, 0x7C, 0xD1}},
    {CODEC_ID_NONE, {0}},
};

// This list is also the filter of riff_write_info: a metadata key that is not in it after renaming
// is not written.
const char *const riff_info_tags[] = {
    "IARL", "IART", "IAS1", "IAS2", "IAS3", "IAS4", "IAS5", "IAS6", "IAS7", "IAS8", "IAS9", "ICMS",
    "ICMT", "ICOP", "ICRD", "ICRP", "IDIM", "IDPI", "IENG", "IGNR", "IKEY", "ILGT", "ILNG", "IMED",
    "INAM", "IPLT", "IPRD", "IPRT", "ITRK", "ISBJ", "ISFT", "ISHP", "ISMP", "ISRC", "ISRF", "ITCH",
    nullptr,
};

// IPRT and ITRK both map to "track", so their order matters. On writing, "track" goes to IPRT,
// which comes first. On reading a file with both, IPRT becomes "track" and ITRK keeps its own
// name, because rename_keys does not overwrite.
const char *const riff_info_conv[][2] = {
    {"IART", "artist"}, {"ICMT", "comment"}, {"ICOP", "copyright"}, {"ICRD", "date"},
    {"IGNR", "genre"},  {"ILNG", "language"}, {"INAM", "title"},   {"IPRD", "album"},
    {"IPRT", "track"},  {"ITRK", "track"},   {"ISFT", "encoder"},  {"ISMP", "timecode"},
    {"ITCH", "encoded_by"}, {nullptr, nullptr},
};

namespace {

// The three base GUID tails: bytes 4-15 of a sub-format GUID that carries a
// format tag in its first 32 bits.
const uint8_t kBaseTails[3][12] = {
    {0x21, 0x07, 0xD3, 0x11, 0x86, 0x44, 0xC8, 0xC1, 0xCA, 0x00, 0x00, 0x00},
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA},
    {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71},
};

// Samples carried by one packet of bytes bytes, 0 when unknown.
int frame_duration_for_size(const AVCodecParams *par, int bytes) {
  // Codecs with an exact sample size are computed directly: 4096 bytes of 16-bit stereo give 4096
  // * 8 / (16 * 2) = 1024 samples. The product is formed in 64 bits so that a large block cannot
  // overflow.
  const int ch = par->ch_layout.count;
  const int bps = codec_exact_bits_per_sample(par->codec_id);
  if (bps > 0 && ch > 0 && bytes > 0) return static_cast<int>(static_cast<int64_t>(bytes) * 8 / (int64_t{bps} * ch));
  // Without a usable channel count or size, only the stream's declared frame size is left. A value
  // of 0 or 1 there counts as unknown.
  if (ch <= 0 || bytes <= 0) return par->frame_size > 1 ? par->frame_size : 0;
  switch (par->codec_id) {
    case CODEC_ID_ADPCM_IMA_WAV:
      // Each channel starts the block with 4 header bytes that also hold one sample; the rest is 4
      // bits per sample. A mono block of 256 bytes gives 252 * 8 / 4 + 1 = 505. A block no longer
      // than its headers carries nothing usable and gives 0.
      if (bytes <= 4 * ch) return 0;
      return (bytes - 4 * ch) * 8 / (4 * ch) + 1;
    case CODEC_ID_GSM_MS: return 320 * (bytes / 65);
    case CODEC_ID_ADPCM_MS:
      // Here the header takes 7 bytes per channel and holds two samples, with two samples in each
      // later byte. A mono block of 256 bytes gives 249 * 2 + 2 = 500.
      if (bytes <= 7 * ch) return 0;
      return (bytes - 7 * ch) * 2 / ch + 2;
    default: return par->frame_size > 1 ? par->frame_size : 0;
  }
}

uint32_t rd16(AVIOContext *io, int be) { return be ? ioctx_get_be16(io) : ioctx_get_le16(io); }
uint32_t rd32(AVIOContext *io, int be) { return be ? ioctx_get_be32(io) : ioctx_get_le32(io); }

// Prints the bytes as stored, then in the usual braced form. The first three GUID fields are
// stored little-endian, which is why their bytes are swapped in the second rendering.
void log_guid(AVFormatContext *s, const char *what, const uint8_t *g) {
  log_message(s, LOG_WARNING,
              "%s %02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x "
              "{%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x}\n",
              what, g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7], g[8], g[9], g[10], g[11], g[12], g[13], g[14],
              g[15], g[3], g[2], g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14],
              g[15]);
}

// Used when only a channel count is known. The old layout is released before its fields are
// overwritten, and the unspecified order makes the reader report a channel mask of 0.
void set_layout_from_count(AVCodecParams *par, int channels) {
  speaker_layout_release(&par->ch_layout);
  par->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
  par->ch_layout.count = channels;
}

// Works in both directions: the columns select which side of riff_info_conv is the source and
// which the target.
void rename_keys(AVStrDict **metadata, int from_col, int to_col) {
  for (int i = 0; riff_info_conv[i][0]; i++) {
    const char *from = riff_info_conv[i][from_col];
    const char *to = riff_info_conv[i][to_col];
    const AVStrDictEntry *e = strdict_get(*metadata, from, nullptr, DICT_CASE_SENSITIVE);
    if (!e) continue;
    // An existing target key wins. The source entry then stays under its old name, so neither
    // value is lost.
    if (strdict_get(*metadata, to, nullptr, DICT_CASE_SENSITIVE)) continue;
    // The value still belongs to the source entry, so the new key needs its own copy.
    // DICT_TAKE_VALUE hands that copy to the dictionary, and the source is removed only after the
    // new key is in place. A failure leaves the remaining keys unrenamed.
    char *value = mem_strdup(e->value);
    if (!value) return;
    if (strdict_set(metadata, to, value, DICT_TAKE_VALUE) < 0) return;
    (void)strdict_set(metadata, from, nullptr, DICT_CASE_SENSITIVE);
  }
}

// RIFX carries its integer samples big-endian too.
AVCodecID big_endian_pcm(AVCodecID id) {
  // Other codecs pass through unchanged, among them 8-bit PCM, which has no byte order.
  switch (id) {
    case CODEC_ID_PCM_S16LE: return CODEC_ID_PCM_S16BE;
    case CODEC_ID_PCM_S24LE: return CODEC_ID_PCM_S24BE;
    case CODEC_ID_PCM_S32LE: return CODEC_ID_PCM_S32BE;
    case CODEC_ID_PCM_S64LE: return CODEC_ID_PCM_S64BE;
    default: return id;
  }
}

}  // namespace

// The table gives one codec per tag and the bit depth picks the variant. Tag 0x0001 with 24 bits
// becomes CODEC_ID_PCM_S24LE, and tag 0x0003 with 64 bits becomes CODEC_ID_PCM_F64LE. The tests
// use the codec found, not the tag, so 0x0069 with 8 bits also selects CODEC_ID_ADPCM_ZORK, just
// as 0x0011 does.
AVCodecID wav_codec_from_tag(uint32_t tag, int bits) noexcept {
  AVCodecID id = codec_id_from_table(wav_codec_tag_rows, tag);
  if (id == CODEC_ID_PCM_S16LE) {
    switch (bits) {
      case 8: id = CODEC_ID_PCM_U8; break;
      case 24: id = CODEC_ID_PCM_S24LE; break;
      case 32: id = CODEC_ID_PCM_S32LE; break;
      case 64: id = CODEC_ID_PCM_S64LE; break;
      default: break;
    }
  } else if (id == CODEC_ID_PCM_F32LE && bits == 64) {
    id = CODEC_ID_PCM_F64LE;
  } else if (id == CODEC_ID_ADPCM_IMA_WAV && bits == 8) {
    id = CODEC_ID_ADPCM_ZORK;
  }
  return id;
}

// Meant for GUIDs without one of the base tails; riff_get_wav_header tries those tails first and
// takes the format tag from the leading bytes.
AVCodecID wav_codec_from_guid(const uint8_t guid[16]) noexcept {
  for (const WavGuidEntry *e = wav_guid_table; e->id != CODEC_ID_NONE; e++)
    if (std::memcmp(e->guid, guid, 16) == 0) return e->id;
  return CODEC_ID_NONE;
}

// The result must be kept and passed to riff_end_chunk, which finds the size field 4 bytes before
// it. Until then the chunk carries the placeholder size.
int64_t riff_start_chunk(AVIOContext *io, const char *tag) noexcept {
  ioctx_write(io, reinterpret_cast<const uint8_t *>(tag), 4);
  ioctx_put_le32(io, 0xFFFFFFFFu);
  return ioctx_tell(io);
}

// Needs a seekable output, since it goes back to fill in the size. Start must be even, because
// padding is judged by the absolute position of the end. With start 20 and 5 payload bytes, a pad
// byte goes to 25, the stored size is 5 and writing resumes at 26.
void riff_end_chunk(AVIOContext *io, int64_t start) noexcept {
  if (start & 1) log_assert_failed("!(start & 1)", __FILE__, __LINE__);
  int64_t pos = ioctx_tell(io);
  if (pos & 1) ioctx_put_byte(io, 0);
  // The end is the position before padding: RIFF sizes leave the pad byte out.
  const int64_t end = pos;
  (void)ioctx_seek(io, start - 4, SEEK_SET);
  ioctx_put_le32(io, static_cast<uint32_t>(end - start));
  (void)ioctx_seek(io, (end + 1) & ~int64_t{1}, SEEK_SET);
}

// The fixed 16 bytes come first, then the extra size where needed, the extensible fields and the
// codec's extra bytes. The caller must have set a codec tag that fits in 16 bits; otherwise the
// call fails before anything is written.
int riff_put_wav_header(AVFormatContext *s, AVIOContext *io, AVCodecParams *par, int flags) noexcept {
  if (!par || par->codec_tag == 0 || par->codec_tag > 0xFFFF) return -1;
  const AVCodecID id = par->codec_id;
  if (id == CODEC_ID_ADPCM_SWF && par->block_align == 0) {
    log_message(s, LOG_ERROR, "%s can only be written to WAVE with a constant frame size\n", codec_name_of(id));
    return AVERR_INVAL;
  }
  const int64_t start = ioctx_tell(io);
  const int channels = par->ch_layout.count;
  // This count is stored later as the extra data of CODEC_ID_GSM_MS and CODEC_ID_ADPCM_IMA_WAV; a
  // GSM block of 65 bytes gives 320.
  const int frame_size = frame_duration_for_size(par, par->block_align);
  const bool native = par->ch_layout.order == AV_CHANNEL_ORDER_BITMASK;
  const bool mono_or_stereo =
      native && (par->ch_layout.u.mask == LAYOUT_MASK_MONO || par->ch_layout.u.mask == LAYOUT_MASK_STEREO);
  // The plain header has a channel count but no speaker positions, so any native layout besides
  // mono and stereo needs the mask of the extensible form.
  const bool needs_mask = native && !mono_or_stereo;
  const bool plain_float =
      (flags & RIFF_PLAIN_FLOAT) && (id == CODEC_ID_PCM_F32LE || id == CODEC_ID_PCM_F64LE) && !needs_mask;
  // 16-bit stereo at 44100 Hz keeps the short header. The same stream at 96000 Hz, with 24-bit
  // samples or with a 5.1 layout becomes extensible. RIFF_PLAIN_FLOAT lifts this for float
  // samples, unless their layout needs a mask.
  const bool extensible = !plain_float && (needs_mask || par->sample_rate > 48000 || id == CODEC_ID_EAC3 ||
                                           id == CODEC_ID_DFPWM || codec_bits_per_sample(id) > 16);

  // For an extensible header the real tag moves into the sub-format GUID written further down.
  ioctx_put_le16(io, extensible ? 0xFFFEu : par->codec_tag);
  ioctx_put_le16(io, static_cast<uint32_t>(channels));
  ioctx_put_le32(io, static_cast<uint32_t>(par->sample_rate));

  int bps;
  // These codecs have no fixed number of bits per sample, so the field is written as 0. Others
  // without a known size fall back to the stream's value and then to 16.
  if (id == CODEC_ID_ATRAC3 || id == CODEC_ID_G723_1 || id == CODEC_ID_MP2 || id == CODEC_ID_MP3 ||
      id == CODEC_ID_GSM_MS) {
    bps = 0;
  } else {
    bps = codec_bits_per_sample(id);
    if (!bps) bps = par->bits_per_coded_sample ? par->bits_per_coded_sample : 16;
  }
  if (par->bits_per_coded_sample && par->bits_per_coded_sample != bps)
    log_message(s, LOG_WARNING, "requested bits_per_coded_sample (%d) and actually stored (%d) differ\n",
                par->bits_per_coded_sample, bps);

  int64_t block_align;
  if (id == CODEC_ID_MP2) {
    // Subtracting 1 before the division and adding 1 after it rounds up: 192000 bit/s at 44100 Hz
    // gives 627 bytes, and at 48000 Hz exactly 576.
    block_align = par->sample_rate > 0 ? (144 * par->bit_rate - 1) / par->sample_rate + 1 : 0;
  } else if (id == CODEC_ID_MP3) {
    // For MP3 this field holds the samples of a frame and not a byte count, since the frame size
    // in bytes varies.
    block_align = par->sample_rate <= 28000 ? 576 : 1152;
  } else if (id == CODEC_ID_AC3) {
    block_align = 3840;
  } else if (id == CODEC_ID_AAC) {
    block_align = 768 * int64_t{channels};
  } else if (id == CODEC_ID_G723_1) {
    block_align = 24;
  } else if (par->block_align) {
    block_align = par->block_align;
  } else {
    // The smallest block in which each channel fills whole bytes. 16-bit stereo gives 16 * 2 / 8 =
    // 4, and 4-bit stereo gives 4 * 2 / 4 = 2, which is two samples per channel.
    block_align = bps ? int64_t{bps} * channels / std::gcd(8, bps) : 0;
  }

  // The listed PCM codecs derive the rate from the block just computed, so the two fields agree:
  // 44100 * 4 = 176400 for 16-bit stereo. Their bit_rate is not consulted.
  int64_t bytes_per_second;
  if (id == CODEC_ID_PCM_U8 || id == CODEC_ID_PCM_S24LE || id == CODEC_ID_PCM_S32LE || id == CODEC_ID_PCM_F32LE ||
      id == CODEC_ID_PCM_F64LE || id == CODEC_ID_PCM_S16LE)
    bytes_per_second = int64_t{par->sample_rate} * block_align;
  else if (id == CODEC_ID_G723_1)
    bytes_per_second = 800;
  else
    bytes_per_second = par->bit_rate / 8;

  ioctx_put_le32(io, static_cast<uint32_t>(bytes_per_second));
  ioctx_put_le16(io, static_cast<uint32_t>(block_align));
  ioctx_put_le16(io, static_cast<uint32_t>(bps));

  // Sized for the largest block built below, the 22 bytes of CODEC_ID_MP2. It lives at function
  // scope because extra may point into it until the write near the end.
  uint8_t local[22];
  const uint8_t *extra = par->extradata;
  int extra_size = par->extradata_size;
  auto le16 = [&](int at, uint32_t v) {
    local[at] = static_cast<uint8_t>(v);
    local[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  auto le32 = [&](int at, uint32_t v) {
    le16(at, v & 0xFFFF);
    le16(at + 2, v >> 16);
  };
  // For the codecs in this chain the extra bytes are built here and replace any extradata of the
  // stream. Each extra_size must equal the bytes filled in: for MP3, 2 + 4 + 2 + 2 + 2 = 12.
  if (id == CODEC_ID_MP3) {
    le16(0, 1);
    le32(2, 2);
    le16(6, 1152);
    le16(8, 1);
    le16(10, 1393);
    extra = local;
    extra_size = 12;
  } else if (id == CODEC_ID_MP2) {
    le16(0, 2);
    le32(2, static_cast<uint32_t>(par->bit_rate));
    le16(6, channels == 2 ? 1 : 8);
    le16(8, 0);
    le16(10, 1);
    le16(12, 16);
    le32(14, 0);
    le32(18, 0);
    extra = local;
    extra_size = 22;
  } else if (id == CODEC_ID_G723_1) {
    le32(0, 0x9ACE0002u);
    le32(4, 0xAEA2F732u);
    le16(8, 0xACDE);
    extra = local;
    extra_size = 10;
  } else if (id == CODEC_ID_GSM_MS || id == CODEC_ID_ADPCM_IMA_WAV) {
    le16(0, static_cast<uint32_t>(frame_size));
    extra = local;
    extra_size = 2;
  }

  if (extensible) {
    // The 22 additional bytes are the valid bits (2), the channel mask (4) and the GUID (16). They
    // count towards the extra size although the codec's own bytes follow them.
    ioctx_put_le16(io, static_cast<uint32_t>(extra_size + 22));
    ioctx_put_le16(io, static_cast<uint32_t>(bps));
    uint64_t mask = native ? par->ch_layout.u.mask : 0;
    // A mask of 0 tells readers that no speaker positions are given. At normal or stricter
    // compliance, masks with bits from 0x40000 up are dropped as a whole, not trimmed. The context
    // may be null here, which skips that test.
    if ((flags & RIFF_SKIP_CHANNEL_MASK) || (s && s->strict_std_compliance >= 0 && mask >= 0x40000)) mask = 0;
    ioctx_put_le32(io, static_cast<uint32_t>(mask));
    if (id == CODEC_ID_EAC3 || id == CODEC_ID_DFPWM) {
      for (const WavGuidEntry *e = wav_guid_table; e->id != CODEC_ID_NONE; e++)
        if (e->id == id) {
          ioctx_write(io, e->guid, 16);
          break;
        }
    } else {
      // The tag and the next three words form a base GUID; stored little-endian, the words give
      // the last row of kBaseTails, so riff_get_wav_header recovers the tag from it.
      ioctx_put_le32(io, par->codec_tag);
      ioctx_put_le32(io, 0x00100000u);
      ioctx_put_le32(io, 0xAA000080u);
      ioctx_put_le32(io, 0x719B3800u);
    }
  } else if ((flags & RIFF_FORCE_WAVEFORMATEX) || par->codec_tag != 0x0001 || extra_size > 0) {
    ioctx_put_le16(io, static_cast<uint32_t>(extra_size));
  }
  if (extra_size > 0 && extra) ioctx_write(io, extra, extra_size);
  int64_t written = ioctx_tell(io) - start;
  // An odd extradata length would leave the next chunk at an odd offset. 18 bytes plus 5 of extra
  // data make 23, so one zero byte follows and 24 is returned.
  if (written & 1) {
    ioctx_put_byte(io, 0);
    written++;
  }
  return static_cast<int>(written);
}

// Fills par as it goes, so after an error some fields may already hold new values. On success the
// whole payload has been consumed for headers of 18 bytes or more without tag 0x0165.
int riff_get_wav_header(AVFormatContext *s, AVIOContext *io, AVCodecParams *par, int64_t size,
                        int big_endian) noexcept {
  if (size < 14) {
    request_sample(s, "wav header size < 14");
    return AVERR_INVALIDDATA;
  }
  const int be = big_endian;
  par->kind = MEDIA_KIND_AUDIO;
  const uint32_t tag = rd16(io, be);
  int channels = 0;
  // Tag 0x0165 uses another structure: its sample rate and channel count are taken from the stream
  // records further down.
  if (tag != 0x0165) {
    channels = static_cast<int>(rd16(io, be));
    par->sample_rate = static_cast<int32_t>(rd32(io, be));
    par->bit_rate = int64_t{rd32(io, be)} * 8;
    par->block_align = static_cast<int32_t>(rd16(io, be));
  }
  // A 14-byte header ends before the bits field, so 8 bits are assumed.
  if (size == 14)
    par->bits_per_coded_sample = 8;
  else
    par->bits_per_coded_sample = static_cast<int32_t>(rd16(io, be));
  if (tag == 0xFFFE) {
    // The extensible tag names no codec. The codec is set once the sub-format GUID has been read,
    // and the tag stays 0 if that GUID holds none.
    par->codec_tag = 0;
  } else {
    par->codec_tag = tag;
    par->codec_id = wav_codec_from_tag(tag, par->bits_per_coded_sample);
  }

  if (size >= 18 && tag != 0x0165) {
    int64_t cb_size = rd16(io, be);
    // Big-endian headers stop here, so everything below can read little-endian directly.
    if (be) {
      report_missing_feature(s, "WAVEFORMATEX support for RIFX files");
      return AVERR_PATCHWELCOME;
    }
    size -= 18;
    // The declared extra size is cut to what the chunk holds: a 40-byte header has 40 - 18 = 22
    // bytes left, so a claim of 30 becomes 22.
    if (cb_size > size) cb_size = size;
    if (cb_size >= 22 && tag == 0xFFFE) {
      const uint32_t valid_bits = ioctx_get_le16(io);
      // Must come before the sub-format is resolved, since wav_codec_from_tag picks the PCM
      // variant by this value. Zero leaves the earlier field in force.
      if (valid_bits) par->bits_per_coded_sample = static_cast<int32_t>(valid_bits);
      const uint32_t mask = ioctx_get_le32(io);
      speaker_layout_release(&par->ch_layout);
      // A mask that disagrees with the channel count is settled at the end of the function, where
      // the count wins.
      if (mask) (void)speaker_layout_from_mask(&par->ch_layout, mask);
      uint8_t guid[16];
      if (ioctx_read(io, guid, 16) != 16) return AVERR_INVALIDDATA;
      bool based = false;
      for (const auto &tail : kBaseTails)
        if (std::memcmp(guid + 4, tail, 12) == 0) {
          based = true;
          break;
        }
      if (based) {
        // With a base tail, the first four bytes are an ordinary format tag stored little-endian:
        // 01 00 00 00 becomes 0x0001.
        const uint32_t sub = static_cast<uint32_t>(guid[0]) | static_cast<uint32_t>(guid[1]) << 8 |
              static_cast<uint32_t>(guid[2]) << 16 | static_cast<uint32_t>(guid[3]) << 24;
        par->codec_tag = sub;
        par->codec_id = wav_codec_from_tag(sub, par->bits_per_coded_sample);
      } else {
        par->codec_id = wav_codec_from_guid(guid);
        if (par->codec_id == CODEC_ID_NONE) log_guid(s, "unknown subformat:", guid);
      }
      // From here cb_size counts the codec's own extra bytes, while size counts what is left of
      // the chunk, including bytes after them.
      cb_size -= 22;
      size -= 22;
    }
    if (cb_size > 0) {
      mem_free(par->extradata);
      // The size is cleared with the old buffer and set again only after a full read, so a failure
      // never leaves it describing bytes that are not there. The zeroed padding lies beyond the
      // reported size.
      par->extradata_size = 0;
      par->extradata = static_cast<uint8_t *>(mem_alloc_zeroed(static_cast<size_t>(cb_size) + PACKET_PADDING));
      if (!par->extradata) return AVERR_NOMEM;
      if (ioctx_read_exact(io, par->extradata, static_cast<int32_t>(cb_size)) < 0) return AVERR_INVALIDDATA;
      par->extradata_size = static_cast<int32_t>(cb_size);
      size -= cb_size;
    }
    // Trailing bytes are skipped so that the caller continues at the end of the header.
    if (size > 0) (void)ioctx_skip(io, size);
  } else if (tag == 0x0165 && size >= 32) {
    // The tag and bits field have already taken 4 bytes. The minimum of 32 therefore leaves 28,
    // which is the 8-byte head plus one 20-byte stream record, enough for the fixed offsets read
    // below.
    size -= 4;
    // An XMA1 header holds at most 65535 stream records of 20 bytes; a
    // larger size is the file asking for memory it does not describe.
    if (size > 8 + 0xFFFF * 20) return AVERR_INVALIDDATA;
    mem_free(par->extradata);
    par->extradata_size = 0;
    par->extradata = static_cast<uint8_t *>(mem_alloc_zeroed(static_cast<size_t>(size) + PACKET_PADDING));
    if (!par->extradata) return AVERR_NOMEM;
    if (ioctx_read_exact(io, par->extradata, static_cast<int32_t>(size)) < 0) return AVERR_INVALIDDATA;
    par->extradata_size = static_cast<int32_t>(size);
    const uint8_t *x = par->extradata;
    const int nb_streams = x[4] | x[5] << 8;
    par->sample_rate = static_cast<int32_t>(x[12] | x[13] << 8 | x[14] << 16 | static_cast<uint32_t>(x[15]) << 24);
    // Has to precede the loop, which reads byte 17 of each record. For the first record that is
    // x[25].
    if (size < 8 + int64_t{nb_streams} * 20) return AVERR_INVALIDDATA;
    channels = 0;
    for (int i = 0; i < nb_streams; i++) channels += x[8 + 20 * i + 17];
  }

  if (par->sample_rate <= 0) {
    log_message(s, LOG_ERROR, "Invalid sample rate: %d\n", par->sample_rate);
    return AVERR_INVALIDDATA;
  }
  // Every later computation divides by these.
  if (channels <= 0 || (tag != 0x0165 && par->block_align <= 0)) {
    log_message(s, LOG_ERROR, "Invalid channel count (%d) or block alignment (%d)\n", channels, par->block_align);
    return AVERR_INVALIDDATA;
  }
  // Both values are cleared only after the checks above, which would reject zeros. A later stage
  // has to find them in the stream itself.
  if (par->codec_id == CODEC_ID_AAC_LATM) {
    channels = 0;
    par->sample_rate = 0;
  }
  // The bits per sample follow from the rates: 32000 bit/s at 8000 Hz gives 4.
  if (par->codec_id == CODEC_ID_ADPCM_G726 && par->sample_rate)
    par->bits_per_coded_sample = static_cast<int32_t>(par->bit_rate / par->sample_rate);
  if (be) par->codec_id = big_endian_pcm(par->codec_id);
  // Covers headers without a mask and masks whose speaker count differs. The two older fields
  // below are then derived from the final layout and must be set after it.
  if (par->ch_layout.count != channels) set_layout_from_count(par, channels);
  par->channels = channels;
  par->channel_mask = par->ch_layout.order == AV_CHANNEL_ORDER_BITMASK ? par->ch_layout.u.mask : 0;
  return 0;
}

void riff_convert_metadata_to_info(AVStrDict **metadata) noexcept { rename_keys(metadata, 1, 0); }
void riff_convert_metadata_from_info(AVStrDict **metadata) noexcept { rename_keys(metadata, 0, 1); }

// Renames the keys in the context's own metadata, so they stay INFO keys after the call.
void riff_write_info(AVFormatContext *s) noexcept {
  AVIOContext *io = s->io;
  riff_convert_metadata_to_info(&s->metadata);
  bool any = false;
  // This first pass avoids writing an empty LIST chunk. It must use the same test as the writing
  // loop.
  for (int i = 0; riff_info_tags[i]; i++) {
    const AVStrDictEntry *e = strdict_get(s->metadata, riff_info_tags[i], nullptr, DICT_CASE_SENSITIVE);
    if (e && e->value && *e->value) {
      any = true;
      break;
    }
  }
  if (!any) return;
  const int64_t list = riff_start_chunk(io, "LIST");
  ioctx_write(io, reinterpret_cast<const uint8_t *>("INFO"), 4);
  for (int i = 0; riff_info_tags[i]; i++) {
    const AVStrDictEntry *e = strdict_get(s->metadata, riff_info_tags[i], nullptr, DICT_CASE_SENSITIVE);
    if (!e || !e->value || !*e->value) continue;
    // The stored length includes the terminating zero but not the pad byte. "ab" is stored with
    // length 3 plus a pad byte, "abc" with length 4 and none.
    const size_t len = std::strlen(e->value) + 1;
    if (len > INT32_MAX - 1) continue;
    ioctx_write(io, reinterpret_cast<const uint8_t *>(riff_info_tags[i]), 4);
    ioctx_put_le32(io, static_cast<uint32_t>(len));
    ioctx_write(io, reinterpret_cast<const uint8_t *>(e->value), static_cast<int32_t>(len));
    if (len & 1) ioctx_put_byte(io, 0);
  }
  riff_end_chunk(io, list);
}

// Keys are stored under their INFO names; turning them into generic ones is left to
// riff_convert_metadata_from_info. Lists that are cut short or oversized end the loop with success
// and keep the entries read so far.
int riff_read_info(AVFormatContext *s, int64_t size) noexcept {
  AVIOContext *io = s->io;
  const int64_t start = ioctx_tell(io);
  const int64_t end = start + size;
  const int64_t file_size = ioctx_size(io);
  ChunkWalk walk = chunk_walk_begin(s);
  while (true) {
    const int64_t cur = ioctx_tell(io);
    // A sub-chunk header takes 8 bytes, so with 8 or fewer left no value can follow.
    if (cur >= end - 8 || ioctx_at_eof(io)) {
      if (cur < end && end - cur < 8 && end - cur > 0 && !ioctx_at_eof(io)) {
        // A few stray bytes: only a real header fragment is worth a word.
        if (end - cur >= 4) log_message(s, LOG_WARNING, "INFO subchunk truncated\n");
      }
      break;
    }
    const int step = chunk_walk_next(&walk, 8);
    // AVERR_EXIT is passed on to the caller; other refusals simply end the list.
    if (step == AVERR_EXIT) return step;
    if (step < 0) break;
    uint8_t id[5] = {0};
    if (ioctx_read(io, id, 4) != 4) {
      log_message(s, LOG_ERROR, "premature end of file while reading INFO tag\n");
      return AVERR_INVALIDDATA;
    }
    int64_t chunk = ioctx_get_le32(io);
    if (ioctx_at_eof(io)) {
      log_message(s, LOG_WARNING, "INFO subchunk truncated\n");
      return AVERR_INVALIDDATA;
    }
    // Compares against the end of the list without first adding the file's 32-bit length to the
    // position.
    if (chunk > end || end - chunk < ioctx_tell(io)) {
      log_message(s, LOG_WARNING, "too big INFO subchunk\n");
      break;
    }
    if (file_size > 0 && ioctx_tell(io) + chunk > file_size) {
      log_message(s, LOG_WARNING, "truncated file\n");
      break;
    }
    // Rounded up after the bounds checks, so the pad byte is consumed with the value and the next
    // header is read from an even distance.
    chunk += chunk & 1;
    // An id starting with a zero byte cannot serve as a key. The payload is skipped to stay in
    // step with the chunks.
    if (!id[0]) {
      if (id[1] || id[2] || id[3]) log_message(s, LOG_WARNING, "INFO subchunk truncated\n");
      (void)ioctx_skip(io, chunk);
      continue;
    }
    // Without a known file size the claimed length proves nothing: grow
    // the value with the bytes that really arrive.
    char *value = nullptr;
    int64_t have = 0;
    bool short_read = false;
    do {
      // Memory grows by at most 64 KiB per pass: 150000 bytes arrive as 65536, 65536 and 18928. An
      // empty chunk still runs once and yields an empty string.
      const int64_t step = std::min<int64_t>(chunk - have, 1 << 16);
      auto *grown = static_cast<char *>(mem_realloc(value, static_cast<size_t>(have + step) + 1));
      if (!grown) {
        mem_free(value);
        log_message(s, LOG_ERROR, "out of memory, unable to read INFO tag\n");
        return AVERR_NOMEM;
      }
      value = grown;
      if (step > 0 && ioctx_read(io, reinterpret_cast<uint8_t *>(value + have), static_cast<int32_t>(step)) != step)
        short_read = true;
      have += step;
      value[have] = '\0';
    } while (have < chunk && !short_read);
    if (short_read) {
      mem_free(value);
      log_message(s, LOG_ERROR, "premature end of file while reading INFO tag\n");
      return AVERR_INVALIDDATA;
    }
    // The dictionary takes over the buffer, so it is not freed here.
    if (strdict_set(&s->metadata, reinterpret_cast<const char *>(id), value, DICT_TAKE_VALUE) < 0)
      return AVERR_NOMEM;
  }
  return 0;
}

// Works by arithmetic alone and reads no packets. It needs a block size and a byte rate, each
// derived from the sample format when the header field is missing.
int pcm_read_seek(AVFormatContext *s, int stream_index, int64_t timestamp, int flags) noexcept {
  if (stream_index < 0 || static_cast<uint32_t>(stream_index) >= s->stream_count) return -1;
  AVStream *st = s->streams[stream_index];
  const AVCodecParams *par = st->params;
  int64_t block = par->block_align;
  if (block <= 0) block = int64_t{par->bits_per_coded_sample} * par->ch_layout.count / 8;
  int64_t rate = par->bit_rate / 8;
  if (rate <= 0) rate = block * par->sample_rate;
  if (block <= 0 || rate <= 0) return -1;
  if (st->time_base.denominator <= 0 || st->time_base.numerator <= 0) return -1;
  if (timestamp < 0) timestamp = 0;
  const int64_t num = rate * st->time_base.numerator;
  const int64_t den = int64_t{st->time_base.denominator} * block;
  // Converts time to whole blocks, so a sample is never split. At 44100 Hz, 16-bit stereo and a
  // time base of 1/44100, timestamp 1000 gives block 1000 and byte 4000. SEEK_BACKWARD rounds
  // down, otherwise the result rounds up.
  const int64_t q = scale_value_rnd(timestamp, num, den, (flags & SEEK_BACKWARD) ? ROUND_FLOOR : ROUND_CEIL);
  const int64_t pos = q * block;
  DemuxStreamState *ds = fmt_stream_state(st);
  // Computed from the block actually chosen, so the stream clock matches the new position rather
  // than the requested time.
  ds->cur_dts = scale_value(pos, st->time_base.denominator, num);
  const int64_t r = ioctx_seek(s->io, pos + fmt_state(s)->data_offset, SEEK_SET);
  return r < 0 ? static_cast<int>(r) : 0;
}
