// The bitstream-filter framework: the registry, filter contexts and their
// send/receive interface.
#include "codec/bsf/bsf.h"

#include <cstring>

#include "codec/bsf/bsf_internal.h"
#include "codec/bsf/bsf_seam.h"
#include "codec/codec_desc.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/option.h"
#include "util/packet.h"
#include "util/registry.h"

namespace {

// Registration order (bsf_iterate returns them so). Only filters that really
// work are listed; a name without an implementation is absent.
const AVBSFDef *const fixed_filters[] = {
    &bsf_def_aac_adtstoasc,
    &bsf_def_chomp,
    &bsf_def_dump_extra,
    &bsf_def_extract_extradata,
    &bsf_def_h264_mp4toannexb,
    &bsf_def_hevc_mp4toannexb,
    &bsf_def_mov2textsub,
    &bsf_def_noise,
    &bsf_def_null,
    &bsf_def_pcm_rechunk,
    &bsf_def_remove_extra,
    &bsf_def_setts,
    &bsf_def_text2movsub,
    nullptr,
};

// A packet with side data but no payload counts as occupied, so it is passed on and does not mark
// the end of the stream.
bool packet_is_empty(const AVPacket *pkt) noexcept { return !pkt->data && !pkt->side_data_count; }

const char *bsf_item_name(void *ctx) noexcept { return static_cast<AVBSFContext *>(ctx)->filter->name; }

// Yields priv_data once, which lets an option search on the context reach the filter's own
// options. Without a priv_class, priv_data does not start with a class pointer and must not be
// handed out as an object.
void *bsf_child_next(void *obj, void *prev) noexcept {
  auto *ctx = static_cast<AVBSFContext *>(obj);
  if (!prev && ctx->filter->priv_class) return ctx->priv_data;
  return nullptr;
}

const AVClass *bsf_child_class(void **iterator) noexcept { return bsf_class_next(iterator); }

const AVClass bsf_context_class_record = {
    .name = "AVBSFContext",
    .item_name_fn = bsf_item_name,
    .category = CAT_BITSTREAM_FILTER,
    .child_next_fn = bsf_child_next,
    .child_class_fn = bsf_child_class,
};

}  // namespace

// The chain filter bsf_def_list is not in fixed_filters; bsf_list_finalize refers to it directly.
const AVBSFDef *bsf_iterate(uintptr_t *cursor) noexcept {
  return registry_at(fixed_filters, bsf_registry_test_filters, cursor);
}

const AVBSFDef *bsf_get_by_name(const char *name) noexcept {
  if (!name) return nullptr;
  uintptr_t cursor = 0;
  while (const AVBSFDef *def = bsf_iterate(&cursor))
    if (!std::strcmp(def->name, name)) return def;
  return nullptr;
}

// The iterator holds the registry cursor as an integer in pointer form and is not an address, so
// null means cursor 0. Filters without a private class are passed over.
const AVClass *bsf_class_next(void **iterator) noexcept {
  uintptr_t cursor = reinterpret_cast<uintptr_t>(*iterator);
  const AVBSFDef *def;
  while ((def = bsf_iterate(&cursor)))
    if (def->priv_class) break;
  *iterator = reinterpret_cast<void *>(cursor);
  return def ? def->priv_class : nullptr;
}

const AVClass *bsf_context_class() noexcept { return &bsf_context_class_record; }

// On success the caller owns the context and must release it with bsf_free; on failure *out stays
// null. Codec parameters and time base are to be filled in before bsf_init.
int bsf_alloc(const AVBSFDef *filter, AVBSFContext **out) noexcept {
  *out = nullptr;
  auto *ctx = static_cast<AVBSFContext *>(mem_alloc_zeroed(sizeof(AVBSFContext)));
  if (!ctx) return AVERR_NOMEM;
  ctx->av_class = &bsf_context_class_record;
  ctx->filter = filter;
  ctx->input_params = codec_params_alloc();
  ctx->output_params = codec_params_alloc();
  ctx->buffer_pkt = packet_alloc();
  bool ok = ctx->input_params && ctx->output_params && ctx->buffer_pkt;
  if (ok && filter->priv_data_size > 0) {
    ctx->priv_data = mem_alloc_zeroed(static_cast<size_t>(filter->priv_data_size));
    if (!ctx->priv_data) {
      ok = false;
    } else if (filter->priv_class) {
      *static_cast<const AVClass **>(ctx->priv_data) = filter->priv_class;
      // Relies on the class pointer stored just above, through which the option code finds the
      // table of defaults.
      option_set_defaults(ctx->priv_data);
    }
  }
  if (!ok) {
    // priv_data is still null on both failing paths, so bsf_free does not call the filter's close
    // here.
    bsf_free(&ctx);
    return AVERR_NOMEM;
  }
  *out = ctx;
  return 0;
}

// Checks the codec, then prepares the output side. A failure releases nothing: the owner still has
// to call bsf_free.
int bsf_init(AVBSFContext *ctx) noexcept {
  const AVBSFDef *def = ctx->filter;
  if (def->codec_ids) {
    const AVCodecID *id = def->codec_ids;
    while (*id != CODEC_ID_NONE && *id != ctx->input_params->codec_id) id++;
    // Reaching the terminator means no match. For aac_adtstoasc the list is AAC alone, so any
    // other id ends here, as does an input codec of CODEC_ID_NONE.
    if (*id == CODEC_ID_NONE) {
      const AVCodecDesc *desc = codec_desc_get(ctx->input_params->codec_id);
      log_message(ctx, LOG_ERROR,
                  "Codec '%s' (%d) is not supported by the bitstream filter '%s'. Supported codecs are: ",
                  desc ? desc->name : "unknown", static_cast<int>(ctx->input_params->codec_id), def->name);
      for (id = def->codec_ids; *id != CODEC_ID_NONE; id++) {
        desc = codec_desc_get(*id);
        log_message(ctx, LOG_ERROR, "%s (%d) ", desc ? desc->name : "unknown", static_cast<int>(*id));
      }
      log_message(ctx, LOG_ERROR, "\n");
      return AVERR_INVAL;
    }
  }
  // The output starts as a copy of the input before init runs, so a filter's init only has to
  // change what differs, and a filter without init passes the parameters through.
  int ret = codec_params_copy(ctx->output_params, ctx->input_params);
  if (ret < 0) return ret;
  ctx->output_time_base = ctx->input_time_base;
  if (def->init) {
    ret = def->init(ctx);
    if (ret < 0) return ret;
  }
  return 0;
}

int bsf_send_packet(AVBSFContext *ctx, AVPacket *pkt) noexcept {
  // Marking the end leaves buffer_pkt alone, so a packet sent earlier can still be taken.
  // Repeating the mark is harmless.
  if (!pkt || packet_is_empty(pkt)) {
    if (pkt) packet_unref(pkt);
    ctx->eof = 1;
    return 0;
  }
  // Only bsf_flush clears eof, so a new stream needs a flush first.
  if (ctx->eof) {
    log_message(ctx, LOG_ERROR, "A non-NULL packet sent after an EOF.\n");
    return AVERR_INVAL;
  }
  // There is room for one packet. The caller keeps pkt and has to receive output before sending it
  // again.
  if (!packet_is_empty(ctx->buffer_pkt)) return AVERR_AGAIN;
  // The packet stays buffered after this call returns, so its data must be reference-counted
  // before the move. If that fails, pkt remains the caller's.
  int ret = packet_make_refcounted(pkt);
  if (ret < 0) return ret;
  packet_move_ref(ctx->buffer_pkt, pkt);
  return 0;
}

// The filter callback pulls its input itself through bsf_take_packet or bsf_take_packet_ref;
// nothing is fetched for it here.
int bsf_receive_packet(AVBSFContext *ctx, AVPacket *pkt) noexcept { return ctx->filter->filter(ctx, pkt); }

// A packet still buffered when the end of the stream is marked is handed
// out before AVERR_EOF, so that it is not lost.
int bsf_take_packet(AVBSFContext *ctx, AVPacket **pkt) noexcept {
  if (packet_is_empty(ctx->buffer_pkt)) return ctx->eof ? AVERR_EOF : AVERR_AGAIN;
  // The replacement is allocated before the buffered packet is given away, so a failed allocation
  // loses no input and buffer_pkt is never null. The caller owns the packet it receives and must
  // free it.
  AVPacket *fresh = packet_alloc();
  if (!fresh) return AVERR_NOMEM;
  *pkt = ctx->buffer_pkt;
  ctx->buffer_pkt = fresh;
  return 0;
}

int bsf_take_packet_ref(AVBSFContext *ctx, AVPacket *pkt) noexcept {
  if (packet_is_empty(ctx->buffer_pkt)) return ctx->eof ? AVERR_EOF : AVERR_AGAIN;
  // Only the contents move. The emptied buffer_pkt stays in place, which lets the next
  // bsf_send_packet succeed.
  packet_move_ref(pkt, ctx->buffer_pkt);
  return 0;
}

// Drops the buffered packet and the end mark, then lets the filter reset its own state. Parameters
// and options are kept, so bsf_init is not repeated.
void bsf_flush(AVBSFContext *ctx) noexcept {
  ctx->eof = 0;
  packet_unref(ctx->buffer_pkt);
  if (ctx->filter->flush) ctx->filter->flush(ctx);
}

void bsf_free(AVBSFContext **pctx) noexcept {
  if (!pctx || !*pctx) return;
  AVBSFContext *ctx = *pctx;
  if (ctx->priv_data) {
    // close comes first because it still uses priv_data, then the option values go, then the
    // memory. It also runs when bsf_init failed or was never called, so a close callback must cope
    // with zeroed state.
    if (ctx->filter->close) ctx->filter->close(ctx);
    if (ctx->filter->priv_class) option_free_all(ctx->priv_data);
    mem_free(ctx->priv_data);
  }
  packet_free(&ctx->buffer_pkt);
  codec_params_free(&ctx->input_params);
  codec_params_free(&ctx->output_params);
  mem_free(ctx);
  *pctx = nullptr;
}

int bsf_get_null_filter(AVBSFContext **ctx) noexcept { return bsf_alloc(&bsf_def_null, ctx); }
