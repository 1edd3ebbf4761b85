// Helpers shared by the elementary-stream formats (ivf, obu, adts, latm,
// the Annex B video formats).
#pragma once

#include <cstdint>

#include "format/format.h"
#include "util/class.h"
#include "util/rational.h"

// Little-endian four-character code, as IVF and RIFF store them.
constexpr uint32_t es_fourcc(char a, char b, char c, char d) noexcept {
  return static_cast<uint32_t>(static_cast<uint8_t>(a)) | static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24;
}

// Appends exactly size bytes of io to pkt (allocating a new packet when it
// has no data), growing it only as the bytes arrive so that a size read
// from the stream cannot make it allocate more than the stream holds.
// AVERR_EOF when the stream ended before the first byte, AVERR_INVALIDDATA
// when it ended inside; pkt is unreferenced on failure.
[[nodiscard]] int es_append_from_io(AVIOContext *io, AVPacket *pkt, int64_t size) noexcept;

// The next run of up to 1024 bytes of stream 0, stopping at byte end (-1:
// the end of the input), for formats whose parser finds the frames.
[[nodiscard]] int es_read_chunk(AVFormatContext *s, AVPacket *pkt, int64_t end) noexcept;

// ---- Annex B video elementary streams (h264, hevc) -----------------------------

struct EsVideoDemuxState {
  const AVClass *es_class;
  AVFraction framerate;  // "framerate": the stream stores no timing
};

// The private class shared by the Annex B video demuxers ("framerate").
extern const AVClass es_video_demux_class;

// One video stream of the demuxer's codec, split and timed by its parser.
[[nodiscard]] int es_video_read_header(AVFormatContext *s, AVCodecID id) noexcept;
// The next run of up to 1024 bytes; the parser finds the pictures in them.
[[nodiscard]] int es_video_read_packet(AVFormatContext *s, AVPacket *pkt) noexcept;
// Length-prefixed packets (from MP4 or Matroska) get the named start-code
// filter; returns 1 once decided, or an error.
[[nodiscard]] int es_annexb_check_bitstream(AVStream *st, const AVPacket *pkt, const char *filter) noexcept;
