// The per-track index: the sample tables of a finished track turned into
// the generic seek index (one entry per sample, or per piece of a chunk for
// uncompressed audio), with the composition offset and dependency flag of
// each entry kept beside it.
#include <algorithm>
#include <cinttypes>
#include <climits>

#include "format/io/ioctx.h"
#include "format/mov/mov.h"
#include "util/log.h"

namespace {

// Bytes the input holds, or -1 when unknown.
int64_t input_size(MovContext *c) {
  // No io context, or a reported size of zero or less, gives -1. Both index builders then skip
  // their check of the tables against the file size.
  if (!c->fc->io) return -1;
  const int64_t size = ioctx_size(c->fc->io);
  return size > 0 ? size : -1;
}

// The chunks of stsc entry i: up to the next entry's first chunk.
uint32_t chunks_of_entry(const MovTrack *t, uint32_t i) {
  const uint32_t first = t->stsc[i].first;
  // Chunk numbers in stsc count from 1, so the last entry ends at the chunk count plus one. With
  // entries starting at 1 and 4 and ten chunks, the entries cover 3 and 7 chunks.
  const uint32_t end = i + 1 < t->stsc.count ? t->stsc[i + 1].first : t->chunk_offsets.count + 1;
  // An entry that does not start below its successor covers no chunks; without the test the
  // unsigned subtraction would wrap.
  return end > first ? end - first : 0;
}

// Makes room for extra more entries in the seek index and in the parallel extra array, without
// changing either count. Both must grow together, since mov_index_append writes one element to
// each.
int reserve_entries(MovTrack *t, uint64_t extra) {
  DemuxStreamState *ds = fmt_stream_state(t->st);
  const uint64_t want = uint64_t{static_cast<uint32_t>(ds->index_count)} + extra;
  // Bounds the byte size to 32 bits and the entry count to the signed 32-bit range before the
  // multiplication below.
  if (want >= UINT32_MAX / sizeof(IndexEntry) || want > INT32_MAX) return AVERR_NOMEM;
  auto *entries = static_cast<IndexEntry *>(
      mem_fast_realloc(ds->index_entries, &ds->index_capacity, static_cast<size_t>(want) * sizeof(IndexEntry)));
  if (!entries) return AVERR_NOMEM;
  ds->index_entries = entries;
  return t->extra.reserve(want);
}

// Uncompressed audio described one sample per tick: pieces of up to 1024
// samples (or whole frames of compressed QuickTime sound).
int build_chunk_index(MovContext *c, MovTrack *t) {
  AVStream *st = t->st;
  const uint32_t spf = static_cast<uint32_t>(std::max(t->samples_per_frame, 0));
  // The work takes two passes: this one only adds up entries and bytes, so the total can be
  // checked and reserved once; the second walks the chunks and appends the pieces.
  uint64_t total = 0, bytes = 0;
  for (uint32_t i = 0; i < t->stsc.count; i++) {
    const uint32_t chunk_samples = t->stsc[i].count;
    // Each stsc entry but the last must hold whole frames: with 6 samples per frame, 1020 passes
    // and 1024 is refused.
    if (i != t->stsc.count - 1 && spf && chunk_samples % spf) {
      log_message(c->fc, LOG_ERROR, "error unaligned chunk\n");
      return AVERR_INVALIDDATA;
    }
    uint64_t count, chunk_bytes;
    // From 160 samples per frame upwards each frame becomes one entry. Smaller frames are grouped,
    // and plain samples are cut by count alone.
    if (spf >= 160) {
      count = chunk_samples / spf;
      chunk_bytes = count * static_cast<uint32_t>(t->bytes_per_frame);
    } else if (spf > 1) {
      // The largest multiple of the frame length within 1024, so a piece does not split a frame.
      // For 6 samples per frame that is 1020, and a chunk of 3000 samples rounds up to 3 pieces.
      const uint32_t samples = (1024 / spf) * spf;
      count = (uint64_t{chunk_samples} + samples - 1) / samples;
      chunk_bytes = uint64_t{chunk_samples} / spf * static_cast<uint32_t>(t->bytes_per_frame);
    } else {
      count = (uint64_t{chunk_samples} + 1023) / 1024;
      chunk_bytes = uint64_t{chunk_samples} * t->sample_size;
    }
    // Saturating: a sum past the file size is refused below anyway.
    uint64_t n = 0;
    if (__builtin_mul_overflow(uint64_t{chunks_of_entry(t, i)}, count, &n) || __builtin_add_overflow(total, n, &total))
      total = UINT64_MAX;
    if (__builtin_mul_overflow(uint64_t{chunks_of_entry(t, i)}, chunk_bytes, &n) || __builtin_add_overflow(bytes, n, &bytes))
      bytes = UINT64_MAX;
  }
  log_message(c->fc, LOG_TRACE, "chunk count %" PRIu64 "\n", total);
  const int64_t file_size = input_size(c);
  // Done before the reservation, so that a tiny table claiming a huge amount of data does not
  // cause a huge allocation.
  if (file_size >= 0 && bytes > static_cast<uint64_t>(file_size)) {
    log_message(c->fc, LOG_ERROR, "stream %d, sample tables describe %" PRIu64 " bytes, more than the file holds\n",
                st->stream_index, bytes);
    return AVERR_INVALIDDATA;
  }
  if (int ret = reserve_entries(t, total); ret < 0) return ret;
  DemuxStreamState *ds = fmt_stream_state(st);
  int64_t dts = 0;
  uint32_t stsc_index = 0;
  for (uint32_t i = 0; i < t->chunk_offsets.count; i++) {
    int64_t offset = t->chunk_offsets[i];
    // The loop counts chunks from 0 and stsc from 1, hence i + 1. The cursor moves one entry at a
    // time and only on an exact match, so it relies on strictly rising first values.
    if (stsc_index + 1 < t->stsc.count && i + 1 == t->stsc[stsc_index + 1].first) stsc_index++;
    uint32_t chunk_samples = t->stsc[stsc_index].count;
    while (chunk_samples > 0) {
      uint32_t samples;
      uint64_t size;
      if (spf > 1 && !t->bytes_per_frame) {
        log_message(c->fc, LOG_ERROR, "Zero bytes per frame, but %d samples per frame\n", static_cast<int>(spf));
        return AVERR_PATCHWELCOME;
      }
      if (spf >= 160) {
        samples = spf;
        size = static_cast<uint32_t>(t->bytes_per_frame);
      } else if (spf > 1) {
        samples = std::min((1024 / spf) * spf, chunk_samples);
        size = uint64_t{samples / spf} * static_cast<uint32_t>(t->bytes_per_frame);
      } else {
        samples = std::min<uint32_t>(1024, chunk_samples);
        size = uint64_t{samples} * t->sample_size;
      }
      // Holds the second pass to the number of entries that the first one counted and reserved.
      if (static_cast<uint64_t>(ds->index_count) >= total) {
        log_message(c->fc, LOG_ERROR, "wrong chunk count %" PRIu64 "\n", total);
        return AVERR_INVALIDDATA;
      }
      if (size > MOV_MAX_SAMPLE_SIZE) {
        log_message(c->fc, LOG_ERROR, "Sample size %u is too large\n", static_cast<uint32_t>(size));
        return AVERR_INVALIDDATA;
      }
      log_message(c->fc, LOG_TRACE, "AVIndex stream %d, chunk %u, offset %" PRIx64 ", dts %" PRId64 ", size %u, duration %u\n",
                  st->stream_index, i, offset, dts, static_cast<uint32_t>(size), samples);
      // Every piece is a keyframe at distance 0, since decoding can start at any of them.
      if (int ret = mov_index_append(t, offset, dts, static_cast<uint32_t>(size), 0, INDEX_KEYFRAME, MovEntryExtra{});
          ret < 0)
        return ret;
      offset = mov_sat_add(offset, static_cast<int64_t>(size));
      // One sample lasts one tick here, so the sample count is also the duration.
      dts = mov_sat_add(dts, samples);
      chunk_samples -= samples;
      if (samples == 0) break;
    }
  }
  t->data_size = static_cast<int64_t>(bytes);
  return 0;
}

int build_sample_index(MovContext *c, MovTrack *t) {
  AVStream *st = t->st;
  const uint32_t sample_count = t->sample_count;
  if (!sample_count) return 0;
  // A constant size needs count × size bytes: a 20-byte stsz may claim
  // billions of samples that no file holds.
  const int64_t file_size = input_size(c);
  if (t->stsz_sample_size && file_size >= 0 &&
      uint64_t{sample_count} * t->stsz_sample_size > static_cast<uint64_t>(file_size)) {
    log_message(c->fc, LOG_ERROR, "stream %d, %u samples of %u bytes do not fit in the file\n", st->stream_index,
                sample_count, t->stsz_sample_size);
    return AVERR_INVALIDDATA;
  }
  // The loop below reads sample_sizes by sample number without a further bounds test, so the table
  // must cover every sample.
  if (!t->stsz_sample_size && t->sample_sizes.count < sample_count) return AVERR_INVALIDDATA;
  if (int ret = reserve_entries(t, sample_count); ret < 0) return ret;

  const bool all_key = !t->stss_seen;
  // An stss that is present but empty marks nothing as key. Audio then treats every sample as key,
  // other tracks only the first one.
  const bool key_absent = t->stss_seen && t->keyframes.empty();
  // Each table has a cursor that only moves forward, so the whole index is built in one sweep. The
  // run-length tables also count the samples used up in the current run.
  uint32_t stss_index = 0, stps_index = 0, stts_index = 0, stts_sample = 0, ctts_index = 0, ctts_sample = 0;
  uint32_t rap_index = 0, rap_sample = 0;
  uint32_t current = 0, stsc_index = 0;
  const uint32_t desc_count = std::max<uint32_t>(t->descs.count, 1);
  int64_t dts = 0;
  // Bytes from the last keyframe to the current sample. A keyframe of 5000 bytes followed by
  // samples of 800 and 900 gives distances 0, 5000 and 5800.
  int32_t distance = 0;
  for (uint32_t i = 0; i < t->chunk_offsets.count && current < sample_count; i++) {
    if (stsc_index + 1 < t->stsc.count && i + 1 == t->stsc[stsc_index + 1].first) stsc_index++;
    int64_t offset = t->chunk_offsets[i];
    const uint32_t chunk_samples = t->stsc[stsc_index].count;
    for (uint32_t j = 0; j < chunk_samples; j++) {
      // Chunks that describe more samples than sample_count are cut short with a message; the
      // entries made so far stay valid and the outer loop ends too.
      if (current >= sample_count) {
        log_message(c->fc, LOG_ERROR, "wrong sample count\n");
        break;
      }
      bool key = all_key;
      if (!all_key) {
        while (stss_index < t->keyframes.count && t->keyframes[stss_index] < current + 1) stss_index++;
        // Keyframe numbers count from 1, so a value of 5 marks the sample with current 4. The loop
        // above drops smaller and repeated numbers, which needs a rising table.
        if (stss_index < t->keyframes.count && t->keyframes[stss_index] == current + 1) {
          key = true;
          stss_index++;
        }
        while (stps_index < t->partial_sync.count && t->partial_sync[stps_index] < current + 1) stps_index++;
        if (stps_index < t->partial_sync.count && t->partial_sync[stps_index] == current + 1) {
          key = true;
          stps_index++;
        }
        if (key_absent && (st->params->kind == MEDIA_KIND_AUDIO || current == 0)) key = true;
      }
      // Runs of the group can only add keyframes, not remove them. With a run of 3 at index 0 and
      // then a run of 1 at index 1, the fourth sample becomes key.
      if (rap_index < t->rap_group.count) {
        if (t->rap_group[rap_index].index > 0) key = true;
        if (++rap_sample >= t->rap_group[rap_index].count) {
          rap_index++;
          rap_sample = 0;
        }
      }
      if (key) distance = 0;
      const uint32_t size = t->stsz_sample_size ? t->stsz_sample_size : t->sample_sizes[current];
      if (size > MOV_MAX_SAMPLE_SIZE) {
        log_message(c->fc, LOG_ERROR, "Sample size %u is too large\n", size);
        return AVERR_INVALIDDATA;
      }
      // Tested before the entry is stored, so that adding size to offset further down cannot
      // overflow.
      if (offset > INT64_MAX - size) {
        log_message(c->fc, LOG_ERROR, "Current offset %" PRId64 " or sample size %u is too large\n", offset, size);
        return AVERR_INVALIDDATA;
      }
      MovEntryExtra extra{};
      // Description ids count from 1 and are stored from 0, capped at the last description: id 3
      // with two descriptions is stored as 1.
      extra.stsd = static_cast<uint16_t>(std::min<uint32_t>(t->stsc[stsc_index].id, desc_count) - 1);
      // Samples beyond the end of ctts keep the initial offset of extra.
      if (ctts_index < t->ctts.count) {
        extra.cts = t->ctts[ctts_index].offset;
        if (++ctts_sample >= t->ctts[ctts_index].count) {
          ctts_index++;
          ctts_sample = 0;
        }
      }
      // Bits 2 and 3 of an sdtp byte tell whether other samples depend on this one; the value 2
      // means none does, so it may be dropped. 0x18 matches, 0x14 does not.
      if (current < t->sdtp.count && (t->sdtp[current] & 0x0C) == 0x08) extra.disposable = 1;
      log_message(c->fc, LOG_TRACE,
                  "AVIndex stream %d, sample %u, offset %" PRIx64 ", dts %" PRId64 ", size %u, distance %d, keyframe %d\n",
                  st->stream_index, current, offset, dts, size, distance, key ? 1 : 0);
      if (int ret = mov_index_append(t, offset, dts, size, distance, key ? INDEX_KEYFRAME : 0, extra); ret < 0)
        return ret;
      offset += size;
      // The sum stops at INT32_MAX instead of overflowing on a long stretch without keyframes.
      distance += static_cast<int32_t>(std::min<uint32_t>(size, INT32_MAX - distance));
      // Runs of 2 samples at 1000 ticks and 1 at 500 give dts 0, 1000 and 2000, and an end of
      // 2500. Once the table is used up, dts stands still.
      if (stts_index < t->stts.count) {
        dts = mov_sat_add(dts, t->stts[stts_index].duration);
        if (++stts_sample >= t->stts[stts_index].count) {
          stts_index++;
          stts_sample = 0;
        }
      }
      current++;
    }
  }
  t->has_cts = !t->ctts.empty();
  // Uses the samples actually indexed, which may be fewer than sample_count when the chunks run
  // out early. With individual sizes the product is 0.
  if (!t->data_size) t->data_size = int64_t{t->stsz_sample_size} * current;
  if (t->track_end < dts) t->track_end = dts;
  return 0;
}

// Frame rate, aspect ratio and bit rate from the finished tables.
void describe_track(MovContext *c, MovTrack *t) {
  AVStream *st = t->st;
  AVCodecParams *par = st->params;
  if (par->kind == MEDIA_KIND_VIDEO) {
    // The pixel shape is the display ratio divided by the coded ratio, unless one is already set.
    // A 1024x576 track holding 720x576 pictures gives 64:45.
    if (t->width && t->height && par->width && par->height && !st->sample_aspect_ratio.numerator &&
        (t->width != par->width || t->height != par->height)) {
      int64_t num = int64_t{t->width} * par->height, den = int64_t{t->height} * par->width;
      const int64_t g = gcd64(num, den);
      if (g > 0 && num / g <= INT32_MAX && den / g <= INT32_MAX)
        st->sample_aspect_ratio = AVFraction{static_cast<int32_t>(num / g), static_cast<int32_t>(den / g)};
    }
    // A constant rate is assumed for a single run, or when only the final sample differs. Time
    // scale 30000 with duration 1001 gives 30000/1001.
    if (t->stts.count == 1 || (t->stts.count == 2 && t->stts[1].count == 1)) {
      if (t->stts[0].duration)
        st->real_frame_rate = AVFraction{t->time_scale, static_cast<int32_t>(std::min<uint32_t>(t->stts[0].duration, INT32_MAX))};
    }
    if (t->duration_for_fps > 0 && t->frames_for_fps > 0) {
      int64_t num = int64_t{t->time_scale} * t->frames_for_fps, den = t->duration_for_fps;
      // Halving both sides keeps the ratio nearly intact while bringing them into 32 bits; den can
      // reach 0 this way, hence the test below.
      while (num > INT32_MAX || den > INT32_MAX) {
        num >>= 1;
        den >>= 1;
      }
      const int64_t g = gcd64(num, den);
      if (den > 0 && g > 0) st->avg_frame_rate = AVFraction{static_cast<int32_t>(num / g), static_cast<int32_t>(den / g)};
    }
  }
  // Bits times ticks per second over the length in ticks: 1000000 bytes at time scale 1000 over
  // 8000 ticks is 1000000 bits per second. The division in the test keeps the product within 64
  // bits.
  if (t->track_end > 0 && t->data_size > 0 && !par->bit_rate &&
      t->data_size <= INT64_MAX / 8 / std::max(t->time_scale, 1))
    par->bit_rate = t->data_size * 8 * t->time_scale / t->track_end;
  (void)c;
}

}  // namespace

// Appends to the seek index and the extra array in step, so the same position in both describes
// the same sample. Code that inserts, removes or reorders entries must treat both alike.
int mov_index_append(MovTrack *t, int64_t pos, int64_t dts, uint32_t size, int32_t distance, int32_t flags,
                     MovEntryExtra extra) noexcept {
  DemuxStreamState *ds = fmt_stream_state(t->st);
  // index_capacity is in bytes while extra.capacity is in elements, hence the division on one side
  // only.
  if (static_cast<uint32_t>(ds->index_count) >= ds->index_capacity / sizeof(IndexEntry) ||
      t->extra.count >= t->extra.capacity) {
    if (int ret = reserve_entries(t, 1); ret < 0) return ret;
  }
  IndexEntry *e = &ds->index_entries[ds->index_count++];
  e->pos = pos;
  e->timestamp = dts;
  // The size sits above two flag bits, so it must stay below 2^30 or its top bits are lost. Size
  // 100 with flags 1 is stored as 401.
  e->flags_and_size = size << 2 | (static_cast<uint32_t>(flags) & 3);
  e->min_distance = distance;
  t->extra.data[t->extra.count++] = extra;
  return 0;
}

// Checks the tables against each other, settles the time scale, builds and edits the index, then
// derives the stream's rates from the result. Missing tables leave the track without entries but
// still return 0; contradictory ones return an error.
int mov_finish_track(MovContext *c, MovTrack *t) noexcept {
  AVStream *st = t->st;
  if (!t->chunk_offsets.empty() && t->stts.empty()) t->stsc.clear();
  // A track with neither chunks nor samples passes, as in a fragmented file whose samples arrive
  // later. Past this test, a track with chunks has a nonempty stsc, which both builders read
  // without checking.
  if ((!t->chunk_offsets.empty() &&
       (t->stts.empty() || t->stsc.empty() || (!t->sample_size && !t->sample_count))) ||
      (t->chunk_offsets.empty() && t->sample_count)) {
    log_message(c->fc, LOG_ERROR, "stream %d, missing mandatory atoms, broken header\n", st->stream_index);
    t->stsc.clear();
    t->sample_count = 0;
    return 0;
  }
  if (!t->stsc.empty() && t->stsc[t->stsc.count - 1].first > t->chunk_offsets.count) {
    log_message(c->fc, LOG_ERROR, "stream %d, contradictionary STSC and STCO\n", st->stream_index);
    return AVERR_INVALIDDATA;
  }
  // Must come before the time base is set and the rates are computed; afterwards the scale is at
  // least 1.
  if (t->time_scale <= 0) {
    log_message(c->fc, LOG_WARNING, "stream %d, timescale not set\n", st->stream_index);
    t->time_scale = c->time_scale > 0 ? c->time_scale : 1;
  }
  fmt_set_pts_info(st, 64, 1, static_cast<uint32_t>(t->time_scale));
  mov_finish_codec(c, t);

  int ret = 0;
  if (!t->chunk_offsets.empty()) {
    mov_edit_list_prepass(c, t);
    // A single stts run of one tick per sample would give one entry per audio sample, so such
    // tracks are indexed in pieces instead.
    const bool pcm_chunks = st->params->kind == MEDIA_KIND_AUDIO && t->stts.count == 1 && t->stts[0].duration == 1;
    ret = pcm_chunks ? build_chunk_index(c, t) : build_sample_index(c, t);
    if (ret < 0) return ret;
    ret = mov_apply_edit_list(c, t);
    if (ret < 0) return ret;
  }
  // Runs after the builders because it reads the data_size and track_end that they may set.
  describe_track(c, t);
  mov_open_dref(c, t);
  return 0;
}
