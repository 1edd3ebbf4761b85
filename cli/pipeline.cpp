// What runs after parsing: the files, the complex filtergraphs and the
// transcoding loop, plus the small services option handlers need.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/decoder.h"
#include "cli/encoder.h"
#include "cli/filter_binding.h"
#include "cli/input_file.h"
#include "cli/output_file.h"
#include "cli/mux_thread.h"
#include "cli/pipeline.h"
#include "cli/progress.h"
#include "cli/run_context.h"
#include "cli/scheduler.h"
#include "cli/signals.h"
#include "format/io/ioctx.h"
#include "format/io/url.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"

int input_file_count() noexcept { return run_context().nb_inputs; }
int output_file_count() noexcept { return run_context().nb_outputs; }

int opened_input_count() noexcept { return static_cast<int>(run_context().opened_inputs.size()); }

const ContainerFacts *opened_input_facts(int file_index) noexcept {
  if (file_index < 0 || file_index >= opened_input_count()) return nullptr;
  return run_context().opened_inputs[static_cast<size_t>(file_index)];
}

void opened_input_register(const ContainerFacts *facts) noexcept {
  try {
    run_context().opened_inputs.push_back(facts);
  } catch (...) {
  }
}

void opened_inputs_clear() noexcept { run_context().opened_inputs.clear(); }

bool default_codec_scope(int, bool, CodecOptScope *) noexcept { return false; }

int pipeline_read_file(const char *url, char **text) noexcept {
  *text = nullptr;
  AVIOContext *io = nullptr;
  int ret = ioctx_open(&io, url, IO_READ, &interrupt_hook);
  if (ret < 0) return ret;
  std::string data;
  uint8_t chunk[4096];
  for (;;) {
    const int32_t n = ioctx_read(io, chunk, sizeof chunk);
    if (n == AVERR_EOF) break;
    if (n < 0) {
      (void)ioctx_close(io);
      return n;
    }
    try {
      data.append(reinterpret_cast<const char *>(chunk), static_cast<size_t>(n));
    } catch (...) {
      (void)ioctx_close(io);
      return AVERR_NOMEM;
    }
  }
  (void)ioctx_close(io);
  char *buf = static_cast<char *>(mem_alloc(data.size() + 1));
  if (!buf) return AVERR_NOMEM;
  std::memcpy(buf, data.data(), data.size());
  buf[data.size()] = '\0';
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
  RunContext &run = run_context();
  for (int i = 0; i < run.nb_outputs; i++) free_output_file(&run.outputs[i]);
  mem_free(run.outputs);
  run.outputs = nullptr;
  run.nb_outputs = 0;
  decoders_free();
  input_files_free();
  run_context_clear();
}
