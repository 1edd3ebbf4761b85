// Seeking: the index, the default stream, byte, binary and generic seeks,
// seek_file's window and demuxer seeks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "format/demux.h"
#include "format/format.h"
#include "format/io/ioctx.h"
#include "format/support/io_test_kit.h"
#include "format/support/scripted_demuxer.h"

namespace {

using scripted::RecordPacket;
using scripted::StreamSpec;

constexpr int64_t U = AV_TS_UNSET;

// Frees the context also when a failed ASSERT leaves the test early.
struct Ctx {
  AVFormatContext *s = fmt_alloc_context();
  ~Ctx() { fmt_free_context(&s); }
};

TEST(SeekIndex, SearchDirectionsAndKeyFrames) {
  Ctx c;
  AVStream *st = fmt_new_stream(c.s);
  ASSERT_EQ(fmt_add_index_entry(st, 0, 0, 0, 0, INDEX_KEYFRAME), 0);
  ASSERT_EQ(fmt_add_index_entry(st, 100, 10, 0, 0, INDEX_KEYFRAME), 1);
  ASSERT_EQ(fmt_add_index_entry(st, 200, 20, 0, 0, INDEX_KEYFRAME), 2);
  // The result is a place in the index. 15 lies between the entries at 10 and 20: backward takes
  // the last one not after it, forward the first one not before it, and -1 means that side is
  // empty.
  EXPECT_EQ(fmt_index_search(st, 15, SEEK_BACKWARD), 1);
  EXPECT_EQ(fmt_index_search(st, 15, 0), 2);
  EXPECT_EQ(fmt_index_search(st, 10, 0), 1);
  EXPECT_EQ(fmt_index_search(st, 25, 0), -1);
  EXPECT_EQ(fmt_index_search(st, 25, SEEK_BACKWARD), 2);
  EXPECT_EQ(fmt_index_search(st, -5, SEEK_BACKWARD), -1);
  // Non-key entries between the key frames (inserted out of order).
  ASSERT_EQ(fmt_add_index_entry(st, 120, 12, 0, 0, 0), 2);
  // The new entries push the one at 20 from place 2 to place 4. The order is now 0, 10, 12, 15,
  // 20, with 12 and 15 not being key frames.
  ASSERT_EQ(fmt_add_index_entry(st, 150, 15, 0, 0, 0), 3);
  ASSERT_EQ(fmt_index_count(st), 5);
  // For 14 the neighbours are 12 and 15 when any entry will do. Without SEEK_ANY they are passed
  // over, giving 10 at place 1 and 20 at place 4.
  EXPECT_EQ(fmt_index_search(st, 14, SEEK_BACKWARD | SEEK_ANY), 2);
  EXPECT_EQ(fmt_index_search(st, 14, SEEK_ANY), 3);
  EXPECT_EQ(fmt_index_search(st, 14, SEEK_BACKWARD), 1);
  EXPECT_EQ(fmt_index_search(st, 14, 0), 4);
  const IndexEntry *e = fmt_index_entry_by_timestamp(st, 14, SEEK_ANY);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->pos, 150);
  EXPECT_EQ(fmt_index_entry(st, 5), nullptr);
}

TEST(SeekIndex, EqualEntriesKeepTheLargerDistance) {
  Ctx c;
  AVStream *st = fmt_new_stream(c.s);
  ASSERT_EQ(fmt_add_index_entry(st, 500, 40, 10, 300, INDEX_KEYFRAME), 0);
  // Position and time match the first entry, so no second one is made: the size becomes the new
  // 20, but the distance stays at the larger 300.
  ASSERT_EQ(fmt_add_index_entry(st, 500, 40, 20, 100, INDEX_KEYFRAME), 0);
  const IndexEntry *e = fmt_index_entry(st, 0);
  EXPECT_EQ(e->min_distance, 300);
  EXPECT_EQ(index_entry_size(e), 20);
  EXPECT_EQ(index_entry_flags(e), INDEX_KEYFRAME);
  // Another position at the same time replaces the entry.
  ASSERT_EQ(fmt_add_index_entry(st, 600, 40, 10, 100, 0), 0);
  // With a new position nothing is carried over, so the distance drops from 300 to 100.
  EXPECT_EQ(fmt_index_entry(st, 0)->min_distance, 100);
  EXPECT_EQ(fmt_index_count(st), 1);
}

TEST(SeekIndex, RefusesBadEntriesAndRebasesRelativeOnes) {
  Ctx c;
  AVStream *st = fmt_new_stream(c.s);
  // An entry needs a real timestamp, and a size of 2^30 is too large to be stored.
  EXPECT_EQ(fmt_add_index_entry(st, 0, U, 0, 0, 0), AVERR_INVAL);
  EXPECT_EQ(fmt_add_index_entry(st, 0, 5, 0x40000000, 0, 0), AVERR_INVAL);
  // Timestamps counted from RELATIVE_TS_BASE are stored without that base.
  ASSERT_EQ(fmt_add_index_entry(st, 0, RELATIVE_TS_BASE + 77, 0, 0, 0), 0);
  EXPECT_EQ(fmt_index_entry(st, 0)->timestamp, 77);
}

TEST(SeekIndex, TrimKeepsEveryOtherEntry) {
  Ctx c;
  AVStream *st = fmt_new_stream(c.s);
  // The limit is in bytes, here room for exactly four entries. With four present the trim halves
  // the index and keeps the ones at 0 and 2.
  c.s->max_index_size = 4 * sizeof(IndexEntry);
  for (int i = 0; i < 4; i++) ASSERT_GE(fmt_add_index_entry(st, i * 10, i, 0, 0, INDEX_KEYFRAME), 0);
  fmt_trim_index(c.s, 0);
  ASSERT_EQ(fmt_index_count(st), 2);
  EXPECT_EQ(fmt_index_entry(st, 0)->timestamp, 0);
  EXPECT_EQ(fmt_index_entry(st, 1)->timestamp, 2);
  fmt_trim_index(c.s, 0);  // below the limit: unchanged
  EXPECT_EQ(fmt_index_count(st), 2);
}

TEST(DefaultStream, Scores) {
  Ctx c;
  // Without streams there is nothing to choose.
  EXPECT_EQ(fmt_default_stream(c.s), -1);
  AVStream *v = fmt_new_stream(c.s);
  v->params->kind = MEDIA_KIND_VIDEO;
  AVStream *a = fmt_new_stream(c.s);
  a->params->kind = MEDIA_KIND_AUDIO;
  a->params->sample_rate = 48000;
  EXPECT_EQ(fmt_default_stream(c.s), 1);  // audio with a rate beats video without size
  v->params->width = 640;
  v->params->height = 480;
  // Once its size is known, video outranks audio.
  EXPECT_EQ(fmt_default_stream(c.s), 0);
  v->disposition = DISPOSITION_ATTACHED_PIC;
  EXPECT_EQ(fmt_default_stream(c.s), 1);
  // Reset so that the next check depends on discard alone.
  v->disposition = 0;
  v->discard = DISCARD_ALL;
  EXPECT_EQ(fmt_default_stream(c.s), 1);
}

TEST(SeekIndex, RescaleIntervalRoundsInwards) {
  int64_t lo = 1500, ts = 2000, hi = 2999;
  // Microseconds to milliseconds: 1.5 rounds up to 2 and 2.999 down to 2, so the new window never
  // reaches outside the old one.
  fmt_rescale_interval(TIME_BASE_US, {1, 1000}, &lo, &ts, &hi);
  EXPECT_EQ(lo, 2);
  EXPECT_EQ(ts, 2);
  EXPECT_EQ(hi, 2);
  lo = INT64_MIN;
  ts = 0;
  hi = INT64_MAX;
  // The extreme values stand for no limit and must pass through unscaled.
  fmt_rescale_interval(TIME_BASE_US, {1, 1000}, &lo, &ts, &hi);
  EXPECT_EQ(lo, INT64_MIN);
  EXPECT_EQ(hi, INT64_MAX);
}

struct Scripted {
  scripted::Script script;
  AVFormatContext *s = nullptr;
  // Without given streams it sets up one video stream in milliseconds. The script then holds ten
  // key packets, at 0, 100 and so on up to 900.
  explicit Scripted(const AVDemuxer *d, std::vector<StreamSpec> streams = {}) {
    if (streams.empty()) {
      StreamSpec v;
      v.kind = MEDIA_KIND_VIDEO;
      v.codec_id = CODEC_ID_VP8;
      v.time_base = {1, 1000};
      streams = {v};
    }
    script.streams = streams;
    for (int i = 0; i < 10; i++) {
      scripted::PacketSpec p;
      p.pts = p.dts = i * 100;
      p.flags = PACKET_FLAG_KEY;
      script.packets.push_back(p);
    }
    // The demuxer finds the script through this global pointer to a member. It must be set before
    // opening and cleared only after closing, and the object must not be copied or moved.
    scripted::set_script(&script);
    // gtest's ASSERT macros return from the function and cannot be used in a constructor, so this
    // is an EXPECT.
    EXPECT_EQ(scripted::open(&s, d), 0);
  }
  ~Scripted() {
    fmt_close_input(&s);
    scripted::set_script(nullptr);
  }
};

TEST(SeekFile, WindowOfOneCallsTheDemuxerSeekOnce) {
  Scripted sc(&scripted::script_seek_demuxer);
  sc.script.seek_result = 0;
  EXPECT_GE(fmt_seek_file(sc.s, 0, 500, 500, 500, 0), 0);
  EXPECT_EQ(sc.script.seek_calls, 1);
  // Makes the demuxer's own seek fail. In a window of one value there is no edge left to try, so
  // the count stays at one.
  sc.script.seek_result = -1;
  sc.script.seek_calls = 0;
  EXPECT_LT(fmt_seek_file(sc.s, 0, 500, 500, 500, 0), 0);
  // The generic fallback has no byte stream here; the demuxer seek ran once.
  EXPECT_EQ(sc.script.seek_calls, 1);
}

TEST(SeekFile, FailureInsideTheWindowTriesTheEdgeThenTheTarget) {
  Scripted sc(&scripted::script_seek_demuxer);
  sc.script.seek_result = -1;
  // 400 is 300 above the minimum but only 100 below the maximum, so the search goes backward and
  // its second try starts from 500.
  EXPECT_LT(fmt_seek_file(sc.s, 0, 100, 400, 500, 0), 0);
  // Target, then the window edge on the side of the larger distance
  // (backward: max).
  ASSERT_GE(sc.script.seek_targets.size(), 2u);
  EXPECT_EQ(sc.script.seek_targets[0], 400);
  EXPECT_EQ(sc.script.seek_targets[1], 500);
}

TEST(SeekFile, ArgumentChecks) {
  Scripted sc(&scripted::script_seek_demuxer);
  // The target must lie inside the window, and 500 is below the minimum of 600. Stream 3 does not
  // exist, and -1 is the lowest index accepted, meaning that no stream was named.
  EXPECT_EQ(fmt_seek_file(sc.s, 0, 600, 500, 700, 0), -1);
  EXPECT_EQ(fmt_seek_file(sc.s, 3, 0, 500, 700, 0), AVERR_INVAL);
  EXPECT_EQ(fmt_seek_file(sc.s, -2, 0, 500, 700, 0), AVERR_INVAL);
}

TEST(SeekFile, RangeSeekConvertsMicrosecondsForTheOnlyStream) {
  Scripted sc(&scripted::script_range_demuxer);
  sc.script.seek_result = 0;
  EXPECT_GE(fmt_seek_file(sc.s, -1, 1500, 2000, 2999, 0), 0);
  // One range seek records three values: minimum, target and maximum. They were rounded inwards
  // from microseconds to the stream's milliseconds.
  ASSERT_EQ(sc.script.seek_targets.size(), 3u);
  EXPECT_EQ(sc.script.seek_targets[0], 2);
  EXPECT_EQ(sc.script.seek_targets[1], 2);
  EXPECT_EQ(sc.script.seek_targets[2], 2);
  // seek_frame on a range-only demuxer opens the window on one side.
  sc.script.seek_targets.clear();
  // Backward leaves the lower side open and puts the upper limit at the target of 700.
  EXPECT_GE(fmt_seek_frame(sc.s, 0, 700, SEEK_BACKWARD), 0);
  ASSERT_EQ(sc.script.seek_targets.size(), 3u);
  EXPECT_EQ(sc.script.seek_targets[0], INT64_MIN);
  EXPECT_EQ(sc.script.seek_targets[2], 700);
}

TEST(SeekFrame, DemuxerSeekRequeuesAttachedPictures) {
  StreamSpec v;
  v.kind = MEDIA_KIND_VIDEO;
  v.codec_id = CODEC_ID_VP8;
  v.time_base = {1, 1000};
  // A copy of the video stream that carries a three-byte picture instead of packets of its own.
  StreamSpec pic = v;
  pic.codec_id = CODEC_ID_PNG;
  pic.disposition = DISPOSITION_ATTACHED_PIC;
  pic.attached_pic = {9, 9, 9};
  Scripted sc(&scripted::script_seek_demuxer, {v, pic});
  sc.script.seek_result = 0;
  AVPacket *p = packet_alloc();
  // The attached picture is delivered before the first packet of the demuxer.
  ASSERT_EQ(fmt_read_frame(sc.s, p), 0);
  EXPECT_EQ(p->stream_index, 1);
  packet_unref(p);
  ASSERT_EQ(fmt_read_frame(sc.s, p), 0);
  EXPECT_EQ(p->stream_index, 0);
  packet_unref(p);
  ASSERT_GE(fmt_seek_frame(sc.s, 0, 500, 0), 0);
  // The seek queues the picture again, so it precedes the packet at the new position of 500.
  ASSERT_EQ(fmt_read_frame(sc.s, p), 0);
  EXPECT_EQ(p->stream_index, 1);
  packet_unref(p);
  ASSERT_EQ(fmt_read_frame(sc.s, p), 0);
  EXPECT_EQ(p->pts, 500);
  packet_free(&p);
}

// A file of 10 s: one video stream with a key frame every 40 ms.
struct RecordFile {
  // Members are destroyed after the destructor body has run, so the input is closed before the
  // directory holding its file goes away.
  iokit::TempDir dir;
  std::vector<RecordPacket> packets;
  std::vector<StreamSpec> streams;
  std::string path;
  AVFormatContext *s = nullptr;
  // key_every sets the spacing of the key frames: 25 gives one per 25 * 40 = 1000 ms.
  RecordFile(const AVDemuxer *d, int key_every = 1, int count = 250) {
    StreamSpec v;
    v.kind = MEDIA_KIND_VIDEO;
    v.codec_id = CODEC_ID_VP8;
    v.time_base = {1, 1000};
    v.width = 64;
    v.height = 48;
    streams = {v};
    for (int i = 0; i < count; i++)
      packets.push_back({0, i * 40, i * 40, 40, (i % key_every) == 0 ? PACKET_FLAG_KEY : 0, 200});
    path = dir.write_file("clip.vxrec", scripted::build_record_file(streams, packets));
    EXPECT_EQ(fmt_open_input(&s, path.c_str(), d, nullptr), 0);
  }
  ~RecordFile() { fmt_close_input(&s); }
  // Reads one packet to show where a seek landed. A failed read gives the unset timestamp, which
  // then shows up as a mismatch.
  int64_t next_pts() {
    AVPacket *p = packet_alloc();
    int64_t pts = fmt_read_frame(s, p) == 0 ? p->pts : U;
    packet_free(&p);
    return pts;
  }
};

TEST(SeekFrame, BinarySearchLandsOnTheTarget) {
  RecordFile f(&scripted::record_demuxer);
  // The counter is global, so earlier tests may have raised it.
  scripted::record_read_timestamp_calls = 0;
  ASSERT_GE(fmt_seek_frame(f.s, 0, 5000, SEEK_BACKWARD), 0);
  EXPECT_EQ(f.next_pts(), 5000);
  // Far fewer than the 250 packets: the position is found by halving the range, not by scanning
  // the file.
  EXPECT_LT(scripted::record_read_timestamp_calls, 60);
  // Microseconds through the default stream.
  ASSERT_GE(fmt_seek_frame(f.s, -1, 2021000, SEEK_BACKWARD), 0);
  EXPECT_EQ(f.next_pts(), 2000);
  ASSERT_GE(fmt_seek_frame(f.s, -1, 2021000, 0), 0);
  EXPECT_EQ(f.next_pts(), 2040);
  // seek_file picks the side of the window.
  ASSERT_GE(fmt_seek_file(f.s, -1, INT64_MIN, 7010000, 7010000, 0), 0);
  EXPECT_EQ(f.next_pts(), 7000);
}

TEST(SeekFrame, BinarySearchWithSparseKeyFrames) {
  RecordFile f(&scripted::record_demuxer, 25);  // key frames every second
  // 4500 lies midway between the key frames at 4000 and 5000, and neither direction may stop on
  // the non-key packets around it.
  ASSERT_GE(fmt_seek_frame(f.s, 0, 4500, SEEK_BACKWARD), 0);
  EXPECT_EQ(f.next_pts(), 4000);
  ASSERT_GE(fmt_seek_frame(f.s, 0, 4500, 0), 0);
  EXPECT_EQ(f.next_pts(), 5000);
}

TEST(SeekFrame, GenericSeekReadsAheadAndUsesTheIndex) {
  RecordFile f(&scripted::record_gen_demuxer, 25);
  ASSERT_GE(fmt_seek_frame(f.s, 0, 6500, SEEK_BACKWARD), 0);
  EXPECT_EQ(f.next_pts(), 6000);
  // The read-ahead filled the generic index.
  EXPECT_GE(fmt_index_count(f.s->streams[0]), 7);
  ASSERT_GE(fmt_seek_frame(f.s, 0, 1200, 0), 0);
  EXPECT_EQ(f.next_pts(), 2000);
}

TEST(SeekFrame, GenericSeekGivesUpWithoutKeyFrames) {
  // 100000 is more than the number of packets, so only packet 0 is a key frame. The 1100 packets
  // leave over 1000 after the target at 1000 ms, enough to reach the point of giving up.
  RecordFile f(&scripted::record_gen_demuxer, 100000, 1100);  // one key frame at 0
  LogCapture log{LOG_TRACE};
  EXPECT_LT(fmt_seek_frame(f.s, 0, 1000, 0), 0);
  EXPECT_TRUE(log.has("seek_frame_generic failed as this stream seems to contain no keyframes after the target "
                           "timestamp, 1001 non keyframes found\n",
                           LOG_ERROR));
}

TEST(SeekFrame, ByteSeekClampsToTheFile) {
  RecordFile f(&scripted::record_demuxer);
  const int64_t size = ioctx_size(f.s->io);
  ASSERT_GE(fmt_seek_frame(f.s, 0, size + 1000, SEEK_BYTE), 0);
  // A target past the end is moved to the last byte.
  EXPECT_EQ(ioctx_tell(f.s->io), size - 1);
  EXPECT_TRUE(f.s->io_repositioned);
  ASSERT_GE(fmt_seek_frame(f.s, 0, 0, SEEK_BYTE), 0);
  // Byte 0 lies in the file header, so the seek stops at the first byte of packet data.
  EXPECT_EQ(ioctx_tell(f.s->io), fmt_state(f.s)->data_offset);
  // The record reader resynchronises after a byte seek.
  const std::vector<int64_t> pos = scripted::record_positions(f.streams, f.packets);
  // Five bytes before record 10 is inside record 9. The reader skips that remainder and delivers
  // record 10, at 10 * 40 = 400.
  ASSERT_GE(fmt_seek_frame(f.s, 0, pos[10] - 5, SEEK_BYTE), 0);
  EXPECT_EQ(f.next_pts(), 400);
}

TEST(SeekFrame, ByteSeekRefusedWhereTheDemuxerSaysSo) {
  // Static, so that the altered copy outlives the input opened with it.
  static const AVDemuxer nobyte = [] {
    AVDemuxer d = scripted::record_demuxer;
    d.name = "vxrec_nobyte";
    d.flags |= FMT_NO_BYTE_SEEK;
    return d;
  }();
  RecordFile f(&nobyte);
  EXPECT_EQ(fmt_seek_frame(f.s, 0, 100, SEEK_BYTE), -1);
}

TEST(Flush, ResetsReadState) {
  RecordFile f(&scripted::record_demuxer);
  ASSERT_EQ(fmt_find_stream_info(f.s, nullptr), 0);
  // Probing the streams read packets ahead and kept them, so the flush below has something to
  // drop.
  ASSERT_NE(fmt_state(f.s)->packet_buffer.head, nullptr);
  fmt_flush(f.s);
  EXPECT_EQ(fmt_state(f.s)->packet_buffer.head, nullptr);
  const DemuxStreamState *ds = fmt_stream_state(f.s->streams[0]);
  EXPECT_EQ(ds->cur_dts, AV_TS_UNSET);  // first_dts known
  EXPECT_EQ(ds->last_anchor_pts, AV_TS_UNSET);
  // The allowance for probing starts afresh after a flush.
  EXPECT_EQ(ds->probe_packets_left, f.s->max_probe_packets);
}

}  // namespace
