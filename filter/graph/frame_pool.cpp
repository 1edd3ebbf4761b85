// Frame allocation on edges: per-edge pools of plane buffers, so that
// steady-state filtering allocates no picture or sample data.
#include <climits>
#include <cstdint>
#include <cstring>

#include "filter/graph/internal.h"
#include "util/buffer.h"
#include "util/cpu.h"
#include "util/frame.h"
#include "util/imgutils.h"
#include "util/mem.h"
#include "util/pixfmt.h"
#include "util/samplefmt.h"

// Provided by the hardware frames code when it is linked in.
[[gnu::weak]] int hwframes_get_buffer(AVDataRef *frames, AVFrame *frame, int flags) noexcept;

// Hands out video and audio frames for filter edges, drawing plane memory from a pool kept on the
// edge. A request goes first to the destination port's callback and, if that is absent or returns
// null, to the default allocator, which compares the edge's pool with the request and rebuilds it
// on a mismatch. Strides and sizes are worked out once at pool creation, so filling a frame is
// mostly taking references and setting pointers. Hardware frames bypass the pool. An edge holds
// one pool at a time and swaps it without locking, so requests on the same edge must not overlap.
struct FramePool {
  AVMediaKind type;
  int format;
  // Part of the reuse key, since both the strides and the spare bytes per buffer depend on it.
  int align;
  // Video.
  int width;
  int height;
  int linesizes[4];
  // Audio.
  int channels;
  // Capacity per channel; a frame may carry fewer samples.
  int samples;
  int planes;
  // Bytes in one plane: 1024 samples of packed 16-bit stereo need 4096, while the planar form
  // needs 2048 in each of two planes.
  int linesize;
  AVDataPool *pools[4];  // video planes; audio uses pools[0] for every plane
};

namespace {

int edge_alignment() { return (cpu_flags() & CPU_FLAG_NEON) ? 16 : 8; }

// Works only when align is a power of two, and the caller must rule out overflow of the sum: 100
// with align 16 gives 115 & ~15 = 112.
int align_up(int value, int align) { return (value + align - 1) & ~(align - 1); }

// Moves forward by at most align - 1 bytes, which is why the pools allocate align bytes extra. An
// address ending in 8 moves by 8 for align 16; the outer mask turns a full step of 16 into 0 when
// the address is already aligned.
uint8_t *aligned_start(uint8_t *data, int align) {
  const auto address = reinterpret_cast<uintptr_t>(data);
  const uintptr_t mask = static_cast<uintptr_t>(align) - 1;
  return data + ((static_cast<uintptr_t>(align) - (address & mask)) & mask);
}

FramePool *video_pool_create(int width, int height, int format, int align) {
  auto *pool = static_cast<FramePool *>(mem_alloc_zeroed(sizeof(FramePool)));
  if (!pool) return nullptr;
  pool->type = MEDIA_KIND_VIDEO;
  pool->format = format;
  pool->align = align;
  pool->width = width;
  pool->height = height;
  const auto fmt = static_cast<AVPixFmt>(format);
  // Keeps the addition inside align_up from overflowing int.
  if (width > INT_MAX - align) {
    frame_pool_free(&pool);
    return nullptr;
  }
  int ret = image_fill_linesizes(pool->linesizes, fmt, align_up(width, align));
  if (ret < 0) {
    frame_pool_free(&pool);
    return nullptr;
  }
  // Rounding the width is not enough for subsampled planes: width 100 becomes 112, whose 8-bit
  // half-width chroma stride of 56 still has to grow to 64. The plane sizes below depend on these
  // final strides.
  for (int &l : pool->linesizes) {
    if (l > INT_MAX - align) {
      frame_pool_free(&pool);
      return nullptr;
    }
    l = align_up(l, align);
  }
  size_t sizes[4];
  ret = image_fill_plane_sizes(sizes, fmt, height, pool->linesizes);
  if (ret < 0) {
    frame_pool_free(&pool);
    return nullptr;
  }
  for (int i = 0; i < 4; i++) {
    // A plane the format does not use keeps a null pool, which video_pool_get takes as the sign to
    // skip it.
    if (!sizes[i]) continue;
    if (sizes[i] > SIZE_MAX - static_cast<size_t>(align)) {
      frame_pool_free(&pool);
      return nullptr;
    }
    pool->pools[i] = data_pool_create(sizes[i] + static_cast<size_t>(align), nullptr);
    if (!pool->pools[i]) {
      frame_pool_free(&pool);
      return nullptr;
    }
  }
  return pool;
}

FramePool *audio_pool_create(int channels, int samples, int format, int align) {
  auto *pool = static_cast<FramePool *>(mem_alloc_zeroed(sizeof(FramePool)));
  if (!pool) return nullptr;
  pool->type = MEDIA_KIND_AUDIO;
  pool->format = format;
  pool->align = align;
  pool->channels = channels;
  pool->samples = samples;
  const auto fmt = static_cast<AVSampleFmt>(format);
  // Packed audio interleaves its channels in a single plane; planar audio has one plane per
  // channel.
  pool->planes = sample_fmt_is_planar(fmt) ? channels : 1;
  int ret = samples_buffer_size(&pool->linesize, channels, samples, fmt, align);
  if (ret < 0 || pool->linesize <= 0 || pool->linesize > INT_MAX - align) {
    frame_pool_free(&pool);
    return nullptr;
  }
  pool->pools[0] = data_pool_create(static_cast<size_t>(pool->linesize) + static_cast<size_t>(align), nullptr);
  if (!pool->pools[0]) {
    frame_pool_free(&pool);
    return nullptr;
  }
  return pool;
}

// Sets pointers and strides but does not clear the picture, so callers must not count on the
// initial pixel values.
AVFrame *video_pool_get(FramePool *pool) {
  AVFrame *frame = frame_alloc();
  if (!frame) return nullptr;
  frame->width = pool->width;
  frame->height = pool->height;
  frame->format = pool->format;
  for (int i = 0; i < 4; i++) {
    if (!pool->pools[i]) continue;
    frame->buffers[i] = data_pool_get(pool->pools[i]);
    if (!frame->buffers[i]) {
      frame_free(&frame);
      return nullptr;
    }
    frame->planes[i] = aligned_start(frame->buffers[i]->data, pool->align);
    frame->line_bytes[i] = pool->linesizes[i];
  }
  const PixelFormatInfo *desc = pixfmt_info(static_cast<AVPixFmt>(pool->format));
  // The stride of plane 1, the palette, is reported as 4 instead of the pool's rounded value.
  if (desc && (desc->flags & PF_PAL)) frame->line_bytes[1] = 4;
  return frame;
}

// The pool must hold at least samples per channel; the frame reports the requested count, while
// its stride stays that of the pool's full capacity.
AVFrame *audio_pool_get(FramePool *pool, int samples, const AVSpeakerLayout *layout) {
  AVFrame *frame = frame_alloc();
  if (!frame) return nullptr;
  frame->format = pool->format;
  frame->sample_count = samples;
  if (speaker_layout_copy(&frame->layout, layout) < 0) {
    frame_free(&frame);
    return nullptr;
  }
  frame->channel_count = layout->count;
  // Other channel orders have no plain mask, so they report 0.
  frame->channel_mask = layout->order == AV_CHANNEL_ORDER_BITMASK ? layout->u.mask : 0;
  const int planes = pool->planes;
  // More planes than the frame's fixed arrays can hold need a separate pointer table and an
  // overflow array of references.
  if (planes > FRAME_MAX_PLANES) {
    frame->plane_table = static_cast<uint8_t **>(mem_alloc_array_zeroed(planes, sizeof(uint8_t *)));
    if (!frame->plane_table) {
      // Point back at the built-in array so that frame_free does not meet a null table.
      frame->plane_table = frame->planes;
      frame_free(&frame);
      return nullptr;
    }
    frame->extra_buffers =
        static_cast<AVDataRef **>(mem_alloc_array_zeroed(planes - FRAME_MAX_PLANES, sizeof(AVDataRef *)));
    if (!frame->extra_buffers) {
      frame_free(&frame);
      return nullptr;
    }
    // Set only once the array exists, so the count never describes a missing array.
    frame->extra_buffer_count = planes - FRAME_MAX_PLANES;
  }
  for (int i = 0; i < planes; i++) {
    // All planes are the same size, so one pool serves them: six planar channels take six buffers
    // from it. Each reference is stored in the frame at once, leaving frame_free to deal with
    // those already taken if a later one fails.
    AVDataRef *ref = data_pool_get(pool->pools[0]);
    if (!ref) {
      frame_free(&frame);
      return nullptr;
    }
    if (i < FRAME_MAX_PLANES)
      frame->buffers[i] = ref;
    else
      frame->extra_buffers[i - FRAME_MAX_PLANES] = ref;
    frame->plane_table[i] = aligned_start(ref->data, pool->align);
    if (i < FRAME_MAX_PLANES) frame->planes[i] = frame->plane_table[i];
  }
  frame->line_bytes[0] = pool->linesize;
  return frame;
}

}  // namespace

// Also cleans up half-built pools from the create functions, which start zeroed so that planes not
// reached yet are null.
void frame_pool_free(FramePool **pool) noexcept {
  if (!pool || !*pool) return;
  for (AVDataPool *&p : (*pool)->pools) data_pool_release(&p);
  mem_free_and_null(pool);
}

AVFrame *edge_default_video_buffer(AVFilterEdge *edge, int width, int height) noexcept {
  if (width <= 0 || height <= 0 || edge->format < 0) return nullptr;
  const PixelFormatInfo *desc = pixfmt_info(static_cast<AVPixFmt>(edge->format));
  if (edge->hw_frames && desc && (desc->flags & PF_HWACCEL)) {
    // The weak symbol has a null address when the hardware frames code is not linked in.
    if (!hwframes_get_buffer) return nullptr;
    AVFrame *frame = frame_alloc();
    if (!frame) return nullptr;
    if (hwframes_get_buffer(edge->hw_frames, frame, 0) < 0) {
      frame_free(&frame);
      return nullptr;
    }
    frame->sample_aspect = edge->sample_aspect;
    return frame;
  }
  const int align = edge_alignment();
  FramePool *pool = edge->frame_pool;
  // Video needs an exact size match because the strides and plane sizes were computed for it.
  if (!pool || pool->type != MEDIA_KIND_VIDEO || pool->width != width || pool->height != height ||
      pool->format != edge->format || pool->align != align) {
    // The old pool goes first; if creation then fails, the edge is left without one and the next
    // request tries again.
    frame_pool_free(&edge->frame_pool);
    edge->frame_pool = video_pool_create(width, height, edge->format, align);
    if (!edge->frame_pool) return nullptr;
    pool = edge->frame_pool;
  }
  AVFrame *frame = video_pool_get(pool);
  if (frame) frame->sample_aspect = edge->sample_aspect;
  return frame;
}

AVFrame *edge_default_audio_buffer(AVFilterEdge *edge, int samples) noexcept {
  const int channels = edge->layout.count;
  if (samples <= 0 || channels <= 0 || edge->format < 0) return nullptr;
  const int align = edge_alignment();
  FramePool *pool = edge->frame_pool;
  // A larger pool is good enough here: one built for 1024 samples serves 960, but a request for
  // 1152 replaces it.
  if (!pool || pool->type != MEDIA_KIND_AUDIO || pool->channels != channels || pool->samples < samples ||
      pool->format != edge->format || pool->align != align) {
    frame_pool_free(&edge->frame_pool);
    edge->frame_pool = audio_pool_create(channels, samples, edge->format, align);
    if (!edge->frame_pool) return nullptr;
    pool = edge->frame_pool;
  }
  AVFrame *frame = audio_pool_get(pool, samples, &edge->layout);
  if (!frame) return nullptr;
  frame->sample_rate = edge->sample_rate;
  // Recycled buffers may still hold old audio; only the requested samples are silenced, not the
  // rest of the capacity.
  samples_fill_silence(frame->plane_table, 0, samples, channels, static_cast<AVSampleFmt>(edge->format));
  return frame;
}

AVFrame *edge_get_video_buffer(AVFilterEdge *edge, int width, int height) noexcept {
  AVFrame *frame = nullptr;
  if (edge->destination_port && edge->destination_port->get_buffer.video)
    frame = edge->destination_port->get_buffer.video(edge, width, height);
  if (!frame) frame = edge_default_video_buffer(edge, width, height);
  return frame;
}

// Leaves in untouched and owned by the caller. A null result comes with a negative *err, and any
// failure to get a buffer, even from a non-positive size, is reported as AVERR_NOMEM.
AVFrame *edge_get_output_picture(AVFilterEdge *edge, const AVFrame *in, int width, int height, int *err) noexcept {
  AVFrame *out = edge_get_video_buffer(edge, width, height);
  if (!out) {
    *err = AVERR_NOMEM;
    return nullptr;
  }
  *err = frame_copy_props(out, in);
  if (*err < 0) {
    frame_free(&out);
    return nullptr;
  }
  return out;
}

AVFrame *edge_get_audio_buffer(AVFilterEdge *edge, int samples) noexcept {
  AVFrame *frame = nullptr;
  if (edge->destination_port && edge->destination_port->get_buffer.audio)
    frame = edge->destination_port->get_buffer.audio(edge, samples);
  if (!frame) frame = edge_default_audio_buffer(edge, samples);
  return frame;
}

// Lets a filter's input request its frame from the filter's first output edge, so the frame has
// that edge's format and can travel on without a copy. If the next port does the same, the request
// moves further down the chain. Without an output it calls the default allocator directly, because
// edge_get_video_buffer would call the port's callback again and recurse endlessly if that
// callback is this function.
AVFrame *edge_pass_on_video_buffer(AVFilterEdge *edge, int width, int height) noexcept {
  AVFilterInstance *instance = edge->destination;
  if (!instance->output_count || !instance->output_edges[0]) return edge_default_video_buffer(edge, width, height);
  return edge_get_video_buffer(instance->output_edges[0], width, height);
}

// Follows the same route as the video version, so the channel layout and sample rate also come
// from the edge that finally allocates.
AVFrame *edge_pass_on_audio_buffer(AVFilterEdge *edge, int samples) noexcept {
  AVFilterInstance *instance = edge->destination;
  if (!instance->output_count || !instance->output_edges[0]) return edge_default_audio_buffer(edge, samples);
  return edge_get_audio_buffer(instance->output_edges[0], samples);
}
