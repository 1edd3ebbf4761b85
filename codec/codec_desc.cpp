// Look-ups over the codec descriptor table and the per-id facts derived
// from it.
#include "codec/codec_desc.h"

#include <cstring>

#include "codec/codec.h"
#include "codec/codec_desc_table.h"
#include "util/log.h"

// Answers questions about a codec id from a constant descriptor table, with the codec registry as
// a fallback for names. Look-ups by id go through codec_desc_get, whose binary search needs the
// table in ascending id order, while the look-up by name scans from the start. The two
// bits-per-sample functions don't read the table: they are fixed switches in which 0 means that no
// size is known for the id. Returned descriptors point into the table, so callers must not free
// them.
const char *media_kind_name(int kind) noexcept {
  switch (kind) {
    case MEDIA_KIND_VIDEO: return "video";
    case MEDIA_KIND_AUDIO: return "audio";
    case MEDIA_KIND_DATA: return "data";
    case MEDIA_KIND_SUBTITLE: return "subtitle";
    case MEDIA_KIND_ATTACHMENT: return "attachment";
    default: return nullptr;
  }
}

// The letters are indexed by the numeric value of the kind, so their order must follow the enum. A
// new kind needs a letter here as well, or its index would land on the string's terminator.
char media_kind_letter(int kind) noexcept {
  static const char letters[] = "VADST";
  return kind >= 0 && kind < MEDIA_KIND_COUNT ? letters[kind] : '?';
}

const AVCodecDesc *codec_desc_get(AVCodecID id) noexcept {
  // With an empty table hi starts at -1, the loop is skipped and the result is null.
  int lo = 0, hi = codec_desc_table_count - 1;
  while (lo <= hi) {
    int mid = lo + (hi - lo) / 2;
    AVCodecID cur = codec_desc_table[mid].id;
    if (cur == id) return &codec_desc_table[mid];
    // An entry out of id order could be missed here although codec_desc_by_name would still find
    // it.
    if (cur < id)
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  return nullptr;
}

const AVCodecDesc *codec_desc_next(const AVCodecDesc *prev) noexcept {
  if (!prev) return codec_desc_table_count > 0 ? &codec_desc_table[0] : nullptr;
  const AVCodecDesc *end = codec_desc_table + codec_desc_table_count;
  // The last entry sits at end - 1, so it ends the walk, as does a pointer outside the table. With
  // three entries, index 1 still yields index 2, and index 2 yields null.
  if (prev < codec_desc_table || prev >= end - 1) return nullptr;
  return prev + 1;
}

const AVCodecDesc *codec_desc_by_name(const char *name) noexcept {
  if (!name) return nullptr;
  // The table is sorted by id, not by name, so a name needs a linear scan. The comparison is
  // case-sensitive.
  for (int i = 0; i < codec_desc_table_count; i++)
    if (!strcmp(codec_desc_table[i].name, name)) return &codec_desc_table[i];
  return nullptr;
}

int codec_desc_count() noexcept { return codec_desc_table_count; }

AVMediaKind codec_kind_of(AVCodecID id) noexcept {
  const AVCodecDesc *desc = codec_desc_get(id);
  return desc ? desc->kind : MEDIA_KIND_UNKNOWN;
}

const char *codec_name_of(AVCodecID id) noexcept {
  // Handled first so that a context without a codec does not trigger the warning below.
  if (id == CODEC_ID_NONE) return "none";
  if (const AVCodecDesc *desc = codec_desc_get(id)) return desc->name;
  log_message(nullptr, LOG_WARNING, "Codec 0x%x is not in the full list.\n", static_cast<unsigned>(id));
  // The registry can still name an id that has no descriptor; a decoder's name is preferred to an
  // encoder's.
  if (const AVCodec *codec = find_decoder(id)) return codec->name;
  if (const AVCodec *codec = find_encoder(id)) return codec->name;
  return "unknown_codec";
}

const char *codec_id_profile_name(AVCodecID id, int profile) noexcept {
  const AVCodecDesc *desc = codec_desc_get(id);
  if (profile == PROFILE_UNKNOWN || !desc || !desc->profiles) return nullptr;
  // The list has no count; only the PROFILE_UNKNOWN entry stops the loop.
  for (const AVProfile *p = desc->profiles; p->value != PROFILE_UNKNOWN; p++)
    if (p->value == profile) return p->name;
  return nullptr;
}

int codec_exact_bits_per_sample(AVCodecID id) noexcept {
  switch (id) {
    case CODEC_ID_8SVX_EXP:
    case CODEC_ID_8SVX_FIB:
    case CODEC_ID_ADPCM_ARGO:
    case CODEC_ID_ADPCM_CT:
    case CODEC_ID_ADPCM_IMA_ALP:
    case CODEC_ID_ADPCM_IMA_AMV:
    case CODEC_ID_ADPCM_IMA_APC:
    case CODEC_ID_ADPCM_IMA_APM:
    case CODEC_ID_ADPCM_IMA_EA_SEAD:
    case CODEC_ID_ADPCM_IMA_OKI:
    case CODEC_ID_ADPCM_IMA_WS:
    case CODEC_ID_ADPCM_IMA_SSI:
    case CODEC_ID_ADPCM_G722:
    case CODEC_ID_ADPCM_YAMAHA:
    case CODEC_ID_ADPCM_AICA:
      return 4;
    case CODEC_ID_DSD_LSBF:
    case CODEC_ID_DSD_MSBF:
    case CODEC_ID_DSD_LSBF_PLANAR:
    case CODEC_ID_DSD_MSBF_PLANAR:
    case CODEC_ID_PCM_ALAW:
    case CODEC_ID_PCM_MULAW:
    case CODEC_ID_PCM_VIDC:
    case CODEC_ID_PCM_S8:
    case CODEC_ID_PCM_S8_PLANAR:
    case CODEC_ID_PCM_SGA:
    case CODEC_ID_PCM_U8:
    case CODEC_ID_SDX2_DPCM:
    case CODEC_ID_CBD2_DPCM:
    case CODEC_ID_DERF_DPCM:
    case CODEC_ID_WADY_DPCM:
      return 8;
    case CODEC_ID_PCM_S16BE:
    case CODEC_ID_PCM_S16BE_PLANAR:
    case CODEC_ID_PCM_S16LE:
    case CODEC_ID_PCM_S16LE_PLANAR:
    case CODEC_ID_PCM_U16BE:
    case CODEC_ID_PCM_U16LE:
      return 16;
    case CODEC_ID_PCM_LXF:
      return 20;
    case CODEC_ID_PCM_S24DAUD:
    case CODEC_ID_PCM_S24BE:
    case CODEC_ID_PCM_S24LE:
    case CODEC_ID_PCM_S24LE_PLANAR:
    case CODEC_ID_PCM_U24BE:
    case CODEC_ID_PCM_U24LE:
      return 24;
    case CODEC_ID_PCM_S32BE:
    case CODEC_ID_PCM_S32LE:
    case CODEC_ID_PCM_S32LE_PLANAR:
    case CODEC_ID_PCM_U32BE:
    case CODEC_ID_PCM_U32LE:
    case CODEC_ID_PCM_F32BE:
    case CODEC_ID_PCM_F32LE:
    case CODEC_ID_PCM_F24LE:
    case CODEC_ID_PCM_F16LE:
      return 32;
    case CODEC_ID_PCM_F64BE:
    case CODEC_ID_PCM_F64LE:
    case CODEC_ID_PCM_S64BE:
    case CODEC_ID_PCM_S64LE:
      return 64;
    case CODEC_ID_DFPWM:
      return 1;
    default:
      // Callers must test for 0 before they multiply or divide by the result.
      return 0;
  }
}

// Adds ids that codec_exact_bits_per_sample leaves at 0 and defers to it for the rest.
// CODEC_ID_ADPCM_MS gives 4 here but 0 there, while CODEC_ID_PCM_S16LE gives 16 from both.
int codec_bits_per_sample(AVCodecID id) noexcept {
  switch (id) {
    case CODEC_ID_ADPCM_SBPRO_2: return 2;
    case CODEC_ID_ADPCM_SBPRO_3: return 3;
    case CODEC_ID_ADPCM_SBPRO_4:
    case CODEC_ID_ADPCM_IMA_WAV:
    case CODEC_ID_ADPCM_IMA_QT:
    case CODEC_ID_ADPCM_SWF:
    case CODEC_ID_ADPCM_MS:
      return 4;
    default:
      return codec_exact_bits_per_sample(id);
  }
}
