#include "util/random_seed.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "util/sha1.h"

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
  uint8_t digest[SHA1_DIGEST_SIZE];
  Sha1State sha;
  sha1_init(&sha);
  sha1_update(&sha, bytes, sizeof(bytes));
  sha1_final(&sha, digest);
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
