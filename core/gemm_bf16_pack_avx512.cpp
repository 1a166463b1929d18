// AVX-512 packing loops of the bf16 GEMM; this file alone is compiled with -mavx512f and runs only
// after a run-time CPU check. Rounding is to_bf16's (core/bf16.h) in integer arithmetic, bit for bit,
// denormals and NaNs included, so every packing path gives the same operands. Where the CPU has
// AVX512-BF16, vcvtne2ps2bf16 rounds 32 floats in one instruction, exactly as to_bf16 does except that
// it flushes denormal inputs to zero: a group of values holding a denormal takes the integer path.
#include <cstring>

#include "core/avx512_intrinsics.h"
#include "core/gemm_bf16.h"

namespace corvane::detail {

namespace {

using u64 = std::uint64_t;

// Sixteen floats rounded to bfloat16, each in the low half of its 32-bit lane.
inline __m512i bf16_lanes(__m512 v) {
  const __m512i bits = _mm512_castps_si512(v);
  const __m512i high = _mm512_srli_epi32(bits, 16);
  const __m512i odd = _mm512_and_si512(high, _mm512_set1_epi32(1));
  const __m512i rounded =
      _mm512_srli_epi32(_mm512_add_epi32(_mm512_add_epi32(bits, _mm512_set1_epi32(0x7fff)), odd), 16);
  const __m512i magnitude = _mm512_and_si512(bits, _mm512_set1_epi32(0x7fffffff));
  const __mmask16 nan = _mm512_cmpgt_epi32_mask(magnitude, _mm512_set1_epi32(0x7f800000));
  return _mm512_mask_or_epi32(rounded, nan, high, _mm512_set1_epi32(0x40));
}

// Sixteen pairs (even[c], odd[c]) as bfloat16 pairs, the even value in the low half of each word.
inline __m512i bf16_pairs(__m512 even, __m512 odd) {
  return _mm512_or_si512(bf16_lanes(even), _mm512_slli_epi32(bf16_lanes(odd), 16));
}

// Thirty-two consecutive floats as sixteen words of consecutive bfloat16 pairs.
inline __m512i bf16_run32(const float* src) {
  const __m256i lo = _mm512_cvtepi32_epi16(bf16_lanes(_mm512_loadu_ps(src)));
  const __m256i hi = _mm512_cvtepi32_epi16(bf16_lanes(_mm512_loadu_ps(src + 16)));
  return _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1);
}

// Lanes of v whose float is denormal (exponent zero, mantissa not).
inline __mmask16 denormal_lanes(__m512 v) {
  const __m512i bits = _mm512_castps_si512(v);
  return _mm512_mask_test_epi32_mask(_mm512_testn_epi32_mask(bits, _mm512_set1_epi32(0x7f800000)), bits,
                                     _mm512_set1_epi32(0x007fffff));
}

inline bool no_denormals(__m512 lo, __m512 hi) {
  return _mm512_kortestz(denormal_lanes(lo), denormal_lanes(hi)) != 0;
}

// The rounding instruction's forms (AVX512-BF16, with AVX512-BW for the word permutes), used only when
// bf16_convert_usable() holds and the operands hold no denormal.
#define CORVANE_BF16_TARGET __attribute__((target("avx512f,avx512bw,avx512bf16")))

// lo's sixteen values rounded in words 0-15, hi's in words 16-31.
CORVANE_BF16_TARGET inline __m512i bf16_halves_cvt(__m512 lo, __m512 hi) {
  const __m512bh words = _mm512_cvtne2ps_pbh(hi, lo);
  __m512i out;
  static_assert(sizeof out == sizeof words);
  std::memcpy(&out, &words, sizeof out);
  return out;
}

// Sixteen pairs (even[c], odd[c]): word 2c holds even[c], word 2c + 1 odd[c].
CORVANE_BF16_TARGET inline __m512i bf16_pairs_cvt(__m512 even, __m512 odd) {
  const __m512i interleave = _mm512_set_epi16(31, 15, 30, 14, 29, 13, 28, 12, 27, 11, 26, 10, 25, 9, 24, 8, 23, 7,
                                              22, 6, 21, 5, 20, 4, 19, 3, 18, 2, 17, 1, 16, 0);
  return _mm512_permutexvar_epi16(interleave, bf16_halves_cvt(even, odd));
}

// r[0..16) transposed as a 16 x 16 matrix of 32-bit words.
inline void transpose16(__m512i r[16]) {
  __m512i t[16];
  for (int i = 0; i < 16; i += 2) {
    t[i] = _mm512_unpacklo_epi32(r[i], r[i + 1]);
    t[i + 1] = _mm512_unpackhi_epi32(r[i], r[i + 1]);
  }
  for (int i = 0; i < 16; i += 4) {
    r[i] = _mm512_unpacklo_epi64(t[i], t[i + 2]);
    r[i + 1] = _mm512_unpackhi_epi64(t[i], t[i + 2]);
    r[i + 2] = _mm512_unpacklo_epi64(t[i + 1], t[i + 3]);
    r[i + 3] = _mm512_unpackhi_epi64(t[i + 1], t[i + 3]);
  }
  // Each 128-bit lane l of r[i] now holds a 4 x 4 block: rows 4l.., columns of group i / 4.
  for (int i = 0; i < 4; ++i) {
    t[i] = _mm512_shuffle_i32x4(r[i], r[i + 4], 0x88);
    t[i + 4] = _mm512_shuffle_i32x4(r[i], r[i + 4], 0xdd);
    t[i + 8] = _mm512_shuffle_i32x4(r[i + 8], r[i + 12], 0x88);
    t[i + 12] = _mm512_shuffle_i32x4(r[i + 8], r[i + 12], 0xdd);
  }
  for (int i = 0; i < 4; ++i) {
    r[i] = _mm512_shuffle_i32x4(t[i], t[i + 8], 0x88);
    r[i + 8] = _mm512_shuffle_i32x4(t[i], t[i + 8], 0xdd);
    r[i + 4] = _mm512_shuffle_i32x4(t[i + 4], t[i + 12], 0x88);
    r[i + 12] = _mm512_shuffle_i32x4(t[i + 4], t[i + 12], 0xdd);
  }
}

// The whole groups of 32 of a run; returns how many values were rounded.
CORVANE_BF16_TARGET u64 round_runs32_cvt(const float* src, u64 n, std::uint16_t* dst) {
  u64 k = 0;
  for (; k + 32 <= n; k += 32) {
    const __m512 lo = _mm512_loadu_ps(src + k), hi = _mm512_loadu_ps(src + k + 16);
    const __m512i w = no_denormals(lo, hi) ? bf16_halves_cvt(lo, hi) : bf16_run32(src + k);
    _mm512_storeu_si512(dst + k, w);
  }
  return k;
}

CORVANE_BF16_TARGET void pair_rows_cvt(const float* src, u64 ld, u64 pairs, std::uint16_t* dst) {
  for (u64 p = 0; p < pairs; ++p) {
    const float* even = src + 2 * p * ld;
    const __m512 e = _mm512_loadu_ps(even), o = _mm512_loadu_ps(even + ld);
    _mm512_store_si512(dst + 32 * p, no_denormals(e, o) ? bf16_pairs_cvt(e, o) : bf16_pairs(e, o));
  }
}

CORVANE_BF16_TARGET void pairs_transposed_cvt(const float* src, u64 ld, std::uint16_t* dst, u64 dst_stride) {
  __m512i w[16];
  for (int p = 0; p < 16; ++p) {
    const float* even = src + 2 * static_cast<u64>(p) * ld;
    const __m512 e = _mm512_loadu_ps(even), o = _mm512_loadu_ps(even + ld);
    w[p] = no_denormals(e, o) ? bf16_pairs_cvt(e, o) : bf16_pairs(e, o);
  }
  transpose16(w);
  for (int c = 0; c < 16; ++c) _mm512_storeu_si512(dst + static_cast<u64>(c) * dst_stride, w[c]);
}

CORVANE_BF16_TARGET void runs_transposed_cvt(const float* src, u64 ld, std::uint16_t* dst) {
  __m512i w[16];
  for (int c = 0; c < 16; ++c) {
    const float* run = src + static_cast<u64>(c) * ld;
    const __m512 lo = _mm512_loadu_ps(run), hi = _mm512_loadu_ps(run + 16);
    w[c] = no_denormals(lo, hi) ? bf16_halves_cvt(lo, hi) : bf16_run32(run);
  }
  transpose16(w);
  for (int p = 0; p < 16; ++p) _mm512_store_si512(dst + static_cast<u64>(p) * 32, w[p]);
}

// Read once: the CPU does not change.
bool convert() {
  static const bool on = bf16_convert_usable();
  return on;
}

}  // namespace

void bf16_round_run_avx512(const float* src, u64 n, std::uint16_t* dst) {
  u64 k = convert() ? round_runs32_cvt(src, n, dst) : 0;
  for (; k + 16 <= n; k += 16)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + k), _mm512_cvtepi32_epi16(bf16_lanes(_mm512_loadu_ps(src + k))));
  if (k < n) {
    const __mmask16 m = static_cast<__mmask16>((1u << (n - k)) - 1);
    _mm512_mask_cvtepi32_storeu_epi16(dst + k, m, bf16_lanes(_mm512_maskz_loadu_ps(m, src + k)));
  }
}

void bf16_round_rows_avx512(const float* src, u64 lds, u64 rows, u64 cols, std::uint16_t* dst, u64 ldd) {
  for (u64 r = 0; r < rows; ++r) bf16_round_run_avx512(src + r * lds, cols, dst + r * ldd);
}

void bf16_pair_rows_avx512(const float* src, u64 ld, u64 pairs, std::uint16_t* dst) {
  if (convert()) return pair_rows_cvt(src, ld, pairs, dst);
  for (u64 p = 0; p < pairs; ++p) {
    const float* even = src + 2 * p * ld;
    _mm512_store_si512(dst + 32 * p, bf16_pairs(_mm512_loadu_ps(even), _mm512_loadu_ps(even + ld)));
  }
}

void bf16_pairs_transposed_avx512(const float* src, u64 ld, std::uint16_t* dst, u64 dst_stride) {
  if (convert()) return pairs_transposed_cvt(src, ld, dst, dst_stride);
  __m512i w[16];
  for (int p = 0; p < 16; ++p) {
    const float* even = src + 2 * static_cast<u64>(p) * ld;
    w[p] = bf16_pairs(_mm512_loadu_ps(even), _mm512_loadu_ps(even + ld));
  }
  transpose16(w);
  for (int c = 0; c < 16; ++c) _mm512_storeu_si512(dst + static_cast<u64>(c) * dst_stride, w[c]);
}

void bf16_rounded_pairs_transposed_avx512(const std::uint16_t* src, u64 ld, std::uint16_t* dst, u64 dst_stride) {
  __m512i w[16];
  for (int p = 0; p < 16; ++p) {
    const std::uint16_t* even = src + 2 * static_cast<u64>(p) * ld;
    const __m512i e = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(even)));
    const __m512i o = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(even + ld)));
    w[p] = _mm512_or_si512(e, _mm512_slli_epi32(o, 16));
  }
  transpose16(w);
  for (int c = 0; c < 16; ++c) _mm512_storeu_si512(dst + static_cast<u64>(c) * dst_stride, w[c]);
}

void bf16_rounded_runs_transposed_avx512(const std::uint16_t* src, u64 ld, std::uint16_t* dst) {
  __m512i w[16];
  for (int c = 0; c < 16; ++c) w[c] = _mm512_loadu_si512(src + static_cast<u64>(c) * ld);
  transpose16(w);
  for (int p = 0; p < 16; ++p) _mm512_store_si512(dst + static_cast<u64>(p) * 32, w[p]);
}

void bf16_runs_transposed_avx512(const float* src, u64 ld, std::uint16_t* dst) {
  if (convert()) return runs_transposed_cvt(src, ld, dst);
  __m512i w[16];
  for (int c = 0; c < 16; ++c) w[c] = bf16_run32(src + static_cast<u64>(c) * ld);
  transpose16(w);
  for (int p = 0; p < 16; ++p) _mm512_store_si512(dst + static_cast<u64>(p) * 32, w[p]);
}

}  // namespace corvane::detail
