// Extension point of the bitstream-filter registry for test programs.
#pragma once

struct AVBSFDef;

// Test programs define this function to append their own filters (a
// null-terminated list, walked after the fixed table). The shipped program
// defines it nowhere, so the weak reference stays null.
__attribute__((weak)) const AVBSFDef *const *bsf_registry_test_filters() noexcept;
