/*
 * Applies exp, log and tanh to float arrays and provides the row kernels for maximum, shifted
 * exponential with sum, scaled sums and dot product. The loops take eight floats at a time through
 * AVX2, then deal with the remaining n % 8 elements by padding, masking or a scalar loop, so
 * nothing past the given length is read or written. A softmax row takes its maximum from row_max
 * and passes it as m to one of the exp_shift_sum variants, which overwrite the row and return the
 * sum to divide by.
 */
#include "core/vector_math.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "core/exp_poly.h"

extern "C" {
// glibc's AVX2 vector variants of expf, logf and tanhf (libmvec).
__m256 _ZGVdN8v_expf(__m256);
__m256 _ZGVdN8v_logf(__m256);
__m256 _ZGVdN8v_tanhf(__m256);
}

namespace corvane::detail {
namespace {

template <__m256 (*F)(__m256)>
void map8(const float* in, float* out, std::int64_t n) {
  std::int64_t k = 0;
  // With n = 11 this handles elements 0 to 7 and leaves three for the padded buffer.
  for (; k + 8 <= n; k += 8) _mm256_storeu_ps(out + k, F(_mm256_loadu_ps(in + k)));
  if (k == n) return;
  // The tail goes through the same routine, padded with zeros.
  alignas(32) float buf[8] = {};
  const auto rest = static_cast<std::size_t>(n - k);
  std::memcpy(buf, in + k, rest * sizeof(float));
  _mm256_store_ps(buf, F(_mm256_load_ps(buf)));
  // Only the real elements are copied back; the results in the padding lanes are discarded.
  std::memcpy(out + k, buf, rest * sizeof(float));
}

// Folds the upper half onto the lower, then adds pairs: lanes 1 to 8 become 6, 8, 10, 12, then 16
// and 20, then 36.
float hsum(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

}  // namespace

void vexp(const float* in, float* out, std::int64_t n) { map8<_ZGVdN8v_expf>(in, out, n); }
void vlog(const float* in, float* out, std::int64_t n) { map8<_ZGVdN8v_logf>(in, out, n); }
void vtanh(const float* in, float* out, std::int64_t n) { map8<_ZGVdN8v_tanhf>(in, out, n); }

float row_max(const float* x, std::int64_t n, float floor) {
  __m256 m8 = _mm256_set1_ps(floor);
  std::int64_t j = 0;
  // The operand order matters: _mm256_max_ps returns its second operand when either is NaN, so a
  // NaN element leaves the running maximum as it was. std::max(m, x[j]) in the tail does the same.
  for (; j + 8 <= n; j += 8) m8 = _mm256_max_ps(_mm256_loadu_ps(x + j), m8);
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, m8);
  float m = floor;
  for (float v : lanes) m = std::max(m, v);
  for (; j < n; ++j) m = std::max(m, x[j]);
  return m;
}

float exp_shift_sum(float* x, std::int64_t n, float m) {
  const __m256 m8 = _mm256_set1_ps(m);
  __m256 s8 = _mm256_setzero_ps();
  std::int64_t j = 0;
  for (; j + 8 <= n; j += 8) {
    const __m256 e = _ZGVdN8v_expf(_mm256_sub_ps(_mm256_loadu_ps(x + j), m8));
    _mm256_storeu_ps(x + j, e);
    s8 = _mm256_add_ps(s8, e);
  }
  float s = hsum(s8);
  if (j < n) {
    alignas(32) float buf[8] = {};
    const auto rest = static_cast<std::size_t>(n - j);
    for (std::size_t t = 0; t < rest; ++t) buf[t] = x[j + static_cast<std::int64_t>(t)] - m;
    _mm256_store_ps(buf, _ZGVdN8v_expf(_mm256_load_ps(buf)));
    // The padding lanes hold exp(0) = 1, so the sum takes only the first `rest` lanes.
    for (std::size_t t = 0; t < rest; ++t) {
      x[j + static_cast<std::int64_t>(t)] = buf[t];
      s += buf[t];
    }
  }
  return s;
}

namespace {

// The polynomial exp of core/exp_poly.h, eight lanes at a time (core/activations_avx512.cpp takes the
// same operations sixteen at a time).
inline __m256 exp_poly(__m256 x) {
  const __m256 lo = _mm256_set1_ps(kExpLo);
  // The min and max instructions return their second operand on NaN, so x must stay second in
  // both. The clamp bounds k, which is later placed in the exponent bits.
  const __m256 c = _mm256_min_ps(_mm256_set1_ps(kExpHi), _mm256_max_ps(lo, x));  // NaN passes through
  const __m256 k =
      _mm256_round_ps(_mm256_mul_ps(c, _mm256_set1_ps(kLog2e)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  // Leaves r = c - k * ln 2, at most about half of ln 2 in size. Subtracting ln 2 in two parts
  // keeps low bits that a single float constant would lose.
  __m256 r = _mm256_fnmadd_ps(k, _mm256_set1_ps(kLn2Hi), c);
  r = _mm256_fnmadd_ps(k, _mm256_set1_ps(kLn2Lo), r);
  __m256 p = _mm256_set1_ps(kExpP[0]);
  for (int i = 1; i < 6; ++i) p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kExpP[i]));
  p = _mm256_fmadd_ps(_mm256_mul_ps(p, r), r, _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
  // Builds 2^k directly from the float's exponent field: k = 3 gives 130 << 23, the bits of 8.0.
  const __m256i scale = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(k), _mm256_set1_epi32(127)), 23);
  const __m256 e = _mm256_mul_ps(p, _mm256_castsi256_ps(scale));
  // Clears lanes below the lower limit to 0. The ordered comparison is false for NaN, so NaN
  // survives.
  return _mm256_andnot_ps(_mm256_cmp_ps(x, lo, _CMP_LT_OQ), e);
}

}  // namespace

float exp_shift_sum_fast(float* x, std::int64_t n, float m) {
  const __m256 m8 = _mm256_set1_ps(m);
  __m256 s8 = _mm256_setzero_ps();
  std::int64_t j = 0;
  for (; j + 8 <= n; j += 8) {
    const __m256 e = exp_poly(_mm256_sub_ps(_mm256_loadu_ps(x + j), m8));
    _mm256_storeu_ps(x + j, e);
    s8 = _mm256_add_ps(s8, e);
  }
  if (j < n) {  // the tail through the same routine, masked
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    // With three elements left, 3 > 0, 3 > 1 and 3 > 2 switch on lanes 0 to 2 only.
    const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n - j)), lanes);
    // Lanes switched off load as 0 and would yield exp(-m), so they are cleared before they can
    // reach the sum.
    const __m256 e = _mm256_and_ps(exp_poly(_mm256_sub_ps(_mm256_maskload_ps(x + j, mask), m8)),
                                   _mm256_castsi256_ps(mask));
    _mm256_maskstore_ps(x + j, mask, e);
    s8 = _mm256_add_ps(s8, e);
  }
  return hsum(s8);
}

void scaled_sum(const float* const* srcs, const float* factors, std::size_t n, std::int64_t count, float* first,
                float* second) {
  std::int64_t k = 0;
  for (; k + 8 <= count; k += 8) {
    // The first source starts the sum outside the q loop, so n must be at least 1 whenever count
    // is above 0.
    __m256 sum = _mm256_mul_ps(_mm256_loadu_ps(srcs[0] + k), _mm256_set1_ps(factors[0]));
    for (std::size_t q = 1; q < n; ++q)
      sum = _mm256_add_ps(sum, _mm256_mul_ps(_mm256_loadu_ps(srcs[q] + k), _mm256_set1_ps(factors[q])));
    _mm256_storeu_ps(first + k, sum);
    if (second) _mm256_storeu_ps(second + k, sum);
  }
  for (; k < count; ++k) {
    float sum = srcs[0][k] * factors[0];
    for (std::size_t q = 1; q < n; ++q) sum += srcs[q][k] * factors[q];
    first[k] = sum;
    if (second) second[k] = sum;
  }
}

float dot(const float* a, const float* b, std::int64_t n) {
  __m256 s8 = _mm256_setzero_ps();
  std::int64_t j = 0;
  // Keeps eight partial sums, so the rounding can differ in the last bits from a plain
  // left-to-right loop.
  for (; j + 8 <= n; j += 8) s8 = _mm256_fmadd_ps(_mm256_loadu_ps(a + j), _mm256_loadu_ps(b + j), s8);
  float s = hsum(s8);
  for (; j < n; ++j) s += a[j] * b[j];
  return s;
}

}  // namespace corvane::detail
