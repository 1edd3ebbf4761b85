// The -protocols listing and the "-h protocol=NAME" help topic.
#pragma once

// Prints "Supported file protocols:" with the input and output protocols to
// standard output; returns 0.
int list_protocols() noexcept;
// Lists the private options of the named protocol at info level, or logs
// "No protocol name specified." / "Unknown protocol '%s'."; returns 0.
int show_protocol_help(const char *name) noexcept;
