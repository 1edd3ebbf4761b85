// The -bsfs listing and the "-h bsf=NAME" help topic.
#include "codec/bsf/bsf_list.h"

#include <cstdio>

#include "codec/bsf/bsf.h"
#include "codec/codec_desc.h"
#include "util/log.h"
#include "util/option.h"

int list_bsfs() noexcept {
  std::printf("Bitstream filters:\n");
  // bsf_iterate keeps its place in this cursor, which starts at 0; a null result ends the listing.
  uintptr_t cursor = 0;
  while (const AVBSFDef *def = bsf_iterate(&cursor)) std::printf("%s\n", def->name);
  std::printf("\n");
  return 0;
}

int show_bsf_help(const char *name) noexcept {
  if (!name) {
    log_message(nullptr, LOG_ERROR, "No bitstream filter name specified.\n");
    return 0;
  }
  const AVBSFDef *def = bsf_get_by_name(name);
  if (!def) {
    log_message(nullptr, LOG_ERROR, "Unknown bit stream filter '%s'.\n", name);
    return 0;
  }
  std::printf("Bit stream filter %s\n", def->name);
  if (def->codec_ids) {
    std::printf("    Supported codecs:");
    // The table has to end with CODEC_ID_NONE, or the loop runs past it.
    for (const AVCodecID *id = def->codec_ids; *id != CODEC_ID_NONE; id++) {
      const AVCodecDesc *desc = codec_desc_get(*id);
      // An ID without a descriptor is still listed, and no null pointer is dereferenced.
      std::printf(" %s", desc ? desc->name : "unknown");
    }
    std::printf("\n");
  }
  // Filters that set no priv_class, such as "null", have no options to print.
  if (def->priv_class) option_print_class_tree(def->priv_class, OPTF_BSF, CLASS_TREE_BREAK_STDOUT);
  std::fflush(stdout);
  return 0;
}
