// Resampling quality at default settings, measured by an independent numpy
// script (quality_analysis.py): SNR of a 997 Hz sine, passband ripple, the
// -3 dB point and the rejection of a 23 kHz alias. Skips without numpy.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "resample/resampler.h"
#include "support/resample_test_util.h"

namespace {

using Ctx = std::unique_ptr<ResamplerContext, CtxDeleter>;

// Makes a sine of the given length, starting at phase 0, and returns the whole resampled stream
// including the flushed tail.
std::vector<float> resample_tone(int in_rate, int out_rate, double freq, double amp, double seconds) {
  Ctx ctx(make_resampler("mono", SAMPLEFMT_FLT, in_rate, "mono", SAMPLEFMT_FLT, out_rate));
  EXPECT_TRUE(ctx);
  const int n = static_cast<int>(in_rate * seconds);
  std::vector<float> in(n);
  for (int i = 0; i < n; i++) in[i] = static_cast<float>(amp * std::sin(2 * std::numbers::pi * freq * i / in_rate));
  // run_chunked works on raw bytes whatever the sample format, so the floats are copied over as
  // bytes and the result is turned back below.
  std::vector<uint8_t> bytes(reinterpret_cast<uint8_t *>(in.data()), reinterpret_cast<uint8_t *>(in.data() + n));
  int got = 0;
  const std::vector<uint8_t> out = run_chunked(ctx.get(), bytes, n, SAMPLEFMT_FLT, 1, SAMPLEFMT_FLT, 1, {4096}, &got);
  std::vector<float> res(got);
  // Copies by byte count; this fits because mono float output holds exactly four bytes for each of
  // the got samples.
  std::memcpy(res.data(), out.data(), out.size());
  return res;
}

// The first interpreter that has numpy, or empty.
std::string find_python() {
  for (const char *p : {"/usr/bin/python3", "python3"}) {
    const std::string cmd = std::string(p) + " -c 'import numpy' >/dev/null 2>&1";
    // The shell command returns 0 only if the interpreter starts and the import succeeds, so a
    // Python without numpy is passed over like a missing one.
    if (std::system(cmd.c_str()) == 0) return p;
  }
  return {};
}

TEST(Quality, DefaultSettings) {
  const std::string python = find_python();
  if (python.empty()) GTEST_SKIP() << "python3 with numpy is not installed";
  // Without the variable, the test must be started from the source root for the script to be
  // found.
  const char *src_dir = std::getenv("VIDRAX_SOURCE_DIR");
  const std::string script = std::string(src_dir ? src_dir : ".") + "/tests/resample/quality_analysis.py";
  ASSERT_TRUE(std::filesystem::exists(script)) << script;
  // The process id keeps test runs going on at the same time out of each other's files.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("vidrax_resample_quality_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream manifest(dir / "manifest.txt");
  int job = 0;
  auto emit = [&](int in_rate, int out_rate, double freq, double amp, const char *kind) {
    // The sine job gets a full second, which at 997 Hz is a whole number of cycles; the tone and
    // alias jobs get 0.3 seconds.
    const std::vector<float> out = resample_tone(in_rate, out_rate, freq, amp, kind[0] == 's' ? 1.0 : 0.3);
    const std::string name = "job" + std::to_string(job++);
    std::ofstream f(dir / (name + ".f32"), std::ios::binary);
    f.write(reinterpret_cast<const char *>(out.data()), static_cast<std::streamsize>(out.size() * sizeof(float)));
    // One line for each job, in the order file name, rates, frequency, amplitude, kind. The script
    // is given only the directory and the limits, so this is where the job parameters are
    // recorded.
    manifest << name << ' ' << in_rate << ' ' << out_rate << ' ' << freq << ' ' << amp << ' ' << kind << '\n';
  };
  // Each direction makes 25 jobs: one sine, 13 fixed tones, 10 tones of the fine sweep and one
  // alias.
  for (auto [in_rate, out_rate] : {std::pair{48000, 44100}, std::pair{44100, 48000}}) {
    emit(in_rate, out_rate, 997, 0.5, "sine");
    for (double f : {100., 500., 1000., 2000., 5000., 8000., 10000., 12000., 15000., 17000., 18000., 19000., 20000.})
      emit(in_rate, out_rate, f, 0.5, "tone");
    // Steps of 200 Hz from 20200 to 22000, closer together near 22050 Hz, half the lower rate,
    // where the response falls off.
    for (double f = 20200; f < 22050; f += 200) emit(in_rate, out_rate, f, 0.5, "tone");
    // Downsampling: 23 kHz itself; upsampling: the input tone whose image is 23 kHz.
    emit(in_rate, out_rate, in_rate > out_rate ? 23000 : in_rate - 23000, 0.5, "alias");
  }
  // Must come before the script starts, or the last manifest lines could still sit in the stream
  // buffer.
  manifest.close();
  const std::string cmd = python + " " + script + " " + dir.string() + " snr=95 ripple=0.05 minus3=20000 rejection=10 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string report;
  char line[512];
  while (std::fgets(line, sizeof line, p)) report += line;
  const int status = pclose(p);
  std::printf("%s", report.c_str());
  // pclose has waited for the script, so nothing reads the files any more. Removing them before
  // the checks also cleans up on a skip or a failure.
  std::filesystem::remove_all(dir);
  // Exit status 77 is taken as a request to skip, not as a failed measurement.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "numpy is not installed";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report;
}

}  // namespace
