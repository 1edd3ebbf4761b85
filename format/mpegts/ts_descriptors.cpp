// Stream types and elementary-stream descriptors: what codec a PMT entry
// carries, its language, dispositions and codec-private data.
#include <cstring>

#include "format/demux.h"
#include "format/mpegts/ts_internal.h"
#include "util/dict.h"
#include "util/log.h"
#include "util/mem.h"

namespace {

// Turns what a program map entry says about an elementary stream into codec parameters, language,
// dispositions and private data. ts_set_stream_info looks the stream type up in several tables in
// a fixed order, and ts_parse_stream_descriptor then refines the result one descriptor at a time.
// The two are linked by the codec id and request_probe: no codec, or a pending probe, leaves the
// choice open for a descriptor to settle. Changes that a codec context must pick up are flagged
// through need_context_update.
struct StreamTypeRow {
  uint32_t key;  // stream type, or a four-character code (little-endian)
  AVMediaKind kind;
  AVCodecID codec;
};

constexpr AVMediaKind V = MEDIA_KIND_VIDEO, A = MEDIA_KIND_AUDIO, S = MEDIA_KIND_SUBTITLE, D = MEDIA_KIND_DATA;

const StreamTypeRow kIsoTypes[] = {
    {0x01, V, CODEC_ID_MPEG2VIDEO}, {0x02, V, CODEC_ID_MPEG2VIDEO}, {0x03, A, CODEC_ID_MP3},
    {0x04, A, CODEC_ID_MP3},        {0x0F, A, CODEC_ID_AAC},        {0x10, V, CODEC_ID_MPEG4},
    {0x1B, V, CODEC_ID_H264},       {0x1C, A, CODEC_ID_AAC},        {0x20, V, CODEC_ID_H264_MVC},
    {0x21, V, CODEC_ID_JPEG2000},   {0x24, V, CODEC_ID_HEVC},       {0x42, V, CODEC_ID_CAVS},
    {0xD1, V, CODEC_ID_DIRAC},      {0xD2, V, CODEC_ID_AVS2},       {0xD4, V, CODEC_ID_AVS3},
    {0xEA, V, CODEC_ID_VC1},
};

// Consulted only under an HDMV or HDPR registration and when the ISO table has no match, since
// these numbers are not unique to Blu-ray.
const StreamTypeRow kHdmvTypes[] = {
    {0x80, A, CODEC_ID_PCM_BLURAY}, {0x81, A, CODEC_ID_AC3},  {0x82, A, CODEC_ID_DTS},
    {0x83, A, CODEC_ID_TRUEHD},     {0x84, A, CODEC_ID_EAC3}, {0x85, A, CODEC_ID_DTS},
    {0x86, A, CODEC_ID_DTS},        {0xA1, A, CODEC_ID_EAC3}, {0xA2, A, CODEC_ID_DTS},
    {0x90, S, CODEC_ID_HDMV_PGS_SUBTITLE}, {0x92, S, CODEC_ID_HDMV_TEXT_SUBTITLE},
};

const StreamTypeRow kMiscTypes[] = {{0x81, A, CODEC_ID_AC3}, {0x8A, A, CODEC_ID_DTS}};

const StreamTypeRow kEncryptedTypes[] = {
    {0xDB, V, CODEC_ID_H264}, {0xCF, A, CODEC_ID_AAC}, {0xC1, A, CODEC_ID_AC3}, {0xC2, A, CODEC_ID_EAC3}};

const StreamTypeRow kRegistrationTypes[] = {
    {ts_tag("drac"), V, CODEC_ID_DIRAC}, {ts_tag("AC-3"), A, CODEC_ID_AC3},    {ts_tag("BSSD"), A, CODEC_ID_S302M},
    {ts_tag("DTS1"), A, CODEC_ID_DTS},   {ts_tag("DTS2"), A, CODEC_ID_DTS},    {ts_tag("DTS3"), A, CODEC_ID_DTS},
    {ts_tag("EAC3"), A, CODEC_ID_EAC3},  {ts_tag("HEVC"), V, CODEC_ID_HEVC},   {ts_tag("KLVA"), D, CODEC_ID_KLV},
    {ts_tag("ID3 "), D, CODEC_ID_TIMED_ID3}, {ts_tag("VC-1"), V, CODEC_ID_VC1}, {ts_tag("Opus"), A, CODEC_ID_OPUS},
};

// The keys here are descriptor tags, not stream types. They decide the codec only for stream type
// 0x06, private data, which names none itself.
const StreamTypeRow kDescriptorTagTypes[] = {
    {0x6A, A, CODEC_ID_AC3},           {0x7A, A, CODEC_ID_EAC3},          {0x7B, A, CODEC_ID_DTS},
    {0x56, S, CODEC_ID_DVB_TELETEXT},  {0x59, S, CODEC_ID_DVB_SUBTITLE},
};

const StreamTypeRow kMetadataFormats[] = {{ts_tag("KLVA"), D, CODEC_ID_KLV}, {ts_tag("ID3 "), D, CODEC_ID_TIMED_ID3}};

// Looks for the key and on a match sets kind and codec and cancels any pending probe. Without a
// match the stream is untouched, so callers can try one table after another. A caller that still
// wants a probe must request it after this call.
template <size_t N>
bool find_type(AVStream *st, uint32_t key, const StreamTypeRow (&table)[N]) noexcept {
  for (const StreamTypeRow &row : table) {
    if (row.key != key) continue;
    st->params->kind = row.kind;
    st->params->codec_id = row.codec;
    fmt_stream_state(st)->request_probe = 0;
    return true;
  }
  return false;
}


void mark_update(AVStream *st) noexcept { fmt_stream_state(st)->need_context_update = 1; }

// Codec-private data of at least size bytes: allocated (zeroed, padded)
// when absent; an existing shorter one is invalid data.
int ensure_extradata(AVCodecParams *par, int32_t size) noexcept {
  // Existing data that is long enough is reused, and the caller then overwrites its first bytes in
  // place.
  if (par->extradata) return par->extradata_size < size ? AVERR_INVALIDDATA : 0;
  // The padding is allocated but left out of extradata_size.
  par->extradata = static_cast<uint8_t *>(mem_alloc_zeroed(static_cast<size_t>(size) + PACKET_PADDING));
  if (!par->extradata) return AVERR_NOMEM;
  par->extradata_size = size;
  return 0;
}

// Up to 32 languages of three letters joined by commas.
struct LanguageList {
  // Each language takes three letters plus a comma, and the last one's fourth byte holds the
  // terminator, so 32 languages fill the 128 bytes exactly.
  char text[32 * 4];
  int32_t length = 0;
  void add(const uint8_t *letters) noexcept {
    // After 31 languages length is 123, and 123 + 4 still fits; after 32 it is 127, and further
    // ones are dropped silently.
    if (length + 4 > static_cast<int32_t>(sizeof(text))) return;
    if (length) text[length++] = ',';
    std::memcpy(text + length, letters, 3);
    length += 3;
    text[length] = '\0';
  }
};

int parse_iso639(AVStream *st, const uint8_t *p, int32_t len) noexcept {
  if (len < 4) return 0;
  LanguageList langs;
  // Each entry is three letters and an audio type byte; one to three stray bytes at the end are
  // ignored.
  for (int32_t i = 0; i + 4 <= len; i += 4) {
    langs.add(p + i);
    switch (p[i + 3]) {
      case 1: st->disposition |= DISPOSITION_CLEAN_EFFECTS; break;
      case 2: st->disposition |= DISPOSITION_HEARING_IMPAIRED; break;
      case 3: st->disposition |= DISPOSITION_VISUAL_IMPAIRED | DISPOSITION_DESCRIPTIONS; break;
      default: break;
    }
  }
  // A language set earlier is kept here, while the teletext and subtitle descriptors store theirs
  // without that flag.
  if (langs.length && langs.text[0]) (void)strdict_set(&st->metadata, "language", langs.text, DICT_KEEP_EXISTING);
  return 0;
}

int parse_teletext(AVStream *st, const uint8_t *p, int32_t len) noexcept {
  if (len % 5) return AVERR_INVALIDDATA;
  AVCodecParams *par = st->params;
  const int32_t entries = len / 5;
  if (entries == 0) return 0;
  // Each 5-byte entry leaves 2 bytes after its language letters, so a descriptor of 10 bytes gives
  // 4 bytes of private data.
  if (int ret = ensure_extradata(par, entries * 2); ret < 0) return ret;
  LanguageList langs;
  for (int32_t i = 0; i < entries; i++) {
    langs.add(p + i * 5);
    std::memcpy(par->extradata + i * 2, p + i * 5 + 3, 2);
  }
  (void)strdict_set(&st->metadata, "language", langs.text, 0);
  mark_update(st);
  return 0;
}

int parse_dvb_subtitles(AVFormatContext *s, AVStream *st, const uint8_t *p, int32_t len) noexcept {
  if (len % 8) return AVERR_INVALIDDATA;
  AVCodecParams *par = st->params;
  const int32_t entries = len / 8;
  if (entries == 0) return 0;
  if (len > 15) request_sample(s, "DVB subtitles with multiple languages");
  // Each 8-byte entry becomes 5 bytes: four of page ids, then the subtitling type. Several
  // languages are logged above but still all stored.
  if (int ret = ensure_extradata(par, entries * 5); ret < 0) return ret;
  LanguageList langs;
  for (int32_t i = 0; i < entries; i++) {
    const uint8_t *e = p + i * 8;
    langs.add(e);
    const int type = e[3];
    if (type >= 0x20 && type <= 0x25) st->disposition |= DISPOSITION_HEARING_IMPAIRED;
    std::memcpy(par->extradata + i * 5, e + 4, 4);  // composition and ancillary page ids
    par->extradata[i * 5 + 4] = static_cast<uint8_t>(type);
  }
  (void)strdict_set(&st->metadata, "language", langs.text, 0);
  mark_update(st);
  return 0;
}

// OpusHead from the channel configuration of the Opus extension descriptor.
void build_opus_head(AVFormatContext *s, AVStream *st, int channel_config) noexcept {
  // Indexed by the channel configuration. Streams plus coupled streams give the channel count:
  // configuration 6 has 4 + 2 = 6, and configuration 0 has 1 + 1 = 2.
  static const uint8_t kStreams[9] = {1, 1, 1, 2, 2, 3, 4, 4, 5};
  static const uint8_t kCoupled[9] = {1, 0, 1, 1, 2, 2, 2, 3, 3};
  static const uint8_t kMapping[8][8] = {
      {0}, {0, 1}, {0, 2, 1}, {0, 1, 2, 3}, {0, 4, 1, 2, 3}, {0, 4, 1, 2, 3, 5}, {0, 4, 1, 2, 3, 5, 6},
      {0, 6, 1, 2, 3, 4, 5, 7},
  };
  AVCodecParams *par = st->params;
  constexpr int32_t kHeadSize = 30;
  par->extradata = static_cast<uint8_t *>(mem_alloc_zeroed(kHeadSize + PACKET_PADDING));
  if (!par->extradata) return;
  uint8_t *h = par->extradata;
  std::memcpy(h, "OpusHead", 8);
  h[8] = 1;
  par->extradata_size = kHeadSize;
  if (channel_config > 8) {
    request_sample(s, "Opus in MPEG-TS - channel_config_code > 0x8");
  } else {
    const int channels = channel_config ? channel_config : 2;
    h[9] = static_cast<uint8_t>(channels);
    // Pre-skip 0, input rate 48000, gain 0.
    h[12] = 0x80;
    h[13] = 0xBB;
    // Configuration 0 is two channels with family 255, 1 and 2 use family 0, and 3 to 8 use family
    // 1.
    const int family = channel_config == 0 ? 255 : channel_config > 2 ? 1 : 0;
    h[18] = static_cast<uint8_t>(family);
    h[19] = kStreams[channel_config];
    h[20] = kCoupled[channel_config];
    std::memcpy(h + 21, kMapping[channels - 1], static_cast<size_t>(channels));
    // Family 0 has no mapping table, so its header ends at 19 bytes and the bytes written after
    // that do not count. Six channels give 21 + 6 = 27, and the maximum of 29 fits the buffer.
    par->extradata_size = family ? 21 + channels : 19;
    speaker_layout_release(&par->ch_layout);
    speaker_layout_default(&par->ch_layout, channels);
    par->channels = channels;
    par->sample_rate = 48000;
  }
  fmt_stream_state(st)->parse_mode = PARSE_FULL;
  mark_update(st);
}

int parse_extension(AVFormatContext *s, AVStream *st, const uint8_t *p, int32_t len) noexcept {
  if (len < 1) return 0;
  const int ext_tag = p[0];
  // The codec must already be known as Opus, so the registration descriptor has to come first. An
  // existing header is not rebuilt.
  if (ext_tag == 0x80 && len >= 2 && st->params->codec_id == CODEC_ID_OPUS && !st->params->extradata) {
    build_opus_head(s, st, p[1]);
  } else if (ext_tag == 0x06) {
    if (len < 2) return AVERR_INVALIDDATA;
    // Bit 7 clear marks a dependent stream, bits 2 to 6 give the purpose and bit 0 announces a
    // language. 0x85 is an independent stream of purpose 1 with a language in the next three
    // bytes.
    const int flags = p[1];
    if (!(flags & 0x80)) st->disposition |= DISPOSITION_DEPENDENT;
    switch ((flags >> 2) & 0x1F) {
      case 1: st->disposition |= DISPOSITION_VISUAL_IMPAIRED | DISPOSITION_DESCRIPTIONS; break;
      case 2: st->disposition |= DISPOSITION_HEARING_IMPAIRED; break;
      case 3: st->disposition |= DISPOSITION_VISUAL_IMPAIRED; break;
      default: break;
    }
    if (flags & 1) {
      if (len < 5) return AVERR_INVALIDDATA;
      if (p[2]) {
        char lang[4] = {static_cast<char>(p[2]), static_cast<char>(p[3]), static_cast<char>(p[4]), '\0'};
        (void)strdict_set(&st->metadata, "language", lang, 0);
      }
    }
  }
  return 0;
}

}  // namespace

// Type 0x86 is ambiguous: with a CUEI registration it is not carried in PES packets, while the
// HDMV table lists the same number as DTS audio.
bool ts_is_pes_stream(int32_t stream_type, uint32_t prog_reg_desc) noexcept {
  return !(stream_type == 0x13 || (stream_type == 0x86 && prog_reg_desc == ts_tag("CUEI")));
}

int ts_set_stream_info(AVStream *st, TsPesState *pes, int32_t stream_type, uint32_t prog_reg_desc) noexcept {
  DemuxStreamState *ds = fmt_stream_state(st);
  AVCodecParams *par = st->params;
  // Once the analysis codec is open the stream is left exactly as it is, and the caller still gets
  // success.
  if (ds->analysis_ctx && codec_is_open(ds->analysis_ctx)) {
    log_message(pes->ctx, LOG_DEBUG, "cannot set stream info, internal codec is open\n");
    return 0;
  }
  fmt_set_pts_info(st, 33, 1, 90000);
  const AVMediaKind old_kind = par->kind;
  const AVCodecID old_codec = par->codec_id;
  const uint32_t old_tag = par->codec_tag;
  // Cleared so that the lookups below can tell whether a table matched; the saved values return if
  // none did.
  par->kind = MEDIA_KIND_DATA;
  par->codec_id = CODEC_ID_NONE;
  ds->parse_mode = PARSE_FULL;
  pes->st = st;
  pes->stream_type = stream_type;
  par->codec_tag = static_cast<uint32_t>(stream_type);
  char reg[5] = {};
  std::memcpy(reg, &prog_reg_desc, 4);
  for (char &c : reg)
    if (c == '\0') c = ' ';
  reg[4] = '\0';
  log_message(pes->ctx, LOG_DEBUG, "stream=%d stream_type=%x pid=%x prog_reg_desc=%.4s\n", st->stream_index,
              stream_type, pes->pid, prog_reg_desc ? reg : "");

  const uint32_t type = static_cast<uint32_t>(stream_type);
  (void)find_type(st, type, kIsoTypes);
  // Has to follow the lookup, which resets request_probe. These two types keep their codec but are
  // still checked against the content.
  if (stream_type == 0x04 || stream_type == 0x0F) ds->request_probe = 50;
  if ((prog_reg_desc == ts_tag("HDMV") || prog_reg_desc == ts_tag("HDPR")) && par->codec_id == CODEC_ID_NONE) {
    (void)find_type(st, type, kHdmvTypes);
    // sub_st is tested so that handling the same entry again does not create a second AC-3 stream.
    if (stream_type == 0x83 && !pes->sub_st) {
      // The AC-3 core of a TrueHD stream becomes a stream of its own.
      AVStream *sub = fmt_new_stream(pes->ctx);
      if (!sub) return AVERR_NOMEM;
      sub->stream_id = pes->pid;
      sub->params->kind = MEDIA_KIND_AUDIO;
      sub->params->codec_id = CODEC_ID_AC3;
      fmt_set_pts_info(sub, 33, 1, 90000);
      fmt_stream_state(sub)->parse_mode = PARSE_FULL;
      pes->sub_st = sub;
    }
  }
  if (par->codec_id == CODEC_ID_NONE) {
    if (!find_type(st, type, kMiscTypes)) (void)find_type(st, type, kEncryptedTypes);
  }
  // With no match, what an earlier descriptor or probe found is restored, so reading the table
  // again does not lose it.
  if (par->codec_id == CODEC_ID_NONE) {
    par->kind = old_kind;
    par->codec_id = old_codec;
  }
  // Undecided private data gets a placeholder codec and a probe request. Although the codec is
  // then no longer "none", the pending probe still lets a descriptor name the real one.
  if ((par->codec_id == CODEC_ID_NONE || (ds->request_probe > 0 && ds->request_probe < 4)) &&
      ds->probe_packets_left > 0 && stream_type == 0x06) {
    par->kind = MEDIA_KIND_DATA;
    par->codec_id = CODEC_ID_BIN_DATA;
    ds->request_probe = 4;
  }
  if (old_kind != par->kind || old_codec != par->codec_id || old_tag != par->codec_tag) mark_update(st);
  return 0;
}

int ts_parse_stream_descriptor(AVFormatContext *s, AVStream *st, int32_t stream_type, const uint8_t **pp,
                               const uint8_t *end, int32_t stream_identifier) noexcept {
  const uint8_t *p = *pp;
  // On either length error *pp is not moved, so a caller must stop there rather than try again.
  if (end - p < 2) return AVERR_INVALIDDATA;
  const int32_t tag = p[0], len = p[1];
  p += 2;
  if (len > end - p) return AVERR_INVALIDDATA;
  // The caller's pointer moves on before the body is parsed, so the early returns below still
  // leave it at the next descriptor.
  const uint8_t *desc_end = p + len;
  *pp = desc_end;
  log_message(s, LOG_TRACE, "tag: 0x%02x len=%d\n", tag, len);
  AVCodecParams *par = st->params;
  DemuxStreamState *ds = fmt_stream_state(st);
  if ((par->codec_id == CODEC_ID_NONE || ds->request_probe > 0) && stream_type == 0x06)
    (void)find_type(st, static_cast<uint32_t>(tag), kDescriptorTagTypes);

  switch (tag) {
    case 0x02:  // video stream
      if (len >= 1 && (p[0] & 1)) st->disposition |= DISPOSITION_STILL_IMAGE;
      break;
    case 0x05:  // registration
      if (len >= 4) {
        const uint32_t reg = ts_rl32(p);
        par->codec_tag = reg;
        log_message(s, LOG_TRACE, "reg_desc=%.4s\n", reinterpret_cast<const char *>(p));
        if (par->codec_id == CODEC_ID_NONE || ds->request_probe > 0) {
          (void)find_type(st, reg, kRegistrationTypes);
          // Set after find_type, which would have cleared it, so this codec is still confirmed by
          // probing.
          if (reg == ts_tag("BSSD")) ds->request_probe = 50;
        }
      }
      break;
    case 0x0A:  // ISO 639 language
      return parse_iso639(st, p, len);
    case 0x26:  // metadata
      if (len >= 2) {
        const uint8_t *q = p;
        const int app_format = ts_rb16(q);
        q += 2;
        // The value 0xFFFF means a 4-byte identifier follows. If it is cut short, q goes to the
        // end and the next test fails without reading further.
        if (app_format == 0xFFFF) q = desc_end - q >= 4 ? q + 4 : desc_end;
        if (desc_end - q >= 5 && q[0] == 0xFF) {
          const uint32_t format = ts_rl32(q + 1);
          par->codec_tag = format;
          if (par->codec_id == CODEC_ID_NONE) (void)find_type(st, format, kMetadataFormats);
        }
      }
      break;
    case 0x52:  // stream identifier: recorded by the PMT entry itself
      break;
    case 0x56:
      return parse_teletext(st, p, len);
    case 0x59:
      return parse_dvb_subtitles(s, st, p, len);
    case 0x6A:
    case 0x7A:  // AC-3, E-AC-3: an audio description service
      // The service type sits in bits 3 to 5 of the second byte: 0x10 >> 3 is 2, an audio
      // description.
      if (len >= 2 && (p[0] & 0x80) && ((p[1] >> 3) & 7) == 2) {
        st->disposition |= DISPOSITION_DESCRIPTIONS;
        log_message(s, LOG_DEBUG, "New track disposition for id %u: %u\n", static_cast<unsigned>(st->stream_id),
                    static_cast<unsigned>(st->disposition));
      }
      break;
    case 0x7F:
      return parse_extension(s, st, p, len);
    case 0xFD:  // ARIB data coding: the profile follows from the component tag
      if (stream_type == 0x06 && len >= 2) {
        const int component_id = ts_rb16(p);
        // The identifier arrives as the component tag plus one, so 0x31 means tag 0x30 and profile
        // 0. An identifier of 0 becomes -1 and matches neither profile.
        const int component_tag = stream_identifier - 1;
        int profile = -1;
        if (component_id == 0x0008 && component_tag >= 0x30 && component_tag <= 0x37) profile = 0;  // A
        if (component_id == 0x0012 && component_tag == 0x87) profile = 1;                             // C
        if (profile >= 0) {
          par->kind = MEDIA_KIND_SUBTITLE;
          par->codec_id = CODEC_ID_ARIB_CAPTION;
          par->profile = profile;
          ds->request_probe = 0;
        }
      }
      break;
    default:
      break;
  }
  return 0;
}
