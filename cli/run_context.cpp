#include "cli/run_context.h"

RunContext &run_context() noexcept {
  static RunContext run;
  return run;
}

void run_context_clear() noexcept {
  RunContext &run = run_context();
  run.opened_inputs.clear();
  run.decoded_frames = 0;
  run.decode_errors = 0;
  run.muxer_exit_code.store(0);
  run.outputs_dumped.store(0);
  run.frames_duplicated = 0;
  run.frames_dropped = 0;
  run.dup_warn_level = 1000;
}
