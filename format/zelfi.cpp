// "zelfi": the filter-graph source device. The input's name is a graph
// description without open inputs; each open output becomes a stream whose
// frames come out as raw video or PCM packets.
#include "format/zelfi.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codec/codec_id.h"
#include "filter/filter.h"
#include "filter/graph/buffer_endpoints.h"
#include "filter/graph/graph_parser.h"
#include "format/demux.h"
#include "util/frame.h"
#include "util/imgutils.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/packet.h"
#include "util/samplefmt.h"

namespace {

// Runs a filter graph as an input: zelfi_read_header parses the graph text in s->url, ends each
// open output in a sink, configures the graph and creates one stream per sink. zelfi_read_packet
// then pulls a frame from the stream that is furthest behind and repacks it as a packet. Sink i,
// stream i, next_us[i] and ended[i] belong together, so sinks and streams must be added in the
// same order.
constexpr int kMaxStreams = 32;

// Has to start out zeroed: no code here gives count, next_us or ended a first value before using
// it.
struct ZelfiState {
  AVFilterGraph *graph;
  // Borrowed from the graph; zelfi_read_close frees the graph and the frame, not the sinks one by
  // one.
  AVFilterInstance *sinks[kMaxStreams];
  int64_t next_us[kMaxStreams];  // where each stream stands, to read the one behind
  bool ended[kMaxStreams];
  int count;
  AVFrame *frame;
};

// Packed formats map one to one onto PCM codecs.
AVCodecID pcm_codec_of(AVSampleFmt fmt) {
  switch (fmt) {
    case SAMPLEFMT_U8: return CODEC_ID_PCM_U8;
    case SAMPLEFMT_S16: return CODEC_ID_PCM_S16LE;
    case SAMPLEFMT_S32: return CODEC_ID_PCM_S32LE;
    case SAMPLEFMT_FLT: return CODEC_ID_PCM_F32LE;
    case SAMPLEFMT_DBL: return CODEC_ID_PCM_F64LE;
    default: return CODEC_ID_NONE;
  }
}

// The sink of one open output; audio goes through "aformat" so that it
// arrives in a packed format of the PCM codecs.
int attach_sink(AVFormatContext *s, ZelfiState *z, const OpenPort *out) {
  const AVMediaKind kind = out->instance->output_ports[out->port_index].media_type;
  if (kind != MEDIA_KIND_VIDEO && kind != MEDIA_KIND_AUDIO) {
    log_message(s, LOG_ERROR, "Output '%s' is neither video nor audio\n", out->name ? out->name : "");
    return AVERR_INVAL;
  }
  // Guards the fixed arrays of ZelfiState, which are all indexed by stream.
  if (z->count >= kMaxStreams) {
    log_message(s, LOG_ERROR, "Too many outputs in the filtergraph (at most %d)\n", kMaxStreams);
    return AVERR_INVAL;
  }
  const bool video = kind == MEDIA_KIND_VIDEO;
  AVFilterInstance *sink = nullptr;
  int ret = graph_create_filter(&sink, filter_find(video ? "buffersink" : "abuffersink"), nullptr, nullptr, nullptr,
                                z->graph);
  if (ret < 0) return ret;
  AVFilterInstance *from = out->instance;
  unsigned from_port = static_cast<unsigned>(out->port_index);
  // Audio gets the chain output -> aformat -> sink. Moving from and from_port on to the converter
  // lets the link below serve both kinds.
  if (!video) {
    AVFilterInstance *conv = nullptr;
    ret = graph_create_filter(&conv, filter_find("aformat"), nullptr, "sample_fmts=u8|s16|s32|flt|dbl", nullptr,
                              z->graph);
    if (ret < 0) return ret;
    if ((ret = edge_link(from, from_port, conv, 0)) < 0) return ret;
    from = conv;
    from_port = 0;
  }
  if ((ret = edge_link(from, from_port, sink, 0)) < 0) return ret;
  // Counted only once it is linked, so add_stream never sees a sink without a source.
  z->sinks[z->count++] = sink;
  return 0;
}

int add_stream(AVFormatContext *s, AVFilterInstance *sink) {
  AVStream *st = fmt_new_stream(s);
  if (!st) return AVERR_NOMEM;
  AVCodecParams *par = st->params;
  // The sink's properties are asked for only after graph_config, which settles formats, sizes and
  // time bases.
  const AVFraction tb = sink_get_time_base(sink);
  fmt_set_pts_info(st, 64, static_cast<uint32_t>(tb.numerator), static_cast<uint32_t>(tb.denominator));
  par->format = sink_get_format(sink);
  if (sink_get_type(sink) == MEDIA_KIND_VIDEO) {
    par->kind = MEDIA_KIND_VIDEO;
    par->codec_id = CODEC_ID_RAWVIDEO;
    par->width = sink_get_width(sink);
    par->height = sink_get_height(sink);
    par->sample_aspect_ratio = sink_get_sample_aspect(sink);
    st->sample_aspect_ratio = par->sample_aspect_ratio;
    st->avg_frame_rate = st->real_frame_rate = sink_get_frame_rate(sink);
    return 0;
  }
  const auto fmt = static_cast<AVSampleFmt>(par->format);
  par->kind = MEDIA_KIND_AUDIO;
  par->codec_id = pcm_codec_of(fmt);
  par->sample_rate = sink_get_sample_rate(sink);
  int ret = sink_get_layout(sink, &par->ch_layout);
  if (ret < 0) return ret;
  par->channels = par->ch_layout.count;
  par->channel_mask = sink_get_channel_mask(sink);
  // Stereo s16 at 48000 Hz gives 16 bits per sample, a block of 4 bytes and 4 * 8 * 48000 =
  // 1536000 bit/s. The bit rate is computed in 64 bits because high rates with many channels could
  // exceed 32.
  par->bits_per_coded_sample = sample_fmt_bytes(fmt) * 8;
  par->block_align = sample_fmt_bytes(fmt) * par->channels;
  par->bit_rate = int64_t{par->block_align} * 8 * par->sample_rate;
  return 0;
}

int zelfi_read_close(AVFormatContext *s) {
  auto *z = static_cast<ZelfiState *>(s->priv);
  frame_free(&z->frame);
  graph_free(&z->graph);
  return 0;
}

int zelfi_read_header(AVFormatContext *s) {
  auto *z = static_cast<ZelfiState *>(s->priv);
  z->graph = graph_alloc();
  z->frame = frame_alloc();
  if (!z->graph || !z->frame) return AVERR_NOMEM;
  OpenPort *inputs = nullptr, *outputs = nullptr;
  int ret = graph_parse(z->graph, s->url, &inputs, &outputs);
  // Nothing would ever feed an open input, so the graph must bring its own sources.
  if (ret >= 0 && inputs) {
    log_message(s, LOG_ERROR, "Open inputs in the filtergraph are not acceptable\n");
    ret = AVERR_INVAL;
  }
  if (ret >= 0 && !outputs) {
    log_message(s, LOG_ERROR, "The filtergraph has no output\n");
    ret = AVERR_INVAL;
  }
  // Stops at the first failure, and both port lists are freed afterwards either way. The graph and
  // frame stay in the state, where zelfi_read_close finds them.
  for (const OpenPort *out = outputs; out && ret >= 0; out = out->next) ret = attach_sink(s, z, out);
  open_port_free(&inputs);
  open_port_free(&outputs);
  // Must follow the last attach_sink, since the sinks are part of what is configured, and precede
  // add_stream, which reads the result.
  if (ret >= 0) ret = graph_config(z->graph, s);
  for (int i = 0; i < z->count && ret >= 0; i++) ret = add_stream(s, z->sinks[i]);
  return ret;
}

// The stream furthest behind that has not ended, or -1.
int stream_behind(const ZelfiState *z) {
  int best = -1;
  // With next_us at {40000, 21333} stream 1 is chosen. The strict comparison gives ties to the
  // lowest index, so reading starts with stream 0.
  for (int i = 0; i < z->count; i++)
    if (!z->ended[i] && (best < 0 || z->next_us[i] < z->next_us[best])) best = i;
  return best;
}

// Durations in the stream's time base tb.
int frame_to_packet(AVFormatContext *s, const AVFrame *f, AVFraction tb, AVPacket *pkt) {
  // A sample count marks an audio frame. Its format is packed, so planes[0] holds all channels:
  // 1024 stereo s16 samples make 1024 * 2 * 2 = 4096 bytes. The size is computed in 64 bits and
  // checked before it is narrowed to int.
  if (f->sample_count > 0) {
    const auto fmt = static_cast<AVSampleFmt>(f->format);
    const int64_t size = int64_t{f->sample_count} * sample_fmt_bytes(fmt) * f->layout.count;
    if (size <= 0 || size > INT_MAX) return AVERR_INVALIDDATA;
    int ret = packet_new(pkt, static_cast<int>(size));
    if (ret < 0) return ret;
    std::memcpy(pkt->data, f->planes[0], static_cast<size_t>(size));
    pkt->duration = scale_to_base(f->sample_count, AVFraction{1, f->sample_rate}, tb);
    return 0;
  }
  const auto fmt = static_cast<AVPixFmt>(f->format);
  const int size = image_buffer_size(fmt, f->width, f->height, 1);
  if (size <= 0) {
    log_message(s, LOG_ERROR, "Cannot pack %dx%d pictures of pixel format %s\n", f->width, f->height,
                pixfmt_name(fmt));
    // A size of 0 becomes an error code, as the caller would take 0 for success with a filled
    // packet.
    return size < 0 ? size : AVERR_INVALIDDATA;
  }
  int ret = packet_new(pkt, size);
  if (ret < 0) return ret;
  // Drops any padding at the row ends of the frame, so the packet matches the size computed with
  // alignment 1.
  ret = image_copy_to_buffer(pkt->data, size, f->planes, f->line_bytes, fmt, f->width, f->height, 1);
  if (ret < 0) {
    packet_unref(pkt);
    return ret;
  }
  pkt->duration = f->duration > 0 ? f->duration : 0;
  return 0;
}

int zelfi_read_packet(AVFormatContext *s, AVPacket *pkt) {
  auto *z = static_cast<ZelfiState *>(s->priv);
  for (;;) {
    const int i = stream_behind(z);
    if (i < 0) return AVERR_EOF;
    int ret = sink_get_frame(z->sinks[i], z->frame);
    // The end of one stream doesn't end the input: it is marked and the next one furthest behind
    // is tried. Only when all have ended does stream_behind return -1.
    if (ret == AVERR_EOF) {
      z->ended[i] = true;
      continue;
    }
    if (ret < 0) return ret;
    const AVFraction tb = sink_get_time_base(z->sinks[i]);
    ret = frame_to_packet(s, z->frame, tb, pkt);
    if (ret >= 0) {
      pkt->pts = pkt->dts = z->frame->pts;
      pkt->stream_index = i;
      pkt->flags |= PACKET_FLAG_KEY;
      // Notes where the packet ends in microseconds, so streams with different time bases compare:
      // pts 3 with duration 1 at 1/25 gives 160000. An unset pts has to stay out of this sum.
      if (z->frame->pts != AV_TS_UNSET)
        z->next_us[i] = scale_to_base(z->frame->pts + pkt->duration, tb, AVFraction{1, 1000000});
    }
    // The same frame is used for every read, so it is emptied after a failed conversion too.
    frame_unref(z->frame);
    return ret;
  }
}

}  // namespace

// FMT_NO_FILE because s->url holds the graph text itself and there is no file to open.
const AVDemuxer zelfi_demuxer = {
    .name = "zelfi",
    .long_name = "Filter graph source device",
    .flags = FMT_NO_FILE,
    .priv_size = sizeof(ZelfiState),
    .op_read_header = zelfi_read_header,
    .op_read_packet = zelfi_read_packet,
    .op_read_close = zelfi_read_close,
};
