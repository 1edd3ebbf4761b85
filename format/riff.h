// RIFF helpers shared by the WAVE-family formats: chunk writing, the
// WAVEFORMAT structures (PCMWAVEFORMAT, WAVEFORMATEX, EXTENSIBLE), the WAVE
// format tag and sub-format GUID tables, LIST/INFO metadata and PCM seeking.
#pragma once

#include <cstdint>

#include "format/format.h"

struct AVIOContext;

// WAVE format tag of codec ids; lookups by codec take the first row with
// that codec, lookups by tag the first row with that tag.
extern const AVCodecTag wav_codec_tag_rows[];
// The null-terminated table list of the WAVE muxer and demuxer.
extern const AVCodecTag *const wav_codec_tags[];

// The codec of a format tag, resolved by bits per sample for PCM tags.
[[nodiscard]] AVCodecID wav_codec_from_tag(uint32_t tag, int bits) noexcept;

// A codec identified by a whole 16-byte sub-format GUID (bytes as stored).
struct WavGuidEntry {
  AVCodecID id;
  uint8_t guid[16];
};
// Ends with an all-zero entry (CODEC_ID_NONE).
extern const WavGuidEntry wav_guid_table[];
// The codec of a GUID in wav_guid_table, CODEC_ID_NONE when absent.
[[nodiscard]] AVCodecID wav_codec_from_guid(const uint8_t guid[16]) noexcept;

// riff_put_wav_header flags.
constexpr int RIFF_FORCE_WAVEFORMATEX = 1;
constexpr int RIFF_SKIP_CHANNEL_MASK = 2;
// Float samples whose layout needs no channel mask keep format tag 0x0003
// (readers of Wave64 know no other float header).
constexpr int RIFF_PLAIN_FLOAT = 4;

// Writes the id and a 0xFFFFFFFF size; returns the payload position.
int64_t riff_start_chunk(AVIOContext *io, const char *tag) noexcept;
// Pads to even, patches the size and returns to the (even) end.
void riff_end_chunk(AVIOContext *io, int64_t start) noexcept;

// Bytes written (even) or a negative code.
[[nodiscard]] int riff_put_wav_header(AVFormatContext *s, AVIOContext *io, AVCodecParams *par, int flags) noexcept;
// Reads a "fmt " payload of size bytes; 0 or an error.
[[nodiscard]] int riff_get_wav_header(AVFormatContext *s, AVIOContext *io, AVCodecParams *par, int64_t size,
                                      int big_endian) noexcept;

// INFO keys in writing order, null-terminated.
extern const char *const riff_info_tags[];
// Generic metadata keys of INFO keys ({INFO, generic} pairs, null-terminated).
extern const char *const riff_info_conv[][2];
// Renames generic keys to INFO keys (muxer) or INFO keys to generic keys.
void riff_convert_metadata_to_info(AVStrDict **metadata) noexcept;
void riff_convert_metadata_from_info(AVStrDict **metadata) noexcept;
// Writes the "LIST"/"INFO" chunk of the context's metadata (when any key
// has a value).
void riff_write_info(AVFormatContext *s) noexcept;
// Reads INFO sub-chunks filling size bytes into the context's metadata.
[[nodiscard]] int riff_read_info(AVFormatContext *s, int64_t size) noexcept;

// Seeks a constant-bit-rate stream on block boundaries from the context's
// data offset; -1 when the stream's rate is not known.
[[nodiscard]] int pcm_read_seek(AVFormatContext *s, int stream_index, int64_t timestamp, int flags) noexcept;
