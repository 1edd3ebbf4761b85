/*
 * Computes how long an Opus packet plays from its first one or two bytes, without decoding any
 * audio.
 */
#include "codec/cfg/opus_toc.h"

#include "util/error.h"

// SILK NB/MB/WB 10, 20, 40, 60 ms; hybrid SWB/FB 10, 20 ms; CELT NB/WB/SWB/FB
// 2.5, 5, 10, 20 ms.
const uint16_t opus_frame_samples[32] = {
    480, 960, 1920, 2880, 480, 960, 1920, 2880, 480, 960, 1920, 2880, 480, 960, 480, 960,
    120, 240, 480,  960,  120, 240, 480,  960,  120, 240, 480,  960,  120, 240, 480, 960,
};

int opus_packet_samples(const uint8_t *data, int size) noexcept {
  if (size < 1) return AVERR_INVALIDDATA;
  // The top five bits give 0..31, so the lookup stays in range. First byte 0x1B selects entry 3
  // (2880 samples) and code 3: a count of 2 gives 5760, accepted, and 3 gives 8640, rejected.
  const int frame = opus_frame_samples[data[0] >> 3];
  int frames;
  switch (data[0] & 3) {
    case 0: frames = 1; break;
    case 1:
    case 2: frames = 2; break;
    default:
      if (size < 2) return AVERR_INVALIDDATA;
      frames = data[1] & 0x3F;
      if (!frames) return AVERR_INVALIDDATA;
  }
  const int samples = frame * frames;
  return samples > OPUS_MAX_PACKET_SAMPLES ? AVERR_INVALIDDATA : samples;
}
