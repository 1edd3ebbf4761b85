/*
 * Reads and writes Exp-Golomb codes, with error reports on the read side. Both checked readers
 * share one routine that measures the run of leading zeros by peeking, so a rejected code leaves
 * the position where it was; the signed reader then maps the result. The signed writer folds its
 * value into an unsigned one and hands that on.
 */
#include "codec/golomb.h"

#include "util/log.h"

namespace {
// Shared by the ue and se forms; kind names the form in messages.
int read_checked(BitReader *br, void *log_ctx, const char *name, const char *kind, uint32_t *value) {
  int left = bits_left(br);
  int max_length = left < 32 ? (left > 0 ? left : 0) : 32;
  int zeros = 0;
  if (max_length > 0) {
    // With 5 bits left holding 00101, w is 5, clz gives 29, and taking off the 27 unused bits
    // leaves 2 zeros; the value is then 101b - 1 = 4.
    uint32_t w = bits_peek_long(br, max_length);
    zeros = w ? __builtin_clz(w) - (32 - max_length) : max_length;
  }
  if (zeros >= max_length) {
    if (max_length >= 32)
      log_message(log_ctx, LOG_ERROR, "Invalid %s-golomb code at %s: more than 31 zeroes.\n", kind, name);
    else
      log_message(log_ctx, LOG_ERROR, "Invalid %s-golomb code at %s: bitstream ended.\n", kind, name);
    return AVERR_INVALIDDATA;
  }
  if (left < 2 * zeros + 1) {
    log_message(log_ctx, LOG_ERROR, "Invalid %s-golomb code at %s: bitstream ended.\n", kind, name);
    return AVERR_INVALIDDATA;
  }
  bits_skip(br, zeros);
  *value = bits_read_long(br, zeros + 1) - 1;
  return 0;
}
}  // namespace

int golomb_read_ue_checked(BitReader *br, void *log_ctx, const char *name, uint32_t *value) noexcept {
  return read_checked(br, log_ctx, name, "ue", value);
}

int golomb_read_se_checked(BitReader *br, void *log_ctx, const char *name, int32_t *value) noexcept {
  uint32_t k;
  int ret = read_checked(br, log_ctx, name, "se", &k);
  if (ret < 0) return ret;
  *value = golomb_ue_to_se(k);
  return 0;
}

void golomb_put_ue(BitWriter *bw, uint32_t value) noexcept {
  // UINT32_MAX + 1 would wrap to 0, for which __builtin_clz is undefined.
  if (value == UINT32_MAX) value = UINT32_MAX - 1;  // not representable in 32 bits of value
  uint32_t x = value + 1;
  int nbits = 32 - __builtin_clz(x);
  for (int zeros = nbits - 1; zeros > 0; zeros -= 16) bitw_put(bw, zeros < 16 ? zeros : 16, 0);
  if (nbits == 32)
    bitw_put32(bw, x);
  else
    bitw_put(bw, nbits, x);
}

void golomb_put_se(BitWriter *bw, int32_t value) noexcept {
  // Negating INT32_MIN would overflow; the clamped value folds to 2^32 - 2, the largest ue value.
  if (value == INT32_MIN) value = INT32_MIN + 1;
  uint32_t k = value > 0 ? 2u * static_cast<uint32_t>(value) - 1 : 2u * static_cast<uint32_t>(-value);
  golomb_put_ue(bw, k);
}
