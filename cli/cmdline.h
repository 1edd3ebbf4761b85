// The command line: option rows, splitting argv into a global group and one
// group per input and output file, applying a group to its FileOptions,
// routing unknown options to the library layers' option sets, and the
// number and time parsers used for option values.
#pragma once

#include <cstddef>
#include <cstdint>

struct AVStrDict;
struct FileOptions;

// CmdOptionFlags: bits of CmdOption::flags.
constexpr uint32_t CMDF_ARG = 0x1;
constexpr uint32_t CMDF_BOOL = 0x2;
constexpr uint32_t CMDF_EXPERT = 0x4;
constexpr uint32_t CMDF_STRING = 0x8;
constexpr uint32_t CMDF_VIDEO = 0x10;
constexpr uint32_t CMDF_AUDIO = 0x20;
constexpr uint32_t CMDF_INT = 0x80;
constexpr uint32_t CMDF_FLOAT = 0x100;
constexpr uint32_t CMDF_SUBTITLE = 0x200;
constexpr uint32_t CMDF_INT64 = 0x400;
constexpr uint32_t CMDF_EXIT = 0x800;
constexpr uint32_t CMDF_DATA = 0x1000;
constexpr uint32_t CMDF_PERFILE = 0x2000;
constexpr uint32_t CMDF_FIELD = 0x4000;
constexpr uint32_t CMDF_PERSTREAM = 0x8000;
constexpr uint32_t CMDF_TIME = 0x10000;
constexpr uint32_t CMDF_DOUBLE = 0x20000;
constexpr uint32_t CMDF_INPUT = 0x40000;
constexpr uint32_t CMDF_OUTPUT = 0x80000;

// The value kinds; a row has at most one of them.
constexpr uint32_t CMDF_VALUE_KINDS =
    CMDF_STRING | CMDF_BOOL | CMDF_INT | CMDF_INT64 | CMDF_TIME | CMDF_FLOAT | CMDF_DOUBLE;

// Handler options: fo is null for global rows; key is the option as typed
// (without the dash, with any ":specifier"); arg is null only for an
// information row given without its optional argument.
using CmdHandler = int (*)(FileOptions *fo, const char *key, const char *arg) noexcept;

// One row of an option table; a table ends with a row whose name is null.
struct CmdOption {
  const char *name;
  uint32_t flags;
  // Chosen by the flags: a global variable (no CMDF_FIELD/CMDF_PERSTREAM and
  // a value kind), a byte offset into FileOptions (CMDF_FIELD or
  // CMDF_PERSTREAM), or a handler (no value kind).
  union Target {
    void *dst;
    size_t offset;
    CmdHandler handler;
  } target;
  const char *help;
  const char *argname;  // may be null
};

constexpr CmdOption cmd_global(const char *name, uint32_t flags, void *dst, const char *help,
                               const char *argname = nullptr) {
  CmdOption row{name, flags, {}, help, argname};
  row.target.dst = dst;
  return row;
}
constexpr CmdOption cmd_field(const char *name, uint32_t flags, size_t offset, const char *help,
                              const char *argname = nullptr) {
  CmdOption row{name, flags, {}, help, argname};
  row.target.offset = offset;
  return row;
}
constexpr CmdOption cmd_handler(const char *name, uint32_t flags, CmdHandler handler, const char *help,
                                const char *argname = nullptr) {
  CmdOption row{name, flags, {}, help, argname};
  row.target.handler = handler;
  return row;
}
constexpr CmdOption cmd_table_end() { return CmdOption{nullptr, 0, {}, nullptr, nullptr}; }

// A kind of group: its name in messages, the option that closes it (null:
// any non-option argument does), and the flag its options must have (0: no
// check).
struct CmdGroupDef {
  const char *name;
  const char *separator;
  uint32_t required_flag;
};

struct CmdParsedOption {
  const CmdOption *row;
  const char *key;    // as typed, without the dash (points into argv)
  const char *value;  // argv text, "0"/"1", or null (optional argument absent)
};

// The four option sets of the library layers that a group carries.
struct CmdOptionSets {
  AVStrDict *codec_opts;
  AVStrDict *format_opts;
  AVStrDict *scaler_opts;
  AVStrDict *resampler_opts;
};

struct CmdGroup {
  const CmdGroupDef *def;
  const char *arg;  // the file URL; "" for the global group
  CmdParsedOption *opts;
  int nb_opts;
  CmdOptionSets sets;
};

struct CmdGroupList {
  const CmdGroupDef *def;
  CmdGroup *groups;
  int nb_groups;
};

struct CmdParseContext {
  CmdGroup global_group;
  CmdGroupList *lists;  // one per group definition, in definition order
  int nb_lists;
  CmdGroup cur_group;
};

// Per-stream values: the specifier is what followed the first ':' of the key
// ("" when none); the value member used follows the row's kind.
struct StreamOptValue {
  char *specifier;
  union {
    char *str;
    int32_t i;
    int64_t i64;
    float f;
    double dbl;
  } u;
};

struct StreamOptList {
  StreamOptValue *values;
  int count;
};

// Frees the values of a list; string_kind says whether they are texts.
void stream_opt_list_free(StreamOptList *list, bool string_kind) noexcept;

// The process-wide option sets under construction: cmd_route_avoption adds
// to them; closing a group moves them into it.
CmdOptionSets *cmd_pending_sets() noexcept;
void cmd_option_sets_free(CmdOptionSets *sets) noexcept;
// Copies every entry of src into dst (dict_flags as for strdict_set, e.g.
// DICT_KEEP_EXISTING), then empties src.
[[nodiscard]] int cmd_option_sets_merge(CmdOptionSets *dst, CmdOptionSets *src, int dict_flags) noexcept;

// Checks the table's invariant (every CMDF_PERFILE row also has CMDF_INPUT or
// CMDF_OUTPUT); a broken table aborts.
void cmd_check_table(const CmdOption *table) noexcept;

// The first row whose name is the key or the key's part before a ':'; null
// when none.
const CmdOption *cmd_find_option(const CmdOption *table, const char *key) noexcept;

// The options that act before anything else: log level, report, banner.
void cmd_early_scan(int argc, char **argv, const CmdOption *table) noexcept;
// True when cmd_early_scan saw -hide_banner.
bool cmd_banner_hidden() noexcept;

// The argv index of the option called name, or 0.
int cmd_locate(int argc, char **argv, const CmdOption *table, const char *name) noexcept;

[[nodiscard]] int cmd_split(CmdParseContext *ctx, int argc, char **argv, const CmdOption *table,
                            const CmdGroupDef *group_defs, int nb_group_defs) noexcept;
void cmd_parse_context_free(CmdParseContext *ctx) noexcept;

// fo is null for the global group.
[[nodiscard]] int cmd_apply_group(FileOptions *fo, const CmdGroup *group) noexcept;
[[nodiscard]] int cmd_write_option(FileOptions *fo, const CmdOption *row, const char *key,
                                   const char *value) noexcept;
// Parses one option as if typed; 1 if the row takes an argument, 0 if not,
// negative on error.
[[nodiscard]] int cmd_parse_one(FileOptions *fo, const char *key, const char *value,
                                const CmdOption *table) noexcept;
// 0, AVERR_OPTION_NOT_FOUND or another negative code.
[[nodiscard]] int cmd_route_avoption(const char *key, const char *value) noexcept;

using CmdFileOpener = int (*)(FileOptions *fo, const char *url) noexcept;
// kind is "input" or "output".
[[nodiscard]] int cmd_open_files(const CmdGroupList *list, const char *kind, CmdFileOpener opener) noexcept;

// Number parsers for option values: a failure is fatal (exit status 1).
// kind is CMDF_INT, CMDF_INT64, CMDF_FLOAT or CMDF_DOUBLE.
double cmd_parse_number(const char *context, const char *text, uint32_t kind, double min, double max) noexcept;
// Exact 64-bit integer parse (a double cannot hold every int64): the
// messages are those of cmd_parse_number with CMDF_INT64.
int64_t cmd_parse_int64(const char *context, const char *text, int64_t min, int64_t max) noexcept;
// Duration or date in microseconds; bad text is fatal.
int64_t cmd_parse_time(const char *context, const char *text, bool is_duration) noexcept;
// The fatal message for a duration or date that does not parse.
void cmd_log_bad_time(const char *context, const char *text, bool is_duration) noexcept;

// Grows a zero-filled array to new_count elements (never shrinks); "Array too
// big." or an allocation failure ends the program.
void *cmd_grow_array(void *array, size_t elem_size, int *count, int new_count) noexcept;
