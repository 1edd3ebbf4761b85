// "hevc_mp4toannexb": length-prefixed HEVC (the hvcC configuration record)
// to the Annex B byte-stream format, with the parameter sets in front of
// the first IRAP picture of every packet.
#include <climits>
#include <cstring>

#include "codec/bit_bytes.h"
#include "codec/bsf/bsf_internal.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/packet.h"

namespace {

constexpr int HVCC_MIN_SIZE = 23;

struct HevcToAnnexB {
  // The converted parameter sets with PACKET_PADDING zeros after them; our
  // own copy of what output_params holds.
  uint8_t *extradata;
  int32_t extradata_size;
  int32_t length_size;
  int32_t parsed;
};

bool is_parameter_set_type(int type) {
  return type == 32 || type == 33 || type == 34 || type == 39 || type == 40;  // VPS, SPS, PPS, SEI
}

// Converts the hvcC record of input_params; returns the unit length size.
int convert_extradata(AVBSFContext *ctx) {
  auto *s = static_cast<HevcToAnnexB *>(ctx->priv_data);
  const AVCodecParams *in = ctx->input_params;
  ByteReader br;
  bytes_init(&br, in->extradata, in->extradata_size);
  bytes_skip(&br, 21);
  int length_size = static_cast<int>(bytes_read_u8(&br) & 3) + 1;
  int array_count = static_cast<int>(bytes_read_u8(&br));

  // Each unit's 2-byte length becomes a 4-byte start code; there are at most
  // (record size - 23) / 2 units.
  int64_t capacity = int64_t{in->extradata_size} * 2;
  if (capacity > INT_MAX - PACKET_PADDING) capacity = INT_MAX - PACKET_PADDING;
  auto *out = static_cast<uint8_t *>(mem_alloc(static_cast<size_t>(capacity) + PACKET_PADDING));
  if (!out) return AVERR_NOMEM;
  int64_t total = 0;

  for (int i = 0; i < array_count; i++) {
    // Fields past the end of the record read as 0.
    int type = static_cast<int>(bytes_read_u8(&br) & 0x3F);
    int count = static_cast<int>(bytes_read_be16(&br));
    if (!is_parameter_set_type(type)) {
      log_message(ctx, LOG_ERROR, "Invalid NAL unit type in extradata: %d\n", type);
      mem_free(out);
      return AVERR_INVALIDDATA;
    }
    for (int j = 0; j < count; j++) {
      // A parameter set cut off by the end of the record is refused rather
      // than padded out.
      if (bytes_left(&br) < 2) {
        mem_free(out);
        return AVERR_INVALIDDATA;
      }
      int unit_size = static_cast<int>(bytes_read_be16(&br));
      if (unit_size > bytes_left(&br) || total + 4 + unit_size > capacity) {
        mem_free(out);
        return AVERR_INVALIDDATA;
      }
      if (!unit_size) continue;
      out[total] = out[total + 1] = out[total + 2] = 0;
      out[total + 3] = 1;
      bytes_copy_out(&br, out + total + 4, static_cast<unsigned>(unit_size));
      total += 4 + unit_size;
    }
  }
  std::memset(out + total, 0, PACKET_PADDING);

  AVCodecParams *par = ctx->output_params;
  mem_free(par->extradata);
  par->extradata = nullptr;
  par->extradata_size = 0;
  if (total) {
    par->extradata = static_cast<uint8_t *>(mem_dup(out, static_cast<size_t>(total) + PACKET_PADDING));
    if (!par->extradata) {
      mem_free(out);
      return AVERR_NOMEM;
    }
    par->extradata_size = static_cast<int32_t>(total);
  } else {
    log_message(ctx, LOG_WARNING, "No parameter sets in the extradata\n");
  }
  s->extradata = out;
  s->extradata_size = static_cast<int32_t>(total);
  return length_size;
}

int hevc_init(AVBSFContext *ctx) {
  auto *s = static_cast<HevcToAnnexB *>(ctx->priv_data);
  const AVCodecParams *in = ctx->input_params;
  const uint8_t *e = in->extradata;
  int size = e ? in->extradata_size : 0;
  if (size < HVCC_MIN_SIZE || (e[0] == 0 && e[1] == 0 && e[2] == 1) ||
      (e[0] == 0 && e[1] == 0 && e[2] == 0 && e[3] == 1)) {
    log_message(ctx, LOG_VERBOSE, "The input looks like it is Annex B already\n");
    return 0;
  }
  int ret = convert_extradata(ctx);
  if (ret < 0) return ret;
  s->length_size = ret;
  s->parsed = 1;
  return 0;
}

// Writes in's units to out in Annex B form; on failure out may hold a
// partial packet, which the caller drops.
int write_annexb(const HevcToAnnexB *s, const AVPacket *in, AVPacket *out) {
  // Pass 0 validates and counts, pass 1 writes.
  int64_t out_size = 0;
  uint8_t *dst = nullptr;
  for (int pass = 0; pass < 2; pass++) {
    ByteReader br;
    bytes_init(&br, in->data, in->data ? in->size : 0);
    bool got_irap = false;
    int64_t written = 0;
    while (bytes_left(&br)) {
      if (bytes_left(&br) < s->length_size) return AVERR_INVALIDDATA;
      uint32_t nal_size = 0;
      for (int i = 0; i < s->length_size; i++) nal_size = (nal_size << 8) | bytes_read_u8(&br);
      if (nal_size < 2 || nal_size > static_cast<uint32_t>(bytes_left(&br))) return AVERR_INVALIDDATA;
      int nal_type = static_cast<int>((bytes_peek_u8(&br) >> 1) & 0x3F);
      bool is_irap = nal_type >= 16 && nal_type <= 23;
      int extra = (is_irap && !got_irap) ? s->extradata_size : 0;
      got_irap |= is_irap;
      if (pass == 0) {
        out_size += extra + 4 + nal_size;
        if (out_size > INT_MAX - PACKET_PADDING) return AVERR_INVALIDDATA;
        bytes_skip(&br, nal_size);
      } else {
        if (extra) std::memcpy(dst + written, s->extradata, static_cast<size_t>(extra));
        written += extra;
        dst[written] = dst[written + 1] = dst[written + 2] = 0;
        dst[written + 3] = 1;
        bytes_copy_out(&br, dst + written + 4, nal_size);
        written += 4 + nal_size;
      }
    }
    if (pass == 0) {
      const int ret = packet_new(out, static_cast<int>(out_size));
      if (ret < 0) return ret;
      dst = out->data;
    }
  }
  return packet_copy_props(out, in);
}

int hevc_filter(AVBSFContext *ctx, AVPacket *out) {
  auto *s = static_cast<HevcToAnnexB *>(ctx->priv_data);
  AVPacket *taken = nullptr;
  const int ret = bsf_take_packet(ctx, &taken);
  if (ret < 0) return ret;
  PacketPtr in(taken);
  if (!s->parsed) {
    packet_move_ref(out, in.get());
    return 0;
  }
  const int written = write_annexb(s, in.get(), out);
  if (written < 0) packet_unref(out);
  return written;
}

void hevc_close(AVBSFContext *ctx) {
  auto *s = static_cast<HevcToAnnexB *>(ctx->priv_data);
  mem_free(s->extradata);
  s->extradata = nullptr;
}

const AVCodecID hevc_codec_ids[] = {CODEC_ID_HEVC, CODEC_ID_NONE};

}  // namespace

const AVBSFDef bsf_def_hevc_mp4toannexb = {
    .name = "hevc_mp4toannexb",
    .codec_ids = hevc_codec_ids,
    .priv_data_size = sizeof(HevcToAnnexB),
    .init = hevc_init,
    .filter = hevc_filter,
    .close = hevc_close,
};
