// Fuzzes the bitstream filters that read outside data: configuration
// records and packet payloads. Input layout: one byte choosing the filter,
// a 16-bit big-endian extradata length and the extradata, then packets as
// 16-bit big-endian length + payload until the input ends.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codec/bsf/bsf.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/packet.h"

namespace {

struct Target {
  const char *name;
  AVCodecID id;
};
const Target targets[] = {
    {"h264_mp4toannexb", CODEC_ID_H264}, {"hevc_mp4toannexb", CODEC_ID_HEVC}, {"aac_adtstoasc", CODEC_ID_AAC},
    {"mov2textsub", CODEC_ID_MOV_TEXT},  {"dump_extra", CODEC_ID_H264},       {"chomp", CODEC_ID_H264},
    {"remove_extra", CODEC_ID_H264},     {"remove_extra", CODEC_ID_HEVC},    {"remove_extra", CODEC_ID_AV1},
    {"setts", CODEC_ID_H264},
};

void drain(AVBSFContext *ctx, AVPacket *out) {
  while (bsf_receive_packet(ctx, out) == 0) packet_unref(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool quiet = (log_set_level(LOG_QUIET), true);
  (void)quiet;
  if (size < 3) return 0;
  const Target &t = targets[data[0] % (sizeof targets / sizeof targets[0])];
  size_t extra_size = (static_cast<size_t>(data[1]) << 8) | data[2];
  data += 3;
  size -= 3;
  if (extra_size > size) extra_size = size;

  AVBSFContext *ctx = nullptr;
  if (bsf_alloc(bsf_get_by_name(t.name), &ctx) < 0) return 0;
  ctx->input_params->codec_id = t.id;
  if (extra_size) {
    // Extradata as the container layer hands it over: exact size, padded.
    auto *extra = static_cast<uint8_t *>(mem_alloc_zeroed(extra_size + PACKET_PADDING));
    if (!extra) {
      bsf_free(&ctx);
      return 0;
    }
    std::memcpy(extra, data, extra_size);
    ctx->input_params->extradata = extra;
    ctx->input_params->extradata_size = static_cast<int32_t>(extra_size);
  }
  data += extra_size;
  size -= extra_size;

  if (bsf_init(ctx) == 0) {
    AVPacket *in = packet_alloc();
    AVPacket *out = packet_alloc();
    while (in && out && size >= 2) {
      size_t n = (static_cast<size_t>(data[0]) << 8) | data[1];
      data += 2;
      size -= 2;
      if (n > size) n = size;
      if (packet_new(in, static_cast<int>(n)) < 0) break;
      if (n) std::memcpy(in->data, data, n);
      data += n;
      size -= n;
      if (bsf_send_packet(ctx, in) < 0) packet_unref(in);
      drain(ctx, out);
    }
    (void)bsf_send_packet(ctx, nullptr);
    if (out) drain(ctx, out);
    packet_free(&in);
    packet_free(&out);
  }
  bsf_free(&ctx);
  return 0;
}
