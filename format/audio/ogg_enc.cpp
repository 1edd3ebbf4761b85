// "ogg" muxer: one logical stream per Opus, Vorbis, FLAC, Speex or Theora
// stream. Every stream's first header goes alone on its BOS page, the
// other headers follow on pages of their own before any data; data pages
// close at about 4 KiB or one second, and each page carries the granule
// position of the last packet it completes, so readers know the times.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "codec/flac/flac_syntax.h"
#include "format/audio/ogg.h"
#include "format/audio/ogg_page.h"
#include "format/io/ioctx.h"
#include "format/mux.h"
#include "util/dict.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/packet.h"
#include "util/rational.h"
#include "util/strutil.h"

namespace {

constexpr int kPageTarget = 4096;  // body bytes after which a data page closes
constexpr uint32_t kSerialBase = 0x56584F47;  // streams get consecutive serial numbers

// The body, lacing and lace_granule vectors describe the open page together: add_packet extends
// them, and write_page empties them once their content is out. lacing and lace_granule must keep
// equal lengths, since write_page reads both with one index.
struct OutStream {
  uint32_t serial = 0;
  uint32_t sequence = 0;
  std::vector<uint8_t> body;
  std::vector<uint8_t> lacing;
  std::vector<int64_t> lace_granule;  // at each packet's last lacing value its granule, else -1
  int64_t granule = -1;     // of the last packet added
  int64_t page_start = -1;  // granule when the open page began
  bool bos_done = false;
  bool eos = false;
  int32_t pre_skip = 0;
  int32_t theora_shift = 0;
  int64_t last_key = 0;  // Theora: frame number of the last key frame
};

struct OggMux {
  std::vector<OutStream> streams;
};

struct OggMuxState {
  OggMux *m;  // owned
};

OggMux *mux_of(AVFormatContext *s) { return static_cast<OggMuxState *>(s->priv)->m; }

// Writes everything buffered in the stream as one or more pages, then empties the buffers. A
// 70000-byte packet alone has 275 lacing values: the first page takes 255 of them (65025 bytes)
// with granule -1, and the second takes the other 20 (4975 bytes), is marked continued and carries
// the packet's granule.
void write_page(AVFormatContext *s, OutStream &os, uint8_t flags) {
  // A page holds at most 255 lacing values; the rest opens a continued page.
  size_t lace_at = 0, body_at = 0;
  do {
    OggPageHeader h{};
    const size_t n = std::min<size_t>(OGG_MAX_SEGMENTS, os.lacing.size() - lace_at);
    h.segments = static_cast<int32_t>(n);
    int body = 0;
    h.granule = -1;
    for (size_t i = 0; i < n; i++) {
      h.lacing[i] = os.lacing[lace_at + i];
      body += h.lacing[i];
      // Later packets overwrite earlier ones, so the page ends up with the granule of the last
      // packet that finishes on it, or -1 when none does.
      if (os.lace_granule[lace_at + i] >= 0) h.granule = os.lace_granule[lace_at + i];
    }
    const bool last = lace_at + n == os.lacing.size();
    h.flags = flags;
    // A packet ends at its first lacing value below 255, so a 255 at the end of the previous page
    // means that its packet runs on into this one.
    if (lace_at && os.lacing[lace_at - 1] == 255) h.flags |= OGG_FLAG_CONTINUED;
    // The end mark belongs on the stream's final page only, so it is taken off while lacing values
    // remain.
    if (!last) h.flags &= static_cast<uint8_t>(~OGG_FLAG_EOS);
    h.serial = os.serial;
    h.sequence = os.sequence++;
    h.body_size = body;
    uint8_t hdr[OGG_PAGE_HEADER_SIZE + OGG_MAX_SEGMENTS];
    // The header holds a CRC over the body too, so it needs this page's slice of the body, not the
    // start of the buffer.
    const int hs = ogg_write_page_header(hdr, &h, os.body.data() + body_at);
    ioctx_write(s->io, hdr, hs);
    ioctx_write(s->io, os.body.data() + body_at, body);
    lace_at += n;
    body_at += static_cast<size_t>(body);
    // Only the first page of a call may start the stream; pages that continue a long first header
    // must not repeat the mark.
    flags &= static_cast<uint8_t>(~OGG_FLAG_BOS);
  } while (lace_at < os.lacing.size());
  os.body.clear();
  os.lacing.clear();
  os.lace_granule.clear();
  // The next page's time span is measured from the end of the last packet written here.
  os.page_start = os.granule;
}

// Appends one packet to the open page without writing anything; the caller decides when write_page
// runs.
void add_packet(OutStream &os, const uint8_t *data, size_t size, int64_t granule) {
  os.body.insert(os.body.end(), data, data + size);
  size_t left = size;
  for (; left >= 255; left -= 255) {
    os.lacing.push_back(255);
    os.lace_granule.push_back(-1);
  }
  // The closing value is pushed even when it is 0, because a value below 255 is what ends the
  // packet. 600 bytes give 255, 255, 90, and 510 bytes give 255, 255, 0.
  os.lacing.push_back(static_cast<uint8_t>(left));
  os.lace_granule.push_back(granule);
  os.granule = granule;
}

// A comment block of the metadata: vendor, then "KEY=value" fields.
std::vector<uint8_t> comment_block(const AVFormatContext *s, const AVStream *st) {
  std::vector<uint8_t> out;
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  const std::string vendor = "vidrax";
  put32(static_cast<uint32_t>(vendor.size()));
  out.insert(out.end(), vendor.begin(), vendor.end());
  std::vector<std::string> fields;
  // Container tags come before the stream's own, and a key present in both is written twice. With
  // FMT_FLAG_BITEXACT set, the "encoder" key is left out.
  for (const AVStrDict *dict : {s->metadata, st->metadata})
    for (const AVStrDictEntry *e = strdict_next(dict, nullptr); e; e = strdict_next(dict, e))
      if (ascii_casecmp(e->key, "encoder") || !(s->flags & FMT_FLAG_BITEXACT))
        fields.push_back(std::string(e->key) + "=" + e->value);
  // The count comes before the fields but depends on the filter above, so the fields are collected
  // first.
  put32(static_cast<uint32_t>(fields.size()));
  for (const std::string &f : fields) {
    put32(static_cast<uint32_t>(f.size()));
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

// The three headers of Xiph-laced extradata; false when it is not that.
bool split_xiph(const uint8_t *x, int size, std::vector<std::vector<uint8_t>> *out) {
  // The leading 2 is the number of packets minus one.
  if (size < 3 || x[0] != 2) return false;
  int pos = 1;
  int64_t len[3] = {0, 0, 0};
  for (int i = 0; i < 2; i++) {
    while (pos < size && x[pos] == 255) len[i] += x[pos++];
    if (pos >= size) return false;
    // The byte below 255 completes a length: after the 2, sizes of 30 and 300 are stored as 30,
    // 255, 45.
    len[i] += x[pos++];
  }
  // The third length isn't stored; it is what the first two leave. A result of zero or less also
  // catches stored lengths that run past the end of the buffer.
  len[2] = size - pos - len[0] - len[1];
  if (len[2] <= 0) return false;
  for (int i = 0; i < 3; i++) {
    out->emplace_back(x + pos, x + pos + len[i]);
    pos += static_cast<int>(len[i]);
  }
  return true;
}

// The header packets of a stream, first to last.
int header_packets(AVFormatContext *s, const AVStream *st, OutStream &os, std::vector<std::vector<uint8_t>> *h) {
  const AVCodecParams *par = st->params;
  const uint8_t *x = par->extradata;
  const int xs = par->extradata_size;
  const std::vector<uint8_t> comments = comment_block(s, st);
  // A case that fills h returns 0; one that finds its extradata unusable breaks out to the shared
  // error at the end.
  switch (par->codec_id) {
    case CODEC_ID_OPUS: {
      if (xs < 19 || std::memcmp(x, "OpusHead", 8)) break;
      os.pre_skip = x[10] | x[11] << 8;
      h->emplace_back(x, x + xs);
      std::vector<uint8_t> tags = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's'};
      tags.insert(tags.end(), comments.begin(), comments.end());
      h->push_back(std::move(tags));
      return 0;
    }
    case CODEC_ID_VORBIS:
    case CODEC_ID_THEORA: {
      if (!split_xiph(x, xs, h)) break;
      const bool theora = par->codec_id == CODEC_ID_THEORA;
      // The five-bit shift straddles two bytes: the low two bits of byte 40, then the top three of
      // byte 41. Values 0x00 and 0xC0 give 6. granule_of needs it to pack key frame positions.
      if (theora && (*h)[0].size() >= 42) os.theora_shift = (((*h)[0][40] & 3) << 3) | ((*h)[0][41] >> 5);
      // Our own comments replace the source's.
      std::vector<uint8_t> c = {static_cast<uint8_t>(theora ? 0x81 : 3)};
      // Bytes 1 to 6 are the codec's name, which follows the type byte in each of these headers.
      c.insert(c.end(), (*h)[1].begin() + 1, (*h)[1].begin() + 7);
      c.insert(c.end(), comments.begin(), comments.end());
      if (!theora) c.push_back(1);  // framing bit
      (*h)[1] = std::move(c);
      return 0;
    }
    case CODEC_ID_FLAC: {
      const uint8_t *info = flac_streaminfo_of_extradata(x, xs);
      if (!info) break;
      // The 1 after the two version bytes and a zero is the low byte of the count of header
      // packets still to come. It matches the single comment block pushed below, so adding another
      // block means raising it.
      std::vector<uint8_t> first = {0x7F, 'F', 'L', 'A', 'C', 1, 0, 0, 1, 'f', 'L', 'a', 'C', 0, 0, 0, FLAC_STREAMINFO_SIZE};
      first.insert(first.end(), info, info + FLAC_STREAMINFO_SIZE);
      h->push_back(std::move(first));
      // The 0x80 bit marks the last metadata block, and the three bytes after it are the block's
      // length, high byte first.
      std::vector<uint8_t> block = {static_cast<uint8_t>(0x80 | FLAC_METADATA_VORBIS_COMMENT),
                                    static_cast<uint8_t>(comments.size() >> 16), static_cast<uint8_t>(comments.size() >> 8),
                                    static_cast<uint8_t>(comments.size())};
      block.insert(block.end(), comments.begin(), comments.end());
      h->push_back(std::move(block));
      return 0;
    }
    case CODEC_ID_SPEEX:
      if (xs < 80) break;
      h->emplace_back(x, x + xs);
      // The Speex comment packet is the bare block, with no signature in front.
      h->push_back(comments);
      return 0;
    default:
      log_message(s, LOG_ERROR, "Unsupported codec id in stream %d\n", st->stream_index);
      return AVERR_INVAL;
  }
  log_message(s, LOG_ERROR, "Codec extradata of stream %d missing or invalid\n", st->stream_index);
  return AVERR_INVALIDDATA;
}

int ogg_init(AVFormatContext *s) {
  auto *state = static_cast<OggMuxState *>(s->priv);
  state->m = new (std::nothrow) OggMux;
  if (!state->m) return AVERR_NOMEM;
  for (uint32_t i = 0; i < s->stream_count; i++) {
    AVStream *st = s->streams[i];
    const AVCodecParams *par = st->params;
    // Audio ticks are single samples, so a packet's end time can serve directly as its granule.
    // Opus positions count at 48 kHz whatever the stream's sample rate is.
    if (par->kind == MEDIA_KIND_AUDIO)
      fmt_set_pts_info(st, 64, 1, static_cast<uint32_t>(par->codec_id == CODEC_ID_OPUS ? 48000 : par->sample_rate));
    else if (par->kind == MEDIA_KIND_VIDEO)
      fmt_set_pts_info(st, 64, static_cast<uint32_t>(st->time_base.numerator),
                       static_cast<uint32_t>(st->time_base.denominator));
    OutStream os;
    os.serial = kSerialBase + i;
    state->m->streams.push_back(std::move(os));
  }
  return 0;
}

// Builds the headers of all streams before writing any, so unusable extradata fails the call
// before a byte goes out.
int ogg_write_header(AVFormatContext *s) {
  OggMux *m = mux_of(s);
  std::vector<std::vector<std::vector<uint8_t>>> headers(s->stream_count);
  for (uint32_t i = 0; i < s->stream_count; i++)
    if (int ret = header_packets(s, s->streams[i], m->streams[i], &headers[i]); ret < 0) return ret;
  // Every BOS page first, then the other headers, each stream's ending a page.
  for (uint32_t i = 0; i < s->stream_count; i++) {
    add_packet(m->streams[i], headers[i][0].data(), headers[i][0].size(), 0);
    write_page(s, m->streams[i], OGG_FLAG_BOS);
  }
  for (uint32_t i = 0; i < s->stream_count; i++) {
    // A stream's remaining headers share pages, and the flush after them makes its first data
    // packet start on a new page.
    for (size_t k = 1; k < headers[i].size(); k++) add_packet(m->streams[i], headers[i][k].data(), headers[i][k].size(), 0);
    write_page(s, m->streams[i], 0);
  }
  return 0;
}

// Gives the position at the end of a packet. For Theora it also updates last_key, so it must see
// the packets in order.
int64_t granule_of(const AVStream *st, OutStream &os, const AVPacket *pkt) {
  if (st->params->codec_id == CODEC_ID_THEORA) {
    const int64_t frame = pkt->pts;  // time base is the frame rate
    if (pkt->flags & PACKET_FLAG_KEY) os.last_key = frame + 1;
    // Frames count from 1 here. With a shift of 6, a key frame at pts 30 gives 31 << 6 = 1984, and
    // the frame at pts 33 gives 1984 | 3 = 1987.
    return (os.last_key << os.theora_shift) | (frame + 1 - os.last_key);
  }
  int64_t end = pkt->pts + pkt->duration;
  size_t size = 0;
  // Bytes 4 to 7 of the side data hold the samples to drop from the packet's end, low byte first.
  // A packet at 48000 lasting 960 with 312 dropped ends at 48648.
  if (const uint8_t *sd = packet_get_side_data(pkt, PACKET_DATA_SKIP_SAMPLES, &size); sd && size >= 10)
    end -= sd[4] | sd[5] << 8 | sd[6] << 16 | int64_t{sd[7]} << 24;
  return end;
}

int ogg_write_packet(AVFormatContext *s, AVPacket *pkt) {
  OggMux *m = mux_of(s);
  AVStream *st = s->streams[pkt->stream_index];
  OutStream &os = m->streams[static_cast<size_t>(pkt->stream_index)];
  if (pkt->size <= 0) return 0;  // an encoder's final side data only
  if (pkt->pts == AV_TS_UNSET) {
    log_message(s, LOG_ERROR, "Packet without timestamp in stream %d\n", pkt->stream_index);
    return AVERR_INVALIDDATA;
  }
  const int64_t granule = granule_of(st, os, pkt);
  // A page that already spans a second, or is full, closes first.
  const int64_t one_second = st->time_base.numerator > 0
                                 ? scale_value(1, st->time_base.denominator, st->time_base.numerator)
                                 : 0;
  // The test runs before the packet is added, so a page can outgrow the target: 4000 buffered
  // bytes plus a 3000-byte packet stay together until the next packet comes. With a 1/48000 time
  // base and page_start 0, a packet ending at 48960 closes the page first.
  if (!os.lacing.empty() && (os.body.size() >= kPageTarget || (os.page_start >= 0 && one_second > 0 &&
                                                               granule - os.page_start > one_second)))
    write_page(s, os, 0);
  add_packet(os, pkt->data, static_cast<size_t>(pkt->size), granule);
  return 0;
}

int ogg_write_trailer(AVFormatContext *s) {
  OggMux *m = mux_of(s);
  for (OutStream &os : m->streams) {
    // ogg_write_packet leaves its newest packet buffered, so the buffer is empty here only for a
    // stream that got no data packets.
    if (os.lacing.empty()) {
      // The end mark needs a page: an empty one.
      OggPageHeader h{};
      h.flags = OGG_FLAG_EOS;
      h.granule = os.granule;
      h.serial = os.serial;
      h.sequence = os.sequence++;
      uint8_t hdr[OGG_PAGE_HEADER_SIZE];
      ioctx_write(s->io, hdr, ogg_write_page_header(hdr, &h, nullptr));
    } else {
      write_page(s, os, OGG_FLAG_EOS);
    }
  }
  return 0;
}

void ogg_deinit(AVFormatContext *s) {
  auto *state = static_cast<OggMuxState *>(s->priv);
  // Deleting null does nothing, so this also works when the allocation in ogg_init failed.
  delete state->m;
  state->m = nullptr;
}

}  // namespace

// One implementation under the names and extensions people use: the
// names differ only in their default codecs.
#define OGG_MUXER(var, NAME, LONG, MIME, EXT, AUDIO, VIDEO)   \
  const AVMuxer var = {                                      \
      .name = NAME,                                          \
      .long_name = LONG,                                     \
      .mime_types = MIME,                                    \
      .extensions = EXT,                                     \
      .audio_codec = AUDIO,                                  \
      .video_codec = VIDEO,                                  \
      .flags = FMT_TS_NEGATIVE | FMT_TS_NONSTRICT,           \
      .priv_size = sizeof(OggMuxState),                      \
      .op_write_header = ogg_write_header,                   \
      .op_write_packet = ogg_write_packet,                   \
      .op_write_trailer = ogg_write_trailer,                 \
      .op_init = ogg_init,                                   \
      .op_deinit = ogg_deinit,                               \
  };

// The codecs named here are only defaults: header_packets goes by each stream's codec id, so every
// one of these muxers accepts all five codecs.
OGG_MUXER(oga_muxer, "oga", "Ogg Audio", "audio/ogg", "oga", CODEC_ID_FLAC, CODEC_ID_NONE)
OGG_MUXER(ogg_muxer, "ogg", "Ogg", "application/ogg", "ogg", CODEC_ID_FLAC, CODEC_ID_THEORA)
OGG_MUXER(ogv_muxer, "ogv", "Ogg Video", "video/ogg", "ogv", CODEC_ID_VORBIS, CODEC_ID_THEORA)
OGG_MUXER(opus_muxer, "opus", "Ogg Opus", "audio/ogg", "opus", CODEC_ID_OPUS, CODEC_ID_NONE)
OGG_MUXER(spx_muxer, "spx", "Ogg Speex", "audio/ogg", "spx", CODEC_ID_SPEEX, CODEC_ID_NONE)
