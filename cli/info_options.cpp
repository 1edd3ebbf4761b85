// The information rows: each prints to standard output; the program then
// exits with status 0. The listings themselves live with their registries.
#include <cstdio>
#include <cstring>

#include "cli/banner.h"
#include "cli/help.h"
#include "cli/listing_media.h"
#include "cli/opt_handlers.h"
#include "codec/bsf/bsf_list.h"
#include "codec/codec_list.h"
#include "filter/filter_list.h"
#include "format/format_list.h"
#include "format/io/protocol_list.h"
#include "util/dict.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"

// The log callback is swapped before the banner call, so that whatever the call logs goes to
// standard output without a prefix.
int info_version(FileOptions *, const char *, const char *) noexcept {
  help_log_to_stdout();
  cmd_print_banner("", false);
  return 0;
}

// Needs the same order as info_version: redirect first, then print.
int info_buildconf(FileOptions *, const char *, const char *) noexcept {
  help_log_to_stdout();
  cmd_print_buildconf();
  return 0;
}

// The handlers from here on, apart from info_hwaccels, pass the listing's return value straight
// back, so an error in a listing becomes the result of the option. Key and argument stay unnamed
// where the listing takes no input.
int info_formats(FileOptions *, const char *, const char *) noexcept { return list_formats(); }
int info_muxers(FileOptions *, const char *, const char *) noexcept { return list_muxers(); }
int info_demuxers(FileOptions *, const char *, const char *) noexcept { return list_demuxers(); }
int info_devices(FileOptions *, const char *, const char *) noexcept { return list_device_formats(); }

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

int info_dispositions(FileOptions *, const char *, const char *) noexcept { return list_dispositions(); }

// Sources and sinks do use the argument. It is handed over unchanged and unchecked, so its syntax
// is the listing's business.
int info_sources(FileOptions *, const char *, const char *arg) noexcept { return list_sources(arg); }
int info_sinks(FileOptions *, const char *, const char *arg) noexcept { return list_sinks(arg); }

// Writes with printf rather than through the log, so it does not need help_log_to_stdout.
int info_hwaccels(FileOptions *, const char *, const char *) noexcept {
  // The hardware device types of this build; none is registered yet.
  std::printf("Hardware acceleration methods:\n");
  std::printf("\n");
  return 0;
}
