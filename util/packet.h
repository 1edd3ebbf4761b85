// Compressed packets: a padded reference-counted payload with timestamps,
// flags and typed side data; the dictionary packing of metadata side data;
// the singly linked packet queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "util/buffer.h"
#include "util/rational.h"

struct AVStrDict;

// Zero bytes after every payload this code allocates, so that bitstream
// readers may over-read.
constexpr int PACKET_PADDING = 64;

constexpr int32_t PACKET_FLAG_KEY = 1;
constexpr int32_t PACKET_FLAG_CORRUPT = 2;
constexpr int32_t PACKET_FLAG_DISCARD = 4;
constexpr int32_t PACKET_FLAG_TRUSTED = 8;
constexpr int32_t PACKET_FLAG_DISPOSABLE = 16;

enum AVPacketSideDataKind : int32_t {
  PACKET_DATA_PALETTE = 0,
  PACKET_DATA_NEW_EXTRADATA = 1,
  PACKET_DATA_PARAM_CHANGE = 2,
  PACKET_DATA_H263_MB_INFO = 3,
  PACKET_DATA_REPLAYGAIN = 4,
  PACKET_DATA_DISPLAYMATRIX = 5,
  PACKET_DATA_STEREO3D = 6,
  PACKET_DATA_AUDIO_SERVICE_TYPE = 7,
  PACKET_DATA_QUALITY_STATS = 8,
  PACKET_DATA_FALLBACK_TRACK = 9,
  PACKET_DATA_CPB_PROPERTIES = 10,
  PACKET_DATA_SKIP_SAMPLES = 11,
  PACKET_DATA_JP_DUALMONO = 12,
  PACKET_DATA_STRINGS_METADATA = 13,
  PACKET_DATA_SUBTITLE_POSITION = 14,
  PACKET_DATA_MATROSKA_BLOCKADDITIONAL = 15,
  PACKET_DATA_WEBVTT_IDENTIFIER = 16,
  PACKET_DATA_WEBVTT_SETTINGS = 17,
  PACKET_DATA_METADATA_UPDATE = 18,
  PACKET_DATA_MPEGTS_STREAM_ID = 19,
  PACKET_DATA_MASTERING_DISPLAY_METADATA = 20,
  PACKET_DATA_SPHERICAL = 21,
  PACKET_DATA_CONTENT_LIGHT_LEVEL = 22,
  PACKET_DATA_A53_CC = 23,
  PACKET_DATA_ENCRYPTION_INIT_INFO = 24,
  PACKET_DATA_ENCRYPTION_INFO = 25,
  PACKET_DATA_AFD = 26,
  PACKET_DATA_PRFT = 27,
  PACKET_DATA_ICC_PROFILE = 28,
  PACKET_DATA_DOVI_CONF = 29,
  PACKET_DATA_S12M_TIMECODE = 30,
  PACKET_DATA_DYNAMIC_HDR10_PLUS = 31,
  PACKET_DATA_KIND_COUNT = 32,
};

// At most one item per kind, so at most this many.
constexpr int PACKET_SIDE_DATA_MAX = 32;

struct AVPacketSideData {
  uint8_t *data;  // owned by the packet, followed by PACKET_PADDING zeros
  int32_t size;
  AVPacketSideDataKind kind;
};

struct AVPacket {
  AVDataRef *buffer;  // null when data is memory the packet does not own
  int64_t pts;
  int64_t dts;
  uint8_t *data;
  int32_t size;  // padding not counted
  int32_t stream_index;
  int32_t flags;
  AVPacketSideData *side_data;
  int32_t side_data_count;
  int64_t duration;  // 0 if unknown
  int64_t pos;       // -1 if unknown
  void *opaque;
  AVDataRef *opaque_ref;
  AVFraction time_base;  // 0/1 unset
};

[[nodiscard]] AVPacket *packet_alloc() noexcept;
void packet_free(AVPacket **pkt) noexcept;
// A packet owned by a scope, freed on every way out.
struct PacketDeleter {
  void operator()(AVPacket *p) const noexcept { packet_free(&p); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
// Sets every field to its default without releasing anything.
void packet_init(AVPacket *pkt) noexcept;
[[nodiscard]] int packet_new(AVPacket *pkt, int size) noexcept;
void packet_shrink(AVPacket *pkt, int size) noexcept;
[[nodiscard]] int packet_grow(AVPacket *pkt, int n) noexcept;
// data: a heap block (mem_alloc) of size + PACKET_PADDING bytes, taken over.
[[nodiscard]] int packet_from_data(AVPacket *pkt, uint8_t *data, int size) noexcept;
void packet_unref(AVPacket *pkt) noexcept;
// On failure dst is unreferenced.
[[nodiscard]] int packet_ref(AVPacket *dst, const AVPacket *src) noexcept;
[[nodiscard]] AVPacket *packet_clone(const AVPacket *src) noexcept;
void packet_move_ref(AVPacket *dst, AVPacket *src) noexcept;
// dst must hold no side data.
[[nodiscard]] int packet_copy_props(AVPacket *dst, const AVPacket *src) noexcept;
[[nodiscard]] int packet_make_refcounted(AVPacket *pkt) noexcept;
[[nodiscard]] int packet_make_writable(AVPacket *pkt) noexcept;
void packet_rescale_ts(AVPacket *pkt, AVFraction from_tb, AVFraction to_tb) noexcept;

// Takes over data (a heap block from mem_alloc) on success only; on failure
// the caller still owns it.
[[nodiscard]] int packet_add_side_data(AVPacket *pkt, AVPacketSideDataKind kind, uint8_t *data,
                                       size_t size) noexcept;
[[nodiscard]] uint8_t *packet_new_side_data(AVPacket *pkt, AVPacketSideDataKind kind, size_t size) noexcept;
// size may be null.
uint8_t *packet_get_side_data(const AVPacket *pkt, AVPacketSideDataKind kind, size_t *size) noexcept;
[[nodiscard]] int packet_shrink_side_data(AVPacket *pkt, AVPacketSideDataKind kind, size_t size) noexcept;
void packet_free_side_data(AVPacket *pkt) noexcept;
const char *packet_side_data_name(AVPacketSideDataKind kind) noexcept;

// "key\0value\0..." in dictionary order (mem_free it); null with *size 0 for
// an empty dictionary or on overflow.
[[nodiscard]] uint8_t *packet_pack_dict(const AVStrDict *dict, size_t *size) noexcept;
[[nodiscard]] int packet_unpack_dict(const uint8_t *data, size_t size, AVStrDict **dict) noexcept;

// Singly linked FIFO of packets held by value.
struct PacketQueueNode;
struct PacketQueue {
  PacketQueueNode *head;
  PacketQueueNode *tail;
};

using PacketCopyFn = int (*)(AVPacket *dst, const AVPacket *src);

// Without copy, pkt is made reference counted and moved in (left reset);
// with copy, pkt is left as it was.
[[nodiscard]] int packet_queue_put(PacketQueue *queue, AVPacket *pkt, PacketCopyFn copy, int flags) noexcept;
// AVERR_AGAIN when empty.
[[nodiscard]] int packet_queue_get(PacketQueue *queue, AVPacket *pkt) noexcept;
void packet_queue_free(PacketQueue *queue) noexcept;
