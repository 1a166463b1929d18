// AVX-512 micro-kernel of gemm_f32; this file alone is compiled with -mavx512f and is only
// called after a run-time CPU check, so it must not define inline or template code shared with
// other files.
#include <immintrin.h>

#include "core/gemm.h"

namespace corvane::detail {

// 14 x 32 tile: 28 zmm accumulators, two B vectors and one broadcast A value per k step.
void gemm_kernel_avx512(std::uint64_t kc, const float* a, const float* b, float* c, std::uint64_t ldc,
                        bool add) {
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
  for (std::uint64_t k = 0; k < kc; ++k) {
    const __m512 b0 = _mm512_load_ps(b);
    const __m512 b1 = _mm512_load_ps(b + 16);
#pragma GCC unroll 16
    for (int r = 0; r < mr; ++r) {
      const __m512 ar = _mm512_set1_ps(a[r]);
      lo[r] = _mm512_fmadd_ps(ar, b0, lo[r]);
      hi[r] = _mm512_fmadd_ps(ar, b1, hi[r]);
    }
    a += mr;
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

}  // namespace corvane::detail
