/*
 * Checks table-driven CRC calculation against known results, a reference kernel and itself. Tables
 * come either predefined from crc_table or built by crc_init in a 257-entry or 1024-entry form,
 * and crc_update runs a register over bytes with any of them. Expected values are written as plain
 * CRC numbers, so helpers convert them to and from the register layout. The remaining tests cover
 * split input, table contents and rejected parameters.
 */
#include "util/crc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "util/error.h"

namespace {

struct VariantInfo {
  CrcId id;
  int bits;
  bool reflected;
  uint32_t polynomial;
};

// Rows must stay in CrcId order, because tests index this array directly by id.
constexpr VariantInfo VARIANTS[] = {
    {CRC_8_ATM, 8, false, 0x07},          {CRC_16_ANSI, 16, false, 0x8005},
    {CRC_16_CCITT, 16, false, 0x1021},    {CRC_32_IEEE, 32, false, 0x04C11DB7},
    {CRC_32_IEEE_LE, 32, true, 0xEDB88320}, {CRC_16_ANSI_LE, 16, true, 0xA001},
    {CRC_24_IEEE, 24, false, 0x864CFB},   {CRC_8_EBU, 8, false, 0x1D},
};

// Most-significant-bit-first registers hold the CRC byte-reversed in the
// top bits of the word.
uint32_t to_register(const VariantInfo &v, uint32_t value) {
  // For CRC_16_CCITT, 0x1021 is shifted to 0x10210000 and swapped to 0x00002110. The width must be
  // at least 1, since a shift by 32 is undefined.
  return v.reflected ? value : __builtin_bswap32(value << (32 - v.bits));
}
uint32_t from_register(const VariantInfo &v, uint32_t reg) {
  // Undoes to_register: 0x00002110 swaps back to 0x10210000, and shifting right by 16 gives
  // 0x1021.
  return v.reflected ? reg : __builtin_bswap32(reg) >> (32 - v.bits);
}

const uint8_t *bytes(const char *s) { return reinterpret_cast<const uint8_t *>(s); }

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 gen(seed);
  std::vector<uint8_t> out(n);
  for (auto &b : out) b = static_cast<uint8_t>(gen());
  return out;
}

// Check values of "123456789" from the CRC catalogue (cross-checked with
// python's zlib.crc32 and binascii.crc_hqx).
TEST(Crc, CatalogueCheckValues) {
  struct Case {
    CrcId id;
    uint32_t init;
    uint32_t xor_out;
    uint32_t expected;
  } cases[] = {
      {CRC_8_ATM, 0, 0, 0xF4},              // CRC-8/SMBUS
      {CRC_16_ANSI, 0, 0, 0xFEE8},          // CRC-16/UMTS
      {CRC_16_CCITT, 0, 0, 0x31C3},         // CRC-16/XMODEM
      {CRC_16_CCITT, 0xFFFF, 0, 0x29B1},    // CRC-16/CCITT-FALSE
      {CRC_32_IEEE, 0xFFFFFFFF, 0, 0x0376E6E7},  // CRC-32/MPEG-2
      {CRC_32_IEEE_LE, 0xFFFFFFFF, 0xFFFFFFFF, 0xCBF43926},
      {CRC_16_ANSI_LE, 0, 0, 0xBB3D},       // CRC-16/ARC
      {CRC_16_ANSI_LE, 0xFFFF, 0, 0x4B37},  // CRC-16/MODBUS
      {CRC_24_IEEE, 0xB704CE, 0, 0x21CF02}, // CRC-24/OPENPGP
      {CRC_8_EBU, 0, 0, 0x37},
      {CRC_8_EBU, 0xFF, 0xFF, 0x4B},        // CRC-8/SAE-J1850
  };
  for (const Case &c : cases) {
    const VariantInfo &v = VARIANTS[c.id];
    // The initial value goes in through to_register and the result comes back before the final
    // XOR, because both constants are in plain number form.
    const uint32_t reg = crc_update(crc_table(c.id), to_register(v, c.init), bytes("123456789"), 9);
    EXPECT_EQ(from_register(v, reg) ^ c.xor_out, c.expected) << "variant " << c.id << " init " << c.init;
  }
  // The raw register forms the containers rely on.
  EXPECT_EQ(crc_update(crc_table(CRC_32_IEEE_LE), 0xFFFFFFFF, bytes("123456789"), 9) ^ 0xFFFFFFFF, 0xCBF43926u);
  // An all-ones start value reads the same after a byte swap, so only the result needs swapping.
  EXPECT_EQ(__builtin_bswap32(crc_update(crc_table(CRC_32_IEEE), 0xFFFFFFFF, bytes("123456789"), 9)), 0x0376E6E7u);
}

// A longer buffer, against values from python's zlib.crc32 and
// binascii.crc_hqx.
TEST(Crc, LongBufferMatchesPython) {
  std::vector<uint8_t> data(1000);
  // Bytes wrap modulo 256: 3, 10, 17 and so on, with index 37 giving 262, stored as 6.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7 + 3);
  EXPECT_EQ(crc_update(crc_table(CRC_32_IEEE_LE), 0xFFFFFFFF, data.data(), data.size()) ^ 0xFFFFFFFF, 0x17BC2A46u);
  const VariantInfo &ccitt = VARIANTS[CRC_16_CCITT];
  EXPECT_EQ(from_register(ccitt, crc_update(crc_table(CRC_16_CCITT), 0, data.data(), data.size())), 0xA791u);
}

// Every kernel against the byte-at-a-time reference, with every table it
// can use, odd lengths and misaligned starts.
TEST(Crc, KernelsMatchReference) {
  const auto kernels = crc_kernels();
  ASSERT_GE(kernels.size(), 1u);
  // The first kernel is the yardstick and is left out of the loop below, so with a single kernel
  // nothing is compared.
  const CrcKernelFn reference = kernels[0].fn;
  // The longest read is 4096 bytes from offset 15, ending at 4111, within the 4160 allocated.
  const std::vector<uint8_t> data = random_bytes(4096 + 64, 1);

  struct Table {
    const uint32_t *entries;
    size_t count;
  };
  std::vector<Table> tables;
  for (const VariantInfo &v : VARIANTS) tables.push_back({crc_table(v.id), 4096});
  static uint32_t custom_small[257], custom_large[1024];
  // crc_init takes the size in bytes, 1028 here and 4096 below, while the counts stored in the
  // list are entries.
  ASSERT_EQ(crc_init(custom_small, 0, 12, 0x80F, sizeof custom_small), 0);
  ASSERT_EQ(crc_init(custom_large, 1, 32, 0x82F63B78, sizeof custom_large), 0);
  tables.push_back({custom_small, 257});
  tables.push_back({custom_large, 1024});

  std::mt19937 gen(7);
  for (const CrcKernel &k : kernels.subspan(1)) {
    for (const Table &t : tables) {
      // A kernel needing more entries than the table holds would read past its end, so that pair
      // is skipped.
      if (t.count < k.table_entries) continue;
      for (size_t len : {size_t{0}, size_t{1}, size_t{3}, size_t{15}, size_t{16}, size_t{17}, size_t{63},
                         size_t{1000}, size_t{4096}}) {
        // Sixteen consecutive starts cover every position relative to a 16-byte boundary, wherever
        // the vector's storage begins.
        for (size_t offset = 0; offset < 16; offset++) {
          const uint32_t init = static_cast<uint32_t>(gen());
          ASSERT_EQ(k.fn(t.entries, init, data.data() + offset, len),
                    reference(t.entries, init, data.data() + offset, len))
              << k.name << " len " << len << " offset " << offset;
        }
      }
    }
  }
}

// One call or two calls split anywhere give the same register, for either
// table form.
TEST(Crc, SplitAnywhereGivesSameResult) {
  static uint32_t small[257], large[1024];
  ASSERT_EQ(crc_init(small, 1, 32, 0xEDB88320, sizeof small), 0);
  ASSERT_EQ(crc_init(large, 0, 16, 0x1021, sizeof large), 0);
  const std::vector<uint8_t> data = random_bytes(101, 3);
  // The casts give the list elements one common pointer type, which the loop needs to deduce its
  // list.
  for (const uint32_t *table : {static_cast<const uint32_t *>(small), static_cast<const uint32_t *>(large),
                                crc_table(CRC_32_IEEE), crc_table(CRC_24_IEEE)}) {
    const uint32_t whole = crc_update(table, 0x12345678, data.data(), data.size());
    // Cuts 0 and 101 are included, so an empty first or second part must leave the register
    // unchanged.
    for (size_t cut = 0; cut <= data.size(); cut++) {
      const uint32_t first = crc_update(table, 0x12345678, data.data(), cut);
      EXPECT_EQ(crc_update(table, first, data.data() + cut, data.size() - cut), whole) << "cut " << cut;
    }
  }
}

TEST(Crc, InitBuildsThePredefinedTables) {
  for (const VariantInfo &v : VARIANTS) {
    uint32_t small[257], large[1024];
    ASSERT_EQ(crc_init(small, v.reflected, v.bits, v.polynomial, sizeof small), 0);
    ASSERT_EQ(crc_init(large, v.reflected, v.bits, v.polynomial, sizeof large), 0);
    // Entry 256 differs between the forms, 1 in the small table and 0 in the large one, while the
    // first 256 entries are identical. crc_update is given no table size, so this entry must not
    // be overwritten.
    EXPECT_EQ(small[256], 1u);
    EXPECT_EQ(large[256], 0u);
    EXPECT_EQ(std::memcmp(small, large, 256 * sizeof(uint32_t)), 0);
    EXPECT_EQ(std::memcmp(large, crc_table(v.id), sizeof large), 0) << "variant " << v.id;
  }
}

TEST(Crc, InitRejectsBadParameters) {
  static uint32_t table[1024];
  // Widths 7 and 33 fall just outside the accepted range. 0x100 and 0x1FF need nine bits and do
  // not fit width 8, whereas 0xFF does. Sizes of 1024 and 2048 bytes match neither table form.
  struct Case {
    int bits;
    uint32_t polynomial;
    size_t size;
    int expected;
  } cases[] = {
      {7, 0x07, 1028, AVERR_INVAL},   {33, 0x07, 1028, AVERR_INVAL},
      {8, 0x1FF, 1028, AVERR_INVAL},  {8, 0x100, 4096, AVERR_INVAL},
      {8, 0x07, 2048, AVERR_INVAL},   {8, 0x07, 1024, AVERR_INVAL},
      {8, 0xFF, 1028, 0},             {32, 0xFFFFFFFF, 4096, 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(crc_init(table, 0, c.bits, c.polynomial, c.size), c.expected)
        << "bits " << c.bits << " poly " << c.polynomial << " size " << c.size;
}

TEST(CrcDeathTest, UnknownIdIsFatal) {
  // The ids in VARIANTS run from 0 to 7, so 8 is the first unknown one. The death test runs the
  // call in a child process, which keeps the abort from ending the whole run.
  EXPECT_DEATH((void)crc_table(static_cast<CrcId>(8)), "Assertion .* failed at");
}

}  // namespace
