// Bitstream filters: rewrite packets of one codec without decoding them
// (framing, parameter sets, headers, timing). Filters are chained; a filter
// or chain has a send/receive interface like a codec's.
#pragma once

#include <cstdint>

#include "codec/codec_id.h"
#include "codec/codec_par.h"
#include "util/class.h"
#include "util/rational.h"

struct AVBSFContext;
struct AVPacket;
struct AVStrDict;

// A bitstream filter definition; unset members are null or zero.
struct AVBSFDef {
  const char *name = nullptr;
  const AVCodecID *codec_ids = nullptr;  // ends with CODEC_ID_NONE; null accepts any codec
  const AVClass *priv_class = nullptr;   // optional; priv_data then starts with its pointer
  int32_t priv_data_size = 0;
  int (*init)(AVBSFContext *ctx) = nullptr;  // optional
  // Produces one output packet into pkt: 0, AVERR_AGAIN, AVERR_EOF or error.
  int (*filter)(AVBSFContext *ctx, AVPacket *pkt) = nullptr;
  void (*close)(AVBSFContext *ctx) = nullptr;  // optional
  void (*flush)(AVBSFContext *ctx) = nullptr;  // optional
};

struct AVBSFContext {
  const AVClass *av_class;  // "AVBSFContext"
  const AVBSFDef *filter;
  void *priv_data;
  AVCodecParams *input_params;   // set by the owner before bsf_init
  AVCodecParams *output_params;  // set by bsf_init
  AVFraction input_time_base;
  AVFraction output_time_base;
  // The one buffered input packet and the end-of-stream mark.
  AVPacket *buffer_pkt;
  int32_t eof;
};

// Registration order; *cursor starts at 0.
const AVBSFDef *bsf_iterate(uintptr_t *cursor) noexcept;
// Exact (byte) name match; null for a null name or no match.
const AVBSFDef *bsf_get_by_name(const char *name) noexcept;
// The private classes of the registered filters in turn; *iterator starts
// null. Serves the option help.
const AVClass *bsf_class_next(void **iterator) noexcept;
// The class of AVBSFContext.
const AVClass *bsf_context_class() noexcept;

[[nodiscard]] int bsf_alloc(const AVBSFDef *filter, AVBSFContext **ctx) noexcept;
[[nodiscard]] int bsf_init(AVBSFContext *ctx) noexcept;
// Null, or a packet with neither data nor side data, marks the end of the
// stream. Takes over pkt's reference on success.
[[nodiscard]] int bsf_send_packet(AVBSFContext *ctx, AVPacket *pkt) noexcept;
[[nodiscard]] int bsf_receive_packet(AVBSFContext *ctx, AVPacket *pkt) noexcept;
void bsf_flush(AVBSFContext *ctx) noexcept;
void bsf_free(AVBSFContext **ctx) noexcept;

// For filter callbacks: hand over the buffered input, as a new packet or
// into the caller's (empty) packet. AVERR_EOF after the end of the stream,
// AVERR_AGAIN when nothing is buffered.
[[nodiscard]] int bsf_take_packet(AVBSFContext *ctx, AVPacket **pkt) noexcept;
[[nodiscard]] int bsf_take_packet_ref(AVBSFContext *ctx, AVPacket *pkt) noexcept;

// Chains.
struct AVBSFList;
[[nodiscard]] AVBSFList *bsf_list_alloc() noexcept;
void bsf_list_free(AVBSFList **list) noexcept;
// Takes over ctx on success.
[[nodiscard]] int bsf_list_append(AVBSFList *list, AVBSFContext *ctx) noexcept;
// options (may be null) are applied with child search; entries consumed
// are removed.
[[nodiscard]] int bsf_list_append_named(AVBSFList *list, const char *name, AVStrDict **options) noexcept;
// One filter gives that filter, any other count a "bsf_list" chain; the
// list is freed on success.
[[nodiscard]] int bsf_list_finalize(AVBSFList **list, AVBSFContext **ctx) noexcept;
// "name[=opts][,name[=opts]...]"; null text gives the "null" filter.
[[nodiscard]] int bsf_list_parse(const char *text, AVBSFContext **ctx) noexcept;
[[nodiscard]] int bsf_get_null_filter(AVBSFContext **ctx) noexcept;
