/*
 * Supplies in-memory ends for AVIOContext callbacks, a scripted protocol pair, temporary
 * directories and interrupt hooks for format tests. The open functions of the sources and sinks
 * pass the object itself as the callbacks' opaque pointer, so tests set its fields, drive the
 * context and then inspect the same object. The protocol callbacks keep their state in one
 * process-wide script instead, which must be filled before opening, because opening copies
 * settings from it and rewinds its read position. Protocols reach the registry through a
 * null-terminated list that can be extended at run time.
 */
#include "io_test_kit.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstddef>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "format/io/ioctx_internal.h"
#include "format/io/protocol_registry.h"
#include "util/dict.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/option.h"

namespace iokit {

// The buffer is released through the context's own pointer, and first, because that pointer is
// gone once the context is freed.
void free_context(AVIOContext **s) {
  if (!s || !*s) return;
  mem_free((*s)->buf);
  ioctx_free(s);
}

std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> v(size);
  // The i / 251 term stops the bytes from repeating every 256: with seed 0, byte 0 is 0 but byte
  // 256 is 1792 + 1, which truncates to 1. Data shifted by 256 bytes therefore shows up in a
  // comparison.
  for (size_t i = 0; i < size; i++) v[i] = static_cast<uint8_t>(i * 7 + i / 251 + seed);
  return v;
}

static uint8_t *alloc_buffer(int32_t size) {
  // A size of zero or less still gets a one-byte allocation, while the callers pass the context
  // the size they were asked for.
  return static_cast<uint8_t *>(mem_alloc(static_cast<size_t>(size > 0 ? size : 1)));
}

// ---- ChunkedSource ----

static int32_t source_read(void *opaque, uint8_t *buf, int32_t size) {
  auto *src = static_cast<ChunkedSource *>(opaque);
  src->reads++;
  // Tested before the end of data, so a fail_at equal to the data size gives fail_error where
  // AVERR_EOF would otherwise come. A negative fail_at turns failures off.
  if (src->fail_at >= 0 && src->pos >= src->fail_at) return src->fail_error;
  const int64_t end = static_cast<int64_t>(src->data.size());
  if (src->pos >= end) return AVERR_EOF;
  int64_t n = std::min<int64_t>(size, end - src->pos);
  if (!src->chunks.empty()) {
    // With 10 bytes of data, chunks {3, 5} and requests for 8, the reads return 3, 5 and 2, then
    // AVERR_EOF. Reads that fail or hit the end do not advance the cycle.
    n = std::min<int64_t>(n, src->chunks[src->next_chunk % src->chunks.size()]);
    src->next_chunk++;
  }
  // Shortens the read to stop exactly at fail_at, so the bytes before it are delivered and the
  // next read fails. The check at the top keeps this difference above zero.
  if (src->fail_at >= 0) n = std::min<int64_t>(n, src->fail_at - src->pos);
  std::memcpy(buf, src->data.data() + src->pos, static_cast<size_t>(n));
  src->pos += n;
  return static_cast<int32_t>(n);
}

static int64_t source_seek(void *opaque, int64_t offset, int32_t whence) {
  auto *src = static_cast<ChunkedSource *>(opaque);
  const int64_t size = static_cast<int64_t>(src->data.size());
  // A size query returns before the position or the seek count is touched.
  if (whence == SEEK_SIZE_QUERY) return size;
  int64_t target = whence == SEEK_SET ? offset : whence == SEEK_CUR ? src->pos + offset : size + offset;
  if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return AVERR_INVAL;
  if (target < 0) return AVERR_INVAL;
  // Targets past the end are accepted; the next read there reports AVERR_EOF unless fail_at
  // applies first.
  src->pos = target;
  src->seeks++;
  return target;
}

AVIOContext *ChunkedSource::open_reader(int32_t buffer_size) {
  // seekable is looked at only here, so changing it after opening does not affect an existing
  // reader.
  return ioctx_alloc(alloc_buffer(buffer_size), buffer_size, 0, this, source_read, nullptr,
                     seekable ? source_seek : nullptr);
}

// ---- RecordingSink ----

static int32_t sink_store(RecordingSink *sink, const uint8_t *buf, int32_t size, DataMarkerType type, int64_t time) {
  // A write crossing fail_at is refused whole, with nothing stored or recorded. With fail_at 100
  // and pos 96, 4 bytes succeed and 5 fail.
  if (sink->fail_at >= 0 && sink->pos + size > sink->fail_at) return sink->fail_error;
  const size_t end = static_cast<size_t>(sink->pos) + static_cast<size_t>(size);
  // Only grows: rewriting earlier bytes keeps the tail, and a gap left by seeking past the end is
  // filled with zeros.
  if (sink->data.size() < end) sink->data.resize(end);
  std::memcpy(sink->data.data() + sink->pos, buf, static_cast<size_t>(size));
  sink->writes.push_back({sink->pos, std::vector<uint8_t>(buf, buf + size), type, time});
  sink->pos += size;
  return size;
}

static int32_t sink_write(void *opaque, const uint8_t *buf, int32_t size) {
  return sink_store(static_cast<RecordingSink *>(opaque), buf, size, MARK_UNKNOWN, AV_TS_UNSET);
}

static int32_t sink_write_typed(void *opaque, const uint8_t *buf, int32_t size, DataMarkerType type, int64_t time) {
  return sink_store(static_cast<RecordingSink *>(opaque), buf, size, type, time);
}

static int64_t sink_seek(void *opaque, int64_t offset, int32_t whence) {
  auto *sink = static_cast<RecordingSink *>(opaque);
  const int64_t size = static_cast<int64_t>(sink->data.size());
  if (whence == SEEK_SIZE_QUERY) return size;
  int64_t target = whence == SEEK_SET ? offset : whence == SEEK_CUR ? sink->pos + offset : size + offset;
  if (target < 0) return AVERR_INVAL;
  sink->pos = target;
  return target;
}

AVIOContext *RecordingSink::open_writer(int32_t buffer_size, bool typed) {
  AVIOContext *s = ioctx_alloc(alloc_buffer(buffer_size), buffer_size, 1, this, nullptr,
                               typed ? nullptr : sink_write, seekable ? sink_seek : nullptr);
  // The typed callback is not an argument of ioctx_alloc, so it is installed afterwards, and only
  // if the allocation succeeded.
  if (s && typed) s->on_write_typed = sink_write_typed;
  return s;
}

// Only neighbours are merged: types A, A, B, A give A, B, A.
std::vector<DataMarkerType> RecordingSink::marker_sequence() const {
  std::vector<DataMarkerType> seq;
  for (const WriteRecord &w : writes)
    if (seq.empty() || seq.back() != w.type) seq.push_back(w.type);
  return seq;
}

// ---- SparseSink ----

static int32_t sparse_write(void *opaque, const uint8_t *buf, int32_t size) {
  auto *sink = static_cast<SparseSink *>(opaque);
  const bool all_zero = std::all_of(buf, buf + size, [](uint8_t b) { return b == 0; });
  // A block with a single non-zero byte is stored whole, zeros included. An empty write counts as
  // all zero and stores nothing.
  if (!all_zero) sink->extents[sink->pos] = std::vector<uint8_t>(buf, buf + size);
  sink->pos += size;
  sink->bytes_seen += size;
  // Zero blocks extend the size too, even though they are not stored. A seek alone does not.
  sink->size = std::max(sink->size, sink->pos);
  return size;
}

static int64_t sparse_seek(void *opaque, int64_t offset, int32_t whence) {
  auto *sink = static_cast<SparseSink *>(opaque);
  if (whence == SEEK_SIZE_QUERY) return sink->size;
  int64_t target = whence == SEEK_SET ? offset : whence == SEEK_CUR ? sink->pos + offset : sink->size + offset;
  if (target < 0) return AVERR_INVAL;
  sink->pos = target;
  return target;
}

AVIOContext *SparseSink::open_writer(int32_t buffer_size) {
  return ioctx_alloc(alloc_buffer(buffer_size), buffer_size, 1, this, nullptr, sparse_write, sparse_seek);
}

std::vector<uint8_t> SparseSink::read(int64_t at, size_t n) const {
  std::vector<uint8_t> out(n, 0);
  // Later writes win: walk the extents in position order and apply each.
  for (const auto &[start, bytes] : extents) {
    const int64_t end = start + static_cast<int64_t>(bytes.size());
    // Clamps the extent to the requested window. For 4 bytes stored at 10, read(12, 5) gets lo 12
    // and hi 14 and copies the extent's last two bytes to out[0] and out[1]. Without overlap lo is
    // not below hi, so nothing is copied.
    const int64_t lo = std::max(start, at), hi = std::min(end, at + static_cast<int64_t>(n));
    for (int64_t p = lo; p < hi; p++) out[static_cast<size_t>(p - at)] = bytes[static_cast<size_t>(p - start)];
  }
  return out;
}

// ---- kitproto ----

KitProtoScript &kit_script() {
  static KitProtoScript script;
  return script;
}

// Assigns over the one static script, so references obtained from kit_script() stay valid and see
// the defaults.
void kit_reset() { kit_script() = KitProtoScript{}; }

TempDir::TempDir() {
  const char *base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/vidrax_test_XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy. If
  // it fails, dir stays empty and the destructor removes nothing.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back(0);
  if (mkdtemp(buf.data())) dir = buf.data();
}

static void remove_tree(const std::string &path) {
  if (DIR *d = opendir(path.c_str())) {
    while (struct dirent *e = readdir(d)) {
      // Following these two entries would recurse forever or climb into the parent directory.
      if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
      const std::string child = path + "/" + e->d_name;
      struct stat st;
      // lstat does not follow symbolic links, so a link to a directory is unlinked itself and its
      // target's content is left alone.
      if (!lstat(child.c_str(), &st) && S_ISDIR(st.st_mode))
        remove_tree(child);
      else
        unlink(child.c_str());
    }
    closedir(d);
  }
  // rmdir only removes an empty directory, so it has to come after the children are gone.
  rmdir(path.c_str());
}

TempDir::~TempDir() {
  if (!dir.empty()) remove_tree(dir);
}

std::string TempDir::write_file(const std::string &name, const std::vector<uint8_t> &bytes) const {
  const std::string p = path(name);
  if (FILE *f = std::fopen(p.c_str(), "wb")) {
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  return p;
}

std::string TempDir::write_file(const std::string &name, const std::string &text) const {
  return write_file(name, std::vector<uint8_t>(text.begin(), text.end()));
}

std::vector<uint8_t> TempDir::read_file(const std::string &path) {
  std::vector<uint8_t> out;
  if (FILE *f = std::fopen(path.c_str(), "rb")) {
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out.insert(out.end(), chunk, chunk + n);
    std::fclose(f);
  }
  return out;
}

static int flag_answer(void *opaque) { return static_cast<const std::atomic<int> *>(opaque)->load(); }

// The cast is needed only because the hook carries a non-const pointer; flag_answer restores the
// const and just loads. The flag must outlive every use of the hook.
IOInterruptHook flag_hook(const std::atomic<int> *flag) { return {flag_answer, const_cast<std::atomic<int> *>(flag)}; }

static int watched_answer(void *opaque) {
  WatchedHook *w = static_cast<WatchedHook *>(opaque);
  // Other threads get the same answer but are not counted, so asked reflects the owner's progress
  // alone.
  if (std::this_thread::get_id() == w->owner) {
    w->asked.fetch_add(1);
    w->asked.notify_all();
  }
  return w->stop.load();
}

IOInterruptHook WatchedHook::hook() { return {watched_answer, this}; }

void WatchedHook::wait_asked(int n) {
  // wait returns at once if asked no longer equals now, so an increment between the load and the
  // wait is not missed. The loop reloads because one wake-up may still leave the count below n.
  for (int now = asked.load(); now < n; now = asked.load()) asked.wait(now);
}

namespace {

struct KitState {
  const AVClass *cls;
  int32_t knob;
};

const AVOption kit_options[] = {
    {"knob", "a private option of the scripted protocol", static_cast<int32_t>(offsetof(KitState, knob)), OPT_INT,
     {.i64 = 7}, 0, 100, OPTF_DECODING | OPTF_ENCODING, nullptr},
    {nullptr, nullptr, 0, OPT_FLAGS, {.i64 = 0}, 0, 0, 0, nullptr},
};

const AVClass kit_class = {.name = "kitproto", .item_name_fn = default_item_name, .options = kit_options};

int kit_open(URLContext *h, const char *url, int32_t, AVStrDict **options) {
  KitProtoScript &k = kit_script();
  // Counted and recorded before the scripted result is returned, so a failing open is visible to
  // the test as well.
  k.opens++;
  k.last_url = url;
  const AVStrDictEntry *e = strdict_get(options ? *options : nullptr, "protocol_whitelist", nullptr, 0);
  k.last_whitelist = e ? e->value : "";
  h->max_packet = k.max_packet;
  h->streamed = k.streamed;
  // Every open starts again at the first byte and rearms the stalls. Contexts open at the same
  // time share this position.
  k.read_pos = 0;
  k.pending_again = k.again_before_each;
  k.pending_intr = k.intr_before_each;
  return k.open_result;
}

// Answers the scripted AVERR_INTR / AVERR_AGAIN first; true when it did.
bool kit_stall(int *ret) {
  KitProtoScript &k = kit_script();
  // Interruptions are used up first: with one pending AVERR_INTR and two pending AVERR_AGAIN,
  // calls get INTR, AGAIN, AGAIN, and the fourth proceeds.
  if (k.pending_intr > 0) {
    k.pending_intr--;
    *ret = AVERR_INTR;
    return true;
  }
  if (k.again_forever || k.pending_again > 0) {
    if (k.pending_again > 0) k.pending_again--;
    *ret = AVERR_AGAIN;
    return true;
  }
  return false;
}

int kit_read(URLContext *, uint8_t *buf, int32_t size) {
  KitProtoScript &k = kit_script();
  k.read_calls++;
  int ret;
  if (kit_stall(&ret)) return ret;
  // Rearmed before the end check, so an AVERR_EOF answer counts as a transfer and the next call
  // stalls again.
  k.pending_again = k.again_before_each;
  k.pending_intr = k.intr_before_each;
  const int64_t left = static_cast<int64_t>(k.data.size()) - k.read_pos;
  if (left <= 0) return AVERR_EOF;
  int64_t n = std::min<int64_t>(left, size);
  if (k.read_chunk) n = std::min<int64_t>(n, k.read_chunk);
  std::memcpy(buf, k.data.data() + k.read_pos, static_cast<size_t>(n));
  k.read_pos += n;
  return static_cast<int>(n);
}

int kit_write(URLContext *, const uint8_t *buf, int32_t size) {
  KitProtoScript &k = kit_script();
  k.write_calls++;
  int ret;
  if (kit_stall(&ret)) return ret;
  k.pending_again = k.again_before_each;
  k.pending_intr = k.intr_before_each;
  k.written.insert(k.written.end(), buf, buf + size);
  return size;
}

int kit_close(URLContext *) {
  kit_script().closes++;
  return 0;
}

struct NestState {
  URLContext *inner;
};

int nest_open(URLContext *h, const char *url, int32_t flags, AVStrDict **options) {
  // Skips the outer scheme and its separator: "kitnest+kitproto:x" becomes "kitproto:x". Without a
  // separator this points at the terminator, which the next line must not step past.
  const char *inner = url + std::strcspn(url, "+:");
  if (*inner) inner++;
  auto *st = static_cast<NestState *>(h->priv);
  // The inner context gets the outer one's interrupt hook and protocol lists, so the same
  // cancellation and restrictions are passed down.
  return urlctx_open(&st->inner, inner, flags, &h->interrupt, options, h->protocol_whitelist, h->protocol_blacklist,
                     h);
}

int nest_read(URLContext *h, uint8_t *buf, int32_t size) {
  return urlctx_read(static_cast<NestState *>(h->priv)->inner, buf, size);
}

int nest_close(URLContext *h) { return urlctx_closep(&static_cast<NestState *>(h->priv)->inner); }

const AVProtocolDef kit_protocol = {
    .name = "kitproto",
    .op_open_opts = kit_open,
    .op_read = kit_read,
    .op_write = kit_write,
    .op_close = kit_close,
    .priv_class = &kit_class,
    .priv_size = sizeof(KitState),
};

const AVProtocolDef nest_protocol = {
    .name = "kitnest",
    .op_open_opts = nest_open,
    .op_read = nest_read,
    .op_close = nest_close,
    .priv_size = sizeof(NestState),
    .proto_flags = PROTO_NESTED_SCHEME,
};

std::vector<const AVProtocolDef *> &test_protocols() {
  static std::vector<const AVProtocolDef *> list = {&kit_protocol, &nest_protocol, nullptr};
  return list;
}

}  // namespace

void add_protocol(const AVProtocolDef *protocol) {
  std::vector<const AVProtocolDef *> &list = test_protocols();
  // Inserts before the closing null, which has to stay last. Growing the vector may move it, so
  // add protocols before the pointer from protocol_test_extras is taken.
  list.insert(list.end() - 1, protocol);
}

}  // namespace iokit

const AVProtocolDef *const *protocol_test_extras() noexcept { return iokit::test_protocols().data(); }
