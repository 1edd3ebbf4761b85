// Listings of the container registries and the per-format help topics.
#include "format/format_list.h"

#include <cstdio>
#include <cstring>

#include "codec/codec_desc.h"
#include "format/demux.h"
#include "util/log.h"
#include "util/option.h"

namespace {

// Prints the container registries to standard output and logs help for a single format. The four
// format listings share show_formats_devices, which rescans the registries for every line it
// prints, so no sorted copy is built. The two help topics find one entry by name, log its fields
// and hand its class to show_priv_options. Devices are told apart by class category, through a
// range test that relies on the device enumerators lying between its two bounds.
bool is_device_category(ClassCategory c) {
  return c >= CAT_DEVICE_VIDEO_OUTPUT && c <= CAT_DEVICE_INPUT;
}

// An entry without a private class counts as not being a device.
bool is_device_class(const AVClass *cls) { return cls && is_device_category(cls->category); }

// Lines in ascending byte order of the name; a demuxer and a muxer of the
// same name share one line.
int show_formats_devices(bool device_only, bool muxdemuxers_mux, bool muxdemuxers_demux, const char *title) {
  std::printf("%s\n D. = Demuxing supported\n .E = Muxing supported\n --\n", title);
  // Names must sort above this start value to be listed; "3gp" does, since '3' is greater than
  // '0'.
  const char *last_name = "000";
  // Each pass selects the smallest name above last_name. With muxers avi and wav and demuxers avi
  // and flac, the passes print avi as DE, flac as D and wav as E.
  for (;;) {
    bool decode = false, encode = false;
    const char *name = nullptr;
    const char *long_name = nullptr;
    if (muxdemuxers_mux) {
      uintptr_t it = 0;
      while (const AVMuxer *m = fmt_muxer_iterate(&it)) {
        if (!m->name || (device_only && !is_device_class(m->priv_class))) continue;
        if ((!name || std::strcmp(m->name, name) < 0) && std::strcmp(m->name, last_name) > 0) {
          name = m->name;
          long_name = m->long_name;
          encode = true;
        }
      }
    }
    if (muxdemuxers_demux) {
      uintptr_t it = 0;
      while (const AVDemuxer *d = fmt_demuxer_iterate(&it)) {
        if (!d->name || (device_only && !is_device_class(d->priv_class))) continue;
        if ((!name || std::strcmp(d->name, name) < 0) && std::strcmp(d->name, last_name) > 0) {
          name = d->name;
          long_name = d->long_name;
          // A smaller demuxer name displaces the muxer's candidate, so its E flag must go too. On
          // an equal name this branch is skipped and both E and the muxer's long name stay.
          encode = false;
        }
        // Tested apart from the selection above, so a demuxer that shares the muxer's name still
        // sets D.
        if (name && std::strcmp(d->name, name) == 0) decode = true;
      }
    }
    if (!name) break;
    last_name = name;
    std::printf(" %c%c %-15s %s\n", decode ? 'D' : ' ', encode ? 'E' : ' ', name, long_name ? long_name : " ");
  }
  return 0;
}

void show_priv_options(const AVClass *cls, uint32_t flags) {
  if (!cls) return;
  // The address of this local pointer stands in for an object whose first member is its class
  // pointer, so options can be printed without creating a format instance.
  const AVClass *holder = cls;
  option_print_help(&holder, nullptr, flags, 0);
}

}  // namespace

int list_formats() noexcept { return show_formats_devices(false, true, true, "File formats:"); }
int list_demuxers() noexcept { return show_formats_devices(false, false, true, "File formats:"); }
int list_muxers() noexcept { return show_formats_devices(false, true, false, "File formats:"); }
int list_device_formats() noexcept { return show_formats_devices(true, true, true, "Devices:"); }

int list_dispositions() noexcept {
  for (int i = 0; i < 32; i++) {
    // The shift is unsigned because bit 31 does not fit a signed int; bits without a name are
    // skipped.
    const char *name = disposition_name(static_cast<int32_t>(1u << i));
    if (name) std::printf("%s\n", name);
  }
  return 0;
}

int show_demuxer_help(const char *name) noexcept {
  const AVDemuxer *d = name ? fmt_find_demuxer(name) : nullptr;
  if (!d) {
    // An unknown or null name also returns 0, so the log line is the only sign of failure.
    log_message(nullptr, LOG_ERROR, "Unknown format '%s'.\n", name ? name : "");
    return 0;
  }
  log_message(nullptr, LOG_INFO, "Demuxer %s [%s]:\n", d->name, d->long_name ? d->long_name : "");
  if (d->extensions) log_message(nullptr, LOG_INFO, "    Common extensions: %s.\n", d->extensions);
  show_priv_options(d->priv_class, OPTF_DECODING);
  return 0;
}

int show_muxer_help(const char *name) noexcept {
  // Only the name is given, so no file name or MIME type takes part in the match.
  const AVMuxer *m = name ? fmt_guess_muxer(name, nullptr, nullptr) : nullptr;
  if (!m) {
    log_message(nullptr, LOG_ERROR, "Unknown format '%s'.\n", name ? name : "");
    return 0;
  }
  log_message(nullptr, LOG_INFO, "Muxer %s [%s]:\n", m->name, m->long_name ? m->long_name : "");
  if (m->extensions) log_message(nullptr, LOG_INFO, "    Common extensions: %s.\n", m->extensions);
  if (m->mime_types) log_message(nullptr, LOG_INFO, "    Mime type: %s.\n", m->mime_types);
  if (m->video_codec && m->video_codec != CODEC_ID_NONE) {
    if (const AVCodecDesc *desc = codec_desc_get(m->video_codec))
      log_message(nullptr, LOG_INFO, "    Default video codec: %s.\n", desc->name);
  }
  if (m->audio_codec && m->audio_codec != CODEC_ID_NONE) {
    if (const AVCodecDesc *desc = codec_desc_get(m->audio_codec))
      log_message(nullptr, LOG_INFO, "    Default audio codec: %s.\n", desc->name);
  }
  if (m->subtitle_codec && m->subtitle_codec != CODEC_ID_NONE) {
    if (const AVCodecDesc *desc = codec_desc_get(m->subtitle_codec))
      log_message(nullptr, LOG_INFO, "    Default subtitle codec: %s.\n", desc->name);
  }
  show_priv_options(m->priv_class, OPTF_ENCODING);
  return 0;
}
