// Scripted demuxers, the record format and probe decoders for the demuxing
// core's tests, with the registry hooks that make them visible.
#include "format/support/scripted_demuxer.h"

#include <cstring>

#include "codec/codec.h"
#include "codec/codec_seam.h"
#include "format/io/ioctx.h"
#include "util/channel_layout.h"
#include "util/dict.h"
#include "util/mem.h"
#include "util/packet.h"
#include "util/samplefmt.h"

namespace scripted {

namespace {

// Borrowed, not owned. Only the header and close callbacks check it for null; the packet and seek
// callbacks dereference it directly, so a script has to stay set while a context is in use.
Script *g_script = nullptr;
std::vector<const AVDemuxer *> g_demuxers;
bool g_demuxers_set = false;

// Copies a spec into a new stream of s. The script header, a packet entry with add_stream and the
// record header all come through here. An error return does not remove the stream, which by then
// already belongs to the context.
int add_stream(AVFormatContext *s, const StreamSpec &spec) {
  AVStream *st = fmt_new_stream(s);
  if (!st) return AVERR_NOMEM;
  DemuxStreamState *ds = fmt_stream_state(st);
  AVCodecParams *par = st->params;
  par->kind = spec.kind;
  par->codec_id = spec.codec_id;
  par->sample_rate = spec.sample_rate;
  // With zero channels the layout is left as fmt_new_stream made it, which lets a test describe
  // audio whose channel setup is still unknown.
  if (spec.channels > 0) {
    speaker_layout_default(&par->ch_layout, spec.channels);
    par->channels = spec.channels;
  }
  par->format = spec.format;
  par->frame_size = spec.frame_size;
  par->width = spec.width;
  par->height = spec.height;
  par->video_delay = spec.video_delay;
  par->bit_rate = spec.bit_rate;
  fmt_set_pts_info(st, spec.wrap_bits, static_cast<uint32_t>(spec.time_base.numerator),
                   static_cast<uint32_t>(spec.time_base.denominator));
  ds->parse_mode = spec.parse_mode;
  ds->request_probe = spec.request_probe;
  ds->start_skip_samples = spec.start_skip_samples;
  ds->skip_samples = spec.skip_samples;
  ds->first_discard_sample = spec.first_discard_sample;
  ds->last_discard_sample = spec.last_discard_sample;
  st->disposition = spec.disposition;
  st->start_time = spec.start_time;
  st->duration = spec.duration;
  st->avg_frame_rate = spec.avg_frame_rate;
  st->real_frame_rate = spec.real_frame_rate;
  // The picture is a complete packet of its own, so it needs the stream index and the key flag
  // just like a packet that was read.
  if (!spec.attached_pic.empty()) {
    if (packet_new(&st->attached_pic, static_cast<int>(spec.attached_pic.size())) < 0) return AVERR_NOMEM;
    std::memcpy(st->attached_pic.data, spec.attached_pic.data(), spec.attached_pic.size());
    st->attached_pic.stream_index = st->stream_index;
    st->attached_pic.flags |= PACKET_FLAG_KEY;
  }
  if (!spec.side_data.empty()) {
    uint8_t *p = fmt_stream_new_side_data(st, spec.side_data_kind, spec.side_data.size());
    if (!p) return AVERR_NOMEM;
    std::memcpy(p, spec.side_data.data(), spec.side_data.size());
  }
  if (!spec.language.empty() && strdict_set(&st->metadata, "language", spec.language.c_str(), 0) < 0)
    return AVERR_NOMEM;
  return 0;
}

int script_read_header(AVFormatContext *s) {
  Script *sc = g_script;
  if (!sc) return AVERR_INVAL;
  // Checked before any stream is added, so a scripted header failure leaves the context without
  // streams.
  if (sc->header_error) return sc->header_error;
  s->ctx_flags |= sc->ctx_flags;
  for (const StreamSpec &spec : sc->streams) {
    int ret = add_stream(s, spec);
    if (ret < 0) return ret;
  }
  if (sc->duration != AV_TS_UNSET) s->duration = sc->duration;
  s->bit_rate = sc->bit_rate;
  for (const auto &kv : sc->metadata)
    if (strdict_set(&s->metadata, kv.first.c_str(), kv.second.c_str(), 0) < 0) return AVERR_NOMEM;
  return 0;
}

int script_read_packet(AVFormatContext *s, AVPacket *pkt) {
  Script *sc = g_script;
  sc->read_calls++;
  // The cursor does not move here, so every further read returns end_error again until a seek
  // moves it back.
  if (sc->next >= sc->packets.size()) return sc->end_error;
  // The cursor advances before the error check, so an error entry is used up by one call. An
  // AVERR_AGAIN entry followed by a packet gives AVERR_AGAIN once and the packet on the next read.
  const PacketSpec &p = sc->packets[sc->next++];
  if (p.error) return p.error;
  // Created before the packet is filled, so that p.stream may already name the new stream.
  if (p.add_stream) {
    int ret = add_stream(s, p.new_stream);
    if (ret < 0) return ret;
  }
  const int size = p.data.empty() ? p.size : static_cast<int>(p.data.size());
  int ret = packet_new(pkt, size);
  if (ret < 0) return ret;
  // The cursor has already advanced, so it differs from packet to packet and makes the patterns
  // distinct: the first entry gives 1, 8, 15, ... and the second 2, 9, 16, ...
  for (int i = 0; i < size; i++)
    pkt->data[i] = p.data.empty() ? static_cast<uint8_t>(i * 7 + sc->next) : p.data[static_cast<size_t>(i)];
  pkt->stream_index = p.stream;
  pkt->pts = p.pts;
  pkt->dts = p.dts;
  pkt->duration = p.duration;
  pkt->flags = p.flags;
  // Like a real demuxer: the byte position of the packet in its input.
  pkt->pos = p.pos >= 0 ? p.pos : sc->byte_pos;
  // Grows by the payload size even when the entry gave its own position. Two default 16-byte
  // packets are reported at 0 and 16.
  sc->byte_pos += size;
  return 0;
}

int script_read_close(AVFormatContext *) {
  // Closing has to work without a script too, since script_read_header refuses to open in that
  // case but does not prevent a close.
  if (g_script) g_script->close_calls++;
  return 0;
}

// Moves the cursor to the first packet, in script order, whose timestamp is at or after ts; the
// seek flags are ignored. With dts 0, 3000 and 6000, a seek to 3500 selects index 2. A negative
// stream_index accepts packets of any stream.
int script_read_seek(AVFormatContext *s, int stream_index, int64_t ts, int) {
  Script *sc = g_script;
  sc->seek_calls++;
  sc->seek_targets.push_back(ts);
  // The target is logged even for a refused seek, but the cursor stays put. Script::seek_result
  // starts at -1, so a test has to set it to zero or more before seeks succeed.
  if (sc->seek_result < 0) return sc->seek_result;
  // The fallback when no packet matches: reading restarts at the beginning.
  sc->next = 0;
  for (size_t i = 0; i < sc->packets.size(); i++) {
    const PacketSpec &p = sc->packets[i];
    // A packet without dts is judged by its pts; one with neither can't be a seek target.
    const int64_t t = p.dts != AV_TS_UNSET ? p.dts : p.pts;
    if ((stream_index < 0 || p.stream == stream_index) && t != AV_TS_UNSET && t >= ts) {
      sc->next = i;
      break;
    }
  }
  (void)s;
  return sc->seek_result;
}

// Only logs the request: each call adds three entries to seek_targets, in the order minimum,
// target, maximum. The packet cursor is not moved, so reading goes on where it was.
int script_read_seek_range(AVFormatContext *, int, int64_t min_ts, int64_t ts, int64_t max_ts, int) {
  Script *sc = g_script;
  sc->seek_calls++;
  sc->seek_targets.push_back(min_ts);
  sc->seek_targets.push_back(ts);
  sc->seek_targets.push_back(max_ts);
  return sc->seek_result;
}

// Sets no probe callback, extension or MIME type, so there is nothing to detect these demuxers by;
// tests pass the descriptor to open().
AVDemuxer make_script_demuxer(const char *name, int32_t flags) {
  AVDemuxer d{};
  d.name = name;
  d.long_name = "Scripted test demuxer";
  d.flags = FMT_NO_FILE | flags;
  d.op_read_header = script_read_header;
  d.op_read_packet = script_read_packet;
  d.op_read_close = script_read_close;
  return d;
}

AVDemuxer with_seek(AVDemuxer d) {
  d.op_read_seek = script_read_seek;
  return d;
}

AVDemuxer with_range(AVDemuxer d) {
  d.op_read_seek_range = script_read_seek_range;
  return d;
}

// ---- Record format ----------------------------------------------------------------

constexpr char kMagic[8] = {'V', 'X', 'R', 'E', 'C', '1', 0, 0};
// Bytes per stream entry: kind 1, codec id 4, time base 4 + 4, sample rate 4, channels 1, width 2,
// height 2.
constexpr int kStreamEntry = 22;
// Bytes before a record's payload: sync 3, stream 1, flags 1, pts 8, dts 8, duration 4, size 4.
// That puts pts at offset 5, dts at 13, duration at 21 and size at 25. Reader, writer and
// record_positions all depend on this layout.
constexpr int kRecordHeader = 29;

// Appends the low n bytes of x, lowest first: 0x1234 with n = 2 becomes 34 12. Higher bits are
// dropped.
void put_le(std::vector<uint8_t> &v, uint64_t x, int n) {
  for (int i = 0; i < n; i++) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// Inverse of put_le. The result is not sign-extended, so callers cast it to the field's signed
// type to get negative values back.
uint64_t get_le(const uint8_t *p, int n) {
  uint64_t x = 0;
  for (int i = n - 1; i >= 0; i--) x = (x << 8) | p[i];
  return x;
}

int record_probe(const ProbeData *pd) {
  // The size test comes first so that memcmp stays inside the probe buffer. Six bytes are enough
  // for a match here, while the header reader insists on all eight.
  return pd->buf_size >= 8 && std::memcmp(pd->buf, kMagic, 6) == 0 ? PROBE_SCORE_MAX : 0;
}

int record_read_header(AVFormatContext *s) {
  uint8_t hdr[9];
  // Eight magic bytes and the stream count. After the stream entries the input stands on the first
  // record, at 9 + 22 * count.
  if (ioctx_read(s->io, hdr, 9) != 9 || std::memcmp(hdr, kMagic, 8) != 0) return AVERR_INVALIDDATA;
  for (int i = 0; i < hdr[8]; i++) {
    uint8_t e[kStreamEntry];
    if (ioctx_read(s->io, e, kStreamEntry) != kStreamEntry) return AVERR_INVALIDDATA;
    StreamSpec spec;
    spec.kind = static_cast<AVMediaKind>(e[0]);
    spec.codec_id = static_cast<AVCodecID>(get_le(e + 1, 4));
    spec.time_base = {static_cast<int32_t>(get_le(e + 5, 4)), static_cast<int32_t>(get_le(e + 9, 4))};
    spec.sample_rate = static_cast<int32_t>(get_le(e + 13, 4));
    spec.channels = e[17];
    spec.width = static_cast<int32_t>(get_le(e + 18, 2));
    spec.height = static_cast<int32_t>(get_le(e + 20, 2));
    // The file does not store a format, so it is derived from the kind: s16 for audio, 0 for
    // video, -1 for anything else.
    spec.format = spec.kind == MEDIA_KIND_AUDIO ? SAMPLEFMT_S16 : spec.kind == MEDIA_KIND_VIDEO ? 0 : -1;
    int ret = add_stream(s, spec);
    if (ret < 0) return ret;
  }
  return 0;
}

// Finds the next record at or after the current position; fills hdr.
bool record_sync(AVIOContext *io, uint8_t *hdr, int64_t *start) {
  uint32_t state = 0;
  for (;;) {
    const int64_t here = ioctx_tell(io);
    uint8_t b;
    if (ioctx_read(io, &b, 1) != 1) return false;
    // Keeps the last three bytes read, so the search moves on one byte at a time and works from
    // any offset. In 52 52 A5 5A the first 52 is shifted out and the last three bytes match. At
    // the match, here is the offset of the 5A, two past the record's start.
    state = ((state << 8) | b) & 0xFFFFFF;
    if (state == 0x52A55A) {
      *start = here - 2;
      // The sync bytes are already consumed; putting them back lets callers use offsets counted
      // from the record's start.
      hdr[0] = 'R';
      hdr[1] = 0xA5;
      hdr[2] = 0x5A;
      return ioctx_read(io, hdr + 3, kRecordHeader - 3) == kRecordHeader - 3;
    }
  }
}

int record_read_packet(AVFormatContext *s, AVPacket *pkt) {
  uint8_t hdr[kRecordHeader];
  int64_t start = 0;
  if (!record_sync(s->io, hdr, &start)) return AVERR_EOF;
  const int stream = hdr[3];
  const int32_t size = static_cast<int32_t>(get_le(hdr + 25, 4));
  // Checked before allocating: the stream must exist and the payload may be at most 1 MiB. A size
  // with its top bit set arrives here as negative.
  if (stream >= static_cast<int>(s->stream_count) || size < 0 || size > (1 << 20)) return AVERR_INVALIDDATA;
  int ret = packet_new(pkt, size);
  if (ret < 0) return ret;
  if (size && ioctx_read(s->io, pkt->data, size) != size) {
    // A cut-off payload counts as the end of input, and the packet allocated above must be
    // released first.
    packet_unref(pkt);
    return AVERR_EOF;
  }
  pkt->stream_index = stream;
  pkt->flags = hdr[4];
  pkt->pts = static_cast<int64_t>(get_le(hdr + 5, 8));
  pkt->dts = static_cast<int64_t>(get_le(hdr + 13, 8));
  pkt->duration = static_cast<int32_t>(get_le(hdr + 21, 4));
  // The start of the record, not of its payload, so it equals the matching entry of
  // record_positions and can be sought to directly.
  pkt->pos = start;
  return 0;
}

// Searches forward from *ppos for a key record of the stream that has a dts, stores its start in
// *ppos and returns the dts. On failure it returns AV_TS_UNSET and leaves *ppos alone. A record
// starting exactly at pos_limit still counts.
int64_t record_read_timestamp(AVFormatContext *s, int stream_index, int64_t *ppos, int64_t pos_limit) {
  record_read_timestamp_calls++;
  if (ioctx_seek(s->io, *ppos, SEEK_SET) < 0) return AV_TS_UNSET;
  for (;;) {
    uint8_t hdr[kRecordHeader];
    int64_t start = 0;
    if (!record_sync(s->io, hdr, &start)) return AV_TS_UNSET;
    if (start > pos_limit) return AV_TS_UNSET;
    const int stream = hdr[3];
    const int64_t dts = static_cast<int64_t>(get_le(hdr + 13, 8));
    const int32_t size = static_cast<int32_t>(get_le(hdr + 25, 4));
    if ((stream_index < 0 || stream == stream_index) && (hdr[4] & PACKET_FLAG_KEY) && dts != AV_TS_UNSET) {
      *ppos = start;
      return dts;
    }
    // Jumps over the payload of a rejected record so that its bytes are not searched for a sync
    // pattern.
    if (size > 0) (void)ioctx_skip(s->io, size);
  }
}

// The binary variant can be detected by content or extension and offers the timestamp reader. The
// other has neither and sets FMT_GENERIC_INDEX instead. Both read the same file layout.
AVDemuxer make_record_demuxer(const char *name, bool binary) {
  AVDemuxer d{};
  d.name = name;
  d.long_name = "Test record format";
  d.flags = binary ? 0 : FMT_GENERIC_INDEX;
  d.extensions = binary ? "vxrec" : nullptr;
  d.op_probe = binary ? record_probe : nullptr;
  d.op_read_header = record_read_header;
  d.op_read_packet = record_read_packet;
  d.op_read_timestamp = binary ? record_read_timestamp : nullptr;
  return d;
}

// ---- Probe-only demuxers ------------------------------------------------------------------

int probe_aaaa(const ProbeData *pd) { return pd->buf_size >= 4 && std::memcmp(pd->buf, "AAAA", 4) == 0 ? 100 : 0; }
// A probe that rejects everything, so that vxprobe_mime can be told apart by its MIME type alone.
int probe_zero(const ProbeData *) { return 0; }
int empty_header(AVFormatContext *) { return 0; }
int eof_packet(AVFormatContext *, AVPacket *) { return AVERR_EOF; }

AVDemuxer make_probe_demuxer(const char *name, int (*probe)(const ProbeData *), const char *ext, const char *mime) {
  AVDemuxer d{};
  d.name = name;
  d.long_name = "Probe test demuxer";
  d.extensions = ext;
  d.mime_types = mime;
  d.op_probe = probe;
  d.op_read_header = empty_header;
  d.op_read_packet = eof_packet;
  return d;
}

// ---- Probe decoders -------------------------------------------------------------------

int count_open(AVCodecContext *) {
  probe_decoder_opens++;
  return 0;
}

// Ignores the payload and sets the picture parameters on every call. It reports the whole packet
// as consumed, or 0 for a null packet, and never delivers a frame.
int video_decode(AVCodecContext *ctx, AVFrame *, int *got, AVPacket *pkt) {
  probe_decoder_calls++;
  ctx->width = 320;
  ctx->height = 240;
  ctx->pix_fmt = PIXFMT_YUV420P;
  *got = 0;
  return pkt ? pkt->size : 0;
}

int audio_decode(AVCodecContext *ctx, AVFrame *, int *got, AVPacket *pkt) {
  probe_decoder_calls++;
  ctx->sample_fmt = SAMPLEFMT_S16;
  // Only fills gaps: a sample rate or layout already in the context is kept, while a zero rate
  // becomes 8000 and an empty layout becomes mono.
  if (!ctx->sample_rate) ctx->sample_rate = 8000;
  if (!ctx->ch_layout.count) speaker_layout_default(&ctx->ch_layout, 1);
  *got = 0;
  return pkt ? pkt->size : 0;
}

AVCodec make_probe_decoder(const char *name, AVMediaKind kind, AVCodecID id,
                           int (*decode)(AVCodecContext *, AVFrame *, int *, AVPacket *)) {
  AVCodec c{};
  c.name = name;
  c.long_name = "Test probe decoder";
  c.kind = kind;
  c.id = id;
  c.cb_kind = CODEC_CB_DECODE;
  c.init = count_open;
  c.cb.decode = decode;
  return c;
}

const AVCodec kVideoDecoder = make_probe_decoder("vxprobe_video", MEDIA_KIND_VIDEO, CODEC_ID_DAALA, video_decode);
// Finds its channel configuration itself, as real audio decoders do.
const AVCodec kAudioDecoder = [] {
  AVCodec c = make_probe_decoder("vxprobe_audio", MEDIA_KIND_AUDIO, CODEC_ID_4GV, audio_decode);
  c.capabilities = CAP_CHCONF;
  return c;
}();

}  // namespace

// Nothing in these helpers resets the counters, so a test has to zero them or compare with a value
// taken beforehand.
int record_read_timestamp_calls = 0;
int probe_decoder_calls = 0;
int probe_decoder_opens = 0;

const AVDemuxer script_demuxer = make_script_demuxer("vxscript", 0);
const AVDemuxer script_gi_demuxer = make_script_demuxer("vxscript_gi", FMT_GENERIC_INDEX);
const AVDemuxer script_seek_demuxer = with_seek(make_script_demuxer("vxscript_seek", 0));
const AVDemuxer script_range_demuxer = with_range(make_script_demuxer("vxscript_range", 0));
const AVDemuxer record_demuxer = make_record_demuxer("vxrec", true);
const AVDemuxer record_gen_demuxer = make_record_demuxer("vxrec_gen", false);
const AVDemuxer probe_a_demuxer = make_probe_demuxer("vxprobe_a", probe_aaaa, nullptr, nullptr);
const AVDemuxer probe_b_demuxer = make_probe_demuxer("vxprobe_b", probe_aaaa, nullptr, nullptr);
const AVDemuxer probe_ext_demuxer = make_probe_demuxer("vxprobe_ext", nullptr, "vxe", nullptr);
const AVDemuxer probe_mime_demuxer = make_probe_demuxer("vxprobe_mime", probe_zero, nullptr, "audio/x-vxtest");

const AVCodec *probe_video_decoder() { return &kVideoDecoder; }
const AVCodec *probe_audio_decoder() { return &kAudioDecoder; }

void set_script(Script *script) { g_script = script; }
Script *current_script() { return g_script; }

void set_registered(std::vector<const AVDemuxer *> demuxers) {
  g_demuxers = std::move(demuxers);
  // The list is walked up to a null entry, so callers pass it without one. An empty list is a
  // valid choice; the flag below keeps fmt_test_demuxers from replacing it with the default.
  g_demuxers.push_back(nullptr);
  g_demuxers_set = true;
}

int open(AVFormatContext **s, const AVDemuxer *d, const char *options) {
  AVStrDict *opts = nullptr;
  if (options && strdict_parse(&opts, options, "=", ":", 0) < 0) return AVERR_INVAL;
  int ret = fmt_open_input(s, "script:", d, &opts);
  // Options still in the dictionary after the open are freed without being checked.
  strdict_free(&opts);
  return ret;
}

// Returns the last fmt_read_frame result. If limit runs out first, that is 0 or AVERR_AGAIN rather
// than a final error. AVERR_AGAIN results count towards limit, so a source that keeps returning it
// cannot loop forever.
int read_all(AVFormatContext *s, std::vector<ReadPacket> *out, int limit) {
  AVPacket *pkt = packet_alloc();
  if (!pkt) return AVERR_NOMEM;
  int ret = 0;
  for (int n = 0; n < limit; n++) {
    ret = fmt_read_frame(s, pkt);
    if (ret == AVERR_AGAIN) continue;
    if (ret < 0) break;
    ReadPacket rp{pkt->stream_index, pkt->pts, pkt->dts, pkt->duration, pkt->pos, pkt->flags, pkt->size, {}, false};
    size_t sz = 0;
    // The bytes are copied because the packet is unreferenced before the next read.
    if (uint8_t *p = packet_get_side_data(pkt, PACKET_DATA_SKIP_SAMPLES, &sz)) rp.skip_side_data.assign(p, p + sz);
    rp.has_global_side_data = packet_get_side_data(pkt, PACKET_DATA_REPLAYGAIN, nullptr) != nullptr;
    out->push_back(std::move(rp));
    packet_unref(pkt);
  }
  packet_free(&pkt);
  return ret;
}

// Writes the layout that record_read_header and record_read_packet parse; field order and widths
// must match theirs.
std::vector<uint8_t> build_record_file(const std::vector<StreamSpec> &streams,
                                       const std::vector<RecordPacket> &packets) {
  std::vector<uint8_t> v(kMagic, kMagic + 8);
  // The count is one byte, so a file can describe at most 255 streams.
  v.push_back(static_cast<uint8_t>(streams.size()));
  for (const StreamSpec &sp : streams) {
    v.push_back(static_cast<uint8_t>(sp.kind));
    put_le(v, static_cast<uint32_t>(sp.codec_id), 4);
    put_le(v, static_cast<uint32_t>(sp.time_base.numerator), 4);
    put_le(v, static_cast<uint32_t>(sp.time_base.denominator), 4);
    put_le(v, static_cast<uint32_t>(sp.sample_rate), 4);
    v.push_back(static_cast<uint8_t>(sp.channels));
    put_le(v, static_cast<uint32_t>(sp.width), 2);
    put_le(v, static_cast<uint32_t>(sp.height), 2);
  }
  for (const RecordPacket &p : packets) {
    v.push_back('R');
    v.push_back(0xA5);
    v.push_back(0x5A);
    v.push_back(static_cast<uint8_t>(p.stream));
    v.push_back(static_cast<uint8_t>(p.flags));
    put_le(v, static_cast<uint64_t>(p.pts), 8);
    put_le(v, static_cast<uint64_t>(p.dts), 8);
    put_le(v, static_cast<uint32_t>(p.duration), 4);
    put_le(v, static_cast<uint32_t>(p.size), 4);
    // A payload of zeros cannot contain the sync pattern, so a search starting inside it ends at
    // the next record.
    v.insert(v.end(), static_cast<size_t>(p.size), 0);
  }
  return v;
}

std::vector<int64_t> record_positions(const std::vector<StreamSpec> &streams,
                                      const std::vector<RecordPacket> &packets) {
  std::vector<int64_t> pos;
  // With one stream the first record is at 9 + 22 = 31; if its payload has 32 bytes, the second is
  // at 31 + 29 + 32 = 92.
  int64_t at = 9 + kStreamEntry * static_cast<int64_t>(streams.size());
  for (const RecordPacket &p : packets) {
    pos.push_back(at);
    at += kRecordHeader + p.size;
  }
  return pos;
}

void restore_registered() {
  // Leaves out probe_b_demuxer, whose score would tie with probe_a_demuxer on the same data; a
  // test of ties registers it itself.
  set_registered({&script_demuxer, &script_gi_demuxer, &script_seek_demuxer, &script_range_demuxer, &record_demuxer,
                  &record_gen_demuxer, &probe_a_demuxer, &probe_ext_demuxer, &probe_mime_demuxer});
}

}  // namespace scripted

const AVDemuxer *const *fmt_test_demuxers() noexcept {
  // Installs the default list on first use if no test has chosen one. The returned pointer is
  // valid only until the next set_registered, which replaces the vector's contents.
  if (!scripted::g_demuxers_set) scripted::restore_registered();
  return scripted::g_demuxers.data();
}

const AVCodec *const *codec_registry_test_codecs() noexcept {
  static const AVCodec *const kCodecs[] = {scripted::probe_video_decoder(), scripted::probe_audio_decoder(), nullptr};
  return kCodecs;
}
