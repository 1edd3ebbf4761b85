/*
 * Manages media packets: the payload sits in a reference-counted block that several packets can
 * share, while the side data list belongs to one packet alone. packet_ref shares the payload where
 * it can and copies the side data; packet_move_ref hands over both and resets the source.
 * packet_unref lets go of everything and returns the packet to its defaults, whereas packet_init
 * releases nothing and so suits only fresh or already emptied packets. The queue builds on these
 * transfers, storing packets inside its nodes in FIFO order.
 */
#include "util/packet.h"

#include <climits>
#include <cstring>

#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"

namespace {

// The largest payload whose padded size stays below INT_MAX: 2147483647 - 64 - 1 = 2147483582.
constexpr unsigned MAX_PAYLOAD = INT_MAX - PACKET_PADDING - 1;

// A fresh reallocatable buffer of size payload bytes plus zeroed padding.
int alloc_padded(AVDataRef **buffer, int size) {
  // The unsigned cast rejects negative sizes as well: -1 becomes 4294967295, far above the limit.
  if (static_cast<unsigned>(size) > MAX_PAYLOAD) return AVERR_INVAL;
  AVDataRef *ref = nullptr;
  const int ret = data_ref_resize(&ref, static_cast<size_t>(size) + PACKET_PADDING);
  if (ret < 0) return ret;
  std::memset(ref->data + size, 0, PACKET_PADDING);
  *buffer = ref;
  return 0;
}

// A private padded copy of the payload, replacing pkt->buffer.
int copy_payload(AVPacket *pkt) {
  // The new block is filled before the old reference is released, because pkt->data may point into
  // the old one. A failed allocation leaves pkt as it was.
  AVDataRef *fresh = nullptr;
  const int ret = alloc_padded(&fresh, pkt->size);
  if (ret < 0) return ret;
  if (pkt->size) std::memcpy(fresh->data, pkt->data, pkt->size);
  data_ref_release(&pkt->buffer);
  pkt->buffer = fresh;
  pkt->data = fresh->data;
  return 0;
}

AVPacketSideData *find_side_data(const AVPacket *pkt, AVPacketSideDataKind kind) {
  for (int i = 0; i < pkt->side_data_count; i++)
    if (pkt->side_data[i].kind == kind) return &pkt->side_data[i];
  return nullptr;
}

// Indexed directly by kind, so the order must follow AVPacketSideDataKind.
constexpr const char *SIDE_DATA_NAMES[PACKET_DATA_KIND_COUNT] = {
    "Palette",
    "New Extradata",
    "Param Change",
    "H263 MB Info",
    "Replay Gain",
    "Display Matrix",
    "Stereo 3D",
    "Audio Service Type",
    "Quality stats",
    "Fallback track",
    "CPB properties",
    "Skip Samples",
    "JP Dual Mono",
    "Strings Metadata",
    "Subtitle Position",
    "Matroska BlockAdditional",
    "WebVTT ID",
    "WebVTT Settings",
    "Metadata Update",
    "MPEGTS Stream ID",
    "Mastering display metadata",
    "Spherical Mapping",
    "Content light level metadata",
    "A53 Closed Captions",
    "Encryption initialization data",
    "Encryption info",
    "Active Format Description data",
    "Producer Reference Time",
    "ICC Profile",
    "DOVI configuration record",
    "SMPTE ST 12-1:2014 timecode",
    "HDR10+ Dynamic Metadata (SMPTE 2094-40)",
};

}  // namespace

void packet_init(AVPacket *pkt) noexcept {
  pkt->buffer = nullptr;
  pkt->pts = AV_TS_UNSET;
  pkt->dts = AV_TS_UNSET;
  pkt->data = nullptr;
  pkt->size = 0;
  pkt->stream_index = 0;
  pkt->flags = 0;
  pkt->side_data = nullptr;
  pkt->side_data_count = 0;
  pkt->duration = 0;
  pkt->pos = -1;
  pkt->opaque = nullptr;
  pkt->opaque_ref = nullptr;
  pkt->time_base = AVFraction{0, 1};
}

AVPacket *packet_alloc() noexcept {
  auto *pkt = static_cast<AVPacket *>(mem_alloc(sizeof(AVPacket)));
  if (pkt) packet_init(pkt);
  return pkt;
}

void packet_free(AVPacket **pkt) noexcept {
  if (!pkt || !*pkt) return;
  packet_unref(*pkt);
  mem_free_and_null(pkt);
}

// Size 0 is valid and gives a block holding only padding. On success pkt is overwritten without a
// release, so it must hold no references on entry; on failure it is not touched.
int packet_new(AVPacket *pkt, int size) noexcept {
  AVDataRef *buffer = nullptr;
  const int ret = alloc_padded(&buffer, size);
  if (ret < 0) return ret;
  packet_init(pkt);
  pkt->buffer = buffer;
  pkt->data = buffer->data;
  pkt->size = size;
  return 0;
}

// A size that is negative or not below the current one is ignored. Shrinking from 100 to 40 zeroes
// bytes 40 to 103, which puts the padding right behind the shorter payload.
void packet_shrink(AVPacket *pkt, int size) noexcept {
  if (size < 0 || size >= pkt->size) return;
  pkt->size = size;
  if (pkt->data) std::memset(pkt->data + size, 0, PACKET_PADDING);
}

// Extends the payload by n bytes, staying in the present buffer when it is writable and has room.
// The n added bytes are not set here, only the padding after them, so the caller must fill them.
int packet_grow(AVPacket *pkt, int n) noexcept {
  FATAL_ASSERT(static_cast<unsigned>(pkt->size) <= INT_MAX - PACKET_PADDING);
  // A negative n turns into a huge unsigned value and fails here too.
  if (static_cast<unsigned>(n) > static_cast<unsigned>(INT_MAX - (pkt->size + PACKET_PADDING))) return AVERR_NOMEM;
  size_t wanted = static_cast<size_t>(pkt->size) + n + PACKET_PADDING;

  if (pkt->buffer) {
    uint8_t *const old_data = pkt->data;
    size_t offset = 0;
    if (!pkt->data) {
      pkt->data = pkt->buffer->data;
    } else {
      // The payload may start inside the buffer; the bytes before it count towards the block size
      // needed.
      offset = static_cast<size_t>(pkt->data - pkt->buffer->data);
      if (offset > INT_MAX - wanted) return AVERR_NOMEM;
    }
    const bool writable = data_ref_writable(pkt->buffer);
    if (wanted + offset > pkt->buffer->size || !writable) {
      // Slack against a run of small growths.
      if (wanted + offset < INT_MAX - wanted / 16) wanted += wanted / 16;
      // With size 1000 and n 600, wanted is 1664 and the slack 104, so the total is 1768 plus the
      // offset. Close to INT_MAX the slack is left out.
      const size_t total = wanted + offset;
      if (writable) {
        const int ret = data_ref_resize(&pkt->buffer, total);
        if (ret < 0) {
          // data may have been null on entry and pointed at the buffer above, so it is put back to
          // leave the packet unchanged.
          pkt->data = old_data;
          return ret;
        }
      } else {
        // Never write into bytes that another reference still sees.
        AVDataRef *fresh = nullptr;
        const int ret = data_ref_resize(&fresh, total);
        if (ret < 0) {
          pkt->data = old_data;
          return ret;
        }
        // Copying starts at the buffer's first byte, not at pkt->data, so that offset means the
        // same place in the new block.
        const size_t keep = pkt->buffer->size < total ? pkt->buffer->size : total;
        std::memcpy(fresh->data, pkt->buffer->data, keep);
        data_ref_release(&pkt->buffer);
        pkt->buffer = fresh;
      }
      // Either path may have moved the block, so the old data pointer is no longer usable.
      pkt->data = pkt->buffer->data + offset;
    }
  } else {
    // Without a buffer the payload is memory the packet does not own: it is copied out and not
    // freed.
    AVDataRef *fresh = nullptr;
    const int ret = data_ref_resize(&fresh, wanted);
    if (ret < 0) return ret;
    if (pkt->size > 0) std::memcpy(fresh->data, pkt->data, pkt->size);
    pkt->buffer = fresh;
    pkt->data = fresh->data;
  }
  pkt->size += n;
  std::memset(pkt->data + pkt->size, 0, PACKET_PADDING);
  return 0;
}

// Sets only the buffer, data and size. The other fields keep their values, so pkt must be
// initialised and hold no buffer beforehand.
int packet_from_data(AVPacket *pkt, uint8_t *data, int size) noexcept {
  if (static_cast<unsigned>(size) > MAX_PAYLOAD) return AVERR_INVAL;
  AVDataRef *buffer = data_buffer_wrap(data, static_cast<size_t>(size) + PACKET_PADDING, nullptr, nullptr, 0);
  if (!buffer) return AVERR_NOMEM;
  pkt->buffer = buffer;
  pkt->data = data;
  pkt->size = size;
  return 0;
}

void packet_free_side_data(AVPacket *pkt) noexcept {
  for (int i = 0; i < pkt->side_data_count; i++) mem_free(pkt->side_data[i].data);
  mem_free_and_null(&pkt->side_data);
  pkt->side_data_count = 0;
}

// Ends with a reset, so no released pointer stays behind and the packet can be filled again.
void packet_unref(AVPacket *pkt) noexcept {
  packet_free_side_data(pkt);
  data_ref_release(&pkt->opaque_ref);
  data_ref_release(&pkt->buffer);
  packet_init(pkt);
}

// Copies everything but the payload: buffer, data and size of dst stay as they are. On failure dst
// may already carry the new timestamps and flags, but its side data list is empty if a copy
// failed.
int packet_copy_props(AVPacket *dst, const AVPacket *src) noexcept {
  dst->pts = src->pts;
  dst->dts = src->dts;
  dst->pos = src->pos;
  dst->duration = src->duration;
  dst->flags = src->flags;
  dst->stream_index = src->stream_index;
  dst->opaque = src->opaque;
  dst->time_base = src->time_base;
  int ret = data_ref_replace(&dst->opaque_ref, src->opaque_ref);
  if (ret < 0) return ret;
  // The list is replaced; whatever dst held is not leaked.
  packet_free_side_data(dst);
  for (int i = 0; i < src->side_data_count; i++) {
    const AVPacketSideData &sd = src->side_data[i];
    uint8_t *copy = packet_new_side_data(dst, sd.kind, static_cast<size_t>(sd.size));
    if (!copy) {
      packet_free_side_data(dst);
      return AVERR_NOMEM;
    }
    if (sd.size) std::memcpy(copy, sd.data, sd.size);
  }
  return 0;
}

// Treats dst as empty: its side data fields are cleared first, because packet_copy_props would
// otherwise free whatever they point to.
int packet_ref(AVPacket *dst, const AVPacket *src) noexcept {
  dst->side_data = nullptr;
  dst->side_data_count = 0;
  int ret = packet_copy_props(dst, src);
  if (ret >= 0) {
    if (src->buffer) {
      dst->buffer = data_ref_new(src->buffer);
      if (!dst->buffer) ret = AVERR_NOMEM;
      // Taken from src rather than from the buffer start, so a payload that begins inside the
      // shared block keeps its offset.
      dst->data = src->data;
    } else {
      ret = alloc_padded(&dst->buffer, src->size);
      if (ret >= 0) {
        if (src->size) std::memcpy(dst->buffer->data, src->data, src->size);
        dst->data = dst->buffer->data;
      }
    }
  }
  if (ret < 0) {
    packet_unref(dst);
    return ret;
  }
  dst->size = src->size;
  return 0;
}

AVPacket *packet_clone(const AVPacket *src) noexcept {
  AVPacket *pkt = packet_alloc();
  if (!pkt) return nullptr;
  // packet_free also nulls the local pointer, which makes the return value null on failure.
  if (packet_ref(pkt, src) < 0) packet_free(&pkt);
  return pkt;
}

// Whatever dst held is overwritten, not released. Resetting src leaves a single owner for the
// references and side data.
void packet_move_ref(AVPacket *dst, AVPacket *src) noexcept {
  *dst = *src;
  packet_init(src);
}

int packet_make_refcounted(AVPacket *pkt) noexcept {
  if (pkt->buffer) return 0;
  return copy_payload(pkt);
}

// Copies when the buffer is shared or absent; afterwards a write through pkt->data reaches no
// other packet.
int packet_make_writable(AVPacket *pkt) noexcept {
  if (pkt->buffer && data_ref_writable(pkt->buffer)) return 0;
  return copy_payload(pkt);
}

// An unset timestamp is a marker, not a time, and scaling would turn it into an ordinary number. A
// duration of 0 means unknown and stays 0.
void packet_rescale_ts(AVPacket *pkt, AVFraction from_tb, AVFraction to_tb) noexcept {
  if (pkt->pts != AV_TS_UNSET) pkt->pts = scale_to_base(pkt->pts, from_tb, to_tb);
  if (pkt->dts != AV_TS_UNSET) pkt->dts = scale_to_base(pkt->dts, from_tb, to_tb);
  if (pkt->duration > 0) pkt->duration = scale_to_base(pkt->duration, from_tb, to_tb);
}

// ---- Side data ------------------------------------------------------------

int packet_add_side_data(AVPacket *pkt, AVPacketSideDataKind kind, uint8_t *data, size_t size) noexcept {
  if (size > INT_MAX) return AVERR_INVAL;
  // Replacing comes before the limit check, so a full list still accepts new data for a kind it
  // already has.
  if (AVPacketSideData *sd = find_side_data(pkt, kind)) {
    mem_free(sd->data);
    sd->data = data;
    sd->size = static_cast<int32_t>(size);
    return 0;
  }
  if (pkt->side_data_count >= PACKET_SIDE_DATA_MAX) return AVERR_RANGE;
  auto *grown = static_cast<AVPacketSideData *>(
      mem_realloc_array(pkt->side_data, static_cast<size_t>(pkt->side_data_count) + 1, sizeof(AVPacketSideData)));
  if (!grown) return AVERR_NOMEM;  // the caller still owns data
  pkt->side_data = grown;
  grown[pkt->side_data_count] = AVPacketSideData{data, static_cast<int32_t>(size), kind};
  pkt->side_data_count++;
  return 0;
}

// The returned block belongs to the packet and is valid until that kind is replaced or the side
// data is freed. The padding is allocated but not counted in the stored size.
uint8_t *packet_new_side_data(AVPacket *pkt, AVPacketSideDataKind kind, size_t size) noexcept {
  if (size > MAX_PAYLOAD) return nullptr;
  auto *data = static_cast<uint8_t *>(mem_alloc_zeroed(size + PACKET_PADDING));
  if (!data) return nullptr;
  if (packet_add_side_data(pkt, kind, data, size) < 0) {
    mem_free(data);
    return nullptr;
  }
  return data;
}

uint8_t *packet_get_side_data(const AVPacket *pkt, AVPacketSideDataKind kind, size_t *size) noexcept {
  const AVPacketSideData *sd = find_side_data(pkt, kind);
  if (size) *size = sd ? static_cast<size_t>(sd->size) : 0;
  return sd ? sd->data : nullptr;
}

// Lowers only the recorded size; the block itself is neither moved nor reallocated. Asking for
// more than the present size fails.
int packet_shrink_side_data(AVPacket *pkt, AVPacketSideDataKind kind, size_t size) noexcept {
  AVPacketSideData *sd = find_side_data(pkt, kind);
  if (!sd) return AVERR_NOENT;
  if (size > static_cast<size_t>(sd->size)) return AVERR_NOMEM;
  sd->size = static_cast<int32_t>(size);
  return 0;
}

const char *packet_side_data_name(AVPacketSideDataKind kind) noexcept {
  if (kind < 0 || kind >= PACKET_DATA_KIND_COUNT) return nullptr;
  return SIDE_DATA_NAMES[kind];
}

// ---- Packet queue ---------------------------------------------------------

struct PacketQueueNode {
  AVPacket pkt;
  PacketQueueNode *next;
};

// The node is linked only after every step that can fail, so an error leaves the queue unchanged.
int packet_queue_put(PacketQueue *queue, AVPacket *pkt, PacketCopyFn copy, int) noexcept {
  auto *node = static_cast<PacketQueueNode *>(mem_alloc(sizeof(PacketQueueNode)));
  if (!node) return AVERR_NOMEM;
  // The copy callback may fail before writing anything, and packet_unref must then still find
  // valid fields.
  packet_init(&node->pkt);
  node->next = nullptr;
  if (copy) {
    const int ret = copy(&node->pkt, pkt);
    if (ret < 0) {
      packet_unref(&node->pkt);
      mem_free(node);
      return ret;
    }
  } else {
    const int ret = packet_make_refcounted(pkt);
    if (ret < 0) {
      mem_free(node);
      return ret;
    }
    packet_move_ref(&node->pkt, pkt);
  }
  if (queue->tail)
    queue->tail->next = node;
  else
    queue->head = node;
  queue->tail = node;
  return 0;
}

int packet_queue_get(PacketQueue *queue, AVPacket *pkt) noexcept {
  PacketQueueNode *node = queue->head;
  if (!node) return AVERR_AGAIN;
  queue->head = node->next;
  // Taking the last node must clear tail as well, or the next put would link to freed memory.
  if (!queue->head) queue->tail = nullptr;
  // pkt is overwritten without a release, so the caller must pass an empty one.
  packet_move_ref(pkt, &node->pkt);
  mem_free(node);
  return 0;
}

void packet_queue_free(PacketQueue *queue) noexcept {
  PacketQueueNode *node = queue->head;
  while (node) {
    // Read before the node is freed.
    PacketQueueNode *next = node->next;
    packet_unref(&node->pkt);
    mem_free(node);
    node = next;
  }
  queue->head = queue->tail = nullptr;
}
