// Table-driven CRCs of 8 to 32 bits in either bit order. The register is
// always shifted right; tables of most-significant-bit-first variants are
// stored byte-reversed, so their register holds the CRC byte-reversed too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

enum CrcId : int {
  CRC_8_ATM = 0,
  CRC_16_ANSI = 1,
  CRC_16_CCITT = 2,
  CRC_32_IEEE = 3,
  CRC_32_IEEE_LE = 4,
  CRC_16_ANSI_LE = 5,
  CRC_24_IEEE = 6,
  CRC_8_EBU = 7,
  CRC_MAX = 8,
};

// Table sizes accepted by crc_init: the basic table plus marker entry, or
// four tables for four bytes per step.
constexpr size_t CRC_TABLE_BYTES_SMALL = 257 * sizeof(uint32_t);
constexpr size_t CRC_TABLE_BYTES_LARGE = 1024 * sizeof(uint32_t);

// The shared 1024-entry table of a predefined variant, built once on first
// use. An id outside 0..7 is a fatal assertion.
[[nodiscard]] const uint32_t *crc_table(CrcId id) noexcept;

// Builds a table for any polynomial of 8..32 bits (below 2^bits); size is
// CRC_TABLE_BYTES_SMALL or CRC_TABLE_BYTES_LARGE. Returns 0 or AVERR_INVAL.
[[nodiscard]] int crc_init(uint32_t *table, int reflected, int bits, uint32_t polynomial,
                           size_t table_size_in_bytes) noexcept;

// The register after feeding length bytes of data.
[[nodiscard]] uint32_t crc_update(const uint32_t *table, uint32_t crc, const uint8_t *data,
                                  size_t length) noexcept;

// The kernels behind crc_update, listed so that tests can check each one
// against the byte-at-a-time reference (the first entry). A kernel needs a
// table of at least table_entries entries built the usual way (each
// further 256 entries derived from the previous ones); the predefined
// tables have 4096.
using CrcKernelFn = uint32_t (*)(const uint32_t *table, uint32_t crc, const uint8_t *data, size_t length);
struct CrcKernel {
  const char *name;
  CrcKernelFn fn;
  size_t table_entries;
};
[[nodiscard]] std::span<const CrcKernel> crc_kernels() noexcept;
