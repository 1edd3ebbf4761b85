/*
 * Reads the first seven bytes of an AC-3 or E-AC-3 frame into one struct. The entry function
 * clears the struct, checks the sync word and peeks at the bitstream id to choose one of two
 * parsers. These read their fields in stream order from a shared bit reader, so each skip matters
 * to what follows. Channel and sample counts are derived last, from what the parser stored. After
 * an error the struct may be partly filled.
 */
#include "codec/cfg/ac3_header.h"

#include <cstring>

#include "codec/bitreader.h"
#include "util/error.h"
#include "util/packet.h"

namespace {

// Has no entry for code 3, so both parsers must catch that value before indexing.
constexpr int32_t kRates[3] = {48000, 44100, 32000};
constexpr int32_t kBitrates[19] = {32,  40,  48,  56,  64,  80,  96,  112, 128, 160,
                                   192, 224, 256, 320, 384, 448, 512, 576, 640};
constexpr uint8_t kAcmodChannels[8] = {2, 1, 2, 3, 3, 4, 4, 5};
constexpr uint8_t kBlocks[4] = {1, 2, 3, 6};

// 16-bit words of an AC-3 frame of that size code: 1536 samples at the
// code's bit rate, the 44.1 kHz sizes alternating by the code's low bit.
int32_t ac3_frame_words(int sr_code, int frame_size_code) noexcept {
  // Two neighbouring size codes share a bit rate. Codes 28 and 29 both mean 384 kbit/s: 768 words
  // at 48 kHz, 1152 at 32 kHz, and at 44.1 kHz 835 and 836.
  const int32_t kbps = kBitrates[frame_size_code >> 1];
  switch (sr_code) {
    case 0: return kbps * 2;
    case 1: return kbps * 320 / 147 + (frame_size_code & 1);
    default: return kbps * 3;
  }
}

int parse_ac3(BitReader *br, Ac3Header *h) noexcept {
  bits_skip(br, 16);  // crc1
  h->sr_code = static_cast<int32_t>(bits_read(br, 2));
  if (h->sr_code == 3) return AVERR_INVALIDDATA;
  const int frame_size_code = static_cast<int>(bits_read(br, 6));
  // Code 37 halves to 18, the last index of kBitrates.
  if (frame_size_code > 37) return AVERR_INVALIDDATA;
  h->bitstream_id = static_cast<int32_t>(bits_read(br, 5));
  h->bitstream_mode = static_cast<int32_t>(bits_read(br, 3));
  h->channel_mode = static_cast<int32_t>(bits_read(br, 3));
  // The mix levels are present only for some channel modes: this one for 3, 5 and 7, the next for
  // 4 to 7. Missing a skip would shift lfe_on. In mode 7 the flag is the 56th bit, the last of the
  // seven bytes.
  if ((h->channel_mode & 1) && h->channel_mode != 1) bits_skip(br, 2);  // cmixlev
  if (h->channel_mode & 4) bits_skip(br, 2);                            // surmixlev
  if (h->channel_mode == 2) h->dolby_surround_mode = static_cast<int32_t>(bits_read(br, 2));
  h->lfe_on = static_cast<int32_t>(bits_read1(br));
  // Half- and quarter-rate streams (bsid 9, 10) run at a lower sample rate.
  const int shift = h->bitstream_id > 8 ? h->bitstream_id - 8 : 0;
  h->sample_rate = kRates[h->sr_code] >> shift;
  h->bit_rate = kBitrates[frame_size_code >> 1] * 1000 >> shift;
  // Uses the unshifted rates: halving both bit rate and sample rate leaves the bytes per frame the
  // same.
  h->frame_size = ac3_frame_words(h->sr_code, frame_size_code) * 2;
  h->num_blocks = 6;
  h->frame_type = AC3_FRAME_INDEPENDENT;
  return 0;
}

int parse_eac3(BitReader *br, Ac3Header *h) noexcept {
  h->frame_type = static_cast<Ac3FrameType>(bits_read(br, 2));
  if (h->frame_type == 3) return AVERR_INVALIDDATA;
  h->substream_id = static_cast<int32_t>(bits_read(br, 3));
  // The field holds the size in 16-bit words minus one, so 767 means 1536 bytes.
  h->frame_size = (static_cast<int32_t>(bits_read(br, 11)) + 1) * 2;
  if (h->frame_size < AC3_HEADER_SIZE) return AVERR_INVALIDDATA;
  h->sr_code = static_cast<int32_t>(bits_read(br, 2));
  if (h->sr_code == 3) {
    // These two bits stand where the block count would be, so the later fields keep their
    // positions. Such frames have six blocks and half the listed rate, for example 24000.
    const int sr_code2 = static_cast<int>(bits_read(br, 2));
    if (sr_code2 == 3) return AVERR_INVALIDDATA;
    h->sample_rate = kRates[sr_code2] / 2;
    h->num_blocks = 6;
  } else {
    h->sample_rate = kRates[h->sr_code];
    h->num_blocks = kBlocks[bits_read(br, 2)];
  }
  h->channel_mode = static_cast<int32_t>(bits_read(br, 3));
  h->lfe_on = static_cast<int32_t>(bits_read1(br));
  h->bitstream_id = static_cast<int32_t>(bits_read(br, 5));
  // For 1536 bytes, 48000 Hz and six blocks: 1536 * 8 * 48000 / 1536 = 384000 bit/s.
  h->bit_rate = static_cast<int32_t>(int64_t{h->frame_size} * 8 * h->sample_rate / (h->num_blocks * 256));
  return 0;
}

}  // namespace

int ac3_parse_header(const uint8_t *data, int size, Ac3Header *h) noexcept {
  std::memset(h, 0, sizeof *h);
  if (size < AC3_HEADER_SIZE || data[0] != 0x0B || data[1] != 0x77) return AVERR_INVALIDDATA;
  // The padded copy lets the bit reader look past the header without reading beyond the caller's
  // data.
  uint8_t copy[AC3_HEADER_SIZE + PACKET_PADDING] = {};
  std::memcpy(copy, data, AC3_HEADER_SIZE);
  BitReader br;
  if (int ret = bits_init_bytes(&br, copy, AC3_HEADER_SIZE); ret < 0) return ret;
  bits_skip(&br, 16);
  // bsid sits at the same place in both syntaxes: bits 40..44.
  const int bsid = copy[5] >> 3;
  int ret;
  if (bsid <= 10) {
    ret = parse_ac3(&br, h);
  } else if (bsid <= 16) {
    ret = parse_eac3(&br, h);
  } else {
    return AVERR_INVALIDDATA;
  }
  if (ret < 0) return ret;
  // The mode is a three-bit value, so it stays within the table. Mode 7 with LFE gives 5 + 1 = 6
  // channels.
  h->channels = kAcmodChannels[h->channel_mode] + h->lfe_on;
  h->samples = h->num_blocks * 256;
  return 0;
}
