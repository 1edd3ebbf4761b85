// MPEG-2 transport stream input: the state shared by the files of this
// folder (packet sync, section filters, PSI tables, descriptors, PES
// assembly, timestamps and the raw mode).
#pragma once

#include <cstdint>

#include "codec/codec_id.h"
#include "format/format.h"
#include "util/buffer.h"
#include "util/class.h"
#include "util/packet.h"

#include "format/mpegts/mpegts.h"

// Closes every filter and pool of either demuxer.
int ts_read_close(AVFormatContext *s) noexcept;

constexpr int TS_PACKET_SIZE = 188;
constexpr int TS_DVHS_PACKET_SIZE = 192;
constexpr int TS_FEC_PACKET_SIZE = 204;
constexpr int TS_MAX_PACKET_SIZE = 204;
constexpr uint8_t TS_SYNC_BYTE = 0x47;
constexpr int TS_PID_COUNT = 8192;
constexpr int TS_NULL_PID = 0x1FFF;
constexpr int TS_PAT_PID = 0x0000;
constexpr int TS_SDT_PID = 0x0011;
constexpr int TS_EIT_PID = 0x0012;
constexpr int TS_PAT_TID = 0x00;
constexpr int TS_PMT_TID = 0x02;
constexpr int TS_SDT_TID = 0x42;
constexpr int TS_EIT_TID_FIRST = 0x4E;
constexpr int TS_EIT_TID_LAST = 0x6F;
constexpr int TS_SECTION_SIZE = 4096;
constexpr int TS_MAX_STREAMS_PER_PROGRAM = 128;
constexpr int TS_MAX_PIDS_PER_PROGRAM = TS_MAX_STREAMS_PER_PROGRAM + 2;
constexpr int TS_POOL_COUNT = 32;
constexpr int TS_SIZE_DETECT_BUFFER = 8192;
constexpr int TS_RAW_PCR_LOOKAHEAD = 697;
constexpr int TS_PES_HEADER_MAX = 9 + 255;

// Fields of tables and descriptors, read from bytes the caller has checked.
constexpr int ts_rb16(const uint8_t *p) noexcept { return p[0] << 8 | p[1]; }
constexpr uint32_t ts_rb32(const uint8_t *p) noexcept {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | p[2] << 8 | p[3];
}
// Four-character codes as registration descriptors carry them (first
// character lowest).
constexpr uint32_t ts_rl32(const uint8_t *p) noexcept {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
constexpr uint32_t ts_tag(const char (&t)[5]) noexcept {
  return static_cast<uint8_t>(t[0]) | static_cast<uint8_t>(t[1]) << 8 | static_cast<uint8_t>(t[2]) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(t[3])) << 24;
}

enum TsFilterType : int32_t {
  TS_FILTER_PES = 0,
  TS_FILTER_SECTION = 1,
  TS_FILTER_PCR = 2,
};

enum PesAssemblyState : int32_t {
  PES_STATE_HEADER = 0,
  PES_STATE_PESHEADER = 1,
  PES_STATE_PESHEADER_FILL = 2,
  PES_STATE_PAYLOAD = 3,
  PES_STATE_SKIP = 4,
};

struct TsDemuxState;
struct TsFilter;

// Called with one complete section whose CRC passed (or kept failing).
using TsSectionCallback = void (*)(TsFilter *filter, const uint8_t *section, int32_t length);

struct TsSectionFilter {
  int32_t section_index;
  int32_t section_h_size;
  int32_t last_ver;
  uint32_t crc;
  uint32_t last_crc;
  uint8_t *section_buf;  // TS_SECTION_SIZE bytes
  int32_t check_crc;
  int32_t end_of_section_reached;
  TsSectionCallback callback;
  void *opaque;
};

struct TsPesState {
  int32_t pid;
  int32_t pcr_pid;
  int32_t stream_type;
  TsDemuxState *ts;
  AVFormatContext *ctx;
  AVStream *st;
  AVStream *sub_st;  // AC-3 core of a TrueHD stream
  int32_t merged_st;
  PesAssemblyState state;
  int32_t data_index;
  int32_t flags;
  int32_t total_size;  // PES packet length field, 0 = unbounded
  int32_t pes_header_size;
  int32_t extended_stream_id;
  uint8_t stream_id;
  int64_t pts;
  int64_t dts;
  int64_t ts_packet_pos;
  uint8_t header[TS_PES_HEADER_MAX];
  AVDataRef *buffer;
  int32_t buffer_capacity;  // payload bytes the buffer takes (its padding excluded)
};

struct TsFilter {
  int32_t pid;
  int32_t es_id;
  int32_t last_cc;
  int64_t last_pcr;  // 27 MHz ticks, -1 none
  int32_t discard;
  TsFilterType type;
  TsSectionFilter section;  // TS_FILTER_SECTION
  TsPesState *pes;          // TS_FILTER_PES
};

struct TsProgramStream {
  int32_t stream_index;
  int32_t stream_identifier;  // component tag + 1, 0 none
};

struct TsProgram {
  int32_t id;
  int32_t pid_count;
  int32_t pids[TS_MAX_PIDS_PER_PROGRAM];
  int32_t stream_count;
  TsProgramStream streams[TS_MAX_STREAMS_PER_PROGRAM];
  int32_t pmt_found;
  int32_t pmt_version;  // -1 until a PMT was parsed
};

struct TsDemuxState {
  const AVClass *ts_class;
  // Options.
  int32_t resync_size;
  int32_t fix_teletext_pts;
  int32_t raw_packet_size;  // "ts_packetsize"
  int32_t scan_all_pmts;
  int32_t skip_unknown_pmt;
  int32_t merge_pmt_versions;
  int32_t skip_changes;
  int32_t skip_clear;
  int32_t max_packet_size;
  int32_t compute_pcr;

  AVFormatContext *ctx;
  int64_t pos47_full;
  int32_t auto_guess;
  int64_t cur_pcr;
  int64_t pcr_incr;
  int32_t stop_parse;
  AVPacket *pkt;
  int64_t last_pos;
  int32_t current_pid;
  TsProgram *programs;
  int32_t program_count;
  int32_t program_capacity;
  int8_t crc_validity[TS_PID_COUNT];
  TsFilter *pids[TS_PID_COUNT];
  int32_t filter_count;  // non-null entries of pids: walks over them stop early
  AVDataPool *pools[TS_POOL_COUNT];
  AVStream *epg_stream;
};

// ---- Packet sync (ts_sync.cpp) ------------------------------------------------
// Sync-byte score of buf for packets of n bytes (probe mode counts only
// null packets and packets with an adaptation field or payload bits).
[[nodiscard]] int ts_sync_score(const uint8_t *buf, int32_t size, int32_t n, bool probe) noexcept;
[[nodiscard]] int ts_probe(const ProbeData *pd) noexcept;
// 188, 192 or 204 from the bytes ahead, or AVERR_INVALIDDATA.
[[nodiscard]] int ts_detect_packet_size(TsDemuxState *ts) noexcept;
// One 188-byte transport packet at *data, resynchronising when the sync
// byte is missing; AVERR_AGAIN after a failed resynchronisation.
[[nodiscard]] int ts_read_transport_packet(TsDemuxState *ts, uint8_t *scratch, const uint8_t **data) noexcept;
// Skips the bytes that follow the 188 of a 192- or 204-byte packet.
void ts_skip_trailer(TsDemuxState *ts) noexcept;
// Seek-back room and packet size for the header of both modes.
void ts_prepare_input(TsDemuxState *ts, int64_t *start_pos) noexcept;
void ts_seek_to_start(TsDemuxState *ts, int64_t pos) noexcept;

// ---- Filters and sections (ts_section.cpp) -----------------------------------------
[[nodiscard]] TsFilter *ts_open_section_filter(TsDemuxState *ts, int32_t pid, TsSectionCallback callback,
                                               void *opaque) noexcept;
[[nodiscard]] TsFilter *ts_open_pes_filter(TsDemuxState *ts, int32_t pid, TsPesState *pes) noexcept;
[[nodiscard]] TsFilter *ts_open_pcr_filter(TsDemuxState *ts, int32_t pid) noexcept;
void ts_close_filter(TsDemuxState *ts, TsFilter *filter) noexcept;
// Start (is_start) or continuation bytes of a section on filter.
void ts_section_write(TsDemuxState *ts, TsFilter *filter, const uint8_t *data, int32_t length,
                      bool is_start) noexcept;

// The generic long section header.
struct TsSectionHeader {
  int32_t tid;
  int32_t id;
  int32_t version;
  int32_t current_next;
  int32_t sec_num;
  int32_t last_sec_num;
};
// Reads the header at *p (advancing it); AVERR_INVALIDDATA when short.
[[nodiscard]] int ts_parse_section_header(TsSectionHeader *h, const uint8_t **p, const uint8_t *end) noexcept;
// True when the section repeats the last one seen (same version and CRC);
// otherwise remembers it.
[[nodiscard]] bool ts_section_unchanged(TsSectionFilter *sec, const TsSectionHeader *h) noexcept;

// ---- PSI tables (ts_pat_sdt.cpp, ts_pmt.cpp, ts_eit.cpp) --------------------------
void ts_pat_callback(TsFilter *filter, const uint8_t *section, int32_t length) noexcept;
void ts_pmt_callback(TsFilter *filter, const uint8_t *section, int32_t length) noexcept;
void ts_sdt_callback(TsFilter *filter, const uint8_t *section, int32_t length) noexcept;
void ts_eit_callback(TsFilter *filter, const uint8_t *section, int32_t length) noexcept;
void ts_scte35_callback(TsFilter *filter, const uint8_t *section, int32_t length) noexcept;
[[nodiscard]] TsProgram *ts_find_program(TsDemuxState *ts, int32_t id) noexcept;
void ts_clear_programs(TsDemuxState *ts) noexcept;

// ---- Stream types and descriptors (ts_descriptors.cpp) -----------------------------
// Sets codec and kind of st from the stream type (and program registration).
[[nodiscard]] int ts_set_stream_info(AVStream *st, TsPesState *pes, int32_t stream_type,
                                     uint32_t prog_reg_desc) noexcept;
// One elementary-stream descriptor at *p (advanced to its end); a negative
// code ends the descriptor loop.
[[nodiscard]] int ts_parse_stream_descriptor(AVFormatContext *s, AVStream *st, int32_t stream_type,
                                             const uint8_t **p, const uint8_t *end, int32_t stream_identifier) noexcept;
// A stream carried in sections (not PES) from its type and registration.
[[nodiscard]] bool ts_is_pes_stream(int32_t stream_type, uint32_t prog_reg_desc) noexcept;
// A DVB text (length byte first) converted to UTF-8; null when short or
// without memory. Advances *p.
[[nodiscard]] char *ts_get_dvb_string(AVFormatContext *s, const uint8_t **p, const uint8_t *end) noexcept;

// ---- PES assembly (ts_pes.cpp) ------------------------------------------------------
[[nodiscard]] TsPesState *ts_add_pes_stream(TsDemuxState *ts, int32_t pid, int32_t pcr_pid) noexcept;
[[nodiscard]] int ts_pes_push(TsFilter *filter, const uint8_t *data, int32_t length, bool unit_start,
                              int64_t pos) noexcept;
// The held PES data of the first filter that has some becomes a packet
// (end of input); AVERR_EOF when nothing is held.
[[nodiscard]] int ts_drain_one(TsDemuxState *ts, AVPacket *pkt) noexcept;
void ts_pes_reset(TsPesState *pes) noexcept;

// ---- Timestamps (ts_timestamps.cpp) ------------------------------------------------
// The PCR of a transport packet in 27 MHz ticks, or -1.
[[nodiscard]] int64_t ts_packet_pcr(const uint8_t *p) noexcept;
// Pulls teletext and DVB subtitle timestamps back to the programs' PCR.
void ts_fix_subtitle_timestamps(TsDemuxState *ts, TsPesState *pes) noexcept;
[[nodiscard]] int64_t ts_read_timestamp(AVFormatContext *s, int stream_index, int64_t *ppos,
                                        int64_t pos_limit) noexcept;

// ---- Packet handling (ts_packet.cpp) -----------------------------------------------
// Handles one transport packet; pos is the stream position after its 188 bytes.
[[nodiscard]] int ts_handle_packet(TsDemuxState *ts, const uint8_t *p, int64_t pos) noexcept;
// Reads and handles packets until one is ready (nb_packets 0: no limit).
[[nodiscard]] int ts_packet_loop(TsDemuxState *ts, int64_t nb_packets) noexcept;
// Index of the first context program holding stream_index after *cursor.
[[nodiscard]] AVProgram *ts_next_program_of_stream(AVFormatContext *s, AVProgram *last,
                                                   int32_t stream_index) noexcept;
[[nodiscard]] AVStream *ts_find_stream_by_id(AVFormatContext *s, int32_t id) noexcept;
