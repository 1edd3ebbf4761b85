// PCM conversion kernels: the process-wide table of the best versions, and
// the variants the tests compare with the portable reference.
#include <mutex>

#include "codec/pcm.h"
#include "codec/pcm_kernels_internal.h"

namespace {

using namespace pcm_reference;

// Filled once on the first call of pcm_kernels(); later callers only read the table.
std::once_flag kernels_once;
PcmKernels kernels_table;

}  // namespace

void pcm_kernels_init_reference(PcmKernels *k) noexcept {
  k->s16_to_f32 = ref_s16_to_f32;
  k->f32_to_s16 = ref_f32_to_s16;
  k->s24le_to_s32 = ref_s24le_to_s32;
  k->s24be_to_s32 = ref_s24be_to_s32;
  k->s32_to_s24le = ref_s32_to_s24le;
  k->s32_to_s24be = ref_s32_to_s24be;
  k->bswap16 = ref_bswap16;
  k->bswap32 = ref_bswap32;
  k->bswap64 = ref_bswap64;
  k->expand8 = ref_expand8;
  k->compress8 = ref_compress8;
  k->scale_f32 = ref_scale_f32;
}

void pcm_kernels_init(PcmKernels *k) noexcept {
  // The reference entries go in first because the NEON filler replaces only five of the twelve;
  // without them the rest would stay unset.
  pcm_kernels_init_reference(k);
  (void)pcm_kernels_fill_neon(k);
}

const PcmKernels *pcm_kernels() noexcept {
  std::call_once(kernels_once, [] { pcm_kernels_init(&kernels_table); });
  return &kernels_table;
}

// Writes at most one variant and returns how many entries of out and names are valid; on 0 both
// arrays are left untouched.
int pcm_kernels_variants(PcmKernels *out, const char **names, int max) noexcept {
  if (max < 1) return 0;
  PcmKernels neon;
  pcm_kernels_init_reference(&neon);
  if (!pcm_kernels_fill_neon(&neon)) return 0;
  out[0] = neon;
  names[0] = "neon";
  return 1;
}
