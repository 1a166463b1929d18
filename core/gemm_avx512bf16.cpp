// AVX512-BF16 block kernel of the bf16 GEMM; this file alone is compiled with -mavx512f -mavx512bf16
// and runs only after a run-time CPU check.
#include <immintrin.h>

#include <cstring>

#include "core/gemm_bf16.h"

namespace corvane::detail {

namespace {

// R rows x 32 columns: 2R accumulators; per pair of k, two B vectors and one broadcast pair of A per row.
template <int R>
inline void rows_x32(const std::uint16_t* a, std::uint64_t a_stride, const std::uint16_t* b0,
                     const std::uint16_t* b1, std::uint64_t k0, std::uint64_t k1, float* tile, std::uint64_t ldt,
                     const float* init, std::uint64_t ld_init) {
  __m512 lo[R], hi[R];
#pragma GCC unroll 16
  for (int r = 0; r < R; ++r) {
    lo[r] = init != nullptr ? _mm512_loadu_ps(init + r * ld_init) : _mm512_setzero_ps();
    hi[r] = init != nullptr ? _mm512_loadu_ps(init + r * ld_init + 16) : _mm512_setzero_ps();
  }
  for (std::uint64_t k = k0; k < k1; k += 2) {
    const __m512bh v0 = (__m512bh)_mm512_load_si512(b0 + k * 16);
    const __m512bh v1 = (__m512bh)_mm512_load_si512(b1 + k * 16);
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
      std::int32_t pair;
      std::memcpy(&pair, a + r * a_stride + k, sizeof pair);
      const __m512bh ar = (__m512bh)_mm512_set1_epi32(pair);
      lo[r] = _mm512_dpbf16_ps(lo[r], ar, v0);
      hi[r] = _mm512_dpbf16_ps(hi[r], ar, v1);
    }
  }
#pragma GCC unroll 16
  for (int r = 0; r < R; ++r) {
    _mm512_storeu_ps(tile + r * ldt, lo[r]);
    _mm512_storeu_ps(tile + r * ldt + 16, hi[r]);
  }
}

}  // namespace

void bf16_block_avx512bf16(const std::uint16_t* a, std::uint64_t a_stride, std::uint64_t rows,
                           const std::uint16_t* b0, const std::uint16_t* b1, std::uint64_t k0, std::uint64_t k1,
                           float* tile, std::uint64_t ldt, const float* init, std::uint64_t ld_init) {
  // The rows' initial sums, when given, start at init + r * ld_init.
  auto from = [&](std::uint64_t r) { return init != nullptr ? init + r * ld_init : nullptr; };
  std::uint64_t r = 0;
  for (; r + 8 <= rows; r += 8)
    rows_x32<8>(a + r * a_stride, a_stride, b0, b1, k0, k1, tile + r * ldt, ldt, from(r), ld_init);
  for (; r + 2 <= rows; r += 2)
    rows_x32<2>(a + r * a_stride, a_stride, b0, b1, k0, k1, tile + r * ldt, ldt, from(r), ld_init);
  if (r < rows) rows_x32<1>(a + r * a_stride, a_stride, b0, b1, k0, k1, tile + r * ldt, ldt, from(r), ld_init);
}

}  // namespace corvane::detail
