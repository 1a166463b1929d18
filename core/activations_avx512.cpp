// AVX-512 forms of bfloat16 mode's GELU and attention softmax row (core/activations.h): the eight-lane
// loops' operations on sixteen lanes, tails under a mask. The GELU's keep their order, so every result
// has their bits; the softmax row's sum adds its terms in an order of its own. This file alone is
// compiled with -mavx512f and runs only after a run-time CPU check.
#include <cstdint>

#include "core/activations.h"
#include "core/activations_tanh.h"
#include "core/avx512_intrinsics.h"
#include "core/exp_poly.h"
#include "core/vector_math.h"

namespace corvane::detail {

namespace {

inline __m512 tanh_rational(__m512 x) {
  const __m512 edge = _mm512_set1_ps(kTanhEdge);
  const __m512 a = _mm512_abs_ps(x);
  const __m512 c = _mm512_min_ps(_mm512_max_ps(x, _mm512_set1_ps(-kTanhEdge)), edge);
  const __m512 x2 = _mm512_mul_ps(c, c);
  __m512 p = _mm512_set1_ps(kTanhP[0]);
  for (int i = 1; i < 7; ++i) p = _mm512_fmadd_ps(p, x2, _mm512_set1_ps(kTanhP[i]));
  p = _mm512_mul_ps(p, c);
  __m512 q = _mm512_set1_ps(kTanhQ[0]);
  for (int i = 1; i < 4; ++i) q = _mm512_fmadd_ps(q, x2, _mm512_set1_ps(kTanhQ[i]));
  __m512 r = _mm512_div_ps(p, q);
  // ±1 beyond the edge (the sign of x), x itself below 0.0004.
  const __m512i sign = _mm512_and_si512(_mm512_castps_si512(x), _mm512_set1_epi32(INT32_MIN));
  const __m512 one = _mm512_castsi512_ps(_mm512_or_si512(sign, _mm512_castps_si512(_mm512_set1_ps(1.0f))));
  r = _mm512_mask_mov_ps(r, _mm512_cmp_ps_mask(a, edge, _CMP_GE_OQ), one);
  return _mm512_mask_mov_ps(r, _mm512_cmp_ps_mask(a, _mm512_set1_ps(0.0004f), _CMP_LT_OQ), x);
}

inline __m512 gelu_arg(__m512 v) {
  return _mm512_mul_ps(_mm512_set1_ps(kGeluC),
                       _mm512_fmadd_ps(_mm512_mul_ps(v, v), _mm512_mul_ps(_mm512_set1_ps(kGeluA), v), v));
}

// The polynomial exp of core/exp_poly.h (core/vector_math.cpp's operations, sixteen lanes at a time).
inline __m512 exp_poly(__m512 x) {
  const __m512 lo = _mm512_set1_ps(kExpLo);
  const __m512 c = _mm512_min_ps(_mm512_set1_ps(kExpHi), _mm512_max_ps(lo, x));  // NaN passes through
  const __m512 k =
      _mm512_roundscale_ps(_mm512_mul_ps(c, _mm512_set1_ps(kLog2e)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m512 r = _mm512_fnmadd_ps(k, _mm512_set1_ps(kLn2Hi), c);
  r = _mm512_fnmadd_ps(k, _mm512_set1_ps(kLn2Lo), r);
  __m512 p = _mm512_set1_ps(kExpP[0]);
  for (int i = 1; i < 6; ++i) p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(kExpP[i]));
  p = _mm512_fmadd_ps(_mm512_mul_ps(p, r), r, _mm512_add_ps(r, _mm512_set1_ps(1.0f)));
  const __m512i scale = _mm512_slli_epi32(_mm512_add_epi32(_mm512_cvtps_epi32(k), _mm512_set1_epi32(127)), 23);
  const __m512 e = _mm512_mul_ps(p, _mm512_castsi512_ps(scale));
  return _mm512_mask_mov_ps(e, _mm512_cmp_ps_mask(x, lo, _CMP_LT_OQ), _mm512_setzero_ps());
}

// body(k, mask) over [lo, hi) sixteen at a time, the last group under a mask.
template <class Body>
void sixteens(std::int64_t lo, std::int64_t hi, Body body) {
  std::int64_t k = lo;
  for (; k + 16 <= hi; k += 16) body(k, static_cast<__mmask16>(0xffff));
  if (k < hi) body(k, static_cast<__mmask16>((1u << (hi - k)) - 1));
}

template <class Body>
void sixteens(std::int64_t n, Body body) {
  sixteens(0, n, body);
}

}  // namespace

void gelu_forward_fast_avx512(const float* x, float* y, std::int64_t n) {
  const __m512 half = _mm512_set1_ps(0.5f), one = _mm512_set1_ps(1.0f);
  sixteens(n, [=](std::int64_t k, __mmask16 m) {
    const __m512 v = _mm512_maskz_loadu_ps(m, x + k);
    const __m512 t = tanh_rational(gelu_arg(v));
    _mm512_mask_storeu_ps(y + k, m, _mm512_mul_ps(_mm512_mul_ps(_mm512_add_ps(t, one), half), v));
  });
}

void gelu_forward_backward_fast_avx512(const float* x, const float* g, float* y, float* d, std::int64_t n) {
  const __m512 half = _mm512_set1_ps(0.5f), one = _mm512_set1_ps(1.0f);
  const __m512 slope_c = _mm512_set1_ps(kGeluC), cube_c = _mm512_set1_ps(kGeluSlopeA);
  sixteens(n, [=](std::int64_t k, __mmask16 m) {
    const __m512 v = _mm512_maskz_loadu_ps(m, x + k);
    const __m512 t = tanh_rational(gelu_arg(v));
    const __m512 p = _mm512_mul_ps(_mm512_add_ps(t, one), half);
    __m512 q = _mm512_mul_ps(half, _mm512_sub_ps(one, _mm512_mul_ps(t, t)));
    q = _mm512_mul_ps(_mm512_mul_ps(q, slope_c), _mm512_add_ps(_mm512_mul_ps(_mm512_mul_ps(cube_c, v), v), one));
    _mm512_mask_storeu_ps(y + k, m, _mm512_mul_ps(p, v));
    _mm512_mask_storeu_ps(d + k, m,
                          _mm512_mul_ps(_mm512_add_ps(_mm512_mul_ps(v, q), p), _mm512_maskz_loadu_ps(m, g + k)));
  });
}

void softmax_row_fast_avx512(float* r, std::int64_t n, std::int64_t g, std::int64_t w0, std::int64_t e, float scale) {
  const __m512 sc = _mm512_set1_ps(scale);
  // The maximum of the scaled scores (a NaN score is passed over, as row_max passes it over).
  __m512 top = _mm512_set1_ps(kNoMax);
  const auto max_of = [&](std::int64_t k, __mmask16 m) {
    top = _mm512_mask_max_ps(top, m, _mm512_mul_ps(_mm512_maskz_loadu_ps(m, r + k), sc), top);
  };
  sixteens(0, g, max_of);
  sixteens(w0, e, max_of);
  const __m512 shift = _mm512_set1_ps(_mm512_reduce_max_ps(top));
  __m512 sum = _mm512_setzero_ps();
  const auto exp_of = [&](std::int64_t k, __mmask16 m) {
    const __m512 v = exp_poly(_mm512_sub_ps(_mm512_mul_ps(_mm512_maskz_loadu_ps(m, r + k), sc), shift));
    _mm512_mask_storeu_ps(r + k, m, v);
    sum = _mm512_mask_add_ps(sum, m, sum, v);
  };
  sixteens(0, g, exp_of);
  sixteens(w0, e, exp_of);
  const __m512 inv = _mm512_set1_ps(1.0f / _mm512_reduce_add_ps(sum));
  const auto normalise = [&](std::int64_t k, __mmask16 m) {
    _mm512_mask_storeu_ps(r + k, m, _mm512_mul_ps(_mm512_maskz_loadu_ps(m, r + k), inv));
  };
  sixteens(0, g, normalise);
  sixteens(w0, e, normalise);
  const __m512 zero = _mm512_setzero_ps();
  const auto clear = [&](std::int64_t k, __mmask16 m) { _mm512_mask_storeu_ps(r + k, m, zero); };
  sixteens(g, w0, clear);
  sixteens(e, n, clear);
}

}  // namespace corvane::detail
