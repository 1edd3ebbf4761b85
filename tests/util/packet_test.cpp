/*
 * Checks how packets own and share their payload, how side data and dictionaries are stored, and
 * how a queue passes packets along. A payload is either backed by a reference-counted buffer or
 * borrowed from memory the packet does not own, and many tests turn on that difference: borrowed
 * bytes are copied before they are kept, shared buffers are copied before they are changed.
 * Pointer comparisons and reference counts show whether data was shared, copied or moved. Several
 * tests also look for 64 zero bytes after the payload, which the packet calls must keep up
 * whenever the size changes.
 */
#include "util/packet.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "util/dict.h"
#include "util/error.h"
#include "util/mem.h"

namespace {

// True when the first n bytes are all zero, and also when n is 0. The caller must make sure that n
// bytes can be read; the tests use it mostly on the padding behind a payload.
bool zeros(const uint8_t *p, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (p[i]) return false;
  return true;
}

// A packet on the stack that is unreferenced at scope exit.
struct Pkt {
  AVPacket p;
  Pkt() { packet_init(&p); }
  // Also runs when an ASSERT leaves the test early, so references are not leaked. It drops what
  // the packet holds without freeing the struct, which packet_free would do.
  ~Pkt() { packet_unref(&p); }
  AVPacket *operator->() { return &p; }
  AVPacket *get() { return &p; }
};

TEST(Packet, DefaultsAndAllocation) {
  AVPacket *pkt = packet_alloc();
  ASSERT_NE(pkt, nullptr);
  EXPECT_EQ(pkt->pts, AV_TS_UNSET);
  EXPECT_EQ(pkt->dts, AV_TS_UNSET);
  EXPECT_EQ(pkt->pos, -1);
  EXPECT_EQ(pkt->time_base.numerator, 0);
  EXPECT_EQ(pkt->time_base.denominator, 1);
  EXPECT_EQ(pkt->buffer, nullptr);
  packet_free(&pkt);
  EXPECT_EQ(pkt, nullptr);
  // The first call set the pointer to null, and freeing again must do nothing.
  packet_free(&pkt);
}

TEST(Packet, NewGivesPaddedPayloadAndRejectsOversizedOnes) {
  Pkt pkt;
  ASSERT_EQ(packet_new(pkt.get(), 0), 0);
  ASSERT_NE(pkt->data, nullptr);
  EXPECT_EQ(pkt->size, 0);
  // Even an empty payload gets a buffer, made up entirely of the 64 padding bytes.
  EXPECT_EQ(pkt->buffer->size, 64u);
  EXPECT_TRUE(zeros(pkt->data, 64));
  packet_unref(pkt.get());
  // With the padding added this comes to exactly INT_MAX, which is already refused, so the largest
  // accepted size is smaller still.
  EXPECT_EQ(packet_new(pkt.get(), INT_MAX - 64), AVERR_INVAL);
  EXPECT_EQ(packet_new(pkt.get(), -1), AVERR_INVAL);
  ASSERT_EQ(packet_new(pkt.get(), 10), 0);
  std::memset(pkt->data, 0xFF, 10);
  // Shrinking has to clear a new padding area right behind the fourth byte. Bytes 4 to 9 were set
  // to 0xFF above, so the check fails if only the size is changed.
  packet_shrink(pkt.get(), 4);
  EXPECT_EQ(pkt->size, 4);
  EXPECT_TRUE(zeros(pkt->data + 4, 64));
}

TEST(Packet, GrowWithoutBufferCopiesIntoAPaddedOne) {
  uint8_t bytes[100];
  for (int i = 0; i < 100; i++) bytes[i] = static_cast<uint8_t>(i + 1);
  Pkt pkt;
  // The payload is set by hand and buffer stays null, so the packet only borrows this stack array.
  // Growing can't extend it in place and has to move to a buffer of its own.
  pkt->data = bytes;
  pkt->size = 100;
  ASSERT_EQ(packet_grow(pkt.get(), 10), 0);
  ASSERT_NE(pkt->buffer, nullptr);
  // 100 old bytes, 10 new ones and 64 of padding, with no slack added on this first copy.
  EXPECT_EQ(pkt->buffer->size, 174u);
  EXPECT_EQ(pkt->size, 110);
  EXPECT_EQ(std::memcmp(pkt->data, bytes, 100), 0);
  EXPECT_TRUE(zeros(pkt->data + 110, 64));
}

TEST(Packet, GrowReusesAPrivateBufferAndNeverWritesASharedOne) {
  Pkt pkt;
  ASSERT_EQ(packet_new(pkt.get(), 100), 0);
  std::memset(pkt->data, 'a', 100);
  ASSERT_EQ(packet_grow(pkt.get(), 1000), 0);
  EXPECT_EQ(pkt->size, 1100);
  // 1164 is the new size of 1100 plus 64 of padding, and a sixteenth of that is 72, so the buffer
  // must hold at least 1236 bytes.
  EXPECT_GE(pkt->buffer->size, 1164u + 1164 / 16);  // slack against repeated growth
  EXPECT_EQ(pkt->data[99], 'a');

  // Shrunk so that the grown size, with its slack, equals the shared
  // buffer's own size: the clone's bytes must still be left alone.
  Pkt small;
  ASSERT_EQ(packet_new(small.get(), 100), 0);  // buffer of 164
  std::memset(small->data, 'b', 100);
  packet_shrink(small.get(), 50);
  AVPacket *clone = packet_clone(small.get());
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(clone->buffer->buffer, small->buffer->buffer);
  // 50 + 41 + 64 = 155, and the slack of 9 brings it to 164, the size of the buffer already there.
  // A check on size alone would keep that buffer, so the decision must also consider that it is
  // shared.
  ASSERT_EQ(packet_grow(small.get(), 41), 0);  // 155 + 155/16 = 164
  EXPECT_NE(small->buffer->buffer, clone->buffer->buffer);
  // Overwrites all 91 bytes. If the buffer were still shared, this would destroy the clone's 50
  // bytes and part of its padding.
  std::memset(small->data, 'c', small->size);
  for (int i = 0; i < 50; i++) ASSERT_EQ(clone->data[i], 'b');
  EXPECT_TRUE(zeros(clone->data + 50, 64));
  packet_free(&clone);
}

TEST(Packet, RefShareOrCopyAndMove) {
  Pkt src;
  ASSERT_EQ(packet_new(src.get(), 8), 0);
  std::memcpy(src->data, "payload!", 8);
  src->pts = 42;
  src->stream_index = 3;
  src->flags = PACKET_FLAG_KEY;
  src->opaque_ref = data_buffer_alloc(4);
  Pkt dst;
  ASSERT_EQ(packet_ref(dst.get(), src.get()), 0);
  EXPECT_EQ(dst->data, src->data);
  // Referencing copies no payload: both packets point to the same bytes and the count rises to 2.
  EXPECT_EQ(data_buffer_ref_count(src->buffer), 2);
  EXPECT_EQ(dst->pts, 42);
  EXPECT_EQ(dst->stream_index, 3);
  EXPECT_EQ(dst->flags, PACKET_FLAG_KEY);
  EXPECT_EQ(dst->opaque_ref->buffer, src->opaque_ref->buffer);
  // The buffer has two owners here, so making dst writable must give it a private copy, padding
  // included, and leave src untouched.
  EXPECT_EQ(packet_make_writable(dst.get()), 0);
  EXPECT_NE(dst->data, src->data);
  EXPECT_EQ(std::memcmp(dst->data, "payload!", 8), 0);
  EXPECT_TRUE(zeros(dst->data + 8, 64));

  // A packet pointing at memory it does not own is copied.
  uint8_t raw[5] = {1, 2, 3, 4, 5};
  Pkt borrowed;
  borrowed->data = raw;
  borrowed->size = 5;
  Pkt copy;
  ASSERT_EQ(packet_ref(copy.get(), borrowed.get()), 0);
  ASSERT_NE(copy->buffer, nullptr);
  EXPECT_NE(copy->data, raw);
  EXPECT_EQ(std::memcmp(copy->data, raw, 5), 0);
  // Replaces the borrowed payload within the same packet, so it no longer depends on the lifetime
  // of raw.
  ASSERT_EQ(packet_make_refcounted(borrowed.get()), 0);
  EXPECT_NE(borrowed->data, raw);

  Pkt moved;
  // The reference changes hands without a copy, and the source goes back to its defaults so that
  // it can't release the buffer a second time.
  packet_move_ref(moved.get(), copy.get());
  EXPECT_EQ(copy->buffer, nullptr);
  EXPECT_EQ(copy->data, nullptr);
  EXPECT_EQ(copy->pts, AV_TS_UNSET);
  EXPECT_EQ(moved->size, 5);
}

TEST(Packet, FromDataTakesTheBlock) {
  // The size passed below leaves out the padding, so the block must be allocated with that much
  // extra room. After success the packet owns the block and frees it, which is why there is no
  // mem_free here.
  auto *block = static_cast<uint8_t *>(mem_alloc_zeroed(16 + PACKET_PADDING));
  Pkt pkt;
  ASSERT_EQ(packet_from_data(pkt.get(), block, 16), 0);
  EXPECT_EQ(pkt->data, block);
  EXPECT_EQ(pkt->size, 16);
  EXPECT_EQ(packet_from_data(pkt.get(), block, INT_MAX - 64), AVERR_INVAL);
}

TEST(Packet, RescaleLeavesUnsetTimesAndZeroDurationAlone) {
  Pkt pkt;
  pkt->pts = 10;
  pkt->dts = AV_TS_UNSET;
  pkt->duration = 0;
  // 10 ticks of 1/1000 second are 0.01 second, or 900 ticks of 1/90000. The unset marker is not a
  // time: scaling it would produce an ordinary-looking timestamp.
  packet_rescale_ts(pkt.get(), {1, 1000}, {1, 90000});
  EXPECT_EQ(pkt->pts, 900);
  EXPECT_EQ(pkt->dts, AV_TS_UNSET);
  EXPECT_EQ(pkt->duration, 0);
  pkt->duration = 2;
  pkt->dts = 1;
  packet_rescale_ts(pkt.get(), {1, 1000}, {1, 90000});
  EXPECT_EQ(pkt->duration, 180);
  EXPECT_EQ(pkt->dts, 90);
}

TEST(PacketSideData, OneItemPerKindAtMost32) {
  Pkt pkt;
  uint8_t *a = packet_new_side_data(pkt.get(), PACKET_DATA_NEW_EXTRADATA, 4);
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(zeros(a, 4 + PACKET_PADDING));
  auto *b = static_cast<uint8_t *>(mem_alloc(3));
  std::memcpy(b, "xyz", 3);
  // The kind is already present, so the item is replaced and the count stays at 1. The packet
  // keeps the pointer b itself, and the test must not free it.
  ASSERT_EQ(packet_add_side_data(pkt.get(), PACKET_DATA_NEW_EXTRADATA, b, 3), 0);
  EXPECT_EQ(pkt->side_data_count, 1);
  size_t size = 0;
  EXPECT_EQ(packet_get_side_data(pkt.get(), PACKET_DATA_NEW_EXTRADATA, &size), b);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(packet_get_side_data(pkt.get(), PACKET_DATA_PALETTE, &size), nullptr);
  // A failed lookup resets the size, so the 3 from the previous call can't be mistaken for a
  // result.
  EXPECT_EQ(size, 0u);

  for (int k = 0; k < PACKET_DATA_KIND_COUNT; k++)
    ASSERT_NE(packet_new_side_data(pkt.get(), static_cast<AVPacketSideDataKind>(k), 1), nullptr) << k;
  // The loop also adds the kind that was there before. The total is still 32 because that item was
  // replaced, not repeated.
  EXPECT_EQ(pkt->side_data_count, 32);
  auto *extra = static_cast<uint8_t *>(mem_alloc(1));
  EXPECT_EQ(packet_add_side_data(pkt.get(), static_cast<AVPacketSideDataKind>(32), extra, 1), AVERR_RANGE);
  mem_free(extra);  // still ours after the failure

  // The palette item is one byte long, so asking for 2 would be growth, which shrinking refuses.
  // Once the items are gone, the same call reports the missing kind as -2.
  EXPECT_EQ(packet_shrink_side_data(pkt.get(), PACKET_DATA_PALETTE, 2), AVERR_NOMEM);
  EXPECT_EQ(packet_shrink_side_data(pkt.get(), PACKET_DATA_PALETTE, 0), 0);
  packet_free_side_data(pkt.get());
  EXPECT_EQ(packet_shrink_side_data(pkt.get(), PACKET_DATA_PALETTE, 0), -2);
  EXPECT_EQ(pkt->side_data, nullptr);
}

TEST(PacketSideData, FailedAddLeavesTheDataWithTheCaller) {
  Pkt pkt;
  // Allocated before the limit is lowered, since 8 bytes would no longer be granted afterwards.
  auto *data = static_cast<uint8_t *>(mem_alloc(8));
  mem_set_max_alloc(4);  // the item array cannot be had
  EXPECT_EQ(packet_add_side_data(pkt.get(), PACKET_DATA_PALETTE, data, 8), AVERR_NOMEM);
  EXPECT_EQ(packet_new_side_data(pkt.get(), PACKET_DATA_PALETTE, 8), nullptr);
  // The limit belongs to the allocator and not to the packet, so it must be raised again or later
  // allocations would fail too.
  mem_set_max_alloc(INT_MAX);
  EXPECT_EQ(pkt->side_data_count, 0);
  std::memset(data, 0, 8);  // still valid, still ours
  mem_free(data);
}

TEST(PacketSideData, CopyPropsMakesDeepCopies) {
  Pkt src;
  uint8_t *sd = packet_new_side_data(src.get(), PACKET_DATA_SKIP_SAMPLES, 10);
  std::memcpy(sd, "0123456789", 10);
  src->pts = 5;
  src->dts = 4;
  src->duration = 3;
  src->pos = 1000;
  src->time_base = {1, 48000};
  Pkt dst;
  ASSERT_EQ(packet_copy_props(dst.get(), src.get()), 0);
  size_t size = 0;
  uint8_t *copy = packet_get_side_data(dst.get(), PACKET_DATA_SKIP_SAMPLES, &size);
  ASSERT_NE(copy, nullptr);
  // The copy must have its own block; otherwise both destructors would free the same side data.
  EXPECT_NE(copy, sd);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(std::memcmp(copy, "0123456789", 10), 0);
  EXPECT_EQ(dst->pts, 5);
  EXPECT_EQ(dst->dts, 4);
  EXPECT_EQ(dst->duration, 3);
  EXPECT_EQ(dst->pos, 1000);
  EXPECT_EQ(dst->time_base.denominator, 48000);
}

TEST(PacketSideData, Names) {
  EXPECT_STREQ(packet_side_data_name(PACKET_DATA_PALETTE), "Palette");
  EXPECT_STREQ(packet_side_data_name(PACKET_DATA_QUALITY_STATS), "Quality stats");
  EXPECT_STREQ(packet_side_data_name(PACKET_DATA_DYNAMIC_HDR10_PLUS), "HDR10+ Dynamic Metadata (SMPTE 2094-40)");
  EXPECT_EQ(packet_side_data_name(static_cast<AVPacketSideDataKind>(32)), nullptr);
  EXPECT_EQ(packet_side_data_name(static_cast<AVPacketSideDataKind>(-1)), nullptr);
}

TEST(PacketDict, PackAndUnpack) {
  AVStrDict *dict = nullptr;
  ASSERT_EQ(strdict_set(&dict, "title", "x", 0), 0);
  ASSERT_EQ(strdict_set(&dict, "artist", "", 0), 0);
  size_t size = 0;
  uint8_t *packed = packet_pack_dict(dict, &size);
  ASSERT_NE(packed, nullptr);
  // The explicit length is needed because the literal contains NULs. Keys and values each end in
  // one, and an empty value is just its terminator: 6 + 2 + 7 + 1 = 16 bytes.
  const std::string expected("title\0x\0artist\0\0", 16);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(packed), size), expected);
  AVStrDict *back = nullptr;
  ASSERT_EQ(packet_unpack_dict(packed, size, &back), 0);
  EXPECT_EQ(strdict_count(back), 2);
  EXPECT_STREQ(strdict_get(back, "title", nullptr, 0)->value, "x");
  mem_free(packed);
  strdict_free(&back);
  strdict_free(&dict);

  EXPECT_EQ(packet_pack_dict(nullptr, &size), nullptr);
  EXPECT_EQ(size, 0u);

  struct Case {
    std::string bytes;
    int result;
  };
  const Case cases[] = {
      {std::string("a\0", 2), AVERR_INVALIDDATA},       // key without value
      {std::string("a\0b", 3), AVERR_INVALIDDATA},      // no final NUL
      {std::string("\0b\0", 3), AVERR_INVALIDDATA},     // empty key
      {std::string("a\0b\0", 4), 0},
      {std::string("a\0b\0c\0d\0", 8), 0},
  };
  for (const Case &c : cases) {
    AVStrDict *d = nullptr;
    // A std::string keeps a NUL just past its data, so for "a\0b" the missing terminator shows
    // only through the length. The parser must respect the size and not read on to the next NUL.
    EXPECT_EQ(packet_unpack_dict(reinterpret_cast<const uint8_t *>(c.bytes.data()), c.bytes.size(), &d), c.result);
    if (c.result == 0) {
      EXPECT_STREQ(strdict_get(d, "a", nullptr, 0)->value, "b");
    }
    strdict_free(&d);
  }
  AVStrDict *d = nullptr;
  EXPECT_EQ(packet_unpack_dict(nullptr, 0, &d), 0);
  EXPECT_EQ(d, nullptr);
}

TEST(PacketQueue, FifoOrderOwnershipAndEmpty) {
  // A zeroed struct is a valid empty queue and needs no init call.
  PacketQueue queue{};
  Pkt out;
  EXPECT_EQ(packet_queue_get(&queue, out.get()), AVERR_AGAIN);

  // Without a copy callback the caller's packet is moved in and reset;
  // a borrowed payload is first copied.
  uint8_t raw[3] = {7, 8, 9};
  Pkt first;
  first->data = raw;
  first->size = 3;
  first->pts = 1;
  ASSERT_EQ(packet_queue_put(&queue, first.get(), nullptr, 0), 0);
  EXPECT_EQ(first->data, nullptr);
  EXPECT_EQ(first->pts, AV_TS_UNSET);

  Pkt second;
  ASSERT_EQ(packet_new(second.get(), 4), 0);
  second->pts = 2;
  // With a callback the queue stores what packet_ref produces, so the caller keeps its packet and
  // the payload is shared.
  ASSERT_EQ(packet_queue_put(&queue, second.get(), packet_ref, 0), 0);
  EXPECT_EQ(second->pts, 2);  // left as it was
  EXPECT_EQ(data_buffer_ref_count(second->buffer), 2);

  ASSERT_EQ(packet_queue_get(&queue, out.get()), 0);
  EXPECT_EQ(out->pts, 1);
  ASSERT_NE(out->buffer, nullptr);
  EXPECT_EQ(std::memcmp(out->data, raw, 3), 0);
  packet_unref(out.get());
  ASSERT_EQ(packet_queue_get(&queue, out.get()), 0);
  EXPECT_EQ(out->pts, 2);
  packet_unref(out.get());
  EXPECT_EQ(packet_queue_get(&queue, out.get()), AVERR_AGAIN);

  ASSERT_EQ(packet_queue_put(&queue, second.get(), packet_ref, 0), 0);
  ASSERT_EQ(packet_queue_put(&queue, second.get(), packet_ref, 0), 0);
  // The two queued packets each hold a reference to the same buffer. Freeing a queue that still
  // has entries must release both, which brings the count back to the one held by second.
  packet_queue_free(&queue);
  EXPECT_EQ(queue.head, nullptr);
  EXPECT_EQ(queue.tail, nullptr);
  EXPECT_EQ(data_buffer_ref_count(second->buffer), 1);
}

}  // namespace
