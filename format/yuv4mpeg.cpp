// YUV4MPEG2 reading and writing. Samples deeper than 8 bits are stored as
// 16-bit little-endian words; every plane is packed without padding.
#include "format/yuv4mpeg.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codec/codec_id.h"
#include "format/demux.h"
#include "format/io/ioctx.h"
#include "util/error.h"
#include "util/imgutils.h"
#include "util/log.h"
#include "util/rational.h"
#include "util/strutil.h"

namespace {

// Converts between YUV4MPEG2 files and raw video packets, one picture per packet. On reading,
// y4m_read_header turns the text line into stream parameters and fills Y4mDemuxState, which
// y4m_read_packet and y4m_read_seek then rely on for the picture size, the byte offsets and the
// next picture number. On writing, y4m_init has to come first: it picks the tag and picture size
// that y4m_write_header and y4m_write_packet use unchecked. Both directions share kColorspaces,
// searched by tag when reading and by pixel format when writing.
constexpr char kMagic[] = "YUV4MPEG2";
constexpr char kFrameMagic[] = "FRAME";
constexpr int kFrameMagicLen = 5;

// The first entry is also the default for a header that names no colour space, so "420jpeg" has to
// stay on top. Searches compare whole tags, so "420" can't be mistaken for "420p10". The null tag
// at the end is what stops the loops.
const Y4mColorspace kColorspaces[] = {
    {"420jpeg", PIXFMT_YUV420P, PIXFMT_YUVJ420P, CHROMA_LOC_CENTER},
    {"420mpeg2", PIXFMT_YUV420P, PIXFMT_YUVJ420P, CHROMA_LOC_LEFT},
    {"420paldv", PIXFMT_YUV420P, PIXFMT_YUVJ420P, CHROMA_LOC_TOPLEFT},
    {"420", PIXFMT_YUV420P, PIXFMT_YUVJ420P, CHROMA_LOC_CENTER},
    {"411", PIXFMT_YUV411P, PIXFMT_YUVJ411P, CHROMA_LOC_UNSPECIFIED},
    {"422", PIXFMT_YUV422P, PIXFMT_YUVJ422P, CHROMA_LOC_UNSPECIFIED},
    {"444alpha", PIXFMT_YUVA444P, PIXFMT_NONE, CHROMA_LOC_UNSPECIFIED},
    {"444", PIXFMT_YUV444P, PIXFMT_YUVJ444P, CHROMA_LOC_UNSPECIFIED},
    {"mono16", PIXFMT_GRAY16LE, PIXFMT_NONE, CHROMA_LOC_UNSPECIFIED},
    {"mono14", PIXFMT_GRAY14LE, PIXFMT_NONE, CHROMA_LOC_UNSPECIFIED},
    {"mono12", PIXFMT_GRAY12LE, PIXFMT_NONE, CHROMA_LOC_UNSPECIFIED},
    {"mono10", PIXFMT_GRAY10LE, PIXFMT_NONE, CHROMA_LOC_UNSPECIFIED},
    {"mono9", PIXFMT_GRAY9LE, PIXFMT_NONE, CHROMA_LOC_UNSPECIFIED},
    {"mono", PIXFMT_GRAY, PIXFMT_NONE, CHROMA_LOC_UNSPECIFIED},
    {"420p16", PIXFMT_YUV420P16LE, PIXFMT_NONE, CHROMA_LOC_UNSPECIFIED},
    {"420p14", PIXFMT_YUV420P14LE, PIXFMT_NONE, CHROMA_LOC_UNSPECIFIED},
    {"420p12", PIXFMT_YUV420P12LE, PIXFMT_NONE, CHROMA_LOC_UNSPECIFIED},
    {"420p10", PIXFMT_YUV420P10LE, PIXFMT_NONE, CHROMA_LOC_UNSPECIFIED},
    {"420p9", PIXFMT_YUV420P9LE, PIXFMT_NONE, CHROMA_LOC_UNSPECIFIED},
    {"422p16", PIXFMT_YUV422P16LE, PIXFMT_NONE, CHROMA_LOC_UNSPECIFIED},
    {"422p14", PIXFMT_YUV422P14LE, PIXFMT_NONE, CHROMA_LOC_UNSPECIFIED},
    {"422p12", PIXFMT_YUV422P12LE, PIXFMT_NONE, CHROMA_LOC_UNSPECIFIED},
    {"422p10", PIXFMT_YUV422P10LE, PIXFMT_NONE, CHROMA_LOC_UNSPECIFIED},
    {"422p9", PIXFMT_YUV422P9LE, PIXFMT_NONE, CHROMA_LOC_UNSPECIFIED},
    {"444p16", PIXFMT_YUV444P16LE, PIXFMT_NONE, CHROMA_LOC_UNSPECIFIED},
    {"444p14", PIXFMT_YUV444P14LE, PIXFMT_NONE, CHROMA_LOC_UNSPECIFIED},
    {"444p12", PIXFMT_YUV444P12LE, PIXFMT_NONE, CHROMA_LOC_UNSPECIFIED},
    {"444p10", PIXFMT_YUV444P10LE, PIXFMT_NONE, CHROMA_LOC_UNSPECIFIED},
    {"444p9", PIXFMT_YUV444P9LE, PIXFMT_NONE, CHROMA_LOC_UNSPECIFIED},
    {nullptr, PIXFMT_NONE, PIXFMT_NONE, CHROMA_LOC_UNSPECIFIED},
};

// The older XYSCSS extension names the 8-bit subsamplings in upper case.
const char *xyscss_of(const char *tag) {
  // The comparison is case-sensitive because the argument comes from y4m_tag_of_pixfmt, not from a
  // file. Deeper, alpha and mono tags give null, and y4m_write_header then leaves the XYSCSS
  // parameter out.
  if (!std::strcmp(tag, "420jpeg")) return "420JPEG";
  if (!std::strcmp(tag, "420mpeg2")) return "420MPEG2";
  if (!std::strcmp(tag, "420paldv")) return "420PALDV";
  if (!std::strcmp(tag, "411")) return "411";
  if (!std::strcmp(tag, "422")) return "422";
  if (!std::strcmp(tag, "444")) return "444";
  return nullptr;
}

// Ignores case, because the same table serves both "C420jpeg" and "XYSCSS=420JPEG". The result
// points into the static table and must not be freed.
const Y4mColorspace *find_tag(const char *tag) {
  for (const Y4mColorspace *c = kColorspaces; c->tag; c++)
    if (ascii_casecmp(c->tag, tag) == 0) return c;
  return nullptr;
}

// Parses "N:D" with both terms in 32 bits; false on anything else.
bool parse_ratio(const char *text, int64_t *num, int64_t *den) {
  char *end;
  // For "30000:1001" this stops at the colon with n = 30000, and the second call reads 1001 up to
  // the terminator. If no digits are found, end stays at the start of the text, which is how an
  // empty term is caught.
  const long long n = std::strtoll(text, &end, 10);
  if (end == text || *end != ':') return false;
  const char *d_text = end + 1;
  const long long d = std::strtoll(d_text, &end, 10);
  if (end == d_text || *end) return false;
  // strtoll clamps a number too long for 64 bits to its limits, so such input fails here as well.
  // Zero and negative terms pass; y4m_read_header decides what they mean.
  if (n < INT32_MIN || n > INT32_MAX || d < INT32_MIN || d > INT32_MAX) return false;
  *num = n;
  *den = d;
  return true;
}

// Accepts a whole positive decimal number only: "640" passes, while "0", "-2", "640x" and an empty
// value fail and leave *out untouched.
bool parse_dimension(const char *text, int32_t *out) {
  char *end;
  const long long v = std::strtoll(text, &end, 10);
  if (end == text || *end || v <= 0 || v > INT32_MAX) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

// Reads one header line (without its '\n') into buf; its length, or a
// negative code: AVERR_EOF when nothing at all was there.
int read_line(AVIOContext *io, char *buf, int size) {
  int n = 0;
  for (;;) {
    const int c = ioctx_get_byte(io);
    // A zero byte alone does not mean the end, since it may be data, so the end-of-file state is
    // checked too. Text that ends without its newline is an error; only an end before the first
    // byte is AVERR_EOF.
    if (c == 0 && ioctx_at_eof(io)) return n == 0 ? AVERR_EOF : AVERR_INVALIDDATA;
    if (c == '\n') break;
    // Keeps one byte for the terminator: a 1024-byte buffer takes at most 1023 characters. An
    // empty line returns 0, which is distinct from both error codes.
    if (n >= size - 1) return AVERR_INVALIDDATA;
    buf[n++] = static_cast<char>(c);
  }
  buf[n] = 0;
  return n;
}

int y4m_probe(const ProbeData *pd) {
  // The byte after the magic is examined as well, hence the + 1: fewer than 10 bytes never match,
  // and neither does a longer word that merely starts with the magic.
  if (pd->buf_size >= Y4M_MAGIC_LEN + 1 && std::memcmp(pd->buf, kMagic, Y4M_MAGIC_LEN) == 0 &&
      (pd->buf[Y4M_MAGIC_LEN] == ' ' || pd->buf[Y4M_MAGIC_LEN] == '\n'))
    return PROBE_SCORE_MAX;
  return 0;
}

int y4m_read_header(AVFormatContext *s) {
  auto *y = static_cast<Y4mDemuxState *>(s->priv);
  AVIOContext *io = s->io;
  char line[Y4M_MAX_HEADER];
  const int len = read_line(io, line, sizeof(line));
  // The length test also catches the negative codes of read_line. With exactly 9 characters,
  // line[Y4M_MAGIC_LEN] is the terminator, so the index stays inside the text.
  if (len < Y4M_MAGIC_LEN || std::memcmp(line, kMagic, Y4M_MAGIC_LEN) != 0 ||
      (line[Y4M_MAGIC_LEN] != ' ' && line[Y4M_MAGIC_LEN] != 0)) {
    log_message(s, LOG_ERROR, "Header too large or invalid\n");
    return AVERR_INVALIDDATA;
  }
  int32_t width = 0, height = 0;
  int64_t rate_num = 0, rate_den = 0, sar_num = 0, sar_den = 0;
  char interlace = '?';
  // The C and XYSCSS choices are kept apart so that C wins whichever of the two comes first in the
  // line.
  const Y4mColorspace *cs = nullptr, *alt_cs = nullptr;
  AVColorRange range = COLOR_RANGE_UNSPECIFIED;
  char *save = nullptr;
  // The first letter of each token names the parameter and the rest is its value. A repeated
  // parameter overwrites the earlier one.
  for (char *tok = split_token(line + Y4M_MAGIC_LEN, " ", &save); tok; tok = split_token(nullptr, " ", &save)) {
    const char *v = tok + 1;
    bool ok = true;
    switch (tok[0]) {
      case 'W':
        ok = parse_dimension(v, &width);
        break;
      case 'H':
        ok = parse_dimension(v, &height);
        break;
      case 'F':
        ok = parse_ratio(v, &rate_num, &rate_den);
        break;
      case 'A':
        ok = parse_ratio(v, &sar_num, &sar_den);
        break;
      case 'I':
        interlace = *v;
        break;
      case 'C':
        cs = find_tag(v);
        if (!cs) {
          log_message(s, LOG_ERROR, "YUV4MPEG stream contains an unknown pixel format %s.\n", v);
          return AVERR_INVALIDDATA;
        }
        break;
      case 'X':
        if (!std::strncmp(v, "YSCSS=", 6)) {
          // An unknown tag here is not an error, unlike in C: alt_cs becomes null and the choice
          // falls to C or to the default.
          alt_cs = find_tag(v + 6);
        } else if (!std::strncmp(v, "COLORRANGE=", 11)) {
          if (!ascii_casecmp(v + 11, "FULL")) range = COLOR_RANGE_FULL;
          if (!ascii_casecmp(v + 11, "LIMITED")) range = COLOR_RANGE_LIMITED;
        }
        break;
      default:
        // Unknown parameters are allowed and ignored.
        break;
    }
    if (!ok) {
      log_message(s, LOG_ERROR, "Invalid YUV4MPEG parameter %s\n", tok);
      return AVERR_INVALIDDATA;
    }
  }
  if (width <= 0 || height <= 0) {
    log_message(s, LOG_ERROR, "YUV4MPEG has invalid header: no picture size.\n");
    return AVERR_INVALIDDATA;
  }
  if (!cs) cs = alt_cs ? alt_cs : &kColorspaces[0];
  // "420jpeg" with COLORRANGE=FULL becomes PIXFMT_YUVJ420P. "420p10" has no separate full-range
  // format, so it keeps its only one and the range travels in par->color_range alone.
  AVPixFmt fmt = cs->limited;
  if (range == COLOR_RANGE_FULL && cs->full != PIXFMT_NONE) fmt = cs->full;
  // Alignment 1 means rows without padding, as they lie in the file: 640x480 in 4:2:0 with 8 bits
  // takes 307200 + 2 * 76800 = 460800 bytes.
  const int frame_size = image_buffer_size(fmt, width, height, 1);
  // A picture must fit in one packet, headroom included.
  if (frame_size <= 0 || frame_size > INT32_MAX - 2 * Y4M_MAX_HEADER) {
    log_message(s, LOG_ERROR, "Invalid picture size %dx%d\n", width, height);
    return AVERR_INVALIDDATA;
  }
  // "F0:0" and a missing F both end up at 25:1. A negative term, or just one positive term as in
  // "25:0", is refused, so both terms are positive from here on and can serve as divisors.
  if (rate_num <= 0 || rate_den <= 0) {
    if (rate_num < 0 || rate_den < 0 || (rate_num > 0) != (rate_den > 0)) {
      log_message(s, LOG_ERROR, "Invalid frame rate %" PRId64 ":%" PRId64 "\n", rate_num, rate_den);
      return AVERR_INVALIDDATA;
    }
    log_message(s, LOG_WARNING, "No frame rate given, assuming 25 frames per second\n");
    rate_num = 25;
    rate_den = 1;
  }
  // An unusable aspect ratio is not an error; 0:1 stands for unknown.
  if (sar_num <= 0 || sar_den <= 0) sar_num = 0, sar_den = 1;

  AVStream *st = fmt_new_stream(s);
  if (!st) return AVERR_NOMEM;
  AVCodecParams *par = st->params;
  par->kind = MEDIA_KIND_VIDEO;
  par->codec_id = CODEC_ID_RAWVIDEO;
  par->format = fmt;
  par->width = width;
  par->height = height;
  par->color_range = range != COLOR_RANGE_UNSPECIFIED ? range
                     : (fmt == cs->full && cs->full != PIXFMT_NONE) ? COLOR_RANGE_FULL
                                                                    : COLOR_RANGE_UNSPECIFIED;
  par->chroma_location = cs->chroma;
  switch (interlace) {
    case 'p': par->field_order = FIELD_ORDER_PROGRESSIVE; break;
    case 't': par->field_order = FIELD_ORDER_TT; break;
    case 'b': par->field_order = FIELD_ORDER_BB; break;
    default: par->field_order = FIELD_ORDER_UNKNOWN; break;
  }
  AVFraction rate;
  fraction_reduce(&rate.numerator, &rate.denominator, rate_num, rate_den, INT32_MAX);
  AVFraction sar;
  fraction_reduce(&sar.numerator, &sar.denominator, sar_num, sar_den, INT32_MAX);
  par->sample_aspect_ratio = sar;
  st->sample_aspect_ratio = sar;
  st->avg_frame_rate = rate;
  st->real_frame_rate = rate;
  par->bit_rate = static_cast<int64_t>(frame_size) * 8 * rate.numerator / rate.denominator;
  // The time base is the inverse of the frame rate, so one tick is one picture: at 30000:1001 a
  // tick lasts 1001/30000 s. That is why picture numbers serve directly as timestamps and every
  // duration is 1.
  fmt_set_pts_info(st, 64, static_cast<uint32_t>(rate.denominator), static_cast<uint32_t>(rate.numerator));
  y->frame_size = frame_size;
  // Assumes a bare "FRAME" line of 6 bytes with its newline until the first packet is read, so
  // that y4m_read_seek has a usable packet size even before that.
  y->header_size = kFrameMagicLen + 1;
  y->packet_size = frame_size + y->header_size;
  // Has to be taken right after the header line, while the position is still that of the first
  // FRAME line.
  y->data_offset = ioctx_tell(io);
  y->next_pts = 0;
  fmt_state(s)->data_offset = y->data_offset;
  return 0;
}

int y4m_read_packet(AVFormatContext *s, AVPacket *pkt) {
  auto *y = static_cast<Y4mDemuxState *>(s->priv);
  AVIOContext *io = s->io;
  // Taken before the line is read, so that pkt->pos and the error messages point at the FRAME
  // header and not at the samples.
  const int64_t pos = ioctx_tell(io);
  char line[Y4M_MAX_HEADER];
  const int len = read_line(io, line, sizeof(line));
  // The input may end only here, between two pictures. An end inside the line or the samples is
  // reported as an error below.
  if (len == AVERR_EOF) return AVERR_EOF;
  if (len < kFrameMagicLen || std::memcmp(line, kFrameMagic, kFrameMagicLen) != 0 ||
      (line[kFrameMagicLen] != ' ' && line[kFrameMagicLen] != 0)) {
    if (io->io_error) return io->io_error;
    log_message(s, LOG_ERROR, "Expected a FRAME header at byte %" PRId64 "\n", pos);
    return AVERR_INVALIDDATA;
  }
  // Only the first picture sets the measure: "FRAME Ip" has 8 characters and gives a header_size
  // of 9. The sum fits in 32 bits because y4m_read_header left headroom for a line of up to
  // Y4M_MAX_HEADER bytes.
  if (y->next_pts == 0 && pos == y->data_offset) {
    y->header_size = len + 1;
    y->packet_size = y->frame_size + y->header_size;
  }
  int ret = packet_new(pkt, y->frame_size);
  if (ret < 0) return ret;
  const int32_t n = ioctx_read(io, pkt->data, y->frame_size);
  if (n != y->frame_size) {
    packet_unref(pkt);
    // An I/O error takes precedence, so that a failed read isn't reported as bad data.
    if (io->io_error) return io->io_error;
    log_message(s, LOG_ERROR, "Truncated picture at byte %" PRId64 ": %d of %d bytes\n", pos, n < 0 ? 0 : n,
                y->frame_size);
    return AVERR_INVALIDDATA;
  }
  pkt->pos = pos;
  pkt->stream_index = 0;
  pkt->flags |= PACKET_FLAG_KEY;
  // The counter moves only once the whole picture has been read, so a failed read uses up no
  // number.
  pkt->pts = pkt->dts = y->next_pts++;
  pkt->duration = 1;
  return 0;
}

// Frames of equal headers have equal sizes: frame n sits n packets in.
int y4m_read_seek(AVFormatContext *s, int stream_index, int64_t timestamp, int) {
  auto *y = static_cast<Y4mDemuxState *>(s->priv);
  // A negative index passes as "no particular stream", since there is only stream 0.
  if (stream_index > 0 || s->stream_count < 1) return -1;
  if (timestamp < 0) timestamp = 0;
  // Dividing the limit instead of multiplying the timestamp keeps the offset below from
  // overflowing. packet_size is never zero, as it includes the header line.
  if (timestamp > (INT64_MAX - y->data_offset) / y->packet_size) return AVERR_INVAL;
  // With data_offset 60 and packet_size 460806, picture 10 starts at byte 60 + 4608060 = 4608120.
  const int64_t ret = ioctx_seek(s->io, y->data_offset + timestamp * y->packet_size, SEEK_SET);
  if (ret < 0) return static_cast<int>(ret);
  // Changed only after the seek has succeeded, so that a failed one leaves the numbering as it
  // was. The stream's cur_dts has to move along with next_pts.
  y->next_pts = timestamp;
  fmt_stream_state(s->streams[0])->cur_dts = timestamp;
  return 0;
}

// ---- Muxer ----

struct Y4mMuxState {
  // Points at a string constant, so it needs no freeing.
  const char *tag;
  int32_t frame_size;
};

int y4m_init(AVFormatContext *s) {
  auto *y = static_cast<Y4mMuxState *>(s->priv);
  if (s->stream_count != 1) {
    log_message(s, LOG_ERROR, "yuv4mpegpipe files have exactly one stream\n");
    return AVERR_INVAL;
  }
  const AVCodecParams *par = s->streams[0]->params;
  if (par->codec_id != CODEC_ID_RAWVIDEO) {
    log_message(s, LOG_ERROR, "yuv4mpegpipe only handles rawvideo, not %s\n", codec_name_of(par->codec_id));
    return AVERR_INVAL;
  }
  const auto fmt = static_cast<AVPixFmt>(par->format);
  int full = 0;
  // Only the tag is kept; y4m_write_header asks again for the full-range flag, which Y4mMuxState
  // has no field for.
  y->tag = y4m_tag_of_pixfmt(fmt, par->chroma_location, &full);
  if (!y->tag) {
    log_message(s, LOG_ERROR, "Pixel format %s cannot be stored in YUV4MPEG2; use one of yuv420p, yuv422p, "
                "yuv444p, yuva444p, yuv411p, gray and their deeper little-endian variants\n",
                pixfmt_name(fmt) ? pixfmt_name(fmt) : "none");
    return AVERR_INVAL;
  }
  y->frame_size = image_buffer_size(fmt, par->width, par->height, 1);
  if (y->frame_size <= 0) return AVERR_INVAL;
  return 0;
}

int y4m_write_header(AVFormatContext *s) {
  auto *y = static_cast<Y4mMuxState *>(s->priv);
  const AVStream *st = s->streams[0];
  const AVCodecParams *par = st->params;
  AVFraction rate = st->avg_frame_rate;
  // Without a usable frame rate, one tick is taken as one picture: a time base of 1/25 gives 25:1.
  if (rate.numerator <= 0 || rate.denominator <= 0) rate = fraction_invert(st->time_base);
  int32_t rn = 0, rd = 0;
  fraction_reduce(&rn, &rd, rate.numerator, rate.denominator, INT32_MAX);
  AVFraction sar = st->sample_aspect_ratio;
  if (sar.numerator <= 0 || sar.denominator <= 0) sar = par->sample_aspect_ratio;
  // Writes "A0:0" for an unknown ratio, which y4m_read_header accepts and turns into 0:1.
  if (sar.numerator <= 0 || sar.denominator <= 0) sar = AVFraction{0, 0};
  char inter = 'p';
  // Only the first letter of the field order survives: TB is written like TT and reads back as TT.
  // An unknown order is written as progressive.
  switch (par->field_order) {
    case FIELD_ORDER_TT:
    case FIELD_ORDER_TB: inter = 't'; break;
    case FIELD_ORDER_BB:
    case FIELD_ORDER_BT: inter = 'b'; break;
    default: break;
  }
  int full = 0;
  (void)y4m_tag_of_pixfmt(static_cast<AVPixFmt>(par->format), par->chroma_location, &full);
  const char *range = full || par->color_range == COLOR_RANGE_FULL ? " XCOLORRANGE=FULL"
                      : par->color_range == COLOR_RANGE_LIMITED    ? " XCOLORRANGE=LIMITED"
                                                                   : "";
  const char *xyscss = xyscss_of(y->tag);
  // A 640x480 yuv420p stream at 25 fps with square pixels and no stated range gives "YUV4MPEG2
  // W640 H480 F25:1 Ip A1:1 C420jpeg XYSCSS=420JPEG".
  ioctx_printf(s->io, "YUV4MPEG2 W%d H%d F%d:%d I%c A%d:%d C%s%s%s%s\n", par->width, par->height, rn, rd, inter,
               sar.numerator, sar.denominator, y->tag, xyscss ? " XYSCSS=" : "", xyscss ? xyscss : "", range);
  return 0;
}

int y4m_write_packet(AVFormatContext *s, AVPacket *pkt) {
  auto *y = static_cast<Y4mMuxState *>(s->priv);
  // The reader finds the next FRAME line by counting bytes, so a packet of another size would put
  // every later picture out of step.
  if (pkt->size != y->frame_size) {
    log_message(s, LOG_ERROR, "Packet of %d bytes does not hold one %d-byte picture\n", pkt->size, y->frame_size);
    return AVERR_INVAL;
  }
  // The line never carries parameters, so all packets in the file have equal length, as
  // y4m_read_seek needs.
  ioctx_write(s->io, reinterpret_cast<const uint8_t *>("FRAME\n"), 6);
  ioctx_write(s->io, pkt->data, pkt->size);
  return 0;
}

int y4m_query_codec(AVCodecID id, int) { return id == CODEC_ID_RAWVIDEO ? 1 : 0; }

}  // namespace

const Y4mColorspace *y4m_colorspaces() noexcept { return kColorspaces; }

const char *y4m_tag_of_pixfmt(AVPixFmt fmt, AVChromaLocation chroma, int *full_range) noexcept {
  *full_range = 0;
  // Handled apart from the table because several entries share these two formats, and a search
  // would return "420jpeg" whatever the chroma location. Any location other than left or top left
  // gets "420jpeg".
  if (fmt == PIXFMT_YUV420P || fmt == PIXFMT_YUVJ420P) {
    *full_range = fmt == PIXFMT_YUVJ420P;
    if (chroma == CHROMA_LOC_LEFT) return "420mpeg2";
    if (chroma == CHROMA_LOC_TOPLEFT) return "420paldv";
    return "420jpeg";
  }
  for (const Y4mColorspace *c = kColorspaces; c->tag; c++) {
    if (c->full == fmt) {
      *full_range = 1;
      return c->tag;
    }
    if (c->limited == fmt) return c->tag;
  }
  return nullptr;
}

// There is no close operation because Y4mDemuxState holds only numbers and owns nothing.
const AVDemuxer yuv4mpegpipe_demuxer = {
    .name = "yuv4mpegpipe",
    .long_name = "YUV4MPEG pipe",
    .extensions = "y4m",
    .priv_size = static_cast<int32_t>(sizeof(Y4mDemuxState)),
    .op_probe = y4m_probe,
    .op_read_header = y4m_read_header,
    .op_read_packet = y4m_read_packet,
    .op_read_seek = y4m_read_seek,
};

const AVMuxer yuv4mpegpipe_muxer = {
    .name = "yuv4mpegpipe",
    .long_name = "YUV4MPEG pipe",
    .extensions = "y4m",
    .video_codec = CODEC_ID_RAWVIDEO,
    .priv_size = static_cast<int32_t>(sizeof(Y4mMuxState)),
    .op_write_header = y4m_write_header,
    .op_write_packet = y4m_write_packet,
    .op_query_codec = y4m_query_codec,
    .op_init = y4m_init,
};
