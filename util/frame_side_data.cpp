/*
 * Keeps a frame's list of side data: an array of pointers to items, where an item holds one buffer
 * reference and optional metadata. Creating an item by size allocates a buffer and passes it to
 * the attach step, the one place where the array grows. Lookup and removal go by kind and scan the
 * array. The array and side_data_count change together and must stay in step.
 */
#include <climits>

#include "util/dict.h"
#include "util/frame.h"
#include "util/mem.h"

namespace {

constexpr const char *SIDE_DATA_NAMES[] = {
    "AVPanScan",
    "ATSC A53 Part 4 Closed Captions",
    "Stereo 3D",
    "AVMatrixEncoding",
    "Metadata relevant to a downmix procedure",
    "AVReplayGain",
    "3x3 displaymatrix",
    "Active format description",
    "Motion vectors",
    "Skip samples",
    "Audio service type",
    "Mastering display metadata",
    "GOP timecode",
    "Spherical Mapping",
    "Content light level metadata",
    "ICC profile",
    "SMPTE 12-1 timecode",
    "HDR Dynamic Metadata SMPTE2094-40 (HDR10+)",
    "Regions Of Interest",
    "Video encoding parameters",
    "H.26[45] User Data Unregistered SEI message",
    "Film grain parameters",
    "Bounding boxes for object detection and classification",
    "Dolby Vision RPU Data",
    "Dolby Vision Metadata",
    "HDR Dynamic Metadata CUVA 005.1 2021 (Vivid)",
    "Ambient viewing environment",
};
constexpr int SIDE_DATA_KIND_COUNT = sizeof SIDE_DATA_NAMES / sizeof SIDE_DATA_NAMES[0];
// Catches a missing or extra name, but not two names swapped: the kind is the index into the
// table.
static_assert(SIDE_DATA_KIND_COUNT == FRAME_DATA_AMBIENT_VIEWING_ENVIRONMENT + 1);

// data points into the buffer, so releasing the reference covers it and it is not freed by itself.
void free_item(AVFrameSideData *item) {
  data_ref_release(&item->buffer);
  strdict_free(&item->metadata);
  mem_free(item);
}

}  // namespace

AVFrameSideData *frame_attach_side_data(AVFrame *frame, AVFrameSideDataKind kind, AVDataRef *ref) noexcept {
  if (!ref) return nullptr;
  // Keeps the byte size of the grown array within int range.
  if (frame->side_data_count >= INT_MAX / static_cast<int>(sizeof(AVFrameSideData *))) return nullptr;
  auto *item = static_cast<AVFrameSideData *>(mem_alloc_zeroed(sizeof(AVFrameSideData)));
  if (!item) return nullptr;
  // The item is allocated before the array grows, so a failure of either leaves the frame as it
  // was.
  auto *grown = static_cast<AVFrameSideData **>(mem_realloc_array(
      frame->side_data, static_cast<size_t>(frame->side_data_count) + 1, sizeof(AVFrameSideData *)));
  if (!grown) {
    mem_free(item);  // ref stays the caller's
    return nullptr;
  }
  frame->side_data = grown;
  item->kind = kind;
  item->buffer = ref;
  item->data = ref->data;
  item->size = ref->size;
  frame->side_data[frame->side_data_count++] = item;
  return item;
}

AVFrameSideData *frame_new_side_data(AVFrame *frame, AVFrameSideDataKind kind, size_t size) noexcept {
  AVDataRef *ref = data_buffer_alloc(size);
  if (!ref) return nullptr;
  AVFrameSideData *item = frame_attach_side_data(frame, kind, ref);
  // A failed attach leaves the reference with this function, so it is released here.
  if (!item) data_ref_release(&ref);
  return item;
}

// Attaching does not look for duplicates, so this returns the first of possibly several items of
// one kind.
AVFrameSideData *frame_get_side_data(const AVFrame *frame, AVFrameSideDataKind kind) noexcept {
  for (int i = 0; i < frame->side_data_count; i++)
    if (frame->side_data[i]->kind == kind) return frame->side_data[i];
  return nullptr;
}

void frame_remove_side_data(AVFrame *frame, AVFrameSideDataKind kind) noexcept {
  for (int i = frame->side_data_count - 1; i >= 0; i--) {
    if (frame->side_data[i]->kind != kind) continue;
    free_item(frame->side_data[i]);
    frame->side_data[i] = frame->side_data[--frame->side_data_count];
  }
}

const char *frame_side_data_name(AVFrameSideDataKind kind) noexcept {
  if (kind < 0 || kind >= SIDE_DATA_KIND_COUNT) return nullptr;
  return SIDE_DATA_NAMES[kind];
}

// Lower case marks SI, SP and BI: value 5 yields 'i'. Values outside 1 to 7, PICTURE_TYPE_NONE
// included, yield '?'.
char picture_type_char(AVPictureType type) noexcept {
  static constexpr char LETTERS[] = "?IPBSipb";
  if (type < PICTURE_TYPE_I || type > PICTURE_TYPE_BI) return '?';
  return LETTERS[type];
}
