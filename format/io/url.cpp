// URLContext: protocol selection, creation, white and black lists, the
// retrying transfer loop, and the operations every protocol shares.
#include "format/io/url.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>

#include "format/io/ioctx.h"
#include "util/dict.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/option.h"
#include "util/rational.h"

namespace {

// Turns a URL into a connected context and routes operations to its protocol's callbacks.
// urlctx_alloc picks the protocol and fills in defaults, urlctx_open adds options and the allow
// and deny lists, and urlctx_connect enforces the lists and runs the protocol's open. Reads and
// writes share one retry loop. The connected flag decides whether urlctx_close calls op_close, so
// a protocol whose open fails must clean up after itself. Check, delete, move and directory
// listing use a context that is allocated but not opened in the usual way.
constexpr const char *kSchemeChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.";

const char *urlctx_item_name(void *ctx) {
  auto *h = static_cast<URLContext *>(ctx);
  return h->proto ? h->proto->name : "NULL";
}

// A context has at most one option child, its private state, and that only if the protocol
// declares a class; a non-null prev therefore ends the walk.
void *urlctx_child_next(void *obj, void *prev) {
  auto *h = static_cast<URLContext *>(obj);
  if (!prev && h->priv && h->proto && h->proto->priv_class) return h->priv;
  return nullptr;
}

const AVClass *urlctx_child_class(void **iterator) {
  const AVProtocolDef *p;
  // Uses the registry's iterator as its own and passes over protocols without a class, so the null
  // result really means the end.
  while ((p = protocol_iterate(iterator)))
    if (p->priv_class) return p->priv_class;
  return nullptr;
}

constexpr uint32_t kDE = OPTF_DECODING | OPTF_ENCODING;

const AVOption urlctx_options[] = {
    {"protocol_whitelist", "List of protocols that are allowed to be used",
     static_cast<int32_t>(offsetof(URLContext, protocol_whitelist)), OPT_STRING, {.str = nullptr}, 0, 0, kDE, nullptr},
    {"protocol_blacklist", "List of protocols that are not allowed to be used",
     static_cast<int32_t>(offsetof(URLContext, protocol_blacklist)), OPT_STRING, {.str = nullptr}, 0, 0, kDE, nullptr},
    {"rw_timeout", "Timeout for IO operations (in microseconds)", static_cast<int32_t>(offsetof(URLContext, rw_timeout)),
     OPT_INT64, {.i64 = 0}, 0, static_cast<double>(INT64_MAX), kDE, nullptr},
    {nullptr, nullptr, 0, OPT_FLAGS, {.i64 = 0}, 0, 0, 0, nullptr},
};

bool starts_with(const char *text, const char *prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// The protocol a URL names, and whether the name came from the URL itself
// (rather than the plain-path fallback).
const AVProtocolDef *select_protocol(const char *url, bool *explicit_scheme) {
  char scheme[128];
  // Measures the leading run of scheme characters. "12:30.mp4" therefore names a scheme "12" and
  // finds no protocol, while "dir/a:b" stops at the slash and is a plain path.
  const size_t n = std::strspn(url, kSchemeChars);
  *explicit_scheme = url[n] == ':' || (starts_with(url, "subfile,") && std::strchr(url + n + 1, ':'));
  if (*explicit_scheme) {
    // A scheme too long for any protocol name is not cut down to one.
    if (n >= sizeof scheme) return nullptr;
    std::memcpy(scheme, url, n);
    scheme[n] = 0;
  } else {
    // A plain path is handled by "file", with explicit_scheme left false so that its text is not
    // parsed for options.
    std::strcpy(scheme, "file");
  }
  // "crypto+file" is compared both whole and as "crypto"; the shortened form counts only for
  // protocols that declare nested schemes.
  char nested[128];
  std::strcpy(nested, scheme);
  if (char *plus = std::strchr(nested, '+')) *plus = 0;

  void *it = nullptr;
  while (const AVProtocolDef *p = protocol_iterate(&it)) {
    if (!std::strcmp(scheme, p->name)) return p;
    if ((p->proto_flags & PROTO_NESTED_SCHEME) && !std::strcmp(nested, p->name)) return p;
  }
  return nullptr;
}

// "name,S key S value S ... S S:inner" options of subfile, cut out of the URL.
int parse_url_options(URLContext *uc) {
  // The character after "name," is the separator. In "subfile,,start,100,end,200,,:in" it is a
  // comma: the loop sets start to 100 and end to 200, then finds a separator right at p, which
  // ends the list. Cutting from the first comma through that separator leaves "subfile:in".
  const char *name = uc->proto->name;
  const size_t name_len = std::strlen(name);
  if (std::strncmp(uc->url, name, name_len) || uc->url[name_len] != ',') return 0;
  char *start = uc->url + name_len;
  int ret = 0;
  char *p = start + 1;
  const char sep = *p;
  char *key = nullptr;
  if (sep) p++;
  if (std::strcmp(name, "subfile")) ret = AVERR_INVAL;
  char *val = nullptr;
  while (ret >= 0 && sep && (key = std::strchr(p, sep)) && p < key && (val = std::strchr(key + 1, sep))) {
    *val = *key = 0;
    // Key and value are terminated in place for this call, and the separators are put back
    // afterwards so that the error message can show the full text.
    ret = option_set(uc->priv, p, key + 1, 0);
    if (ret == AVERR_OPTION_NOT_FOUND) log_message(uc, LOG_ERROR, "Key '%s' not found.\n", p);
    *val = *key = sep;
    p = val + 1;
  }
  // p equals key only if the loop stopped at an empty key, the proper end of the list; a key
  // without a value or an absent separator lands here.
  if (ret < 0 || !sep || p != key) {
    log_message(uc, LOG_ERROR, "Error parsing options string %s\n", start);
    return AVERR_INVAL;
  }
  // key still points at the closing separator, so its length equals the remaining text plus the
  // terminator. The regions overlap, hence memmove.
  std::memmove(start, key + 1, std::strlen(key));
  return 0;
}

int replace_string(char **field, const char *value) {
  // Copies before freeing: on failure the old value survives, and value may even be the field's
  // own string. A null value clears the field.
  char *copy = nullptr;
  if (value && !(copy = mem_strdup(value))) return AVERR_NOMEM;
  mem_free(*field);
  *field = copy;
  return 0;
}

// Shared by reads and writes: interrupt polling, retries when the protocol
// would block, and the read/write time-out.
template <typename Buf, typename Op>
int transfer(URLContext *h, Buf buf, int32_t size, int32_t size_min, Op op) {
  // Repeats op until size_min bytes are done. Plain reads pass 1 and return what the first
  // successful call gave; complete reads and writes pass the full size. If 10 bytes are wanted and
  // 4 arrive, the next call gets buf + 4 and 6.
  int32_t done = 0;
  int fast = 5;
  int64_t since = 0;
  while (done < size_min) {
    if (urlctx_check_interrupt(&h->interrupt)) return AVERR_EXIT;
    int ret = op(h, buf + done, size - done);
    // An interrupted call is repeated even in non-blocking mode, after the hook has been polled
    // again.
    if (ret == AVERR_INTR) continue;
    // Non-blocking callers get the result of one attempt as it is, including AVERR_AGAIN.
    if (h->flags & IO_NONBLOCK) return ret;
    if (ret == AVERR_AGAIN) {
      ret = 0;
      // The first five empty attempts are retried at once; after that each one costs a sleep of a
      // millisecond, so a stalled source does not spin.
      if (fast) {
        fast--;
      } else {
        // The clock starts at the first slow retry, not at the call. With rw_timeout 1000000, the
        // transfer fails once more than a second has passed since then without progress; 0 waits
        // without limit.
        if (h->rw_timeout) {
          if (!since)
            since = monotonic_us();
          else if (monotonic_us() > since + h->rw_timeout)
            return AVERR_IO;
        }
        sleep_us(1000);
      }
    } else if (ret == AVERR_EOF) {
      // Data already received is delivered first; the next call meets the end again and reports
      // it.
      return done > 0 ? done : AVERR_EOF;
    } else if (ret < 0) {
      return ret;
    }
    if (ret) {
      // Progress restores at least two quick retries and restarts the time-out, which thus
      // measures silence and not total duration.
      fast = std::max(fast, 2);
      since = 0;
    }
    done += ret;
  }
  return done;
}

}  // namespace

const AVClass urlctx_class = {
    .name = "URLContext",
    .item_name_fn = urlctx_item_name,
    .options = urlctx_options,
    .child_next_fn = urlctx_child_next,
    .child_class_fn = urlctx_child_class,
};

int protocol_name_in_list(const char *name, const char *list) noexcept {
  if (!name || !list) return 0;
  const size_t len = std::strlen(name);
  for (const char *p = list; *p;) {
    const char *end = std::strchr(p, ',');
    const size_t entry = end ? static_cast<size_t>(end - p) : std::strlen(p);
    // The lengths must agree, so "http" does not match the entry "https". Entries are compared
    // exactly, with no trimming of spaces, and an empty name matches nothing.
    if (entry == len && len && !std::strncmp(p, name, len)) return 1;
    if (!end) break;
    p = end + 1;
  }
  return 0;
}

int urlctx_check_interrupt(const IOInterruptHook *hook) noexcept {
  if (hook && hook->callback) return hook->callback(hook->opaque);
  return 0;
}

// ---- Creation and connection ----

int urlctx_alloc(URLContext **out, const char *url, int32_t flags, const IOInterruptHook *interrupt) noexcept {
  *out = nullptr;
  if (!url) return AVERR_INVAL;
  bool explicit_scheme = false;
  const AVProtocolDef *p = select_protocol(url, &explicit_scheme);
  if (!p) {
    if (starts_with(url, "https:") || starts_with(url, "tls:"))
      log_message(nullptr, LOG_WARNING,
                  "https protocol not found, recompile Vidrax with openssl, gnutls or securetransport enabled.\n");
    return AVERR_PROTOCOL_NOT_FOUND;
  }
  // The network layer needs no set-up on Linux.
  if ((flags & IO_READ) && !p->op_read) {
    log_message(nullptr, LOG_ERROR, "Impossible to open the '%s' protocol for reading\n", p->name);
    return AVERR_IO;
  }
  if ((flags & IO_WRITE) && !p->op_write) {
    log_message(nullptr, LOG_ERROR, "Impossible to open the '%s' protocol for writing\n", p->name);
    return AVERR_IO;
  }
  const size_t url_len = std::strlen(url);
  // Context and URL text share one block: the string begins right behind the struct and is
  // released with it. parse_url_options may edit it in place because it only ever makes it
  // shorter.
  auto *uc = static_cast<URLContext *>(mem_alloc_zeroed(sizeof(URLContext) + url_len + 1));
  if (!uc) return AVERR_NOMEM;
  uc->uc_class = &urlctx_class;
  uc->url = reinterpret_cast<char *>(uc + 1);
  std::memcpy(uc->url, url, url_len + 1);
  uc->proto = p;
  uc->flags = flags;
  uc->streamed = 0;
  uc->max_packet = 0;
  if (p->priv_size > 0) {
    // Zeroed, so fields without an option begin at 0 or null.
    uc->priv = mem_alloc_zeroed(static_cast<size_t>(p->priv_size));
    if (!uc->priv) {
      mem_free(uc);
      return AVERR_NOMEM;
    }
    if (p->priv_class) {
      *static_cast<const AVClass **>(uc->priv) = p->priv_class;
      // Needs the class pointer stored just above. Defaults go in before the options from the URL,
      // which would otherwise be overwritten.
      option_set_defaults(uc->priv);
      // A plain path that merely starts with "file," is a file name.
      if (explicit_scheme && parse_url_options(uc) < 0) {
        urlctx_close(uc);
        return AVERR_INVAL;
      }
    }
  }
  // The hook is copied by value, but its opaque pointer must stay valid for as long as the context
  // is used.
  if (interrupt) uc->interrupt = *interrupt;
  *out = uc;
  return 0;
}

int urlctx_connect(URLContext *h, AVStrDict **options) noexcept {
  // Stands in for a set the caller did not pass, so that the lists have somewhere to travel; it is
  // freed again before returning.
  AVStrDict *scratch = nullptr;
  if (!options) options = &scratch;
  const char *name = h->proto->name;
  // A non-null but empty whitelist allows nothing, since no name matches it.
  if (h->protocol_whitelist && !protocol_name_in_list(name, h->protocol_whitelist)) {
    log_message(h, LOG_ERROR, "Protocol '%s' not on whitelist '%s'!\n", name, h->protocol_whitelist);
    return AVERR_INVAL;
  }
  if (h->protocol_blacklist && protocol_name_in_list(name, h->protocol_blacklist)) {
    log_message(h, LOG_ERROR, "Protocol '%s' on blacklist '%s'!\n", name, h->protocol_blacklist);
    return AVERR_INVAL;
  }
  // Installed only after the check above, because a default governs what the protocol may open in
  // turn and need not name the protocol itself: "pipe" has "crypto,data".
  if (!h->protocol_whitelist && h->proto->default_allow_list) {
    log_message(h, LOG_DEBUG, "Setting default whitelist '%s'\n", h->proto->default_allow_list);
    if (replace_string(&h->protocol_whitelist, h->proto->default_allow_list) < 0) return AVERR_NOMEM;
  } else if (!h->protocol_whitelist) {
    log_message(h, LOG_DEBUG, "No default whitelist set\n");
  }

  // Nested opens made by the protocol inherit both lists through the set.
  int err = strdict_set(options, "protocol_whitelist", h->protocol_whitelist, 0);
  if (err >= 0) err = strdict_set(options, "protocol_blacklist", h->protocol_blacklist, 0);
  if (err < 0) {
    strdict_free(&scratch);
    return err;
  }
  // Protocols that open others can take the option set through op_open_opts; the rest get the
  // plain call.
  if (h->proto->op_open_opts)
    err = h->proto->op_open_opts(h, h->url, h->flags, options);
  else
    err = h->proto->op_open(h, h->url, h->flags);
  (void)strdict_set(options, "protocol_whitelist", nullptr, 0);
  (void)strdict_set(options, "protocol_blacklist", nullptr, 0);
  strdict_free(&scratch);
  if (err) return err;

  // From here on urlctx_close will call op_close; on the error returns above it will not.
  h->connected = 1;
  // Tries out seeking to 0 for outputs and for "file"; any result but 0 marks the context as a
  // stream. Other inputs keep what their open function decided.
  if ((h->flags & IO_WRITE) || !std::strcmp(name, "file"))
    if (!h->streamed && urlctx_seek(h, 0, SEEK_SET)) h->streamed = 1;
  return 0;
}

int urlctx_open(URLContext **out, const char *url, int32_t flags, const IOInterruptHook *interrupt,
                AVStrDict **options, const char *whitelist, const char *blacklist, URLContext *parent) noexcept {
  AVStrDict *scratch = nullptr;
  URLContext *h = nullptr;
  // *out is untouched if this fails; after it, the cleanup below resets *out to null.
  int ret = urlctx_alloc(&h, url, flags, interrupt);
  if (ret < 0) return ret;
  *out = h;

  // Options and protocol lists, then the connection; a failure anywhere
  // closes the context.
  ret = [&]() -> int {
    int err;
    if (parent) {
      // The parent's values go in first as a base, so options and explicit arguments can replace
      // them.
      h->rw_timeout = parent->rw_timeout;
      if ((err = replace_string(&h->protocol_whitelist, parent->protocol_whitelist)) < 0 ||
          (err = replace_string(&h->protocol_blacklist, parent->protocol_blacklist)) < 0)
        return err;
    }
    // Applies the options to the shared context first, then to the protocol's private state. Both
    // come after urlctx_alloc, so they override values given inside the URL.
    if (options && (err = option_apply_dict(h, options, 0)) < 0) return err;
    if (options && h->proto->priv_class && (err = option_apply_dict(h->priv, options, 0)) < 0) return err;
    if (!options) options = &scratch;

    if (whitelist) {
      // An explicit list and one in the option set must be equal; a caller that passes both has to
      // keep them in step.
      const AVStrDictEntry *e = strdict_get(*options, "protocol_whitelist", nullptr, 0);
      FATAL_ASSERT(!e || !std::strcmp(whitelist, e->value));
    }
    if (blacklist) {
      const AVStrDictEntry *e = strdict_get(*options, "protocol_blacklist", nullptr, 0);
      FATAL_ASSERT(!e || !std::strcmp(blacklist, e->value));
    }
    if (whitelist && (err = replace_string(&h->protocol_whitelist, whitelist)) < 0) return err;
    if (blacklist && (err = replace_string(&h->protocol_blacklist, blacklist)) < 0) return err;
    // A nested open is never less restricted than its parent.
    if (parent && parent->protocol_whitelist && (!h->protocol_whitelist || !*h->protocol_whitelist) &&
        (err = replace_string(&h->protocol_whitelist, parent->protocol_whitelist)) < 0)
      return err;
    if (parent && parent->protocol_blacklist && (!h->protocol_blacklist || !*h->protocol_blacklist) &&
        (err = replace_string(&h->protocol_blacklist, parent->protocol_blacklist)) < 0)
      return err;
    return urlctx_connect(h, options);
  }();
  strdict_free(&scratch);
  if (ret < 0) {
    urlctx_closep(out);
    return ret;
  }
  return 0;
}

// ---- Transfers ----

int urlctx_read(URLContext *h, uint8_t *buf, int32_t size) noexcept {
  if (!(h->flags & IO_READ)) return AVERR_IO;
  // A minimum of 1 allows short reads, so callers must check the returned count.
  return transfer(h, buf, size, 1, h->proto->op_read);
}

int urlctx_read_complete(URLContext *h, uint8_t *buf, int32_t size) noexcept {
  if (!(h->flags & IO_READ)) return AVERR_IO;
  // Waits for the full size; a smaller count means that the resource ended.
  return transfer(h, buf, size, size, h->proto->op_read);
}

int urlctx_write(URLContext *h, const uint8_t *buf, int32_t size) noexcept {
  if (!(h->flags & IO_WRITE)) return AVERR_IO;
  // A packetised protocol cannot split a write.
  if (h->max_packet && size > h->max_packet) return AVERR_IO;
  // Writes ask for the full size, so a protocol that accepts part of the buffer is called again
  // for the remainder.
  return transfer(h, buf, size, size, h->proto->op_write);
}

int64_t urlctx_seek(URLContext *h, int64_t pos, int32_t whence) noexcept {
  if (!h->proto->op_seek) return AVERR_NOSYS;
  // SEEK_FORCE is removed here, so protocols can compare whence with the plain modes.
  return h->proto->op_seek(h, pos, whence & ~SEEK_FORCE);
}

int64_t urlctx_size(URLContext *h) noexcept {
  int64_t size = urlctx_seek(h, 0, SEEK_SIZE_QUERY);
  // Without a size query, the size is found by seeking to the last byte: for 100 bytes that is
  // offset 99, plus one. The former position is looked up first and restored afterwards.
  if (size < 0) {
    const int64_t pos = urlctx_seek(h, 0, SEEK_CUR);
    if ((size = urlctx_seek(h, -1, SEEK_END)) < 0) return size;
    size++;
    (void)urlctx_seek(h, pos, SEEK_SET);
  }
  return size;
}

int urlctx_close(URLContext *h) noexcept {
  if (!h) return 0;
  int ret = 0;
  // Runs first, while URL, lists and private state still exist: md5_close, for example, opens its
  // target from them to write the digest.
  if (h->connected && h->proto && h->proto->op_close) ret = h->proto->op_close(h);
  if (h->priv) {
    // Option strings inside the private block have to be freed before the block that holds their
    // pointers.
    if (h->proto && h->proto->priv_class) option_free_all(h->priv);
    mem_free(h->priv);
  }
  option_free_all(h);
  mem_free(h);
  return ret;
}

int urlctx_closep(URLContext **h) noexcept {
  if (!h) return 0;
  // A null context is accepted and gives 0, so cleanup code can call this whether or not an open
  // got anywhere.
  int ret = urlctx_close(*h);
  *h = nullptr;
  return ret;
}

int urlctx_accept(URLContext *server, URLContext **client) noexcept {
  // The caller must pass a pointer that is already null, so an existing client is not overwritten
  // and lost.
  FATAL_ASSERT(!*client);
  if (server->proto->op_accept) return server->proto->op_accept(server, client);
  return -EBADF;
}

int urlctx_handshake(URLContext *client) noexcept {
  if (client->proto->op_handshake) {
    int ret = client->proto->op_handshake(client);
    // Any non-zero result is passed on and leaves connected as it was; the context counts as
    // connected once the callback returns 0, or at once without a callback.
    if (ret) return ret;
  }
  client->connected = 1;
  return 0;
}

int urlctx_get_file_handle(URLContext *h) noexcept {
  if (!h || !h->proto || !h->proto->op_file_handle) return -1;
  return h->proto->op_file_handle(h);
}

int urlctx_get_multi_file_handle(URLContext *h, int **handles, int *count) noexcept {
  if (!h || !h->proto) return AVERR_NOSYS;
  if (h->proto->op_multi_file_handle) return h->proto->op_multi_file_handle(h, handles, count);
  // Falls back to the single handle, wrapped in an array of one that the caller has to free.
  if (!h->proto->op_file_handle) return AVERR_NOSYS;
  *handles = static_cast<int *>(mem_alloc(sizeof(int)));
  if (!*handles) return AVERR_NOMEM;
  *count = 1;
  (*handles)[0] = h->proto->op_file_handle(h);
  return 0;
}

int urlctx_get_short_seek(URLContext *h) noexcept {
  if (!h || !h->proto || !h->proto->op_short_seek) return AVERR_NOSYS;
  return h->proto->op_short_seek(h);
}

int urlctx_shutdown(URLContext *h, int32_t flags) noexcept {
  if (!h || !h->proto || !h->proto->op_shutdown) return AVERR_NOSYS;
  return h->proto->op_shutdown(h, flags);
}

// ---- Resource operations ----

int ioctx_check(const char *url, int32_t flags) noexcept {
  URLContext *h = nullptr;
  int ret = urlctx_alloc(&h, url, flags, nullptr);
  if (ret < 0) return ret;
  // A protocol with op_check answers without opening and may return part of flags. Otherwise a
  // successful connection stands as proof for all the requested flags.
  if (h->proto->op_check) {
    ret = h->proto->op_check(h, flags);
  } else {
    ret = urlctx_connect(h, nullptr);
    if (ret >= 0) ret = flags;
  }
  urlctx_close(h);
  return ret;
}

int urlctx_delete(const char *url) noexcept {
  URLContext *h = nullptr;
  // Allocated for writing but not connected: op_delete works from the URL, and urlctx_close then
  // skips op_close.
  int ret = urlctx_alloc(&h, url, IO_WRITE, nullptr);
  if (ret < 0) return ret;
  ret = h->proto->op_delete ? h->proto->op_delete(h) : AVERR_NOSYS;
  urlctx_close(h);
  return ret;
}

int urlctx_move(const char *src, const char *dst) noexcept {
  URLContext *hs = nullptr, *hd = nullptr;
  int ret = urlctx_alloc(&hs, src, IO_READ_WRITE, nullptr);
  if (ret < 0) return ret;
  ret = urlctx_alloc(&hd, dst, IO_WRITE, nullptr);
  if (ret < 0) {
    urlctx_close(hs);
    return ret;
  }
  // Both sides must use the same protocol, since op_move reads the URL of each context in its own
  // terms.
  if (hs->proto == hd->proto && hs->proto->op_move)
    ret = hs->proto->op_move(hs, hd);
  else
    ret = AVERR_NOSYS;
  urlctx_close(hs);
  urlctx_close(hd);
  return ret;
}

int urlctx_rename(const char *src, const char *dst, void *log_ctx) noexcept {
  int ret = urlctx_move(src, dst);
  if (ret < 0) log_message(log_ctx, LOG_ERROR, "failed to rename file %s to %s: %s\n", src, dst, error_text_64(ret).text);
  return ret;
}

// ---- Directory listing ----

IODirEntry *ioctx_alloc_dir_entry() noexcept {
  auto *e = static_cast<IODirEntry *>(mem_alloc_zeroed(sizeof(IODirEntry)));
  if (!e) return nullptr;
  // -1 and DIRENT_UNKNOWN mean "not known", so a protocol fills in just what it can find out; a
  // plain 0 would look like a real size or user id.
  e->type = DIRENT_UNKNOWN;
  e->size = e->modification_timestamp = e->access_timestamp = e->status_change_timestamp = -1;
  e->user_id = e->group_id = e->filemode = -1;
  return e;
}

void ioctx_free_dir_entry(IODirEntry **entry) noexcept {
  if (!entry || !*entry) return;
  mem_free((*entry)->name);
  mem_free(*entry);
  *entry = nullptr;
}

int ioctx_open_dir(IODirContext **out, const char *url, AVStrDict **options) noexcept {
  *out = nullptr;
  auto *dir = static_cast<IODirContext *>(mem_alloc_zeroed(sizeof(IODirContext)));
  if (!dir) return AVERR_NOMEM;
  URLContext *h = nullptr;
  // The lambda gathers the failures in one result. Wherever it stops, h is either null or not
  // connected, and the cleanup below handles both.
  const int ret = [&]() -> int {
    int err = urlctx_alloc(&h, url, IO_READ, nullptr);
    if (err < 0) return err;
    // All three callbacks are required up front, so reading and closing can call them without
    // testing.
    if (!h->proto->op_open_dir || !h->proto->op_read_dir || !h->proto->op_close_dir) return AVERR_NOSYS;
    if (options && h->proto->priv_class && (err = option_apply_dict(h->priv, options, 0)) < 0) return err;
    return h->proto->op_open_dir(h);
  }();
  if (ret < 0) {
    mem_free(dir);
    urlctx_close(h);
    return ret;
  }
  h->connected = 1;
  dir->url_context = h;
  *out = dir;
  return 0;
}

int ioctx_read_dir(IODirContext *dir, IODirEntry **next) noexcept {
  if (!dir || !dir->url_context) return AVERR_INVAL;
  URLContext *h = dir->url_context;
  // The end of the listing is a result of 0 with *next null, so callers must test the entry as
  // well as the return value.
  int ret = h->proto->op_read_dir(h, next);
  if (ret < 0) ioctx_free_dir_entry(next);
  return ret;
}

int ioctx_close_dir(IODirContext **dir) noexcept {
  if (!dir || !*dir || !(*dir)->url_context) return AVERR_INVAL;
  URLContext *h = (*dir)->url_context;
  h->proto->op_close_dir(h);
  // A listing never ran op_open, so op_close has nothing to release.
  h->connected = 0;
  // Were connected still 1, file_close would run here and close descriptor 0, the value left by
  // the zeroed state.
  urlctx_close(h);
  mem_free(*dir);
  *dir = nullptr;
  return 0;
}
