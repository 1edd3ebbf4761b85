// Companding laws of the PCM family: G.711 A-law and mu-law, and the VIDC
// law of Archimedes sound hardware; expansion per byte and the compression
// tables, each built once.
#include <cstdlib>
#include <mutex>

#include "codec/pcm.h"

int pcm_alaw_expand(uint8_t code) noexcept {
  int u = code ^ 0x55;
  int t = u & 0x0F;
  int seg = (u & 0x70) >> 4;
  if (seg)
    t = (2 * t + 33) << (seg + 2);
  else
    t = (2 * t + 1) << 3;
  return (u & 0x80) ? t : -t;
}

int pcm_ulaw_expand(uint8_t code) noexcept {
  int u = ~code & 0xFF;
  int t = (((u & 0x0F) << 3) + 132) << ((u & 0x70) >> 4);
  return (u & 0x80) ? 132 - t : t - 132;
}

int pcm_vidc_expand(uint8_t code) noexcept {
  int t = ((((code & 0x1E) >> 1) << 3) + 132) << (code >> 5);
  return (code & 1) ? 132 - t : t - 132;
}

namespace {

// First segment whose end is at least v; 8 when beyond the last.
int segment_of(int v, const int (&ends)[8]) {
  for (int i = 0; i < 8; i++)
    if (v <= ends[i]) return i;
  return 8;
}

// The G.711 segment encoders. They work on 14-bit (mu-law) and 13-bit
// (A-law) magnitudes, so every table index (a 14-bit value) maps to exactly
// one code, and the decision levels are the recommendation's, including at
// the segment edges, where a plain midpoint rule would differ.
uint8_t ulaw_encode14(int v) {
  static constexpr int ends[8] = {0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF};
  int mask = 0xFF;
  if (v < 0) {
    v = -v;
    mask = 0x7F;
  }
  if (v > 8159) v = 8159;
  v += 33;
  int seg = segment_of(v, ends);
  if (seg >= 8) return uint8_t(0x7F ^ mask);
  return uint8_t(((seg << 4) | ((v >> (seg + 1)) & 0x0F)) ^ mask);
}

uint8_t alaw_encode13(int v) {
  static constexpr int ends[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
  int mask = 0xD5;
  if (v < 0) {
    mask = 0x55;
    v = -v - 1;
  }
  int seg = segment_of(v, ends);
  if (seg >= 8) return uint8_t(0x7F ^ mask);
  int code = seg << 4;
  code |= (seg < 2 ? v >> 1 : v >> seg) & 0x0F;
  return uint8_t(code ^ mask);
}

std::once_flag alaw_once, ulaw_once, vidc_once;
uint8_t alaw_table[PCM_COMPRESS_TABLE_SIZE];
uint8_t ulaw_table[PCM_COMPRESS_TABLE_SIZE];
uint8_t vidc_table[PCM_COMPRESS_TABLE_SIZE];

void build_alaw() {
  for (int k = 0; k < PCM_COMPRESS_TABLE_SIZE; k++) alaw_table[k] = alaw_encode13((k - 8192) >> 1);
}

void build_ulaw() {
  for (int k = 0; k < PCM_COMPRESS_TABLE_SIZE; k++) ulaw_table[k] = ulaw_encode14(k - 8192);
}

// VIDC is built as the inverse of its own expansion: each entry takes the
// code whose value is nearest to the entry's sample (ties towards zero).
// Every expanded value is a multiple of 4, so encoding a decoded value gives
// back a code of that value; silence takes code 0, which decodes to 0.
void build_vidc() {
  int value[256];
  for (int c = 0; c < 256; c++) value[c] = pcm_vidc_expand(uint8_t(c));
  for (int k = 0; k < PCM_COMPRESS_TABLE_SIZE; k++) {
    int s = (k - 8192) * 4;
    int best = 0;
    for (int c = 1; c < 256; c++) {
      int d = std::abs(value[c] - s), bd = std::abs(value[best] - s);
      if (d < bd || (d == bd && std::abs(value[c]) < std::abs(value[best]))) best = c;
    }
    vidc_table[k] = uint8_t(best);
  }
}

}  // namespace

const uint8_t *pcm_alaw_compress_table() noexcept {
  std::call_once(alaw_once, build_alaw);
  return alaw_table;
}

const uint8_t *pcm_ulaw_compress_table() noexcept {
  std::call_once(ulaw_once, build_ulaw);
  return ulaw_table;
}

const uint8_t *pcm_vidc_compress_table() noexcept {
  std::call_once(vidc_once, build_vidc);
  return vidc_table;
}
