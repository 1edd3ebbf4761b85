// The protocol layer: protocol descriptors, open connections (URLContext),
// URL-to-protocol selection, white and black lists, the retrying transfer
// loop, directory listing, check, delete and move, URL splitting.
#pragma once

#include <cstdint>

#include "util/class.h"

struct AVStrDict;

// Open flags.
constexpr int32_t IO_READ = 1;
constexpr int32_t IO_WRITE = 2;
constexpr int32_t IO_READ_WRITE = IO_READ | IO_WRITE;
constexpr int32_t IO_NONBLOCK = 8;
constexpr int32_t IO_DIRECT = 0x8000;

// proto_flags.
constexpr int32_t PROTO_NESTED_SCHEME = 1;  // "name+other" also selects the protocol
constexpr int32_t PROTO_NETWORK = 2;        // uses the network layer

// A non-zero answer of callback(opaque) means: abort now.
struct IOInterruptHook {
  int (*callback)(void *opaque);
  void *opaque;
};

enum IODirEntryType : int32_t {
  DIRENT_UNKNOWN = 0,
  DIRENT_BLOCK_DEVICE = 1,
  DIRENT_CHARACTER_DEVICE = 2,
  DIRENT_DIRECTORY = 3,
  DIRENT_NAMED_PIPE = 4,
  DIRENT_SYMBOLIC_LINK = 5,
  DIRENT_SOCKET = 6,
  DIRENT_FILE = 7,
};

struct IODirEntry {
  char *name;
  int32_t type;  // IODirEntryType
  int32_t utf8;
  int64_t size;
  int64_t modification_timestamp;  // microseconds since the epoch
  int64_t access_timestamp;
  int64_t status_change_timestamp;
  int64_t user_id;
  int64_t group_id;
  int64_t filemode;
};

struct URLContext;

struct IODirContext {
  URLContext *url_context;
};

// Unset operations are null (designated initializers name only the rest).
struct AVProtocolDef {
  const char *name = nullptr;
  int (*op_open)(URLContext *h, const char *url, int32_t flags) = nullptr;
  int (*op_open_opts)(URLContext *h, const char *url, int32_t flags, AVStrDict **options) = nullptr;
  int (*op_accept)(URLContext *server, URLContext **client) = nullptr;
  int (*op_handshake)(URLContext *client) = nullptr;
  int (*op_read)(URLContext *h, uint8_t *buf, int32_t size) = nullptr;
  int (*op_write)(URLContext *h, const uint8_t *buf, int32_t size) = nullptr;
  int64_t (*op_seek)(URLContext *h, int64_t pos, int32_t whence) = nullptr;
  int (*op_close)(URLContext *h) = nullptr;
  int (*op_pause)(URLContext *h, int32_t pause) = nullptr;
  int64_t (*op_time_seek)(URLContext *h, int32_t stream_index, int64_t timestamp, int32_t flags) = nullptr;
  int (*op_file_handle)(URLContext *h) = nullptr;
  int (*op_multi_file_handle)(URLContext *h, int **handles, int *count) = nullptr;
  int (*op_short_seek)(URLContext *h) = nullptr;
  int (*op_shutdown)(URLContext *h, int32_t flags) = nullptr;
  const AVClass *priv_class = nullptr;
  int32_t priv_size = 0;
  int32_t proto_flags = 0;
  int (*op_check)(URLContext *h, int32_t mask) = nullptr;
  int (*op_open_dir)(URLContext *h) = nullptr;
  int (*op_read_dir)(URLContext *h, IODirEntry **next) = nullptr;
  int (*op_close_dir)(URLContext *h) = nullptr;
  int (*op_delete)(URLContext *h) = nullptr;
  int (*op_move)(URLContext *src, URLContext *dst) = nullptr;
  const char *default_allow_list = nullptr;
};

struct URLContext {
  const AVClass *uc_class;
  const AVProtocolDef *proto;
  void *priv;  // priv_size bytes, first member the protocol's class when it has one
  char *url;   // stored right behind the record
  int32_t flags;
  int32_t max_packet;  // writes larger than this fail
  int32_t streamed;
  int32_t connected;
  IOInterruptHook interrupt;
  int64_t rw_timeout;  // microseconds, 0 = none
  char *protocol_whitelist;
  char *protocol_blacklist;
  int32_t min_packet;
};

// The class of every URLContext ("URLContext").
extern const AVClass urlctx_class;

// ---- Registry ----

// The protocols in registry order; *iterator starts as null.
[[nodiscard]] const AVProtocolDef *protocol_iterate(void **iterator) noexcept;
// The protocol of that exact name, or null.
[[nodiscard]] const AVProtocolDef *protocol_find(const char *name) noexcept;
// Next protocol name that can write (output) or read; null at the end
// (the iterator is then reset).
[[nodiscard]] const char *ioctx_enum_protocols(void **iterator, int output) noexcept;
[[nodiscard]] const AVClass *ioctx_protocol_class(const char *name) noexcept;
// Null-terminated list (mem_free it) of the protocols on whitelist and not
// on blacklist (empty or null lists do not restrict).
[[nodiscard]] const AVProtocolDef **urlctx_list_protocols(const char *whitelist, const char *blacklist) noexcept;

// ---- Connections ----

[[nodiscard]] int urlctx_alloc(URLContext **out, const char *url, int32_t flags,
                               const IOInterruptHook *interrupt) noexcept;
[[nodiscard]] int urlctx_connect(URLContext *h, AVStrDict **options) noexcept;
// alloc + options + connect. parent (may be null) passes rw_timeout and
// the lists on to nested opens. Consumed options are removed from *options.
[[nodiscard]] int urlctx_open(URLContext **out, const char *url, int32_t flags, const IOInterruptHook *interrupt,
                              AVStrDict **options = nullptr, const char *whitelist = nullptr,
                              const char *blacklist = nullptr, URLContext *parent = nullptr) noexcept;
// At least one byte, AVERR_EOF, or an error.
[[nodiscard]] int urlctx_read(URLContext *h, uint8_t *buf, int32_t size) noexcept;
// size bytes unless the end or an error comes first.
[[nodiscard]] int urlctx_read_complete(URLContext *h, uint8_t *buf, int32_t size) noexcept;
// All bytes, or an error.
[[nodiscard]] int urlctx_write(URLContext *h, const uint8_t *buf, int32_t size) noexcept;
int64_t urlctx_seek(URLContext *h, int64_t pos, int32_t whence) noexcept;
[[nodiscard]] int64_t urlctx_size(URLContext *h) noexcept;
int urlctx_close(URLContext *h) noexcept;
int urlctx_closep(URLContext **h) noexcept;
[[nodiscard]] int urlctx_accept(URLContext *server, URLContext **client) noexcept;
[[nodiscard]] int urlctx_handshake(URLContext *client) noexcept;
[[nodiscard]] int urlctx_get_file_handle(URLContext *h) noexcept;
// *handles is a mem_alloc'd array of *count descriptors.
[[nodiscard]] int urlctx_get_multi_file_handle(URLContext *h, int **handles, int *count) noexcept;
[[nodiscard]] int urlctx_get_short_seek(URLContext *h) noexcept;
[[nodiscard]] int urlctx_shutdown(URLContext *h, int32_t flags) noexcept;
// The hook's answer, 0 without a hook.
[[nodiscard]] int urlctx_check_interrupt(const IOInterruptHook *hook) noexcept;

// ---- Resource operations ----

// Which of IO_READ / IO_WRITE in flags are possible, or an error.
[[nodiscard]] int ioctx_check(const char *url, int32_t flags) noexcept;
[[nodiscard]] int urlctx_delete(const char *url) noexcept;
[[nodiscard]] int urlctx_move(const char *src, const char *dst) noexcept;
// urlctx_move that logs "failed to rename file ..." through log_ctx.
[[nodiscard]] int urlctx_rename(const char *src, const char *dst, void *log_ctx) noexcept;

[[nodiscard]] int ioctx_open_dir(IODirContext **out, const char *url, AVStrDict **options) noexcept;
// *next is null at the end of the listing.
[[nodiscard]] int ioctx_read_dir(IODirContext *dir, IODirEntry **next) noexcept;
int ioctx_close_dir(IODirContext **dir) noexcept;
// A fresh entry: type unknown, -1 in every 64-bit field; null on failure.
[[nodiscard]] IODirEntry *ioctx_alloc_dir_entry() noexcept;
void ioctx_free_dir_entry(IODirEntry **entry) noexcept;

// ---- URL text ----

// Outputs start empty and *port at -1; each is truncated to its size. Any
// output may be null with size 0.
void urlctx_split(char *scheme, int scheme_size, char *credentials, int credentials_size, char *host,
                  int host_size, int *port, char *path, int path_size, const char *url) noexcept;
// Returns the length of the (possibly truncated) result.
int urlctx_join(char *out, int size, const char *scheme, const char *credentials, const char *host, int port,
                const char *path_fmt, ...) noexcept __attribute__((format(printf, 7, 8)));

// 1 when name is one of the comma-separated entries of list (exact match).
[[nodiscard]] int protocol_name_in_list(const char *name, const char *list) noexcept;
