// AVIOContext core: creation, refill, reads, write-out, flushing, seeking,
// buffer management and checksums.
#include "format/io/ioctx.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstring>

#include "format/io/ioctx_internal.h"
#include "util/crc.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/rational.h"

namespace {

// Buffers byte traffic between callers and the on_read, on_write and on_seek callbacks. When
// reading, the bytes from cursor to data_end are unread and file_pos is the resource position at
// data_end; when writing, data_end is the end of the space, high_mark the end of the pending bytes
// and file_pos the position of buf[0]. Reads refill through fill_buffer, writes leave through
// flush_buffer and writeout, and ioctx_seek moves the cursor within the buffer where it can. Code
// that replaces or moves the buffer must carry these pointers, and checksum_from, along with it.
int32_t refill_chunk(const AVIOContext *s) { return s->max_packet ? s->max_packet : IOCTX_DEFAULT_BUFFER_SIZE; }

// inline_buf is part of the state record and not a heap block of its own, so it must not go to
// mem_free.
void free_buffer(AVIOContext *s, uint8_t *old) {
  if (old && old != ioctx_state(s)->inline_buf) mem_free(old);
}

// Calls on_read; a zero answer from a stream resource means its end (a
// packetised one may deliver empty packets).
int32_t call_read(AVIOContext *s, uint8_t *dst, int32_t len) {
  if (!s->on_read) return AVERR_EOF;
  int32_t ret = s->on_read(s->opaque, dst, len);
  if (ret == 0 && !s->max_packet) return AVERR_EOF;
  return ret;
}

void count_read(AVIOContext *s, int32_t n) {
  IOContextState *st = ioctx_state(s);
  st->bytes_read += n;
  s->bytes_read_total = st->bytes_read;
}

// Adds the bytes from checksum_from up to end but doesn't move checksum_from. A caller that goes
// on summing has to set it anew, or those bytes would count twice.
void fold_checksum_to(AVIOContext *s, const uint8_t *end) {
  if (s->checksum_fn && end > s->checksum_from)
    s->checksum = s->checksum_fn(s->checksum, s->checksum_from, static_cast<uint32_t>(end - s->checksum_from));
}

// Replaces the buffer by a fresh one of size bytes, dropping its content.
int replace_buffer(AVIOContext *s, int32_t size) {
  auto *fresh = static_cast<uint8_t *>(mem_alloc(static_cast<size_t>(size)));
  if (!fresh) return AVERR_NOMEM;
  free_buffer(s, s->buf);
  s->buf = fresh;
  s->buf_size = size;
  ioctx_state(s)->orig_buf_size = size;
  s->cursor = s->high_mark = fresh;
  s->data_end = s->is_writer ? fresh + size : fresh;
  s->checksum_from = fresh;
  return 0;
}

// Makes at most one call to on_read. New bytes go behind the old ones while a full chunk still
// fits, which keeps earlier data for backward seeks; otherwise filling restarts at buf. Either way
// the cursor moves to the new bytes, so unread ones are skipped.
void fill_buffer(AVIOContext *s) {
  IOContextState *st = ioctx_state(s);
  const int32_t chunk = refill_chunk(s);
  // With max_packet 1000 and a buffer of 4096, 3000 held bytes leave room (4000) and the read
  // appends; 3200 would need 4200, so it starts over at buf.
  uint8_t *dst = (s->data_end - s->buf) + chunk <= s->buf_size ? s->data_end : s->buf;
  int32_t len = s->buf_size - static_cast<int32_t>(dst - s->buf);

  if (!s->on_read) {
    if (s->cursor >= s->data_end) s->eof_hit = 1;
    return;
  }
  if (s->eof_hit) return;

  if (s->checksum_fn && dst == s->buf) {
    // The old content is about to be overwritten, so its share of the checksum has to be taken
    // now.
    fold_checksum_to(s, s->data_end);
    s->checksum_from = s->buf;
  }

  // Give back the memory a probe made the buffer grow by.
  if (st->orig_buf_size && s->buf_size > st->orig_buf_size && len >= st->orig_buf_size) {
    // Switching to a smaller buffer drops the content, so this happens just when filling restarts
    // at buf. Otherwise the read is merely limited to the original size.
    if (dst == s->buf && s->cursor != dst) {
      if (replace_buffer(s, st->orig_buf_size) < 0)
        log_message(s, LOG_WARNING, "Failed to decrease buffer size\n");
      s->checksum_from = dst = s->buf;
    }
    len = st->orig_buf_size;
  }
  if (len <= 0) {
    s->eof_hit = 1;  // no room to read into: nothing can ever arrive
    return;
  }

  int32_t n = call_read(s, dst, len);
  if (n == AVERR_EOF) {
    // Keep the buffer: a backward seek may still be served from it.
    s->eof_hit = 1;
  } else if (n < 0) {
    s->eof_hit = 1;
    s->io_error = n;
  } else {
    s->file_pos += n;
    s->cursor = dst;
    s->data_end = dst + n;
    count_read(s, n);
  }
}

// Passes one block to the resource and advances file_pos even when the write fails or is skipped,
// so that logical positions stay consistent. The error is kept in io_error for the caller to find.
void writeout(AVIOContext *s, const uint8_t *data, int32_t len) {
  IOContextState *st = ioctx_state(s);
  // After a failed write-out only bytes the resource already holds are
  // rewritten (a full disk or a file-size limit still lets the header be
  // patched); anything that would extend it is skipped.
  const bool patch = s->io_error && st->kept_size >= 0 && s->file_pos + len <= st->kept_size;
  if ((!s->io_error || patch) && (s->on_write_typed || s->on_write)) {
    int32_t ret = s->on_write_typed ? s->on_write_typed(s->opaque, data, len, st->marker_type, st->marker_time)
                                    : s->on_write(s->opaque, data, len);
    if (ret < 0) {
      if (!s->io_error) {
        s->io_error = ret;
        // On the first failure the resource is asked how much it holds; -1 means unknown and rules
        // out later rewrites.
        st->kept_size = s->on_seek ? std::max<int64_t>(s->on_seek(s->opaque, 0, SEEK_SIZE_QUERY), -1) : -1;
      }
    } else {
      st->bytes_written += len;
      s->bytes_written_total = st->bytes_written;
      st->written_size = std::max(st->written_size, s->file_pos + len);
    }
  }
  // A sync or boundary marker applies to one write-out, whereas header and trailer markers last
  // until they are replaced.
  if (st->marker_type == MARK_SYNC || st->marker_type == MARK_BOUNDARY) st->marker_type = MARK_UNKNOWN;
  st->marker_time = AV_TS_UNSET;
  st->writeout_count++;
  s->file_pos += len;
}

void flush_buffer(AVIOContext *s) {
  // After a backward seek the cursor stands below the end of the pending bytes, so high_mark
  // decides how much is written.
  s->high_mark = std::max(s->high_mark, s->cursor);
  if (s->is_writer && s->high_mark > s->buf) {
    writeout(s, s->buf, static_cast<int32_t>(s->high_mark - s->buf));
    if (s->checksum_fn) {
      fold_checksum_to(s, s->high_mark);
      s->checksum_from = s->buf;
    }
  }
  s->cursor = s->high_mark = s->buf;
  if (!s->is_writer) s->data_end = s->buf;
}

}  // namespace

// ---- Creation ----

void ioctx_init_state(IOContextState *st, uint8_t *buffer, int32_t size, int32_t is_writer, void *opaque,
                      IOReadFn on_read, IOWriteFn on_write, IOSeekFn on_seek) noexcept {
  AVIOContext *s = &st->pub;
  s->io_class = &ioctx_class;
  s->buf = buffer;
  s->buf_size = size;
  s->cursor = s->high_mark = buffer;
  s->is_writer = is_writer ? 1 : 0;
  // For a writer this is the end of the free space, for a reader the end of the valid data, which
  // is empty at first.
  s->data_end = s->is_writer ? buffer + size : buffer;
  s->opaque = opaque;
  s->on_read = on_read;
  s->on_write = on_write;
  s->on_seek = on_seek;
  s->file_pos = 0;
  s->eof_hit = 0;
  s->io_error = 0;
  s->max_packet = 0;
  s->min_packet = 0;
  s->checksum = 0;
  s->checksum_from = nullptr;
  s->checksum_fn = nullptr;
  s->on_pause = nullptr;
  s->on_time_seek = nullptr;
  s->seekable_bits = on_seek ? SEEKABLE_BYTES : 0;
  s->direct_mode = 0;
  s->protocol_whitelist = nullptr;
  s->protocol_blacklist = nullptr;
  s->on_write_typed = nullptr;
  s->ignore_boundary = 0;
  s->bytes_read_total = 0;
  s->bytes_written_total = 0;
  if (!s->is_writer && !on_read) {
    // A read-only view of memory: the whole buffer is data.
    s->data_end = buffer + size;
    // file_pos belongs to data_end when reading, so this places the first byte of the view at
    // position 0.
    s->file_pos = size;
  }
  st->short_seek_fn = nullptr;
  st->short_seek_threshold = IOCTX_DEFAULT_BUFFER_SIZE;
  st->marker_type = MARK_UNKNOWN;
  st->marker_time = AV_TS_UNSET;
  st->size_limit = 0;
  st->bytes_read = 0;
  st->bytes_written = 0;
  st->seek_count = 0;
  st->writeout_count = 0;
  st->orig_buf_size = size;
  st->written_size = 0;
}

AVIOContext *ioctx_alloc(uint8_t *buffer, int32_t size, int32_t is_writer, void *opaque, IOReadFn on_read,
                         IOWriteFn on_write, IOSeekFn on_seek) noexcept {
  // A null buffer is accepted with size 0 alone; a buffer can be given later with
  // ioctx_set_buf_size.
  if (size < 0 || (!buffer && size)) return nullptr;
  auto *st = static_cast<IOContextState *>(mem_alloc_zeroed(sizeof(IOContextState)));
  if (!st) return nullptr;
  ioctx_init_state(st, buffer, size, is_writer, opaque, on_read, on_write, on_seek);
  return &st->pub;
}

// Frees the protocol lists and the record but neither flushes nor releases s->buf. The owner has
// to do both beforehand and take the pointer from s->buf, since resizing may have replaced the
// original one.
void ioctx_free(AVIOContext **s) noexcept {
  if (!s || !*s) return;
  mem_free((*s)->protocol_whitelist);
  mem_free((*s)->protocol_blacklist);
  mem_free(ioctx_state(*s));
  *s = nullptr;
}

// ---- Reading ----

int32_t ioctx_read(AVIOContext *s, uint8_t *buf, int32_t size) noexcept {
  if (!s || size < 0) return AVERR_INVAL;
  const int32_t wanted = size;
  while (size > 0) {
    int32_t len = static_cast<int32_t>(std::min<int64_t>(s->data_end - s->cursor, size));
    if (len == 0 || s->is_writer) {
      // Bytes that bypass the buffer would be missing from a running checksum, so one forces the
      // buffered path. With a 4096 byte buffer holding 1000 bytes, a request for 10000 first
      // copies the 1000, then reads the remaining 9000 directly.
      if ((s->direct_mode || size > s->buf_size) && !s->checksum_fn && s->on_read) {
        // Large reads bypass the buffer.
        len = call_read(s, buf, size);
        if (len == AVERR_EOF) {
          s->eof_hit = 1;
          break;
        }
        if (len < 0) {
          s->eof_hit = 1;
          s->io_error = len;
          break;
        }
        s->file_pos += len;
        count_read(s, len);
        size -= len;
        buf += len;
        // The direct read moved file_pos past the old buffer content, so the buffer is emptied to
        // keep file_pos matching data_end.
        s->cursor = s->data_end = s->buf;
      } else {
        fill_buffer(s);
        len = static_cast<int32_t>(s->data_end - s->cursor);
        if (len == 0) break;
      }
    } else {
      std::memcpy(buf, s->cursor, static_cast<size_t>(len));
      buf += len;
      s->cursor += len;
      size -= len;
    }
  }
  if (size == wanted) {
    if (s->io_error) return s->io_error;
    if (ioctx_at_eof(s)) return AVERR_EOF;
  }
  return wanted - size;
}

// Takes what is buffered, or what a single refill brings, without looping to satisfy size.
int32_t ioctx_read_partial(AVIOContext *s, uint8_t *buf, int32_t size) noexcept {
  if (!s || size < 0) return AVERR_INVAL;
  if (s->is_writer && s->on_read) {
    int32_t len = call_read(s, buf, size);
    if (len > 0) s->file_pos += len;
    return len;
  }
  int64_t len = s->data_end - s->cursor;
  if (len == 0) {
    fill_buffer(s);
    len = s->data_end - s->cursor;
  }
  len = std::min<int64_t>(len, size);
  if (len > 0) std::memcpy(buf, s->cursor, static_cast<size_t>(len));
  s->cursor += len;
  if (!len) {
    if (s->io_error) return s->io_error;
    if (ioctx_at_eof(s)) return AVERR_EOF;
  }
  return static_cast<int32_t>(len);
}

// For callers that can't use a short block: a truncated read and an end of file both become
// AVERR_INVALIDDATA, while other errors pass through.
int32_t ioctx_read_exact(AVIOContext *s, uint8_t *buf, int32_t size) noexcept {
  int32_t ret = ioctx_read(s, buf, size);
  if (ret == size) return ret;
  if (ret < 0 && ret != AVERR_EOF) return ret;
  return AVERR_INVALIDDATA;
}

// Avoids a copy when the buffer already holds all size bytes. *data then points into the buffer
// and is valid until the next refill, seek or resize; otherwise the bytes land in scratch.
int32_t ioctx_read_indirect(AVIOContext *s, int32_t size, uint8_t *scratch, const uint8_t **data) noexcept {
  if (s && !s->is_writer && size >= 0 && s->data_end - s->cursor >= size) {
    *data = s->cursor;
    s->cursor += size;
    return size;
  }
  *data = scratch;
  return ioctx_read(s, scratch, size);
}

// Returns 0 at the end of the data, which looks like a real zero byte; ioctx_at_eof or io_error
// tells them apart.
int32_t ioctx_get_byte(AVIOContext *s) noexcept {
  if (s->cursor >= s->data_end) fill_buffer(s);
  if (s->cursor < s->data_end) return *s->cursor++;
  return 0;
}

int32_t ioctx_at_eof(AVIOContext *s) noexcept {
  if (!s) return 0;
  if (s->eof_hit) {
    // The end is tested again by trying another read, so a resource that has grown since can
    // continue.
    s->eof_hit = 0;
    fill_buffer(s);
  }
  return s->eof_hit;
}

// ---- Writing ----

void ioctx_put_byte(AVIOContext *s, int32_t byte) noexcept {
  if (s->cursor < s->data_end) {
    *s->cursor++ = static_cast<uint8_t>(byte);
    // Flushing as soon as the buffer is full leaves room for the next byte. The fallback below
    // therefore serves contexts without any buffer space.
    if (s->cursor >= s->data_end) flush_buffer(s);
    return;
  }
  const uint8_t b = static_cast<uint8_t>(byte);
  ioctx_write(s, &b, 1);
}

// Splits the data at the buffer end. With 96 of 4096 bytes free, writing 5000 fills and flushes
// 96, then 4096, and leaves 808 pending.
void ioctx_write(AVIOContext *s, const uint8_t *buf, int32_t size) noexcept {
  if (size <= 0) return;
  // Checksums are folded in flush_buffer, so direct mode gives way to buffering while one is
  // running.
  if ((s->direct_mode && !s->checksum_fn) || s->buf_size <= 0) {
    ioctx_flush(s);
    // A packetised resource refuses larger transfers.
    while (size > 0) {
      int32_t len = s->max_packet ? std::min(size, s->max_packet) : size;
      writeout(s, buf, len);
      buf += len;
      size -= len;
    }
    return;
  }
  while (size > 0) {
    int32_t len = static_cast<int32_t>(std::min<int64_t>(s->data_end - s->cursor, size));
    std::memcpy(s->cursor, buf, static_cast<size_t>(len));
    s->cursor += len;
    buf += len;
    size -= len;
    if (s->cursor >= s->data_end) flush_buffer(s);
  }
}

void ioctx_fill(AVIOContext *s, int32_t byte, int32_t count) noexcept {
  if (count <= 0) return;
  if (s->buf_size <= 0 || (s->direct_mode && !s->checksum_fn)) {
    uint8_t block[256];
    std::memset(block, byte, sizeof block);
    while (count > 0) {
      int32_t len = std::min<int32_t>(count, sizeof block);
      ioctx_write(s, block, len);
      count -= len;
    }
    return;
  }
  while (count > 0) {
    int32_t len = static_cast<int32_t>(std::min<int64_t>(s->data_end - s->cursor, count));
    std::memset(s->cursor, byte, static_cast<size_t>(len));
    s->cursor += len;
    count -= len;
    if (s->cursor >= s->data_end) flush_buffer(s);
  }
}

void ioctx_flush(AVIOContext *s) noexcept {
  if (!s) return;
  // If 100 bytes are pending and the cursor was moved back to 40, back is -60: all 100 are written
  // and the seek below returns to position 40.
  int64_t back = s->is_writer ? std::min<int64_t>(0, s->cursor - s->high_mark) : 0;
  flush_buffer(s);
  // Keep the logical position after a backward seek inside the buffer.
  if (back) (void)ioctx_seek(s, back, SEEK_CUR);
}

void ioctx_write_marker(AVIOContext *s, int64_t time, DataMarkerType type) noexcept {
  IOContextState *st = ioctx_state(s);
  if (type == MARK_FLUSH) {
    // Fewer pending bytes than min_packet stay in the buffer, to be sent with later data.
    if (s->cursor - s->buf >= s->min_packet) ioctx_flush(s);
    return;
  }
  if (!s->on_write_typed) return;
  if (type == MARK_BOUNDARY && s->ignore_boundary) type = MARK_UNKNOWN;
  // An unknown marker matters just for ending a header or trailer section. Repeated header or
  // trailer markers are ignored too, so a section isn't split into needless write-outs.
  if (type == MARK_UNKNOWN && st->marker_type != MARK_HEADER && st->marker_type != MARK_TRAILER) return;
  if ((type == MARK_HEADER || type == MARK_TRAILER) && type == st->marker_type) return;
  // Pending bytes belong to the old marker and must go out before it changes.
  ioctx_flush(s);
  st->marker_type = type;
  st->marker_time = time;
}

// ---- Positioning ----

int64_t ioctx_seek(AVIOContext *s, int64_t offset, int32_t whence) noexcept {
  if (!s) return AVERR_INVAL;
  IOContextState *st = ioctx_state(s);
  if (whence & SEEK_SIZE_QUERY) return s->on_seek ? s->on_seek(s->opaque, offset, SEEK_SIZE_QUERY) : AVERR_NOSYS;

  const int32_t force = whence & SEEK_FORCE;
  whence &= ~SEEK_FORCE;
  if (whence != SEEK_CUR && whence != SEEK_SET) return AVERR_INVAL;

  const int64_t buffered = s->data_end - s->buf;
  // Position of buf[0]. A reader with file_pos 5000 and 1000 bytes held has base 4000, so a cursor
  // 200 bytes in stands at 4200.
  const int64_t base = s->file_pos - (s->is_writer ? 0 : buffered);
  if (whence == SEEK_CUR) {
    const int64_t here = base + (s->cursor - s->buf);
    if (offset == 0) return here;
    if (offset > 0 && offset > INT64_MAX - here) return AVERR_INVAL;
    offset += here;
  }
  if (offset < 0) return AVERR_INVAL;

  int64_t short_seek = st->short_seek_threshold;
  if (st->short_seek_fn) {
    int32_t answer = st->short_seek_fn(s->opaque);
    short_seek = std::max<int64_t>(short_seek, answer);
  }

  const int64_t rel = offset - base;
  s->high_mark = std::max(s->high_mark, s->cursor);
  const bool direct_seek = s->direct_mode && s->on_seek;

  if (!direct_seek && rel >= 0 && rel <= (s->is_writer ? s->high_mark - s->buf : buffered)) {
    s->cursor = s->buf + rel;
  } else if ((!(s->seekable_bits & SEEKABLE_BYTES) || rel <= buffered + short_seek || force) && !s->is_writer &&
             rel >= 0 && !direct_seek) {
    // Reading forward is cheaper than a protocol seek over short distances
    // and the only way on a stream.
    while (s->file_pos < offset && !s->eof_hit) {
      if (!s->on_read) {
        s->eof_hit = 1;  // a memory view ends at its buffer
        break;
      }
      fill_buffer(s);
    }
    if (s->eof_hit) return AVERR_EOF;
    // The last refill may have gone past the target; the excess is left unread.
    s->cursor = s->data_end - (s->file_pos - offset);
  } else if (!s->is_writer && rel < 0 && -rel < (buffered >> 1) && s->on_seek && offset > 0) {
    // Re-read from half a buffer earlier so that hopping back and forth
    // stays inside the buffer.
    const int64_t pos = base - std::min(buffered >> 1, base);
    int64_t res = s->on_seek(s->opaque, pos, SEEK_SET);
    if (res < 0) return res;
    st->seek_count++;
    s->cursor = s->data_end = s->buf;
    s->file_pos = pos;
    s->eof_hit = 0;
    fill_buffer(s);
    return ioctx_seek(s, offset, SEEK_SET | force);
  } else {
    // Pending bytes belong at the old position and have to be written before the resource moves.
    if (s->is_writer) flush_buffer(s);
    if (!s->on_seek) return AVERR_PIPE;
    int64_t res = s->on_seek(s->opaque, offset, SEEK_SET);
    if (res < 0) return res;
    st->seek_count++;
    if (!s->is_writer) s->data_end = s->buf;
    s->cursor = s->high_mark = s->buf;
    s->file_pos = offset;
  }
  // The end was reached at the former position, so it must not block reads from the new one.
  s->eof_hit = 0;
  return offset;
}

int64_t ioctx_skip(AVIOContext *s, int64_t offset) noexcept { return ioctx_seek(s, offset, SEEK_CUR); }

int64_t ioctx_tell(AVIOContext *s) noexcept { return ioctx_seek(s, 0, SEEK_CUR); }

int64_t ioctx_kept_size(const AVIOContext *s) noexcept {
  return s->io_error && ioctx_state(s)->kept_size >= 0 ? ioctx_state(s)->kept_size : -1;
}

int64_t ioctx_size(AVIOContext *s) noexcept {
  if (!s) return AVERR_INVAL;
  IOContextState *st = ioctx_state(s);
  // Highest position reached by successful write-outs; bytes still in the buffer aren't counted.
  if (st->written_size) return st->written_size;
  if (!s->on_seek) return AVERR_NOSYS;
  int64_t size = s->on_seek(s->opaque, 0, SEEK_SIZE_QUERY);
  if (size < 0) {
    // Without a size query, the offset of the last byte plus one gives the size: 499 for a
    // 500-byte resource. The resource is then put back at file_pos.
    size = s->on_seek(s->opaque, -1, SEEK_END);
    if (size < 0) return size;
    size++;
    (void)s->on_seek(s->opaque, s->file_pos, SEEK_SET);
  }
  return size;
}

int64_t ioctx_seek_time(AVIOContext *s, int32_t stream_index, int64_t timestamp, int32_t flags) noexcept {
  if (!s || !s->on_time_seek) return AVERR_NOSYS;
  int64_t ret = s->on_time_seek(s->opaque, stream_index, timestamp, flags);
  if (ret >= 0) {
    s->cursor = s->data_end;
    // The resource chose the new position itself, so it is asked where it stands. A resource that
    // can't tell leaves file_pos unchanged; any other failure replaces the result.
    int64_t pos = s->on_seek ? s->on_seek(s->opaque, 0, SEEK_CUR) : AVERR_NOSYS;
    if (pos >= 0)
      s->file_pos = pos;
    else if (pos != AVERR_NOSYS)
      ret = pos;
  }
  return ret;
}

int32_t ioctx_pause(AVIOContext *s, int32_t pause) noexcept {
  if (!s || !s->on_pause) return AVERR_NOSYS;
  return s->on_pause(s->opaque, pause);
}

// ---- Buffer management ----

int ioctx_set_buf_size(AVIOContext *s, int32_t size) noexcept {
  if (!s || size <= 0) return AVERR_INVAL;
  if (!s->buf_size || !s->buf) return replace_buffer(s, size);
  if (size <= s->buf_size) return 0;

  auto *fresh = static_cast<uint8_t *>(mem_alloc(static_cast<size_t>(size)));
  if (!fresh) return AVERR_NOMEM;
  if (s->is_writer) {
    // Keep everything up to the high mark, also after a backward seek.
    uint8_t *top = std::max(s->cursor, s->high_mark);
    const int64_t pending = top - s->buf;
    const int64_t at = s->cursor - s->buf;
    const int64_t sum_at = s->checksum_from ? s->checksum_from - s->buf : 0;
    std::memcpy(fresh, s->buf, static_cast<size_t>(pending));
    free_buffer(s, s->buf);
    s->buf = fresh;
    s->cursor = fresh + at;
    s->high_mark = fresh + pending;
    s->data_end = fresh + size;
    if (s->checksum_from) s->checksum_from = fresh + sum_at;
  } else {
    const int64_t pending = s->data_end - s->cursor;
    // Consumed bytes aren't copied to the new buffer, so they are summed first. Dropping them also
    // ends backward seeks to them within the buffer.
    fold_checksum_to(s, s->cursor);
    std::memcpy(fresh, s->cursor, static_cast<size_t>(pending));
    free_buffer(s, s->buf);
    s->buf = fresh;
    s->cursor = s->high_mark = fresh;
    s->data_end = fresh + pending;
    s->checksum_from = fresh;
  }
  s->buf_size = size;
  ioctx_state(s)->orig_buf_size = size;
  return 0;
}

// Arranges that the next n bytes can be read and then returned to on a stream that can't seek.
// Seekable contexts and those without on_read need no extra room.
int ioctx_ensure_seekback(AVIOContext *s, int64_t n) noexcept {
  if (s->is_writer) log_assert_failed("!s->write_flag", __FILE__, __LINE__);
  const int32_t chunk = refill_chunk(s);
  const int64_t unread = s->data_end - s->cursor;
  if (n <= unread) return 0;
  if (n > INT32_MAX - chunk) return AVERR_INVAL;
  // fill_buffer appends just while a whole chunk fits. For n 5000 and chunk 1000 this asks for
  // 5999: with 4999 bytes held one more read still fits behind them.
  n += chunk - 1;
  if ((s->cursor - s->buf) + n <= s->buf_size || s->seekable_bits || !s->on_read) return 0;

  fold_checksum_to(s, s->cursor);
  if (n <= s->buf_size) {
    std::memmove(s->buf, s->cursor, static_cast<size_t>(unread));
  } else {
    auto *fresh = static_cast<uint8_t *>(mem_alloc(static_cast<size_t>(n)));
    if (!fresh) return AVERR_NOMEM;
    std::memcpy(fresh, s->cursor, static_cast<size_t>(unread));
    free_buffer(s, s->buf);
    s->buf = fresh;
    // orig_buf_size stays as it was, so that fill_buffer can later go back to the smaller buffer.
    s->buf_size = static_cast<int32_t>(n);
  }
  s->cursor = s->high_mark = s->checksum_from = s->buf;
  s->data_end = s->buf + unread;
  return 0;
}

// Makes the probed bytes the new buffer and puts the cursor back at position 0. Ownership of the
// probe buffer passes here at once: *probe_buf is cleared and every failure frees it.
int ioctx_rewind_with_probe_data(AVIOContext *s, uint8_t **probe_buf, int32_t probe_size) noexcept {
  uint8_t *probe = *probe_buf;
  *probe_buf = nullptr;
  if (!s || s->is_writer || probe_size < 0) {
    mem_free(probe);
    return AVERR_INVAL;
  }
  const int64_t held = s->data_end - s->buf;
  const int64_t start = s->file_pos - held;
  // The probe data and the buffer must touch or overlap.
  if (start > probe_size) {
    mem_free(probe);
    return AVERR_INVAL;
  }
  // With 2048 probed bytes and a buffer covering 1500 to 2500, 548 bytes overlap. The 452 bytes
  // after them are appended, which gives 2500 valid bytes.
  const int64_t overlap = probe_size - start;
  const int64_t new_size = probe_size + held - overlap;
  const int64_t alloc_size = std::max<int64_t>(s->buf_size, new_size);
  if (alloc_size > INT32_MAX) {
    mem_free(probe);
    return AVERR_INVAL;
  }
  if (alloc_size > probe_size) {
    auto *grown = static_cast<uint8_t *>(mem_realloc(probe, static_cast<size_t>(alloc_size)));
    if (!grown) {
      mem_free(probe);
      return AVERR_NOMEM;
    }
    probe = grown;
  }
  int64_t valid = probe_size;
  if (new_size > probe_size) {
    std::memcpy(probe + probe_size, s->buf + overlap, static_cast<size_t>(held - overlap));
    valid = new_size;
  }
  free_buffer(s, s->buf);
  s->buf = s->cursor = s->high_mark = s->checksum_from = probe;
  s->buf_size = static_cast<int32_t>(alloc_size);
  s->file_pos = valid;
  s->data_end = probe + valid;
  s->eof_hit = 0;
  return 0;
}

// Cuts a requested packet size to what the resource can still deliver, so a corrupt length doesn't
// cause a huge allocation. size_limit caches the known size: 0 means not asked yet, and a negative
// value turns the check off.
int32_t ioctx_limit(AVIOContext *s, int32_t size) noexcept {
  IOContextState *st = ioctx_state(s);
  if (st->size_limit < 0) return size;
  const int64_t pos = ioctx_tell(s);
  int64_t left = st->size_limit - pos;
  if (left < size) {
    const int64_t new_size = ioctx_size(s);
    // The size is asked again because the resource may have grown. An empty or failing answer ends
    // up negative and so disables the check.
    if (!st->size_limit || st->size_limit < new_size) st->size_limit = new_size - (new_size == 0 ? 1 : 0);
    if (pos > st->size_limit && st->size_limit >= 0) st->size_limit = AVERR_IO;
    if (st->size_limit >= 0) left = st->size_limit - pos;
  }
  if (st->size_limit >= 0 && left < size && size > 1) {
    // With limit 1000 and position 900, a request for 200 becomes 100. At position 1000 the answer
    // is 1 and not 0, so the caller's read still runs into the end of the data.
    const int64_t result = left ? left : 1;
    log_message(s, left ? LOG_ERROR : LOG_DEBUG, "Truncating packet of size %d to %" PRId64 "\n", size, result);
    return static_cast<int32_t>(result);
  }
  return size;
}

// ---- Checksums ----

void ioctx_start_checksum(AVIOContext *s, IOChecksumFn fn, uint32_t value) noexcept {
  s->checksum_fn = fn;
  if (fn) {
    s->checksum = value;
    // Counting begins at the cursor, so bytes already consumed or written are left out.
    s->checksum_from = s->cursor;
  }
}

uint32_t ioctx_end_checksum(AVIOContext *s) noexcept {
  // Adds the part still in the buffer; earlier parts were folded when the buffer was refilled,
  // flushed or moved.
  fold_checksum_to(s, s->cursor);
  s->checksum_fn = nullptr;
  return s->checksum;
}

// Continues from the given value and applies no inversion here, so the start value and any final
// XOR are up to the caller. The signature allows it to be passed to ioctx_start_checksum.
uint32_t ioctx_crc_04c11db7(uint32_t checksum, const uint8_t *buf, uint32_t size) noexcept {
  return crc_update(crc_table(CRC_32_IEEE), checksum, buf, size);
}

uint32_t ioctx_crc_edb88320(uint32_t checksum, const uint8_t *buf, uint32_t size) noexcept {
  return crc_update(crc_table(CRC_32_IEEE_LE), checksum, buf, size);
}

// A 16-bit CRC carried in the 32-bit type that the checksum callbacks share.
uint32_t ioctx_crc_a001(uint32_t checksum, const uint8_t *buf, uint32_t size) noexcept {
  return crc_update(crc_table(CRC_16_ANSI_LE), checksum, buf, size);
}
