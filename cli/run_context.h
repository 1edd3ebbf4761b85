// The state of one run: the input and output files, the filter graphs and
// the counters that the report and the exit status read. There is one run
// at a time; its clean-up frees the files and graphs through their owners
// and leaves the record as new, so that a process can run again.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

struct ContainerFacts;
struct OutputFile;
struct SourceFile;
struct TranscodeGraph;

struct RunContext {
  // In command-line order; each list owns its records.
  SourceFile **inputs = nullptr;
  int nb_inputs = 0;
  OutputFile **outputs = nullptr;
  int nb_outputs = 0;
  TranscodeGraph **graphs = nullptr;  // complex graphs first, then simple ones
  int nb_graphs = 0;
  // The matcher's view of each input opened so far (option handlers read it).
  std::vector<const ContainerFacts *> opened_inputs;

  uint64_t decoded_frames = 0;
  uint64_t decode_errors = 0;
  // The status a muxer thread ended with (0, or its negative error code).
  std::atomic<int> muxer_exit_code{0};
  // Output files whose header was written and described (muxer threads).
  std::atomic<int32_t> outputs_dumped{0};
  // Frames duplicated and dropped by the frame-rate conversion.
  int64_t frames_duplicated = 0;
  int64_t frames_dropped = 0;
  uint64_t dup_warn_level = 1000;  // the next "More than N frames duplicated"
};

RunContext &run_context() noexcept;
// Back to a new run's counters; the lists must have been freed already.
void run_context_clear() noexcept;

// The streams of the opened input files, for options that look at them
// (-target's norm guess, -map_channel); in file order.
int opened_input_count() noexcept;
const ContainerFacts *opened_input_facts(int file_index) noexcept;
// The input layer registers each input as it opens it.
void opened_input_register(const ContainerFacts *facts) noexcept;
void opened_inputs_clear() noexcept;

inline std::span<SourceFile *const> run_inputs() noexcept {
  const RunContext &run = run_context();
  return {run.inputs, static_cast<size_t>(run.nb_inputs)};
}
inline std::span<OutputFile *const> run_outputs() noexcept {
  const RunContext &run = run_context();
  return {run.outputs, static_cast<size_t>(run.nb_outputs)};
}
inline std::span<TranscodeGraph *const> run_graphs() noexcept {
  const RunContext &run = run_context();
  return {run.graphs, static_cast<size_t>(run.nb_graphs)};
}
// Records a muxing failure unless an earlier one is recorded already.
inline void run_note_muxer_failure(int code) noexcept {
  int none = 0;
  run_context().muxer_exit_code.compare_exchange_strong(none, code);
}

// Index checks stay with the callers that take indexes from the user.
inline SourceFile *run_input(int index) noexcept { return run_context().inputs[index]; }
inline OutputFile *run_output(int index) noexcept { return run_context().outputs[index]; }
