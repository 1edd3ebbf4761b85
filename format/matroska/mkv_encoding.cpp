// Content compression of tracks: zlib, bzip2, LZO1X and header stripping.
#include <bzlib.h>
#include <zlib.h>

#include <cstring>

#include "format/matroska/lzo1x.h"
#include "format/matroska/mkv_demux.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/packet.h"

namespace {

// Larger outputs are taken as damage (a decompression bomb or garbage).
constexpr int64_t kMaxDecodedSize = 10000000;

// Owns the growing output of one decode. The destructor frees it on whichever error return is
// taken, so the decoders clean up just their library state; take() ends that ownership on success.
struct Output {
  uint8_t *data = nullptr;
  int64_t cap = 0;
  ~Output() { mem_free(data); }
  // Grows to at least want (plus padding); false without memory.
  bool grow(int64_t want) {
    // The block can move here, so callers work out their write pointer again after each grow.
    void *p = mem_realloc(data, static_cast<size_t>(want) + PACKET_PADDING);
    if (!p) return false;
    data = static_cast<uint8_t *>(p);
    cap = want;
    return true;
  }
  // Hands the buffer to the caller, who must free it. Needs an earlier grow() of at least size
  // bytes: the zeroed padding starts at size, not at cap, and the extra PACKET_PADDING of grow()
  // leaves room for it.
  uint8_t *take(int64_t size) {
    std::memset(data + size, 0, PACKET_PADDING);
    uint8_t *d = data;
    data = nullptr;
    return d;
  }
};

// Triples the capacity but stops at the limit: 3001 gives 9003, while 4000000 gives 10000000
// instead of 12000000.
int64_t next_size(int64_t cap) { return cap * 3 > kMaxDecodedSize ? kMaxDecodedSize : cap * 3; }

int inflate_zlib(const uint8_t *in, int32_t in_size, Output &out, int64_t *size) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return AVERR_NOMEM;
  z.next_in = const_cast<Bytef *>(in);
  z.avail_in = static_cast<uInt>(in_size);
  // The added 1 keeps the capacity above zero for empty input.
  int64_t cap = static_cast<int64_t>(in_size) * 3 + 1;
  int ret = Z_OK;
  do {
    if (cap > kMaxDecodedSize || !out.grow(cap)) {
      inflateEnd(&z);
      return cap > kMaxDecodedSize ? AVERR_INVALIDDATA : AVERR_NOMEM;
    }
    // Continues behind the bytes already decoded, so a larger buffer doesn't restart the stream.
    z.next_out = out.data + z.total_out;
    z.avail_out = static_cast<uInt>(cap - static_cast<int64_t>(z.total_out));
    ret = inflate(&z, Z_NO_FLUSH);
    if (ret == Z_MEM_ERROR) {
      inflateEnd(&z);
      return AVERR_NOMEM;
    }
    // Z_BUF_ERROR is no damage by itself: zlib returns it when it can't go on without more room or
    // more input.
    if (ret != Z_OK && ret != Z_STREAM_END && ret != Z_BUF_ERROR) break;
    if (ret == Z_BUF_ERROR && z.avail_in == 0) break;  // truncated input
    // One byte over the limit acts as a stop mark: if a full-size buffer wasn't enough, the next
    // pass ends with AVERR_INVALIDDATA.
    cap = cap >= kMaxDecodedSize ? kMaxDecodedSize + 1 : next_size(cap);
  } while (ret != Z_STREAM_END);
  *size = static_cast<int64_t>(z.total_out);
  inflateEnd(&z);
  return ret == Z_STREAM_END ? 0 : AVERR_INVALIDDATA;
}

// Same growing loop as for zlib, but the count of decoded bytes is kept here in total.
int inflate_bzip2(const uint8_t *in, int32_t in_size, Output &out, int64_t *size) {
  bz_stream b{};
  if (BZ2_bzDecompressInit(&b, 0, 0) != BZ_OK) return AVERR_NOMEM;
  b.next_in = reinterpret_cast<char *>(const_cast<uint8_t *>(in));
  b.avail_in = static_cast<unsigned>(in_size);
  int64_t cap = static_cast<int64_t>(in_size) * 3 + 1;
  int64_t total = 0;
  int ret = BZ_OK;
  do {
    if (cap > kMaxDecodedSize || !out.grow(cap)) {
      BZ2_bzDecompressEnd(&b);
      return cap > kMaxDecodedSize ? AVERR_INVALIDDATA : AVERR_NOMEM;
    }
    b.next_out = reinterpret_cast<char *>(out.data + total);
    b.avail_out = static_cast<unsigned>(cap - total);
    const unsigned before_in = b.avail_in;
    ret = BZ2_bzDecompress(&b);
    // Bytes written so far, from the room left: capacity 3001 with 1 byte unused means 3000.
    total = cap - b.avail_out;
    if (ret == BZ_MEM_ERROR) {
      BZ2_bzDecompressEnd(&b);
      return AVERR_NOMEM;
    }
    if (ret != BZ_OK && ret != BZ_STREAM_END) break;
    if (ret == BZ_OK && b.avail_out && b.avail_in == before_in) break;  // no progress: truncated
    cap = cap >= kMaxDecodedSize ? kMaxDecodedSize + 1 : next_size(cap);
  } while (ret != BZ_STREAM_END);
  *size = total;
  BZ2_bzDecompressEnd(&b);
  return ret == BZ_STREAM_END ? 0 : AVERR_INVALIDDATA;
}

// Unlike the two above, starts over from the first input byte after each growth, because no
// decoder state survives a call.
int inflate_lzo(const uint8_t *in, int32_t in_size, Output &out, int64_t *size) {
  int64_t cap = static_cast<int64_t>(in_size) * 3 + 1;
  for (;;) {
    if (cap > kMaxDecodedSize || !out.grow(cap)) return cap > kMaxDecodedSize ? AVERR_INVALIDDATA : AVERR_NOMEM;
    int32_t produced = 0;
    const int ret = lzo1x_decompress(in, in_size, out.data, static_cast<int32_t>(cap), &produced);
    if (ret == 0) {
      *size = produced;
      return 0;
    }
    if (ret != LZO_OUTPUT_FULL) return AVERR_INVALIDDATA;
    cap = cap >= kMaxDecodedSize ? kMaxDecodedSize + 1 : next_size(cap);
  }
}

}  // namespace

// Returns 0 with a null *out when the track has no encodings, which tells the caller to keep using
// its input. Otherwise a 0 return gives the caller a padded buffer to free. On errors both outputs
// stay null and 0.
int mkv_decode_content(AVFormatContext *s, const MkvDemuxTrack *track, const uint8_t *in, int32_t in_size,
                       uint8_t **out, int32_t *out_size) noexcept {
  *out = nullptr;
  *out_size = 0;
  if (!track->encodings.count) return 0;
  const MkvEncoding *e = static_cast<const MkvEncoding *>(track->encodings.items);
  if (in_size >= kMaxDecodedSize) return AVERR_INVALIDDATA;
  Output buf;
  int64_t size = 0;
  int ret = 0;
  switch (e->compression.algo) {
    case 0:
      ret = inflate_zlib(in, in_size, buf, &size);
      break;
    case 1:
      ret = inflate_bzip2(in, in_size, buf, &size);
      break;
    case 2:
      ret = inflate_lzo(in, in_size, buf, &size);
      break;
    case 3: {
      const EbmlBin &strip = e->compression.settings;
      if (!strip.size) {
        log_message(s, LOG_ERROR, "Compression size but no data in headerstrip\n");
        return AVERR_INVALIDDATA;
      }
      // Puts the stripped bytes back in front: 4 bytes of settings and a 100 byte frame make 104.
      size = static_cast<int64_t>(strip.size) + in_size;
      if (size >= kMaxDecodedSize) return AVERR_INVALIDDATA;
      if (!buf.grow(size)) return AVERR_NOMEM;
      std::memcpy(buf.data, strip.data, static_cast<size_t>(strip.size));
      // An empty frame may come with a null pointer, which memcpy must not get even for zero
      // bytes.
      if (in_size) std::memcpy(buf.data + strip.size, in, static_cast<size_t>(in_size));
      break;
    }
    default:
      return AVERR_INVALIDDATA;
  }
  if (ret < 0) return ret;
  *out_size = static_cast<int32_t>(size);
  *out = buf.take(size);
  return 0;
}
