/*
 * Exercises reference-counted media frames: allocation, sharing, copying, side data and cropping.
 * The small helpers build a frame by setting its format and geometry first and then asking for
 * buffers, because the allocator derives the layout from those fields. The tests then tell sharing
 * from copying by comparing plane pointers and the writable state, and compare contents through a
 * position-dependent pattern. Two tests lower the allocator's size limit to force failures and
 * raise it again before going on, since the limit stays in force for later allocations.
 */
#include "util/frame.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>

#include "util/dict.h"
#include "util/error.h"
#include "util/imgutils.h"
#include "util/mem.h"
#include "util/pixfmt.h"
#include "util/samplefmt.h"

namespace {

FramePtr new_frame() { return FramePtr(frame_alloc()); }

// The format and size must be set before frame_get_buffer, which computes the planes from them. An
// align of 0 leaves the alignment to the allocator, which the tests below expect to be 32 bytes. A
// failure is only recorded here, so the caller still receives the frame.
FramePtr video(AVPixFmt fmt, int w, int h, int align = 0) {
  FramePtr f = new_frame();
  f->format = fmt;
  f->width = w;
  f->height = h;
  EXPECT_EQ(frame_get_buffer(f.get(), align), 0);
  return f;
}

// Width and height stay unset, so sample_count together with the channel layout is what tells
// frame_get_buffer to allocate sound instead of a picture.
FramePtr audio(AVSampleFmt fmt, int channels, int samples) {
  FramePtr f = new_frame();
  f->format = fmt;
  f->sample_count = samples;
  speaker_layout_default(&f->layout, channels);
  EXPECT_EQ(frame_get_buffer(f.get(), 0), 0);
  return f;
}

// Fills every visible byte of a video frame with a pattern of its position.
void paint(AVFrame *f, int planes, int bytes_per_line[4], int lines[4]) {
  for (int p = 0; p < planes; p++)
    for (int y = 0; y < lines[p]; y++)
      for (int x = 0; x < bytes_per_line[p]; x++)
        f->planes[p][y * f->line_bytes[p] + x] = static_cast<uint8_t>(p * 71 + y * 13 + x);
}

// Steps through each frame with its own line size, so frames with different padding can be
// compared. Only the visible bytes count, because padding has no defined content.
bool same_pixels(const AVFrame *a, const AVFrame *b, int planes, int bytes_per_line[4], int lines[4]) {
  for (int p = 0; p < planes; p++)
    for (int y = 0; y < lines[p]; y++)
      if (std::memcmp(a->planes[p] + y * a->line_bytes[p], b->planes[p] + y * b->line_bytes[p], bytes_per_line[p]))
        return false;
  return true;
}

TEST(Frame, Defaults) {
  FramePtr f = new_frame();
  ASSERT_TRUE(f);
  // The value -1 means that no format is set, and frame_get_buffer refuses such a frame.
  EXPECT_EQ(f->format, -1);
  EXPECT_EQ(f->is_keyframe, 1);
  EXPECT_EQ(f->pts, AV_TS_UNSET);
  EXPECT_EQ(f->packet_dts, AV_TS_UNSET);
  EXPECT_EQ(f->best_effort_ts, AV_TS_UNSET);
  EXPECT_EQ(f->packet_pos, -1);
  EXPECT_EQ(f->packet_size, -1);
  EXPECT_EQ(f->sample_aspect.denominator, 1);
  EXPECT_EQ(f->time_base.denominator, 1);
  EXPECT_EQ(f->color_primaries, COLOR_PRI_UNSPECIFIED);
  EXPECT_EQ(f->color_transfer, COLOR_TRC_UNSPECIFIED);
  EXPECT_EQ(f->color_space, COLOR_SPC_UNSPECIFIED);
  // Up to eight planes, plane_table simply points at the array inside the frame; a separate table
  // appears only for sound with more channels.
  EXPECT_EQ(f->plane_table, f->planes);
  // With no buffers there is nothing the frame owns, so it does not count as writable.
  EXPECT_EQ(frame_is_writable(f.get()), 0);
}

TEST(FrameBuffer, Yuv420p1080Layout) {
  FramePtr f = video(PIXFMT_YUV420P, 1920, 1080);
  EXPECT_EQ(f->line_bytes[0], 1920);
  EXPECT_EQ(f->line_bytes[1], 960);
  EXPECT_EQ(f->line_bytes[2], 960);
  ASSERT_NE(f->buffers[0], nullptr);
  // The height is padded from 1080 to 1088 lines. Luma takes 1920 * 1088 = 2088960 bytes and each
  // chroma plane 960 * 544 = 522240. That makes 3133440, and 128 more bytes of padding give
  // 3133568.
  EXPECT_EQ(f->buffers[0]->size, 3133568u);
  EXPECT_EQ(f->planes[0], f->buffers[0]->data);
  // The luma size of 2088960 plus a gap of 32 bytes. The next plane follows after 522240 + 32
  // more, at 2611264.
  EXPECT_EQ(f->planes[1] - f->planes[0], 2088992);
  EXPECT_EQ(f->planes[2] - f->planes[0], 2611264);
  EXPECT_EQ(f->buffers[1], nullptr);
  EXPECT_EQ(frame_is_writable(f.get()), 1);
  // The three planes share one buffer, so looking up the last one must find buffer 0 by address
  // range and not by plane index.
  EXPECT_EQ(frame_plane_buffer(f.get(), 2), f->buffers[0]);
  EXPECT_EQ(frame_plane_buffer(f.get(), 3), nullptr);
}

TEST(FrameBuffer, LineSizesAreAlignedAndPlanesPadded) {
  struct Case {
    AVPixFmt fmt;
    int width, align, line0;
  };
  // Alignment is reached by widening the picture, not by rounding bytes. RGB24 at width 10 needs
  // 30 bytes, but a whole number of 3-byte pixels must also be a multiple of 32, hence 32 * 3 =
  // 96. RGBA at width 10 needs 40 bytes and reaches 64 at width 16.
  const Case cases[] = {
      {PIXFMT_YUV420P, 101, 0, 128},  // 101 rounded up to a multiple of 32 bytes
      {PIXFMT_RGB24, 10, 0, 96},      // only a width of 32 gives an aligned line
      {PIXFMT_RGBA, 10, 64, 64},
      {PIXFMT_GRAY, 33, 1, 33},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(pixfmt_name(c.fmt));
    FramePtr f = video(c.fmt, c.width, 7, c.align);
    EXPECT_EQ(f->line_bytes[0], c.line0);
    const int a = c.align > 0 ? c.align : 32;
    // The first zero line size ends the list of planes, so a single-plane format checks one entry.
    for (int i = 0; i < 4 && f->line_bytes[i]; i++) EXPECT_EQ(f->line_bytes[i] % a, 0);
  }
}

// Every line of every plane (padded height included) lies inside the one
// buffer, and a copy between two such frames touches only their own bytes.
TEST(FrameBuffer, PlanesStayInsideTheBuffer) {
  for (AVPixFmt fmt : {PIXFMT_YUV420P, PIXFMT_NV12, PIXFMT_YUVA420P, PIXFMT_PAL8, PIXFMT_YUV422P10LE,
                       PIXFMT_MONOW, PIXFMT_GBRP, PIXFMT_RGB48LE}) {
    SCOPED_TRACE(pixfmt_name(fmt));
    FramePtr f = video(fmt, 37, 21);
    const AVDataRef *buf = f->buffers[0];
    ASSERT_NE(buf, nullptr);
    size_t sizes[4];
    const int lines[4] = {f->line_bytes[0], f->line_bytes[1], f->line_bytes[2], f->line_bytes[3]};
    // The height of 21 is rounded up to 32 lines, so the sizes are computed for the padded height
    // and not for the visible one.
    ASSERT_EQ(image_fill_plane_sizes(sizes, fmt, 32, lines), 0);
    for (int i = 0; i < 4; i++) {
      // A size of zero marks a plane the format does not have. A palette has a size but no line
      // size, so the test must go by the size.
      if (!sizes[i]) continue;
      ASSERT_NE(f->planes[i], nullptr) << i;
      EXPECT_EQ(frame_plane_buffer(f.get(), i), buf);
      EXPECT_LE(f->planes[i] + sizes[i], buf->data + buf->size) << i;
    }
    FramePtr g = video(fmt, 37, 21);
    ASSERT_EQ(frame_copy_data(g.get(), f.get()), 0);
  }
}

TEST(FrameBuffer, Failures) {
  FramePtr f = new_frame();
  f->width = 16;
  f->height = 16;
  EXPECT_EQ(frame_get_buffer(f.get(), 0), AVERR_INVAL);  // format -1
  f->format = PIXFMT_YUV420P;
  f->width = 0;
  EXPECT_EQ(frame_get_buffer(f.get(), 0), AVERR_INVAL);  // no size, no samples
  f->format = 9999;
  f->width = 16;
  f->height = 16;
  EXPECT_EQ(frame_get_buffer(f.get(), 0), AVERR_INVAL);
  EXPECT_EQ(f->buffers[0], nullptr);

  // A failed allocation leaves the frame reset.
  f->format = PIXFMT_YUV420P;
  f->width = 1920;
  f->height = 1080;
  // The limit of 1048576 bytes is below the 3133568 this picture needs, so the allocation fails
  // after the format and size were accepted.
  mem_set_max_alloc(1 << 20);
  EXPECT_EQ(frame_get_buffer(f.get(), 0), AVERR_NOMEM);
  // Without this the frames built below would run into the same limit.
  mem_set_max_alloc(INT_MAX);
  EXPECT_EQ(f->format, -1);
  EXPECT_EQ(f->width, 0);

  // Planes already held are not silently dropped.
  FramePtr held = video(PIXFMT_GRAY, 8, 8);
  EXPECT_EQ(frame_get_buffer(held.get(), 0), AVERR_INVAL);
}

TEST(FrameBuffer, AudioPlanesAndLegacyChannelCount) {
  FramePtr f = audio(SAMPLEFMT_S16P, 2, 1000);
  int line = 0;
  // An independent computation of the line size with the same default alignment, so the test does
  // not depend on a fixed amount of padding.
  ASSERT_GT(samples_buffer_size(&line, 2, 1000, SAMPLEFMT_S16P, 0), 0);
  EXPECT_EQ(f->line_bytes[0], line);
  // Planar sound gets one buffer per channel, unlike pictures, whose planes share a single one.
  ASSERT_TRUE(f->buffers[0] && f->buffers[1]);
  EXPECT_EQ(f->buffers[2], nullptr);
  EXPECT_EQ(f->channel_count, 2);
  EXPECT_EQ(f->channel_mask, LAYOUT_MASK_STEREO);
  EXPECT_EQ(frame_plane_buffer(f.get(), 1), f->buffers[1]);
  EXPECT_EQ(frame_plane_buffer(f.get(), 2), nullptr);

  FramePtr packed = new_frame();
  packed->format = SAMPLEFMT_FLT;
  packed->sample_count = 16;
  packed->channel_count = 3;  // only the legacy count
  ASSERT_EQ(frame_get_buffer(packed.get(), 0), 0);
  // A bare count says nothing about speaker positions, so the layout gets the count with an
  // unspecified order and the mask stays 0.
  EXPECT_EQ(packed->layout.order, AV_CHANNEL_ORDER_UNSPEC);
  EXPECT_EQ(packed->layout.count, 3);
  EXPECT_EQ(packed->channel_mask, 0u);
  EXPECT_EQ(packed->buffers[1], nullptr);
  EXPECT_EQ(frame_plane_buffer(packed.get(), 0), packed->buffers[0]);
  EXPECT_EQ(frame_plane_buffer(packed.get(), 1), nullptr);
}

// Ten planar channels exceed the eight buffer slots in the frame. Planes 8 and 9 go to
// extra_buffers[0] and [1], and the pointers move to a separately allocated plane_table. Such
// frames take their own paths in referencing, copying and moving, which are walked through here in
// turn.
TEST(FrameBuffer, MoreThanEightAudioPlanes) {
  FramePtr f = audio(SAMPLEFMT_FLTP, 10, 64);
  EXPECT_NE(f->plane_table, f->planes);
  EXPECT_EQ(f->extra_buffer_count, 2);
  for (int i = 0; i < 10; i++) {
    ASSERT_NE(f->plane_table[i], nullptr);
    // Plane i is filled with the value i, so a later read of 9 proves that plane 9 kept its own
    // data. 64 float samples need 256 bytes, and line_bytes[0] holds the size common to the
    // planes.
    std::memset(f->plane_table[i], i, f->line_bytes[0]);
  }
  EXPECT_EQ(frame_plane_buffer(f.get(), 9), f->extra_buffers[1]);

  FramePtr ref = new_frame();
  ASSERT_EQ(frame_ref(ref.get(), f.get()), 0);
  // The table must be separate even though the samples are shared; otherwise freeing one frame
  // would leave the other with a dangling table.
  EXPECT_NE(ref->plane_table, f->plane_table);  // its own table
  EXPECT_NE(ref->plane_table, ref->planes);
  EXPECT_EQ(ref->plane_table[9], f->plane_table[9]);
  EXPECT_EQ(frame_is_writable(f.get()), 0);
  ASSERT_EQ(frame_make_writable(ref.get()), 0);
  EXPECT_NE(ref->plane_table[9], f->plane_table[9]);
  EXPECT_EQ(ref->plane_table[9][0], 9);
  // The copy made for ref released its share of the samples, which leaves f as the only holder
  // again.
  EXPECT_EQ(frame_is_writable(f.get()), 1);

  FramePtr moved = new_frame();
  frame_move_ref(moved.get(), ref.get());
  EXPECT_EQ(moved->plane_table[9][0], 9);
  // The moved-from frame must point back at its own array, since the separate table now belongs to
  // the destination.
  EXPECT_EQ(ref->plane_table, ref->planes);
  EXPECT_EQ(ref->format, -1);
}

TEST(FrameRef, SharesBuffersAndCopiesProperties) {
  FramePtr src = video(PIXFMT_YUV420P, 64, 48);
  src->pts = 1234;
  src->duration = 40;
  src->time_base = {1, 25};
  src->picture_type = PICTURE_TYPE_B;
  src->color_range = COLOR_RANGE_FULL;
  src->crop_left = 2;
  src->opaque_ref = data_buffer_alloc(1);
  ASSERT_EQ(strdict_set(&src->metadata, "key", "value", 0), 0);
  ASSERT_NE(frame_new_side_data(src.get(), FRAME_DATA_AFD, 1), nullptr);

  FramePtr dst = new_frame();
  ASSERT_EQ(frame_ref(dst.get(), src.get()), 0);
  // Each frame has its own reference object, so the comparison goes one level deeper, to the
  // storage that both references share.
  EXPECT_EQ(dst->buffers[0]->buffer, src->buffers[0]->buffer);
  EXPECT_EQ(dst->planes[1], src->planes[1]);
  EXPECT_EQ(dst->line_bytes[0], src->line_bytes[0]);
  EXPECT_EQ(dst->pts, 1234);
  EXPECT_EQ(dst->duration, 40);
  EXPECT_EQ(dst->time_base.denominator, 25);
  EXPECT_EQ(dst->picture_type, PICTURE_TYPE_B);
  EXPECT_EQ(dst->color_range, COLOR_RANGE_FULL);
  EXPECT_EQ(dst->crop_left, 2u);
  EXPECT_EQ(dst->opaque_ref->buffer, src->opaque_ref->buffer);
  EXPECT_STREQ(strdict_get(dst->metadata, "key", nullptr, 0)->value, "value");
  // Referencing shares side data; copying properties duplicates it.
  ASSERT_EQ(dst->side_data_count, 1);
  EXPECT_EQ(dst->side_data[0]->buffer->buffer, src->side_data[0]->buffer->buffer);
  FramePtr props = new_frame();
  // The size is set to match the source, because copying properties treats some side data
  // differently when the sizes differ.
  props->width = 64;
  props->height = 48;
  ASSERT_EQ(frame_copy_props(props.get(), src.get()), 0);
  ASSERT_EQ(props->side_data_count, 1);
  EXPECT_NE(props->side_data[0]->buffer->buffer, src->side_data[0]->buffer->buffer);

  // Two holders make the data read-only for both of them; dropping dst below gives src its write
  // access back.
  EXPECT_EQ(frame_is_writable(src.get()), 0);
  frame_unref(dst.get());
  EXPECT_EQ(frame_is_writable(src.get()), 1);
  EXPECT_EQ(dst->format, -1);
  EXPECT_EQ(dst->metadata, nullptr);
  EXPECT_EQ(dst->side_data_count, 0);
  EXPECT_EQ(dst->opaque_ref, nullptr);

  AVFrame *clone = frame_clone(src.get());
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(clone->planes[0], src->planes[0]);
  // Takes the address of the pointer so that it can be set to null, which keeps a stale pointer
  // from being used afterwards.
  frame_free(&clone);
  EXPECT_EQ(clone, nullptr);
}

// Plane pointers without an entry in buffers belong to somebody else and cannot be shared by
// counting. frame_ref must then allocate and copy, so that the new frame does not depend on the
// lifetime of the caller's memory.
TEST(FrameRef, NonRefcountedSourceGetsItsOwnCopy) {
  uint8_t *data[4];
  int lines[4];
  ASSERT_GT(image_alloc(data, lines, 33, 17, PIXFMT_YUV420P, 1), 0);
  FramePtr src = new_frame();
  src->format = PIXFMT_YUV420P;
  src->width = 33;
  src->height = 17;
  for (int i = 0; i < 4; i++) {
    src->planes[i] = data[i];
    src->line_bytes[i] = lines[i];
  }
  // Chroma sizes round up: 33 columns give 17, and 17 lines give 9.
  int bytes[4] = {33, 17, 17, 0}, heights[4] = {17, 9, 9, 0};
  paint(src.get(), 3, bytes, heights);
  FramePtr dst = new_frame();
  ASSERT_EQ(frame_ref(dst.get(), src.get()), 0);
  ASSERT_NE(dst->buffers[0], nullptr);
  EXPECT_NE(dst->planes[0], src->planes[0]);
  EXPECT_TRUE(same_pixels(dst.get(), src.get(), 3, bytes, heights));
  // src holds only borrowed pointers, so the block from image_alloc has to be released by hand.
  // The planes lie in that one block, and data[0] is its start.
  mem_free(data[0]);
}

TEST(FrameWritable, MakeWritableCopiesDataAndProperties) {
  FramePtr a = video(PIXFMT_RGB24, 20, 10);
  // 20 pixels of three bytes make 60 visible bytes per line; the other entries are zero and
  // unused.
  int bytes[4] = {60}, heights[4] = {10};
  paint(a.get(), 1, bytes, heights);
  a->pts = 77;
  FramePtr b = new_frame();
  ASSERT_EQ(frame_ref(b.get(), a.get()), 0);
  ASSERT_EQ(frame_make_writable(b.get()), 0);
  EXPECT_NE(b->planes[0], a->planes[0]);
  EXPECT_EQ(b->pts, 77);
  EXPECT_TRUE(same_pixels(a.get(), b.get(), 1, bytes, heights));
  // Both are writable because each now holds the only reference to its own data.
  EXPECT_EQ(frame_is_writable(a.get()), 1);
  EXPECT_EQ(frame_is_writable(b.get()), 1);
  ASSERT_EQ(frame_make_writable(b.get()), 0);  // already writable: nothing to do
}

TEST(FrameCopyData, GeometryAndFormatMustMatch) {
  FramePtr src = video(PIXFMT_YUV420P, 32, 32);
  FramePtr small = video(PIXFMT_YUV420P, 16, 32);
  FramePtr other = video(PIXFMT_YUV444P, 32, 32);
  FramePtr big = video(PIXFMT_YUV420P, 40, 40);
  // The destination may be larger than the source but not smaller. The 40x40 frame further down
  // accepts the 32x32 picture in its top left corner.
  EXPECT_EQ(frame_copy_data(small.get(), src.get()), AVERR_INVAL);
  EXPECT_EQ(frame_copy_data(other.get(), src.get()), AVERR_INVAL);
  int bytes[4] = {32, 16, 16}, heights[4] = {32, 16, 16};
  paint(src.get(), 3, bytes, heights);
  ASSERT_EQ(frame_copy_data(big.get(), src.get()), 0);
  EXPECT_TRUE(same_pixels(big.get(), src.get(), 3, bytes, heights));

  FramePtr s1 = audio(SAMPLEFMT_S16, 2, 100);
  FramePtr s2 = audio(SAMPLEFMT_S16, 2, 100);
  FramePtr s3 = audio(SAMPLEFMT_S16, 2, 99);
  FramePtr mono = audio(SAMPLEFMT_S16, 1, 100);
  // 100 samples of two channels at two bytes each fill 400 bytes of the single packed plane.
  std::memset(s1->planes[0], 0x5A, 400);
  ASSERT_EQ(frame_copy_data(s2.get(), s1.get()), 0);
  EXPECT_EQ(std::memcmp(s2->planes[0], s1->planes[0], 400), 0);
  // For sound the sample count and channels must match exactly, so one sample less is already
  // refused.
  EXPECT_EQ(frame_copy_data(s3.get(), s1.get()), AVERR_INVAL);
  EXPECT_EQ(frame_copy_data(mono.get(), s1.get()), AVERR_INVAL);
}

TEST(FrameSideData, AddGetRemoveAndNames) {
  FramePtr f = new_frame();
  AVFrameSideData *a = frame_new_side_data(f.get(), FRAME_DATA_SEI_UNREGISTERED, 4);
  AVFrameSideData *b = frame_new_side_data(f.get(), FRAME_DATA_AFD, 1);
  AVFrameSideData *c = frame_new_side_data(f.get(), FRAME_DATA_SEI_UNREGISTERED, 8);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->size, 4u);
  // With several entries of one kind the first one added is returned.
  EXPECT_EQ(frame_get_side_data(f.get(), FRAME_DATA_SEI_UNREGISTERED), a);
  EXPECT_EQ(frame_get_side_data(f.get(), FRAME_DATA_PANSCAN), nullptr);
  // Removes both entries of this kind, a and c, and closes the gap so that b moves to index 0. The
  // pointers a and c must not be used after this.
  frame_remove_side_data(f.get(), FRAME_DATA_SEI_UNREGISTERED);
  EXPECT_EQ(f->side_data_count, 1);
  EXPECT_EQ(f->side_data[0], b);
  EXPECT_EQ(frame_get_side_data(f.get(), FRAME_DATA_SEI_UNREGISTERED), nullptr);

  EXPECT_STREQ(frame_side_data_name(FRAME_DATA_PANSCAN), "AVPanScan");
  EXPECT_STREQ(frame_side_data_name(FRAME_DATA_DISPLAYMATRIX), "3x3 displaymatrix");
  EXPECT_STREQ(frame_side_data_name(FRAME_DATA_AMBIENT_VIEWING_ENVIRONMENT), "Ambient viewing environment");
  EXPECT_EQ(frame_side_data_name(static_cast<AVFrameSideDataKind>(27)), nullptr);
  // The string is indexed by picture type; 0 and the value 8, past the last named type, both give
  // a question mark.
  const char expected[] = "?IPBSipb?";
  for (int t = 0; t <= 8; t++) EXPECT_EQ(picture_type_char(static_cast<AVPictureType>(t)), expected[t]) << t;
}

TEST(FrameSideData, FailedAttachLeavesTheReferenceWithTheCaller) {
  FramePtr f = new_frame();
  // Allocated before the limit is lowered, so that the failures below come from the frame's own
  // allocations.
  AVDataRef *ref = data_buffer_alloc(16);
  mem_set_max_alloc(4);
  EXPECT_EQ(frame_attach_side_data(f.get(), FRAME_DATA_ICC_PROFILE, ref), nullptr);
  EXPECT_EQ(frame_new_side_data(f.get(), FRAME_DATA_ICC_PROFILE, 16), nullptr);
  mem_set_max_alloc(INT_MAX);
  EXPECT_EQ(f->side_data_count, 0);
  // The count is still 1, so the caller may retry with the same reference, as happens next. After
  // a successful attach the frame owns it and the caller must not release it.
  EXPECT_EQ(data_buffer_ref_count(ref), 1);
  AVFrameSideData *sd = frame_attach_side_data(f.get(), FRAME_DATA_ICC_PROFILE, ref);
  ASSERT_NE(sd, nullptr);
  EXPECT_EQ(sd->buffer, ref);  // now the frame's
}

TEST(FrameSideData, PanScanIsDroppedBetweenSizes) {
  FramePtr src = video(PIXFMT_GRAY, 16, 16);
  ASSERT_NE(frame_new_side_data(src.get(), FRAME_DATA_PANSCAN, 8), nullptr);
  ASSERT_NE(frame_new_side_data(src.get(), FRAME_DATA_STEREO3D, 8), nullptr);
  FramePtr same = new_frame();
  same->width = 16;
  same->height = 16;
  ASSERT_EQ(frame_copy_props(same.get(), src.get()), 0);
  EXPECT_EQ(same->side_data_count, 2);
  // The width differs from the source's 16, so pan-scan data, which describes regions of the old
  // picture size, no longer fits. The stereo entry does not depend on the size and stays.
  FramePtr other = new_frame();
  other->width = 32;
  other->height = 16;
  ASSERT_EQ(frame_copy_props(other.get(), src.get()), 0);
  ASSERT_EQ(other->side_data_count, 1);
  EXPECT_EQ(other->side_data[0]->kind, FRAME_DATA_STEREO3D);
}

TEST(FrameCropping, AlignedAndUnalignedLeftCrop) {
  struct Case {
    AVPixFmt fmt;
    size_t left, right, top, bottom;
    int flags;
    int width, height;     // expected after cropping
    ptrdiff_t plane0_move;  // bytes plane 0 moves, -1: not checked
  };
  // Frames are 64x32 with line sizes from frame_get_buffer.
  const Case cases[] = {
      {PIXFMT_YUV420P, 3, 1, 0, 0, 0, 63, 32, 0},             // left crop 3 cannot keep alignment
      {PIXFMT_YUV420P, 3, 1, 0, 0, CROP_UNALIGNED, 60, 32, 3},
      {PIXFMT_YUV420P, 0, 0, 2, 4, 0, 64, 26, 2 * 64},
      {PIXFMT_YUV420P, 32, 0, 0, 0, 0, 64, 32, 0},            // 32 luma bytes but 16 chroma bytes
      {PIXFMT_RGBA, 3, 0, 0, 0, 0, 64, 32, 0},                // several bytes per pixel: rounded, not refused
      {PIXFMT_RGBA, 9, 0, 0, 0, 0, 56, 32, 32},               // 8 pixels = 32 bytes kept
      {PIXFMT_RGBA, 9, 0, 0, 0, CROP_UNALIGNED, 55, 32, 36},
      {PIXFMT_RGB48LE, 17, 2, 1, 1, 0, 46, 30, -1},
  };
  // In the aligned RGBA case, 9 pixels are 36 bytes; rounding down to 32 keeps 8 pixels, so the
  // width becomes 64 - 8 = 56. RGB48LE has 6 bytes per pixel: 17 becomes 16 pixels (96 bytes), and
  // with 2 cropped on the right 46 remain.
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << pixfmt_name(c.fmt) << " left " << c.left << " flags " << c.flags);
    FramePtr f = video(c.fmt, 64, 32);
    uint8_t *before = f->planes[0];
    f->crop_left = c.left;
    f->crop_right = c.right;
    f->crop_top = c.top;
    f->crop_bottom = c.bottom;
    ASSERT_EQ(frame_apply_cropping(f.get(), c.flags), 0);
    EXPECT_EQ(f->width, c.width);
    EXPECT_EQ(f->height, c.height);
    // The crop fields are cleared even when the left crop was rounded or dropped, so applying the
    // crop twice does not shrink the picture again.
    EXPECT_EQ(f->crop_left + f->crop_right + f->crop_top + f->crop_bottom, 0u);
    if (c.plane0_move >= 0) {
      EXPECT_EQ(f->planes[0] - before, c.plane0_move);
    }
    // Offsets are measured from the start of the buffer and not as absolute addresses, so the
    // check does not depend on where the allocator placed it.
    if (!(c.flags & CROP_UNALIGNED)) {
      for (int i = 0; i < 4 && f->planes[i]; i++)
        EXPECT_EQ((f->planes[i] - f->buffers[0]->data) % 32, 0) << i;
    }
    // Still inside the frame's own buffer.
    EXPECT_NE(frame_plane_buffer(f.get(), 0), nullptr);
  }
}

TEST(FrameCropping, RangesAndSpecialFormats) {
  FramePtr f = video(PIXFMT_YUV420P, 16, 16);
  // 8 + 8 uses up the whole width of 16, and an empty picture is out of range.
  f->crop_left = 8;
  f->crop_right = 8;
  EXPECT_EQ(frame_apply_cropping(f.get(), 0), AVERR_RANGE);
  // SIZE_MAX + 2 wraps around to 1, which would look like a small crop if the two values were
  // simply added before the comparison.
  f->crop_left = SIZE_MAX;
  f->crop_right = 2;
  EXPECT_EQ(frame_apply_cropping(f.get(), 0), AVERR_RANGE);
  f->crop_left = f->crop_right = 0;
  f->crop_top = 16;
  EXPECT_EQ(frame_apply_cropping(f.get(), 0), AVERR_RANGE);

  // A frame without a size is an invalid argument, whereas the unknown format at the end has a
  // size and is reported as an internal error.
  FramePtr none = new_frame();
  EXPECT_EQ(frame_apply_cropping(none.get(), 0), AVERR_INVAL);

  // Column-tiled formats are cropped later, by their converters.
  FramePtr sand = new_frame();
  sand->format = PIXFMT_SAND128;
  sand->width = 64;
  sand->height = 64;
  sand->crop_left = 3;
  sand->crop_bottom = 4;
  EXPECT_EQ(frame_apply_cropping(sand.get(), 0), 0);
  EXPECT_EQ(sand->width, 64);
  EXPECT_EQ(sand->crop_left, 3u);
  EXPECT_EQ(sand->crop_bottom, 4u);

  // Hardware frames lose only their right and bottom edges.
  FramePtr hw = new_frame();
  hw->format = PIXFMT_DRM_PRIME;
  hw->width = 64;
  hw->height = 64;
  hw->crop_left = 3;
  hw->crop_right = 4;
  hw->crop_bottom = 5;
  EXPECT_EQ(frame_apply_cropping(hw.get(), 0), 0);
  EXPECT_EQ(hw->width, 60);
  EXPECT_EQ(hw->height, 59);
  // The left crop stays in its field for whoever reads the surface later, since there are no plane
  // pointers to advance. The right crop is used up by the smaller width.
  EXPECT_EQ(hw->crop_left, 3u);
  EXPECT_EQ(hw->crop_right, 0u);

  FramePtr unknown = new_frame();
  unknown->format = 9999;
  unknown->width = unknown->height = 8;
  EXPECT_EQ(frame_apply_cropping(unknown.get(), 0), AVERR_BUG);
}

}  // namespace
