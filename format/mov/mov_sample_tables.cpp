// The sample tables of a track: decoding times (stts), composition offsets
// (ctts), sample-to-chunk runs (stsc, repaired when inconsistent), chunk
// offsets (stco/co64), sample sizes (stsz/stz2), sync samples (stss, stps),
// dependency bytes (sdtp) and random-access sample groups (sbgp).
#include <algorithm>
#include <cinttypes>
#include <climits>

#include "format/io/ioctx.h"
#include "format/mov/mov.h"
#include "util/log.h"

namespace {

// Entries a table atom of payload size `size` can hold after `header` bytes.
uint64_t entries_that_fit(const MovAtom &atom, int64_t header, int64_t entry_size) {
  // Signed arithmetic gives an atom shorter than its header 0 entries instead of a wrapped, huge
  // count. With size 28, header 8 and entry size 8, room is 20 and two entries fit.
  const int64_t room = atom.size - header;
  return room > 0 ? static_cast<uint64_t>(room / entry_size) : 0;
}

}  // namespace

// Stores runs of samples sharing one duration and evens out bad durations on the way. A second
// stts replaces the first, whereas stsc and stco keep the first.
int mov_read_stts(MovContext *c, AVIOContext *pb, MovAtom atom) {
  MovTrack *t = c->current_track();
  if (!t) return 0;
  AVStream *st = t->st;
  ioctx_skip(pb, 4);  // version and flags
  const uint32_t entries = ioctx_get_be32(pb);
  if (t->stts_seen) log_message(c->fc, LOG_WARNING, "Duplicated STTS atom\n");
  t->stts_seen = true;
  t->stts.clear();
  if (entries > 0xFFFFFFEu) return AVERR_NOMEM;
  const uint32_t max_delta = static_cast<uint32_t>(c->opts->max_stts_delta);
  // current_dts follows the deltas as stored, corrected_dts the timeline the file asked for; the
  // gap between them is what later entries must make up.
  int64_t duration = 0, total = 0, current_dts = 0, corrected_dts = 0;
  // Entries past the atom's end are as missing as those past the file's.
  const uint64_t readable = std::min<uint64_t>(entries, entries_that_fit(atom, 8, 8));
  uint32_t i = 0;
  for (; i < readable && !ioctx_at_eof(pb); i++) {
    // Asks for at most 1048576 entries at first and then for one more than is stored, so memory
    // follows what is really read rather than the declared count.
    const uint32_t want = std::min<uint32_t>(std::max<uint32_t>(i + 1, 1048576), entries);
    if (int ret = t->stts.reserve(want); ret < 0) return ret;
    const uint32_t count = ioctx_get_be32(pb);
    uint32_t delta = ioctx_get_be32(pb);
    // Tested after both fields, so a half-read pair is not stored and i stays below entries for
    // the error path after the loop.
    if (ioctx_at_eof(pb)) break;
    log_message(c->fc, LOG_TRACE, "sample_count=%u, sample_duration=%u\n", count, delta);
    // Durations are unsigned, but some writers store negative corrections.
    if (delta > max_delta) {
      const auto magnitude = static_cast<int32_t>(delta);
      log_message(c->fc, LOG_WARNING,
                  "Too large sample offset %u in stts entry %u with count %u in st:%d. Clipping to 1.\n", delta, i,
                  count, st->stream_index);
      delta = 1;
      // A negative value moves the wanted timeline back by its full size, while an oversized
      // positive one counts as 1, like the stored delta. Starting from 0, an entry of -10 with
      // count 1 puts corrected_dts at -10 and current_dts at 1.
      corrected_dts = mov_sat_add(corrected_dts, mov_sat_mul(magnitude < 0 ? int64_t{magnitude} : 1, count));
    } else {
      corrected_dts = mov_sat_add(corrected_dts, mov_sat_mul(delta, count));
    }
    current_dts = mov_sat_add(current_dts, mov_sat_mul(delta, count));
    if (current_dts > corrected_dts) {
      // Later entries absorb the drift, never going below one tick.
      const int64_t drift = (current_dts - corrected_dts) / std::max<uint32_t>(count, 1);
      // Continuing that example, ten samples of 100 give 1001 against 990. The drift is 11 / 10 =
      // 1, so delta becomes 99 and current_dts 991; the last tick is left to a later entry.
      const uint32_t correction = delta > drift ? static_cast<uint32_t>(drift) : delta - 1;
      current_dts = mov_sat_sub(current_dts, mov_sat_mul(correction, count));
      delta -= correction;
    }
    t->stts.data[t->stts.count++] = MovSttsEntry{count, delta};
    duration = mov_sat_add(duration, mov_sat_mul(delta, count));
    total += count;
  }
  // Both totals move together or not at all. This comes before the truncation check, so the
  // entries of a cut table count towards the frame rate too.
  if (duration > 0 && duration <= INT64_MAX - t->duration_for_fps && total <= INT32_MAX - t->frames_for_fps) {
    t->duration_for_fps += duration;
    t->frames_for_fps += total;
  }
  // The entries read so far stay in stts, but the frame count, the stream duration and track_end
  // keep their former values.
  if (i < entries) {
    log_message(c->fc, LOG_WARNING, "reached eof, corrupted STTS atom\n");
    return AVERR_EOF;
  }
  st->frame_count = total;
  if (duration && (st->duration == AV_TS_UNSET || st->duration > duration)) st->duration = duration;
  if (st->params->kind == MEDIA_KIND_DATA && total > 0 && duration == 0) {
    log_message(c->fc, LOG_WARNING,
                "All samples in data stream index:id [%d:%d] have zero duration, stream set to be discarded by "
                "default. Override using AVStream->discard or -discard for vidrax command.\n",
                st->stream_index, st->stream_id);
    st->discard = DISCARD_ALL;
  }
  t->track_end = duration;
  return 0;
}

int mov_read_ctts(MovContext *c, AVIOContext *pb, MovAtom atom) {
  MovTrack *t = c->current_track();
  if (!t) return 0;
  ioctx_skip(pb, 4);
  const uint32_t entries = ioctx_get_be32(pb);
  if (!entries) return 0;
  if (entries > 0x1FFFFFFEu) return AVERR_INVALIDDATA;
  t->ctts.clear();
  if (int ret = t->ctts.reserve(std::min<uint64_t>(entries, entries_that_fit(atom, 8, 8))); ret < 0) return ret;
  uint32_t i = 0;
  for (; i < entries && !ioctx_at_eof(pb); i++) {
    const auto count = static_cast<int32_t>(ioctx_get_be32(pb));
    const auto offset = static_cast<int32_t>(ioctx_get_be32(pb));
    if (ioctx_at_eof(pb)) break;
    // Read as signed, counts from 2^31 up are skipped along with zero, so a stored run has a count
    // between 1 and INT32_MAX.
    if (count <= 0) {
      log_message(c->fc, LOG_TRACE, "ignoring CTTS entry with count=%d duration=%d\n", count, offset);
      continue;
    }
    if (int ret = t->ctts.push(MovCttsEntry{static_cast<uint32_t>(count), offset}); ret < 0) return ret;
    // The last two entries are often garbage written by broken muxers.
    if (i + 2 < entries) {
      // Of five entries the first three are tested and the last two just stored. One offset beyond
      // 2^28 in either direction empties the whole table, and the caller sees success.
      if (offset < -(1 << 28) || offset > (1 << 28)) {
        log_message(c->fc, LOG_WARNING, "CTTS invalid\n");
        t->ctts.clear();
        return 0;
      }
      if (offset < 0) {
        const int32_t shift = offset == INT32_MIN ? INT32_MAX : -offset;
        // Keeps the largest step below zero: offsets of -512, -1024 and 200 raise a shift of 0 to
        // 1024.
        if (shift > t->dts_shift) {
          t->dts_shift = shift;
          log_message(c->fc, LOG_DEBUG, "mov_update_dts_shift(): dts_shift set to %d\n", shift);
        }
      }
    }
  }
  log_message(c->fc, LOG_TRACE, "dts shift %d\n", t->dts_shift);
  if (i < entries) {
    log_message(c->fc, LOG_WARNING, "reached eof, corrupted CTTS atom\n");
    return AVERR_EOF;
  }
  return 0;
}

int mov_read_stsc(MovContext *c, AVIOContext *pb, MovAtom atom) {
  MovTrack *t = c->current_track();
  if (!t) return 0;
  ioctx_skip(pb, 4);
  const uint32_t entries = ioctx_get_be32(pb);
  if (uint64_t{entries} * 12 + 8 > static_cast<uint64_t>(atom.size)) return AVERR_INVALIDDATA;
  if (!entries) return 0;
  // An empty table returns before the mark is set, so a later stsc with entries is still taken;
  // after that the first one wins.
  if (t->stsc_seen) {
    log_message(c->fc, LOG_WARNING, "Ignoring duplicated STSC atom\n");
    return 0;
  }
  t->stsc_seen = true;
  if (int ret = t->stsc.reserve(entries); ret < 0) return ret;
  for (uint32_t i = 0; i < entries; i++) {
    MovStscEntry e;
    e.first = ioctx_get_be32(pb);
    e.count = ioctx_get_be32(pb);
    e.id = ioctx_get_be32(pb);
    if (ioctx_at_eof(pb)) {
      log_message(c->fc, LOG_WARNING, "reached eof, corrupted STSC atom\n");
      return AVERR_EOF;
    }
    t->stsc.data[t->stsc.count++] = e;
  }
  // Repair from the last entry to the first: an inner entry that is out of
  // order takes the run of the entry after it.
  MovArray<MovStscEntry> &s = t->stsc;
  for (int64_t i = int64_t{s.count} - 1; i >= 0; i--) {
    const auto k = static_cast<uint32_t>(i);
    // Chunk numbers start at 1 and rise with each entry, so entry i cannot begin before chunk i +
    // 1.
    const int64_t first_min = i + 1;
    // The next entry has already been repaired but the previous one has not, so an entry can fail
    // because of a bad predecessor. Firsts of 1, 9, 5 fail at the 5, which becomes 10, and the 9
    // then passes.
    const bool invalid = (k + 1 < s.count && s[k].first >= s[k + 1].first) || (k > 0 && s[k].first <= s[k - 1].first) ||
                         s[k].first < first_min || s[k].first > INT32_MAX || s[k].count < 1 || s[k].id < 1;
    if (!invalid) continue;
    log_message(c->fc, LOG_WARNING, "STSC entry %d is invalid (first=%d count=%d id=%d)\n", static_cast<int>(i),
                static_cast<int32_t>(s[k].first), static_cast<int32_t>(s[k].count), static_cast<int32_t>(s[k].id));
    if (k + 1 >= s.count) {
      // A last run without samples is dropped, and the entry before it is then judged as the last.
      // A table of one entry is not emptied; its count is raised to 1 instead.
      if (s[k].count == 0 && k > 0) {
        s.count--;
        continue;
      }
      int64_t first = std::clamp<int64_t>(s[k].first, first_min, INT32_MAX);
      if (k > 0 && first <= s[k - 1].first) first = std::min<int64_t>(int64_t{s[k - 1].first} + 1, INT32_MAX);
      s[k].first = static_cast<uint32_t>(first);
      s[k].count = std::max<uint32_t>(s[k].count, 1);
      s[k].id = std::max<uint32_t>(s[k].id, 1);
      continue;
    }
    // Firsts of 1, 2, 2, 7 become 1, 2, 6, 7, with the third entry sharing the last one's count
    // and id.
    s[k].first = s[k + 1].first - 1;  // the next entry is valid, so its first is at least 2
    s[k].count = s[k + 1].count;
    s[k].id = s[k + 1].id;
  }
  return 0;
}

int mov_read_stco(MovContext *c, AVIOContext *pb, MovAtom atom) {
  MovTrack *t = c->current_track();
  if (!t) {
    log_message(c->fc, LOG_WARNING, "STCO outside TRAK\n");
    return 0;
  }
  ioctx_skip(pb, 4);
  const uint32_t entries = ioctx_get_be32(pb);
  if (!entries) return 0;
  if (t->stco_seen) {
    log_message(c->fc, LOG_WARNING, "Ignoring duplicated STCO atom\n");
    return 0;
  }
  t->stco_seen = true;
  const bool wide = atom.type == mov_tag('c', 'o', '6', '4');
  if (entries > entries_that_fit(atom, 8, wide ? 8 : 4)) {
    log_message(c->fc, LOG_WARNING, "reached eof, corrupted STCO atom\n");
    return AVERR_EOF;
  }
  if (int ret = t->chunk_offsets.reserve(entries); ret < 0) return ret;
  for (uint32_t i = 0; i < entries; i++) {
    const uint64_t off = wide ? ioctx_get_be64(pb) : ioctx_get_be32(pb);
    // Offsets are kept signed, so a value from 2^63 up is held at INT64_MAX instead of turning
    // negative.
    t->chunk_offsets.data[t->chunk_offsets.count++] = off > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(off);
  }
  if (ioctx_at_eof(pb)) {
    log_message(c->fc, LOG_WARNING, "reached eof, corrupted STCO atom\n");
    return AVERR_EOF;
  }
  return 0;
}

int mov_read_stsz(MovContext *c, AVIOContext *pb, MovAtom atom) {
  MovTrack *t = c->current_track();
  if (!t) return 0;
  ioctx_skip(pb, 4);
  uint32_t sample_size = 0, field_size = 32;
  if (atom.type == mov_tag('s', 't', 's', 'z')) {
    sample_size = ioctx_get_be32(pb);
    if (!t->sample_size) t->sample_size = sample_size;  // keep a size the sample description computed
    t->stsz_sample_size = sample_size;
  } else {
    ioctx_skip(pb, 3);
    field_size = static_cast<uint32_t>(ioctx_get_byte(pb));
  }
  const uint32_t entries = ioctx_get_be32(pb);
  if (t->stsz_seen) log_message(c->fc, LOG_WARNING, "Duplicated STSZ atom\n");
  t->stsz_seen = true;
  t->sample_count = entries;
  t->sample_sizes.clear();
  // With a common size no table is read: sample_sizes stays empty, and stsz_sample_size and
  // sample_count describe the samples.
  if (sample_size) return 0;
  if (field_size != 4 && field_size != 8 && field_size != 16 && field_size != 32) {
    log_message(c->fc, LOG_ERROR, "Invalid sample field size %u\n", field_size);
    return AVERR_INVALIDDATA;
  }
  if (!entries) return 0;
  // Adding 4 rounds an odd number of 4-bit fields up to a whole byte: three entries give (12 + 4)
  // >> 3 = 2. With wider fields the shift drops the 4 again.
  const uint64_t bytes = (uint64_t{entries} * field_size + 4) >> 3;
  // Both layouts spend 12 bytes before the table; testing the size first keeps the difference from
  // going negative before the cast.
  if (atom.size < 12 || bytes > static_cast<uint64_t>(atom.size - 12)) {
    log_message(c->fc, LOG_WARNING, "STSZ atom truncated\n");
    return AVERR_INVALIDDATA;
  }
  if (int ret = t->sample_sizes.reserve(entries); ret < 0) return ret;
  int64_t data_size = 0;
  uint8_t pending = 0;
  for (uint32_t i = 0; i < entries; i++) {
    uint32_t v;
    switch (field_size) {
      case 4:
        // Two 4-bit sizes share a byte, high half first, so the byte fetched at an even index is
        // kept for the next turn: 0x5A gives 5, then 10.
        if (!(i & 1)) pending = static_cast<uint8_t>(ioctx_get_byte(pb));
        v = (i & 1) ? pending & 0xF : pending >> 4;
        break;
      case 8: v = static_cast<uint32_t>(ioctx_get_byte(pb)); break;
      case 16: v = ioctx_get_be16(pb); break;
      default: v = ioctx_get_be32(pb); break;
    }
    t->sample_sizes.data[t->sample_sizes.count++] = v;
    data_size += v;
  }
  if (ioctx_at_eof(pb)) {
    log_message(c->fc, LOG_WARNING, "STSZ atom truncated\n");
    return AVERR_INVALIDDATA;
  }
  t->data_size = data_size;
  return 0;
}

namespace {

// Serves stss and stps, which share one layout. The old list is cleared only after the count has
// passed, so an atom refused for its count leaves the earlier list in place.
int read_sample_list(MovContext *c, AVIOContext *pb, MovAtom atom, MovArray<uint32_t> *list, const char *name) {
  ioctx_skip(pb, 4);
  const uint32_t entries = ioctx_get_be32(pb);
  if (entries > entries_that_fit(atom, 8, 4)) {
    log_message(c->fc, LOG_WARNING, "reached eof, corrupted %s atom\n", name);
    return AVERR_EOF;
  }
  list->clear();
  if (int ret = list->reserve(entries); ret < 0) return ret;
  for (uint32_t i = 0; i < entries; i++) list->data[list->count++] = ioctx_get_be32(pb);
  return 0;
}

}  // namespace

int mov_read_stss(MovContext *c, AVIOContext *pb, MovAtom atom) {
  MovTrack *t = c->current_track();
  if (!t) return 0;
  if (t->stss_seen) log_message(c->fc, LOG_WARNING, "Duplicated STSS atom\n");
  t->stss_seen = true;
  const int ret = read_sample_list(c, pb, atom, &t->keyframes, "STSS");
  log_message(c->fc, LOG_TRACE, "keyframe_count = %u\n", t->keyframes.count);
  if (ret >= 0 && t->keyframes.empty() && t->st->params->kind == MEDIA_KIND_VIDEO &&
      fmt_stream_state(t->st)->parse_mode == PARSE_NONE)
    fmt_stream_state(t->st)->parse_mode = PARSE_HEADERS;  // key frames must come from the bitstream
  return ret;
}

int mov_read_stps(MovContext *c, AVIOContext *pb, MovAtom atom) {
  MovTrack *t = c->current_track();
  if (!t) return 0;
  return read_sample_list(c, pb, atom, &t->partial_sync, "STPS");
}

// The atom carries no entry count: each byte after the version and flags is one entry, so a size
// of 104 means 100 entries.
int mov_read_sdtp(MovContext *c, AVIOContext *pb, MovAtom atom) {
  MovTrack *t = c->current_track();
  if (!t) return 0;
  if (atom.size < 4) return AVERR_INVALIDDATA;
  ioctx_skip(pb, 4);
  const int64_t entries = atom.size - 4;
  if (entries > UINT32_MAX) return AVERR_INVALIDDATA;
  t->sdtp.clear();
  if (int ret = t->sdtp.reserve(static_cast<uint64_t>(entries)); ret < 0) return ret;
  // Stops at the end of the input and keeps what was read, so the table may be shorter than the
  // atom's size promised.
  for (int64_t i = 0; i < entries && !ioctx_at_eof(pb); i++)
    t->sdtp.data[t->sdtp.count++] = static_cast<uint8_t>(ioctx_get_byte(pb));
  return 0;
}

// Keeps two kinds of sample group in one table, where a later accepted atom replaces an earlier
// one. Other groupings return without touching it.
int mov_read_sbgp(MovContext *c, AVIOContext *pb, MovAtom atom) {
  MovTrack *t = c->current_track();
  if (!t || atom.size < 12) return 0;
  const int version = ioctx_get_byte(pb);
  ioctx_skip(pb, 3);
  const uint32_t grouping = ioctx_get_be32(pb);
  if (grouping != mov_tag('r', 'a', 'p', ' ') && grouping != mov_tag('s', 'y', 'n', 'c')) return 0;
  if (version == 1) ioctx_skip(pb, 4);  // grouping type parameter
  const uint32_t entries = ioctx_get_be32(pb);
  // Version 1 has 4 more header bytes, so 16 precede its entries instead of 12. A version 0 atom
  // of 28 bytes holds (28 - 12) / 8 = 2 runs.
  if (entries > entries_that_fit(atom, version == 1 ? 16 : 12, 8)) return AVERR_INVALIDDATA;
  t->rap_group.clear();
  if (int ret = t->rap_group.reserve(entries); ret < 0) return ret;
  for (uint32_t i = 0; i < entries; i++) {
    MovSbgpEntry e;
    e.count = ioctx_get_be32(pb);
    e.index = ioctx_get_be32(pb);
    t->rap_group.data[t->rap_group.count++] = e;
  }
  return 0;
}
