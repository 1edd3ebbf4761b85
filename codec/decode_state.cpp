// Creation and release of the pipelines' per-context state.
#include "codec/decode_state.h"

#include "codec/codec_internal.h"
#include "util/buffer.h"
#include "util/error.h"
#include "util/mem.h"

namespace {

void release_hook(AVCodecContext *ctx) { pipeline_state_free(ctx); }

}  // namespace

// Resets only the kind and plane count; the other key fields keep old values, so kind -1 alone
// marks the set as unbuilt.
void frame_pool_set_release(FramePoolSet *set) noexcept {
  for (AVDataPool *&pool : set->pools) data_pool_release(&pool);
  set->kind = -1;
  set->plane_count = 0;
}

PipelineState *pipeline_state(const AVCodecContext *ctx) noexcept {
  if (!ctx || !ctx->internal) return nullptr;
  return static_cast<PipelineState *>(ctx->internal->pipeline_state);
}

int pipeline_state_create(AVCodecContext *ctx) noexcept {
  // A second call keeps the existing state. ctx->internal must already exist.
  if (pipeline_state(ctx)) return 0;
  auto *state = static_cast<PipelineState *>(mem_alloc_zeroed(sizeof(PipelineState)));
  if (!state) return AVERR_NOMEM;
  // Zeroed memory would not carry the unbuilt mark.
  state->pool_set.kind = -1;
  ctx->internal->pipeline_state = state;
  // The hook stays installed after pipeline_state_free, which does nothing once the pointer is
  // null.
  ctx->internal->release_pipeline = release_hook;
  return 0;
}

void pipeline_state_free(AVCodecContext *ctx) noexcept {
  PipelineState *state = pipeline_state(ctx);
  if (!state) return;
  frame_pool_set_release(&state->pool_set);
  mem_free(state);
  ctx->internal->pipeline_state = nullptr;
}
