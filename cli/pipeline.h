// The steps of a run after parsing: opening inputs and outputs, the complex
// filtergraphs and the transcoding loop.
#pragma once

#include "cli/file_options.h"
#include "cli/stream_spec.h"

// The openers given to cmd_open_files.
[[nodiscard]] int open_input(FileOptions *fo, const char *url) noexcept;
[[nodiscard]] int open_output(FileOptions *fo, const char *url) noexcept;
int input_file_count() noexcept;
int output_file_count() noexcept;

// The streams of the opened input files, for options that look at them
// (-target's norm guess, -map_channel); in file order.
int opened_input_count() noexcept;
const ContainerFacts *opened_input_facts(int file_index) noexcept;
// The input layer registers each input as it opens it.
void opened_input_register(const ContainerFacts *facts) noexcept;
void opened_inputs_clear() noexcept;

// The default encoder (output) or decoder (input) of a codec id, as option
// filtering sees it; false when there is none.
bool default_codec_scope(int codec_id, bool encoder, CodecOptScope *scope) noexcept;

// Reads a whole file (filtergraph scripts); *text is a mem_alloc'd string.
[[nodiscard]] int pipeline_read_file(const char *url, char **text) noexcept;

[[nodiscard]] int complex_filters_init() noexcept;
// Runs the transcoding; 0 or a negative code.
[[nodiscard]] int transcode_run() noexcept;
// Frees every output file, then every input file (the clean-up routine).
void pipeline_cleanup() noexcept;
