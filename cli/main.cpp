// vidrax: the command-line transcoder's entry point.
#include <cstdio>

#include "cli/banner.h"
#include "util/log.h"

int main(int, char **) {
  setvbuf(stderr, nullptr, _IONBF, 0);
  log_set_flags(LOG_FLAG_SKIP_REPEATED);
  cmd_print_banner("  ", true);
  return 0;
}
