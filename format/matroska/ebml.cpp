/*
 * Parses EBML elements into plain structs, driven by EbmlSyntax tables that map an id to a type
 * and an offset. ebml_parse reads an id, or takes the pending one, looks it up and lets
 * parse_element read the length, check it and store the value; masters recurse through
 * parse_master. The stack of open levels in EbmlReader decides where masters end, and pending_id
 * carries an id that was read but belongs to another level or table. ebml_reader_init must run
 * first. After damage ebml_resync finds the next top-level element, and ebml_free releases what
 * parsing allocated.
 */
#include "format/matroska/ebml.h"

#include <cinttypes>
#include <cstring>

#include "format/format.h"
#include "format/io/ioctx.h"
#include "format/io/url.h"
#include "format/matroska/mkv_ids.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/packet.h"

namespace {

// The string and binary limits, 16 MiB and 256 MiB, also keep these lengths within the int32_t
// that ioctx_read takes.
constexpr uint64_t kMaxStringLength = 0x1000000;
constexpr uint64_t kMaxBinaryLength = 0x10000000;
constexpr uint64_t kMaxSkipLength = UINT64_MAX - 1;
// Non-seekable input: unknown elements may not swallow more than this.
constexpr uint64_t kUnknownElementBudget = 0x100000;
// Charged for each earlier unknown element in the run, so even empty ones use up the budget: the
// 22nd in a row is charged 21 * 51200 = 1075200, above 1048576.
constexpr uint64_t kUnknownElementPenalty = 51200;

// The ids ebml_resync scans for. Each is four bytes long, which is what allows the comparison with
// a 32-bit window.
const uint32_t kLevel1Ids[] = {MKV_ID_TRACKS, MKV_ID_INFO,     MKV_ID_TAGS,     MKV_ID_CUES,
                               MKV_ID_ATTACHMENTS, MKV_ID_SEEKHEAD, MKV_ID_CHAPTERS, MKV_ID_CLUSTER};

// Nothing checks the type: the offset must be that of a member that really is a T.
template <typename T>
T *field(void *data, uint32_t offset) {
  return reinterpret_cast<T *>(static_cast<uint8_t *>(data) + offset);
}

// One byte, or AVERR_EOF / the latched I/O error.
int read_byte(AVIOContext *io) {
  uint8_t b;
  const int32_t n = ioctx_read(io, &b, 1);
  if (n == 1) return b;
  if (io->io_error) return io->io_error;
  return AVERR_EOF;
}

// End of input passes through silently only where the caller allows it, as ebml_parse does before
// an id. Elsewhere it becomes AVERR_IO, so a cut file is not taken for a normal end. pos is where
// the number began, not where reading failed.
int read_error(EbmlReader *r, int err, int64_t pos, bool eof_ok) {
  if (err == AVERR_EOF) {
    if (eof_ok) return AVERR_EOF;
    log_message(r->s, LOG_ERROR, "File ended prematurely at pos. %" PRIu64 " (0x%" PRIx64 ")\n",
                static_cast<uint64_t>(pos), static_cast<uint64_t>(pos));
    return AVERR_IO;
  }
  log_message(r->s, LOG_ERROR, "Read error at pos. %" PRIu64 " (0x%" PRIx64 ")\n", static_cast<uint64_t>(pos),
              static_cast<uint64_t>(pos));
  return err;
}

// An unknown length yields INT64_MAX, an end that no position reaches.
int64_t level_end(const EbmlLevel &l) {
  return l.length == EBML_UNKNOWN_LENGTH ? INT64_MAX : l.start + static_cast<int64_t>(l.length);
}

// Tables end with a record whose id is 0. Returns null for an id the table lacks.
const EbmlSyntax *find_entry(const EbmlSyntax *syntax, uint32_t id) {
  for (; syntax->id; syntax++)
    if (syntax->id == id) return syntax;
  return nullptr;
}

// The terminating record's child points to the enclosing table, or is null at the top. New tables
// must set this link, or ancestor_knows cannot see beyond them.
const EbmlSyntax *parent_table(const EbmlSyntax *syntax) {
  while (syntax->id) syntax++;
  return syntax->child;
}

// Whether a table enclosing this one knows the id: then it ends the
// current unknown-length level instead of being an unknown child.
bool ancestor_knows(const EbmlSyntax *syntax, uint32_t id) {
  for (const EbmlSyntax *t = parent_table(syntax); t; t = parent_table(t))
    if (find_entry(t, id)) return true;
  return false;
}

// Closes every level that ends at the current position.
int close_finished_levels(EbmlReader *r, AVIOContext *io) {
  const int64_t pos = ioctx_tell(io);
  const int32_t before = r->level_count;
  while (r->level_count > 0) {
    const EbmlLevel &l = r->levels[r->level_count - 1];
    // Several levels may end together: a child and its parent that both end at 500 are closed in
    // one call. A level of unknown length stops the loop, since position alone cannot end it.
    if (l.length == EBML_UNKNOWN_LENGTH || pos < level_end(l)) break;
    r->level_count--;
  }
  return r->level_count < before ? EBML_LEVEL_ENDED : EBML_PARSED;
}

// Big-endian, so the bytes 01 F4 give 500. Length 0 leaves *out as it was, which keeps a default
// filled in earlier. The caller must hold len to 8, the size of buf; check_length does so through
// max_length.
int read_uint(AVIOContext *io, uint64_t len, uint64_t *out) {
  uint8_t buf[8];
  if (len == 0) return 0;
  const int32_t n = ioctx_read(io, buf, static_cast<int32_t>(len));
  if (n != static_cast<int32_t>(len)) return n < 0 ? n : AVERR_EOF;
  uint64_t v = 0;
  for (uint64_t i = 0; i < len; i++) v = v << 8 | buf[i];
  *out = v;
  return 0;
}

int read_float(AVIOContext *io, uint64_t len, double *out) {
  uint64_t bits = 0;
  if (int ret = read_uint(io, len, &bits); ret < 0) return ret;
  // The bits are copied rather than converted: 3F 80 00 00 is the float 1.0, which is then widened
  // to double.
  if (len == 4) {
    const uint32_t b32 = static_cast<uint32_t>(bits);
    float f;
    std::memcpy(&f, &b32, 4);
    *out = f;
  } else {
    std::memcpy(out, &bits, 8);
  }
  return 0;
}

// Allocates one byte more for the terminator, which the file need not supply. The old string is
// freed only after a complete read, so a failure leaves *out intact, and a repeated element or a
// default is replaced without a leak.
int read_string(AVIOContext *io, uint64_t len, char **out) {
  char *str = static_cast<char *>(mem_alloc(static_cast<size_t>(len) + 1));
  if (!str) return AVERR_NOMEM;
  const int32_t n = len ? ioctx_read(io, reinterpret_cast<uint8_t *>(str), static_cast<int32_t>(len)) : 0;
  if (n != static_cast<int32_t>(len)) {
    mem_free(str);
    return n < 0 ? n : AVERR_EOF;
  }
  str[len] = 0;
  mem_free(*out);
  *out = str;
  return 0;
}

// Reads len bytes into a padded reference-counted buffer. The buffer grows
// as the bytes arrive, so a length claimed by a damaged file on input of
// unknown size cannot allocate more than the input really holds.
int read_binary(AVIOContext *io, uint64_t len, EbmlBin *bin) {
  // Taken before reading, so that bin->pos is the file offset of the payload's first byte.
  const int64_t pos = ioctx_tell(io);
  constexpr uint64_t kStep = 1 << 20;
  AVDataRef *buf = data_buffer_alloc(static_cast<size_t>((len < kStep ? len : kStep) + PACKET_PADDING));
  if (!buf) return AVERR_NOMEM;
  uint64_t done = 0;
  while (done < len) {
    uint64_t cap = buf->size - PACKET_PADDING;
    if (done == cap) {
      // A 5 MiB payload grows through 1, 2 and 4 MiB to exactly 5. The capacity is read back from
      // buf->size, so each resize must include the padding.
      const uint64_t grown = cap * 2 < len ? cap * 2 : len;
      if (int ret = data_ref_resize(&buf, static_cast<size_t>(grown + PACKET_PADDING)); ret < 0) {
        data_ref_release(&buf);
        return ret;
      }
      cap = grown;
    }
    const int32_t n = ioctx_read(io, buf->data + done, static_cast<int32_t>(cap - done));
    if (n <= 0) {
      data_ref_release(&buf);
      return n < 0 ? n : AVERR_EOF;
    }
    done += static_cast<uint64_t>(n);
  }
  std::memset(buf->data + len, 0, PACKET_PADDING);
  // The previous buffer is given up only now that the new one is complete.
  data_ref_release(&bin->buf);
  bin->buf = buf;
  bin->data = buf->data;
  bin->size = static_cast<int32_t>(len);
  bin->pos = pos;
  return 0;
}

// The ceiling check_length applies to a known length. The 8 for numbers protects the fixed buffer
// in read_uint.
uint64_t max_length(EbmlType type) {
  switch (type) {
    case EBML_UINT:
    case EBML_SINT:
    case EBML_FLOAT:
      return 8;
    case EBML_STR:
    case EBML_UTF8:
      return kMaxStringLength;
    case EBML_BIN:
      return kMaxBinaryLength;
    case EBML_SKIP:
      return kMaxSkipLength;
    default:
      return EBML_UNKNOWN_LENGTH;
  }
}

// A master can be ended by an id that belongs to an enclosing table or by the end of input. A
// plain value has no such mark, so without a length its end could not be found.
bool needs_known_length(EbmlType type) { return type != EBML_MASTER && type != EBML_LEVEL1 && type != EBML_STOP; }

// Returns 0 when the element should be parsed, 1 when it should be skipped and a negative error
// when the table is full. An entry may exist with parsed still 0; the first visit at its position
// sets the flag, and later visits, such as after a seek, are skipped.
int register_level1(EbmlReader *r, uint32_t id, int64_t pos) {
  // SeekHead and Tags may legitimately repeat; they are told apart by position.
  const bool by_pos = id == MKV_ID_SEEKHEAD || id == MKV_ID_TAGS;
  for (int i = 0; i < r->level1_count; i++) {
    EbmlLevel1 &e = r->level1[i];
    if (e.id != id) continue;
    if (e.pos == pos) {
      if (e.parsed) return 1;
      e.parsed = 1;
      return 0;
    }
    if (!by_pos) {
      log_message(r->s, LOG_ERROR, "Duplicate element\n");
      return 1;
    }
  }
  if (r->level1_count >= EBML_MAX_LEVEL1) {
    log_message(r->s, LOG_ERROR, "Too many level1 elements.\n");
    return AVERR_INVALIDDATA;
  }
  r->level1[r->level1_count++] = {id, pos, 1};
  return 0;
}

// Opens a level and parses children into data until that level is closed. An error or EBML_STOPPED
// returns with the level still on the stack, so after a stop the caller can go on inside the
// master, and after an error ebml_reset_to_segment has to clean up.
int parse_master(EbmlReader *r, AVIOContext *io, const EbmlSyntax *syn, void *data, int64_t pos, int64_t start,
                 uint64_t length) {
  if (r->level_count >= EBML_MAX_DEPTH) {
    log_message(r->s, LOG_ERROR, "File moves beyond max. allowed depth (%d)\n", EBML_MAX_DEPTH);
    return AVERR_NOSYS;
  }
  r->levels[r->level_count++] = {start, length, pos};
  const int32_t depth = r->level_count;
  // Must come before the children, whose values overwrite the defaults.
  ebml_fill_defaults(syn->child, data);
  (void)close_finished_levels(r, io);  // an empty master
  // Tests the stack rather than the return code, because one child can close several levels at
  // once.
  while (r->level_count >= depth) {
    const int ret = ebml_parse(r, syn->child, data);
    if (ret < 0 || ret == EBML_STOPPED) return ret;
  }
  return EBML_LEVEL_ENDED;
}

int skip_bytes(EbmlReader *r, AVIOContext *io, uint64_t length) {
  if (length == 0) return 0;
  // Skip all but the last byte, then read it, so that a cut file is noticed.
  if (length > 1 && ioctx_skip(io, static_cast<int64_t>(length - 1)) < 0) return AVERR_IO;
  if (read_byte(io) < 0) {
    if (io->io_error) return io->io_error;
    log_message(r->s, LOG_ERROR, "File ended prematurely\n");
    return AVERR_IO;
  }
  return 0;
}

// The known-good bookkeeping; non-zero when a run of unknown elements on
// non-seekable input has become too long to be anything but garbage.
int track_known_good(EbmlReader *r, bool known, int64_t pos, uint64_t length) {
  // Seekable input can be rewound for a new scan, so unknown elements need no budget, and each
  // element that gets here becomes the resync point.
  if (r->seekable) {
    r->resync_pos = pos;
    return 0;
  }
  if (known) {
    r->resync_pos = pos;
    r->unknown_count = 0;
    return 0;
  }
  const int32_t earlier = r->unknown_count++;
  // An unknown element of 900000 bytes passes as the first in a run. As the fourth it is charged
  // 900000 + 3 * 51200 = 1053600 and fails; from the fourth on, the distance from the last known
  // good position is added too.
  uint64_t budget_used = length + kUnknownElementPenalty * static_cast<uint64_t>(earlier);
  if (r->unknown_count > 3 && r->resync_pos >= 0 && pos > r->resync_pos)
    budget_used += static_cast<uint64_t>(pos - r->resync_pos);
  if (length != EBML_UNKNOWN_LENGTH && budget_used <= kUnknownElementBudget) return 0;
  log_message(r->s, LOG_ERROR,
              "Unknown element %X at pos. 0x%" PRIx64 " with length 0x%" PRIx64
              " considered as invalid data. Last known good position 0x%" PRIx64 ", %d unknown elements in a row\n",
              r->pending_id, static_cast<uint64_t>(pos), length, static_cast<uint64_t>(r->resync_pos),
              r->unknown_count);
  return AVERR_INVALIDDATA;
}

// The length checks that need no data: unknown lengths only where they are
// allowed, known ones within the parent, the type's maximum and the file.
int check_length(EbmlReader *r, uint32_t id, int64_t pos, int64_t start, uint64_t length, EbmlType type,
                 bool unknown) {
  const EbmlLevel *parent = r->level_count ? &r->levels[r->level_count - 1] : nullptr;
  if (length == EBML_UNKNOWN_LENGTH) {
    // close_finished_levels stops at a level of unknown length, so the end of a finite parent
    // below it would go unnoticed.
    if (parent && parent->length != EBML_UNKNOWN_LENGTH) {
      log_message(r->s, LOG_ERROR, "Unknown-sized element at 0x%" PRIx64 " inside parent with finite size\n",
                  static_cast<uint64_t>(pos));
      return AVERR_INVALIDDATA;
    }
    if (unknown) {
      log_message(r->s, LOG_ERROR,
                  "Found unknown-length element with ID 0x%X at pos. 0x%" PRIx64
                  " for which no syntax for parsing is available.\n",
                  id, static_cast<uint64_t>(pos));
      return AVERR_INVALIDDATA;
    }
    if (needs_known_length(type)) {
      log_message(r->s, LOG_ERROR,
                  "Element with ID 0x%X at pos. 0x%" PRIx64
                  " has unknown length, yet the length of an element of its type must be known.\n",
                  id, static_cast<uint64_t>(pos));
      return AVERR_INVALIDDATA;
    }
    if (id != MKV_ID_CLUSTER)
      log_message(r->s, LOG_WARNING,
                  "Found unknown-length element 0x%X other than a cluster at 0x%" PRIx64
                  ". Spec-incompliant, but parsing will nevertheless be attempted.\n",
                  id, static_cast<uint64_t>(pos));
    return 0;
  }
  // The comparison with INT64_MAX - start comes first so that the addition cannot overflow. In a
  // parent ending at 1000, a child starting at 900 may have length 100 but not 101.
  if (parent && parent->length != EBML_UNKNOWN_LENGTH &&
      (length > static_cast<uint64_t>(INT64_MAX - start) || start + static_cast<int64_t>(length) > level_end(*parent))) {
    log_message(r->s, LOG_ERROR,
                "Element at 0x%" PRIx64 " ending at 0x%" PRIx64
                " exceeds containing master element ending at 0x%" PRIx64 "\n",
                static_cast<uint64_t>(pos), static_cast<uint64_t>(start) + length,
                static_cast<uint64_t>(level_end(*parent)));
    return AVERR_INVALIDDATA;
  }
  if (length > max_length(type)) {
    log_message(r->s, LOG_ERROR,
                "Invalid length 0x%" PRIx64 " > 0x%" PRIx64 " for element with ID 0x%X at 0x%" PRIx64 "\n", length,
                max_length(type), id, static_cast<uint64_t>(pos));
    return AVERR_INVALIDDATA;
  }
  // Data the file cannot hold is damage, noticed before anything is allocated.
  if ((type == EBML_BIN || type == EBML_STR || type == EBML_UTF8) && r->file_size > 0 &&
      static_cast<uint64_t>(start) + length > static_cast<uint64_t>(r->file_size)) {
    log_message(r->s, LOG_ERROR, "File ended prematurely at pos. %" PRIu64 " (0x%" PRIx64 ")\n",
                static_cast<uint64_t>(r->file_size), static_cast<uint64_t>(r->file_size));
    return AVERR_IO;
  }
  return 0;
}

// Reads the element's value into its target (masters: their children).
int store_value(EbmlReader *r, const EbmlSyntax *syn, EbmlType type, uint32_t id, int64_t pos, int64_t start,
                uint64_t length, void *data) {
  AVIOContext *io = r->s->io;
  switch (type) {
    case EBML_UINT:
      return read_uint(io, length, field<uint64_t>(data, 0));
    case EBML_SINT: {
      uint64_t v = 0;
      const int ret = read_uint(io, length, &v);
      // Shifts the value to the top and back to extend its sign: the single byte FE is shifted by
      // 56 and becomes -2. Length 0 is left out because a shift by 64 is undefined.
      if (ret == 0 && length) {
        const int shift = static_cast<int>(64 - 8 * length);
        *field<int64_t>(data, 0) = static_cast<int64_t>(v << shift) >> shift;
      }
      return ret;
    }
    case EBML_FLOAT:
      if (length != 0 && length != 4 && length != 8) {
        log_message(r->s, LOG_ERROR, "Invalid element\n");
        return AVERR_INVALIDDATA;
      }
      return read_float(io, length, field<double>(data, 0));
    case EBML_STR:
    case EBML_UTF8:
      // An empty string element leaves the field, and thus its default, unchanged.
      return length ? read_string(io, length, field<char *>(data, 0)) : 0;
    case EBML_BIN:
      return read_binary(io, length, field<EbmlBin>(data, 0));
    case EBML_LEVEL1:
    case EBML_MASTER: {
      if (type == EBML_LEVEL1) {
        const int ret = register_level1(r, id, pos);
        if (ret < 0) return ret;
        // A repeated element can be skipped only if its length says where it ends.
        if (ret == 1) return length == EBML_UNKNOWN_LENGTH ? AVERR_INVALIDDATA : skip_bytes(r, io, length);
      }
      // Remembered so that ebml_reset_to_segment can rebuild the stack after a seek or a resync.
      if (id == MKV_ID_SEGMENT) {
        r->segment_start = start;
        r->segment_level = {start, length, pos};
      }
      const int ret = parse_master(r, io, syn, data, pos, start, length);
      // EBML_LEVEL_ENDED speaks of the master's own level. Whether the level around it has ended
      // too is worked out by parse_element.
      return ret == EBML_LEVEL_ENDED ? 0 : ret;
    }
    default:
      return skip_bytes(r, io, length);
  }
}

// One element whose id is pending; syn is its record, null when unknown.
int parse_element(EbmlReader *r, const EbmlSyntax *syn, void *data) {
  AVIOContext *io = r->s->io;
  const uint32_t id = r->pending_id;
  const int64_t pos = r->pending_pos;
  const bool unknown = syn == nullptr;
  const EbmlType type = unknown ? EBML_SKIP : syn->type;

  // Returns with pending_id still set, so the next ebml_parse, perhaps with another table, starts
  // at this same element.
  if (type == EBML_STOP) return EBML_STOPPED;
  // Cleared before any child is parsed; otherwise ebml_parse would take this id for the first
  // child's.
  r->pending_id = 0;

  if (!unknown && syn->list_elem_size) {
    auto *list = field<EbmlList>(data, syn->offset);
    // The capacity doubles whenever the count reaches a power of two, so
    // long lists (cue points) grow in amortised constant time.
    const uint32_t count = static_cast<uint32_t>(list->count);
    // No capacity is stored; it follows from the count. At 4 items the array grows to 8 and is
    // next resized at 8, so nothing else may append or remove items by another rule. Growing can
    // move the array, which makes pointers to earlier items stale.
    if ((count & (count - 1)) == 0) {
      if (count >= (1u << 30)) return AVERR_NOMEM;
      void *grown = mem_realloc_array(list->items, count ? count * 2 : 1, syn->list_elem_size);
      if (!grown) return AVERR_NOMEM;
      list->items = grown;
    }
    data = static_cast<uint8_t *>(list->items) + static_cast<size_t>(count) * syn->list_elem_size;
    // The item is zeroed and counted before its value is read. That way read_string and
    // read_binary find no stray pointer to release, and ebml_free reaches a half-filled item after
    // an error.
    std::memset(data, 0, syn->list_elem_size);
    list->count++;
  } else if (!unknown) {
    data = field<void>(data, syn->offset);
  }

  uint64_t length = 0;
  int ret = ebml_read_num(r, io, 8, &length, false, false);
  if (ret < 0) return ret;
  const int64_t start = ioctx_tell(io);
  if ((ret = check_length(r, id, pos, start, length, type, unknown)) < 0) return ret;

  // Void and CRC-32 may appear in any master, so they are skipped without a log entry and do not
  // count towards a run of unknown elements.
  const bool silent_skip = id == EBML_ID_VOID || id == EBML_ID_CRC32;
  if (unknown && !silent_skip) log_message(r->s, LOG_DEBUG, "Unknown entry 0x%X at pos. %" PRId64 "\n", id, pos);
  const bool counts_as_known = !unknown || silent_skip;
  // A master of unknown length other than a cluster is no known good position.
  const bool good_candidate = !(length == EBML_UNKNOWN_LENGTH && id != MKV_ID_CLUSTER);
  if (good_candidate || !counts_as_known) {
    if ((ret = track_known_good(r, counts_as_known, pos, length)) < 0) return ret;
  }

  ret = store_value(r, syn, type, id, pos, start, length, data);
  if (ret == EBML_STOPPED) return ret;
  if (ret < 0) {
    if (ret == AVERR_INVALIDDATA) return ret;
    // Input that ends inside a value, or between the children of a master still open, is damage,
    // so the plain end-of-file code does not leave this function.
    if (ret == AVERR_EOF) {
      log_message(r->s, LOG_ERROR, "File ended prematurely\n");
      return AVERR_IO;
    }
    if (ret != AVERR_NOMEM && ret != AVERR_IO) log_message(r->s, LOG_ERROR, "Read error\n");
    return ret;
  }
  // Bumped only once the whole element has been stored, so the struct's counter tells elements
  // that were read from mere defaults.
  if (!unknown && syn->counted) (*field<int32_t>(data, EBML_COUNT_OFFSET))++;
  return close_finished_levels(r, io);
}

}  // namespace

// The leading zero bits of the first byte give the length: 0x41 starts a two-byte number. Returns
// the bytes consumed. Numbers with all value bits set, such as FF or 7F FF, come back as
// EBML_UNKNOWN_LENGTH unless an id is read.
int ebml_read_num(EbmlReader *r, AVIOContext *io, int max_len, uint64_t *value, bool is_id, bool eof_ok) noexcept {
  const int64_t pos = ioctx_tell(io);
  int b = read_byte(io);
  if (b < 0) return read_error(r, b, pos, eof_ok);
  // Without a set bit the loop below would find no marker to stop at.
  if (b == 0) {
    log_message(r->s, LOG_ERROR, "0x00 at pos %" PRId64 " (0x%" PRIx64 ") invalid as first byte of an EBML number\n",
                pos, static_cast<uint64_t>(pos));
    return AVERR_INVALIDDATA;
  }
  int len = 1;
  while (!(b & (0x80 >> (len - 1)))) len++;
  if (len > max_len) {
    log_message(r->s, LOG_ERROR,
                "Length %d indicated by an EBML number's first byte 0x%02x at pos %" PRId64 " (0x%" PRIx64
                ") exceeds max length %d.\n",
                len, b, pos, static_cast<uint64_t>(pos), max_len);
    return AVERR_INVALIDDATA;
  }
  // An id keeps its marker bit and a number loses it: 41 2C is the id 0x412C but the number 300.
  uint64_t v = is_id ? static_cast<uint64_t>(b) : static_cast<uint64_t>(b & (0xFF >> len));
  bool all_ones = (b & (0xFF >> len)) == (0xFF >> len);
  for (int i = 1; i < len; i++) {
    const int c = read_byte(io);
    if (c < 0) return read_error(r, c, pos, false);
    v = v << 8 | static_cast<uint64_t>(c);
    all_ones = all_ones && c == 0xFF;
  }
  *value = !is_id && all_ones ? EBML_UNKNOWN_LENGTH : v;
  return len;
}

// The counterpart of ebml_read_num for data in memory. It gives all-ones values no special
// meaning, so FF yields 127, and it rejects a number that runs past size.
int ebml_parse_num(const uint8_t *p, int size, uint64_t *value) noexcept {
  if (size < 1 || p[0] == 0) return AVERR_INVALIDDATA;
  int len = 1;
  while (!(p[0] & (0x80 >> (len - 1)))) len++;
  if (len > 8 || len > size) return AVERR_INVALIDDATA;
  uint64_t v = p[0] & (0xFF >> len);
  for (int i = 1; i < len; i++) v = v << 8 | p[i];
  *value = v;
  return len;
}

// Subtracts a bias of 2^(7 * len - 1) - 1, which is 63 for one byte: 80 gives -63, BF gives 0 and
// FF gives 64.
int ebml_parse_signed_num(const uint8_t *p, int size, int64_t *value) noexcept {
  uint64_t u = 0;
  const int len = ebml_parse_num(p, size, &u);
  if (len < 0) return len;
  *value = static_cast<int64_t>(u) - ((INT64_C(1) << (7 * len - 1)) - 1);
  return len;
}

// Overwrites the state without releasing anything. Positions start at -1 because 0 is a valid
// offset. Without an io the input counts as not seekable and of unknown size.
void ebml_reader_init(EbmlReader *r, AVFormatContext *s) noexcept {
  std::memset(r, 0, sizeof(*r));
  r->s = s;
  r->resync_pos = -1;
  r->segment_start = -1;
  r->seekable = s->io && (s->io->seekable_bits & SEEKABLE_BYTES) ? 1 : 0;
  r->file_size = s->io ? ioctx_size(s->io) : -1;
}

// Handles one element, children included. Returns EBML_PARSED, EBML_LEVEL_ENDED when an open level
// was closed, EBML_STOPPED at a stop record, or a negative error; AVERR_EOF means the input ended
// before an id.
int ebml_parse(EbmlReader *r, const EbmlSyntax *syntax, void *data) noexcept {
  AVIOContext *io = r->s->io;
  if (!r->pending_id) {
    const int64_t pos = ioctx_tell(io);
    uint64_t id = 0;
    const int ret = ebml_read_num(r, io, 4, &id, true, true);
    if (ret < 0) {
      // The input may end an unknown-length level.
      if (ret == AVERR_EOF && r->level_count && r->levels[r->level_count - 1].length == EBML_UNKNOWN_LENGTH) {
        r->level_count--;
        return EBML_LEVEL_ENDED;
      }
      return ret;
    }
    r->pending_id = static_cast<uint32_t>(id);
    r->pending_pos = pos;
  }
  const EbmlSyntax *syn = find_entry(syntax, r->pending_id);
  if (!syn && r->level_count && r->levels[r->level_count - 1].length == EBML_UNKNOWN_LENGTH &&
      ancestor_knows(syntax, r->pending_id)) {
    // The id stays pending for the enclosing level. A cluster of unknown length is ended this way
    // by the id of the next cluster. Each call closes one level, and the caller's own table then
    // decides again.
    r->level_count--;
    return EBML_LEVEL_ENDED;
  }
  return parse_element(r, syn, data);
}

// Parses a single element at the current position, away from the normal sequence, and puts the
// level stack back afterwards. The file position is not restored and a pending id is lost, so the
// caller must seek to the start of an element before normal parsing goes on.
int ebml_parse_nested_at(EbmlReader *r, const EbmlSyntax *syntax, void *data) noexcept {
  if (r->level_count >= EBML_MAX_DEPTH) {
    log_message(r->s, LOG_ERROR, "Max EBML element depth (%d) reached, cannot parse further.\n", EBML_MAX_DEPTH);
    return AVERR_INVALIDDATA;
  }
  EbmlLevel saved[EBML_MAX_DEPTH];
  const int32_t saved_count = r->level_count;
  std::memcpy(saved, r->levels, sizeof(saved));
  const int64_t here = ioctx_tell(r->s->io);
  r->levels[r->level_count++] = {here, EBML_UNKNOWN_LENGTH, here};
  r->pending_id = 0;
  int ret = ebml_parse(r, syntax, data);
  if (ret == EBML_STOPPED) ret = 0;
  std::memcpy(r->levels, saved, sizeof(saved));
  r->level_count = saved_count;
  r->pending_id = 0;
  return ret < 0 ? ret : 0;
}

void ebml_fill_defaults(const EbmlSyntax *syntax, void *data) noexcept {
  for (; syntax->id; syntax++) {
    // List items get their defaults one by one, when parse_master opens each of them.
    if (syntax->list_elem_size) continue;
    switch (syntax->type) {
      case EBML_UINT:
        *field<uint64_t>(data, syntax->offset) = syntax->def_uint;
        break;
      case EBML_SINT:
        *field<int64_t>(data, syntax->offset) = static_cast<int64_t>(syntax->def_uint);
        break;
      case EBML_FLOAT:
        *field<double>(data, syntax->offset) = syntax->def_float;
        break;
      case EBML_STR:
      case EBML_UTF8:
        // Only an empty slot is filled, so running this again neither leaks nor replaces a string.
        // The struct must therefore start out zeroed.
        if (syntax->def_str && !*field<char *>(data, syntax->offset))
          *field<char *>(data, syntax->offset) = mem_strdup(syntax->def_str);
        break;
      case EBML_MASTER:
        // Fills nested masters as well, so their defaults hold even if the file never contains
        // them.
        if (syntax->child) ebml_fill_defaults(syntax->child, field<void>(data, syntax->offset));
        break;
      default:
        break;
    }
  }
}

// Releases strings, buffers and lists, following the same tables as parsing. Numbers keep their
// values, and the struct itself stays with the caller.
void ebml_free(const EbmlSyntax *syntax, void *data) noexcept {
  for (; syntax->id; syntax++) {
    void *target = field<void>(data, syntax->offset);
    const bool nests = syntax->type == EBML_MASTER || syntax->type == EBML_LEVEL1;
    if (syntax->list_elem_size) {
      auto *list = static_cast<EbmlList *>(target);
      for (int32_t i = 0; i < list->count; i++) {
        void *item = static_cast<uint8_t *>(list->items) + static_cast<size_t>(i) * syntax->list_elem_size;
        if (nests)
          ebml_free(syntax->child, item);
        else if (syntax->type == EBML_STR || syntax->type == EBML_UTF8)
          mem_free(*static_cast<char **>(item));
        else if (syntax->type == EBML_BIN)
          data_ref_release(&static_cast<EbmlBin *>(item)->buf);
      }
      mem_free(list->items);
      list->items = nullptr;
      // Has to go to 0 together with the pointer, because parse_element derives the capacity from
      // the count.
      list->count = 0;
      continue;
    }
    switch (syntax->type) {
      case EBML_STR:
      case EBML_UTF8:
        mem_free_and_null(static_cast<char **>(target));
        break;
      case EBML_BIN: {
        auto *bin = static_cast<EbmlBin *>(target);
        data_ref_release(&bin->buf);
        bin->data = nullptr;
        bin->size = 0;
        break;
      }
      case EBML_MASTER:
      case EBML_LEVEL1:
        // A master at offset 0 without its own record shares its parent's.
        if (syntax->child) ebml_free(syntax->child, target);
        break;
      default:
        break;
    }
  }
}

// Scans byte by byte for a top-level id and leaves it pending, so the next ebml_parse continues
// with its length. It first goes back to just after the last known good position if that lies
// before last_pos; otherwise it scans on from the current position. The end of input or a read
// error ends the search.
int ebml_resync(EbmlReader *r, int64_t last_pos) noexcept {
  AVIOContext *io = r->s->io;
  if (r->resync_pos >= 0 && r->resync_pos + 1 < last_pos) {
    if (ioctx_seek(io, r->resync_pos + 1, SEEK_SET) < 0) {
      log_message(r->s, LOG_WARNING,
                  "Seek to desired resync point failed. Seeking to earliest point available instead.\n");
      // Still after the last known good position (which is no longer
      // buffered), so the scan cannot find the same element again.
      const int64_t earliest = io->file_pos - (io->data_end - io->buf);
      (void)ioctx_seek(io, earliest, SEEK_SET);
    }
  }
  // Progress: the same broken element is never read twice in a row, since
  // the scan starts one byte after where it began.
  uint32_t window = 0;
  int64_t scanned = 0;
  for (;;) {
    const int b = read_byte(io);
    if (b < 0) return b;
    window = window << 8 | static_cast<uint32_t>(b);
    scanned++;
    // Polls for an interrupt every 65536 bytes, since a scan through a large damaged file can take
    // long.
    if ((scanned & 0xFFFF) == 0 && urlctx_check_interrupt(&r->s->interrupt)) return AVERR_EXIT;
    if (scanned < 4) continue;
    for (uint32_t id : kLevel1Ids) {
      if (window != id) continue;
      // Must precede the assignments below, because it clears pending_id.
      ebml_reset_to_segment(r);
      r->pending_id = id;
      // The window already holds the whole id, so its first byte lies four bytes back.
      r->pending_pos = ioctx_tell(io) - 4;
      r->resync_pos = r->pending_pos;
      r->unknown_count = 0;
      return 0;
    }
  }
}

// Leaves only the segment open, or nothing if none has been seen. For use once the position has
// moved to the start of an element directly inside the segment, as the old inner levels no longer
// apply there.
void ebml_reset_to_segment(EbmlReader *r) noexcept {
  r->level_count = 0;
  if (r->segment_start >= 0) r->levels[r->level_count++] = r->segment_level;
  r->pending_id = 0;
}

// The position matters only for SeekHead and Tags; for other ids the first entry with that id is
// returned whatever pos says. The pointer refers into the reader's own table; null means no entry.
EbmlLevel1 *ebml_find_level1(EbmlReader *r, uint32_t id, int64_t pos) noexcept {
  const bool by_pos = id == MKV_ID_SEEKHEAD || id == MKV_ID_TAGS;
  for (int i = 0; i < r->level1_count; i++)
    if (r->level1[i].id == id && (!by_pos || r->level1[i].pos == pos)) return &r->level1[i];
  return nullptr;
}
