// Extension point of the codec registry for test programs.
#pragma once

struct AVCodec;

// Test programs define this function to append their own codecs (a
// null-terminated list, walked after the fixed table). The shipped program
// defines it nowhere, so the weak reference stays null and the registry is
// the fixed table alone.
__attribute__((weak)) const AVCodec *const *codec_registry_test_codecs() noexcept;
