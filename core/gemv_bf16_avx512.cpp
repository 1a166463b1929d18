// One row times a packed bfloat16 B (the decode step's products) with AVX512-BF16 dot products; this
// file alone is compiled with -mavx512f -mavx512bf16 and runs only after a run-time CPU check.
#include <immintrin.h>

#include <cstring>

#include "core/gemm_bf16.h"

namespace corvane::detail {
namespace {

using u64 = std::uint64_t;

// Prefetch distance along each panel, in bfloat16 values (512 bytes).
constexpr u64 kAhead = 256;

// Panels q .. q + P - 1, read side by side: one core keeps only a few misses in flight per stream, so
// eight streams (each prefetched a little ahead) draw more bandwidth than one; two sums per panel, so
// no multiply-add waits on the one before.
template <int P>
void panels(const std::uint16_t* a, const std::uint16_t* b, u64 Kp, u64 N, u64 q, float* c, bool accumulate) {
  const std::uint16_t* p = b + q * Kp * 16;
  __m512 s0[P], s1[P];
  for (int i = 0; i < P; ++i) s0[i] = s1[i] = _mm512_setzero_ps();
  for (u64 k = 0; k < Kp; k += 4) {
    std::int32_t x[2];
    std::memcpy(x, a + k, sizeof x);
    const __m512bh x0 = (__m512bh)_mm512_set1_epi32(x[0]), x1 = (__m512bh)_mm512_set1_epi32(x[1]);
    for (int i = 0; i < P; ++i) {
      const std::uint16_t* pi = p + static_cast<u64>(i) * Kp * 16 + k * 16;
      _mm_prefetch(reinterpret_cast<const char*>(pi + kAhead), _MM_HINT_T0);
      s0[i] = _mm512_dpbf16_ps(s0[i], x0, (__m512bh)_mm512_load_si512(pi));
      s1[i] = _mm512_dpbf16_ps(s1[i], x1, (__m512bh)_mm512_load_si512(pi + 32));
    }
  }
  for (int i = 0; i < P; ++i) {
    __m512 sum = _mm512_add_ps(s0[i], s1[i]);
    const u64 col = (q + static_cast<u64>(i)) * 16, cols = N - col < 16 ? N - col : 16;
    const auto mask = static_cast<__mmask16>((1u << cols) - 1u);
    if (accumulate) sum = _mm512_add_ps(sum, _mm512_maskz_loadu_ps(mask, c + col));
    _mm512_mask_storeu_ps(c + col, mask, sum);
  }
}

}  // namespace

void bf16_row_panels_avx512bf16(const std::uint16_t* a, const std::uint16_t* b, std::uint64_t Kp, std::uint64_t N,
                                std::uint64_t q0, std::uint64_t q1, float* c, bool accumulate) {
  u64 q = q0;
  for (; q + 8 <= q1; q += 8) panels<8>(a, b, Kp, N, q, c, accumulate);
  for (; q + 2 <= q1; q += 2) panels<2>(a, b, Kp, N, q, c, accumulate);
  for (; q < q1; ++q) panels<1>(a, b, Kp, N, q, c, accumulate);
}

}  // namespace corvane::detail
