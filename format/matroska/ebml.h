// The table-driven EBML reader: element numbers, syntax tables that say
// where each element's value goes in a plain record, the level stack with
// unknown-length masters, known-good positions and the resynchronisation
// on level-1 ids after damage.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/buffer.h"

struct AVFormatContext;
struct AVIOContext;

enum EbmlType : uint8_t {
  EBML_SKIP = 0,  // recognised, read over
  EBML_UINT,
  EBML_SINT,
  EBML_FLOAT,
  EBML_STR,
  EBML_UTF8,
  EBML_BIN,
  EBML_MASTER,
  EBML_LEVEL1,  // a master registered in the level-1 table
  EBML_STOP,    // parsing returns EBML_STOPPED with the id pending
};

// One syntax record. A table ends with a record of id 0 whose child is the
// parent table (null at the top), so that an unknown-length master can tell
// an id of an enclosing level from an unknown element.
struct EbmlSyntax {
  uint32_t id = 0;
  EbmlType type = EBML_SKIP;
  uint8_t counted = 0;          // the target is an EbmlCounted
  uint16_t list_elem_size = 0;  // non-zero: repeats, collected in an EbmlList
  uint32_t offset = 0;          // of the target in the record
  uint64_t def_uint = 0;
  double def_float = 0;
  const char *def_str = nullptr;
  const EbmlSyntax *child = nullptr;  // masters: the child table; terminator: the parent
};

struct EbmlList {
  int32_t count;
  void *items;
};

struct EbmlBin {
  int32_t size;
  AVDataRef *buf;
  uint8_t *data;  // followed by 64 zero bytes
  int64_t pos;
};

// A value whose presence matters: count tells how often it was stored.
template <typename T>
struct EbmlCounted {
  T value;
  int32_t count;
};
constexpr uint32_t EBML_COUNT_OFFSET = 8;  // offset of count in every EbmlCounted
static_assert(offsetof(EbmlCounted<uint64_t>, count) == EBML_COUNT_OFFSET);
static_assert(offsetof(EbmlCounted<double>, count) == EBML_COUNT_OFFSET);

constexpr uint64_t EBML_UNKNOWN_LENGTH = UINT64_MAX;
constexpr int EBML_MAX_DEPTH = 16;
constexpr int EBML_MAX_LEVEL1 = 64;

// Results of ebml_parse besides errors.
constexpr int EBML_PARSED = 0;
constexpr int EBML_LEVEL_ENDED = 1;  // the element closed one or more levels
constexpr int EBML_STOPPED = 2;      // a stop element is pending

struct EbmlLevel {
  int64_t start;    // first byte after the size
  uint64_t length;  // EBML_UNKNOWN_LENGTH when not known
  int64_t id_pos;   // where the master's id starts
};

struct EbmlLevel1 {
  uint32_t id;
  int64_t pos;
  int32_t parsed;
};

struct EbmlReader {
  AVFormatContext *s;  // logging and I/O
  EbmlLevel levels[EBML_MAX_DEPTH];
  int32_t level_count;
  uint32_t pending_id;  // read but not handled yet, 0 none
  int64_t pending_pos;  // position of the pending id
  int64_t resync_pos;   // last known good position, -1 none
  int32_t unknown_count;
  EbmlLevel1 level1[EBML_MAX_LEVEL1];
  int32_t level1_count;
  int64_t segment_start;  // -1 until the Segment is entered
  EbmlLevel segment_level;
  int32_t seekable;
  int64_t file_size;  // negative when unknown
};

// Reads an EBML number of at most max_len bytes. Returns its length (and
// *value: ids keep their marker bits, sizes do not; all value bits set in
// a size give EBML_UNKNOWN_LENGTH), or an error: AVERR_EOF at the end of the
// input when eof_ok, else AVERR_IO; AVERR_INVALIDDATA for a malformed one.
[[nodiscard]] int ebml_read_num(EbmlReader *r, AVIOContext *io, int max_len, uint64_t *value, bool is_id,
                                bool eof_ok) noexcept;

// EBML numbers inside a memory block: the length read, or AVERR_INVALIDDATA.
[[nodiscard]] int ebml_parse_num(const uint8_t *p, int size, uint64_t *value) noexcept;
// A signed EBML lace delta: value - (2^(7n-1) - 1).
[[nodiscard]] int ebml_parse_signed_num(const uint8_t *p, int size, int64_t *value) noexcept;

// Resets the reader for a new input.
void ebml_reader_init(EbmlReader *r, AVFormatContext *s) noexcept;

// Parses the next element against syntax into data: EBML_PARSED,
// EBML_LEVEL_ENDED, EBML_STOPPED or an error.
[[nodiscard]] int ebml_parse(EbmlReader *r, const EbmlSyntax *syntax, void *data) noexcept;
// Parses one element at the current position as a child of a new level of
// unknown length, then restores the level stack (for elements the seek
// head points at).
[[nodiscard]] int ebml_parse_nested_at(EbmlReader *r, const EbmlSyntax *syntax, void *data) noexcept;
// Fills the table's defaults into data.
void ebml_fill_defaults(const EbmlSyntax *syntax, void *data) noexcept;
// Frees what the table's elements stored in data (strings, binaries, lists).
void ebml_free(const EbmlSyntax *syntax, void *data) noexcept;

// After a parse error: seeks after the last known good position and scans
// for a level-1 id of Matroska; 0 when one is pending, else an error.
[[nodiscard]] int ebml_resync(EbmlReader *r, int64_t last_pos) noexcept;
// Back to the segment level (for seeks).
void ebml_reset_to_segment(EbmlReader *r) noexcept;
// The level-1 entry of an id (SeekHead and Tags are matched by position too).
EbmlLevel1 *ebml_find_level1(EbmlReader *r, uint32_t id, int64_t pos) noexcept;
