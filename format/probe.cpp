// Format probing: scoring every demuxer against the first bytes, the file
// name and the MIME type, and the loop that reads growing amounts of a byte
// stream until one demuxer wins.
#include <cstring>

#include "format/demux.h"
#include "format/io/ioctx.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/option.h"
#include "util/strutil.h"

namespace {

// What an ID3v2 tag at the start of the buffer means for extension scores.
enum Id3State {
  // Picks a demuxer by score. fmt_probe_io reads the stream in growing rounds and passes the bytes
  // to fmt_probe, which takes the top scorer from probe_best and accepts it only above the
  // threshold already in *score_max. probe_best first steps over a leading ID3v2 tag; the state
  // below records how much content was left to judge, and so how much a matching file extension is
  // worth. The bytes read go back to the stream through ioctx_rewind_with_probe_data before
  // fmt_probe_io returns.
  ID3_NONE,
  ID3_ALMOST_GREATER_PROBE,  // tag skipped, but the rest is short
  ID3_GREATER_PROBE,         // the buffer holds only (part of) the tag
  ID3_GREATER_MAX_PROBE,     // the tag is larger than any probe
};

uint8_t g_zero_buffer[PROBE_PADDING_SIZE];

// Works on a copy of the probe data, so skipping a tag does not move the caller's buffer.
// *score_ret is set even when the result is null because of a tie.
const AVDemuxer *probe_best(const ProbeData *in, int is_opened, int *score_ret) {
  ProbeData pd = *in;
  if (!pd.buf) {
    pd.buf = g_zero_buffer;
    pd.buf_size = 0;
  }
  if (!pd.filename) pd.filename = "";
  Id3State state = ID3_NONE;
  if (pd.buf_size > ID3V2_HEADER_SIZE && id3v2_match(pd.buf)) {
    const int32_t id3len = id3v2_tag_len(pd.buf);
    // With a tag of 1000 bytes, 1017 bytes or more let the tag be skipped, and below 2016 the
    // remainder still counts as short.
    if (pd.buf_size > id3len + 16) {
      if (pd.buf_size < 2 * id3len + 16) state = ID3_ALMOST_GREATER_PROBE;
      pd.buf += id3len;
      pd.buf_size -= id3len;
    } else if (id3len >= PROBE_SIZE_MAX) {
      state = ID3_GREATER_MAX_PROBE;
    } else {
      state = ID3_GREATER_PROBE;
    }
  }

  const AVDemuxer *best = nullptr;
  int score_max = 0;
  uintptr_t it = 0;
  while (const AVDemuxer *d = fmt_demuxer_iterate(&it)) {
    if (d->flags & FMT_EXPERIMENTAL) continue;
    const bool nofile = (d->flags & FMT_NO_FILE) != 0;
    // An opened stream rules out demuxers that need no file, and without one only those remain;
    // image2 is tried in both cases.
    if (is_opened == nofile && std::strcmp(d->name, "image2") != 0) continue;
    int score = 0;
    const bool ext_match = d->extensions && fmt_match_ext(pd.filename, d->extensions);
    if (d->op_probe) {
      score = d->op_probe(&pd);
      if (score) log_message(nullptr, LOG_TRACE, "Probing %s score:%d size:%d\n", d->name, score, pd.buf_size);
      if (ext_match) {
        switch (state) {
          case ID3_ALMOST_GREATER_PROBE:
          case ID3_GREATER_PROBE: score = score > PROBE_SCORE_STREAM_RETRY ? score : PROBE_SCORE_STREAM_RETRY; break;
          case ID3_GREATER_MAX_PROBE: score = score > PROBE_SCORE_EXTENSION ? score : PROBE_SCORE_EXTENSION; break;
          // With content to judge, the extension is worth just 1, so a higher content score beats
          // it.
          case ID3_NONE: score = score > 1 ? score : 1; break;
        }
      }
    } else if (ext_match) {
      score = PROBE_SCORE_EXTENSION;
    }
    if (pd.mime_type && d->mime_types && name_in_list(pd.mime_type, d->mime_types) && score < PROBE_SCORE_MIME) {
      log_message(nullptr, LOG_DEBUG, "Probing %s score:%d increased to %d due to MIME type\n", d->name, score,
                  PROBE_SCORE_MIME);
      score = PROBE_SCORE_MIME;
    }
    if (score > score_max) {
      score_max = score;
      best = d;
    } else if (score == score_max) {
      // A tie leaves no winner, but score_max stays, so a later demuxer must score strictly higher
      // to be chosen.
      best = nullptr;
    }
  }
  // Almost nothing but the tag was seen, so the score is capped whatever produced it; the choice
  // of demuxer stays.
  if (state == ID3_GREATER_PROBE && score_max > PROBE_SCORE_STREAM_RETRY) score_max = PROBE_SCORE_STREAM_RETRY;
  *score_ret = score_max;
  return best;
}

}  // namespace

// *score_max goes in as the score to beat and comes out raised if beaten. It can rise while the
// result is null, when the best score was shared.
const AVDemuxer *fmt_probe(const ProbeData *pd, int is_opened, int *score_max) noexcept {
  int score = 0;
  const AVDemuxer *d = probe_best(pd, is_opened, &score);
  if (score > *score_max) {
    *score_max = score;
    return d;
  }
  return nullptr;
}

int fmt_probe_io(AVIOContext *io, const AVDemuxer **out, const char *filename, void *log_ctx, uint32_t offset,
                 uint32_t max_probe_size) noexcept {
  ProbeData pd = {filename ? filename : "", nullptr, 0, nullptr};
  uint8_t *buf = nullptr;
  char *mime = nullptr;
  int ret = 0, score = 0;
  int32_t buf_offset = 0;
  bool eof = false;

  if (!max_probe_size) {
    max_probe_size = PROBE_SIZE_MAX;
  } else if (max_probe_size < static_cast<uint32_t>(PROBE_SIZE_MIN)) {
    log_message(log_ctx, LOG_ERROR, "Specified probe size value %u cannot be < %u\n", max_probe_size,
                static_cast<unsigned>(PROBE_SIZE_MIN));
    return AVERR_INVAL;
  }
  if (offset >= max_probe_size) return AVERR_INVAL;
  // Keeps the size plus padding within int32_t, and the doubling further down within uint32_t.
  if (max_probe_size > static_cast<uint32_t>(INT32_MAX - PROBE_PADDING_SIZE))
    max_probe_size = INT32_MAX - PROBE_PADDING_SIZE;

  if (io->io_class) {
    if (option_get(io, "mime_type", SEARCH_CHILDREN, &mime) >= 0 && mime) {
      // Cuts parameters off, so "audio/mpeg; x=y" is compared as "audio/mpeg".
      if (char *semi = std::strchr(mime, ';')) *semi = '\0';
      pd.mime_type = mime;
    }
  }

  *out = nullptr;
  for (uint32_t probe_size = PROBE_SIZE_MIN; probe_size <= max_probe_size && !*out && !eof;) {
    // While a larger round is possible a demuxer must beat PROBE_SCORE_RETRY; in the last round
    // any score above 0 will do. The threshold is set anew each round because fmt_probe overwrites
    // it.
    score = probe_size < max_probe_size ? PROBE_SCORE_RETRY : 0;
    auto *grown = static_cast<uint8_t *>(mem_realloc(buf, probe_size + PROBE_PADDING_SIZE));
    if (!grown) {
      ret = AVERR_NOMEM;
      break;
    }
    buf = grown;
    // Earlier rounds stay in the buffer, so just the missing part is read.
    const int32_t want = static_cast<int32_t>(probe_size) - buf_offset;
    ret = ioctx_read(io, buf + buf_offset, want);
    if (ret < 0) {
      if (ret != AVERR_EOF) break;
      score = 0;
      ret = 0;
      eof = true;
    } else if (ret < want && io->eof_hit) {
      // The data ended inside this round: it is the last one.
      score = 0;
      eof = true;
    }
    buf_offset += ret;
    ret = 0;
    if (buf_offset >= static_cast<int32_t>(offset)) {
      pd.buf_size = buf_offset - static_cast<int32_t>(offset);
      pd.buf = buf + offset;
      // Clears the padding each round, since the grown buffer has undefined bytes after the data.
      std::memset(pd.buf + pd.buf_size, 0, PROBE_PADDING_SIZE);
      *out = fmt_probe(&pd, 1, &score);
      if (*out) {
        if (score <= PROBE_SCORE_RETRY)
          log_message(log_ctx, LOG_WARNING, "Format %s detected only with low score of %d, misdetection possible!\n",
                      (*out)->name, score);
        else
          log_message(log_ctx, LOG_DEBUG, "Format %s probed with size=%d and score=%d\n", (*out)->name,
                      static_cast<int>(probe_size), score);
      }
    }
    const uint32_t doubled = probe_size << 1;
    // The cap makes the last round exactly max_probe_size and then steps past it. If the minimum
    // were 2048 and the limit 5000, the rounds would be 2048, 4096 and 5000, and 5001 would end
    // the loop.
    const uint32_t cap = max_probe_size > probe_size + 1 ? max_probe_size : probe_size + 1;
    probe_size = doubled < cap ? doubled : cap;
  }
  if (ret >= 0 && !*out) ret = AVERR_INVALIDDATA;

  // Runs after failures too, so the bytes consumed are handed back in any case. An earlier error
  // takes precedence over its result.
  const int ret2 = ioctx_rewind_with_probe_data(io, &buf, buf_offset);
  if (ret >= 0) ret = ret2;
  mem_free(buf);
  mem_free(mime);
  return ret < 0 ? ret : score;
}
