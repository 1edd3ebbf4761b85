// Private state of the Matroska demuxer: the records the syntax tables fill
// (header elements, tracks, attachments, chapters, cues, tags, seek
// entries, clusters and blocks) and the functions its files share.
#pragma once

#include <cstdint>

#include "format/demux.h"
#include "format/matroska/ebml.h"
#include "format/matroska/mkv_ids.h"

struct AVStream;

struct MkvMastering {
  double r_x, r_y, g_x, g_y, b_x, b_y, white_x, white_y;
  EbmlCounted<double> max_luminance;
  EbmlCounted<double> min_luminance;
};

struct MkvColour {
  uint64_t matrix, bits_per_channel, chroma_sub_horz, chroma_sub_vert, cb_sub_horz, cb_sub_vert;
  uint64_t chroma_siting_horz, chroma_siting_vert, range, transfer, primaries, max_cll, max_fall;
  MkvMastering mastering;
};

struct MkvProjection {
  uint64_t type;
  EbmlBin priv;
  double yaw, pitch, roll;
};

struct MkvVideo {
  double frame_rate;
  uint64_t display_width, display_height, pixel_width, pixel_height;
  EbmlBin colour_space;
  uint64_t alpha_mode, display_unit, interlaced, field_order, stereo_mode;
  EbmlList colour;  // MkvColour, at most one is used
  MkvProjection projection;
};

struct MkvAudio {
  double sample_rate, out_sample_rate;
  uint64_t bit_depth, channels;
};

struct MkvTrackPlane {
  uint64_t uid, type;
};

struct MkvTrackOperation {
  EbmlList planes;  // MkvTrackPlane
};

struct MkvCompression {
  uint64_t algo;
  EbmlBin settings;
};

struct MkvEncryption {
  uint64_t algo;
  EbmlBin key_id;
};

struct MkvEncoding {
  uint64_t scope, type;
  MkvCompression compression;
  MkvEncryption encryption;
};

struct MkvBlockAdditionMapping {
  uint64_t value;
  char *name;
  uint64_t type;
  EbmlBin extradata;
};

// RealAudio de-interleaving of one track.
struct MkvRealAudio {
  int32_t coded_framesize, sub_packet_h, frame_size, sub_packet_size, sub_packet_cnt, pkt_cnt;
  uint8_t *buf;
  int64_t buf_timestamp;
};

struct MkvDemuxTrack {
  uint64_t num, uid, type;
  char *name;
  char *codec_id;
  EbmlBin codec_priv;
  char *language;
  double time_scale;
  uint64_t default_duration;
  uint64_t flag_default, flag_forced, flag_comment, flag_hearing_impaired, flag_visual_impaired,
      flag_text_descriptions;
  EbmlCounted<uint64_t> flag_original;
  uint64_t max_block_addition_id;
  uint64_t codec_delay;
  uint64_t seek_preroll;
  MkvVideo video;
  MkvAudio audio;
  MkvTrackOperation operation;
  EbmlList encodings;  // MkvEncoding
  EbmlList block_addition_mappings;

  // Set up from the above by the header.
  AVStream *stream;
  int64_t end_timestamp;       // subtitles: end of the latest cue
  int64_t codec_delay_in_tb;   // in the stream time base
  int32_t ms_compat;           // timestamps are decoding timestamps
  int32_t needs_decoding;      // frames go through the compression
  MkvRealAudio ra;
  uint8_t palette[1024];
  int32_t has_palette;
  uint32_t wavpack_version;
};

struct MkvAttachment {
  uint64_t uid;
  char *filename;
  char *description;
  char *mime;
  EbmlBin bin;
  AVStream *stream;
};

struct MkvChapter {
  uint64_t start, end, uid;
  char *title;
  void *chapter;  // the AVChapter made of it
};

struct MkvChapterDisplay {
  char *title;
};

struct MkvIndexPos {
  uint64_t track, pos;
};

struct MkvIndex {
  uint64_t time;
  EbmlList pos;  // MkvIndexPos
};

struct MkvTag {
  char *name;
  char *string;
  char *lang;
  uint64_t def;
  EbmlList sub;  // MkvTag
};

struct MkvTagTargets {
  char *type;
  uint64_t typevalue, trackuid, chapteruid, attachuid;
};

struct MkvTags {
  MkvTagTargets target;
  EbmlList tag;  // MkvTag
};

struct MkvSeekEntry {
  uint64_t id;
  uint64_t pos;
};

struct MkvBlockMore {
  uint64_t additional_id;
  EbmlBin additional;
};

struct MkvBlock {
  uint64_t duration;
  EbmlCounted<int64_t> reference;
  uint64_t non_simple;
  EbmlBin bin;
  EbmlList more;  // MkvBlockMore
  int64_t discard_padding;
};

struct MkvCluster {
  uint64_t timestamp;
  MkvBlock block;
};

struct MkvEbmlHeader {
  uint64_t version, max_size, id_length;
  char *doctype;
  uint64_t doctype_version;
};

enum MkvCueState : int32_t { MKV_CUES_NOT_YET = 0, MKV_CUES_PARSED = 1, MKV_CUES_FAILED = -1 };

struct MkvDemuxState {
  EbmlReader reader;
  // Info
  uint64_t time_scale;
  double duration;
  char *title;
  char *muxingapp;
  EbmlBin date_utc;
  // Lists
  EbmlList tracks;       // MkvDemuxTrack
  EbmlList attachments;  // MkvAttachment
  EbmlList chapters;     // MkvChapter
  EbmlList index;        // MkvIndex
  EbmlList tags;         // MkvTags
  EbmlList seekhead;     // MkvSeekEntry

  int64_t cues_pos;  // from the seek head, -1 unknown
  MkvCueState cues_state;
  PacketList queue;
  int32_t done;
  int32_t done_error;
  int32_t skip_to_keyframe;
  uint64_t skip_to_timestamp;
  // The cluster being read.
  int64_t cluster_pos;
  uint64_t cluster_timestamp;  // AV_TS_UNSET-like: UINT64_MAX when unknown
  MkvCluster cluster;
  int32_t in_cluster;
};

// Syntax tables (mkv_syntax.cpp).
extern const EbmlSyntax mkv_ebml_header[];    // the EBML header, into MkvEbmlHeader
extern const EbmlSyntax mkv_top_segment[];    // the Segment, up to the first Cluster
extern const EbmlSyntax mkv_segment_level[];  // level-1 elements during the header
extern const EbmlSyntax mkv_cluster_start[];  // segment level while reading packets
extern const EbmlSyntax mkv_cluster_blocks[]; // inside a cluster, one block at a time

// v as an integer when it is a number within the range of int64_t, else
// fallback (floats in files may be NaN or huge).
[[nodiscard]] inline int64_t mkv_to_int64(double v, int64_t fallback) noexcept {
  return v >= -9.2e18 && v <= 9.2e18 ? static_cast<int64_t>(v) : fallback;
}

[[nodiscard]] MkvDemuxTrack *mkv_find_track(MkvDemuxState *m, uint64_t num) noexcept;

// Tracks (mkv_tracks.cpp): streams for every usable TrackEntry.
[[nodiscard]] int mkv_setup_tracks(AVFormatContext *s, MkvDemuxState *m) noexcept;
// Attachments, chapters and tags (mkv_metadata.cpp).
[[nodiscard]] int mkv_setup_attachments(AVFormatContext *s, MkvDemuxState *m) noexcept;
void mkv_setup_chapters(AVFormatContext *s, MkvDemuxState *m) noexcept;
void mkv_apply_tags(AVFormatContext *s, MkvDemuxState *m) noexcept;
// Blocks (mkv_blocks.cpp): the packets of one block, queued.
[[nodiscard]] int mkv_parse_block(AVFormatContext *s, MkvDemuxState *m, const MkvBlock *block,
                                  int64_t block_pos) noexcept;
// Per-codec repairs of one frame's packet (mkv_repairs.cpp).
[[nodiscard]] int mkv_repair_frame(AVFormatContext *s, const MkvDemuxTrack *track, AVPacket *pkt) noexcept;
// Content encodings (mkv_encoding.cpp).
[[nodiscard]] int mkv_decode_content(AVFormatContext *s, const MkvDemuxTrack *track, const uint8_t *in,
                                     int32_t in_size, uint8_t **out, int32_t *out_size) noexcept;
// Cues (mkv_cues.cpp).
void mkv_add_index_entries(AVFormatContext *s, MkvDemuxState *m) noexcept;
void mkv_parse_cues(AVFormatContext *s, MkvDemuxState *m) noexcept;
[[nodiscard]] int mkv_read_seek(AVFormatContext *s, int stream_index, int64_t timestamp, int flags) noexcept;
// One step of packet reading: parse until a block has been queued or the end.
[[nodiscard]] int mkv_read_cluster_step(AVFormatContext *s, MkvDemuxState *m) noexcept;
