// Fragmented files: movie fragments (moof with traf, tfhd, tfdt, trun and
// the trex defaults), segment indexes (sidx) and the random-access table at
// the end (mfra/tfra). The fragment index records, per fragment and track,
// the times these give, so a seek can go straight to the fragment that
// holds its target and read only that one.
#include <algorithm>
#include <cinttypes>
#include <climits>

#include "format/io/ioctx.h"
#include "format/mov/mov.h"
#include "util/log.h"

namespace {

// Each tfhd bit from 0x01 to 0x20 says that one optional field is present, and the fields follow
// in ascending bit order, so the parser must read them in that order. 0x20000 carries no field; it
// only picks the moof start as the base for data offsets.
constexpr uint32_t kTfhdBaseDataOffset = 0x01;
constexpr uint32_t kTfhdStsdId = 0x02;
constexpr uint32_t kTfhdDuration = 0x08;
constexpr uint32_t kTfhdSize = 0x10;
constexpr uint32_t kTfhdFlags = 0x20;
constexpr uint32_t kTfhdBaseIsMoof = 0x20000;

// The two low bits announce one-time fields ahead of the samples. The bits from 0x100 up each add
// a four-byte field to every sample, again stored in ascending bit order.
constexpr uint32_t kTrunDataOffset = 0x01;
constexpr uint32_t kTrunFirstFlags = 0x04;
constexpr uint32_t kTrunDuration = 0x100;
constexpr uint32_t kTrunSize = 0x200;
constexpr uint32_t kTrunFlags = 0x400;
constexpr uint32_t kTrunCts = 0x800;

// Either bit is enough to make a video sample a non-key frame: 0x2000000 alone gives a key frame,
// 0x1010000 does not.
constexpr uint32_t kSampleNonSync = 0x10000;
constexpr uint32_t kSampleDependsYes = 0x1000000;

// The item of (moof offset, track), created in offset order when missing;
// -1 without memory.
int32_t find_item(MovContext *c, int64_t offset, uint32_t track_id, bool create) {
  // A binary search for the first item not below (offset, track_id). With (100,1), (100,2),
  // (500,1), a search for (100,3) ends at lo = 2, which is also where the new item goes. An insert
  // moves every later item up, so a returned position holds only until the next insert at or
  // before it.
  MovArray<MovFragmentItem> &items = c->frag_index;
  uint32_t lo = 0, hi = items.count;
  while (lo < hi) {
    const uint32_t mid = (lo + hi) / 2;
    const MovFragmentItem &m = items[mid];
    if (m.moof_offset < offset || (m.moof_offset == offset && m.track_id < track_id)) lo = mid + 1;
    else hi = mid;
  }
  if (lo < items.count && items[lo].moof_offset == offset && items[lo].track_id == track_id)
    return static_cast<int32_t>(lo);
  if (!create) return -1;
  // A new item starts with its three times unset and headers_read at 0: the fragment is known but
  // not parsed. sidx, mfra and tfdt each fill their own time later.
  MovFragmentItem item{offset, AV_TS_UNSET, AV_TS_UNSET, AV_TS_UNSET, track_id, 0};
  if (items.insert(lo, item) < 0) return -1;
  return static_cast<int32_t>(lo);
}

// Items made from sidx or mfra exist before their moof is parsed, so finding an item is not
// enough; headers_read must be set as well.
bool moof_was_read(const MovContext *c, int64_t offset) {
  for (uint32_t i = 0; i < c->frag_index.count; i++)
    if (c->frag_index[i].moof_offset == offset && c->frag_index[i].headers_read) return true;
  return false;
}

// Marks the items of all tracks at this offset, since one pass over a moof handles every traf in
// it.
void mark_moof_read(MovContext *c, int64_t offset) {
  for (uint32_t i = 0; i < c->frag_index.count; i++)
    if (c->frag_index[i].moof_offset == offset) c->frag_index[i].headers_read = 1;
}

// Makes room for n entries before position at of the track's index.
int open_gap(MovTrack *t, uint32_t at, uint32_t n) {
  DemuxStreamState *ds = fmt_stream_state(t->st);
  // The sum is made in 64 bits so it cannot wrap. The limits keep the byte size of the index
  // within 32 bits and the count within index_count's signed range.
  const uint64_t want = uint64_t{static_cast<uint32_t>(ds->index_count)} + n;
  if (want >= UINT32_MAX / sizeof(IndexEntry) || want > INT32_MAX) return AVERR_NOMEM;
  auto *entries = static_cast<IndexEntry *>(
      mem_fast_realloc(ds->index_entries, &ds->index_capacity, static_cast<size_t>(want) * sizeof(IndexEntry)));
  if (!entries) return AVERR_NOMEM;
  // Stored before the second allocation, because the old block may have moved: if reserve fails,
  // the stream still points at its live index and the counts are unchanged.
  ds->index_entries = entries;
  if (int ret = t->extra.reserve(want); ret < 0) return ret;
  const uint32_t tail = static_cast<uint32_t>(ds->index_count) - at;
  // The stream's index and the track's extra array are parallel, so both tails move by the same n.
  // The entries in the gap are not valid until the caller fills them; at must not exceed
  // index_count.
  std::memmove(entries + at + n, entries + at, sizeof(IndexEntry) * tail);
  std::memmove(t->extra.data + at + n, t->extra.data + at, sizeof(MovEntryExtra) * tail);
  ds->index_count += static_cast<int32_t>(n);
  t->extra.count += n;
  // Keeps the read position on the same sample when entries go in before it: with at = 10 and n =
  // 5, position 12 becomes 17. Position 10 stays, so the inserted samples are the next to be read.
  if (static_cast<uint32_t>(t->current_sample) > at) t->current_sample += static_cast<int32_t>(n);
  return 0;
}

// The base decoding time of a run, from the source the options choose.
int64_t run_base_dts(MovContext *c, MovTrack *t, int32_t item) {
  // Sources are tried in order: the mfra time if an option asks for it, then tfdt or sidx with
  // use_tfdt deciding which goes first, and last the end of what the track has so far. Each step
  // needs a time that is actually set, so an item with none falls through to track_end.
  const MovFragmentItem *it = item >= 0 ? &c->frag_index[static_cast<uint32_t>(item)] : nullptr;
  const int32_t use_mfra = c->opts->use_mfra_for;
  if (it && use_mfra != MOV_USE_MFRA_AUTO && it->mfra_time != AV_TS_UNSET) {
    log_message(c->fc, LOG_DEBUG, use_mfra == MOV_USE_MFRA_PTS ? "found mfra time %" PRId64 ", using it for pts\n"
                                                                : "found mfra time %" PRId64 ", using it for dts\n",
                it->mfra_time);
    return it->mfra_time;
  }
  const bool has_tfdt = it && it->tfdt_dts != AV_TS_UNSET;
  const bool has_sidx = it && it->sidx_pts != AV_TS_UNSET;
  if (c->opts->use_tfdt) {
    if (has_tfdt) {
      log_message(c->fc, LOG_DEBUG, "found tfdt time %" PRId64 ", using it for dts\n", it->tfdt_dts);
      return it->tfdt_dts;
    }
    if (has_sidx) {
      log_message(c->fc, LOG_DEBUG, "use_tfdt set but no tfdt found, using sidx instead\n");
      log_message(c->fc, LOG_DEBUG, "found sidx time %" PRId64 ", using it for dts\n", it->sidx_pts);
      return it->sidx_pts;
    }
  } else {
    if (has_sidx) {
      log_message(c->fc, LOG_DEBUG, "found sidx time %" PRId64 ", using it for dts\n", it->sidx_pts);
      return it->sidx_pts;
    }
    if (has_tfdt) {
      log_message(c->fc, LOG_DEBUG, "use_tfdt not set but no sidx found, using tfdt instead\n");
      log_message(c->fc, LOG_DEBUG, "found tfdt time %" PRId64 ", using it for dts\n", it->tfdt_dts);
      return it->tfdt_dts;
    }
  }
  log_message(c->fc, LOG_DEBUG, "found track end time %" PRId64 ", using it for dts\n", t->track_end);
  return t->track_end;
}

int parse_root_from(MovContext *c, int64_t offset) {
  AVIOContext *pb = c->fc->io;
  // The seek is skipped when the reader is already there, which lets an input that cannot seek be
  // read straight through.
  if (ioctx_tell(pb) != offset && ioctx_seek(pb, offset, SEEK_SET) != offset) {
    log_message(c->fc, LOG_ERROR, "root atom offset 0x%" PRIx64 ": partial file\n", offset);
    return AVERR_INVALIDDATA;
  }
  log_message(c->fc, LOG_TRACE, "read fragments, offset 0x%" PRIx64 "\n", offset);
  c->found_mdat = false;
  // Cleared first so that a value found afterwards is known to come from this parse. If the
  // container reader leaves it at 0, the position where parsing stopped becomes the next start.
  c->next_root_atom = 0;
  const int64_t size = ioctx_size(pb);
  // The rest of the file is read as one container. With an unknown size the limit is INT64_MAX, so
  // the end must come from the data or from the container reader itself.
  const int ret = mov_read_container(c, pb, MovAtom{0, size > offset ? size - offset : INT64_MAX});
  if (ret < 0) return ret;
  if (!c->next_root_atom) c->next_root_atom = ioctx_tell(pb);
  return 0;
}

// Compared before and after a parse, this sum tells whether any track gained samples.
int64_t total_entries(const MovContext *c) {
  int64_t n = 0;
  for (uint32_t i = 0; i < c->tracks.count; i++) n += fmt_stream_state(c->tracks[i]->st)->index_count;
  return n;
}

}  // namespace

int mov_read_moof(MovContext *c, AVIOContext *pb, MovAtom atom) {
  c->fragmented = true;
  // The eight-byte atom header is already consumed, so this steps back to the moof's first byte.
  // The fragment index is keyed by that position.
  const int64_t offset = ioctx_tell(pb) - 8;
  if (!c->mfra_checked) {
    // Set before the attempt, so a file without a usable mfra is searched once and not again at
    // every moof. The table sits at the end of the file, hence the need for byte seeking.
    c->mfra_checked = true;
    if (pb->seekable_bits & SEEKABLE_BYTES) mov_read_mfra(c, pb);
  }
  if (moof_was_read(c, offset)) return 0;  // its samples are indexed already
  c->moof_offset = offset;
  // The first traf without an explicit base starts from the moof; mov_read_trun then moves this
  // past the data of each run for the trafs that follow.
  c->implicit_offset = offset;
  const int ret = mov_read_container(c, pb, atom);
  if (ret < 0) return ret;
  // An item for track 0 makes sure the moof can be marked even if no traf produced one. It cannot
  // clash with a real track, as mov_read_tfhd rejects id 0. Marking comes only after success, so a
  // moof that failed can be parsed again.
  if (find_item(c, offset, 0, true) < 0) return AVERR_NOMEM;
  mark_moof_read(c, offset);
  return 0;
}

int mov_read_mehd(MovContext *c, AVIOContext *pb, MovAtom) {
  const int version = ioctx_get_byte(pb);
  ioctx_skip(pb, 3);
  const uint64_t duration = version == 1 ? ioctx_get_be64(pb) : ioctx_get_be32(pb);
  // A zero or oversized duration leaves the context's value alone. The count is in movie time
  // scale units, so that scale must be known already.
  if (duration && duration < static_cast<uint64_t>(INT64_MAX) && c->time_scale > 0)
    c->fc->duration = scale_to_base(static_cast<int64_t>(duration), AVFraction{1, c->time_scale}, TIME_BASE_US);
  return 0;
}

int mov_read_trex(MovContext *c, AVIOContext *pb, MovAtom atom) {
  // Four bytes of version and flags plus five 32-bit fields make 24.
  if (atom.size < 24) return AVERR_INVALIDDATA;
  ioctx_skip(pb, 4);
  MovTrex trex;
  trex.track_id = ioctx_get_be32(pb);
  trex.stsd_id = ioctx_get_be32(pb);
  trex.duration = ioctx_get_be32(pb);
  trex.size = ioctx_get_be32(pb);
  trex.flags = ioctx_get_be32(pb);
  return c->trex.push(trex);
}

int mov_read_tfhd(MovContext *c, AVIOContext *pb, MovAtom) {
  ioctx_get_byte(pb);
  const uint32_t flags = ioctx_get_be24(pb);
  const uint32_t track_id = ioctx_get_be32(pb);
  if (!track_id) return AVERR_INVALIDDATA;
  const MovTrex *trex = nullptr;
  // The loop does not stop at a match, so with duplicate trex entries for a track the last one
  // wins.
  for (uint32_t i = 0; i < c->trex.count; i++)
    if (c->trex[i].track_id == track_id) trex = &c->trex[i];
  if (!trex) {
    log_message(c->fc, LOG_WARNING, "could not find corresponding trex (id %u)\n", track_id);
    return 0;
  }
  c->frag_track_id = track_id;
  // An explicit offset wins over the moof flag; with neither, data continues where the previous
  // run ended. For a moof at 1000 used as the base, a run with data offset 108 and samples of 50
  // and 30 bytes puts them at 1108 and 1158 and leaves implicit_offset at 1188.
  c->base_data_offset = (flags & kTfhdBaseDataOffset) ? static_cast<int64_t>(ioctx_get_be64(pb))
                        : (flags & kTfhdBaseIsMoof)   ? c->moof_offset
                                                      : c->implicit_offset;
  // Starts from a copy of the trex, so overrides in this traf do not leak into later fragments.
  MovTrex d = *trex;
  d.stsd_id = (flags & kTfhdStsdId) ? ioctx_get_be32(pb) : trex->stsd_id;
  d.duration = (flags & kTfhdDuration) ? ioctx_get_be32(pb) : trex->duration;
  d.size = (flags & kTfhdSize) ? ioctx_get_be32(pb) : trex->size;
  d.flags = (flags & kTfhdFlags) ? ioctx_get_be32(pb) : trex->flags;
  c->frag_defaults = d;
  // Unset tells the first run of this traf to look up its base time; later runs then carry on from
  // the one before.
  c->frag_next_dts = AV_TS_UNSET;
  c->frag_current = find_item(c, c->moof_offset, track_id, true);
  return c->frag_current < 0 ? AVERR_NOMEM : 0;
}

int mov_read_tfdt(MovContext *c, AVIOContext *pb, MovAtom) {
  MovTrack *t = c->track_by_id(c->frag_track_id);
  if (!t) {
    log_message(c->fc, LOG_WARNING, "could not find corresponding track id %u\n", c->frag_track_id);
    return 0;
  }
  const int version = ioctx_get_byte(pb);
  ioctx_skip(pb, 3);
  const uint64_t dts = version == 1 ? ioctx_get_be64(pb) : ioctx_get_be32(pb);
  // A time beyond the signed range is dropped, which leaves tfdt_dts as it was, and run_base_dts
  // falls back to another source if that is unset.
  if (c->frag_current >= 0 && dts <= static_cast<uint64_t>(INT64_MAX))
    c->frag_index[static_cast<uint32_t>(c->frag_current)].tfdt_dts = static_cast<int64_t>(dts);
  return 0;
}

// The most samples one run may hold on an input of unknown size.
constexpr uint32_t kMaxRunEntriesUnsized = 1u << 20;

int mov_read_trun(MovContext *c, AVIOContext *pb, MovAtom atom) {
  MovTrack *t = c->track_by_id(c->frag_track_id);
  if (!t || c->frag_current < 0) return 0;
  AVStream *st = t->st;
  ioctx_get_byte(pb);
  const uint32_t flags = ioctx_get_be24(pb);
  const uint32_t entries = ioctx_get_be32(pb);
  log_message(c->fc, LOG_TRACE, "flags 0x%x entries %u\n", flags, entries);
  const int32_t data_offset = (flags & kTrunDataOffset) ? static_cast<int32_t>(ioctx_get_be32(pb)) : 0;
  const bool first_flags_set = flags & kTrunFirstFlags;
  const uint32_t first_flags = first_flags_set ? ioctx_get_be32(pb) : c->frag_defaults.flags;
  if (first_flags_set) log_message(c->fc, LOG_TRACE, "first sample flags 0x%x\n", first_flags);
  // The bytes read so far: version, flags and count, plus the optional fields. With flags 0x301
  // this is 12 and each sample takes 8 bytes, so an atom of 92 bytes holds exactly 10 samples.
  const int64_t header = 8 + ((flags & kTrunDataOffset) ? 4 : 0) + (first_flags_set ? 4 : 0);
  const int64_t per_entry = 4 * (((flags & kTrunDuration) != 0) + ((flags & kTrunSize) != 0) +
                                 ((flags & kTrunFlags) != 0) + ((flags & kTrunCts) != 0));
  if (per_entry && uint64_t{entries} * per_entry > static_cast<uint64_t>(atom.size - header)) return AVERR_INVALIDDATA;
  // The entries must be in the file too: an atom may claim more than it has.
  const int64_t file_size = ioctx_size(pb);
  if (per_entry && file_size > 0 &&
      uint64_t{entries} * per_entry > static_cast<uint64_t>(std::max<int64_t>(file_size - ioctx_tell(pb), 0)))
    return AVERR_INVALIDDATA;
  // Without per-entry fields the entries must still be backed by data.
  if (!per_entry && file_size > 0 && uint64_t{entries} * std::max<uint32_t>(c->frag_defaults.size, 1) >
                                         static_cast<uint64_t>(file_size))
    return AVERR_INVALIDDATA;
  // When the input's size is unknown nothing bounds the count but the run
  // itself: no writer puts a million samples in one run, and the index is
  // grown for all of them before they are read.
  if (file_size <= 0 && entries > kMaxRunEntriesUnsized) return AVERR_INVALIDDATA;
  // An empty run leaves the running time and data offset untouched.
  if (!entries) return 0;

  DemuxStreamState *ds = fmt_stream_state(st);
  // Later runs of a fragment continue where the one before ended.
  int64_t dts = c->frag_next_dts != AV_TS_UNSET ? c->frag_next_dts
                                                : mov_sat_sub(run_base_dts(c, t, c->frag_current), t->time_offset);
  // Keep the index sorted when fragments are read out of order.
  uint32_t at = static_cast<uint32_t>(ds->index_count);
  while (at > 0 && ds->index_entries[at - 1].timestamp > dts) at--;
  // Samples with an equal time stay ahead of the new run. For times 0, 100, 200, 600, 700 and a
  // run of three starting at 300, at is 3: the run takes places 3 to 5, and 600 and 700 move to 6
  // and 7.
  if (int ret = open_gap(t, at, entries); ret < 0) {
    log_message(c->fc, LOG_ERROR, "Failed to add index entry\n");
    return ret;
  }
  int64_t offset = c->base_data_offset + data_offset;
  uint32_t i = 0;
  for (; i < entries && !ioctx_at_eof(pb); i++) {
    const uint32_t duration = (flags & kTrunDuration) ? ioctx_get_be32(pb) : c->frag_defaults.duration;
    const uint32_t size = (flags & kTrunSize) ? ioctx_get_be32(pb) : c->frag_defaults.size;
    // The per-sample flags are read even when the next line replaces them, or every later field
    // would be read four bytes off. The override applies to the first sample only, which lets a
    // run mark its opening key frame while the rest use the defaults.
    uint32_t sflags = (flags & kTrunFlags) ? ioctx_get_be32(pb) : c->frag_defaults.flags;
    if (i == 0 && first_flags_set) sflags = first_flags;
    const int32_t cts = (flags & kTrunCts) ? static_cast<int32_t>(ioctx_get_be32(pb)) : 0;
    if (flags & kTrunCts) {
      t->has_cts = true;
      // dts_shift keeps the largest negative offset seen, as a positive number: offsets of -512
      // and -200 give 512. INT32_MIN is left out because its negation overflows.
      if (cts < 0 && cts != INT32_MIN && -cts > t->dts_shift) t->dts_shift = -cts;
    }
    bool key = !(sflags & (kSampleNonSync | kSampleDependsYes));
    // Audio samples count as key frames whatever their flags say.
    if (st->params->kind == MEDIA_KIND_AUDIO) key = true;
    if (size > MOV_MAX_SAMPLE_SIZE) return AVERR_INVALIDDATA;
    IndexEntry &e = ds->index_entries[at + i];
    e.pos = offset;
    e.timestamp = dts;
    // The size sits above two low flag bits, so a 1000-byte sample is stored as 4000 plus its
    // flags.
    e.flags_and_size = size << 2 | (key ? INDEX_KEYFRAME : 0);
    e.min_distance = 0;
    // Description ids count from 1 while descs counts from 0; an id of 0 or past the end selects
    // the first description.
    const uint32_t desc = c->frag_defaults.stsd_id >= 1 && c->frag_defaults.stsd_id <= t->descs.count
                              ? c->frag_defaults.stsd_id - 1 : 0;
    t->extra[at + i] = MovEntryExtra{cts, 0, static_cast<uint16_t>(desc)};
    dts = mov_sat_add(dts, duration);
    offset = mov_sat_add(offset, size);
    t->data_size += size;
  }
  if (i < entries) {
    // A truncated run: close the gap left by the missing entries.
    const uint32_t missing = entries - i;
    // Taken while index_count still includes the missing entries. With at = 3, entries = 5 and
    // only 2 read, the tail starts at 8 and moves down to 5.
    const uint32_t tail = static_cast<uint32_t>(ds->index_count) - (at + entries);
    std::memmove(ds->index_entries + at + i, ds->index_entries + at + entries, sizeof(IndexEntry) * tail);
    std::memmove(t->extra.data + at + i, t->extra.data + at + entries, sizeof(MovEntryExtra) * tail);
    ds->index_count -= static_cast<int32_t>(missing);
    t->extra.count -= missing;
  }
  c->frag_next_dts = dts;
  // Only ever grows, so a fragment read out of order after a backward seek does not pull the
  // track's end back.
  if (dts > t->track_end) t->track_end = dts;
  c->implicit_offset = offset;
  return 0;
}

int mov_read_sidx(MovContext *c, AVIOContext *pb, MovAtom atom) {
  // Must be taken before any field is read, since it is the body's start plus its size and the
  // referenced offsets count from there.
  const int64_t atom_end = ioctx_tell(pb) + atom.size;
  const int version = ioctx_get_byte(pb);
  ioctx_skip(pb, 3);
  log_message(c->fc, LOG_TRACE, "sidx version %u\n", static_cast<unsigned>(version));
  const uint32_t track_id = ioctx_get_be32(pb);
  // Read as signed, so zero and values of 0x80000000 or more are both rejected before the scale is
  // used as a divisor.
  const auto scale = static_cast<int32_t>(ioctx_get_be32(pb));
  if (scale <= 0) {
    log_message(c->fc, LOG_ERROR, "Invalid sidx timescale 1/%d\n", scale);
    return AVERR_INVALIDDATA;
  }
  uint64_t pts, first_offset;
  if (version == 0) {
    pts = ioctx_get_be32(pb);
    first_offset = ioctx_get_be32(pb);
  } else {
    pts = ioctx_get_be64(pb);
    first_offset = ioctx_get_be64(pb);
  }
  ioctx_skip(pb, 2);
  const uint32_t count = ioctx_get_be16(pb);
  if (int64_t{count} * 12 > atom.size) return AVERR_INVALIDDATA;
  MovTrack *t = c->track_by_id(track_id);
  if (!t) {
    log_message(c->fc, LOG_WARNING, "No stream matching sidx ID found.\n");
    return 0;
  }
  // The first referenced byte follows this atom.
  int64_t offset = atom_end;
  if (first_offset > static_cast<uint64_t>(INT64_MAX - offset)) return AVERR_INVALIDDATA;
  offset += static_cast<int64_t>(first_offset);
  for (uint32_t i = 0; i < count; i++) {
    // The top bit is the reference type and the low 31 bits are the byte size of the referenced
    // piece.
    const uint32_t ref = ioctx_get_be32(pb);
    const uint32_t duration = ioctx_get_be32(pb);
    ioctx_get_be32(pb);  // SAP fields
    if (ref & 0x80000000u) {
      log_message(c->fc, LOG_WARNING, "sidx reference_type 1 is not implemented\n");
      return AVERR_PATCHWELCOME;
    }
    // References are laid end to end. With the atom ending at 800, first_offset 0 and two
    // references of 5000 and 7000 bytes lasting 2000 each, the items are at 800 with time 0 and at
    // 5800 with time 2000. mov_read_tfhd finds such an item again only if its offset is exactly
    // that of the moof.
    const int32_t item = find_item(c, offset, static_cast<uint32_t>(t->track_id), true);
    if (item < 0) return AVERR_NOMEM;
    c->frag_index[static_cast<uint32_t>(item)].sidx_pts =
        scale_to_base(static_cast<int64_t>(std::min<uint64_t>(pts, INT64_MAX)), AVFraction{1, scale}, t->st->time_base);
    offset += ref & 0x7FFFFFFF;
    pts += duration;
  }
  // References that reach the end of the file index every fragment.
  const int64_t size = ioctx_size(pb);
  if (size > 0 && offset == size) c->frag_index_complete = true;
  return 0;
}

void mov_read_mfra(MovContext *c, AVIOContext *pb) noexcept {
  log_message(c->fc, LOG_VERBOSE, "stream has moof boxes, will look for a mfra\n");
  const int64_t original = ioctx_tell(pb);
  const int64_t end = ioctx_size(pb);
  auto fail = [&](const char *why) {
    log_message(c->fc, LOG_DEBUG, "doesn't look like mfra (%s)\n", why);
  };
  // A block that runs once, so that every failed check can break out to the shared ending, which
  // puts the reader back where it was.
  do {
    if (end < 16 || ioctx_seek(pb, end - 4, SEEK_SET) < 0) break;
    // The file's last four bytes give the size of the whole mfra, which locates its start. The
    // size and tag found there must both agree, because any file ends in four bytes that could
    // pass for a size.
    const uint32_t mfra_size = ioctx_get_be32(pb);
    if (mfra_size < 16 || mfra_size > end) {
      fail("unreasonable size");
      break;
    }
    const int64_t start = end - mfra_size;
    if (ioctx_seek(pb, start, SEEK_SET) < 0) break;
    if (ioctx_get_be32(pb) != mfra_size) {
      fail("size mismatch");
      break;
    }
    if (ioctx_get_be32(pb) != mov_tag('m', 'f', 'r', 'a')) {
      fail("tag mismatch");
      break;
    }
    log_message(c->fc, LOG_VERBOSE, "stream has mfra\n");
    bool found = false;
    // The last 16 bytes are the closing box that holds the size read above, so the walk over the
    // tables stops before it.
    while (ioctx_tell(pb) + 8 <= end - 16) {
      const int64_t box_start = ioctx_tell(pb);
      const uint32_t size = ioctx_get_be32(pb);
      const uint32_t type = ioctx_get_be32(pb);
      if (size < 8 || box_start + size > end) break;
      if (type == mov_tag('t', 'f', 'r', 'a') && size >= 24) {
        log_message(c->fc, LOG_VERBOSE, "found tfra\n");
        const int version = ioctx_get_byte(pb);
        ioctx_skip(pb, 3);
        const uint32_t track_id = ioctx_get_be32(pb);
        const uint32_t lengths = ioctx_get_be32(pb);
        const uint32_t count = ioctx_get_be32(pb);
        // Each two-bit field stores a byte length minus one. Lengths of 0 give three one-byte
        // numbers and an entry of 11 bytes in version 0; 0x3F gives four bytes each and 20 in all.
        const int traf_len = static_cast<int>((lengths >> 4) & 3) + 1;
        const int trun_len = static_cast<int>((lengths >> 2) & 3) + 1;
        const int sample_len = static_cast<int>(lengths & 3) + 1;
        const int64_t entry = (version == 1 ? 16 : 8) + traf_len + trun_len + sample_len;
        // The 24 bytes taken off are the box header, the version and flags, and the three 32-bit
        // fields already read.
        if (int64_t{count} * entry > size - 24) break;
        MovTrack *t = c->track_by_id(track_id);
        for (uint32_t i = 0; i < count; i++) {
          const uint64_t time = version == 1 ? ioctx_get_be64(pb) : ioctx_get_be32(pb);
          const uint64_t moof = version == 1 ? ioctx_get_be64(pb) : ioctx_get_be32(pb);
          ioctx_skip(pb, traf_len + trun_len + sample_len);
          if (!t || moof > static_cast<uint64_t>(INT64_MAX) || time > static_cast<uint64_t>(INT64_MAX)) continue;
          const int32_t item = find_item(c, static_cast<int64_t>(moof), track_id, true);
          if (item < 0) break;
          c->frag_index[static_cast<uint32_t>(item)].mfra_time = static_cast<int64_t>(time);
          found = true;
        }
      }
      if (ioctx_seek(pb, box_start + size, SEEK_SET) < 0) break;
    }
    // The table names every fragment: reading can go one fragment at a time.
    if (found) c->frag_index_complete = true;
  } while (false);
  if (!c->frag_index_complete)
    log_message(c->fc, LOG_DEBUG, "found a moof box but failed to read the mfra (may be a live ismv)\n");
  // mov_read_moof calls this in the middle of parsing and goes on to read the moof's children from
  // the same position.
  if (ioctx_seek(pb, original, SEEK_SET) < 0)
    log_message(c->fc, LOG_ERROR, "failed to seek back after looking for mfra\n");
}

int mov_read_next_fragment(MovContext *c) noexcept {
  AVIOContext *pb = c->fc->io;
  for (;;) {
    const int64_t size = ioctx_size(pb);
    // A next_root_atom of 0 means there is no known place to continue. The size test applies only
    // when the size is known.
    if (!c->next_root_atom || (size > 0 && c->next_root_atom >= size)) return AVERR_EOF;
    const int64_t before = total_entries(c);
    // Saved because parse_root_from resets next_root_atom; the copy is needed below to see whether
    // parsing moved forward.
    const int64_t from = c->next_root_atom;
    if (int ret = parse_root_from(c, from); ret < 0) return ret;
    // A stretch that adds no samples, such as one whose moof was already read, is passed over and
    // the loop tries the next.
    if (total_entries(c) > before) return 0;
    // Without progress the same bytes would be parsed for ever, so this counts as the end.
    if (c->next_root_atom <= from) return AVERR_EOF;
  }
}

int mov_seek_fragment(MovContext *c, AVStream *st, int64_t timestamp) noexcept {
  auto *t = static_cast<MovTrack *>(st->priv);
  int32_t best = -1;
  int64_t best_time = 0;
  const bool mfra_first = c->opts->use_mfra_for != MOV_USE_MFRA_AUTO;
  for (uint32_t i = 0; i < c->frag_index.count; i++) {
    const MovFragmentItem &it = c->frag_index[i];
    if (it.track_id != static_cast<uint32_t>(t->track_id)) continue;
    int64_t time = mfra_first && it.mfra_time != AV_TS_UNSET ? it.mfra_time
                   : it.sidx_pts != AV_TS_UNSET              ? it.sidx_pts
                   : it.tfdt_dts != AV_TS_UNSET              ? it.tfdt_dts
                                                             : it.mfra_time;
    if (time == AV_TS_UNSET) continue;
    // mov_read_trun takes the same offset off its times, so the comparison is made on the timeline
    // of the index.
    time = mov_sat_sub(time, t->time_offset);
    // Picks the latest start at or before the target, and the later item on a tie. For starts at
    // 0, 2000 and 4000, a target of 3000 selects 2000.
    if (time <= timestamp && (best < 0 || time >= best_time)) {
      best = static_cast<int32_t>(i);
      best_time = time;
    }
  }
  // With no candidate, or with one whose samples are already indexed, nothing is parsed and 0 is
  // returned, so the seek relies on the index as it stands.
  if (best < 0) return 0;
  const int64_t moof = c->frag_index[static_cast<uint32_t>(best)].moof_offset;
  if (moof_was_read(c, moof)) return 0;
  // This also moves next_root_atom, so mov_read_next_fragment carries on after the fragment just
  // read.
  const int ret = parse_root_from(c, moof);
  return ret < 0 ? ret : 0;
}
