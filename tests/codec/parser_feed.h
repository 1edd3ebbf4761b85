// Feeds a stream to a parser the way the container layer does: in pieces of
// chunk bytes (0: all at once), each followed by padding, then empty calls
// until the parser has nothing left. take(out, out_size) sees every call's
// output, empty ones included.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "codec/parser.h"
#include "util/packet.h"

template <class Take>
void feed_parser(AVParserState *s, AVCodecContext *avctx, const std::vector<uint8_t> &in, size_t chunk, Take take) {
  size_t pos = 0;
  while (pos < in.size()) {
    const size_t n = chunk ? std::min(chunk, in.size() - pos) : in.size();
    std::vector<uint8_t> piece(in.begin() + static_cast<long>(pos), in.begin() + static_cast<long>(pos + n));
    piece.resize(n + PACKET_PADDING);
    size_t used = 0;
    while (used < n) {
      const uint8_t *out;
      int out_size;
      const int ret = parser_parse(s, avctx, &out, &out_size, piece.data() + used, static_cast<int>(n - used),
                                   AV_TS_UNSET, AV_TS_UNSET, -1);
      EXPECT_GE(ret, 0);
      take(out, out_size);
      used += static_cast<size_t>(ret);
    }
    pos += n;
  }
  for (;;) {
    const uint8_t *out;
    int out_size;
    parser_parse(s, avctx, &out, &out_size, nullptr, 0, AV_TS_UNSET, AV_TS_UNSET, -1);
    if (!out_size) break;
    take(out, out_size);
  }
}
