// Fuzzes the h264 parser: scanner, parameter sets, SEI and slice headers,
// Annex B or length-prefixed through an avcC record.
#include "fuzz/parser_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  return fuzz_parser(CODEC_ID_H264, data, size);
}
