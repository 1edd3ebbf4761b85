// Muxing core: output contexts, initialisation checks, timestamp completion,
// bitstream filters, negative-timestamp avoidance, packet writing, header
// and trailer.
#include "format/mux.h"

#include <atomic>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <new>

#include "codec/bsf/bsf.h"
#include "codec/codec_desc.h"
#include "format/demux.h"
#include "format/interleave.h"
#include "format/io/ioctx.h"
#include "util/dict.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/option.h"
#include "util/parse.h"
#include "util/rational.h"

// ---- Muxing state of contexts and streams -----------------------------------------

namespace {

// Takes packets from the caller to a muxer's callbacks. Setup validates the streams, picks an
// interleaving function and prepares timestamp generators; packets then get missing durations and
// timestamps filled in, may pass through a bitstream filter, and are either written at once or
// queued until their turn comes. Just before the callback, timestamps are shifted by the user's
// offset and, if wanted, out of the negative range. Muxing state hangs off the context, with one
// entry per stream that the streams also point to. The header must come before packets, and the
// trailer drains filters and queue before freeing that state.
void free_stream_state(MuxStreamState *ms) {
  if (!ms) return;
  bsf_free(&ms->bsf_ctx);
  mem_free(ms);
}

MuxContextState *find_state(const AVFormatContext *s) { return fmt_state(s)->mux; }

// A fresh state for s, replacing one left from an earlier initialisation.
MuxContextState *create_state(AVFormatContext *s) {
  auto *mc = static_cast<MuxContextState *>(mem_alloc_zeroed(sizeof(MuxContextState)));
  if (!mc) return nullptr;
  mc->owner = s;
  mc->neg_ts_status = NEG_TS_UNKNOWN;
  // The old state is released only after the new one is allocated, so running out of memory leaves
  // the context as it was.
  mux_release_state(s);
  fmt_state(s)->mux = mc;
  return mc;
}

// Reusing an existing state keeps settings made before initialisation, such as the choice made in
// mux_use_pts_for_negative_ts.
MuxContextState *get_or_create_state(AVFormatContext *s) {
  MuxContextState *mc = find_state(s);
  return mc ? mc : create_state(s);
}

// Makes sure every stream of s has its muxing state.
int ensure_stream_states(AVFormatContext *s, MuxContextState *mc) {
  if (mc->stream_state_count >= s->stream_count) return 0;
  auto **states = static_cast<MuxStreamState **>(
      mem_realloc_array(mc->stream_states, s->stream_count, sizeof(MuxStreamState *)));
  if (!states) return AVERR_NOMEM;
  // The array may have moved, so the new pointer is stored before anything else can fail.
  mc->stream_states = states;
  for (uint32_t i = mc->stream_state_count; i < s->stream_count; i++) {
    auto *ms = static_cast<MuxStreamState *>(mem_alloc_zeroed(sizeof(MuxStreamState)));
    if (!ms) return AVERR_NOMEM;
    // An unset cur_dts lets the stream's first packet pass the check for increasing dts.
    ms->cur_dts = AV_TS_UNSET;
    for (auto &v : ms->pts_reorder_buf) v = AV_TS_UNSET;
    fmt_stream_mux(s->streams[i]) = ms;
    mc->stream_states[i] = ms;
    // The count grows with each finished entry, so a failure midway leaves a state that can be
    // released or extended later.
    mc->stream_state_count = i + 1;
  }
  return 0;
}

}  // namespace

MuxContextState *mux_context_state(const AVFormatContext *s) noexcept { return find_state(s); }

MuxStreamState *mux_stream_state(const AVStream *st) noexcept { return fmt_stream_mux(st); }

// Creates the state if needed, so it may be called before initialisation. If that allocation fails
// the setting is silently dropped.
void mux_use_pts_for_negative_ts(AVFormatContext *s, int use_pts) noexcept {
  if (MuxContextState *mc = get_or_create_state(s)) mc->use_pts_for_neg_ts = use_pts ? 1 : 0;
}

// Frees the queue, the stream states with their filters, and the context state. A second call
// finds no state and returns.
void mux_release_state(AVFormatContext *s) noexcept {
  if (!s) return;
  MuxContextState *mc = fmt_state(s)->mux;
  if (!mc) return;
  fmt_state(s)->mux = nullptr;
  mux_queue_free(mc);
  for (uint32_t i = 0; i < mc->stream_state_count; i++) {
    // Clearing the stream's own pointer keeps it from referring to freed memory while the stream
    // lives on.
    if (i < s->stream_count) fmt_stream_mux(s->streams[i]) = nullptr;
    free_stream_state(mc->stream_states[i]);
  }
  mem_free(mc->stream_states);
  mem_free(mc);
}

// ---- Codec tag tables --------------------------------------------------------------

uint32_t codec_tag_from_table(const AVCodecTag *table, AVCodecID id) noexcept {
  // Tables end with a row whose id is CODEC_ID_NONE. A null table counts as empty, and 0 means no
  // tag was found.
  for (; table && table->id != CODEC_ID_NONE; table++)
    if (table->id == id) return table->tag;
  return 0;
}

AVCodecID codec_id_from_table(const AVCodecTag *table, uint32_t tag) noexcept {
  for (; table && table->id != CODEC_ID_NONE; table++)
    if (table->tag == tag) return table->id;
  return CODEC_ID_NONE;
}

// The list of tables ends with a null pointer. A table that yields 0 is passed over, so a later
// one can still supply a tag.
uint32_t fmt_codec_get_tag(const AVCodecTag *const *tables, AVCodecID id) noexcept {
  for (int i = 0; tables && tables[i]; i++)
    if (uint32_t tag = codec_tag_from_table(tables[i], id)) return tag;
  return 0;
}

AVCodecID fmt_codec_get_id(const AVCodecTag *const *tables, uint32_t tag) noexcept {
  for (int i = 0; tables && tables[i]; i++) {
    AVCodecID id = codec_id_from_table(tables[i], tag);
    if (id != CODEC_ID_NONE) return id;
  }
  return CODEC_ID_NONE;
}

// True when some row pairs this id with this tag. found_tag receives the first tag listed for the
// id, even if a later row matches, or 0 if the id is not listed.
bool fmt_codec_tag_valid(const AVCodecTag *const *tables, AVCodecID id, uint32_t tag, uint32_t *found_tag) noexcept {
  bool have_tag = false;
  if (found_tag) *found_tag = 0;
  for (int i = 0; tables && tables[i]; i++) {
    for (const AVCodecTag *row = tables[i]; row->id != CODEC_ID_NONE; row++) {
      if (row->id != id) continue;
      if (!have_tag && found_tag) *found_tag = row->tag;
      // A separate flag is needed because the first tag found may itself be 0.
      have_tag = true;
      if (row->tag == tag) return true;
    }
  }
  return false;
}

// ---- Guessing -------------------------------------------------------------------------

AVCodecID fmt_guess_codec(const AVMuxer *muxer, const char *short_name, const char *filename, const char *mime_type,
                          AVMediaKind kind) noexcept {
  // For the segment muxers the file name selects the muxer whose default codecs are used; if
  // nothing fits the name, their own defaults stay.
  if (muxer && muxer->name && (std::strcmp(muxer->name, "segment") == 0 || std::strcmp(muxer->name, "ssegment") == 0)) {
    if (const AVMuxer *m = fmt_guess_muxer(nullptr, filename, nullptr)) muxer = m;
  }
  if (!muxer) return CODEC_ID_NONE;
  (void)short_name;
  (void)mime_type;
  switch (kind) {
    case MEDIA_KIND_VIDEO: return muxer->video_codec;
    case MEDIA_KIND_AUDIO: return muxer->audio_codec;
    case MEDIA_KIND_SUBTITLE: return muxer->subtitle_codec;
    default: return CODEC_ID_NONE;
  }
}

int fmt_query_codec(const AVMuxer *muxer, AVCodecID id, int strictness) noexcept {
  if (!muxer) return AVERR_INVAL;
  // The muxer's own answer comes first, then its tag tables, and its default codecs only if it has
  // neither. AVERR_PATCHWELCOME therefore means that support is unknown, not that it is refused.
  if (muxer->op_query_codec) return muxer->op_query_codec(id, strictness);
  if (muxer->codec_tags) return fmt_codec_get_tag(muxer->codec_tags, id) != 0 ? 1 : 0;
  if (id == muxer->video_codec || id == muxer->audio_codec || id == muxer->subtitle_codec ||
      (id != CODEC_ID_NONE && id == muxer->data_codec))
    return 1;
  return AVERR_PATCHWELCOME;
}

// ---- Output contexts ---------------------------------------------------------------------

namespace {

int alloc_priv(AVFormatContext *s, AVStrDict **options) {
  const AVMuxer *m = s->muxer;
  // Nothing is done if the private data already exists, so initialisation can call this again for
  // a context that was set up earlier.
  if (s->priv || m->priv_size <= 0) return 0;
  s->priv = mem_alloc_zeroed(static_cast<size_t>(m->priv_size));
  if (!s->priv) return AVERR_NOMEM;
  if (m->priv_class) {
    *static_cast<const AVClass **>(s->priv) = m->priv_class;
    // Runs after the class pointer is stored at the start of the private data, since the option
    // code finds the option list through it.
    option_set_defaults(s->priv);
    if (options) {
      int ret = option_apply_dict(s->priv, options, 0);
      // On failure the private data stays attached to the context, whose owner frees it.
      if (ret < 0) return ret;
    }
  }
  return 0;
}

}  // namespace

// An explicit muxer wins over a format name, and a name over the file name. An unknown format name
// is an error even if the file name would have matched. On failure *out stays null.
int fmt_alloc_output_context(AVFormatContext **out, const AVMuxer *muxer, const char *format_name,
                             const char *filename) noexcept {
  if (!out) return AVERR_INVAL;
  *out = nullptr;
  AVFormatContext *s = fmt_alloc_context();
  if (!s) {
    log_message(nullptr, LOG_ERROR, "Out of memory\n");
    return AVERR_NOMEM;
  }
  if (!muxer) {
    if (format_name) {
      muxer = fmt_guess_muxer(format_name, nullptr, nullptr);
      if (!muxer) {
        log_message(s, LOG_ERROR, "Requested output format '%s' is not a suitable output format\n", format_name);
        fmt_free_context(&s);
        return AVERR_INVAL;
      }
    } else {
      muxer = fmt_guess_muxer(nullptr, filename, nullptr);
      if (!muxer) {
        log_message(s, LOG_ERROR, "Unable to find a suitable output format for '%s'\n", filename ? filename : "");
        fmt_free_context(&s);
        return AVERR_INVAL;
      }
    }
  }
  s->muxer = muxer;
  int ret = alloc_priv(s, nullptr);
  if (ret >= 0 && filename) {
    mem_free(s->url);
    if (!(s->url = mem_strdup(filename))) ret = AVERR_NOMEM;
  }
  if (ret >= 0 && !create_state(s)) ret = AVERR_NOMEM;
  // Failures after the muxer is chosen meet here. The muxing state goes first because releasing it
  // still needs the context.
  if (ret < 0) {
    if (ret == AVERR_NOMEM) log_message(s, LOG_ERROR, "Out of memory\n");
    mux_release_state(s);
    fmt_free_context(&s);
    return ret;
  }
  *out = s;
  return 0;
}

namespace {

bool has_flag(const AVFormatContext *s, int32_t f) { return (s->muxer->flags & f) != 0; }

void update_encoder_metadata(AVFormatContext *s) {
  // A null value removes the key, so bit-exact output does not carry the version string.
  if (s->flags & FMT_FLAG_BITEXACT)
    (void)strdict_set(&s->metadata, "encoder", nullptr, 0);
  else
    (void)strdict_set(&s->metadata, "encoder", "Diro60.3.100", 0);
  // Keys such as "encoder-foo" describe an earlier tool chain.
  const AVStrDictEntry *e = nullptr;
  // The search restarts from the beginning each time because the entry just found has been
  // removed. Leaving on failure prevents an endless loop over an entry that stays.
  while ((e = strdict_get(s->metadata, "encoder-", nullptr, DICT_PREFIX_MATCH)))
    if (strdict_set(&s->metadata, e->key, nullptr, 0) < 0) break;
}

// Fills in defaults, rejects parameters the muxer cannot use and settles the codec tag. It changes
// the stream's parameters in place.
int check_stream(AVFormatContext *s, MuxContextState *mc, AVStream *st, MuxStreamState *ms) {
  AVCodecParams *par = st->params;
  // Without a valid time base, audio counts in samples and everything else, including audio
  // without a rate, in 1/90000 s with 33-bit timestamps.
  if (st->time_base.numerator <= 0 || st->time_base.denominator <= 0) {
    if (par->kind == MEDIA_KIND_AUDIO && par->sample_rate > 0)
      fmt_set_pts_info(st, 64, 1, static_cast<uint32_t>(par->sample_rate));
    else
      fmt_set_pts_info(st, 33, 1, 90000);
  }
  switch (par->kind) {
    case MEDIA_KIND_AUDIO:
      if (par->sample_rate <= 0) {
        log_message(s, LOG_ERROR, "sample rate not set\n");
        return AVERR_INVAL;
      }
      if (!par->block_align)
        par->block_align = par->ch_layout.count * codec_bits_per_sample(par->codec_id) / 8;
      break;
    case MEDIA_KIND_VIDEO:
      if ((par->width <= 0 || par->height <= 0) && !has_flag(s, FMT_NO_DIMENSIONS)) {
        log_message(s, LOG_ERROR, "dimensions not set\n");
        return AVERR_INVAL;
      }
      {
        const AVFraction a = st->sample_aspect_ratio, b = par->sample_aspect_ratio;
        // The two ratios are compared only if both are known; a zero in either means unspecified.
        if (a.numerator && a.denominator && b.numerator && b.denominator) {
          const double da = fraction_to_double(a), db = fraction_to_double(b);
          const double diff = da > db ? da - db : db - da;
          // A relative difference of 0.4 % is tolerated to absorb rounding: 1.0 against 1.003
          // passes, 1.0 against 1.005 does not.
          if (diff > 0.004 * da) {
            log_message(s, LOG_ERROR, "Aspect ratio mismatch between muxer (%d/%d) and encoder layer (%d/%d)\n",
                        a.numerator, a.denominator, b.numerator, b.denominator);
            return AVERR_INVAL;
          }
        }
      }
      break;
    default: break;
  }
  if (const AVCodecDesc *desc = codec_desc_get(par->codec_id)) {
    ms->reorder = (desc->props & CODEC_PROP_REORDER) ? 1 : 0;
    ms->intra_only = (desc->props & CODEC_PROP_INTRA_ONLY) ? 1 : 0;
  }
  const AVCodecTag *const *tables = s->muxer->codec_tags;
  if (tables) {
    if (par->codec_tag) {
      uint32_t expected = 0;
      bool valid = fmt_codec_tag_valid(tables, par->codec_id, par->codec_tag, &expected);
      if (!valid && par->codec_id == CODEC_ID_RAWVIDEO) {
        // Raw video may carry a tag the container does not list. If the container has no tag for
        // raw video or just the generic "raw ", the stream's tag is dropped and chosen again
        // below.
        const uint32_t raw_tag = fmt_codec_get_tag(tables, CODEC_ID_RAWVIDEO);
        if (raw_tag == 0 || raw_tag == (uint32_t{'r'} | uint32_t{'a'} << 8 | uint32_t{'w'} << 16 | uint32_t{' '} << 24))
          par->codec_tag = 0;
      }
      if (par->codec_tag && !valid && fmt_codec_get_id(tables, par->codec_tag) != par->codec_id) {
        // Spells a tag with its lowest byte first and dots for unprintable bytes, so 0x31637661
        // reads "avc1".
        auto tag_text = [](uint32_t t, char *out) {
          for (int i = 0; i < 4; i++) {
            const int c = static_cast<int>(t >> (8 * i) & 0xFF);
            out[i] = (c >= 32 && c < 127) ? static_cast<char>(c) : '.';
          }
          out[4] = '\0';
        };
        char have[5], want[5];
        tag_text(par->codec_tag, have);
        tag_text(expected, want);
        log_message(s, LOG_ERROR, "Tag %s incompatible with output codec id '%d' (%s)\n", have,
                    static_cast<int>(par->codec_id), want);
        return AVERR_INVALIDDATA;
      }
    }
    // Reached with 0 when no tag was given or it was dropped above; the result stays 0 if the
    // tables have none for this codec.
    if (!par->codec_tag) par->codec_tag = fmt_codec_get_tag(tables, par->codec_id);
  }
  // Attachments receive no packets, so they do not count when deciding whether interleaving is
  // needed.
  if (par->kind != MEDIA_KIND_ATTACHMENT) mc->nb_interleaved++;
  return 0;
}

// Hands the packet straight back. interleaved_write clears has_packet after the first round, so
// the second call returns 0 and ends its loop.
int pass_through_interleave(AVFormatContext *, AVPacket *, int, int has_packet) { return has_packet ? 1 : 0; }

// The options a call works on, freed on every way out unless handed back.
struct OptionsCopy {
  AVStrDict *dict = nullptr;
  ~OptionsCopy() { strdict_free(&dict); }
};

// Returns 1 if the muxer's init callback has already settled the streams, 0 if that is left to the
// header, or a negative error.
int init_muxer(AVFormatContext *s, AVStrDict **options) {
  MuxContextState *mc = get_or_create_state(s);
  if (!mc) return AVERR_NOMEM;
  OptionsCopy tmp;
  int ret = 0;
  // Working on a copy leaves the caller's dictionary untouched if initialisation fails.
  if (options && (ret = strdict_copy(&tmp.dict, *options, 0)) < 0) return ret;
  if ((ret = option_apply_dict(s, &tmp.dict, 0)) < 0) return ret;
  // This covers private data that already exists; otherwise alloc_priv below applies the same
  // options once it has created it.
  if (s->priv && s->muxer->priv_class && (ret = option_apply_dict(s->priv, &tmp.dict, SEARCH_CHILDREN)) < 0)
    return ret;
  if (!s->url && !(s->url = mem_strdup(""))) return AVERR_NOMEM;
  if (s->stream_count == 0 && !has_flag(s, FMT_NO_STREAMS)) {
    log_message(s, LOG_ERROR, "No streams to mux were specified\n");
    return AVERR_INVAL;
  }
  if ((ret = ensure_stream_states(s, mc)) < 0) return ret;
  // check_stream only counts upwards, so the counter must start from zero on a repeated
  // initialisation.
  mc->nb_interleaved = 0;
  for (uint32_t i = 0; i < s->stream_count; i++) {
    if ((ret = check_stream(s, mc, s->streams[i], mc->stream_states[i])) < 0) return ret;
  }
  if (s->muxer->op_interleave)
    mc->interleave = s->muxer->op_interleave;
  else if (mc->nb_interleaved > 1)
    mc->interleave = interleave_by_dts;
  else
    mc->interleave = pass_through_interleave;

  if ((ret = alloc_priv(s, &tmp.dict)) < 0) return ret;
  update_encoder_metadata(s);

  if (s->muxer->op_init) {
    ret = s->muxer->op_init(s);
    if (ret < 0) {
      if (s->muxer->op_deinit) s->muxer->op_deinit(s);
      return ret;
    }
    // A result of 0 means the streams are ready now, while a positive one postpones that to the
    // header.
    mc->streams_initialised = ret == 0;
  } else {
    mc->streams_initialised = 0;
  }
  mc->initialised = 1;
  if (options) {
    strdict_free(options);
    *options = tmp.dict;
    // The remaining options now belong to the caller; without this reset the destructor of tmp
    // would free them too.
    tmp.dict = nullptr;
  }
  return s->muxer->op_init && mc->streams_initialised ? 1 : 0;
}

// Sets up the made-up timestamps and the policy for negative ones. The stream time bases must be
// final, as the generators are derived from them.
int init_pts(AVFormatContext *s, MuxContextState *mc) {
  for (uint32_t i = 0; i < s->stream_count; i++) {
    AVStream *st = s->streams[i];
    MuxStreamState *ms = mc->stream_states[i];
    int64_t den = 0;
    switch (st->params->kind) {
      // An audio packet later adds time_base.denominator * samples to the numerator. With 1/90000
      // and 48000 Hz, 1024 samples add 92160000 / 48000 = 1920 ticks.
      case MEDIA_KIND_AUDIO: den = int64_t{st->time_base.numerator} * st->params->sample_rate; break;
      case MEDIA_KIND_VIDEO: den = int64_t{st->time_base.numerator} * st->time_base.denominator; break;
      default: break;
    }
    if (den == 0 && st->params->kind != MEDIA_KIND_AUDIO && st->params->kind != MEDIA_KIND_VIDEO) continue;
    // Audio without a sample rate ends up here, since the generator would have to divide by zero.
    if (den <= 0) return AVERR_INVALIDDATA;
    // Starting at half the denominator makes the later truncation round to the nearest tick.
    ms->pts_gen = {0, den / 2, den};
  }
  mc->neg_ts_status = NEG_TS_UNKNOWN;
  // A negative setting means automatic: shifting is off for muxers that accept negative timestamps
  // or use none, and on for the others.
  if (s->avoid_negative_ts < 0) {
    if (s->muxer->flags & (FMT_TS_NEGATIVE | FMT_NO_TIMESTAMPS)) {
      s->avoid_negative_ts = FMT_AVOID_NEG_TS_DISABLED;
      mc->neg_ts_status = NEG_TS_DISABLED;
    } else {
      s->avoid_negative_ts = FMT_AVOID_NEG_TS_MAKE_NON_NEGATIVE;
    }
  } else if (s->avoid_negative_ts == FMT_AVOID_NEG_TS_DISABLED) {
    mc->neg_ts_status = NEG_TS_DISABLED;
  }
  return 0;
}

// The value 1 or the context flag forces a real flush, any other non-zero value only leaves a
// marker in the stream, and 0 does nothing.
void flush_if_needed(AVFormatContext *s) {
  if (!s->io) return;
  if (s->flush_packets == 1 || (s->flags & FMT_FLAG_FLUSH_PACKETS))
    ioctx_flush(s->io);
  else if (s->flush_packets && !has_flag(s, FMT_NO_FILE))
    ioctx_write_marker(s->io, AV_TS_UNSET, MARK_FLUSH);
}

}  // namespace

// An optional step before the header, for callers that want the streams settled early. The result
// 1 tells them that timestamps are already set up.
int fmt_init_output(AVFormatContext *s, AVStrDict **options) noexcept {
  if (!s || !s->muxer) return AVERR_INVAL;
  MuxContextState *mc = get_or_create_state(s);
  if (!mc) return AVERR_NOMEM;
  int ret = init_muxer(s, options);
  if (ret < 0) return ret;
  if (ret == 1) {
    if ((ret = init_pts(s, mc)) < 0) return ret;
    return 1;
  }
  return 0;
}

int fmt_write_header(AVFormatContext *s, AVStrDict **options) noexcept {
  if (!s || !s->muxer) return AVERR_INVAL;
  MuxContextState *mc = get_or_create_state(s);
  if (!mc) return AVERR_NOMEM;
  int ret = 0;
  // After an earlier fmt_init_output this step is skipped, and the options passed here are then
  // not looked at.
  if (!mc->initialised) {
    if ((ret = init_muxer(s, options)) < 0) return ret;
  }
  // A failure from here on undoes the initialisation.
  auto abandon = [s, mc](int err) {
    if (mc->initialised && s->muxer->op_deinit) s->muxer->op_deinit(s);
    mc->initialised = 0;
    mc->streams_initialised = 0;
    return err;
  };
  // Remembered before the header is written, because it decides below who sets up the timestamps
  // and is also the return value.
  const int streams_were_initialised = mc->streams_initialised;
  const bool marks = s->io && !has_flag(s, FMT_NO_FILE);
  if (marks) ioctx_write_marker(s->io, AV_TS_UNSET, MARK_HEADER);
  if (s->muxer->op_write_header) {
    ret = s->muxer->op_write_header(s);
    // Output is buffered, so the callback can succeed although the underlying write has failed.
    if (ret >= 0 && s->io && s->io->io_error < 0) ret = s->io->io_error;
    if (ret < 0) return abandon(ret);
    flush_if_needed(s);
  }
  if (marks) ioctx_write_marker(s->io, AV_TS_UNSET, MARK_UNKNOWN);
  if (!streams_were_initialised) {
    // Done after the header callback because that callback can still change the time bases the
    // generators depend on.
    if ((ret = init_pts(s, mc)) < 0) return abandon(ret);
  }
  return streams_were_initialised;
}

// ---- Packet entry ---------------------------------------------------------------------

namespace {

// Shared by all contexts in the process, so the warning appears once overall; the atomic exchange
// keeps that true across threads.
std::atomic<int> g_made_up_pts_warned{0};

// Adds to a mixed number and keeps 0 <= numerator < denominator. With denominator 48000 and
// numerator 24000, adding 92160000 raises value by 1920 and leaves 24000.
void frac_add(PtsGenerator *f, int64_t incr) {
  int64_t num = f->numerator + incr;
  const int64_t den = f->denominator;
  if (den <= 0) return;
  if (num < 0) {
    f->value += num / den;
    num %= den;
    // C++ division truncates towards zero, so a negative remainder is moved up by one unit: -1
    // over 10 becomes value - 1 and 9 / 10.
    if (num < 0) {
      num += den;
      f->value--;
    }
  } else if (num >= den) {
    f->value += num / den;
    num %= den;
  }
  f->numerator = num;
}

// Samples of one audio packet, 0 when unknown.
int packet_samples(const AVCodecParams *par, int bytes) {
  const int bps = codec_exact_bits_per_sample(par->codec_id);
  const int ch = par->ch_layout.count;
  // Uncompressed audio follows from the size: 4096 bytes of 16-bit stereo are 4096 * 8 / 32 = 1024
  // samples. Other codecs fall back to their fixed frame size.
  if (bps > 0 && ch > 0) return static_cast<int>(int64_t{bytes} * 8 / (int64_t{bps} * ch));
  if (par->frame_size > 0 && bytes > 0) return par->frame_size;
  return 0;
}

void guess_duration(AVFormatContext *s, AVStream *st, AVPacket *pkt) {
  // Subtitles may keep a negative duration; in other streams it is reset to 0 and then guessed
  // like a missing one.
  if (pkt->duration < 0 && st->params->kind != MEDIA_KIND_SUBTITLE) {
    log_message(s, LOG_WARNING, "Packet with invalid duration %lld in stream %d\n",
                static_cast<long long>(pkt->duration), pkt->stream_index);
    pkt->duration = 0;
  }
  if (pkt->duration) return;
  switch (st->params->kind) {
    case MEDIA_KIND_VIDEO:
      // At 25 frames per second and a time base of 1/90000 this gives 3600. Without a frame rate,
      // a time base coarser than a millisecond is taken to tick once per frame.
      if (st->avg_frame_rate.numerator > 0 && st->avg_frame_rate.denominator > 0)
        pkt->duration = scale_to_base(1, fraction_invert(st->avg_frame_rate), st->time_base);
      else if (int64_t{st->time_base.numerator} * 1000 > st->time_base.denominator)
        pkt->duration = 1;
      break;
    case MEDIA_KIND_AUDIO: {
      const int n = packet_samples(st->params, pkt->size);
      if (n && st->params->sample_rate > 0)
        pkt->duration = scale_to_base(n, AVFraction{1, st->params->sample_rate}, st->time_base);
      break;
    }
    default: break;
  }
}

// Completes missing timestamps, checks them and then records the dts. On an error the recorded dts
// stays at the previous packet's value.
int compute_fields(AVFormatContext *s, MuxContextState *mc, AVStream *st, MuxStreamState *ms, AVPacket *pkt) {
  const int delay = st->params->video_delay;
  if (!mc->missing_ts_warned && !has_flag(s, FMT_NO_TIMESTAMPS) &&
      (!(st->disposition & DISPOSITION_ATTACHED_PIC) || (st->disposition & DISPOSITION_TIMED_THUMBNAILS)) &&
      (pkt->pts == AV_TS_UNSET || pkt->dts == AV_TS_UNSET)) {
    log_message(s, LOG_WARNING,
                "Timestamps are unset in a packet for stream %d. This is deprecated and will stop working in the "
                "future. Fix your code to set the timestamps properly\n",
                st->stream_index);
    mc->missing_ts_warned = 1;
  }
  if (s->debug & FMT_DEBUG_TS)
    log_message(s, LOG_DEBUG, "compute_muxer_pkt_fields: pts:%s dts:%s cur_dts:%s b:%d size:%d st:%d\n",
                timestamp_text_32(pkt->pts).text, timestamp_text_32(pkt->dts).text,
                timestamp_text_32(ms->cur_dts).text, delay, pkt->size, pkt->stream_index);

  if (pkt->pts == AV_TS_UNSET && pkt->dts != AV_TS_UNSET && delay == 0) pkt->pts = pkt->dts;
  // A pts of 0 without a dts is treated like no pts at all, so both come from the generator.
  if ((pkt->pts == 0 || pkt->pts == AV_TS_UNSET) && pkt->dts == AV_TS_UNSET && delay == 0) {
    if (!g_made_up_pts_warned.exchange(1))
      log_message(s, LOG_WARNING, "Encoder did not produce proper pts, making some up.\n");
    pkt->pts = pkt->dts = ms->pts_gen.value;
  }
  // Derives a dts from the pts when frames are reordered. The buffer holds the delay + 1 largest
  // recent pts in ascending order, and the smallest is the dts. With a delay of 1 and duration 1,
  // pts 0, 2, 1 give dts -1, 0, 1. With no delay the dts equals the pts.
  if (pkt->pts != AV_TS_UNSET && pkt->dts == AV_TS_UNSET && delay <= MAX_REORDER_DELAY && delay >= 0) {
    int64_t *buf = ms->pts_reorder_buf;
    buf[0] = pkt->pts;
    // Unset slots are filled with values leading up to the first pts; for pts 0 in the example,
    // slot 1 becomes 0 + (1 - 1 - 1) * 1 = -1.
    for (int i = 1; i <= delay; i++)
      if (buf[i] == AV_TS_UNSET) buf[i] = pkt->pts + (i - delay - 1) * pkt->duration;
    // The remaining slots are already sorted, so moving the new value up to its place is enough.
    for (int i = 0; i < delay && buf[i] > buf[i + 1]; i++) {
      const int64_t t = buf[i];
      buf[i] = buf[i + 1];
      buf[i + 1] = t;
    }
    pkt->dts = buf[0];
  }
  // An equal dts after a dts of 0 is as wrong as after any other value.
  const AVMediaKind kind = st->params->kind;
  // Subtitle and data streams and muxers flagged as non-strict may repeat a dts, but it must not
  // decrease in these either.
  if (ms->cur_dts != AV_TS_UNSET && pkt->dts != AV_TS_UNSET &&
      ((!has_flag(s, FMT_TS_NONSTRICT) && kind != MEDIA_KIND_SUBTITLE && kind != MEDIA_KIND_DATA &&
        ms->cur_dts >= pkt->dts) ||
       ms->cur_dts > pkt->dts)) {
    log_message(s, LOG_ERROR,
                "Application provided invalid, non monotonically increasing dts to muxer in stream %d: %s >= %s\n",
                st->stream_index, timestamp_text_32(ms->cur_dts).text, timestamp_text_32(pkt->dts).text);
    return AVERR_INVAL;
  }
  if (pkt->dts != AV_TS_UNSET && pkt->pts != AV_TS_UNSET && pkt->pts < pkt->dts) {
    log_message(s, LOG_ERROR, "pts (%s) < dts (%s) in stream %d\n", timestamp_text_32(pkt->pts).text,
                timestamp_text_32(pkt->dts).text, st->stream_index);
    return AVERR_INVAL;
  }
  if (s->debug & FMT_DEBUG_TS)
    log_message(s, LOG_DEBUG, "fmt_write_frame: pts2:%s dts2:%s\n", timestamp_text_32(pkt->pts).text,
                timestamp_text_32(pkt->dts).text);
  ms->cur_dts = pkt->dts;
  // Restarting from the real dts makes later made-up timestamps continue where the caller's left
  // off.
  ms->pts_gen.value = pkt->dts;
  fmt_stream_state(st)->cur_dts = pkt->dts;

  // Moves the generator past this packet, by its samples for audio and by one tick for video. In
  // other streams it stays at the dts.
  switch (kind) {
    case MEDIA_KIND_AUDIO: {
      const int frame_size = packet_samples(st->params, pkt->size);
      if (frame_size >= 0 && (pkt->size || ms->pts_gen.numerator != ms->pts_gen.denominator / 2 || ms->pts_gen.value))
        frac_add(&ms->pts_gen, int64_t{st->time_base.denominator} * frame_size);
      break;
    }
    case MEDIA_KIND_VIDEO: frac_add(&ms->pts_gen, int64_t{st->time_base.denominator} * st->time_base.numerator); break;
    default: break;
  }
  return 0;
}

// Finds one shift for the whole output at the first packet with a usable timestamp and then adds
// it to every packet, which keeps the streams in sync with each other.
void avoid_negative_ts(AVFormatContext *s, MuxContextState *mc, AVStream *st, MuxStreamState *ms, AVPacket *pkt) {
  if (mc->neg_ts_status == NEG_TS_DISABLED) return;
  const int use_pts = mc->use_pts_for_neg_ts;
  if (mc->neg_ts_status == NEG_TS_UNKNOWN) {
    int64_t ts = use_pts ? pkt->pts : pkt->dts;
    AVFraction tb = st->time_base;
    // The status remains unknown here, so the next packet gets to decide.
    if (ts == AV_TS_UNSET) return;
    ts -= ms->lowest_ts_allowed;
    // Packets still queued for other streams may reach below this one once their own limits are
    // applied, so the earliest of them all sets the shift.
    for (const MuxQueueEntry *e = mc->queue_head; e; e = e->next) {
      const AVStream *st2 = s->streams[e->pkt.stream_index];
      int64_t cmp = use_pts ? e->pkt.pts : e->pkt.dts;
      if (cmp == AV_TS_UNSET) continue;
      cmp -= mc->stream_states[e->pkt.stream_index]->lowest_ts_allowed;
      // write_packet has already added the user's offset to the current packet but not to the
      // queued ones, so it is added here for a fair comparison.
      if (s->output_ts_offset) cmp += scale_to_base(s->output_ts_offset, AVFraction{1, 1000000}, st2->time_base);
      if (order_timestamps(cmp, st2->time_base, ts, tb) < 0) {
        ts = cmp;
        tb = st2->time_base;
      }
    }
    // A negative start is always lifted; a positive one is pulled down only when the output must
    // begin at zero.
    if (ts < 0 || (ts > 0 && s->avoid_negative_ts == FMT_AVOID_NEG_TS_MAKE_ZERO)) {
      for (uint32_t i = 0; i < s->stream_count; i++)
        mc->stream_states[i]->mux_ts_offset = scale_to_base_rnd(-ts, tb, s->streams[i]->time_base, ROUND_CEIL);
    }
    mc->neg_ts_status = NEG_TS_KNOWN;
  }
  const int64_t offset = ms->mux_ts_offset;
  if (pkt->dts != AV_TS_UNSET) pkt->dts += offset;
  if (pkt->pts != AV_TS_UNSET) pkt->pts += offset;
  // The shift is final by now, so a packet that is still too low is reported but written all the
  // same.
  if (use_pts) {
    if (pkt->pts != AV_TS_UNSET && pkt->pts < ms->lowest_ts_allowed)
      log_message(s, LOG_WARNING,
                  "failed to avoid negative pts %s in stream %d.\nTry -avoid_negative_ts 1 as a possible workaround.\n",
                  timestamp_text_32(pkt->pts).text, pkt->stream_index);
  } else if (pkt->dts != AV_TS_UNSET && pkt->dts < ms->lowest_ts_allowed) {
    log_message(s, LOG_WARNING,
                "Packets poorly interleaved, failed to avoid negative timestamp %s in stream %d.\nTry "
                "-max_interleave_delta 0 as a possible workaround.\n",
                timestamp_text_32(pkt->dts).text, pkt->stream_index);
  }
}

// Writes one packet to the muxer; the packet stays the caller's.
int write_packet(AVFormatContext *s, MuxContextState *mc, AVPacket *pkt) {
  AVStream *st = s->streams[pkt->stream_index];
  MuxStreamState *ms = mc->stream_states[pkt->stream_index];
  // The offset is given in microseconds. It must be added before avoid_negative_ts, which judges
  // the final timestamps.
  if (s->output_ts_offset) {
    const int64_t off = scale_to_base(s->output_ts_offset, AVFraction{1, 1000000}, st->time_base);
    if (pkt->dts != AV_TS_UNSET) pkt->dts += off;
    if (pkt->pts != AV_TS_UNSET) pkt->pts += off;
  }
  avoid_negative_ts(s, mc, st, ms, pkt);
  int ret = s->muxer->op_write_packet ? s->muxer->op_write_packet(s, pkt) : 0;
  if (ret >= 0 && s->io) {
    // The error is checked both before and after flushing, because buffered data may fail only
    // when it is pushed out.
    if (s->io->io_error < 0) {
      ret = s->io->io_error;
    } else {
      flush_if_needed(s);
      if (s->io->io_error < 0) ret = s->io->io_error;
    }
  }
  if (ret >= 0) st->frame_count++;
  return ret;
}

// The interleaver returns a positive value with the next packet in pkt, 0 when it needs more
// input, or an error. The incoming packet is offered once; later rounds only drain what has become
// ready.
int interleaved_write(AVFormatContext *s, MuxContextState *mc, AVPacket *pkt, int flush, int has_packet) {
  for (;;) {
    int ret = mc->interleave(s, pkt, flush, has_packet);
    if (ret <= 0) return ret;
    has_packet = 0;
    ret = write_packet(s, mc, pkt);
    packet_unref(pkt);
    if (ret < 0) return ret;
  }
}

int write_packet_common(AVFormatContext *s, MuxContextState *mc, AVStream *st, AVPacket *pkt, int interleaved) {
  MuxStreamState *ms = mc->stream_states[st->stream_index];
  if (s->debug & FMT_DEBUG_TS)
    log_message(s, LOG_DEBUG, "%s size:%d dts:%s pts:%s\n", "write_packet_common", pkt->size,
                timestamp_text_32(pkt->dts).text, timestamp_text_32(pkt->pts).text);
  // Must precede compute_fields, which uses the duration to fill its reorder buffer.
  guess_duration(s, st, pkt);
  int ret = compute_fields(s, mc, st, ms, pkt);
  // Muxers without timestamps ignore these errors, since the values never matter to them.
  if (ret < 0 && !has_flag(s, FMT_NO_TIMESTAMPS)) return ret;
  if (interleaved) {
    // The queue is ordered by dts, so a packet without one cannot be placed.
    if (pkt->dts == AV_TS_UNSET && !has_flag(s, FMT_NO_TIMESTAMPS)) return AVERR_INVAL;
    return interleaved_write(s, mc, pkt, 0, 1);
  }
  return write_packet(s, mc, pkt);
}

// One packet in can give none, one or several out, so the filter is drained until it asks for more
// or ends. pkt is reused for the output.
int write_from_bsf(AVFormatContext *s, MuxContextState *mc, AVStream *st, AVPacket *pkt, int interleaved) {
  MuxStreamState *ms = mc->stream_states[st->stream_index];
  AVBSFContext *bsf = ms->bsf_ctx;
  int ret = bsf_send_packet(bsf, pkt);
  if (ret < 0) {
    log_message(s, LOG_ERROR, "Failed to send packet to filter %s for stream %d\n", bsf->filter->name,
                st->stream_index);
    return ret;
  }
  for (;;) {
    ret = bsf_receive_packet(bsf, pkt);
    if (ret == AVERR_AGAIN || ret == AVERR_EOF) return 0;
    if (ret < 0) {
      log_message(s, LOG_ERROR, "Error applying bitstream filters to an output packet for stream #%d: %s\n",
                  st->stream_index, error_text_64(ret).text);
      return ret;
    }
    // The filter may work in another time base, and the code behind it expects the stream's.
    packet_rescale_ts(pkt, bsf->output_time_base, st->time_base);
    ret = write_packet_common(s, mc, st, pkt, interleaved);
    packet_unref(pkt);
    if (ret < 0) return ret;
  }
}

int write_packets_common(AVFormatContext *s, MuxContextState *mc, AVPacket *pkt, int interleaved) {
  if (pkt->stream_index < 0 || static_cast<uint32_t>(pkt->stream_index) >= s->stream_count) {
    log_message(s, LOG_ERROR, "Invalid packet stream index: %d\n", pkt->stream_index);
    return AVERR_INVAL;
  }
  AVStream *st = s->streams[pkt->stream_index];
  if (st->params->kind == MEDIA_KIND_ATTACHMENT) {
    log_message(s, LOG_ERROR, "Received a packet for an attachment stream.\n");
    return AVERR_INVAL;
  }
  // Streams added since initialisation get their state here, before it is indexed.
  int ret = ensure_stream_states(s, mc);
  if (ret < 0) return ret;
  MuxStreamState *ms = mc->stream_states[pkt->stream_index];
  if (ms->intra_only) pkt->flags |= PACKET_FLAG_KEY;
  // A completely blank packet tells a bitstream filter that the stream ends, as the trailer does.
  // Giving an empty packet a zero-sized buffer keeps it from being taken for that signal.
  if (!pkt->data && !pkt->side_data_count) {
    AVDataRef *ref = data_buffer_alloc_zeroed(PACKET_PADDING);
    if (!ref) return AVERR_NOMEM;
    if (pkt->buffer) data_ref_release(&pkt->buffer);
    pkt->buffer = ref;
    pkt->data = ref->data;
    pkt->size = 0;
  }
  // The callback may look at the packet and attach a filter through fmt_add_bsf. A result of 1
  // settles the question; after 0 it is asked again with the next packet.
  if ((s->flags & FMT_FLAG_AUTO_BSF) && s->muxer->op_check_bitstream && !ms->bitstream_checked) {
    ret = s->muxer->op_check_bitstream(s, st, pkt);
    if (ret < 0) return ret;
    if (ret == 1) ms->bitstream_checked = 1;
  }
  if (ms->bsf_ctx) return write_from_bsf(s, mc, st, pkt, interleaved);
  return write_packet_common(s, mc, st, pkt, interleaved);
}

}  // namespace

// Writes without queueing, so the caller must supply packets in the right order. The caller's
// packet is left alone, since timestamps are changed only in a scratch reference.
int fmt_write_frame(AVFormatContext *s, AVPacket *in) noexcept {
  if (!s || !s->muxer) return AVERR_INVAL;
  MuxContextState *mc = find_state(s);
  if (!mc) return AVERR_INVAL;
  if (!in) {
    // A null packet asks the muxer to write out what it holds; 1 is returned if it does not
    // support this.
    if (has_flag(s, FMT_ALLOW_FLUSH)) {
      int ret = s->muxer->op_write_packet(s, nullptr);
      if (ret >= 0 && s->io) {
        flush_if_needed(s);
        if (s->io->io_error < 0) ret = s->io->io_error;
      }
      return ret;
    }
    return 1;
  }
  AVPacket *pkt = fmt_state(s)->scratch_pkt;
  packet_unref(pkt);
  int ret = packet_ref(pkt, in);
  if (ret < 0) return ret;
  ret = write_packets_common(s, mc, pkt, 0);
  packet_unref(pkt);
  return ret;
}

// Takes over the packet's contents and leaves it blank on every path, including errors. A null
// packet drains the queue.
int fmt_interleaved_write_frame(AVFormatContext *s, AVPacket *pkt) noexcept {
  if (!s || !s->muxer) {
    if (pkt) packet_unref(pkt);
    return AVERR_INVAL;
  }
  MuxContextState *mc = find_state(s);
  // The interleaving function is chosen during initialisation, so this also rejects packets sent
  // before it.
  if (!mc || !mc->interleave) {
    if (pkt) packet_unref(pkt);
    return AVERR_INVAL;
  }
  if (pkt) {
    int ret = write_packets_common(s, mc, pkt, 1);
    packet_unref(pkt);
    return ret;
  }
  log_message(s, LOG_TRACE, "fmt_interleaved_write_frame FLUSH\n");
  AVPacket *scratch = fmt_state(s)->scratch_pkt;
  packet_unref(scratch);
  return interleaved_write(s, mc, scratch, 1, 0);
}

// Ends the output and frees the muxer's data even after an error. The first error is the one
// returned, while the later steps still run.
int fmt_write_trailer(AVFormatContext *s) noexcept {
  if (!s || !s->muxer) return AVERR_INVAL;
  MuxContextState *mc = find_state(s);
  if (!mc) return AVERR_INVAL;
  int ret = 0;
  AVPacket *pkt = fmt_state(s)->scratch_pkt;
  for (uint32_t i = 0; i < mc->stream_state_count && mc->interleave; i++) {
    if (!mc->stream_states[i]->bsf_ctx) continue;
    packet_unref(pkt);
    // The blank packet tells the filter that the stream ends. This comes before the queue is
    // flushed, so that packets held by the filter are still sorted in.
    int r = write_from_bsf(s, mc, s->streams[i], pkt, 1);
    if (r < 0 && ret >= 0) ret = r;
  }
  if (mc->interleave) {
    packet_unref(pkt);
    int r = interleaved_write(s, mc, pkt, 1, 0);
    if (r < 0 && ret >= 0) ret = r;
  }
  packet_unref(pkt);
  if (s->muxer->op_write_trailer) {
    // After a failed write the trailer describes what the file really holds.
    const int64_t kept = s->io ? ioctx_kept_size(s->io) : -1;
    // Only moves back: -1 means there is no such limit, and a position at or before it is left
    // unchanged.
    if (kept >= 0 && kept < ioctx_tell(s->io)) (void)ioctx_seek(s->io, kept, SEEK_SET);
    if (s->io && !has_flag(s, FMT_NO_FILE)) ioctx_write_marker(s->io, AV_TS_UNSET, MARK_TRAILER);
    int r = s->muxer->op_write_trailer(s);
    if (r < 0 && ret >= 0) ret = r;
  }
  // A muxer whose header failed has already been shut down and its flag cleared, so it is not shut
  // down twice.
  if (mc->initialised && s->muxer->op_deinit) s->muxer->op_deinit(s);
  mc->initialised = mc->streams_initialised = 0;
  if (s->io) {
    ioctx_flush(s->io);
    if (ret >= 0 && s->io->io_error < 0) ret = s->io->io_error;
  }
  for (uint32_t i = 0; i < s->stream_count; i++) {
    mem_free(s->streams[i]->priv);
    s->streams[i]->priv = nullptr;
  }
  if (s->priv) {
    // Options can own memory inside the private data, so they are released before the block that
    // holds them.
    if (s->muxer->priv_class && *static_cast<const AVClass **>(s->priv)) option_free_all(s->priv);
    mem_free(s->priv);
    s->priv = nullptr;
  }
  // From here on the write functions find no state and return AVERR_INVAL.
  mux_release_state(s);
  return ret;
}

// ---- Bitstream filters, queries ------------------------------------------------------

int fmt_add_bsf(AVStream *st, const char *name, const char *args) noexcept {
  MuxStreamState *ms = mux_stream_state(st);
  // Stream states appear during initialisation, so no filter can be added before that.
  if (!ms) return AVERR_INVAL;
  if (ms->bsf_ctx) log_assert_failed("!ms->bsf_ctx", __FILE__, __LINE__);
  const AVBSFDef *def = bsf_get_by_name(name);
  if (!def) {
    log_message(nullptr, LOG_ERROR, "Unknown bitstream filter '%s'\n", name ? name : "");
    return AVERR_BSF_NOT_FOUND;
  }
  AVBSFContext *bsf = nullptr;
  int ret = bsf_alloc(def, &bsf);
  if (ret < 0) return ret;
  if ((ret = codec_params_copy(bsf->input_params, st->params)) < 0) {
    bsf_free(&bsf);
    return ret;
  }
  // Input parameters, time base and options must all be in place before bsf_init, which sets the
  // filter up from them.
  bsf->input_time_base = st->time_base;
  if (args && def->priv_class) {
    // The arguments are key=value pairs separated by colons.
    ret = option_apply_pairs(bsf->priv_data, args, "=", ":");
    if (ret < 0) {
      bsf_free(&bsf);
      return ret;
    }
  }
  if ((ret = bsf_init(bsf)) < 0) {
    bsf_free(&bsf);
    return ret;
  }
  // Attached only once it is fully initialised. The stream state now owns the filter and frees it
  // on release.
  ms->bsf_ctx = bsf;
  log_message(nullptr, LOG_VERBOSE, "Automatically inserted bitstream filter '%s'; args='%s'\n", name,
              args ? args : "");
  return 1;
}

// AVERR_NOSYS means the muxer has no such clock. The callback's own result is not passed on.
int fmt_get_output_timestamp(AVFormatContext *s, int stream, int64_t *dts, int64_t *wall) noexcept {
  if (!s || !s->muxer || !s->muxer->op_get_output_timestamp) return AVERR_NOSYS;
  if (stream < 0 || static_cast<uint32_t>(stream) >= s->stream_count) return AVERR_INVAL;
  s->muxer->op_get_output_timestamp(s, stream, dts, wall);
  return 0;
}

int fmt_control_message(AVFormatContext *s, int type, void *data, size_t size) noexcept {
  if (!s || !s->muxer || !s->muxer->op_control_message) return AVERR_NOSYS;
  return s->muxer->op_control_message(s, type, data, size);
}

// ---- Creation time --------------------------------------------------------------------

int fmt_parse_creation_time(AVFormatContext *s, int64_t *timestamp) noexcept {
  *timestamp = 0;
  // A missing entry gives 0 with the timestamp at 0, a parsed one gives 1 with microseconds since
  // 1970, and a bad one gives the parser's error.
  const AVStrDictEntry *e = strdict_get(s->metadata, "creation_time", nullptr, 0);
  if (!e) return 0;
  int64_t t = 0;
  int ret = parse_time_value(&t, e->value, 0);
  if (ret < 0) {
    log_message(s, LOG_WARNING, "Failed to parse creation_time %s\n", e->value);
    return ret;
  }
  *timestamp = t;
  return 1;
}

// Rewrites the entry as UTC with six decimals: 1500000 becomes 1970-01-01T00:00:01.500000Z. A
// missing or unreadable entry is left unchanged.
int fmt_standardize_creation_time(AVFormatContext *s) noexcept {
  int64_t t = 0;
  int ret = fmt_parse_creation_time(s, &t);
  if (ret <= 0) return ret;
  const time_t secs = static_cast<time_t>(t / 1000000);
  struct tm tmv;
  if (!gmtime_r(&secs, &tmv)) return AVERR_INVAL;
  char buf[64];
  const size_t n = std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tmv);
  // strftime has no fractions of a second, so they are appended at the end of what it wrote.
  std::snprintf(buf + n, sizeof(buf) - n, ".%06dZ", static_cast<int>(t % 1000000));
  return strdict_set(&s->metadata, "creation_time", buf, 0);
}
