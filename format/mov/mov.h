// State shared by the files of the MP4/QuickTime demuxer: the per-file and
// per-track records, the atom handler signature and the steps each file
// provides (atom dispatch, sample tables, index building, edit lists,
// sample descriptions, metadata, fragments).
#pragma once

#include <cstdint>
#include <string>

#include "format/demux.h"
#include "format/format.h"
#include "format/mov/mov_array.h"

struct AVIOContext;

constexpr uint32_t mov_tag(char a, char b, char c, char d) noexcept {
  return static_cast<uint32_t>(static_cast<uint8_t>(a)) << 24 | static_cast<uint32_t>(static_cast<uint8_t>(b)) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(c)) << 8 | static_cast<uint32_t>(static_cast<uint8_t>(d));
}

inline int64_t mov_sat_add(int64_t a, int64_t b) noexcept {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

inline int64_t mov_sat_sub(int64_t a, int64_t b) noexcept {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? INT64_MAX : INT64_MIN;
  return r;
}

inline int64_t mov_sat_mul(int64_t a, int64_t b) noexcept {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return (a < 0) != (b < 0) ? INT64_MIN : INT64_MAX;
  return r;
}

// A tag as printable text (NUL-terminated).
struct MovTagText {
  char text[5];
};
MovTagText mov_tag_text(uint32_t tag) noexcept;

// An atom being parsed: its type and the size of its payload (header
// excluded); INT64_MAX for "up to the end of the input".
struct MovAtom {
  uint32_t type;
  int64_t size;
};

constexpr int MOV_MAX_ATOM_DEPTH = 10;
constexpr uint32_t MOV_MAX_SAMPLE_SIZE = 0x3FFFFFFF;
constexpr int64_t MOV_MAX_EXTRADATA = INT64_C(1) << 30;

struct MovSttsEntry {
  uint32_t count;
  uint32_t duration;
};
struct MovCttsEntry {
  uint32_t count;
  int32_t offset;
};
struct MovStscEntry {
  uint32_t first;  // 1-based chunk number
  uint32_t count;  // samples per chunk
  uint32_t id;     // sample description
};
struct MovElstEntry {
  int64_t duration;  // movie time scale
  int64_t time;      // media time, -1 for an empty edit
  int32_t rate;      // 16.16
};
struct MovTrex {
  uint32_t track_id;
  uint32_t stsd_id;
  uint32_t duration;
  uint32_t size;
  uint32_t flags;
};
// One sample group mapping run (sbgp) and whether its description marks
// random access points.
struct MovSbgpEntry {
  uint32_t count;
  uint32_t index;
};

// Per-entry data kept beside the generic index, in the same order.
struct MovEntryExtra {
  int32_t cts;       // composition offset
  uint8_t disposable;
  uint16_t stsd;     // sample description, 0-based
};

// The configuration of one sample description (extradata, owned).
struct MovSampleDesc {
  uint8_t *extradata;
  int32_t size;
};

// Fragment index: one item per moof, sorted by offset.
struct MovFragmentItem {
  int64_t moof_offset;
  int64_t tfdt_dts;   // AV_TS_UNSET when none
  int64_t sidx_pts;   // AV_TS_UNSET when none
  int64_t mfra_time;  // AV_TS_UNSET when none
  uint32_t track_id;  // track the times belong to (single-track items)
  int32_t headers_read;
};

// Where a track's samples are: this file, or one named by an alias.
struct MovDataRef {
  bool external = false;
  std::string path, dir, filename, volume;
  int16_t nlvl_from = -1, nlvl_to = -1;
  AVIOContext *io = nullptr;  // the external file once opened
};

struct MovTrack {
  AVStream *st = nullptr;
  int32_t track_id = 0;
  int32_t time_scale = 0;
  int32_t width = 0, height = 0;  // tkhd, integer part
  MovDataRef dref;

  MovArray<int64_t> chunk_offsets;
  bool stco_seen = false;
  MovArray<MovStscEntry> stsc;
  bool stsc_seen = false;
  uint32_t sample_size = 0;  // constant size (stsz, or the sample description's for PCM)
  uint32_t stsz_sample_size = 0;  // the constant stsz gave, 0 when per-sample
  uint32_t sample_count = 0;
  MovArray<uint32_t> sample_sizes;
  bool stsz_seen = false;
  MovArray<MovSttsEntry> stts;
  bool stts_seen = false;
  MovArray<MovCttsEntry> ctts;
  int32_t dts_shift = 0;
  MovArray<uint32_t> keyframes;  // 1-based sample numbers
  bool stss_seen = false;
  MovArray<uint32_t> partial_sync;
  MovArray<uint8_t> sdtp;
  MovArray<MovSbgpEntry> rap_group;  // sbgp of "rap " / "sync" groups
  MovArray<MovElstEntry> elst;
  bool elst_seen = false;

  // Sample descriptions: the codec of the first; the configuration of
  // each, when there are several; QuickTime sound fields.
  MovArray<MovSampleDesc> descs;
  uint32_t current_desc = 0;  // of the last packet read
  int32_t samples_per_frame = 0;
  int32_t bytes_per_frame = 0;

  // Index companion data (same length as the stream's index when set).
  MovArray<MovEntryExtra> extra;
  bool has_cts = false;

  int32_t current_sample = 0;
  int64_t track_end = 0;  // dts after the last sample
  int64_t min_corrected_pts = AV_TS_UNSET;
  int32_t start_pad = 0;  // priming samples of the first packet
  int64_t empty_duration = 0;
  int64_t start_time = 0;
  int64_t time_offset = 0;  // subtracted from decoding times when edits are not rewritten
  int64_t duration_for_fps = 0;
  int64_t frames_for_fps = 0;
  int64_t data_size = 0;  // bytes of all samples, for the bit rate

  // Timecode track: frame rate fields of the tmcd sample entry.
  uint32_t tmcd_flags = 0;
  uint32_t tmcd_time_scale = 0;
  uint32_t tmcd_frame_duration = 0;
  uint8_t tmcd_frames = 0;
  MovArray<uint32_t> tref_tmcd;  // track ids referenced by "tmcd" in tref

  MovTrack() = default;
  MovTrack(const MovTrack &) = delete;
  MovTrack &operator=(const MovTrack &) = delete;
  ~MovTrack() {
    for (uint32_t i = 0; i < descs.count; i++) mem_free(descs[i].extradata);
  }
};

struct MovDemuxState;

// The parsing and reading state behind MovDemuxState.
struct MovContext {
  AVFormatContext *fc = nullptr;
  MovDemuxState *opts = nullptr;
  int32_t time_scale = 1;
  int64_t duration = 0;
  bool found_moov = false;
  bool found_mdat = false;
  bool isom = false;
  int32_t atom_depth = 0;
  bool in_trak = false;  // atoms being read belong to the last track
  int64_t next_root_atom = 0;
  bool root_done = false;  // the root walk must end (no moov can follow usefully)
  uint32_t parent_type = 0;  // atom whose children are being dispatched
  MovArray<MovTrack *> tracks;
  bool handler_mdta = false;  // keys metadata enabled
  int32_t itunes_priming = 0;  // AAC priming samples from the iTunSMPB tag
  MovArray<char *> meta_keys;

  // Fragments.
  bool fragmented = false;
  int64_t moof_offset = 0;
  int64_t implicit_offset = 0;
  int64_t base_data_offset = 0;
  uint32_t frag_track_id = 0;
  MovTrex frag_defaults{};
  int64_t frag_next_dts = AV_TS_UNSET;  // where the next run of the fragment starts
  MovArray<MovTrex> trex;
  MovArray<MovFragmentItem> frag_index;
  bool frag_index_complete = false;
  bool mfra_checked = false;
  int32_t frag_current = -1;  // item of the moof being parsed

  MovArray<uint32_t> chapter_track_ids;

  ~MovContext();
  // The track whose atoms are being read (the last one), or null.
  MovTrack *current_track() const noexcept { return tracks.count ? tracks[tracks.count - 1] : nullptr; }
  MovTrack *track_by_id(uint32_t id) const noexcept;
};

// The demuxer's private context: the option fields, then the state.
struct MovDemuxState {
  const AVClass *mov_class;
  int32_t use_absolute_path;
  int32_t seek_streams_individually;
  int32_t ignore_editlist;
  int32_t advanced_editlist;
  int32_t ignore_chapters;
  int32_t use_mfra_for;
  int32_t use_tfdt;
  int32_t export_all;
  int32_t export_xmp;
  uint8_t *decryption_key;
  int32_t decryption_key_len;
  int32_t enable_drefs;
  int64_t max_stts_delta;  // unsigned 32-bit range
  MovContext *ctx;
};

constexpr int32_t MOV_USE_MFRA_AUTO = -1;
constexpr int32_t MOV_USE_MFRA_DTS = 1;
constexpr int32_t MOV_USE_MFRA_PTS = 2;

using MovAtomHandler = int (*)(MovContext *c, AVIOContext *pb, MovAtom atom);

// ---- Atom dispatch (mov_atoms.cpp) ----
// Parses the children of a container atom (also the file root).
[[nodiscard]] int mov_read_container(MovContext *c, AVIOContext *pb, MovAtom atom) noexcept;

// ---- Movie and track atoms (mov_movie.cpp) ----
int mov_read_moov(MovContext *c, AVIOContext *pb, MovAtom atom);
int mov_read_mvhd(MovContext *c, AVIOContext *pb, MovAtom atom);
int mov_read_trak(MovContext *c, AVIOContext *pb, MovAtom atom);
int mov_read_tkhd(MovContext *c, AVIOContext *pb, MovAtom atom);
int mov_read_mdhd(MovContext *c, AVIOContext *pb, MovAtom atom);
int mov_read_hdlr(MovContext *c, AVIOContext *pb, MovAtom atom);
int mov_read_ftyp(MovContext *c, AVIOContext *pb, MovAtom atom);
int mov_read_mdat(MovContext *c, AVIOContext *pb, MovAtom atom);
int mov_read_tref_child(MovContext *c, AVIOContext *pb, MovAtom atom);

// ---- Sample tables (mov_sample_tables.cpp) ----
int mov_read_stts(MovContext *c, AVIOContext *pb, MovAtom atom);
int mov_read_ctts(MovContext *c, AVIOContext *pb, MovAtom atom);
int mov_read_stsc(MovContext *c, AVIOContext *pb, MovAtom atom);
int mov_read_stco(MovContext *c, AVIOContext *pb, MovAtom atom);
int mov_read_stsz(MovContext *c, AVIOContext *pb, MovAtom atom);
int mov_read_stss(MovContext *c, AVIOContext *pb, MovAtom atom);
int mov_read_stps(MovContext *c, AVIOContext *pb, MovAtom atom);
int mov_read_sdtp(MovContext *c, AVIOContext *pb, MovAtom atom);
int mov_read_sbgp(MovContext *c, AVIOContext *pb, MovAtom atom);

// ---- Edit lists (mov_edit_list.cpp) ----
int mov_read_elst(MovContext *c, AVIOContext *pb, MovAtom atom);
// The empty edit and start time of the first edits.
void mov_edit_list_prepass(MovContext *c, MovTrack *t) noexcept;
// Rewrites the track's index according to its edits.
[[nodiscard]] int mov_apply_edit_list(MovContext *c, MovTrack *t) noexcept;

// ---- Index building (mov_index.cpp) ----
// Checks the tables of a finished track and builds its index.
[[nodiscard]] int mov_finish_track(MovContext *c, MovTrack *t) noexcept;
// Appends an index entry with its companion data.
[[nodiscard]] int mov_index_append(MovTrack *t, int64_t pos, int64_t dts, uint32_t size, int32_t distance,
                                   int32_t flags, MovEntryExtra extra) noexcept;

// ---- Sample descriptions (mov_sample_desc.cpp) ----
int mov_read_stsd(MovContext *c, AVIOContext *pb, MovAtom atom);
int mov_read_extradata_atom(MovContext *c, AVIOContext *pb, MovAtom atom);
int mov_read_esds(MovContext *c, AVIOContext *pb, MovAtom atom);
int mov_read_dops(MovContext *c, AVIOContext *pb, MovAtom atom);
int mov_read_dfla(MovContext *c, AVIOContext *pb, MovAtom atom);
int mov_read_dac3(MovContext *c, AVIOContext *pb, MovAtom atom);
int mov_read_dec3(MovContext *c, AVIOContext *pb, MovAtom atom);
int mov_read_pasp(MovContext *c, AVIOContext *pb, MovAtom atom);
int mov_read_btrt(MovContext *c, AVIOContext *pb, MovAtom atom);
int mov_read_enda(MovContext *c, AVIOContext *pb, MovAtom atom);
int mov_read_wave(MovContext *c, AVIOContext *pb, MovAtom atom);
// Fills codec fields the sample description left open.
void mov_finish_codec(MovContext *c, MovTrack *t) noexcept;

// ---- Metadata (mov_metadata.cpp) ----
int mov_read_meta(MovContext *c, AVIOContext *pb, MovAtom atom);
int mov_read_keys(MovContext *c, AVIOContext *pb, MovAtom atom);
int mov_read_ilst_entry(MovContext *c, AVIOContext *pb, MovAtom atom);
int mov_read_udta_entry(MovContext *c, AVIOContext *pb, MovAtom atom);

// ---- Fragments (mov_fragments.cpp) ----
int mov_read_moof(MovContext *c, AVIOContext *pb, MovAtom atom);
int mov_read_tfhd(MovContext *c, AVIOContext *pb, MovAtom atom);
int mov_read_tfdt(MovContext *c, AVIOContext *pb, MovAtom atom);
int mov_read_trun(MovContext *c, AVIOContext *pb, MovAtom atom);
int mov_read_trex(MovContext *c, AVIOContext *pb, MovAtom atom);
int mov_read_mehd(MovContext *c, AVIOContext *pb, MovAtom atom);
int mov_read_sidx(MovContext *c, AVIOContext *pb, MovAtom atom);
// Looks for an mfra at the end of a seekable input (once).
void mov_read_mfra(MovContext *c, AVIOContext *pb) noexcept;
// Parses root atoms from the next root atom on until a fragment added
// samples or the input ends; 0, AVERR_EOF or an error.
[[nodiscard]] int mov_read_next_fragment(MovContext *c) noexcept;
// ---- Data references (mov_dref.cpp) ----
int mov_read_dref(MovContext *c, AVIOContext *pb, MovAtom atom);
// Opens the external file of a track that names one (when allowed).
void mov_open_dref(MovContext *c, MovTrack *t) noexcept;
void mov_close_dref(MovContext *c, MovTrack *t) noexcept;

// ---- Chapters and timecodes (mov_chapters.cpp) ----
// After the header: chapter tracks into chapters or timed thumbnails.
void mov_read_chapters(MovContext *c) noexcept;
// After the header: "timecode" metadata from timecode tracks.
void mov_read_timecodes(MovContext *c) noexcept;

// Positions the input at the fragment covering timestamp (stream time base)
// of st and reads it when its samples are not indexed yet.
[[nodiscard]] int mov_seek_fragment(MovContext *c, AVStream *st, int64_t timestamp) noexcept;

