#include "core/activations.h"

#include <immintrin.h>

#include <cmath>
#include <cstring>
#include <limits>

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

// tanh of eight floats: (e - 1) / (e + 1) with e = exp(2u) = 2^n · 2^f, 2^f (|f| <= 1/2) a degree-6
// Taylor polynomial (relative error about 1e-7); u clamped to ±9, where tanh is ±1 in float.
inline __m256 fast_tanh8(__m256 u) {
  u = _mm256_min_ps(_mm256_max_ps(u, _mm256_set1_ps(-9.0f)), _mm256_set1_ps(9.0f));
  const __m256 t = _mm256_mul_ps(u, _mm256_set1_ps(2.0f * 1.44269504f));
  const __m256 n = _mm256_round_ps(t, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const __m256 f = _mm256_sub_ps(t, n);
  __m256 p = _mm256_set1_ps(1.5403530e-4f);
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(1.3333558e-3f));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(9.6181291e-3f));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(5.5504109e-2f));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(2.4022651e-1f));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(6.9314718e-1f));
  p = _mm256_fmadd_ps(p, f, _mm256_set1_ps(1.0f));
  const __m256i bits = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
  const __m256 e = _mm256_mul_ps(p, _mm256_castsi256_ps(bits));
  const __m256 one = _mm256_set1_ps(1.0f);
  return _mm256_div_ps(_mm256_sub_ps(e, one), _mm256_add_ps(e, one));
}

// The GELU's tanh argument 0.7978846 · (0.044715·v³ + v).
inline __m256 gelu_arg8(__m256 v) {
  const __m256 v2 = _mm256_mul_ps(v, v);
  return _mm256_mul_ps(_mm256_set1_ps(kGeluC), _mm256_fmadd_ps(_mm256_mul_ps(v2, _mm256_set1_ps(kGeluA)), v, v));
}

// body(v, g, d) over blocks of eight (the last one padded with zeros and written in part).
template <class Body>
void eights(const float* x, const float* g, float* d, std::int64_t k0, std::int64_t k1, Body body) {
  std::int64_t k = k0;
  for (; k + 8 <= k1; k += 8) body(x + k, g != nullptr ? g + k : nullptr, d + k);
  if (k == k1) return;
  alignas(32) float xs[8] = {}, gs[8] = {}, ds[8];
  const std::int64_t m = k1 - k;
  std::memcpy(xs, x + k, static_cast<std::size_t>(m) * sizeof(float));
  if (g != nullptr) std::memcpy(gs, g + k, static_cast<std::size_t>(m) * sizeof(float));
  body(xs, g != nullptr ? gs : nullptr, ds);
  std::memcpy(d + k, ds, static_cast<std::size_t>(m) * sizeof(float));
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
      const float q = 0.5f * (1.0f - tj * tj) * kGeluC * (0.134145f * v * v + 1.0f);
      ds[j] = (v * q + p) * gs[j];
    }
  });
}

void gelu_forward_fast(const float* x, float* y, std::int64_t n) {
  for_each_tile(n, [=](std::int64_t k0, std::int64_t k1) {
    eights(x, nullptr, y, k0, k1, [](const float* xs, const float*, float* ys) {
      const __m256 v = _mm256_loadu_ps(xs);
      const __m256 t = fast_tanh8(gelu_arg8(v));
      _mm256_storeu_ps(ys, _mm256_mul_ps(_mm256_mul_ps(_mm256_add_ps(t, _mm256_set1_ps(1.0f)), _mm256_set1_ps(0.5f)), v));
    });
  });
}

void gelu_backward_fast(const float* x, const float* g, float* d, std::int64_t n) {
  for_each_tile(n, [=](std::int64_t k0, std::int64_t k1) {
    eights(x, g, d, k0, k1, [](const float* xs, const float* gs, float* ds) {
      const __m256 v = _mm256_loadu_ps(xs), one = _mm256_set1_ps(1.0f), half = _mm256_set1_ps(0.5f);
      const __m256 t = fast_tanh8(gelu_arg8(v));
      const __m256 p = _mm256_mul_ps(_mm256_add_ps(one, t), half);
      const __m256 slope = _mm256_fmadd_ps(_mm256_mul_ps(v, v), _mm256_set1_ps(0.134145f), one);
      const __m256 q = _mm256_mul_ps(_mm256_mul_ps(_mm256_fnmadd_ps(t, t, one), _mm256_set1_ps(0.5f * kGeluC)), slope);
      _mm256_storeu_ps(ds, _mm256_mul_ps(_mm256_fmadd_ps(v, q, p), _mm256_loadu_ps(gs)));
    });
  });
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
