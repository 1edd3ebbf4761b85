// The information rows: each prints to standard output; the program then
// exits with status 0. Listings over registries that this build does not
// have yet print their headers only, which is what an empty registry gives.
#include <cstdio>
#include <cstring>

#include "cli/banner.h"
#include "cli/help.h"
#include "cli/listing_media.h"
#include "cli/opt_handlers.h"
#include "codec/bsf_list.h"
#include "codec/codec_list.h"
#include "filter/filter_list.h"
#include "format/protocol_list.h"
#include "util/dict.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"

namespace {

void print_format_header(const char *title) {
  std::printf("%s\n D. = Demuxing supported\n .E = Muxing supported\n --\n", title);
}

// Bit positions 0 to 31 of the stream disposition that have a name.
const char *const kDispositionNames[32] = {
    "default",       "dub",          "original",        "comment",          "lyrics",         "karaoke",
    "forced",        "hearing_impaired", "visual_impaired", "clean_effects", "attached_pic",   "timed_thumbnails",
    nullptr,         nullptr,        nullptr,           nullptr,            "captions",       "descriptions",
    "metadata",      "dependent",    "still_image",
};

}  // namespace

int info_version(FileOptions *, const char *, const char *) noexcept {
  help_log_to_stdout();
  cmd_print_banner("", false);
  return 0;
}

int info_buildconf(FileOptions *, const char *, const char *) noexcept {
  help_log_to_stdout();
  cmd_print_buildconf();
  return 0;
}

int info_formats(FileOptions *, const char *, const char *) noexcept {
  print_format_header("File formats:");
  return 0;
}

int info_muxers(FileOptions *, const char *, const char *) noexcept {
  print_format_header("File formats:");
  return 0;
}

int info_demuxers(FileOptions *, const char *, const char *) noexcept {
  print_format_header("File formats:");
  return 0;
}

int info_devices(FileOptions *, const char *, const char *) noexcept {
  print_format_header("Devices:");
  return 0;
}

int info_codecs(FileOptions *, const char *, const char *) noexcept { return list_codecs(); }
int info_decoders(FileOptions *, const char *, const char *) noexcept { return list_decoders(); }
int info_encoders(FileOptions *, const char *, const char *) noexcept { return list_encoders(); }

int info_bsfs(FileOptions *, const char *, const char *) noexcept { return list_bsfs(); }

int info_protocols(FileOptions *, const char *, const char *) noexcept { return list_protocols(); }

int info_filters(FileOptions *, const char *, const char *) noexcept { return list_filters(); }

int info_pix_fmts(FileOptions *, const char *, const char *) noexcept { return list_pix_fmts(); }
int info_layouts(FileOptions *, const char *, const char *) noexcept { return list_layouts(); }
int info_sample_fmts(FileOptions *, const char *, const char *) noexcept { return list_sample_fmts(); }
int info_colors(FileOptions *, const char *, const char *) noexcept { return list_colors(); }

int info_dispositions(FileOptions *, const char *, const char *) noexcept {
  for (const char *name : kDispositionNames)
    if (name) std::printf("%s\n", name);
  return 0;
}

int info_sources(FileOptions *, const char *, const char *arg) noexcept { return list_sources(arg); }
int info_sinks(FileOptions *, const char *, const char *arg) noexcept { return list_sinks(arg); }

int info_hwaccels(FileOptions *, const char *, const char *) noexcept {
  // The hardware device types of this build; none is registered yet.
  std::printf("Hardware acceleration methods:\n");
  std::printf("\n");
  return 0;
}
