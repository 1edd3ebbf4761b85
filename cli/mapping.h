// Which input streams an output gets: automatic selection by media kind
// and the -map entries.
#pragma once

#include "codec/codec_id.h"

struct FileOptions;
struct OutputFile;

// One resolved -map entry.
struct StreamMapEntry {
  bool disabled;
  int file_index;
  int stream_index;
  char *linklabel;  // complex filtergraph output, owned; null for streams
};

// Parses the -map texts of fo into entries (mem_alloc'd array); logs and
// returns the first error (nothing is kept then).
[[nodiscard]] int map_entries_parse(FileOptions *fo, StreamMapEntry **entries, int *count) noexcept;
void map_entries_free(StreamMapEntry **entries, int count) noexcept;

// The best input stream of the kind for the output, or null (index pair in
// *file_index/*stream_index, -1 when none).
void map_select_automatic(OutputFile *of, FileOptions *fo, AVMediaKind kind, int *file_index,
                          int *stream_index) noexcept;
