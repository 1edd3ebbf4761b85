// probe: opens a file with the container layer and prints what it found:
// the chosen demuxer and its score, the container timings and one line per
// stream; optionally seeks and prints the first packet after the seek, or
// counts the packets, or lists every packet (timestamps in the stream's
// time base, size, flags, skip samples and the MD5 of the payload). Used by
// tests to compare against independent tools.
//
//   probe [-f demuxer] [-o key=value]... [-seek seconds] [-seeks count] [-packets] [-dump] [-v level] file
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "codec/codec.h"
#include "format/format.h"
#include "util/channel_layout.h"
#include "util/dict.h"
#include "util/error.h"
#include "util/log.h"
#include "util/md5.h"
#include "util/pixfmt.h"
#include "util/samplefmt.h"

namespace {

// Writes no line break, so the caller decides what follows on the line. A value of 180000 at
// 1/90000 gives "label=2.000000". Going to double before the multiplication keeps the fraction and
// avoids an integer overflow.
void print_seconds(const char *label, int64_t value, AVFraction tb) {
  if (value == AV_TS_UNSET)
    std::printf("%s=N/A", label);
  else
    std::printf("%s=%.6f", label, static_cast<double>(value) * tb.numerator / tb.denominator);
}

// The return value is meant as the exit status: 2 for a wrong command line, against 1 when the
// work itself fails.
int usage() {
  std::fprintf(stderr, "usage: probe [-f demuxer] [-o key=value]... [-seek seconds] [-packets] [-dump] [-v level] file\n");
  return 2;
}

// Prints one line per packet. The payload appears as its MD5, so two listings can be compared as
// text and still differ when a single byte does.
void dump_packet(const AVPacket *pkt) {
  Md5State md5;
  uint8_t digest[16];
  md5_init(&md5);
  md5_update(&md5, pkt->data, static_cast<size_t>(pkt->size));
  md5_final(&md5, digest);
  size_t skip_size = 0;
  const uint8_t *skip = packet_get_side_data(pkt, PACKET_DATA_SKIP_SAMPLES, &skip_size);
  // Reads the first four bytes as a little-endian count of samples to skip at the start: 00 04 00
  // 00 gives 4 << 8 = 1024. Missing or shorter side data counts as 0. The top byte is widened to
  // unsigned first, because a value of 128 or more shifted by 24 would not fit a signed int.
  const uint32_t skip_samples =
      skip && skip_size >= 4 ? skip[0] | skip[1] << 8 | skip[2] << 16 | static_cast<uint32_t>(skip[3]) << 24 : 0;
  std::printf("pkt stream=%d pts=%" PRId64 " dts=%" PRId64 " duration=%" PRId64 " size=%d key=%d discard=%d skip=%u md5=",
              pkt->stream_index, pkt->pts, pkt->dts, pkt->duration, pkt->size, (pkt->flags & PACKET_FLAG_KEY) ? 1 : 0,
              (pkt->flags & PACKET_FLAG_DISCARD) ? 1 : 0, skip_samples);
  for (uint8_t b : digest) std::printf("%02x", b);
  std::printf("\n");
}

}  // namespace

// The steps share one context and its read position: the options are parsed, the file is opened
// and analysed, the summary is printed, then come the seeks and at last the packet loop. With
// -seek and -dump together, the list therefore starts after the packet already read by the seek
// step.
int main(int argc, char **argv) {
  const char *format = nullptr;
  const char *path = nullptr;
  // A negative value means that no seek was asked for, so "-seek 0" still performs one.
  double seek = -1;
  bool count_packets = false, dump = false;
  int random_seeks = 0;
  AVStrDict *options = nullptr;
  log_set_level(LOG_ERROR);
  for (int i = 1; i < argc; i++) {
    // An option that takes a value matches only if another argument follows. A last "-f" falls
    // through the chain, is rejected as a path because of its dash and ends in the usage text.
    if (!std::strcmp(argv[i], "-f") && i + 1 < argc)
      format = argv[++i];
    else if (!std::strcmp(argv[i], "-seek") && i + 1 < argc)
      seek = std::atof(argv[++i]);
    else if (!std::strcmp(argv[i], "-packets"))
      count_packets = true;
    else if (!std::strcmp(argv[i], "-seeks") && i + 1 < argc)
      random_seeks = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "-dump"))
      dump = true;
    else if (!std::strcmp(argv[i], "-o") && i + 1 < argc && std::strchr(argv[i + 1], '=')) {
      const char *kv = argv[++i];
      // Splits at the first '=', so a value may contain more of them: "a=b=c" sets a to "b=c".
      const char *eq = std::strchr(kv, '=');
      const std::string key(kv, eq);
      if (strdict_set(&options, key.c_str(), eq + 1, 0) < 0) return 1;
    }
    else if (!std::strcmp(argv[i], "-v") && i + 1 < argc)
      log_set_level(std::atoi(argv[++i]));
    else if (!path && argv[i][0] != '-')
      path = argv[i];
    else
      return usage();
  }
  if (!path) return usage();

  const AVDemuxer *demuxer = nullptr;
  // The lookup runs only when -f was given. Otherwise demuxer stays null and the choice is left to
  // the open call.
  if (format && !(demuxer = fmt_find_demuxer(format))) {
    std::fprintf(stderr, "probe: unknown demuxer '%s'\n", format);
    return 1;
  }
  AVFormatContext *s = nullptr;
  int ret = fmt_open_input(&s, path, demuxer, &options);
  // Freed before the result is looked at, so that the failure path needs no cleanup of its own.
  strdict_free(&options);
  if (ret < 0) {
    std::fprintf(stderr, "probe: %s: %s\n", path, error_text_64(ret).text);
    return 1;
  }
  // Has to run before the summary, which prints what this analysis adds to the streams.
  ret = fmt_find_stream_info(s, nullptr);
  if (ret < 0) {
    std::fprintf(stderr, "probe: %s: stream analysis failed: %s\n", path, error_text_64(ret).text);
    fmt_close_input(&s);
    return 1;
  }

  std::printf("demuxer=%s\n", s->demuxer->name);
  std::printf("score=%d\n", s->probe_score);
  // The times of the container count in TIME_BASE_US, while those of a stream further down count
  // in that stream's own time base.
  print_seconds("start", s->start_time, TIME_BASE_US);
  std::printf("\n");
  print_seconds("duration", s->duration, TIME_BASE_US);
  std::printf("\nbit_rate=%" PRId64 "\nstreams=%u\n", s->bit_rate, s->stream_count);
  for (uint32_t i = 0; i < s->stream_count; i++) {
    const AVStream *st = s->streams[i];
    const AVCodecParams *par = st->params;
    const char *kind = media_kind_name(par->kind);
    std::printf("stream%u: %s %s", i, kind ? kind : "unknown", codec_name_of(par->codec_id));
    if (par->kind == MEDIA_KIND_AUDIO) {
      char layout[128] = "";
      (void)speaker_layout_describe(&par->ch_layout, layout, sizeof layout);
      // The format field is a plain number with two meanings: a sample format for audio, a pixel
      // format for video. The kind has to be checked before the cast.
      const char *fmt = sample_fmt_name(static_cast<AVSampleFmt>(par->format));
      std::printf(" rate=%d channels=%d layout=%s format=%s", par->sample_rate, par->ch_layout.count, layout,
                  fmt ? fmt : "none");
    } else if (par->kind == MEDIA_KIND_VIDEO) {
      const char *fmt = pixfmt_name(static_cast<AVPixFmt>(par->format));
      std::printf(" size=%dx%d format=%s fps=%d/%d", par->width, par->height, fmt ? fmt : "none",
                  st->avg_frame_rate.numerator, st->avg_frame_rate.denominator);
    }
    std::printf(" time_base=%d/%d ", st->time_base.numerator, st->time_base.denominator);
    print_seconds("start", st->start_time, st->time_base);
    std::printf(" ");
    print_seconds("duration", st->duration, st->time_base);
    // The raw tick count is free of the rounding in the printed seconds. It is left out when the
    // duration is unknown.
    if (st->duration != AV_TS_UNSET) std::printf(" duration_ts=%" PRId64, st->duration);
    std::printf(" bit_rate=%" PRId64 "\n", par->bit_rate);
  }

  if (seek >= 0) {
    // Seconds to microseconds, rounded to the nearest: 1.5 becomes 1500000.
    const int64_t target = static_cast<int64_t>(seek * TIME_BASE_US_INT + 0.5);
    // The stream index -1 makes the target count in microseconds and not in a stream's time base.
    // With the target as upper bound too, the seek may land at or before it but not after.
    ret = fmt_seek_file(s, -1, INT64_MIN, target, target, 0);
    if (ret < 0) {
      std::printf("seek=failed (%s)\n", error_text_64(ret).text);
    } else {
      AVPacket *pkt = packet_alloc();
      if (pkt && fmt_read_frame(s, pkt) == 0)
        std::printf("seek: stream=%d pts=%" PRId64 " dts=%" PRId64 " pos=%" PRId64 "\n", pkt->stream_index, pkt->pts,
                    pkt->dts, pkt->pos);
      else
        std::printf("seek: no packet\n");
      packet_free(&pkt);
    }
  }

  if (random_seeks > 0) {
    // Seeks to spread, reproducible times and reads a packet after each.
    AVPacket *pkt = packet_alloc();
    uint32_t x = 12345;
    int landed = 0;
    // An unknown or zero duration is replaced by one second, which also keeps the modulo below
    // from dividing by zero.
    const int64_t span = s->duration > 0 ? s->duration : TIME_BASE_US_INT;
    for (int i = 0; pkt && i < random_seeks; i++) {
      // Unsigned arithmetic wraps at 32 bits by definition, so the same start value gives the same
      // sequence on every platform.
      x = x * 1103515245u + 12345u;
      // The low 8 bits are dropped because they repeat quickly in this kind of generator. The
      // modulo keeps the target within 0 to span - 1.
      const int64_t target = static_cast<int64_t>((x >> 8) % static_cast<uint64_t>(span));
      // A seek counts as landed only when a packet can be read after it.
      if (fmt_seek_file(s, -1, INT64_MIN, target, target, 0) >= 0 && fmt_read_frame(s, pkt) == 0) landed++;
      packet_unref(pkt);
    }
    packet_free(&pkt);
    std::printf("seeks=%d landed=%d\n", random_seeks, landed);
  }

  if (count_packets || dump) {
    AVPacket *pkt = packet_alloc();
    int64_t packets = 0, bytes = 0;
    // Reads on from wherever the steps above left the position. A negative result ends the loop,
    // be it the end of the file or an error.
    while (pkt && (ret = fmt_read_frame(s, pkt)) >= 0) {
      packets++;
      bytes += pkt->size;
      if (dump) dump_packet(pkt);
      packet_unref(pkt);
    }
    packet_free(&pkt);
    // Printed for -dump as well, so a listing ends with its own totals.
    std::printf("packets=%" PRId64 " bytes=%" PRId64 "\n", packets, bytes);
  }
  fmt_close_input(&s);
  return 0;
}
