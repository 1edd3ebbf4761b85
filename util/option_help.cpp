// The option help listing: one line per option, then its named constants.
#include <cfloat>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>

#include "util/bprint.h"
#include "util/error.h"
#include "util/log.h"
#include "util/option.h"
#include "util/option_internal.h"
#include "util/pixfmt.h"
#include "util/rational.h"
#include "util/samplefmt.h"

namespace {

// One common bit with required_flags is enough, so passing 0 there hides every row. A single
// rejected bit hides a row even when a required one matches.
bool shown(const AVOption *o, uint32_t required_flags, uint32_t rejected_flags) {
  return (o->flags & required_flags) && !(o->flags & rejected_flags);
}

// Every flag keeps its own column, with a dot when it is not set, so the letters line up from row
// to row. An encoding and video option reads E..V.......
void print_flag_letters(AVBPrint *bp, uint32_t flags) {
  static const struct {
    uint32_t flag;
    char letter;
  } letters[] = {
      {OPTF_ENCODING, 'E'}, {OPTF_DECODING, 'D'}, {OPTF_FILTERING, 'F'}, {OPTF_VIDEO, 'V'},
      {OPTF_AUDIO, 'A'},    {OPTF_SUBTITLE, 'S'}, {OPTF_EXPORT, 'X'},    {OPTF_READONLY, 'R'},
      {OPTF_BSF, 'B'},      {OPTF_RUNTIME, 'T'},  {OPTF_DEPRECATED, 'P'},
  };
  for (const auto &l : letters) bprint_chars(bp, (flags & l.flag) ? l.letter : '.', 1);
}

// Range bounds and floating defaults: the well-known limits by name.
void print_value(AVBPrint *bp, double d) {
  static const struct {
    double value;
    const char *name;
  } limits[] = {
      {INT_MAX, "INT_MAX"},   {INT_MIN, "INT_MIN"},     {UINT32_MAX, "UINT32_MAX"},
      {static_cast<double>(INT64_MAX), "I64_MAX"},      {static_cast<double>(INT64_MIN), "I64_MIN"},
      {FLT_MAX, "FLT_MAX"},   {FLT_MIN, "FLT_MIN"},     {-FLT_MAX, "-FLT_MAX"},
      {-FLT_MIN, "-FLT_MIN"}, {DBL_MAX, "DBL_MAX"},     {DBL_MIN, "DBL_MIN"},
      {-DBL_MAX, "-DBL_MAX"}, {-DBL_MIN, "-DBL_MIN"},
  };
  // The bounds are doubles, so the comparison is exact only because the table values went through
  // the same conversion: INT64_MAX rounds to 2^63 on both sides. Anything else prints with the six
  // significant digits of %g.
  for (const auto &l : limits) {
    if (d == l.value) {
      bprint_printf(bp, "%s", l.name);
      return;
    }
  }
  bprint_printf(bp, "%g", d);
}

// Integer defaults are compared as 64-bit integers and not as doubles, so a value just below
// INT64_MAX is printed in full and not mistaken for the limit.
void print_int_value(AVBPrint *bp, int64_t i) {
  if (i == INT_MAX)
    bprint_printf(bp, "INT_MAX");
  else if (i == INT_MIN)
    bprint_printf(bp, "INT_MIN");
  else if (i == UINT32_MAX)
    bprint_printf(bp, "UINT32_MAX");
  else if (i == INT64_MAX)
    bprint_printf(bp, "I64_MAX");
  else if (i == INT64_MIN)
    bprint_printf(bp, "I64_MIN");
  else
    bprint_printf(bp, "%" PRId64, i);
}

// Finds the constant of the unit whose value equals the default. When several share that value,
// the first in option order wins.
const char *const_name_of(void *ctx, const char *unit, int64_t value) {
  if (!unit) return nullptr;
  for (const AVOption *c = option_next(ctx, nullptr); c; c = option_next(ctx, c)) {
    if (c->type == OPT_CONST && c->unit && !strcmp(c->unit, unit) && c->default_value.i64 == value) return c->name;
  }
  return nullptr;
}

bool is_text_valued(AVOptionType t) {
  return t == OPT_STRING || t == OPT_DICTIONARY || t == OPT_IMAGE_SIZE || t == OPT_VIDEO_RATE || t == OPT_COLOR ||
         t == OPT_CHANNEL_LAYOUT;
}

// Only the plain numeric types show a range. The address of holder serves as an object because
// option_class_of reads just the class pointer at its start.
void print_ranges(AVBPrint *bp, void *ctx, const AVOption *o) {
  switch (o->type) {
    case OPT_INT:
    case OPT_INT64:
    case OPT_UINT64:
    case OPT_DOUBLE:
    case OPT_FLOAT:
    case OPT_RATIONAL:
      break;
    default:
      return;
  }
  // The class alone answers: the listing never depends on a live context.
  const AVClass *holder = option_class_of(ctx);
  AVOptionRanges *r = nullptr;
  // A failed query simply leaves the range out of the line; the help goes on. On success r belongs
  // to this function and is freed below.
  if (option_ranges(&r, &holder, o->name, SEARCH_CLASS_ONLY) < 0 || !r) return;
  for (int i = 0; i < r->nb_ranges; i++) {
    bprint_printf(bp, " (from ");
    print_value(bp, r->range[i]->value_min);
    bprint_printf(bp, " to ");
    print_value(bp, r->range[i]->value_max);
    bprint_printf(bp, ")");
  }
  option_ranges_free(&r);
}

void print_default(AVBPrint *bp, void *ctx, const AVOption *o) {
  if (o->type == OPT_BINARY || o->type == OPT_CONST) return;
  // Without a default text the whole "(default ...)" part is dropped. This also keeps a null
  // pointer away from the quoted %s at the end of the switch.
  if (is_text_valued(o->type) && !o->default_value.str) return;
  const int64_t i = o->default_value.i64;
  bprint_printf(bp, " (default ");
  switch (o->type) {
    case OPT_FLAGS: {
      char names[512];
      AVBPrint list;
      // The names are gathered in a list of their own, so that its length tells both when a '+' is
      // needed and whether any constant matched.
      bprint_init_for_buffer(&list, names, sizeof names);
      if (o->unit) {
        for (const AVOption *c = option_next(ctx, nullptr); c; c = option_next(ctx, c)) {
          if (c->type != OPT_CONST || !c->unit || strcmp(c->unit, o->unit)) continue;
          // Sharing one bit with the default is enough for a constant to be listed. With constants
          // a=1 and b=4, a default of 5 prints a+b; a default of 0 matches none and prints 0 in
          // hex.
          if (!(c->default_value.i64 & i)) continue;
          if (list.length) bprint_chars(&list, '+', 1);
          bprint_printf(&list, "%s", c->name);
        }
      }
      if (list.length)
        bprint_printf(bp, "%s", names);
      else
        bprint_printf(bp, "%" PRIX64, static_cast<uint64_t>(i));
      break;
    }
    case OPT_INT:
    case OPT_INT64:
    case OPT_UINT64: {
      const char *name = const_name_of(ctx, o->unit, i);
      if (name)
        bprint_printf(bp, "%s", name);
      else
        print_int_value(bp, i);
      break;
    }
    case OPT_DOUBLE:
    case OPT_FLOAT:
      print_value(bp, o->default_value.dbl);
      break;
    case OPT_RATIONAL: {
      // The same conversion as in option_set_defaults, so the text shows the fraction that is
      // offered to the field: 0.5 prints as 1/2.
      AVFraction q = fraction_from_double(o->default_value.dbl, INT_MAX);
      bprint_printf(bp, "%d/%d", q.numerator, q.denominator);
      break;
    }
    case OPT_PIX_FMT: {
      const char *name = pixfmt_name(static_cast<AVPixFmt>(i));
      bprint_printf(bp, "%s", name ? name : "none");
      break;
    }
    case OPT_SAMPLE_FMT: {
      const char *name = sample_fmt_name(static_cast<AVSampleFmt>(i));
      bprint_printf(bp, "%s", name ? name : "none");
      break;
    }
    case OPT_DURATION: {
      char buf[64];
      option_format_duration(buf, sizeof buf, i);
      bprint_printf(bp, "%s", buf);
      break;
    }
    case OPT_CHANNEL_MASK:
      bprint_printf(bp, "0x%" PRIx64, static_cast<uint64_t>(i));
      break;
    case OPT_BOOLEAN:
      bprint_printf(bp, "%s", i < 0 ? "auto" : i ? "true" : "false");
      break;
    default:
      bprint_printf(bp, "\"%s\"", o->default_value.str);
      break;
  }
  bprint_printf(bp, ")");
}

// The text goes through "%s" so that a percent sign in a help string is not taken as a format.
// Clearing the buffer afterwards lets the caller build the next line in it.
void emit(void *log_ctx, AVBPrint *bp) {
  log_message(log_ctx, LOG_INFO, "%s", bp->text);
  bprint_clear(bp);
}

}  // namespace

int option_print_help(void *ctx, void *log_ctx, uint32_t required_flags, uint32_t rejected_flags) noexcept {
  const AVClass *cls = option_class_of(ctx);
  if (!cls) return AVERR_INVAL;
  log_message(log_ctx, LOG_INFO, "%s AVOptions:\n", cls->name);

  AVBPrint line;
  bprint_init(&line, 0, BPRINT_SIZE_UNLIMITED);
  for (const AVOption *o = option_next(ctx, nullptr); o; o = option_next(ctx, o)) {
    // Constants are skipped here and printed below the options that share their unit. Two options
    // with the same unit each repeat the list.
    if (!shown(o, required_flags, rejected_flags) || o->type == OPT_CONST) continue;
    bprint_printf(&line, "  %s%-17s ", (o->flags & OPTF_FILTERING) ? " " : "-", o->name);
    bprint_printf(&line, "%-12s ", option_type_label(o->type));
    print_flag_letters(&line, o->flags);
    if (o->help) bprint_printf(&line, " %s", o->help);
    print_ranges(&line, ctx, o);
    print_default(&line, ctx, o);
    bprint_chars(&line, '\n', 1);
    emit(log_ctx, &line);

    if (!o->unit) continue;
    for (const AVOption *c = option_next(ctx, nullptr); c; c = option_next(ctx, c)) {
      if (c->type != OPT_CONST || !c->unit || strcmp(c->unit, o->unit)) continue;
      if (!shown(c, required_flags, rejected_flags)) continue;
      bprint_printf(&line, "     %-15s ", c->name);
      // The value is shown only below int options. Other types get a blank column of the same
      // width, so the flag letters stay aligned.
      if (o->type == OPT_INT)
        bprint_printf(&line, "%-12" PRId64 " ", c->default_value.i64);
      else
        bprint_printf(&line, "%-12s ", "");
      print_flag_letters(&line, c->flags);
      if (c->help) bprint_printf(&line, " %s", c->help);
      bprint_chars(&line, '\n', 1);
      emit(log_ctx, &line);
    }
  }
  (void)bprint_finalize(&line, nullptr);
  return 0;
}

// Walks depth first, printing a class before its children. A class without options prints nothing
// itself, but its children are still visited.
void option_print_class_tree(const AVClass *cls, uint32_t required_flags, ClassTreeBreak line_break) noexcept {
  if (cls->options) {
    // A local class pointer stands in for an object, since the help reads no fields beyond it.
    const AVClass *fake = cls;
    // Text already buffered on stdout must come out before the log writes the listing; the second
    // flush does the same for the line break that follows.
    if (line_break == CLASS_TREE_BREAK_STDOUT) std::fflush(stdout);
    (void)option_print_help(&fake, nullptr, required_flags, 0);
    if (line_break == CLASS_TREE_BREAK_STDOUT) {
      std::fflush(stdout);
      std::printf("\n");
    } else {
      log_message(nullptr, LOG_INFO, "\n");
    }
  }
  void *iterator = nullptr;
  while (const AVClass *child = class_child_next(cls, &iterator))
    option_print_class_tree(child, required_flags, line_break);
}
