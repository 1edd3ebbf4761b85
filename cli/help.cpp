/*
 * Builds the help text and sends it out through the log. help_show first redirects the log to
 * standard output, then splits its topic at the first '=' and hands a known type to the matching
 * registry printer; an empty or other topic goes to the general help. The general help prints the
 * usage, the syntax hints and the option groups, and each group is one filtered pass over the same
 * row table. The redirection has to come first, or the text would go wherever the previous log
 * callback puts it.
 */
#include "cli/help.h"

#include <cstdio>
#include <cstring>

#include "cli/layer_classes.h"
#include "cli/option_table.h"
#include "codec/bsf/bsf_list.h"
#include "codec/codec_list.h"
#include "filter/filter_list.h"
#include "format/format_list.h"
#include "format/io/protocol_list.h"
#include "util/class.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/option.h"

namespace {

constexpr const char *kProgramName = "vidrax";
// A row with one or more of these bits belongs to a file or stream. The global groups use the mask
// to exclude rows, the per-file groups to require at least one bit.
constexpr uint32_t kPerFile = CMDF_PERSTREAM | CMDF_FIELD | CMDF_PERFILE;

// The attribute lets the compiler check the arguments against the format string.
void info(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void info(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  log_message_va(nullptr, LOG_INFO, fmt, args);
  va_end(args);
}

// A row is printed if it has every bit of required, no bit of excluded and, unless any_of is 0, at
// least one bit of any_of. The heading waits for the first match, so a group without rows leaves
// just an empty line. The table ends at the row with a null name.
void print_group(const CmdOption *table, const char *heading, uint32_t required, uint32_t excluded,
                 uint32_t any_of) {
  bool first = true;
  for (const CmdOption *row = table; row->name; row++) {
    if ((row->flags & required) != required || (any_of && !(row->flags & any_of)) || (row->flags & excluded))
      continue;
    if (first) {
      info("%s\n", heading);
      first = false;
    }
    char label[128];
    if (row->argname)
      std::snprintf(label, sizeof label, "%s %s", row->name, row->argname);
    else
      std::snprintf(label, sizeof label, "%s", row->name);
    // The width pads but does not cut: "t duration" is filled up to 17 characters, while a longer
    // label pushes its help text to the right.
    info("-%-17s  %s\n", label, row->help);
  }
  info("\n");
}

void print_layer_classes() {
  struct Tree {
    CmdLayerClass slot;
    uint32_t flags;
  };
  const Tree trees[] = {
      {CMD_CLASS_CODEC, OPTF_DECODING | OPTF_ENCODING},
      {CMD_CLASS_FORMAT, OPTF_DECODING | OPTF_ENCODING},
      {CMD_CLASS_SCALER, OPTF_DECODING | OPTF_ENCODING},
      {CMD_CLASS_RESAMPLER, OPTF_AUDIO},
      {CMD_CLASS_FILTER, OPTF_VIDEO | OPTF_AUDIO | OPTF_FILTERING},
      {CMD_CLASS_BSF, OPTF_VIDEO | OPTF_AUDIO | OPTF_BSF},
  };
  // A slot without a class is skipped. The flags choose which options of the class tree are shown.
  for (const Tree &tree : trees)
    if (const AVClass *cls = cmd_layer_class(tree.slot)) option_print_class_tree(cls, tree.flags, CLASS_TREE_BREAK_LOG);
}

void show_basic_help(const char *topic) {
  bool show_advanced = false, show_classes = false;
  if (topic && *topic) {
    if (std::strcmp(topic, "long") == 0) {
      show_advanced = true;
    } else if (std::strcmp(topic, "full") == 0) {
      show_advanced = show_classes = true;
    } else {
      // An unknown topic is no failure: the message is followed by the basic help.
      log_message(nullptr, LOG_ERROR, "Unknown help option '%s'.\n", topic);
    }
  }
  help_print_usage();
  info("Getting help:\n"
       "    -h      -- print basic options\n"
       "    -h long -- print more options\n"
       "    -h full -- print all options (including all format and codec specific options, very long)\n"
       "    -h type=name -- print all options for the named decoder/encoder/demuxer/muxer/filter/bsf/protocol\n"
       "    See man %s for detailed description of the options.\n"
       "\n",
       kProgramName);
  help_print_option_groups(vidrax_options, show_advanced);
  if (show_classes) print_layer_classes();
}

}  // namespace

void help_print_usage() noexcept {
  info("Hyper fast Audio and Video encoder\n");
  info("usage: %s [options] [[infile options] -i infile]... {[outfile options] outfile}...\n", kProgramName);
  info("\n");
}

// Makes no level check of its own and writes whatever reaches it.
void help_log_callback(void *, int, const char *fmt, va_list args) noexcept { std::vfprintf(stdout, fmt, args); }

void help_log_to_stdout() noexcept { log_set_callback(help_log_callback); }

// The masks keep most rows to one group. An expert video row, for example, is left out of "Video
// options:" and of the per-file groups and shows up under "Advanced Video options:" in the long
// help.
void help_print_option_groups(const CmdOption *table, bool show_advanced) noexcept {
  print_group(table, "Print help / information / capabilities:", CMDF_EXIT, 0, 0);
  print_group(table, "Global options (affect whole program instead of just one file):", 0,
              kPerFile | CMDF_EXIT | CMDF_EXPERT, 0);
  if (show_advanced) print_group(table, "Advanced global options:", CMDF_EXPERT, kPerFile | CMDF_EXIT, 0);
  print_group(table, "Per-file main options:", 0,
              CMDF_EXPERT | CMDF_AUDIO | CMDF_VIDEO | CMDF_SUBTITLE | CMDF_EXIT, kPerFile);
  if (show_advanced)
    print_group(table, "Advanced per-file options:", CMDF_EXPERT, CMDF_AUDIO | CMDF_VIDEO | CMDF_SUBTITLE,
                kPerFile);
  print_group(table, "Video options:", CMDF_VIDEO, CMDF_EXPERT | CMDF_AUDIO, 0);
  if (show_advanced) print_group(table, "Advanced Video options:", CMDF_EXPERT | CMDF_VIDEO, CMDF_AUDIO, 0);
  print_group(table, "Audio options:", CMDF_AUDIO, CMDF_EXPERT | CMDF_VIDEO, 0);
  if (show_advanced) print_group(table, "Advanced Audio options:", CMDF_EXPERT | CMDF_AUDIO, CMDF_VIDEO, 0);
  // Expert rows are not excluded here, so they appear in the basic help too.
  print_group(table, "Subtitle options:", CMDF_SUBTITLE, 0, 0);
  info("\n");
}

int help_show(FileOptions *, const char *, const char *topic) noexcept {
  help_log_to_stdout();
  // A copy is needed because the '=' is overwritten with a terminator. "decoder=h264" becomes text
  // "decoder" and par "h264"; without '=' par stays null and is passed on like that.
  char *text = mem_strdup(topic ? topic : "");
  if (!text) return AVERR_NOMEM;
  char *par = std::strchr(text, '=');
  if (par) *par++ = '\0';
  if (!*text)
    show_basic_help(text);
  else if (std::strcmp(text, "decoder") == 0)
    (void)show_decoder_help(par);
  else if (std::strcmp(text, "encoder") == 0)
    (void)show_encoder_help(par);
  else if (std::strcmp(text, "demuxer") == 0)
    (void)show_demuxer_help(par);
  else if (std::strcmp(text, "muxer") == 0)
    (void)show_muxer_help(par);
  else if (std::strcmp(text, "protocol") == 0)
    (void)show_protocol_help(par);
  else if (std::strcmp(text, "filter") == 0)
    (void)show_filter_help(par);
  else if (std::strcmp(text, "bsf") == 0)
    (void)show_bsf_help(par);
  else
    show_basic_help(text);
  // par points into this buffer, so it is freed after the printers have run. Their results are
  // dropped, and a name they do not find still gives 0.
  mem_free(text);
  return 0;
}
