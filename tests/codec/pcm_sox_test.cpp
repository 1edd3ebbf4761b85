// Decoding sample data that sox wrote in each of its PCM encodings gives the
// samples sox itself reads back from that data (through a float dump).
// Needs the sox program.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codec/decode_helpers.h"
#include "codec/pcm.h"
#include "util/samplefmt.h"

namespace {

// Sox makes a short stereo reference, writes it out once per PCM encoding, and reads each of those
// raw files back into a float dump. The matching decoder gets the same raw bytes, and its samples
// must agree with the dump. The fixture owns a fresh temporary directory that holds the reference
// and all intermediate files. Decoded samples are brought to doubles on a common scale, so one
// comparison loop serves integer, companded and floating-point encodings.
constexpr int RATE = 8000;
constexpr int CHANNELS = 2;

std::vector<uint8_t> read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The string goes to the shell as it is, so arguments must already be shell-ready. Success means
// exit status zero; error output is dropped.
bool run(const std::string &cmd) { return std::system((cmd + " 2>/dev/null").c_str()) == 0; }

class SoxFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping returns from SetUp and the test body does not run, but TearDown still does. That is
    // why TearDown tests dir_ for being empty before it removes anything.
    if (!run("command -v sox >/dev/null")) GTEST_SKIP() << "sox is not installed";
    // mkdtemp replaces the X characters in place, so the template must be a writable array and not
    // a string literal.
    char tmpl[] = "/tmp/vidrax_pcm_sox_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Noise in one channel, a tone in the other: every code range is used.
    ASSERT_TRUE(run("sox -D -n -r 8000 -c 2 -t f32 " + dir_ + "/ref.f32 synth 0.25 whitenoise sine 660 gain -2"));
  }
  void TearDown() override {
    if (!dir_.empty()) run("rm -rf " + dir_);
  }
  std::string dir_;
};

// The frame's samples as floats, as sox scales integer samples.
std::vector<double> frame_as_double(const AVFrame *f) {
  const auto fmt = static_cast<AVSampleFmt>(f->format);
  const int n = f->sample_count * CHANNELS;
  std::vector<double> out;
  // Channels are read interleaved from the first plane, so only packed sample formats fit here.
  const uint8_t *d = f->plane_table[0];
  for (int i = 0; i < n; i++) {
    switch (fmt) {
      // Unsigned bytes are centred on 128: 0 becomes -1.0, 128 becomes 0.0 and 255 becomes
      // 0.9921875.
      case SAMPLEFMT_U8: out.push_back((int(d[i]) - 128) / 128.0); break;
      case SAMPLEFMT_S16: {
        int16_t v;
        memcpy(&v, d + 2 * i, 2);
        out.push_back(v / 32768.0);
        break;
      }
      case SAMPLEFMT_S32: {
        int32_t v;
        memcpy(&v, d + 4 * i, 4);
        // A double holds every 32-bit integer exactly, so no precision is lost before the
        // comparison.
        out.push_back(v / 2147483648.0);
        break;
      }
      case SAMPLEFMT_FLT: {
        float v;
        memcpy(&v, d + 4 * i, 4);
        out.push_back(v);
        break;
      }
      default: {
        double v;
        memcpy(&v, d + 8 * i, 8);
        out.push_back(v);
      }
    }
  }
  return out;
}

TEST_F(SoxFixture, DecodedSamplesMatchWhatSoxReads) {
  struct Case {
    const AVCodec *dec;
    const char *sox_format;  // encoding, width and byte order as sox options
    bool floating;
  };
  const Case cases[] = {
      {&pcm_s8_decoder, "-e signed -b 8", false},
      {&pcm_u8_decoder, "-e unsigned -b 8", false},
      {&pcm_s16le_decoder, "-e signed -b 16 -L", false},
      {&pcm_s16be_decoder, "-e signed -b 16 -B", false},
      {&pcm_u16le_decoder, "-e unsigned -b 16 -L", false},
      {&pcm_u16be_decoder, "-e unsigned -b 16 -B", false},
      {&pcm_s24le_decoder, "-e signed -b 24 -L", false},
      {&pcm_s24be_decoder, "-e signed -b 24 -B", false},
      {&pcm_u24le_decoder, "-e unsigned -b 24 -L", false},
      {&pcm_u24be_decoder, "-e unsigned -b 24 -B", false},
      {&pcm_s32le_decoder, "-e signed -b 32 -L", false},
      {&pcm_s32be_decoder, "-e signed -b 32 -B", false},
      {&pcm_u32le_decoder, "-e unsigned -b 32 -L", false},
      {&pcm_u32be_decoder, "-e unsigned -b 32 -B", false},
      {&pcm_f32le_decoder, "-e floating-point -b 32 -L", true},
      {&pcm_f32be_decoder, "-e floating-point -b 32 -B", true},
      {&pcm_f64le_decoder, "-e floating-point -b 64 -L", true},
      {&pcm_f64be_decoder, "-e floating-point -b 64 -B", true},
      {&pcm_mulaw_decoder, "-e mu-law -b 8", false},
      {&pcm_alaw_decoder, "-e a-law -b 8", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.dec->name);
    const std::string raw = dir_ + "/" + c.dec->name + ".raw", back = dir_ + "/" + c.dec->name + ".f32";
    // Raw files have no header, so the same encoding options must describe the file when it is
    // written and when it is read back. The -D option turns off dithering, which would add noise
    // to the samples.
    const std::string spec = std::string(" -t raw ") + c.sox_format + " ";
    ASSERT_TRUE(run("sox -D -t f32 -r 8000 -c 2 " + dir_ + "/ref.f32" + spec + raw));
    ASSERT_TRUE(run("sox -D" + spec + "-r 8000 -c 2 " + raw + " -t f32 " + back));
    std::vector<uint8_t> coded = read_file(raw), dump = read_file(back);
    ASSERT_FALSE(coded.empty());
    std::vector<float> want(dump.size() / 4);
    memcpy(want.data(), dump.data(), want.size() * 4);

    CtxPtr dec = open_audio(c.dec, CHANNELS, RATE);
    PacketPtr pkt = packet_of(coded);
    FramePtr out = make_frame();
    // The whole file travels as one packet and must come out as one frame: 0.25 s at 8000 Hz in
    // two channels is 4000 values.
    ASSERT_EQ(decode_one(dec.get(), pkt.get(), out.get()), 0);
    std::vector<double> got = frame_as_double(out.get());
    ASSERT_EQ(got.size(), want.size());
    int bad = 0;
    // Integer results are rounded to float first because the dump holds 32-bit floats, which
    // cannot represent every 32-bit sample. The floating-point bound of 1e-7 also leaves room for
    // float spacing, about 6e-8 just below 1.
    for (size_t i = 0; i < got.size(); i++) {
      // sox carries floats through 32-bit integers: they come back within
      // one step of 2^-31; integer samples come back exactly.
      bool same = c.floating ? std::fabs(got[i] - double(want[i])) <= 1e-7 : float(got[i]) == want[i];
      // Only the first five mismatches of an encoding are printed, while bad goes on counting them
      // all.
      if (!same && bad++ < 5) ADD_FAILURE() << "value " << i << ": " << got[i] << " vs " << want[i];
    }
    EXPECT_EQ(bad, 0);
  }
}

}  // namespace
