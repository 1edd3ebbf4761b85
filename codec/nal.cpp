// NAL unit splitting shared by the H.264 and HEVC parsers and decoders.
#include "codec/nal.h"

#include <climits>
#include <cstring>

#include "util/buffer.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/packet.h"

namespace {

// Cuts a packet into NAL units and gives each accepted unit its unescaped bytes, a bit length and
// a parsed header. nal_split_packet drives the work: it sizes the shared RBSP buffer once, locates
// a unit by start code or length field, takes a record, unescapes the bytes, measures the payload
// and reads the header. The buffer must not move while units are added, because their records
// point into it or into the packet. Records and buffer stay in NalPacket for the next call, which
// overwrites them; nal_packet_free gives them back.
const char *const h264_type_names[32] = {
    "Unspecified 0",
    "Coded slice of a non-IDR picture",
    "Coded slice data partition A",
    "Coded slice data partition B",
    "Coded slice data partition C",
    "IDR",
    "SEI",
    "SPS",
    "PPS",
    "AUD",
    "End of sequence",
    "End of stream",
    "Filler data",
    "SPS extension",
    "Prefix",
    "Subset SPS",
    "Depth parameter set",
    "Reserved 17",
    "Reserved 18",
    "Auxiliary coded picture without partitioning",
    "Slice extension",
    "Slice extension for a depth view or a 3D-AVC texture view",
    "Reserved 22",
    "Reserved 23",
    "Unspecified 24",
    "Unspecified 25",
    "Unspecified 26",
    "Unspecified 27",
    "Unspecified 28",
    "Unspecified 29",
    "Unspecified 30",
    "Unspecified 31",
};

const char *const hevc_type_names[64] = {
    "TRAIL_N",        "TRAIL_R",        "TSA_N",          "TSA_R",       "STSA_N",      "STSA_R",
    "RADL_N",         "RADL_R",         "RASL_N",         "RASL_R",      "RSV_VCL_N10", "RSV_VCL_R11",
    "RSV_VCL_N12",    "RSV_VLC_R13",    "RSV_VCL_N14",    "RSV_VCL_R15", "BLA_W_LP",    "BLA_W_RADL",
    "BLA_N_LP",       "IDR_W_RADL",     "IDR_N_LP",       "CRA_NUT",     "RSV_IRAP_VCL22", "RSV_IRAP_VCL23",
    "RSV_VCL24",      "RSV_VCL25",      "RSV_VCL26",      "RSV_VCL27",   "RSV_VCL28",   "RSV_VCL29",
    "RSV_VCL30",      "RSV_VCL31",      "VPS",            "SPS",         "PPS",         "AUD",
    "EOS_NUT",        "EOB_NUT",        "FD_NUT",         "SEI_PREFIX",  "SEI_SUFFIX",  "RSV_NVCL41",
    "RSV_NVCL42",     "RSV_NVCL43",     "RSV_NVCL44",     "RSV_NVCL45",  "RSV_NVCL46",  "RSV_NVCL47",
    "UNSPEC48",       "UNSPEC49",       "UNSPEC50",       "UNSPEC51",    "UNSPEC52",    "UNSPEC53",
    "UNSPEC54",       "UNSPEC55",       "UNSPEC56",       "UNSPEC57",    "UNSPEC58",    "UNSPEC59",
    "UNSPEC60",       "UNSPEC61",       "UNSPEC62",       "UNSPEC63",
};

// With a reference present, rbsp_buffer only points at that reference's data, so it must not be
// freed by itself. Pointer and size are cleared so that nal_rbsp_prepare finds nothing to reuse if
// its next allocation fails.
void release_rbsp(RbspBuffer *rbsp) noexcept {
  if (rbsp->rbsp_buffer_ref)
    data_ref_release(&rbsp->rbsp_buffer_ref);
  else
    mem_free(rbsp->rbsp_buffer);
  rbsp->rbsp_buffer = nullptr;
  rbsp->rbsp_buffer_alloc_size = 0;
}

}  // namespace

int nal_rbsp_prepare(RbspBuffer *rbsp, int64_t size, int use_ref) noexcept {
  if (size > INT_MAX - PACKET_PADDING) return AVERR_NOMEM;
  int64_t need = size + PACKET_PADDING;
  // Bytes that another holder of the reference may still read must not be overwritten, so a shared
  // buffer is replaced even when it is large enough.
  bool writable = !rbsp->rbsp_buffer_ref || data_ref_writable(rbsp->rbsp_buffer_ref);
  if (rbsp->rbsp_buffer && rbsp->rbsp_buffer_alloc_size >= need && writable) {
    std::memset(rbsp->rbsp_buffer + size, 0, PACKET_PADDING);
  } else {
    // The extra sixteenth and 32 bytes let slightly larger packets reuse the block later: a need
    // of 16000 allocates 17032.
    int64_t alloc = need + need / 16 + 32;
    if (alloc > INT_MAX) alloc = INT_MAX;
    release_rbsp(rbsp);
    if (use_ref) {
      rbsp->rbsp_buffer_ref = data_buffer_alloc_zeroed(static_cast<size_t>(alloc));
      if (rbsp->rbsp_buffer_ref) rbsp->rbsp_buffer = rbsp->rbsp_buffer_ref->data;
    } else {
      rbsp->rbsp_buffer = static_cast<uint8_t *>(mem_alloc_zeroed(static_cast<size_t>(alloc)));
    }
    if (!rbsp->rbsp_buffer) return AVERR_NOMEM;
    rbsp->rbsp_buffer_alloc_size = static_cast<int32_t>(alloc);
  }
  rbsp->rbsp_buffer_size = 0;
  return 0;
}

namespace {

int record_skipped_byte(NalUnit *nal, int pos) noexcept {
  if (nal->skipped_bytes >= nal->skipped_bytes_capacity) {
    int capacity = nal->skipped_bytes_capacity > 0 ? nal->skipped_bytes_capacity : 1;
    void *grown = capacity <= INT_MAX / 2 ? mem_realloc_array(nal->skipped_bytes_pos, static_cast<size_t>(capacity) * 2,
                                                              sizeof(int32_t))
                                          : nullptr;
    if (!grown) {
      // A capacity of 0 makes the record's next use reallocate before it writes.
      nal->skipped_bytes_capacity = 0;
      return AVERR_NOMEM;
    }
    nal->skipped_bytes_pos = static_cast<int32_t *>(grown);
    nal->skipped_bytes_capacity = capacity * 2;
  }
  nal->skipped_bytes_pos[nal->skipped_bytes++] = pos;
  return 0;
}

// First place where an escape (00 00 03), a start code (00 00 01/02) or a
// run of zeros (00 00 00) begins; length when there is none.
int find_first_escape_or_start(const uint8_t *src, int length) noexcept {
  int i = 0;
  while (i + 2 < length) {
    // The search stops two bytes short of the end, so at + 1 and at + 2 can be read. In 41 00 05
    // 00 00 03 the zero at 1 fails the test and the result is 3.
    auto *z = static_cast<const uint8_t *>(std::memchr(src + i, 0, static_cast<size_t>(length - 2 - i)));
    if (!z) break;
    int at = static_cast<int>(z - src);
    if (!src[at + 1] && src[at + 2] <= 3) return at;
    i = at + 1;
  }
  return length;
}

}  // namespace

// The lowest set bit of the last byte is the stop bit; it and the zeros below it are cut. Four
// bytes ending in 0x50 give 32 - (4 + 1) = 27 bits. A unit no longer than its header (two bytes
// for HEVC, else one) has no stop bit and keeps all its bits.
int nal_payload_bits(const NalUnit *nal, int skip_trailing_zeros, AVCodecID codec_id) noexcept {
  int size = nal->size;
  if (skip_trailing_zeros)
    while (size > 0 && !nal->data[size - 1]) size--;
  if (!size) return 0;
  int min_size = codec_id == CODEC_ID_HEVC ? 2 : 1;
  if (size <= min_size) return size < min_size ? AVERR_INVALIDDATA : min_size * 8;
  if (size > INT_MAX / 8) return AVERR_RANGE;
  int v = nal->data[size - 1];
  return size * 8 - (v ? __builtin_ctz(static_cast<unsigned>(v)) + 1 : 0);
}

namespace {

// Consumes exactly 16 bits. The bytes 40 01 give type 32, layer 0 and a coded temporal value of 1,
// stored as 0; a coded 0 would become -1 and rejects the unit, as does a set first bit.
bool decode_hevc_header(NalUnit *nal, void *log_ctx) noexcept {
  BitReader *br = &nal->bits;
  if (bits_read1(br)) return false;
  nal->type = static_cast<int32_t>(bits_read(br, 6));
  nal->nuh_layer_id = static_cast<int32_t>(bits_read(br, 6));
  nal->temporal_id = static_cast<int32_t>(bits_read(br, 3)) - 1;
  if (nal->temporal_id < 0) return false;
  log_message(log_ctx, LOG_DEBUG, "nal_unit_type: %d(%s), nuh_layer_id: %d, temporal_id: %d\n", nal->type,
              nal_hevc_type_name(nal->type), nal->nuh_layer_id, nal->temporal_id);
  return true;
}

// Consumes exactly 8 bits: 0x67 splits into 0, 3 and 7, so ref_idc is 3 and the type is 7, an SPS.
bool decode_h264_header(NalUnit *nal, void *log_ctx) noexcept {
  BitReader *br = &nal->bits;
  if (bits_read1(br)) return false;
  nal->ref_idc = static_cast<int32_t>(bits_read(br, 2));
  nal->type = static_cast<int32_t>(bits_read(br, 5));
  log_message(log_ctx, LOG_DEBUG, "nal_unit_type: %d(%s), nal_ref_idc: %d\n", nal->type,
              nal_h264_type_name(nal->type), nal->ref_idc);
  return true;
}

// A record for one more unit, with its removed-byte list.
NalUnit *next_record(NalPacket *pkt, int unit_length) noexcept {
  // A record left from an earlier packet or a skipped unit already owns a position list, so it is
  // handed out as it is.
  if (pkt->nb_nals < pkt->nals_allocated) return &pkt->nals[pkt->nb_nals];
  if (pkt->nals_allocated >= static_cast<int>(INT_MAX / sizeof(NalUnit)) - 1) return nullptr;
  // Growing may move the array, so pointers to earlier records do not survive this call.
  void *grown = mem_realloc_array(pkt->nals, static_cast<size_t>(pkt->nals_allocated) + 1, sizeof(NalUnit));
  if (!grown) return nullptr;
  pkt->nals = static_cast<NalUnit *>(grown);
  NalUnit *nal = &pkt->nals[pkt->nals_allocated];
  std::memset(nal, 0, sizeof *nal);
  // An escape takes three input bytes, so a 30-byte unit has at most 10 and gets room for 11. Long
  // units start with 1024 entries and rely on record_skipped_byte to grow the list.
  int capacity = unit_length / 3 + 1;
  if (capacity > 1024) capacity = 1024;
  nal->skipped_bytes_pos = static_cast<int32_t *>(mem_alloc_array(static_cast<size_t>(capacity), sizeof(int32_t)));
  if (!nal->skipped_bytes_pos) return nullptr;
  nal->skipped_bytes_capacity = capacity;
  // Counted only once the list exists, so a failed allocation never leaves a half-built record
  // within the count.
  pkt->nals_allocated++;
  return nal;
}


}  // namespace

// For 00 00 00 01 the result is 1, not 0: the extra zero is passed over, and adding 3 still lands
// just after the 01.
int nal_find_start_code(const uint8_t *buf, int from, int limit) noexcept {
  for (int i = from; i + 2 < limit; i++) {
    auto *z = static_cast<const uint8_t *>(std::memchr(buf + i, 0, static_cast<size_t>(limit - 2 - i)));
    if (!z) return -1;
    i = static_cast<int>(z - buf);
    if (!buf[i + 1] && buf[i + 2] == 1) return i;
  }
  return -1;
}

const char *nal_h264_type_name(int type) noexcept {
  return type >= 0 && type < 32 ? h264_type_names[type] : "?";
}

const char *nal_hevc_type_name(int type) noexcept {
  return type >= 0 && type < 64 ? hevc_type_names[type] : "?";
}

int nal_extract_rbsp(const uint8_t *src, int length, RbspBuffer *rbsp, NalUnit *nal, int small_padding) noexcept {
  nal->skipped_bytes = 0;
  int i = find_first_escape_or_start(src, length);
  if (i < length && src[i + 2] != 0 && src[i + 2] != 3) length = i;  // the next start code ends the unit

  // With nothing to remove, the unit points into the packet and takes no room in the shared
  // buffer. Without small_padding it is copied anyway, for the sake of the larger padding behind
  // that buffer.
  if (i >= length - 1 && small_padding) {
    nal->data = nal->raw_data = src;
    nal->size = nal->raw_size = length;
    return length;
  }

  uint8_t *dst = rbsp->rbsp_buffer + rbsp->rbsp_buffer_size;
  if (i > length) i = length;
  std::memcpy(dst, src, static_cast<size_t>(i));
  int si = i;
  int di = i;
  bool start_code = false;
  while (si + 2 < length) {
    // A third byte above 3 rules out an escape or start code at si and also at si + 1, so two
    // bytes can be copied at once.
    if (src[si + 2] > 3) {
      dst[di++] = src[si++];
      dst[di++] = src[si++];
    } else if (!src[si] && !src[si + 1] && src[si + 2]) {
      if (src[si + 2] != 3) {
        start_code = true;
        break;
      }
      // 00 00 03 01 becomes 00 00 01, and the position noted is that of the second zero, after
      // which the 03 was dropped.
      dst[di++] = 0;
      dst[di++] = 0;
      si += 3;
      if (record_skipped_byte(nal, di - 1) < 0) return AVERR_NOMEM;
    } else {
      dst[di++] = src[si++];
    }
  }
  if (!start_code)
    while (si < length) dst[di++] = src[si++];

  std::memset(dst + di, 0, PACKET_PADDING);
  nal->data = dst;
  nal->size = di;
  nal->raw_data = src;
  nal->raw_size = si;
  // Advances by input bytes, not output bytes. Since di never exceeds si, all units together stay
  // within the packet length that nal_split_packet reserved.
  rbsp->rbsp_buffer_size += si;
  return si;
}

int nal_split_packet(NalPacket *pkt, const uint8_t *buf, int length, void *log_ctx, int is_nalff,
                     int nal_length_size, AVCodecID codec_id, int small_padding, int use_ref) noexcept {
  int64_t padding = small_padding ? 0 : NAL_RBSP_LARGE_PADDING;
  pkt->nb_nals = 0;
  int ret = nal_rbsp_prepare(&pkt->rbsp, int64_t{length} + padding, use_ref);
  if (ret < 0) return ret;

  int pos = 0;
  // next is where the current length-prefixed unit ends; 0 makes the first pass read a length
  // field. With start codes it stays at length and only limits the search.
  int next = is_nalff ? 0 : length;
  while (length - pos >= 4) {
    int extract_length = 0;
    if (is_nalff && pos == next) {
      int left = length - pos;
      if (left <= nal_length_size) return AVERR_INVALIDDATA;
      int64_t unit = 0;
      // Big-endian: with a two-byte field, 01 2C gives 300. The 64-bit sum holds a full four-byte
      // length without overflow.
      for (int k = 0; k < nal_length_size; k++) unit = (unit << 8) | buf[pos + k];
      if (unit <= 0 || unit > left - nal_length_size) {
        log_message(log_ctx, LOG_ERROR, "Invalid NAL unit size (%d > %d).\n", static_cast<int>(unit),
                    left - nal_length_size);
        return AVERR_INVALIDDATA;
      }
      pos += nal_length_size;
      next = pos + static_cast<int>(unit);
      extract_length = static_cast<int>(unit);
    } else {
      if (pos > next) {
        // Cannot happen with consistent lengths; read a length field here
        // rather than step back.
        log_message(log_ctx, LOG_WARNING, "Exceeded next NALFF position, re-syncing.\n");
        next = pos;
        continue;
      }
      // Length-prefixed input comes here too when a start code inside a unit ended extraction
      // early. The search then covers only the rest of that unit, and without a hit pos moves on
      // to the next length field.
      int found = nal_find_start_code(buf, pos, next);
      pos = found < 0 ? next : found + 3;
      if (pos >= length) {
        if (pkt->nb_nals) return 0;
        log_message(log_ctx, LOG_ERROR, "No start code is found.\n");
        return AVERR_INVALIDDATA;
      }
      if (pos >= next) {
        pos = next;
        continue;
      }
      extract_length = length - pos < next - pos ? length - pos : next - pos;
    }

    NalUnit *nal = next_record(pkt, extract_length);
    if (!nal) return AVERR_NOMEM;

    int consumed = nal_extract_rbsp(buf + pos, extract_length, &pkt->rbsp, nal, small_padding);
    if (consumed < 0) return consumed;
    if (is_nalff && consumed != extract_length && extract_length)
      log_message(log_ctx, LOG_DEBUG, "NALFF: Consumed only %d bytes instead of %d\n", consumed, extract_length);
    // consumed is 0 when one start code directly follows another. The empty unit is dropped below,
    // and the next pass steps over the second code.
    pos += consumed;

    // A unit followed by 00 00 01 E0 (a video PES start) keeps its zeros.
    bool skip_trailing_zeros = !(length - pos >= 4 && !buf[pos] && !buf[pos + 1] && buf[pos + 2] == 1 &&
                                 buf[pos + 3] == 0xE0);
    // Before a four-byte start code, extraction stops at the code's second zero, so its first zero
    // still ends this unit and must be trimmed to reach the stop bit.
    int bits = nal_payload_bits(nal, skip_trailing_zeros, codec_id);
    nal->size_bits = bits > 0 ? bits : 0;
    if (bits <= 0) continue;

    if (bits_init(&nal->bits, nal->data, bits) < 0) return AVERR_INVALIDDATA;
    // The header check can fail before the type is read, and a reused record would then put an
    // older unit's type into the warning.
    nal->type = 0;
    bool ok = codec_id == CODEC_ID_HEVC ? decode_hevc_header(nal, log_ctx) : decode_h264_header(nal, log_ctx);
    if (!ok) {
      log_message(log_ctx, LOG_WARNING, "Invalid NAL unit %d, skipping.\n", nal->type);
      continue;
    }
    pkt->nb_nals++;
  }
  return 0;
}

void nal_packet_free(NalPacket *pkt) noexcept {
  // Goes by nals_allocated because records past nb_nals own position lists too.
  for (int i = 0; i < pkt->nals_allocated; i++) mem_free(pkt->nals[i].skipped_bytes_pos);
  mem_free(pkt->nals);
  pkt->nals = nullptr;
  pkt->nals_allocated = 0;
  pkt->nb_nals = 0;
  release_rbsp(&pkt->rbsp);
  pkt->rbsp.rbsp_buffer_size = 0;
}
