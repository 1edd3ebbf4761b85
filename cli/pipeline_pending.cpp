// What the run does after parsing, for as long as the input, output, filter
// and transcoding layers are not built: files are only counted, and a run
// with outputs stops with an error. The issues that bring those layers
// replace this file.
#include <cstdio>
#include <vector>

#include "cli/pipeline.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"

namespace {
int g_inputs = 0;
int g_outputs = 0;
std::vector<const ContainerFacts *> g_opened_inputs;
}  // namespace

int open_input(FileOptions *, const char *) noexcept {
  g_inputs++;
  return 0;
}

int open_output(FileOptions *, const char *) noexcept {
  g_outputs++;
  return 0;
}

int input_file_count() noexcept { return g_inputs; }
int output_file_count() noexcept { return g_outputs; }

int opened_input_count() noexcept { return static_cast<int>(g_opened_inputs.size()); }

const ContainerFacts *opened_input_facts(int file_index) noexcept {
  if (file_index < 0 || file_index >= opened_input_count()) return nullptr;
  return g_opened_inputs[static_cast<size_t>(file_index)];
}

void opened_input_register(const ContainerFacts *facts) noexcept {
  try {
    g_opened_inputs.push_back(facts);
  } catch (...) {
  }
}

void opened_inputs_clear() noexcept { g_opened_inputs.clear(); }

bool default_codec_scope(int, bool, CodecOptScope *) noexcept { return false; }

int pipeline_read_file(const char *url, char **text) noexcept {
  // Local files only, until the protocol layer reads any URL.
  *text = nullptr;
  FILE *f = std::fopen(url, "rb");
  if (!f) return AVERR_NOENT;
  size_t size = 0, capacity = 4096;
  char *buf = static_cast<char *>(mem_alloc(capacity));
  while (buf) {
    size += std::fread(buf + size, 1, capacity - 1 - size, f);
    if (size < capacity - 1) break;
    capacity *= 2;
    buf = static_cast<char *>(mem_realloc_or_free(buf, capacity, 1));
  }
  const bool failed = std::ferror(f);
  std::fclose(f);
  if (!buf) return AVERR_NOMEM;
  if (failed) {
    mem_free(buf);
    return AVERR_IO;
  }
  buf[size] = '\0';
  *text = buf;
  return 0;
}

int complex_filters_init() noexcept { return 0; }

int transcode_run() noexcept {
  log_message(nullptr, LOG_ERROR, "Transcoding is not available in this build yet.\n");
  return AVERR_NOSYS;
}
