// Fuzzes the codec-configuration readers and converters. Input layout: one
// byte choosing the converter, then the bytes it reads, copied to a block
// of exactly that size so that any read past it is caught.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "codec/av1/obu.h"
#include "codec/cfg/ac3_header.h"
#include "codec/cfg/adts.h"
#include "codec/cfg/annexb.h"
#include "codec/cfg/av1c.h"
#include "codec/cfg/avcc.h"
#include "codec/cfg/esds.h"
#include "codec/cfg/hvcc.h"
#include "codec/cfg/mpeg4audio.h"
#include "codec/cfg/opus_toc.h"
#include "util/mem.h"

namespace {

// Feeds arbitrary bytes to one configuration reader or converter per run and releases whatever it
// produced. Where a format has both directions, the output of one goes into the other, so that the
// second also sees well-formed input. For av1C and esds a record that was just written must be
// readable again, or the run traps. The first byte modulo 12 chooses the case, and its quotient
// supplies the length size in the cases that need one.
void release(uint8_t *out) { mem_free(out); }

// Converts back what a writer produced, so both directions see the input.
void round_trip(int (*to)(const uint8_t *, int, uint8_t **, int *, int *), const uint8_t *rec, int size) {
  uint8_t *annexb = nullptr;
  int n = 0;
  // Runs a single conversion and drops the result; the return trip comes from callers that pass in
  // what a writer has just made.
  if (to(rec, size, &annexb, &n, nullptr) == 0) release(annexb);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The upper limit of 1 MiB also makes the narrowing of the size to int lossless.
  if (size < 1 || size > (1 << 20)) return 0;
  const uint8_t which = data[0];
  std::vector<uint8_t> exact(data + 1, data + size);
  const uint8_t *p = exact.data();
  const int n = static_cast<int>(exact.size());
  uint8_t *out = nullptr;
  int out_size = 0;
  switch (which % 12) {
    case 0:
      round_trip(avcc_to_annexb, p, n);
      break;
    case 1:
      if (avcc_from_annexb(p, n, &out, &out_size) == 0) round_trip(avcc_to_annexb, out, out_size);
      break;
    case 2:
      round_trip(hvcc_to_annexb, p, n);
      break;
    case 3:
      if (hvcc_from_annexb(p, n, &out, &out_size) == 0) round_trip(hvcc_to_annexb, out, out_size);
      break;
    case 4: {
      Av1cRecord rec;
      (void)av1c_read(p, n, &rec);
      // Reading the arbitrary input may fail, but a record built by av1c_from_obus has to parse.
      if (av1c_from_obus(p, n, &out, &out_size) == 0 && av1c_read(out, out_size, &rec) < 0) __builtin_trap();
      break;
    }
    case 5:
      // Length sizes run from 1 to 4: a first byte of 29 selects this case (29 % 12 = 5) and gives
      // 1 + 2 % 4 = 3.
      if (length_prefixed_to_annexb(p, n, 1 + which / 12 % 4, &out, &out_size) == 0) {
        uint8_t *back = nullptr;
        int back_size = 0;
        if (annexb_to_length_prefixed(out, out_size, 4, &back, &back_size) == 0) release(back);
      }
      break;
    case 6:
      // Only 2 or 4 here: a first byte of 18 selects this case and gives 2 << 1 = 4. The way back
      // must use the same size.
      if (annexb_to_length_prefixed(p, n, 2 << (which / 12 % 2), &out, &out_size) == 0) {
        uint8_t *back = nullptr;
        int back_size = 0;
        if (length_prefixed_to_annexb(out, out_size, 2 << (which / 12 % 2), &back, &back_size) == 0) release(back);
      }
      break;
    case 7: {
      EsDescriptor es;
      if (esds_read(p, n, &es) == 0 && esds_write(&es, &out, &out_size) == 0 && esds_read(out, out_size, &es) < 0)
        __builtin_trap();
      break;
    }
    case 8: {
      Mpeg4AudioConfig cfg;
      (void)mpeg4audio_read_config(p, n, &cfg);
      AdtsHeader h;
      // Walks from frame to frame by the length each header states. A length reaching past the end
      // stops the loop before p + pos is used again.
      for (int pos = 0; pos < n && adts_parse_header(p + pos, n - pos, &h) == 0;) pos += h.frame_length;
      break;
    }
    case 9: {
      Ac3Header h;
      for (int pos = 0; pos < n && ac3_parse_header(p + pos, n - pos, &h) == 0;) pos += h.frame_size;
      break;
    }
    case 10:
      (void)opus_packet_samples(p, n);
      break;
    default: {
      Av1ObuHeader h;
      for (int pos = 0; pos < n && av1_read_obu_header(p + pos, n - pos, &h) == 0;) {
        Av1SequenceHeader sh;
        if (h.type == AV1_OBU_SEQUENCE_HEADER) (void)av1_parse_sequence_header(p + pos + h.header_size, h.payload_size, &sh);
        pos += h.total_size;
      }
    }
  }
  // The cases without a writer leave out null, so mem_free must accept null.
  release(out);
  return 0;
}
