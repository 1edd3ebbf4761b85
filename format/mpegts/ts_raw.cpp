// The "mpegtsraw" demuxer: every transport packet unchanged as one data
// stream, timed by the PCR.
#include <cinttypes>
#include <cstddef>
#include <cstring>

#include "format/demux.h"
#include "format/io/ioctx.h"
#include "format/io/url.h"
#include "format/mpegts/ts_internal.h"
#include "util/log.h"
#include "util/option.h"

namespace {

// Transport packets are passed on one by one, with times made from a running clock in 27 MHz
// ticks. raw_read_header prepares the input, lets measure_pcr read ahead for the clock step and
// the first packet's time, then seeks back so that the packets used for measuring are delivered
// too. raw_read_packet copies each packet and, with compute_pcr set, stamps it from cur_pcr and
// moves that on by pcr_incr. Both fields live in TsDemuxState and must be measured before the
// first packet is read.
constexpr int64_t kPcrHz = 27000000;

const AVOption kRawOptions[] = {
    {"resync_size", "set size limit for looking up a new synchronization", offsetof(TsDemuxState, resync_size),
     OPT_INT, {.i64 = 65536}, 0, INT32_MAX, OPTF_DECODING, nullptr},
    {"compute_pcr", "compute exact PCR for each transport stream packet", offsetof(TsDemuxState, compute_pcr),
     OPT_BOOLEAN, {.i64 = 0}, 0, 1, OPTF_DECODING, nullptr},
    {"ts_packetsize", "output option carrying the raw packet size", offsetof(TsDemuxState, raw_packet_size),
     OPT_INT, {.i64 = 0}, 0, 0, OPTF_DECODING | OPTF_EXPORT | OPTF_READONLY, nullptr},
    {nullptr, nullptr, 0, OPT_FLAGS, {.i64 = 0}, 0, 0, 0, nullptr},
};

const AVClass kRawClass = {
    .name = "mpegtsraw demuxer",
    .item_name_fn = default_item_name,
    .options = kRawOptions,
    .category = CAT_DEMUXER,
};

// The PCR step per packet from the first two increasing PCRs of one PID,
// the first packet's PCR extrapolated back from them.
int measure_pcr(TsDemuxState *ts) noexcept {
  AVFormatContext *s = ts->ctx;
  uint8_t scratch[TS_PACKET_SIZE];
  int32_t pcr_pid = -1;
  int64_t pcr[2] = {}, index[2] = {};
  int found = 0;
  for (int64_t packets = 0; found < 2; packets++) {
    if (urlctx_check_interrupt(&s->interrupt)) return AVERR_EXIT;
    const uint8_t *data = nullptr;
    if (int ret = ts_read_transport_packet(ts, scratch, &data); ret < 0) return ret;
    ts_skip_trailer(ts);
    const int64_t value = ts_packet_pcr(data);
    if (value < 0) continue;
    const int32_t pid = (data[1] & 0x1F) << 8 | data[2];
    if (pcr_pid == -1) pcr_pid = pid;
    if (pid != pcr_pid) continue;
    pcr[found] = value;
    index[found] = packets;
    // A PCR that does not rise becomes the new first one, so the difference is positive and
    // index[1] > index[0] when the loop ends.
    if (found == 1 && pcr[1] <= pcr[0]) {
      log_message(s, LOG_WARNING, "invalid pcr pair %" PRId64 " >= %" PRId64 "\n", pcr[0], pcr[1]);
      pcr[0] = pcr[1];
      index[0] = index[1];
      continue;
    }
    found++;
  }
  // PCRs of 2700000 at packet 10 and 3240000 at packet 30 give 540000 / 20 = 27000 per packet, and
  // a first packet at 2700000 - 270000 = 2430000.
  ts->pcr_incr = (pcr[1] - pcr[0]) / (index[1] - index[0]);
  if (ts->pcr_incr <= 0) ts->pcr_incr = 1;  // PCRs closer than one tick per packet
  ts->cur_pcr = pcr[0] - ts->pcr_incr * index[0];
  log_message(s, LOG_TRACE, "start=%0.3f pcr=%0.3f incr=%" PRId64 "\n", static_cast<double>(ts->cur_pcr) / kPcrHz,
              static_cast<double>(pcr[0]) / kPcrHz, ts->pcr_incr);
  return 0;
}

int raw_read_header(AVFormatContext *s) {
  auto *ts = static_cast<TsDemuxState *>(s->priv);
  ts->ctx = s;
  fmt_state(s)->prefer_codec_framerate = 1;
  int64_t start = 0;
  ts_prepare_input(ts, &start);
  ts_seek_to_start(ts, start);
  AVStream *st = fmt_new_stream(s);
  if (!st) return AVERR_NOMEM;
  st->params->kind = MEDIA_KIND_DATA;
  st->params->codec_id = CODEC_ID_MPEGTS;
  fmt_set_pts_info(st, 60, 1, kPcrHz);
  if (int ret = measure_pcr(ts); ret < 0) return ret;
  // Bits per packet over the time of one packet: 188 * 8 * 27000000 / 27000 = 1504000 bit/s. The
  // divisor is at least 1 after measure_pcr.
  s->bit_rate = int64_t{TS_PACKET_SIZE} * 8 * kPcrHz / ts->pcr_incr;
  st->params->bit_rate = s->bit_rate;
  st->start_time = ts->cur_pcr;
  ts_seek_to_start(ts, start);
  return 0;
}

// The PCR step to the next packet that carries a PCR, looked up ahead.
void look_ahead_pcr(TsDemuxState *ts, int64_t pcr) noexcept {
  AVIOContext *io = ts->ctx->io;
  const int64_t here = ioctx_tell(io);
  for (int32_t i = 0; i < TS_RAW_PCR_LOOKAHEAD; i++) {
    // Twelve bytes reach to the end of a PCR: four of packet header, two of adaptation field
    // length and flags, six of PCR.
    uint8_t buf[12];
    if (ioctx_seek(io, here + int64_t{i} * ts->raw_packet_size, SEEK_SET) < 0) break;
    if (ioctx_read(io, buf, sizeof(buf)) != static_cast<int32_t>(sizeof(buf))) break;
    const int64_t next = ts_packet_pcr(buf);
    if (next >= 0) {
      // The read position was already at the packet after the current one, so i = 0 is one step
      // away: a PCR 81000 higher at i = 2 gives 27000.
      ts->pcr_incr = (next - pcr) / (i + 1);
      break;
    }
  }
  (void)ioctx_seek(io, here, SEEK_SET);
}

int raw_read_packet(AVFormatContext *s, AVPacket *pkt) {
  auto *ts = static_cast<TsDemuxState *>(s->priv);
  uint8_t scratch[TS_PACKET_SIZE];
  const uint8_t *data = nullptr;
  if (int ret = ts_read_transport_packet(ts, scratch, &data); ret < 0) return ret;
  if (int ret = packet_new(pkt, TS_PACKET_SIZE); ret < 0) return ret;
  std::memcpy(pkt->data, data, TS_PACKET_SIZE);
  // The position is taken after the packet but before ts_skip_trailer, so that subtracting
  // TS_PACKET_SIZE gives the packet's first byte.
  pkt->pos = ioctx_tell(s->io);
  ts->pos47_full = pkt->pos - TS_PACKET_SIZE;
  ts_skip_trailer(ts);
  pkt->stream_index = 0;
  if (ts->compute_pcr) {
    const int64_t pcr = ts_packet_pcr(pkt->data);
    if (pcr >= 0) {
      // The step is renewed before this packet is stamped, so its duration already uses it. The
      // packet's own PCR then replaces the running value, which stops rounding in pcr_incr from
      // adding up.
      look_ahead_pcr(ts, pcr);
      ts->cur_pcr = pcr;
    }
    pkt->pts = ts->cur_pcr;
    pkt->duration = ts->pcr_incr;
    ts->cur_pcr += ts->pcr_incr;
  }
  return 0;
}

}  // namespace

const AVDemuxer mpegtsraw_demuxer = {
    .name = "mpegtsraw",
    .long_name = "raw MPEG-TS (MPEG-2 Transport Stream)",
    .flags = FMT_SHOW_IDS | FMT_TS_DISCONT,
    .priv_class = &kRawClass,
    .priv_size = sizeof(TsDemuxState),
    .internal_flags = FMT_INTERNAL_CLOSE_ON_FAIL,
    .op_read_header = raw_read_header,
    .op_read_packet = raw_read_packet,
    .op_read_close = ts_read_close,
    .op_read_timestamp = ts_read_timestamp,
};
