// Builds H.264/HEVC NAL units bit by bit for the parser tests: RBSP
// fields, the stop bit, emulation prevention and the framing. Written apart
// from the codec layer's bit writer so that the tests check it too.
#pragma once

#include <cstdint>
#include <vector>

namespace nal_builder {

using Bytes = std::vector<uint8_t>;

// Bits are written from the top of each byte down. The field writers return the object so that
// calls can be chained in syntax order, and finish() comes last.
class Rbsp {
 public:
  // Writes the low n bits of v, highest first. With n = 0 nothing is written, which ue() relies on
  // for the value 0.
  Rbsp &u(int n, uint64_t v) {
    for (int i = n - 1; i >= 0; i--) bit((v >> i) & 1);
    return *this;
  }
  Rbsp &ue(uint32_t v) {
    // Exp-Golomb: for v = 3, x is 4 and len is 2, so two zeros and then 100 are written, giving
    // 00100. The 64-bit sum keeps the largest v from wrapping to 0.
    uint64_t x = uint64_t{v} + 1;
    int len = 0;
    while ((x >> len) > 1) len++;
    u(len, 0);
    return u(len + 1, x);
  }
  // Signed values alternate: 0, 1, -1, 2 become the codes 0, 1, 2, 3.
  Rbsp &se(int32_t v) { return ue(v > 0 ? static_cast<uint32_t>(2 * v - 1) : static_cast<uint32_t>(-2 * int64_t{v})); }
  Rbsp &bytes(const Bytes &b) {
    for (uint8_t x : b) u(8, x);
    return *this;
  }
  // rbsp_trailing_bits
  Bytes finish() {
    // The stop bit is written even on a byte boundary, where it adds a whole 0x80 byte. It changes
    // the object, so a second call would append another one.
    bit(1);
    while (count_ & 7) bit(0);
    return data_;
  }
  int bit_count() const { return count_; }

 private:
  void bit(int b) {
    if (!(count_ & 7)) data_.push_back(0);
    if (b) data_.back() |= static_cast<uint8_t>(0x80 >> (count_ & 7));
    count_++;
  }
  Bytes data_;
  int count_ = 0;
};

// Inserts 03 after every 00 00 that precedes a byte <= 3.
inline Bytes escape(const Bytes &rbsp) {
  Bytes out;
  int zeros = 0;
  for (uint8_t b : rbsp) {
    // The inserted 03 restarts the count, so 00 00 00 00 becomes 00 00 03 00 00.
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b ? 0 : zeros + 1;
  }
  return out;
}

// ref_idc 3 and type 7 give the header byte 0x67; only the payload behind it is escaped.
inline Bytes h264_nal(int ref_idc, int type, const Bytes &rbsp) {
  Bytes n = {static_cast<uint8_t>((ref_idc << 5) | type)};
  Bytes e = escape(rbsp);
  n.insert(n.end(), e.begin(), e.end());
  return n;
}

inline Bytes hevc_nal(int type, int layer_id, int temporal_id_plus1, const Bytes &rbsp) {
  // Type 32, layer 0 and temporal_id_plus1 of 1 give 40 01. The top layer bit goes into the first
  // byte, the other five into the second.
  Bytes n = {static_cast<uint8_t>((type << 1) | (layer_id >> 5)),
             static_cast<uint8_t>(((layer_id & 31) << 3) | temporal_id_plus1)};
  Bytes e = escape(rbsp);
  n.insert(n.end(), e.begin(), e.end());
  return n;
}

inline Bytes annexb(const std::vector<Bytes> &units) {
  Bytes out;
  for (const Bytes &u : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

inline Bytes length_prefixed(const std::vector<Bytes> &units, int length_size = 4) {
  Bytes out;
  for (const Bytes &u : units) {
    // Lengths are big-endian: 3 bytes with length_size 4 give 00 00 00 03. A size too big for the
    // field loses its high bytes.
    for (int i = length_size - 1; i >= 0; i--) out.push_back(static_cast<uint8_t>(u.size() >> (8 * i)));
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

inline void append(Bytes &to, const Bytes &b) { to.insert(to.end(), b.begin(), b.end()); }

}  // namespace nal_builder
