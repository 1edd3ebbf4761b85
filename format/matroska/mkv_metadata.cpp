// Attachments (streams of attached files and pictures), chapters and tags.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "format/demux.h"
#include "format/matroska/mkv_demux.h"
#include "format/matroska/mkv_tag_names.h"
#include "util/bprint.h"
#include "util/dict.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"

namespace {

// The mime text is compared as a prefix, so "image/png" also matches a type with parameters behind
// it.
struct MimeCodec {
  const char *mime;
  AVCodecID id;
};

const MimeCodec kPictureMimes[] = {
    {"image/gif", CODEC_ID_GIF},
    {"image/jpeg", CODEC_ID_MJPEG},
    {"image/png", CODEC_ID_PNG},
    {"image/tiff", CODEC_ID_TIFF},
};

// Searched after the picture table has failed to match. As prefixes, "application/x-font" also
// covers "application/x-font-ttf".
const MimeCodec kAttachmentMimes[] = {
    {"application/x-truetype-font", CODEC_ID_TTF},
    {"application/x-font", CODEC_ID_TTF},
    {"application/vnd.ms-opentype", CODEC_ID_OTF},
    {"binary", CODEC_ID_BIN_DATA},
};

// Turns the stream into a video stream whose single picture is the attachment, held as a ready
// packet in the stream.
int attach_picture(AVStream *st, const MkvAttachment *a) {
  AVPacket *pkt = &st->attached_pic;
  packet_init(pkt);
  // The packet points into the attachment's own bytes, so it needs its own reference on their
  // buffer.
  pkt->buffer = data_ref_new(a->bin.buf);
  if (!pkt->buffer) return AVERR_NOMEM;
  pkt->data = a->bin.data;
  pkt->size = a->bin.size;
  pkt->stream_index = st->stream_index;
  pkt->flags |= PACKET_FLAG_KEY;
  st->disposition |= DISPOSITION_ATTACHED_PIC;
  st->params->kind = MEDIA_KIND_VIDEO;
  return 0;
}

// Relies on mkv_setup_attachments having checked name, mime type and data; the description alone
// may be null.
int setup_attachment(AVFormatContext *s, MkvAttachment *a) {
  AVStream *st = fmt_new_stream(s);
  if (!st) return AVERR_NOMEM;
  (void)strdict_set(&st->metadata, "filename", a->filename, 0);
  (void)strdict_set(&st->metadata, "mimetype", a->mime, 0);
  if (a->description) (void)strdict_set(&st->metadata, "title", a->description, 0);
  // Set before the type is known, since mkv_apply_tags finds attachments through this link.
  a->stream = st;
  for (const MimeCodec &mc : kPictureMimes) {
    if (std::strncmp(a->mime, mc.mime, std::strlen(mc.mime)) != 0) continue;
    st->params->codec_id = mc.id;
    return attach_picture(st, a);
  }
  st->params->kind = MEDIA_KIND_ATTACHMENT;
  // Zeroed allocation, so the padding behind the copied file is already clear.
  st->params->extradata = static_cast<uint8_t *>(mem_alloc_zeroed(static_cast<size_t>(a->bin.size) + PACKET_PADDING));
  if (!st->params->extradata) return AVERR_NOMEM;
  std::memcpy(st->params->extradata, a->bin.data, static_cast<size_t>(a->bin.size));
  st->params->extradata_size = a->bin.size;
  // An unknown mime type isn't an error: the stream stays, with its codec id untouched.
  for (const MimeCodec &mc : kAttachmentMimes)
    if (!std::strncmp(a->mime, mc.mime, std::strlen(mc.mime))) {
      st->params->codec_id = mc.id;
      break;
    }
  return 0;
}

// Adds a SimpleTag (and its nested ones) to a dictionary under prefix.
void add_simple_tags(AVFormatContext *s, AVStrDict **dict, const EbmlList *list, const char *prefix) {
  // Walks the list and recurses into nested tags, with the parent's key as their prefix: SORT
  // under ARTIST becomes ARTIST/SORT if the name mapping leaves both unchanged. A tag without a
  // name is dropped along with its nested ones.
  for (int32_t i = 0; i < list->count; i++) {
    const MkvTag *tag = &static_cast<const MkvTag *>(list->items)[i];
    if (!tag->name) {
      log_message(s, LOG_WARNING, "Skipping invalid tag with no TagName.\n");
      continue;
    }
    // snprintf cuts longer keys to 1023 characters, so deep nesting can't overrun the buffer.
    char key[1024];
    const char *name = mkv_tag_to_generic(tag->name);
    if (prefix)
      std::snprintf(key, sizeof(key), "%s/%s", prefix, name);
    else
      std::snprintf(key, sizeof(key), "%s", name);
    // "und" is the code for an undetermined language and counts like a missing one.
    const bool plain_lang = !tag->lang || !std::strcmp(tag->lang, "und");
    if (tag->string) {
      if (plain_lang) {
        (void)strdict_set(dict, key, tag->string, 0);
      } else {
        // Holds a full key of 1023 characters, the dash and 75 characters of language.
        char lang_key[1100];
        std::snprintf(lang_key, sizeof(lang_key), "%s-%s", key, tag->lang);
        (void)strdict_set(dict, lang_key, tag->string, 0);
        // The default language fills the plain key as well, so a title in "fre" appears under both
        // title-fre and title.
        if (tag->def) (void)strdict_set(dict, key, tag->string, 0);
      }
    }
    // Runs even without a string, as a parent may exist just to group others. Nested keys build on
    // the key without its language suffix.
    add_simple_tags(s, dict, &tag->sub, key);
  }
}

}  // namespace

// Skips incomplete attachments with a message, and stops at the first one whose setup fails.
int mkv_setup_attachments(AVFormatContext *s, MkvDemuxState *m) noexcept {
  for (int32_t i = 0; i < m->attachments.count; i++) {
    MkvAttachment *a = &static_cast<MkvAttachment *>(m->attachments.items)[i];
    if (!a->filename || !a->mime || !a->bin.data || a->bin.size <= 0) {
      log_message(s, LOG_ERROR, "incomplete attachment\n");
      continue;
    }
    if (int ret = setup_attachment(s, a); ret < 0) return ret;
  }
  return 0;
}

// Keeps chapters whose start rises: starts of 0, 10, 10, 5 and 20 leave 0, 10 and 20.
void mkv_setup_chapters(AVFormatContext *s, MkvDemuxState *m) noexcept {
  uint64_t max_start = 0;
  for (int32_t i = 0; i < m->chapters.count; i++) {
    MkvChapter *c = &static_cast<MkvChapter *>(m->chapters.items)[i];
    // UINT64_MAX stands for a missing start. The order test is off while max_start is 0, or a
    // first chapter at 0 would be refused.
    if (c->start == UINT64_MAX || !c->uid || (max_start && c->start <= max_start)) continue;
    if (c->start > static_cast<uint64_t>(INT64_MAX)) continue;
    // A missing end, or one that doesn't fit int64_t, becomes unset and the chapter is still kept.
    const int64_t end = c->end == UINT64_MAX || c->end > static_cast<uint64_t>(INT64_MAX)
                            ? AV_TS_UNSET
                            : static_cast<int64_t>(c->end);
    c->chapter = fmt_new_chapter(s, static_cast<int64_t>(c->uid), {1, 1000000000}, static_cast<int64_t>(c->start),
                                 end, c->title);
    max_start = c->start;
  }
}

// Must run after streams and chapters exist, because the tags go straight into their metadata. If
// several targets are given, the attachment wins over the chapter, and the chapter over the track;
// a UID of 0 means no such target.
void mkv_apply_tags(AVFormatContext *s, MkvDemuxState *m) noexcept {
  for (int32_t i = 0; i < m->tags.count; i++) {
    MkvTags *tags = &static_cast<MkvTags *>(m->tags.items)[i];
    const MkvTagTargets &tg = tags->target;
    if (tg.attachuid) {
      MkvAttachment *found = nullptr;
      for (int32_t j = 0; j < m->attachments.count; j++) {
        MkvAttachment *a = &static_cast<MkvAttachment *>(m->attachments.items)[j];
        // The search goes on after a match, so the last of several equal UIDs is used.
        if (a->uid == tg.attachuid && a->stream) found = a;
      }
      if (!found) {
        log_message(s, LOG_WARNING, "The tags at index %d refer to a non-existent attachment %" PRId64 ".\n", i,
                    static_cast<int64_t>(tg.attachuid));
        continue;
      }
      add_simple_tags(s, &found->stream->metadata, &tags->tag, nullptr);
    } else if (tg.chapteruid) {
      MkvChapter *found = nullptr;
      for (int32_t j = 0; j < m->chapters.count; j++) {
        MkvChapter *c = &static_cast<MkvChapter *>(m->chapters.items)[j];
        // Chapters that mkv_setup_chapters left out have no AVChapter, so tags for them end in the
        // warning below.
        if (c->uid == tg.chapteruid && c->chapter) found = c;
      }
      if (!found) {
        log_message(s, LOG_WARNING, "The tags at index %d refer to a non-existent chapter %" PRId64 ".\n", i,
                    static_cast<int64_t>(tg.chapteruid));
        continue;
      }
      add_simple_tags(s, &static_cast<AVChapter *>(found->chapter)->metadata, &tags->tag, nullptr);
    } else if (tg.trackuid) {
      MkvDemuxTrack *found = nullptr;
      for (int32_t j = 0; j < m->tracks.count; j++) {
        MkvDemuxTrack *t = &static_cast<MkvDemuxTrack *>(m->tracks.items)[j];
        if (t->uid == tg.trackuid && t->stream) found = t;
      }
      if (!found) {
        log_message(s, LOG_WARNING, "The tags at index %d refer to a non-existent track %" PRId64 ".\n", i,
                    static_cast<int64_t>(tg.trackuid));
        continue;
      }
      add_simple_tags(s, &found->stream->metadata, &tags->tag, nullptr);
    } else {
      // Without a UID the tags describe the whole file. A target type of ALBUM puts ALBUM/ before
      // their keys; a null type adds no prefix.
      add_simple_tags(s, &s->metadata, &tags->tag, tg.type);
    }
  }
}
