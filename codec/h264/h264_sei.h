// H.264 SEI messages (ITU-T H.264 D.1) that stream parsing and decoding use:
// buffering period, picture timing, recovery point and the encoder's
// unregistered user data.
#pragma once

#include <cstdint>

#include "codec/bitreader.h"
#include "codec/h264/h264_ps.h"

enum H264PicStruct : int32_t {
  H264_SEI_PIC_STRUCT_FRAME = 0,
  H264_SEI_PIC_STRUCT_TOP_FIELD = 1,
  H264_SEI_PIC_STRUCT_BOTTOM_FIELD = 2,
  H264_SEI_PIC_STRUCT_TOP_BOTTOM = 3,
  H264_SEI_PIC_STRUCT_BOTTOM_TOP = 4,
  H264_SEI_PIC_STRUCT_TOP_BOTTOM_TOP = 5,
  H264_SEI_PIC_STRUCT_BOTTOM_TOP_BOTTOM = 6,
  H264_SEI_PIC_STRUCT_FRAME_DOUBLING = 7,
  H264_SEI_PIC_STRUCT_FRAME_TRIPLING = 8,
};

// The picture timing payload is kept as bytes and read once the slice
// names its SPS (the message itself does not).
constexpr int H264_SEI_PIC_TIMING_MAX = 64;

struct H264SEIContext {
  int32_t recovery_frame_cnt;  // -1 none
  int32_t buffering_period_present;
  int32_t pic_timing_present;
  uint8_t pic_timing_payload[H264_SEI_PIC_TIMING_MAX + 8];  // zero padded for the bit reader
  int32_t pic_timing_bits;
  // Filled by h264_sei_process_pic_timing.
  int32_t cpb_removal_delay;  // -1 unknown
  int32_t dpb_output_delay;
  int32_t pic_struct;  // H264PicStruct, -1 absent
  int32_t x264_build;  // -1 unknown; kept across resets
};

void h264_sei_init(H264SEIContext *sei) noexcept;
// Forgets the messages of the previous access unit.
void h264_sei_reset(H264SEIContext *sei) noexcept;
// br starts after the NAL header. Payload sizes are checked against the
// bytes left.
[[nodiscard]] int h264_sei_decode(H264SEIContext *sei, BitReader *br, void *log_ctx) noexcept;
// Reads the kept picture timing message with the picture's SPS.
[[nodiscard]] int h264_sei_process_pic_timing(H264SEIContext *sei, const H264SPS *sps, void *log_ctx) noexcept;
