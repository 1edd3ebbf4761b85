/*
 * Computes CRCs of 8 to 32 bits with lookup tables, one byte, four bytes or sixteen bytes per
 * step. Tables come either from crc_table, which builds a predefined one on first request, or from
 * crc_init, which fills the caller's memory. crc_update then looks at entry 256 and at the table's
 * address to choose the fastest kernel the table can feed. Reflected and non-reflected variants
 * share the same kernels, because non-reflected tables are stored byte-swapped.
 */
#include "util/crc.h"

#include <cstring>
#include <mutex>

#include "util/error.h"
#include "util/log.h"

namespace {

// The predefined tables carry twelve further slices beyond the public
// 1024 entries, for the sixteen-bytes-per-step kernel.
constexpr size_t WIDE_ENTRIES = 16 * 256;

struct Variant {
  int reflected;
  int bits;
  uint32_t polynomial;
};

// Indexed by CrcId, so the rows must follow the enum's order. Reflected rows give the polynomial
// bit-reversed: 0xEDB88320 is 0x04C11DB7 reversed.
constexpr Variant VARIANTS[CRC_MAX] = {
    {0, 8, 0x07},       {0, 16, 0x8005},       {0, 16, 0x1021}, {0, 32, 0x04C11DB7},
    {1, 32, 0xEDB88320}, {1, 16, 0xA001}, {0, 24, 0x864CFB}, {0, 8, 0x1D},
};

alignas(64) uint32_t g_tables[CRC_MAX][WIDE_ENTRIES];
std::once_flag g_once[CRC_MAX];

uint32_t load_le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Entries 256 * (j + 1) + i from slice j.
void derive_slices(uint32_t *table, size_t slices) {
  // Slice j holds the effect of a byte followed by j zero bytes; each pass pushes the previous
  // slice through one more zero byte.
  for (size_t j = 0; j + 1 < slices; j++)
    for (size_t i = 0; i < 256; i++) {
      const uint32_t prev = table[256 * j + i];
      table[256 * (j + 1) + i] = (prev >> 8) ^ table[prev & 0xFF];
    }
}

uint32_t update_bytewise(const uint32_t *table, uint32_t crc, const uint8_t *data, size_t length) {
  const uint8_t *end = data + length;
  while (data < end) crc = table[(crc & 0xFF) ^ *data++] ^ (crc >> 8);
  return crc;
}

uint32_t update_slice4(const uint32_t *table, uint32_t crc, const uint8_t *data, size_t length) {
  const uint8_t *end = data + length;
  while (data < end && (reinterpret_cast<uintptr_t>(data) & 3)) crc = table[(crc & 0xFF) ^ *data++] ^ (crc >> 8);
  while (end - data >= 4) {
    crc ^= load_le32(data);
    // The first byte has three more after it in this step and so uses slice 3, at 768; the last
    // uses slice 0.
    crc = table[768 + (crc & 0xFF)] ^ table[512 + ((crc >> 8) & 0xFF)] ^ table[256 + ((crc >> 16) & 0xFF)] ^
          table[crc >> 24];
    data += 4;
  }
  while (data < end) crc = table[(crc & 0xFF) ^ *data++] ^ (crc >> 8);
  return crc;
}

uint32_t update_slice16(const uint32_t *table, uint32_t crc, const uint8_t *data, size_t length) {
  const uint8_t *end = data + length;
  const uint32_t *t = table;
  while (end - data >= 16) {
    // The running CRC is four bytes wide, so it mixes into the first word only. Byte 0 then uses
    // slice 15 and byte 15 uses slice 0.
    const uint32_t w0 = load_le32(data) ^ crc;
    const uint32_t w1 = load_le32(data + 4);
    const uint32_t w2 = load_le32(data + 8);
    const uint32_t w3 = load_le32(data + 12);
    crc = t[15 * 256 + (w0 & 0xFF)] ^ t[14 * 256 + ((w0 >> 8) & 0xFF)] ^ t[13 * 256 + ((w0 >> 16) & 0xFF)] ^
          t[12 * 256 + (w0 >> 24)] ^ t[11 * 256 + (w1 & 0xFF)] ^ t[10 * 256 + ((w1 >> 8) & 0xFF)] ^
          t[9 * 256 + ((w1 >> 16) & 0xFF)] ^ t[8 * 256 + (w1 >> 24)] ^ t[7 * 256 + (w2 & 0xFF)] ^
          t[6 * 256 + ((w2 >> 8) & 0xFF)] ^ t[5 * 256 + ((w2 >> 16) & 0xFF)] ^ t[4 * 256 + (w2 >> 24)] ^
          t[3 * 256 + (w3 & 0xFF)] ^ t[2 * 256 + ((w3 >> 8) & 0xFF)] ^ t[256 + ((w3 >> 16) & 0xFF)] ^
          t[w3 >> 24];
    data += 16;
  }
  while (data < end) crc = table[(crc & 0xFF) ^ *data++] ^ (crc >> 8);
  return crc;
}

// Reference first; crc_update picks from this table by what the table
// passed in supports.
constexpr CrcKernel KERNELS[] = {
    {"bytewise", update_bytewise, 257},
    {"slice4", update_slice4, 1024},
    {"slice16", update_slice16, WIDE_ENTRIES},
};
// These indices depend on the order of KERNELS.
constexpr CrcKernelFn KERNEL_SMALL = KERNELS[0].fn;
constexpr CrcKernelFn KERNEL_LARGE = KERNELS[1].fn;
constexpr CrcKernelFn KERNEL_WIDE = KERNELS[2].fn;

bool is_predefined(const uint32_t *table) {
  const auto p = reinterpret_cast<uintptr_t>(table);
  const auto lo = reinterpret_cast<uintptr_t>(&g_tables[0][0]);
  // Only the start of a row counts; a pointer into the middle of one would lack the sixteen
  // slices.
  return p >= lo && p < lo + sizeof g_tables && (p - lo) % sizeof g_tables[0] == 0;
}

void build_table(uint32_t *table, const Variant &v, size_t slices) {
  if (v.reflected) {
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = (c >> 1) ^ ((c & 1) ? v.polynomial : 0);
      table[i] = c;
    }
  } else {
    // Moves the polynomial to the top of the word, so one loop serves each width: 0x1021 with 16
    // bits becomes 0x10210000.
    const uint32_t poly = v.polynomial << (32 - v.bits);
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i << 24;
      for (int k = 0; k < 8; k++) c = (c << 1) ^ ((c & 0x80000000u) ? poly : 0);
      // The swap lets the kernels shift right here as well, and leaves the running CRC
      // byte-swapped: for 0x1021, entry 1 is 0x00002110.
      table[i] = __builtin_bswap32(c);
    }
  }
  // Marks a table without further slices. derive_slices must run afterwards: it overwrites this
  // entry with 0, since entry 0 is 0.
  table[256] = 1;
  if (slices > 1) derive_slices(table, slices);
}

}  // namespace

const uint32_t *crc_table(CrcId id) noexcept {
  FATAL_ASSERT(id >= 0 && id < CRC_MAX);
  // Concurrent first callers wait until the one build is done, so none sees a half-filled table.
  std::call_once(g_once[id], [id] { build_table(g_tables[id], VARIANTS[id], WIDE_ENTRIES / 256); });
  return g_tables[id];
}

int crc_init(uint32_t *table, int reflected, int bits, uint32_t polynomial, size_t table_size_in_bytes) noexcept {
  // The polynomial omits its top bit, so 0x107 with 8 bits is rejected. Testing bits < 32 first
  // avoids an undefined shift by 32.
  if (bits < 8 || bits > 32 || (bits < 32 && polynomial >= (1u << bits))) return AVERR_INVAL;
  if (table_size_in_bytes != CRC_TABLE_BYTES_SMALL && table_size_in_bytes != CRC_TABLE_BYTES_LARGE)
    return AVERR_INVAL;
  build_table(table, Variant{reflected, bits, polynomial}, table_size_in_bytes == CRC_TABLE_BYTES_LARGE ? 4 : 1);
  return 0;
}

uint32_t crc_update(const uint32_t *table, uint32_t crc, const uint8_t *data, size_t length) noexcept {
  // Must come first, as a 257-entry table has no slices to read. Callers can feed data in pieces
  // by passing each result back as crc; no initial or final inversion is applied.
  if (table[256]) return KERNEL_SMALL(table, crc, data, length);
  if (is_predefined(table)) return KERNEL_WIDE(table, crc, data, length);
  return KERNEL_LARGE(table, crc, data, length);
}

std::span<const CrcKernel> crc_kernels() noexcept { return KERNELS; }
