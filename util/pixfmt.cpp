// Pixel format look-ups, bit counts and conversion scoring.
#include "util/pixfmt.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "util/error.h"
#include "util/pixdesc_table.h"

// Answers questions about pixel formats from pixdesc_table, which is indexed by the format value.
// The look-ups go from value, name or descriptor address to an entry, and the bit and plane counts
// are derived from its components. conversion_score rates one source and target pair by
// subtracting a penalty for each kind of loss; pixfmt_loss reports the loss bits and
// pixfmt_best_of_two compares two scores. The table is only read here, so the calls need no
// particular order.
const PixelFormatInfo *pixfmt_info(AVPixFmt fmt) noexcept {
  if (fmt < 0 || fmt >= PIXFMT_COUNT) return nullptr;
  return &pixdesc_table[fmt];
}

const PixelFormatInfo *pixfmt_info_next(const PixelFormatInfo *prev) noexcept {
  if (!prev) return &pixdesc_table[0];
  AVPixFmt fmt = pixfmt_of_info(prev);
  // A pointer from outside the table must end the walk: PIXFMT_NONE + 1 is 0 and would start it
  // again from the first entry.
  if (fmt == PIXFMT_NONE || fmt + 1 >= PIXFMT_COUNT) return nullptr;
  return &pixdesc_table[fmt + 1];
}

AVPixFmt pixfmt_of_info(const PixelFormatInfo *desc) noexcept {
  // Compare addresses as integers: relational comparison of pointers into
  // different arrays is undefined.
  auto p = reinterpret_cast<uintptr_t>(desc);
  auto begin = reinterpret_cast<uintptr_t>(&pixdesc_table[0]);
  auto end = reinterpret_cast<uintptr_t>(&pixdesc_table[PIXFMT_COUNT]);
  // The remainder test refuses an address inside an entry. A null desc falls below begin and gives
  // PIXFMT_NONE as well.
  if (p < begin || p >= end || (p - begin) % sizeof(PixelFormatInfo)) return PIXFMT_NONE;
  return static_cast<AVPixFmt>((p - begin) / sizeof(PixelFormatInfo));
}

const char *pixfmt_name(AVPixFmt fmt) noexcept {
  const PixelFormatInfo *desc = pixfmt_info(fmt);
  return desc ? desc->name : nullptr;
}

namespace {

// Compares whole list items, so "gray" does not match an item "gray8". A null list has no items.
bool alias_list_has(const char *list, std::string_view name) {
  if (!list) return false;
  std::string_view rest(list);
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    if (rest.substr(0, comma) == name) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

// Linear and case-sensitive; if several entries fit, the lowest format value wins. Each table
// entry needs a non-null name for the comparison.
AVPixFmt find_exact(std::string_view name) {
  for (int i = 0; i < PIXFMT_COUNT; i++) {
    const PixelFormatInfo &d = pixdesc_table[i];
    if (name == d.name || alias_list_has(d.alias, name)) return static_cast<AVPixFmt>(i);
  }
  return PIXFMT_NONE;
}

}  // namespace

AVPixFmt pixfmt_from_name(const char *name) noexcept {
  if (!name) return PIXFMT_NONE;
  // The 32-bit RGB names follow the machine's byte order (little-endian).
  if (!strcmp(name, "rgb32"))
    name = "bgra";
  else if (!strcmp(name, "bgr32"))
    name = "rgba";
  // The name as given goes first, so a format without a byte order suffix is found directly; after
  // that "yuv420p10" is tried as "yuv420p10le".
  AVPixFmt fmt = find_exact(name);
  if (fmt != PIXFMT_NONE) return fmt;
  char native[32];
  int n = snprintf(native, sizeof(native), "%s%s", name, "le");
  // A truncated text could match a shorter, unrelated name.
  if (n < 0 || n >= static_cast<int>(sizeof(native))) return PIXFMT_NONE;
  return find_exact(native);
}

// Either output may be null, and neither is written for an unknown format. The values are shifts:
// 1 means half the size, 2 a quarter.
int pixfmt_chroma_shift(AVPixFmt fmt, int *h_shift, int *v_shift) noexcept {
  const PixelFormatInfo *desc = pixfmt_info(fmt);
  if (!desc) return AVERR_NOSYS;
  if (h_shift) *h_shift = desc->log2_chroma_w;
  if (v_shift) *v_shift = desc->log2_chroma_h;
  return 0;
}

int pixfmt_plane_count(AVPixFmt fmt) noexcept {
  const PixelFormatInfo *desc = pixfmt_info(fmt);
  if (!desc) return AVERR_INVAL;
  bool used[4] = {};
  // Components sharing a plane mark the same slot, so luma plus interleaved chroma counts as 2.
  // The mask keeps the index within the array, and a format without components gives 0.
  for (int c = 0; c < desc->nb_components; c++) used[desc->comp[c].plane & 3] = true;
  int count = 0;
  for (bool u : used) count += u;
  return count;
}

AVPixFmt pixfmt_swap_endianness(AVPixFmt fmt) noexcept {
  const PixelFormatInfo *desc = pixfmt_info(fmt);
  if (!desc) return PIXFMT_NONE;
  size_t len = strlen(desc->name);
  // The name must hold a two-letter suffix and fit in twin with its NUL.
  if (len < 2 || len >= 32) return PIXFMT_NONE;
  char twin[32];
  memcpy(twin, desc->name, len + 1);
  char *suffix = twin + len - 2;
  // The two suffixes differ in their first letter, so changing that one gives the twin's name,
  // which must still exist in the table.
  if (!strcmp(suffix, "le"))
    suffix[0] = 'b';
  else if (!strcmp(suffix, "be"))
    suffix[0] = 'l';
  else
    return PIXFMT_NONE;
  return find_exact(twin);
}

int pixfmt_bits_per_pixel(const PixelFormatInfo *desc) noexcept {
  if (!desc) return 0;
  // Counts the bits of one chroma block and then divides by its pixels. For 8-bit 4:2:0 the block
  // has 4 pixels: luma 8 << 2 = 32, plus 8 and 8 for chroma, is 48, and 48 >> 2 = 12.
  int log2_pixels = desc->log2_chroma_w + desc->log2_chroma_h;
  int bits = 0;
  for (int c = 0; c < desc->nb_components; c++) {
    int s = (c == 1 || c == 2) ? 0 : log2_pixels;
    bits += desc->comp[c].depth << s;
  }
  return bits >> log2_pixels;
}

int pixfmt_padded_bits_per_pixel(const PixelFormatInfo *desc) noexcept {
  if (!desc) return 0;
  int log2_pixels = desc->log2_chroma_w + desc->log2_chroma_h;
  int steps[4] = {};
  for (int c = 0; c < desc->nb_components; c++) {
    const PixelComponent &comp = desc->comp[c];
    int s = (c == 1 || c == 2) ? 0 : log2_pixels;
    // Assigned, not added, because components in one plane share its storage. Packed 4:2:2 with
    // luma step 2 and chroma step 4 has blocks of 2 pixels: 2 << 1 and 4 both describe the same 4
    // bytes, which gives 32 >> 1 = 16 bits.
    steps[comp.plane & 3] = comp.step << s;
  }
  int bits = steps[0] + steps[1] + steps[2] + steps[3];
  // Bitstream steps are in bits already.
  if (!(desc->flags & PF_BITSTREAM)) bits *= 8;
  return bits >> log2_pixels;
}

char *pixfmt_text(char *buf, int size, AVPixFmt fmt) noexcept {
  if (!buf || size <= 0) return buf;
  if (fmt < 0) {
    snprintf(buf, size, "name nb_components nb_bits");
  } else {
    const PixelFormatInfo *desc = pixfmt_info(fmt);
    // A value past the table gives an empty string, while a negative one gives the header line.
    if (!desc) {
      buf[0] = '\0';
      return buf;
    }
    snprintf(buf, size, "%-11s %7d %10d", desc->name, desc->nb_components,
             pixfmt_bits_per_pixel(desc));
  }
  return buf;
}

namespace {

// Colour families that conversion_score compares to decide whether a conversion changes the colour
// space.
enum ColorType { COLOR_TYPE_NONE, COLOR_TYPE_RGB, COLOR_TYPE_GRAY, COLOR_TYPE_YUV,
                 COLOR_TYPE_YUV_JPEG, COLOR_TYPE_XYZ };

// The order matters: a palette format with one component would otherwise count as gray, and the
// "yuvj" and "xyz" names have to be caught before the YUV fallback.
ColorType color_type(const PixelFormatInfo *desc) {
  if (desc->flags & PF_PAL) return COLOR_TYPE_RGB;
  if (desc->nb_components == 1 || desc->nb_components == 2) return COLOR_TYPE_GRAY;
  if (!strncmp(desc->name, "yuvj", 4)) return COLOR_TYPE_YUV_JPEG;
  if (!strncmp(desc->name, "xyz", 3)) return COLOR_TYPE_XYZ;
  if (desc->flags & PF_RGB) return COLOR_TYPE_RGB;
  if (desc->nb_components == 0) return COLOR_TYPE_NONE;
  return COLOR_TYPE_YUV;
}

bool has_alpha(const PixelFormatInfo *desc) { return desc->flags & PF_ALPHA; }

// Higher is better; negative for formats that cannot be scored. *lossp gets
// the loss bits among those in consider.
int conversion_score(AVPixFmt dst_fmt, AVPixFmt src_fmt, int *lossp, unsigned consider) {
  const PixelFormatInfo *src = pixfmt_info(src_fmt);
  const PixelFormatInfo *dst = pixfmt_info(dst_fmt);
  if (!src || !dst) return -4;
  // Hardware surfaces are not scored, but -1 lets an identical format beat another one at -2.
  // *lossp is left as it was on this path.
  if ((src->flags & PF_HWACCEL) || (dst->flags & PF_HWACCEL)) return dst_fmt == src_fmt ? -1 : -2;

  *lossp = 0;
  if (dst_fmt == src_fmt) return INT_MAX;
  if (!src->nb_components || !dst->nb_components) return -3;

  int loss = 0;
  // One below the score of an identical format, which therefore wins over any real conversion.
  int score = INT_MAX - 1;
  ColorType src_color = color_type(src);
  ColorType dst_color = color_type(dst);
  bool dst_pal8 = dst_fmt == PIXFMT_PAL8;
  int n = dst_pal8 ? (src->nb_components < 4 ? src->nb_components : 4)
                   : (src->nb_components < dst->nb_components ? src->nb_components
                                                              : dst->nb_components);

  for (int i = 0; i < n; i++) {
    // For a palette target the 8 index bits are shared among the n components: three give d = 2,
    // or about 3 bits each. Otherwise d is the target depth less one.
    int d = dst_pal8 ? 7 / n : dst->comp[i].depth - 1;
    int delta = src->comp[i].depth - 1 - d;
    if (delta > 0 && (consider & LOSS_DEPTH)) {
      loss |= LOSS_DEPTH;
      // Coarser targets cost more: going from 10 to 8 bits costs 65536 >> 7 = 512 per component,
      // going to 5 bits 65536 >> 4 = 4096.
      score -= 65536 >> d;
    } else if (delta < 0 && (consider & LOSS_EXCESS_DEPTH)) {
      // Among otherwise equal targets prefer the closest depth.
      loss |= LOSS_EXCESS_DEPTH;
      score += delta;
    }
  }

  if (consider & LOSS_RESOLUTION) {
    if (dst->log2_chroma_w > src->log2_chroma_w) {
      loss |= LOSS_RESOLUTION;
      // Halving costs 512 per direction. From 4:4:4, a 4:2:0 target loses 1024 and regains 512,
      // which ties with 4:2:2; pixfmt_best_of_two then settles it by size.
      score -= 256 << dst->log2_chroma_w;
    }
    if (dst->log2_chroma_h > src->log2_chroma_h) {
      loss |= LOSS_RESOLUTION;
      score -= 256 << dst->log2_chroma_h;
    }
    // When downsampling anyway, 4:2:0 is better supported than 4:2:2.
    if (dst->log2_chroma_w == 1 && src->log2_chroma_w == 0 && dst->log2_chroma_h == 1 &&
        src->log2_chroma_h == 0)
      score += 512;
  }

  if (consider & LOSS_EXCESS_RESOLUTION) {
    if (dst->log2_chroma_w < src->log2_chroma_w) {
      loss |= LOSS_EXCESS_RESOLUTION;
      // Excess resolution costs a few points, just enough to separate otherwise equal targets.
      score -= 1 << (src->log2_chroma_w - dst->log2_chroma_w);
    }
    if (dst->log2_chroma_h < src->log2_chroma_h) {
      loss |= LOSS_EXCESS_RESOLUTION;
      score -= 1 << (src->log2_chroma_h - dst->log2_chroma_h);
    }
    // Likewise prefer 4:2:0 over 4:1:1 when upsampling 4:1:0.
    if (dst->log2_chroma_w == 1 && src->log2_chroma_w == 2 && dst->log2_chroma_h == 1 &&
        src->log2_chroma_h == 2)
      score += 4;
  }

  if (consider & LOSS_COLORSPACE) {
    bool lost;
    // Which sources fit a target without loss is not symmetric: RGB takes gray and YUV_JPEG takes
    // YUV and gray, but YUV takes neither gray nor YUV_JPEG.
    switch (dst_color) {
      case COLOR_TYPE_RGB:
        lost = src_color != COLOR_TYPE_RGB && src_color != COLOR_TYPE_GRAY;
        break;
      case COLOR_TYPE_GRAY:
        lost = src_color != COLOR_TYPE_GRAY;
        break;
      case COLOR_TYPE_YUV:
        lost = src_color != COLOR_TYPE_YUV;
        break;
      case COLOR_TYPE_YUV_JPEG:
        lost = src_color != COLOR_TYPE_YUV_JPEG && src_color != COLOR_TYPE_YUV &&
               src_color != COLOR_TYPE_GRAY;
        break;
      default:
        lost = src_color != dst_color;
        break;
    }
    if (lost) {
      loss |= LOSS_COLORSPACE;
      int min_depth = dst->comp[0].depth < src->comp[0].depth ? dst->comp[0].depth
                                                              : src->comp[0].depth;
      // For three components of 8 bits this is 196608 >> 7 = 1536; a lower depth on either side
      // raises it.
      score -= (n * 65536) >> (min_depth - 1);
    }
  }

  if (dst_color == COLOR_TYPE_GRAY && src_color != COLOR_TYPE_GRAY && (consider & LOSS_CHROMA)) {
    loss |= LOSS_CHROMA;
    // Comes on top of the colour space penalty, so dropping colour weighs heavily.
    score -= 2 * 65536;
  }
  if (!has_alpha(dst) && has_alpha(src) && (consider & LOSS_ALPHA)) {
    loss |= LOSS_ALPHA;
    score -= 65536;
  }
  // A gray source is exempt unless it has alpha and alpha loss is being considered.
  if (dst_pal8 && (consider & LOSS_COLORQUANT) && src_fmt != PIXFMT_PAL8 &&
      (src_color != COLOR_TYPE_GRAY || (has_alpha(src) && (consider & LOSS_ALPHA)))) {
    loss |= LOSS_COLORQUANT;
    score -= 65536;
  }

  *lossp = loss;
  return score;
}

}  // namespace

int pixfmt_loss(AVPixFmt dst, AVPixFmt src, int has_alpha) noexcept {
  int loss = 0;
  // Without has_alpha the source's alpha is treated as unimportant, and its loss is neither scored
  // nor reported.
  unsigned consider = has_alpha ? ~0u : ~static_cast<unsigned>(LOSS_ALPHA);
  int score = conversion_score(dst, src, &loss, consider);
  return score < 0 ? score : loss;
}

AVPixFmt pixfmt_best_of_two(AVPixFmt dst1, AVPixFmt dst2, AVPixFmt src, int has_alpha,
                            int *loss) noexcept {
  const PixelFormatInfo *desc1 = pixfmt_info(dst1);
  const PixelFormatInfo *desc2 = pixfmt_info(dst2);
  AVPixFmt chosen;
  // An unknown candidate loses to the other one; if both are unknown, dst2 is returned.
  if (!desc1) {
    chosen = dst2;
  } else if (!desc2) {
    chosen = dst1;
  } else {
    // The input bits are losses the caller accepts, so they are taken out of the scoring.
    unsigned consider = loss ? ~static_cast<unsigned>(*loss) : ~0u;
    if (!has_alpha) consider &= ~static_cast<unsigned>(LOSS_ALPHA);
    int loss1 = 0, loss2 = 0;
    int score1 = conversion_score(dst1, src, &loss1, consider);
    int score2 = conversion_score(dst2, src, &loss2, consider);
    if (score1 != score2) {
      chosen = score1 < score2 ? dst2 : dst1;
    } else {
      // On equal scores the format with fewer stored bits wins, then the one with fewer
      // components, then dst1.
      int bits1 = pixfmt_padded_bits_per_pixel(desc1);
      int bits2 = pixfmt_padded_bits_per_pixel(desc2);
      if (bits1 != bits2)
        chosen = bits2 < bits1 ? dst2 : dst1;
      else
        chosen = desc2->nb_components < desc1->nb_components ? dst2 : dst1;
    }
  }
  // Computed afresh because loss1 and loss2 leave out the accepted losses, which the caller should
  // still see. The result is negative if the pair cannot be scored.
  if (loss) *loss = pixfmt_loss(chosen, src, has_alpha);
  return chosen;
}
