// AVX2 + FMA micro-kernels of gemm_f32 (the baseline every supported CPU runs).
#include <immintrin.h>

#include "core/gemm.h"

namespace corvane::detail {

namespace {

// 6 x 16 tile: 12 ymm accumulators, two B vectors and one broadcast A value per k step. kRows: A
// is read in place from a row-major matrix (row r at a + r*lda, k contiguous), else from a packed
// micro-panel (kc steps of 6 values).
template <bool kRows>
inline void tile_6x16(std::uint64_t kc, const float* a, std::uint64_t lda, const float* b, float* c,
                      std::uint64_t ldc, bool add) {
  constexpr int mr = static_cast<int>(kAvx2Mr);
  __m256 lo[mr], hi[mr];
#pragma GCC unroll 8
  for (int r = 0; r < mr; ++r) lo[r] = hi[r] = _mm256_setzero_ps();
  // The tile of C is needed only after the k loop; start fetching it now.
#pragma GCC unroll 8
  for (int r = 0; r < mr; ++r) _mm_prefetch(reinterpret_cast<const char*>(c + r * ldc), _MM_HINT_T0);
  for (std::uint64_t k = 0; k < kc; ++k) {
    const __m256 b0 = _mm256_load_ps(b);
    const __m256 b1 = _mm256_load_ps(b + 8);
#pragma GCC unroll 8
    for (int r = 0; r < mr; ++r) {
      const __m256 ar = _mm256_broadcast_ss(kRows ? a + r * lda + k : a + r);
      lo[r] = _mm256_fmadd_ps(ar, b0, lo[r]);
      hi[r] = _mm256_fmadd_ps(ar, b1, hi[r]);
    }
    if constexpr (!kRows) a += mr;
    b += 16;
  }
#pragma GCC unroll 8
  for (int r = 0; r < mr; ++r) {
    float* row = c + r * ldc;
    if (add) {
      lo[r] = _mm256_add_ps(lo[r], _mm256_loadu_ps(row));
      hi[r] = _mm256_add_ps(hi[r], _mm256_loadu_ps(row + 8));
    }
    _mm256_storeu_ps(row, lo[r]);
    _mm256_storeu_ps(row + 8, hi[r]);
  }
}

}  // namespace

void gemm_kernel_avx2(std::uint64_t kc, const float* a, const float* b, float* c, std::uint64_t ldc, bool add) {
  tile_6x16<false>(kc, a, 0, b, c, ldc, add);
}

void gemm_kernel_avx2_rows(std::uint64_t kc, const float* a, std::uint64_t lda, const float* b, float* c,
                           std::uint64_t ldc, bool add) {
  tile_6x16<true>(kc, a, lda, b, c, ldc, add);
}

}  // namespace corvane::detail
