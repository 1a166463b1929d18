// Packed, cache-blocked float32 GEMM: C = op(A)·op(B) (or C += ...) on raw row-major arrays.
// op(A) is M x K: A(i,k) at i*lda+k, or at k*lda+i when ta. op(B) is K x N: B(k,j) at k*ldb+j,
// or at j*ldb+k when tb. C(i,j) at i*ldc+j. Transposes are folded into packing, never built.
#pragma once

#include <cstdint>

namespace corvane {

// Multithreaded over both cores for large products; small ones run on the calling thread.
// accumulate=false overwrites C (C is never read); accumulate=true adds into C.
void gemm_f32(bool ta, bool tb, std::uint64_t M, std::uint64_t N, std::uint64_t K, const float* A,
              std::uint64_t lda, const float* B, std::uint64_t ldb, float* C, std::uint64_t ldc,
              bool accumulate);

// C = op(A)·op(B) as gemm_f32 does it (same values, bit for bit), and Y = C + bias with bias one
// float per column added to every row: Y(i, j) is the float sum C(i, j) + bias[j], formed from each
// finished tile of C while it is in cache instead of in a second pass. Y may be C itself (same
// address and leading dimension: C then holds the sums); otherwise Y must not overlap C.
void gemm_f32_bias(bool ta, bool tb, std::uint64_t M, std::uint64_t N, std::uint64_t K, const float* A,
                   std::uint64_t lda, const float* B, std::uint64_t ldb, float* C, std::uint64_t ldc,
                   const float* bias, float* Y, std::uint64_t ldy);

// The part of a product a caller needs, stated by row i of C, column j and summation index k. Masked
// attention multiplies matrices whose triangles are known to be zero (or are not needed), and skips
// them at the granularity of the register tile: work shrinks by about half.
enum class GemmBand {
  Full,       // all of C, as gemm_f32
  LowerCols,  // C(i, j) for j <= i; other entries of C may be written or left as they were
  KUpToRow,   // all of C, summing only k <= i: op(A)(i, k) must be zero for k > i
  KFromRow,   // all of C, summing only k >= i: op(A)(i, k) must be zero for k < i
};

// C = op(A)·op(B) over the band (never accumulating). Where the skipped terms are the zeros the band
// promises, the values are gemm_f32's, bit for bit (up to the sign of a zero).
void gemm_f32_band(GemmBand band, bool ta, bool tb, std::uint64_t M, std::uint64_t N, std::uint64_t K,
                   const float* A, std::uint64_t lda, const float* B, std::uint64_t ldb, float* C,
                   std::uint64_t ldc);

}  // namespace corvane

namespace corvane::detail {

// Micro-kernel family used by gemm_f32. Auto picks AVX-512 when the CPU has it, else AVX2.
enum class GemmIsa { Auto, Avx2, Avx512 };

// Test hook: forces a kernel family for the whole process. Asking for Avx512 on a CPU without it
// keeps AVX2. Returns the family now in effect (never Auto).
GemmIsa set_gemm_isa(GemmIsa isa);
// The family gemm_f32 uses now (never Auto).
GemmIsa gemm_isa();

}  // namespace corvane::detail

namespace corvane::detail {

// Micro-kernels: one full MR x NR tile of C from packed panels. a holds kc steps of MR values
// (k-major), b holds kc steps of NR values (k-major, 64-byte aligned). add=false overwrites the tile.
// The _rows forms read A in place instead: MR rows of a row-major matrix, row r at a + r*lda, with
// its kc values contiguous; they give the same bits as the packed forms.
inline constexpr std::uint64_t kAvx2Mr = 6, kAvx2Nr = 16;
inline constexpr std::uint64_t kAvx512Mr = 14, kAvx512Nr = 32;
void gemm_kernel_avx2(std::uint64_t kc, const float* a, const float* b, float* c, std::uint64_t ldc, bool add);
void gemm_kernel_avx2_rows(std::uint64_t kc, const float* a, std::uint64_t lda, const float* b, float* c,
                           std::uint64_t ldc, bool add);
void gemm_kernel_avx512(std::uint64_t kc, const float* a, const float* b, float* c, std::uint64_t ldc,
                        bool add);
void gemm_kernel_avx512_rows(std::uint64_t kc, const float* a, std::uint64_t lda, const float* b, float* c,
                             std::uint64_t ldc, bool add);

}  // namespace corvane::detail
