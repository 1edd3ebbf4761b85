// Test kit for byte I/O and containers: scripted byte sources and sinks
// behind AVIOContext callbacks, and a scripted protocol registered through
// the registry's test seam.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "format/io/ioctx.h"
#include "format/io/url.h"
#include "util/error.h"
#include "support/log_capture.h"

namespace iokit {

// Frees a context made by the kit (or by ioctx_alloc over mem_alloc'd
// memory): its buffer and the context. Nulls *s.
void free_context(AVIOContext **s);

// Deterministic test bytes: byte i of a pattern is (i * 7 + i / 251 + seed) & 0xFF.
std::vector<uint8_t> pattern(size_t size, uint8_t seed = 0);

// A byte source over memory that delivers reads in chosen chunk sizes,
// can fail at a chosen offset and can be seekable or not.
struct ChunkedSource {
  std::vector<uint8_t> data;
  std::vector<int32_t> chunks;  // successive read sizes, cycled; empty: as much as asked
  int64_t fail_at = -1;         // a read starting at this offset fails with fail_error
  int32_t fail_error = AVERR_IO;
  bool seekable = true;

  int64_t pos = 0;
  int32_t reads = 0;   // calls of the read callback
  int32_t seeks = 0;   // calls of the seek callback that moved
  size_t next_chunk = 0;

  // A reader over this source with a buffer of buffer_size bytes. The
  // source must outlive it. Free with free_context.
  AVIOContext *open_reader(int32_t buffer_size = IOCTX_DEFAULT_BUFFER_SIZE);
};

// One write-out as the resource saw it.
struct WriteRecord {
  int64_t pos;
  std::vector<uint8_t> bytes;
  DataMarkerType type;  // MARK_UNKNOWN for untyped writes
  int64_t time;
};

// A seekable (or not) in-memory resource that records every write-out and,
// for a typed writer, the marker it came with.
struct RecordingSink {
  std::vector<uint8_t> data;  // the resource's content
  std::vector<WriteRecord> writes;
  bool seekable = true;
  int64_t fail_at = -1;  // a write-out reaching past this offset fails
  int32_t fail_error = AVERR_IO;
  int64_t pos = 0;

  // typed: install on_write_typed instead of on_write.
  AVIOContext *open_writer(int32_t buffer_size = IOCTX_DEFAULT_BUFFER_SIZE, bool typed = false);
  // The markers of the write-outs in order (consecutive equal ones merged).
  std::vector<DataMarkerType> marker_sequence() const;
};

// A seekable writer target that reports any 64-bit position and size but
// stores only the non-zero blocks it is given, so that files beyond 4 GiB
// can be written (mostly by seeking) without the memory.
struct SparseSink {
  std::map<int64_t, std::vector<uint8_t>> extents;  // position -> stored bytes
  int64_t pos = 0;
  int64_t size = 0;        // furthest byte written
  int64_t bytes_seen = 0;  // all bytes written, stored or not

  AVIOContext *open_writer(int32_t buffer_size = IOCTX_DEFAULT_BUFFER_SIZE);
  // The bytes at [at, at + n), zero where nothing non-zero was stored.
  std::vector<uint8_t> read(int64_t at, size_t n) const;
};

// ---- The scripted protocol "kitproto" (and "kitnest", which has the
// nested-scheme flag) of every format test ----

struct KitProtoScript {
  int32_t open_result = 0;
  int32_t again_before_each = 0;  // AVERR_AGAIN answers before each real transfer
  bool again_forever = false;
  int32_t intr_before_each = 0;   // AVERR_INTR answers before each real transfer
  int32_t max_packet = 0;         // set on the context at open
  int32_t streamed = 0;
  std::vector<uint8_t> data;      // what reads deliver
  int32_t read_chunk = 0;         // at most this much per read (0: no limit)

  // Observed.
  int32_t opens = 0;
  int32_t closes = 0;
  int32_t read_calls = 0;
  int32_t write_calls = 0;
  std::vector<uint8_t> written;
  std::string last_url;
  std::string last_whitelist;  // "protocol_whitelist" entry of the open options
  int64_t read_pos = 0;
  int32_t pending_again = 0;
  int32_t pending_intr = 0;
};

// The registry's test seam is defined once, here: other tests of this
// folder add their own protocols with add_protocol (walked after the
// program's own and after kitproto and kitnest).
void add_protocol(const AVProtocolDef *protocol);

// The script used by kitproto; reset() restores the defaults.
KitProtoScript &kit_script();
void kit_reset();

// A fresh directory under $TMPDIR (or /tmp), removed with its content.
struct TempDir {
  std::string dir;
  TempDir();
  ~TempDir();
  std::string path(const std::string &name) const { return dir + "/" + name; }
  // Writes bytes to the named file; returns its path.
  std::string write_file(const std::string &name, const std::vector<uint8_t> &bytes) const;
  std::string write_file(const std::string &name, const std::string &text) const;
  static std::vector<uint8_t> read_file(const std::string &path);
};

// An interrupt hook that answers *flag (settable from any thread).
IOInterruptHook flag_hook(const std::atomic<int> *flag);

// An interrupt hook that answers stop and counts how often the thread that
// made it asked. Every retry of a waiting read asks first, so another thread
// can act once the read is provably waiting instead of guessing with a sleep.
struct WatchedHook {
  std::atomic<int> stop{0};
  std::atomic<int> asked{0};
  const std::thread::id owner = std::this_thread::get_id();
  IOInterruptHook hook();
  // Returns once the owner has asked at least n times in all.
  void wait_asked(int n);
};

}  // namespace iokit
