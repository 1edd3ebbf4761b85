// Output files and their streams: creation, stream selection, stream copy
// and encoder choice, the overwrite check, metadata and dispositions.
#pragma once

#include "cli/output_records.h"
#include "cli/stream_spec.h"

struct FileOptions;
struct GraphOutput;
struct SourceStream;

[[nodiscard]] int ofile_open(FileOptions *fo, const char *url) noexcept;
// Exits with status 1 when the file must not be written.
void ofile_assert_overwrite(const char *path) noexcept;
// Creates and registers a stream of the given kind; exits on fatal errors.
// graph_output: the complex graph output that feeds the new stream, or null.
OutputStream *ofile_add_stream(OutputFile *of, FileOptions *fo, AVMediaKind kind, SourceStream *source,
                                GraphOutput *graph_output = nullptr) noexcept;

// The "Stream mapping:" lines.
void ofile_print_stream_mapping() noexcept;
// Sets a copy stream up (parameters, time bases); 0 or an error.
[[nodiscard]] int ofile_streamcopy_init(OutputStream *ost) noexcept;

// Total output streams, for the loop.
int ofile_stream_count() noexcept;
