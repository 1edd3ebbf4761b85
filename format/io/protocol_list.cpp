// The -protocols listing and the protocol help topic.
#include "format/io/protocol_list.h"

#include <cstdio>

#include "format/io/url.h"
#include "util/class.h"
#include "util/log.h"
#include "util/option.h"

// Prints the registry's protocol names and one protocol's option help. The listing makes two
// passes with the same iterator, which works because ioctx_enum_protocols sets it back to null at
// the end of a pass.
int list_protocols() noexcept {
  std::printf("Supported file protocols:\nInput:\n");
  void *it = nullptr;
  while (const char *name = ioctx_enum_protocols(&it, 0)) std::printf("  %s\n", name);
  std::printf("Output:\n");
  while (const char *name = ioctx_enum_protocols(&it, 1)) std::printf("  %s\n", name);
  return 0;
}

int show_protocol_help(const char *name) noexcept {
  if (!name) {
    log_message(nullptr, LOG_ERROR, "No protocol name specified.\n");
    return 0;
  }
  const AVClass *cls = ioctx_protocol_class(name);
  if (!cls) {
    log_message(nullptr, LOG_ERROR, "Unknown protocol '%s'.\n", name);
    return 0;
  }
  // The option printer takes an object that begins with its class pointer; the address of this
  // local serves as one, so no context has to be created.
  const AVClass *fake = cls;
  option_print_help(&fake, nullptr, OPTF_DECODING | OPTF_ENCODING, 0);
  log_message(nullptr, LOG_INFO, "\n");
  return 0;
}
