// The "null" muxer: no file, any codec, every packet accepted and dropped.
#include <gtest/gtest.h>

#include "codec/codec_id.h"
#include "format/null_mux.h"
#include "pcmraw_helpers.h"
#include "util/channel_layout.h"

using namespace rawfmt;

namespace {

// Sends five packets, spread over an audio and a video stream, through the muxer found by the name
// "null" and checks that every step succeeds with no output.
TEST(NullMuxer, DiscardsEverythingWithoutIo) {
  EXPECT_EQ(fmt_guess_muxer("null", nullptr, nullptr), &null_muxer);
  EXPECT_TRUE(null_muxer.flags & FMT_NO_FILE);
  EXPECT_EQ(fmt_query_codec(&null_muxer, CODEC_ID_H264, 0), 1);
  std::vector<OutPacket> pkts;
  for (int i = 0; i < 5; i++) {
    OutPacket p;
    // Streams alternate as 0, 1, 0, 1, 0, so both get packets.
    p.stream = i % 2;
    p.data.assign(100, static_cast<uint8_t>(i));
    p.pts = p.dts = i;
    p.duration = 1;
    pkts.push_back(p);
  }
  MuxResult m = mux_memory("null", [](AVFormatContext *s) {
    // mux_memory opens no memory buffer for a muxer flagged FMT_NO_FILE, so the context must
    // arrive here without one.
    ASSERT_EQ(s->io, nullptr);
    AVStream *a = fmt_new_stream(s);
    a->params->kind = MEDIA_KIND_AUDIO;
    a->params->codec_id = CODEC_ID_PCM_S16LE;
    a->params->sample_rate = 8000;
    speaker_layout_default(&a->params->ch_layout, 1);
    AVStream *v = fmt_new_stream(s);
    v->params->kind = MEDIA_KIND_VIDEO;
    v->params->codec_id = CODEC_ID_WRAPPED_AVFRAME;
    v->params->width = 2;
    v->params->height = 2;
  }, pkts);
  EXPECT_EQ(m.ret, 0);
  EXPECT_TRUE(m.out.empty());
}

}  // namespace
