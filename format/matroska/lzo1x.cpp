#include "format/matroska/lzo1x.h"

#include <cstring>

namespace {

struct LzoState {
  const uint8_t *ip, *ip_end;
  uint8_t *op, *op_start, *op_end;
  int error;
};

int get(LzoState &s) {
  if (s.ip >= s.ip_end) {
    s.error = LZO_INPUT_DEPLETED;
    return 0;
  }
  return *s.ip++;
}

// A run length: the low bits, or for 0 a sum of 255s and a final byte.
int64_t run_length(LzoState &s, int t, int base) {
  if (t) return t;
  int64_t len = 0;
  while (s.ip < s.ip_end && *s.ip == 0) {
    len += 255;
    s.ip++;
    if (len > INT32_MAX) {
      s.error = LZO_INPUT_DEPLETED;
      return 0;
    }
  }
  return len + base + get(s);
}

bool copy_literals(LzoState &s, int64_t n) {
  if (n > s.ip_end - s.ip) {
    s.error = LZO_INPUT_DEPLETED;
    return false;
  }
  if (n > s.op_end - s.op) {
    s.error = LZO_OUTPUT_FULL;
    return false;
  }
  std::memcpy(s.op, s.ip, static_cast<size_t>(n));
  s.op += n;
  s.ip += n;
  return true;
}

// Byte by byte: source and destination may overlap (repeating patterns).
bool copy_match(LzoState &s, int64_t distance, int64_t n) {
  if (distance <= 0 || distance > s.op - s.op_start) {
    s.error = LZO_INVALID_BACKREF;
    return false;
  }
  if (n > s.op_end - s.op) {
    s.error = LZO_OUTPUT_FULL;
    return false;
  }
  const uint8_t *from = s.op - distance;
  for (int64_t i = 0; i < n; i++) s.op[i] = from[i];
  s.op += n;
  return true;
}

}  // namespace

int lzo1x_decompress(const uint8_t *in, int32_t in_size, uint8_t *out, int32_t out_cap, int32_t *out_size) noexcept {
  LzoState s{in, in + in_size, out, out, out + out_cap, 0};
  // Literals copied since the last match: 0, 1 to 3, or 4 for a run of 4
  // or more. It decides what an instruction below 16 means.
  int state = 0;
  int t = get(s);
  if (!s.error && t > 17) {
    if (copy_literals(s, t - 17)) {
      state = t - 17 < 4 ? t - 17 : 4;
      t = get(s);
    }
  }
  while (!s.error) {
    if (t < 16) {
      if (state == 0) {
        const int64_t n = run_length(s, t, 15) + 3;
        if (s.error || !copy_literals(s, n)) break;
        state = 4;
        t = get(s);
        continue;
      }
      const int b = get(s);
      const int64_t distance = (state == 4 ? 1 + 0x0800 : 1) + (t >> 2) + (b << 2);
      if (s.error || !copy_match(s, distance, state == 4 ? 3 : 2)) break;
    } else if (t >= 64) {
      const int b = get(s);
      if (s.error || !copy_match(s, 1 + ((t >> 2) & 7) + (b << 3), (t >> 5) + 1)) break;
    } else if (t >= 32) {
      const int64_t n = run_length(s, t & 31, 31) + 2;
      const int lo = get(s), hi = get(s);
      if (s.error || !copy_match(s, 1 + (lo >> 2) + (hi << 6), n)) break;
    } else {
      const int64_t n = run_length(s, t & 7, 7) + 2;
      const int lo = get(s), hi = get(s);
      if (s.error) break;
      const int64_t distance = ((t & 8) << 11) + (lo >> 2) + (hi << 6);
      if (distance == 0) break;  // the end marker
      if (!copy_match(s, distance + 0x4000, n)) break;
    }
    // The low two bits of the match's next-to-last byte count the literals
    // that follow it.
    state = s.ip[-2] & 3;
    if (state && !copy_literals(s, state)) break;
    t = get(s);
  }
  *out_size = static_cast<int32_t>(s.op - s.op_start);
  return s.error;
}
