// bfloat16 GEMM with float32 sums: C = op(A)·op(B) (or C += ...) on raw row-major float32 arrays, with
// the same layout conventions, transposes, bands and bias epilogue as gemm_f32 (core/gemm.h). Both
// operands are rounded to bfloat16 (round to nearest even) while they are packed; the products of
// bfloat16 pairs are exact in float32 and are summed in float32, so a result differs from the float64
// product of the rounded operands by float32 summation error only.
#pragma once

#include <cstdint>
#include <memory>

#include "core/gemm.h"

namespace corvane {

// op(B) rounded and packed once, for reuse across products (a weight matrix): panels of 16 columns,
// each holding for every pair of k the 16 columns' two bfloat16 values side by side (k padded with
// zeros to a multiple of 32, columns to a multiple of 16).
struct Bf16PackedB {
  std::uint64_t K = 0, N = 0, Kp = 0;
  std::unique_ptr<std::uint16_t[], void (*)(void*)> data{nullptr, nullptr};
  // Bytes held by the packed copy.
  std::uint64_t bytes() const;
};

std::shared_ptr<const Bf16PackedB> pack_b_bf16(bool tb, std::uint64_t K, std::uint64_t N, const float* B,
                                              std::uint64_t ldb);

// A matrix rounded to bfloat16 once, for products that share it as an operand (a layer's output
// gradient G feeds both G·Wᵀ and Xᵀ·G): row-major, rows padded with zeros to a multiple of 32 and
// columns (stride) to a multiple of 32, the layout of a packed A.
struct Bf16Rows {
  std::uint64_t rows = 0, cols = 0, stride = 0;
  std::unique_ptr<std::uint16_t[], void (*)(void*)> data{nullptr, nullptr};
};

std::shared_ptr<const Bf16Rows> round_rows_bf16(std::uint64_t rows, std::uint64_t cols, const float* A,
                                                std::uint64_t lda);

void gemm_bf16(bool ta, bool tb, std::uint64_t M, std::uint64_t N, std::uint64_t K, const float* A,
               std::uint64_t lda, const float* B, std::uint64_t ldb, float* C, std::uint64_t ldc, bool accumulate);

// C = op(A)·op(B) and Y = C + bias, as gemm_f32_bias (Y may be C itself).
void gemm_bf16_bias(bool ta, bool tb, std::uint64_t M, std::uint64_t N, std::uint64_t K, const float* A,
                    std::uint64_t lda, const float* B, std::uint64_t ldb, float* C, std::uint64_t ldc,
                    const float* bias, float* Y, std::uint64_t ldy);

// C = op(A)·op(B) over the band, as gemm_f32_band.
void gemm_bf16_band(GemmBand band, bool ta, bool tb, std::uint64_t M, std::uint64_t N, std::uint64_t K,
                    const float* A, std::uint64_t lda, const float* B, std::uint64_t ldb, float* C,
                    std::uint64_t ldc);

// An operand of a banded product: float32 values, rounded as they are packed, or values rounded
// already (bfloat16 bits, as a kept activation holds them); row-major with row stride ld.
struct Bf16Operand {
  const float* values = nullptr;
  const std::uint16_t* rounded = nullptr;
  std::uint64_t ld = 0;
};

// gemm_bf16_band with either operand given rounded; the same bits as the float32 form of the same
// values.
void gemm_bf16_band(GemmBand band, bool ta, bool tb, std::uint64_t M, std::uint64_t N, std::uint64_t K,
                    Bf16Operand A, Bf16Operand B, float* C, std::uint64_t ldc);

// The same product rounded to bfloat16 into out (row stride ldo), for a consumer that reads it only
// rounded: the bits of that product's C rounded, without C in memory.
void gemm_bf16_band_rounded(GemmBand band, bool ta, bool tb, std::uint64_t M, std::uint64_t N, std::uint64_t K,
                            Bf16Operand A, Bf16Operand B, std::uint16_t* out, std::uint64_t ldo);

// The forms with a packed B: C (+)= op(A)·B, and when bias is given Y = C + bias.
void gemm_bf16_packed(bool ta, std::uint64_t M, const float* A, std::uint64_t lda, const Bf16PackedB& B, float* C,
                      std::uint64_t ldc, bool accumulate, const float* bias = nullptr, float* Y = nullptr,
                      std::uint64_t ldy = 0);

// C (+)= A·B with A given rounded (A.cols == B.K).
void gemm_bf16_rows_packed(const Bf16Rows& A, const Bf16PackedB& B, float* C, std::uint64_t ldc, bool accumulate);

// C = A·B + bias with A given rounded: the sums start from the bias as gemm_bf16_packed's bias epilogue
// over C itself (Y == C) starts them, so C has the bits of that product of A's float form.
void gemm_bf16_rows_packed_bias(const Bf16Rows& A, const Bf16PackedB& B, const float* bias, float* C,
                                std::uint64_t ldc);

// The same product rounded to bfloat16 into out (row stride ldo), for a consumer that reads it only
// rounded: the bits of gemm_bf16_rows_packed_bias's C rounded, without C in memory.
void gemm_bf16_rows_packed_bias_rounded(const Bf16Rows& A, const Bf16PackedB& B, const float* bias,
                                        std::uint16_t* out, std::uint64_t ldo);

// C (+)= op(A)·B with B given rounded, its rows the k of the product (B.rows == K).
void gemm_bf16_rows_b(bool ta, std::uint64_t M, const float* A, std::uint64_t lda, const Bf16Rows& B, float* C,
                      std::uint64_t ldc, bool accumulate);
// The same with A given as floats or rounded (row stride A.ld).
void gemm_bf16_rows_b(bool ta, std::uint64_t M, Bf16Operand A, const Bf16Rows& B, float* C, std::uint64_t ldc,
                      bool accumulate);

}  // namespace corvane

namespace corvane::detail {

// Kernel families of the bf16 GEMM. Auto picks AMX tiles when the CPU has them and Linux grants the
// tile state, else AVX512-BF16 dot products when the CPU has them, else the portable kernels.
enum class Bf16Isa { Auto, Amx, Avx512Bf16, Portable };

// Test hook: forces a family for the whole process; a family this machine cannot run falls back to
// the next one down. Returns the family now in effect (never Auto).
Bf16Isa set_gemm_bf16_isa(Bf16Isa isa);
// The family the bf16 products use now (never Auto).
Bf16Isa gemm_bf16_isa();
// Its name: "amx", "avx512_bf16" or "portable".
const char* bf16_isa_name(Bf16Isa isa);
// Test hook: behave as if Linux refused the AMX tile state (true) or ask it again (false).
void simulate_amx_refusal(bool refuse);
// Test hook: pack with the AVX2 loops even where AVX-512 is available (true), or not (false).
void disable_bf16_pack_avx512(bool off);

// Block kernels: a 32 x 32 float tile of C (row stride ldt, overwritten) from rows [0, rows) of a
// packed A (bfloat16, row stride a_stride elements, rows padded with zeros to 32) and two column
// panels b0, b1 of a Bf16PackedB (b1 may repeat b0 when only one panel remains), summing k in
// [k0, k1), both multiples of 32. The sums start from zero, or, when init is given, from the 32 x 32
// floats at init (row stride ld_init; 0 repeats one row, a bias): whole blocks only (rows == 32).
// Rows at and beyond `rows` of the tile are left undefined.
using Bf16BlockKernel = void (*)(const std::uint16_t* a, std::uint64_t a_stride, std::uint64_t rows,
                                 const std::uint16_t* b0, const std::uint16_t* b1, std::uint64_t k0,
                                 std::uint64_t k1, float* tile, std::uint64_t ldt, const float* init,
                                 std::uint64_t ld_init);
void bf16_block_portable(const std::uint16_t* a, std::uint64_t a_stride, std::uint64_t rows,
                         const std::uint16_t* b0, const std::uint16_t* b1, std::uint64_t k0, std::uint64_t k1,
                         float* tile, std::uint64_t ldt, const float* init, std::uint64_t ld_init);
void bf16_block_avx512bf16(const std::uint16_t* a, std::uint64_t a_stride, std::uint64_t rows,
                           const std::uint16_t* b0, const std::uint16_t* b1, std::uint64_t k0, std::uint64_t k1,
                           float* tile, std::uint64_t ldt, const float* init, std::uint64_t ld_init);
void bf16_block_amx(const std::uint16_t* a, std::uint64_t a_stride, std::uint64_t rows, const std::uint16_t* b0,
                    const std::uint16_t* b1, std::uint64_t k0, std::uint64_t k1, float* tile, std::uint64_t ldt,
                    const float* init, std::uint64_t ld_init);
// One row a (rounded, Kp values) times panels [q0, q1) of a packed B (Kp rows, N columns) into
// c[16 q0, min(N, 16 q1)), or added to it (core/gemv_bf16_avx512.cpp; where the CPU has AVX512-BF16).
void bf16_row_panels_avx512bf16(const std::uint16_t* a, const std::uint16_t* b, std::uint64_t Kp, std::uint64_t N,
                                std::uint64_t q0, std::uint64_t q1, float* c, bool accumulate);
// AVX-512 packing loops (core/gemm_bf16_pack_avx512.cpp), rounding as to_bf16 does, bit for bit; run
// only where bf16_pack_avx512_usable() holds (the CPU has AVX-512F).
bool bf16_pack_avx512_usable();
// n floats of src rounded into dst as the products' packing rounds them (the AVX-512 loop where usable).
void bf16_round_run(const float* src, std::uint64_t n, std::uint16_t* dst);
// rows x cols floats of src (row stride lds) rounded into dst (row stride ldd), likewise.
void bf16_round_rows(const float* src, std::uint64_t lds, std::uint64_t rows, std::uint64_t cols, std::uint16_t* dst,
                     std::uint64_t ldd);
void bf16_round_rows_avx512(const float* src, std::uint64_t lds, std::uint64_t rows, std::uint64_t cols,
                            std::uint16_t* dst, std::uint64_t ldd);
// Whether those loops may round with vcvtne2ps2bf16 (the CPU has AVX512-BF16).
bool bf16_convert_usable();
// n floats of src rounded into dst.
void bf16_round_run_avx512(const float* src, std::uint64_t n, std::uint16_t* dst);
// Rows 2p and 2p + 1 of src (16 values each, row stride ld), p in [0, pairs), as sixteen pairs each
// (the even row's value first) into dst + 32 p (64-byte aligned).
void bf16_pair_rows_avx512(const float* src, std::uint64_t ld, std::uint64_t pairs, std::uint16_t* dst);
// A 32 x 16 block of src (row stride ld) transposed: column c's 32 values into dst + c * dst_stride.
void bf16_pairs_transposed_avx512(const float* src, std::uint64_t ld, std::uint16_t* dst,
                                  std::uint64_t dst_stride);
// Sixteen rows of 32 values (row stride ld) as sixteen groups of pairs: dst + 32 p (64-byte aligned)
// holds pair p (values 2p, 2p + 1) of rows 0 to 15, the layout of a Bf16PackedB panel.
void bf16_runs_transposed_avx512(const float* src, std::uint64_t ld, std::uint16_t* dst);
// bf16_pairs_transposed_avx512 for values rounded already: a 32 x 16 block of bfloat16 values.
void bf16_rounded_pairs_transposed_avx512(const std::uint16_t* src, std::uint64_t ld, std::uint16_t* dst,
                                          std::uint64_t dst_stride);
// bf16_runs_transposed_avx512 for values rounded already: sixteen rows of 32 bfloat16 values (row stride ld).
void bf16_rounded_runs_transposed_avx512(const std::uint16_t* src, std::uint64_t ld, std::uint16_t* dst);
// Loads the AMX tile configuration on the calling thread (tile state is per thread) and releases it.
void amx_begin();
void amx_end();

}  // namespace corvane::detail
