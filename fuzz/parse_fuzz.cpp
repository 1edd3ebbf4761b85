// Feeds arbitrary text to the value parsers and the dictionary parser.
#include <cstdint>
#include <string>

#include "util/dict.h"
#include "util/log.h"
#include "util/parse.h"
#include "util/rational.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  log_set_level(LOG_QUIET);
  // The copy supplies the terminating NUL that the raw input lacks. The parsers see the text only
  // up to its first zero byte.
  const std::string text(reinterpret_cast<const char *>(data), size);
  const char *s = text.c_str();
  int w, h;
  (void)parse_image_size(s, &w, &h);
  AVFraction q;
  (void)parse_frame_rate(s, &q);
  (void)parse_ratio(s, &q, 255, 0, nullptr);
  uint8_t rgba[4];
  (void)parse_color(rgba, s, -1, nullptr);
  int64_t us;
  (void)parse_time_value(&us, s, 1);
  (void)parse_time_value(&us, s, 0);
  // Starts null and is freed whatever the parse returned, so pairs stored before an error do not
  // pile up over many runs.
  AVStrDict *dict = nullptr;
  (void)strdict_parse(&dict, s, "=", ":", 0);
  strdict_free(&dict);
  return 0;
}
