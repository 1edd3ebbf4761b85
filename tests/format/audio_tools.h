// What the audio-file tests share: a scratch folder made once per test
// binary for the fixtures the independent tools generate, and reading
// files and tool output. A missing tool fails the test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <strings.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "format/demux.h"
#include "pcmraw_helpers.h"
#include "util/dict.h"
#include "util/packet.h"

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

struct Packet {
  int stream;
  Bytes data;
  int64_t pts, duration;
  bool key;
};

struct Demuxed {
  int ret = 0;
  std::string format;
  int64_t duration_us = 0;  // the context's
  std::vector<Packet> packets;
  std::string tag(const char *key) const {
    for (const auto &kv : tags)
      if (strcasecmp(kv.first.c_str(), key) == 0) return kv.second;
    return "";
  }
  std::vector<std::pair<std::string, std::string>> tags;
};

// Opens a scratch file, runs the stream analysis, optionally seeks (to a
// time in stream 0's base) and reads every packet.
inline Demuxed demux(const std::string &name, int64_t seek_to = -1, bool analyse = true) {
  Demuxed d;
  AVFormatContext *s = nullptr;
  if ((d.ret = fmt_open_input(&s, path(name).c_str(), nullptr, nullptr)) < 0) return d;
  if (analyse && (d.ret = fmt_find_stream_info(s, nullptr)) < 0) {
    fmt_close_input(&s);
    return d;
  }
  d.format = s->demuxer->name;
  d.duration_us = s->duration;
  for (const AVStrDictEntry *e = strdict_next(s->metadata, nullptr); e; e = strdict_next(s->metadata, e))
    d.tags.emplace_back(e->key, e->value);
  if (seek_to >= 0) {
    EXPECT_GE(fmt_seek_frame(s, 0, seek_to, SEEK_BACKWARD), 0);
  }
  AVPacket *pkt = packet_alloc();
  while (fmt_read_frame(s, pkt) >= 0) {
    d.packets.push_back({pkt->stream_index, Bytes(pkt->data, pkt->data + pkt->size), pkt->pts, pkt->duration,
                         (pkt->flags & PACKET_FLAG_KEY) != 0});
    packet_unref(pkt);
  }
  packet_free(&pkt);
  fmt_close_input(&s);
  return d;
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
