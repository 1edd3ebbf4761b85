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

std::once_flag alaw_once, ulaw_once, vidc_once;
uint8_t alaw_table[PCM_COMPRESS_TABLE_SIZE];
uint8_t ulaw_table[PCM_COMPRESS_TABLE_SIZE];
uint8_t vidc_table[PCM_COMPRESS_TABLE_SIZE];

// Magnitude codes i and i + 1 meet halfway between their expanded values
// (in table steps of 4 samples); the positive half takes i ^ mask and the
// negative half the same code with the sign bit flipped. Magnitudes beyond
// the last midpoint saturate at code 127.
void build_g711(uint8_t *table, int (*expand)(uint8_t), int mask) {
  constexpr int mid = PCM_COMPRESS_TABLE_SIZE / 2;
  const int negative = mask ^ 0x80;
  table[mid] = static_cast<uint8_t>(mask);
  int j = 1;
  for (int i = 0; i < 127; i++) {
    const int v = (expand(static_cast<uint8_t>(i ^ mask)) + expand(static_cast<uint8_t>((i + 1) ^ mask)) + 4) >> 3;
    for (; j < v && j < mid; j++) {
      table[mid - j] = static_cast<uint8_t>(i ^ negative);
      table[mid + j] = static_cast<uint8_t>(i ^ mask);
    }
  }
  for (; j < mid; j++) {
    table[mid - j] = static_cast<uint8_t>(127 ^ negative);
    table[mid + j] = static_cast<uint8_t>(127 ^ mask);
  }
  table[0] = table[1];
}

void build_alaw() { build_g711(alaw_table, pcm_alaw_expand, 0xD5); }

void build_ulaw() { build_g711(ulaw_table, pcm_ulaw_expand, 0xFF); }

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
