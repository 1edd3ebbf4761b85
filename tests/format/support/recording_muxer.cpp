/*
 * Implements two muxer descriptors whose callbacks produce no output and log into one shared
 * script instead: a header count, a text line per packet or flush, and a trailer count. A test
 * calls reset(), adjusts the script, muxes through either descriptor and reads the script back.
 * Both descriptors use the same callbacks, so their records end up in the same list.
 */
#include "recording_muxer.h"

#include <cstdio>

#include "format/demux.h"
#include "util/rational.h"

namespace recmux {
namespace {

Script g_script;
AVMuxer g_muxer;
AVMuxer g_flush_muxer;

int write_header(AVFormatContext *) {
  g_script.headers++;
  return 0;
}

int write_packet(AVFormatContext *, AVPacket *pkt) {
  if (!pkt) {
    g_script.lines.push_back("flush");
    return 0;
  }
  // The index is the number of lines recorded so far, flush lines included. A failing call records
  // nothing, so the next packet fails as well.
  if (g_script.fail_at >= 0 && static_cast<int>(g_script.lines.size()) == g_script.fail_at) return g_script.fail_error;
  char line[160];
  std::snprintf(line, sizeof(line), "st:%d dts:%s pts:%s size:%d dur:%lld", pkt->stream_index,
                timestamp_text_32(pkt->dts).text, timestamp_text_32(pkt->pts).text, pkt->size,
                static_cast<long long>(pkt->duration));
  g_script.lines.emplace_back(line);
  return 0;
}

int write_trailer(AVFormatContext *) {
  g_script.trailers++;
  return 0;
}

void build() {
  g_muxer = AVMuxer{};
  g_muxer.name = "recmux";
  g_muxer.long_name = "recording test muxer";
  g_muxer.extensions = "recmux";
  g_muxer.audio_codec = CODEC_ID_PCM_S16LE;
  g_muxer.video_codec = CODEC_ID_RAWVIDEO;
  g_muxer.flags = g_script.flags;
  g_muxer.op_write_header = write_header;
  g_muxer.op_write_packet = write_packet;
  g_muxer.op_write_trailer = write_trailer;
  g_flush_muxer = g_muxer;
  g_flush_muxer.name = "recmux_flush";
  g_flush_muxer.extensions = nullptr;
  g_flush_muxer.flags = FMT_ALLOW_FLUSH;
}

}  // namespace

Script &script() { return g_script; }
void reset() {
  g_script = Script{};
  build();
}
const AVMuxer *muxer() {
  if (!g_muxer.name) build();
  // Refreshed in place on each call: the address held by the static list in fmt_test_muxers stays
  // valid.
  g_muxer.flags = g_script.flags;
  return &g_muxer;
}
const AVMuxer *flush_muxer() {
  if (!g_flush_muxer.name) build();
  return &g_flush_muxer;
}

}  // namespace recmux

const AVMuxer *const *fmt_test_muxers() noexcept {
  static const AVMuxer *list[] = {recmux::muxer(), recmux::flush_muxer(), nullptr};
  return list;
}
