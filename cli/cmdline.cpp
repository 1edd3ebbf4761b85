/*
 * Splits the command line into one group of options per file and applies the groups. cmd_split
 * walks argv once: table options gather in the group under construction or, if global, in the
 * global group, while library options go through cmd_route_avoption into the pending dictionaries.
 * A file argument closes the group and takes those dictionaries along, so options bind to the file
 * that follows them. cmd_open_files then applies each group to a fresh FileOptions and calls the
 * opener. Groups point into argv, which must outlive them, and the pending dictionaries are one
 * shared global.
 */
#include "cli/cmdline.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "cli/exit.h"
#include "cli/file_options.h"
#include "cli/layer_classes.h"
#include "cli/report.h"
#include "cli/settings.h"
#include "util/url_mask.h"
#include "util/class.h"
#include "util/dict.h"
#include "util/error.h"
#include "util/expr.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/option.h"
#include "util/parse.h"

namespace {

const CmdGroupDef kGlobalGroupDef = {"global", nullptr, 0};

CmdOptionSets g_pending{};

const char *or_null(const char *text) { return text ? text : "(null)"; }

// The values of these options (the crypto protocol's keys and IVs) are
// secrets and never reach a log line.
const char *loggable_value(const char *key, const char *value) {
  static constexpr const char *kSecret[] = {"key",           "iv",           "decryption_key",
                                            "decryption_iv", "encryption_key", "encryption_iv"};
  for (const char *name : kSecret)
    if (!std::strcmp(key, name)) return "***";
  return value;
}

// The boolean row that key names in its "no" form ("nostdin"), or null.
const CmdOption *find_bool_negation(const CmdOption *table, const char *key) {
  // An empty key fails on its first character, so key[1] is not read past the terminator.
  if (key[0] != 'n' || key[1] != 'o') return nullptr;
  const CmdOption *row = cmd_find_option(table, key + 2);
  return row && (row->flags & CMDF_BOOL) ? row : nullptr;
}

// cmd_grow_array raises nb_opts itself, so the new slot is the last one. key and value are kept as
// pointers, not copied, and must outlive the group.
void add_option(CmdGroup *group, const CmdOption *row, const char *key, const char *value) {
  group->opts = static_cast<CmdParsedOption *>(
      cmd_grow_array(group->opts, sizeof *group->opts, &group->nb_opts, group->nb_opts + 1));
  group->opts[group->nb_opts - 1] = {row, key, value};
}

void free_group(CmdGroup *group) {
  mem_free_and_null(&group->opts);
  group->nb_opts = 0;
  cmd_option_sets_free(&group->sets);
}

// Closes the group under construction into list, with the pending sets.
void finish_group(CmdParseContext *ctx, int list_index, const char *arg) {
  CmdGroupList *list = &ctx->lists[list_index];
  list->groups = static_cast<CmdGroup *>(
      cmd_grow_array(list->groups, sizeof *list->groups, &list->nb_groups, list->nb_groups + 1));
  CmdGroup *group = &list->groups[list->nb_groups - 1];
  *group = ctx->cur_group;
  group->def = list->def;
  group->arg = arg;
  group->sets = g_pending;
  // The closed group shares its pointers with g_pending and cur_group at this point. Both are
  // cleared, not freed, so that the group becomes the one owner and the next file starts without
  // options.
  g_pending = CmdOptionSets{};
  ctx->cur_group = CmdGroup{};
}

// The index found serves both defs and the context's lists, which cmd_split sets up in the same
// order. A definition without a separator is passed over, as no option can name it; -1 means that
// key is no separator.
int match_group_separator(const CmdGroupDef *defs, int nb_defs, const char *key) {
  for (int i = 0; i < nb_defs; i++)
    if (defs[i].separator && std::strcmp(defs[i].separator, key) == 0) return i;
  return -1;
}

// A layer option that counts for routing: found, and with a flag word.
const AVOption *find_layer_option(const AVClass *cls, const char *name, int search_flags) {
  if (!cls) return nullptr;
  // The address of a bare class pointer stands in for an object that begins with one.
  // SEARCH_CLASS_ONLY goes with this, so no layer object has to be made for the look-up.
  const AVClass *fake = cls;
  const AVOption *o = option_find(&fake, name, nullptr, 0, search_flags | SEARCH_CLASS_ONLY);
  return o && o->flags ? o : nullptr;
}

// "+flag"/"-flag" values of a flags option add to an earlier entry.
int set_flags_for(const AVOption *o, const char *value) {
  return o->type == OPT_FLAGS && (value[0] == '+' || value[0] == '-') ? DICT_APPEND_VALUE : 0;
}

// Picks the exact path in cmd_parse_int64: "-12" and "+7" pass, while "", "-", "1.5" and " 5" do
// not. False is not an error by itself; the text then goes to scan_number.
bool is_plain_integer(const char *text) {
  const char *p = text;
  if (*p == '+' || *p == '-') p++;
  if (!*p) return false;
  for (; *p; p++)
    if (*p < '0' || *p > '9') return false;
  return true;
}

[[noreturn]] void number_range_error(const char *context, const char *text, double min, double max) {
  log_message(nullptr, LOG_FATAL, "The value for %s was %s which is not within %f - %f\n", context, text, min, max);
  cmd_exit(1);
}

[[noreturn]] void number_syntax_error(const char *context, const char *text) {
  log_message(nullptr, LOG_FATAL, "Expected number for %s but found: %s\n", context, text);
  cmd_exit(1);
}

}  // namespace

// ---------------------------------------------------------------------------
// Option sets

CmdOptionSets *cmd_pending_sets() noexcept { return &g_pending; }

void cmd_option_sets_free(CmdOptionSets *sets) noexcept {
  strdict_free(&sets->codec_opts);
  strdict_free(&sets->format_opts);
  strdict_free(&sets->scaler_opts);
  strdict_free(&sets->resampler_opts);
}

// Stops at the first copy that fails, so dst may then hold only part of src. src is emptied either
// way, which leaves the caller nothing in it to free.
int cmd_option_sets_merge(CmdOptionSets *dst, CmdOptionSets *src, int dict_flags) noexcept {
  int ret = strdict_copy(&dst->codec_opts, src->codec_opts, dict_flags);
  if (ret >= 0) ret = strdict_copy(&dst->format_opts, src->format_opts, dict_flags);
  if (ret >= 0) ret = strdict_copy(&dst->scaler_opts, src->scaler_opts, dict_flags);
  if (ret >= 0) ret = strdict_copy(&dst->resampler_opts, src->resampler_opts, dict_flags);
  cmd_option_sets_free(src);
  return ret < 0 ? ret : 0;
}

// ---------------------------------------------------------------------------
// Table look-up

void cmd_check_table(const CmdOption *table) noexcept {
  for (const CmdOption *row = table; row->name; row++)
    if ((row->flags & CMDF_PERFILE) && !(row->flags & (CMDF_INPUT | CMDF_OUTPUT)))
      log_assert_failed("per-file option rows are input or output options", __FILE__, __LINE__);
}

// Matches a name up to a stream specifier: a row "c" takes "c" and "c:v" but not "codec", whose
// next character is neither the end nor a colon. key[n] can be read because the first n characters
// matched. The first matching row wins, and a null name ends the table.
const CmdOption *cmd_find_option(const CmdOption *table, const char *key) noexcept {
  for (const CmdOption *row = table; row->name; row++) {
    const size_t n = std::strlen(row->name);
    if (std::strncmp(key, row->name, n) == 0 && (key[n] == '\0' || key[n] == ':')) return row;
  }
  return nullptr;
}

// Returns 0 when nothing is found, an index no option can have, as argv[0] is the program. The
// arguments of options are stepped over, and an option missing from the table is assumed to have
// one: in "-foo -report", with foo not in the table, "-report" counts as foo's value and is not
// found.
int cmd_locate(int argc, char **argv, const CmdOption *table, const char *name) noexcept {
  for (int i = 1; i < argc; i++) {
    const char *arg = argv[i];
    if (*arg++ != '-') continue;
    const CmdOption *row = cmd_find_option(table, arg);
    if (!row && arg[0] == 'n' && arg[1] == 'o') row = cmd_find_option(table, arg + 2);
    if ((!row && std::strcmp(arg, name) == 0) || (row && std::strcmp(name, row->name) == 0)) return i;
    if (!row || (row->flags & CMDF_ARG)) i++;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Early scan

void cmd_early_scan(int argc, char **argv, const CmdOption *table) noexcept {
  cmd_check_table(table);

  int idx = cmd_locate(argc, argv, table, "loglevel");
  if (!idx) idx = cmd_locate(argc, argv, table, "v");
  // Through the table's own row, so that the level is applied exactly as
  // the option applies it later.
  const CmdOption *level = cmd_find_option(table, "loglevel");
  // A row with a value kind keeps an address or an offset in target, not a handler, and must not
  // be called. The level goes in under the name "loglevel" even when "-v" gave it, and a failure
  // code does not stop the scan.
  if (idx && idx + 1 < argc && level && !(level->flags & CMDF_VALUE_KINDS))
    (void)level->target.handler(nullptr, "loglevel", argv[idx + 1]);

  idx = cmd_locate(argc, argv, table, "report");
  const char *env = std::getenv("VXREPORT");
  if (env || idx) {
    if (report_open(env) == 0) report_write_command_line(argc, argv);
  }

  // "-nohide_banner" is found too, but asks for the banner.
  idx = cmd_locate(argc, argv, table, "hide_banner");
  if (idx && std::strncmp(argv[idx] + 1, "no", 2) != 0) global_settings.hide_banner = 1;
}

bool cmd_banner_hidden() noexcept { return global_settings.hide_banner != 0; }

// ---------------------------------------------------------------------------
// Splitting

int cmd_split(CmdParseContext *ctx, int argc, char **argv, const CmdOption *table, const CmdGroupDef *group_defs,
              int nb_group_defs) noexcept {
  *ctx = CmdParseContext{};
  // The context has just been overwritten without being freed, so it must come in new or already
  // released by cmd_parse_context_free.
  ctx->global_group.def = &kGlobalGroupDef;
  ctx->global_group.arg = "";
  ctx->lists = static_cast<CmdGroupList *>(mem_alloc_array_zeroed(static_cast<size_t>(nb_group_defs), sizeof *ctx->lists));
  if (!ctx->lists) exit_with_error(AVERR_NOMEM);
  ctx->nb_lists = nb_group_defs;
  for (int i = 0; i < nb_group_defs; i++) ctx->lists[i].def = &group_defs[i];

  log_message(nullptr, LOG_DEBUG, "Splitting the commandline.\n");
  int dashdash = -2;  // index of the argument after a lone "--"
  int index = 1;
  while (index < argc) {
    const char *opt = argv[index++];
    {
      MaskedText shown(opt);
      log_message(nullptr, LOG_DEBUG, "Reading option '%s' ...", shown.c_str());
    }

    if (opt[0] == '-' && opt[1] == '-' && !opt[2]) {
      // index is already past the "--". With "--" at argv[2], dashdash becomes 3; the next round
      // reads argv[3] and moves index to 4, so dashdash + 1 == index holds for that one argument.
      // The initial -2 gives -1, which index can never be.
      dashdash = index;
      continue;
    }
    // Non-option arguments (and anything right after "--") are output URLs.
    if (opt[0] != '-' || !opt[1] || dashdash + 1 == index) {
      // Bare arguments go to list 0, so the first group definition has to be the output one.
      finish_group(ctx, 0, opt);
      log_message(nullptr, LOG_DEBUG, " matched as %s.\n", group_defs[0].name);
      continue;
    }
    const char *key = opt + 1;

    const int sep = match_group_separator(group_defs, nb_group_defs, key);
    if (sep >= 0) {
      if (index >= argc) {
        log_message(nullptr, LOG_ERROR, "Missing argument for option '%s'.\n", key);
        return AVERR_INVAL;
      }
      const char *arg = argv[index++];
      finish_group(ctx, sep, arg);
      MaskedText shown(arg);
      log_message(nullptr, LOG_DEBUG, " matched as %s with argument '%s'.\n", group_defs[sep].name, shown.c_str());
      continue;
    }

    if (const CmdOption *row = cmd_find_option(table, key)) {
      const char *arg;
      if (row->flags & CMDF_EXIT) {
        // Optional argument, whatever it is: "-h -v" asks for help on "-v".
        arg = index < argc ? argv[index] : nullptr;
        // Steps past the end too when there is no argument: arg is then null, and the loop's test
        // ends the walk.
        index++;
      } else if (row->flags & CMDF_ARG) {
        if (index >= argc) {
          log_message(nullptr, LOG_ERROR, "Missing argument for option '%s'.\n", key);
          return AVERR_INVAL;
        }
        arg = argv[index++];
      } else {
        arg = "1";
      }
      // A row with none of these flags concerns the whole program and goes to the global group
      // wherever it stands. The others wait in cur_group for the next file argument.
      const bool global = !(row->flags & (CMDF_PERFILE | CMDF_FIELD | CMDF_PERSTREAM));
      add_option(global ? &ctx->global_group : &ctx->cur_group, row, key, arg);
      MaskedText shown(or_null(arg));
      log_message(nullptr, LOG_DEBUG, " matched as option '%s' (%s) with argument '%s'.\n", row->name, row->help,
                  shown.c_str());
      continue;
    }

    if (index < argc) {
      const char *arg = argv[index];
      // The next argument is offered as the value, but index moves on only if a layer takes the
      // option. When none knows "nostdin", the "-y" in "-nostdin -y" is still read as an option of
      // its own. An error other than not found ends the split.
      const int ret = cmd_route_avoption(key, arg);
      MaskedText shown_key(key), shown(loggable_value(key, arg));
      if (ret >= 0) {
        log_message(nullptr, LOG_DEBUG, " matched as AVOption '%s' with argument '%s'.\n", shown_key.c_str(),
                    shown.c_str());
        index++;
        continue;
      }
      if (ret != AVERR_OPTION_NOT_FOUND) {
        log_message(nullptr, LOG_ERROR, "Error parsing option '%s' with argument '%s'.\n", shown_key.c_str(),
                    shown.c_str());
        return ret;
      }
    }

    // Tried last, so that a table row or layer option whose own name begins with "no" wins over
    // the negated reading.
    if (const CmdOption *row = find_bool_negation(table, key)) {
      const bool global = !(row->flags & (CMDF_PERFILE | CMDF_FIELD | CMDF_PERSTREAM));
      add_option(global ? &ctx->global_group : &ctx->cur_group, row, key, "0");
      log_message(nullptr, LOG_DEBUG, " matched as option '%s' (%s) with argument 0.\n", row->name, row->help);
      continue;
    }

    MaskedText shown(key);
    log_message(nullptr, LOG_ERROR, "Unrecognized option '%s'.\n", shown.c_str());
    return AVERR_OPTION_NOT_FOUND;
  }

  if (ctx->cur_group.nb_opts || strdict_count(g_pending.codec_opts) || strdict_count(g_pending.format_opts))
    log_message(nullptr, LOG_WARNING, "Trailing option(s) found in the command: may be ignored.\n");
  // Nothing after the last file may reach another file.
  cmd_option_sets_free(&g_pending);
  log_message(nullptr, LOG_DEBUG, "Finished splitting the commandline.\n");
  return 0;
}

// Also fits a context left half filled by a failed cmd_split: the options that never reached a
// file are still in cur_group and are freed with it.
void cmd_parse_context_free(CmdParseContext *ctx) noexcept {
  free_group(&ctx->global_group);
  for (int i = 0; i < ctx->nb_lists; i++) {
    CmdGroupList *list = &ctx->lists[i];
    for (int j = 0; j < list->nb_groups; j++) free_group(&list->groups[j]);
    mem_free_and_null(&list->groups);
    list->nb_groups = 0;
  }
  mem_free_and_null(&ctx->lists);
  ctx->nb_lists = 0;
  free_group(&ctx->cur_group);
}

// ---------------------------------------------------------------------------
// Applying

int cmd_apply_group(FileOptions *fo, const CmdGroup *group) noexcept {
  {
    MaskedText url(group->arg);
    log_message(nullptr, LOG_DEBUG, "Parsing a group of options: %s %s.\n", group->def->name, url.c_str());
  }
  for (int i = 0; i < group->nb_opts; i++) {
    const CmdParsedOption *o = &group->opts[i];
    // The global group has no required flag and so skips this test.
    if (group->def->required_flag && !(group->def->required_flag & o->row->flags)) {
      MaskedText url(group->arg);
      log_message(nullptr, LOG_ERROR,
                  "Option %s (%s) cannot be applied to %s %s -- you are trying to apply an input option to an "
                  "output file or vice versa. Move this option before the file it belongs to.\n",
                  o->key, o->row->help, group->def->name, url.c_str());
      return AVERR_INVAL;
    }
    {
      MaskedText value(or_null(o->value));
      log_message(nullptr, LOG_DEBUG, "Applying option %s (%s) with argument %s.\n", o->key, o->row->help,
                  value.c_str());
    }
    const int ret = cmd_write_option(fo, o->row, o->key, o->value);
    if (ret < 0) return ret;
  }
  log_message(nullptr, LOG_DEBUG, "Successfully parsed a group of options.\n");
  return 0;
}

int cmd_write_option(FileOptions *fo, const CmdOption *row, const char *key, const char *value) noexcept {
  const uint32_t flags = row->flags;
  void *dst;
  // These rows hold an offset into the FileOptions and so need fo; value rows without these flags
  // hold a plain address. For a handler row dst is not used.
  if (flags & (CMDF_FIELD | CMDF_PERSTREAM)) {
    FATAL_ASSERT(fo);
    dst = reinterpret_cast<unsigned char *>(fo) + row->target.offset;
  } else {
    dst = row->target.dst;
  }
  if ((flags & CMDF_VALUE_KINDS) && !value) return AVERR_INVAL;

  if (flags & CMDF_PERSTREAM) {
    StreamOptList *list = static_cast<StreamOptList *>(dst);
    // A per-stream option adds an element instead of replacing one: "-c:v x -c:a y" leaves two,
    // with specifiers "v" and "a", and a key without a colon gets an empty specifier. The value is
    // then written into the new element by the same code as for plain fields.
    list->values = static_cast<StreamOptValue *>(
        cmd_grow_array(list->values, sizeof *list->values, &list->count, list->count + 1));
    StreamOptValue *element = &list->values[list->count - 1];
    const char *colon = std::strchr(key, ':');
    element->specifier = mem_strdup(colon ? colon + 1 : "");
    if (!element->specifier) return AVERR_NOMEM;
    dst = &element->u;
  }

  if (flags & CMDF_STRING) {
    char *copy = mem_strdup(value);
    if (!copy) return AVERR_NOMEM;
    char *old;
    // Frees the earlier value, so a repeated option replaces it. The target must therefore start
    // out null or hold memory that mem_free can take, not a literal. A new per-stream element
    // reads as null here because cmd_grow_array zeroes it.
    std::memcpy(&old, dst, sizeof old);
    mem_free(old);
    std::memcpy(dst, &copy, sizeof copy);
  } else if (flags & (CMDF_BOOL | CMDF_INT)) {
    const int32_t v = static_cast<int32_t>(cmd_parse_int64(key, value, INT32_MIN, INT32_MAX));
    std::memcpy(dst, &v, sizeof v);
  } else if (flags & CMDF_INT64) {
    const int64_t v = cmd_parse_int64(key, value, INT64_MIN, INT64_MAX);
    std::memcpy(dst, &v, sizeof v);
  } else if (flags & CMDF_TIME) {
    const int64_t v = cmd_parse_time(key, value, true);
    std::memcpy(dst, &v, sizeof v);
  } else if (flags & CMDF_FLOAT) {
    const float v = static_cast<float>(cmd_parse_number(key, value, CMDF_FLOAT, -INFINITY, INFINITY));
    std::memcpy(dst, &v, sizeof v);
  } else if (flags & CMDF_DOUBLE) {
    const double v = cmd_parse_number(key, value, CMDF_DOUBLE, -INFINITY, INFINITY);
    std::memcpy(dst, &v, sizeof v);
  } else if (row->target.handler) {
    const int ret = row->target.handler(fo, key, value);
    if (ret < 0) {
      MaskedText shown(or_null(value));
      log_message(nullptr, LOG_ERROR, "Failed to set value '%s' for option '%s': %s\n", shown.c_str(), key,
                  error_text_64(ret).text);
      return ret;
    }
  }
  // Reached only after the value was stored or the handler succeeded; a failure has returned
  // above.
  if (flags & CMDF_EXIT) cmd_exit(0);
  return 0;
}

// Returns how many arguments after the key were used, 1 or 0, or a negative error. value is the
// argument that follows, and a boolean row ignores it: "1" replaces it for the plain name and "0"
// for the "no" form, so the caller does not skip it.
int cmd_parse_one(FileOptions *fo, const char *key, const char *value, const CmdOption *table) noexcept {
  const CmdOption *row = cmd_find_option(table, key);
  if (!row) {
    row = find_bool_negation(table, key);
    if (row) value = "0";
  } else if (row->flags & CMDF_BOOL) {
    value = "1";
  }
  if (!row) {
    // Not ours: a layer option, stored straight into this file's group.
    if (!value) {
      log_message(nullptr, LOG_ERROR, "Missing argument for option '%s'\n", key);
      return AVERR_INVAL;
    }
    int ret = cmd_route_avoption(key, value);
    // The option has just been put in the pending sets; the merge copies them into this file's
    // group and empties them, so they cannot reach a later file. Without a file or group they stay
    // pending.
    if (ret >= 0 && fo && fo->group) ret = cmd_option_sets_merge(&fo->group->sets, &g_pending, 0);
    if (ret < 0) {
      MaskedText shown(value);
      log_message(nullptr, LOG_ERROR, "Failed to set value '%s' for option '%s': %s\n", shown.c_str(), key,
                  error_text_64(ret).text);
      return ret;
    }
    return 1;
  }
  if ((row->flags & CMDF_ARG) && !value) {
    log_message(nullptr, LOG_ERROR, "Missing argument for option '%s'\n", key);
    return AVERR_INVAL;
  }
  const int ret = cmd_write_option(fo, row, key, value);
  if (ret < 0) return ret;
  return (row->flags & CMDF_ARG) ? 1 : 0;
}

int cmd_route_avoption(const char *key, const char *value) noexcept {
  if (std::strcmp(key, "debug") == 0 || std::strcmp(key, "fdebug") == 0) log_set_level(LOG_DEBUG);

  char stripped[128];
  const char *colon = std::strchr(key, ':');
  const size_t n = colon ? static_cast<size_t>(colon - key) : std::strlen(key);
  // Holds the name without its specifier, for look-up only; the dictionaries get the whole key, so
  // "b:v" is searched as "b" and stored as "b:v". The cap of 127 leaves room for the terminator,
  // and a longer name is cut.
  std::snprintf(stripped, sizeof stripped, "%.*s", static_cast<int>(n < 127 ? n : 127), key);

  const AVClass *codec_class = cmd_layer_class(CMD_CLASS_CODEC);
  const AVClass *format_class = cmd_layer_class(CMD_CLASS_FORMAT);
  bool consumed = false;
  int ret = 0;

  const AVOption *o = find_layer_option(codec_class, stripped, SEARCH_CHILDREN);
  // Accepts a media letter in front of the name: "vb" is searched again as "b". This second
  // look-up leaves out SEARCH_CHILDREN, so it sees only the codec class's own options. The key is
  // still stored with its letter.
  if (!o && (key[0] == 'v' || key[0] == 'a' || key[0] == 's') && stripped[0])
    o = find_layer_option(codec_class, stripped + 1, 0);
  if (o) {
    ret = strdict_set(&g_pending.codec_opts, key, value, set_flags_for(o, value));
    if (ret < 0) return ret;
    consumed = true;
  }
  // Asked even when the codec layer took the option, since a name known to both must reach both.
  // The scaler and then the resampler are asked only if nothing has taken it yet.
  if ((o = find_layer_option(format_class, key, SEARCH_CHILDREN))) {
    ret = strdict_set(&g_pending.format_opts, key, value, set_flags_for(o, value));
    if (ret < 0) return ret;
    if (consumed) log_message(nullptr, LOG_VERBOSE, "Routing option %s to both codec and muxer layer\n", key);
    consumed = true;
  }
  if (!consumed && (o = find_layer_option(cmd_layer_class(CMD_CLASS_SCALER), key, SEARCH_CHILDREN))) {
    static const char *const kRefused[] = {"srcw", "srch", "dstw", "dsth", "src_format", "dst_format"};
    for (const char *refused : kRefused) {
      if (std::strcmp(key, refused) == 0) {
        log_message(nullptr, LOG_ERROR,
                    "Directly using dozirad dimensions/format options is not supported, please use the -s or "
                    "-pix_fmt options\n");
        // Not the not-found code, so cmd_split stops here instead of trying another reading of the
        // option.
        return AVERR_INVAL;
      }
    }
    ret = strdict_set(&g_pending.scaler_opts, key, value, set_flags_for(o, value));
    if (ret < 0) return ret;
    consumed = true;
  }
  if (!consumed && (o = find_layer_option(cmd_layer_class(CMD_CLASS_RESAMPLER), key, SEARCH_CHILDREN))) {
    ret = strdict_set(&g_pending.resampler_opts, key, value, set_flags_for(o, value));
    if (ret < 0) return ret;
    consumed = true;
  }
  return consumed ? 0 : AVERR_OPTION_NOT_FOUND;
}

int cmd_open_files(const CmdGroupList *list, const char *kind, CmdFileOpener opener) noexcept {
  for (int i = 0; i < list->nb_groups; i++) {
    CmdGroup *group = &list->groups[i];
    MaskedText url(group->arg);
    FileOptions fo;
    file_options_init(&fo, group);
    int ret = cmd_apply_group(&fo, group);
    if (ret < 0) {
      log_message(nullptr, LOG_ERROR, "Error parsing options for %s file %s.\n", kind, url.c_str());
      file_options_release(&fo);
      return ret;
    }
    log_message(nullptr, LOG_DEBUG, "Opening an %s file: %s.\n", kind, url.c_str());
    ret = opener(&fo, group->arg);
    // Released before the result is tested, so success and failure share one call. Whatever the
    // opener keeps must not depend on fo after it returns. Files opened before a failure are left
    // to the caller.
    file_options_release(&fo);
    if (ret < 0) {
      log_message(nullptr, LOG_ERROR, "Error opening %s file %s.\n", kind, url.c_str());
      return ret;
    }
    log_message(nullptr, LOG_DEBUG, "Successfully opened the file.\n");
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Number parsers

double cmd_parse_number(const char *context, const char *text, uint32_t kind, double min, double max) noexcept {
  char *tail;
  const double d = scan_number(text, &tail);
  if (tail == text || *tail) number_syntax_error(context, text);
  // Written so that NaN fails the bounds.
  if (!(d >= min && d <= max)) number_range_error(context, text, min, max);
  // Fractions such as 1.5 are refused. The lower limit, -2^63, is itself an int64, while 2^63 is
  // one past the greatest, hence < on one side and >= on the other. The caller can then cast the
  // result.
  if (kind == CMDF_INT64 && (std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0)) {
    log_message(nullptr, LOG_FATAL, "Expected int64 for %s but found %s\n", context, text);
    cmd_exit(1);
  }
  if (kind == CMDF_INT && (std::trunc(d) != d || d < INT_MIN || d > INT_MAX)) {
    log_message(nullptr, LOG_FATAL, "Expected int for %s but found %s\n", context, text);
    cmd_exit(1);
  }
  return d;
}

int64_t cmd_parse_int64(const char *context, const char *text, int64_t min, int64_t max) noexcept {
  const double dmin = static_cast<double>(min), dmax = static_cast<double>(max);
  if (is_plain_integer(text)) {
    // Exact: a double would round large values.
    errno = 0;
    char *tail;
    const long long v = std::strtoll(text, &tail, 10);
    // On overflow strtoll returns the nearest limit, which would pass the comparison with
    // INT64_MAX; only errno tells it apart from a real value.
    if (errno == ERANGE || v < min || v > max) number_range_error(context, text, dmin, dmax);
    return v;
  }
  char *tail;
  const double d = scan_number(text, &tail);
  if (tail == text || *tail) number_syntax_error(context, text);
  // INT64_MAX turns into 2^63 as a double, so d <= dmax alone would let 2^63 through to a cast
  // that is undefined for it. Such rounding is also why v is compared again below with the exact
  // bounds.
  if (!(d >= dmin && d <= dmax) || d >= 9223372036854775808.0) number_range_error(context, text, dmin, dmax);
  if (std::trunc(d) != d) {
    log_message(nullptr, LOG_FATAL, "Expected int64 for %s but found %s\n", context, text);
    cmd_exit(1);
  }
  const int64_t v = static_cast<int64_t>(d);
  if (v < min || v > max) number_range_error(context, text, dmin, dmax);
  return v;
}

void cmd_log_bad_time(const char *context, const char *text, bool is_duration) noexcept {
  log_message(nullptr, LOG_FATAL, "Invalid %s value for %s: %s\n", is_duration ? "duration" : "date", context,
              text ? text : "");
}

int64_t cmd_parse_time(const char *context, const char *text, bool is_duration) noexcept {
  int64_t us = 0;
  if (!text || parse_time_value(&us, text, is_duration) < 0) {
    cmd_log_bad_time(context, text, is_duration);
    cmd_exit(1);
  }
  return us;
}

void *cmd_grow_array(void *array, size_t elem_size, int *count, int new_count) noexcept {
  // Keeps the total size in bytes within an int: with 16-byte elements, counts from 134217727 up
  // are refused. The division needs an elem_size other than zero.
  if (new_count < 0 || static_cast<size_t>(new_count) >= INT_MAX / elem_size) {
    log_message(nullptr, LOG_ERROR, "Array too big.\n");
    cmd_exit(1);
  }
  if (*count >= new_count) return array;
  void *grown = mem_realloc_array(array, static_cast<size_t>(new_count), elem_size);
  if (!grown) exit_with_error(AVERR_NOMEM);
  // Only the added elements are cleared; the old ones keep their contents. Callers rely on the
  // zeros for null pointers in new entries, and must store the returned pointer, since the array
  // may have moved.
  std::memset(static_cast<unsigned char *>(grown) + static_cast<size_t>(*count) * elem_size, 0,
              static_cast<size_t>(new_count - *count) * elem_size);
  *count = new_count;
  return grown;
}
