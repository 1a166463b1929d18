// AVX-512 micro-kernels of gemm_f32; this file alone is compiled with -mavx512f and is only
// called after a run-time CPU check, so its inline and template code stays file-local.
#include <immintrin.h>

#include "core/gemm.h"

namespace corvane::detail {

namespace {

// 14 x 32 tile: 28 zmm accumulators, two B vectors and one broadcast A value per k step. kRows: A
// is read in place from a row-major matrix (row r at a + r*lda, k contiguous), else from a packed
// micro-panel (kc steps of 14 values).
template <bool kRows>
inline void tile_14x32(std::uint64_t kc, const float* a, std::uint64_t lda, const float* b, float* c,
                       std::uint64_t ldc, bool add) {
  constexpr int mr = static_cast<int>(kAvx512Mr);
  __m512 lo[mr], hi[mr];
#pragma GCC unroll 16
  for (int r = 0; r < mr; ++r) lo[r] = hi[r] = _mm512_setzero_ps();
  // The tile of C is needed only after the k loop; start fetching it now.
#pragma GCC unroll 16
  for (int r = 0; r < mr; ++r) {
    _mm_prefetch(reinterpret_cast<const char*>(c + r * ldc), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(c + r * ldc + 16), _MM_HINT_T0);
  }
  // Two row bases keep the fourteen row addresses within reach of scaled-index addressing.
  const float* a_top = a;
  const float* a_low = a + 7 * lda;
  for (std::uint64_t k = 0; k < kc; ++k) {
    const __m512 b0 = _mm512_load_ps(b);
    const __m512 b1 = _mm512_load_ps(b + 16);
#pragma GCC unroll 16
    for (int r = 0; r < mr; ++r) {
      float value;
      if constexpr (kRows)
        value = r < 7 ? a_top[r * lda + k] : a_low[(r - 7) * lda + k];
      else
        value = a[r];
      const __m512 ar = _mm512_set1_ps(value);
      lo[r] = _mm512_fmadd_ps(ar, b0, lo[r]);
      hi[r] = _mm512_fmadd_ps(ar, b1, hi[r]);
    }
    if constexpr (!kRows) a += mr;
    b += 32;
  }
#pragma GCC unroll 16
  for (int r = 0; r < mr; ++r) {
    float* row = c + r * ldc;
    if (add) {
      lo[r] = _mm512_add_ps(lo[r], _mm512_loadu_ps(row));
      hi[r] = _mm512_add_ps(hi[r], _mm512_loadu_ps(row + 16));
    }
    _mm512_storeu_ps(row, lo[r]);
    _mm512_storeu_ps(row + 16, hi[r]);
  }
}

}  // namespace

void gemm_kernel_avx512(std::uint64_t kc, const float* a, const float* b, float* c, std::uint64_t ldc,
                        bool add) {
  tile_14x32<false>(kc, a, 0, b, c, ldc, add);
}

void gemm_kernel_avx512_rows(std::uint64_t kc, const float* a, std::uint64_t lda, const float* b, float* c,
                             std::uint64_t ldc, bool add) {
  tile_14x32<true>(kc, a, lda, b, c, ldc, add);
}

}  // namespace corvane::detail
