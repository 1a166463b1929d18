#include "core/gemv.h"

#include <omp.h>

#include <algorithm>

#include "core/parallel.h"
#include "core/vector_math.h"

namespace corvane {
namespace {

using u64 = std::uint64_t;

// Below this many multiply-adds a second thread costs more than it saves.
constexpr u64 kParallelMacs = u64{1} << 16;
// Column blocks are whole groups of this many floats (one cache line of y per row of B).
constexpr u64 kGroup = 16;

// y[j0, j1) (+)= x · B[:, j0:j1): four rows of B per pass over the block, so y is loaded and stored
// once per four multiply-adds; every element still adds its terms in order of k.
void rows_times_block(u64 j0, u64 j1, u64 K, const float* x, const float* B, u64 ldb, float* y, bool accumulate) {
  float* yb = y + j0;
  const u64 n = j1 - j0;
  if (!accumulate) std::fill(yb, yb + n, 0.0f);
  u64 k = 0;
  for (; k + 4 <= K; k += 4) {
    const float x0 = x[k], x1 = x[k + 1], x2 = x[k + 2], x3 = x[k + 3];
    const float* b0 = B + k * ldb + j0;
    const float* b1 = b0 + ldb;
    const float* b2 = b1 + ldb;
    const float* b3 = b2 + ldb;
#pragma omp simd
    for (u64 j = 0; j < n; ++j) {
      float t = yb[j];
      t += x0 * b0[j];
      t += x1 * b1[j];
      t += x2 * b2[j];
      t += x3 * b3[j];
      yb[j] = t;
    }
  }
  for (; k < K; ++k) {
    const float xk = x[k];
    const float* bk = B + k * ldb + j0;
#pragma omp simd
    for (u64 j = 0; j < n; ++j) yb[j] += xk * bk[j];
  }
}

// y[j0, j1) (+)= dots of x with rows j0..j1 of B.
void dots_with_rows(u64 j0, u64 j1, u64 K, const float* x, const float* B, u64 ldb, float* y, bool accumulate) {
  const auto k = static_cast<std::int64_t>(K);
  for (u64 j = j0; j < j1; ++j) {
    const float s = detail::dot(x, B + j * ldb, k);
    y[j] = accumulate ? y[j] + s : s;
  }
}

}  // namespace

void gemv_f32(bool tb, std::uint64_t N, std::uint64_t K, const float* x, const float* B, std::uint64_t ldb,
              float* y, bool accumulate) {
  const u64 groups = (N + kGroup - 1) / kGroup;
  const int threads = N * K >= kParallelMacs && !omp_in_parallel()
                          ? static_cast<int>(std::min<u64>(groups, static_cast<u64>(detail::team_threads())))
                          : 1;
  auto block = [&](int t, int nt) {
    const u64 j0 = std::min(N, groups * static_cast<u64>(t) / static_cast<u64>(nt) * kGroup);
    const u64 j1 = std::min(N, groups * static_cast<u64>(t + 1) / static_cast<u64>(nt) * kGroup);
    if (j0 >= j1) return;
    if (tb)
      dots_with_rows(j0, j1, K, x, B, ldb, y, accumulate);
    else
      rows_times_block(j0, j1, K, x, B, ldb, y, accumulate);
  };
  if (threads <= 1) {
    block(0, 1);
    return;
  }
#pragma omp parallel num_threads(threads)
  block(omp_get_thread_num(), omp_get_num_threads());
}

}  // namespace corvane
