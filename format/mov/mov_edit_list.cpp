// Edit lists: reading elst, the simple start offset of an empty edit
// followed by one edit, and the rewrite of a track's index so that packets
// come out in the order and with the times the edits give: samples before
// an edit's start stay (to be decoded) but are marked for discarding,
// audio priming becomes skip samples, and the first presentation time is 0.
#include <algorithm>
#include <cinttypes>
#include <climits>

#include "format/io/ioctx.h"
#include "format/mov/mov.h"
#include "util/log.h"

int mov_read_elst(MovContext *c, AVIOContext *pb, MovAtom atom) {
  MovTrack *t = c->current_track();
  if (!t || c->opts->ignore_editlist) return 0;
  const int version = ioctx_get_byte(pb);
  ioctx_skip(pb, 3);
  const uint32_t declared = ioctx_get_be32(pb);
  const int64_t entry_size = version == 1 ? 20 : 12;
  if (t->elst_seen) log_message(c->fc, LOG_WARNING, "Duplicated ELST atom\n");
  t->elst_seen = true;
  t->elst.clear();
  const int64_t room = atom.size - 8;
  if (room < 0) return AVERR_INVALIDDATA;
  uint64_t entries = declared;
  if (uint64_t{declared} * entry_size != static_cast<uint64_t>(room)) {
    if (c->fc->strict_std_compliance >= 1) {
      log_message(c->fc, LOG_ERROR, "Invalid edit list entry_count: %d for elst atom of size: %" PRId64 " bytes.\n",
                  static_cast<int32_t>(declared), atom.size + 8);
      return AVERR_INVALIDDATA;
    }
    entries = static_cast<uint64_t>(room / entry_size);
    if (room % entry_size)
      log_message(c->fc, LOG_WARNING, "ELST atom of %" PRId64 " bytes, bigger than %d entries.\n", atom.size + 8,
                  static_cast<int32_t>(entries));
  }
  if (int ret = t->elst.reserve(entries); ret < 0) return ret;
  for (uint64_t i = 0; i < entries && !ioctx_at_eof(pb); i++) {
    MovElstEntry e;
    if (version == 1) {
      e.duration = static_cast<int64_t>(ioctx_get_be64(pb));
      e.time = static_cast<int64_t>(ioctx_get_be64(pb));
    } else {
      e.duration = ioctx_get_be32(pb);
      e.time = static_cast<int32_t>(ioctx_get_be32(pb));
    }
    e.rate = static_cast<int32_t>(ioctx_get_be32(pb));
    if (e.time < -1 && c->fc->strict_std_compliance >= 1) {
      log_message(c->fc, LOG_ERROR, "Track %d, edit %d: Invalid edit list media time=%" PRId64 "\n",
                  t->st->stream_index, static_cast<int>(i), e.time);
      return AVERR_INVALIDDATA;
    }
    if (e.duration < 0) e.duration = 0;
    t->elst.data[t->elst.count++] = e;
  }
  return 0;
}

void mov_edit_list_prepass(MovContext *c, MovTrack *t) noexcept {
  t->empty_duration = 0;
  t->start_time = 0;
  uint32_t first = 0;
  if (t->elst.count >= 2 && t->elst[0].time == -1) {
    t->empty_duration = t->elst[0].duration;
    first = 1;
  }
  uint32_t nonempty = 0;
  for (uint32_t i = 0; i < t->elst.count; i++)
    if (t->elst[i].time != -1) nonempty++;
  if (first < t->elst.count) t->start_time = std::max<int64_t>(t->elst[first].time, 0);
  if (nonempty > 1 && !c->opts->advanced_editlist)
    log_message(c->fc, LOG_WARNING,
                c->fragmented ? "multiple edit list entries, not supported in fragmented MP4 files\n"
                              : "multiple edit list entries, Use -advanced_editlist to correctly decode otherwise "
                                "a/v desync might occur\n");
}

namespace {

struct OldEntry {
  IndexEntry e;
  MovEntryExtra x;
};

// The last key entry whose presentation time is at or before pts (any
// entry with any_entry); -1 when none.
int64_t find_prev_closest(const MovArray<OldEntry> &old, int64_t dts_shift, int64_t pts, bool any_entry) {
  int64_t found = -1;
  for (uint32_t i = 0; i < old.count; i++) {
    // Entries are in decoding order; stop once decoding times pass the target.
    if (old[i].e.timestamp > pts) break;
    if (!any_entry && !(index_entry_flags(&old[i].e) & INDEX_KEYFRAME)) continue;
    if (mov_sat_add(mov_sat_add(old[i].e.timestamp, dts_shift), old[i].x.cts) <= pts || any_entry) found = i;
  }
  // A key frame whose composition offset puts it after the target can still
  // be the right start when nothing earlier decodes: take the first key.
  if (found < 0 && !any_entry)
    for (uint32_t i = 0; i < old.count; i++)
      if (index_entry_flags(&old[i].e) & INDEX_KEYFRAME) return old[i].e.timestamp <= pts ? i : -1;
  return found;
}

}  // namespace

int mov_apply_edit_list(MovContext *c, MovTrack *t) noexcept {
  AVStream *st = t->st;
  DemuxStreamState *ds = fmt_stream_state(st);
  AVCodecParams *par = st->params;
  if (c->opts->ignore_editlist || t->elst.empty()) return 0;
  if (!c->opts->advanced_editlist || t->stts.empty() || c->opts->use_mfra_for != MOV_USE_MFRA_AUTO) {
    if (c->opts->advanced_editlist && (t->stts.empty() || c->opts->use_mfra_for != MOV_USE_MFRA_AUTO))
      log_message(c->fc, LOG_WARNING, "advanced_editlist does not work with fragmented MP4. disabling.\n");
    // The simple form: the first edit's media time starts the track,
    // delayed by a leading empty edit.
    const int64_t empty = scale_to_base(t->empty_duration, AVFraction{1, c->time_scale}, st->time_base);
    const int64_t offset = mov_sat_sub(t->start_time, empty);
    t->time_offset = offset;
    if (offset)
      for (int32_t i = 0; i < ds->index_count; i++)
        ds->index_entries[i].timestamp = mov_sat_sub(ds->index_entries[i].timestamp, offset);
    t->track_end = mov_sat_sub(t->track_end, offset);
    return 0;
  }
  if (ds->index_count <= 0) return 0;
  if (c->time_scale == 0) {
    log_message(c->fc, LOG_WARNING, "Support for mvhd.timescale = 0 with editlists is not implemented\n");
    return 0;
  }

  // Move the current index aside.
  MovArray<OldEntry> old;
  if (old.reserve(static_cast<uint32_t>(ds->index_count)) < 0) {
    log_message(c->fc, LOG_ERROR, "Cannot allocate index ranges buffer\n");
    return AVERR_NOMEM;
  }
  for (int32_t i = 0; i < ds->index_count; i++) old.data[old.count++] = OldEntry{ds->index_entries[i], t->extra[i]};
  ds->index_count = 0;
  t->extra.count = 0;
  if (t->dts_shift > 0) log_message(c->fc, LOG_DEBUG, "Shifting DTS by %d because of negative CTTS.\n", t->dts_shift);

  const bool is_audio = par->kind == MEDIA_KIND_AUDIO;
  int64_t dts_counter = 0;   // the new decoding timeline
  int64_t entry_end = 0;     // end of the edits so far on that timeline
  int64_t empty_sum = 0;
  int64_t min_pts = INT64_MAX;
  int32_t skip_samples = 0;
  bool first_media_edit = true;
  MovArray<int64_t> begin_durations;  // durations of the discarded entries before the first kept one

  for (uint32_t ei = 0; ei < t->elst.count; ei++) {
    const MovElstEntry &edit = t->elst[ei];
    int64_t edit_duration = std::max<int64_t>(scale_value(edit.duration, t->time_scale, c->time_scale), 0);
    // A last edit of no duration runs to the end of the media (as in
    // fragmented files, whose duration the movie header cannot know).
    if (edit_duration == 0 && edit.time != -1 && ei + 1 == t->elst.count) edit_duration = INT64_MAX / 2;
    const int64_t media_time = edit.time;
    log_message(c->fc, LOG_DEBUG, "Processing st: %d, edit list %u - media time: %" PRId64 ", duration: %" PRId64 "\n",
                st->stream_index, ei, media_time, edit_duration);
    if (media_time == -1) {
      empty_sum = mov_sat_add(empty_sum, edit_duration);
      entry_end = mov_sat_add(entry_end, edit_duration);
      dts_counter = entry_end;
      continue;
    }
    entry_end = mov_sat_add(entry_end, edit_duration);
    // Audio decoders need the frames before the start to prime: begin up
    // to a second earlier.
    const int64_t search = is_audio ? std::max(mov_sat_sub(media_time, t->time_scale), old[0].e.timestamp) : media_time;
    int64_t index = find_prev_closest(old, t->dts_shift, search, false);
    if (index < 0) {
      log_message(c->fc, LOG_WARNING, "st: %d edit list: %u Missing key frame while searching for timestamp: %" PRId64 "\n",
                  st->stream_index, ei, media_time);
      index = find_prev_closest(old, t->dts_shift, search, true);
      if (index < 0) {
        log_message(c->fc, LOG_WARNING,
                    "st: %d edit list %u Cannot find an index entry before timestamp: %" PRId64 ".\n",
                    st->stream_index, ei, media_time);
        index = 0;
      }
    }
    const bool audio_priming = is_audio && first_media_edit && media_time > 0;
    first_media_edit = false;
    bool start_found = false, key_after_edit = false;
    begin_durations.count = 0;
    for (uint32_t i = static_cast<uint32_t>(index); i < old.count; i++) {
      const OldEntry &cur = old[i];
      const int64_t cts = mov_sat_add(mov_sat_add(cur.e.timestamp, t->dts_shift), cur.x.cts);
      const int64_t next = i + 1 < old.count ? old[i + 1].e.timestamp : t->track_end;
      const int64_t frame_duration = std::max<int64_t>(mov_sat_sub(next, cur.e.timestamp), 0);
      int32_t flags = index_entry_flags(&cur.e) & INDEX_KEYFRAME;
      int64_t entry_dts = dts_counter;
      if (cts < media_time || cts >= mov_sat_add(media_time, edit_duration)) {
        if (is_audio && cts < media_time && mov_sat_add(cts, frame_duration) > media_time && audio_priming) {
          // The edit starts inside this frame: decode all, skip the head.
          const int64_t skip = mov_sat_sub(media_time, cts);
          skip_samples += static_cast<int32_t>(std::min<int64_t>(skip, INT32_MAX));
          entry_dts = mov_sat_sub(entry_dts, skip);
          dts_counter = mov_sat_sub(dts_counter, skip);
          log_message(c->fc, LOG_DEBUG, "skip %d audio samples from curr_cts: %" PRId64 "\n",
                      static_cast<int32_t>(skip), cts);
          start_found = true;
        } else {
          flags |= INDEX_DISCARD;
          log_message(c->fc, LOG_DEBUG, "drop a frame at curr_cts: %" PRId64 " @ %u\n", cts, i);
          if (!start_found) {
            if (begin_durations.push(frame_duration) < 0) {
              log_message(c->fc, LOG_ERROR, "Cannot reallocate frame duration buffer\n");
              return AVERR_NOMEM;
            }
            if (audio_priming) skip_samples += static_cast<int32_t>(std::min<int64_t>(frame_duration, INT32_MAX));
          }
        }
      } else if (!start_found) {
        start_found = true;
      }
      if (start_found && begin_durations.count) {
        // The discarded entries before the first kept one end where it starts.
        int64_t ts = entry_dts;
        for (uint32_t k = 0; k < begin_durations.count; k++) {
          ts = mov_sat_sub(ts, begin_durations[begin_durations.count - 1 - k]);
          ds->index_entries[ds->index_count - 1 - k].timestamp = ts;
        }
        begin_durations.count = 0;
      }
      if (mov_index_append(t, cur.e.pos, entry_dts, static_cast<uint32_t>(index_entry_size(&cur.e)),
                           cur.e.min_distance, flags, cur.x) < 0) {
        log_message(c->fc, LOG_ERROR, "Cannot add index entry\n");
        return AVERR_NOMEM;
      }
      if (!(flags & INDEX_DISCARD)) min_pts = std::min(min_pts, mov_sat_add(mov_sat_add(entry_dts, t->dts_shift), cur.x.cts));
      if (start_found) dts_counter = mov_sat_add(dts_counter, frame_duration);
      // Stop at the first key frame past the edit's end; with composition
      // offsets one more, since B-frames after it may still belong.
      if (mov_sat_add(cts, frame_duration) >= mov_sat_add(edit_duration, media_time) &&
          ((flags & INDEX_KEYFRAME) || is_audio)) {
        if (!t->ctts.empty() && par->kind == MEDIA_KIND_VIDEO && !key_after_edit) {
          key_after_edit = true;
          continue;
        }
        break;
      }
    }
  }
  if (min_pts == INT64_MAX) min_pts = 0;
  min_pts = mov_sat_sub(min_pts, empty_sum);
  if (min_pts > 0) {
    log_message(c->fc, LOG_DEBUG, "Offset DTS by %" PRId64 " to make first pts zero.\n", min_pts);
    for (int32_t i = 0; i < ds->index_count; i++)
      ds->index_entries[i].timestamp = mov_sat_sub(ds->index_entries[i].timestamp, min_pts);
  }
  t->min_corrected_pts = min_pts;
  st->start_time = empty_sum;
  const int64_t new_end = mov_sat_sub(dts_counter, (min_pts > 0 ? min_pts : 0));
  if (st->duration == AV_TS_UNSET || st->duration > entry_end) st->duration = entry_end;
  t->track_end = std::max<int64_t>(new_end, 0);
  t->start_pad = skip_samples;

  // The reorder delay: the most earlier-decoded entries a presentation
  // time must overtake, as sorting them in decoding order needs.
  if (par->kind == MEDIA_KIND_VIDEO && t->has_cts) {
    int32_t delay = 0;
    for (int32_t i = 1; i < ds->index_count; i++) {
      const int64_t pts = ds->index_entries[i].timestamp + t->extra[i].cts;
      int32_t d = 0;
      for (int32_t j = std::max(0, i - MAX_REORDER_DELAY); j < i; j++)
        if (ds->index_entries[j].timestamp + t->extra[j].cts > pts) d++;
      delay = std::max(delay, d);
    }
    if (delay > 0) {
      log_message(c->fc, LOG_DEBUG, "Setting codecpar->delay to %d for stream st: %d\n", delay, st->stream_index);
      par->video_delay = delay;
    }
  }
  return 0;
}
