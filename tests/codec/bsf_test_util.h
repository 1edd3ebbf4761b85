// Packet helpers for the bitstream-filter tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec/bsf/bsf.h"
#include "util/error.h"
#include "util/mem.h"
#include "util/packet.h"

using Bytes = std::vector<uint8_t>;

// Sets dts to the same value as pts. The caller owns the packet; run_filter frees those handed to
// it.
inline AVPacket *make_packet(const Bytes &data, int64_t pts = AV_TS_UNSET, int flags = 0) {
  AVPacket *pkt = packet_alloc();
  EXPECT_NE(pkt, nullptr);
  EXPECT_EQ(packet_new(pkt, static_cast<int>(data.size())), 0);
  // An empty vector may return a null data pointer, which must not reach memcpy.
  if (!data.empty()) std::memcpy(pkt->data, data.data(), data.size());
  pkt->pts = pkt->dts = pts;
  pkt->flags = flags;
  return pkt;
}

// Returns a copy, so the bytes outlive a later packet_unref.
inline Bytes packet_bytes(const AVPacket *pkt) { return pkt->size ? Bytes(pkt->data, pkt->data + pkt->size) : Bytes(); }

// Sets padded extradata on a parameter record.
inline void set_extradata(AVCodecParams *par, const Bytes &data) {
  mem_free(par->extradata);
  par->extradata = nullptr;
  par->extradata_size = 0;
  if (data.empty()) return;
  // The size recorded below leaves out the zeroed padding, so readers see only the real bytes.
  par->extradata = static_cast<uint8_t *>(mem_alloc_zeroed(data.size() + PACKET_PADDING));
  std::memcpy(par->extradata, data.data(), data.size());
  par->extradata_size = static_cast<int32_t>(data.size());
}

inline Bytes extradata_of(const AVCodecParams *par) {
  return par->extradata_size ? Bytes(par->extradata, par->extradata + par->extradata_size) : Bytes();
}

// Sends every input (a null entry ends the stream) and collects every
// output; returns the first error other than AVERR_AGAIN/AVERR_EOF.
struct FilterRun {
  std::vector<Bytes> outputs;
  std::vector<int64_t> pts;
  int error = 0;
};

// Frees the input packets but not the filter, which stays with the caller. Output is drained after
// each send, so none is left waiting when the next packet goes in. An error does not stop the
// loop: later inputs are still sent and freed, and run.error keeps the first code.
inline FilterRun run_filter(AVBSFContext *bsf, const std::vector<AVPacket *> &inputs) {
  FilterRun run;
  AVPacket *out = packet_alloc();
  auto drain = [&]() {
    for (;;) {
      int ret = bsf_receive_packet(bsf, out);
      if (ret == AVERR_AGAIN || ret == AVERR_EOF) return;
      if (ret < 0) {
        if (!run.error) run.error = ret;
        return;
      }
      run.outputs.push_back(packet_bytes(out));
      run.pts.push_back(out->pts);
      // The same packet receives each output, so its reference is dropped before the next call.
      packet_unref(out);
    }
  };
  for (AVPacket *in : inputs) {
    int ret = bsf_send_packet(bsf, in);
    if (ret < 0 && !run.error) run.error = ret;
    drain();
    if (in) packet_free(&in);
  }
  packet_free(&out);
  return run;
}
