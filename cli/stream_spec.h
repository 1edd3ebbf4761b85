// Stream specifiers ("v:1", "p:1:a", "m:language:eng", "#0x101", "u"...):
// which streams of a container an option applies to, and the per-stream
// option look-ups built on them.
//
// The matcher sees a container through the small read-only view below, so
// that it does not depend on the container layer's records; that layer (and
// the front end's input and output files) build the view for their streams.
#pragma once

#include <cstdint>

#include "util/rational.h"

struct AVStrDict;
struct AVStream;
struct AVClass;
struct StreamOptList;
struct StreamOptValue;

// Media types, in the order of the type letters "VADST".
enum StreamMediaType : int {
  STREAM_MEDIA_UNKNOWN = -1,
  STREAM_MEDIA_VIDEO = 0,
  STREAM_MEDIA_AUDIO = 1,
  STREAM_MEDIA_DATA = 2,
  STREAM_MEDIA_SUBTITLE = 3,
  STREAM_MEDIA_ATTACHMENT = 4,
};

// Disposition bits of a stream (the names -dispositions lists).
constexpr int32_t STREAM_DISPOSITION_DEFAULT = 1;
constexpr int32_t STREAM_DISPOSITION_ATTACHED_PIC = 1024;

// The facts about one stream that matching needs.
struct StreamFacts {
  int index;            // position in the container
  StreamMediaType media_type;
  int codec_id;         // 0: none
  int format;           // pixel or sample format, -1: none
  int width;
  int height;
  int sample_rate;
  int channels;
  int64_t id;           // container-level id
  int32_t disposition;
  const AVStrDict *metadata;  // may be null
  AVFraction time_base;
  bool discard_all;     // the user discarded every packet of it (-discard all)
};

struct ProgramFacts {
  int64_t id;
  const int *stream_indexes;
  int nb_stream_indexes;
};

struct ContainerFacts {
  void *log_ctx;        // context for the messages, may be null
  bool is_output;       // an output container (encoders) rather than an input
  const StreamFacts *streams;
  int nb_streams;
  const ProgramFacts *programs;
  int nb_programs;
};

// "u": the stream has the parameters its media type needs.
bool stream_params_usable(const StreamFacts *stream) noexcept;

// 1 (match), 0 (no match) or a negative error code; an invalid specifier
// logs "Invalid stream specifier: %s.\n".
[[nodiscard]] int stream_spec_match(const ContainerFacts *container, const StreamFacts *stream,
                                    const char *spec) noexcept;
// The same, logging the message again on error (front-end callers exit then).
[[nodiscard]] int stream_spec_check(const ContainerFacts *container, const StreamFacts *stream,
                                    const char *spec) noexcept;

// The value of a per-stream option for one stream: the LAST element of list
// whose specifier matches, or null. Warns when several match; exits with
// status 1 on an invalid specifier. option_name is the row the list belongs
// to ("c", "frames", "filter"...), which names the family and the value kind.
const StreamOptValue *per_stream_lookup(const StreamOptList *list, const char *option_name,
                                        const ContainerFacts *container, const StreamFacts *stream) noexcept;

// The part of a chosen codec that option filtering needs.
struct CodecOptScope {
  const AVClass *priv_class;  // may be null
};

// The matcher's view of one container stream.
void stream_facts_fill(StreamFacts *facts, const AVStream *st) noexcept;

// The default encoder (output) or decoder (input) of a codec id, as option
// filtering sees it; false when there is none.
bool default_codec_scope(int codec_id, bool encoder, CodecOptScope *scope) noexcept;

// The codec options of set that apply to one stream (keys with a matching
// ":spec" lose it, type-prefixed keys lose the prefix). codec null: the
// container's default encoder or decoder of codec_id. *out receives a new
// set (null when empty). Exits with status 1 on an invalid specifier.
[[nodiscard]] int codec_opts_for_stream(const AVStrDict *set, int codec_id, const ContainerFacts *container,
                                        const StreamFacts *stream, const CodecOptScope *codec,
                                        AVStrDict **out) noexcept;

// One set per stream of the container, for stream analysis; *out receives a
// mem_alloc'd array of container->nb_streams sets (null for no streams).
// Release with probe_opts_free.
[[nodiscard]] int probe_opts_for_streams(const ContainerFacts *container, const AVStrDict *codec_options,
                                         AVStrDict ***out) noexcept;
void probe_opts_free(AVStrDict ***sets, int count) noexcept;
