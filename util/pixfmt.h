// Pixel formats: the enumeration, one descriptor per format, name look-ups,
// bit counts and the choice of the least lossy conversion target.
#pragma once

#include <cstddef>
#include <cstdint>

// Values are stable: option values and stored streams refer to them.
enum AVPixFmt : int32_t {
  PIXFMT_NONE = -1,
  PIXFMT_YUV420P = 0,
  PIXFMT_YUYV422 = 1,
  PIXFMT_RGB24 = 2,
  PIXFMT_BGR24 = 3,
  PIXFMT_YUV422P = 4,
  PIXFMT_YUV444P = 5,
  PIXFMT_YUV410P = 6,
  PIXFMT_YUV411P = 7,
  PIXFMT_GRAY = 8,
  PIXFMT_MONOW = 9,
  PIXFMT_MONOB = 10,
  PIXFMT_PAL8 = 11,
  PIXFMT_YUVJ420P = 12,
  PIXFMT_YUVJ422P = 13,
  PIXFMT_YUVJ444P = 14,
  PIXFMT_UYVY422 = 15,
  PIXFMT_UYYVYY411 = 16,
  PIXFMT_BGR8 = 17,
  PIXFMT_BGR4 = 18,
  PIXFMT_BGR4_BYTE = 19,
  PIXFMT_RGB8 = 20,
  PIXFMT_RGB4 = 21,
  PIXFMT_RGB4_BYTE = 22,
  PIXFMT_NV12 = 23,
  PIXFMT_NV21 = 24,
  PIXFMT_ARGB = 25,
  PIXFMT_RGBA = 26,
  PIXFMT_ABGR = 27,
  PIXFMT_BGRA = 28,
  PIXFMT_GRAY16BE = 29,
  PIXFMT_GRAY16LE = 30,
  PIXFMT_YUV440P = 31,
  PIXFMT_YUVJ440P = 32,
  PIXFMT_YUVA420P = 33,
  PIXFMT_RGB48BE = 34,
  PIXFMT_RGB48LE = 35,
  PIXFMT_RGB565BE = 36,
  PIXFMT_RGB565LE = 37,
  PIXFMT_RGB555BE = 38,
  PIXFMT_RGB555LE = 39,
  PIXFMT_BGR565BE = 40,
  PIXFMT_BGR565LE = 41,
  PIXFMT_BGR555BE = 42,
  PIXFMT_BGR555LE = 43,
  PIXFMT_VAAPI = 44,
  PIXFMT_YUV420P16LE = 45,
  PIXFMT_YUV420P16BE = 46,
  PIXFMT_YUV422P16LE = 47,
  PIXFMT_YUV422P16BE = 48,
  PIXFMT_YUV444P16LE = 49,
  PIXFMT_YUV444P16BE = 50,
  PIXFMT_DXVA2_VLD = 51,
  PIXFMT_RGB444LE = 52,
  PIXFMT_RGB444BE = 53,
  PIXFMT_BGR444LE = 54,
  PIXFMT_BGR444BE = 55,
  PIXFMT_YA8 = 56,
  PIXFMT_BGR48BE = 57,
  PIXFMT_BGR48LE = 58,
  PIXFMT_YUV420P9BE = 59,
  PIXFMT_YUV420P9LE = 60,
  PIXFMT_YUV420P10BE = 61,
  PIXFMT_YUV420P10LE = 62,
  PIXFMT_YUV422P10BE = 63,
  PIXFMT_YUV422P10LE = 64,
  PIXFMT_YUV444P9BE = 65,
  PIXFMT_YUV444P9LE = 66,
  PIXFMT_YUV444P10BE = 67,
  PIXFMT_YUV444P10LE = 68,
  PIXFMT_YUV422P9BE = 69,
  PIXFMT_YUV422P9LE = 70,
  PIXFMT_GBRP = 71,
  PIXFMT_GBRP9BE = 72,
  PIXFMT_GBRP9LE = 73,
  PIXFMT_GBRP10BE = 74,
  PIXFMT_GBRP10LE = 75,
  PIXFMT_GBRP16BE = 76,
  PIXFMT_GBRP16LE = 77,
  PIXFMT_YUVA422P = 78,
  PIXFMT_YUVA444P = 79,
  PIXFMT_YUVA420P9BE = 80,
  PIXFMT_YUVA420P9LE = 81,
  PIXFMT_YUVA422P9BE = 82,
  PIXFMT_YUVA422P9LE = 83,
  PIXFMT_YUVA444P9BE = 84,
  PIXFMT_YUVA444P9LE = 85,
  PIXFMT_YUVA420P10BE = 86,
  PIXFMT_YUVA420P10LE = 87,
  PIXFMT_YUVA422P10BE = 88,
  PIXFMT_YUVA422P10LE = 89,
  PIXFMT_YUVA444P10BE = 90,
  PIXFMT_YUVA444P10LE = 91,
  PIXFMT_YUVA420P16BE = 92,
  PIXFMT_YUVA420P16LE = 93,
  PIXFMT_YUVA422P16BE = 94,
  PIXFMT_YUVA422P16LE = 95,
  PIXFMT_YUVA444P16BE = 96,
  PIXFMT_YUVA444P16LE = 97,
  PIXFMT_VDPAU = 98,
  PIXFMT_XYZ12LE = 99,
  PIXFMT_XYZ12BE = 100,
  PIXFMT_NV16 = 101,
  PIXFMT_NV20LE = 102,
  PIXFMT_NV20BE = 103,
  PIXFMT_RGBA64BE = 104,
  PIXFMT_RGBA64LE = 105,
  PIXFMT_BGRA64BE = 106,
  PIXFMT_BGRA64LE = 107,
  PIXFMT_YVYU422 = 108,
  PIXFMT_YA16BE = 109,
  PIXFMT_YA16LE = 110,
  PIXFMT_GBRAP = 111,
  PIXFMT_GBRAP16BE = 112,
  PIXFMT_GBRAP16LE = 113,
  PIXFMT_QSV = 114,
  PIXFMT_MMAL = 115,
  PIXFMT_D3D11VA_VLD = 116,
  PIXFMT_CUDA = 117,
  PIXFMT_0RGB = 118,
  PIXFMT_RGB0 = 119,
  PIXFMT_0BGR = 120,
  PIXFMT_BGR0 = 121,
  PIXFMT_YUV420P12BE = 122,
  PIXFMT_YUV420P12LE = 123,
  PIXFMT_YUV420P14BE = 124,
  PIXFMT_YUV420P14LE = 125,
  PIXFMT_YUV422P12BE = 126,
  PIXFMT_YUV422P12LE = 127,
  PIXFMT_YUV422P14BE = 128,
  PIXFMT_YUV422P14LE = 129,
  PIXFMT_YUV444P12BE = 130,
  PIXFMT_YUV444P12LE = 131,
  PIXFMT_YUV444P14BE = 132,
  PIXFMT_YUV444P14LE = 133,
  PIXFMT_GBRP12BE = 134,
  PIXFMT_GBRP12LE = 135,
  PIXFMT_GBRP14BE = 136,
  PIXFMT_GBRP14LE = 137,
  PIXFMT_YUVJ411P = 138,
  PIXFMT_BAYER_BGGR8 = 139,
  PIXFMT_BAYER_RGGB8 = 140,
  PIXFMT_BAYER_GBRG8 = 141,
  PIXFMT_BAYER_GRBG8 = 142,
  PIXFMT_BAYER_BGGR16LE = 143,
  PIXFMT_BAYER_BGGR16BE = 144,
  PIXFMT_BAYER_RGGB16LE = 145,
  PIXFMT_BAYER_RGGB16BE = 146,
  PIXFMT_BAYER_GBRG16LE = 147,
  PIXFMT_BAYER_GBRG16BE = 148,
  PIXFMT_BAYER_GRBG16LE = 149,
  PIXFMT_BAYER_GRBG16BE = 150,
  PIXFMT_XVMC = 151,
  PIXFMT_YUV440P10LE = 152,
  PIXFMT_YUV440P10BE = 153,
  PIXFMT_YUV440P12LE = 154,
  PIXFMT_YUV440P12BE = 155,
  PIXFMT_AYUV64LE = 156,
  PIXFMT_AYUV64BE = 157,
  PIXFMT_VIDEOTOOLBOX_VLD = 158,
  PIXFMT_P010LE = 159,
  PIXFMT_P010BE = 160,
  PIXFMT_GBRAP12BE = 161,
  PIXFMT_GBRAP12LE = 162,
  PIXFMT_GBRAP10BE = 163,
  PIXFMT_GBRAP10LE = 164,
  PIXFMT_MEDIACODEC = 165,
  PIXFMT_GRAY12BE = 166,
  PIXFMT_GRAY12LE = 167,
  PIXFMT_GRAY10BE = 168,
  PIXFMT_GRAY10LE = 169,
  PIXFMT_P016LE = 170,
  PIXFMT_P016BE = 171,
  PIXFMT_D3D11 = 172,
  PIXFMT_GRAY9BE = 173,
  PIXFMT_GRAY9LE = 174,
  PIXFMT_GBRPF32BE = 175,
  PIXFMT_GBRPF32LE = 176,
  PIXFMT_GBRAPF32BE = 177,
  PIXFMT_GBRAPF32LE = 178,
  PIXFMT_DRM_PRIME = 179,
  PIXFMT_OPENCL = 180,
  PIXFMT_GRAY14BE = 181,
  PIXFMT_GRAY14LE = 182,
  PIXFMT_GRAYF32BE = 183,
  PIXFMT_GRAYF32LE = 184,
  PIXFMT_YUVA422P12BE = 185,
  PIXFMT_YUVA422P12LE = 186,
  PIXFMT_YUVA444P12BE = 187,
  PIXFMT_YUVA444P12LE = 188,
  PIXFMT_NV24 = 189,
  PIXFMT_NV42 = 190,
  PIXFMT_VULKAN = 191,
  PIXFMT_Y210BE = 192,
  PIXFMT_Y210LE = 193,
  PIXFMT_SAND128 = 194,
  PIXFMT_SAND64_10 = 195,
  PIXFMT_SAND64_16 = 196,
  PIXFMT_ZRX4_8 = 197,
  PIXFMT_ZRX4_10 = 198,
  PIXFMT_X2RGB10LE = 199,
  PIXFMT_X2RGB10BE = 200,
  PIXFMT_X2BGR10LE = 201,
  PIXFMT_X2BGR10BE = 202,
  PIXFMT_P210BE = 203,
  PIXFMT_P210LE = 204,
  PIXFMT_P410BE = 205,
  PIXFMT_P410LE = 206,
  PIXFMT_P216BE = 207,
  PIXFMT_P216LE = 208,
  PIXFMT_P416BE = 209,
  PIXFMT_P416LE = 210,
  PIXFMT_VUYA = 211,
  PIXFMT_RGBAF16BE = 212,
  PIXFMT_RGBAF16LE = 213,
  PIXFMT_VUYX = 214,
  PIXFMT_P012LE = 215,
  PIXFMT_P012BE = 216,
  PIXFMT_Y212BE = 217,
  PIXFMT_Y212LE = 218,
  PIXFMT_XV30BE = 219,
  PIXFMT_XV30LE = 220,
  PIXFMT_XV36BE = 221,
  PIXFMT_XV36LE = 222,
  PIXFMT_RGBF32BE = 223,
  PIXFMT_RGBF32LE = 224,
  PIXFMT_RGBAF32BE = 225,
  PIXFMT_RGBAF32LE = 226,
  PIXFMT_COUNT = 227,
};

// Descriptor flags.
constexpr uint64_t PF_BE = 1u << 0;         // multi-byte values are big-endian
constexpr uint64_t PF_PAL = 1u << 1;        // palette in plane 1
constexpr uint64_t PF_BITSTREAM = 1u << 2;  // steps and offsets count bits
constexpr uint64_t PF_HWACCEL = 1u << 3;    // opaque hardware surface
constexpr uint64_t PF_PLANAR = 1u << 4;     // some component has a plane of its own
constexpr uint64_t PF_RGB = 1u << 5;
constexpr uint64_t PF_ALPHA = 1u << 7;
constexpr uint64_t PF_BAYER = 1u << 8;
constexpr uint64_t PF_FLOAT = 1u << 9;

// One colour component: where its values live and how wide they are.
struct PixelComponent {
  int32_t plane;   // which of up to four planes holds it
  int32_t step;    // bytes (bits for PF_BITSTREAM) between adjacent values
  int32_t offset;  // bytes (bits) before the first value
  int32_t shift;   // right shift after reading the containing word
  int32_t depth;   // significant bits
};

// Components are ordered Y/R, U/G, V/B, alpha; "gbr" planar formats keep
// that order with R in plane 2, G in plane 0 and B in plane 1.
struct PixelFormatInfo {
  const char *name;
  uint8_t nb_components;  // 0 for opaque hardware formats
  uint8_t log2_chroma_w;  // chroma planes are width >> this wide, rounded up
  uint8_t log2_chroma_h;
  uint64_t flags;
  PixelComponent comp[4];
  const char *alias;  // null or comma-separated alternative names
};

// Loss bits of a conversion.
constexpr int LOSS_RESOLUTION = 1 << 0;         // chroma resolution reduced
constexpr int LOSS_DEPTH = 1 << 1;              // bit depth reduced
constexpr int LOSS_COLORSPACE = 1 << 2;
constexpr int LOSS_ALPHA = 1 << 3;
constexpr int LOSS_COLORQUANT = 1 << 4;         // quantised to a palette
constexpr int LOSS_CHROMA = 1 << 5;             // colour dropped to gray
constexpr int LOSS_EXCESS_RESOLUTION = 1 << 6;  // more chroma resolution than needed
constexpr int LOSS_EXCESS_DEPTH = 1 << 7;       // more depth than needed

// Descriptor of fmt, or null outside the table.
const PixelFormatInfo *pixfmt_info(AVPixFmt fmt) noexcept;
// Walks the table: null starts, null after the last entry.
const PixelFormatInfo *pixfmt_info_next(const PixelFormatInfo *prev) noexcept;
// Value of a table entry; PIXFMT_NONE for a pointer outside the table.
AVPixFmt pixfmt_of_info(const PixelFormatInfo *desc) noexcept;

const char *pixfmt_name(AVPixFmt fmt) noexcept;
// Name or alias; "rgb32"/"bgr32" are the native-endian 32-bit RGB formats
// and a name without endianness suffix finds the native ("le") variant.
AVPixFmt pixfmt_from_name(const char *name) noexcept;

// AVERR_NOSYS for an unknown format.
[[nodiscard]] int pixfmt_chroma_shift(AVPixFmt fmt, int *h_shift, int *v_shift) noexcept;
// Distinct planes used by the components; AVERR_INVAL for an unknown format.
[[nodiscard]] int pixfmt_plane_count(AVPixFmt fmt) noexcept;
// The "be"/"le" twin, or PIXFMT_NONE.
AVPixFmt pixfmt_swap_endianness(AVPixFmt fmt) noexcept;

int pixfmt_bits_per_pixel(const PixelFormatInfo *desc) noexcept;
int pixfmt_padded_bits_per_pixel(const PixelFormatInfo *desc) noexcept;

// One listing line (or the header for a negative fmt); returns buf.
char *pixfmt_text(char *buf, int size, AVPixFmt fmt) noexcept;

// Loss bits of converting src to dst, or a negative code.
[[nodiscard]] int pixfmt_loss(AVPixFmt dst, AVPixFmt src, int has_alpha) noexcept;
// The better conversion target for src. *loss (optional) is on input the
// set of losses the caller does not mind, on output the loss of the choice.
AVPixFmt pixfmt_best_of_two(AVPixFmt dst1, AVPixFmt dst2, AVPixFmt src, int has_alpha,
                            int *loss) noexcept;
