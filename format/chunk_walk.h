// Guards for loops that walk the chunks of an input (RIFF, Wave64 and
// their kin). Sizes come from the file, so a walk must give way to the
// interrupt callback, stop at the end of the input and never come back to
// a position it has read already, whatever a chunk claims.
#pragma once

#include <cstdint>

#include "format/format.h"

struct ChunkWalk {
  AVFormatContext *s;
  int64_t end;        // first byte past the walked region; INT64_MAX when unbounded
  int64_t last = -1;  // where the previous chunk header started
};

// A walk over s->io up to end, bounded by the input's size when it is known.
[[nodiscard]] ChunkWalk chunk_walk_begin(AVFormatContext *s, int64_t end = INT64_MAX) noexcept;

// Called before reading each chunk header of header_size bytes: 0 to read
// it; AVERR_EOF when the input or the region is exhausted or the position
// has not moved past the previous header; AVERR_EXIT when the interrupt
// callback asks to stop.
[[nodiscard]] int chunk_walk_next(ChunkWalk *w, int64_t header_size) noexcept;

// pos + size, saturated at INT64_MAX: a claimed size never wraps a position.
[[nodiscard]] constexpr int64_t chunk_walk_add(int64_t pos, uint64_t size) noexcept {
  return pos >= 0 && size > static_cast<uint64_t>(INT64_MAX - pos) ? INT64_MAX : pos + static_cast<int64_t>(size);
}
