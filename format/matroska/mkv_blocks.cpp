// Blocks: the block header, the three lacings, timestamps and durations of
// each frame, content decoding and the packets with their side data.
#include <cinttypes>
#include <cmath>
#include <cstring>

#include "codec/cfg/opus_toc.h"
#include "format/demux.h"
#include "format/matroska/mkv_demux.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/rational.h"

namespace {

constexpr int kMaxLaces = 256;

int lace_error(AVFormatContext *s) {
  log_message(s, LOG_ERROR, "Error parsing frame sizes.\n");
  return AVERR_INVALIDDATA;
}

// Splits data (after the block header) into lace sizes. Every size lies
// within the bytes that remain, so no frame can point outside the block.
int parse_laces(AVFormatContext *s, int lacing, const uint8_t **data, int32_t *size, int32_t sizes[kMaxLaces],
                int *laces) {
  const uint8_t *p = *data;
  int64_t left = *size;
  if (lacing == 0) {
    *laces = 1;
    sizes[0] = *size;
    return 0;
  }
  if (left < 1) return lace_error(s);
  const int n = *p + 1;
  p++;
  left--;
  int64_t total = 0;
  switch (lacing) {
    case 1:  // Xiph: runs of bytes summed while a byte is 255
      for (int i = 0; i < n - 1; i++) {
        int64_t lace = 0;
        uint8_t b;
        do {
          if (left < 1) return lace_error(s);
          b = *p++;
          left--;
          lace += b;
        } while (b == 0xFF);
        total += lace;
        if (total > left) return lace_error(s);
        sizes[i] = static_cast<int32_t>(lace);
      }
      break;
    case 2:  // fixed
      if (left % n) return lace_error(s);
      for (int i = 0; i < n - 1; i++) sizes[i] = static_cast<int32_t>(left / n);
      total = left / n * (n - 1);
      break;
    case 3: {  // EBML: a size, then signed differences
      if (n > 1) {
        uint64_t first = 0;
        int len = ebml_parse_num(p, static_cast<int>(left < 8 ? left : 8), &first);
        if (len < 0 || first > INT32_MAX) return lace_error(s);
        p += len;
        left -= len;
        int64_t prev = static_cast<int64_t>(first);
        sizes[0] = static_cast<int32_t>(prev);
        total = prev;
        for (int i = 1; i < n - 1; i++) {
          int64_t delta = 0;
          len = ebml_parse_signed_num(p, static_cast<int>(left < 8 ? left : 8), &delta);
          if (len < 0) return lace_error(s);
          p += len;
          left -= len;
          prev += delta;
          if (prev < 0 || prev > INT32_MAX) return lace_error(s);
          sizes[i] = static_cast<int32_t>(prev);
          total += prev;
          if (total > left) return lace_error(s);
        }
        if (total > left) return lace_error(s);
      }
      break;
    }
    default:
      return lace_error(s);
  }
  if (total > left) return lace_error(s);
  sizes[n - 1] = static_cast<int32_t>(left - total);
  *laces = n;
  *data = p;
  *size = static_cast<int32_t>(left);
  return 0;
}

// A packet of one frame: a reference into the block when the frame is the
// block's last (its padding follows), else a padded copy.
int frame_packet(AVPacket *pkt, const EbmlBin *bin, const uint8_t *frame, int32_t size, bool last) {
  if (last) {
    pkt->buffer = data_ref_new(bin->buf);
    if (!pkt->buffer) return AVERR_NOMEM;
    pkt->data = const_cast<uint8_t *>(frame);
    pkt->size = size;
    return 0;
  }
  if (int ret = packet_new(pkt, size); ret < 0) return ret;
  std::memcpy(pkt->data, frame, static_cast<size_t>(size));
  return 0;
}

int add_block_side_data(AVPacket *pkt, const MkvBlock *block, const MkvDemuxTrack *t) {
  for (int32_t i = 0; i < block->more.count; i++) {
    const MkvBlockMore *more = &static_cast<const MkvBlockMore *>(block->more.items)[i];
    if (!more->additional.size) continue;
    uint8_t *sd = packet_new_side_data(pkt, PACKET_DATA_MATROSKA_BLOCKADDITIONAL,
                                       static_cast<size_t>(more->additional.size) + 8);
    if (!sd) return AVERR_NOMEM;
    for (int b = 0; b < 8; b++) sd[b] = static_cast<uint8_t>(more->additional_id >> (56 - 8 * b));
    std::memcpy(sd + 8, more->additional.data, static_cast<size_t>(more->additional.size));
    break;  // one item per kind
  }
  const int32_t rate = t->stream->params->sample_rate;
  if (block->discard_padding && rate > 0) {
    int64_t samples = scale_to_base(block->discard_padding, {1, 1000000000}, {1, rate});
    samples = samples > INT32_MAX ? INT32_MAX : samples < -INT32_MAX ? -INT32_MAX : samples;
    uint8_t *sd = packet_new_side_data(pkt, PACKET_DATA_SKIP_SAMPLES, 10);
    if (!sd) return AVERR_NOMEM;
    std::memset(sd, 0, 10);
    const uint32_t v = static_cast<uint32_t>(samples > 0 ? samples : -samples);
    uint8_t *field = samples > 0 ? sd + 4 : sd;
    field[0] = static_cast<uint8_t>(v);
    field[1] = static_cast<uint8_t>(v >> 8);
    field[2] = static_cast<uint8_t>(v >> 16);
    field[3] = static_cast<uint8_t>(v >> 24);
  }
  return 0;
}

// The block's timestamp in the track's time base: unknown when the cluster's
// is, or when the block would start before zero.
int64_t block_timestamp(uint64_t cluster_ts, int16_t rel, const MkvDemuxTrack *t) {
  if (cluster_ts == UINT64_MAX || (rel < 0 && static_cast<uint64_t>(-rel) > cluster_ts)) return AV_TS_UNSET;
  const int64_t base = mkv_to_int64(std::round(static_cast<double>(cluster_ts) / t->time_scale), AV_TS_UNSET);
  if (base == AV_TS_UNSET || base > INT64_MAX / 2) return AV_TS_UNSET;
  return base + rel - t->codec_delay_in_tb;
}

// Durations beyond this are damage; below it the per-lace arithmetic
// (duration times up to 256 laces, added to a timestamp) cannot overflow.
constexpr uint64_t kMaxBlockDuration = INT64_MAX / 512;

// The BlockDuration, else DefaultDuration for all laces; 0 when unknown.
int64_t block_duration(const MkvDemuxState *m, const MkvBlock *block, const MkvDemuxTrack *t, int laces) {
  if (block->duration != UINT64_MAX)
    return block->duration <= kMaxBlockDuration ? static_cast<int64_t>(block->duration) : 0;
  if (!t->default_duration) return 0;
  // AC-3 declared at 8000 Hz is a writer's placeholder: its default duration is wrong too.
  const AVCodecParams *par = t->stream->params;
  if (par->codec_id == CODEC_ID_AC3 && t->audio.sample_rate == 8000 && (par->sample_rate != 8000 || !par->frame_size))
    return 0;
  const uint64_t n = static_cast<uint64_t>(laces);
  const uint64_t per_lace = t->default_duration / m->time_scale;
  if (per_lace > kMaxBlockDuration / n) return 0;
  return static_cast<int64_t>(per_lace * n + t->default_duration % m->time_scale * n / m->time_scale);
}

}  // namespace

int mkv_parse_block(AVFormatContext *s, MkvDemuxState *m, const MkvBlock *block, int64_t block_pos) noexcept {
  const uint8_t *data = block->bin.data;
  int32_t size = block->bin.size;
  uint64_t num = 0;
  const int n = ebml_parse_num(data, size < 8 ? size : 8, &num);
  if (n < 0) return AVERR_INVALIDDATA;
  data += n;
  size -= n;
  MkvDemuxTrack *t = mkv_find_track(m, num);
  if (!t) {
    log_message(s, LOG_ERROR, "Invalid track number %" PRIu64 "\n", num);
    return AVERR_INVALIDDATA;
  }
  if (size < 3) return AVERR_INVALIDDATA;
  if (!t->stream) {
    log_message(s, LOG_VERBOSE, "No stream associated to TrackNumber %" PRIu64 ". Ignoring Block with this TrackNumber.\n",
                num);
    return 0;
  }
  AVStream *st = t->stream;
  if (st->discard >= DISCARD_ALL) return 0;
  const int16_t rel = static_cast<int16_t>(data[0] << 8 | data[1]);
  const uint8_t flags = data[2];
  data += 3;
  size -= 3;
  bool key = block->non_simple ? block->reference.count == 0 : (flags & 0x80) != 0;

  const int64_t ts = block_timestamp(m->cluster.timestamp, rel, t);
  const bool is_subtitle = t->type == MKV_TRACK_SUBTITLE;
  if (is_subtitle && ts != AV_TS_UNSET && t->end_timestamp != AV_TS_UNSET && ts < t->end_timestamp) key = false;
  if (key && ts != AV_TS_UNSET && !is_subtitle)
    (void)fmt_add_index_entry(st, m->cluster_pos, ts, 0, 0, INDEX_KEYFRAME);

  if (m->skip_to_keyframe && !is_subtitle) {
    if (ts != AV_TS_UNSET && ts < static_cast<int64_t>(m->skip_to_timestamp)) return 0;
    if (key) {
      m->skip_to_keyframe = 0;
    } else if (!fmt_stream_state(st)->skip_to_keyframe) {
      log_message(s, LOG_ERROR, "File is broken, keyframes not correctly marked!\n");
      m->skip_to_keyframe = 0;
    }
  }

  int32_t sizes[kMaxLaces];
  int laces = 0;
  if (int ret = parse_laces(s, (flags >> 1) & 3, &data, &size, sizes, &laces); ret < 0) return ret;

  const int64_t duration = block_duration(m, block, t, laces);
  if (is_subtitle && ts != AV_TS_UNSET && (t->end_timestamp == AV_TS_UNSET || ts + duration > t->end_timestamp))
    t->end_timestamp = ts + duration;

  // Opus blocks carry no duration; without one every lace would get the
  // block's timestamp. Each packet's table of contents tells its length.
  const bool opus_timing = duration == 0 && st->params->codec_id == CODEC_ID_OPUS;
  int64_t opus_offset = 0;
  const uint8_t *frame = data;
  for (int i = 0; i < laces; i++) {
    int64_t lace_duration = duration * (i + 1) / laces - duration * i / laces;
    int64_t lace_ts = ts == AV_TS_UNSET ? AV_TS_UNSET : ts + duration * i / laces;
    if (opus_timing) {
      const int samples = opus_packet_samples(frame, sizes[i]);
      lace_duration = samples > 0 ? scale_to_base(samples, {1, 48000}, st->time_base) : 0;
      if (ts != AV_TS_UNSET) lace_ts = ts + opus_offset;
      opus_offset += lace_duration;
    }
    AVPacket pkt;
    packet_init(&pkt);
    int ret = 0;
    if (t->needs_decoding) {
      uint8_t *out = nullptr;
      int32_t out_size = 0;
      ret = mkv_decode_content(s, t, frame, sizes[i], &out, &out_size);
      if (ret >= 0) {
        ret = packet_from_data(&pkt, out, out_size);
        if (ret < 0) mem_free(out);
      }
    } else {
      ret = frame_packet(&pkt, &block->bin, frame, sizes[i], i == laces - 1);
    }
    frame += sizes[i];
    if (ret >= 0) {
      ret = mkv_repair_frame(s, t, &pkt);
      if (ret < 0) packet_unref(&pkt);
    }
    if (ret < 0) {
      // A frame that does not decode is dropped; the others still play.
      if (ret == AVERR_NOMEM) return ret;
      continue;
    }
    pkt.stream_index = st->stream_index;
    if (key && i == 0) pkt.flags |= PACKET_FLAG_KEY;
    if (t->ms_compat)
      pkt.dts = lace_ts;
    else
      pkt.pts = lace_ts;
    pkt.duration = lace_duration;
    pkt.pos = block_pos;
    if (i == 0) ret = add_block_side_data(&pkt, block, t);
    if (ret >= 0) ret = packet_list_put(&m->queue, &pkt, 0);
    if (ret < 0) {
      packet_unref(&pkt);
      return ret;
    }
  }
  return 0;
}
