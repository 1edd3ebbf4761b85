// The container description logged when an input is opened or an output's
// header is written: heading, metadata, duration, chapters, programs and
// one line per stream.
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "codec/codec.h"
#include "format/demux.h"
#include "util/bprint.h"
#include "util/dict.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/option.h"

namespace {

// Logs the collected text as one message and empties the buffer for reuse. The text goes through
// "%s" because tags and names in it may contain percent signs.
void emit(AVBPrint *bp) {
  log_message(nullptr, LOG_INFO, "%s", bp->text);
  bprint_clear(bp);
}

// Values may hold line breaks: continuation lines are indented under the
// value column, carriage returns become blanks, other controls end a run.
void dump_metadata(const AVStrDict *m, const char *indent) {
  if (!m) return;
  // The loop below skips "language", so a dictionary with nothing else would leave a bare heading.
  if (strdict_count(m) == 1 && strdict_get(m, "language", nullptr, 0)) return;
  AVBPrint bp;
  bprint_init(&bp, 0, BPRINT_SIZE_UNLIMITED);
  bprint_printf(&bp, "%sMetadata:\n", indent);
  emit(&bp);
  for (const AVStrDictEntry *tag = nullptr; (tag = strdict_next(m, tag));) {
    if (!std::strcmp("language", tag->key)) continue;
    bprint_printf(&bp, "%s  %-16s: ", indent, tag->key);
    const char *p = tag->value;
    while (*p) {
      // A run ends at backspace, line feed, vertical tab, form feed or carriage return. For
      // "a\r\nb" the output is "a", a blank for the return, a line break, and then "b" on an
      // indented line.
      const size_t len = std::strcspn(p, "\x8\xa\xb\xc\xd");
      // At most 255 bytes of a run are printed, although p moves past all of it.
      bprint_printf(&bp, "%.*s", static_cast<int>(len < 255 ? len : 255), p);
      p += len;
      if (*p == 0xd) bprint_printf(&bp, " ");
      if (*p == 0xa) {
        bprint_printf(&bp, "\n");
        emit(&bp);
        bprint_printf(&bp, "%s  %-16s: ", indent, "");
      }
      // Steps over the control character, but not over the terminator when the value has ended.
      if (*p) p++;
    }
    bprint_printf(&bp, "\n");
    emit(&bp);
  }
  (void)bprint_finalize(&bp, nullptr);
}

void dump_side_data(const AVStream *st, const char *indent) {
  if (st->side_data_count <= 0) return;
  AVBPrint bp;
  bprint_init(&bp, 0, BPRINT_SIZE_UNLIMITED);
  bprint_printf(&bp, "%sSide data:\n", indent);
  emit(&bp);
  for (int32_t i = 0; i < st->side_data_count; i++) {
    const char *name = packet_side_data_name(st->side_data[i].kind);
    // The name lookup can give null for a kind it does not know, and a null must not reach "%s".
    bprint_printf(&bp, "%s  %s\n", indent, name ? name : "unknown side data");
    emit(&bp);
  }
  (void)bprint_finalize(&bp, nullptr);
}

void print_fps(AVBPrint *bp, double d, const char *postfix) {
  const uint64_t v = static_cast<uint64_t>(std::lrint(d * 100));
  if (!v)
    bprint_printf(bp, "%1.4f %s", d, postfix);
  else if (v % 100)
    bprint_printf(bp, "%3.2f %s", d, postfix);
  else if (v % (100 * 1000))
    bprint_printf(bp, "%1.0f %s", d, postfix);
  else
    bprint_printf(bp, "%1.0fk %s", d / 1000, postfix);
}

// Each text starts with a blank because it is appended straight to the stream line.
struct DispositionText {
  int32_t bit;
  const char *text;
};

// The texts appear in table order when a stream has several of these bits set.
const DispositionText kDispositionTexts[] = {
    {DISPOSITION_DEFAULT, " (default)"},
    {DISPOSITION_DUB, " (dub)"},
    {DISPOSITION_ORIGINAL, " (original)"},
    {DISPOSITION_COMMENT, " (comment)"},
    {DISPOSITION_LYRICS, " (lyrics)"},
    {DISPOSITION_KARAOKE, " (karaoke)"},
    {DISPOSITION_FORCED, " (forced)"},
    {DISPOSITION_HEARING_IMPAIRED, " (hearing impaired)"},
    {DISPOSITION_VISUAL_IMPAIRED, " (visual impaired)"},
    {DISPOSITION_CLEAN_EFFECTS, " (clean effects)"},
    {DISPOSITION_ATTACHED_PIC, " (attached pic)"},
    {DISPOSITION_TIMED_THUMBNAILS, " (timed thumbnails)"},
    {DISPOSITION_CAPTIONS, " (captions)"},
    {DISPOSITION_DESCRIPTIONS, " (descriptions)"},
    {DISPOSITION_METADATA, " (metadata)"},
    {DISPOSITION_DEPENDENT, " (dependent)"},
    {DISPOSITION_STILL_IMAGE, " (still image)"},
};

// Describes one stream through a temporary codec context, filled from the stream parameters and
// topped up from the analysis context. The finished line is logged first, then the stream's
// metadata and side data. If the temporary context cannot be made or filled, the stream is left
// out.
void dump_stream_format(AVFormatContext *s, uint32_t i, int index, int is_output) {
  const int flags = is_output ? (s->muxer ? s->muxer->flags : 0) : (s->demuxer ? s->demuxer->flags : 0);
  AVStream *st = s->streams[i];
  const DemuxStreamState *ds = fmt_stream_state(st);
  const AVStrDictEntry *lang = strdict_get(st->metadata, "language", nullptr, 0);
  const char *separator = s->dump_separator ? s->dump_separator : ", ";

  char buf[256];
  // Keeps the line printable even if the description writes nothing.
  buf[0] = '\0';
  AVCodecContext *ac = codec_context_alloc(nullptr);
  if (!ac) return;
  if (codec_params_to_context(ac, st->params) < 0) {
    codec_context_free(&ac);
    return;
  }
  // What the parameters do not carry comes from the analysis context.
  if (const AVCodecContext *src = ds->analysis_ctx) {
    ac->properties = src->properties;
    ac->codec = src->codec;
    ac->qmin = src->qmin;
    ac->qmax = src->qmax;
    ac->coded_width = src->coded_width;
    ac->coded_height = src->coded_height;
  }
  (void)option_set(ac, "dump_separator", separator, 0);
  codec_context_describe(buf, sizeof(buf), ac, is_output);
  ac->codec = nullptr;  // borrowed: freeing must not act on it
  codec_context_free(&ac);

  AVBPrint bp;
  bprint_init(&bp, 0, BPRINT_SIZE_UNLIMITED);
  bprint_printf(&bp, "    Stream #%d:%u", index, i);
  // The container's own stream id is shown only for formats whose flags ask for it.
  if (flags & FMT_SHOW_IDS) bprint_printf(&bp, "[0x%x]", static_cast<unsigned>(st->stream_id));
  if (lang) bprint_printf(&bp, "(%s)", lang->value);
  if (log_get_level() >= LOG_DEBUG)
    bprint_printf(&bp, ", %d, %d/%d", ds->analysis_frame_count, st->time_base.numerator, st->time_base.denominator);
  bprint_printf(&bp, ": %s", buf);

  // The container's aspect ratio is added only when it is set and differs from the one in the
  // codec parameters.
  if (st->sample_aspect_ratio.numerator &&
      fraction_compare(st->sample_aspect_ratio, st->params->sample_aspect_ratio) != 0) {
    AVFraction dar{0, 1};
    // Display aspect is width times SAR over height: 720x576 with SAR 16:15 gives 11520:8640,
    // reduced to 4:3. The products are formed in 64 bits because they can exceed 32.
    fraction_reduce(&dar.numerator, &dar.denominator,
                    static_cast<int64_t>(st->params->width) * st->sample_aspect_ratio.numerator,
                    static_cast<int64_t>(st->params->height) * st->sample_aspect_ratio.denominator, 1024 * 1024);
    bprint_printf(&bp, ", SAR %d:%d DAR %d:%d", st->sample_aspect_ratio.numerator, st->sample_aspect_ratio.denominator,
                  dar.numerator, dar.denominator);
  }

  if (st->params->kind == MEDIA_KIND_VIDEO) {
    // A rate counts as known only when both its parts are non-zero. That also protects the
    // divisions below, including the inverse of time_base.
    const bool fps = st->avg_frame_rate.denominator && st->avg_frame_rate.numerator;
    const bool tbr = st->real_frame_rate.denominator && st->real_frame_rate.numerator;
    const bool tbn = st->time_base.denominator && st->time_base.numerator;
    if (fps || tbr || tbn) bprint_printf(&bp, "%s", separator);
    // The postfix carries the comma only if another rate follows, so the list never ends in one.
    if (fps) print_fps(&bp, fraction_to_double(st->avg_frame_rate), tbr || tbn ? "fps, " : "fps");
    if (tbr) print_fps(&bp, fraction_to_double(st->real_frame_rate), tbn ? "tbr, " : "tbr");
    if (tbn) print_fps(&bp, 1 / fraction_to_double(st->time_base), "tbn");
  }

  for (const DispositionText &d : kDispositionTexts)
    if (st->disposition & d.bit) bprint_printf(&bp, "%s", d.text);
  bprint_printf(&bp, "\n");
  emit(&bp);
  (void)bprint_finalize(&bp, nullptr);

  dump_metadata(st->metadata, "      ");
  dump_side_data(st, "      ");
}

}  // namespace

// Logs the heading and metadata, then timing for inputs, chapters, and streams. Streams listed in
// programs come first, under their program; printed has one byte per stream and marks those
// already shown.
void fmt_dump_format(AVFormatContext *s, int index, const char *url, int is_output) noexcept {
  if (!s) return;
  uint8_t *printed = nullptr;
  // With no streams, printed stays null; the loops below then never index it.
  if (s->stream_count && !(printed = static_cast<uint8_t *>(mem_alloc_zeroed(s->stream_count)))) return;

  const char *name = is_output ? (s->muxer ? s->muxer->name : "") : (s->demuxer ? s->demuxer->name : "");
  AVBPrint bp;
  bprint_init(&bp, 0, BPRINT_SIZE_UNLIMITED);
  bprint_printf(&bp, "%s #%d, %s, %s '%s':\n", is_output ? "Output" : "Input", index, name, is_output ? "to" : "from",
                url ? url : "");
  emit(&bp);
  dump_metadata(s->metadata, "  ");

  if (!is_output) {
    bprint_printf(&bp, "  Duration: ");
    if (s->duration != AV_TS_UNSET) {
      // Rounded to hundredths.
      const int64_t duration = s->duration + (s->duration <= INT64_MAX - 5000 ? 5000 : 0);
      // Splits microseconds into clock fields. A duration of 3725678900 becomes 3725683900 after
      // the rounding step, that is 3725 s and 683900 us, printed as 01:02:05.68.
      int64_t secs = duration / TIME_BASE_US_INT;
      const int64_t us = duration % TIME_BASE_US_INT;
      int64_t mins = secs / 60;
      secs %= 60;
      const int64_t hours = mins / 60;
      mins %= 60;
      bprint_printf(&bp, "%02" PRId64 ":%02" PRId64 ":%02" PRId64 ".%02" PRId64, hours, mins, secs,
                    (100 * us) / TIME_BASE_US_INT);
    } else {
      bprint_printf(&bp, "N/A");
    }
    if (s->start_time != AV_TS_UNSET) {
      // Division and remainder both carry the sign, so it is removed from each and printed once in
      // front. A start of -500000 has 0 whole seconds and would lose its minus otherwise; it
      // prints as -0.500000.
      const int64_t secs = std::llabs(s->start_time / TIME_BASE_US_INT);
      const int64_t us = std::llabs(s->start_time % TIME_BASE_US_INT);
      bprint_printf(&bp, ", start: %s%" PRId64 ".%06" PRId64, s->start_time >= 0 ? "" : "-", secs, us);
    }
    bprint_printf(&bp, ", bitrate: ");
    if (s->bit_rate)
      bprint_printf(&bp, "%" PRId64 " kb/s", s->bit_rate / 1000);
    else
      bprint_printf(&bp, "N/A");
    bprint_printf(&bp, "\n");
    emit(&bp);
  }

  if (s->chapter_count) {
    bprint_printf(&bp, "  Chapters:\n");
    emit(&bp);
  }
  for (uint32_t i = 0; i < s->chapter_count; i++) {
    // Chapter times are in ticks of the chapter's own time base: 5000 at 1/1000 prints as
    // 5.000000.
    const AVChapter *ch = s->chapters[i];
    bprint_printf(&bp, "    Chapter #%d:%u: start %f, end %f\n", index, i,
                  static_cast<double>(ch->start) * fraction_to_double(ch->time_base),
                  static_cast<double>(ch->end) * fraction_to_double(ch->time_base));
    emit(&bp);
    dump_metadata(ch->metadata, "      ");
  }

  if (s->program_count) {
    uint32_t total = 0;
    for (uint32_t j = 0; j < s->program_count; j++) {
      const AVProgram *program = s->programs[j];
      const AVStrDictEntry *pname = strdict_get(program->metadata, "name", nullptr, 0);
      bprint_printf(&bp, "  Program %d %s\n", program->id, pname ? pname->value : "");
      emit(&bp);
      dump_metadata(program->metadata, "    ");
      for (uint32_t k = 0; k < program->stream_index_count; k++) {
        const uint32_t si = program->stream_indexes[k];
        // A program may name a stream index that does not exist; skipping it keeps streams and
        // printed within bounds.
        if (si >= s->stream_count) continue;
        dump_stream_format(s, si, index, is_output);
        // Marks the stream for the last loop only. A stream that belongs to two programs is still
        // shown under both.
        printed[si] = 1;
      }
      total += program->stream_index_count;
    }
    if (total < s->stream_count) {
      bprint_printf(&bp, "  No Program\n");
      emit(&bp);
    }
  }
  // Shows the streams that no program listed, which is all of them when there are no programs.
  for (uint32_t i = 0; i < s->stream_count; i++)
    if (!printed[i]) dump_stream_format(s, i, index, is_output);
  (void)bprint_finalize(&bp, nullptr);
  mem_free(printed);
}
