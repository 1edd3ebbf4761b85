// The codec registry: a fixed, ordered table of the implementations this
// build really has, and the look-ups over it.
#include <cstring>
#include <mutex>

#include "codec/codec.h"
#include "codec/codec_seam.h"
#include "codec/flac/flac.h"
#include "codec/null_codecs.h"
#include "codec/pcm.h"
#include "codec/rawvideo.h"
#include "codec/wrapped_avframe.h"
#include "util/registry.h"

namespace {

// Registration order is significant: look-ups return the first match, so
// of two implementations of one id the earlier is the default. Entries
// join in this order: video, audio, PCM, DPCM, ADPCM and subtitle encoders,
// the library and V4L2 encoders and the null encoders; then the decoders of
// the same groups, the library decoders and the rest. Only codecs that
// really work are listed; a name without an implementation is absent.
const AVCodec *const fixed_codecs[] = {
    // Encoders.
    &rawvideo_encoder,
    &wrapped_avframe_encoder,
    &flac_encoder,
    &pcm_alaw_encoder,
    &pcm_bluray_encoder,
    &pcm_dvd_encoder,
    &pcm_f32be_encoder,
    &pcm_f32le_encoder,
    &pcm_f64be_encoder,
    &pcm_f64le_encoder,
    &pcm_mulaw_encoder,
    &pcm_s8_encoder,
    &pcm_s8_planar_encoder,
    &pcm_s16be_encoder,
    &pcm_s16be_planar_encoder,
    &pcm_s16le_encoder,
    &pcm_s16le_planar_encoder,
    &pcm_s24be_encoder,
    &pcm_s24daud_encoder,
    &pcm_s24le_encoder,
    &pcm_s24le_planar_encoder,
    &pcm_s32be_encoder,
    &pcm_s32le_encoder,
    &pcm_s32le_planar_encoder,
    &pcm_s64be_encoder,
    &pcm_s64le_encoder,
    &pcm_u8_encoder,
    &pcm_u16be_encoder,
    &pcm_u16le_encoder,
    &pcm_u24be_encoder,
    &pcm_u24le_encoder,
    &pcm_u32be_encoder,
    &pcm_u32le_encoder,
    &pcm_vidc_encoder,
    &vnull_encoder,
    &anull_encoder,
    // Decoders.
    &rawvideo_decoder,
    &wrapped_avframe_decoder,
    &flac_decoder,
    &pcm_alaw_decoder,
    &pcm_bluray_decoder,
    &pcm_dvd_decoder,
    &pcm_f16le_decoder,
    &pcm_f24le_decoder,
    &pcm_f32be_decoder,
    &pcm_f32le_decoder,
    &pcm_f64be_decoder,
    &pcm_f64le_decoder,
    &pcm_lxf_decoder,
    &pcm_mulaw_decoder,
    &pcm_s8_decoder,
    &pcm_s8_planar_decoder,
    &pcm_s16be_decoder,
    &pcm_s16be_planar_decoder,
    &pcm_s16le_decoder,
    &pcm_s16le_planar_decoder,
    &pcm_s24be_decoder,
    &pcm_s24daud_decoder,
    &pcm_s24le_decoder,
    &pcm_s24le_planar_decoder,
    &pcm_s32be_decoder,
    &pcm_s32le_decoder,
    &pcm_s32le_planar_decoder,
    &pcm_s64be_decoder,
    &pcm_s64le_decoder,
    &pcm_sga_decoder,
    &pcm_u8_decoder,
    &pcm_u16be_decoder,
    &pcm_u16le_decoder,
    &pcm_u24be_decoder,
    &pcm_u24le_decoder,
    &pcm_u32be_decoder,
    &pcm_u32le_decoder,
    &pcm_vidc_decoder,
    &vnull_decoder,
    &anull_decoder,
    nullptr,
};

// Guards the single run of run_static_init. The first codec_iterate call triggers it, and other
// threads wait in call_once until it is complete, so codec_iterate hands out no codec before its
// static data is set up.
std::once_flag static_init_once;

// Walks the table through registry_at and not codec_iterate: this already runs inside call_once,
// and codec_iterate would enter the same call_once again and could deadlock.
void run_static_init() noexcept {
  uintptr_t cursor = 0;
  while (const AVCodec *codec = registry_at(fixed_codecs, codec_registry_test_codecs, &cursor))
    if (codec->init_static_data) codec->init_static_data(codec);
}

// Table order decides between codecs of equal standing, but one without CAP_EXP wins wherever it
// stands. If an experimental codec precedes a regular one with the same id, it is only remembered
// and the regular one is returned; it comes back itself only when the walk ends without a regular
// match.
const AVCodec *find_by_id(AVCodecID id, bool encoder) noexcept {
  const AVCodec *experimental = nullptr;
  uintptr_t cursor = 0;
  while (const AVCodec *codec = codec_iterate(&cursor)) {
    if (codec->id != id || (encoder ? !codec_is_encoder(codec) : !codec_is_decoder(codec))) continue;
    if (!(codec->capabilities & CAP_EXP)) return codec;
    if (!experimental) experimental = codec;
  }
  return experimental;
}

// Experimental codecs get no lower rank here, unlike in find_by_id: the first exact,
// case-sensitive match in the wanted direction is returned.
const AVCodec *find_by_name(const char *name, bool encoder) noexcept {
  if (!name) return nullptr;
  uintptr_t cursor = 0;
  while (const AVCodec *codec = codec_iterate(&cursor)) {
    if (encoder ? !codec_is_encoder(codec) : !codec_is_decoder(codec)) continue;
    if (!strcmp(codec->name, name)) return codec;
  }
  return nullptr;
}

// Not recursive: a thread that holds it must not lock it again.
std::mutex global_codec_lock;

}  // namespace

// The cursor holds the caller's place in the walk and has to start at 0. A null result marks the
// end.
const AVCodec *codec_iterate(uintptr_t *cursor) noexcept {
  std::call_once(static_init_once, run_static_init);
  return registry_at(fixed_codecs, codec_registry_test_codecs, cursor);
}

// Rests on the numeric order of the callback kinds: those of decoders come first, up to
// CODEC_CB_RECEIVE_FRAME, and those of encoders run from CODEC_CB_ENCODE to
// CODEC_CB_RECEIVE_PACKET. A kind added inside the wrong range would be classed wrongly.
bool codec_is_decoder(const AVCodec *codec) noexcept {
  return codec && codec->cb_kind <= CODEC_CB_RECEIVE_FRAME;
}

// Kinds beyond CODEC_CB_RECEIVE_PACKET are neither decoder nor encoder, and neither is a null
// codec.
bool codec_is_encoder(const AVCodec *codec) noexcept {
  return codec && codec->cb_kind >= CODEC_CB_ENCODE && codec->cb_kind <= CODEC_CB_RECEIVE_PACKET;
}

const AVCodec *find_decoder(AVCodecID id) noexcept { return find_by_id(id, false); }
const AVCodec *find_encoder(AVCodecID id) noexcept { return find_by_id(id, true); }
const AVCodec *find_decoder_by_name(const char *name) noexcept { return find_by_name(name, false); }
const AVCodec *find_encoder_by_name(const char *name) noexcept { return find_by_name(name, true); }

const AVCodec *find_codec_for_name(const char *name, bool encoder, const AVCodecDesc **via_desc) noexcept {
  *via_desc = nullptr;
  // The name of an implementation has priority. Only when that fails is the name taken as a codec
  // descriptor's, whose default implementation is then found by id. *via_desc is non-null only if
  // this second route succeeded.
  if (const AVCodec *codec = find_by_name(name, encoder)) return codec;
  const AVCodecDesc *desc = codec_desc_by_name(name);
  if (!desc) return nullptr;
  const AVCodec *codec = find_by_id(desc->id, encoder);
  if (codec) *via_desc = desc;
  return codec;
}

const char *codec_profile_name(const AVCodec *codec, int profile) noexcept {
  if (profile == PROFILE_UNKNOWN || !codec || !codec->profiles) return nullptr;
  // The list ends with an entry whose value is PROFILE_UNKNOWN, which is why that value is turned
  // away above and cannot be looked up.
  for (const AVProfile *p = codec->profiles; p->value != PROFILE_UNKNOWN; p++)
    if (p->value == profile) return p->name;
  return nullptr;
}

const AVHWConfig *codec_hw_config(const AVCodec *codec, int index) noexcept {
  if (!codec || !codec->hw_configs || index < 0) return nullptr;
  // The list is null-terminated and its length is not known, so each entry up to index is tested.
  // With two configs, index 5 stops at entry 2 and nothing beyond it is read.
  for (int i = 0; i <= index; i++)
    if (!codec->hw_configs[i]) return nullptr;
  return codec->hw_configs[index];
}

const char *hw_device_type_name(AVHWDeviceType type) noexcept {
  return type == HWDEVICE_TYPE_DRM ? "drm" : nullptr;
}

// The caller must pair this with codec_global_unlock on each way out, error returns included.
void codec_global_lock() noexcept { global_codec_lock.lock(); }
void codec_global_unlock() noexcept { global_codec_lock.unlock(); }
