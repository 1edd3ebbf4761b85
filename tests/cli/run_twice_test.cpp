// Runs of the whole transcoder one after the other in one process: each run
// must start from the state its predecessor's clean-up left, with nothing
// reset by hand in between.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cli/pipeline.h"
#include "support/cli_test_support.h"

namespace {

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void put_le(std::string *s, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; i++) s->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A canonical 16-bit PCM WAV file of the given interleaved samples.
std::string wav_file(const std::vector<int16_t> &samples, int channels, int rate) {
  const auto data_size = static_cast<uint32_t>(samples.size() * 2);
  std::string s = "RIFF";
  put_le(&s, 36 + data_size, 4);
  s += "WAVEfmt ";
  put_le(&s, 16, 4);
  put_le(&s, 1, 2);
  put_le(&s, static_cast<uint32_t>(channels), 2);
  put_le(&s, static_cast<uint32_t>(rate), 4);
  put_le(&s, static_cast<uint32_t>(rate * channels * 2), 4);
  put_le(&s, static_cast<uint32_t>(channels * 2), 2);
  put_le(&s, 16, 2);
  s += "data";
  put_le(&s, data_size, 4);
  for (int16_t v : samples) put_le(&s, static_cast<uint16_t>(v), 2);
  return s;
}

// The payload of a WAV file's "data" chunk (empty when there is none).
std::string wav_data(const std::string &file) {
  size_t pos = 12;
  while (pos + 8 <= file.size()) {
    uint32_t size;
    std::memcpy(&size, file.data() + pos + 4, 4);
    if (file.compare(pos, 4, "data") == 0) return file.substr(pos + 8, size);
    pos += 8 + size + (size & 1);
  }
  return {};
}

// A value of a -progress file's last block, or "" when absent.
std::string last_progress_value(const std::string &text, const std::string &key) {
  const size_t at = text.rfind("\n" + key + "=");
  if (at == std::string::npos) return {};
  const size_t start = at + key.size() + 2;
  return text.substr(start, text.find('\n', start) - start);
}

struct RunTwice : ::testing::Test {
  std::string dir;
  void SetUp() override {
    char name[] = "/tmp/vidrax_run_twice_XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    dir = name;
    std::vector<int16_t> stereo;
    for (int i = 0; i < 9600; i++) {
      stereo.push_back(static_cast<int16_t>((i * 37) % 20000 - 10000));
      stereo.push_back(static_cast<int16_t>((i * 91) % 16000 - 8000));
    }
    write_file(dir + "/in.wav", wav_file(stereo, 2, 48000));
    // Ten 64x48 yuv420p pictures.
    std::string video;
    for (int f = 0; f < 10; f++)
      for (int i = 0; i < 64 * 48 * 3 / 2; i++) video.push_back(static_cast<char>((i * 7 + f * 13) & 0xFF));
    write_file(dir + "/in.yuv", video);
  }
  void TearDown() override {
    for (const char *f : {"in.wav", "in.yuv", "a.wav", "b.wav", "c.wav", "v.y4m", "p1.txt", "p2.txt", "a2.wav"})
      std::remove((dir + "/" + f).c_str());
    rmdir(dir.c_str());
  }
  std::string path(const char *name) const { return dir + "/" + name; }
};

TEST_F(RunTwice, EachRunStartsFromACleanRecord) {
  // A complex graph feeding two files, and a video stream whose frame rate
  // doubles (duplicated frames are counted in the run record).
  const std::string in = path("in.wav"), yuv = path("in.yuv"), a = path("a.wav"), b = path("b.wav"),
                    v = path("v.y4m"), p1 = path("p1.txt");
  Argv first{"-hide_banner", "-nostdin", "-nostats", "-loglevel", "error", "-y", "-progress", p1.c_str(),
             "-i", in.c_str(), "-f", "rawvideo", "-video_size", "64x48", "-pixel_format", "yuv420p",
             "-framerate", "10", "-i", yuv.c_str(), "-filter_complex", "[0:a]asplit[x][y]",
             "-map", "[x]", a.c_str(), "-map", "[y]", "-c:a", "pcm_s24le", b.c_str(),
             "-map", "1:v", "-r", "20", v.c_str()};
  ASSERT_EQ(run_main(first.argc(), first.argv()), 0);
  const std::string pcm = wav_data(read_file(in));
  ASSERT_EQ(pcm.size(), 9600u * 4);
  EXPECT_EQ(wav_data(read_file(a)), pcm);
  EXPECT_EQ(wav_data(read_file(b)).size(), 9600u * 6);
  const std::string progress1 = read_file(p1);
  EXPECT_NE(last_progress_value(progress1, "dup_frames"), "0") << progress1;
  EXPECT_EQ(last_progress_value(progress1, "progress"), "end");

  // A different job: one input, a simple graph, no video. Nothing of the
  // first run (files, graphs, counters, the report's state) may show.
  const std::string c = path("c.wav"), p2 = path("p2.txt");
  Argv second{"-hide_banner", "-nostdin", "-nostats", "-loglevel", "error", "-y", "-progress", p2.c_str(),
              "-i", in.c_str(), "-af", "atrim=end_sample=1000", c.c_str()};
  ASSERT_EQ(run_main(second.argc(), second.argv()), 0);
  EXPECT_EQ(wav_data(read_file(c)), pcm.substr(0, 1000 * 4));
  const std::string progress2 = read_file(p2);
  EXPECT_EQ(last_progress_value(progress2, "dup_frames"), "0") << progress2;
  EXPECT_EQ(last_progress_value(progress2, "drop_frames"), "0") << progress2;
  EXPECT_EQ(last_progress_value(progress2, "progress"), "end");

  // The first job again gives the same bytes as the first time.
  const std::string first_a = read_file(a), first_b = read_file(b), first_v = read_file(v);
  Argv again{"-hide_banner", "-nostdin", "-nostats", "-loglevel", "error", "-y",
             "-i", in.c_str(), "-f", "rawvideo", "-video_size", "64x48", "-pixel_format", "yuv420p",
             "-framerate", "10", "-i", yuv.c_str(), "-filter_complex", "[0:a]asplit[x][y]",
             "-map", "[x]", a.c_str(), "-map", "[y]", "-c:a", "pcm_s24le", b.c_str(),
             "-map", "1:v", "-r", "20", v.c_str()};
  ASSERT_EQ(run_main(again.argc(), again.argv()), 0);
  EXPECT_EQ(read_file(a), first_a);
  EXPECT_EQ(read_file(b), first_b);
  EXPECT_EQ(read_file(v), first_v);
}

}  // namespace
