// The demuxer and muxer registries: fixed tables in registry order holding
// only the formats that work, plus whatever a test target appends.
#include <cstring>

#include "format/adts.h"
#include "format/annexb_video.h"
#include "format/audio/ac3_raw.h"
#include "format/audio/flac.h"
#include "format/audio/loas.h"
#include "format/audio/mp3.h"
#include "format/audio/ogg.h"
#include "format/demux.h"
#include "format/hash_mux.h"
#include "format/ivf.h"
#include "format/latm.h"
#include "format/matroska/matroska.h"
#include "format/mov/mov_demuxer.h"
#include "format/mpegts/mpegts.h"
#include "format/null_mux.h"
#include "format/obu.h"
#include "format/pcm_raw.h"
#include "format/rawvideo_fmt.h"
#include "format/wav.h"
#include "format/yuv4mpeg.h"
#include "format/zelfi.h"
#include "util/registry.h"
#include "util/strutil.h"

namespace {

// Each container format adds its descriptor here, in the registry order.
const AVDemuxer *const kDemuxers[] = {
    &aac_demuxer,
    &ac3_demuxer,
    &eac3_demuxer,
    &flac_demuxer,
    &h264_demuxer,
    &hevc_demuxer,
    &ivf_demuxer,
    &loas_demuxer,
    &matroska_demuxer,
    &mov_demuxer,
    &mp3_demuxer,
    &mpegts_demuxer,
    &mpegtsraw_demuxer,
    &obu_demuxer,
    &ogg_demuxer,
    &pcm_alaw_demuxer,
    &pcm_mulaw_demuxer,
    &pcm_vidc_demuxer,
    &pcm_f64be_demuxer,
    &pcm_f64le_demuxer,
    &pcm_f32be_demuxer,
    &pcm_f32le_demuxer,
    &pcm_s32be_demuxer,
    &pcm_s32le_demuxer,
    &pcm_s24be_demuxer,
    &pcm_s24le_demuxer,
    &pcm_s16be_demuxer,
    &pcm_s16le_demuxer,
    &pcm_s8_demuxer,
    &pcm_u32be_demuxer,
    &pcm_u32le_demuxer,
    &pcm_u24be_demuxer,
    &pcm_u24le_demuxer,
    &pcm_u16be_demuxer,
    &pcm_u16le_demuxer,
    &pcm_u8_demuxer,
    &rawvideo_demuxer,
    &w64_demuxer,
    &wav_demuxer,
    &yuv4mpegpipe_demuxer,
    // Devices follow the container formats.
    &zelfi_demuxer,
    nullptr,
};

// Order matters here: fmt_guess_muxer keeps the earlier of two equally good matches. New entries
// go above the closing nullptr.
const AVMuxer *const kMuxers[] = {
    &ac3_muxer,
    &adts_muxer,
    &crc_muxer,
    &eac3_muxer,
    &flac_muxer,
    &framecrc_muxer,
    &framehash_muxer,
    &framemd5_muxer,
    &h264_muxer,
    &hash_muxer,
    &hevc_muxer,
    &ivf_muxer,
    &latm_muxer,
    &md5_muxer,
    &mp3_muxer,
    &null_muxer,
    &obu_muxer,
    &oga_muxer,
    &ogg_muxer,
    &ogv_muxer,
    &opus_muxer,
    &pcm_alaw_muxer,
    &pcm_mulaw_muxer,
    &pcm_vidc_muxer,
    &pcm_f64be_muxer,
    &pcm_f64le_muxer,
    &pcm_f32be_muxer,
    &pcm_f32le_muxer,
    &pcm_s32be_muxer,
    &pcm_s32le_muxer,
    &pcm_s24be_muxer,
    &pcm_s24le_muxer,
    &pcm_s16be_muxer,
    &pcm_s16le_muxer,
    &pcm_s8_muxer,
    &pcm_u32be_muxer,
    &pcm_u32le_muxer,
    &pcm_u24be_muxer,
    &pcm_u24le_muxer,
    &pcm_u16be_muxer,
    &pcm_u16le_muxer,
    &pcm_u8_muxer,
    &rawvideo_muxer,
    &spx_muxer,
    &streamhash_muxer,
    &w64_muxer,
    &wav_muxer,
    &yuv4mpegpipe_muxer,
    nullptr,
};

}  // namespace

// The caller owns the cursor, sets it to 0 before the first call and passes the same variable back
// until null is returned. No state is kept here, so several walks can run side by side.
const AVDemuxer *fmt_demuxer_iterate(uintptr_t *cursor) noexcept {
  if (!cursor) return nullptr;
  return registry_at(kDemuxers, fmt_test_demuxers, cursor);
}

const AVMuxer *fmt_muxer_iterate(uintptr_t *cursor) noexcept {
  if (!cursor) return nullptr;
  return registry_at(kMuxers, fmt_test_muxers, cursor);
}

// The first match in registry order wins. d->name is treated as a list, so a demuxer registered
// under several names is found by each of them. A null name finds nothing.
const AVDemuxer *fmt_find_demuxer(const char *short_name) noexcept {
  if (!short_name) return nullptr;
  uintptr_t it = 0;
  while (const AVDemuxer *d = fmt_demuxer_iterate(&it))
    if (name_in_list(short_name, d->name)) return d;
  return nullptr;
}

// Compares what follows the last dot, so "a.tar.gz" is looked up as "gz". A name without a dot
// matches nothing, and neither does a null argument.
int fmt_match_ext(const char *filename, const char *extensions) noexcept {
  if (!filename || !extensions) return 0;
  const char *dot = std::strrchr(filename, '.');
  if (!dot) return 0;
  return name_in_list(dot + 1, extensions);
}

// Scores each muxer on the hints given; null hints add nothing. The weights rank them: a name
// match gives 100 and beats MIME type and extension together, which reach 15, while a MIME match
// of 10 beats an extension match of 5.
const AVMuxer *fmt_guess_muxer(const char *short_name, const char *filename, const char *mime_type) noexcept {
  const AVMuxer *best = nullptr;
  int best_score = 0;
  uintptr_t it = 0;
  while (const AVMuxer *m = fmt_muxer_iterate(&it)) {
    int score = 0;
    if (short_name && m->name && name_in_list(short_name, m->name)) score += 100;
    // The MIME type must equal the muxer's whole string, unlike the name and extension, which are
    // looked up in lists.
    if (mime_type && m->mime_types && std::strcmp(mime_type, m->mime_types) == 0) score += 10;
    if (filename && m->extensions && fmt_match_ext(filename, m->extensions)) score += 5;
    // The strict comparison keeps the first of equal scores, and a muxer scoring 0 is never
    // chosen, so the result is null when no hint matches.
    if (score > best_score) {
      best_score = score;
      best = m;
    }
  }
  return best;
}
