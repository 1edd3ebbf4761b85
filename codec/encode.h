// The encoding pipeline: frames in, packets out, with audio frame-size
// checks and last-frame padding, timestamp completion, packet buffers,
// reconstructed frames and subtitle encoding.
#pragma once

#include <cstdint>

#include "codec/codec.h"
#include "codec/decode_subtitle.h"

struct AVFrame;
struct AVPacket;

// Offers one frame; null starts draining. 0, AVERR_AGAIN (receive a packet
// first), AVERR_EOF (already draining), AVERR_INVAL or another error.
[[nodiscard]] int codec_send_frame(AVCodecContext *ctx, const AVFrame *frame) noexcept;
// The next packet; the caller's packet is unreferenced first. 0, AVERR_AGAIN,
// AVERR_EOF or another error.
[[nodiscard]] int codec_receive_packet(AVCodecContext *ctx, AVPacket *pkt) noexcept;
// Encodes one subtitle into buf; the byte count or an error.
[[nodiscard]] int codec_encode_subtitle(AVCodecContext *ctx, uint8_t *buf, int buf_size,
                                        const AVSubtitle *sub) noexcept;

// ---- For encoders -----------------------------------------------------------

// Encoders of callback kind CODEC_CB_RECEIVE_PACKET pull their frames here:
// AVERR_EOF when draining, AVERR_AGAIN when none waits.
[[nodiscard]] int encoder_get_frame(AVCodecContext *ctx, AVFrame *frame) noexcept;
// A payload of size bytes (zeroed padding behind it) through the context's
// get_encode_buffer callback.
[[nodiscard]] int get_packet_buffer(AVCodecContext *ctx, AVPacket *pkt, int64_t size, int flags) noexcept;
// Points the packet at the context's reusable scratch bytes (not reference
// counted); the pipeline copies them into a real buffer afterwards.
[[nodiscard]] int alloc_packet_scratch(AVCodecContext *ctx, AVPacket *pkt, int64_t size) noexcept;
// A frame of the context's format and size (or sample layout) with a buffer
// from default_frame_buffer.
[[nodiscard]] int alloc_encoder_frame(AVCodecContext *ctx, AVFrame *frame) noexcept;
// Encoders that pad a short last frame to a multiple other than frame_size.
void encoder_set_pad_samples(AVCodecContext *ctx, int pad_samples) noexcept;

// ---- For the opening and closing code ----------------------------------------

// The encoder pre-initialisation run by codec_open before the codec's init.
// Installs the pipeline's release hook.
[[nodiscard]] int encode_preinit(AVCodecContext *ctx) noexcept;
// Frees what the encode pipeline added; safe to call more than once.
void encode_release(AVCodecContext *ctx) noexcept;
