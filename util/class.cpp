/*
 * Name lookup and child iteration that work through the AVClass pointer stored first in a context;
 * a missing class or callback simply ends the iteration.
 */
#include "util/class.h"

const char *default_item_name(void *ctx) noexcept {
  return (*static_cast<const AVClass **>(ctx))->name;
}

void *context_child_next(void *ctx, void *prev) noexcept {
  if (!ctx) return nullptr;
  const AVClass *cls = *static_cast<const AVClass **>(ctx);
  if (!cls || !cls->child_next_fn) return nullptr;
  return cls->child_next_fn(ctx, prev);
}

const AVClass *class_child_next(const AVClass *cls, void **iterator) noexcept {
  if (!cls || !cls->child_class_fn || !iterator) return nullptr;
  return cls->child_class_fn(iterator);
}
