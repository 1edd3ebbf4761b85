// The private record behind every AVIOContext, for container-layer code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "format/io/ioctx.h"

struct IOContextState {
  AVIOContext pub;
  IOShortSeekFn short_seek_fn;
  int32_t short_seek_threshold;
  DataMarkerType marker_type;
  int64_t marker_time;
  int64_t size_limit;  // 0: not yet known, negative: no limit
  int64_t bytes_read;
  int64_t bytes_written;
  int32_t seek_count;
  int32_t writeout_count;
  int32_t orig_buf_size;
  int64_t written_size;
  // Set when a write-out fails: the size the resource really has then (-1
  // unknown). Later write-outs inside it (header patches) are still made.
  int64_t kept_size;
  // A buffer that lives inside the context's own allocation (memory
  // writers); never handed to mem_free.
  uint8_t *inline_buf;
};

static_assert(std::is_standard_layout_v<AVIOContext>);
static_assert(std::is_standard_layout_v<IOContextState>);
static_assert(offsetof(IOContextState, pub) == 0);

inline IOContextState *ioctx_state(AVIOContext *s) noexcept { return reinterpret_cast<IOContextState *>(s); }
inline const IOContextState *ioctx_state(const AVIOContext *s) noexcept {
  return reinterpret_cast<const IOContextState *>(s);
}

// Sets up a context in caller-provided storage (zeroed IOContextState).
void ioctx_init_state(IOContextState *st, uint8_t *buffer, int32_t size, int32_t is_writer, void *opaque,
                      IOReadFn on_read, IOWriteFn on_write, IOSeekFn on_seek) noexcept;
