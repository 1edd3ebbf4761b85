/*
 * Builds multi-level look-up tables for variable-length codes. Both builders turn their input into
 * records with codes left-aligned in 32 bits and pass them to common_end, which runs the recursive
 * build_table. Every level is appended to one entry array that may move as it grows, so subtables
 * are linked by index, not by pointer. Codes with a common prefix must be neighbours in the
 * records to land in one subtable: one builder sorts for this, the other produces codes in rising
 * order. A failed build frees a heap table, while static storage stays with the caller.
 */
#include "codec/vlc.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <memory>

#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"

namespace {

// Most tables have far fewer codes; larger sets go to the heap.
constexpr int LOCAL_CODES = 1500;

// Swaps neighbouring bits, then pairs, then nibbles, and last the bytes. The value 1 becomes 2, 8,
// 0x80 and finally 0x80000000.
uint32_t bit_reverse32(uint32_t x) noexcept {
  x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
  x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
  x = ((x >> 4) & 0x0F0F0F0Fu) | ((x & 0x0F0F0F0Fu) << 4);
  return __builtin_bswap32(x);
}

// Copies through memcpy because a stride may put elements at unaligned addresses. Values are
// zero-extended, so a length byte of -1 reads as 255.
uint32_t read_element(const void *base, int index, int wrap, int size) noexcept {
  const uint8_t *p = static_cast<const uint8_t *>(base) + static_cast<ptrdiff_t>(index) * wrap;
  switch (size) {
    case 1: return *p;
    case 2: {
      uint16_t v;
      std::memcpy(&v, p, 2);
      return v;
    }
    default: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
  }
}

// Work records: the caller's local array, or a heap one for many codes.
int work_buffer(VLCCode *local, int nb_codes, int flags, std::unique_ptr<VLCCode, MemDeleter> *heap,
                VLCCode **codes) noexcept {
  *codes = local;
  if (nb_codes <= LOCAL_CODES) return 0;
  // Static tables have to get by with the local array; more codes than it holds stop the program.
  FATAL_ASSERT(!(flags & VLC_STATIC));
  heap->reset(static_cast<VLCCode *>(mem_alloc_array(static_cast<size_t>(nb_codes), sizeof(VLCCode))));
  if (!*heap) return AVERR_NOMEM;
  *codes = heap->get();
  return 0;
}

// A static table keeps the storage and capacity its caller set. Otherwise the old pointer is
// overwritten without being freed, so an earlier table must go through vlc_free before a rebuild.
int common_init(VLCTable *vlc, int nb_bits, int flags) noexcept {
  vlc->nb_bits = nb_bits;
  vlc->table_size = 0;
  if (!(flags & VLC_STATIC)) {
    vlc->table = nullptr;
    vlc->table_allocated = 0;
  }
  return 0;
}

// Reserves size entries at the end of the table; returns their index.
int alloc_table(VLCTable *vlc, int size, bool use_static) noexcept {
  int index = vlc->table_size;
  int64_t needed = static_cast<int64_t>(vlc->table_size) + size;
  if (needed > vlc->table_allocated) {
    // A static table sized too small is a fault of the caller's constants.
    FATAL_ASSERT(!use_static);
    // Capacity grows in steps of the first-level size. With 9 index bits, an 8-entry subtable
    // behind a full first level of 512 raises it to 1024.
    int64_t allocated = vlc->table_allocated;
    while (allocated < needed) allocated += int64_t{1} << vlc->nb_bits;
    if (allocated > INT32_MAX / static_cast<int64_t>(sizeof(VLCEntry))) {
      mem_free(vlc->table);
      vlc->table = nullptr;
      vlc->table_allocated = vlc->table_size = 0;
      return AVERR_NOMEM;
    }
    auto *grown = static_cast<VLCEntry *>(mem_realloc(vlc->table, static_cast<size_t>(allocated) * sizeof(VLCEntry)));
    if (!grown) {
      mem_free(vlc->table);
      vlc->table = nullptr;
      vlc->table_allocated = vlc->table_size = 0;
      return AVERR_NOMEM;
    }
    std::memset(grown + vlc->table_allocated, 0,
                static_cast<size_t>(allocated - vlc->table_allocated) * sizeof(VLCEntry));
    vlc->table = grown;
    vlc->table_allocated = static_cast<int32_t>(allocated);
  }
  vlc->table_size = static_cast<int32_t>(needed);
  // A caller's static storage need not be zeroed beforehand.
  std::memset(vlc->table + index, 0, static_cast<size_t>(size) * sizeof(VLCEntry));
  return index;
}

// Fills one level and returns its index in the entry array, or a negative error. The records are
// used up on the way: codes that go to a subtable lose their leading bits in place.
int build_table(VLCTable *vlc, int table_nb_bits, int nb_codes, VLCCode *codes, int flags) noexcept {
  if (table_nb_bits > 30) return AVERR_INVAL;
  int table_size = 1 << table_nb_bits;
  int table_index = alloc_table(vlc, table_size, flags & VLC_STATIC);
  if (table_index < 0) return table_index;

  for (int i = 0; i < nb_codes; i++) {
    int n = codes[i].bits;
    uint32_t code = codes[i].code;
    int symbol = codes[i].symbol;
    VLCEntry *table = vlc->table + table_index;
    if (n <= table_nb_bits) {
      // A code shorter than the index fills every entry that starts with it. In a 3-bit level,
      // code 10 fills entries 4 and 5. For a little-endian reader the code sits in the low bits,
      // so it fills 1 and 5, a step of 4 apart. The zero case avoids a shift by 32, which is
      // undefined.
      uint32_t j = table_nb_bits ? code >> (32 - table_nb_bits) : 0;
      int count = 1 << (table_nb_bits - n);
      uint32_t inc = 1;
      if (flags & VLC_OUTPUT_LE) {
        j = bit_reverse32(code);
        inc = 1u << n;
      }
      for (int k = 0; k < count; k++, j += inc) {
        int len = table[j].length;
        int old = table[j].symbol;
        // An all-zero entry is free. Writing the same length and symbol again is accepted;
        // anything else means that two codes overlap.
        if ((len || old) && (len != n || old != symbol)) {
          log_message(nullptr, LOG_ERROR, "incorrect codes\n");
          return AVERR_INVALIDDATA;
        }
        table[j].length = static_cast<int16_t>(n);
        table[j].symbol = static_cast<int16_t>(symbol);
      }
    } else {
      // Codes sharing this prefix go to one subtable.
      uint32_t prefix = code >> (32 - table_nb_bits);
      n -= table_nb_bits;
      int subtable_bits = n;
      codes[i].bits = static_cast<uint8_t>(n);
      codes[i].code = code << table_nb_bits;
      int k = i + 1;
      for (; k < nb_codes; k++) {
        n = codes[k].bits - table_nb_bits;
        if (n <= 0) break;
        code = codes[k].code;
        if (code >> (32 - table_nb_bits) != prefix) break;
        codes[k].bits = static_cast<uint8_t>(n);
        codes[k].code = code << table_nb_bits;
        subtable_bits = std::max(subtable_bits, n);
      }
      // A remainder wider than this level is split again by the recursion. With 9 index bits, a
      // 20-bit code leaves 11 bits, so the second level takes 9 and a third takes 2.
      subtable_bits = std::min(subtable_bits, table_nb_bits);
      uint32_t j = (flags & VLC_OUTPUT_LE) ? bit_reverse32(prefix) >> (32 - table_nb_bits) : prefix;
      int old_len = table[j].length;
      int old_sym = table[j].symbol;
      if (old_len || old_sym) {
        log_message(nullptr, LOG_ERROR, "incorrect codes\n");
        return AVERR_INVALIDDATA;
      }
      table[j].length = static_cast<int16_t>(-subtable_bits);
      int index = build_table(vlc, subtable_bits, k - i, codes + i, flags);
      if (index < 0) return index;
      // The table may have moved while the subtable grew it.
      table = vlc->table + table_index;
      // The index is stored in the 16-bit symbol field, so a subtable has to start at entry 32767
      // or below.
      if (index > INT16_MAX) {
        request_sample(nullptr, "strange codes");
        return AVERR_PATCHWELCOME;
      }
      table[j].symbol = static_cast<int16_t>(index);
      // Records up to k - 1 are already placed in the subtable; the loop's increment moves on to
      // k.
      i = k - 1;
    }
  }

  VLCEntry *table = vlc->table + table_index;
  // Done only after all codes are placed, since the overlap test needs unused entries to be zero.
  for (int i = 0; i < table_size; i++)
    if (table[i].length == 0) table[i].symbol = -1;
  return table_index;
}

int common_end(VLCTable *vlc, int nb_bits, int nb_codes, VLCCode *codes, int flags) noexcept {
  int ret = build_table(vlc, nb_bits, nb_codes, codes, flags);
  if (flags & VLC_STATIC) {
    // VLC_STATIC_OVERLONG includes the VLC_STATIC bit, so only its remaining bit tells the two
    // apart.
    if (vlc->table_size != vlc->table_allocated && !(flags & (VLC_STATIC_OVERLONG & ~VLC_STATIC)))
      log_message(nullptr, LOG_ERROR, "needed %d had %d\n", vlc->table_size, vlc->table_allocated);
    FATAL_ASSERT(ret >= 0);
    return 0;
  }
  if (ret < 0) {
    mem_free(vlc->table);
    vlc->table = nullptr;
    vlc->table_size = vlc->table_allocated = 0;
    return ret;
  }
  return 0;
}

}  // namespace

// Records codes longer than nb_bits first and sorts them so that shared prefixes become
// neighbours. Shorter codes fill their entries directly and need no order. Length 0 skips an
// entry.
int vlc_init_sparse(VLCTable *vlc, int nb_bits, int nb_codes, const void *lengths, int lengths_wrap, int lengths_size,
                    const void *codes, int codes_wrap, int codes_size, const void *symbols, int symbols_wrap,
                    int symbols_size, int flags) noexcept {
  FATAL_ASSERT(symbols_size <= 2 || !symbols);
  if (nb_codes < 0 || nb_bits < 0) return AVERR_INVAL;
  VLCCode local[LOCAL_CODES];
  std::unique_ptr<VLCCode, MemDeleter> heap;
  VLCCode *work;
  int ret = work_buffer(local, nb_codes, flags, &heap, &work);
  if (ret < 0) return ret;
  common_init(vlc, nb_bits, flags);

  int j = 0;
  // Pass 1 takes the codes longer than the first level, pass 2 the rest.
  for (int pass = 0; pass < 2; pass++) {
    if (pass == 1) {
      std::sort(work, work + j, [](const VLCCode &a, const VLCCode &b) { return (a.code >> 1) < (b.code >> 1); });
    }
    for (int i = 0; i < nb_codes; i++) {
      uint32_t len = read_element(lengths, i, lengths_wrap, lengths_size);
      bool wanted = pass == 0 ? len > static_cast<uint32_t>(nb_bits) : (len && len <= static_cast<uint32_t>(nb_bits));
      if (!wanted) continue;
      // Three levels of nb_bits are the deepest that vlc_read can follow, so 9 index bits allow
      // codes of up to 27 bits.
      if (len > 3u * static_cast<uint32_t>(nb_bits) || len > 32) {
        log_message(nullptr, LOG_ERROR, "Too long VLC (%u) in init_vlc\n", len);
        return AVERR_INVAL;
      }
      uint32_t code = read_element(codes, i, codes_wrap, codes_size);
      if (static_cast<uint64_t>(code) >= (uint64_t{1} << len)) {
        log_message(nullptr, LOG_ERROR, "Invalid code %" PRIx32 " for %d in init_vlc\n", code, i);
        return AVERR_INVAL;
      }
      work[j].bits = static_cast<uint8_t>(len);
      // Left-aligns the code: 101 with length 3 becomes 0xA0000000. For bit-reversed input, the
      // full reversal also does the aligning.
      work[j].code = (flags & VLC_INPUT_LE) ? bit_reverse32(code) : (len == 32 ? code : code << (32 - len));
      if (symbols) {
        uint32_t sym = read_element(symbols, i, symbols_wrap, symbols_size);
        work[j].symbol = symbols_size == 1 ? static_cast<int16_t>(static_cast<uint8_t>(sym))
                                           : static_cast<int16_t>(static_cast<uint16_t>(sym));
      } else {
        work[j].symbol = static_cast<int16_t>(i);
      }
      j++;
    }
  }
  return common_end(vlc, nb_bits, j, work, flags);
}

// Gives each entry the next free code, kept left-aligned. Lengths 1, 2, 2 yield 0, 0x80000000 and
// 0xC0000000, and the running value ends at exactly 2^32, a complete tree. It is 64 bits wide so
// that this end value can be told from an overflow.
int vlc_init_from_lengths(VLCTable *vlc, int nb_bits, int nb_codes, const int8_t *lengths, int lengths_wrap,
                          const void *symbols, int symbols_wrap, int symbols_size, int offset, int flags,
                          void *log_ctx) noexcept {
  FATAL_ASSERT(symbols_size <= 2 || !symbols);
  if (nb_codes < 0 || nb_bits < 0) return AVERR_INVAL;
  VLCCode local[LOCAL_CODES];
  std::unique_ptr<VLCCode, MemDeleter> heap;
  VLCCode *work;
  int ret = work_buffer(local, nb_codes, flags, &heap, &work);
  if (ret < 0) return ret;
  common_init(vlc, nb_bits, flags);

  uint64_t code = 0;
  int len_max = std::min(32, 3 * nb_bits);
  int j = 0;
  for (int i = 0; i < nb_codes; i++, lengths += lengths_wrap) {
    int len = *lengths;
    if (len > 0) {
      uint32_t sym = symbols ? read_element(symbols, i, symbols_wrap, symbols_size) : static_cast<uint32_t>(i);
      // Two-byte symbols are sign-extended before offset is added; one-byte symbols stay unsigned.
      if (symbols && symbols_size == 2) sym = static_cast<uint32_t>(static_cast<int16_t>(sym));
      work[j].bits = static_cast<uint8_t>(len);
      work[j].symbol = static_cast<int16_t>(static_cast<int32_t>(sym) + offset);
      work[j].code = static_cast<uint32_t>(code);
      j++;
    } else if (len < 0) {
      len = -len;
    } else {
      continue;
    }
    // A code must start at a multiple of its own span. Lengths 2, 1 fail because the second would
    // start at 0x40000000. Testing the length first keeps the shift count from going negative.
    if (len > len_max || (code & ((uint64_t{1} << (32 - len)) - 1))) {
      log_message(log_ctx, LOG_ERROR, "Invalid VLC (length %u)\n", static_cast<unsigned>(len));
      return AVERR_INVALIDDATA;
    }
    code += uint64_t{1} << (32 - len);
    if (code > uint64_t{UINT32_MAX} + 1) {
      log_message(log_ctx, LOG_ERROR, "Overdetermined VLC tree\n");
      return AVERR_INVALIDDATA;
    }
  }
  return common_end(vlc, nb_bits, j, work, flags);
}

// Accepts null and leaves the table empty. Meant for tables built without VLC_STATIC, whose
// storage the builder allocated.
void vlc_free(VLCTable *vlc) noexcept {
  if (!vlc) return;
  mem_free(vlc->table);
  vlc->table = nullptr;
  vlc->table_size = vlc->table_allocated = 0;
}
