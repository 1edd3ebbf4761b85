// The steps of a run after parsing: opening inputs and outputs, the complex
// filtergraphs and the transcoding loop.
#pragma once

#include "cli/file_options.h"
#include "cli/run_context.h"
#include "cli/stream_spec.h"

// The openers given to cmd_open_files.
[[nodiscard]] int open_input(FileOptions *fo, const char *url) noexcept;
[[nodiscard]] int open_output(FileOptions *fo, const char *url) noexcept;
int input_file_count() noexcept;
int output_file_count() noexcept;


[[nodiscard]] int complex_filters_init() noexcept;
// Runs the transcoding; 0 or a negative code.
[[nodiscard]] int transcode_run() noexcept;
// Frees every output file, then every input file (the clean-up routine).
void pipeline_cleanup() noexcept;
