// State that the decode and encode pipelines keep per open context beside
// the shared internal record. Not for use outside the pipelines.
#pragma once

#include <cstdint>

#include "codec/codec.h"

struct AVDataPool;

// The default frame buffer pools of one context, rebuilt when their key
// changes.
struct FramePoolSet {
  int kind;  // MEDIA_KIND_VIDEO or MEDIA_KIND_AUDIO; -1 before the first build
  // Key: video format, width, height; audio format, channels, planes, samples.
  int format;
  int width, height;
  int channels, planes, samples;
  AVDataPool *pools[4];
  int linesize[4];
  int plane_count;
};

struct PipelineState {
  FramePoolSet pool_set;
  // Encoder.
  int last_audio_frame;  // a frame shorter than frame_size was accepted
  int pad_samples;       // pad a short last frame to this multiple (0: frame_size)
  int intra_only_flag;   // PACKET_FLAG_KEY for intra-only codecs
};

// The pipeline state of an open context (created by the pre-initialisation),
// or null.
PipelineState *pipeline_state(const AVCodecContext *ctx) noexcept;
// Creates the state and installs the release hook; AVERR_NOMEM.
[[nodiscard]] int pipeline_state_create(AVCodecContext *ctx) noexcept;
// Frees the pools and the state.
void pipeline_state_free(AVCodecContext *ctx) noexcept;
void frame_pool_set_release(FramePoolSet *set) noexcept;

struct AVFrame;
// codec_receive_frame on an encoder: the next reconstructed frame.
[[nodiscard]] int encoder_receive_recon_frame(AVCodecContext *ctx, AVFrame *frame) noexcept;

// The frame properties that get_frame_buffer applies (from the current
// packet and the context), for decoders that make frames without it.
[[nodiscard]] int decoder_apply_frame_props(AVCodecContext *ctx, AVFrame *frame) noexcept;
