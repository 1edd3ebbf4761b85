// Fuzzes the audio frame parsers (MPEG audio, AC-3/E-AC-3): header sync,
// resync after garbage and frames cut short. The first byte picks the codec.
#include "fuzz/parser_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static constexpr AVCodecID kCodecs[] = {CODEC_ID_MP1, CODEC_ID_MP2, CODEC_ID_MP3,
                                          CODEC_ID_MP3ADU, CODEC_ID_AC3, CODEC_ID_EAC3};
  if (size < 1) return 0;
  return fuzz_parser(kCodecs[data[0] % (sizeof kCodecs / sizeof kCodecs[0])], data + 1, size - 1);
}
