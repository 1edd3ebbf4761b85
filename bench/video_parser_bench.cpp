// Throughput (bytes/s) of the h264 and hevc parsers on 1080p streams fed
// in pieces as a demuxer would, and of one 5 MB access unit fed 1 KiB at a
// time against whole: the work stays linear in the input however it is cut.
// The streams are made on first use with x264 (GStreamer) and x265.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/parser.h"
#include "util/log.h"
#include "util/packet.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string work_dir() {
  static std::string dir = [] {
    char templ[] = "/tmp/vidrax-parser-bench-XXXXXX";
    const char *d = mkdtemp(templ);
    return std::string(d ? d : "/tmp");
  }();
  return dir;
}

Bytes read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// 30 frames of 1920x1080 with B-frames; empty when an encoder is missing.
const Bytes &stream(AVCodecID id) {
  static Bytes h264, hevc;
  Bytes &s = id == CODEC_ID_H264 ? h264 : hevc;
  if (!s.empty()) return s;
  const std::string dir = work_dir();
  const std::string src =
      "gst-launch-1.0 -q videotestsrc num-buffers=30 pattern=smpte ! "
      "video/x-raw,format=I420,width=1920,height=1080,framerate=25/1 ! ";
  std::string cmd;
  if (id == CODEC_ID_H264)
    cmd = src + "x264enc speed-preset=ultrafast bframes=2 key-int-max=10 ! video/x-h264,stream-format=byte-stream ! "
                "filesink location=" + dir + "/s.h264 >/dev/null 2>&1";
  else
    cmd = src + "filesink location=" + dir + "/in.yuv >/dev/null 2>&1 && x265 --input " + dir +
          "/in.yuv --input-res 1920x1080 --fps 25 --preset ultrafast --bframes 3 --keyint 10 -o " + dir +
          "/s.hevc >/dev/null 2>&1";
  if (std::system(cmd.c_str()) == 0) s = read_file(dir + (id == CODEC_ID_H264 ? "/s.h264" : "/s.hevc"));
  return s;
}

// Feeds data in chunk-byte pieces, each with its padding; returns the
// frames found.
int feed(AVCodecID id, const Bytes &data, size_t chunk) {
  AVParserState *s = parser_create(id);
  AVCodecContext *avctx = codec_context_alloc(nullptr);
  avctx->kind = MEDIA_KIND_VIDEO;
  avctx->codec_id = id;
  Bytes piece(chunk + PACKET_PADDING, 0);
  int frames = 0;
  for (size_t at = 0; at < data.size(); at += chunk) {
    size_t n = data.size() - at < chunk ? data.size() - at : chunk;
    std::copy(data.begin() + static_cast<std::ptrdiff_t>(at), data.begin() + static_cast<std::ptrdiff_t>(at + n),
              piece.begin());
    std::fill(piece.begin() + static_cast<std::ptrdiff_t>(n), piece.begin() + static_cast<std::ptrdiff_t>(n + PACKET_PADDING), 0);
    const uint8_t *p = piece.data();
    int left = static_cast<int>(n);
    while (left > 0) {
      const uint8_t *out = nullptr;
      int out_size = 0;
      int used = parser_parse(s, avctx, &out, &out_size, p, left, AV_TS_UNSET, AV_TS_UNSET, -1);
      frames += out_size > 0;
      p += used;
      left -= used;
    }
  }
  const uint8_t *out = nullptr;
  int out_size = 0;
  (void)parser_parse(s, avctx, &out, &out_size, nullptr, 0, AV_TS_UNSET, AV_TS_UNSET, -1);
  frames += out_size > 0;
  parser_close(s);
  codec_context_free(&avctx);
  return frames;
}

void run(benchmark::State &state, AVCodecID id, const Bytes &data) {
  if (data.empty()) {
    state.SkipWithError("encoder missing (gst-launch-1.0 with x264enc, x265)");
    return;
  }
  log_set_level(LOG_QUIET);  // the synthetic frame has no parameter sets
  const size_t chunk = state.range(0) ? static_cast<size_t>(state.range(0)) : data.size();
  int frames = 0;
  for (auto _ : state) benchmark::DoNotOptimize(frames = feed(id, data, chunk));
  state.counters["frames"] = frames;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}

// Arg: chunk size, 0 = the whole stream in one input.
void BM_H264Parser1080p(benchmark::State &state) { run(state, CODEC_ID_H264, stream(CODEC_ID_H264)); }
BENCHMARK(BM_H264Parser1080p)->Arg(4096)->Arg(1024)->Arg(0);

void BM_HevcParser1080p(benchmark::State &state) { run(state, CODEC_ID_HEVC, stream(CODEC_ID_HEVC)); }
BENCHMARK(BM_HevcParser1080p)->Arg(4096)->Arg(1024)->Arg(0);

// One access unit whose slice carries 5 MB of data without start codes,
// closed by a delimiter.
Bytes large_access_unit(AVCodecID id) {
  Bytes au;
  if (id == CODEC_ID_H264)
    au = {0, 0, 0, 1, 0x65, 0x88};
  else
    au = {0, 0, 0, 1, 0x26, 0x01, 0xAF};
  au.resize(au.size() + (5u << 20), 0x5A);
  if (id == CODEC_ID_H264)
    au.insert(au.end(), {0, 0, 0, 1, 0x09, 0xF0});
  else
    au.insert(au.end(), {0, 0, 0, 1, 0x46, 0x01, 0x50});
  return au;
}

void BM_H264LargeFrame(benchmark::State &state) {
  static const Bytes au = large_access_unit(CODEC_ID_H264);
  run(state, CODEC_ID_H264, au);
}
BENCHMARK(BM_H264LargeFrame)->Arg(1024)->Arg(0);

void BM_HevcLargeFrame(benchmark::State &state) {
  static const Bytes au = large_access_unit(CODEC_ID_HEVC);
  run(state, CODEC_ID_HEVC, au);
}
BENCHMARK(BM_HevcLargeFrame)->Arg(1024)->Arg(0);

}  // namespace
