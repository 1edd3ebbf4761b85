// State of an open codec context, shared by the opening code and the decode,
// encode and threading pipelines. Not for use outside the codec layer.
#pragma once

#include <cstdint>

#include "codec/codec.h"
#include "util/channel_layout.h"

struct AVBSFContext;
struct AVDataPool;

struct CodecInternal {
  int is_open_marker;  // 1 once set up; the context counts as open while this record exists
  int needs_close;     // the codec's close must run on release

  uint8_t *byte_buffer;  // scratch of subtitle encoding
  uint32_t byte_buffer_size;

  AVFrame *buffer_frame;  // decoder: frame decoded ahead; encoder: frame waiting for the codec
  AVPacket *buffer_pkt;   // decoder: last packet sent; encoder: packet produced ahead
  AVPacket *in_pkt;       // decoder: packet being consumed in steps
  AVPacket *last_pkt_props;
  AVFrame *in_frame;      // encoder: frame being consumed
  AVFrame *recon_frame;   // encoder: reconstructed frame
  AVDataPool *pool;       // default frame buffer pool

  void *thread_ctx;         // frame-threading state
  void *frame_thread_encoder;
  int frame_thread_encoder_active;

  AVBSFContext *bsf;  // decoder-side filter chain
  void *hwaccel_priv_data;

  int draining;
  int draining_done;
  int nb_draining_errors;
  int64_t skip_samples;
  int showed_multi_packet_warning;

  // drop_changed bookkeeping
  int changed_frames_dropped;
  int initial_format;
  int initial_width, initial_height;
  int initial_sample_rate;
  AVSpeakerLayout initial_ch_layout;

  // State of the decode or encode pipeline, owned by it; release_pipeline
  // (when set) frees it from codec_close, after the codec's close.
  void *pipeline_state;
  void (*release_pipeline)(AVCodecContext *ctx);
};
