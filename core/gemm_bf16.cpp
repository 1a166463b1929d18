#include "core/gemm_bf16.h"

#include <cpuid.h>
#include <immintrin.h>
#include <omp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <stdexcept>

#include "core/bf16.h"
#include "core/parallel.h"

namespace corvane::detail {

namespace {

// CPUID leaf 7 read directly: not every compiler's __builtin_cpu_supports knows the AMX and BF16 names.
bool cpuid7(unsigned subleaf, unsigned& eax, unsigned& edx) {
  unsigned ebx = 0, ecx = 0;
  return __get_cpuid_count(7, subleaf, &eax, &ebx, &ecx, &edx) != 0;
}

bool cpu_has_avx512bf16() {
  __builtin_cpu_init();
  unsigned eax = 0, edx = 0;
  return __builtin_cpu_supports("avx512f") && cpuid7(1, eax, edx) && (eax & (1u << 5)) != 0;
}

bool cpu_has_amx() {
  unsigned eax = 0, edx = 0;
  constexpr unsigned kAmxBf16 = 1u << 22, kAmxTile = 1u << 24;
  return cpuid7(0, eax, edx) && (edx & kAmxBf16) != 0 && (edx & kAmxTile) != 0;
}

// Linux hands out the AMX tile state (XFEATURE_XTILEDATA) only to a process that asks for it.
bool linux_grants_tiles() {
  constexpr long kArchReqXcompPerm = 0x1023;
  constexpr long kXfeatureXtiledata = 18;
  return syscall(SYS_arch_prctl, kArchReqXcompPerm, kXfeatureXtiledata) == 0;
}

std::atomic<bool> g_refuse_amx{false};

bool amx_usable() {
  if (g_refuse_amx.load()) return false;
  static const bool granted = cpu_has_amx() && linux_grants_tiles();
  return granted;
}

std::atomic<Bf16Isa> g_forced{Bf16Isa::Auto};

Bf16Isa runnable(Bf16Isa isa) {
  if (isa == Bf16Isa::Auto) isa = Bf16Isa::Amx;
  if (isa == Bf16Isa::Amx && !amx_usable()) isa = Bf16Isa::Avx512Bf16;
  if (isa == Bf16Isa::Avx512Bf16 && !cpu_has_avx512bf16()) isa = Bf16Isa::Portable;
  return isa;
}

}  // namespace

Bf16Isa set_gemm_bf16_isa(Bf16Isa isa) {
  g_forced.store(isa);
  return gemm_bf16_isa();
}

Bf16Isa gemm_bf16_isa() { return runnable(g_forced.load()); }

const char* bf16_isa_name(Bf16Isa isa) {
  switch (isa) {
    case Bf16Isa::Amx:
      return "amx";
    case Bf16Isa::Avx512Bf16:
      return "avx512_bf16";
    default:
      return "portable";
  }
}

void simulate_amx_refusal(bool refuse) { g_refuse_amx.store(refuse); }

namespace {
std::atomic<bool> g_pack_avx512_off{false};
}  // namespace

bool bf16_pack_avx512_usable() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0;
  }();
  return has && !g_pack_avx512_off.load(std::memory_order_relaxed);
}

bool bf16_convert_usable() { return cpu_has_avx512bf16(); }

void bf16_round_run(const float* src, std::uint64_t n, std::uint16_t* dst) {
  if (bf16_pack_avx512_usable()) return bf16_round_run_avx512(src, n, dst);
  for (std::uint64_t k = 0; k < n; ++k) dst[k] = to_bf16(src[k]);
}

void bf16_round_rows(const float* src, std::uint64_t lds, std::uint64_t rows, std::uint64_t cols, std::uint16_t* dst,
                     std::uint64_t ldd) {
  if (bf16_pack_avx512_usable()) return bf16_round_rows_avx512(src, lds, rows, cols, dst, ldd);
  for (std::uint64_t r = 0; r < rows; ++r) bf16_round_run(src + r * lds, cols, dst + r * ldd);
}

void disable_bf16_pack_avx512(bool off) { g_pack_avx512_off.store(off); }

// Portable kernel: the same rounded operands, summed with float32 fused multiply-adds (k even first).
void bf16_block_portable(const std::uint16_t* a, std::uint64_t a_stride, std::uint64_t rows,
                         const std::uint16_t* b0, const std::uint16_t* b1, std::uint64_t k0, std::uint64_t k1,
                         float* tile, std::uint64_t ldt, const float* init, std::uint64_t ld_init) {
  alignas(32) float acc[32][32] = {};
  if (init != nullptr)
    for (std::uint64_t r = 0; r < rows; ++r) std::memcpy(acc[r], init + r * ld_init, sizeof acc[r]);
  for (std::uint64_t k = k0; k < k1; k += 2) {
    // The pair of B rows, widened once for all rows of the block.
    alignas(32) float even[32], odd[32];
    const std::uint16_t* p0 = b0 + k * 16;
    const std::uint16_t* p1 = b1 + k * 16;
    for (int c = 0; c < 16; ++c) {
      even[c] = from_bf16(p0[2 * c]);
      odd[c] = from_bf16(p0[2 * c + 1]);
      even[16 + c] = from_bf16(p1[2 * c]);
      odd[16 + c] = from_bf16(p1[2 * c + 1]);
    }
    for (std::uint64_t r = 0; r < rows; ++r) {
      const float x0 = from_bf16(a[r * a_stride + k]), x1 = from_bf16(a[r * a_stride + k + 1]);
      float* row = acc[r];
#pragma omp simd
      for (int c = 0; c < 32; ++c) row[c] = std::fma(x1, odd[c], std::fma(x0, even[c], row[c]));
    }
  }
  for (std::uint64_t r = 0; r < rows; ++r) std::memcpy(tile + r * ldt, acc[r], sizeof acc[r]);
}

}  // namespace corvane::detail

namespace corvane {
namespace {

using u64 = std::uint64_t;
using detail::Bf16Isa;

constexpr u64 kDirectMacs = 4096;
constexpr u64 kParallelMacs = u64{1} << 20;
constexpr u64 kMacsPerThread = u64{1} << 19;
// Bytes of B panels in a column block of the row-split plan: the block stays in the private
// second-level cache (2 MiB here, with room left for the A rows and C lines passing through) while
// the thread's row blocks pass over it. Sized in bytes, not columns, so a long k takes fewer panels.
constexpr u64 kColBlockBytes = 1280 * 1024;

constexpr u64 round_up(u64 a, u64 b) { return (a + b - 1) / b * b; }

void free_aligned(void* p) { std::free(p); }

std::uint16_t* alloc_halves(u64 count) {
  const u64 bytes = round_up(std::max<u64>(count, 1) * sizeof(std::uint16_t), 64);
  void* p = std::aligned_alloc(64, bytes);
  if (p == nullptr) throw std::bad_alloc();
  return static_cast<std::uint16_t*>(p);
}

// 64-byte aligned bfloat16 scratch that only grows; one per thread, reused across products.
class HalfBuffer {
 public:
  HalfBuffer() = default;
  HalfBuffer(const HalfBuffer&) = delete;
  HalfBuffer& operator=(const HalfBuffer&) = delete;
  ~HalfBuffer() { std::free(data_); }
  std::uint16_t* reserve(u64 count) {
    if (count > capacity_) {
      std::uint16_t* p = alloc_halves(count);
      std::free(data_);
      data_ = p;
      capacity_ = count;
    }
    return data_;
  }

 private:
  std::uint16_t* data_ = nullptr;
  u64 capacity_ = 0;
};

thread_local HalfBuffer t_a_buffer;
thread_local HalfBuffer t_b_buffer;
thread_local HalfBuffer t_a_block;

// Eight floats rounded to bfloat16 (as to_bf16 does it), each in the low half of a 32-bit lane.
inline __m256i bf16_lanes(__m256 v) {
  const __m256i bits = _mm256_castps_si256(v);
  const __m256i odd = _mm256_and_si256(_mm256_srli_epi32(bits, 16), _mm256_set1_epi32(1));
  const __m256i rounded =
      _mm256_srli_epi32(_mm256_add_epi32(_mm256_add_epi32(bits, _mm256_set1_epi32(0x7fff)), odd), 16);
  const __m256i quiet = _mm256_or_si256(_mm256_srli_epi32(bits, 16), _mm256_set1_epi32(0x40));
  const __m256i magnitude = _mm256_and_si256(bits, _mm256_set1_epi32(0x7fffffff));
  const __m256i nan = _mm256_cmpgt_epi32(magnitude, _mm256_set1_epi32(0x7f800000));
  return _mm256_blendv_epi8(rounded, quiet, nan);
}

// Eight pairs (even[c], odd[c]) as bfloat16 pairs: eight 32-bit lanes, the even value in the low half.
inline __m256i bf16_pairs(__m256 even, __m256 odd) {
  return _mm256_or_si256(bf16_lanes(even), _mm256_slli_epi32(bf16_lanes(odd), 16));
}

// Sixteen floats rounded to bfloat16, stored contiguously.
inline void store_bf16x16(std::uint16_t* dst, const float* src) {
  const __m256i lo = bf16_lanes(_mm256_loadu_ps(src)), hi = bf16_lanes(_mm256_loadu_ps(src + 8));
  // packus works per 128-bit half: reorder the quadwords back into sequence.
  const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(lo, hi), 0xd8);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), packed);
}

inline std::uint32_t pair_bits(float even, float odd) {
  return static_cast<std::uint32_t>(to_bf16(even)) | (static_cast<std::uint32_t>(to_bf16(odd)) << 16);
}

// Sixteen rounded values of row k (even) and of row k + 1 (odd) as sixteen pairs at dst (32-byte aligned).
inline void interleave16(const std::uint16_t* even_row, const std::uint16_t* odd_row, std::uint16_t* dst) {
  const __m256i even = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(even_row));
  const __m256i odd = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(odd_row));
  // unpack works per 128-bit half: columns 0-3 and 8-11 in lo, 4-7 and 12-15 in hi.
  const __m256i lo = _mm256_unpacklo_epi16(even, odd), hi = _mm256_unpackhi_epi16(even, odd);
  _mm256_store_si256(reinterpret_cast<__m256i*>(dst), _mm256_permute2x128_si256(lo, hi, 0x20));
  _mm256_store_si256(reinterpret_cast<__m256i*>(dst + 16), _mm256_permute2x128_si256(lo, hi, 0x31));
}

// Pairs of k taken per panel at a time when the whole panels are packed across, row by row.
constexpr u64 kPackPairs = 8;

// Panels [q0, q1) of op(B) into dst (layout of Bf16PackedB).
void pack_b_panels(bool tb, u64 K, u64 N, u64 Kp, const float* B, u64 ldb, u64 q0, u64 q1, std::uint16_t* dst) {
  alignas(32) static constexpr float kZeros[16] = {};
  const bool wide = detail::bf16_pack_avx512_usable();
  // The whole panels of a B stored k by k are packed a few rows at a time across all the panels, so
  // the reads advance along B's rows (one stream per row, which the hardware prefetches) instead of
  // down a 64-byte column strip per panel.
  const u64 q_whole = std::min(q1, std::max(q0, N / 16)), k_wide = !tb && wide ? K / 2 * 2 : 0;
  for (u64 p = 0; p < k_wide / 2; p += kPackPairs)
    for (u64 q = q0; q < q_whole; ++q)
      detail::bf16_pair_rows_avx512(B + 2 * p * ldb + q * 16, ldb, std::min(kPackPairs, k_wide / 2 - p),
                                    dst + q * Kp * 16 + p * 32);
  for (u64 q = q0; q < q1; ++q) {
    auto* d = reinterpret_cast<std::uint32_t*>(dst + q * Kp * 16);  // one pair per 32-bit word
    const u64 j0 = q * 16, cols = std::min<u64>(16, N - j0);
    if (!tb) {
      // Rows k and k + 1 of B interleaved into sixteen pairs.
      for (u64 k = q < q_whole ? k_wide : 0; k < Kp; k += 2) {
        std::uint32_t* dk = d + (k / 2) * 16;
        if (cols == 16 && k + 1 < K) {
          const float* r0 = B + k * ldb + j0;
          const float* r1 = r0 + ldb;
          _mm256_store_si256(reinterpret_cast<__m256i*>(dk), bf16_pairs(_mm256_loadu_ps(r0), _mm256_loadu_ps(r1)));
          _mm256_store_si256(reinterpret_cast<__m256i*>(dk + 8),
                             bf16_pairs(_mm256_loadu_ps(r0 + 8), _mm256_loadu_ps(r1 + 8)));
          continue;
        }
        for (u64 c = 0; c < 16; ++c) {
          const float e = k < K && c < cols ? B[k * ldb + j0 + c] : 0.0f;
          const float o = k + 1 < K && c < cols ? B[(k + 1) * ldb + j0 + c] : 0.0f;
          dk[c] = pair_bits(e, o);
        }
      }
      continue;
    }
    // Row j of the stored B is column j of op(B), its k contiguous: pairs come straight from it.
    // A whole panel takes 32 k at a time as one transposed block of pairs.
    const u64 k32 = wide && cols == 16 ? K / 32 * 32 : 0;
    for (u64 k = 0; k < k32; k += 32)
      detail::bf16_runs_transposed_avx512(B + j0 * ldb + k, ldb, dst + q * Kp * 16 + k * 16);
    const u64 k16 = K / 16 * 16;
    for (u64 c = 0; c < 16; ++c) {
      const float* src = c < cols ? B + (j0 + c) * ldb : kZeros;
      const u64 kend = c < cols ? k16 : 0;
      for (u64 k = k32; k < kend; k += 16) {
        const __m256 a = _mm256_loadu_ps(src + k), b = _mm256_loadu_ps(src + k + 8);
        // Even and odd k apart: lanes 0..7 of ev hold k, k+2, ..., od k+1, k+3, ...
        const __m256 ev = _mm256_shuffle_ps(a, b, 0x88), od = _mm256_shuffle_ps(a, b, 0xdd);
        alignas(32) std::uint32_t pairs[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(pairs), bf16_pairs(ev, od));
        // shuffle_ps works per 128-bit half: pairs holds k-pairs 0, 1, 4, 5, 2, 3, 6, 7.
        static constexpr int kOrder[8] = {0, 1, 4, 5, 2, 3, 6, 7};
        for (int t = 0; t < 8; ++t) d[(k / 2 + static_cast<u64>(kOrder[t])) * 16 + c] = pairs[t];
      }
      for (u64 k = std::max(kend, k32); k < Kp; k += 2) {
        const float e = c < cols && k < K ? src[k] : 0.0f;
        const float o = c < cols && k + 1 < K ? src[k + 1] : 0.0f;
        d[(k / 2) * 16 + c] = pair_bits(e, o);
      }
    }
  }
}

// Rows [i0, i1) of op(A) into dst, row i0 first (row stride `stride`, k padded with zeros up to it);
// rows [M, i1) are all zero.
void pack_a_rows(bool ta, u64 M, u64 K, u64 stride, const float* A, u64 lda, u64 i0, u64 i1, std::uint16_t* dst) {
  for (u64 i = std::max(i0, M); i < i1; ++i)
    std::memset(dst + (i - i0) * stride, 0, stride * sizeof(std::uint16_t));
  const u64 end = std::min(i1, M);
  if (i0 >= end) return;
  const bool wide = detail::bf16_pack_avx512_usable();
  if (!ta) {
    const u64 k16 = K / 16 * 16;
    for (u64 i = i0; i < end; ++i) {
      const float* src = A + i * lda;
      std::uint16_t* d = dst + (i - i0) * stride;
      if (wide) {
        detail::bf16_round_run_avx512(src, K, d);
        std::memset(d + K, 0, (stride - K) * sizeof(std::uint16_t));
        continue;
      }
      for (u64 k = 0; k < k16; k += 16) store_bf16x16(d + k, src + k);
      for (u64 k = k16; k < K; ++k) d[k] = to_bf16(src[k]);
      std::memset(d + K, 0, (stride - K) * sizeof(std::uint16_t));
    }
    return;
  }
  // op(A)(i, k) = A[k * lda + i]. With AVX-512, blocks of 16 rows of dst by 32 k are transposed in
  // registers; the k beyond the last whole block go the narrower way below.
  const u64 k2 = K / 2 * 2;
  for (u64 i = i0; i < end; ++i)
    std::memset(dst + (i - i0) * stride + k2, 0, (stride - k2) * sizeof(std::uint16_t));
  const u64 i16 = wide ? i0 + (end - i0) / 16 * 16 : i0, k32 = wide ? K / 32 * 32 : 0;
  // k outer: the 32 rows of A a step reads advance together along their length.
  for (u64 k = 0; k < k32; k += 32)
    for (u64 i = i0; i < i16; i += 16)
      detail::bf16_pairs_transposed_avx512(A + k * lda + i, lda, dst + (i - i0) * stride + k, stride);
  // Eight rows of dst at a time, filled along k from pairs of rows of A (k, k + 1), so the writes
  // advance through eight rows and the reads through one column strip.
  const u64 i8 = i0 + (end - i0) / 8 * 8;
  for (u64 i = i0; i < i8; i += 8) {
    std::uint16_t* d = dst + (i - i0) * stride;
    for (u64 k = i < i16 ? k32 : 0; k < k2; k += 2) {
      const float* r0 = A + k * lda + i;
      alignas(32) std::uint32_t pairs[8];
      _mm256_store_si256(reinterpret_cast<__m256i*>(pairs),
                         bf16_pairs(_mm256_loadu_ps(r0), _mm256_loadu_ps(r0 + lda)));
      for (u64 t = 0; t < 8; ++t) std::memcpy(d + t * stride + k, &pairs[t], sizeof(std::uint32_t));
    }
  }
  for (u64 k = 0; k < K; k += 2) {
    const float* r0 = A + k * lda;
    const float* r1 = k + 1 < K ? r0 + lda : nullptr;
    for (u64 i = r1 != nullptr ? i8 : i0; i < end; ++i) {
      const std::uint32_t pair = pair_bits(r0[i], r1 != nullptr ? r1[i] : 0.0f);
      std::memcpy(dst + (i - i0) * stride + k, &pair, sizeof pair);
    }
  }
}

// Rows [i0, i1) of an op(A) given rounded into dst, as pack_a_rows lays them out.
void copy_a_rows(bool ta, u64 M, u64 K, u64 stride, const std::uint16_t* A, u64 lda, u64 i0, u64 i1,
                 std::uint16_t* dst) {
  if (ta) {
    // op(A)(i, k) = A[k * lda + i]: pairs of rows k, k + 1 of A give row i its pairs; with AVX-512
    // blocks of 16 rows of dst by 32 k are transposed in registers.
    const u64 end = std::min(i1, M), k2 = K / 2 * 2;
    for (u64 i = i0; i < i1; ++i) {
      const u64 from = i < M ? k2 : 0;
      std::memset(dst + (i - i0) * stride + from, 0, (stride - from) * sizeof(std::uint16_t));
    }
    const bool wide = detail::bf16_pack_avx512_usable();
    const u64 i16 = wide && end > i0 ? i0 + (end - i0) / 16 * 16 : i0, k32 = wide ? K / 32 * 32 : 0;
    for (u64 k = 0; k < k32; k += 32)
      for (u64 i = i0; i < i16; i += 16)
        detail::bf16_rounded_pairs_transposed_avx512(A + k * lda + i, lda, dst + (i - i0) * stride + k, stride);
    for (u64 i = i0; i < end; ++i) {
      std::uint16_t* d = dst + (i - i0) * stride;
      for (u64 k = i < i16 ? k32 : 0; k < K; ++k) d[k] = A[k * lda + i];
    }
    return;
  }
  for (u64 i = i0; i < i1; ++i) {
    std::uint16_t* d = dst + (i - i0) * stride;
    const u64 n = i < M ? K : 0;
    if (n > 0) std::memcpy(d, A + i * lda, n * sizeof(std::uint16_t));
    std::memset(d + n, 0, (stride - n) * sizeof(std::uint16_t));
  }
}

// Panels [q0, q1) of an op(B) given rounded (layout of Bf16PackedB; k and columns past K and N zero).
void pack_rounded_b_panels(bool tb, u64 K, u64 N, u64 Kp, const std::uint16_t* B, u64 ldb, u64 q0, u64 q1,
                           std::uint16_t* dst) {
  // A B stored k by k: its whole panels' whole pairs a few rows at a time across all the panels, so
  // the reads advance along the rows.
  const u64 q_whole = tb ? q0 : std::min(q1, std::max(q0, N / 16)), k_whole = K / 2 * 2;
  for (u64 k0 = 0; k0 < k_whole; k0 += 2 * kPackPairs)
    for (u64 q = q0; q < q_whole; ++q)
      for (u64 k = k0; k < std::min(k_whole, k0 + 2 * kPackPairs); k += 2)
        interleave16(B + k * ldb + q * 16, B + (k + 1) * ldb + q * 16, dst + q * Kp * 16 + k * 16);
  for (u64 q = q0; q < q1; ++q) {
    auto* d = reinterpret_cast<std::uint32_t*>(dst + q * Kp * 16);  // one pair per 32-bit word
    const u64 j0 = q * 16, cols = std::min<u64>(16, N - j0);
    if (tb) {
      // Row j of the stored B holds column j of op(B), its pairs of k side by side already: a whole
      // panel takes 32 k at a time as one transposed block of pairs.
      const u64 k32 = detail::bf16_pack_avx512_usable() && cols == 16 ? K / 32 * 32 : 0;
      for (u64 k = 0; k < k32; k += 32)
        detail::bf16_rounded_runs_transposed_avx512(B + j0 * ldb + k, ldb, dst + q * Kp * 16 + k * 16);
      for (u64 c = 0; c < 16; ++c) {
        const std::uint16_t* row = B + (j0 + c) * ldb;
        for (u64 k = k32; k < Kp; k += 2) {
          std::uint32_t w = 0;
          if (c < cols && k + 1 < K)
            std::memcpy(&w, row + k, sizeof w);
          else if (c < cols && k < K)
            w = row[k];
          d[(k / 2) * 16 + c] = w;
        }
      }
      continue;
    }
    // Rows k and k + 1 of B interleaved into sixteen pairs: a whole panel's whole pairs were taken
    // above, the rest here.
    for (u64 k = q < q_whole ? k_whole : 0; k < Kp; k += 2) {
      std::uint32_t* dk = d + (k / 2) * 16;
      const std::uint16_t* r0 = B + k * ldb + j0;
      for (u64 c = 0; c < 16; ++c) {
        const std::uint32_t e = k < K && c < cols ? r0[c] : 0, o = k + 1 < K && c < cols ? r0[ldb + c] : 0;
        dk[c] = e | (o << 16);
      }
    }
  }
}

struct Job {
  u64 M, N, K, Kp;
  const std::uint16_t* a;  // packed A, row stride a_stride; null when each row block is packed on use
  u64 a_stride;
  const std::uint16_t* b;  // packed B panels
  float* C;
  u64 ldc;
  bool accumulate;
  GemmBand band;
  const float* bias;
  float* Y;
  u64 ldy;
  // op(A) as given, for the row blocks packed as they are used (Ah: given rounded).
  bool ta;
  const float* A;
  u64 lda;
  const std::uint16_t* Ah;
  // When given, C (+ bias) goes here rounded (row stride ldh) and C is not written.
  std::uint16_t* Ch;
  u64 ldh;
};

// Rows [i0, i1) of op(A) packed into dst (row stride `stride`).
void pack_a(bool ta, u64 M, u64 K, u64 stride, const float* A, const std::uint16_t* Ah, u64 lda, u64 i0, u64 i1,
            std::uint16_t* dst) {
  if (Ah != nullptr)
    copy_a_rows(ta, M, K, stride, Ah, lda, i0, i1, dst);
  else
    pack_a_rows(ta, M, K, stride, A, lda, i0, i1, dst);
}

// Pairs of panels in a column block of the row-split plan.
u64 group_pairs(u64 Kp) { return std::max<u64>(1, kColBlockBytes / (Kp * 64)); }

detail::Bf16BlockKernel block_kernel(Bf16Isa isa) {
  switch (isa) {
    case Bf16Isa::Amx:
      return detail::bf16_block_amx;
    case Bf16Isa::Avx512Bf16:
      return detail::bf16_block_avx512bf16;
    default:
      return detail::bf16_block_portable;
  }
}

// A block whose sums (+ bias) are wanted rounded only (one chunk of k): the sums in a tile, added to the
// bias as a product with a bias over C adds them (from it for a whole block, after for a partial one),
// then rounded into Ch.
void rounded_block(const Job& j, detail::Bf16BlockKernel kernel, const std::uint16_t* a, u64 i0, u64 j0, u64 rows,
                   u64 cols, const std::uint16_t* b0, const std::uint16_t* b1, u64 k0, u64 k1) {
  const bool whole = rows == 32 && cols == 32 && j.bias != nullptr;
  alignas(64) float tile[32 * 32];
  kernel(a, j.a_stride, rows, b0, b1, k0, k1, tile, 32, whole ? j.bias + j0 : nullptr, 0);
  if (!whole && j.bias != nullptr)
    for (u64 r = 0; r < rows; ++r)
      for (u64 x = 0; x < cols; ++x) tile[r * 32 + x] = tile[r * 32 + x] + j.bias[j0 + x];
  detail::bf16_round_rows(tile, 32, rows, cols, j.Ch + i0 * j.ldh + j0, j.ldh);
}

// One 32 x 32 block of C: rows [i0, i0 + 32) (packed at a) and the columns of panels q, q + 1, summing
// the k of its range that fall in [kc0, kc1). A chunk after the first (kc0 > 0) continues from the
// sums the earlier ones left in C (float32 sums stored and reloaded exactly: a whole block's sums are
// those of one pass).
void run_block(const Job& j, detail::Bf16BlockKernel kernel, const std::uint16_t* a, u64 i0, u64 q, u64 kc0,
               u64 kc1) {
  const u64 rows = std::min<u64>(32, j.M - i0), j0 = q * 16, cols = std::min<u64>(32, j.N - j0);
  if (j.band == GemmBand::LowerCols && j0 > i0 + rows - 1) return;
  u64 k0 = 0, k1 = j.Kp;
  if (j.band == GemmBand::KUpToRow) k1 = std::min(j.Kp, round_up(i0 + rows, 32));
  if (j.band == GemmBand::KFromRow) k0 = std::min(j.Kp, i0 / 32 * 32);
  k0 = std::max(k0, kc0);
  k1 = std::max(k0, std::min(k1, kc1));
  const bool first = kc0 == 0, last = kc1 >= j.Kp;
  const std::uint16_t* b0 = j.b + q * j.Kp * 16;
  const std::uint16_t* b1 = cols > 16 ? b0 + j.Kp * 16 : b0;
  // A whole block is written to C directly: an accumulating product's sums start from C, and a bias
  // written over C itself (Y == C) is where the sums start (one rounding order of several; bfloat16
  // results promise float32 summation error only).
  if (j.Ch != nullptr) return rounded_block(j, kernel, a, i0, j0, rows, cols, b0, b1, k0, k1);
  float* c_block = j.C + i0 * j.ldc + j0;
  if (rows == 32 && cols == 32 && j.Y == nullptr) {
    kernel(a, j.a_stride, rows, b0, b1, k0, k1, c_block, j.ldc, j.accumulate || !first ? c_block : nullptr, j.ldc);
    return;
  }
  if (rows == 32 && cols == 32 && !j.accumulate && j.Y == j.C && j.ldy == j.ldc) {
    kernel(a, j.a_stride, rows, b0, b1, k0, k1, c_block, j.ldc, first ? j.bias + j0 : c_block, first ? 0 : j.ldc);
    return;
  }
  // A partial block (or a bias into another array) goes through a tile; a later chunk's sums start
  // from C's.
  alignas(64) float tile[32 * 32];
  const float* init = nullptr;
  if (!first) {
    std::fill(std::begin(tile), std::end(tile), 0.0f);  // the tile kernel loads all 32 x 32
    for (u64 r = 0; r < rows; ++r) std::memcpy(tile + r * 32, c_block + r * j.ldc, cols * sizeof(float));
    init = tile;
  }
  kernel(a, j.a_stride, rows, b0, b1, k0, k1, tile, 32, init, 32);
  for (u64 r = 0; r < rows; ++r) {
    float* c = c_block + r * j.ldc;
    const float* t = tile + r * 32;
    if (j.accumulate && first)
      for (u64 x = 0; x < cols; ++x) c[x] += t[x];
    else
      std::memcpy(c, t, cols * sizeof(float));
    if (j.Y != nullptr && last) {
      float* y = j.Y + (i0 + r) * j.ldy + j0;
      const float* b = j.bias + j0;
      for (u64 x = 0; x < cols; ++x) y[x] = c[x] + b[x];
    }
  }
}

// The k chunk of the row-split plan: a long k is summed in chunks of at most kChunk, so a row block's
// chunk of A (32 rows) stays in the first-level cache while the column block's panels pass over it,
// and the block's sums go through C (in the second-level cache) between chunks.
constexpr u64 kChunk = 256;

u64 chunk_length(u64 Kp, GemmBand band) {
  if (band != GemmBand::Full || Kp <= 512) return Kp;
  const u64 chunks = (Kp + kChunk - 1) / kChunk;
  return round_up((Kp + chunks - 1) / chunks, 32);
}

// The calling thread's share of C, taken item by item from a counter the team shares, so a thread
// that is held up (a busy machine) simply takes fewer. Many row blocks: an item is one row block
// against one column block of B, column blocks outer so each block of B is reused from cache by the
// rows that follow it. Few row blocks (a decode row): an item is one pair of panels, all rows.
void compute_share(const Job& j, Bf16Isa isa, int threads, std::atomic<u64>& next) {
  const u64 row_blocks = (j.M + 31) / 32, pairs = (j.N + 31) / 32;
  const u64 kGroup = group_pairs(j.Kp);
  // Tiles pay off from sixteen rows; a thin product uses dot products instead.
  if (isa == Bf16Isa::Amx && j.M < 16) isa = Bf16Isa::Avx512Bf16;
  // AMX loads whole 32-row blocks of A: the rows past M are packed as zeros.
  const u64 rows_packed = isa == Bf16Isa::Amx ? round_up(j.M, 32) : j.M;
  const detail::Bf16BlockKernel kernel = block_kernel(isa);
  if (isa == Bf16Isa::Amx) detail::amx_begin();
  if (row_blocks >= static_cast<u64>(threads)) {
    const u64 items = (pairs + kGroup - 1) / kGroup * row_blocks;
    // A row block packed as it is used is rounded into the first-level cache right before the
    // column block passes over it (one column block: each row block is packed once).
    std::uint16_t* own = j.a == nullptr ? t_a_block.reserve(32 * j.a_stride) : nullptr;
    const u64 chunk = j.Ch != nullptr ? j.Kp : chunk_length(j.Kp, j.band);
    for (u64 item = next.fetch_add(1); item < items; item = next.fetch_add(1)) {
      const u64 p0 = item / row_blocks * kGroup, rb = item % row_blocks;
      const std::uint16_t* a = own != nullptr ? own : j.a + rb * 32 * j.a_stride;
      if (own != nullptr)
        pack_a(j.ta, j.M, j.K, j.a_stride, j.A, j.Ah, j.lda, rb * 32, std::min(rows_packed, rb * 32 + 32), own);
      for (u64 kc = 0; kc < j.Kp; kc += chunk)
        for (u64 p = p0; p < std::min(pairs, p0 + kGroup); ++p)
          run_block(j, kernel, a, rb * 32, 2 * p, kc, std::min(j.Kp, kc + chunk));
    }
  } else {
    for (u64 p = next.fetch_add(1); p < pairs; p = next.fetch_add(1))
      for (u64 rb = 0; rb < row_blocks; ++rb)
        run_block(j, kernel, j.a + rb * 32 * j.a_stride, rb * 32, 2 * p, 0, j.Kp);
  }
  if (isa == Bf16Isa::Amx) detail::amx_end();
}

// The team of a product: the one the float32 products take (fitted to a busy machine's run queue,
// where a descheduled thread would hold up every barrier), at most one thread per kMacsPerThread.
int thread_count(u64 macs) {
  if (macs < kParallelMacs || omp_in_parallel()) return 1;
  return static_cast<int>(
      std::max<u64>(1, std::min<u64>(static_cast<u64>(detail::team_threads()), macs / kMacsPerThread)));
}

struct Request {
  bool ta, tb;
  u64 M, N, K;
  const float* A;  // null when a_rows is given
  u64 lda;
  const float* B;  // null when packed or Bh is given
  u64 ldb;
  const Bf16PackedB* packed;
  float* C;
  u64 ldc;
  bool accumulate;
  GemmBand band;
  const float* bias;
  float* Y;
  u64 ldy;
  const Bf16Rows* a_rows = nullptr;  // op(A) already rounded (A null)
  const std::uint16_t* Ah = nullptr;  // A given rounded, row stride lda (A null)
  const std::uint16_t* Bh = nullptr;  // B given rounded, row stride ldb (B null)
  std::uint16_t* Ch = nullptr;        // C + bias wanted rounded only, row stride ldc (C null)
};

void bias_rows(const Request& r) {
  for (u64 i = 0; i < r.M; ++i) {
    const float* c = r.C + i * r.ldc;
    float* y = r.Y + i * r.ldy;
    for (u64 x = 0; x < r.N; ++x) y[x] = c[x] + r.bias[x];
  }
}

// Tiny products on the calling thread: each element sums its rounded products in order of k.
void run_direct(const Request& r) {
  auto op_a = [&](u64 i, u64 k) {
    const u64 at = r.ta ? k * r.lda + i : i * r.lda + k;
    return r.Ah != nullptr ? from_bf16(r.Ah[at]) : round_bf16(r.A[at]);
  };
  auto op_b = [&](u64 k, u64 j) {
    const u64 at = r.tb ? j * r.ldb + k : k * r.ldb + j;
    return r.Bh != nullptr ? from_bf16(r.Bh[at]) : round_bf16(r.B[at]);
  };
  for (u64 i = 0; i < r.M; ++i)
    for (u64 j = 0; j < r.N; ++j) {
      float sum = 0.0f;
      for (u64 k = 0; k < r.K; ++k) sum = std::fma(op_a(i, k), op_b(k, j), sum);
      if (r.Ch != nullptr) {
        r.Ch[i * r.ldc + j] = to_bf16(sum);
        continue;
      }
      float& c = r.C[i * r.ldc + j];
      c = r.accumulate ? c + sum : sum;
    }
  if (r.Y != nullptr) bias_rows(r);
}

// A decode row against a packed weight: each thread takes a contiguous run of panels with the
// dot-product kernel, where tiles would compute fifteen rows of zeros and the pair-by-pair plan reads
// only two streams at a time.
void one_row_packed(const Request& r, u64 Kp, int threads) {
  const std::uint16_t* a = r.a_rows != nullptr ? r.a_rows->data.get() : nullptr;
  if (a == nullptr) {
    std::uint16_t* row = t_a_buffer.reserve(Kp);
    pack_a_rows(r.ta, 1, r.K, Kp, r.A, r.lda, 0, 1, row);
    a = row;
  }
  const u64 panels = (r.N + 15) / 16;
  const auto share = [&](u64 t, u64 nt) {
    const u64 q0 = panels * t / nt, q1 = panels * (t + 1) / nt;
    detail::bf16_row_panels_avx512bf16(a, r.packed->data.get(), Kp, r.N, q0, q1, r.C, r.accumulate);
  };
  if (threads == 1) {
    share(0, 1);
  } else {
#pragma omp parallel num_threads(threads)
    share(static_cast<u64>(omp_get_thread_num()), static_cast<u64>(omp_get_num_threads()));
  }
  if (r.Y != nullptr) bias_rows(r);
}

void run(const Request& r) {
  if (r.M == 0 || r.N == 0) return;
  if (r.K == 0 && r.Ch != nullptr) {
    for (u64 i = 0; i < r.M; ++i)
      for (u64 x = 0; x < r.N; ++x) r.Ch[i * r.ldc + x] = to_bf16(r.bias != nullptr ? 0.0f + r.bias[x] : 0.0f);
    return;
  }
  if (r.K == 0) {
    if (!r.accumulate)
      for (u64 i = 0; i < r.M; ++i) std::memset(r.C + i * r.ldc, 0, r.N * sizeof(float));
    if (r.Y != nullptr) bias_rows(r);
    return;
  }
  const bool a_direct = r.A != nullptr || r.Ah != nullptr, b_direct = r.B != nullptr || r.Bh != nullptr;
  if (a_direct && b_direct && r.M * r.N * r.K <= kDirectMacs) {
    run_direct(r);
    return;
  }
  const Bf16Isa isa = detail::gemm_bf16_isa();
  const u64 Kp = round_up(r.K, 32);
  // AMX loads whole 32-row blocks of A: the rows past M are packed as zeros.
  const u64 rows_packed = isa == Bf16Isa::Amx && r.M >= 16 ? round_up(r.M, 32) : r.M;
  // A rounded A is used in place (its rows are padded to 32 and its stride is Kp). A packed here takes
  // a row stride that is not a multiple of 512 bytes: the 32 rows a block's tile loads read at one k
  // then fall in different sets of the first-level cache instead of all in a few.
  const u64 a_stride = r.a_rows != nullptr ? r.a_rows->stride : Kp % 256 == 0 ? Kp + 32 : Kp;
  const u64 panels = (r.N + 15) / 16;
  const int threads = thread_count(r.M * r.N * r.K);
  if (r.M == 1 && r.packed != nullptr && r.Ch == nullptr && r.band == GemmBand::Full && isa != Bf16Isa::Portable) {
    one_row_packed(r, Kp, threads);
    return;
  }
  // When all of B is one column block, each thread packs its row blocks of A as it takes them
  // (rounded into the first-level cache right before use) instead of all of A first.
  const bool a_on_use = r.a_rows == nullptr && (r.M + 31) / 32 >= static_cast<u64>(threads) &&
                        (panels + 1) / 2 <= group_pairs(Kp);
  std::uint16_t* a_scratch =
      r.a_rows == nullptr && !a_on_use ? t_a_buffer.reserve(rows_packed * a_stride) : nullptr;
  const std::uint16_t* a = a_scratch != nullptr ? a_scratch : r.a_rows != nullptr ? r.a_rows->data.get() : nullptr;
  const std::uint16_t* b = r.packed != nullptr ? r.packed->data.get() : nullptr;
  // An odd last panel is read as its own pair partner, so only whole panels are ever loaded.
  std::uint16_t* b_scratch = r.packed == nullptr ? t_b_buffer.reserve(panels * Kp * 16) : nullptr;
  if (b_scratch != nullptr) b = b_scratch;
  const Job job{r.M, r.N, r.K, Kp, a, a_stride, b, r.C, r.ldc, r.accumulate, r.band, r.bias, r.Y, r.ldy,
                r.ta, r.A, r.lda, r.Ah, r.Ch, r.ldc};
  const auto pack_b = [&](u64 q0, u64 q1) {
    if (r.Bh != nullptr)
      pack_rounded_b_panels(r.tb, r.K, r.N, Kp, r.Bh, r.ldb, q0, q1, b_scratch);
    else
      pack_b_panels(r.tb, r.K, r.N, Kp, r.B, r.ldb, q0, q1, b_scratch);
  };
  std::atomic<u64> next_pack{0}, next_block{0};
  if (threads == 1) {
    if (a_scratch != nullptr) pack_a(r.ta, r.M, r.K, a_stride, r.A, r.Ah, r.lda, 0, rows_packed, a_scratch);
    if (b_scratch != nullptr) pack_b(0, panels);
    compute_share(job, isa, 1, next_block);
    return;
  }
  // Packing items: 32-row blocks of A, then groups of panels of B (packed row by row across the
  // group: wider groups read longer runs of each row, narrower ones share out more evenly), taken
  // from a shared counter.
  const u64 a_items = a_scratch != nullptr ? (rows_packed + 31) / 32 : 0;
  const u64 b_group = std::clamp<u64>(panels / (4 * static_cast<u64>(threads)), 4, 16);
  const u64 b_items = b_scratch != nullptr ? (panels + b_group - 1) / b_group : 0;
#pragma omp parallel num_threads(threads)
  {
    for (u64 item = next_pack.fetch_add(1); item < a_items + b_items; item = next_pack.fetch_add(1)) {
      if (item < a_items)
        pack_a(r.ta, r.M, r.K, a_stride, r.A, r.Ah, r.lda, item * 32, std::min(rows_packed, item * 32 + 32),
               a_scratch + item * 32 * a_stride);
      else
        pack_b((item - a_items) * b_group, std::min(panels, (item - a_items + 1) * b_group));
    }
#pragma omp barrier
    compute_share(job, isa, omp_get_num_threads(), next_block);
  }
}

}  // namespace

std::uint64_t Bf16PackedB::bytes() const { return (N + 15) / 16 * Kp * 16 * sizeof(std::uint16_t); }

std::shared_ptr<const Bf16PackedB> pack_b_bf16(bool tb, std::uint64_t K, std::uint64_t N, const float* B,
                                              std::uint64_t ldb) {
  auto p = std::make_shared<Bf16PackedB>();
  p->K = K;
  p->N = N;
  p->Kp = round_up(K, 32);
  const u64 panels = (N + 15) / 16;
  p->data = std::unique_ptr<std::uint16_t[], void (*)(void*)>(alloc_halves(panels * p->Kp * 16), free_aligned);
  std::uint16_t* dst = p->data.get();
  const int threads = thread_count(panels * p->Kp * 16 * 8);
#pragma omp parallel num_threads(threads)
  {
    const u64 n = static_cast<u64>(omp_get_num_threads()), t = static_cast<u64>(omp_get_thread_num());
    pack_b_panels(tb, K, N, p->Kp, B, ldb, panels * t / n, panels * (t + 1) / n, dst);
  }
  return p;
}

std::shared_ptr<const Bf16Rows> round_rows_bf16(std::uint64_t rows, std::uint64_t cols, const float* A,
                                                std::uint64_t lda) {
  auto p = std::make_shared<Bf16Rows>();
  p->rows = rows;
  p->cols = cols;
  p->stride = round_up(std::max<u64>(cols, 1), 32);
  const u64 padded = round_up(std::max<u64>(rows, 1), 32);
  p->data = std::unique_ptr<std::uint16_t[], void (*)(void*)>(alloc_halves(padded * p->stride), free_aligned);
  std::uint16_t* dst = p->data.get();
  const u64 blocks = padded / 32;
  const int threads = thread_count(padded * p->stride * 8);
#pragma omp parallel for schedule(static) num_threads(threads)
  for (u64 b = 0; b < blocks; ++b)
    pack_a_rows(false, rows, cols, p->stride, A, lda, b * 32, b * 32 + 32, dst + b * 32 * p->stride);
  return p;
}

void gemm_bf16_rows_packed(const Bf16Rows& A, const Bf16PackedB& B, float* C, std::uint64_t ldc, bool accumulate) {
  if (A.cols != B.K) throw std::invalid_argument("gemm_bf16_rows_packed: inner dimensions disagree");
  Request r{false, false, A.rows, B.N, B.K, nullptr, 0, nullptr, 0, &B, C, ldc, accumulate, GemmBand::Full,
            nullptr, nullptr, 0};
  r.a_rows = &A;
  run(r);
}

void gemm_bf16_rows_packed_bias(const Bf16Rows& A, const Bf16PackedB& B, const float* bias, float* C,
                                std::uint64_t ldc) {
  if (A.cols != B.K) throw std::invalid_argument("gemm_bf16_rows_packed: inner dimensions disagree");
  Request r{false, false, A.rows, B.N, B.K, nullptr, 0, nullptr, 0, &B, C, ldc, false, GemmBand::Full,
            bias, C, ldc};
  r.a_rows = &A;
  run(r);
}

void gemm_bf16_rows_packed_bias_rounded(const Bf16Rows& A, const Bf16PackedB& B, const float* bias,
                                        std::uint16_t* out, std::uint64_t ldo) {
  if (A.cols != B.K) throw std::invalid_argument("gemm_bf16_rows_packed: inner dimensions disagree");
  Request r{false, false, A.rows, B.N, B.K, nullptr, 0, nullptr, 0, &B, nullptr, ldo, false, GemmBand::Full,
            bias, nullptr, 0};
  r.a_rows = &A;
  r.Ch = out;
  run(r);
}

void gemm_bf16_rows_b(bool ta, std::uint64_t M, const float* A, std::uint64_t lda, const Bf16Rows& B, float* C,
                      std::uint64_t ldc, bool accumulate) {
  gemm_bf16_rows_b(ta, M, Bf16Operand{A, nullptr, lda}, B, C, ldc, accumulate);
}

void gemm_bf16_rows_b(bool ta, std::uint64_t M, Bf16Operand A, const Bf16Rows& B, float* C, std::uint64_t ldc,
                      bool accumulate) {
  Request r{ta, false, M, B.cols, B.rows, A.rounded != nullptr ? nullptr : A.values, A.ld, nullptr, B.stride,
            nullptr, C, ldc, accumulate, GemmBand::Full, nullptr, nullptr, 0};
  r.Ah = A.rounded;
  r.Bh = B.data.get();
  run(r);
}

void gemm_bf16(bool ta, bool tb, std::uint64_t M, std::uint64_t N, std::uint64_t K, const float* A,
               std::uint64_t lda, const float* B, std::uint64_t ldb, float* C, std::uint64_t ldc, bool accumulate) {
  run(Request{ta, tb, M, N, K, A, lda, B, ldb, nullptr, C, ldc, accumulate, GemmBand::Full, nullptr, nullptr, 0});
}

void gemm_bf16_bias(bool ta, bool tb, std::uint64_t M, std::uint64_t N, std::uint64_t K, const float* A,
                    std::uint64_t lda, const float* B, std::uint64_t ldb, float* C, std::uint64_t ldc,
                    const float* bias, float* Y, std::uint64_t ldy) {
  run(Request{ta, tb, M, N, K, A, lda, B, ldb, nullptr, C, ldc, false, GemmBand::Full, bias, Y, ldy});
}

void gemm_bf16_band(GemmBand band, bool ta, bool tb, std::uint64_t M, std::uint64_t N, std::uint64_t K,
                    const float* A, std::uint64_t lda, const float* B, std::uint64_t ldb, float* C,
                    std::uint64_t ldc) {
  run(Request{ta, tb, M, N, K, A, lda, B, ldb, nullptr, C, ldc, false, band, nullptr, nullptr, 0});
}

void gemm_bf16_band(GemmBand band, bool ta, bool tb, std::uint64_t M, std::uint64_t N, std::uint64_t K,
                    Bf16Operand A, Bf16Operand B, float* C, std::uint64_t ldc) {
  Request r{ta, tb, M, N, K, A.rounded != nullptr ? nullptr : A.values, A.ld, B.rounded != nullptr ? nullptr : B.values,
            B.ld, nullptr, C, ldc, false, band, nullptr, nullptr, 0};
  r.Ah = A.rounded;
  r.Bh = B.rounded;
  run(r);
}

void gemm_bf16_band_rounded(GemmBand band, bool ta, bool tb, std::uint64_t M, std::uint64_t N, std::uint64_t K,
                            Bf16Operand A, Bf16Operand B, std::uint16_t* out, std::uint64_t ldo) {
  Request r{ta, tb, M, N, K, A.rounded != nullptr ? nullptr : A.values, A.ld, B.rounded != nullptr ? nullptr : B.values,
            B.ld, nullptr, nullptr, ldo, false, band, nullptr, nullptr, 0};
  r.Ah = A.rounded;
  r.Bh = B.rounded;
  r.Ch = out;
  run(r);
}

void gemm_bf16_packed(bool ta, std::uint64_t M, const float* A, std::uint64_t lda, const Bf16PackedB& B, float* C,
                      std::uint64_t ldc, bool accumulate, const float* bias, float* Y, std::uint64_t ldy) {
  run(Request{ta, false, M, B.N, B.K, A, lda, nullptr, 0, &B, C, ldc, accumulate, GemmBand::Full, bias, Y, ldy});
}

}  // namespace corvane
