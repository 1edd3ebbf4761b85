// What the audio-file tests share: a scratch folder made once per test
// binary for the fixtures the independent tools generate, and reading
// files and tool output. A missing tool fails the test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pcmraw_helpers.h"

namespace audio_tools {

using Bytes = std::vector<uint8_t>;

inline const std::string &scratch() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/vidrax-audio-XXXXXX";
    const char *made = mkdtemp(tmpl);
    return std::string(made ? made : "/tmp");
  }();
  return dir;
}

inline std::string path(const std::string &name) { return scratch() + "/" + name; }

// Runs a shell command in the scratch folder; its exit status.
inline int sh(const std::string &cmd) { return rawfmt::run("cd '" + scratch() + "' && " + cmd); }
inline std::string out(const std::string &cmd) { return rawfmt::capture("cd '" + scratch() + "' && " + cmd); }

inline Bytes read(const std::string &name) {
  std::ifstream f(path(name), std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

inline void require_tools(std::initializer_list<const char *> tools) {
  for (const char *t : tools) ASSERT_TRUE(rawfmt::have_tool(t)) << "missing tool " << t;
}

// Removes the scratch folder when the test binary ends.
class ScratchCleanup : public testing::Environment {
 public:
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(scratch(), ec);
  }
};

}  // namespace audio_tools
