// The -pix_fmts and -colors listings.
#include <cstdint>
#include <cstdio>

#include "cli/listing_media.h"
#include "scale/scaler.h"
#include "util/parse.h"
#include "util/pixfmt.h"

int list_pix_fmts() {
  std::printf(
      "Pixel formats:\n"
      "I.... = Supported Input  format for conversion\n"
      ".O... = Supported Output format for conversion\n"
      "..H.. = Hardware accelerated format\n"
      "...P. = Paletted format\n"
      "....B = Bitstream format\n"
      "FLAGS NAME            NB_COMPONENTS BITS_PER_PIXEL BIT_DEPTHS\n"
      "-----\n");
  // A null argument starts the walk, and a null result ends it.
  for (const PixelFormatInfo *desc = pixfmt_info_next(nullptr); desc;
       desc = pixfmt_info_next(desc)) {
    AVPixFmt fmt = pixfmt_of_info(desc);
    // Each of the five flag columns shows its letter or a dot. The first component's depth is
    // printed here without a dash, and the loop below adds the others, so three 8-bit components
    // read "8-8-8".
    std::printf("%c%c%c%c%c %-16s       %d            %3d      %d",
                scaler_supported_input(fmt) ? 'I' : '.', scaler_supported_output(fmt) ? 'O' : '.',
                (desc->flags & PF_HWACCEL) ? 'H' : '.', (desc->flags & PF_PAL) ? 'P' : '.',
                (desc->flags & PF_BITSTREAM) ? 'B' : '.', desc->name, desc->nb_components,
                pixfmt_bits_per_pixel(desc), desc->comp[0].depth);
    for (int c = 1; c < desc->nb_components; c++) std::printf("-%d", desc->comp[c].depth);
    std::printf("\n");
  }
  return 0;
}

// Counts the index up until known_color_name returns no name; rgb is read only after a name came
// back, since it starts out null.
int list_colors() {
  std::printf("%-32s #RRGGBB\n", "name");
  const uint8_t *rgb = nullptr;
  for (int i = 0; const char *name = known_color_name(i, &rgb); i++)
    std::printf("%-32s #%02x%02x%02x\n", name, rgb[0], rgb[1], rgb[2]);
  return 0;
}
