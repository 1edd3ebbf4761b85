// Container context and stream records: option defaults, stream creation,
// time bases, chapters, programs, registry look-ups and listings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <unistd.h>
#include <string>

#include "format/demux.h"
#include "format/format.h"
#include "format/format_list.h"
#include "format/support/io_test_kit.h"
#include "format/support/scripted_demuxer.h"
#include "util/dict.h"
#include "util/mem.h"
#include "util/option.h"

namespace {

// Allocates the context when declared and frees it at the end of the scope. That also covers a
// failed ASSERT, which returns from the test early. The tests do not free streams, chapters or
// programs one by one.
struct ContextGuard {
  AVFormatContext *s = fmt_alloc_context();
  ~ContextGuard() { fmt_free_context(&s); }
};

// Pins the values a fresh context has before any option is set, so a changed default in the option
// table fails here. Several are sentinels rather than amounts: -1 in fields such as max_delay, and
// AV_TS_UNSET for times not yet known.
TEST(FormatContext, DefaultsComeFromTheOptionTable) {
  ContextGuard g;
  AVFormatContext *s = g.s;
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->fc_class->name, "AVFormatContext");
  EXPECT_EQ(s->probesize, 5000000);
  EXPECT_EQ(s->max_analyze_duration, 0);
  EXPECT_EQ(s->flags, FMT_FLAG_AUTO_BSF);
  EXPECT_EQ(s->max_delay, -1);
  EXPECT_EQ(s->max_index_size, 1u << 20);
  EXPECT_EQ(s->max_picture_buffer, 3041280u);
  EXPECT_EQ(s->fps_probe_size, -1);
  EXPECT_EQ(s->error_recognition, 1);
  EXPECT_EQ(s->max_interleave_delta, 10000000);
  EXPECT_EQ(s->max_ts_probe, 50);
  EXPECT_EQ(s->avoid_negative_ts, -1);
  EXPECT_EQ(s->correct_ts_overflow, 1);
  EXPECT_EQ(s->flush_packets, -1);
  EXPECT_EQ(s->format_probesize, 1 << 20);
  EXPECT_EQ(s->metadata_header_padding, -1);
  EXPECT_STREQ(s->dump_separator, ", ");
  EXPECT_EQ(s->max_streams, 1000);
  EXPECT_EQ(s->max_probe_packets, 2500);
  EXPECT_EQ(s->start_time_realtime, AV_TS_UNSET);
  EXPECT_EQ(s->start_time, AV_TS_UNSET);
  EXPECT_EQ(s->duration, AV_TS_UNSET);
  EXPECT_NE(s->io_open, nullptr);
  EXPECT_NE(s->io_close, nullptr);
  EXPECT_EQ(fmt_state(s)->shortest_end, AV_TS_UNSET);
}

TEST(FormatContext, FlagsAndConstantsParse) {
  ContextGuard g;
  AVStrDict *opts = nullptr;
  // Pairs are split at ":" and key from value at "=", so one string sets options of several kinds:
  // flags, named constants and one name that no option has.
  ASSERT_GE(strdict_parse(&opts, "fflags=+genpts+igndts:strict=experimental:fdebug=ts:avoid_negative_ts=make_zero:"
                                 "err_detect=explode:avioflags=direct:unknown_option=1",
                          "=", ":", 0),
            0);
  // The dictionary is passed by address because the call replaces its contents with the entries it
  // could not use.
  ASSERT_GE(option_apply_dict(g.s, &opts, 0), 0);
  // The leading "+" adds to the current value, so the default FMT_FLAG_AUTO_BSF survives next to
  // the two new flags.
  EXPECT_EQ(g.s->flags, FMT_FLAG_AUTO_BSF | FMT_FLAG_GENPTS | FMT_FLAG_IGNDTS);
  EXPECT_EQ(g.s->strict_std_compliance, -2);
  EXPECT_EQ(g.s->debug, FMT_DEBUG_TS);
  EXPECT_EQ(g.s->avoid_negative_ts, 2);
  EXPECT_EQ(g.s->error_recognition, 8);
  EXPECT_EQ(g.s->avio_flags, 0x8000);
  // What no option took is left for the caller.
  ASSERT_EQ(strdict_count(opts), 1);
  EXPECT_NE(strdict_get(opts, "unknown_option", nullptr, 0), nullptr);
  strdict_free(&opts);
  // Both values are outside the range of their option, the first too small and the second too
  // large, and the setter must report an error.
  EXPECT_LT(option_set(g.s, "probesize", "31", 0), 0);
  EXPECT_LT(option_set(g.s, "formatprobesize", "2147483647", 0), 0);
}

TEST(FormatContext, LogPrefixNamesTheFormat) {
  ContextGuard g;
  // With neither a demuxer nor a muxer set there is no format to name, and the prefix falls back
  // to the text "NULL".
  EXPECT_STREQ(g.s->fc_class->item_name_fn(g.s), "NULL");
  g.s->demuxer = &scripted::script_demuxer;
  EXPECT_STREQ(g.s->fc_class->item_name_fn(g.s), "vxscript");
  EXPECT_EQ(g.s->fc_class->category_fn(g.s), CAT_DEMUXER);
  // The category depends on the demuxer pointer alone here: once it is cleared the context counts
  // as a muxer. The guard then frees a context that has no demuxer set.
  g.s->demuxer = nullptr;
  EXPECT_EQ(g.s->fc_class->category_fn(g.s), CAT_MUXER);
}

// Checks the state of a stream before any packet has been seen. Its current dts starts at
// RELATIVE_TS_BASE rather than at 0 or unset, while first dts, start time and duration are unset.
TEST(FormatContext, NewStreamStartsRelative) {
  ContextGuard g;
  AVStream *st = fmt_new_stream(g.s);
  ASSERT_NE(st, nullptr);
  const DemuxStreamState *ds = fmt_stream_state(st);
  EXPECT_EQ(st->stream_index, 0);
  EXPECT_STREQ(st->st_class->name, "AVStream");
  EXPECT_EQ(st->time_base.numerator, 1);
  // A tick of 1/90000 second and 33-bit timestamps are the MPEG clock, the starting point until a
  // format sets its own with fmt_set_pts_info.
  EXPECT_EQ(st->time_base.denominator, 90000);
  EXPECT_EQ(st->pts_wrap_bits, 33);
  EXPECT_EQ(ds->cur_dts, RELATIVE_TS_BASE);
  EXPECT_EQ(RELATIVE_TS_BASE, INT64_C(0x7FFEFFFFFFFFFFFF));
  EXPECT_EQ(ds->first_dts, AV_TS_UNSET);
  EXPECT_EQ(st->start_time, AV_TS_UNSET);
  EXPECT_EQ(st->duration, AV_TS_UNSET);
  // A ratio of 0/1 stands for an unknown aspect ratio.
  EXPECT_EQ(st->sample_aspect_ratio.numerator, 0);
  EXPECT_EQ(st->sample_aspect_ratio.denominator, 1);
  // The same number as the context's default for max_probe_packets.
  EXPECT_EQ(ds->probe_packets_left, 2500);
  EXPECT_EQ(ds->wrap_reference, AV_TS_UNSET);
  for (int64_t p : ds->pts_reorder_buf) EXPECT_EQ(p, AV_TS_UNSET);
  EXPECT_NE(ds->analysis_ctx, nullptr);
  EXPECT_EQ(fmt_new_stream(g.s)->stream_index, 1);
  EXPECT_EQ(g.s->stream_count, 2u);
  // Disposition through the stream's option.
  ASSERT_GE(option_set(st, "disposition", "default+attached_pic", 0), 0);
  EXPECT_EQ(st->disposition, DISPOSITION_DEFAULT | DISPOSITION_ATTACHED_PIC);
}

TEST(FormatContext, MaxStreamsIsEnforced) {
  ContextGuard g;
  // The limit is the number of streams allowed: the first two calls succeed, and the third finds
  // two streams already there and returns null.
  g.s->max_streams = 2;
  LogCapture log{LOG_TRACE};
  ASSERT_NE(fmt_new_stream(g.s), nullptr);
  ASSERT_NE(fmt_new_stream(g.s), nullptr);
  EXPECT_EQ(fmt_new_stream(g.s), nullptr);
  EXPECT_TRUE(log.has("Number of streams exceeds max_streams parameter (2), see the documentation if you wish "
                           "to increase it\n"));
}

TEST(FormatContext, SetPtsInfoReducesAndRefuses) {
  ContextGuard g;
  AVStream *st = fmt_new_stream(g.s);
  LogCapture log{LOG_TRACE};
  // 2/48000 is reduced by the common factor 2 to 1/24000, and the factor is reported in the log.
  fmt_set_pts_info(st, 64, 2, 48000);
  EXPECT_EQ(st->time_base.numerator, 1);
  EXPECT_EQ(st->time_base.denominator, 24000);
  EXPECT_EQ(st->pts_wrap_bits, 64);
  EXPECT_TRUE(log.has("st:0 removing common factor 2 from timebase\n"));
  // A zero numerator is refused. The message shows 0/1 because 0/1000 has already been reduced.
  // The whole call is dropped, so the wrap bits stay at 64 instead of becoming 32.
  fmt_set_pts_info(st, 32, 0, 1000);
  EXPECT_TRUE(log.has("Ignoring attempt to set invalid timebase 0/1 for st:0\n"));
  EXPECT_EQ(st->time_base.denominator, 24000);
  EXPECT_EQ(st->pts_wrap_bits, 64);
}

TEST(FormatContext, ChaptersByIdAndRefusedWhenReversed) {
  ContextGuard g;
  LogCapture log{LOG_TRACE};
  ASSERT_NE(fmt_new_chapter(g.s, 1, {1, 1000}, 0, 1000, "one"), nullptr);
  ASSERT_NE(fmt_new_chapter(g.s, 2, {1, 1000}, 1000, 2000, "two"), nullptr);
  // A known id updates that chapter.
  AVChapter *again = fmt_new_chapter(g.s, 1, {1, 1000}, 0, 500, "uno");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(g.s->chapter_count, 2u);
  EXPECT_EQ(again->end, 500);
  EXPECT_STREQ(strdict_get(again->metadata, "title", nullptr, 0)->value, "uno");
  // The start, 3000, lies after the end, 2000, so nothing is added and null is returned.
  EXPECT_EQ(fmt_new_chapter(g.s, 3, {1, 1000}, 3000, 2000, nullptr), nullptr);
  EXPECT_TRUE(log.has("Chapter end time 2000 before start 3000\n"));
  EXPECT_EQ(g.s->chapter_count, 2u);
}

TEST(FormatContext, ProgramsAreFoundById) {
  ContextGuard g;
  ASSERT_NE(fmt_new_stream(g.s), nullptr);
  AVProgram *p = fmt_new_program(g.s, 7);
  ASSERT_NE(p, nullptr);
  // Asking again for a known id returns the existing program instead of adding a second one.
  EXPECT_EQ(fmt_new_program(g.s, 7), p);
  EXPECT_EQ(g.s->program_count, 1u);
  // Adding the same stream twice records it once, and index 5 is ignored because only stream 0
  // exists, so the count ends at 1.
  fmt_program_add_stream(g.s, 7, 0);
  fmt_program_add_stream(g.s, 7, 0);
  fmt_program_add_stream(g.s, 7, 5);  // no such stream
  EXPECT_EQ(p->stream_index_count, 1u);
  EXPECT_EQ(p->pcr_pid, -1);
}

TEST(FormatContext, StreamSideDataReplacesSameKind) {
  ContextGuard g;
  AVStream *st = fmt_new_stream(g.s);
  uint8_t *a = fmt_stream_new_side_data(st, PACKET_DATA_REPLAYGAIN, 4);
  ASSERT_NE(a, nullptr);
  // A second request for the same kind replaces the first entry, so a must not be used from here
  // on. The look-up below returns b with the new size of 8, and there is still one entry.
  uint8_t *b = fmt_stream_new_side_data(st, PACKET_DATA_REPLAYGAIN, 8);
  ASSERT_NE(b, nullptr);
  size_t size = 0;
  EXPECT_EQ(fmt_stream_get_side_data(st, PACKET_DATA_REPLAYGAIN, &size), b);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(st->side_data_count, 1);
  // A kind that was not added gives null, and the size pointer may be null when the caller does
  // not need it.
  EXPECT_EQ(fmt_stream_get_side_data(st, PACKET_DATA_PALETTE, nullptr), nullptr);
}

TEST(Registry, FindByNameListAndExtension) {
  EXPECT_EQ(fmt_find_demuxer("vxscript"), &scripted::script_demuxer);
  // Names match without regard to case but only as a whole, so the shortened "vxre" finds nothing.
  EXPECT_EQ(fmt_find_demuxer("VXREC"), &scripted::record_demuxer);
  EXPECT_EQ(fmt_find_demuxer("vxre"), nullptr);
  EXPECT_EQ(fmt_find_demuxer(nullptr), nullptr);
  // Only the text after the last dot counts, compared without regard to case against each entry of
  // the list. So "file.mp4.tmp" has the extension "tmp", and "file." has an empty one that matches
  // nothing.
  EXPECT_TRUE(fmt_match_ext("a/b.c/file.MP4", "mov,mp4"));
  EXPECT_FALSE(fmt_match_ext("file", "mp4"));
  EXPECT_FALSE(fmt_match_ext("file.mp4.tmp", "mp4"));
  EXPECT_FALSE(fmt_match_ext("file.", "mp4"));
}

// The listings print to standard output; capture it through a pipe file.
std::string capture_stdout(int (*fn)()) {
  // Text still buffered from earlier output must go to the real standard output before the
  // descriptor is switched, or it would end up in the capture.
  std::fflush(stdout);
  FILE *tmp = std::tmpfile();
  const int saved = dup(fileno(stdout));
  dup2(fileno(tmp), fileno(stdout));
  fn();
  // Flushed again before switching back, as the listing may still sit in the stdio buffer.
  std::fflush(stdout);
  dup2(saved, fileno(stdout));
  close(saved);
  std::string out;
  // The listing was written through a duplicate descriptor that shares its file offset with tmp,
  // so reading has to start over from the beginning.
  std::rewind(tmp);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0) out.append(buf, n);
  std::fclose(tmp);
  return out;
}

// The lines after the header: each is " %c%c %-15s %s".
std::vector<std::string> listing_lines(const std::string &out, const std::string &header) {
  std::vector<std::string> lines;
  EXPECT_EQ(out.compare(0, header.size(), header), 0);
  size_t at = header.size();
  while (at < out.size()) {
    // Each line must end in a newline, since the next search starts just past the one found here.
    size_t nl = out.find('\n', at);
    lines.push_back(out.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

// Builds the exact text of a listing line: the two flags at positions 1 and 2, the name from
// position 4 padded to 15 characters, then the long name.
std::string line(char d, char e, const char *name, const char *long_name) {
  char buf[256];
  std::snprintf(buf, sizeof buf, " %c%c %-15s %s", d, e, name, long_name);
  return buf;
}

TEST(Listings, FormatsMergeMuxersAndDemuxersInNameOrder) {
  const std::string header = "File formats:\n D. = Demuxing supported\n .E = Muxing supported\n --\n";
  const auto all = listing_lines(capture_stdout(list_formats), header);
  const auto demuxers = listing_lines(capture_stdout(list_demuxers), header);
  const auto muxers = listing_lines(capture_stdout(list_muxers), header);
  // The name starts at position 4 and runs to the next space, which is where the padding begins.
  auto name_of = [](const std::string &l) { return l.substr(4, l.find(' ', 4) - 4); };
  // The comparison is strict, so this checks for duplicate names as well as for the order. A
  // format that both demuxes and muxes must therefore be merged into one line.
  for (const auto *list : {&all, &demuxers, &muxers})
    for (size_t i = 1; i < list->size(); i++) EXPECT_LT(name_of((*list)[i - 1]), name_of((*list)[i]));
  auto has = [](const std::vector<std::string> &v, const std::string &l) {
    return std::find(v.begin(), v.end(), l) != v.end();
  };
  // A test demuxer only demuxes; the WAVE format does both, on one line.
  EXPECT_TRUE(has(all, line('D', ' ', "vxprobe_ext", "Probe test demuxer")));
  EXPECT_TRUE(has(demuxers, line('D', ' ', "vxprobe_ext", "Probe test demuxer")));
  const AVDemuxer *wav = fmt_find_demuxer("wav");
  // The WAVE checks run only when that demuxer is registered.
  if (wav) {
    EXPECT_TRUE(has(all, line('D', 'E', "wav", wav->long_name)));
    EXPECT_TRUE(has(demuxers, line('D', ' ', "wav", wav->long_name)));
    EXPECT_TRUE(has(muxers, line(' ', 'E', "wav", wav->long_name)));
  }
  // The column of the other direction must stay blank: position 1 is the D flag and position 2 the
  // E flag.
  for (const auto &l : muxers) EXPECT_EQ(l[1], ' ') << l;
  for (const auto &l : demuxers) EXPECT_EQ(l[2], ' ') << l;
  // Compared as a whole, so the device listing must be the header and nothing more.
  EXPECT_EQ(capture_stdout(list_device_formats), "Devices:\n D. = Demuxing supported\n .E = Muxing supported\n --\n");
}

TEST(Listings, Dispositions) {
  // The order of the names is part of the expected output, not just their presence.
  EXPECT_EQ(capture_stdout(list_dispositions),
            "default\ndub\noriginal\ncomment\nlyrics\nkaraoke\nforced\nhearing_impaired\nvisual_impaired\n"
            "clean_effects\nattached_pic\ntimed_thumbnails\ncaptions\ndescriptions\nmetadata\ndependent\n"
            "still_image\n");
  EXPECT_EQ(disposition_from_name("captions"), DISPOSITION_CAPTIONS);
  EXPECT_LT(disposition_from_name("nope"), 0);
}

TEST(Listings, DemuxerHelp) {
  // The help text goes to the log and not to standard output, so it is caught with LogCapture
  // rather than capture_stdout.
  LogCapture log{LOG_TRACE};
  show_demuxer_help("vxrec");
  EXPECT_TRUE(log.has("Demuxer vxrec [Test record format]:\n"));
  EXPECT_TRUE(log.has("    Common extensions: vxrec.\n"));
  show_demuxer_help("nothing");
  EXPECT_TRUE(log.has("Unknown format 'nothing'.\n"));
  show_muxer_help("nothing");
  EXPECT_TRUE(log.has("Unknown format 'nothing'.\n"));
}

}  // namespace
