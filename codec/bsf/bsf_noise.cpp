// "noise": damages packet payloads and drops packets on purpose, for testing
// how decoders and muxers cope with broken input. Both "amount" and "drop"
// are expressions evaluated per packet.
//   amount > 0: about one byte in `amount` is overwritten; < 0: the rate
//   varies from packet to packet, from one byte in |amount| to one in
//   1000 * |amount|; 0: none. Without any option, amount is -1.
//   drop > 0: the packet is dropped; < 0: it is dropped with a chance of
//   about one in |drop|; 0: kept. "dropamount" N is the same as drop=-N and
//   is ignored when drop is given.
#include <climits>
#include <cmath>
#include <cstddef>
#include <type_traits>

#include "codec/bsf/bsf_internal.h"
#include "util/error.h"
#include "util/expr.h"
#include "util/log.h"
#include "util/option.h"
#include "util/packet.h"

namespace {

const char *const var_names[] = {"N", "pts", "dts", "duration", "pos", "size", "key", "state", nullptr};
enum { VAR_N, VAR_PTS, VAR_DTS, VAR_DURATION, VAR_POS, VAR_SIZE, VAR_KEY, VAR_STATE, VAR_COUNT };

struct Noise {
  const AVClass *av_class;
  char *amount_text;
  char *drop_text;
  int dropamount;
  AVExpression *amount_expr;
  AVExpression *drop_expr;
  uint32_t state;
  int64_t packets;
};
static_assert(std::is_standard_layout_v<Noise>);

constexpr uint32_t FLAGS = OPTF_VIDEO | OPTF_AUDIO | OPTF_SUBTITLE | OPTF_BSF;
const AVOption noise_options[] = {
    {"amount", "how often payload bytes are damaged (expression)", offsetof(Noise, amount_text), OPT_STRING,
     {.str = nullptr}, 0, 0, FLAGS, nullptr},
    {"drop", "whether a packet is dropped (expression)", offsetof(Noise, drop_text), OPT_STRING, {.str = nullptr},
     0, 0, FLAGS, nullptr},
    {"dropamount", "drop about one packet in this many", offsetof(Noise, dropamount), OPT_INT, {.i64 = 0}, 0,
     INT_MAX, FLAGS, nullptr},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};

const AVClass noise_class = {
    .name = "noise",
    .item_name_fn = default_item_name,
    .options = noise_options,
    .category = CAT_BITSTREAM_FILTER,
};

int compile(AVBSFContext *ctx, AVExpression **expr, const char *text, const char *what) {
  int ret = expression_compile(expr, text, {.const_names = var_names, .log_ctx = ctx});
  if (ret < 0) log_message(ctx, LOG_ERROR, "Error in the %s expression '%s'\n", what, text);
  return ret;
}

int noise_init(AVBSFContext *ctx) {
  auto *s = static_cast<Noise *>(ctx->priv_data);
  const char *amount = s->amount_text ? s->amount_text : (!s->drop_text && !s->dropamount) ? "-1" : "0";
  int ret = compile(ctx, &s->amount_expr, amount, "amount");
  if (ret < 0) return ret;
  if (s->drop_text) {
    ret = compile(ctx, &s->drop_expr, s->drop_text, "drop");
    if (ret < 0) return ret;
  }
  s->state = 0x9E3779B9u;
  return 0;
}

double ts_value(int64_t ts) { return ts == AV_TS_UNSET ? NAN : static_cast<double>(ts); }

uint32_t next_random(Noise *s, uint32_t salt) {
  s->state = s->state * 1664525u + 1013904223u + salt;
  return s->state >> 8;
}

int noise_filter(AVBSFContext *ctx, AVPacket *pkt) {
  auto *s = static_cast<Noise *>(ctx->priv_data);
  int ret = bsf_take_packet_ref(ctx, pkt);
  if (ret < 0) return ret;

  double vars[VAR_COUNT];
  vars[VAR_N] = static_cast<double>(s->packets++);
  vars[VAR_PTS] = ts_value(pkt->pts);
  vars[VAR_DTS] = ts_value(pkt->dts);
  vars[VAR_DURATION] = static_cast<double>(pkt->duration);
  vars[VAR_POS] = static_cast<double>(pkt->pos);
  vars[VAR_SIZE] = pkt->size;
  vars[VAR_KEY] = (pkt->flags & PACKET_FLAG_KEY) ? 1 : 0;
  vars[VAR_STATE] = s->state;
  uint32_t roll = next_random(s, static_cast<uint32_t>(pkt->size));

  double drop = s->drop_expr ? expression_evaluate(s->drop_expr, vars, nullptr) : -s->dropamount;
  bool dropped = false;
  if (drop > 0) {
    dropped = true;
  } else if (drop <= -1) {
    double every = std::fmin(-drop, 4294967295.0);
    dropped = roll % static_cast<uint32_t>(every) == 0;
  }
  if (dropped) {
    packet_unref(pkt);
    // Nothing comes out for this input.
    return AVERR_AGAIN;
  }

  double amount = expression_evaluate(s->amount_expr, vars, nullptr);
  uint32_t every = 0;
  if (amount >= 1) {
    every = static_cast<uint32_t>(std::fmin(amount, 4294967295.0));
  } else if (amount <= -1) {
    every = static_cast<uint32_t>(std::fmin(-amount * (1 + roll % 1000), 4294967295.0));
  }
  if (every && pkt->size) {
    ret = packet_make_writable(pkt);
    if (ret < 0) {
      packet_unref(pkt);
      return ret;
    }
    for (int i = 0; i < pkt->size; i++)
      if (next_random(s, pkt->data[i]) % every == 0) pkt->data[i] = static_cast<uint8_t>(s->state >> 24);
  }
  return 0;
}

void noise_close(AVBSFContext *ctx) {
  auto *s = static_cast<Noise *>(ctx->priv_data);
  expression_release(&s->amount_expr);
  expression_release(&s->drop_expr);
}

}  // namespace

const AVBSFDef bsf_def_noise = {
    .name = "noise",
    .priv_class = &noise_class,
    .priv_data_size = sizeof(Noise),
    .init = noise_init,
    .filter = noise_filter,
    .close = noise_close,
};
