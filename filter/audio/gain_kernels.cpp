// The portable gain kernels and the choice of table.
#include "filter/audio/gain_kernels_internal.h"

namespace {

// Builds the list of kernel tables on first use and hands out either its last entry or all of it.
constexpr GainKernels kReference = {
    gain_reference::scale_u8,  gain_reference::scale_s16, gain_reference::scale_s32, gain_reference::scale_flt,
    gain_reference::scale_dbl, gain_reference::mix_flt,   gain_reference::mix_dbl,
};

struct Variants {
  GainKernelVariant list[2];
  int count;
};

Variants make_variants() {
  // Both entries start as the reference, so kernels without a NEON version stay callable.
  Variants v{{{"reference", kReference}, {"neon", kReference}}, 1};
  if (gain_kernels_fill_neon(&v.list[1].kernels)) v.count = 2;
  return v;
}

const Variants &variants() {
  // Initialized once, even with concurrent first callers.
  static const Variants v = make_variants();
  return v;
}

}  // namespace

const GainKernels *gain_kernels() noexcept {
  const Variants &v = variants();
  // The NEON table when it was filled, otherwise the reference.
  return &v.list[v.count - 1].kernels;
}

std::span<const GainKernelVariant> gain_kernel_variants() noexcept {
  const Variants &v = variants();
  return {v.list, static_cast<size_t>(v.count)};
}
