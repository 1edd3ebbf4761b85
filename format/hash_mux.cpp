// Checksum muxers. Their output is text:
//   "crc":        CRC=0x<adler32 of all packet data>
//   "md5", "hash": <NAME>=<hex digest of all packet data>
//   "streamhash": <stream>,<media letter>,<NAME>=<hex> per stream
//   "framecrc", "framemd5", "framehash": '#' header lines (version 2: hash,
//   and per stream time base, media type, codec and its parameters), then
//   one line per packet: stream, dts, pts, duration, size, hash (framecrc:
//   0x<adler32>); unset timestamps print as N/A.
#include "format/hash_mux.h"

#include <cinttypes>
#include <cstddef>

#include "codec/codec_id.h"
#include "format/io/ioctx.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/pixfmt.h"

namespace {

// Digests packet payloads and prints the results as text; one set of callbacks serves seven
// muxers, which info_of tells apart. hash_init_mux has to run first: it settles the algorithm and
// allocates the HashCtx array that the header, packet and trailer code share through HashMuxState.
// In whole-output and per-stream mode packets feed running contexts and the trailer prints the
// digests. In per-packet mode the header describes the streams, each packet restarts the single
// context and prints its own line, and the trailer adds nothing. hash_deinit releases the array.
enum class HashMode { kWhole, kStream, kFrame };

// Derived from the muxer's address on each callback, so it needs no room in HashMuxState.
struct HashMuxInfo {
  HashMode mode;
  bool crc;  // the fixed adler32 of "crc" and "framecrc"
};

// Compares addresses, not names. The last return covers "hash" and "md5", which differ just in
// their default algorithm; a new muxer without a branch here would also behave as a whole-output
// hash.
HashMuxInfo info_of(const AVMuxer *m) {
  if (m == &crc_muxer) return {HashMode::kWhole, true};
  if (m == &framecrc_muxer) return {HashMode::kFrame, true};
  if (m == &framehash_muxer || m == &framemd5_muxer) return {HashMode::kFrame, false};
  if (m == &streamhash_muxer) return {HashMode::kStream, false};
  return {HashMode::kWhole, false};
}

// Stores the chosen kind inside each context, and later callbacks read it back from there, so
// hash_name matters just once. After a failed allocation ctx stays null and hash_deinit has
// nothing to release.
int hash_init_mux(AVFormatContext *s) {
  auto *h = static_cast<HashMuxState *>(s->priv);
  const HashMuxInfo info = info_of(s->muxer);
  HashKind kind = HASH_ADLER32;
  // The fixed-adler32 muxers have no "hash" option, so the short circuit keeps their unset
  // hash_name from being looked up.
  if (!info.crc && hash_kind_from_name(h->hash_name, &kind) < 0) {
    log_message(s, LOG_ERROR, "Invalid hash type: %s\n", h->hash_name ? h->hash_name : "");
    return AVERR_INVAL;
  }
  h->per_stream = info.mode == HashMode::kStream;
  h->stream_count = h->per_stream ? static_cast<int32_t>(s->stream_count) : 1;
  if (h->stream_count < 1) h->stream_count = 1;
  h->ctx = static_cast<HashCtx *>(mem_alloc_array_zeroed(static_cast<size_t>(h->stream_count), sizeof(HashCtx)));
  if (!h->ctx) return AVERR_NOMEM;
  for (int32_t i = 0; i < h->stream_count; i++) hash_init(&h->ctx[i], kind);
  return 0;
}

// Accepts a missing private state, and clearing ctx lets it run a second time without a double
// free.
void hash_deinit(AVFormatContext *s) {
  auto *h = static_cast<HashMuxState *>(s->priv);
  if (!h) return;
  mem_free(h->ctx);
  h->ctx = nullptr;
}

// Version 1 stops after the time base line; version 2 goes on with media type, codec and the audio
// or video parameters. Other media kinds get no parameter lines.
void write_stream_header(AVFormatContext *s, const AVStream *st, int version) {
  AVIOContext *io = s->io;
  const int i = st->stream_index;
  ioctx_printf(io, "#tb %d: %d/%d\n", i, st->time_base.numerator, st->time_base.denominator);
  if (version < 2) return;
  const AVCodecParams *par = st->params;
  const char *kind = media_kind_name(par->kind);
  ioctx_printf(io, "#media_type %d: %s\n", i, kind ? kind : "unknown");
  ioctx_printf(io, "#codec_id %d: %s\n", i, codec_name_of(par->codec_id));
  if (par->kind == MEDIA_KIND_AUDIO) {
    char layout[128] = "unknown";
    // On failure the name is emptied, so a partly written description doesn't reach the output.
    if (speaker_layout_describe(&par->ch_layout, layout, sizeof(layout)) < 0) layout[0] = 0;
    ioctx_printf(io, "#sample_rate %d: %d\n", i, par->sample_rate);
    ioctx_printf(io, "#channel_layout_name %d: %s\n", i, layout);
  } else if (par->kind == MEDIA_KIND_VIDEO) {
    const char *pix = pixfmt_name(static_cast<AVPixFmt>(par->format));
    ioctx_printf(io, "#dimensions %d: %dx%d\n", i, par->width, par->height);
    ioctx_printf(io, "#sar %d: %d/%d\n", i, st->sample_aspect_ratio.numerator, st->sample_aspect_ratio.denominator);
    // A format without a name drops the line altogether instead of printing a placeholder.
    if (pix) ioctx_printf(io, "#pixel_format %d: %s\n", i, pix);
  }
}

// Prints nothing outside per-packet mode. The hash name is taken from ctx[0], so hash_init_mux
// must have succeeded before; framecrc leaves that line out because its checksum is not
// selectable.
int hash_write_header(AVFormatContext *s) {
  auto *h = static_cast<HashMuxState *>(s->priv);
  const HashMuxInfo info = info_of(s->muxer);
  if (info.mode != HashMode::kFrame) return 0;
  AVIOContext *io = s->io;
  ioctx_printf(io, "#format: frame checksums\n#version: %d\n", h->format_version);
  if (h->format_version >= 2 && !info.crc) ioctx_printf(io, "#hash: %s\n", hash_name(h->ctx[0].kind));
  for (uint32_t i = 0; i < s->stream_count; i++) write_stream_header(s, s->streams[i], h->format_version);
  ioctx_printf(io, "#stream#, dts,        pts, duration,     size, hash\n");
  return 0;
}

void format_ts(char *buf, size_t size, int64_t ts) {
  if (ts == AV_TS_UNSET)
    snprintf(buf, size, "N/A");
  else
    snprintf(buf, size, "%" PRId64, ts);
}

// Whole-output and per-stream modes only update a running context here and write no text;
// per-packet mode finishes a digest and prints a line for every call.
int hash_write_packet(AVFormatContext *s, AVPacket *pkt) {
  auto *h = static_cast<HashMuxState *>(s->priv);
  const HashMuxInfo info = info_of(s->muxer);
  // A negative size counts as empty, since converting it straight to size_t would give a huge
  // length.
  const size_t size = pkt->size > 0 ? static_cast<size_t>(pkt->size) : 0;
  if (info.mode != HashMode::kFrame) {
    const int idx = h->per_stream ? pkt->stream_index : 0;
    // stream_count was fixed in hash_init_mux, so a negative index or one past that count is
    // refused before it can reach memory outside ctx.
    if (idx < 0 || idx >= h->stream_count) return AVERR_INVAL;
    hash_update(&h->ctx[idx], pkt->data, size);
    return 0;
  }
  HashCtx *ctx = &h->ctx[0];
  // The previous packet finalised this context, so it must be initialised again; the kind survives
  // in the context and is passed back in.
  hash_init(ctx, ctx->kind);
  hash_update(ctx, pkt->data, size);
  // Room for "0x", two digits for each of up to 32 bytes and the NUL: 2 + 64 + 1 = 67.
  char hex[2 * HASH_MAX_SIZE + 3];
  if (info.crc) {
    uint8_t d[4];
    hash_final(ctx, d);
    // The checksum bytes arrive big-endian, so printing them in order gives the usual number: 11
    // e6 03 98 becomes 0x11e60398.
    snprintf(hex, sizeof(hex), "0x%02x%02x%02x%02x", d[0], d[1], d[2], d[3]);
  } else {
    hash_final_hex(ctx, hex);
  }
  // The longest int64_t in decimal, INT64_MIN, takes 20 characters plus the NUL, so 24 bytes hold
  // any timestamp.
  char dts[24], pts[24];
  format_ts(dts, sizeof(dts), pkt->dts);
  format_ts(pts, sizeof(pts), pkt->pts);
  // dts and pts are padded to ten columns and duration and size to eight, which lines them up
  // under the header's column titles. Longer values widen the column and are not cut.
  ioctx_printf(s->io, "%d, %10s, %10s, %8" PRId64 ", %8d, %s\n", pkt->stream_index, dts, pts, pkt->duration,
               pkt->size, hex);
  return 0;
}

// Finalises the running contexts, so no packet may be hashed after it unless they are initialised
// again.
int hash_write_trailer(AVFormatContext *s) {
  auto *h = static_cast<HashMuxState *>(s->priv);
  const HashMuxInfo info = info_of(s->muxer);
  if (info.mode == HashMode::kFrame) return 0;
  char hex[2 * HASH_MAX_SIZE + 1];
  // Of the modes that get this far, the fixed checksum occurs just with "crc", which hashes
  // everything into ctx[0].
  if (info.crc) {
    uint8_t d[4];
    hash_final(&h->ctx[0], d);
    ioctx_printf(s->io, "CRC=0x%02x%02x%02x%02x\n", d[0], d[1], d[2], d[3]);
    return 0;
  }
  for (int32_t i = 0; i < h->stream_count; i++) {
    // Read before finalising, because the context's content is not to be relied on afterwards.
    const HashKind kind = h->ctx[i].kind;
    hash_final_hex(&h->ctx[i], hex);
    if (h->per_stream) {
      const AVStream *st = s->streams[i];
      ioctx_printf(s->io, "%d,%c,%s=%s\n", i, media_kind_letter(st->params->kind), hash_name(kind), hex);
    } else {
      ioctx_printf(s->io, "%s=%s\n", hash_name(kind), hex);
    }
  }
  return 0;
}

// Checksums are taken of any payload.
int hash_query_codec(AVCodecID, int) { return 1; }

constexpr uint32_t kEnc = OPTF_ENCODING;

// The offset makes the option parser write the name straight into HashMuxState, where
// hash_init_mux picks it up; def is the algorithm used when the user sets none.
#define HASH_OPTION(def) \
  {"hash", "set hash to use (md5, sha1, sha256, crc32, adler32)", offsetof(HashMuxState, hash_name), OPT_STRING, \
   {.str = def}, 0, 0, kEnc, nullptr}
// Limited to 1 and 2 with 2 as default, so the header code needs to tell just these two layouts
// apart.
#define VERSION_OPTION                                                                                          \
  {"format_version", "file format version (1: time bases only, 2: also stream parameters and hash name)",       \
   offsetof(HashMuxState, format_version), OPT_INT, {.i64 = 2}, 1, 2, kEnc, nullptr}
// The null name ends an option table, so this entry has to come last.
#define END_OPTION {nullptr, nullptr, 0, OPT_FLAGS, {.i64 = 0}, 0, 0, 0, nullptr}

const AVOption kSha256Options[] = {HASH_OPTION("sha256"), END_OPTION};
const AVOption kMd5Options[] = {HASH_OPTION("md5"), END_OPTION};
const AVOption kFrameSha256Options[] = {HASH_OPTION("sha256"), VERSION_OPTION, END_OPTION};
const AVOption kFrameMd5Options[] = {HASH_OPTION("md5"), VERSION_OPTION, END_OPTION};
// No "hash" entry here: framecrc's algorithm is fixed, and an option for it would have no effect.
const AVOption kFrameCrcOptions[] = {VERSION_OPTION, END_OPTION};

#define HASH_CLASS(var, class_name, opts) \
  const AVClass var = {.name = class_name, .item_name_fn = default_item_name, .options = opts, .category = CAT_MUXER};
HASH_CLASS(kHashClass, "hash muxer", kSha256Options)
HASH_CLASS(kMd5Class, "md5 muxer", kMd5Options)
HASH_CLASS(kStreamHashClass, "streamhash muxer", kSha256Options)
HASH_CLASS(kFrameHashClass, "framehash muxer", kFrameSha256Options)
HASH_CLASS(kFrameMd5Class, "framemd5 muxer", kFrameMd5Options)
HASH_CLASS(kFrameCrcClass, "framecrc muxer", kFrameCrcOptions)
const AVClass kCrcClass = {.name = "crc muxer", .item_name_fn = default_item_name, .category = CAT_MUXER};

// A digest over payload bytes alone doesn't depend on dts or pts, so these muxers declare that
// they need no timestamps.
constexpr int32_t kWholeFlags = FMT_NO_TIMESTAMPS;
// Per-packet output prints timestamps as they come, so equal and negative values are declared
// acceptable.
constexpr int32_t kFrameFlags = FMT_VARIABLE_FPS | FMT_TS_NONSTRICT | FMT_TS_NEGATIVE;

}  // namespace

// All muxers share these callbacks and the private state size; what differs is the name, the flags
// and the option class. The state is sized here, so fields added to HashMuxState are covered
// automatically.
#define HASH_MUXER(var, muxer_name, muxer_long_name, muxer_flags, cls)      \
  const AVMuxer var = {                                                    \
      .name = muxer_name,                                                  \
      .long_name = muxer_long_name,                                        \
      .audio_codec = CODEC_ID_PCM_S16LE,                                   \
      .video_codec = CODEC_ID_RAWVIDEO,                                    \
      .flags = muxer_flags,                                                \
      .priv_class = cls,                                                   \
      .priv_size = static_cast<int32_t>(sizeof(HashMuxState)),             \
      .op_write_header = hash_write_header,                                \
      .op_write_packet = hash_write_packet,                                \
      .op_write_trailer = hash_write_trailer,                              \
      .op_query_codec = hash_query_codec,                                  \
      .op_init = hash_init_mux,                                            \
      .op_deinit = hash_deinit,                                            \
  };


// These stand outside the unnamed namespace. A const object at namespace scope has internal
// linkage by default; the extern declarations in hash_mux.h give these external linkage, so a new
// muxer needs one there as well.
HASH_MUXER(crc_muxer, "crc", "CRC testing: CRC=0x<adler32 of all packets>", kWholeFlags, &kCrcClass)
HASH_MUXER(framecrc_muxer, "framecrc",
           "framecrc testing: per packet stream, dts, pts, duration, size, 0x<adler32>", kFrameFlags, &kFrameCrcClass)
HASH_MUXER(framehash_muxer, "framehash",
           "Per-frame hash testing: per packet stream, dts, pts, duration, size, hash", kFrameFlags, &kFrameHashClass)
HASH_MUXER(framemd5_muxer, "framemd5",
           "Per-frame MD5 testing: per packet stream, dts, pts, duration, size, hash", kFrameFlags, &kFrameMd5Class)
HASH_MUXER(hash_muxer, "hash", "Hash testing: <NAME>=<hex digest of all packets>", kWholeFlags, &kHashClass)
HASH_MUXER(md5_muxer, "md5", "MD5 testing: MD5=<hex digest of all packets>", kWholeFlags, &kMd5Class)
HASH_MUXER(streamhash_muxer, "streamhash", "Per-stream hash testing: <stream>,<media letter>,<NAME>=<hex>",
           kWholeFlags, &kStreamHashClass)
