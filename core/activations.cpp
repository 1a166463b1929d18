#include "core/activations.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/activations_tanh.h"
#include "core/gemm_bf16.h"
#include "core/parallel.h"
#include "core/vector_math.h"

namespace corvane::detail {
namespace {

// Elements per tile: the tanh arguments of one tile stay in L1.
constexpr std::int64_t kTile = 512;

// body(k0, k1) over tiles of [0, n), tiles spread over threads when the work is large.
template <class Body>
void for_each_tile(std::int64_t n, Body body) {
  parallel_ranges(n, kTile, n >= kParallelElements / 4, body);
}

// The tile buffers below are filled before vtanh reads them; GCC cannot see that through the call.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

}  // namespace

void gelu_forward(const float* x, float* y, std::int64_t n) {
  for_each_tile(n, [=](std::int64_t k0, std::int64_t k1) {
    alignas(32) float t[kTile];
    const std::int64_t m = k1 - k0;
    const float* xs = x + k0;
    for (std::int64_t j = 0; j < m; ++j) t[j] = kGeluC * std::fma(xs[j] * xs[j], kGeluA * xs[j], xs[j]);
    vtanh(t, t, m);
    float* ys = y + k0;
    for (std::int64_t j = 0; j < m; ++j) ys[j] = (t[j] + 1.0f) * 0.5f * xs[j];
  });
}

void gelu_backward(const float* x, const float* g, float* d, std::int64_t n) {
  for_each_tile(n, [=](std::int64_t k0, std::int64_t k1) {
    alignas(32) float t[kTile];
    const std::int64_t m = k1 - k0;
    const float* xs = x + k0;
    for (std::int64_t j = 0; j < m; ++j) {
      const float v = xs[j];
      t[j] = (kGeluA * v * v * v + v) * kGeluC;
    }
    vtanh(t, t, m);
    const float* gs = g + k0;
    float* ds = d + k0;
    for (std::int64_t j = 0; j < m; ++j) {
      const float v = xs[j], tj = t[j];
      const float p = (1.0f + tj) * 0.5f;
      const float q = 0.5f * (1.0f - tj * tj) * kGeluC * (kGeluSlopeA * v * v + 1.0f);
      ds[j] = (v * q + p) * gs[j];
    }
  });
}

namespace {

// The rational tanh (core/activations_tanh.h), eight lanes at a time; the scalar form computes the
// same bits, and so do the sixteen-lane loops of core/activations_avx512.cpp.
inline __m256 tanh_rational(__m256 x) {
  const __m256 edge = _mm256_set1_ps(kTanhEdge);
  const __m256 sign = _mm256_set1_ps(-0.0f);
  const __m256 a = _mm256_andnot_ps(sign, x);
  const __m256 c = _mm256_min_ps(_mm256_max_ps(x, _mm256_xor_ps(edge, sign)), edge);
  const __m256 x2 = _mm256_mul_ps(c, c);
  __m256 p = _mm256_set1_ps(kTanhP[0]);
  for (int i = 1; i < 7; ++i) p = _mm256_fmadd_ps(p, x2, _mm256_set1_ps(kTanhP[i]));
  p = _mm256_mul_ps(p, c);
  __m256 q = _mm256_set1_ps(kTanhQ[0]);
  for (int i = 1; i < 4; ++i) q = _mm256_fmadd_ps(q, x2, _mm256_set1_ps(kTanhQ[i]));
  __m256 r = _mm256_div_ps(p, q);
  const __m256 one = _mm256_or_ps(_mm256_and_ps(x, sign), _mm256_set1_ps(1.0f));
  r = _mm256_blendv_ps(r, one, _mm256_cmp_ps(a, edge, _CMP_GE_OQ));
  return _mm256_blendv_ps(r, x, _mm256_cmp_ps(a, _mm256_set1_ps(0.0004f), _CMP_LT_OQ));
}

inline float tanh_rational(float x) {
  const float a = std::fabs(x);
  if (a < 0.0004f) return x;
  if (a >= kTanhEdge) return std::copysign(1.0f, x);
  const float x2 = x * x;
  float p = kTanhP[0];
  for (int i = 1; i < 7; ++i) p = std::fma(p, x2, kTanhP[i]);
  p = p * x;
  float q = kTanhQ[0];
  for (int i = 1; i < 4; ++i) q = std::fma(q, x2, kTanhQ[i]);
  return p / q;
}

// The tanh argument of the GELU's tanh form, kGeluC · fma(v², kGeluA · v, v).
inline __m256 gelu_arg(__m256 v) {
  return _mm256_mul_ps(_mm256_set1_ps(kGeluC),
                       _mm256_fmadd_ps(_mm256_mul_ps(v, v), _mm256_mul_ps(_mm256_set1_ps(kGeluA), v), v));
}

inline float gelu_arg(float v) { return kGeluC * std::fma(v * v, kGeluA * v, v); }

// Asks for the cache lines of a[k0, k1) ahead of their use. The fast GELU's loop body is long, so the
// out-of-order window alone keeps too few of its loads from memory in flight.
inline void prefetch(const float* a, std::int64_t k0, std::int64_t k1) {
  for (std::int64_t k = k0; k < k1; k += 16) _mm_prefetch(reinterpret_cast<const char*>(a + k), _MM_HINT_T0);
}

std::atomic<bool> g_avx512_off{false};

// Whether the sixteen-lane loops run (the CPU has AVX-512F, and no test turned them off).
bool wide() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0;
  }();
  return has && !g_avx512_off.load(std::memory_order_relaxed);
}

// body(k) over [k0, k1) eight at a time with its __m256 form, the rest with its float form.
template <class Wide, class Narrow>
void eights(std::int64_t k0, std::int64_t k1, Wide wide, Narrow narrow) {
  std::int64_t k = k0;
  for (; k + 8 <= k1; k += 8) wide(k);
  for (; k < k1; ++k) narrow(k);
}

}  // namespace

void disable_activations_avx512(bool off) { g_avx512_off.store(off); }

void gelu_forward_fast(const float* x, float* y, std::int64_t n) {
  const bool sixteen = wide();
  for_each_tile(n, [=](std::int64_t k0, std::int64_t k1) {
    prefetch(x, k0, std::min(n, k1 + kTile));  // this tile and the next
    if (sixteen) return gelu_forward_fast_avx512(x + k0, y + k0, k1 - k0);
    const __m256 half = _mm256_set1_ps(0.5f), one = _mm256_set1_ps(1.0f);
    eights(
        k0, k1,
        [=](std::int64_t k) {
          const __m256 v = _mm256_loadu_ps(x + k);
          const __m256 t = tanh_rational(gelu_arg(v));
          _mm256_storeu_ps(y + k, _mm256_mul_ps(_mm256_mul_ps(_mm256_add_ps(t, one), half), v));
        },
        [=](std::int64_t k) {
          const float v = x[k];
          y[k] = (tanh_rational(gelu_arg(v)) + 1.0f) * 0.5f * v;
        });
  });
}

void gelu_forward_backward_fast(const float* x, const float* g, float* y, float* d, std::int64_t n) {
  const bool sixteen = wide();
  for_each_tile(n, [=](std::int64_t k0, std::int64_t k1) {
    prefetch(x, k0, std::min(n, k1 + kTile));  // this tile and the next
    prefetch(g, k0, std::min(n, k1 + kTile));
    if (sixteen) return gelu_forward_backward_fast_avx512(x + k0, g + k0, y + k0, d + k0, k1 - k0);
    const __m256 half = _mm256_set1_ps(0.5f), one = _mm256_set1_ps(1.0f);
    const __m256 slope_c = _mm256_set1_ps(kGeluC), cube_c = _mm256_set1_ps(kGeluSlopeA);
    eights(
        k0, k1,
        [=](std::int64_t k) {
          const __m256 v = _mm256_loadu_ps(x + k);
          const __m256 t = tanh_rational(gelu_arg(v));
          const __m256 p = _mm256_mul_ps(_mm256_add_ps(t, one), half);
          __m256 q = _mm256_mul_ps(half, _mm256_sub_ps(one, _mm256_mul_ps(t, t)));
          q = _mm256_mul_ps(_mm256_mul_ps(q, slope_c), _mm256_add_ps(_mm256_mul_ps(_mm256_mul_ps(cube_c, v), v), one));
          _mm256_storeu_ps(y + k, _mm256_mul_ps(p, v));
          _mm256_storeu_ps(d + k, _mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(v, q), p), _mm256_loadu_ps(g + k)));
        },
        [=](std::int64_t k) {
          const float v = x[k], t = tanh_rational(gelu_arg(v));
          const float p = (1.0f + t) * 0.5f;
          const float q = 0.5f * (1.0f - t * t) * kGeluC * (kGeluSlopeA * v * v + 1.0f);
          y[k] = p * v;
          d[k] = (v * q + p) * g[k];
        });
  });
}

namespace {

// Elements per step of the rounded forms: their float results stay in L1 until rounded.
constexpr std::int64_t kRoundedTile = 512;

}  // namespace

void gelu_forward_fast_bf16(const float* x, std::uint16_t* y, std::int64_t n) {
  for (std::int64_t k0 = 0; k0 < n; k0 += kRoundedTile) {
    alignas(64) float t[kRoundedTile];
    const std::int64_t m = std::min(kRoundedTile, n - k0);
    gelu_forward_fast(x + k0, t, m);
    bf16_round_run(t, static_cast<std::uint64_t>(m), y + k0);
  }
}

void gelu_forward_backward_fast_bf16(const float* x, const float* g, std::uint16_t* y, float* d, std::uint16_t* dr,
                                     float* sums, std::int64_t n) {
  for (std::int64_t k0 = 0; k0 < n; k0 += kRoundedTile) {
    alignas(64) float t[kRoundedTile], u[kRoundedTile];
    const std::int64_t m = std::min(kRoundedTile, n - k0);
    float* dk = d != nullptr ? d + k0 : u;
    gelu_forward_backward_fast(x + k0, g + k0, t, dk, m);
    bf16_round_run(t, static_cast<std::uint64_t>(m), y + k0);
    if (dr != nullptr) bf16_round_run(dk, static_cast<std::uint64_t>(m), dr + k0);
    if (sums != nullptr) {
      float* s = sums + k0;
#pragma omp simd
      for (std::int64_t j = 0; j < m; ++j) s[j] += dk[j];
    }
  }
}

void softmax_row_fast(float* r, std::int64_t n, std::int64_t g, std::int64_t w0, std::int64_t e, float scale) {
  if (wide()) return softmax_row_fast_avx512(r, n, g, w0, e, scale);
  for (std::int64_t j = 0; j < g; ++j) r[j] = scale * r[j];
  for (std::int64_t j = w0; j < e; ++j) r[j] = scale * r[j];
  const float m = row_max(r + w0, e - w0, row_max(r, g, kNoMax));
  const float inv = 1.0f / (exp_shift_sum_fast(r, g, m) + exp_shift_sum_fast(r + w0, e - w0, m));
  for (std::int64_t j = 0; j < g; ++j) r[j] = r[j] * inv;
  for (std::int64_t j = w0; j < e; ++j) r[j] = r[j] * inv;
  std::fill(r + g, r + w0, 0.0f);
  std::fill(r + e, r + n, 0.0f);
}

void softmax_rows(const float* x, float* y, std::int64_t rows, std::int64_t cols) {
#pragma omp parallel for schedule(static) num_threads(detail::team_threads()) if (rows * cols >= kParallelWork)
  for (std::int64_t i = 0; i < rows; ++i) {
    const float* xr = x + i * cols;
    float* yr = y + i * cols;
    const float m = row_max(xr, cols, -std::numeric_limits<float>::infinity());
    if (yr != xr) std::memcpy(yr, xr, static_cast<std::size_t>(cols) * sizeof(float));
    const float inv = 1.0f / exp_shift_sum(yr, cols, m);
    for (std::int64_t j = 0; j < cols; ++j) yr[j] *= inv;
  }
}

}  // namespace corvane::detail
