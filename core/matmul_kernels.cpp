#include "core/matmul_kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace {

struct KernelBanner {
  KernelBanner() {
    std::fputs("[matmul] Using AVX2 SIMD (8 floats/instruction + FMA)\n", stdout);
    std::fflush(stdout);
  }
};
const KernelBanner banner;

constexpr std::uint64_t kBlock = 48;
constexpr std::uint64_t kRecurseBelow = 128;
constexpr std::uint64_t kTile = 128;

// Dot product of two contiguous rows in the kernel's fixed order: eight FMA lanes reduced by
// halving, then four lanes for a remainder of 4..7, then scalar FMAs for the rest.
inline float ordered_dot(const float* a, const float* b, std::uint64_t k) {
  const std::uint64_t k8 = k & ~std::uint64_t{7};
  __m256 acc = _mm256_setzero_ps();
  for (std::uint64_t g = 0; g < k8; g += 8)
    acc = _mm256_fmadd_ps(_mm256_loadu_ps(a + g), _mm256_loadu_ps(b + g), acc);
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
  float d = _mm_cvtss_f32(s);
  std::uint64_t idx = k8;
  if (k - k8 >= 4) {
    __m128 acc4 = _mm_fmadd_ps(_mm_loadu_ps(a + idx), _mm_loadu_ps(b + idx), _mm_setzero_ps());
    acc4 = _mm_add_ps(acc4, _mm_movehl_ps(acc4, acc4));
    acc4 = _mm_add_ss(acc4, _mm_shuffle_ps(acc4, acc4, 1));
    d += _mm_cvtss_f32(acc4);
    idx += 4;
  }
  for (; idx < k; ++idx) d = std::fma(a[idx], b[idx], d);
  return d;
}

void check_product(const Matrix& A, const Matrix& B) {
  if (A.cols() != B.rows())
    throw std::runtime_error("Matrix multiplication dimension mismatch: " + std::to_string(A.rows()) + "x" +
                             std::to_string(A.cols()) + " * " + std::to_string(B.rows()) + "x" +
                             std::to_string(B.cols()));
}

}  // namespace

void matmul_micro_kernel(float* C, const float* A, const float* B, std::uint64_t m, std::uint64_t n,
                         std::uint64_t k, std::uint64_t lda, std::uint64_t ldb, std::uint64_t ldc) {
  // B's columns copied into contiguous rows so each dot product reads both operands linearly;
  // the per-element order of accumulation is unchanged.
  alignas(32) float bt[kBlock * kBlock];
  for (std::uint64_t kk = 0; kk < k; ++kk)
    for (std::uint64_t j = 0; j < n; ++j) bt[j * kBlock + kk] = B[kk * ldb + j];
  for (std::uint64_t i = 0; i < m; ++i) {
    const float* arow = A + i * lda;
    float* crow = C + i * ldc;
    for (std::uint64_t j = 0; j < n; ++j) crow[j] = ordered_dot(arow, bt + j * kBlock, k) + crow[j];
  }
}

void matmul_blocked(float* C, const float* A, const float* B, std::uint64_t M, std::uint64_t N,
                    std::uint64_t K, std::uint64_t lda, std::uint64_t ldb, std::uint64_t ldc) {
  if (M == 0 || N == 0 || K == 0) return;
  for (std::uint64_t i0 = 0; i0 < M; i0 += kBlock)
    for (std::uint64_t j0 = 0; j0 < N; j0 += kBlock)
      for (std::uint64_t k0 = 0; k0 < K; k0 += kBlock)
        matmul_micro_kernel(C + i0 * ldc + j0, A + i0 * lda + k0, B + k0 * ldb + j0, std::min(kBlock, M - i0),
                            std::min(kBlock, N - j0), std::min(kBlock, K - k0), lda, ldb, ldc);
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
#pragma omp parallel for schedule(dynamic, 1)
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
