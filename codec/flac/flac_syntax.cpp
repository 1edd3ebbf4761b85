/*
 * Converts STREAMINFO blocks and frame headers between bytes and structs, with parser and writer
 * sharing the rate and depth tables. The header parser moves a cursor through the fixed codes, the
 * variable-length number and the optional block size and rate bytes, then checks the CRC-8 over
 * what it passed; the writer emits the same order. A rate or depth of 0 in a parsed header has to
 * be taken from STREAMINFO by the caller. Small helpers give the CRC-16, a frame's first sample
 * and a channel mask.
 */
#include "codec/flac/flac_syntax.h"

#include <cstring>

#include "util/crc.h"
#include "util/error.h"

namespace {

// Indexed by the header's rate code. Entry 0 defers to STREAMINFO; codes 12 to 14 carry the rate
// in extra bytes and never index this table.
constexpr int32_t kSampleRates[12] = {0, 88200, 176400, 192000, 8000, 16000, 22050, 24000, 32000, 44100, 48000, 96000};
// Indexed by the 3-bit depth code: 0 defers to STREAMINFO and -1 marks the code the parser
// rejects.
constexpr int32_t kBps[8] = {0, 8, 12, -1, 16, 20, 24, 32};

uint32_t be16(const uint8_t *p) { return uint32_t(p[0]) << 8 | p[1]; }
uint32_t be24(const uint8_t *p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }

uint8_t crc8(const uint8_t *data, int size) {
  return static_cast<uint8_t>(crc_update(crc_table(CRC_8_ATM), 0, data, static_cast<size_t>(size)));
}

// Code 4 gives 576 << 2 = 2304 and code 12 gives 256 << 4 = 4096.
int blocksize_of_code(int code) {
  if (code == 1) return 192;
  if (code >= 2 && code <= 5) return 576 << (code - 2);
  if (code >= 8) return 256 << (code - 8);
  return 0;  // 0 reserved, 6 and 7 explicit
}

}  // namespace

// Takes and returns the register in normal byte order, so the result for one piece of data can be
// passed back as crc for the next. A crc of 0x1234 enters the table code as 0x3412.
uint16_t flac_crc16(uint16_t crc, const uint8_t *data, int size) noexcept {
  // The shared table keeps most-significant-bit-first registers byte-swapped.
  const uint32_t swapped = static_cast<uint32_t>((crc >> 8) | ((crc & 0xFF) << 8));
  const uint32_t r = crc_update(crc_table(CRC_16_ANSI), swapped, data, static_cast<size_t>(size));
  return static_cast<uint16_t>((r >> 8) | ((r & 0xFF) << 8));
}

int flac_parse_streaminfo(const uint8_t *b, int size, FlacStreamInfo *si) noexcept {
  if (!b || size < FLAC_STREAMINFO_SIZE) return AVERR_INVALIDDATA;
  si->min_blocksize = static_cast<int32_t>(be16(b));
  si->max_blocksize = static_cast<int32_t>(be16(b + 2));
  si->min_framesize = static_cast<int32_t>(be24(b + 4));
  si->max_framesize = static_cast<int32_t>(be24(b + 7));
  // The rate has 20 bits; the shift drops the low four bits of byte 12, which hold the channel
  // count and the top bit of the depth.
  si->sample_rate = static_cast<int32_t>(be24(b + 10) >> 4);
  si->channels = ((b[12] >> 1) & 7) + 1;
  si->bps = (((b[12] & 1) << 4) | (b[13] >> 4)) + 1;
  si->total_samples = static_cast<int64_t>(b[13] & 0x0F) << 32 | static_cast<int64_t>(be16(b + 14)) << 16 | be16(b + 16);
  std::memcpy(si->md5, b + 18, 16);
  if (si->max_blocksize < FLAC_MIN_BLOCKSIZE || si->min_blocksize > si->max_blocksize || si->sample_rate == 0 ||
      si->bps < 4)
    return AVERR_INVALIDDATA;
  return 0;
}

void flac_write_streaminfo(const FlacStreamInfo *si, uint8_t *o) noexcept {
  o[0] = static_cast<uint8_t>(si->min_blocksize >> 8);
  o[1] = static_cast<uint8_t>(si->min_blocksize);
  o[2] = static_cast<uint8_t>(si->max_blocksize >> 8);
  o[3] = static_cast<uint8_t>(si->max_blocksize);
  for (int i = 0; i < 3; i++) {
    o[4 + i] = static_cast<uint8_t>(si->min_framesize >> (16 - 8 * i));
    o[7 + i] = static_cast<uint8_t>(si->max_framesize >> (16 - 8 * i));
  }
  // Masking to 36 bits keeps a larger total from spilling into the depth bits that share byte 13.
  const uint64_t total = static_cast<uint64_t>(si->total_samples) & ((uint64_t{1} << 36) - 1);
  o[10] = static_cast<uint8_t>(si->sample_rate >> 12);
  o[11] = static_cast<uint8_t>(si->sample_rate >> 4);
  // Stereo at 44100 Hz and 16 bits makes bytes 10 to 12 0A C4 42, and the top half of byte 13 F.
  o[12] = static_cast<uint8_t>((si->sample_rate & 0x0F) << 4 | (si->channels - 1) << 1 | (si->bps - 1) >> 4);
  o[13] = static_cast<uint8_t>(((si->bps - 1) & 0x0F) << 4 | static_cast<uint32_t>(total >> 32));
  for (int i = 0; i < 4; i++) o[14 + i] = static_cast<uint8_t>(total >> (24 - 8 * i));
  std::memcpy(o + 18, si->md5, 16);
}

// The result points into x, so it is valid only as long as that buffer is.
const uint8_t *flac_streaminfo_of_extradata(const uint8_t *x, int size) noexcept {
  if (!x) return nullptr;
  if (size >= 8 + FLAC_STREAMINFO_SIZE && std::memcmp(x, "fLaC", 4) == 0) {
    // The mask removes the last-block flag from the type byte. The 8 bytes skipped are the marker,
    // that byte and a 3-byte length.
    if ((x[4] & 0x7F) != FLAC_METADATA_STREAMINFO || be24(x + 5) < FLAC_STREAMINFO_SIZE) return nullptr;
    return x + 8;
  }
  return size >= FLAC_STREAMINFO_SIZE ? x : nullptr;
}

int flac_parse_frame_header(const uint8_t *b, int size, FlacFrameHeader *h) noexcept {
  // The size test comes first, as it covers the reads of the four fixed bytes and the lead byte of
  // the number.
  if (size < FLAC_MIN_FRAME_HEADER || b[0] != 0xFF || (b[1] & 0xFE) != 0xF8) return AVERR_INVALIDDATA;
  h->variable_blocksize = b[1] & 1;
  h->blocksize_code = b[2] >> 4;
  h->rate_code = b[2] & 0x0F;
  const int ch = b[3] >> 4;
  const int bps_code = (b[3] >> 1) & 7;
  if (h->blocksize_code == 0 || h->rate_code == 15 || ch > 10 || kBps[bps_code] < 0 || (b[3] & 1))
    return AVERR_INVALIDDATA;
  if (ch < 8) {
    h->channels = ch + 1;
    h->ch_mode = FLAC_CHMODE_INDEPENDENT;
  } else {
    h->channels = 2;
    // Codes 8, 9 and 10 map to the FlacChannelMode values 1, 2 and 3.
    h->ch_mode = ch - 7;
  }
  h->bps = kBps[bps_code];

  // The coded number: UTF-8 style, up to 36 bits in 7 bytes.
  int pos = 4;
  const uint8_t lead = b[pos++];
  int extra;
  uint64_t v;
  if (lead < 0x80) {
    extra = 0;
    v = lead;
  } else if (lead >= 0xC0 && lead < 0xFE) {
    // The ones after the top two bits count the further bytes. For C2 80, extra stays 1, the lead
    // keeps 2 as payload, and the number is 2 * 64 + 0 = 128.
    extra = 1;
    while (extra < 6 && (lead & (0x40 >> extra))) extra++;
    v = lead & (0x3F >> extra);
  } else if (lead == 0xFE) {
    extra = 6;
    v = 0;
  } else {
    return AVERR_INVALIDDATA;
  }
  if (pos + extra > size) return AVERR_INVALIDDATA;
  for (int i = 0; i < extra; i++) {
    const uint8_t c = b[pos++];
    if ((c & 0xC0) != 0x80) return AVERR_INVALIDDATA;
    v = v << 6 | (c & 0x3F);
  }
  // Frame numbers have 31 bits, sample numbers 36.
  if (!h->variable_blocksize && v >= (uint64_t{1} << 31)) return AVERR_INVALIDDATA;
  h->number = static_cast<int64_t>(v);

  if (h->blocksize_code == 6 || h->blocksize_code == 7) {
    // Code 6 has one extra byte, code 7 two, each storing the block size minus one.
    const int n = h->blocksize_code - 5;
    if (pos + n > size) return AVERR_INVALIDDATA;
    h->blocksize = static_cast<int32_t>((n == 1 ? b[pos] : be16(b + pos)) + 1);
    if (h->blocksize > FLAC_MAX_BLOCKSIZE) return AVERR_INVALIDDATA;  // 65536 is reserved
    pos += n;
  } else {
    h->blocksize = blocksize_of_code(h->blocksize_code);
  }
  if (h->rate_code >= 12) {
    const int n = h->rate_code == 12 ? 1 : 2;
    if (pos + n > size) return AVERR_INVALIDDATA;
    const uint32_t r = n == 1 ? b[pos] : be16(b + pos);
    // Code 12 counts in kHz, 13 in Hz and 14 in tens of Hz.
    h->sample_rate = static_cast<int32_t>(h->rate_code == 12 ? r * 1000 : h->rate_code == 13 ? r : r * 10);
    pos += n;
  } else {
    h->sample_rate = kSampleRates[h->rate_code];
  }
  // h is already filled in by now, so its contents count only when the function returns 0.
  if (pos + 1 > size || crc8(b, pos) != b[pos]) return AVERR_INVALIDDATA;
  h->header_size = pos + 1;
  return 0;
}

int flac_write_frame_header(uint8_t *o, const FlacFrameHeader *h, const FlacStreamInfo *si) noexcept {
  int bs_code;
  int rate_code;
  switch (h->blocksize) {
    case 192: bs_code = 1; break;
    // The quotient is a power of two, so its trailing zeros are the exponent: 2304 / 576 = 4 gives
    // code 4, the inverse of blocksize_of_code.
    case 576: case 1152: case 2304: case 4608: bs_code = 2 + __builtin_ctz(unsigned(h->blocksize / 576)); break;
    case 256: case 512: case 1024: case 2048: case 4096: case 8192: case 16384: case 32768:
      bs_code = 8 + __builtin_ctz(unsigned(h->blocksize / 256));
      break;
    default: bs_code = h->blocksize <= 256 ? 6 : 7; break;
  }
  // Rates and depths go in the header whenever they have a code, so the
  // frame stands on its own; STREAMINFO is the fallback.
  rate_code = 0;
  // Starts at 1 because code 0 means that the rate is left to STREAMINFO.
  for (int i = 1; i < 12; i++)
    if (kSampleRates[i] == h->sample_rate) rate_code = i;
  if (!rate_code) {
    if (h->sample_rate % 1000 == 0 && h->sample_rate <= 255000) rate_code = 12;
    else if (h->sample_rate <= 65535) rate_code = 13;
    else if (h->sample_rate % 10 == 0 && h->sample_rate <= 655350) rate_code = 14;
    else if (h->sample_rate != si->sample_rate) return 0;
  }
  int bps_code = 0;
  for (int i = 1; i < 8; i++)
    if (kBps[i] == h->bps) bps_code = i;
  // Without a code the depth can only be left to STREAMINFO, which works only if the two agree.
  if (!bps_code && h->bps != si->bps) return 0;
  const int ch_code = h->ch_mode == FLAC_CHMODE_INDEPENDENT ? h->channels - 1 : 7 + h->ch_mode;

  int pos = 0;
  o[pos++] = 0xFF;
  o[pos++] = static_cast<uint8_t>(0xF8 | (h->variable_blocksize ? 1 : 0));
  o[pos++] = static_cast<uint8_t>(bs_code << 4 | rate_code);
  o[pos++] = static_cast<uint8_t>(ch_code << 4 | bps_code << 1);
  const uint64_t v = static_cast<uint64_t>(h->number);
  if (v < 0x80) {
    o[pos++] = static_cast<uint8_t>(v);
  } else {
    // With extra further bytes the number has 5 * extra + 6 payload bits: 11 for one, 16 for two,
    // 31 for five. The sixth gives 36, where the lead is a bare 0xFE.
    int extra = 1;
    while (extra < 6 && v >= (uint64_t{1} << (5 * extra + 6))) extra++;
    o[pos++] = extra == 6 && v >= (uint64_t{1} << 31) ? 0xFE
                                                       : static_cast<uint8_t>((0xFF00 >> (extra + 1)) | (v >> (6 * extra)));
    for (int i = extra - 1; i >= 0; i--) o[pos++] = static_cast<uint8_t>(0x80 | ((v >> (6 * i)) & 0x3F));
  }
  // Block size bytes go before rate bytes, the order in which the parser reads them.
  if (bs_code == 6) o[pos++] = static_cast<uint8_t>(h->blocksize - 1);
  if (bs_code == 7) {
    o[pos++] = static_cast<uint8_t>((h->blocksize - 1) >> 8);
    o[pos++] = static_cast<uint8_t>(h->blocksize - 1);
  }
  if (rate_code == 12) o[pos++] = static_cast<uint8_t>(h->sample_rate / 1000);
  if (rate_code == 13 || rate_code == 14) {
    const int r = rate_code == 13 ? h->sample_rate : h->sample_rate / 10;
    o[pos++] = static_cast<uint8_t>(r >> 8);
    o[pos++] = static_cast<uint8_t>(r);
  }
  // Comes last because the CRC-8 covers every byte before it.
  o[pos] = crc8(o, pos);
  return pos + 1;
}

// Frame number 10 at a fixed block size of 4096 starts at sample 40960.
int64_t flac_frame_first_sample(const FlacFrameHeader *h, int fixed_blocksize) noexcept {
  return h->variable_blocksize ? h->number : h->number * fixed_blocksize;
}

uint64_t flac_channel_mask(int channels) noexcept {
  static constexpr uint64_t kMasks[FLAC_MAX_CHANNELS] = {
      LAYOUT_MASK_MONO,  LAYOUT_MASK_STEREO,  LAYOUT_MASK_3POINT0,       LAYOUT_MASK_QUAD,
      LAYOUT_MASK_5POINT0, LAYOUT_MASK_5POINT1, LAYOUT_MASK_6POINT1_BACK, LAYOUT_MASK_7POINT1,
  };
  return channels >= 1 && channels <= FLAC_MAX_CHANNELS ? kMasks[channels - 1] : 0;
}
