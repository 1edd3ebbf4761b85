// The protocol registry: a fixed table in listing order, holding only the
// protocols this build really has, followed by any a test target adds.
#include <cstdint>
#include <cstring>

#include "format/io/protocol_registry.h"
#include "format/io/url.h"
#include "util/mem.h"
#include "util/registry.h"

// Holds the table of protocols and the lookups over it. protocol_iterate is the one way through
// the table and the optional test additions; finding by name, enumerating by direction and
// building a filtered list are loops on top of it. An iterator begins as null, and its content
// belongs to the registry.
extern const AVProtocolDef protocol_async;
extern const AVProtocolDef protocol_cache;
extern const AVProtocolDef protocol_concat;
extern const AVProtocolDef protocol_concatf;
extern const AVProtocolDef protocol_crypto;
extern const AVProtocolDef protocol_data;
extern const AVProtocolDef protocol_fd;
extern const AVProtocolDef protocol_file;
extern const AVProtocolDef protocol_md5;
extern const AVProtocolDef protocol_pipe;
extern const AVProtocolDef protocol_subfile;
extern const AVProtocolDef protocol_tee;
extern const AVProtocolDef protocol_tcp;
extern const AVProtocolDef protocol_tls;
extern const AVProtocolDef protocol_udp;
extern const AVProtocolDef protocol_udplite;
extern const AVProtocolDef protocol_unix;

namespace {

// The order is visible to users in the listing and decides which protocol matches first. The final
// null ends the walk and must stay last.
const AVProtocolDef *const kProtocols[] = {
    &protocol_async, &protocol_cache,   &protocol_concat, &protocol_concatf, &protocol_crypto, &protocol_data,
    &protocol_fd,    &protocol_file,    &protocol_md5,    &protocol_pipe,    &protocol_subfile, &protocol_tee,
    &protocol_tcp,   &protocol_tls,     &protocol_udp,    &protocol_udplite, &protocol_unix,    nullptr,
};

}  // namespace

const AVProtocolDef *protocol_iterate(void **iterator) noexcept {
  return registry_at(kProtocols, protocol_test_extras, iterator);
}

// Compares whole, case-sensitive names; a null or unknown name gives null.
const AVProtocolDef *protocol_find(const char *name) noexcept {
  if (!name) return nullptr;
  void *it = nullptr;
  while (const AVProtocolDef *p = protocol_iterate(&it))
    if (!std::strcmp(p->name, name)) return p;
  return nullptr;
}

const char *ioctx_enum_protocols(void **iterator, int output) noexcept {
  // Skips protocols that lack the callback for the requested direction, so one that can read and
  // write appears in both listings.
  while (const AVProtocolDef *p = protocol_iterate(iterator))
    if (output ? p->op_write != nullptr : p->op_read != nullptr) return p->name;
  *iterator = nullptr;
  return nullptr;
}

const AVClass *ioctx_protocol_class(const char *name) noexcept {
  // Null means either an unknown name or a protocol without private options.
  const AVProtocolDef *p = protocol_find(name);
  return p ? p->priv_class : nullptr;
}

const AVProtocolDef **urlctx_list_protocols(const char *whitelist, const char *blacklist) noexcept {
  // Counts first, then allocates one zeroed slot more than needed, so the result is
  // null-terminated however many entries the filters drop. The caller owns the array, but not the
  // definitions it points to.
  size_t count = 0;
  void *it = nullptr;
  while (protocol_iterate(&it)) count++;
  auto **list = static_cast<const AVProtocolDef **>(mem_alloc_array_zeroed(count + 1, sizeof(AVProtocolDef *)));
  if (!list) return nullptr;
  size_t n = 0;
  it = nullptr;
  while (const AVProtocolDef *p = protocol_iterate(&it)) {
    // An empty list filters nothing here, whereas an empty whitelist on a context makes
    // urlctx_connect refuse the protocol.
    if (whitelist && *whitelist && !protocol_name_in_list(p->name, whitelist)) continue;
    if (blacklist && *blacklist && protocol_name_in_list(p->name, blacklist)) continue;
    list[n++] = p;
  }
  return list;
}
