/*
 * Manages media frames, which carry reference-counted picture or sound buffers along with plain
 * properties, metadata and side data. frame_get_buffer allocates for the format and dimensions the
 * caller has set, and frame_ref lets a second frame share those buffers. plane_table normally
 * points at the planes array inside the frame itself and is allocated separately only for sound
 * with more planes than fit there; moving, referencing and releasing all depend on that
 * difference. frame_make_writable builds a private copy in a temporary frame and moves it in once
 * it is complete. When allocating or referencing fails part way, frame_unref returns the frame to
 * its default state.
 */
#include "util/frame.h"

#include <climits>
#include <cstddef>
#include <cstring>

#include "util/dict.h"
#include "util/error.h"
#include "util/imgutils.h"
#include "util/mem.h"
#include "util/pixfmt.h"
#include "util/samplefmt.h"

// Hardware frames live in a layer above this one. A frame only carries a
// frames context that layer created, so the layer is linked in whenever
// these are reached; weak references keep this file free of it otherwise.
[[gnu::weak]] int hwframes_get_buffer(AVDataRef *frames, AVFrame *frame, int flags) noexcept;
[[gnu::weak]] int hwframe_transfer(AVFrame *dst, const AVFrame *src, int flags) noexcept;

namespace {

// Overwrites without releasing, so whatever the frame held must already be released or moved away.
void set_defaults(AVFrame *frame) {
  std::memset(static_cast<void *>(frame), 0, sizeof *frame);
  // This points into the frame itself, so a bytewise copy of a frame needs the pointer set anew.
  frame->plane_table = frame->planes;
  // 0 counts as a usable format, so an unset one must be negative for frame_get_buffer to refuse
  // it.
  frame->format = -1;
  frame->is_keyframe = 1;
  frame->sample_aspect = AVFraction{0, 1};
  frame->time_base = AVFraction{0, 1};
  frame->pts = AV_TS_UNSET;
  frame->packet_dts = AV_TS_UNSET;
  frame->best_effort_ts = AV_TS_UNSET;
  frame->packet_pos = -1;
  frame->packet_size = -1;
  frame->color_primaries = COLOR_PRI_UNSPECIFIED;
  frame->color_transfer = COLOR_TRC_UNSPECIFIED;
  frame->color_space = COLOR_SPC_UNSPECIFIED;
}

void free_side_data(AVFrameSideData **item) {
  data_ref_release(&(*item)->buffer);
  strdict_free(&(*item)->metadata);
  mem_free_and_null(item);
}

void wipe_side_data(AVFrame *frame) {
  for (int i = 0; i < frame->side_data_count; i++) free_side_data(&frame->side_data[i]);
  mem_free_and_null(&frame->side_data);
  frame->side_data_count = 0;
}

bool is_pow2(int v) { return v > 0 && !(v & (v - 1)); }

// a must be a power of two and v + a - 1 must not overflow; align_up(100, 32) is 128.
int align_up(int v, int a) { return (v + a - 1) & ~(a - 1); }

bool has_audio_params(const AVFrame *frame) {
  return frame->sample_count > 0 && (frame->layout.count > 0 || frame->channel_mask || frame->channel_count > 0);
}

int audio_channels(const AVFrame *frame) {
  return frame->layout.count > 0 ? frame->layout.count : frame->channel_count;
}

// Picks up a layout from the legacy fields when none is set.
int layout_from_legacy(AVSpeakerLayout *layout, uint64_t mask, int count) {
  // A mask wins over a bare count, which only yields a layout of unspecified order.
  if (mask) return speaker_layout_from_mask(layout, mask);
  if (count <= 0) return AVERR_INVAL;
  speaker_layout_release(layout);
  layout->order = AV_CHANNEL_ORDER_UNSPEC;
  layout->count = count;
  return 0;
}

// Places all planes in the single buffer buffers[0]. On failure it can leave line sizes or a
// buffer behind, which frame_get_buffer clears.
int get_video_buffer(AVFrame *frame, int align) {
  const auto fmt = static_cast<AVPixFmt>(frame->format);
  if (!pixfmt_info(fmt)) return AVERR_INVAL;
  int ret = image_check_size(static_cast<unsigned>(frame->width), static_cast<unsigned>(frame->height), 0, nullptr);
  if (ret < 0) return ret;
  if (align > 0 && !is_pow2(align)) return AVERR_INVAL;
  const int a = align > 0 ? align : 32;
  // The padding is at least 32 bytes, even when a smaller alignment is asked for.
  const int padding = a > 32 ? a : 32;

  int linesizes[4] = {};
  if (!frame->line_bytes[0]) {
    // The narrowest rounding of the width whose first line size is aligned.
    for (int i = 1; i <= a; i += i) {
      // At one byte per pixel, width 100 and alignment 32, the tries are 100, 100, 100, 104, 112
      // and 128, and only the last is a multiple of 32.
      ret = image_fill_linesizes(linesizes, fmt, align_up(frame->width, i));
      if (ret < 0) return ret;
      if (!(linesizes[0] & (a - 1))) break;
    }
    for (int i = 0; i < 4 && linesizes[i]; i++) {
      if (linesizes[i] > INT_MAX - a) return AVERR_INVAL;
      // Rounds the later planes in bytes, and also a first plane that no tried width could align.
      linesizes[i] = align_up(linesizes[i], a);
    }
  } else {
    // Line sizes given by the caller must hold a whole line of each plane.
    int minimum[4];
    ret = image_fill_linesizes(minimum, fmt, frame->width);
    if (ret < 0) return ret;
    for (int i = 0; i < 4; i++) {
      if (frame->line_bytes[i] < minimum[i]) return AVERR_INVAL;
      linesizes[i] = frame->line_bytes[i];
    }
  }
  for (int i = 0; i < 4; i++) frame->line_bytes[i] = linesizes[i];

  if (frame->height > INT_MAX - 31) return AVERR_INVAL;
  // Storage covers whole groups of 32 rows, so 1080 becomes 1088, while frame->height stays as
  // given.
  const int padded_height = align_up(frame->height, 32);
  size_t sizes[4];
  ret = image_fill_plane_sizes(sizes, fmt, padded_height, linesizes);
  if (ret < 0) return ret;
  size_t total = 4 * static_cast<size_t>(padding);
  for (size_t s : sizes) {
    // Comparing with what is left up to INT_MAX avoids a sum that overflows.
    if (s > INT_MAX - total) return AVERR_INVAL;
    total += s;
  }

  frame->buffers[0] = data_buffer_alloc(total);
  if (!frame->buffers[0]) return AVERR_NOMEM;
  uint8_t *data[4];
  ret = image_fill_pointers(data, fmt, padded_height, frame->buffers[0]->data, linesizes);
  if (ret < 0) return ret;
  for (int i = 0; i < 4; i++) {
    // With a padding of 32, plane 1 moves by 32 bytes and plane 2 by 64, which opens a gap behind
    // each plane. Four paddings were reserved and at most three are used here, so one remains
    // after the last plane.
    if (i && data[i]) data[i] += i * padding;
    frame->planes[i] = data[i];
  }
  frame->plane_table = frame->planes;
  return 0;
}

// Gives each plane a buffer of its own, unlike pictures. Interleaved sound has one plane for all
// channels.
int get_audio_buffer(AVFrame *frame, int align) {
  const auto fmt = static_cast<AVSampleFmt>(frame->format);
  int ret;
  if (frame->layout.count <= 0) {
    ret = layout_from_legacy(&frame->layout, frame->channel_mask, frame->channel_count);
    if (ret < 0) return ret;
  }
  const int channels = frame->layout.count;
  // The legacy fields are rewritten from the layout so that both descriptions agree; a layout that
  // is not a bitmask reports mask 0.
  frame->channel_count = channels;
  frame->channel_mask = frame->layout.order == AV_CHANNEL_ORDER_BITMASK ? frame->layout.u.mask : 0;
  if (channels <= 0) return AVERR_INVAL;

  const int planes = sample_fmt_is_planar(fmt) ? channels : 1;
  if (!frame->line_bytes[0]) {
    ret = samples_buffer_size(&frame->line_bytes[0], channels, frame->sample_count, fmt, align);
    if (ret < 0) return ret;
  } else if (frame->line_bytes[0] < 0) {
    return AVERR_INVAL;
  }

  if (planes > FRAME_MAX_PLANES) {
    // Zeroed, so that after a failure part way frame_unref meets null entries and not garbage.
    frame->extra_buffers =
        static_cast<AVDataRef **>(mem_alloc_array_zeroed(planes - FRAME_MAX_PLANES, sizeof(AVDataRef *)));
    frame->plane_table = static_cast<uint8_t **>(mem_alloc_array_zeroed(planes, sizeof(uint8_t *)));
    if (!frame->extra_buffers || !frame->plane_table) {
      // Back to the embedded array, which frame_unref recognises as nothing to free.
      if (!frame->plane_table) frame->plane_table = frame->planes;
      return AVERR_NOMEM;
    }
    // Set only once both arrays exist, because frame_unref walks extra_buffers by this count.
    frame->extra_buffer_count = planes - FRAME_MAX_PLANES;
  } else {
    frame->plane_table = frame->planes;
  }

  const size_t size = static_cast<size_t>(frame->line_bytes[0]);
  for (int i = 0; i < planes; i++) {
    AVDataRef *ref = data_buffer_alloc(size);
    if (!ref) return AVERR_NOMEM;
    if (i < FRAME_MAX_PLANES) {
      frame->buffers[i] = ref;
      frame->planes[i] = ref->data;
    } else {
      // Planes past the embedded array can be reached only through plane_table.
      frame->extra_buffers[i - FRAME_MAX_PLANES] = ref;
    }
    frame->plane_table[i] = ref->data;
  }
  return 0;
}

// Shallow copies share the side-data buffers; deep copies duplicate them.
int copy_props(AVFrame *dst, const AVFrame *src, bool deep) {
  // Format, dimensions, channel layout and line sizes are not copied. dst's width and height must
  // be set beforehand, because the side-data loop compares them.
  dst->is_keyframe = src->is_keyframe;
  dst->picture_type = src->picture_type;
  dst->sample_aspect = src->sample_aspect;
  dst->crop_top = src->crop_top;
  dst->crop_bottom = src->crop_bottom;
  dst->crop_left = src->crop_left;
  dst->crop_right = src->crop_right;
  dst->pts = src->pts;
  dst->duration = src->duration;
  dst->repeat_fields = src->repeat_fields;
  dst->interlaced = src->interlaced;
  dst->top_field_first = src->top_field_first;
  dst->palette_changed = src->palette_changed;
  dst->sample_rate = src->sample_rate;
  dst->user_opaque = src->user_opaque;
  dst->packet_dts = src->packet_dts;
  dst->packet_pos = src->packet_pos;
  dst->packet_size = src->packet_size;
  dst->packet_duration = src->packet_duration;
  dst->time_base = src->time_base;
  dst->reordered_opaque = src->reordered_opaque;
  dst->quality = src->quality;
  dst->best_effort_ts = src->best_effort_ts;
  dst->coded_number = src->coded_number;
  dst->display_number = src->display_number;
  dst->flags = src->flags;
  dst->decode_error_flags = src->decode_error_flags;
  dst->color_primaries = src->color_primaries;
  dst->color_transfer = src->color_transfer;
  dst->color_space = src->color_space;
  dst->color_range = src->color_range;
  dst->chroma_location = src->chroma_location;

  if (strdict_copy(&dst->metadata, src->metadata, 0) < 0) {
    // Drops all side data of dst, including any it had before the call.
    wipe_side_data(dst);
    return AVERR_NOMEM;
  }

  for (int i = 0; i < src->side_data_count; i++) {
    const AVFrameSideData *sd = src->side_data[i];
    // A pan-scan rectangle means nothing at another picture size.
    if (sd->kind == FRAME_DATA_PANSCAN && (src->width != dst->width || src->height != dst->height)) continue;
    AVFrameSideData *copy = nullptr;
    // Side data without a buffer cannot be shared, so even a shallow copy duplicates its bytes.
    if (deep || !sd->buffer) {
      copy = frame_new_side_data(dst, sd->kind, sd->size);
      if (copy && sd->size) std::memcpy(copy->data, sd->data, sd->size);
    } else {
      AVDataRef *ref = data_ref_new(sd->buffer);
      if (ref) {
        copy = frame_attach_side_data(dst, sd->kind, ref);
        // The new reference passes to the side data only on success; otherwise it is given back
        // here.
        if (!copy) data_ref_release(&ref);
      }
    }
    if (!copy || strdict_copy(&copy->metadata, sd->metadata, 0) < 0) {
      wipe_side_data(dst);
      return AVERR_NOMEM;
    }
  }

  if (data_ref_replace(&dst->opaque_ref, src->opaque_ref) < 0 ||
      data_ref_replace(&dst->private_ref, src->private_ref) < 0) {
    wipe_side_data(dst);
    return AVERR_NOMEM;
  }
  return 0;
}

int copy_video(AVFrame *dst, const AVFrame *src) {
  // dst may be larger than src; only the area of src is then written.
  if (dst->width < src->width || dst->height < src->height) return AVERR_INVAL;
  // A weak function that is not linked in has a null address, so it is tested before the call.
  if (src->hw_frames || dst->hw_frames) return hwframe_transfer ? hwframe_transfer(dst, src, 0) : AVERR_NOSYS;
  const auto fmt = static_cast<AVPixFmt>(dst->format);
  const PixelFormatInfo *desc = pixfmt_info(fmt);
  if (!desc) return AVERR_INVAL;
  int planes = pixfmt_plane_count(fmt);
  if (planes < 0) return AVERR_INVAL;
  if (desc->flags & PF_PAL) planes = 2;  // the palette travels in plane 1
  for (int i = 0; i < planes; i++)
    if (!dst->planes[i] || !src->planes[i]) return AVERR_INVAL;
  image_copy(dst->planes, dst->line_bytes, src->planes, src->line_bytes, fmt, src->width, src->height);
  return 0;
}

int copy_audio(AVFrame *dst, const AVFrame *src) {
  const auto fmt = static_cast<AVSampleFmt>(dst->format);
  if (dst->sample_count != src->sample_count) return AVERR_INVAL;
  int channels;
  // The legacy fields decide only when neither frame has a layout.
  if (dst->layout.count > 0 || src->layout.count > 0) {
    if (speaker_layout_differs(&dst->layout, &src->layout)) return AVERR_INVAL;
    channels = dst->layout.count;
  } else {
    if (dst->channel_count != src->channel_count || dst->channel_mask != src->channel_mask) return AVERR_INVAL;
    channels = dst->channel_count;
  }
  if (channels <= 0) return AVERR_INVAL;
  const int planes = sample_fmt_is_planar(fmt) ? channels : 1;
  for (int i = 0; i < planes; i++)
    if (!dst->plane_table[i] || !src->plane_table[i]) return AVERR_INVAL;
  // Uses plane_table and not planes, because only the table covers more than FRAME_MAX_PLANES
  // channels.
  samples_copy(dst->plane_table, src->plane_table, 0, 0, dst->sample_count, channels, fmt);
  return 0;
}

}  // namespace

AVFrame *frame_alloc() noexcept {
  auto *frame = static_cast<AVFrame *>(mem_alloc(sizeof(AVFrame)));
  if (frame) set_defaults(frame);
  return frame;
}

void frame_free(AVFrame **frame) noexcept {
  if (!frame || !*frame) return;
  frame_unref(*frame);
  mem_free_and_null(frame);
}

void frame_unref(AVFrame *frame) noexcept {
  if (!frame) return;
  wipe_side_data(frame);
  for (AVDataRef *&ref : frame->buffers) data_ref_release(&ref);
  // The references must go before the array that holds them.
  for (int i = 0; i < frame->extra_buffer_count; i++) data_ref_release(&frame->extra_buffers[i]);
  mem_free_and_null(&frame->extra_buffers);
  strdict_free(&frame->metadata);
  data_ref_release(&frame->hw_frames);
  data_ref_release(&frame->opaque_ref);
  data_ref_release(&frame->private_ref);
  // The embedded array is part of the frame and must not be freed; only a separately allocated
  // table is.
  if (frame->plane_table != frame->planes) mem_free(frame->plane_table);
  speaker_layout_release(&frame->layout);
  // Also clears the pointers released above, so a second call finds nothing left to release.
  set_defaults(frame);
}

void frame_move_ref(AVFrame *dst, AVFrame *src) noexcept {
  // Hands over every reference without changing a count. What dst held is overwritten unreleased,
  // so dst must be freshly allocated or unreferenced first.
  std::memcpy(static_cast<void *>(dst), src, sizeof *dst);
  // The copied pointer would otherwise still aim at the array inside src.
  if (src->plane_table == src->planes) dst->plane_table = dst->planes;
  // Reset without releasing, since dst now owns everything src had.
  set_defaults(src);
}

namespace {

// Fills dst from src; on failure dst may hold part of the result, which the
// caller releases.
int ref_into(AVFrame *dst, const AVFrame *src) noexcept {
  // Format and size come first: copy_props compares the size for pan-scan data, and
  // frame_get_buffer allocates by these fields. dst must hold no references of its own, as they
  // would be overwritten.
  dst->format = src->format;
  dst->width = src->width;
  dst->height = src->height;
  dst->sample_count = src->sample_count;
  dst->channel_count = src->channel_count;
  dst->channel_mask = src->channel_mask;

  int ret = 0;
  const bool src_layout = speaker_layout_is_valid(&src->layout);
  // A valid layout is copied further down; only without one is it derived from the mask or count.
  if (!src_layout && (src->channel_mask || src->channel_count > 0))
    ret = layout_from_legacy(&dst->layout, src->channel_mask, src->channel_count);
  if (ret >= 0) ret = copy_props(dst, src, false);
  if (ret >= 0 && src_layout) ret = speaker_layout_copy(&dst->layout, &src->layout);
  if (ret < 0) return ret;

  if (!src->buffers[0]) {
    // Not reference counted: dst gets its own copy.
    ret = frame_get_buffer(dst, 0);
    if (ret >= 0) ret = frame_copy_data(dst, src);
    return ret < 0 ? ret : 0;
  }

  for (int i = 0; i < FRAME_MAX_PLANES; i++) {
    // An empty slot is skipped and not taken as the end of the list.
    if (!src->buffers[i]) continue;
    dst->buffers[i] = data_ref_new(src->buffers[i]);
    if (!dst->buffers[i]) {
      return AVERR_NOMEM;
    }
  }
  if (src->extra_buffer_count) {
    dst->extra_buffers =
        static_cast<AVDataRef **>(mem_alloc_array_zeroed(src->extra_buffer_count, sizeof(AVDataRef *)));
    if (!dst->extra_buffers) {
      return AVERR_NOMEM;
    }
    // May be set before the loop because the array is zeroed, so a partly filled one can still be
    // released.
    dst->extra_buffer_count = src->extra_buffer_count;
    for (int i = 0; i < src->extra_buffer_count; i++) {
      dst->extra_buffers[i] = data_ref_new(src->extra_buffers[i]);
      if (!dst->extra_buffers[i]) {
        return AVERR_NOMEM;
      }
    }
  }
  if (src->hw_frames) {
    dst->hw_frames = data_ref_new(src->hw_frames);
    if (!dst->hw_frames) {
      return AVERR_NOMEM;
    }
  }
  if (src->plane_table != src->planes) {
    // A separate table has one entry per channel, since get_audio_buffer makes one only for planar
    // sound.
    const int channels = dst->layout.count;
    if (channels <= 0) {
      return AVERR_INVAL;
    }
    dst->plane_table = static_cast<uint8_t **>(mem_alloc_array(channels, sizeof(uint8_t *)));
    if (!dst->plane_table) {
      dst->plane_table = dst->planes;
      return AVERR_NOMEM;
    }
    std::memcpy(dst->plane_table, src->plane_table, sizeof(uint8_t *) * channels);
  }
  // Copies addresses and not samples, so both frames now refer to the same memory.
  std::memcpy(dst->planes, src->planes, sizeof src->planes);
  std::memcpy(dst->line_bytes, src->line_bytes, sizeof src->line_bytes);
  return 0;
}

}  // namespace

int frame_ref(AVFrame *dst, const AVFrame *src) noexcept {
  const int ret = ref_into(dst, src);
  // Clears the partial result, along with the format and dimensions already copied into dst.
  if (ret < 0) frame_unref(dst);
  return ret;
}

AVFrame *frame_clone(const AVFrame *src) noexcept {
  AVFrame *frame = frame_alloc();
  if (!frame) return nullptr;
  // frame_free nulls the pointer, so a failed reference makes the clone return null.
  if (frame_ref(frame, src) < 0) frame_free(&frame);
  return frame;
}

int frame_get_buffer(AVFrame *frame, int align) noexcept {
  if (frame->format < 0) return AVERR_INVAL;
  // Planes already held would be leaked.
  if (frame->buffers[0]) return AVERR_INVAL;
  int ret;
  // Picture dimensions win if the sound fields are filled as well.
  if (frame->width > 0 && frame->height > 0)
    ret = get_video_buffer(frame, align);
  else if (has_audio_params(frame))
    ret = get_audio_buffer(frame, align);
  else
    return AVERR_INVAL;
  // This resets the format, dimensions and properties too, whereas the early returns above leave
  // the frame as it was.
  if (ret < 0) frame_unref(frame);
  return ret;
}

int frame_is_writable(const AVFrame *frame) noexcept {
  // Memory that is not reference counted may have other users, so it counts as not writable and
  // frame_make_writable copies it.
  if (!frame->buffers[0]) return 0;
  // A single shared buffer is enough to make the whole frame read-only.
  for (const AVDataRef *ref : frame->buffers)
    if (ref && !data_ref_writable(ref)) return 0;
  for (int i = 0; i < frame->extra_buffer_count; i++)
    if (!data_ref_writable(frame->extra_buffers[i])) return 0;
  return 1;
}

int frame_make_writable(AVFrame *frame) noexcept {
  if (frame_is_writable(frame)) return 0;
  AVFrame tmp;
  set_defaults(&tmp);
  // tmp first gets just what allocation needs; the remaining properties follow in
  // frame_copy_props.
  tmp.format = frame->format;
  tmp.width = frame->width;
  tmp.height = frame->height;
  tmp.sample_count = frame->sample_count;
  tmp.channel_count = frame->channel_count;
  tmp.channel_mask = frame->channel_mask;
  int ret = 0;
  if (frame->layout.count > 0) ret = speaker_layout_copy(&tmp.layout, &frame->layout);
  if (ret >= 0) {
    if (frame->hw_frames)
      ret = hwframes_get_buffer ? hwframes_get_buffer(frame->hw_frames, &tmp, 0) : AVERR_NOSYS;
    else
      ret = frame_get_buffer(&tmp, 0);
  }
  // frame itself stays untouched until every step has succeeded, so a failure leaves the caller's
  // data intact.
  if (ret >= 0) ret = frame_copy_data(&tmp, frame);
  if (ret >= 0) ret = frame_copy_props(&tmp, frame);
  if (ret < 0) {
    frame_unref(&tmp);
    return ret;
  }
  // frame_move_ref overwrites without releasing, so the old references must go first. Plane
  // pointers a caller saved before this call no longer belong to the frame.
  frame_unref(frame);
  frame_move_ref(frame, &tmp);
  return 0;
}

// The deep variant: dst gets side-data bytes of its own. A pan-scan rectangle is dropped unless
// dst already has the size of src.
int frame_copy_props(AVFrame *dst, const AVFrame *src) noexcept { return copy_props(dst, src, true); }

int frame_copy_data(AVFrame *dst, const AVFrame *src) noexcept {
  // Nothing is allocated here, so dst must already have planes, in the same format as src.
  if (dst->format != src->format || dst->format < 0) return AVERR_INVAL;
  if (dst->width > 0 && dst->height > 0) return copy_video(dst, src);
  if (has_audio_params(dst)) return copy_audio(dst, src);
  return AVERR_INVAL;
}

// Searches by address and not by index, because picture planes share buffers[0] and cropping moves
// the plane pointers. The result is the frame's own reference, not a new one for the caller to
// release.
AVDataRef *frame_plane_buffer(const AVFrame *frame, int plane) noexcept {
  int planes = 4;
  if (frame->sample_count > 0 && audio_channels(frame) > 0)
    planes = sample_fmt_is_planar(static_cast<AVSampleFmt>(frame->format)) ? audio_channels(frame) : 1;
  if (plane < 0 || plane >= planes || !frame->plane_table[plane]) return nullptr;
  const uint8_t *data = frame->plane_table[plane];
  auto holds = [data](const AVDataRef *ref) { return ref && data >= ref->data && data < ref->data + ref->size; };
  for (AVDataRef *ref : frame->buffers)
    if (holds(ref)) return ref;
  for (int i = 0; i < frame->extra_buffer_count; i++)
    if (holds(frame->extra_buffers[i])) return frame->extra_buffers[i];
  return nullptr;
}

int frame_apply_cropping(AVFrame *frame, int flags) noexcept {
  if (frame->width <= 0 || frame->height <= 0) return AVERR_INVAL;
  const size_t width = static_cast<size_t>(frame->width);
  const size_t height = static_cast<size_t>(frame->height);
  // The first two tests keep the sums below from wrapping. At least one column and one row must
  // remain, so width 100 with 60 cut on the left and 40 on the right is refused.
  if (frame->crop_left > SIZE_MAX - frame->crop_right || frame->crop_top > SIZE_MAX - frame->crop_bottom ||
      frame->crop_left + frame->crop_right >= width || frame->crop_top + frame->crop_bottom >= height)
    return AVERR_RANGE;

  const auto fmt = static_cast<AVPixFmt>(frame->format);
  // The column-tiled formats are cropped by their converters.
  if (fmt == PIXFMT_SAND128 || fmt == PIXFMT_SAND64_10 || fmt == PIXFMT_SAND64_16 || fmt == PIXFMT_ZRX4_8 ||
      fmt == PIXFMT_ZRX4_10)
    return 0;

  const PixelFormatInfo *desc = pixfmt_info(fmt);
  if (!desc) return AVERR_BUG;
  // For these formats the plane pointers are left alone, so only the right and bottom edges are
  // cut. crop_left and crop_top stay set in the frame.
  if (desc->flags & (PF_BITSTREAM | PF_HWACCEL)) {
    frame->width -= static_cast<int32_t>(frame->crop_right);
    frame->height -= static_cast<int32_t>(frame->crop_bottom);
    frame->crop_right = 0;
    frame->crop_bottom = 0;
    return 0;
  }

  int steps[4];
  image_max_pixsteps(steps, nullptr, desc);
  ptrdiff_t offsets[4] = {};
  auto compute_offsets = [&]() {
    for (int i = 0; i < 4 && frame->planes[i]; i++) {
      if ((desc->flags & PF_PAL) && i == 1) break;  // the palette does not move
      const bool chroma = i == 1 || i == 2;
      // With crop_left 100 in planar 8-bit 4:2:0, the luma plane moves by 100 bytes and each
      // chroma plane by 50.
      const auto x = static_cast<ptrdiff_t>(frame->crop_left >> (chroma ? desc->log2_chroma_w : 0));
      const auto y = static_cast<ptrdiff_t>(frame->crop_top >> (chroma ? desc->log2_chroma_h : 0));
      offsets[i] = y * frame->line_bytes[i] + x * steps[i];
    }
  };
  compute_offsets();

  if (!(flags & CROP_UNALIGNED) && frame->crop_left) {
    const int c = __builtin_ctzll(frame->crop_left);
    int m = INT_MAX;
    for (ptrdiff_t off : offsets) {
      // The builtin is undefined for zero, and a plane that does not move keeps its alignment
      // anyway.
      if (!off) continue;
      const int tz = __builtin_ctzll(static_cast<unsigned long long>(off));  // same for -off
      if (tz < m) m = tz;
    }
    // Five trailing zero bits mean a multiple of 32. For crop_left 100 in planar 8-bit 4:2:0
    // without top cropping, c is 2 and m is 1, from the chroma offset 50. The exponent 6 then
    // reduces crop_left to 64, which gives offsets 64 and 32, and the other 36 columns stay
    // visible.
    if (m < 5) {
      // Keep the plane pointers 32-byte aligned: crop less on the left,
      // whatever the bytes per pixel.
      int exponent = 5 + c - m;
      if (exponent < 0) exponent = 0;
      // Shifting by the full width of size_t or more is undefined, and no crop would survive such
      // a mask.
      if (exponent >= static_cast<int>(8 * sizeof(size_t)))
        frame->crop_left = 0;
      else
        frame->crop_left &= ~((size_t{1} << exponent) - 1);
      std::memset(offsets, 0, sizeof offsets);
      // The offsets must follow the reduced crop_left, or the pointers and the new width would
      // disagree.
      compute_offsets();
    }
  }

  // Only this frame's pointers move. Pixels, line sizes and buffers stay as they are, so other
  // frames sharing the buffers are unaffected.
  for (int i = 0; i < 4 && frame->planes[i]; i++) frame->planes[i] += offsets[i];
  frame->width -= static_cast<int32_t>(frame->crop_left + frame->crop_right);
  frame->height -= static_cast<int32_t>(frame->crop_top + frame->crop_bottom);
  // Cleared so that a second call cuts nothing more.
  frame->crop_left = frame->crop_right = frame->crop_top = frame->crop_bottom = 0;
  return 0;
}
