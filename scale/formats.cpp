// What the scaler knows about each pixel format: its family, and whether
// it can be read, written or byte-swapped. One table answers every query.
#include <algorithm>
#include <cstring>
#include <string>

#include "scale/scaler_internal.h"
#include "util/error.h"
#include "util/imgutils.h"

namespace {

bool starts_with(const char *s, const char *prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

// Each early return before the kind is set leaves it at NONE. The descriptor is stored before
// those checks, so format_copyable can still judge formats that cannot be converted.
void describe(FormatInfo *f, AVPixFmt fmt) {
  *f = FormatInfo{};
  f->fmt = fmt;
  f->kind = FmtKind::NONE;
  const PixelFormatInfo *desc = pixfmt_info(fmt);
  f->desc = desc;
  if (!desc || (desc->flags & PF_HWACCEL) || desc->nb_components == 0) return;
  const char *name = desc->name;
  // Column-tiled, colour-space-specific, irregular and half-float layouts
  // need conversions of their own.
  if (starts_with(name, "sand") || starts_with(name, "zrx") || starts_with(name, "xyz") ||
      fmt == PIXFMT_UYYVYY411)
    return;
  // The deepest component counts for the whole format, so 5-6-5 RGB has depth 6.
  int depth = 0;
  for (int c = 0; c < desc->nb_components; c++) depth = std::max(depth, desc->comp[c].depth);
  f->is_float = desc->flags & PF_FLOAT;
  // Floats are accepted only at 32 bits and integers only up to 16.
  if (f->is_float && depth != 32) return;
  if (!f->is_float && depth > 16) return;
  f->depth = depth;
  f->alpha = desc->flags & PF_ALPHA;
  f->be = desc->flags & PF_BE;
  f->bitstream = desc->flags & PF_BITSTREAM;
  f->h_shift = desc->log2_chroma_w;
  f->v_shift = desc->log2_chroma_h;
  f->nb_components = desc->nb_components;
  if (desc->flags & PF_BAYER) {
    // The table gives bits per pixel per colour; samples are 8 or 16 bits.
    f->depth = desc->comp[0].step == 2 ? 16 : 8;
    // Bayer, like palette below, returns before output_ok is set, so both can be read but not
    // written.
    f->kind = FmtKind::BAYER;
    f->input_ok = true;
    return;
  }
  if (desc->flags & PF_PAL) {
    f->kind = FmtKind::PAL;
    f->input_ok = true;
    return;
  }
  // Tested ahead of the general families because the component count alone would not tell these
  // apart from grey.
  if (fmt == PIXFMT_MONOW || fmt == PIXFMT_MONOB) {
    f->kind = FmtKind::MONO;
  } else if (desc->flags & PF_RGB) {
    f->kind = FmtKind::RGB;
    f->planar_rgb = desc->flags & PF_PLANAR;
  } else if (desc->nb_components <= 2) {
    // Two components mean grey with alpha.
    f->kind = FmtKind::GRAY;
  } else {
    f->kind = FmtKind::YUV;
  }
  f->input_ok = true;
  f->output_ok = true;
}

struct Table {
  FormatInfo info[PIXFMT_COUNT];
  bool swap_ok[PIXFMT_COUNT];
  Table() {
    for (int i = 0; i < PIXFMT_COUNT; i++) describe(&info[i], static_cast<AVPixFmt>(i));
    for (int i = 0; i < PIXFMT_COUNT; i++) {
      // Swapping needs a twin format and whole-byte samples but no conversion support, so a format
      // of kind NONE can still qualify.
      const AVPixFmt twin = pixfmt_swap_endianness(static_cast<AVPixFmt>(i));
      const PixelFormatInfo *d = pixfmt_info(static_cast<AVPixFmt>(i));
      swap_ok[i] = twin != PIXFMT_NONE && d && !(d->flags & PF_HWACCEL) && !(d->flags & PF_BITSTREAM) &&
                   d->nb_components > 0;
    }
  }
};

// Built on the first call. Initialisation of a local static is thread-safe, and the table is
// constant afterwards, so it can be read without a lock.
const Table &table() {
  static const Table t;
  return t;
}

}  // namespace

// A value outside the table is described on the spot instead of being used as an index.
void format_describe(FormatInfo *info, AVPixFmt fmt) noexcept {
  if (fmt >= 0 && fmt < PIXFMT_COUNT) {
    *info = table().info[fmt];
    return;
  }
  describe(info, fmt);
}

// Looser than input_ok: copying needs plain rows but no understanding of the samples.
bool format_copyable(const FormatInfo &f) noexcept {
  const PixelFormatInfo *d = f.desc;
  if (!d || d->nb_components == 0 || (d->flags & PF_HWACCEL)) return false;
  // Column-tiled layouts have no plain rows.
  return !starts_with(d->name, "sand");
}

// Palette and Bayer count as RGB because their samples stand for RGB colours.
bool format_is_rgb_family(const FormatInfo &f) noexcept {
  return f.kind == FmtKind::RGB || f.kind == FmtKind::PAL || f.kind == FmtKind::BAYER;
}

// The J formats differ from their twins only in implying full range. That hint is lost here, so a
// caller who needs it must record the range first.
AVPixFmt format_unjpeg(AVPixFmt fmt) noexcept {
  switch (fmt) {
    case PIXFMT_YUVJ420P: return PIXFMT_YUV420P;
    case PIXFMT_YUVJ422P: return PIXFMT_YUV422P;
    case PIXFMT_YUVJ444P: return PIXFMT_YUV444P;
    case PIXFMT_YUVJ440P: return PIXFMT_YUV440P;
    case PIXFMT_YUVJ411P: return PIXFMT_YUV411P;
    default: return fmt;
  }
}

// The 8-bit packed formats keep their pixel size, with the alpha byte turned into padding, while
// the 64-bit ones map to 48-bit pixels without it. Code using the result must therefore not assume
// an equal pixel step.
AVPixFmt format_alpha_less_twin(AVPixFmt fmt) noexcept {
  switch (fmt) {
    case PIXFMT_RGBA: return PIXFMT_RGB0;
    case PIXFMT_BGRA: return PIXFMT_BGR0;
    case PIXFMT_ARGB: return PIXFMT_0RGB;
    case PIXFMT_ABGR: return PIXFMT_0BGR;
    case PIXFMT_RGBA64LE: return PIXFMT_RGB48LE;
    case PIXFMT_RGBA64BE: return PIXFMT_RGB48BE;
    case PIXFMT_BGRA64LE: return PIXFMT_BGR48LE;
    case PIXFMT_BGRA64BE: return PIXFMT_BGR48BE;
    case PIXFMT_YA8: return PIXFMT_GRAY;
    case PIXFMT_YA16LE: return PIXFMT_GRAY16LE;
    case PIXFMT_YA16BE: return PIXFMT_GRAY16BE;
    default: break;
  }
  const char *name = pixfmt_name(fmt);
  if (!name) return PIXFMT_NONE;
  std::string n(name);
  // Removing character 3 turns "yuva420p" into "yuv420p", which is then looked up by name.
  if (starts_with(name, "yuva"))
    n.erase(3, 1);
  else if (starts_with(name, "gbrap"))
    n.erase(4, 1);
  else
    return PIXFMT_NONE;
  return pixfmt_from_name(n.c_str());
}

// The bounds are checked before the table is indexed, so any value may be passed.
int scaler_supported_input(AVPixFmt fmt) noexcept {
  return fmt >= 0 && fmt < PIXFMT_COUNT && table().info[fmt].input_ok ? 1 : 0;
}

int scaler_supported_output(AVPixFmt fmt) noexcept {
  return fmt >= 0 && fmt < PIXFMT_COUNT && table().info[fmt].output_ok ? 1 : 0;
}

int scaler_supported_endianness_conversion(AVPixFmt fmt) noexcept {
  return fmt >= 0 && fmt < PIXFMT_COUNT && table().swap_ok[fmt] ? 1 : 0;
}

// Frees what img held before, so img must be zeroed or filled by an earlier call. The format and
// size are recorded only on success, and h leaves out the spare line.
int image_buffer_alloc(ImageBuffer *img, int w, int h, AVPixFmt fmt) noexcept {
  image_buffer_free(img);
  // Generous alignment and one spare line so that readers may look ahead.
  int ret = image_alloc(img->data, img->linesize, w, h + 1, fmt, 64);
  if (ret < 0) return ret;
  img->fmt = fmt;
  img->w = w;
  img->h = h;
  return 0;
}

// Only data[0] is freed, as the planes share one allocation. The reset then clears the other plane
// pointers, which would otherwise dangle.
void image_buffer_free(ImageBuffer *img) noexcept {
  if (!img) return;
  mem_free(img->data[0]);
  *img = ImageBuffer{};
}
