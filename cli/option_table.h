// The transcoder's option table and its group definitions.
#pragma once

#include "cli/cmdline.h"

// 191 rows in help order, closed by a row without a name.
extern const CmdOption vidrax_options[];

// Group kinds; the index is the position in vidrax_groups and in
// CmdParseContext::lists.
constexpr int GROUP_OUTFILE = 0;
constexpr int GROUP_INFILE = 1;
constexpr int VIDRAX_GROUP_COUNT = 2;
extern const CmdGroupDef vidrax_groups[VIDRAX_GROUP_COUNT];

// The names of the option family that stores into the list of the row
// called name ("c" gives c, codec, acodec, vcodec, scodec, dcodec),
// null-terminated; null when the row belongs to no family.
const char *const *option_family_names(const char *name) noexcept;
