// Codec implementations (AVCodec), the static registry that holds them, and
// the codec context (AVCodecContext) with its options, opening and closing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/codec_desc.h"
#include "codec/codec_id.h"
#include "codec/codec_par.h"
#include "codec/hw_config.h"
#include "util/channel_layout.h"
#include "util/class.h"
#include "util/colorspace.h"
#include "util/pixfmt.h"
#include "util/rational.h"
#include "util/samplefmt.h"

struct AVFrame;
struct AVPacket;
struct AVPacketSideData;
struct AVDataRef;
struct AVStrDict;
struct AVSubtitle;
struct CodecInternal;

// ---- Capabilities (AVCodec::capabilities) --------------------------------
constexpr uint32_t CAP_HORIZBAND = 1u << 0;
constexpr uint32_t CAP_DR1 = 1u << 1;
constexpr uint32_t CAP_DELAY = 1u << 5;
constexpr uint32_t CAP_SMALL_LAST_FRAME = 1u << 6;
constexpr uint32_t CAP_SUBFRAMES = 1u << 8;
constexpr uint32_t CAP_EXP = 1u << 9;
constexpr uint32_t CAP_CHCONF = 1u << 10;
constexpr uint32_t CAP_FRAME_THREADS = 1u << 12;
constexpr uint32_t CAP_SLICE_THREADS = 1u << 13;
constexpr uint32_t CAP_PARAMCHANGE = 1u << 14;
constexpr uint32_t CAP_OTHER_THREADS = 1u << 15;
constexpr uint32_t CAP_VARIABLE = 1u << 16;
constexpr uint32_t CAP_AVOIDPROBE = 1u << 17;
constexpr uint32_t CAP_HARDWARE = 1u << 18;
constexpr uint32_t CAP_HYBRID = 1u << 19;
constexpr uint32_t CAP_REORDERED_OPAQUE = 1u << 20;
constexpr uint32_t CAP_ENCODER_FLUSH = 1u << 21;
constexpr uint32_t CAP_RECON_FRAME = 1u << 22;

// ---- Internal capabilities (AVCodec::caps_internal) -----------------------
constexpr uint32_t CODEC_INTCAP_INIT_NOT_THREADSAFE = 1u << 0;  // init runs under the global codec lock
constexpr uint32_t CODEC_INTCAP_INIT_CLEANUP = 1u << 1;         // close runs even when init failed
constexpr uint32_t CODEC_INTCAP_SETS_PKT_DTS = 1u << 2;
constexpr uint32_t CODEC_INTCAP_SKIP_FRAME_FILL_PARAM = 1u << 3;
constexpr uint32_t CODEC_INTCAP_EXPORTS_CROPPING = 1u << 4;
constexpr uint32_t CODEC_INTCAP_SLICE_THREAD_HAS_MF = 1u << 5;
constexpr uint32_t CODEC_INTCAP_ALLOCATE_PROGRESS = 1u << 6;
constexpr uint32_t CODEC_INTCAP_ICC_PROFILES = 1u << 7;
constexpr uint32_t CODEC_INTCAP_SETS_FRAME_PROPS = 1u << 8;
constexpr uint32_t CODEC_INTCAP_EOF_FLUSH = 1u << 10;  // encoder: flushes at end of stream

// Callback kinds: 0..2 make a decoder, 3..5 an encoder.
enum CodecCallbackKind : uint32_t {
  CODEC_CB_DECODE = 0,          // packet in, frame out
  CODEC_CB_DECODE_SUB = 1,      // subtitle packet in, subtitle out
  CODEC_CB_RECEIVE_FRAME = 2,   // the decoder pulls packets itself
  CODEC_CB_ENCODE = 3,          // frame in, packet out
  CODEC_CB_ENCODE_SUB = 4,      // subtitle in, bytes out
  CODEC_CB_RECEIVE_PACKET = 5,  // the encoder pulls frames itself
};

// The main callback, by callback kind.
union CodecCallback {
  int (*decode)(AVCodecContext *ctx, AVFrame *frame, int *got_frame, AVPacket *pkt);
  int (*decode_sub)(AVCodecContext *ctx, AVSubtitle *sub, int *got_sub, const AVPacket *pkt);
  int (*receive_frame)(AVCodecContext *ctx, AVFrame *frame);
  int (*encode)(AVCodecContext *ctx, AVPacket *pkt, const AVFrame *frame, int *got_packet);
  int (*encode_sub)(AVCodecContext *ctx, uint8_t *buf, int buf_size, const AVSubtitle *sub);
  int (*receive_packet)(AVCodecContext *ctx, AVPacket *pkt);
};

// (option name, value text) applied to every new context of a codec; a list
// ends with a null name.
struct CodecDefault {
  const char *key;
  const char *value;
};

// One codec implementation; static and read-only.
// Every field has a default, so definitions name only what they set.
struct AVCodec {
  // Public part.
  const char *name = nullptr;
  const char *long_name = nullptr;
  AVMediaKind kind{};
  AVCodecID id{};
  uint32_t capabilities = 0;  // CAP_*
  uint8_t max_lowres = 0;
  const AVFraction *supported_framerates = nullptr;  // null or ended by 0/0
  const AVPixFmt *pix_fmts = nullptr;                // null or ended by PIXFMT_NONE
  const int *supported_samplerates = nullptr;        // null or ended by 0
  const AVSampleFmt *sample_fmts = nullptr;          // null or ended by SAMPLEFMT_NONE
  const uint64_t *channel_masks = nullptr;           // legacy; null or ended by 0
  const AVClass *priv_class = nullptr;
  const AVProfile *profiles = nullptr;               // null or ended by PROFILE_UNKNOWN
  const char *wrapper_name = nullptr;                // null for native implementations
  const AVSpeakerLayout *ch_layouts = nullptr;       // null or ended by a zero-filled entry

  // Internal part.
  uint32_t caps_internal : 29 = 0;  // CODEC_INTCAP_*
  uint32_t cb_kind : 3 = 0;         // CodecCallbackKind
  int priv_data_size = 0;           // starts with the private class pointer when priv_class is set
  int (*update_thread_context)(AVCodecContext *dst, const AVCodecContext *src) = nullptr;
  int (*update_thread_context_for_user)(AVCodecContext *dst, const AVCodecContext *src) = nullptr;
  const CodecDefault *defaults = nullptr;
  void (*init_static_data)(const AVCodec *codec) = nullptr;  // once per record, on first registry access
  int (*init)(AVCodecContext *ctx) = nullptr;
  CodecCallback cb{};
  int (*close)(AVCodecContext *ctx) = nullptr;
  void (*flush)(AVCodecContext *ctx) = nullptr;
  const char *bsfs = nullptr;                          // decoder-side filter chain text, or null
  const AVHWConfig *const *hw_configs = nullptr;       // null or null-terminated
  const uint32_t *codec_tags = nullptr;                // null or ended by 0xFFFFFFFF
};

// ---- Registry ---------------------------------------------------------------

// The next registry record; *cursor starts at 0. The first call runs every
// record's static initialisation once.
const AVCodec *codec_iterate(uintptr_t *cursor) noexcept;
bool codec_is_encoder(const AVCodec *codec) noexcept;
bool codec_is_decoder(const AVCodec *codec) noexcept;
// The first non-experimental implementation of id, else the first
// experimental one, else null.
const AVCodec *find_decoder(AVCodecID id) noexcept;
const AVCodec *find_encoder(AVCodecID id) noexcept;
// Exact name match; null for a null name or no match.
const AVCodec *find_decoder_by_name(const char *name) noexcept;
const AVCodec *find_encoder_by_name(const char *name) noexcept;
// A user's codec name: an implementation of that name, else the default
// implementation of the descriptor of that name (*via_desc then names the
// descriptor, else it is null). Null when neither exists; never logs.
const AVCodec *find_codec_for_name(const char *name, bool encoder, const AVCodecDesc **via_desc) noexcept;
// Name of a profile value in the codec's list; null for PROFILE_UNKNOWN, no
// list or an unknown value.
const char *codec_profile_name(const AVCodec *codec, int profile) noexcept;
// The index-th hardware configuration, or null past the end.
const AVHWConfig *codec_hw_config(const AVCodec *codec, int index) noexcept;

// ---- Codec context ----------------------------------------------------------

// flags
constexpr uint32_t CODEC_FLAG_UNALIGNED = 1u << 0;
constexpr uint32_t CODEC_FLAG_QSCALE = 1u << 1;
constexpr uint32_t CODEC_FLAG_4MV = 1u << 2;
constexpr uint32_t CODEC_FLAG_OUTPUT_CORRUPT = 1u << 3;
constexpr uint32_t CODEC_FLAG_QPEL = 1u << 4;
constexpr uint32_t CODEC_FLAG_DROPCHANGED = 1u << 5;
constexpr uint32_t CODEC_FLAG_RECON_FRAME = 1u << 6;
constexpr uint32_t CODEC_FLAG_COPY_OPAQUE = 1u << 7;
constexpr uint32_t CODEC_FLAG_FRAME_DURATION = 1u << 8;
constexpr uint32_t CODEC_FLAG_PASS1 = 1u << 9;
constexpr uint32_t CODEC_FLAG_PASS2 = 1u << 10;
constexpr uint32_t CODEC_FLAG_LOOP_FILTER = 1u << 11;
constexpr uint32_t CODEC_FLAG_GRAY = 1u << 13;
constexpr uint32_t CODEC_FLAG_PSNR = 1u << 15;
constexpr uint32_t CODEC_FLAG_INTERLACED_DCT = 1u << 18;
constexpr uint32_t CODEC_FLAG_LOW_DELAY = 1u << 19;
constexpr uint32_t CODEC_FLAG_GLOBAL_HEADER = 1u << 22;
constexpr uint32_t CODEC_FLAG_BITEXACT = 1u << 23;
constexpr uint32_t CODEC_FLAG_AC_PRED = 1u << 24;
constexpr uint32_t CODEC_FLAG_INTERLACED_ME = 1u << 29;
constexpr uint32_t CODEC_FLAG_CLOSED_GOP = 1u << 31;
// flags2
constexpr uint32_t CODEC_FLAG2_FAST = 1u << 0;
constexpr uint32_t CODEC_FLAG2_NO_OUTPUT = 1u << 2;
constexpr uint32_t CODEC_FLAG2_LOCAL_HEADER = 1u << 3;
constexpr uint32_t CODEC_FLAG2_CHUNKS = 1u << 15;
constexpr uint32_t CODEC_FLAG2_IGNORE_CROP = 1u << 16;
constexpr uint32_t CODEC_FLAG2_SHOW_ALL = 1u << 22;
constexpr uint32_t CODEC_FLAG2_EXPORT_MVS = 1u << 28;
constexpr uint32_t CODEC_FLAG2_SKIP_MANUAL = 1u << 29;
constexpr uint32_t CODEC_FLAG2_RO_FLUSH_NOOP = 1u << 30;
constexpr uint32_t CODEC_FLAG2_ICC_PROFILES = 1u << 31;
// export_side_data
constexpr int CODEC_EXPORT_MVS = 1;
constexpr int CODEC_EXPORT_PRFT = 2;
constexpr int CODEC_EXPORT_VENC_PARAMS = 4;
constexpr int CODEC_EXPORT_FILM_GRAIN = 8;
// strict
constexpr int STRICT_VERY = 2;
constexpr int STRICT_STRICT = 1;
constexpr int STRICT_NORMAL = 0;
constexpr int STRICT_UNOFFICIAL = -1;
constexpr int STRICT_EXPERIMENTAL = -2;
// err_detect
constexpr int ERR_DETECT_CRCCHECK = 1;
constexpr int ERR_DETECT_BITSTREAM = 2;
constexpr int ERR_DETECT_BUFFER = 4;
constexpr int ERR_DETECT_EXPLODE = 8;
constexpr int ERR_DETECT_IGNORE_ERR = 32768;
constexpr int ERR_DETECT_CAREFUL = 65536;
constexpr int ERR_DETECT_COMPLIANT = 131072;
constexpr int ERR_DETECT_AGGRESSIVE = 262144;
// ec
constexpr int EC_GUESS_MVS = 1;
constexpr int EC_DEBLOCK = 2;
constexpr int EC_FAVOR_INTER = 256;
// thread_type and the active thread type
constexpr int CODEC_THREAD_FRAME = 1;
constexpr int CODEC_THREAD_SLICE = 2;
// hwaccel_flags
constexpr int HWACCEL_FLAG_IGNORE_LEVEL = 1;
constexpr int HWACCEL_FLAG_ALLOW_HIGH_DEPTH = 2;
constexpr int HWACCEL_FLAG_ALLOW_PROFILE_MISMATCH = 4;
constexpr int HWACCEL_FLAG_UNSAFE_OUTPUT = 8;
// sub_charenc_mode
constexpr int SUB_CHARENC_MODE_DO_NOTHING = -1;
constexpr int SUB_CHARENC_MODE_AUTOMATIC = 0;
constexpr int SUB_CHARENC_MODE_PRE_DECODER = 1;
constexpr int SUB_CHARENC_MODE_IGNORE = 2;
// properties found while decoding
constexpr unsigned CODEC_CTX_PROP_LOSSLESS = 1;
constexpr unsigned CODEC_CTX_PROP_CLOSED_CAPTIONS = 2;
constexpr unsigned CODEC_CTX_PROP_FILM_GRAIN = 4;
// get_buffer flags
constexpr int GET_BUFFER_FLAG_REF = 1;

// Which frames a decoder may skip (skip_loop_filter, skip_idct, skip_frame).
enum AVDiscard : int32_t {
  DISCARD_NONE = -16,
  DISCARD_DEFAULT = 0,
  DISCARD_NONREF = 8,
  DISCARD_BIDIR = 16,
  DISCARD_NONINTRA = 24,
  DISCARD_NONKEY = 32,
  DISCARD_ALL = 48,
};

// One rate-control override range of an encoder.
struct RcOverride {
  int start_frame;
  int end_frame;
  int qscale;  // 0 means quality_factor applies
  float quality_factor;
};

using CodecJobFn = int (*)(AVCodecContext *ctx, void *arg);
using CodecJob2Fn = int (*)(AVCodecContext *ctx, void *arg, int job, int thread);

struct AVCodecContext {
  const AVClass *av_class;
  int log_level_offset;

  AVMediaKind kind;
  const AVCodec *codec;
  AVCodecID codec_id;
  uint32_t codec_tag;

  void *priv_data;
  CodecInternal *internal;  // exists only while open
  void *opaque;

  int64_t bit_rate;
  int bit_rate_tolerance;
  int global_quality;
  int compression_level;
  uint32_t flags;   // CODEC_FLAG_*
  uint32_t flags2;  // CODEC_FLAG2_*

  uint8_t *extradata;  // followed by PACKET_PADDING zero bytes
  int extradata_size;

  AVFraction time_base;
  int ticks_per_frame;
  int delay;

  int width, height;  // display size; adjacent for the image-size option
  int coded_width, coded_height;
  int gop_size;
  AVPixFmt pix_fmt;

  void (*draw_horiz_band)(AVCodecContext *ctx, const AVFrame *frame, int offset[8], int y, int type,
                          int height);
  // Picks one entry of a list ended by PIXFMT_NONE, or returns PIXFMT_NONE.
  AVPixFmt (*get_format)(AVCodecContext *ctx, const AVPixFmt *fmts);

  int max_b_frames;
  float b_quant_factor;
  float b_quant_offset;
  int has_b_frames;  // reorder depth
  float i_quant_factor;
  float i_quant_offset;
  float lumi_masking;
  float temporal_cplx_masking;
  float spatial_cplx_masking;
  float p_masking;
  float dark_masking;
  int slice_count;
  int *slice_offset;
  AVFraction sample_aspect_ratio;
  int me_cmp;
  int me_sub_cmp;
  int mb_cmp;
  int ildct_cmp;
  int dia_size;
  int last_predictor_count;
  int me_pre_cmp;
  int pre_dia_size;
  int me_subpel_quality;
  int me_range;
  int slice_flags;
  int mb_decision;
  uint16_t *intra_matrix;
  uint16_t *inter_matrix;
  int intra_dc_precision;
  int skip_top;
  int skip_bottom;
  int mb_lmin;
  int mb_lmax;
  int bidir_refine;
  int keyint_min;
  int refs;
  int mv0_threshold;

  AVColorPrimaries color_primaries;
  AVColorTransfer color_trc;
  AVColorSpace colorspace;
  AVColorRange color_range;
  AVChromaLocation chroma_sample_location;
  int slices;
  AVFieldOrder field_order;

  int sample_rate;
  int channels;  // legacy, kept in step with ch_layout
  AVSampleFmt sample_fmt;
  int frame_size;
  int frame_number_legacy;  // 32-bit counter kept beside frame_num
  int block_align;
  int cutoff;
  uint64_t channel_layout;          // legacy mask
  uint64_t request_channel_layout;  // legacy requested mask
  int audio_service_type;
  AVSampleFmt request_sample_fmt;

  // Attaches reference-counted buffers to a frame whose format and size are set.
  int (*get_buffer2)(AVCodecContext *ctx, AVFrame *frame, int flags);

  float qcompress;
  float qblur;
  int qmin;
  int qmax;
  int max_qdiff;
  int rc_buffer_size;
  int rc_override_count;
  RcOverride *rc_override;
  int64_t rc_max_rate;
  int64_t rc_min_rate;
  float rc_max_available_vbv_use;
  float rc_min_vbv_overflow_use;
  int rc_initial_buffer_occupancy;
  int trellis;
  char *stats_out;
  char *stats_in;

  int workaround_bugs;
  int strict_std_compliance;
  int error_concealment;
  int debug;
  int err_recognition;

  int64_t reordered_opaque;
  const AVHWAccelDef *hwaccel;
  void *hwaccel_context;
  uint64_t error[8];
  int dct_algo;
  int idct_algo;
  int bits_per_coded_sample;
  int bits_per_raw_sample;
  int lowres;

  int thread_count;
  int thread_type;         // allowed: CODEC_THREAD_FRAME | CODEC_THREAD_SLICE
  int active_thread_type;  // set when opening
  // Runs count jobs; ret (optional) receives each job's result.
  int (*execute)(AVCodecContext *ctx, CodecJobFn func, void *arg, int *ret, int count, int size);
  int (*execute2)(AVCodecContext *ctx, CodecJob2Fn func, void *arg, int *ret, int count);
  int nsse_weight;

  int profile;
  int level;
  AVDiscard skip_loop_filter;
  AVDiscard skip_idct;
  AVDiscard skip_frame;
  uint8_t *subtitle_header;
  int subtitle_header_size;
  int initial_padding;
  AVFraction framerate;
  AVPixFmt sw_pix_fmt;
  AVFraction pkt_timebase;
  const AVCodecDesc *codec_descriptor;
  int64_t pts_correction_num_faulty_pts;
  int64_t pts_correction_num_faulty_dts;
  int64_t pts_correction_last_pts;
  int64_t pts_correction_last_dts;
  char *sub_charenc;
  int sub_charenc_mode;
  int skip_alpha;
  int seek_preroll;
  uint16_t *chroma_intra_matrix;

  char *dump_separator;
  char *codec_whitelist;
  unsigned properties;  // CODEC_CTX_PROP_*
  AVPacketSideData *coded_side_data;
  int nb_coded_side_data;
  AVDataRef *hw_frames_ctx;
  int trailing_padding;
  int64_t max_pixels;
  AVDataRef *hw_device_ctx;
  int hwaccel_flags;
  int apply_cropping;
  int extra_hw_frames;
  int discard_damaged_percentage;
  int64_t max_samples;
  int export_side_data;
  // Gives a packet a payload of pkt->size bytes for an encoder.
  int (*get_encode_buffer)(AVCodecContext *ctx, AVPacket *pkt, int flags);

  AVSpeakerLayout ch_layout;
  int64_t frame_num;
};

// Null when memory runs out. codec may be null.
[[nodiscard]] AVCodecContext *codec_context_alloc(const AVCodec *codec) noexcept;
// Closes if open, frees what the context owns and nulls *ctx (null accepted).
void codec_context_free(AVCodecContext **ctx) noexcept;
const AVClass *codec_context_class() noexcept;

// codec null uses the one bound at allocation. Consumed options are removed
// from *options; the rest stay for the caller to report.
[[nodiscard]] int codec_open(AVCodecContext *ctx, const AVCodec *codec, AVStrDict **options) noexcept;
bool codec_is_open(const AVCodecContext *ctx) noexcept;
// Releases what codec_open created; the context stays allocated.
int codec_close(AVCodecContext *ctx) noexcept;

// The one-line description the stream listings print; nothing is written
// for a null buffer or a size below 1.
void codec_context_describe(char *buf, int buf_size, const AVCodecContext *ctx, int encoding) noexcept;

// Defaults installed in every new context. The decode pipeline defines
// default_get_format and default_frame_buffer, the encode pipeline
// default_packet_buffer; the serial execute defaults live with the context.
AVPixFmt default_get_format(AVCodecContext *ctx, const AVPixFmt *fmts) noexcept;
int default_frame_buffer(AVCodecContext *ctx, AVFrame *frame, int flags) noexcept;
int default_packet_buffer(AVCodecContext *ctx, AVPacket *pkt, int flags) noexcept;
int default_execute(AVCodecContext *ctx, CodecJobFn func, void *arg, int *ret, int count, int size) noexcept;
int default_execute2(AVCodecContext *ctx, CodecJob2Fn func, void *arg, int *ret, int count) noexcept;

// The process-wide lock taken around the init of codecs marked
// CODEC_INTCAP_INIT_NOT_THREADSAFE.
void codec_global_lock() noexcept;
void codec_global_unlock() noexcept;
