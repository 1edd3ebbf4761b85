// "ogg" demuxer: pages are checked (capture pattern, CRC) and split into
// packets per logical stream; each stream's first packets are its codec's
// headers (ogg_mappings), the rest are data whose times come from the
// page granule positions and the packets' durations. A stream that begins
// after another has ended (a chained file) continues the stream of the
// same codec, its times following on; Opus pre-skip and end trimming ride
// on the first and last packets as skip-samples side data.
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <vector>

#include "format/audio/ogg.h"
#include "format/audio/ogg_mappings.h"
#include "format/audio/ogg_page.h"
#include "format/demux.h"
#include "format/io/ioctx.h"
#include "format/io/url.h"
#include "util/error.h"
#include "util/log.h"
#include "util/packet.h"

namespace {

constexpr int kMaxHeaderPages = 1024;  // before every stream has its headers
constexpr int64_t kMaxPacketBytes = 64 << 20;
constexpr int64_t kTailScan = 256 * 1024;  // bytes searched for the last page

struct LogicalStream {
  uint32_t serial = 0;
  int32_t index = -1;  // AVStream
  const OggMapping *map = nullptr;
  OggCodecState cs;
  int32_t header_n = 0;
  bool headers_done = false;
  bool ended = false;
  bool skip_fragment = false;  // a continued packet whose start was not seen
  std::vector<uint8_t> partial;
  int64_t partial_pos = -1;
  int64_t next_pts = AV_TS_UNSET;  // end of the last packet
  int64_t pts_offset = 0;          // times of earlier chains
  bool first_packet = true;        // of the first chain: carries the pre-skip
  bool new_extradata = false;      // a chained stream's headers replaced the old ones
};

struct Packet {
  int32_t stream;
  std::vector<uint8_t> data;
  int64_t pts = AV_TS_UNSET;
  int64_t duration = 0;
  int64_t pos = -1;
  bool key = true;
  int32_t skip_start = 0, skip_end = 0;
  bool new_extradata = false;
};

struct OggDemux {
  std::vector<LogicalStream> streams;
  std::deque<Packet> queue;
  // After a seek: audio packets of this stream that end before the target
  // are dropped, so reading starts with the one holding it.
  int32_t seek_stream = -1;
  int64_t seek_target = AV_TS_UNSET;
};

struct OggDemuxState {
  OggDemux *d;  // owned
};

OggDemux *demux_of(AVFormatContext *s) { return static_cast<OggDemuxState *>(s->priv)->d; }

uint32_t be_tag(const uint8_t *b) { return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]; }

int ogg_probe(const ProbeData *pd) {
  if (pd->buf_size < OGG_PAGE_HEADER_SIZE) return 0;
  return be_tag(pd->buf) == be_tag(reinterpret_cast<const uint8_t *>("OggS")) && pd->buf[4] == 0 &&
                 (pd->buf[5] & ~7) == 0
             ? PROBE_SCORE_MAX
             : 0;
}

struct Page {
  OggPageHeader h;
  std::vector<uint8_t> body;
  int64_t pos;
};

// The next page whose CRC holds, skipping anything else; AVERR_EOF at the end.
int read_page(AVFormatContext *s, Page *page) {
  AVIOContext *io = s->io;
  uint8_t hdr[OGG_PAGE_HEADER_SIZE + OGG_MAX_SEGMENTS];
  int64_t skipped = 0;
  for (;;) {
    if (urlctx_check_interrupt(&s->interrupt)) return AVERR_EXIT;
    page->pos = ioctx_tell(io);
    const int32_t n = ioctx_read(io, hdr, OGG_PAGE_HEADER_SIZE);
    if (n < OGG_PAGE_HEADER_SIZE) return n < 0 && n != AVERR_EOF ? n : AVERR_EOF;
    if (ogg_parse_page_header(hdr, &page->h) < 0) {
      // Resynchronise on the next capture pattern.
      const uint8_t *next = static_cast<const uint8_t *>(std::memchr(hdr + 1, 'O', OGG_PAGE_HEADER_SIZE - 1));
      const int64_t step = next ? next - hdr : OGG_PAGE_HEADER_SIZE;
      if (ioctx_seek(io, page->pos + step, SEEK_SET) < 0) return AVERR_EOF;
      skipped += step;
      continue;
    }
    const int segs = page->h.segments;
    if (ioctx_read(io, hdr + OGG_PAGE_HEADER_SIZE, segs) != segs) return AVERR_EOF;
    int body = 0;
    for (int i = 0; i < segs; i++) body += page->h.lacing[i] = hdr[OGG_PAGE_HEADER_SIZE + i];
    page->h.body_size = body;
    page->body.resize(static_cast<size_t>(body));
    if (body && ioctx_read(io, page->body.data(), body) != body) return AVERR_EOF;
    if (ogg_page_crc(hdr, OGG_PAGE_HEADER_SIZE + segs, page->body.data(), body) != page->h.crc) {
      log_message(s, LOG_WARNING, "CRC mismatch in page at %lld\n", static_cast<long long>(page->pos));
      if (ioctx_seek(io, page->pos + 1, SEEK_SET) < 0) return AVERR_EOF;
      skipped++;
      continue;
    }
    if (skipped) log_message(s, LOG_WARNING, "Skipped %lld bytes to the next page\n", static_cast<long long>(skipped));
    return 0;
  }
}

LogicalStream *find(OggDemux *d, uint32_t serial) {
  for (LogicalStream &ls : d->streams)
    if (ls.serial == serial) return &ls;
  return nullptr;
}

// A stream beginning on a BOS page: a new AVStream, or (once an earlier
// stream of that codec has ended) that stream continued.
int begin_stream(AVFormatContext *s, OggDemux *d, uint32_t serial, const uint8_t *first, int size) {
  const OggMapping *map = ogg_find_mapping(first, size);
  for (LogicalStream &old : d->streams) {
    if (!old.ended || !map || old.map != map) continue;
    LogicalStream next;
    next.serial = serial;
    next.index = old.index;
    next.map = map;
    next.pts_offset = old.next_pts != AV_TS_UNSET ? old.next_pts : old.pts_offset;
    next.first_packet = false;
    next.new_extradata = true;
    old.serial = ~serial;  // retired: its serial may not come back
    old.index = -1;
    d->streams.push_back(std::move(next));
    return 0;
  }
  AVStream *st = fmt_new_stream(s);
  if (!st) return AVERR_NOMEM;
  LogicalStream ls;
  ls.serial = serial;
  ls.index = st->stream_index;
  ls.map = map;
  st->stream_id = static_cast<int32_t>(serial);
  if (!map) {
    log_message(s, LOG_WARNING, "Unknown codec in stream %u\n", serial);
    st->params->kind = MEDIA_KIND_DATA;
    ls.headers_done = true;
  }
  d->streams.push_back(std::move(ls));
  return 0;
}

// Times of the data packets a page completed: forward from the stream's
// last end when known, else backward from the page's granule position;
// at the end of the stream, samples past the final position are trimmed.
void time_packets(AVFormatContext *s, LogicalStream *ls, const OggPageHeader &h, std::vector<Packet> &done) {
  if (done.empty()) return;
  AVStream *st = s->streams[ls->index];
  int64_t total = 0;
  bool known = true;
  for (Packet &p : done) {
    const int64_t dur = ls->map->duration(&ls->cs, p.data.data(), static_cast<int>(p.data.size()));
    if (dur < 0) known = false;
    p.duration = dur < 0 ? 0 : dur;
    total += p.duration;
    if (st->params->kind == MEDIA_KIND_VIDEO) p.key = !p.data.empty() && !(p.data[0] & 0x40);
  }
  const int64_t page_end = h.granule >= 0 ? ls->map->granule_end(&ls->cs, h.granule) + ls->pts_offset : AV_TS_UNSET;
  int64_t start = ls->next_pts;
  // A stream all on one page ends there: it starts at zero and its end is
  // trimmed; otherwise the first page's position tells where it starts.
  if (start == AV_TS_UNSET && (h.flags & OGG_FLAG_EOS) && known) start = ls->pts_offset;
  if (start == AV_TS_UNSET && page_end != AV_TS_UNSET && known) start = page_end - total;
  if (start != AV_TS_UNSET) {
    for (Packet &p : done) {
      p.pts = start;
      start += p.duration;
    }
    ls->next_pts = start;
  }
  if (ls->first_packet && ls->cs.pre_skip && st->params->codec_id == CODEC_ID_OPUS) done.front().skip_start = ls->cs.pre_skip;
  ls->first_packet = false;
  // Samples past the final position are trimmed: whole packets dropped,
  // the last one kept cut short.
  if ((h.flags & OGG_FLAG_EOS) && page_end != AV_TS_UNSET && ls->next_pts != AV_TS_UNSET && page_end < ls->next_pts &&
      st->params->kind == MEDIA_KIND_AUDIO) {
    int64_t trim = ls->next_pts - page_end;
    while (!done.empty() && done.back().duration > 0 && trim >= done.back().duration) {
      trim -= done.back().duration;
      done.pop_back();
    }
    if (!done.empty() && trim < done.back().duration) done.back().skip_end = static_cast<int32_t>(trim);
  }
}

// Splits a page into packets: headers go to their mapping, data packets
// to the queue with their times.
int take_page(AVFormatContext *s, OggDemux *d, const Page &page) {
  const OggPageHeader &h = page.h;
  LogicalStream *ls = find(d, h.serial);
  if (!ls && (h.flags & OGG_FLAG_BOS)) {
    int first = 0;
    while (first < h.segments && h.lacing[first] == 255) first++;
    int size = 0;
    for (int i = 0; i <= first && i < h.segments; i++) size += h.lacing[i];
    if (int ret = begin_stream(s, d, h.serial, page.body.data(), size); ret < 0) return ret;
    ls = find(d, h.serial);
  }
  if (!ls || ls->index < 0) return 0;  // a stream that began before the part we read
  if (!(h.flags & OGG_FLAG_CONTINUED) && !ls->partial.empty()) ls->partial.clear();
  if ((h.flags & OGG_FLAG_CONTINUED) && ls->partial.empty()) ls->skip_fragment = true;

  std::vector<Packet> done;
  size_t at = 0;
  for (int i = 0; i < h.segments; i++) {
    const int n = h.lacing[i];
    if (!ls->skip_fragment) {
      if (ls->partial.empty()) ls->partial_pos = page.pos;
      if (static_cast<int64_t>(ls->partial.size()) + n > kMaxPacketBytes) {
        log_message(s, LOG_ERROR, "Packet of more than %lld bytes\n", static_cast<long long>(kMaxPacketBytes));
        return AVERR_INVALIDDATA;
      }
      ls->partial.insert(ls->partial.end(), page.body.begin() + static_cast<long>(at),
                         page.body.begin() + static_cast<long>(at + static_cast<size_t>(n)));
    }
    at += static_cast<size_t>(n);
    if (n == 255) continue;
    if (ls->skip_fragment) {
      ls->skip_fragment = false;
      continue;
    }
    Packet p;
    p.stream = ls->index;
    p.data = std::move(ls->partial);
    p.pos = ls->partial_pos;
    ls->partial.clear();
    if (!ls->headers_done) {
      AVStream *st = s->streams[ls->index];
      const int ret = ls->map->header(s, st, &ls->cs, p.data.data(), static_cast<int>(p.data.size()), ls->header_n++);
      if (ret < 0) return ret;
      if (ret == 0) ls->headers_done = true;
      continue;
    }
    p.new_extradata = ls->new_extradata;
    ls->new_extradata = false;
    done.push_back(std::move(p));
  }
  time_packets(s, ls, h, done);
  if (h.flags & OGG_FLAG_EOS) ls->ended = true;
  for (Packet &p : done) d->queue.push_back(std::move(p));
  return 0;
}

bool all_headers_done(const OggDemux *d) {
  for (const LogicalStream &ls : d->streams)
    if (ls.index >= 0 && !ls.headers_done) return false;
  return true;
}

// The last granule position of each stream in the file's tail gives the
// durations.
void read_durations(AVFormatContext *s, OggDemux *d) {
  AVIOContext *io = s->io;
  const int64_t size = ioctx_size(io);
  if (size <= 0 || !(io->seekable_bits & SEEKABLE_BYTES)) return;
  const int64_t back = ioctx_tell(io);
  if (ioctx_seek(io, size > kTailScan ? size - kTailScan : 0, SEEK_SET) >= 0) {
    Page page;
    while (read_page(s, &page) == 0) {
      LogicalStream *ls = find(d, page.h.serial);
      if (!ls || ls->index < 0 || page.h.granule < 0 || !ls->headers_done || ls->pts_offset) continue;
      AVStream *st = s->streams[ls->index];
      int64_t end = ls->map->granule_end(&ls->cs, page.h.granule);
      if (st->params->codec_id == CODEC_ID_OPUS) end -= ls->cs.pre_skip;
      st->start_time = 0;
      st->duration = end > 0 ? end : 0;
    }
  }
  (void)ioctx_seek(io, back, SEEK_SET);
}

int ogg_read_header(AVFormatContext *s) {
  auto *state = static_cast<OggDemuxState *>(s->priv);
  state->d = new (std::nothrow) OggDemux;
  if (!state->d) return AVERR_NOMEM;
  OggDemux *d = state->d;
  Page page;
  int64_t data_offset = -1;
  for (int pages = 0; pages < kMaxHeaderPages; pages++) {
    const int64_t pos = ioctx_tell(s->io);
    int ret = read_page(s, &page);
    if (ret < 0) {
      if (d->streams.empty()) return AVERR_INVALIDDATA;
      break;
    }
    if (!(page.h.flags & OGG_FLAG_BOS) && all_headers_done(d) && !d->streams.empty()) {
      // The first data page: read it again as data.
      data_offset = pos;
      if (ioctx_seek(s->io, pos, SEEK_SET) < 0) return AVERR_IO;
      break;
    }
    if ((ret = take_page(s, d, page)) < 0) return ret;
  }
  if (d->streams.empty()) return AVERR_INVALIDDATA;
  fmt_state(s)->data_offset = data_offset >= 0 ? data_offset : ioctx_tell(s->io);
  read_durations(s, d);
  return 0;
}

// The next queued packet, reading pages as needed.
int next_packet(AVFormatContext *s, OggDemux *d, Packet *out) {
  for (;;) {
    while (d->queue.empty()) {
      Page page;
      int ret = read_page(s, &page);
      if (ret < 0) return ret;
      if ((ret = take_page(s, d, page)) < 0) return ret;
    }
    Packet p = std::move(d->queue.front());
    d->queue.pop_front();
    if (p.stream == d->seek_stream) {
      if (p.pts != AV_TS_UNSET && p.pts + p.duration <= d->seek_target) continue;
      d->seek_stream = -1;
    }
    *out = std::move(p);
    return 0;
  }
}

int ogg_read_packet(AVFormatContext *s, AVPacket *pkt) {
  Packet p;
  if (int ret = next_packet(s, demux_of(s), &p); ret < 0) return ret;
  int ret = packet_new(pkt, static_cast<int>(p.data.size()));
  if (ret < 0) return ret;
  if (!p.data.empty()) std::memcpy(pkt->data, p.data.data(), p.data.size());
  pkt->stream_index = p.stream;
  pkt->pts = pkt->dts = p.pts;
  pkt->duration = p.duration;
  pkt->pos = p.pos;
  if (p.key) pkt->flags |= PACKET_FLAG_KEY;
  if (p.skip_start || p.skip_end) {
    uint8_t *sd = packet_new_side_data(pkt, PACKET_DATA_SKIP_SAMPLES, 10);
    if (!sd) return AVERR_NOMEM;
    for (int i = 0; i < 4; i++) {
      sd[i] = static_cast<uint8_t>(static_cast<uint32_t>(p.skip_start) >> (8 * i));
      sd[4 + i] = static_cast<uint8_t>(static_cast<uint32_t>(p.skip_end) >> (8 * i));
    }
  }
  if (p.new_extradata) {
    const AVCodecParams *par = s->streams[p.stream]->params;
    uint8_t *sd = packet_new_side_data(pkt, PACKET_DATA_NEW_EXTRADATA, static_cast<size_t>(par->extradata_size));
    if (!sd) return AVERR_NOMEM;
    if (par->extradata_size) std::memcpy(sd, par->extradata, static_cast<size_t>(par->extradata_size));
  }
  return 0;
}

// To the last page of the stream that ends at or before the target, from
// the first data page on; reading resumes there with fresh packet state.
int ogg_read_seek(AVFormatContext *s, int stream_index, int64_t timestamp, int) {
  OggDemux *d = demux_of(s);
  AVIOContext *io = s->io;
  if (stream_index < 0 || static_cast<uint32_t>(stream_index) >= s->stream_count) return -1;
  LogicalStream *target = nullptr;
  for (LogicalStream &ls : d->streams)
    if (ls.index == stream_index) target = &ls;
  if (!target || !target->map || target->pts_offset) return -1;  // chained parts seek generically
  if (ioctx_seek(io, fmt_state(s)->data_offset, SEEK_SET) < 0) return -1;
  int64_t best = fmt_state(s)->data_offset;
  Page page;
  for (;;) {
    const int64_t pos = ioctx_tell(io);
    if (read_page(s, &page) < 0) break;
    if (page.h.serial != target->serial || page.h.granule < 0) continue;
    if (target->map->granule_end(&target->cs, page.h.granule) > timestamp) break;
    best = pos;
  }
  d->queue.clear();
  d->seek_stream = -1;
  for (LogicalStream &ls : d->streams) {
    ls.partial.clear();
    ls.skip_fragment = false;
    ls.next_pts = AV_TS_UNSET;
    ls.cs.prev_blocksize = 0;
    ls.first_packet = best == fmt_state(s)->data_offset && !ls.pts_offset;
  }
  // Reading resumes after the last page that ends at or before the target.
  if (best != fmt_state(s)->data_offset) {
    if (ioctx_seek(io, best, SEEK_SET) < 0 || read_page(s, &page) < 0) return -1;
    // Times run on from its position (a packet it continues lost its
    // start and is skipped); Vorbis durations need the block before, so
    // its times come from the next position instead.
    LogicalStream *ls = find(d, page.h.serial);
    if (ls && page.h.granule >= 0 && ls->map && ls->map->codec != CODEC_ID_VORBIS)
      ls->next_pts = ls->map->granule_end(&ls->cs, page.h.granule) + ls->pts_offset;
  } else if (ioctx_seek(io, best, SEEK_SET) < 0) {
    return -1;
  }
  if (s->streams[stream_index]->params->kind == MEDIA_KIND_AUDIO) {
    d->seek_stream = stream_index;
    d->seek_target = timestamp;
  }
  return 0;
}

int ogg_read_close(AVFormatContext *s) {
  auto *state = static_cast<OggDemuxState *>(s->priv);
  delete state->d;
  state->d = nullptr;
  return 0;
}

}  // namespace

const AVDemuxer ogg_demuxer = {
    .name = "ogg",
    .long_name = "Ogg",
    .flags = FMT_GENERIC_INDEX | FMT_TS_DISCONT | FMT_NO_BYTE_SEEK,
    .extensions = "ogg,oga,ogv,opus,spx",
    .mime_types = "application/ogg,audio/ogg,video/ogg,audio/opus",
    .priv_size = sizeof(OggDemuxState),
    .internal_flags = FMT_INTERNAL_CLOSE_ON_FAIL,
    .op_probe = ogg_probe,
    .op_read_header = ogg_read_header,
    .op_read_packet = ogg_read_packet,
    .op_read_close = ogg_read_close,
    .op_read_seek = ogg_read_seek,
};
