/*
 * Reads a URL to its end into a growable text buffer and returns it as one string, closing the
 * input before the result is judged.
 */
#include "cli/url_text.h"

#include <cstdint>

#include "cli/signals.h"
#include "format/io/ioctx.h"
#include "format/io/url.h"
#include "util/bprint.h"
#include "util/error.h"

int cmd_read_url_text(const char *url, char **text) noexcept {
  *text = nullptr;
  AVIOContext *io = nullptr;
  int ret = ioctx_open(&io, url, IO_READ, &interrupt_hook);
  if (ret < 0) return ret;
  AVBPrint data;
  bprint_init(&data, 0, BPRINT_SIZE_UNLIMITED);
  ret = ioctx_read_to_text(io, &data, INT64_MAX);
  (void)ioctx_close(io);
  // The buffer has no size limit, so incomplete text means that an allocation failed.
  if (ret >= 0 && !bprint_is_complete(&data)) ret = AVERR_NOMEM;
  if (ret < 0) {
    (void)bprint_finalize(&data, nullptr);
    return ret;
  }
  return bprint_finalize(&data, text);
}
