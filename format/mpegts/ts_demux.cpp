// The "mpegts" demuxer: options, the header phase that finds the first
// PMT, packet reading with the end-of-input drain, and close.
#include <cstddef>

#include "format/demux.h"
#include "format/io/ioctx.h"
#include "format/mpegts/ts_internal.h"
#include "util/log.h"
#include "util/option.h"

// Opens, reads and closes a transport stream through the callbacks listed in the demuxer entry at
// the end. Opening registers filters for the service, program and event tables, runs the packet
// loop once with no packet to fill, then returns to the start so that reading covers the same
// bytes again. Each read lends the caller's packet to the shared state for one run of the loop.
// When the loop fails or the input ends, unfinished packets are handed out before the error is.
static_assert(std::is_standard_layout_v<TsDemuxState>);
// Generic option code finds the class through the first pointer of the private state, so ts_class
// must stay the first member.
static_assert(offsetof(TsDemuxState, ts_class) == 0);

namespace {

constexpr uint32_t D = OPTF_DECODING;

// Values are written into the state by offset, so each row's type must match its field. The row
// with a null name ends the table.
const AVOption kTsOptions[] = {
    {"resync_size", "set size limit for looking up a new synchronization", offsetof(TsDemuxState, resync_size),
     OPT_INT, {.i64 = 65536}, 0, INT32_MAX, D, nullptr},
    {"fix_teletext_pts", "try to fix pts values of dvb teletext streams", offsetof(TsDemuxState, fix_teletext_pts),
     OPT_BOOLEAN, {.i64 = 1}, 0, 1, D, nullptr},
    {"ts_packetsize", "output option carrying the raw packet size", offsetof(TsDemuxState, raw_packet_size),
     OPT_INT, {.i64 = 0}, 0, 0, D | OPTF_EXPORT | OPTF_READONLY, nullptr},
    {"scan_all_pmts", "scan and combine all PMTs", offsetof(TsDemuxState, scan_all_pmts), OPT_BOOLEAN, {.i64 = -1},
     -1, 1, D, nullptr},
    {"skip_unknown_pmt", "skip PMTs for programs not advertised in the PAT", offsetof(TsDemuxState, skip_unknown_pmt),
     OPT_BOOLEAN, {.i64 = 0}, 0, 1, D, nullptr},
    {"merge_pmt_versions", "re-use streams when PMT's version/pids change",
     offsetof(TsDemuxState, merge_pmt_versions), OPT_BOOLEAN, {.i64 = 0}, 0, 1, D, nullptr},
    // A decoding option, unlike "skip_clear", so that users can set it and
    // read its help.
    {"skip_changes",
     "skip changing / adding streams / programs (set at open: no PMT is read, streams come from PES headers only)",
     offsetof(TsDemuxState, skip_changes), OPT_BOOLEAN, {.i64 = 0}, 0, 1, D, nullptr},
    {"skip_clear", "skip clearing programs", offsetof(TsDemuxState, skip_clear), OPT_BOOLEAN, {.i64 = 0}, 0, 1, 0,
     nullptr},
    {"max_packet_size", "maximum size of emitted packet", offsetof(TsDemuxState, max_packet_size), OPT_INT,
     {.i64 = 204800}, 1, 1073741823, D, nullptr},
    {nullptr, nullptr, 0, OPT_FLAGS, {.i64 = 0}, 0, 0, 0, nullptr},
};

const AVClass kTsClass = {
    .name = "mpegts demuxer",
    .item_name_fn = default_item_name,
    .options = kTsOptions,
    .category = CAT_DEMUXER,
};

int ts_read_header(AVFormatContext *s) {
  auto *ts = static_cast<TsDemuxState *>(s->priv);
  ts->ctx = s;
  fmt_state(s)->prefer_codec_framerate = 1;
  int64_t start = 0;
  ts_prepare_input(ts, &start);
  ts->auto_guess = 0;
  ts_seek_to_start(ts, start);
  (void)ts_open_section_filter(ts, TS_SDT_PID, ts_sdt_callback, ts);
  (void)ts_open_section_filter(ts, TS_PAT_PID, ts_pat_callback, ts);
  (void)ts_open_section_filter(ts, TS_EIT_PID, ts_eit_callback, ts);
  // A null packet marks the table scan for the loop; ts_read_packet sets a real one.
  ts->pkt = nullptr;
  // Tables only, until the first PMT or "probesize" bytes.
  (void)ts_packet_loop(ts, s->probesize / ts->raw_packet_size);
  ts->auto_guess = 1;
  log_message(s, LOG_TRACE, "tuning done\n");
  s->ctx_flags |= FMTCTX_NO_HEADER;
  ts_seek_to_start(ts, start);
  return 0;
}

int ts_read_packet(AVFormatContext *s, AVPacket *pkt) {
  auto *ts = static_cast<TsDemuxState *>(s->priv);
  // The size of -1 stands for "nothing delivered" and is tested again before returning, so success
  // without data becomes an error.
  pkt->size = -1;
  ts->pkt = pkt;
  int ret = ts_packet_loop(ts, 0);
  if (ret < 0) {
    packet_unref(pkt);
    // Each stream's last, unterminated PES packet, one per call.
    const int drained = ts_drain_one(ts, pkt);
    // A drained packet turns the failure into success; with nothing left to drain, the loop's own
    // error is returned.
    if (drained == 0) ret = 0;
    else if (drained != AVERR_EOF) ret = drained;
  }
  ts->pkt = nullptr;
  if (ret == 0 && pkt->size < 0) ret = AVERR_INVALIDDATA;
  return ret;
}

}  // namespace

// Also runs after a failed open, because of FMT_INTERNAL_CLOSE_ON_FAIL, so it must cope with a
// state that is only partly set up.
int ts_read_close(AVFormatContext *s) noexcept {
  auto *ts = static_cast<TsDemuxState *>(s->priv);
  for (TsFilter *f : ts->pids) ts_close_filter(ts, f);
  for (AVDataPool *&pool : ts->pools) data_pool_release(&pool);
  ts_clear_programs(ts);
  return 0;
}

const AVDemuxer mpegts_demuxer = {
    .name = "mpegts",
    .long_name = "MPEG-TS (MPEG-2 Transport Stream)",
    .flags = FMT_SHOW_IDS | FMT_TS_DISCONT,
    .priv_class = &kTsClass,
    .priv_size = sizeof(TsDemuxState),
    .internal_flags = FMT_INTERNAL_CLOSE_ON_FAIL,
    .op_probe = ts_probe,
    .op_read_header = ts_read_header,
    .op_read_packet = ts_read_packet,
    .op_read_close = ts_read_close,
    .op_read_timestamp = ts_read_timestamp,
};
