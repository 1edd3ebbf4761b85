// The decoding pipeline: packets in, frames out, with the decoder-side
// bitstream filter chain, side-data handling, audio trimming, best-effort
// timestamps, frame buffer allocation, output format negotiation, subtitle
// decoding and flushing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/codec.h"
#include "codec/decode_subtitle.h"
#include "codec/hw_config.h"

struct AVFrame;
struct AVPacket;
struct AVDataRef;

// ---- Public pipeline --------------------------------------------------------

// Offers one packet; null or a packet with neither data nor side data starts
// draining. 0, AVERR_AGAIN (receive a frame first), AVERR_EOF (already
// draining), AVERR_INVAL or another error.
[[nodiscard]] int codec_send_packet(AVCodecContext *ctx, const AVPacket *pkt) noexcept;
// Decoders: the next frame. Encoders: the next reconstructed frame. The
// caller's frame is unreferenced first. 0, AVERR_AGAIN, AVERR_EOF,
// AVERR_INPUT_CHANGED, AVERR_BUG or another error.
[[nodiscard]] int codec_receive_frame(AVCodecContext *ctx, AVFrame *frame) noexcept;
// Decodes one subtitle packet; *got becomes non-zero when sub was filled.
[[nodiscard]] int codec_decode_subtitle(AVCodecContext *ctx, AVSubtitle *sub, int *got,
                                        const AVPacket *pkt) noexcept;
// Drops every buffered packet and frame and returns the context to running.
void codec_flush(AVCodecContext *ctx) noexcept;

// ---- For decoders -----------------------------------------------------------

// Asks the context's get_format callback, validating its answer and setting
// up the chosen configuration's accelerator. PIXFMT_NONE when none works.
AVPixFmt negotiate_format(AVCodecContext *ctx, const AVPixFmt *fmts) noexcept;
// The output buffer of a frame whose format and size (or sample count) are
// set, with the frame properties of the current packet applied.
[[nodiscard]] int get_frame_buffer(AVCodecContext *ctx, AVFrame *frame, int flags) noexcept;
// Video only: keeps, refreshes or renews the buffer of a frame reused across
// calls (flags GET_BUFFER_FLAG_REF; REGET_BUFFER_FLAG_READONLY).
[[nodiscard]] int reget_frame_buffer(AVCodecContext *ctx, AVFrame *frame, int flags) noexcept;
constexpr int REGET_BUFFER_FLAG_READONLY = 2;
// Decoders of callback kind CODEC_CB_RECEIVE_FRAME pull their packets here.
[[nodiscard]] int decoder_get_packet(AVCodecContext *ctx, AVPacket *pkt) noexcept;
// Copies a 1024-byte "Palette" side data item into dst; 1 when copied.
int copy_palette(void *dst, const AVPacket *pkt, void *log_ctx) noexcept;

// Accelerator helpers: a new frames context on device for hw_fmt.
[[nodiscard]] int hw_frames_parameters(AVCodecContext *ctx, AVDataRef *device_ref, AVPixFmt hw_fmt,
                                       AVDataRef **out_frames_ref) noexcept;
[[nodiscard]] int ensure_hw_frames(AVCodecContext *ctx, AVHWDeviceType dev_type) noexcept;

// Carried by every frame that came from get_frame_buffer (in its
// private_ref) until the pipeline hands the frame out.
struct FrameDecodeData {
  // Runs on the finished frame before it reaches the caller.
  int (*post_process)(void *log_ctx, AVFrame *frame);
  void *post_process_opaque;
  void (*post_process_opaque_free)(void *opaque);
  // Accelerator data of this frame.
  void *hwaccel_priv;
  void (*hwaccel_priv_free)(void *priv);
};
// The frame's decode data, or null.
FrameDecodeData *frame_decode_data(const AVFrame *frame) noexcept;

// ---- For the opening and closing code ----------------------------------------

// The decoder pre-initialisation run by codec_open before the codec's init:
// checks, timestamp-correction state, the input and last-packet holders and
// the bitstream filter chain. Installs the pipeline's release hook.
[[nodiscard]] int decode_preinit(AVCodecContext *ctx) noexcept;
// Frees what the decode pipeline added to the internal state; safe to call
// more than once and on a partly set-up state.
void decode_release(AVCodecContext *ctx) noexcept;
