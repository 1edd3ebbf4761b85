// AVFormatContext and AVStream: classes and option tables, allocation and
// release, streams, programs, chapters, time bases, side data, packet lists.
#include <cinttypes>
#include <climits>
#include <cstring>

#include "codec/bsf/bsf.h"
#include "codec/parser.h"
#include "format/demux.h"
#include "format/io/ioctx.h"
#include "format/mux.h"
#include "util/dict.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/option.h"

namespace {

// The option code writes through these offsets, so the option type in a row must match the width
// of the field it names.
#define FC_OFF(f) static_cast<int32_t>(offsetof(AVFormatContext, f))
constexpr uint32_t E = OPTF_ENCODING;
constexpr uint32_t D = OPTF_DECODING;

// Rows with an offset describe a field; OPT_CONST rows are named values for the field that shares
// their unit string, the last column. The same name can therefore occur twice: "flush_packets" is
// both an "fflags" bit and a field of its own, and "strict" is both a field and one of its values.
// The err_detect levels are cumulative: compliant is 65536 + 131072 = 196608, and aggressive adds
// 262144 to reach 458752. The row with a null name ends the table.
const AVOption kFormatOptions[] = {
    {"avioflags", "set I/O flags", FC_OFF(avio_flags), OPT_FLAGS, {.i64 = 0}, INT_MIN, INT_MAX, D | E, "avioflags"},
    {"direct", "reduce buffering", 0, OPT_CONST, {.i64 = IO_DIRECT}, INT_MIN, INT_MAX, D | E, "avioflags"},
    {"probesize", "set probing size", FC_OFF(probesize), OPT_INT64, {.i64 = 5000000}, 32,
     static_cast<double>(INT64_MAX), D, nullptr},
    {"formatprobesize", "number of bytes to probe file format", FC_OFF(format_probesize), OPT_INT,
     {.i64 = PROBE_SIZE_MAX}, 0, INT_MAX - 1, D, nullptr},
    {"packetsize", "set packet size", FC_OFF(packet_size), OPT_INT, {.i64 = 0}, 0, INT_MAX, E, nullptr},
    {"fflags", "set format flags", FC_OFF(flags), OPT_FLAGS, {.i64 = FMT_FLAG_AUTO_BSF}, INT_MIN, INT_MAX, D | E,
     "fflags"},
    {"flush_packets", "reduce the latency by flushing out packets immediately", 0, OPT_CONST,
     {.i64 = FMT_FLAG_FLUSH_PACKETS}, INT_MIN, INT_MAX, E, "fflags"},
    {"ignidx", "ignore index", 0, OPT_CONST, {.i64 = FMT_FLAG_IGNIDX}, INT_MIN, INT_MAX, D, "fflags"},
    {"genpts", "generate pts", 0, OPT_CONST, {.i64 = FMT_FLAG_GENPTS}, INT_MIN, INT_MAX, D, "fflags"},
    {"nofillin", "do not fill in missing values that can be exactly calculated", 0, OPT_CONST,
     {.i64 = FMT_FLAG_NOFILLIN}, INT_MIN, INT_MAX, D, "fflags"},
    {"noparse", "disable packet parsing", 0, OPT_CONST, {.i64 = FMT_FLAG_NOPARSE}, INT_MIN, INT_MAX, D, "fflags"},
    {"igndts", "ignore dts", 0, OPT_CONST, {.i64 = FMT_FLAG_IGNDTS}, INT_MIN, INT_MAX, D, "fflags"},
    {"discardcorrupt", "discard corrupted frames", 0, OPT_CONST, {.i64 = FMT_FLAG_DISCARD_CORRUPT}, INT_MIN,
     INT_MAX, D, "fflags"},
    {"sortdts", "try to interleave outputted packets by dts", 0, OPT_CONST, {.i64 = FMT_FLAG_SORT_DTS}, INT_MIN,
     INT_MAX, D, "fflags"},
    {"fastseek", "fast but inaccurate seeks", 0, OPT_CONST, {.i64 = FMT_FLAG_FAST_SEEK}, INT_MIN, INT_MAX, D,
     "fflags"},
    {"nobuffer", "reduce the latency introduced by optional buffering", 0, OPT_CONST, {.i64 = FMT_FLAG_NOBUFFER},
     0, INT_MAX, D, "fflags"},
    {"bitexact", "do not write random or volatile data", 0, OPT_CONST, {.i64 = FMT_FLAG_BITEXACT}, 0, INT_MAX, E,
     "fflags"},
    {"shortest", "stop muxing with the shortest stream", 0, OPT_CONST, {.i64 = FMT_FLAG_SHORTEST}, 0, INT_MAX, E,
     "fflags"},
    {"autobsf", "add needed bitstream filters automatically", 0, OPT_CONST, {.i64 = FMT_FLAG_AUTO_BSF}, 0,
     INT_MAX, E, "fflags"},
    {"seek2any", "allow seeking to non-keyframes on demuxer level when supported", FC_OFF(seek2any), OPT_BOOLEAN,
     {.i64 = 0}, 0, 1, D, nullptr},
    {"analyzeduration", "specify how many microseconds are analyzed to probe the input",
     FC_OFF(max_analyze_duration), OPT_INT64, {.i64 = 0}, 0, static_cast<double>(INT64_MAX), D, nullptr},
    {"cryptokey", "decryption key", FC_OFF(key), OPT_BINARY, {.str = nullptr}, 0, 0, D, nullptr},
    {"indexmem", "max memory used for timestamp index (per stream)", FC_OFF(max_index_size), OPT_INT,
     {.i64 = 1 << 20}, 0, INT_MAX, D, nullptr},
    {"rtbufsize", "max memory used for buffering real-time frames", FC_OFF(max_picture_buffer), OPT_INT,
     {.i64 = 3041280}, 0, INT_MAX, D, nullptr},
    {"fdebug", "print specific debug info", FC_OFF(debug), OPT_FLAGS, {.i64 = 0}, 0, INT_MAX, E | D, "fdebug"},
    {"ts", nullptr, 0, OPT_CONST, {.i64 = FMT_DEBUG_TS}, INT_MIN, INT_MAX, E | D, "fdebug"},
    {"max_delay", "maximum muxing or demuxing delay in microseconds", FC_OFF(max_delay), OPT_INT, {.i64 = -1}, -1,
     INT_MAX, E | D, nullptr},
    {"start_time_realtime", "wall-clock time when stream begins (PTS==0)", FC_OFF(start_time_realtime), OPT_INT64,
     {.i64 = AV_TS_UNSET}, static_cast<double>(INT64_MIN), static_cast<double>(INT64_MAX), E, nullptr},
    {"fpsprobesize", "number of frames used to probe fps", FC_OFF(fps_probe_size), OPT_INT, {.i64 = -1}, -1,
     INT_MAX - 1, D, nullptr},
    {"audio_preload", "microseconds by which audio packets should be interleaved earlier", FC_OFF(audio_preload),
     OPT_INT, {.i64 = 0}, 0, INT_MAX - 1, E, nullptr},
    {"chunk_duration", "microseconds for each chunk", FC_OFF(max_chunk_duration), OPT_INT, {.i64 = 0}, 0,
     INT_MAX - 1, E, nullptr},
    {"chunk_size", "size in bytes for each chunk", FC_OFF(max_chunk_size), OPT_INT, {.i64 = 0}, 0, INT_MAX - 1, E,
     nullptr},
    {"f_err_detect", "set error detection flags (alias of err_detect)",
     FC_OFF(error_recognition), OPT_FLAGS, {.i64 = ERR_DETECT_CRCCHECK}, INT_MIN, INT_MAX, D, "err_detect"},
    {"err_detect", "set error detection flags", FC_OFF(error_recognition), OPT_FLAGS, {.i64 = ERR_DETECT_CRCCHECK},
     INT_MIN, INT_MAX, D, "err_detect"},
    {"crccheck", "verify embedded CRCs", 0, OPT_CONST, {.i64 = 1}, INT_MIN, INT_MAX, D, "err_detect"},
    {"bitstream", "detect deviations from the bitstream standard", 0, OPT_CONST, {.i64 = 2}, INT_MIN, INT_MAX, D,
     "err_detect"},
    {"buffer", "detect improper bitstream length", 0, OPT_CONST, {.i64 = 4}, INT_MIN, INT_MAX, D, "err_detect"},
    {"explode", "abort decoding on minor error detection", 0, OPT_CONST, {.i64 = 8}, INT_MIN, INT_MAX, D,
     "err_detect"},
    {"ignore_err", "ignore errors", 0, OPT_CONST, {.i64 = 32768}, INT_MIN, INT_MAX, D, "err_detect"},
    {"careful", "treat cheap-to-check violations of the standard as errors",
     0, OPT_CONST, {.i64 = 65536}, INT_MIN, INT_MAX, D, "err_detect"},
    {"compliant", "treat every deviation from the standard as an error", 0, OPT_CONST, {.i64 = 196608}, INT_MIN, INT_MAX,
     D, "err_detect"},
    {"aggressive", "treat what a sound encoder would not do as an error", 0, OPT_CONST, {.i64 = 458752},
     INT_MIN, INT_MAX, D, "err_detect"},
    {"use_wallclock_as_timestamps", "use wallclock as timestamps", FC_OFF(use_wallclock_as_timestamps),
     OPT_BOOLEAN, {.i64 = 0}, 0, 1, D, nullptr},
    {"skip_initial_bytes", "set number of bytes to skip before reading header and frames",
     FC_OFF(skip_initial_bytes), OPT_INT64, {.i64 = 0}, 0, static_cast<double>(INT64_MAX - 1), D, nullptr},
    {"correct_ts_overflow", "correct single timestamp overflows", FC_OFF(correct_ts_overflow), OPT_BOOLEAN,
     {.i64 = 1}, 0, 1, D, nullptr},
    {"flush_packets", "enable flushing of the I/O context after each packet", FC_OFF(flush_packets), OPT_INT,
     {.i64 = -1}, -1, 1, E, nullptr},
    {"metadata_header_padding", "set number of bytes to be written as padding in a metadata header",
     FC_OFF(metadata_header_padding), OPT_INT, {.i64 = -1}, -1, INT_MAX, E, nullptr},
    {"output_ts_offset", "set output timestamp offset", FC_OFF(output_ts_offset), OPT_DURATION, {.i64 = 0},
     -static_cast<double>(INT64_MAX), static_cast<double>(INT64_MAX), E, nullptr},
    {"max_interleave_delta", "maximum buffering duration for interleaving", FC_OFF(max_interleave_delta),
     OPT_INT64, {.i64 = 10000000}, 0, static_cast<double>(INT64_MAX), E, nullptr},
    {"f_strict", "how strictly to follow the standards (alias of strict)",
     FC_OFF(strict_std_compliance), OPT_INT, {.i64 = STRICT_NORMAL}, INT_MIN, INT_MAX, D | E, "strict"},
    {"strict", "how strictly to follow the standards", FC_OFF(strict_std_compliance), OPT_INT,
     {.i64 = STRICT_NORMAL}, INT_MIN, INT_MAX, D | E, "strict"},
    {"very", "conform to an older, stricter reading of the standard", 0, OPT_CONST,
     {.i64 = STRICT_VERY}, INT_MIN, INT_MAX, D | E, "strict"},
    {"strict", "conform to the standard in every point", 0, OPT_CONST,
     {.i64 = STRICT_STRICT}, INT_MIN, INT_MAX, D | E, "strict"},
    {"normal", nullptr, 0, OPT_CONST, {.i64 = STRICT_NORMAL}, INT_MIN, INT_MAX, D | E, "strict"},
    {"unofficial", "allow unofficial extensions", 0, OPT_CONST, {.i64 = STRICT_UNOFFICIAL}, INT_MIN, INT_MAX, D | E,
     "strict"},
    {"experimental", "allow non-standardized experimental variants", 0, OPT_CONST, {.i64 = STRICT_EXPERIMENTAL},
     INT_MIN, INT_MAX, D | E, "strict"},
    {"max_ts_probe", "maximum number of packets to read while waiting for the first timestamp",
     FC_OFF(max_ts_probe), OPT_INT, {.i64 = 50}, 0, INT_MAX, D, nullptr},
    {"avoid_negative_ts", "shift timestamps so they start at 0", FC_OFF(avoid_negative_ts), OPT_INT,
     {.i64 = FMT_AVOID_NEG_TS_AUTO}, -1, 2, E, "avoid_negative_ts"},
    {"auto", "enabled when required by target format", 0, OPT_CONST, {.i64 = FMT_AVOID_NEG_TS_AUTO}, INT_MIN,
     INT_MAX, E, "avoid_negative_ts"},
    {"disabled", "do not change timestamps", 0, OPT_CONST, {.i64 = FMT_AVOID_NEG_TS_DISABLED}, INT_MIN, INT_MAX, E,
     "avoid_negative_ts"},
    {"make_non_negative", "shift timestamps so they are non negative", 0, OPT_CONST,
     {.i64 = FMT_AVOID_NEG_TS_MAKE_NON_NEGATIVE}, INT_MIN, INT_MAX, E, "avoid_negative_ts"},
    {"make_zero", "shift timestamps so they start at 0", 0, OPT_CONST, {.i64 = FMT_AVOID_NEG_TS_MAKE_ZERO}, INT_MIN,
     INT_MAX, E, "avoid_negative_ts"},
    {"dump_separator", "set information dump field separator", FC_OFF(dump_separator), OPT_STRING, {.str = ", "},
     0, 0, D | E, nullptr},
    {"codec_whitelist", "List of decoders that are allowed to be used", FC_OFF(codec_whitelist), OPT_STRING,
     {.str = nullptr}, 0, 0, D, nullptr},
    {"format_whitelist", "List of demuxers that are allowed to be used", FC_OFF(format_whitelist), OPT_STRING,
     {.str = nullptr}, 0, 0, D, nullptr},
    {"protocol_whitelist", "List of protocols that are allowed to be used", FC_OFF(protocol_whitelist), OPT_STRING,
     {.str = nullptr}, 0, 0, D, nullptr},
    {"protocol_blacklist", "List of protocols that are not allowed to be used", FC_OFF(protocol_blacklist),
     OPT_STRING, {.str = nullptr}, 0, 0, D, nullptr},
    {"max_streams", "maximum number of streams", FC_OFF(max_streams), OPT_INT, {.i64 = 1000}, 0, INT_MAX, D,
     nullptr},
    {"skip_estimate_duration_from_pts", "skip duration calculation in estimate_timings_from_pts",
     FC_OFF(skip_estimate_duration_from_pts), OPT_BOOLEAN, {.i64 = 0}, 0, 1, D, nullptr},
    {"max_probe_packets", "Maximum number of packets to probe a codec", FC_OFF(max_probe_packets), OPT_INT,
     {.i64 = 2500}, 0, INT_MAX, D, nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};

// Names the context after its format in log lines. The demuxer is looked at first, and a context
// that has neither format yet still gets a printable string.
const char *format_item_name(void *ctx) {
  auto *s = static_cast<AVFormatContext *>(ctx);
  if (s->demuxer) return s->demuxer->name;
  if (s->muxer) return s->muxer->name;
  return "NULL";
}

// A context without a demuxer reports the muxer category, even before a muxer has been set.
ClassCategory format_category(void *ctx) {
  auto *s = static_cast<AVFormatContext *>(ctx);
  return s->demuxer ? CAT_DEMUXER : CAT_MUXER;
}

// Walks the live objects that have options of their own: first the private state, then the I/O
// context, then null. The caller passes back the previous result as prev, and null starts the
// walk.
void *format_child_next(void *ctx, void *prev) {
  auto *s = static_cast<AVFormatContext *>(ctx);
  // Private state counts as a child only when its format declares a class, because only then does
  // it begin with a class pointer that the option code can read.
  const bool priv_has_class = s->priv && ((s->demuxer && s->demuxer->priv_class) ||
                                          (s->muxer && s->muxer->priv_class));
  if (!prev && priv_has_class) return s->priv;
  // The I/O context comes first when the private state has no class, and second otherwise. When
  // prev is already the I/O context neither condition holds, so the walk ends.
  if ((!prev || (priv_has_class && prev == s->priv)) && s->io && s->io->io_class) return s->io;
  return nullptr;
}

// The private classes of every registered demuxer, then muxer, then the
// I/O context class. The iterator holds a position in that sequence.
const AVClass *format_child_class(void **iterator) {
  // The iterator is an integer stored in a pointer, so nothing has to be allocated or freed. Null
  // means phase 0, index 0, which is the start.
  auto pos = reinterpret_cast<uintptr_t>(*iterator);
  for (;;) {
    // The phase sits above bit 28 and the registry cursor in the low 28 bits: 0x10000003 is phase
    // 1, the muxers, at cursor 3.
    uintptr_t phase = pos >> 28, idx = pos & 0x0FFFFFFF;
    if (phase == 0) {
      uintptr_t it = idx;
      const AVDemuxer *d = fmt_demuxer_iterate(&it);
      if (!d) {
        // The demuxers are exhausted, so the loop goes on with the muxers at cursor 0 within the
        // same call; returning null here would end the walk too early.
        pos = uintptr_t(1) << 28;
        continue;
      }
      pos = it;
      // Formats without a private class are skipped by looping again. The position is stored only
      // together with a class that is returned, so the next call resumes just after it.
      if (d->priv_class) {
        *iterator = reinterpret_cast<void *>(pos);
        return d->priv_class;
      }
    } else if (phase == 1) {
      uintptr_t it = idx;
      const AVMuxer *m = fmt_muxer_iterate(&it);
      if (!m) {
        pos = uintptr_t(2) << 28;
        continue;
      }
      // The cursor comes back without its phase, which must be put back or the next round would
      // read it as a demuxer position.
      pos = (uintptr_t(1) << 28) | it;
      if (m->priv_class) {
        *iterator = reinterpret_cast<void *>(pos);
        return m->priv_class;
      }
    } else if (phase == 2) {
      *iterator = reinterpret_cast<void *>(uintptr_t(3) << 28);
      // The position now stored has phase 3, so every later call with this iterator falls through
      // to the null return.
      return &ioctx_class;
    } else {
      return nullptr;
    }
  }
}

// The fixed category is that of a muxer; format_category gives the answer for a particular
// context.
const AVClass kFormatClass = {
    .name = "AVFormatContext",
    .item_name_fn = format_item_name,
    .options = kFormatOptions,
    .version = 1,
    .category = CAT_MUXER,
    .category_fn = format_category,
    .child_next_fn = format_child_next,
    .child_class_fn = format_child_class,
};

// Same scheme as FC_OFF, for fields of AVStream.
#define ST_OFF(f) static_cast<int32_t>(offsetof(AVStream, f))
// One flags field and its named bits, tied together by the "disposition" unit. The names repeat
// those in kDispositionNames, so a new bit has to be added in both tables.
const AVOption kStreamOptions[] = {
    {"disposition", nullptr, ST_OFF(disposition), OPT_FLAGS, {.i64 = 0}, 0, INT_MAX, 0, "disposition"},
    {"default", nullptr, 0, OPT_CONST, {.i64 = DISPOSITION_DEFAULT}, 0, 0, 0, "disposition"},
    {"dub", nullptr, 0, OPT_CONST, {.i64 = DISPOSITION_DUB}, 0, 0, 0, "disposition"},
    {"original", nullptr, 0, OPT_CONST, {.i64 = DISPOSITION_ORIGINAL}, 0, 0, 0, "disposition"},
    {"comment", nullptr, 0, OPT_CONST, {.i64 = DISPOSITION_COMMENT}, 0, 0, 0, "disposition"},
    {"lyrics", nullptr, 0, OPT_CONST, {.i64 = DISPOSITION_LYRICS}, 0, 0, 0, "disposition"},
    {"karaoke", nullptr, 0, OPT_CONST, {.i64 = DISPOSITION_KARAOKE}, 0, 0, 0, "disposition"},
    {"forced", nullptr, 0, OPT_CONST, {.i64 = DISPOSITION_FORCED}, 0, 0, 0, "disposition"},
    {"hearing_impaired", nullptr, 0, OPT_CONST, {.i64 = DISPOSITION_HEARING_IMPAIRED}, 0, 0, 0, "disposition"},
    {"visual_impaired", nullptr, 0, OPT_CONST, {.i64 = DISPOSITION_VISUAL_IMPAIRED}, 0, 0, 0, "disposition"},
    {"clean_effects", nullptr, 0, OPT_CONST, {.i64 = DISPOSITION_CLEAN_EFFECTS}, 0, 0, 0, "disposition"},
    {"attached_pic", nullptr, 0, OPT_CONST, {.i64 = DISPOSITION_ATTACHED_PIC}, 0, 0, 0, "disposition"},
    {"timed_thumbnails", nullptr, 0, OPT_CONST, {.i64 = DISPOSITION_TIMED_THUMBNAILS}, 0, 0, 0, "disposition"},
    {"captions", nullptr, 0, OPT_CONST, {.i64 = DISPOSITION_CAPTIONS}, 0, 0, 0, "disposition"},
    {"descriptions", nullptr, 0, OPT_CONST, {.i64 = DISPOSITION_DESCRIPTIONS}, 0, 0, 0, "disposition"},
    {"metadata", nullptr, 0, OPT_CONST, {.i64 = DISPOSITION_METADATA}, 0, 0, 0, "disposition"},
    {"dependent", nullptr, 0, OPT_CONST, {.i64 = DISPOSITION_DEPENDENT}, 0, 0, 0, "disposition"},
    {"still_image", nullptr, 0, OPT_CONST, {.i64 = DISPOSITION_STILL_IMAGE}, 0, 0, 0, "disposition"},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};

const AVClass kStreamClass = {
    .name = "AVStream",
    .item_name_fn = default_item_name,
    .options = kStreamOptions,
    .version = 1,
};

// Bit positions 0 to 31 that have a name.
const char *const kDispositionNames[32] = {
    "default",  "dub",          "original", "comment",   "lyrics",      "karaoke",          "forced",
    "hearing_impaired", "visual_impaired", "clean_effects", "attached_pic", "timed_thumbnails", nullptr, nullptr,
    nullptr,    nullptr,        "captions", "descriptions", "metadata", "dependent",        "still_image",
};

// The default opener: every I/O of the context carries its interrupt hook
// and protocol lists.
int default_io_open(AVFormatContext *s, AVIOContext **out, const char *url, int flags, AVStrDict **options) {
  // Opening the context's own URL, or any file for image2, which can open one per picture, is
  // logged at debug level only; other opens, such as segments named by a playlist, show up at info
  // level.
  const bool own_url = s->url && url && std::strcmp(url, s->url) == 0;
  const char *fmt_name = s->demuxer ? s->demuxer->name : s->muxer ? s->muxer->name : "";
  const int level = (own_url || std::strcmp(fmt_name, "image2") == 0) ? LOG_DEBUG : LOG_INFO;
  log_message(s, level, "Opening '%s' for %s\n", url, (flags & IO_WRITE) ? "writing" : "reading");
  // Passing on the interrupt hook lets the caller break off blocking I/O, and passing on both
  // lists applies the protocol limits to nested opens as well as to the first one.
  return ioctx_open(out, url, flags, &s->interrupt, options, s->protocol_whitelist, s->protocol_blacklist);
}

// The counterpart of default_io_open; whoever replaces one callback should check that the other
// still matches how the I/O was opened.
int default_io_close(AVFormatContext *, AVIOContext *io) { return ioctx_close(io); }

// Frees each payload before the array that points to it, then clears both the pointer and the
// count, so a second call finds nothing to free.
void free_side_data(AVPacketSideData **sd, int32_t *count) {
  for (int32_t i = 0; i < *count; i++) mem_free((*sd)[i].data);
  mem_free(*sd);
  *sd = nullptr;
  *count = 0;
}

// Releases a stream with everything it owns, for both demuxing and muxing contexts. An empty slot
// is accepted.
void free_stream(AVStream **pst) {
  AVStream *st = *pst;
  if (!st) return;
  // The demuxing state lies in the same allocation as the public stream, so it must be used up
  // before mem_free(st) at the end.
  DemuxStreamState *ds = fmt_stream_state(st);
  free_side_data(&st->side_data, &st->side_data_count);
  packet_unref(&st->attached_pic);
  codec_params_free(&st->params);
  strdict_free(&st->metadata);
  mem_free(st->priv);
  fmt_free_analysis_state(st);
  // A parser exists only for some streams, hence the check.
  if (ds->parser) parser_close(ds->parser);
  codec_context_free(&ds->analysis_ctx);
  bsf_free(&ds->extract_extradata);
  mem_free(ds->index_entries);
  // Only the probe buffer is freed; the probe's filename is set to a string literal in
  // fmt_new_stream.
  mem_free(ds->stream_probe.buf);
  // This frees the whole StreamState allocated in fmt_new_stream, which works only while pub is
  // its first member.
  mem_free(st);
  *pst = nullptr;
}

}  // namespace

// ---- Packet lists ---------------------------------------------------------------

int packet_list_put(PacketList *list, AVPacket *pkt, int ref) noexcept {
  // Appends one packet in constant time. With ref set the caller keeps its packet and the list
  // holds a new reference; without it the packet is moved into the list and the caller's is left
  // blank. On failure the list is unchanged and the caller still owns the packet.
  auto *e = static_cast<PacketListEntry *>(mem_alloc_zeroed(sizeof(PacketListEntry)));
  if (!e) return AVERR_NOMEM;
  // Zeroed memory is not a blank packet, since a timestamp of 0 would be a real time; packet_init
  // puts the unset values in.
  packet_init(&e->pkt);
  if (ref) {
    int ret = packet_ref(&e->pkt, pkt);
    if (ret < 0) {
      mem_free(e);
      return ret;
    }
  } else {
    // A packet may point at memory it does not own. It gets a reference-counted buffer before it
    // is queued, as the list may outlive that memory.
    int ret = packet_make_refcounted(pkt);
    if (ret < 0) {
      mem_free(e);
      return ret;
    }
    packet_move_ref(&e->pkt, pkt);
  }
  // An empty list has a null tail, and then the entry becomes the head as well.
  if (list->tail)
    list->tail->next = e;
  else
    list->head = e;
  list->tail = e;
  return 0;
}

// Moves the oldest packet out to the caller, who then owns it. An empty list gives AVERR_AGAIN and
// leaves pkt untouched.
int packet_list_get(PacketList *list, AVPacket *pkt) noexcept {
  PacketListEntry *e = list->head;
  if (!e) return AVERR_AGAIN;
  list->head = e->next;
  // When the last entry goes, tail has to be cleared too, or the next packet_list_put would link
  // through freed memory.
  if (!list->head) list->tail = nullptr;
  packet_move_ref(pkt, &e->pkt);
  mem_free(e);
  return 0;
}

// Drops every queued packet and leaves an empty list that can be filled again.
void packet_list_free(PacketList *list) noexcept {
  PacketListEntry *e = list->head;
  while (e) {
    // The link is read first because the entry is gone after mem_free.
    PacketListEntry *next = e->next;
    packet_unref(&e->pkt);
    mem_free(e);
    e = next;
  }
  list->head = list->tail = nullptr;
}

// ---- Classes ------------------------------------------------------------------------

const AVClass *fmt_context_class() noexcept { return &kFormatClass; }
const AVClass *fmt_stream_class() noexcept { return &kStreamClass; }

// Compares with each single-bit value, so 0 and combinations such as 3 match nothing and give
// null, as do bits whose table slot is empty.
const char *disposition_name(int32_t bit) noexcept {
  // The comparison is unsigned so that bit 31 can be tested without shifting into a sign bit.
  for (int i = 0; i < 32; i++)
    if (static_cast<uint32_t>(bit) == (1u << i)) return kDispositionNames[i];
  return nullptr;
}

// The inverse of disposition_name: the position in the table is the bit number, so "forced" at
// position 6 gives 64. The highest named position is 20, so a valid result is positive and cannot
// be confused with an error code.
int32_t disposition_from_name(const char *name) noexcept {
  if (!name) return AVERR_INVAL;
  for (int i = 0; i < 32; i++)
    if (kDispositionNames[i] && std::strcmp(kDispositionNames[i], name) == 0) return static_cast<int32_t>(1u << i);
  return AVERR_INVAL;
}

// ---- Allocation -----------------------------------------------------------------------

AVFormatContext *fmt_alloc_context() noexcept {
  // The public context is a member of a larger private record. fmt_state gets from one to the
  // other, so a context must come from here and not from a plain allocation of AVFormatContext.
  auto *si = static_cast<FormatContextState *>(mem_alloc_zeroed(sizeof(FormatContextState)));
  if (!si) return nullptr;
  AVFormatContext *s = &si->pub;
  // The class has to be in place before option_set_defaults, which finds the option table through
  // it.
  s->fc_class = &kFormatClass;
  s->io_open = default_io_open;
  s->io_close = default_io_close;
  option_set_defaults(s);
  // Zero is a valid time, so unknown times need the explicit marker; the zeroed allocation is not
  // enough.
  s->start_time = AV_TS_UNSET;
  s->duration = AV_TS_UNSET;
  for (auto &id : s->forced_codec_ids) id = CODEC_ID_NONE;
  si->shortest_end = AV_TS_UNSET;
  si->scratch_pkt = packet_alloc();
  si->parse_pkt = packet_alloc();
  // The allocations are checked together. fmt_free_context copes with the half-built context
  // because its counts are zero and its pointers null.
  if (!si->scratch_pkt || !si->parse_pkt) {
    fmt_free_context(&s);
    return nullptr;
  }
  return s;
}

// Tears the context down from the format's state outwards. It does not close s->io; a caller that
// owns or opened I/O has to deal with it before this call, as the pointer is lost here.
void fmt_free_context(AVFormatContext **ps) noexcept {
  if (!ps || !*ps) return;
  AVFormatContext *s = *ps;
  FormatContextState *si = fmt_state(s);
  // Runs first, while the private state and the streams still exist.
  mux_release_state(s);
  if (s->priv) {
    const AVClass *pc = s->demuxer ? s->demuxer->priv_class : s->muxer ? s->muxer->priv_class : nullptr;
    // Options can be freed only through the class pointer at the start of the private state. It is
    // still null if setup stopped before storing it, and then only the memory block is freed.
    if (pc && *static_cast<const AVClass **>(s->priv)) option_free_all(s->priv);
    mem_free(s->priv);
    s->priv = nullptr;
  }
  for (uint32_t i = 0; i < s->stream_count; i++) free_stream(&s->streams[i]);
  mem_free(s->streams);
  s->streams = nullptr;
  s->stream_count = 0;
  // Programs hold stream indexes and not pointers, so they can be freed after the streams.
  for (uint32_t i = 0; i < s->program_count; i++) {
    strdict_free(&s->programs[i]->metadata);
    mem_free(s->programs[i]->stream_indexes);
    mem_free(s->programs[i]);
  }
  mem_free(s->programs);
  for (uint32_t i = 0; i < s->chapter_count; i++) {
    strdict_free(&s->chapters[i]->metadata);
    mem_free(s->chapters[i]);
  }
  mem_free(s->chapters);
  strdict_free(&s->metadata);
  strdict_free(&si->id3v2_meta);
  id3v2_free_extra(&si->id3v2_extra);
  // These queues may still hold packets nobody fetched, each with a reference to its buffer.
  packet_list_free(&si->packet_buffer);
  packet_list_free(&si->parse_queue);
  packet_list_free(&si->raw_packet_buffer);
  packet_free(&si->scratch_pkt);
  packet_free(&si->parse_pkt);
  // Frees the allocated option values, such as the key, the whitelists and the dump separator. It
  // needs the class and the fields, so it comes before the record is freed.
  option_free_all(s);
  // The URL has no row in the option table, so option_free_all does not cover it.
  mem_free(s->url);
  // Frees the record that contains s, so s must not be used afterwards.
  mem_free(si);
  *ps = nullptr;
}

// ---- Streams ----------------------------------------------------------------------------

AVStream *fmt_new_stream(AVFormatContext *s) noexcept {
  // Builds the stream completely before it is added to the context, so a failure at any point
  // leaves the existing streams and their count as they were.
  FormatContextState *si = fmt_state(s);
  // With the default limit of 1000, indexes 0 to 999 are possible and the next request is refused.
  // The second bound keeps the byte size of the pointer array within an int32_t.
  if (s->stream_count >= static_cast<uint32_t>(s->max_streams) || s->stream_count >= INT32_MAX / sizeof(void *)) {
    log_message(s, LOG_ERROR,
                "Number of streams exceeds max_streams parameter (%d), see the documentation if you wish to "
                "increase it\n",
                s->max_streams);
    return nullptr;
  }
  auto **grown = static_cast<AVStream **>(mem_realloc_array(s->streams, s->stream_count + 1, sizeof(AVStream *)));
  if (!grown) return nullptr;
  // Stored at once because the old array may have moved. If a later step fails, the extra slot is
  // harmless: stream_count does not cover it.
  s->streams = grown;

  auto *ss = static_cast<StreamState *>(mem_alloc_zeroed(sizeof(StreamState)));
  if (!ss) return nullptr;
  AVStream *st = &ss->pub;
  DemuxStreamState *ds = &ss->ds;
  st->st_class = &kStreamClass;
  st->params = codec_params_alloc();
  ds->analysis_ctx = codec_context_alloc(nullptr);
  // Both pointers are checked together, and the free functions are called on whichever of them is
  // still null as well.
  if (!st->params || !ds->analysis_ctx) {
    codec_params_free(&st->params);
    codec_context_free(&ds->analysis_ctx);
    mem_free(ss);
    return nullptr;
  }
  packet_init(&st->attached_pic);
  // Any context without a muxer is treated as an input, so a muxing context must have its muxer
  // set before streams are added.
  if (!s->muxer) {
    if (!(ds->info = fmt_alloc_analysis_state())) {
      codec_params_free(&st->params);
      codec_context_free(&ds->analysis_ctx);
      mem_free(ss);
      return nullptr;
    }
    // A default of 33-bit timestamps at 90 kHz, which wrap after about 26.5 hours (8589934592 /
    // 90000 seconds). Demuxers with other timing call this again. It must follow the allocation of
    // analysis_ctx, which receives the time base too.
    fmt_set_pts_info(st, 33, 1, 90000);
    // Input streams begin counting from a relative base until real timestamps are known; output
    // streams start with no decoding time at all.
    ds->cur_dts = RELATIVE_TS_BASE;
  } else {
    ds->cur_dts = AV_TS_UNSET;
  }
  // The index is the count before it is raised, so it equals the stream's position in s->streams.
  st->stream_index = static_cast<int32_t>(s->stream_count);
  st->start_time = AV_TS_UNSET;
  st->duration = AV_TS_UNSET;
  st->discard = DISCARD_DEFAULT;
  ds->first_dts = AV_TS_UNSET;
  ds->wrap_reference = AV_TS_UNSET;
  ds->wrap_behavior = WRAP_IGNORE;
  ds->last_anchor_pts = AV_TS_UNSET;
  ds->order_check_dts = AV_TS_UNSET;
  // Each slot needs the marker, since a zero would be taken for a real timestamp during
  // reordering.
  for (auto &p : ds->pts_reorder_buf) p = AV_TS_UNSET;
  ds->first_discard_sample = 0;
  ds->last_discard_sample = 0;
  // A ratio of 0/1 stands for an unknown aspect ratio, while the denominator stays usable in
  // arithmetic.
  st->sample_aspect_ratio = {0, 1};
  // Each stream gets its own copy of the allowance, so changing the option later affects only
  // streams created after that.
  ds->probe_packets_left = s->max_probe_packets;
  ds->inject_global_side_data = si->inject_global_side_data;
  ds->need_context_update = 1;
  ds->display_aspect_ratio = {0, 0};
  // Minus one means that no depth was declared, which differs from a declared depth of 0.
  ds->declared_reorder_depth = -1;
  // ProbeData requires a filename that is never null.
  ds->stream_probe.filename = "";

  s->streams[s->stream_count++] = st;
  return st;
}

// Finds or creates, so a demuxer may call it each time it meets the id. An existing program is
// returned with its fields unchanged.
AVProgram *fmt_new_program(AVFormatContext *s, int32_t id) noexcept {
  for (uint32_t i = 0; i < s->program_count; i++)
    if (s->programs[i]->id == id) return s->programs[i];
  auto *p = static_cast<AVProgram *>(mem_alloc_zeroed(sizeof(AVProgram)));
  if (!p) return nullptr;
  auto **grown =
      static_cast<AVProgram **>(mem_realloc_array(s->programs, s->program_count + 1, sizeof(AVProgram *)));
  // The array failed to grow, so the old one is still valid and stays in the context; only the new
  // program is dropped.
  if (!grown) {
    mem_free(p);
    return nullptr;
  }
  s->programs = grown;
  p->id = id;
  p->discard = DISCARD_NONE;
  // The program number starts out equal to the id, and a demuxer may overwrite it.
  p->program_num = id;
  // Minus one marks a PID as not known, because 0 is a possible PID value.
  p->pmt_pid = -1;
  p->pcr_pid = -1;
  p->start_time = AV_TS_UNSET;
  p->end_time = AV_TS_UNSET;
  p->pts_wrap_reference = AV_TS_UNSET;
  p->pts_wrap_behavior = WRAP_IGNORE;
  s->programs[s->program_count++] = p;
  return p;
}

// Returns without a report when the index is out of range, the program does not exist or memory
// runs out, so the stream must be created before it is linked.
void fmt_program_add_stream(AVFormatContext *s, int32_t program_id, uint32_t stream_index) noexcept {
  if (stream_index >= s->stream_count) return;
  for (uint32_t i = 0; i < s->program_count; i++) {
    AVProgram *p = s->programs[i];
    if (p->id != program_id) continue;
    // Containers can repeat their program tables, so a stream already listed is left alone.
    for (uint32_t j = 0; j < p->stream_index_count; j++)
      if (p->stream_indexes[j] == stream_index) return;
    auto *grown =
        static_cast<uint32_t *>(mem_realloc_array(p->stream_indexes, p->stream_index_count + 1, sizeof(uint32_t)));
    if (!grown) return;
    p->stream_indexes = grown;
    p->stream_indexes[p->stream_index_count++] = stream_index;
    // fmt_new_program keeps ids unique, so the search can stop at the first match.
    return;
  }
}

// Creates a chapter or updates the one with the same id. As long as ids arrive in rising order a
// new one cannot be a duplicate, and the search through the existing chapters is skipped.
AVChapter *fmt_new_chapter(AVFormatContext *s, int64_t id, AVFraction time_base, int64_t start, int64_t end,
                           const char *title) noexcept {
  FormatContextState *si = fmt_state(s);
  // Equal times are accepted, and the order is checked only when both ends are known.
  if (end != AV_TS_UNSET && start != AV_TS_UNSET && end < start) {
    log_message(s, LOG_ERROR, "Chapter end time %" PRId64 " before start %" PRId64 "\n", end, start);
    return nullptr;
  }
  AVChapter *ch = nullptr;
  if (!s->chapter_count) {
    si->chapter_ids_monotonic = 1;
  } else if (!si->chapter_ids_monotonic || s->chapters[s->chapter_count - 1]->id >= id) {
    si->chapter_ids_monotonic = 0;
    for (uint32_t i = 0; i < s->chapter_count; i++)
      if (s->chapters[i]->id == id) ch = s->chapters[i];
  }
  // No match, or no search was needed, so a new chapter is appended.
  if (!ch) {
    ch = static_cast<AVChapter *>(mem_alloc_zeroed(sizeof(AVChapter)));
    if (!ch) return nullptr;
    auto **grown =
        static_cast<AVChapter **>(mem_realloc_array(s->chapters, s->chapter_count + 1, sizeof(AVChapter *)));
    if (!grown) {
      mem_free(ch);
      return nullptr;
    }
    s->chapters = grown;
    s->chapters[s->chapter_count++] = ch;
  }
  // Without a new title an updated chapter keeps the one it had.
  if (title && strdict_set(&ch->metadata, "title", title, 0) < 0) {
    // The chapter stays without a title.
  }
  // These assignments serve both cases, so a repeated id replaces the earlier times and time base.
  ch->id = id;
  ch->time_base = time_base;
  ch->start = start;
  ch->end = end;
  return ch;
}

// Reduces the fraction and stores it, so 2/50 becomes 1/25 with 2 logged as the common factor.
// Timestamps already stored in the stream are not rescaled, so it belongs before the first of them
// is set.
void fmt_set_pts_info(AVStream *st, int32_t pts_wrap_bits, uint32_t numerator, uint32_t denominator) noexcept {
  AVFraction tb{0, 0};
  if (fraction_reduce(&tb.numerator, &tb.denominator, numerator, denominator, INT32_MAX)) {
    // The test for zero guards the division in the message below.
    if (tb.numerator != 0 && static_cast<uint32_t>(tb.numerator) != numerator)
      log_message(st, LOG_DEBUG, "st:%d removing common factor %d from timebase\n", st->stream_index,
                  static_cast<int>(numerator / static_cast<uint32_t>(tb.numerator)));
  }
  // A zero numerator or denominator ends up here, and so does a value that does not fit. The
  // stream then keeps its previous time base and wrap bits.
  if (tb.numerator <= 0 || tb.denominator <= 0) {
    log_message(st, LOG_ERROR, "Ignoring attempt to set invalid timebase %d/%d for st:%d\n", tb.numerator,
                tb.denominator, st->stream_index);
    return;
  }
  st->time_base = tb;
  // The analysis decoder reads packet times in this unit, so it has to change together with the
  // stream.
  if (AVCodecContext *ac = fmt_stream_state(st)->analysis_ctx) ac->pkt_timebase = tb;
  st->pts_wrap_bits = pts_wrap_bits;
}

// ---- Stream side data -------------------------------------------------------------------

int fmt_stream_add_side_data(AVStream *st, AVPacketSideDataKind kind, uint8_t *data, size_t size) noexcept {
  // On success the stream owns data and later frees it with mem_free; on an error the caller still
  // owns it. The limit leaves room for padding within an int32_t.
  if (size > INT32_MAX - PACKET_PADDING) return AVERR_INVAL;
  for (int32_t i = 0; i < st->side_data_count; i++) {
    if (st->side_data[i].kind == kind) {
      // Replacing frees the old payload, so a pointer obtained earlier from
      // fmt_stream_get_side_data for this kind is no longer valid.
      mem_free(st->side_data[i].data);
      st->side_data[i].data = data;
      st->side_data[i].size = static_cast<int32_t>(size);
      return 0;
    }
  }
  // Only a new kind is counted against the limit; replacing one still works when the array is
  // full.
  if (st->side_data_count >= PACKET_SIDE_DATA_MAX) return AVERR_INVAL;
  auto *grown = static_cast<AVPacketSideData *>(
      mem_realloc_array(st->side_data, static_cast<size_t>(st->side_data_count) + 1, sizeof(AVPacketSideData)));
  if (!grown) return AVERR_NOMEM;
  st->side_data = grown;
  // The entry is filled before the count is raised, so the count covers only complete entries.
  st->side_data[st->side_data_count].data = data;
  st->side_data[st->side_data_count].size = static_cast<int32_t>(size);
  st->side_data[st->side_data_count].kind = kind;
  st->side_data_count++;
  return 0;
}

// Allocates a zeroed payload, attaches it and returns it for the caller to fill in. The stream
// owns it, so the caller must not free it.
uint8_t *fmt_stream_new_side_data(AVStream *st, AVPacketSideDataKind kind, size_t size) noexcept {
  // Checked before the padding is added, so the sum cannot wrap around to a small allocation.
  if (size > static_cast<size_t>(INT32_MAX - PACKET_PADDING)) return nullptr;
  // The padding is not part of the recorded size; it lets bit readers run a little past the end.
  auto *data = static_cast<uint8_t *>(mem_alloc_zeroed(size + PACKET_PADDING));
  if (!data) return nullptr;
  if (fmt_stream_add_side_data(st, kind, data, size) < 0) {
    // The stream did not take ownership, so the payload has to be freed here.
    mem_free(data);
    return nullptr;
  }
  return data;
}

// Returns the stream's own buffer, not a copy. The size pointer may be null, and it receives 0
// when the kind is absent.
uint8_t *fmt_stream_get_side_data(const AVStream *st, AVPacketSideDataKind kind, size_t *size) noexcept {
  for (int32_t i = 0; i < st->side_data_count; i++) {
    if (st->side_data[i].kind == kind) {
      if (size) *size = static_cast<size_t>(st->side_data[i].size);
      return st->side_data[i].data;
    }
  }
  if (size) *size = 0;
  return nullptr;
}

// ---- Attached pictures ---------------------------------------------------------------------

int fmt_queue_attached_pictures(AVFormatContext *s) noexcept {
  // Puts the pictures in the raw packet queue, in stream order. An error part of the way through
  // leaves the earlier ones queued.
  FormatContextState *si = fmt_state(s);
  for (uint32_t i = 0; i < s->stream_count; i++) {
    AVStream *st = s->streams[i];
    // Streams the caller discards completely are passed over, so their pictures are not delivered.
    if (!(st->disposition & DISPOSITION_ATTACHED_PIC) || st->discard >= DISCARD_ALL) continue;
    if (st->attached_pic.size <= 0) {
      log_message(s, LOG_WARNING, "Attached picture on stream %d has invalid size, ignoring\n", static_cast<int>(i));
      // One empty picture does not stop the others from being queued.
      continue;
    }
    // Queued by reference: the stream keeps its picture, so it can be queued again later.
    int ret = packet_list_put(&si->raw_packet_buffer, &st->attached_pic, 1);
    if (ret < 0) return ret;
    // The tail is the entry just added. Index and key flag are set on that copy, leaving the
    // stream's own packet as it was.
    si->raw_packet_buffer.tail->pkt.stream_index = st->stream_index;
    si->raw_packet_buffer.tail->pkt.flags |= PACKET_FLAG_KEY;
  }
  return 0;
}
