/*
 * Converts between the seven bytes of an ADTS header and plain numbers, keeping no state. The
 * parser checks size and sync word before reading fields, and the writer checks all ranges before
 * it touches the output.
 */
#include "codec/cfg/adts.h"

#include "codec/cfg/mpeg4audio.h"
#include "util/error.h"

int adts_parse_header(const uint8_t *d, int size, AdtsHeader *h) noexcept {
  if (size < ADTS_HEADER_SIZE || !adts_has_sync(d, size)) return AVERR_INVALIDDATA;
  h->crc_absent = d[1] & 1;
  h->object_type = (d[2] >> 6) + 1;
  h->sampling_index = (d[2] >> 2) & 0xF;
  h->sample_rate = mpeg4audio_sample_rates[h->sampling_index];
  // A zero in the rate table marks an index that has no rate.
  if (!h->sample_rate) return AVERR_INVALIDDATA;
  h->chan_config = ((d[2] & 1) << 2) | (d[3] >> 6);
  // Thirteen bits spread over three bytes as 2, 8 and 3. A length of 371 is stored as 0, 46 and 3.
  h->frame_length = ((d[3] & 3) << 11) | (d[4] << 3) | (d[5] >> 5);
  if (h->frame_length < ADTS_HEADER_SIZE) return AVERR_INVALIDDATA;
  h->num_raw_blocks = (d[6] & 3) + 1;
  h->samples = 1024 * h->num_raw_blocks;
  // Needs 64 bits: 8191 * 8 * 96000 does not fit in 32.
  h->bit_rate = static_cast<int32_t>(int64_t{h->frame_length} * 8 * h->sample_rate / h->samples);
  return 0;
}

int adts_write_header(uint8_t out[ADTS_HEADER_SIZE], int32_t object_type, int32_t sampling_index,
                      int32_t chan_config, int payload_size) noexcept {
  const int frame_length = payload_size + ADTS_HEADER_SIZE;
  // The type is stored minus one in two bits, hence 1 to 4.
  if (object_type < 1 || object_type > 4 || sampling_index < 0 || sampling_index >= MPEG4AUDIO_SAMPLE_RATE_COUNT ||
      chan_config < 0 || chan_config > 7 || payload_size < 0 || frame_length > ADTS_MAX_FRAME_SIZE)
    return AVERR_INVAL;
  const uint32_t fullness = 0x7FF;  // variable bit rate
  out[0] = 0xFF;
  out[1] = 0xF1;  // MPEG-4, layer 0, no CRC
  out[2] = static_cast<uint8_t>(((object_type - 1) << 6) | (sampling_index << 2) | (chan_config >> 2));
  out[3] = static_cast<uint8_t>(((chan_config & 3) << 6) | (frame_length >> 11));
  out[4] = static_cast<uint8_t>(frame_length >> 3);
  out[5] = static_cast<uint8_t>(((frame_length & 7) << 5) | (fullness >> 6));
  out[6] = static_cast<uint8_t>((fullness & 0x3F) << 2);  // one raw data block
  return 0;
}
