// Stream parameter records: reset values, deep copies and the exchange with
// codec contexts.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "codec/codec.h"
#include "codec/codec_par.h"
#include "util/error.h"
#include "util/mem.h"
#include "util/packet.h"

namespace {

// Checks the stream parameter record by itself and as the carrier between two codec contexts.
// Records and contexts sit in unique_ptrs whose deleters call the library's free functions, so
// buffers that a test hangs on them go away with them. The usual path is to fill a source, often
// with set_extradata, run a copy or conversion, and compare fields, with padded_copy_of confirming
// that the extradata was duplicated and not shared.
struct ParDeleter {
  void operator()(AVCodecParams *p) const { codec_params_free(&p); }
};
using ParPtr = std::unique_ptr<AVCodecParams, ParDeleter>;
// The free function takes the address of a pointer, so the deleter passes its own parameter; the
// unique_ptr is not touched by that.
struct CtxDeleter {
  void operator()(AVCodecContext *c) const { codec_context_free(&c); }
};
using CtxPtr = std::unique_ptr<AVCodecContext, CtxDeleter>;

// N is deduced from the string literal and counts its closing zero, which is dropped. Taking the
// length from the type keeps zero bytes inside the data: "\x01\x64\x00\x29" gives four bytes,
// where strlen would stop at two. A buffer already in the record is not released, so the record
// must not have one.
template <size_t N>
void set_extradata(AVCodecParams *par, const char (&bytes)[N]) {
  int n = static_cast<int>(N - 1);
  par->extradata = static_cast<uint8_t *>(mem_alloc(static_cast<size_t>(n) + PACKET_PADDING));
  memcpy(par->extradata, bytes, static_cast<size_t>(n));
  memset(par->extradata + n, 0, PACKET_PADDING);
  par->extradata_size = n;
}

// Passes only for a separate buffer with equal bytes and zeroed padding. Null is ruled out before
// memcmp runs, and the same pointer counts as a failure because it would mean shared ownership.
// The copy must really be size + PACKET_PADDING bytes long, since the loop reads to its end.
bool padded_copy_of(const uint8_t *copy, const uint8_t *orig, int size) {
  if (!copy || copy == orig || memcmp(copy, orig, static_cast<size_t>(size))) return false;
  for (int i = 0; i < PACKET_PADDING; i++)
    if (copy[size + i]) return false;
  return true;
}

TEST(CodecParams, ResetRecord) {
  ParPtr par(codec_params_alloc());
  ASSERT_TRUE(par);
  EXPECT_EQ(par->kind, MEDIA_KIND_UNKNOWN);
  EXPECT_EQ(par->codec_id, CODEC_ID_NONE);
  EXPECT_EQ(par->format, -1);
  EXPECT_EQ(par->profile, -99);
  EXPECT_EQ(par->level, -99);
  EXPECT_EQ(par->sample_aspect_ratio.numerator, 0);
  EXPECT_EQ(par->sample_aspect_ratio.denominator, 1);
  EXPECT_EQ(par->color_primaries, 2);
  EXPECT_EQ(par->color_trc, 2);
  EXPECT_EQ(par->color_space, 2);
  EXPECT_EQ(par->color_range, 0);
  EXPECT_EQ(par->extradata, nullptr);
  EXPECT_EQ(par->ch_layout.count, 0);
  EXPECT_EQ(par->ch_layout.order, AV_CHANNEL_ORDER_UNSPEC);
  // Freeing accepts both a null argument and a pointer that holds null.
  codec_params_free(nullptr);
  AVCodecParams *none = nullptr;
  codec_params_free(&none);
}

TEST(CodecParams, CopyIsIndependentAndPadded) {
  ParPtr src(codec_params_alloc()), dst(codec_params_alloc());
  src->kind = MEDIA_KIND_AUDIO;
  src->codec_id = CODEC_ID_AAC;
  src->sample_rate = 44100;
  set_extradata(src.get(), "\x12\x10");
  AVSpeakerMapEntry *map = nullptr;
  // A custom layout keeps its speakers in a separately allocated map, so copying the struct alone
  // would leave two records sharing one buffer.
  src->ch_layout.order = AV_CHANNEL_ORDER_CUSTOM;
  src->ch_layout.count = 2;
  map = static_cast<AVSpeakerMapEntry *>(mem_alloc_zeroed(2 * sizeof *map));
  map[0].id = SPEAKER_FC;
  map[1].id = SPEAKER_LFE;
  // From here the record owns the map, and src.reset() below releases it.
  src->ch_layout.u.map = map;
  set_extradata(dst.get(), "old");  // released by the copy

  ASSERT_EQ(codec_params_copy(dst.get(), src.get()), 0);
  EXPECT_EQ(dst->sample_rate, 44100);
  EXPECT_EQ(dst->extradata_size, 2);
  EXPECT_TRUE(padded_copy_of(dst->extradata, src->extradata, 2));
  ASSERT_EQ(dst->ch_layout.order, AV_CHANNEL_ORDER_CUSTOM);
  // The maps must be different buffers with equal content; speaker_layout_differs returns 0 for
  // equal layouts.
  EXPECT_NE(dst->ch_layout.u.map, src->ch_layout.u.map);
  EXPECT_EQ(speaker_layout_differs(&dst->ch_layout, &src->ch_layout), 0);
  src.reset();  // the copy must survive its source
  EXPECT_EQ(dst->extradata[1], 0x10);
  EXPECT_EQ(dst->ch_layout.u.map[1].id, SPEAKER_LFE);
  // Source and destination are the same record here. Only the return value is checked.
  EXPECT_EQ(codec_params_copy(dst.get(), dst.get()), 0);
}

TEST(CodecParams, VideoRoundTripThroughAContext) {
  ParPtr par(codec_params_alloc());
  par->kind = MEDIA_KIND_VIDEO;
  par->codec_id = CODEC_ID_H264;
  par->codec_tag = 0x31637661;
  par->format = PIXFMT_YUV420P10LE;
  par->bit_rate = 5000000;
  par->profile = 100;
  par->level = 41;
  par->width = 1920;
  par->height = 1080;
  par->sample_aspect_ratio = AVFraction{1, 1};
  par->field_order = FIELD_ORDER_TT;
  par->color_range = COLOR_RANGE_LIMITED;
  par->color_primaries = COLOR_PRI_BT709;
  par->color_trc = COLOR_TRC_BT709;
  par->color_space = COLOR_SPC_BT709;
  par->chroma_location = CHROMA_LOC_LEFT;
  par->video_delay = 2;
  set_extradata(par.get(), "\x01\x64\x00\x29");

  CtxPtr ctx(codec_context_alloc(nullptr));
  // The old buffer is also four bytes long, so the size proves nothing afterwards; the byte
  // comparison below shows that it was replaced.
  ctx->extradata = static_cast<uint8_t *>(mem_alloc_zeroed(4 + PACKET_PADDING));  // replaced
  ctx->extradata_size = 4;
  ASSERT_EQ(codec_params_to_context(ctx.get(), par.get()), 0);
  ASSERT_EQ(ctx->extradata_size, 4);
  EXPECT_EQ(ctx->pix_fmt, PIXFMT_YUV420P10LE);
  // The same value goes by two names, video_delay in the record and has_b_frames in the context.
  // color_space and colorspace are paired in the same way.
  EXPECT_EQ(ctx->has_b_frames, 2);
  EXPECT_EQ(ctx->colorspace, COLOR_SPC_BT709);
  EXPECT_TRUE(padded_copy_of(ctx->extradata, par->extradata, 4));

  ParPtr back(codec_params_alloc());
  ASSERT_EQ(codec_params_from_context(back.get(), ctx.get()), 0);
  EXPECT_EQ(back->codec_tag, par->codec_tag);
  EXPECT_EQ(back->format, par->format);
  EXPECT_EQ(back->width, 1920);
  EXPECT_EQ(back->field_order, FIELD_ORDER_TT);
  EXPECT_EQ(back->chroma_location, CHROMA_LOC_LEFT);
  EXPECT_EQ(back->video_delay, 2);
  EXPECT_EQ(back->profile, 100);
  EXPECT_EQ(back->level, 41);
  EXPECT_TRUE(padded_copy_of(back->extradata, ctx->extradata, 4));
  // Audio-only fields stay reset for video.
  EXPECT_EQ(back->sample_rate, 0);
  EXPECT_EQ(back->ch_layout.count, 0);
}

TEST(CodecParams, AudioLayoutsAndLegacyFields) {
  CtxPtr ctx(codec_context_alloc(nullptr));
  ctx->kind = MEDIA_KIND_AUDIO;
  ctx->codec_id = CODEC_ID_PCM_S16LE;
  ctx->sample_fmt = SAMPLEFMT_S16;
  ctx->sample_rate = 44100;
  // Two channels of two bytes each make four bytes per sample frame.
  ctx->block_align = 4;
  ctx->frame_size = 1024;
  ctx->initial_padding = 312;
  ctx->trailing_padding = 7;
  ctx->seek_preroll = 80;
  ASSERT_EQ(speaker_layout_from_mask(&ctx->ch_layout, LAYOUT_MASK_STEREO), 0);

  ParPtr par(codec_params_alloc());
  ASSERT_EQ(codec_params_from_context(par.get(), ctx.get()), 0);
  // One field serves both kinds: format holds the sample format for audio and the pixel format for
  // video.
  EXPECT_EQ(par->format, SAMPLEFMT_S16);
  EXPECT_EQ(par->channels, 2);
  EXPECT_EQ(par->channel_mask, LAYOUT_MASK_STEREO);
  EXPECT_EQ(par->initial_padding, 312);
  EXPECT_EQ(par->trailing_padding, 7);
  EXPECT_EQ(par->seek_preroll, 80);
  EXPECT_EQ(par->block_align, 4);
  EXPECT_EQ(par->frame_size, 1024);

  // Legacy fields that contradict the layout win: a mask gives a mask layout.
  ctx->channel_layout = LAYOUT_MASK_5POINT1;
  // The context still holds the stereo layout next to the 5.1 mask, so the two disagree. The
  // record is reused, and its earlier stereo values must be overwritten.
  ASSERT_EQ(codec_params_from_context(par.get(), ctx.get()), 0);
  EXPECT_EQ(par->ch_layout.order, AV_CHANNEL_ORDER_BITMASK);
  EXPECT_EQ(par->ch_layout.u.mask, LAYOUT_MASK_5POINT1);
  EXPECT_EQ(par->channels, 6);
  // A count alone gives an unspecified layout of that count.
  ctx->channel_layout = 0;
  // The mask was cleared first so that the count of 3 stands alone against the two-channel layout.
  ctx->channels = 3;
  ASSERT_EQ(codec_params_from_context(par.get(), ctx.get()), 0);
  EXPECT_EQ(par->ch_layout.order, AV_CHANNEL_ORDER_UNSPEC);
  EXPECT_EQ(par->ch_layout.count, 3);
  // An unspecified layout names no speakers, so the mask left by the 5.1 step has to go back to
  // zero.
  EXPECT_EQ(par->channel_mask, 0u);

  // Towards a context: padding feeds both the codec delay and the initial
  // padding, and the contradicting legacy count is honoured the same way.
  par->channels = 4;
  // The record now claims 4 channels in its legacy field and 3 in its layout, and the legacy count
  // must win in this direction too.
  CtxPtr out(codec_context_alloc(nullptr));
  ASSERT_EQ(codec_params_to_context(out.get(), par.get()), 0);
  EXPECT_EQ(out->delay, 312);
  EXPECT_EQ(out->initial_padding, 312);
  EXPECT_EQ(out->trailing_padding, 7);
  EXPECT_EQ(out->sample_fmt, SAMPLEFMT_S16);
  EXPECT_EQ(out->ch_layout.order, AV_CHANNEL_ORDER_UNSPEC);
  EXPECT_EQ(out->ch_layout.count, 4);
  EXPECT_EQ(out->channels, 4);
}

TEST(CodecParams, NullArguments) {
  // Each call below has one null argument and one valid record, so the error can only come from
  // the null.
  ParPtr par(codec_params_alloc());
  EXPECT_EQ(codec_params_copy(nullptr, par.get()), AVERR_INVAL);
  EXPECT_EQ(codec_params_from_context(par.get(), nullptr), AVERR_INVAL);
  EXPECT_EQ(codec_params_to_context(nullptr, par.get()), AVERR_INVAL);
}

}  // namespace
