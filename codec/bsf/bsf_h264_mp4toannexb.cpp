// "h264_mp4toannexb": length-prefixed H.264 (the avcC configuration record)
// to the Annex B byte-stream format with start codes, re-inserting the
// parameter sets in front of IDR pictures that do not carry their own.
#include <climits>
#include <cstring>

#include "codec/bit_bytes.h"
#include "codec/bsf/bsf_internal.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/packet.h"

namespace {

constexpr uint8_t NAL_SLICE = 1;
constexpr uint8_t NAL_IDR_SLICE = 5;
constexpr uint8_t NAL_SPS = 7;
constexpr uint8_t NAL_PPS = 8;

struct H264ToAnnexB {
  // The converted configuration: SPS part then PPS part, in start-code form,
  // with PACKET_PADDING zeros after it. Our own copy, so that nothing the
  // owner does to output_params can leave us pointing at freed memory.
  uint8_t *extradata;
  int32_t extradata_size;
  int32_t sps_size;    // SPS part: extradata[0, sps_size)
  int32_t pps_offset;  // PPS part: extradata[pps_offset, extradata_size)
  int32_t length_size;
  int32_t new_idr;
  int32_t sps_seen;
  int32_t pps_seen;
  int32_t parsed;
};

bool starts_with_start_code(const uint8_t *p, int size) {
  return (size >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) ||
         (size >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1);
}

void report_truncated(AVBSFContext *ctx) {
  log_message(ctx, LOG_ERROR, "Global extradata truncated, corrupted stream or invalid MP4/AVCC bitstream\n");
}

// Converts the avcC record of input_params; returns the unit length size.
int convert_extradata(AVBSFContext *ctx) {
  auto *s = static_cast<H264ToAnnexB *>(ctx->priv_data);
  const AVCodecParams *in = ctx->input_params;
  ByteReader br;
  bytes_init(&br, in->extradata, in->extradata_size);

  bytes_skip(&br, 4);
  int length_size = static_cast<int>(bytes_read_u8(&br) & 3) + 1;
  int unit_count = static_cast<int>(bytes_read_u8(&br) & 0x1F);

  // Every unit is copied from the record with its 2-byte length replaced
  // by a 4-byte start code, and there are at most 31 + 255 units.
  int64_t capacity = int64_t{in->extradata_size} + 2 * (31 + 255);
  auto *out = static_cast<uint8_t *>(mem_alloc(static_cast<size_t>(capacity) + PACKET_PADDING));
  if (!out) return AVERR_NOMEM;
  int64_t total = 0;
  int64_t pps_offset = -1;

  for (int list = 0; list < 2; list++) {
    if (list == 1) {
      // The PPS count byte was reserved by the SPS checks below.
      unit_count = static_cast<int>(bytes_read_u8(&br));
      pps_offset = total;
    }
    for (int i = 0; i < unit_count; i++) {
      if (bytes_left(&br) < 2) {
        report_truncated(ctx);
        mem_free(out);
        return AVERR_INVALIDDATA;
      }
      int unit_size = static_cast<int>(bytes_read_be16(&br));
      if (bytes_left(&br) < unit_size + (list == 0 ? 1 : 0)) {
        report_truncated(ctx);
        mem_free(out);
        return AVERR_INVALIDDATA;
      }
      static const uint8_t start_code[4] = {0, 0, 0, 1};
      std::memcpy(out + total, start_code, 4);
      bytes_copy_out(&br, out + total + 4, static_cast<unsigned>(unit_size));
      total += 4 + unit_size;
    }
  }
  std::memset(out + total, 0, PACKET_PADDING);

  if (pps_offset <= 0)
    log_message(ctx, LOG_WARNING, "Warning: SPS NALU missing or invalid. The resulting stream may not play.\n");
  if (pps_offset >= total)
    log_message(ctx, LOG_WARNING, "Warning: PPS NALU missing or invalid. The resulting stream may not play.\n");

  s->extradata = out;
  s->extradata_size = static_cast<int32_t>(total);
  s->sps_size = static_cast<int32_t>(pps_offset);
  s->pps_offset = static_cast<int32_t>(pps_offset);

  AVCodecParams *par = ctx->output_params;
  mem_free(par->extradata);
  par->extradata = nullptr;
  par->extradata_size = 0;
  if (total) {
    par->extradata = static_cast<uint8_t *>(mem_dup(out, static_cast<size_t>(total) + PACKET_PADDING));
    if (!par->extradata) return AVERR_NOMEM;
    par->extradata_size = static_cast<int32_t>(total);
  }
  return length_size;
}

int h264_init(AVBSFContext *ctx) {
  auto *s = static_cast<H264ToAnnexB *>(ctx->priv_data);
  const AVCodecParams *in = ctx->input_params;
  int size = in->extradata ? in->extradata_size : 0;
  if (!size || starts_with_start_code(in->extradata, size)) {
    log_message(ctx, LOG_VERBOSE, "The input looks like it is Annex B already\n");
    return 0;
  }
  if (size < 7) {
    log_message(ctx, LOG_ERROR, "Invalid extradata size: %d\n", size);
    return AVERR_INVALIDDATA;
  }
  int ret = convert_extradata(ctx);
  if (ret < 0) return ret;
  s->length_size = ret;
  s->new_idr = 1;
  s->sps_seen = s->pps_seen = 0;
  s->parsed = 1;
  return 0;
}

// Counts (out null) or writes one piece of output. start_code: -1 none
// (the piece carries its own), 0 three bytes unless first, 1 four bytes.
void emit(uint8_t **out, uint64_t *out_size, const uint8_t *data, int size, int start_code) {
  int code_size = start_code < 0 ? 0 : (*out_size == 0 || start_code) ? 4 : 3;
  if (*out) {
    if (code_size == 4) {
      (*out)[0] = (*out)[1] = (*out)[2] = 0;
      (*out)[3] = 1;
    } else if (code_size == 3) {
      (*out)[0] = (*out)[1] = 0;
      (*out)[2] = 1;
    }
    if (size) std::memcpy(*out + code_size, data, static_cast<size_t>(size));
    *out += code_size + size;
  }
  *out_size += static_cast<uint64_t>(code_size) + static_cast<uint64_t>(size);
}

// Writes in's units to opkt in Annex B form, inserting the configuration's
// parameter sets where the stream lacks them; on failure opkt may hold a
// partial packet, which the caller drops.
int write_annexb(AVBSFContext *ctx, H264ToAnnexB *s, const AVPacket *in, AVPacket *opkt) {
  const uint8_t *const end = in->data + in->size;
  int new_idr = 0, sps_seen = 0, pps_seen = 0;
  uint64_t out_size = 0;
  uint8_t *out = nullptr;

  for (int pass = 0; pass < 2; pass++) {
    // Warnings only once, while writing.
    const bool writing = pass == 1;
    const uint8_t *buf = in->data;
    new_idr = s->new_idr;
    sps_seen = s->sps_seen;
    pps_seen = s->pps_seen;
    out_size = 0;

    while (buf < end) {
      if (end - buf < s->length_size) return AVERR_INVALIDDATA;
      uint32_t nal_size = 0;
      for (int i = 0; i < s->length_size; i++) nal_size = (nal_size << 8) | buf[i];
      buf += s->length_size;
      if (static_cast<int64_t>(nal_size) > end - buf) return AVERR_INVALIDDATA;
      if (!nal_size) continue;

      const uint8_t unit_type = buf[0] & 0x1F;
      if (unit_type == NAL_SPS) {
        sps_seen = new_idr = 1;
      } else if (unit_type == NAL_PPS) {
        pps_seen = new_idr = 1;
        // A PPS without SPS in the stream gets the configuration's SPS.
        if (!sps_seen) {
          if (s->sps_size <= 0) {
            if (writing)
              log_message(ctx, LOG_WARNING, "SPS not present in the stream, nor in AVCC, stream may be unreadable\n");
          } else {
            emit(&out, &out_size, s->extradata, s->sps_size, -1);
            sps_seen = 1;
          }
        }
      }

      // A new IDR picture right after another: its first slice starts at
      // macroblock 0, so first_mb_in_slice's ue code begins with a 1 bit.
      if (!new_idr && unit_type == NAL_IDR_SLICE && nal_size >= 2 && (buf[1] & 0x80)) new_idr = 1;

      if (new_idr && unit_type == NAL_IDR_SLICE && !sps_seen && !pps_seen) {
        if (s->extradata_size) emit(&out, &out_size, s->extradata, s->extradata_size, -1);
        new_idr = 0;
      } else if (new_idr && unit_type == NAL_IDR_SLICE && sps_seen && !pps_seen) {
        if (s->pps_offset < 0 || s->pps_offset >= s->extradata_size) {
          if (writing)
            log_message(ctx, LOG_WARNING, "PPS not present in the stream, nor in AVCC, stream may be unreadable\n");
        } else {
          emit(&out, &out_size, s->extradata + s->pps_offset, s->extradata_size - s->pps_offset, -1);
        }
      }

      emit(&out, &out_size, buf, static_cast<int>(nal_size), unit_type == NAL_SPS || unit_type == NAL_PPS);
      if (!new_idr && unit_type == NAL_SLICE) {
        new_idr = 1;
        sps_seen = pps_seen = 0;
      }
      buf += nal_size;
    }

    if (pass == 0) {
      if (out_size > static_cast<uint64_t>(INT_MAX - PACKET_PADDING)) return AVERR_INVALIDDATA;
      const int ret = packet_new(opkt, static_cast<int>(out_size));
      if (ret < 0) return ret;
      out = opkt->data;
    }
  }

  s->new_idr = new_idr;
  s->sps_seen = sps_seen;
  s->pps_seen = pps_seen;
  return packet_copy_props(opkt, in);
}

int h264_filter(AVBSFContext *ctx, AVPacket *opkt) {
  auto *s = static_cast<H264ToAnnexB *>(ctx->priv_data);
  AVPacket *taken = nullptr;
  const int ret = bsf_take_packet(ctx, &taken);
  if (ret < 0) return ret;
  PacketPtr in(taken);
  if (!s->parsed || !in->size) {
    // Pass-through, or a packet of side data only.
    packet_move_ref(opkt, in.get());
    return 0;
  }
  const int written = write_annexb(ctx, s, in.get(), opkt);
  if (written < 0) packet_unref(opkt);
  return written;
}

void h264_flush(AVBSFContext *ctx) {
  auto *s = static_cast<H264ToAnnexB *>(ctx->priv_data);
  s->new_idr = s->parsed;
  s->sps_seen = s->pps_seen = 0;
}

void h264_close(AVBSFContext *ctx) {
  auto *s = static_cast<H264ToAnnexB *>(ctx->priv_data);
  mem_free(s->extradata);
  s->extradata = nullptr;
}

const AVCodecID h264_codec_ids[] = {CODEC_ID_H264, CODEC_ID_NONE};

}  // namespace

const AVBSFDef bsf_def_h264_mp4toannexb = {
    .name = "h264_mp4toannexb",
    .codec_ids = h264_codec_ids,
    .priv_data_size = sizeof(H264ToAnnexB),
    .init = h264_init,
    .filter = h264_filter,
    .close = h264_close,
    .flush = h264_flush,
};
