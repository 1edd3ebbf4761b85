// The bitstream-filter listing (-bsfs) and help topic (-h bsf=NAME).
#pragma once

// "Bitstream filters:" and every name in registration order; returns 0.
int list_bsfs() noexcept;
// The filter's supported codecs and options; errors for a missing or
// unknown name are logged. Returns 0.
int show_bsf_help(const char *name) noexcept;
