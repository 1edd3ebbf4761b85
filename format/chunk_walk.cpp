/*
 * Bounds a chunk loop: chunk_walk_begin fixes the end once, and chunk_walk_next checks the
 * position before each header.
 */
#include "format/chunk_walk.h"

#include "format/io/ioctx.h"
#include "format/io/url.h"
#include "util/error.h"

ChunkWalk chunk_walk_begin(AVFormatContext *s, int64_t end) noexcept {
  const int64_t size = ioctx_size(s->io);
  if (size > 0 && size < end) end = size;
  return ChunkWalk{s, end};
}

int chunk_walk_next(ChunkWalk *w, int64_t header_size) noexcept {
  // Buffered seeks read nothing, so the walk itself polls the callback.
  if (urlctx_check_interrupt(&w->s->interrupt)) return AVERR_EXIT;
  AVIOContext *io = w->s->io;
  const int64_t pos = ioctx_tell(io);
  // The whole header must fit: with end 100 and an 8-byte header, 92 passes and 93 does not. Since
  // last starts at -1, position 0 is accepted.
  if (pos <= w->last || pos > w->end - header_size || ioctx_at_eof(io)) return AVERR_EOF;
  w->last = pos;
  return 0;
}
