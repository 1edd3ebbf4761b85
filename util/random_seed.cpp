#include "util/random_seed.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

// Reads exactly 4 bytes from a random device.
bool read_device(const char *path, uint32_t *seed) noexcept {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char bytes[4];
  size_t got = 0;
  while (got < sizeof(bytes)) {
    const ssize_t n = read(fd, bytes + got, sizeof(bytes) - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (got != sizeof(bytes)) return false;
  memcpy(seed, bytes, sizeof(bytes));
  return true;
}

// SHA-1 of a byte block: only a mixer here, so a one-shot form suffices.
void sha1(const unsigned char *data, size_t size, unsigned char digest[20]) noexcept {
  uint32_t h[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
  auto rotl = [](uint32_t x, int n) { return (x << n) | (x >> (32 - n)); };
  auto block = [&](const unsigned char *b) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i)
      w[i] = uint32_t{b[4 * i]} << 24 | uint32_t{b[4 * i + 1]} << 16 | uint32_t{b[4 * i + 2]} << 8 | b[4 * i + 3];
    for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], bb = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      uint32_t f, k;
      if (i < 20) {
        f = (bb & c) | (~bb & d);
        k = 0x5A827999u;
      } else if (i < 40) {
        f = bb ^ c ^ d;
        k = 0x6ED9EBA1u;
      } else if (i < 60) {
        f = (bb & c) | (bb & d) | (c & d);
        k = 0x8F1BBCDCu;
      } else {
        f = bb ^ c ^ d;
        k = 0xCA62C1D6u;
      }
      const uint32_t t = rotl(a, 5) + f + e + k + w[i];
      e = d;
      d = c;
      c = rotl(bb, 30);
      bb = a;
      a = t;
    }
    h[0] += a;
    h[1] += bb;
    h[2] += c;
    h[3] += d;
    h[4] += e;
  };
  size_t done = 0;
  for (; size - done >= 64; done += 64) block(data + done);
  unsigned char tail[128] = {};
  const size_t rest = size - done;
  memcpy(tail, data + done, rest);
  tail[rest] = 0x80;
  const size_t tail_size = rest < 56 ? 64 : 128;
  const uint64_t bits = static_cast<uint64_t>(size) * 8;
  for (int i = 0; i < 8; ++i) tail[tail_size - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
  block(tail);
  if (tail_size == 128) block(tail + 64);
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<unsigned char>(h[i] >> (24 - 8 * j));
}

// Processor time in clock ticks; the monotonic clock stands in (in
// microseconds) where clock() is unavailable, so sampling always ends.
int64_t sample_clock() noexcept {
  const clock_t t = clock();
  if (t != static_cast<clock_t>(-1)) return static_cast<int64_t>(t) * (1000000 / CLOCKS_PER_SEC);
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace

uint32_t random_seed_from_clock_jitter() noexcept {
  // How many spins each clock step takes varies with caches, interrupts and
  // scheduling; those counts and the step sizes are the entropy.
  constexpr size_t POOL_WORDS = 512;
  constexpr int64_t MIN_SAMPLING = 31250;  // clock ticks (microseconds)
  uint32_t pool[POOL_WORDS] = {};
  uint32_t position = 0;
  const int64_t start = sample_clock();
  int64_t last = start;
  uint32_t spins = 0;
  uint32_t steps = 0;
  for (;;) {
    const int64_t now = sample_clock();
    ++spins;
    if (now == last) continue;
    const uint32_t step = static_cast<uint32_t>(now - last);
    uint32_t &word = pool[position++ % POOL_WORDS];
    word = word * 1664525u + 1013904223u + (spins * 2654435761u ^ step);
    spins = 0;
    last = now;
    ++steps;
    if (now - start >= MIN_SAMPLING && steps >= 64) break;
  }
  unsigned char bytes[POOL_WORDS * 4];
  memcpy(bytes, pool, sizeof(bytes));
  unsigned char digest[20];
  sha1(bytes, sizeof(bytes), digest);
  uint32_t a, b;
  memcpy(&a, digest, 4);
  memcpy(&b, digest + 16, 4);
  return a ^ b;
}

uint32_t random_seed32() noexcept {
  uint32_t seed = 0;
  if (read_device("/dev/urandom", &seed) || read_device("/dev/random", &seed)) return seed;
  return random_seed_from_clock_jitter();
}
