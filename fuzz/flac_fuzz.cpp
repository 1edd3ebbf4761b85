// Fuzzes the FLAC parser and decoder together: the stream is cut by the
// parser in chunks and every frame decoded, as a FLAC file's frames are.
// Layout: a flag byte (bit 0: the next 34 bytes are STREAMINFO, given as
// extradata; bit 1: planar output), a byte giving the chunk size - 1,
// then the frames.
#include <cstdint>
#include <cstring>

#include "codec/codec.h"
#include "codec/decode.h"
#include "codec/flac/flac_syntax.h"
#include "codec/parser.h"
#include "util/frame.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/packet.h"

namespace {

void decode(AVCodecContext *ctx, AVPacket *pkt, AVFrame *frame, const uint8_t *data, int size) {
  if (packet_new(pkt, size) < 0) return;
  std::memcpy(pkt->data, data, static_cast<size_t>(size));
  if (codec_send_packet(ctx, pkt) == 0)
    while (codec_receive_frame(ctx, frame) == 0) frame_unref(frame);
  packet_unref(pkt);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool quiet = (log_set_level(LOG_QUIET), true);
  (void)quiet;
  if (size < 2) return 0;
  const uint8_t flags = data[0];
  const size_t chunk = static_cast<size_t>(data[1]) + 1;
  data += 2;
  size -= 2;
  // Everything the run holds, released on every way out.
  struct Held {
    AVCodecContext *ctx = codec_context_alloc(find_decoder(CODEC_ID_FLAC));
    AVParserState *ps = parser_create(CODEC_ID_FLAC);
    AVPacket *pkt = packet_alloc();
    AVFrame *frame = frame_alloc();
    ~Held() {
      frame_free(&frame);
      packet_free(&pkt);
      parser_close(ps);
      codec_context_free(&ctx);
    }
  } held;
  AVCodecContext *ctx = held.ctx;
  if (!ctx || !held.ps || !held.pkt || !held.frame) return 0;
  if ((flags & 1) && size >= FLAC_STREAMINFO_SIZE) {
    ctx->extradata = static_cast<uint8_t *>(mem_alloc_zeroed(FLAC_STREAMINFO_SIZE + PACKET_PADDING));
    if (!ctx->extradata) return 0;
    std::memcpy(ctx->extradata, data, FLAC_STREAMINFO_SIZE);
    ctx->extradata_size = FLAC_STREAMINFO_SIZE;
    data += FLAC_STREAMINFO_SIZE;
    size -= FLAC_STREAMINFO_SIZE;
  }
  if (flags & 2) ctx->request_sample_fmt = SAMPLEFMT_S32P;
  if (codec_open(ctx, nullptr, nullptr) < 0) return 0;
  for (size_t pos = 0;;) {
    const size_t n = pos < size ? (size - pos < chunk ? size - pos : chunk) : 0;
    // The parser may read padding past each input.
    uint8_t *piece = static_cast<uint8_t *>(mem_alloc_zeroed(n + PACKET_PADDING));
    if (!piece) break;
    if (n) std::memcpy(piece, data + pos, n);
    size_t used = 0;
    bool got = false;
    do {
      const uint8_t *out;
      int out_size;
      const int ret = parser_parse(held.ps, ctx, &out, &out_size, piece + used, static_cast<int>(n - used),
                                   AV_TS_UNSET, AV_TS_UNSET, -1);
      used += ret > 0 ? static_cast<size_t>(ret) : 0;
      got = out_size > 0;
      if (got) decode(ctx, held.pkt, held.frame, out, out_size);
    } while (used < n || (!n && got));
    mem_free(piece);
    if (!n) break;
    pos += n;
  }
  return 0;
}
