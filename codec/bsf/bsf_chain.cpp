// Filter chains: the "bsf_list" filter that runs filters one after another,
// the list builder and the textual chain syntax.
#include <cstring>
#include <memory>
#include <type_traits>

#include "codec/bsf/bsf_internal.h"
#include "util/bprint.h"
#include "util/dict.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/option.h"
#include "util/packet.h"
#include "util/strutil.h"

// A list under construction; it owns the contexts in bsfs until bsf_list_finalize hands them on.
struct AVBSFList {
  AVBSFContext **bsfs;
  int nb_bsfs;
};

namespace {

// av_class must remain the first member, because bsf_alloc writes the class pointer at the start
// of priv_data. The standard layout asserted below guarantees offset 0. The state owns bsfs, the
// contexts in it and item_name.
struct FilterChainState {
  const AVClass *av_class;
  AVBSFContext **bsfs;
  int nb_bsfs;
  int idx;          // the filter the next packet goes to
  char *item_name;  // display name, built once
};
static_assert(std::is_standard_layout_v<FilterChainState>);

// Initializes the filters in order, feeding each one the output parameters and time base of the
// one before. With no filters the loop is skipped and the chain's input becomes its output. After
// a failure the filters stay in the chain, and chain_close frees them.
int chain_init(AVBSFContext *ctx) {
  auto *chain = static_cast<FilterChainState *>(ctx->priv_data);
  const AVCodecParams *params = ctx->input_params;
  AVFraction tb = ctx->input_time_base;
  for (int i = 0; i < chain->nb_bsfs; i++) {
    AVBSFContext *f = chain->bsfs[i];
    int ret = codec_params_copy(f->input_params, params);
    if (ret < 0) return ret;
    f->input_time_base = tb;
    ret = bsf_init(f);
    if (ret < 0) return ret;
    params = f->output_params;
    tb = f->output_time_base;
  }
  ctx->output_time_base = tb;
  // Replaces the plain input copy that bsf_init made with what the last filter produces.
  return codec_params_copy(ctx->output_params, params);
}

// Moves packets down the chain until one leaves the last filter. With filters A and B, idx goes 0,
// 1, 2 as a packet enters A, passes to B and is returned. The next call asks B first, then A, and
// takes new input only when both report AVERR_AGAIN, so a filter that yields several packets is
// drained before it is fed again.
int chain_filter(AVBSFContext *ctx, AVPacket *out) {
  auto *chain = static_cast<FilterChainState *>(ctx->priv_data);
  if (!chain->nb_bsfs) return bsf_take_packet_ref(ctx, out);

  bool eof = false;
  for (;;) {
    // idx also names the source: filter idx - 1, or the chain's own buffered packet when idx is 0.
    // out serves as the carrier between all stages.
    int ret = chain->idx ? bsf_receive_packet(chain->bsfs[chain->idx - 1], out) : bsf_take_packet_ref(ctx, out);
    if (ret == AVERR_AGAIN) {
      // Nothing upstream of the chain is left to ask, so the caller must send more input.
      // Otherwise step back one filter and ask that one.
      if (!chain->idx) return ret;
      chain->idx--;
      continue;
    }
    if (ret == AVERR_EOF) {
      eof = true;
    } else if (ret < 0) {
      return ret;
    }

    if (chain->idx < chain->nb_bsfs) {
      // The end of the stream travels stage by stage as a null packet, so each filter can still
      // hand out what it holds before it reports AVERR_EOF itself.
      ret = bsf_send_packet(chain->bsfs[chain->idx], eof ? nullptr : out);
      if (ret < 0) {
        packet_unref(out);
        return ret;
      }
      chain->idx++;
      // The end now rests with the filter just marked; a packet it still returns must go on as a
      // normal one.
      eof = false;
    } else {
      return eof ? AVERR_EOF : 0;
    }
  }
}

void chain_flush(AVBSFContext *ctx) {
  auto *chain = static_cast<FilterChainState *>(ctx->priv_data);
  for (int i = 0; i < chain->nb_bsfs; i++) bsf_flush(chain->bsfs[i]);
  // With every filter emptied, the next call starts again from the chain's own input.
  chain->idx = 0;
}

// Called by bsf_free, which afterwards frees the state itself. Clearing the pointers and the count
// leaves nothing dangling for the option cleanup that runs in between.
void chain_close(AVBSFContext *ctx) {
  auto *chain = static_cast<FilterChainState *>(ctx->priv_data);
  for (int i = 0; i < chain->nb_bsfs; i++) bsf_free(&chain->bsfs[i]);
  mem_free(chain->bsfs);
  chain->bsfs = nullptr;
  chain->nb_bsfs = 0;
  mem_free(chain->item_name);
  chain->item_name = nullptr;
}

// Gives a name such as "bsf_list(chomp,noise)", or "null" for an empty chain. The text is kept
// from the first successful call, so the filters must be in place by then.
const char *chain_item_name(void *obj) {
  auto *chain = static_cast<FilterChainState *>(obj);
  if (!chain->item_name) {
    AVBPrint bp;
    bprint_init(&bp, 0, BPRINT_SIZE_UNLIMITED);
    if (!chain->nb_bsfs) {
      bprint_printf(&bp, "null");
    } else {
      bprint_printf(&bp, "bsf_list(");
      for (int i = 0; i < chain->nb_bsfs; i++) bprint_printf(&bp, i ? ",%s" : "%s", chain->bsfs[i]->filter->name);
      bprint_printf(&bp, ")");
    }
    char *text = nullptr;
    // The fixed name is not stored in item_name, since chain_close frees that field; a later call
    // tries again.
    if (bprint_finalize(&bp, &text) < 0) return "bsf_list";
    chain->item_name = text;
  }
  return chain->item_name;
}

const AVClass chain_class = {.name = "bsf_list", .item_name_fn = chain_item_name, .category = CAT_BITSTREAM_FILTER};

// Applies the option text of one chain item: "key=value" pairs separated by
// ':', a bare value going to the class's first option.
int apply_item_options(AVBSFContext *bsf, const char *options) noexcept {
  // Option text for a filter without a private class is ignored and does not fail the chain.
  if (!options || !bsf->filter->priv_class) return 0;
  const AVOption *first = option_next(bsf->priv_data, nullptr);
  const char *shorthand[2] = {first ? first->name : nullptr, nullptr};
  int ret = option_apply_string(bsf->priv_data, options, shorthand, "=", ":");
  return ret < 0 ? ret : 0;
}

// The context belongs to this function until bsf_list_append succeeds; on any earlier or failing
// step it is freed here.
int append_with_text(AVBSFList *list, const char *name, const char *options) noexcept {
  const AVBSFDef *def = bsf_get_by_name(name);
  if (!def) return AVERR_BSF_NOT_FOUND;
  AVBSFContext *bsf = nullptr;
  int ret = bsf_alloc(def, &bsf);
  if (ret < 0) return ret;
  ret = apply_item_options(bsf, options);
  if (ret >= 0) ret = bsf_list_append(list, bsf);
  if (ret < 0) bsf_free(&bsf);
  return ret;
}

// One item of the chain text: leading '=' are skipped, the name runs to the
// next '=', the options are what follows it.
int parse_item(char *item, AVBSFList *list) noexcept {
  // Splits the item in place, so it must be writable. "=noise=amount=3" gives the name "noise" and
  // the options "amount=3": only the first '=' after the name separates.
  char *name = item + std::strspn(item, "=");
  if (!*name) return AVERR_INVAL;
  char *options = nullptr;
  char *sep = std::strchr(name, '=');
  if (sep) {
    *sep = '\0';
    options = sep + 1;
  }
  return append_with_text(list, name, options);
}

}  // namespace

const AVBSFDef bsf_def_list = {
    .name = "bsf_list",
    .priv_class = &chain_class,
    .priv_data_size = sizeof(FilterChainState),
    .init = chain_init,
    .filter = chain_filter,
    .close = chain_close,
    .flush = chain_flush,
};

AVBSFList *bsf_list_alloc() noexcept { return static_cast<AVBSFList *>(mem_alloc_zeroed(sizeof(AVBSFList))); }

void bsf_list_free(AVBSFList **plist) noexcept {
  if (!plist || !*plist) return;
  AVBSFList *list = *plist;
  for (int i = 0; i < list->nb_bsfs; i++) bsf_free(&list->bsfs[i]);
  mem_free(list->bsfs);
  mem_free(list);
  *plist = nullptr;
}

int bsf_list_append(AVBSFList *list, AVBSFContext *ctx) noexcept {
  return mem_dynarray_add(&list->bsfs, &list->nb_bsfs, ctx);
}

int bsf_list_append_named(AVBSFList *list, const char *name, AVStrDict **options) noexcept {
  const AVBSFDef *def = bsf_get_by_name(name);
  if (!def) return AVERR_BSF_NOT_FOUND;
  AVBSFContext *bsf = nullptr;
  int ret = bsf_alloc(def, &bsf);
  if (ret < 0) return ret;
  // Applied to the context and not to priv_data, so the search reaches the private options through
  // bsf_child_next.
  if (options) ret = option_apply_dict(bsf, options, SEARCH_CHILDREN);
  if (ret >= 0) ret = bsf_list_append(list, bsf);
  if (ret < 0) bsf_free(&bsf);
  return ret;
}

// On failure the list is left intact and still belongs to the caller.
int bsf_list_finalize(AVBSFList **plist, AVBSFContext **ctx) noexcept {
  AVBSFList *list = *plist;
  if (list->nb_bsfs == 1) {
    *ctx = list->bsfs[0];
    // Only the array is freed; the single context now belongs to the caller.
    mem_free(list->bsfs);
  } else {
    int ret = bsf_alloc(&bsf_def_list, ctx);
    if (ret < 0) return ret;
    auto *chain = static_cast<FilterChainState *>((*ctx)->priv_data);
    // The chain takes over the array itself, so only the list struct is freed below. This also
    // covers an empty list, which becomes a chain that passes packets through.
    chain->bsfs = list->bsfs;
    chain->nb_bsfs = list->nb_bsfs;
  }
  mem_free(list);
  *plist = nullptr;
  return 0;
}

int bsf_list_parse(const char *text, AVBSFContext **ctx) noexcept {
  if (!text) return bsf_get_null_filter(ctx);
  AVBSFList *list = bsf_list_alloc();
  if (!list) return AVERR_NOMEM;
  int ret = 0;
  // The body runs at least once, so empty text reaches parse_item as an empty item and is
  // rejected. A comma at the very end is accepted, because the loop stops when nothing follows it.
  do {
    std::unique_ptr<char, MemDeleter> item(read_token(&text, ","));
    if (!item) {
      ret = AVERR_NOMEM;
      break;
    }
    ret = parse_item(item.get(), list);
    if (ret < 0) break;
  } while (*text && *++text);
  if (ret >= 0) ret = bsf_list_finalize(&list, ctx);
  // Reached with the list still owned here, since bsf_list_finalize gives it up only on success.
  // Freeing it also frees the filters parsed so far.
  if (ret < 0) bsf_list_free(&list);
  return ret;
}
