// The committed H.264/HEVC streams of tests/fixtures/video_es and a feeder
// that runs a parser over them in pieces of a given size.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/parser.h"
#include "util/packet.h"

namespace video_es {

inline std::string fixture_path(const std::string &name) {
  const char *root = std::getenv("VIDRAX_SOURCE_DIR");
  return std::string(root ? root : ".") + "/tests/fixtures/video_es/" + name;
}

inline std::vector<uint8_t> read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One line of NAME.truth: key picture_type poc size ("-" unknown size).
struct TruthFrame {
  int key;
  char type;
  int poc;
  int size;  // -1 unknown
};

inline std::vector<TruthFrame> read_truth(const std::string &name) {
  std::ifstream in(fixture_path(name + ".truth"));
  std::vector<TruthFrame> frames;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    TruthFrame f{};
    std::string size;
    fields >> f.key >> f.type >> f.poc >> size;
    f.size = size == "-" ? -1 : std::atoi(size.c_str());
    frames.push_back(f);
  }
  return frames;
}

struct ParsedFrame {
  std::vector<uint8_t> data;
  int key;
  int pict_type;
  int poc;
  int width, height, coded_width, coded_height;
  int format;
  int field_order;
  int picture_structure;
  int repeat_pict;
  bool operator==(const ParsedFrame &) const = default;
};

// Feeds data in pieces of chunk bytes (each followed by padding, as the
// container layer hands packets over), re-sending unconsumed rests, then
// drains the parser at the end of the stream.
inline std::vector<ParsedFrame> parse_all(AVCodecID id, const std::vector<uint8_t> &data, size_t chunk,
                                          AVCodecContext *avctx) {
  AVParserState *s = parser_create(id);
  EXPECT_NE(s, nullptr);
  std::vector<ParsedFrame> frames;
  if (!s) return frames;
  auto take = [&](const uint8_t *out, int size) {
    frames.push_back({{out, out + size}, s->key_frame, s->pict_type, s->output_picture_number, s->width, s->height,
                      s->coded_width, s->coded_height, s->format, s->field_order, s->picture_structure,
                      s->repeat_pict});
  };
  std::vector<uint8_t> piece;
  for (size_t at = 0; at < data.size(); at += chunk) {
    size_t n = data.size() - at < chunk ? data.size() - at : chunk;
    piece.assign(data.begin() + static_cast<std::ptrdiff_t>(at), data.begin() + static_cast<std::ptrdiff_t>(at + n));
    piece.resize(n + PACKET_PADDING, 0);
    const uint8_t *p = piece.data();
    int left = static_cast<int>(n);
    while (left > 0) {
      const uint8_t *out = nullptr;
      int out_size = 0;
      int used = parser_parse(s, avctx, &out, &out_size, p, left, AV_TS_UNSET, AV_TS_UNSET, -1);
      EXPECT_GE(used, 0);
      if (out_size) take(out, out_size);
      if (used <= 0 && !out_size) {
        ADD_FAILURE() << "no progress";
        break;
      }
      p += used;
      left -= used;
    }
  }
  for (int guard = 0; guard < 4; guard++) {
    const uint8_t *out = nullptr;
    int out_size = 0;
    (void)parser_parse(s, avctx, &out, &out_size, nullptr, 0, AV_TS_UNSET, AV_TS_UNSET, -1);
    if (!out_size) break;
    take(out, out_size);
  }
  parser_close(s);
  return frames;
}

}  // namespace video_es
