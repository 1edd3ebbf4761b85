/*
 * Translates tag names between Matroska and the generic keys by scanning one null-terminated
 * table; on a miss the caller's own pointer comes back, so it must outlive the result.
 */
#include "format/matroska/mkv_tag_names.h"

#include <strings.h>

const MkvTagName mkv_tag_names[] = {
    {"LEAD_PERFORMER", "performer"},
    {"PART_NUMBER", "track"},
    {nullptr, nullptr},
};

const char *mkv_tag_to_generic(const char *mkv_name) noexcept {
  for (const MkvTagName *row = mkv_tag_names; row->mkv; row++)
    if (!strcasecmp(row->mkv, mkv_name)) return row->generic;
  return mkv_name;
}

const char *mkv_tag_from_generic(const char *key) noexcept {
  for (const MkvTagName *row = mkv_tag_names; row->mkv; row++)
    if (!strcasecmp(row->generic, key)) return row->mkv;
  return key;
}
