// Helpers shared by the tests of the simple formats: muxing packets into
// memory, demuxing a file fully, and running external tools.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "format/demux.h"
#include "format/io/ioctx.h"
#include "format/mux.h"
#include "util/dict.h"
#include "util/error.h"
#include "util/mem.h"
#include "util/packet.h"

namespace rawfmt {

using Bytes = std::vector<uint8_t>;

// Turns lists of packets into files and back for the raw format tests. mux_memory takes OutPacket
// values and returns the muxed bytes, and demux_file returns a Demuxed holding the same packet
// type, so the output of one can feed the other. Results are copied into vectors before the
// contexts are freed, and library errors come back as codes for the test to judge. The tool
// helpers pass their arguments to the shell unquoted.
inline bool have_tool(const char *name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Returns the status of std::system, where 0 means success. The redirection is appended to the
// text, so in a compound command it covers only the last part.
inline int run(const std::string &cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Collects standard output only; a command that needs its errors too must redirect them itself. An
// empty string can also mean that the command could not be started.
inline std::string capture(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

struct OutPacket {
  Bytes data;
  int64_t pts = AV_TS_UNSET;
  int64_t dts = AV_TS_UNSET;
  int64_t duration = 0;
  int stream = 0;
};

struct MuxResult {
  int ret = 0;
  Bytes out;
};

// Muxes through the named muxer into memory; setup adds the streams.
inline MuxResult mux_memory(const char *muxer, const std::function<void(AVFormatContext *)> &setup,
                            const std::vector<OutPacket> &packets, AVStrDict **opts = nullptr) {
  MuxResult r;
  AVFormatContext *s = nullptr;
  r.ret = fmt_alloc_output_context(&s, nullptr, muxer, nullptr);
  if (r.ret < 0) return r;
  AVIOContext *io = nullptr;
  // For a muxer without a file, io stays null and the result's out stays empty.
  if (!(s->muxer->flags & FMT_NO_FILE)) {
    r.ret = ioctx_open_membuf(&io);
    if (r.ret < 0) {
      fmt_free_context(&s);
      return r;
    }
    s->io = io;
  }
  s->flags |= FMT_FLAG_BITEXACT;
  // The streams must exist before the header is written, so setup runs between the two.
  setup(s);
  r.ret = fmt_write_header(s, opts);
  if (r.ret >= 0) {
    for (const OutPacket &p : packets) {
      AVPacket *pkt = packet_alloc();
      (void)packet_new(pkt, static_cast<int>(p.data.size()));
      // An empty vector may have a null data pointer, which memcpy must not be given even for zero
      // bytes.
      if (!p.data.empty()) std::memcpy(pkt->data, p.data.data(), p.data.size());
      pkt->stream_index = p.stream;
      pkt->pts = p.pts;
      pkt->dts = p.dts;
      pkt->duration = p.duration;
      r.ret = fmt_interleaved_write_frame(s, pkt);
      packet_free(&pkt);
      if (r.ret < 0) break;
    }
    // The trailer is attempted even after a packet failed, but its result counts only if all
    // packets went through, so the first error is the one returned.
    const int t = fmt_write_trailer(s);
    if (r.ret >= 0) r.ret = t;
  }
  mux_release_state(s);
  // The memory buffer is detached before the context goes, because it is still needed below to
  // hand over its bytes.
  s->io = nullptr;
  fmt_free_context(&s);
  if (io) {
    uint8_t *data = nullptr;
    const int32_t n = ioctx_close_membuf(&io, &data);
    if (n > 0) r.out.assign(data, data + n);
    mem_free(data);
  }
  return r;
}

struct Demuxed {
  int ret = 0;          // open result
  // AVERR_EOF after a full read; after a failed seek it holds the seek's error and packets is
  // empty.
  int end = 0;          // the code that ended reading
  AVCodecParams par{};  // copy of stream 0 (without owned pointers)
  AVFraction time_base{0, 1};
  AVFraction avg_frame_rate{0, 1};
  std::string format;
  std::vector<OutPacket> packets;
  // Joins the payloads in reading order, whatever stream they belong to.
  Bytes all() const {
    Bytes b;
    for (const auto &p : packets) b.insert(b.end(), p.data.begin(), p.data.end());
    return b;
  }
};

// Opens url with the named demuxer (null: probe) and options, reads every
// packet (optionally after a seek to seek_ts in stream 0's time base).
inline Demuxed demux_file(const std::string &url, const char *demuxer,
                          const std::vector<std::pair<std::string, std::string>> &options = {},
                          int64_t seek_ts = AV_TS_UNSET) {
  Demuxed d;
  AVFormatContext *s = nullptr;
  AVStrDict *opts = nullptr;
  for (const auto &o : options) (void)strdict_set(&opts, o.first.c_str(), o.second.c_str(), 0);
  const AVDemuxer *dm = demuxer ? fmt_find_demuxer(demuxer) : nullptr;
  // An unknown name is reported instead of falling back to probing, which would quietly test
  // another demuxer.
  if (demuxer && !dm) {
    d.ret = AVERR_DEMUXER_NOT_FOUND;
    strdict_free(&opts);
    return d;
  }
  d.ret = fmt_open_input(&s, url.c_str(), dm, &opts);
  strdict_free(&opts);
  if (d.ret < 0) return d;
  d.format = s->demuxer->name;
  if (s->stream_count > 0) {
    d.par = *s->streams[0]->params;
    // The copied pointers belong to the stream and would dangle once the input is closed, so they
    // are cleared and only the channel count is kept.
    d.par.extradata = nullptr;
    d.par.ch_layout = AVSpeakerLayout{};
    d.par.ch_layout.count = s->streams[0]->params->ch_layout.count;
    d.time_base = s->streams[0]->time_base;
    d.avg_frame_rate = s->streams[0]->avg_frame_rate;
  }
  if (seek_ts != AV_TS_UNSET) {
    d.end = fmt_seek_frame(s, 0, seek_ts, SEEK_BACKWARD);
    if (d.end < 0) {
      fmt_close_input(&s);
      return d;
    }
  }
  AVPacket *pkt = packet_alloc();
  int ret;
  while ((ret = fmt_read_frame(s, pkt)) >= 0) {
    OutPacket p;
    // Copies the payload, because the packet is emptied for reuse at the end of each round.
    p.data.assign(pkt->data, pkt->data + pkt->size);
    p.pts = pkt->pts;
    p.dts = pkt->dts;
    p.duration = pkt->duration;
    p.stream = pkt->stream_index;
    d.packets.push_back(std::move(p));
    packet_unref(pkt);
  }
  d.end = ret;
  packet_free(&pkt);
  fmt_close_input(&s);
  return d;
}

}  // namespace rawfmt
