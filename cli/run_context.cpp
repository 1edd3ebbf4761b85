/*
 * Keeps the single run record in a function-local static, built on first use, with a
 * bounds-checked list of facts pointers that it does not own.
 */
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

int opened_input_count() noexcept { return static_cast<int>(run_context().opened_inputs.size()); }

const ContainerFacts *opened_input_facts(int file_index) noexcept {
  if (file_index < 0 || file_index >= opened_input_count()) return nullptr;
  return run_context().opened_inputs[static_cast<size_t>(file_index)];
}

// If the list cannot grow, the input is left out without an error, and inputs registered later get
// an index one lower.
void opened_input_register(const ContainerFacts *facts) noexcept {
  try {
    run_context().opened_inputs.push_back(facts);
  } catch (...) {
  }
}

void opened_inputs_clear() noexcept { run_context().opened_inputs.clear(); }
