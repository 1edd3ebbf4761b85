// The -formats, -demuxers, -muxers, -devices and -dispositions listings and
// the "-h demuxer=NAME" / "-h muxer=NAME" help topics. The listings print
// to standard output and return 0.
#pragma once

int list_formats() noexcept;
int list_demuxers() noexcept;
int list_muxers() noexcept;
// Formats whose class is in a device category; none in this build.
int list_device_formats() noexcept;
int list_dispositions() noexcept;
// Print through the logger at info level (the help topics send it to
// standard output); an unknown name logs "Unknown format '%s'.\n".
int show_demuxer_help(const char *name) noexcept;
int show_muxer_help(const char *name) noexcept;
