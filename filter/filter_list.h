// The filter layer's information listings and its help topic.
#pragma once

// "-filters": the registry with timeline/slice/command flags and pads.
int list_filters() noexcept;
// "-sources"/"-sinks" with an optional "device[,opt=val...]" text.
int list_sources(const char *device) noexcept;
int list_sinks(const char *device) noexcept;
// "-h filter=NAME" (name may be null), through the logger at LOG_INFO.
int show_filter_help(const char *name) noexcept;
