// Fuzzes the hevc parser: scanner, VPS/SPS/PPS, SEI and slice headers,
// Annex B or length-prefixed through an hvcC record.
#include "fuzz/parser_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  return fuzz_parser(CODEC_ID_HEVC, data, size);
}
