// The "-filters", "-sources" and "-sinks" listings and the "-h filter=NAME"
// help topic.
#include "filter/filter_list.h"

#include <cstdio>
#include <cstring>

#include "filter/filter.h"
#include "util/dict.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/option.h"

namespace {

// Prints the filter listing to standard output and one filter's help through the log, both
// straight from the registered static definitions, so ports that a filter adds at run time appear
// only as a dynamic mark. The source and sink listings share list_devices, which merely checks its
// argument.
char media_letter(AVMediaKind type) {
  static const char kLetters[] = "VADST";
  return type >= 0 && type < 5 ? kLetters[type] : '?';
}

// Declared separately to carry the attribute, which lets the compiler check the arguments against
// the format string.
void info(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void info(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  log_message_va(nullptr, LOG_INFO, fmt, args);
  va_end(args);
}

// Device listing: this build registers no capture or playback devices, so
// only the texts about the device argument can appear.
int list_devices(const char *device) {
  // The log threshold is set to warnings while the argument is parsed; the single exit below
  // restores it on every path.
  const int saved_level = log_get_level();
  log_set_level(LOG_WARNING);
  int ret = 0;
  if (!device) {
    std::printf("\nDevice name is not provided.\n"
                "You can pass devicename[,opt1=val1[,opt2=val2...]] as an argument.\n");
  } else {
    // A private copy, because the split at the first comma writes a terminator into it.
    char *name = mem_strdup(device);
    AVStrDict *opts = nullptr;
    if (!name) {
      ret = AVERR_NOMEM;
    } else if (char *options = std::strchr(name, ',')) {
      *options++ = '\0';
      // A name alone, or one with nothing after the comma, is accepted without parsing. Parsed
      // options are dropped again; only the result of parsing is returned.
      if (*options) ret = strdict_parse(&opts, options, "=", ":", 0);
    }
    strdict_free(&opts);
    mem_free(name);
  }
  log_set_level(saved_level);
  return ret;
}

}  // namespace

int list_filters() noexcept {
  std::printf("Filters:\n"
              "  T.. = Timeline support\n"
              "  .S. = Slice threading\n"
              "  ..C = Command support\n"
              "  A = Audio input/output\n"
              "  V = Video input/output\n"
              "  N = Dynamic number and/or type of input/output\n"
              "  | = Source or sink filter\n");
  void *it = nullptr;
  while (const AVFilter *f = filter_next(&it)) {
    char pads[64];
    size_t n = 0;
    for (int side = 0; side < 2; side++) {
      if (side) {
        pads[n++] = '-';
        pads[n++] = '>';
      }
      const AVFilterPort *ports = side ? f->outputs : f->inputs;
      const unsigned count = side ? f->output_count : f->input_count;
      unsigned j = 0;
      // Stopping at 60 characters leaves exactly enough room: the arrow fills 60 and 61, a mark
      // for an empty side 62, and the terminator 63.
      for (; j < count && n < sizeof pads - 4; j++) pads[n++] = media_letter(ports[j].media_type);
      if (!j) {
        const int dynamic = side ? FILTER_DYNAMIC_OUTPUTS : FILTER_DYNAMIC_INPUTS;
        // The mark appears only when no fixed port was written, so concat, dynamic on both sides,
        // shows as N->N.
        pads[n++] = (f->flags & dynamic) ? 'N' : '|';
      }
    }
    pads[n] = '\0';
    std::printf(" %c%c%c %-17s %-10s %s\n", (f->flags & FILTER_TIMELINE) ? 'T' : '.',
                (f->flags & FILTER_SLICE_THREADS) ? 'S' : '.', f->process_command ? 'C' : '.', f->name, pads,
                f->description ? f->description : "");
  }
  return 0;
}

int list_sources(const char *device) noexcept { return list_devices(device); }

int list_sinks(const char *device) noexcept { return list_devices(device); }

// Returns 0 on every path; a missing or unknown name shows only as a logged error.
int show_filter_help(const char *name) noexcept {
  if (!name) {
    log_message(nullptr, LOG_ERROR, "No filter name specified.\n");
    return 0;
  }
  const AVFilter *f = filter_find(name);
  if (!f) {
    log_message(nullptr, LOG_ERROR, "Unknown filter '%s'.\n", name);
    return 0;
  }
  info("Filter %s\n", f->name);
  if (f->description) info("  %s\n", f->description);
  if (f->flags & FILTER_SLICE_THREADS) info("    slice threading supported\n");
  for (int side = 0; side < 2; side++) {
    info(side ? "    Outputs:\n" : "    Inputs:\n");
    const AVFilterPort *ports = side ? f->outputs : f->inputs;
    const unsigned count = side ? f->output_count : f->input_count;
    for (unsigned i = 0; i < count; i++)
      info("       #%u: %s (%s)\n", i, ports[i].name, media_type_text(ports[i].media_type));
    // The dynamic line can follow a list of fixed ports, whereas "none" needs a side with neither.
    if (f->flags & (side ? FILTER_DYNAMIC_OUTPUTS : FILTER_DYNAMIC_INPUTS))
      info("        dynamic (depending on the options)\n");
    else if (!count)
      info(side ? "        none (sink filter)\n" : "        none (source filter)\n");
  }
  if (f->private_class)
    option_print_class_tree(f->private_class, OPTF_VIDEO | OPTF_FILTERING | OPTF_AUDIO, CLASS_TREE_BREAK_LOG);
  if (f->flags & FILTER_TIMELINE) info("This filter has support for timeline through the 'enable' option.\n");
  return 0;
}
