/*
 * Reports codec options that were given for a file but taken by none of its streams. The check
 * copies the group's keys without specifiers into a scratch dictionary, deletes the keys found in
 * the streams' sets, and looks up what remains among the codec and format options. A leftover for
 * the wrong direction ends the check with an error, while others produce at most a warning and
 * leave the result at 0.
 */
#include "cli/unused_options.h"

#include <cstring>
#include <string>

#include "codec/codec.h"
#include "format/format.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/option.h"

namespace {

// Keys without their ":specifier" (values are irrelevant here).
int strip_specifiers(const AVStrDict *src, AVStrDict **out) {
  for (const AVStrDictEntry *e = strdict_next(src, nullptr); e; e = strdict_next(src, e)) {
    // Cuts at the first colon: "crf:v:0" has it at offset 3, so 4 bytes are allocated for "crf"
    // and its terminator. "b:v" and "b:a" both become "b".
    const char *colon = std::strchr(e->key, ':');
    char *key = colon ? static_cast<char *>(mem_alloc(static_cast<size_t>(colon - e->key) + 1)) : mem_strdup(e->key);
    if (!key) return AVERR_NOMEM;
    if (colon) {
      std::memcpy(key, e->key, static_cast<size_t>(colon - e->key));
      key[colon - e->key] = '\0';
    }
    // DICT_TAKE_KEY hands key over to the dictionary, so it is not freed here.
    const int ret = strdict_set(out, key, e->value, DICT_TAKE_KEY);
    if (ret < 0) return ret;
  }
  return 0;
}

}  // namespace

int unused_codec_opts_check(const AVStrDict *group_opts, const AVStrDict *const *used, int nb_used, int input_index,
                            const char *input_url) noexcept {
  AVStrDict *unused = nullptr;
  if (strip_specifiers(group_opts, &unused) < 0) {
    // A copy that failed midway can leave earlier entries behind.
    strdict_free(&unused);
    return AVERR_NOMEM;
  }
  // Setting a null value deletes the entry.
  for (int i = 0; i < nb_used; i++)
    for (const AVStrDictEntry *e = strdict_next(used[i], nullptr); e; e = strdict_next(used[i], e))
      (void)strdict_set(&unused, e->key, nullptr, 0);

  const bool encoding = input_index < 0;
  const AVClass *codec_class = codec_context_class();
  const AVClass *format_class = fmt_context_class();
  int ret = 0;
  for (const AVStrDictEntry *e = strdict_next(unused, nullptr); e; e = strdict_next(unused, e)) {
    const AVOption *option =
        option_find(&codec_class, e->key, nullptr, 0, SEARCH_CHILDREN | SEARCH_CLASS_ONLY);
    const AVOption *foption =
        option_find(&format_class, e->key, nullptr, 0, SEARCH_CHILDREN | SEARCH_CLASS_ONLY);
    // Skips unknown keys, and names the format class also has, since such an option may have been
    // meant for the container rather than a codec.
    if (!option || foption) continue;
    const char *help = option->help ? option->help : "";
    if (encoding) {
      if (!(option->flags & OPTF_ENCODING)) {
        log_message(nullptr, LOG_ERROR, "Codec AVOption %s (%s) is not an encoding option.\n", e->key, help);
        // Stops at the first such option, so later entries are not looked at; break rather than
        // return, so that the dictionary is still freed.
        ret = AVERR_INVAL;
        break;
      }
      // Exempt from the warning only; the direction check above still applies to it.
      if (!std::strcmp(e->key, "gop_timecode")) continue;
      log_message(nullptr, LOG_WARNING,
                  "Codec AVOption %s (%s) has not been used for any stream. The most likely reason is either wrong "
                  "type (e.g. a video option with no video streams) or that it is a private option of some encoder "
                  "which was not actually used for any stream.\n",
                  e->key, help);
    } else {
      if (!(option->flags & OPTF_DECODING)) {
        log_message(nullptr, LOG_ERROR, "Codec AVOption %s (%s) specified for input file #%d (%s) is not a decoding option.\n",
                    e->key, help, input_index, input_url);
        ret = AVERR_INVAL;
        break;
      }
      log_message(nullptr, LOG_WARNING,
                  "Codec AVOption %s (%s) specified for input file #%d (%s) has not been used for any stream. The "
                  "most likely reason is either wrong type (e.g. a video option with no video streams) or that it is "
                  "a private option of some decoder which was not actually used for any stream.\n",
                  e->key, help, input_index, input_url);
    }
  }
  strdict_free(&unused);
  return ret;
}
