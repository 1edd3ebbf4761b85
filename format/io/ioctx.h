// Buffered byte I/O: AVIOContext puts a byte buffer in front of read, write
// and seek callbacks (usually those of a protocol connection), and offers
// integer and string readers and writers, running checksums, memory and
// counting writers, and the rewind that hands probed bytes back.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>  // SEEK_SET, SEEK_CUR, SEEK_END

#include "util/class.h"

struct AVBPrint;
struct AVStrDict;
struct URLContext;
struct IOInterruptHook;

// Flags added to the whence of ioctx_seek and of the seek callbacks.
constexpr int SEEK_SIZE_QUERY = 0x10000;  // return the resource size, move nothing
constexpr int SEEK_FORCE = 0x20000;       // seek by reading forward even where a real seek would work

// seekable_bits.
constexpr int SEEKABLE_BYTES = 1;
constexpr int SEEKABLE_TIME = 2;

constexpr int IOCTX_DEFAULT_BUFFER_SIZE = 32768;

// What the bytes handed to on_write_typed are.
enum DataMarkerType : int32_t {
  MARK_HEADER = 0,
  MARK_SYNC = 1,
  MARK_BOUNDARY = 2,
  MARK_UNKNOWN = 3,
  MARK_TRAILER = 4,
  MARK_FLUSH = 5,
};

using IOReadFn = int32_t (*)(void *opaque, uint8_t *buf, int32_t size);
using IOWriteFn = int32_t (*)(void *opaque, const uint8_t *buf, int32_t size);
using IOSeekFn = int64_t (*)(void *opaque, int64_t offset, int32_t whence);
using IOChecksumFn = uint32_t (*)(uint32_t checksum, const uint8_t *buf, uint32_t size);
using IOPauseFn = int32_t (*)(void *opaque, int32_t pause);
using IOTimeSeekFn = int64_t (*)(void *opaque, int32_t stream_index, int64_t timestamp, int32_t flags);
using IOWriteTypedFn = int32_t (*)(void *opaque, const uint8_t *buf, int32_t size, DataMarkerType type,
                                   int64_t time);
using IOShortSeekFn = int32_t (*)(void *opaque);

struct AVIOContext {
  const AVClass *io_class;
  uint8_t *buf;       // owned by the context; the caller of ioctx_free frees it
  int32_t buf_size;
  uint8_t *cursor;    // next byte to read or write
  uint8_t *data_end;  // reader: one past the last valid byte; writer: buf + buf_size
  void *opaque;
  IOReadFn on_read;
  IOWriteFn on_write;
  IOSeekFn on_seek;
  int64_t file_pos;   // reader: resource position of data_end; writer: of buf
  int32_t eof_hit;
  int32_t io_error;
  int32_t is_writer;
  int32_t max_packet;
  int32_t min_packet;
  uint32_t checksum;
  uint8_t *checksum_from;
  IOChecksumFn checksum_fn;
  IOPauseFn on_pause;
  IOTimeSeekFn on_time_seek;
  int32_t seekable_bits;
  int32_t direct_mode;
  char *protocol_whitelist;
  char *protocol_blacklist;
  IOWriteTypedFn on_write_typed;
  int32_t ignore_boundary;
  uint8_t *high_mark;  // writer: highest cursor since the last write-out
  int64_t bytes_read_total;
  int64_t bytes_written_total;
};

// The class of every AVIOContext ("AVIOContext").
extern const AVClass ioctx_class;

// ---- Creation and release ----

// buffer comes from mem_alloc (or is null with size 0). A reader without
// on_read is a read-only view of the whole buffer.
[[nodiscard]] AVIOContext *ioctx_alloc(uint8_t *buffer, int32_t size, int32_t is_writer, void *opaque,
                                       IOReadFn on_read, IOWriteFn on_write, IOSeekFn on_seek) noexcept;
// Frees the context and its option strings, not buf. Nulls *s.
void ioctx_free(AVIOContext **s) noexcept;

// Opens url through the protocol layer and wraps the connection.
// flags: IO_READ / IO_WRITE / IO_DIRECT ... (format/io/url.h).
[[nodiscard]] int ioctx_open(AVIOContext **out, const char *url, int32_t flags,
                             const IOInterruptHook *interrupt = nullptr, AVStrDict **options = nullptr,
                             const char *whitelist = nullptr, const char *blacklist = nullptr) noexcept;
// Flushes, frees everything and closes the connection; returns the close
// error, else the latched io_error. Null gives 0.
int ioctx_close(AVIOContext *s) noexcept;
int ioctx_closep(AVIOContext **s) noexcept;
// The connection under a context made by ioctx_open, else null.
[[nodiscard]] URLContext *ioctx_get_urlctx(AVIOContext *s) noexcept;
// Copies the HTTP-related options of the connection into *options.
[[nodiscard]] int ioctx_copy_url_options(AVIOContext *s, AVStrDict **options) noexcept;

// ---- Reading ----
// Each returns the bytes transferred, or a negative code when it
// transferred nothing.

[[nodiscard]] int32_t ioctx_read(AVIOContext *s, uint8_t *buf, int32_t size) noexcept;
// At most one refill; may return fewer bytes than asked.
[[nodiscard]] int32_t ioctx_read_partial(AVIOContext *s, uint8_t *buf, int32_t size) noexcept;
// size bytes exactly, or an error (AVERR_INVALIDDATA for a short read).
[[nodiscard]] int32_t ioctx_read_exact(AVIOContext *s, uint8_t *buf, int32_t size) noexcept;
// *data points into the buffer when size bytes are buffered, else into
// scratch (which must hold size bytes) after a read.
[[nodiscard]] int32_t ioctx_read_indirect(AVIOContext *s, int32_t size, uint8_t *scratch,
                                          const uint8_t **data) noexcept;

// 0 when nothing could be read: callers test ioctx_at_eof.
int32_t ioctx_get_byte(AVIOContext *s) noexcept;
uint32_t ioctx_get_le16(AVIOContext *s) noexcept;
uint32_t ioctx_get_le24(AVIOContext *s) noexcept;
uint32_t ioctx_get_le32(AVIOContext *s) noexcept;
uint64_t ioctx_get_le64(AVIOContext *s) noexcept;
uint32_t ioctx_get_be16(AVIOContext *s) noexcept;
uint32_t ioctx_get_be24(AVIOContext *s) noexcept;
uint32_t ioctx_get_be32(AVIOContext *s) noexcept;
uint64_t ioctx_get_be64(AVIOContext *s) noexcept;
// 7 bits per byte, most significant group first, while bit 7 is set.
uint64_t ioctx_get_varlen(AVIOContext *s) noexcept;

// Read up to a NUL or maxlen bytes into out (NUL-terminated, at most
// outsize - 1 characters kept); return the bytes consumed.
[[nodiscard]] int32_t ioctx_get_str(AVIOContext *s, int32_t maxlen, char *out, int32_t outsize) noexcept;
// UTF-16 text converted to UTF-8.
[[nodiscard]] int32_t ioctx_get_str16le(AVIOContext *s, int32_t maxlen, char *out, int32_t outsize) noexcept;
[[nodiscard]] int32_t ioctx_get_str16be(AVIOContext *s, int32_t maxlen, char *out, int32_t outsize) noexcept;
// A line with its terminator (LF, CR or CR LF is consumed); returns the
// number of stored bytes.
int32_t ioctx_get_line(AVIOContext *s, char *out, int32_t size) noexcept;
// As ioctx_get_line, without trailing white space.
int32_t ioctx_get_chomp_line(AVIOContext *s, char *out, int32_t size) noexcept;
// Replaces text by the next line (terminator dropped); the line length,
// AVERR_EOF at the end, a read error, or AVERR_NOMEM.
[[nodiscard]] int64_t ioctx_read_line_to_text(AVIOContext *s, AVBPrint *text) noexcept;
// Appends up to n bytes to text; 0, a read error, or AVERR_NOMEM.
[[nodiscard]] int ioctx_read_to_text(AVIOContext *s, AVBPrint *text, int64_t n) noexcept;

// ---- Writing ----

void ioctx_write(AVIOContext *s, const uint8_t *buf, int32_t size) noexcept;
void ioctx_fill(AVIOContext *s, int32_t byte, int32_t count) noexcept;
void ioctx_put_byte(AVIOContext *s, int32_t byte) noexcept;
void ioctx_put_le16(AVIOContext *s, uint32_t value) noexcept;
void ioctx_put_le24(AVIOContext *s, uint32_t value) noexcept;
void ioctx_put_le32(AVIOContext *s, uint32_t value) noexcept;
void ioctx_put_le64(AVIOContext *s, uint64_t value) noexcept;
void ioctx_put_be16(AVIOContext *s, uint32_t value) noexcept;
void ioctx_put_be24(AVIOContext *s, uint32_t value) noexcept;
void ioctx_put_be32(AVIOContext *s, uint32_t value) noexcept;
void ioctx_put_be64(AVIOContext *s, uint64_t value) noexcept;
// Writes text and its NUL (one 0 byte for null); returns the bytes written.
int32_t ioctx_put_str(AVIOContext *s, const char *text) noexcept;
// UTF-8 text written as UTF-16 with a 16-bit terminator; bytes written, or
// AVERR_INVAL when the text was not valid UTF-8.
int32_t ioctx_put_str16le(AVIOContext *s, const char *text) noexcept;
int32_t ioctx_put_str16be(AVIOContext *s, const char *text) noexcept;
// Formatted text without NUL; its length or AVERR_NOMEM.
int32_t ioctx_printf(AVIOContext *s, const char *fmt, ...) noexcept __attribute__((format(printf, 2, 3)));
int32_t ioctx_vprintf(AVIOContext *s, const char *fmt, va_list args) noexcept;
// Writes each string of a null-terminated list, without NULs.
void ioctx_put_str_list(AVIOContext *s, const char *const *strings) noexcept;
void ioctx_flush(AVIOContext *s) noexcept;
// Tells a typed writer what the following bytes are.
void ioctx_write_marker(AVIOContext *s, int64_t time, DataMarkerType type) noexcept;

// ---- Positioning ----

// New position or a negative code. whence: SEEK_SET or SEEK_CUR, optionally
// with SEEK_FORCE; or SEEK_SIZE_QUERY.
int64_t ioctx_seek(AVIOContext *s, int64_t offset, int32_t whence) noexcept;
int64_t ioctx_skip(AVIOContext *s, int64_t offset) noexcept;
int64_t ioctx_tell(AVIOContext *s) noexcept;
[[nodiscard]] int64_t ioctx_size(AVIOContext *s) noexcept;
// After a failed write-out: the size the resource really had then, which
// later write-outs may still rewrite; -1 without such a failure or when the
// size is unknown.
[[nodiscard]] int64_t ioctx_kept_size(const AVIOContext *s) noexcept;
// Retries a latched end once; 1 at the end of the stream.
[[nodiscard]] int32_t ioctx_at_eof(AVIOContext *s) noexcept;
[[nodiscard]] int64_t ioctx_seek_time(AVIOContext *s, int32_t stream_index, int64_t timestamp,
                                      int32_t flags) noexcept;
[[nodiscard]] int32_t ioctx_pause(AVIOContext *s, int32_t pause) noexcept;

// ---- Buffer management ----

[[nodiscard]] int ioctx_set_buf_size(AVIOContext *s, int32_t size) noexcept;
// Makes sure the next n bytes can be read and then sought back over
// without a protocol seek.
[[nodiscard]] int ioctx_ensure_seekback(AVIOContext *s, int64_t n) noexcept;
// Takes *probe_buf (mem_alloc'd, probe_size bytes read from position 0) in
// all cases and nulls it; afterwards reading restarts at byte 0.
[[nodiscard]] int ioctx_rewind_with_probe_data(AVIOContext *s, uint8_t **probe_buf, int32_t probe_size) noexcept;
// size clamped to what is left before the known end of the resource.
[[nodiscard]] int32_t ioctx_limit(AVIOContext *s, int32_t size) noexcept;

// ---- Checksums ----

void ioctx_start_checksum(AVIOContext *s, IOChecksumFn fn, uint32_t value) noexcept;
uint32_t ioctx_end_checksum(AVIOContext *s) noexcept;
// CRC-32 0x04C11DB7 MSB first (MPEG, Ogg), CRC-32 0xEDB88320 reflected (zip,
// PNG), CRC-16 0xA001 reflected; registers as the utility core's CRC tables.
uint32_t ioctx_crc_04c11db7(uint32_t checksum, const uint8_t *buf, uint32_t size) noexcept;
uint32_t ioctx_crc_edb88320(uint32_t checksum, const uint8_t *buf, uint32_t size) noexcept;
uint32_t ioctx_crc_a001(uint32_t checksum, const uint8_t *buf, uint32_t size) noexcept;

// ---- Memory and counting writers ----

// A writer that collects everything in memory (seekable).
[[nodiscard]] int ioctx_open_membuf(AVIOContext **out) noexcept;
// A writer whose every write-out (at most max_packet bytes) is stored as a
// 4-byte big-endian length followed by the data; not seekable.
[[nodiscard]] int ioctx_open_packet_membuf(AVIOContext **out, int32_t max_packet) noexcept;
// The collected bytes so far (still owned by the context) and their count.
int32_t ioctx_get_membuf(AVIOContext *s, uint8_t **data) noexcept;
// Hands the data (followed by 64 zero bytes unless packetised) to *data,
// frees the context; returns the data size. Free *data with mem_free.
int32_t ioctx_close_membuf(AVIOContext **s, uint8_t **data) noexcept;
// Starts over, keeping the allocation for reuse.
void ioctx_reset_membuf(AVIOContext *s) noexcept;
void ioctx_free_membuf(AVIOContext **s) noexcept;
// A writer that only measures what is written.
[[nodiscard]] int ioctx_open_counting_buf(AVIOContext **out) noexcept;
int32_t ioctx_close_counting_buf(AVIOContext **s) noexcept;
