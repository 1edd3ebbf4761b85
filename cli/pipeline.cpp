// What runs after parsing: the files, the complex filtergraphs (none yet)
// and the transcoding loop, plus the small services option handlers need.
#include <cstdio>
#include <vector>

#include "cli/decoder.h"
#include "cli/encoder.h"
#include "cli/filter_binding.h"
#include "cli/input_file.h"
#include "cli/output_file.h"
#include "cli/mux_thread.h"
#include "cli/pipeline.h"
#include "cli/progress.h"
#include "cli/scheduler.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"

namespace {
std::vector<const ContainerFacts *> g_opened_inputs;
}  // namespace

int input_file_count() noexcept { return nb_input_files; }
int output_file_count() noexcept { return nb_output_files; }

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

int complex_filters_init() noexcept { return complex_filters_setup(); }

int transcode_run() noexcept { return transcode_loop(); }

void pipeline_cleanup() noexcept {
  // The report must not walk files that are being freed.
  progress_set_outputs(nullptr, 0);
  progress_set_inputs(nullptr, 0);
  transcode_graphs_free();
  encoders_free();
  for (int i = 0; i < nb_output_files; i++) free_output_file(&output_files[i]);
  mem_free(output_files);
  output_files = nullptr;
  nb_output_files = 0;
  decoders_free();
  input_files_free();
}
