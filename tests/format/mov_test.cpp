// The MP4/QuickTime demuxer on files built atom by atom: edit lists with
// audio priming and B-frame offsets, stts corrections, seeking, reading
// from a pipe, fragments read on demand, and hostile structures.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "format/demux.h"
#include "format/format.h"
#include "format/io/ioctx.h"
#include "support/log_capture.h"
#include "util/dict.h"
#include "util/error.h"
#include "util/mem.h"
#include "util/packet.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Appends the value most significant byte first, the order MP4 atoms use: 0x01020304 goes in as 01
// 02 03 04.
void put32(Bytes &b, uint32_t v) {
  for (int i = 3; i >= 0; i--) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put16(Bytes &b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
// The high half goes first, so the eight bytes read as one big-endian number. Needed for the
// 64-bit form of an atom's size.
void put64(Bytes &b, uint64_t v) {
  put32(b, static_cast<uint32_t>(v >> 32));
  put32(b, static_cast<uint32_t>(v));
}
// Copies exactly four characters and no terminator, so t must point to at least four readable
// characters.
void puttag(Bytes &b, const char *t) { b.insert(b.end(), t, t + 4); }
void append(Bytes &b, const Bytes &x) { b.insert(b.end(), x.begin(), x.end()); }

// Wraps the children in one atom. The size field counts its own 8-byte header, so a 16-byte
// payload is stored with size 24 and an empty child list gives an 8-byte atom. The children are
// copied, so a parent whose content grows afterwards needs its size rewritten.
Bytes box(const char *type, std::initializer_list<Bytes> children) {
  Bytes payload;
  for (const Bytes &c : children) append(payload, c);
  Bytes b;
  put32(b, static_cast<uint32_t>(payload.size() + 8));
  puttag(b, type);
  append(b, payload);
  return b;
}
// A full box: version and flags, then the fields.
Bytes fbox(const char *type, uint8_t version, const Bytes &fields) {
  // The three flag bytes are zero here. Atoms that need flags either patch the result, as trak
  // does for tkhd, or pass the four bytes to box themselves, as the fragment builder does. The
  // fields start 12 bytes into the finished atom.
  Bytes p{version, 0, 0, 0};
  append(p, fields);
  return box(type, {p});
}

// Describes one track as the tables that trak writes out. Nothing checks the tables against each
// other, which lets a test state contradictory ones. The defaults give 48 kHz audio in a single
// chunk.
struct Track {
  const char *handler = "soun";
  const char *entry = "mp4a";
  uint32_t timescale = 48000;
  std::vector<std::pair<uint32_t, uint32_t>> stts;  // count, duration
  std::vector<std::pair<uint32_t, int32_t>> ctts;
  // First chunk and description are 1-based, and a run lasts until the next entry's first chunk.
  std::vector<std::array<uint32_t, 3>> stsc;  // first chunk, samples, description
  // Tells build_file how many chunks to lay out, since the last stsc run is open-ended and cannot
  // say where it stops.
  uint32_t chunk_count = 1;
  std::vector<uint32_t> sizes;
  // Sample numbers count from 1, unlike the packet indexes the tests use.
  std::vector<uint32_t> stss;
  // Kept apart from the list because a missing stss atom and an empty one mean different things:
  // without the atom, every sample counts as a sync sample.
  bool has_stss = false;
  // A media time of -1 marks an empty edit. Durations use the movie's time scale but media times
  // use the track's own.
  std::vector<std::pair<int64_t, int64_t>> elst;  // duration (movie time scale), media time
  Bytes extra_stbl;  // more atoms inside stbl
  // Replaces what follows the first 8 bytes of the sample entry, so it has to hold the fixed
  // fields as well as any configuration atoms.
  Bytes entry_fields;  // sample entry fields instead of the audio or video ones
  // Indexed by sample number from 0; samples past the end of this list fall back to the pattern.
  // Each payload must be as long as its entry in sizes, because the file builder copies it without
  // comparing the two.
  std::vector<Bytes> payloads;  // sample bytes instead of the pattern
  std::vector<std::pair<const char *, uint32_t>> tref;  // reference type, track id
  Bytes dinf;  // a data information atom for minf
  std::vector<Bytes> more_entries;  // sample entries after the first
  // Filled by the file builder.
  std::vector<uint64_t> chunk_offsets;
};

// Samples of chunk i (0-based) as the sample-to-chunk runs say.
uint32_t samples_in_chunk(const Track &t, uint32_t i) {
  // The last run that starts at or before the chunk wins, so the runs must be in ascending order.
  // With {1, 2, 1}, {2, 3, 1}, chunk index 0 gets 2 samples and indexes 1 and 2 get 3. A chunk
  // before the first run gets 0.
  uint32_t n = 0;
  for (const auto &e : t.stsc)
    if (i + 1 >= e[0]) n = e[1];
  return n;
}

// The pattern depends on track, sample and position, so a test can compute the expected bytes
// again and notice a sample read from the wrong place. Sample 1 of track 0 starts with 7 where
// sample 0 starts with 0; values wrap at 256.
Bytes sample_payload(size_t track, size_t sample, uint32_t size) {
  Bytes b(size);
  for (uint32_t i = 0; i < size; i++) b[i] = static_cast<uint8_t>(track * 101 + sample * 7 + i);
  return b;
}

// Writes the track's tables as they stand. chunk_offsets has to be filled before the call, or stco
// comes out empty; this is why the movie header is built after the media data.
Bytes trak(const Track &t, uint32_t id) {
  Bytes stts_f, ctts_f, stsc_f, stsz_f, stco_f, stss_f, elst_f, entry;
  put32(stts_f, static_cast<uint32_t>(t.stts.size()));
  for (auto [n, d] : t.stts) put32(stts_f, n), put32(stts_f, d);
  put32(ctts_f, static_cast<uint32_t>(t.ctts.size()));
  // Offsets are signed in Track and stored as their 32-bit two's complement pattern.
  for (auto [n, o] : t.ctts) put32(ctts_f, n), put32(ctts_f, static_cast<uint32_t>(o));
  put32(stsc_f, static_cast<uint32_t>(t.stsc.size()));
  for (const auto &e : t.stsc) put32(stsc_f, e[0]), put32(stsc_f, e[1]), put32(stsc_f, e[2]);
  // A constant size of 0 announces that a size for each sample follows.
  put32(stsz_f, 0);
  put32(stsz_f, static_cast<uint32_t>(t.sizes.size()));
  for (uint32_t s : t.sizes) put32(stsz_f, s);
  put32(stco_f, static_cast<uint32_t>(t.chunk_offsets.size()));
  // stco holds 32-bit offsets, so chunks have to lie in the first 4 GiB of the file.
  for (uint64_t o : t.chunk_offsets) put32(stco_f, static_cast<uint32_t>(o));
  put32(stss_f, static_cast<uint32_t>(t.stss.size()));
  for (uint32_t s : t.stss) put32(stss_f, s);
  put32(elst_f, static_cast<uint32_t>(t.elst.size()));
  // Version 0 edits use 32-bit fields, so the media time -1 of an empty edit becomes 0xFFFFFFFF.
  // The last field is the rate in 16.16 fixed point, and 0x10000 is normal speed.
  for (auto [d, m] : t.elst) put32(elst_f, static_cast<uint32_t>(d)), put32(elst_f, static_cast<uint32_t>(m)), put32(elst_f, 0x10000);
  // Sample entry: 8 reserved/index bytes, then the audio or video fields.
  Bytes fields(6, 0);
  // The data reference index, counted from 1. It selects the first dref entry, which is what makes
  // the external reference tests apply to this sample entry.
  put16(fields, 1);
  if (!t.entry_fields.empty()) {
    append(fields, t.entry_fields);
  } else if (std::string(t.handler) == "vide") {
    // After 16 bytes of zeros come width 64 and height 48, two resolutions of 72 dpi in 16.16, a
    // data size, one frame per sample, 32 bytes of compressor name, depth 24, and -1 for no colour
    // table.
    fields.resize(fields.size() + 16, 0);
    put16(fields, 64), put16(fields, 48);
    put32(fields, 0x480000), put32(fields, 0x480000), put32(fields, 0), put16(fields, 1);
    fields.resize(fields.size() + 32, 0);
    put16(fields, 24), put16(fields, 0xFFFF);
  } else {
    // Version, revision and vendor are zero, followed by 2 channels of 16 bits.
    fields.resize(fields.size() + 8, 0);
    put16(fields, 2), put16(fields, 16), put16(fields, 0), put16(fields, 0);
    // The rate is 16.16 fixed point, so 48000 is stored as 0xBB800000. A time scale above 65535
    // would not fit.
    put32(fields, t.timescale << 16);
  }
  entry = box(t.entry, {fields});
  Bytes stsd_f;
  // The count includes the main entry as well as those in more_entries, and stsc refers to them in
  // this order starting at 1.
  put32(stsd_f, static_cast<uint32_t>(1 + t.more_entries.size()));
  append(stsd_f, entry);
  for (const Bytes &e : t.more_entries) append(stsd_f, e);
  Bytes stbl = box("stbl", {fbox("stsd", 0, stsd_f), fbox("stts", 0, stts_f), fbox("stsc", 0, stsc_f),
                            fbox("stsz", 0, stsz_f), fbox("stco", 0, stco_f)});
  // Optional tables are added after stbl has its header, so the size must be rewritten each time.
  // With a stale size the reader would treat the new table as lying outside stbl. A size of 0x123
  // is stored as 00 00 01 23, each assignment keeping the low byte.
  auto add = [&](const Bytes &b) {
    append(stbl, b);
    const uint32_t size = static_cast<uint32_t>(stbl.size());
    stbl[0] = size >> 24, stbl[1] = size >> 16, stbl[2] = size >> 8, stbl[3] = size;
  };
  if (!t.ctts.empty()) add(fbox("ctts", 0, ctts_f));
  if (t.has_stss) add(fbox("stss", 0, stss_f));
  // May hold several complete atoms one after the other; they are copied as they are.
  if (!t.extra_stbl.empty()) add(t.extra_stbl);
  // The leading zeros stand for creation and modification times in tkhd and mdhd, and for the
  // predefined field in hdlr.
  Bytes tkhd_f(8, 0), mdhd_f(8, 0), hdlr_f(4, 0);
  put32(tkhd_f, id);
  // With the version and flags this makes the 84-byte body of a version 0 track header; the fields
  // after the id stay zero.
  tkhd_f.resize(80, 0);
  put32(mdhd_f, t.timescale);
  put32(mdhd_f, 0);
  // Each letter takes 5 bits as its offset from 0x60: u is 21, n is 14, d is 4, and 21 << 10 | 14
  // << 5 | 4 is 0x55C4.
  put16(mdhd_f, 0x55C4), put16(mdhd_f, 0);  // "und"
  puttag(hdlr_f, t.handler);
  // Twelve reserved bytes, then the terminator of an empty handler name.
  hdlr_f.resize(hdlr_f.size() + 12 + 1, 0);
  Bytes tkhd = fbox("tkhd", 0, tkhd_f);
  // Index 11 is the low byte of the flags: 8 bytes of atom header, one of version, then three of
  // flags.
  tkhd[11] = 1;  // enabled
  Bytes mdia = box("mdia", {fbox("mdhd", 0, mdhd_f), fbox("hdlr", 0, hdlr_f),
                            t.dinf.empty() ? box("minf", {stbl}) : box("minf", {t.dinf, stbl})});
  // Each reference becomes an atom of its own type holding a single track id.
  Bytes tref;
  for (auto [type, track] : t.tref) {
    Bytes ids;
    put32(ids, track);
    append(tref, box(type, {ids}));
  }
  Bytes out = box("trak", {tkhd});
  // Does for trak what the helper above does for stbl: append, then rewrite the size so the parent
  // covers its new child.
  auto add_child = [&](const Bytes &b) {
    append(out, b);
    const uint32_t size = static_cast<uint32_t>(out.size());
    out[0] = size >> 24, out[1] = size >> 16, out[2] = size >> 8, out[3] = size;
  };
  // The edit list precedes mdia, and trak has no edts atom at all when the track lists no edits.
  if (!t.elst.empty()) add_child(box("edts", {fbox("elst", 0, elst_f)}));
  if (!tref.empty()) add_child(box("tref", {tref}));
  add_child(mdia);
  return out;
}

// The movie time scale given here is the unit of edit durations. The duration stays zero, and the
// zero padding brings the atom to the 108 bytes of a version 0 header.
Bytes mvhd(uint32_t timescale) {
  Bytes f(8, 0);
  put32(f, timescale);
  put32(f, 0);
  f.resize(96, 0);
  return fbox("mvhd", 0, f);
}

// ftyp, mdat with the samples of every track chunk by chunk, then moov.
Bytes build_file(std::vector<Track> &tracks, uint32_t movie_timescale = 1000) {
  // Chunks are interleaved: chunk 1 of each track, then chunk 2 of each, and so on. Every chunk's
  // position is appended to its track's chunk_offsets, which is why the tracks are taken by
  // reference; tests read the offsets afterwards to rebuild a header or check positions. The list
  // is not cleared first.
  Bytes file = box("ftyp", {Bytes{'i', 's', 'o', 'm', 0, 0, 2, 0, 'i', 's', 'o', 'm'}});
  Bytes mdat;
  // Offsets in stco count from the start of the file. ftyp takes 20 bytes here and the mdat header
  // 8, so the first sample lies at 28.
  const uint64_t mdat_start = file.size() + 8;
  // The next sample of each track, carried across chunks because the chunk loop visits a track
  // once per round.
  std::vector<size_t> next(tracks.size(), 0);
  uint32_t max_chunks = 0;
  for (const Track &t : tracks) max_chunks = std::max(max_chunks, t.chunk_count);
  for (uint32_t c = 0; c < max_chunks; c++) {
    for (size_t k = 0; k < tracks.size(); k++) {
      Track &t = tracks[k];
      // A track with fewer chunks than the others drops out of the later rounds.
      if (c >= t.chunk_count) continue;
      t.chunk_offsets.push_back(mdat_start + mdat.size());
      // Also stops at the end of sizes, so sample-to-chunk runs that claim more samples than exist
      // add no bytes.
      for (uint32_t s = 0; s < samples_in_chunk(t, c) && next[k] < t.sizes.size(); s++, next[k]++)
        append(mdat, next[k] < t.payloads.size() ? t.payloads[next[k]] : sample_payload(k, next[k], t.sizes[next[k]]));
    }
  }
  append(file, box("mdat", {mdat}));
  Bytes moov = box("moov", {mvhd(movie_timescale)});
  for (size_t k = 0; k < tracks.size(); k++) {
    // Track ids are the position plus one, so a reference to track 2 means the second element of
    // the vector.
    append(moov, trak(tracks[k], static_cast<uint32_t>(k + 1)));
    // The size is renewed for each track, since moov started out holding just its mvhd.
    const uint32_t size = static_cast<uint32_t>(moov.size());
    moov[0] = size >> 24, moov[1] = size >> 16, moov[2] = size >> 8, moov[3] = size;
  }
  append(file, moov);
  return file;
}

// A byte source over memory that records the ranges it was asked for.
struct RecordingSource {
  Bytes data;
  bool seekable = true;
  int64_t pos = 0;
  std::vector<std::pair<int64_t, int64_t>> reads;  // [start, end)

  static int32_t read(void *opaque, uint8_t *buf, int32_t size) {
    auto *s = static_cast<RecordingSource *>(opaque);
    // Covers a position beyond the end too, which seek allows.
    if (s->pos >= static_cast<int64_t>(s->data.size())) return AVERR_EOF;
    // Near the end the read comes back short, and the count returned is what was really copied.
    // The recorded range uses this count, so it holds no bytes that were merely asked for.
    const int64_t n = std::min<int64_t>(size, static_cast<int64_t>(s->data.size()) - s->pos);
    std::memcpy(buf, s->data.data() + s->pos, static_cast<size_t>(n));
    s->reads.emplace_back(s->pos, s->pos + n);
    s->pos += n;
    return static_cast<int32_t>(n);
  }
  // Positions past the end are accepted and the next read reports the end of the file. A negative
  // target is refused and leaves the position alone.
  static int64_t seek(void *opaque, int64_t offset, int32_t whence) {
    auto *s = static_cast<RecordingSource *>(opaque);
    const auto size = static_cast<int64_t>(s->data.size());
    // A question about the size, answered without moving the position.
    if (whence == SEEK_SIZE_QUERY) return size;
    const int64_t target = whence == SEEK_SET ? offset : whence == SEEK_CUR ? s->pos + offset : size + offset;
    if (target < 0) return AVERR_INVAL;
    s->pos = target;
    return target;
  }
  // True when some read touched [start, end).
  bool touched(int64_t start, int64_t end) const {
    // Both ranges are half-open, so a read of [0, 100) does not touch [100, 200).
    for (auto [a, b] : reads)
      if (a < end && b > start) return true;
    return false;
  }
};

// Opens the mov demuxer on bytes in memory and releases everything when it goes out of scope. The
// I/O context keeps a pointer to src, and the destructor frees what the raw pointers name, so an
// object has to stay where it was built and must not be copied.
struct Opened {
  RecordingSource src;
  AVFormatContext *s = nullptr;
  AVIOContext *io = nullptr;
  // What opening returned. Tests check it before they look at the streams through s.
  int ret = 0;

  // Without seekable no seek callback is passed, which makes the source behave like a pipe. A
  // smaller buffer_size keeps the recorded reads closer to what the demuxer asked for.
  Opened(Bytes data, bool seekable = true, std::initializer_list<std::pair<const char *, const char *>> options = {},
         int32_t buffer_size = 4096) {
    src.data = std::move(data);
    src.seekable = seekable;
    auto *buf = static_cast<uint8_t *>(mem_alloc(static_cast<size_t>(buffer_size)));
    io = ioctx_alloc(buf, buffer_size, 0, &src, RecordingSource::read, nullptr, seekable ? RecordingSource::seek : nullptr);
    s = fmt_alloc_context();
    s->io = io;
    AVStrDict *opts = nullptr;
    for (auto [k, v] : options) (void)strdict_set(&opts, k, v, 0);
    // The demuxer is given by name instead of being left to probing, so even damaged input reaches
    // it.
    ret = fmt_open_input(&s, "", fmt_find_demuxer("mov"), &opts);
    strdict_free(&opts);
  }
  ~Opened() {
    // The demuxer goes first because it still refers to the I/O context. The buffer is then found
    // through io, so it must be freed before the context itself.
    fmt_close_input(&s);
    if (io) mem_free(io->buf);
    ioctx_free(&io);
  }
  // Reads up to max packets and leaves the demuxer open, so a later call continues from there. The
  // end of the file and an error both stop the loop, which is why tests compare the number of
  // packets. Only plain fields survive in the result: the data and side data belong to pkt and go
  // away with packet_unref.
  std::vector<AVPacket> packets(int max = 1 << 20) {
    std::vector<AVPacket> out;
    AVPacket *pkt = packet_alloc();
    while (max-- > 0 && fmt_read_frame(s, pkt) >= 0) {
      out.push_back(*pkt);
      AVPacket &p = out.back();
      p.buffer = nullptr;  // only the fields are kept
      p.side_data = nullptr;
      p.side_data_count = 0;
      size_t skip_size = 0;
      // Taken from pkt, because the side data fields of the copy have just been cleared.
      const uint8_t *skip = packet_get_side_data(pkt, PACKET_DATA_SKIP_SAMPLES, &skip_size);
      // The skip count is parked in opaque for skip_of. It is little-endian and only its low 16
      // bits are kept: 1024 arrives as 00 04 and gives 0 | 4 << 8. Packets without the side data
      // get 0.
      p.opaque = reinterpret_cast<void *>(static_cast<uintptr_t>(skip && skip_size >= 4 ? skip[0] | skip[1] << 8 : 0));
      p.data = nullptr;
      packet_unref(pkt);
    }
    packet_free(&pkt);
    return out;
  }
};

// Meaningful for packets returned by Opened::packets, which stores the count there.
int skip_of(const AVPacket &p) { return static_cast<int>(reinterpret_cast<uintptr_t>(p.opaque)); }

// All frames sit in one chunk, each 1024 ticks long and 100 bytes in size. A test that changes the
// number of chunks has to replace stsc too.
Track audio_track(uint32_t frames) {
  Track t;
  t.stts = {{frames, 1024}};
  t.stsc = {{1, frames, 1}};
  t.sizes.assign(frames, 100);
  return t;
}

// Frame 0 covers media time 0 to 1024 and the edit begins at 1024, so the whole frame is priming.
// The edit lasts 48000 ticks, far more than the 8192 ticks of media, so nothing is cut at the end.
TEST(MovEditList, AudioEditAtPrimingStartsAtZeroWithSkipSamples) {
  std::vector<Track> tracks{audio_track(8)};
  tracks[0].elst = {{1000, 1024}};  // 1 s of movie time from media time 1024
  Opened f(build_file(tracks));
  ASSERT_EQ(f.ret, 0);
  AVStream *st = f.s->streams[0];
  // The stream starts where the edit does, although the first packet has a negative time.
  EXPECT_EQ(st->start_time, 0);
  std::vector<AVPacket> p = f.packets();
  ASSERT_EQ(p.size(), 8u);
  // The priming frame is kept for decoding, flagged, and says how much to skip.
  EXPECT_EQ(p[0].pts, -1024);
  EXPECT_TRUE(p[0].flags & PACKET_FLAG_DISCARD);
  EXPECT_EQ(skip_of(p[0]), 1024);
  EXPECT_EQ(p[1].pts, 0);
  EXPECT_FALSE(p[1].flags & PACKET_FLAG_DISCARD);
  // Frame 7 begins at 7168 in the media, minus the 1024 where the edit starts.
  EXPECT_EQ(p[7].pts, 6 * 1024);
}

TEST(MovEditList, EmptyEditDelaysAndZeroDurationRunsToTheEnd) {
  std::vector<Track> tracks{audio_track(4)};
  tracks[0].elst = {{500, -1}, {0, 0}};  // half a second of nothing, then all of the media
  Opened f(build_file(tracks));
  ASSERT_EQ(f.ret, 0);
  // 500 units of a 1000 per second movie are half a second, which is 24000 ticks at 48000.
  EXPECT_EQ(f.s->streams[0]->start_time, 24000);
  std::vector<AVPacket> p = f.packets();
  ASSERT_EQ(p.size(), 4u);
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(p[i].pts, 24000 + 1024 * i) << i;
    EXPECT_FALSE(p[i].flags & PACKET_FLAG_DISCARD) << i;
  }
}

// The edit starts in the middle of frame 0. Its second half is wanted, so the frame is not marked
// for discard and carries a skip of 512 instead. Frame 1 moves from 1024 to 512.
TEST(MovEditList, EditInsideAFrameSkipsPartOfIt) {
  std::vector<Track> tracks{audio_track(4)};
  tracks[0].elst = {{1000, 512}};
  Opened f(build_file(tracks));
  ASSERT_EQ(f.ret, 0);
  std::vector<AVPacket> p = f.packets();
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0].pts, -512);
  EXPECT_FALSE(p[0].flags & PACKET_FLAG_DISCARD);
  EXPECT_EQ(skip_of(p[0]), 512);
  EXPECT_EQ(p[1].pts, 512);
}

// B-frames: decoding order I P B B, composition offsets delay the I frame;
// the edit starts at its presentation time.
Track bframe_track() {
  Track t;
  t.handler = "vide";
  t.entry = "avc1";
  t.timescale = 2500;
  // Decoding times are 0, 100, 200, 300. Adding the offsets 200, 400, 100, 100 gives presentation
  // times 200, 500, 300, 400.
  t.stts = {{4, 100}};
  t.ctts = {{1, 200}, {1, 400}, {2, 100}};
  t.stsc = {{1, 4, 1}};
  t.sizes = {50, 40, 30, 20};
  t.has_stss = true;
  t.stss = {1};
  // 400 movie units come to 1000 ticks at 2500, longer than the media, so all four frames stay
  // inside the edit.
  t.elst = {{400, 200}};
  return t;
}

TEST(MovEditList, BFrameVideoStartsAtPtsZero) {
  std::vector<Track> tracks{bframe_track()};
  Opened f(build_file(tracks));
  ASSERT_EQ(f.ret, 0);
  std::vector<AVPacket> p = f.packets();
  ASSERT_EQ(p.size(), 4u);
  // The edit's media time of 200 is subtracted from both clocks: 200, 500, 300, 400 becomes 0,
  // 300, 100, 200. Decoding times therefore begin at -200.
  const int64_t want_pts[] = {0, 300, 100, 200}, want_dts[] = {-200, -100, 0, 100};
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(p[i].pts, want_pts[i]) << i;
    EXPECT_EQ(p[i].dts, want_dts[i]) << i;
  }
  EXPECT_TRUE(p[0].flags & PACKET_FLAG_KEY);
  EXPECT_FALSE(p[1].flags & PACKET_FLAG_KEY);
  // One frame of reordering: the P frame is decoded ahead of the two B frames but shown after
  // them.
  EXPECT_EQ(f.s->streams[0]->params->video_delay, 1);
}

// The same track as above with its edit switched off, so the first frame keeps its composition
// offset of 200 and decoding starts at 0.
TEST(MovEditList, IgnoredEditsKeepMediaTimes) {
  std::vector<Track> tracks{bframe_track()};
  Opened f(build_file(tracks), true, {{"ignore_editlist", "1"}});
  ASSERT_EQ(f.ret, 0);
  std::vector<AVPacket> p = f.packets();
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0].pts, 200);
  EXPECT_EQ(p[0].dts, 0);
}

TEST(MovSampleTables, LargeSttsDeltaIsACorrectionThatLaterEntriesAbsorb) {
  Track t = audio_track(6);
  // -1000 stored as unsigned: above the default max_stts_delta.
  t.stts = {{2, 1000}, {1, 0xFFFFFC18u}, {3, 1000}};
  std::vector<Track> tracks{t};
  {
    // Created before the demuxer so that messages logged during opening are caught.
    LogCapture log;
    Opened f(build_file(tracks));
    ASSERT_EQ(f.ret, 0);
    EXPECT_TRUE(log.contains("Too large sample offset 4294966296 in stts entry 1 with count 1 in st:0. Clipping to 1."));
    std::vector<AVPacket> p = f.packets();
    ASSERT_EQ(p.size(), 6u);
    // The clipped duration moves sample 3 to 2001 where the correction asked for 1000, a surplus
    // of 1001. Spread over the three remaining samples that is 333 each, so they last 667 instead
    // of 1000: 2001, 2668, 3335.
    const int64_t want[] = {0, 1000, 2000, 2001, 2668, 3335};
    for (int i = 0; i < 6; i++) EXPECT_EQ(p[i].dts, want[i]) << i;
  }
  // The option is unsigned 32-bit: its largest value accepts every duration.
  Opened f(build_file(tracks), true, {{"max_stts_delta", "4294967295"}});
  ASSERT_EQ(f.ret, 0);
  std::vector<AVPacket> p = f.packets();
  ASSERT_EQ(p.size(), 6u);
  // Here the value counts as a real duration of sample 2, so the next sample follows that much
  // later.
  EXPECT_EQ(p[3].dts, 2000 + INT64_C(4294966296));
}

TEST(MovSampleTables, StscRunsMapSamplesToChunks) {
  Track t = audio_track(8);
  t.chunk_count = 3;
  // Chunk 1 holds 2 samples, chunks 2 and 3 hold 3.
  t.stsc = {{1, 2, 1}, {2, 3, 1}};
  std::vector<Track> tracks{t};
  Bytes file = build_file(tracks);
  // An inner entry with no samples is repaired from the entry after it.
  Track broken = tracks[0];
  // Chunk 2 takes its count of 3 from the entry for chunk 3, which restores the mapping the file
  // was laid out with.
  broken.stsc = {{1, 2, 1}, {2, 0, 1}, {3, 3, 1}};
  // The new header reuses the offsets recorded by build_file. They remain right because moov comes
  // last and the media data does not move.
  Bytes moov = box("moov", {mvhd(1000), trak(broken, 1)});
  // The search finds the type tag; the atom starts 4 bytes earlier, at its size.
  file.resize(std::search(file.begin(), file.end(), "moov", "moov" + 4) - file.begin() - 4);
  append(file, moov);
  LogCapture log;
  Opened f(file);
  ASSERT_EQ(f.ret, 0);
  EXPECT_TRUE(log.contains("STSC entry 1 is invalid (first=2 count=0 id=1)"));
  std::vector<AVPacket> p = f.packets();
  ASSERT_EQ(p.size(), 8u);
  // Samples 0 and 1 fill the first chunk, so packet 2 opens the second chunk and packet 5 the
  // third. Packet 6 follows 5 directly, 100 bytes on.
  EXPECT_EQ(p[2].pos, static_cast<int64_t>(tracks[0].chunk_offsets[1]));
  EXPECT_EQ(p[5].pos, static_cast<int64_t>(tracks[0].chunk_offsets[2]));
  EXPECT_EQ(p[6].pos, p[5].pos + 100);
}

TEST(MovSampleTables, SyncPartialSyncGroupsAndDependencies) {
  Track v = bframe_track();
  v.ctts.clear();
  v.elst.clear();
  v.stss = {1};
  // One sdtp byte per sample. Bits 2 and 3 tell whether others depend on it: 0x08 holds the value
  // 2, meaning none do, 0x04 holds 1, meaning some do, and 0 is unknown.
  Bytes stps_f, sdtp_f{0x00, 0x08, 0x04, 0x00}, sbgp_f;
  put32(stps_f, 1), put32(stps_f, 3);
  // Two runs in sbgp: three samples in group 0, which means no group, then one sample in group 1.
  puttag(sbgp_f, "rap "), put32(sbgp_f, 2), put32(sbgp_f, 3), put32(sbgp_f, 0), put32(sbgp_f, 1), put32(sbgp_f, 1);
  v.extra_stbl = fbox("stps", 0, stps_f);
  append(v.extra_stbl, fbox("sdtp", 0, sdtp_f));
  append(v.extra_stbl, fbox("sbgp", 0, sbgp_f));
  std::vector<Track> tracks{v};
  Opened f(build_file(tracks));
  ASSERT_EQ(f.ret, 0);
  std::vector<AVPacket> p = f.packets();
  ASSERT_EQ(p.size(), 4u);
  // Key: 1 by stss, 3 by stps, 4 by its random-access group; 2 is depended on by nothing.
  const bool key[] = {true, false, true, true}, disposable[] = {false, true, false, false};
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(bool(p[i].flags & PACKET_FLAG_KEY), key[i]) << i;
    EXPECT_EQ(bool(p[i].flags & PACKET_FLAG_DISPOSABLE), disposable[i]) << i;
  }
}

// Eight samples with decoding times 0 to 700 and presentation times 100 to 800. The sync samples 1
// and 5 are those with decoding times 0 and 400, so a backward seek to 650 has to go back past two
// non-key samples.
TEST(MovSeek, TargetsLandOnKeySamples) {
  Track v = bframe_track();
  v.stts = {{8, 100}};
  v.ctts = {{8, 100}};
  v.sizes.assign(8, 10);
  v.stsc = {{1, 8, 1}};
  v.stss = {1, 5};
  v.elst.clear();
  std::vector<Track> tracks{v};
  Opened f(build_file(tracks));
  ASSERT_EQ(f.ret, 0);
  // Presentation times are dts + 100; sample 4 (pts 500) is the second key.
  ASSERT_GE(fmt_seek_frame(f.s, 0, 650, SEEK_BACKWARD), 0);
  std::vector<AVPacket> p = f.packets(1);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].dts, 400);
  // A target before the first sample lands on sample 0.
  ASSERT_GE(fmt_seek_frame(f.s, 0, -5000, SEEK_BACKWARD), 0);
  p = f.packets(1);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].dts, 0);
}

TEST(MovPipe, MediaDataBeforeTheMovieHeaderCannotBeRead) {
  std::vector<Track> tracks{audio_track(4)};
  Bytes file = build_file(tracks);  // mdat comes before moov
  {
    // The same bytes open when the source can seek, so the failure below comes from the pipe and
    // not from the file.
    Opened seekable(file);
    EXPECT_EQ(seekable.ret, 0);
  }
  LogCapture log;
  Opened pipe(file, false);
  EXPECT_EQ(pipe.ret, AVERR_INVALIDDATA);
  EXPECT_TRUE(log.has("moov atom not found\n", LOG_ERROR));
}

TEST(MovProbe, Scores) {
  // Calls the probe directly. The zero padding lets it read slightly past the data, but the size
  // it is told leaves the padding out.
  auto score = [](Bytes b) {
    b.resize(b.size() + PROBE_PADDING_SIZE, 0);
    ProbeData pd{"", b.data(), static_cast<int32_t>(b.size() - PROBE_PADDING_SIZE), nullptr};
    return fmt_find_demuxer("mov")->op_probe(&pd);
  };
  EXPECT_EQ(score(box("ftyp", {Bytes{'i', 's', 'o', 'm', 0, 0, 0, 0}})), 100);
  EXPECT_EQ(score(box("free", {Bytes(16, 0)})), 95);
  EXPECT_EQ(score(box("ftyp", {Bytes{'j', 'p', '2', ' ', 0, 0, 0, 0}})), 5);
  EXPECT_EQ(score(box("skip", {Bytes(4, 0)})), 50);
  EXPECT_EQ(score(Bytes{0, 0, 0, 4, 'm', 'o', 'o', 'v'}), 0);  // below 8 bytes stops the walk
  // Shorter than one atom header.
  EXPECT_EQ(score(Bytes(7, 0)), 0);
}

// Titles and durations belong together by position, and all titles go into one chunk.
Track text_track(std::vector<Bytes> titles, std::vector<uint32_t> durations) {
  Track t;
  t.handler = "text";
  t.entry = "text";
  t.timescale = 1000;
  t.entry_fields = Bytes(40, 0);
  for (uint32_t d : durations) t.stts.push_back({1, d});
  t.stsc = {{1, static_cast<uint32_t>(titles.size()), 1}};
  for (Bytes &b : titles) t.sizes.push_back(static_cast<uint32_t>(b.size()));
  // Moved last, because the sizes above are taken from the titles.
  t.payloads = std::move(titles);
  return t;
}

// The prefix counts bytes, not characters: "Intro" becomes 00 05 and five letters.
Bytes text_sample(const std::string &text) {
  Bytes b;
  put16(b, static_cast<uint32_t>(text.size()));
  b.insert(b.end(), text.begin(), text.end());
  return b;
}

// Chapter times are running sums of the text track's sample durations: 500 and 700 give 0 to 500
// and 500 to 1200. The length prefix of the UTF-16 title is 10, for the byte-order mark and four
// two-byte characters, and the title is expected back as UTF-8.
TEST(MovChapters, ChapterTrackBecomesChapters) {
  Track audio = audio_track(4);
  audio.tref = {{"chap", 2}};
  // The second title is UTF-16 with a byte-order mark: "Maïn".
  Bytes utf16 = {0, 10, 0xFE, 0xFF, 0, 'M', 0, 'a', 0, 0xEF, 0, 'n'};
  std::vector<Track> tracks{audio, text_track({text_sample("Intro"), utf16}, {500, 700})};
  Opened f(build_file(tracks));
  ASSERT_EQ(f.ret, 0);
  ASSERT_EQ(f.s->chapter_count, 2u);
  const AVChapter *c0 = f.s->chapters[0], *c1 = f.s->chapters[1];
  EXPECT_EQ(c0->time_base.denominator, 1000);
  EXPECT_EQ(c0->start, 0);
  EXPECT_EQ(c0->end, 500);
  EXPECT_EQ(c1->start, 500);
  EXPECT_EQ(c1->end, 1200);
  EXPECT_STREQ(strdict_get(c0->metadata, "title", nullptr, 0)->value, "Intro");
  EXPECT_STREQ(strdict_get(c1->metadata, "title", nullptr, 0)->value, "Ma\xC3\xAFn");
  // The chapter track itself is not read as packets.
  EXPECT_EQ(f.s->streams[1]->discard, DISCARD_ALL);
  for (const AVPacket &p : f.packets()) EXPECT_EQ(p.stream_index, 0);
}

// Frame 30 at 25 frames per second is one second and 5 frames, hence 00:00:01:05. The name goes to
// the video stream that holds the tmcd reference.
TEST(MovTimecode, TimecodeTrackNamesTheFirstFrame) {
  Track video = bframe_track();
  video.elst.clear();
  video.tref = {{"tmcd", 2}};
  Track tc;
  tc.handler = "tmcd";
  tc.entry = "tmcd";
  tc.timescale = 25;
  tc.entry_fields = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 25, 0, 0, 0, 1, 25, 0};  // flags, 25/1, 25 frames
  tc.stts = {{1, 100}};
  tc.stsc = {{1, 1, 1}};
  tc.sizes = {4};
  tc.payloads = {Bytes{0, 0, 0, 30}};  // frame 30
  std::vector<Track> tracks{video, tc};
  Opened f(build_file(tracks));
  ASSERT_EQ(f.ret, 0);
  const AVStrDictEntry *e = strdict_get(f.s->streams[0]->metadata, "timecode", nullptr, 0);
  ASSERT_TRUE(e);
  EXPECT_STREQ(e->value, "00:00:01:05");
  // Referenced by the video: not the file's timecode.
  EXPECT_FALSE(strdict_get(f.s->metadata, "timecode", nullptr, 0));
}

// The movie's meta atom: an "mdta" handler names its items through "keys".
TEST(MovMetadata, KeysAndItunesItems) {
  std::vector<Track> tracks{audio_track(2)};
  Bytes file = build_file(tracks);
  Bytes hdlr_f(4, 0);
  puttag(hdlr_f, "mdta");
  hdlr_f.resize(hdlr_f.size() + 13, 0);
  Bytes keys_f;
  put32(keys_f, 2);
  for (const std::string k : {"com.apple.quicktime.make", "com.apple.quicktime.model"}) {
    // A key's size counts its own size and namespace fields, 8 bytes together.
    put32(keys_f, static_cast<uint32_t>(k.size() + 8));
    puttag(keys_f, "mdta");
    keys_f.insert(keys_f.end(), k.begin(), k.end());
  }
  // An ilst item whose type field is a 1-based index into keys instead of a four-letter name. The
  // value sits in a data atom, where type 1 means UTF-8 text and the next four bytes are the
  // locale.
  auto item = [](uint32_t key, const std::string &text) {
    Bytes data{0, 0, 0, 1, 0, 0, 0, 0};
    data.insert(data.end(), text.begin(), text.end());
    Bytes b;
    // 16 bytes cover two headers, the item's own and that of the data atom inside it.
    put32(b, static_cast<uint32_t>(16 + data.size()));
    put32(b, key);
    append(b, box("data", {data}));
    return b;
  };
  Bytes ilst = box("ilst", {item(1, "Maker"), item(2, "Model X")});
  Bytes meta = fbox("meta", 0, {});
  append(meta, fbox("hdlr", 0, hdlr_f));
  append(meta, fbox("keys", 0, keys_f));
  append(meta, ilst);
  const uint32_t meta_size = static_cast<uint32_t>(meta.size());
  // The children were appended behind an empty meta atom, so its size has to be brought up to
  // date.
  meta[0] = meta_size >> 24, meta[1] = meta_size >> 16, meta[2] = meta_size >> 8, meta[3] = meta_size;
  // Into the movie header, after the track.
  const size_t moov_at = std::search(file.begin(), file.end(), "moov", "moov" + 4) - file.begin() - 4;
  append(file, meta);
  // moov is the last atom, so bytes added at the end of the file join it once its size reaches
  // that far.
  const uint32_t moov_size = static_cast<uint32_t>(file.size() - moov_at);
  file[moov_at] = moov_size >> 24, file[moov_at + 1] = moov_size >> 16, file[moov_at + 2] = moov_size >> 8,
  file[moov_at + 3] = moov_size;
  Opened f(file);
  ASSERT_EQ(f.ret, 0);
  const AVStrDictEntry *make = strdict_get(f.s->metadata, "com.apple.quicktime.make", nullptr, 0);
  const AVStrDictEntry *model = strdict_get(f.s->metadata, "com.apple.quicktime.model", nullptr, 0);
  ASSERT_TRUE(make && model);
  EXPECT_STREQ(make->value, "Maker");
  EXPECT_STREQ(model->value, "Model X");
}

// iTunes' gapless tag: the priming of AAC without an edit list.
TEST(MovMetadata, ItunesGaplessTagGivesAacPriming) {
  std::vector<Track> tracks{audio_track(3)};
  Bytes file = build_file(tracks);
  auto named = [](const char *type, const std::string &text) {
    Bytes b{0, 0, 0, 0};
    b.insert(b.end(), text.begin(), text.end());
    return box(type, {b});
  };
  // The second hexadecimal number is the priming, 0x840 or 2112 samples. That is more than two
  // frames of 1024, yet the first packet is expected to carry the whole count.
  const std::string smpb = " 00000000 00000840 000001CA 0000000000000C36";
  Bytes data{0, 0, 0, 1, 0, 0, 0, 0};
  data.insert(data.end(), smpb.begin(), smpb.end());
  Bytes hdlr_f(4, 0);
  puttag(hdlr_f, "mdir");
  hdlr_f.resize(hdlr_f.size() + 13, 0);
  // The lambda is called on the spot: its result, an hdlr followed by ilst, is the body of meta.
  Bytes udta = box("udta", {fbox("meta", 0, [&] {
                              Bytes m = fbox("hdlr", 0, hdlr_f);
                              append(m, box("ilst", {box("----", {named("mean", "com.apple.iTunes"),
                                                                  named("name", "iTunSMPB"), box("data", {data})})}));
                              return m;
                            }())});
  const size_t moov_at = std::search(file.begin(), file.end(), "moov", "moov" + 4) - file.begin() - 4;
  append(file, udta);
  const uint32_t moov_size = static_cast<uint32_t>(file.size() - moov_at);
  file[moov_at] = moov_size >> 24, file[moov_at + 1] = moov_size >> 16, file[moov_at + 2] = moov_size >> 8,
  file[moov_at + 3] = moov_size;
  Opened f(file);
  ASSERT_EQ(f.ret, 0);
  std::vector<AVPacket> p = f.packets();
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(skip_of(p[0]), 0x840);
}

// ---- Sample descriptions ---------------------------------------------------------

struct EntryCase {
  const char *name;
  const char *entry;
  Bytes config;  // the configuration atom inside the sample entry
  AVCodecID codec;
  Bytes extradata;
  int channels;
};

TEST(MovSampleDesc, ConfigurationAtomsBecomeExtradata) {
  Bytes streaminfo(34);
  // Every byte differs, so a shifted or shortened copy cannot compare equal.
  for (int i = 0; i < 34; i++) streaminfo[i] = static_cast<uint8_t>(i + 1);
  Bytes dfla{0, 0, 0, 0, 0x80, 0, 0, 34};  // version/flags, last block, STREAMINFO of 34 bytes
  append(dfla, streaminfo);
  // dOps: version 0, 2 channels, pre-skip 312, 48000 Hz, gain 0, family 0.
  const Bytes dops{0, 2, 0x01, 0x38, 0, 0, 0xBB, 0x80, 0, 0, 0};
  // dOps is big-endian and OpusHead little-endian: the pre-skip 01 38 turns into 38 01 and the
  // rate 00 00 BB 80 into 80 BB 00 00. The version changes from 0 to 1.
  Bytes opus_head = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2, 0x38, 0x01, 0x80, 0xBB, 0, 0, 0, 0, 0};
  // dac3: fscod 0, bsid 8, bsmod 0, acmod 7 (3/2), lfe 1, bit rate code 15.
  const uint32_t dac3 = 0u << 22 | 8u << 17 | 0u << 14 | 7u << 11 | 1u << 10 | 15u << 5;
  const EntryCase cases[] = {
      {"flac", "fLaC", box("dfLa", {dfla}), CODEC_ID_FLAC, streaminfo, 2},
      {"opus", "Opus", box("dOps", {dops}), CODEC_ID_OPUS, opus_head, 2},
      {"ac3", "ac-3", box("dac3", {Bytes{static_cast<uint8_t>(dac3 >> 16), static_cast<uint8_t>(dac3 >> 8),
                                         static_cast<uint8_t>(dac3)}}),
       CODEC_ID_AC3, {}, 6},
  };
  for (const EntryCase &c : cases) {
    SCOPED_TRACE(c.name);
    Track t = audio_track(2);
    t.entry = c.entry;
    // The audio fields have to be written here because setting entry_fields replaces those trak
    // would add.
    t.entry_fields.resize(8, 0);
    put16(t.entry_fields, 2), put16(t.entry_fields, 16), put16(t.entry_fields, 0), put16(t.entry_fields, 0);
    put32(t.entry_fields, 48000u << 16);
    append(t.entry_fields, c.config);
    std::vector<Track> tracks{t};
    Opened f(build_file(tracks));
    ASSERT_EQ(f.ret, 0);
    const AVCodecParams *par = f.s->streams[0]->params;
    EXPECT_EQ(par->codec_id, c.codec);
    EXPECT_EQ(Bytes(par->extradata, par->extradata + par->extradata_size), c.extradata);
    EXPECT_EQ(par->ch_layout.count, c.channels);
  }
}

TEST(MovSampleDesc, ChangingDescriptionSendsItsExtradata) {
  Track t = audio_track(4);
  t.entry = "fLaC";
  t.chunk_count = 2;
  // Chunk 1 uses description 1 and chunk 2 uses description 2, so the change falls on packet 2.
  // Packet 3 keeps the same description and carries no side data.
  t.stsc = {{1, 2, 1}, {2, 2, 2}};
  Bytes info_a(34, 0xA), info_b(34, 0xB);
  auto fields = [](const Bytes &info) {
    Bytes f(8, 0);
    put16(f, 2), put16(f, 16), put16(f, 0), put16(f, 0);
    put32(f, 48000u << 16);
    Bytes dfla{0, 0, 0, 0, 0x80, 0, 0, 34};
    append(dfla, info);
    append(f, box("dfLa", {dfla}));
    return f;
  };
  t.entry_fields = fields(info_a);
  // trak adds the six reserved bytes and the reference index to the first entry alone; further
  // entries must bring their own.
  Bytes second(6, 0);
  put16(second, 1);
  append(second, fields(info_b));
  t.more_entries = {box("fLaC", {second})};
  std::vector<Track> tracks{t};
  Opened f(build_file(tracks));
  ASSERT_EQ(f.ret, 0);
  const AVCodecParams *par = f.s->streams[0]->params;
  EXPECT_EQ(Bytes(par->extradata, par->extradata + par->extradata_size), info_a);
  AVPacket *pkt = packet_alloc();
  std::vector<Bytes> changes;
  // Reads the packets directly, because Opened::packets drops the side data examined here.
  while (fmt_read_frame(f.s, pkt) >= 0) {
    size_t size = 0;
    const uint8_t *side = packet_get_side_data(pkt, PACKET_DATA_NEW_EXTRADATA, &size);
    changes.push_back(side ? Bytes(side, side + size) : Bytes{});
    packet_unref(pkt);
  }
  packet_free(&pkt);
  ASSERT_EQ(changes.size(), 4u);
  EXPECT_TRUE(changes[0].empty() && changes[1].empty() && changes[3].empty());
  EXPECT_EQ(changes[2], info_b);
}

TEST(MovSampleDesc, Cea608SamplesBecomeTriplets) {
  Track t = audio_track(1);
  t.handler = "clcp";
  t.entry = "c608";
  // Two zero bytes keep the list from being empty, which would make trak write audio fields.
  t.entry_fields = {0, 0};
  t.sizes = {12};
  t.payloads = {Bytes{0, 0, 0, 12, 'c', 'd', 'a', 't', 0x94, 0x20, 0x94, 0x2C}};
  std::vector<Track> tracks{t};
  Opened f(build_file(tracks));
  ASSERT_EQ(f.ret, 0);
  EXPECT_EQ(f.s->streams[0]->params->codec_id, CODEC_ID_EIA_608);
  AVPacket *pkt = packet_alloc();
  ASSERT_EQ(fmt_read_frame(f.s, pkt), 0);
  // Each byte pair of the cdat atom comes out behind a 0xFC byte, so 4 bytes of captions make 6
  // bytes of packet and the atom's header is gone.
  EXPECT_EQ(Bytes(pkt->data, pkt->data + pkt->size), (Bytes{0xFC, 0x94, 0x20, 0xFC, 0x94, 0x2C}));
  packet_free(&pkt);
}

TEST(MovSampleDesc, Mp3SamplesThatAreNotFramesAreParsed) {
  Track t = audio_track(2);
  // esds naming MPEG-1 audio (object type 0x6B).
  Bytes esds{0, 0, 0, 0, 3, 18, 0, 1, 0, 4, 13, 0x6B, 0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  t.entry_fields.resize(8, 0);
  put16(t.entry_fields, 2), put16(t.entry_fields, 16), put16(t.entry_fields, 0), put16(t.entry_fields, 0);
  put32(t.entry_fields, 44100u << 16);
  append(t.entry_fields, box("esds", {esds}));
  std::vector<Track> tracks{t};
  Opened f(build_file(tracks));
  ASSERT_EQ(f.ret, 0);
  AVStream *st = f.s->streams[0];
  EXPECT_EQ(st->params->codec_id, CODEC_ID_MP3);
  // Opening alone leaves parsing off. Reading the first sample turns it on, since its bytes run
  // from 0 to 99 and contain no frame header.
  EXPECT_EQ(fmt_stream_state(st)->parse_mode, PARSE_NONE);
  (void)f.packets(1);  // the pattern bytes have no frame sync
  EXPECT_NE(fmt_stream_state(st)->parse_mode, PARSE_NONE);
}

// ---- External data references ----------------------------------------------------

// A dref whose only entry is a QuickTime alias to path (':'-separated, as
// stored) with the given levels up from the movie and down to the target.
Bytes alias_dref(const std::string &path, int16_t nlvl_from, int16_t nlvl_to) {
  // The record is built by position, so the padding between fields matters as much as the fields:
  // fixed-size volume and file names first, then the two levels, then a list of typed items.
  Bytes rec(10, 0);
  rec.push_back(3);
  const char vol[] = "Vol";
  Bytes v(27, 0);
  std::memcpy(v.data(), vol, 3);
  append(rec, v);
  rec.resize(rec.size() + 12, 0);
  // Everything after the last colon. Without a colon the whole string is used, because npos + 1 is
  // 0. The name has to fit the 63 bytes reserved for it.
  const std::string name = path.substr(path.rfind(':') + 1);
  rec.push_back(static_cast<uint8_t>(name.size()));
  Bytes n(63, 0);
  std::memcpy(n.data(), name.data(), name.size());
  append(rec, n);
  rec.resize(rec.size() + 16, 0);
  // A level of -1 is stored as 0xFFFF.
  put16(rec, static_cast<uint16_t>(nlvl_from));
  put16(rec, static_cast<uint16_t>(nlvl_to));
  rec.resize(rec.size() + 16, 0);
  // Item type 2 holds the full path.
  put16(rec, 2);
  put16(rec, static_cast<uint32_t>(path.size()));
  rec.insert(rec.end(), path.begin(), path.end());
  // Items are padded to an even length, but the stored length leaves the padding out: a path of 19
  // characters says 19 and takes 20 bytes.
  if (path.size() & 1) rec.push_back(0);
  // Type 0xFFFF with length 0 closes the list.
  put16(rec, 0xFFFF);
  put16(rec, 0);
  Bytes entries;
  put32(entries, 1);
  append(entries, fbox("alis", 0, rec));  // flags 0: the data is elsewhere
  return box("dinf", {fbox("dref", 0, entries)});
}

struct DrefCase {
  const char *name;
  std::string alias;
  int16_t nlvl_from, nlvl_to;
  std::vector<std::pair<const char *, const char *>> options;
  // Whether the samples are expected to be read from the external file.
  bool opened;
  const char *message;
};

TEST(MovDataReference, ExternalFilesOnlyInsideTheInputsDirectory) {
  // The movie goes into sub, and media.bin is written both there and one level above. A reference
  // that climbs out therefore points at a file that exists, so its refusal does not come from the
  // file being absent.
  const std::string dir = ::testing::TempDir() + "mov_dref_test/";
  ASSERT_EQ(std::system(("mkdir -p " + dir + "sub").c_str()), 0);
  const DrefCase cases[] = {
      {"not enabled", "Vol:media:media.bin", 1, 1, {}, false, "Skipped opening external track: stream 0"},
      {"beside the movie", "Vol:media:media.bin", 1, 1, {{"enable_drefs", "1"}}, true, nullptr},
      {"one level up", "Vol:media.bin", 2, 1, {{"enable_drefs", "1"}}, false, "Reference with mismatching origin"},
      {"a dot-dot component", "Vol:x:..:media.bin", 1, 2, {{"enable_drefs", "1"}}, false,
       "Reference with mismatching origin"},
      {"absolute path refused", dir + "media.bin", -1, -1, {{"enable_drefs", "1"}}, false, "error opening alias"},
      {"absolute path allowed", dir + "media.bin", -1, -1, {{"enable_drefs", "1"}, {"use_absolute_path", "1"}}, true,
       "Using absolute path on user request"},
  };
  for (const DrefCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::string alias = c.alias;
    // The alias stores colons in place of slashes, so an absolute path is converted and then
    // begins with a colon.
    if (alias[0] == '/')
      for (char &ch : alias) ch = ch == '/' ? ':' : ch;
    std::vector<Track> tracks{audio_track(3)};
    tracks[0].dinf = alias_dref(alias, c.nlvl_from, c.nlvl_to);
    const Bytes file = build_file(tracks);
    // The external file holds the samples where the movie's offsets say;
    // the movie's own copy is zeroed, so its bytes cannot pass for them.
    Bytes movie = file;
    // 300 bytes are the three samples of 100 in the single chunk.
    for (uint64_t off : tracks[0].chunk_offsets) std::fill(movie.begin() + static_cast<long>(off), movie.begin() + static_cast<long>(off) + 300, 0);
    for (const std::string &path : {dir + "sub/movie.mov", dir + "sub/media.bin", dir + "media.bin"}) {
      FILE *out = std::fopen(path.c_str(), "wb");
      ASSERT_TRUE(out);
      // Chosen by name, so the temporary directory's own path must not contain "movie".
      const Bytes &b = path.find("movie") != std::string::npos ? movie : file;
      ASSERT_EQ(std::fwrite(b.data(), 1, b.size(), out), b.size());
      std::fclose(out);
    }
    LogCapture log;
    AVFormatContext *s = nullptr;
    AVStrDict *opts = nullptr;
    for (auto [k, v] : c.options) (void)strdict_set(&opts, k, v, 0);
    // Opening succeeds in each case, even when the reference is refused; the difference shows in
    // the packets read afterwards.
    ASSERT_EQ(fmt_open_input(&s, (dir + "sub/movie.mov").c_str(), nullptr, &opts), 0);
    strdict_free(&opts);
    AVPacket *pkt = packet_alloc();
    int packets = 0;
    while (fmt_read_frame(s, pkt) >= 0) {
      EXPECT_EQ(Bytes(pkt->data, pkt->data + pkt->size), sample_payload(0, packets, 100));
      packets++;
      packet_unref(pkt);
    }
    packet_free(&pkt);
    fmt_close_input(&s);
    EXPECT_EQ(packets, c.opened ? 3 : 0);
    if (c.message) {
      EXPECT_TRUE(log.contains(c.message)) << log.all();
    }
  }
}

// ---- Hostile structures -------------------------------------------------------

Bytes nested(int depth) {
  // Depth 0 is an empty free atom, and each further level wraps it in one more container of 8
  // bytes.
  Bytes b = box("free", {});
  for (int i = 0; i < depth; i++) b = box("edts", {b});
  return b;
}

struct HostileCase {
  const char *name;
  Bytes file;
  int ret;                // of opening
  const char *message;    // logged, or null
  // -1 leaves the number of packets unchecked.
  int packets = -1;       // when it opens: packets read
};

std::vector<HostileCase> hostile_cases() {
  std::vector<HostileCase> cases;
  // The change is made before the file is built, so both the chunk layout and the written tables
  // reflect it.
  auto file_with = [](auto tweak) {
    std::vector<Track> tracks{audio_track(4)};
    tweak(tracks[0]);
    return build_file(tracks);
  };
  {
    std::vector<Track> tracks{audio_track(4)};
    Bytes f = build_file(tracks);
    append(f, box("udta", {nested(12)}));
    cases.push_back({"nesting past the limit", f, AVERR_INVALIDDATA, "Atoms too deeply nested\n"});
  }
  // The second run starts at chunk 3 while the file has one chunk.
  cases.push_back({"stsc contradicting stco", file_with([](Track &t) { t.stsc = {{1, 2, 1}, {3, 2, 1}}; }),
                   AVERR_INVALIDDATA, "stream 0, contradictionary STSC and STCO\n"});
  {
    // An stts claiming more entries than its atom holds.
    std::vector<Track> tracks{audio_track(4)};
    Bytes f = build_file(tracks);
    const uint8_t stts[] = {'s', 't', 't', 's'};
    auto at = std::search(f.begin(), f.end(), stts, stts + 4) - f.begin();
    // Counting from the type tag, 4 bytes of tag and 4 of version and flags precede the entry
    // count. Its low byte becomes 200 although the atom has room for a single entry.
    f[at + 8 + 3] = 200;
    cases.push_back({"truncated stts", f, AVERR_EOF, "reached eof, corrupted STTS atom\n"});
  }
  {
    // A 20-byte stsz with a constant size claiming two billion samples.
    Bytes sz;
    put32(sz, 1);
    put32(sz, 2000000000);
    std::vector<Track> tracks{audio_track(4)};
    Bytes f = build_file(tracks);
    const uint8_t stsz[] = {'s', 't', 's', 'z'};
    auto at = std::search(f.begin(), f.end(), stsz, stsz + 4) - f.begin();
    // Overwrites the constant size and the sample count that follow the version and flags; the
    // atom's own size is unchanged.
    std::memcpy(&f[at + 8], sz.data(), 8);
    cases.push_back({"stsz claiming more samples than the file holds", f, AVERR_INVALIDDATA, nullptr});
  }
  {
    // The last atom with size 0 runs to the end of the file.
    std::vector<Track> tracks{audio_track(4)};
    Bytes f = build_file(tracks);
    const size_t moov_at = std::search(f.begin(), f.end(), "moov", "moov" + 4) - f.begin() - 4;
    f[moov_at] = f[moov_at + 1] = f[moov_at + 2] = f[moov_at + 3] = 0;
    cases.push_back({"size-0 moov", f, 0, nullptr, 4});
  }
  {
    // A 64-bit size on the media data.
    std::vector<Track> tracks{audio_track(4)};
    Bytes plain = build_file(tracks);
    const size_t mdat_at = std::search(plain.begin(), plain.end(), "mdat", "mdat" + 4) - plain.begin() - 4;
    const uint32_t mdat_size = static_cast<uint32_t>(plain[mdat_at] << 24 | plain[mdat_at + 1] << 16 |
                                                     plain[mdat_at + 2] << 8 | plain[mdat_at + 3]);
    Bytes f(plain.begin(), plain.begin() + static_cast<long>(mdat_at));
    // A size of 1 says that the real size follows the type as 64 bits.
    put32(f, 1);
    puttag(f, "mdat");
    // The header grows from 8 to 16 bytes and the size includes it.
    put64(f, mdat_size + 8);
    f.insert(f.end(), plain.begin() + static_cast<long>(mdat_at + 8), plain.end());
    // Chunk offsets move by the 8 extra header bytes.
    for (Track &t : tracks)
      for (uint64_t &o : t.chunk_offsets) o += 8;
    const size_t moov_at = std::search(f.begin(), f.end(), "moov", "moov" + 4) - f.begin() - 4;
    // Built again so that stco carries the shifted offsets.
    Bytes moov = box("moov", {mvhd(1000), trak(tracks[0], 1)});
    f.resize(moov_at);
    append(f, moov);
    cases.push_back({"64-bit mdat size", f, 0, nullptr, 4});
  }
  {
    // The movie header inside a "free" atom, as some editors leave it.
    std::vector<Track> tracks{audio_track(4)};
    Bytes f = build_file(tracks);
    // Points at the type tag itself, so the size in front of it stays and only the name changes.
    const size_t moov_at = std::search(f.begin(), f.end(), "moov", "moov" + 4) - f.begin();
    std::memcpy(&f[moov_at], "free", 4);
    cases.push_back({"moov inside free", f, 0, "Detected moov in a free or hoov atom.\n", 4});
  }
  {
    std::vector<Track> tracks{audio_track(4)};
    Bytes f = build_file(tracks);
    // The last atom is a 20-byte stco, so cutting 30 bytes removes it and the last 10 bytes of the
    // sample sizes before it.
    f.resize(f.size() - 30);  // cut inside the sample tables
    cases.push_back({"file cut inside the sample tables", f, AVERR_INVALIDDATA, "STSZ atom truncated\n"});
  }
  return cases;
}

TEST(MovHostile, StructuresGiveTheirErrors) {
  for (HostileCase &c : hostile_cases()) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Opened f(c.file);
    EXPECT_EQ(f.ret, c.ret) << log.all();
    if (c.message) {
      EXPECT_TRUE(log.contains(c.message)) << log.all();
    }
    if (f.ret == 0 && c.packets >= 0) {
      EXPECT_EQ(static_cast<int>(f.packets().size()), c.packets);
    }
  }
}

// ---- Fragments --------------------------------------------------------------------

// ftyp, moov with one video track described only by trex, then three
// fragments of 4 samples (tfdt 0, 400, 800; 12000-byte samples, so that a
// fragment is more than the reader skips by reading) and an mfra naming
// them; or, with_sidx, a segment index before the fragments and no mfra.
struct FragmentedFile {
  Bytes data;
  std::vector<std::pair<int64_t, int64_t>> fragments;  // [moof start, mdat end)
};

FragmentedFile fragmented_file(bool with_sidx = false) {
  FragmentedFile ff;
  Track t;
  t.handler = "vide";
  t.entry = "avc1";
  t.timescale = 100;
  // trak is called directly here, without build_file, so the sample tables have no entries and the
  // samples come from the fragments.
  t.chunk_count = 0;
  Bytes trak_box = trak(t, 1);
  Bytes trex_f;
  // Defaults for track 1: description 1, duration 100, size 12000, and flags 0x10000, which mark a
  // sample as not a sync sample. The fragments state nothing but their exceptions.
  put32(trex_f, 1), put32(trex_f, 1), put32(trex_f, 100), put32(trex_f, 12000), put32(trex_f, 0x10000);
  Bytes moov = box("moov", {mvhd(100), trak_box, box("mvex", {fbox("trex", 0, trex_f)})});
  Bytes &f = ff.data;
  f = box("ftyp", {Bytes{'i', 's', 'o', '6', 0, 0, 0, 0}});
  append(f, moov);
  size_t sidx_at = 0;
  if (with_sidx) {
    sidx_at = f.size();
    Bytes sidx_f;
    // Track 1 at 100 ticks per second, starting at time 0, with the first fragment directly after
    // the index.
    put32(sidx_f, 1), put32(sidx_f, 100), put32(sidx_f, 0), put32(sidx_f, 0);
    put16(sidx_f, 0), put16(sidx_f, 3);
    // Each reference has a size filled in later, a duration of 400, and a word whose top bit says
    // that it starts with a random access point.
    for (int k = 0; k < 3; k++) put32(sidx_f, 0), put32(sidx_f, 400), put32(sidx_f, 0x90000000u);
    append(f, fbox("sidx", 0, sidx_f));
  }
  std::vector<int64_t> moofs;
  for (int k = 0; k < 3; k++) {
    const int64_t moof_at = static_cast<int64_t>(f.size());
    moofs.push_back(moof_at);
    Bytes tfhd_f, tfdt_f, trun_f;
    put32(tfhd_f, 1);
    // Four samples of 100 ticks per fragment give 0, 400 and 800.
    put32(tfdt_f, static_cast<uint32_t>(400 * k));
    put32(trun_f, 4);
    put32(trun_f, 0);  // data offset, patched below
    put32(trun_f, 0x02000000);  // first sample: a sync sample
    Bytes tfhd = box("tfhd", {Bytes{0, 0x02, 0, 0}, tfhd_f});  // default-base-is-moof
    // The flags say that a data offset and the first sample's own flags are present. The other
    // samples take the trex defaults.
    Bytes trun = box("trun", {Bytes{0, 0, 0, 0x05}, trun_f});
    Bytes moof = box("moof", {fbox("mfhd", 0, Bytes{0, 0, 0, static_cast<uint8_t>(k + 1)}),
                              box("traf", {tfhd, fbox("tfdt", 0, tfdt_f), trun})});
    // Measured from the start of moof: past the whole atom and the 8-byte mdat header. Patching it
    // afterwards is possible because the field is already in place and moof keeps its size.
    const uint32_t data_offset = static_cast<uint32_t>(moof.size() + 8);
    // Skips the type tag, then the version, flags and sample count, to reach the data offset.
    const size_t at = std::search(moof.begin(), moof.end(), "trun", "trun" + 4) - moof.begin() + 4 + 8;
    moof[at] = data_offset >> 24, moof[at + 1] = data_offset >> 16, moof[at + 2] = data_offset >> 8,
    moof[at + 3] = data_offset;
    append(f, moof);
    Bytes mdat;
    for (int s = 0; s < 4; s++) append(mdat, sample_payload(0, k * 4 + s, 12000));
    append(f, box("mdat", {mdat}));
    ff.fragments.emplace_back(moof_at, static_cast<int64_t>(f.size()));
  }
  if (with_sidx) {
    // The references: each fragment's size, now that it is known.
    for (int k = 0; k < 3; k++) {
      const auto size = static_cast<uint32_t>(ff.fragments[k].second - ff.fragments[k].first);
      // 12 bytes of header, 20 of fixed fields, then 12 for each reference, whose first word is
      // the size.
      const size_t at = sidx_at + 12 + 20 + 12 * k;
      f[at] = size >> 24, f[at + 1] = size >> 16, f[at + 2] = size >> 8, f[at + 3] = size;
    }
    return ff;
  }
  Bytes tfra_f;
  // Track 1, one-byte numbers in the entries, and three entries.
  put32(tfra_f, 1), put32(tfra_f, 0), put32(tfra_f, 3);
  for (int k = 0; k < 3; k++) {
    put32(tfra_f, static_cast<uint32_t>(400 * k));
    put32(tfra_f, static_cast<uint32_t>(moofs[k]));
    // The sync sample is the first sample of the first trun in the first traf.
    tfra_f.push_back(1), tfra_f.push_back(1), tfra_f.push_back(1);
  }
  Bytes mfro_f;
  Bytes tfra = fbox("tfra", 0, tfra_f);
  // mfro holds the size of the whole mfra: its 8-byte header, tfra, and the 16 bytes of mfro
  // itself. A reader can find the index from the last four bytes of the file this way.
  put32(mfro_f, static_cast<uint32_t>(8 + tfra.size() + 16));
  append(f, box("mfra", {tfra, fbox("mfro", 0, mfro_f)}));
  return ff;
}

// The pipe case shows that the fragments can be read in one forward pass, without the index at the
// end. Each fragment opens with its one key frame, hence the test on i % 4.
TEST(MovFragments, ReadInOrderFromAFileAndAPipe) {
  FragmentedFile ff = fragmented_file();
  for (bool seekable : {true, false}) {
    SCOPED_TRACE(seekable ? "file" : "pipe");
    Opened f(ff.data, seekable);
    ASSERT_EQ(f.ret, 0);
    std::vector<AVPacket> p = f.packets();
    ASSERT_EQ(p.size(), 12u);
    for (int i = 0; i < 12; i++) {
      EXPECT_EQ(p[i].dts, 100 * i) << i;
      EXPECT_EQ(p[i].size, 12000);
      EXPECT_EQ(bool(p[i].flags & PACKET_FLAG_KEY), i % 4 == 0) << i;
    }
  }
}

TEST(MovFragments, SeekReadsNoFragmentBeforeTheTarget) {
  for (bool with_sidx : {false, true}) {
    SCOPED_TRACE(with_sidx ? "sidx" : "mfra");
    FragmentedFile ff = fragmented_file(with_sidx);
    // The small buffer keeps read-ahead from reaching into a neighbouring fragment and being
    // recorded as a read of it.
    Opened f(ff.data, true, {}, 512);
    ASSERT_EQ(f.ret, 0);
    // The header reads the first fragment (and looks for an mfra at the end).
    EXPECT_FALSE(f.src.touched(ff.fragments[1].first, ff.fragments[1].second));
    // Forgets what opening read, so the checks below concern the seek alone.
    f.src.reads.clear();
    // 850 lies in the third fragment, which covers 800 to 1200 and has its key frame at 800. The
    // middle fragment need not be read, since the index gives the position.
    ASSERT_GE(fmt_seek_frame(f.s, 0, 850, SEEK_BACKWARD), 0);
    std::vector<AVPacket> p = f.packets(1);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].dts, 800);
    EXPECT_FALSE(f.src.touched(ff.fragments[1].first, ff.fragments[1].second));
    EXPECT_TRUE(f.src.touched(ff.fragments[2].first, ff.fragments[2].second));
    // Reading on from there ends with the last fragment.
    EXPECT_EQ(f.packets().size(), 3u);
  }
}

}  // namespace
