#include "format/attached_pic.h"

#include <cstring>

#include "format/format.h"
#include "util/dict.h"
#include "util/error.h"
#include "util/mem.h"
#include "util/packet.h"
#include "util/strutil.h"

namespace {

const char *const kPictureTypes[21] = {
    "Other",
    "32x32 pixels 'file icon'",
    "Other file icon",
    "Cover (front)",
    "Cover (back)",
    "Leaflet page",
    "Media (e.g. label side of CD)",
    "Lead artist/lead performer/soloist",
    "Artist/performer",
    "Conductor",
    "Band/Orchestra",
    "Composer",
    "Lyricist/text writer",
    "Recording Location",
    "During recording",
    "During performance",
    "Movie/video screen capture",
    "A bright coloured fish",
    "Illustration",
    "Band/artist logotype",
    "Publisher/Studio logotype",
};

}  // namespace

AVCodecID fmt_image_codec_of_mime(const char *mime) noexcept {
  struct M {
    const char *mime;
    AVCodecID id;
  };
  static const M kMimes[] = {
      {"image/gif", CODEC_ID_GIF},   {"image/jpeg", CODEC_ID_MJPEG}, {"image/jpg", CODEC_ID_MJPEG},
      {"image/png", CODEC_ID_PNG},   {"image/tiff", CODEC_ID_TIFF},  {"image/bmp", CODEC_ID_BMP},
      {"image/webp", CODEC_ID_WEBP}, {"image/jxl", CODEC_ID_JPEGXL}, {"JPG", CODEC_ID_MJPEG},
      {"PNG", CODEC_ID_PNG},
  };
  for (const M &m : kMimes)
    if (ascii_casecmp(mime, m.mime) == 0) return m.id;
  return CODEC_ID_NONE;
}


const char *fmt_picture_type_name(int32_t type) noexcept {
  return type >= 0 && type < 21 ? kPictureTypes[type] : nullptr;
}

int fmt_add_attached_picture(AVFormatContext *s, AVCodecID id, const uint8_t *data, int32_t size,
                             const char *description, int32_t type) noexcept {
  AVStream *st = fmt_new_stream(s);
  if (!st) return AVERR_NOMEM;
  st->disposition |= DISPOSITION_ATTACHED_PIC;
  st->params->kind = MEDIA_KIND_VIDEO;
  st->params->codec_id = id;
  if (description && description[0] && strdict_set(&st->metadata, "title", description, 0) < 0) return AVERR_NOMEM;
  if (const char *name = fmt_picture_type_name(type); name && strdict_set(&st->metadata, "comment", name, 0) < 0)
    return AVERR_NOMEM;
  auto *copy = static_cast<uint8_t *>(mem_alloc_zeroed(static_cast<size_t>(size) + PACKET_PADDING));
  if (!copy) return AVERR_NOMEM;
  if (size) std::memcpy(copy, data, static_cast<size_t>(size));
  int ret = packet_from_data(&st->attached_pic, copy, size);
  if (ret < 0) {
    mem_free(copy);
    return ret;
  }
  st->attached_pic.stream_index = st->stream_index;
  st->attached_pic.flags |= PACKET_FLAG_KEY;
  return 0;
}
