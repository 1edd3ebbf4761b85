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
