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
#include "format/io/ioctx.h"
#include "format/mux.h"
#include "pcmraw_helpers.h"
#include "util/dict.h"
#include "util/packet.h"

namespace audio_tools {

using Bytes = std::vector<uint8_t>;

// The static local is built on the first call and kept for the life of the process, so every
// helper here works in the same folder and later calls only return the reference.
inline const std::string &scratch() {
  static const std::string dir = [] {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/vidrax-audio-XXXXXX";
    const char *made = mkdtemp(tmpl);
    return std::string(made ? made : "/tmp");
  }();
  return dir;
}

inline std::string path(const std::string &name) { return scratch() + "/" + name; }

// Runs a shell command in the scratch folder; its exit status.
inline int sh(const std::string &cmd) { return rawfmt::run("cd '" + scratch() + "' && " + cmd); }
// Relative file names in cmd refer to the scratch folder, and the && keeps the command from
// running elsewhere if the cd fails.
inline std::string out(const std::string &cmd) { return rawfmt::capture("cd '" + scratch() + "' && " + cmd); }

// The empty braces are the end-of-stream iterator. A file that can't be opened gives an empty
// result, not an error, so a caller that needs the file must check the size.
inline Bytes read(const std::string &name) {
  std::ifstream f(path(name), std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// ASSERT_TRUE returns from this function only: the test is marked failed at the first missing
// tool, but its body runs on unless the caller checks for a fatal failure.
inline void require_tools(std::initializer_list<const char *> tools) {
  for (const char *t : tools) ASSERT_TRUE(rawfmt::have_tool(t)) << "missing tool " << t;
}

// demux fills the first five fields by position, so their order matters. Equality compares all
// seven, which lets whole packet lists be compared with ==.
struct Packet {
  int stream;
  Bytes data;
  int64_t pts, duration;
  bool key;
  int32_t skip_start = 0, skip_end = 0;  // skip-samples side data
  bool operator==(const Packet &o) const {
    return stream == o.stream && data == o.data && pts == o.pts && duration == o.duration && key == o.key &&
           skip_start == o.skip_start && skip_end == o.skip_end;
  }
};

// When opening or analysis fails, ret is negative and the other fields keep their defaults. codecs
// and stream_tags are parallel, both indexed by stream number.
struct Demuxed {
  int ret = 0;
  std::string format;
  int64_t duration_us = 0;  // the context's
  std::vector<Packet> packets;
  std::vector<std::vector<std::pair<std::string, std::string>>> stream_tags;
  std::vector<AVCodecID> codecs;
  // Key case is ignored and the first match wins. An absent tag and one with an empty value both
  // give "".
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
  // With analyse false, the fields below show what opening alone found. When the analysis fails
  // the context is already open, so it must be closed before returning.
  if (analyse && (d.ret = fmt_find_stream_info(s, nullptr)) < 0) {
    fmt_close_input(&s);
    return d;
  }
  d.format = s->demuxer->name;
  d.duration_us = s->duration;
  for (const AVStrDictEntry *e = strdict_next(s->metadata, nullptr); e; e = strdict_next(s->metadata, e))
    d.tags.emplace_back(e->key, e->value);
  // This runs before any packet is read, so a stream that first appears during reading would have
  // packets but no entry in codecs or stream_tags.
  for (uint32_t i = 0; i < s->stream_count; i++) {
    d.codecs.push_back(s->streams[i]->params->codec_id);
    d.stream_tags.emplace_back();
    const AVStrDict *m = s->streams[i]->metadata;
    for (const AVStrDictEntry *e = strdict_next(m, nullptr); e; e = strdict_next(m, e))
      d.stream_tags.back().emplace_back(e->key, e->value);
  }
  // Negative targets mean "no seek". A refused seek fails the test, but the packets are still
  // read.
  if (seek_to >= 0) {
    EXPECT_GE(fmt_seek_frame(s, 0, seek_to, SEEK_BACKWARD), 0);
  }
  AVPacket *pkt = packet_alloc();
  while (fmt_read_frame(s, pkt) >= 0) {
    // The bytes are copied because packet_unref below gives up the packet's data before the next
    // read.
    Packet p{pkt->stream_index, Bytes(pkt->data, pkt->data + pkt->size), pkt->pts, pkt->duration,
             (pkt->flags & PACKET_FLAG_KEY) != 0};
    size_t n = 0;
    // The side data starts with two little-endian 32-bit counts, start then end. Bytes 40 04 00 00
    // give 0x440, or 1088 samples. The top byte is widened to unsigned first so that the shift by
    // 24 can't run into the sign bit of an int.
    if (const uint8_t *sd = packet_get_side_data(pkt, PACKET_DATA_SKIP_SAMPLES, &n); sd && n >= 8) {
      p.skip_start = static_cast<int32_t>(sd[0] | sd[1] << 8 | sd[2] << 16 | uint32_t(sd[3]) << 24);
      p.skip_end = static_cast<int32_t>(sd[4] | sd[5] << 8 | sd[6] << 16 | uint32_t(sd[7]) << 24);
    }
    d.packets.push_back(std::move(p));
    packet_unref(pkt);
  }
  packet_free(&pkt);
  fmt_close_input(&s);
  return d;
}

// Copies every stream of a scratch file into another through the named
// muxer (what "-c copy" does), with extra metadata; the first error.
inline int remux(const std::string &in, const std::string &out_name, const char *muxer,
                 const std::vector<std::pair<std::string, std::string>> &metadata = {}) {
  AVFormatContext *src = nullptr, *dst = nullptr;
  int ret = fmt_open_input(&src, path(in).c_str(), nullptr, nullptr);
  if (ret < 0) return ret;
  if ((ret = fmt_find_stream_info(src, nullptr)) >= 0 &&
      (ret = fmt_alloc_output_context(&dst, nullptr, muxer, path(out_name).c_str())) >= 0) {
    for (uint32_t i = 0; i < src->stream_count && ret >= 0; i++) {
      AVStream *st = fmt_new_stream(dst);
      if (!st) ret = AVERR_NOMEM;
      else if ((ret = codec_params_copy(st->params, src->streams[i]->params)) >= 0)
        st->time_base = src->streams[i]->time_base;
    }
    (void)strdict_copy(&dst->metadata, src->metadata, 0);
    for (const auto &kv : metadata) (void)strdict_set(&dst->metadata, kv.first.c_str(), kv.second.c_str(), 0);
    if (ret >= 0) ret = ioctx_open(&dst->io, path(out_name).c_str(), IO_WRITE);
    if (ret >= 0) ret = fmt_write_header(dst, nullptr);
    if (ret >= 0) {
      AVPacket *pkt = packet_alloc();
      while (ret >= 0 && fmt_read_frame(src, pkt) >= 0) {
        // The packet of an attached picture is left out, although its stream was created above
        // with the others.
        if (src->streams[pkt->stream_index]->disposition & DISPOSITION_ATTACHED_PIC) {
          packet_unref(pkt);
          continue;
        }
        ret = fmt_interleaved_write_frame(dst, pkt);
        packet_unref(pkt);
      }
      packet_free(&pkt);
      // Once the header is written the trailer is written too, even after a failed packet; its own
      // result counts only if nothing failed earlier.
      const int t = fmt_write_trailer(dst);
      if (ret >= 0) ret = t;
    }
  }
  if (dst) {
    // The muxer's state goes first, while the output is still open. The io pointer is then cleared
    // so that the freed context holds no closed handle.
    mux_release_state(dst);
    if (dst->io) (void)ioctx_close(dst->io);
    dst->io = nullptr;
    fmt_free_context(&dst);
  }
  fmt_close_input(&src);
  return ret;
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
