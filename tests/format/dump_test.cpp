// The container description: heading, metadata, duration line, chapters,
// programs and stream lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "format/demux.h"
#include "format/format.h"
#include "format/support/io_test_kit.h"
#include "format/support/scripted_demuxer.h"
#include "util/dict.h"

namespace {

using scripted::StreamSpec;

// Returns the text logged at LOG_INFO, joined in order. The level is set after the capture is
// made, so it replaces the capture's LOG_TRACE and the description sees the level a user would
// have.
std::string dump(AVFormatContext *s, int index, const char *url, int is_output) {
  LogCapture log{LOG_TRACE};
  log_set_level(LOG_INFO);  // what a user sees by default
  fmt_dump_format(s, index, url, is_output);
  std::string out;
  for (const auto &l : log.lines())
    if (l.level == LOG_INFO) out += l.text;
  return out;
}

// Keeps the script alive for as long as the context that uses it. As a destructor does the
// cleanup, it also runs when an ASSERT leaves the test early.
struct Dumped {
  scripted::Script script;
  AVFormatContext *s = nullptr;
  ~Dumped() {
    // The input is closed before the script is withdrawn, because closing may still reach the
    // demuxer.
    fmt_close_input(&s);
    scripted::set_script(nullptr);
  }
};

TEST(Dump, InputWithMetadataChaptersAndStreams) {
  Dumped d;
  StreamSpec a;
  a.kind = MEDIA_KIND_AUDIO;
  a.codec_id = CODEC_ID_PCM_S16LE;
  a.sample_rate = 8000;
  a.channels = 1;
  a.format = 1;
  a.time_base = {1, 8000};
  a.language = "eng";
  a.disposition = DISPOSITION_DEFAULT;
  StreamSpec v;
  v.kind = MEDIA_KIND_VIDEO;
  v.codec_id = CODEC_ID_VP8;
  v.width = 64;
  v.height = 48;
  v.format = 0;
  v.time_base = {1, 1000};
  v.avg_frame_rate = {30000, 1001};
  v.real_frame_rate = {30000, 1001};
  d.script.streams = {a, v};
  d.script.duration = 3723450000;  // 1:02:03.45
  d.script.bit_rate = 256000;
  // The line break in the title checks that the second line is indented under the value with an
  // empty key column.
  d.script.metadata = {{"title", "Line one\nline two"}, {"artist", "Somebody"}};
  scripted::set_script(&d.script);
  ASSERT_EQ(scripted::open(&d.s, &scripted::script_demuxer), 0);
  // Set directly on the open context, in microseconds, to check that a negative start is printed
  // with its sign.
  d.s->start_time = -1500000;
  // The end is 1500 ticks of 1/1000, printed as 1.500000.
  ASSERT_NE(fmt_new_chapter(d.s, 0, {1, 1000}, 0, 1500, "Intro"), nullptr);
  const std::string text = dump(d.s, 0, "in.bin", 0);
  // Several values are derived: 128 kb/s is 8000 samples of 16 bits in one channel, 29.97 is
  // 30000/1001 rounded, and 1k tbn is the inverse of the 1/1000 time base.
  const std::string expected =
      "Input #0, vxscript, from 'in.bin':\n"
      "  Metadata:\n"
      "    title           : Line one\n"
      "                    : line two\n"
      "    artist          : Somebody\n"
      "  Duration: 01:02:03.45, start: -1.500000, bitrate: 256 kb/s\n"
      "  Chapters:\n"
      "    Chapter #0:0: start 0.000000, end 1.500000\n"
      "      Metadata:\n"
      "        title           : Intro\n"
      "    Stream #0:0(eng): Audio: pcm_s16le, 8000 Hz, mono, s16, 128 kb/s (default)\n"
      "    Stream #0:1: Video: vp8, yuv420p, 64x48, 29.97 fps, 29.97 tbr, 1k tbn\n";
  EXPECT_EQ(text, expected);
}

TEST(Dump, UnknownDurationProgramsAndSeparator) {
  Dumped d;
  StreamSpec v;
  v.kind = MEDIA_KIND_VIDEO;
  v.codec_id = CODEC_ID_VP8;
  v.width = 64;
  v.height = 48;
  v.format = 0;
  v.time_base = {1, 90000};
  StreamSpec data;
  data.kind = MEDIA_KIND_DATA;
  d.script.streams = {v, data};
  scripted::set_script(&d.script);
  // The separator replaces the comma only between the main groups of a stream line, as after "vp8"
  // and before "90k tbn"; the commas inside a group stay.
  ASSERT_EQ(scripted::open(&d.s, &scripted::script_demuxer, "dump_separator=;"), 0);
  AVProgram *p = fmt_new_program(d.s, 3);
  ASSERT_NE(p, nullptr);
  ASSERT_GE(strdict_set(&p->metadata, "name", "first", 0), 0);
  // Only stream 1 joins the program, so stream 0 has to be listed under "No Program" and neither
  // may appear twice.
  fmt_program_add_stream(d.s, 3, 1);
  // 64x48 is 4:3, and pixels of 4:3 stretch it to 16:9, the DAR expected below.
  d.s->streams[0]->sample_aspect_ratio = {4, 3};
  const std::string text = dump(d.s, 2, "x", 0);
  EXPECT_EQ(text,
            "Input #2, vxscript, from 'x':\n"
            "  Duration: N/A, bitrate: N/A\n"
            "  Program 3 first\n"
            "    Metadata:\n"
            "      name            : first\n"
            "    Stream #2:1: Data: none\n"
            "  No Program\n"
            "    Stream #2:0: Video: vp8;yuv420p, 64x48, SAR 4:3 DAR 16:9;90k tbn\n");
}

TEST(Dump, OutputHasNoDurationLine) {
  AVFormatContext *s = fmt_alloc_context();
  // Static because the context keeps its address. Everything but the name is zero, which is enough
  // for the heading.
  static const AVMuxer mux = [] {
    AVMuxer m{};
    m.name = "vxout";
    return m;
  }();
  s->muxer = &mux;
  const std::string text = dump(s, 1, "out.x", 1);
  EXPECT_EQ(text, "Output #1, vxout, to 'out.x':\n");
  // The context was allocated directly and never opened as an input, so it is freed, not closed.
  fmt_free_context(&s);
}

}  // namespace
