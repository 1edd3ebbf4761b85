// The progress line, the -progress blocks and the final statistics, read
// from hand-built output records.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "cli/progress.h"
#include "cli/run_context.h"
#include "cli/settings.h"
#include "codec/codec_id.h"
#include "format/io/ioctx.h"
#include "format/io/url.h"
#include "support/cli_test_support.h"
#include "util/log.h"

namespace {

struct ProgressFixture : ::testing::Test {
  ProgressOutputStream streams[2];
  ProgressOutputFile file;
  ProgressOutputFile *files[1] = {&file};
  std::string progress_path;

  void SetUp() override {
    reset_cli_state();
    progress_reset();
    for (int i = 0; i < 2; i++) {
      ProgressOutputStream &s = streams[i];
      s.file_index = 0;
      s.stream_index = i;
      s.media_kind = i == 0 ? MEDIA_KIND_VIDEO : MEDIA_KIND_AUDIO;
      s.has_encoder = false;
      s.quality = -1;
      s.last_written_dts = AV_TS_UNSET;
    }
    file.index = 0;
    file.url = "out.wav";
    file.has_byte_stream = true;
    file.streams = streams;
    file.nb_streams = 2;
    progress_set_outputs(files, 1);
    run_context().outputs_dumped.store(1);
  }
  void TearDown() override {
    progress_reset();
    progress_set_outputs(nullptr, 0);
    if (!progress_path.empty()) unlink(progress_path.c_str());
    reset_cli_state();
  }
  void open_progress_file() {
    char name[] = "/tmp/vidrax_progress_XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    progress_path = name;
    AVIOContext *out = nullptr;
    ASSERT_EQ(ioctx_open(&out, name, IO_WRITE), 0);
    progress_set_output(out);
  }
  std::string progress_text() const {
    std::ifstream in(progress_path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

TEST_F(ProgressFixture, NothingMuxedYetShowsNotAvailable) {
  LogCapture log;
  open_progress_file();
  show_progress(false, 0, 1000);
  const std::string line = log.text();
  EXPECT_NE(line.find("frame=    0 fps=0.0 q=-1.0 size=N/A time=N/A bitrate=N/A speed=N/A    \r"), std::string::npos)
      << line;
  file.size.store(0);  // the byte stream exists, the header is not counted yet
  show_progress(true, 0, 2000);
  const std::string text = progress_text();
  EXPECT_NE(text.find("frame=0\nfps=0.00\nstream_0_0_q=-1.0\nbitrate=N/A\ntotal_size=N/A\nout_time_us=N/A\n"
                      "out_time_ms=N/A\nout_time=N/A\ndup_frames=0\ndrop_frames=0\nspeed=N/A\nprogress=continue\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("total_size=0\n"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 13), "progress=end\n");
}

TEST_F(ProgressFixture, TimesSizesAndRates) {
  LogCapture log;
  open_progress_file();
  streams[0].media_kind = MEDIA_KIND_AUDIO;  // no video: no frame counter
  streams[1].last_written_dts = 3723456789;  // 1 h 2 min 3.456789 s
  file.size.store(2048000);
  show_progress(true, 0, 1861728394);  // half the output time: speed 2x
  const std::string line = log.text(LOG_INFO);
  EXPECT_NE(line.find("size=    2000kB time=01:02:03.45 bitrate=   4.4kbits/s speed=   2x    \n"), std::string::npos)
      << line;
  const std::string text = progress_text();
  EXPECT_NE(text.find("bitrate=   4.4kbits/s\ntotal_size=2048000\nout_time_us=3723456789\nout_time_ms=3723456789\n"
                      "out_time=01:02:03.456789\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("speed=   2x\nprogress=end\n"), std::string::npos);
}

TEST_F(ProgressFixture, FpsDecimalsAndDupDrop) {
  struct Case {
    uint64_t frames;
    int64_t now_us;
    const char *want;
  };
  const Case cases[] = {
      {5, 900000, "frame=    5 fps=0.0 "},    // first second
      {18, 2000000, "frame=   18 fps=9.0 "},  // below 9.95: one decimal
      {20, 2000000, "frame=   20 fps= 10 "},
  };
  for (const Case &c : cases) {
    progress_reset();
    run_context().outputs_dumped.store(1);
    LogCapture log;
    streams[0].muxed_packets.store(c.frames);
    show_progress(false, 0, c.now_us);
    EXPECT_NE(log.text().find(c.want), std::string::npos) << log.text();
  }
  progress_reset();
  run_context().outputs_dumped.store(1);
  run_context().frames_duplicated = 2;
  run_context().frames_dropped = 1;
  streams[0].previous_dropped = 1;
  LogCapture log;
  show_progress(true, 0, 1);
  EXPECT_NE(log.text().find("q=-1.0 Lsize=N/A time=N/A bitrate=N/A dup=2 drop=2 speed=N/A    \n"), std::string::npos)
      << log.text();
}

TEST_F(ProgressFixture, FirstReportWaitsForHeadersThenOncePerPeriod) {
  global_settings.stats_period = 500000;
  run_context().outputs_dumped.store(0);
  LogCapture log;
  show_progress(false, 0, 1000000);
  show_progress(false, 0, 5000000);
  EXPECT_EQ(log.text().find("size="), std::string::npos);
  run_context().outputs_dumped.store(1);
  show_progress(false, 0, 5000001);
  show_progress(false, 0, 5400000);  // within the period
  show_progress(false, 0, 5500001);
  const std::string text = log.text();
  size_t count = 0;
  for (size_t at = 0; (at = text.find("size=", at)) != std::string::npos; at++) count++;
  EXPECT_EQ(count, 2u);
}

TEST_F(ProgressFixture, StatsOffWritesOnlyProgressBlocksUntilTheLast) {
  global_settings.print_stats = 0;
  LogCapture log;
  show_progress(false, 0, 1000);  // neither line nor progress output: nothing
  open_progress_file();
  show_progress(false, 0, 2000);
  EXPECT_EQ(log.text().find("size="), std::string::npos);
  EXPECT_NE(progress_text().find("progress=continue\n"), std::string::npos);
  show_progress(true, 0, 3000);
  EXPECT_NE(log.text().find("size="), std::string::npos);
}

TEST_F(ProgressFixture, FinalStatisticsAndMuxingOverhead) {
  streams[0].muxed_bytes.store(0);
  streams[1].muxed_bytes.store(100000);
  streams[1].extradata_size = 0;
  LogCapture log;
  print_final_stats(100044);
  EXPECT_NE(log.text().find("video:0kB audio:98kB subtitle:0kB other streams:0kB global headers:0kB muxing "
                            "overhead: 0.044000%\n"),
            std::string::npos)
      << log.text();
  EXPECT_FALSE(log.contains("Output file is empty"));

  streams[1].muxed_bytes.store(0);
  log.clear();
  print_final_stats(44);
  EXPECT_TRUE(log.contains("muxing overhead: unknown\n"));
  EXPECT_TRUE(log.contains("Output file is empty, nothing was encoded \n"));
  streams[1].has_encoder = true;  // an encoder outside pass 1
  log.clear();
  print_final_stats(44);
  EXPECT_TRUE(log.contains("Output file is empty, nothing was encoded (check -ss / -t / -frames parameters if used)\n"));
}

TEST_F(ProgressFixture, VerboseTotalsPerFile) {
  ProgressInputStream in_streams[1] = {{MEDIA_KIND_AUDIO, false, 7, 700, 0, 0}};
  ProgressInputFile in{0, "in.wav", in_streams, 1};
  const ProgressInputFile *inputs[1] = {&in};
  progress_set_inputs(inputs, 1);
  streams[1].muxed_packets.store(7);
  streams[1].muxed_bytes.store(700);
  LogCapture log;
  print_final_stats(744);
  progress_set_inputs(nullptr, 0);
  const std::string text = log.text(LOG_VERBOSE);
  EXPECT_NE(text.find("Input file #0 (in.wav):\n  Input stream #0:0 (audio): 7 packets read (700 bytes); \n"
                      "  Total: 7 packets (700 bytes) demuxed\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  Output stream #0:1 (audio): 7 packets muxed (700 bytes); \n  Total: 7 packets (700 bytes) muxed\n"),
            std::string::npos)
      << text;
}

TEST(BenchMark, OnlyWithBenchmarkAll) {
  reset_cli_state();
  LogCapture log;
  bench_mark(nullptr);
  bench_mark("encode");
  EXPECT_FALSE(log.contains("bench:"));
  global_settings.benchmark_all = 1;
  bench_mark(nullptr);
  bench_mark("decode_video %d.%d", 0, 1);
  EXPECT_TRUE(log.contains(" real decode_video 0.1 \n")) << log.text();
  EXPECT_TRUE(log.contains("bench: ")) << log.text();
  reset_cli_state();
}

}  // namespace
