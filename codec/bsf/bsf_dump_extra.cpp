// "dump_extra": puts the stream's extradata in front of key packets (or of
// every packet) that do not already begin with it.
#include <climits>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "codec/bsf/bsf_internal.h"
#include "util/error.h"
#include "util/option.h"
#include "util/packet.h"

namespace {

constexpr int FREQ_KEYFRAME = 0;
constexpr int FREQ_ALL = 1;

// av_class must stay first, as bsf_alloc stores the class pointer there. Standard layout, asserted
// below, also makes the offsetof in the option table valid.
struct DumpExtra {
  const AVClass *av_class;
  int freq;
};
static_assert(std::is_standard_layout_v<DumpExtra>);

constexpr uint32_t FLAGS = OPTF_VIDEO | OPTF_BSF;
// The named constants share the unit "freq" with the option, so "freq=k" and "freq=keyframe" both
// select FREQ_KEYFRAME, and "e" and "all" select FREQ_ALL. The entry with a null name ends the
// table.
const AVOption dump_extra_options[] = {
    {"freq", "when to insert the extradata", offsetof(DumpExtra, freq), OPT_INT, {.i64 = FREQ_KEYFRAME},
     FREQ_KEYFRAME, FREQ_ALL, FLAGS, "freq"},
    {"k", nullptr, 0, OPT_CONST, {.i64 = FREQ_KEYFRAME}, 0, 0, FLAGS, "freq"},
    {"keyframe", nullptr, 0, OPT_CONST, {.i64 = FREQ_KEYFRAME}, 0, 0, FLAGS, "freq"},
    {"e", nullptr, 0, OPT_CONST, {.i64 = FREQ_ALL}, 0, 0, FLAGS, "freq"},
    {"all", nullptr, 0, OPT_CONST, {.i64 = FREQ_ALL}, 0, 0, FLAGS, "freq"},
    {nullptr, nullptr, 0, OPT_INT, {.i64 = 0}, 0, 0, 0, nullptr},
};

const AVClass dump_extra_class = {
    .name = "dump_extradata bsf",
    .item_name_fn = default_item_name,
    .options = dump_extra_options,
    .category = CAT_BITSTREAM_FILTER,
};

// Takes the input as a separate packet, because the longer output needs a new buffer. With 30
// bytes of extradata and a 1000-byte key packet, out gets 1030 bytes, extradata first.
int dump_extra_filter(AVBSFContext *ctx, AVPacket *out) {
  auto *s = static_cast<DumpExtra *>(ctx->priv_data);
  AVPacket *in = nullptr;
  int ret = bsf_take_packet(ctx, &in);
  if (ret < 0) return ret;

  const uint8_t *extra = ctx->input_params->extradata;
  const int extra_size = extra ? ctx->input_params->extradata_size : 0;
  const bool wanted = s->freq == FREQ_ALL || (s->freq == FREQ_KEYFRAME && (in->flags & PACKET_FLAG_KEY));
  // Compares the start of the payload with the extradata; the size test comes first so that memcmp
  // does not read past a shorter packet.
  const bool has_it = in->size >= extra_size && (!extra_size || !std::memcmp(in->data, extra, extra_size));
  if (extra_size > 0 && wanted && !has_it) {
    // Written as a subtraction because the sum of both sizes and the padding could overflow int.
    if (in->size >= INT_MAX - PACKET_PADDING - extra_size) {
      ret = AVERR_RANGE;
    } else if ((ret = packet_new(out, in->size + extra_size)) >= 0) {
      ret = packet_copy_props(out, in);
      if (ret >= 0) {
        std::memcpy(out->data, extra, static_cast<size_t>(extra_size));
        if (in->size) std::memcpy(out->data + extra_size, in->data, static_cast<size_t>(in->size));
      } else {
        // Leaves the caller an empty packet after a failure.
        packet_unref(out);
      }
    }
  } else {
    packet_move_ref(out, in);
  }
  // Needed on every path: in was handed over by bsf_take_packet, and after a move the emptied
  // packet struct still has to be freed.
  packet_free(&in);
  return ret < 0 ? ret : 0;
}

}  // namespace

const AVBSFDef bsf_def_dump_extra = {
    .name = "dump_extra",
    .priv_class = &dump_extra_class,
    .priv_data_size = sizeof(DumpExtra),
    .filter = dump_extra_filter,
};
