// Test tool: copies any URL to any URL through the buffered byte I/O and the
// protocol layer. "-" is standard input or output.
//   urlcopy [-i key=value]... [-o key=value]... [-w whitelist] [-b blacklist] INPUT OUTPUT
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "format/io/ioctx.h"
#include "format/io/url.h"
#include "util/dict.h"
#include "util/error.h"
#include "util/log.h"

namespace {

// Returns 2 so that main can pass it straight on as its exit status; failures while opening or
// copying give 1.
int usage() {
  log_message(nullptr, LOG_ERROR,
              "usage: urlcopy [-i key=value]... [-o key=value]... [-w whitelist] [-b blacklist] INPUT OUTPUT\n");
  return 2;
}

// Cuts at the first '=': "a=b=c" gives the key a and the value "b=c", and "a=" an empty value.
// Without a '=' the result is negative, which main answers with the usage text.
int add_option(AVStrDict **dict, const char *pair) {
  const char *eq = std::strchr(pair, '=');
  if (!eq) return AVERR_INVAL;
  std::string key(pair, static_cast<size_t>(eq - pair));
  return strdict_set(dict, key.c_str(), eq + 1, 0);
}

// Makes sense only after the opening calls, which take the entries they know out of the set; what
// is left was recognised by nobody.
void report_unused(const AVStrDict *dict, const char *what) {
  for (const AVStrDictEntry *e = strdict_next(dict, nullptr); e; e = strdict_next(dict, e))
    log_message(nullptr, LOG_WARNING, "%s option '%s' was not used\n", what, e->key);
}

}  // namespace

int main(int argc, char **argv) {
  AVStrDict *in_opts = nullptr, *out_opts = nullptr;
  const char *whitelist = nullptr, *blacklist = nullptr;
  std::vector<const char *> urls;
  for (int i = 1; i < argc; i++) {
    const bool has_value = i + 1 < argc;
    if (!std::strcmp(argv[i], "-i") && has_value) {
      if (add_option(&in_opts, argv[++i]) < 0) return usage();
    } else if (!std::strcmp(argv[i], "-o") && has_value) {
      if (add_option(&out_opts, argv[++i]) < 0) return usage();
    } else if (!std::strcmp(argv[i], "-w") && has_value) {
      whitelist = argv[++i];
    } else if (!std::strcmp(argv[i], "-b") && has_value) {
      blacklist = argv[++i];
    } else {
      // Both sides get the same "pipe:" URL. Whether it means standard input or output follows
      // from the direction it is opened in.
      urls.push_back(!std::strcmp(argv[i], "-") ? "pipe:" : argv[i]);
    }
  }
  if (urls.size() != 2) return usage();

  AVIOContext *in = nullptr, *out = nullptr;
  // The input is opened first, so that a wrong input URL ends the program before the output has
  // been created or changed.
  int err = ioctx_open(&in, urls[0], IO_READ, nullptr, &in_opts, whitelist, blacklist);
  if (err < 0) {
    log_message(nullptr, LOG_ERROR, "urlcopy: %s: %s\n", urls[0], error_text_64(err).text);
    return 1;
  }
  err = ioctx_open(&out, urls[1], IO_WRITE, nullptr, &out_opts, whitelist, blacklist);
  if (err < 0) {
    log_message(nullptr, LOG_ERROR, "urlcopy: %s: %s\n", urls[1], error_text_64(err).text);
    ioctx_close(in);
    return 1;
  }
  report_unused(in_opts, "input");
  report_unused(out_opts, "output");
  strdict_free(&in_opts);
  strdict_free(&out_opts);

  // Static to keep 64 KiB off the stack.
  static uint8_t chunk[65536];
  int n;
  while ((n = ioctx_read(in, chunk, sizeof chunk)) > 0) ioctx_write(out, chunk, n);
  int status = 0;
  // A result of 0 or AVERR_EOF is the normal end of the input; other negative values are read
  // errors.
  if (n < 0 && n != AVERR_EOF) {
    log_message(nullptr, LOG_ERROR, "urlcopy: reading %s: %s\n", urls[0], error_text_64(n).text);
    status = 1;
  }
  // Output is buffered and the copy loop ignores write results, so closing is where a failed write
  // is noticed. Its result must not be dropped.
  if ((err = ioctx_close(out)) < 0) {
    log_message(nullptr, LOG_ERROR, "urlcopy: writing %s: %s\n", urls[1], error_text_64(err).text);
    status = 1;
  }
  ioctx_close(in);
  return status;
}
