// The scaler's option class and the life cycle of its contexts.
#include <cfloat>
#include <climits>
#include <cstddef>

#include "scale/scaler_internal.h"
#include "scale/version.h"
#include "util/error.h"
#include "util/mem.h"
#include "util/option.h"
#include "util/slice_pool.h"

namespace {

// Describes the scaler's settings as a table of options and manages the memory of contexts, their
// internal state and filter vectors. Each table entry ties a name to a field offset in
// ScalerContext, with a type, default and range, and kScalerClass makes the table reachable from a
// context. scaler_alloc creates the context and its state, sets the class and then applies the
// defaults; scaler_free undoes this and, through ~ScalerState, also frees the worker and cascade
// contexts that the state owns. Memory comes from the mem_ functions, so objects with destructors
// are built and destroyed by hand.
constexpr uint32_t kVE = OPTF_VIDEO | OPTF_ENCODING;

// Options store a byte offset, not a pointer, so one constant table serves every context.
#define OFF(f) static_cast<int32_t>(offsetof(ScalerContext, f))

// Makes a named value for the sws_flags option. It has no field of its own, hence offset 0, and
// the shared unit string is what links it to the option.
constexpr AVOption flag_const(const char *name, const char *help, int value) {
  return AVOption{name, help, 0, OPT_CONST, {.i64 = value}, INT_MIN, INT_MAX, kVE, "sws_flags"};
}

// An option and its named values belong together through the unit string in the last column, which
// is why "auto" can appear under both sws_dither and threads. The empty entry at the end
// terminates the table and must stay last.
constexpr AVOption kOptions[] = {
    {"sws_flags", "scaler flags", OFF(flags), OPT_FLAGS, {.i64 = SCALER_BICUBIC}, 0, INT_MAX, kVE, "sws_flags"},
    flag_const("fast_bilinear", "fast bilinear", SCALER_FAST_BILINEAR),
    flag_const("bilinear", "bilinear", SCALER_BILINEAR),
    flag_const("bicubic", "bicubic", SCALER_BICUBIC),
    flag_const("experimental", "experimental", SCALER_EXPERIMENTAL),
    flag_const("neighbor", "nearest neighbor", SCALER_NEIGHBOR),
    flag_const("area", "averaging area", SCALER_AREA),
    flag_const("bicublin", "luma bicubic, chroma bilinear", SCALER_BICUBLIN),
    flag_const("gauss", "Gaussian", SCALER_GAUSS),
    flag_const("sinc", "sinc", SCALER_SINC),
    flag_const("lanczos", "Lanczos", SCALER_LANCZOS),
    flag_const("spline", "natural bicubic spline", SCALER_SPLINE),
    flag_const("print_info", "print info", SCALER_PRINT_INFO),
    flag_const("full_chroma_int", "full chroma interpolation", SCALER_FULL_CHR_H_INT),
    flag_const("full_chroma_inp", "full chroma input", SCALER_FULL_CHR_H_INP),
    flag_const("accurate_rnd", "accurate rounding", SCALER_ACCURATE_RND),
    flag_const("bitexact", "bit-exact output", SCALER_BITEXACT),
    flag_const("error_diffusion", "error diffusion dither", SCALER_ERROR_DIFFUSION),

    {"srcw", "source width", OFF(src_w), OPT_INT, {.i64 = 16}, 1, INT_MAX, kVE, nullptr},
    {"srch", "source height", OFF(src_h), OPT_INT, {.i64 = 16}, 1, INT_MAX, kVE, nullptr},
    {"dstw", "destination width", OFF(dst_w), OPT_INT, {.i64 = 16}, 1, INT_MAX, kVE, nullptr},
    {"dsth", "destination height", OFF(dst_h), OPT_INT, {.i64 = 16}, 1, INT_MAX, kVE, nullptr},
    {"src_format", "source format", OFF(src_format), OPT_PIX_FMT, {.i64 = 0}, -1, INT_MAX, kVE, nullptr},
    {"dst_format", "destination format", OFF(dst_format), OPT_PIX_FMT, {.i64 = 0}, -1, INT_MAX, kVE, nullptr},
    {"src_range", "source is full range", OFF(src_range), OPT_BOOLEAN, {.i64 = 0}, 0, 1, kVE, nullptr},
    {"dst_range", "destination is full range", OFF(dst_range), OPT_BOOLEAN, {.i64 = 0}, 0, 1, kVE, nullptr},
    {"param0", "scaler param 0", OFF(param[0]), OPT_DOUBLE, {.dbl = SCALER_PARAM_DEFAULT}, INT_MIN, INT_MAX, kVE,
     nullptr},
    {"param1", "scaler param 1", OFF(param[1]), OPT_DOUBLE, {.dbl = SCALER_PARAM_DEFAULT}, INT_MIN, INT_MAX, kVE,
     nullptr},
    {"src_v_chr_pos", "source vertical chroma position in luma grid/256", OFF(src_v_chr_pos), OPT_INT,
     {.i64 = -513}, -513, 512, kVE, nullptr},
    {"src_h_chr_pos", "source horizontal chroma position in luma grid/256", OFF(src_h_chr_pos), OPT_INT,
     {.i64 = -513}, -513, 512, kVE, nullptr},
    {"dst_v_chr_pos", "destination vertical chroma position in luma grid/256", OFF(dst_v_chr_pos), OPT_INT,
     {.i64 = -513}, -513, 512, kVE, nullptr},
    {"dst_h_chr_pos", "destination horizontal chroma position in luma grid/256", OFF(dst_h_chr_pos), OPT_INT,
     {.i64 = -513}, -513, 512, kVE, nullptr},

    {"sws_dither", "set dithering algorithm", OFF(dither), OPT_INT, {.i64 = SCALER_DITHER_AUTO}, 0, 5, kVE,
     "sws_dither"},
    {"auto", "leave choice to scaler", 0, OPT_CONST, {.i64 = SCALER_DITHER_AUTO}, INT_MIN, INT_MAX, kVE,
     "sws_dither"},
    {"bayer", "bayer dither", 0, OPT_CONST, {.i64 = SCALER_DITHER_BAYER}, INT_MIN, INT_MAX, kVE, "sws_dither"},
    {"ed", "error diffusion", 0, OPT_CONST, {.i64 = SCALER_DITHER_ED}, INT_MIN, INT_MAX, kVE, "sws_dither"},
    {"a_dither", "arithmetic addition dither", 0, OPT_CONST, {.i64 = SCALER_DITHER_A_DITHER}, INT_MIN, INT_MAX,
     kVE, "sws_dither"},
    {"x_dither", "arithmetic xor dither", 0, OPT_CONST, {.i64 = SCALER_DITHER_X_DITHER}, INT_MIN, INT_MAX, kVE,
     "sws_dither"},

    {"gamma", "gamma correct scaling", OFF(gamma_flag), OPT_BOOLEAN, {.i64 = 0}, 0, 1, kVE, nullptr},
    {"alphablend", "mode for alpha -> non alpha", OFF(alpha_blend), OPT_INT, {.i64 = SCALER_ALPHA_BLEND_NONE}, 0,
     2, kVE, "alphablend"},
    {"none", "ignore alpha", 0, OPT_CONST, {.i64 = SCALER_ALPHA_BLEND_NONE}, INT_MIN, INT_MAX, kVE, "alphablend"},
    {"uniform_color", "blend onto a uniform color", 0, OPT_CONST, {.i64 = SCALER_ALPHA_BLEND_UNIFORM}, INT_MIN,
     INT_MAX, kVE, "alphablend"},
    {"checkerboard", "blend onto a checkerboard", 0, OPT_CONST, {.i64 = SCALER_ALPHA_BLEND_CHECKERBOARD}, INT_MIN,
     INT_MAX, kVE, "alphablend"},

    {"threads", "number of threads", OFF(threads), OPT_INT, {.i64 = 1}, 0, INT_MAX, kVE, "threads"},
    {"auto", "one thread per processor", 0, OPT_CONST, {.i64 = 0}, INT_MIN, INT_MAX, kVE, "threads"},
    {},
};

#undef OFF

const AVClass kScalerClass = {
    .name = "DAZavuru",
    .item_name_fn = default_item_name,
    .options = kOptions,
    .version = SCALE_VERSION_INT,
    .category = CAT_SCALER,
};

// The option functions are given only a context pointer and find the class through its first
// member, so av_class must stay at offset 0.
static_assert(offsetof(ScalerContext, av_class) == 0);

}  // namespace

const AVClass *scaler_get_class() noexcept { return &kScalerClass; }

// Vectors that were not set are null, which scaler_vector_free ignores.
UserFilters::~UserFilters() {
  for (ScalerFilter &x : f) {
    scaler_vector_free(&x.lum_h);
    scaler_vector_free(&x.lum_v);
    scaler_vector_free(&x.chr_h);
    scaler_vector_free(&x.chr_v);
  }
}

// Everything the state owns is released here. Worker and stage contexts are complete contexts, so
// scaler_free runs this destructor again for each of their own states.
ScalerState::~ScalerState() {
  if (user_filters) {
    // The object lives in memory from the mem_ allocator, so it takes an explicit destructor call
    // and mem_free instead of delete.
    user_filters->~UserFilters();
    mem_free(user_filters);
  }
  // The pool is freed ahead of the worker contexts; keep that order, so that no pool thread can
  // outlive a context it works on.
  slice_pool_free(&pool);
  for (int i = 0; i < worker_count; i++) scaler_free(&workers[i]);
  for (CascadeStage &s : stages) {
    scaler_free(&s.ctx);
    image_buffer_free(&s.out);
  }
  image_buffer_free(&bottom_up);
  scaler_filter_set_free(&hlum);
  scaler_filter_set_free(&hchr);
  scaler_filter_set_free(&vlum);
  scaler_filter_set_free(&vchr);
}

// Returns null if either allocation fails, with nothing leaked. On success the caller owns the
// context and releases it with scaler_free.
ScalerContext *scaler_alloc() noexcept {
  auto *ctx = static_cast<ScalerContext *>(mem_alloc_zeroed(sizeof(ScalerContext)));
  if (!ctx) return nullptr;
  void *mem = mem_alloc(sizeof(ScalerState));
  if (!mem) {
    mem_free(ctx);
    return nullptr;
  }
  // Placement new runs the constructor in the raw block, which mem_alloc does not zero.
  ctx->state = new (mem) ScalerState();
  ctx->av_class = &kScalerClass;
  // The class must be in place first, because the defaults are looked up through it.
  option_set_defaults(ctx);
  return ctx;
}

// Accepts a null pointer or a pointer to null, and clears the caller's pointer so that a second
// call does nothing.
void scaler_free(ScalerContext **pctx) noexcept {
  if (!pctx || !*pctx) return;
  ScalerContext *ctx = *pctx;
  if (ctx->state) {
    ctx->state->~ScalerState();
    mem_free(ctx->state);
  }
  // Option values are released while the context still exists, since they are reached through its
  // fields and class.
  option_free_all(ctx);
  mem_free(ctx);
  *pctx = nullptr;
}

// Builds a new context with the same settings but its own thread count and a fresh state; nothing
// held in src->state, such as user filters, is carried over. The copy is field by field, so a new
// option must be added here too or the clone keeps its default.
ScalerContext *scaler_clone_options(const ScalerContext *src, int threads) noexcept {
  ScalerContext *ctx = scaler_alloc();
  if (!ctx) return nullptr;
  ctx->flags = src->flags;
  ctx->src_w = src->src_w;
  ctx->src_h = src->src_h;
  ctx->dst_w = src->dst_w;
  ctx->dst_h = src->dst_h;
  ctx->src_format = src->src_format;
  ctx->dst_format = src->dst_format;
  ctx->src_range = src->src_range;
  ctx->dst_range = src->dst_range;
  ctx->param[0] = src->param[0];
  ctx->param[1] = src->param[1];
  ctx->src_v_chr_pos = src->src_v_chr_pos;
  ctx->src_h_chr_pos = src->src_h_chr_pos;
  ctx->dst_v_chr_pos = src->dst_v_chr_pos;
  ctx->dst_h_chr_pos = src->dst_h_chr_pos;
  ctx->dither = src->dither;
  ctx->gamma_flag = src->gamma_flag;
  ctx->alpha_blend = src->alpha_blend;
  ctx->threads = threads;
  return ctx;
}

ScalerVector *scaler_vector_alloc(int length) noexcept {
  // The upper bound keeps the size in bytes within an int: with 8-byte doubles, that allows at
  // most 268435455 coefficients.
  if (length <= 0 || length > INT_MAX / static_cast<int>(sizeof(double))) return nullptr;
  auto *vec = static_cast<ScalerVector *>(mem_alloc_zeroed(sizeof(ScalerVector)));
  if (!vec) return nullptr;
  vec->coeff = static_cast<double *>(mem_alloc_array_zeroed(static_cast<size_t>(length), sizeof(double)));
  // A failure here must also release the struct, so the caller never receives a vector without
  // coefficients.
  if (!vec->coeff) {
    mem_free(vec);
    return nullptr;
  }
  vec->length = length;
  return vec;
}

void scaler_vector_free(ScalerVector **vec) noexcept {
  if (!vec || !*vec) return;
  // The coefficients go first, because their pointer is stored in the struct freed next.
  mem_free((*vec)->coeff);
  mem_free(*vec);
  *vec = nullptr;
}
