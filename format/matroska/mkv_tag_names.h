// Tag names of Matroska that differ from the generic metadata keys, as one
// table read in both directions: the demuxer renames Matroska names to
// generic keys, a muxer the other way, so that tags round-trip.
#pragma once

struct MkvTagName {
  const char *mkv;
  const char *generic;
};

// Ends with a row of nulls.
extern const MkvTagName mkv_tag_names[];

// The generic key of a Matroska tag name (case-insensitive), else the name.
[[nodiscard]] const char *mkv_tag_to_generic(const char *mkv_name) noexcept;
// The Matroska tag name of a generic key (case-insensitive), else the key.
[[nodiscard]] const char *mkv_tag_from_generic(const char *key) noexcept;
