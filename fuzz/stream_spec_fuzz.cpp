// Matches arbitrary stream specifiers against a fixed container of every
// media kind (programs, ids, metadata, dispositions), and resolves arbitrary
// -map texts against two such inputs. Input: the first byte chooses an input
// or an output container; then newline-separated texts, each used both as
// a specifier and as a -map argument.
#include <cstdint>
#include <string>
#include <vector>

#include "cli/file_options.h"
#include "cli/input_records.h"
#include "cli/mapping.h"
#include "cli/run_context.h"
#include "cli/stream_spec.h"
#include "codec/codec.h"
#include "util/dict.h"
#include "util/log.h"

namespace {

// Sizes metadata, streams and source_streams, which share one index: entry i of each describes
// stream i.
constexpr int kStreams = 5;

// One fixed container whose records point into its own arrays: programs at program1 and program2,
// streams at the dictionaries in metadata. It must stay where it was built, since a copy would
// still point into the original and would free the same dictionaries again.
struct Container {
  AVStrDict *metadata[kStreams] = {};
  StreamFacts streams[kStreams];
  // Stream indexes of the two programs. Stream 4 belongs to neither, so a program specifier also
  // meets a stream outside every program.
  int program1[2] = {0, 1};
  int program2[2] = {2, 3};
  ProgramFacts programs[2];
  SourceStream source_streams[kStreams] = {};

  Container() {
    (void)strdict_set(&metadata[0], "language", "eng", 0);
    (void)strdict_set(&metadata[0], "title", "main", 0);
    (void)strdict_set(&metadata[1], "language", "fra", 0);
    (void)strdict_set(&metadata[2], "language", "", 0);
    const AVFraction tb{1, 90000};
    // The dictionary pointers are copied here, so the strdict_set calls above have to come first;
    // before them each slot is still null.
    streams[0] = {0, STREAM_MEDIA_VIDEO, 27, 0, 1920, 1080, 0, 0, 0x100, STREAM_DISPOSITION_DEFAULT, metadata[0], tb, false};
    streams[1] = {1, STREAM_MEDIA_AUDIO, 86018, 8, 0, 0, 48000, 2, 0x101, 0, metadata[1], tb, false};
    streams[2] = {2, STREAM_MEDIA_SUBTITLE, 94213, -1, 0, 0, 0, 0, 0x102, 0, metadata[2], tb, false};
    streams[3] = {3, STREAM_MEDIA_DATA, 0, -1, 0, 0, 0, 0, 0x103, 0, nullptr, tb, true};
    streams[4] = {4, STREAM_MEDIA_VIDEO, 7, -1, 0, 0, 0, 0, 0x104, STREAM_DISPOSITION_ATTACHED_PIC, nullptr, tb, false};
    programs[0] = {1, program1, 2};
    programs[1] = {2, program2, 2};
    source_streams[3].user_discard = DISCARD_ALL;
  }
  ~Container() {
    // Taken by reference so that strdict_free gets the slot itself. Slots 3 and 4 were never
    // filled and are still null.
    for (AVStrDict *&m : metadata) strdict_free(&m);
  }
  // The result borrows streams and programs, so it is usable only while this container lives. Only
  // the output flag varies between calls.
  ContainerFacts facts(bool output) const { return {nullptr, output, streams, kStreams, programs, 2}; }
};

// Two inputs as the front end holds them, for -map.
struct Inputs {
  // files and their facts point into these containers, and list points at files, so an Inputs
  // object has to keep its address too.
  Container containers[2];
  SourceFile files[2];
  SourceFile *list[2] = {&files[0], &files[1]};

  Inputs() {
    for (int i = 0; i < 2; i++) {
      files[i].index = i;
      files[i].streams = containers[i].source_streams;
      files[i].nb_streams = kStreams;
      files[i].facts_streams = containers[i].streams;
      files[i].facts = containers[i].facts(false);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool quiet = (log_set_level(LOG_QUIET), true);
  (void)quiet;
  // Built on the first call and reused by later ones, which saves setting up the dictionaries for
  // each input.
  static Inputs inputs;
  if (size < 1) return 0;
  const bool output = data[0] & 1;
  const ContainerFacts facts = inputs.containers[0].facts(output);

  std::vector<std::string> texts;
  const std::string all(reinterpret_cast<const char *>(data + 1), size - 1);
  // Using <= keeps the empty text after a final newline: "a\n" gives "a" and "". An input of one
  // byte still gives one empty text. At most 16 texts are taken.
  for (size_t start = 0; start <= all.size() && texts.size() < 16;) {
    size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    // Going through c_str() cuts each text at an embedded NUL, so its length agrees with what the
    // C-string callees see.
    texts.push_back(all.substr(start, end - start).c_str());
    start = end + 1;
  }

  std::vector<char *> maps;
  for (std::string &t : texts) {
    for (const StreamFacts &st : inputs.containers[0].streams) (void)stream_spec_match(&facts, &st, t.c_str());
    // The pointers lead into the strings held by texts, so texts must not grow or change until the
    // -map parsing is done.
    maps.push_back(t.data());
  }

  RunContext &run = run_context();
  // map_entries_parse takes no inputs argument, so the two inputs are placed in the shared run
  // context for the call and taken out again afterwards.
  run.inputs = inputs.list;
  run.nb_inputs = 2;
  FileOptions fo{};
  fo.stream_maps = maps.data();
  fo.nb_stream_maps = static_cast<int>(maps.size());
  StreamMapEntry *entries = nullptr;
  int count = 0;
  if (map_entries_parse(&fo, &entries, &count) == 0) map_entries_free(&entries, count);
  run.inputs = nullptr;
  run.nb_inputs = 0;
  return 0;
}
