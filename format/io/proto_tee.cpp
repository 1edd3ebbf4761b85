// "tee": writes everything to several URLs, tee:a|b|[key=value:key=value]c;
// options in brackets before a URL apply to that URL only.
#include <cstring>

#include "format/io/url.h"
#include "util/dict.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/strutil.h"

namespace {

// Duplicates one output stream to several child contexts. tee_open cuts the URL at '|', lets
// split_child separate each child's options, opens the children in order and appends them to a
// growing array that this state owns. tee_write and tee_close then visit the whole array even
// after a failure and report the last error seen. tee_open itself calls tee_close to undo a
// partial open.
struct TeeState {
  URLContext **children;
  int32_t count;
};

int tee_close(URLContext *h) {
  auto *c = static_cast<TeeState *>(h->priv);
  int err = 0;
  for (int32_t i = 0; i < c->count; i++) {
    int ret = urlctx_closep(&c->children[i]);
    if (ret < 0) err = ret;
  }
  mem_free(c->children);
  c->children = nullptr;
  c->count = 0;
  return err;
}

// Splits "[opts]url" into an option set and the URL (a new heap string).
int split_child(URLContext *h, const char *text, AVStrDict **options, char **url) {
  *url = nullptr;
  // "[a=1:b=2]file:x" gives the options a and b and the URL "file:x". The first ']' ends the list.
  // On failure options may already hold entries, which tee_open frees in any case.
  if (*text == '[') {
    const char *close = std::strchr(text, ']');
    if (!close) {
      log_message(h, LOG_ERROR, "Missing ']' in tee child '%s'\n", text);
      return AVERR_INVAL;
    }
    char *opts = mem_strndup(text + 1, static_cast<size_t>(close - text - 1));
    if (!opts) return AVERR_NOMEM;
    int ret = strdict_parse(options, opts, "=", ":", 0);
    mem_free(opts);
    if (ret < 0) {
      log_message(h, LOG_ERROR, "Invalid options in tee child '%s'\n", text);
      return ret;
    }
    text = close + 1;
  }
  *url = mem_strdup(text);
  return *url ? 0 : AVERR_NOMEM;
}

int tee_open(URLContext *h, const char *url, int32_t flags) {
  auto *c = static_cast<TeeState *>(h->priv);
  if (!std::strncmp(url, "tee:", 4)) url += 4;
  if (flags & IO_READ) return AVERR_NOSYS;
  int ret = 0;
  while (*url) {
    char *child_text = read_token(&url, "|");
    if (!child_text) {
      ret = AVERR_NOMEM;
      break;
    }
    // Steps over the separator. A trailing '|' thus leaves an empty rest and ends the loop without
    // adding a child.
    if (*url) url++;
    AVStrDict *options = nullptr;
    char *child_url = nullptr;
    ret = split_child(h, child_text, &options, &child_url);
    mem_free(child_text);
    // Options with no URL behind them, as in "[a=1]", are refused. ret is tested first because
    // child_url is null after a failed split.
    if (ret >= 0 && !*child_url) ret = AVERR_INVAL;
    URLContext *child = nullptr;
    if (ret >= 0)
      ret = urlctx_open(&child, child_url, flags, &h->interrupt, &options, h->protocol_whitelist,
                        h->protocol_blacklist, h);
    mem_free(child_url);
    strdict_free(&options);
    if (ret < 0) break;
    auto *grown = static_cast<URLContext **>(
        mem_realloc_array(c->children, static_cast<size_t>(c->count) + 1, sizeof(URLContext *)));
    if (!grown) {
      // The new child is not in the array yet, so tee_close below would miss it.
      urlctx_close(child);
      ret = AVERR_NOMEM;
      break;
    }
    c->children = grown;
    // count grows only once the child is stored, so tee_close sees initialised entries at any
    // point of failure.
    c->children[c->count++] = child;
    // Write-outs must suit the most restricted child.
    if (child->max_packet && (!h->max_packet || child->max_packet < h->max_packet)) h->max_packet = child->max_packet;
  }
  if (ret >= 0 && !c->count) ret = AVERR_INVAL;
  if (ret < 0) {
    // urlctx_close skips op_close for a context that failed to open, so the children opened so far
    // are closed here.
    tee_close(h);
    return ret;
  }
  h->streamed = 1;
  return 0;
}

int tee_write(URLContext *h, const uint8_t *buf, int32_t size) {
  auto *c = static_cast<TeeState *>(h->priv);
  int err = 0;
  // Every child gets the data even when another one failed.
  for (int32_t i = 0; i < c->count; i++) {
    int ret = urlctx_write(c->children[i], buf, size);
    if (ret < 0) err = ret;
  }
  return err < 0 ? err : size;
}

}  // namespace

extern const AVProtocolDef protocol_tee = {
    .name = "tee",
    .op_open = tee_open,
    .op_write = tee_write,
    .op_close = tee_close,
    .priv_size = sizeof(TeeState),
    .default_allow_list = "crypto,file,http,https,httpproxy,rtmp,tcp,tls",
};
