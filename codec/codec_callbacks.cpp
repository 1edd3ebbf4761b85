// The default parallel-execution callbacks: every job runs in turn in the
// calling thread.

#include <cstddef>
#include <cstdint>

#include "codec/codec.h"

int default_execute(AVCodecContext *ctx, CodecJobFn func, void *arg, int *ret, int count, int size) noexcept {
  for (int i = 0; i < count; i++) {
    int r = func(ctx, static_cast<uint8_t *>(arg) + static_cast<ptrdiff_t>(i) * size);
    if (ret) ret[i] = r;
  }
  return 0;
}

int default_execute2(AVCodecContext *ctx, CodecJob2Fn func, void *arg, int *ret, int count) noexcept {
  for (int i = 0; i < count; i++) {
    int r = func(ctx, arg, i, 0);
    if (ret) ret[i] = r;
  }
  return 0;
}
