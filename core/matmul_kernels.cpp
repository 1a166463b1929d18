#include "core/matmul_kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/parallel.h"

// The line printed at load. An external symbol, so that a program linking the static archive can ask
// the linker for this object (and its initialiser) even when it calls no kernel here.
extern "C" const char corvane_banner[] = "[matmul] Using AVX2 SIMD (8 floats/instruction + FMA)\n";

namespace {

struct KernelBanner {
  KernelBanner() {
    std::fputs(corvane_banner, stdout);
    std::fflush(stdout);
  }
};
const KernelBanner banner;

constexpr std::uint64_t kBlock = 48;
constexpr std::uint64_t kRecurseBelow = 128;
constexpr std::uint64_t kTile = 128;

// Lane reductions in the kernel's order: lanes 4-7 onto 0-3, then 2-3 onto 0-1, then 1 onto 0.
inline float reduce8(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  return _mm_cvtss_f32(_mm_add_ss(s, _mm_shuffle_ps(s, s, 1)));
}

inline float reduce4(__m128 s) {
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  return _mm_cvtss_f32(_mm_add_ss(s, _mm_shuffle_ps(s, s, 1)));
}

// Indices k8..k-1 of one dot product added to d: four FMA lanes when 4..7 remain, then scalar FMAs.
inline float dot_tail(const float* a, const float* b, std::uint64_t k8, std::uint64_t k, float d) {
  std::uint64_t idx = k8;
  if (k - k8 >= 4) {
    d += reduce4(_mm_fmadd_ps(_mm_loadu_ps(a + idx), _mm_loadu_ps(b + idx), _mm_setzero_ps()));
    idx += 4;
  }
  for (; idx < k; ++idx) d = std::fma(a[idx], b[idx], d);
  return d;
}

// MR rows of A against NR rows of bt (B's columns, stride ldt). Every output element keeps its
// own eight-lane accumulator, so register blocking does not change any element's order.
template <int MR, int NR>
void dot_tile(float* C, const float* A, const float* bt, std::uint64_t k, std::uint64_t lda, std::uint64_t ldt,
              std::uint64_t ldc) {
  const std::uint64_t k8 = k & ~std::uint64_t{7};
  __m256 acc[MR][NR];
  for (int r = 0; r < MR; ++r)
    for (int c = 0; c < NR; ++c) acc[r][c] = _mm256_setzero_ps();
  for (std::uint64_t g = 0; g < k8; g += 8) {
    __m256 b[NR];
    for (int c = 0; c < NR; ++c) b[c] = _mm256_loadu_ps(bt + c * ldt + g);
    for (int r = 0; r < MR; ++r) {
      const __m256 a = _mm256_loadu_ps(A + r * lda + g);
      for (int c = 0; c < NR; ++c) acc[r][c] = _mm256_fmadd_ps(a, b[c], acc[r][c]);
    }
  }
  for (int r = 0; r < MR; ++r)
    for (int c = 0; c < NR; ++c) {
      const float d = dot_tail(A + r * lda, bt + c * ldt, k8, k, reduce8(acc[r][c]));
      C[r * ldc + c] = d + C[r * ldc + c];
    }
}

constexpr int kTileRows = 4;
constexpr int kTileCols = 3;
using DotTileFn = void (*)(float*, const float*, const float*, std::uint64_t, std::uint64_t, std::uint64_t,
                           std::uint64_t);
// kDotTiles[r - 1][c - 1] handles an r x c tile (edge tiles are smaller).
constexpr DotTileFn kDotTiles[kTileRows][kTileCols] = {
    {dot_tile<1, 1>, dot_tile<1, 2>, dot_tile<1, 3>},
    {dot_tile<2, 1>, dot_tile<2, 2>, dot_tile<2, 3>},
    {dot_tile<3, 1>, dot_tile<3, 2>, dot_tile<3, 3>},
    {dot_tile<4, 1>, dot_tile<4, 2>, dot_tile<4, 3>},
};

// C += A * Bt^T for an m x n block: row j of bt (stride ldt) is column j of B.
void dot_block(float* C, const float* A, const float* bt, std::uint64_t m, std::uint64_t n, std::uint64_t k,
               std::uint64_t lda, std::uint64_t ldt, std::uint64_t ldc) {
  for (std::uint64_t i = 0; i < m; i += kTileRows) {
    const std::uint64_t mr = std::min<std::uint64_t>(kTileRows, m - i);
    for (std::uint64_t j = 0; j < n; j += kTileCols) {
      const std::uint64_t nr = std::min<std::uint64_t>(kTileCols, n - j);
      kDotTiles[mr - 1][nr - 1](C + i * ldc + j, A + i * lda, bt + j * ldt, k, lda, ldt, ldc);
    }
  }
}

// The k x n block of B at `B` (stride ldb) as n contiguous rows of k floats. Blocks up to the
// 128 x 128 leaves of the product code stay on the stack.
class TransposedPanel {
 public:
  TransposedPanel(const float* B, std::uint64_t n, std::uint64_t k, std::uint64_t ldb) {
    if (n * k > kLocalFloats) {
      heap_.resize(n * k);
      data_ = heap_.data();
    }
    for (std::uint64_t kk = 0; kk < k; ++kk) {
      const float* brow = B + kk * ldb;
      for (std::uint64_t j = 0; j < n; ++j) data_[j * k + kk] = brow[j];
    }
  }
  const float* data() const { return data_; }

 private:
  static constexpr std::uint64_t kLocalFloats = kTile * kTile;
  alignas(32) float local_[kLocalFloats];
  std::vector<float> heap_;
  float* data_ = local_;
};

void check_product(const Matrix& A, const Matrix& B) {
  if (A.cols() != B.rows())
    throw std::runtime_error("Matrix multiplication dimension mismatch: " + std::to_string(A.rows()) + "x" +
                             std::to_string(A.cols()) + " * " + std::to_string(B.rows()) + "x" +
                             std::to_string(B.cols()));
}

}  // namespace

void matmul_micro_kernel(float* C, const float* A, const float* B, std::uint64_t m, std::uint64_t n,
                         std::uint64_t k, std::uint64_t lda, std::uint64_t ldb, std::uint64_t ldc) {
  if (m == 0 || n == 0 || k == 0) return;
  TransposedPanel bt(B, n, k, ldb);
  dot_block(C, A, bt.data(), m, n, k, lda, k, ldc);
}

void matmul_blocked(float* C, const float* A, const float* B, std::uint64_t M, std::uint64_t N,
                    std::uint64_t K, std::uint64_t lda, std::uint64_t ldb, std::uint64_t ldc) {
  if (M == 0 || N == 0 || K == 0) return;
  // B is transposed once for the whole call rather than once per 48-block; the blocks and their
  // order are those of the three loops below.
  TransposedPanel bt(B, N, K, ldb);
  for (std::uint64_t i0 = 0; i0 < M; i0 += kBlock)
    for (std::uint64_t j0 = 0; j0 < N; j0 += kBlock)
      for (std::uint64_t k0 = 0; k0 < K; k0 += kBlock)
        dot_block(C + i0 * ldc + j0, A + i0 * lda + k0, bt.data() + j0 * K + k0, std::min(kBlock, M - i0),
                  std::min(kBlock, N - j0), std::min(kBlock, K - k0), lda, K, ldc);
}

void matmul_recursive(float* C, const float* A, const float* B, std::uint64_t M, std::uint64_t N,
                      std::uint64_t K, std::uint64_t lda, std::uint64_t ldb, std::uint64_t ldc) {
  for (;;) {
    if (M == 0 || N == 0 || K == 0) return;
    if (M <= kRecurseBelow && N <= kRecurseBelow && K <= kRecurseBelow) {
      matmul_blocked(C, A, B, M, N, K, lda, ldb, ldc);
      return;
    }
    const std::uint64_t Mh = M / 2, Nh = N / 2, Kh = K / 2;
    const float *A11 = A, *A12 = A + Kh, *A21 = A + Mh * lda, *A22 = A21 + Kh;
    const float *B11 = B, *B12 = B + Nh, *B21 = B + Kh * ldb, *B22 = B21 + Nh;
    float *C11 = C, *C12 = C + Nh, *C21 = C + Mh * ldc, *C22 = C21 + Nh;
    matmul_recursive(C11, A11, B11, Mh, Nh, Kh, lda, ldb, ldc);
    matmul_recursive(C11, A12, B21, Mh, Nh, K - Kh, lda, ldb, ldc);
    matmul_recursive(C12, A11, B12, Mh, N - Nh, Kh, lda, ldb, ldc);
    matmul_recursive(C12, A12, B22, Mh, N - Nh, K - Kh, lda, ldb, ldc);
    matmul_recursive(C21, A21, B11, M - Mh, Nh, Kh, lda, ldb, ldc);
    matmul_recursive(C21, A22, B21, M - Mh, Nh, K - Kh, lda, ldb, ldc);
    matmul_recursive(C22, A21, B12, M - Mh, N - Nh, Kh, lda, ldb, ldc);
    // C22 += A22*B22 continues in this invocation.
    C = C22;
    A = A22;
    B = B22;
    M -= Mh;
    N -= Nh;
    K -= Kh;
  }
}

Matrix matmul_optimized(const Matrix& A, const Matrix& B) {
  check_product(A, B);
  Matrix C(A.rows(), B.cols(), 0.0f);
  matmul_recursive(C.data(), A.data(), B.data(), A.rows(), B.cols(), A.cols(), A.cols(), B.cols(), C.cols());
  return C;
}

Matrix matmul_optimized_parallel(const Matrix& A, const Matrix& B) {
  check_product(A, B);
  Matrix C(A.rows(), B.cols(), 0.0f);
  const std::uint64_t M = A.rows(), N = B.cols(), K = A.cols();
  const std::uint64_t lda = K, ldb = N, ldc = N;
  const std::int64_t tr = static_cast<std::int64_t>(M / kTile + 1), tc = static_cast<std::int64_t>(N / kTile + 1);
  float* c = C.data();
  const float* a = A.data();
  const float* b = B.data();
#pragma omp parallel for schedule(dynamic, 1) num_threads(corvane::detail::team_threads())
  for (std::int64_t t = 0; t < tr * tc; ++t) {
    const std::uint64_t i0 = kTile * static_cast<std::uint64_t>(t / tc);
    const std::uint64_t j0 = kTile * static_cast<std::uint64_t>(t % tc);
    if (i0 >= M || j0 >= N) continue;
    const std::uint64_t bm = std::min(kTile, M - i0), bn = std::min(kTile, N - j0);
    for (std::uint64_t k0 = 0; k0 < K; k0 += kTile)
      matmul_blocked(c + i0 * ldc + j0, a + i0 * lda + k0, b + k0 * ldb + j0, bm, bn, std::min(kTile, K - k0), lda,
                     ldb, ldc);
  }
  return C;
}

Matrix matmul(const Matrix& a, const Matrix& b) { return matmul_optimized_parallel(a, b); }
