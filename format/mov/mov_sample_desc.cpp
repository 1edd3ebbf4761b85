// Sample descriptions (stsd): the codec of each sample entry from its
// four-character code, the video, sound and timecode fields of the entry,
// and the configuration atoms inside it that become extradata (avcC, hvcC,
// av1C, esds, dOps, dfLa, dac3, ...) or stream properties (pasp, btrt).
#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "codec/cfg/ac3_header.h"
#include "codec/cfg/cfg_buffer.h"
#include "codec/cfg/esds.h"
#include "codec/cfg/mpeg4audio.h"
#include "format/es_raw.h"
#include "format/io/ioctx.h"
#include "format/mov/mov.h"
#include "format/mov/mov_demuxer.h"
#include "format/mux.h"
#include "util/channel_layout.h"
#include "util/log.h"

namespace {

// QuickTime's sound description carries sizes only for uncompressed codecs.
bool is_pcm(AVCodecID id) {
  // This relies on the PCM ids being numbered together, within 0x100 values from
  // CODEC_ID_PCM_S16LE.
  return id >= CODEC_ID_PCM_S16LE && id < CODEC_ID_PCM_S16LE + 0x100;
}

AVCodecID codec_of_entry(uint32_t format, AVMediaKind kind) {
  // Atom names keep their first character in the top byte, while the tag tables are keyed by
  // es_fourcc, so the code is rebuilt from its four characters before the lookup.
  const uint32_t le = es_fourcc(static_cast<char>(format >> 24), static_cast<char>(format >> 16),
                                static_cast<char>(format >> 8), static_cast<char>(format));
  const AVCodecTag *table = kind == MEDIA_KIND_VIDEO   ? mov_video_tags
                            : kind == MEDIA_KIND_AUDIO ? mov_audio_tags
                                                       : mov_subtitle_tags;
  AVCodecID id = codec_id_from_table(table, le);
  // A track whose handler did not say video or sound is tried against the subtitle table first,
  // then video, then audio. read_entry uses the result to correct the kind.
  if (id == CODEC_ID_NONE && kind != MEDIA_KIND_VIDEO && kind != MEDIA_KIND_AUDIO) {
    id = codec_id_from_table(mov_video_tags, le);
    if (id == CODEC_ID_NONE) id = codec_id_from_table(mov_audio_tags, le);
  }
  return id;
}

// Reads exactly 70 bytes, the fixed part of a video entry after the common header. read_entry
// looks for child atoms right behind them, so the skips have to add up.
void read_video_entry(MovContext *, AVIOContext *pb, MovTrack *t) {
  AVCodecParams *par = t->st->params;
  ioctx_skip(pb, 16);  // version, revision, vendor, temporal and spatial quality
  par->width = static_cast<int32_t>(ioctx_get_be16(pb));
  par->height = static_cast<int32_t>(ioctx_get_be16(pb));
  ioctx_skip(pb, 14);  // resolutions, data size, frame count
  ioctx_skip(pb, 32);  // compressor name
  par->bits_per_coded_sample = static_cast<int32_t>(ioctx_get_be16(pb) & 0x1F);
  ioctx_get_be16(pb);  // colour table id
}

// Reads the 20 fixed bytes of a sound entry and then the extension its version calls for.
// codec_tag and codec_id must be set beforehand, because the "lpcm" and 8-bit cases below refine
// them.
void read_audio_entry(MovContext *c, AVIOContext *pb, MovTrack *t) {
  AVCodecParams *par = t->st->params;
  const uint32_t version = ioctx_get_be16(pb);
  ioctx_skip(pb, 6);  // revision, vendor
  int32_t channels = static_cast<int32_t>(ioctx_get_be16(pb));
  int32_t bits = static_cast<int32_t>(ioctx_get_be16(pb));
  ioctx_get_be16(pb);  // compression id
  ioctx_get_be16(pb);  // packet size
  // The rate is 16.16 fixed point, so 0xBB800000 gives 48000.
  int32_t rate = static_cast<int32_t>(ioctx_get_be32(pb) >> 16);
  if (!c->isom || version > 0) {
    // Version 1 adds four words. The first and third later describe how many samples and bytes
    // make up one compressed frame.
    if (version == 1) {
      t->samples_per_frame = static_cast<int32_t>(ioctx_get_be32(pb));
      ioctx_get_be32(pb);  // bytes per packet
      t->bytes_per_frame = static_cast<int32_t>(ioctx_get_be32(pb));
      ioctx_get_be32(pb);  // bytes per sample
    } else if (version == 2) {
      ioctx_get_be32(pb);  // size of the struct
      uint64_t bits64 = ioctx_get_be64(pb);
      double d;
      // The rate is stored as the bits of a double, and copying the bytes avoids an aliasing
      // violation. Zero, negative, oversized and NaN rates all fail the comparison and become 0.
      std::memcpy(&d, &bits64, sizeof d);
      rate = d > 0 && d < INT32_MAX ? static_cast<int32_t>(d + 0.5) : 0;
      channels = static_cast<int32_t>(ioctx_get_be32(pb));
      ioctx_get_be32(pb);  // 0x7F000000
      bits = static_cast<int32_t>(ioctx_get_be32(pb));
      const uint32_t flags = ioctx_get_be32(pb);
      t->bytes_per_frame = static_cast<int32_t>(ioctx_get_be32(pb));
      t->samples_per_frame = static_cast<int32_t>(ioctx_get_be32(pb));
      // "lpcm" says nothing about the format by itself. Bit 0 of the flags means float, bit 1
      // big-endian and bit 2 signed, the last checked only for 8-bit samples. Flags of 2 with 24
      // bits select CODEC_ID_PCM_S24BE. An integer width not listed keeps the id from the table.
      if (par->codec_tag == es_fourcc('l', 'p', 'c', 'm')) {
        const bool is_float = flags & 1, big = flags & 2;
        if (is_float)
          par->codec_id = bits == 64 ? (big ? CODEC_ID_PCM_F64BE : CODEC_ID_PCM_F64LE)
                                     : (big ? CODEC_ID_PCM_F32BE : CODEC_ID_PCM_F32LE);
        else if (bits == 8)
          par->codec_id = (flags & 4) ? CODEC_ID_PCM_S8 : CODEC_ID_PCM_U8;
        else if (bits == 16)
          par->codec_id = big ? CODEC_ID_PCM_S16BE : CODEC_ID_PCM_S16LE;
        else if (bits == 24)
          par->codec_id = big ? CODEC_ID_PCM_S24BE : CODEC_ID_PCM_S24LE;
        else if (bits == 32)
          par->codec_id = big ? CODEC_ID_PCM_S32BE : CODEC_ID_PCM_S32LE;
      }
    }
  }
  // An implausible count becomes 0, meaning unknown. The layout is then left alone and no PCM
  // sample size is derived.
  if (channels < 0 || channels > 64) channels = 0;
  par->sample_rate = rate > 0 ? rate : 0;
  par->bits_per_coded_sample = bits;
  if (channels) speaker_layout_default(&par->ch_layout, channels);
  par->channels = channels;
  // 8-bit "twos" is signed, 8-bit "raw " unsigned; 24/32-bit tags say their size.
  if (par->codec_id == CODEC_ID_PCM_S16BE && bits == 8) par->codec_id = CODEC_ID_PCM_S8;
  if (par->codec_id == CODEC_ID_PCM_S16LE && bits == 8) par->codec_id = CODEC_ID_PCM_U8;
  // For PCM, one sample covers all channels, with the width rounded up to whole bytes: 16 bits in
  // stereo give 4 bytes, and 20 bits in mono give 3. This must follow the 8-bit corrections, which
  // change the id but not the width.
  if (is_pcm(par->codec_id) && bits > 0 && channels > 0) {
    t->sample_size = static_cast<uint32_t>((bits + 7) / 8 * channels);
    par->block_align = static_cast<int32_t>(t->sample_size);
  }
}

// Reads 18 bytes. At 29.97 frames per second, for example, the scale may be 30000, the frame
// duration 1001 and the frame count 30.
void read_tmcd_entry(AVIOContext *pb, MovTrack *t) {
  ioctx_skip(pb, 4);  // reserved
  t->tmcd_flags = ioctx_get_be32(pb);
  t->tmcd_time_scale = ioctx_get_be32(pb);
  t->tmcd_frame_duration = ioctx_get_be32(pb);
  t->tmcd_frames = static_cast<uint8_t>(ioctx_get_byte(pb));
  ioctx_skip(pb, 1);
}

// Replaces the extradata of the track's stream with size bytes of pb.
int read_extradata(MovContext *c, AVIOContext *pb, int64_t size, int64_t skip) {
  MovTrack *t = c->current_track();
  if (!t) return 0;
  // skip is counted within size, so it may not exceed it. The limit applies to what remains to be
  // stored.
  if (size < skip) return AVERR_INVALIDDATA;
  if (size - skip > MOV_MAX_EXTRADATA) return AVERR_INVALIDDATA;
  ioctx_skip(pb, skip);
  AVCodecParams *par = t->st->params;
  uint8_t *buf = nullptr;
  if (int ret = cfg_buffer_alloc(&buf, size - skip); ret < 0) return ret;
  const auto n = static_cast<int32_t>(size - skip);
  // The old extradata is still in place at this point, so a failed allocation or a short read
  // leaves the stream as it was.
  if (ioctx_read(pb, buf, n) != n && n) {
    mem_free(buf);
    return AVERR_INVALIDDATA;
  }
  // The stream owns its extradata, so the previous block is freed before the new one takes its
  // place.
  mem_free(par->extradata);
  par->extradata = buf;
  par->extradata_size = n;
  return 0;
}

// The fields and configuration atoms of one sample entry, into the
// stream's parameters.
int read_entry(MovContext *c, AVIOContext *pb, MovTrack *t, int64_t start, int64_t size, uint32_t format) {
  AVCodecParams *par = t->st->params;
  // With the size and format read by the caller, these 8 bytes complete the 16-byte header common
  // to all entries.
  ioctx_skip(pb, 6);
  ioctx_get_be16(pb);  // data reference index
  // Set before the entry's fields are read, because read_audio_entry checks it for "lpcm" and
  // mov_read_extradata_atom for "dvh1".
  par->codec_tag = es_fourcc(static_cast<char>(format >> 24), static_cast<char>(format >> 16),
                             static_cast<char>(format >> 8), static_cast<char>(format));
  // An id that is already known is kept. MP2 is the exception, since mov_read_hdlr sets it as a
  // mere guess from the handler and the entry's code is more exact.
  if (par->codec_id == CODEC_ID_NONE || par->codec_id == CODEC_ID_MP2) par->codec_id = codec_of_entry(format, par->kind);
  // The handler left the kind open, so it follows from the table that knows the code. This has to
  // come before the branches below, which choose the field layout by kind.
  if (par->kind == MEDIA_KIND_DATA && par->codec_id != CODEC_ID_NONE) {
    if (codec_id_from_table(mov_video_tags, par->codec_tag) != CODEC_ID_NONE) par->kind = MEDIA_KIND_VIDEO;
    else if (codec_id_from_table(mov_audio_tags, par->codec_tag) != CODEC_ID_NONE) par->kind = MEDIA_KIND_AUDIO;
    else par->kind = MEDIA_KIND_SUBTITLE;
  }
  if (par->kind == MEDIA_KIND_VIDEO) {
    read_video_entry(c, pb, t);
  } else if (par->kind == MEDIA_KIND_AUDIO) {
    read_audio_entry(c, pb, t);
  } else if (format == mov_tag('t', 'm', 'c', 'd')) {
    read_tmcd_entry(pb, t);
  } else if (format == mov_tag('t', 'x', '3', 'g')) {
    // The fixed fields take 4 + 1 + 1 + 4 + 8 + 12 = 30 bytes, and a font table atom may follow.
    ioctx_skip(pb, 30);  // display flags, justification, colours, box, style
  }
  // start is the position of the entry's size word, so the 8 header bytes read by the caller count
  // as used.
  const int64_t used = ioctx_tell(pb) - start;
  // Whatever remains is a list of child atoms, such as "avcC" or "esds", whose handlers can
  // override the fields just read. Fewer than 8 bytes cannot hold an atom header and are ignored.
  if (size - used >= 8) return mov_read_container(c, pb, MovAtom{format, size - used});
  return 0;
}

// A later description: only its configuration is kept; the stream's
// parameters stay those of the first.
int read_later_entry(MovContext *c, AVIOContext *pb, MovTrack *t, int64_t start, int64_t size, uint32_t format) {
  AVCodecParams *par = t->st->params;
  AVCodecParams *saved = codec_params_alloc();
  if (!saved) return AVERR_NOMEM;
  // The backup must hold its own extradata, since the stream's block is freed just below while the
  // backup is still needed.
  int ret = codec_params_copy(saved, par);
  const uint32_t sample_size = t->sample_size;
  const int32_t spf = t->samples_per_frame, bpf = t->bytes_per_frame;
  if (ret >= 0) {
    // The stream starts without extradata so that whatever it has afterwards came from this entry
    // and not from the first.
    mem_free(par->extradata);
    par->extradata = nullptr;
    par->extradata_size = 0;
    ret = read_entry(c, pb, t, start, size, format);
  }
  // The block moves from the stream into desc. Clearing the stream's pointer prevents two owners
  // when the backup is copied back.
  MovSampleDesc desc{par->extradata, par->extradata_size};
  par->extradata = nullptr;
  par->extradata_size = 0;
  if (ret >= 0) ret = codec_params_copy(par, saved);
  codec_params_free(&saved);
  // These three values live in the track and not in the codec parameters, so the copy does not
  // bring them back. A later sound entry may have changed them.
  t->sample_size = sample_size;
  t->samples_per_frame = spf;
  t->bytes_per_frame = bpf;
  if (ret >= 0) ret = t->descs.push(desc);
  // desc is freed here unless the list has accepted it, which covers a failed parse, copy or push.
  if (ret < 0) mem_free(desc.extradata);
  return ret;
}

}  // namespace

int mov_read_stsd(MovContext *c, AVIOContext *pb, MovAtom atom) {
  MovTrack *t = c->current_track();
  if (!t) return 0;
  ioctx_skip(pb, 4);  // version and flags
  const uint32_t entries = ioctx_get_be32(pb);
  // Every entry has at least 16 bytes, so 32 bytes after the atom's own 8 can hold no more than 2
  // entries. An empty table is an error too.
  if (entries == 0 || uint64_t{entries} * 16 > static_cast<uint64_t>(atom.size - 8)) return AVERR_INVALIDDATA;
  int64_t left = atom.size - 8;
  // Entries are counted in 16 bits beside the index.
  for (uint32_t i = 0; i < entries && i < UINT16_MAX && left >= 16; i++) {
    const int64_t start = ioctx_tell(pb);
    const int64_t size = ioctx_get_be32(pb);
    const uint32_t format = ioctx_get_be32(pb);
    if (size < 16 || size > left) {
      log_message(c->fc, LOG_ERROR, "Invalid sample description size %" PRId64 "\n", size);
      return AVERR_INVALIDDATA;
    }
    // The first entry defines the stream. The others add only their configuration to t->descs.
    if (i == 0) {
      if (int ret = read_entry(c, pb, t, start, size, format); ret < 0) return ret;
    } else {
      // descs stays empty for the common single description. When a second one appears, the first
      // is stored before it, so that positions in descs match the entries' order.
      if (i == 1) {
        // Packets switching back to the first description need its copy.
        const AVCodecParams *par = t->st->params;
        // The size is set even when there is no extradata. It is then 0 with a null pointer, and
        // the entry still takes its place in the list.
        MovSampleDesc first{nullptr, par->extradata_size};
        if (par->extradata_size && !(first.extradata = static_cast<uint8_t *>(
                                         mem_dup(par->extradata, static_cast<size_t>(par->extradata_size)))))
          return AVERR_NOMEM;
        if (int ret = t->descs.push(first); ret < 0) {
          mem_free(first.extradata);
          return ret;
        }
      }
      if (int ret = read_later_entry(c, pb, t, start, size, format); ret < 0) return ret;
    }
    // Moves to the declared end of the entry, however much of it the readers used, so the next
    // header is read from the right place.
    ioctx_seek(pb, start + size, SEEK_SET);
    left -= size;
  }
  return 0;
}

// Stores the whole atom as the extradata. Except for a repeated "glbl", a later configuration atom
// replaces an earlier one.
int mov_read_extradata_atom(MovContext *c, AVIOContext *pb, MovAtom atom) {
  MovTrack *t = c->current_track();
  if (!t) return 0;
  AVCodecParams *par = t->st->params;
  if (atom.size > MOV_MAX_EXTRADATA) return AVERR_INVALIDDATA;
  if (atom.type == mov_tag('g', 'l', 'b', 'l')) {
    if (atom.size >= 8) {
      const uint32_t child_size = ioctx_get_be32(pb);
      const uint32_t child_type = ioctx_get_be32(pb);
      ioctx_skip(pb, -8);
      // A "glbl" that consists of just one "fiel" atom is a wrapper and not codec data, so it is
      // walked as a container. The header was given back so that the walk can read it.
      if (child_type == mov_tag('f', 'i', 'e', 'l') && child_size == atom.size) return mov_read_container(c, pb, atom);
    }
    if (par->extradata_size > 1 && par->extradata) {
      log_message(c->fc, LOG_INFO, "ignoring multiple glbl\n");
      return 0;
    }
  }
  // A "dvh1" entry that carries an HEVC configuration is decoded as HEVC, whatever the tag table
  // said.
  if (atom.type == mov_tag('h', 'v', 'c', 'C') && par->codec_tag == es_fourcc('d', 'v', 'h', '1'))
    par->codec_id = CODEC_ID_HEVC;
  return read_extradata(c, pb, atom.size, 0);
}

int mov_read_esds(MovContext *c, AVIOContext *pb, MovAtom atom) {
  MovTrack *t = c->current_track();
  if (!t || atom.size < 4) return 0;
  if (atom.size > MOV_MAX_EXTRADATA) return AVERR_INVALIDDATA;
  ioctx_skip(pb, 4);  // version and flags
  const auto n = static_cast<int32_t>(atom.size - 4);
  // One byte more than needed, so that an atom with nothing after its version word does not ask
  // for zero bytes.
  uint8_t *buf = static_cast<uint8_t *>(mem_alloc(static_cast<size_t>(n) + 1));
  if (!buf) return AVERR_NOMEM;
  MemDeleter del;
  if (ioctx_read(pb, buf, n) != n) {
    del(buf);
    return AVERR_INVALIDDATA;
  }
  EsDescriptor es{};
  int ret = esds_read(buf, n, &es);
  if (ret < 0) {
    del(buf);
    return 0;  // a broken descriptor leaves the codec as the entry says
  }
  AVCodecParams *par = t->st->params;
  const AVCodecID id = esds_codec_of_object_type(es.object_type);
  // The object type is more exact than the entry's code, since "mp4a" may hold several codecs. An
  // unknown type keeps the earlier id.
  if (id != CODEC_ID_NONE) par->codec_id = id;
  if (es.avg_bitrate) par->bit_rate = es.avg_bitrate;
  if (es.specific_size > 0) {
    uint8_t *extra = nullptr;
    ret = cfg_buffer_alloc(&extra, es.specific_size);
    if (ret < 0) {
      del(buf);
      return ret;
    }
    // The decoder-specific bytes are copied out while buf is still held. The descriptor refers to
    // them, so buf must be released only after this.
    std::memcpy(extra, es.specific, static_cast<size_t>(es.specific_size));
    mem_free(par->extradata);
    par->extradata = extra;
    par->extradata_size = es.specific_size;
    // For AAC, the configuration overrides the channel count and rate that read_audio_entry took
    // from the sample entry. If it cannot be parsed, those stay, and the extradata is kept all the
    // same.
    if (par->codec_id == CODEC_ID_AAC) {
      Mpeg4AudioConfig cfg{};
      if (mpeg4audio_read_config(extra, es.specific_size, &cfg) >= 0) {
        if (cfg.channels > 0) {
                  speaker_layout_default(&par->ch_layout, cfg.channels);
          par->channels = cfg.channels;
        }
        // With SBR signalled, the output rate is the extension rate: a 24000 Hz core with a 48000
        // Hz extension is stored as 48000.
        const int32_t rate = cfg.ext_sample_rate > 0 && cfg.sbr == 1 ? cfg.ext_sample_rate : cfg.sample_rate;
        if (rate > 0) par->sample_rate = rate;
      }
    }
  }
  del(buf);
  return 0;
}

// Opus: the big-endian dOps becomes the little-endian OpusHead decoders take.
int mov_read_dops(MovContext *c, AVIOContext *pb, MovAtom atom) {
  MovTrack *t = c->current_track();
  if (!t) return 0;
  // 11 bytes are the fixed fields including the mapping family. With a mapping table come two
  // counts and up to 255 channel entries, which is also the size of the local buffer.
  if (atom.size < 11 || atom.size > 11 + 2 + 255) return AVERR_INVALIDDATA;
  uint8_t in[11 + 2 + 255];
  const auto n = static_cast<int32_t>(atom.size);
  if (ioctx_read(pb, in, n) != n) return AVERR_INVALIDDATA;
  if (in[0] != 0) {
    log_message(c->fc, LOG_ERROR, "unsupported OpusSpecificBox version %d\n", in[0]);
    return AVERR_INVALIDDATA;
  }
  uint8_t *head = nullptr;
  // The result is 8 bytes longer for the "OpusHead" signature, so the minimal 11-byte box becomes
  // 19 bytes.
  if (int ret = cfg_buffer_alloc(&head, 8 + n); ret < 0) return ret;
  std::memcpy(head, "OpusHead", 8);
  // The header's version is 1 although the box's is 0; the two are numbered separately.
  head[8] = 1;
  head[9] = in[1];                               // channels
  // Multi-byte fields swap their bytes. A pre-skip of 312 arrives as 01 38 and is stored as 38 01,
  // while initial_padding below gets the plain number 312.
  head[10] = in[3], head[11] = in[2];            // pre-skip
  head[12] = in[7], head[13] = in[6], head[14] = in[5], head[15] = in[4];  // input rate
  head[16] = in[9], head[17] = in[8];            // output gain
  // From the mapping family on, the fields are single bytes, so they are copied unchanged.
  std::memcpy(head + 18, in + 10, static_cast<size_t>(n - 10));  // mapping family and table
  AVCodecParams *par = t->st->params;
  mem_free(par->extradata);
  par->extradata = head;
  par->extradata_size = 8 + n;
  par->initial_padding = in[2] << 8 | in[3];
  // Counted at 48 kHz, the rate Opus always decodes at: 3840 / 48000 is 0.08 seconds.
  par->seek_preroll = 3840;  // 80 ms
  return 0;
}

// FLAC: the STREAMINFO block is the extradata.
int mov_read_dfla(MovContext *c, AVIOContext *pb, MovAtom atom) {
  // The version word, the 4-byte block header and the 34 bytes of STREAMINFO are the least a
  // usable atom can hold.
  if (atom.size < 4 + 4 + 34) return AVERR_INVALIDDATA;
  ioctx_skip(pb, 4);  // version and flags
  // The top bit only marks the last metadata block, so it is masked off before the type is
  // compared.
  const int block_type = ioctx_get_byte(pb) & 0x7F;
  const uint32_t size = ioctx_get_be24(pb);
  if (block_type != 0 || size < 34 || size > atom.size - 8) {
    log_message(c->fc, LOG_ERROR, "STREAMINFO must be first FLACMetadataBlock\n");
    return AVERR_INVALIDDATA;
  }
  // The block header is already consumed, so the extradata starts at the STREAMINFO contents. Any
  // blocks after it are left out.
  return read_extradata(c, pb, size, 0);
}

int mov_read_dac3(MovContext *c, AVIOContext *pb, MovAtom atom) {
  MovTrack *t = c->current_track();
  if (!t || atom.size < 3) return 0;
  // The bits 0x103DC0 show the layout: a coding mode of 7 with the low-frequency bit set gives 5 +
  // 1 = 6 channels, and rate code 14 gives 384 kbit/s.
  const uint32_t v = ioctx_get_be24(pb);
  static const uint8_t kChannels[8] = {2, 1, 2, 3, 3, 4, 4, 5};
  const int acmod = static_cast<int>((v >> 11) & 7);
  const int lfe = static_cast<int>((v >> 10) & 1);
  AVCodecParams *par = t->st->params;
  speaker_layout_default(&par->ch_layout, kChannels[acmod] + lfe);
  par->channels = kChannels[acmod] + lfe;
  static const int32_t kRates[] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 448, 512, 576, 640};
  const uint32_t rate_code = (v >> 5) & 0x1F;
  // Codes past the table's 19 entries leave the bit rate unchanged.
  if (rate_code < sizeof kRates / sizeof kRates[0]) par->bit_rate = kRates[rate_code] * 1000;
  return 0;
}

int mov_read_dec3(MovContext *c, AVIOContext *pb, MovAtom atom) {
  MovTrack *t = c->current_track();
  if (!t || atom.size < 5) return 0;
  // The rate is the upper 13 bits of the word; the low 3 belong to the next field. 0x1400 gives
  // 640, stored as 640000.
  const uint32_t rate = ioctx_get_be16(pb) >> 3;  // data rate in kbit/s
  t->st->params->bit_rate = int64_t{rate} * 1000;
  return 0;
}

int mov_read_pasp(MovContext *c, AVIOContext *pb, MovAtom atom) {
  MovTrack *t = c->current_track();
  if (!t || atom.size < 8) return 0;
  const auto h = static_cast<int32_t>(ioctx_get_be32(pb));
  const auto v = static_cast<int32_t>(ioctx_get_be32(pb));
  // Equal values mean square pixels and leave the ratio unset, as do zero or negative ones.
  // Spacings of 64 and 48 are stored as 4:3.
  if (h > 0 && v > 0 && h != v) {
    AVFraction sar{};
    (void)fraction_reduce(&sar.numerator, &sar.denominator, h, v, INT32_MAX);
    t->st->sample_aspect_ratio = sar;
  }
  return 0;
}

int mov_read_btrt(MovContext *c, AVIOContext *pb, MovAtom atom) {
  MovTrack *t = c->current_track();
  if (!t || atom.size < 12) return 0;
  ioctx_skip(pb, 4);  // buffer size
  ioctx_get_be32(pb);  // maximum
  const uint32_t avg = ioctx_get_be32(pb);
  // An average of 0 means unknown and must not erase a rate found elsewhere.
  if (avg) t->st->params->bit_rate = avg;
  return 0;
}

int mov_read_enda(MovContext *c, AVIOContext *pb, MovAtom atom) {
  MovTrack *t = c->current_track();
  if (!t || atom.size < 2) return 0;
  // A non-zero low byte means little-endian samples.
  if (!(ioctx_get_be16(pb) & 0xFF)) return 0;
  AVCodecParams *par = t->st->params;
  // Only the byte order changes, so the sample size derived in read_audio_entry stays right. That
  // function has to run first, since it settles the big-endian id that is switched here. Ids not
  // listed, such as 8-bit or compressed ones, have no byte order to change.
  switch (par->codec_id) {
    case CODEC_ID_PCM_S16BE: par->codec_id = CODEC_ID_PCM_S16LE; break;
    case CODEC_ID_PCM_S24BE: par->codec_id = CODEC_ID_PCM_S24LE; break;
    case CODEC_ID_PCM_S32BE: par->codec_id = CODEC_ID_PCM_S32LE; break;
    case CODEC_ID_PCM_F32BE: par->codec_id = CODEC_ID_PCM_F32LE; break;
    case CODEC_ID_PCM_F64BE: par->codec_id = CODEC_ID_PCM_F64LE; break;
    default: break;
  }
  return 0;
}

int mov_read_wave(MovContext *c, AVIOContext *pb, MovAtom atom) {
  MovTrack *t = c->current_track();
  if (!t) return 0;
  if (atom.size > MOV_MAX_EXTRADATA) return AVERR_INVALIDDATA;
  // QuickTime sound extensions nest their configuration (esds, enda) here.
  return mov_read_container(c, pb, atom);
}

void mov_finish_codec(MovContext *c, MovTrack *t) noexcept {
  AVStream *st = t->st;
  AVCodecParams *par = st->params;
  DemuxStreamState *ds = fmt_stream_state(st);
  // The id must be final here, after "esds" and "enda" have had their say, because the choices
  // below depend on it alone.
  switch (par->codec_id) {
    case CODEC_ID_MP2:
    // An "m1a " handler sets only the codec id, so the kind may still be data at this point.
    case CODEC_ID_MP3: par->kind = MEDIA_KIND_AUDIO; break;
    case CODEC_ID_AC3:
    case CODEC_ID_EAC3:
    case CODEC_ID_VP8:
    case CODEC_ID_VP9: ds->parse_mode = PARSE_FULL; break;
    case CODEC_ID_AV1: ds->parse_mode = PARSE_HEADERS; break;
    case CODEC_ID_H261:
    case CODEC_ID_H263:
    case CODEC_ID_MPEG4:
      // The decoder knows the coded size better than the sample entry.
      par->width = par->height = 0;
      break;
    default: break;
  }
  // Subtitle entries carry no picture size, so the display size from the track header is used,
  // unless a size is already known.
  if (par->kind == MEDIA_KIND_SUBTITLE && !par->width && !par->height) {
    par->width = t->width;
    par->height = t->height;
  }
  (void)c;
}
