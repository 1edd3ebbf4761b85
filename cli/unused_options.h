// The codec options of a file's group that no stream took: a warning for
// each (wrong media type, or a private option of a codec nobody uses), and
// an error for options of the wrong direction.
#pragma once

#include "util/dict.h"

// used: the option sets of the file's streams (null entries allowed).
// input_index < 0 checks an output (encoding options); otherwise the input
// with that index and URL (decoding options). 0, or AVERR_INVAL after the
// error message.
[[nodiscard]] int unused_codec_opts_check(const AVStrDict *group_opts, const AVStrDict *const *used, int nb_used,
                                          int input_index, const char *input_url) noexcept;
