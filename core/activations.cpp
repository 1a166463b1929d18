#include "core/activations.h"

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

void gelu_forward_backward(const float* x, const float* g, float* y, float* d, std::int64_t n) {
  for_each_tile(n, [=](std::int64_t k0, std::int64_t k1) {
    alignas(32) float t[kTile];
    const std::int64_t m = k1 - k0;
    const float* xs = x + k0;
    for (std::int64_t j = 0; j < m; ++j) t[j] = kGeluC * std::fma(xs[j] * xs[j], kGeluA * xs[j], xs[j]);
    vtanh(t, t, m);
    const float* gs = g + k0;
    float* ys = y + k0;
    float* ds = d + k0;
    for (std::int64_t j = 0; j < m; ++j) {
      const float v = xs[j], tj = t[j];
      const float p = (1.0f + tj) * 0.5f;
      const float q = 0.5f * (1.0f - tj * tj) * kGeluC * (0.134145f * v * v + 1.0f);
      ys[j] = p * v;
      ds[j] = (v * q + p) * gs[j];
    }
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
