// Test seam of the demuxing core: scripted demuxers whose streams and
// packets a test describes, a small file-backed record format (probe,
// timestamp reader, seeking), probe decoders for stream analysis, and the
// registry hooks that make them visible to the container layer. Linked into
// the format tests only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "format/demux.h"
#include "format/format.h"

struct AVCodec;

namespace scripted {

struct StreamSpec {
  AVMediaKind kind = MEDIA_KIND_VIDEO;
  AVCodecID codec_id = CODEC_ID_NONE;
  AVFraction time_base = {1, 90000};
  int wrap_bits = 33;
  ParseMode parse_mode = PARSE_NONE;
  int32_t request_probe = 0;
  int32_t sample_rate = 0;
  int32_t channels = 0;
  int32_t format = -1;
  int32_t frame_size = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t video_delay = 0;
  int64_t bit_rate = 0;
  int32_t disposition = 0;
  int32_t start_skip_samples = 0;
  int32_t skip_samples = 0;
  int64_t first_discard_sample = 0;
  int64_t last_discard_sample = 0;
  int64_t start_time = AV_TS_UNSET;  // stream time base
  int64_t duration = AV_TS_UNSET;
  AVFraction avg_frame_rate = {0, 0};
  AVFraction real_frame_rate = {0, 0};
  std::vector<uint8_t> attached_pic;
  std::vector<uint8_t> side_data;  // stream side data of kind side_data_kind
  AVPacketSideDataKind side_data_kind = PACKET_DATA_REPLAYGAIN;
  std::string language;
};

struct PacketSpec {
  int stream = 0;
  int64_t pts = AV_TS_UNSET;
  int64_t dts = AV_TS_UNSET;
  int64_t duration = 0;
  int32_t flags = 0;
  int64_t pos = -1;  // -1: the running byte position
  std::vector<uint8_t> data;  // empty: size bytes of a pattern
  int32_t size = 16;
  int32_t error = 0;         // returned instead of a packet (AVERR_AGAIN, AVERR_REDO, ...)
  bool add_stream = false;   // create the stream given by new_stream before the packet
  StreamSpec new_stream;
};

struct Script {
  std::vector<StreamSpec> streams;
  std::vector<PacketSpec> packets;
  int32_t ctx_flags = 0;
  int32_t header_error = 0;
  int32_t end_error = AVERR_EOF;  // returned after the last packet
  int64_t duration = AV_TS_UNSET;  // microseconds, set by the header
  int64_t bit_rate = 0;
  std::vector<std::pair<std::string, std::string>> metadata;

  // Observed.
  size_t next = 0;
  int64_t byte_pos = 0;
  int read_calls = 0;
  int close_calls = 0;
  int seek_calls = 0;
  int seek_result = -1;  // answer of op_read_seek
  std::vector<int64_t> seek_targets;
};

// The script the scripted demuxers read; must outlive the context.
void set_script(Script *script);
Script *current_script();

// FMT_NO_FILE demuxers driven by the current script.
extern const AVDemuxer script_demuxer;        // "vxscript"
extern const AVDemuxer script_gi_demuxer;     // "vxscript_gi": FMT_GENERIC_INDEX
extern const AVDemuxer script_seek_demuxer;   // "vxscript_seek": op_read_seek
extern const AVDemuxer script_range_demuxer;  // "vxscript_range": op_read_seek_range only

// Opens the current script with demuxer d and "key=value:key=value" options.
int open(AVFormatContext **s, const AVDemuxer *d, const char *options = nullptr);

// Reads every packet with fmt_read_frame until an error; returns that error.
struct ReadPacket {
  int stream;
  int64_t pts, dts, duration, pos;
  int32_t flags;
  int32_t size;
  std::vector<uint8_t> skip_side_data;  // PACKET_DATA_SKIP_SAMPLES bytes, if any
  bool has_global_side_data;
};
int read_all(AVFormatContext *s, std::vector<ReadPacket> *out, int limit = 1 << 20);

// ---- The record format ("vxrec"): magic "VXREC1\0\0", a stream table and
// records with a sync pattern, so that a timestamp reader can resync. ----

struct RecordPacket {
  int stream = 0;
  int64_t pts = AV_TS_UNSET;
  int64_t dts = AV_TS_UNSET;
  int32_t duration = 0;
  int32_t flags = 0;
  int32_t size = 32;
};
std::vector<uint8_t> build_record_file(const std::vector<StreamSpec> &streams,
                                       const std::vector<RecordPacket> &packets);
// Byte positions of the records in a file made by build_record_file.
std::vector<int64_t> record_positions(const std::vector<StreamSpec> &streams,
                                      const std::vector<RecordPacket> &packets);

extern const AVDemuxer record_demuxer;      // "vxrec": binary search through op_read_timestamp
extern const AVDemuxer record_gen_demuxer;  // "vxrec_gen": generic index, generic seek
extern int record_read_timestamp_calls;

// Probe-only demuxers for scoring tests: "vxprobe_a" scores 100 on "AAAA",
// "vxprobe_b" scores 100 on "AAAA" too (ties), "vxprobe_ext" has only the
// extension "vxe", "vxprobe_mime" the MIME type "audio/x-vxtest".
extern const AVDemuxer probe_a_demuxer;
extern const AVDemuxer probe_b_demuxer;
extern const AVDemuxer probe_ext_demuxer;
extern const AVDemuxer probe_mime_demuxer;
// Chooses the demuxers of the registry seam: those in the list are walked
// after the fixed table, in that order. (The muxer seam belongs to the
// recording muxer of the muxing tests.)
void set_registered(std::vector<const AVDemuxer *> demuxers);
// The list in force at the start of every test.
void restore_registered();

// ---- Probe decoders ----
// "vxprobe_video" (CODEC_ID_DAALA) sets 320x240 yuv420p on its first
// packet; "vxprobe_audio" (CODEC_ID_4GV) sets s16, 8000 Hz, mono. Both count
// their calls and produce no frames.
extern int probe_decoder_calls;
extern int probe_decoder_opens;
const AVCodec *probe_video_decoder();
const AVCodec *probe_audio_decoder();

// ---- Test parser ----
// CODEC_ID_DAALA streams are split by a test parser: a frame starts with
// 0xF0 and its picture type ('I', 'P', 'B'); 'I' frames are key frames.
extern int parser_frames_seen;
std::vector<uint8_t> frame_bytes(char type, int size);

}  // namespace scripted
