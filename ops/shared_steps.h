// Gradient pieces that an operation shares with a fused form of it (ops::linear's one node
// differentiates like add_bias over matmul; a branch node of ops/branches.h runs layer norm,
// products and attention over its own buffers). Internal to the operations.
#pragma once

#include <cstdint>

#include "autograd/variable.h"
#include "core/gemm_bf16.h"

namespace corvane::ops {

// bias += column sums of G (rows added in order).
void accumulate_bias_gradient(const Matrix& G, Variable& bias);

// Layer norm over rows (ops/normalization.cpp). x, y: [R, C]; gamma, beta: C; mean, rstd: R.
void layernorm_forward_rows(const float* x, const float* gamma, const float* beta, float eps, float* y, float* mean,
                            float* rstd, std::int64_t R, std::int64_t C);
// dx (+)= the rows' gradient from G, x̂ rebuilt from x and the statistics.
void layernorm_backward_rows(const float* G, const float* x, const float* mean, const float* rstd,
                             const float* gamma, float* dx, std::int64_t R, std::int64_t C, bool add);
// dgamma += column sums of G * x̂, dbeta += column sums of G.
void layernorm_param_sums(const float* g, const float* x, const float* mean, const float* rstd, float* dg, float* db,
                          std::int64_t rows, std::int64_t cols);
// The backward of bfloat16 mode's layer norm in one pass over G and x: dx (+)= the rows' gradient (when
// dx is given) and, when dg is given, dg += column sums of G * x̂ and db += column sums of G. The
// parameter sums are taken over fixed blocks of rows and the blocks' sums added in order, so they do
// not depend on the thread count; their rounding differs from layernorm_param_sums', so float32 mode
// never uses this.
void layernorm_backward_one_pass(const float* G, const float* x, const float* mean, const float* rstd,
                                 const float* gamma, float* dx, bool add, float* dg, float* db, std::int64_t R,
                                 std::int64_t C);

// The causal (or full) softmax attention of every head of a [rows, 3d] q|k|v array, as
// fused_attention_heads computes it (ops/attention.cpp): y [rows, d] from qkv, and dqkv [rows, 3d]
// (overwritten) from qkv and the result's gradient g [rows, d]. qkv may be given rounded (bfloat16
// mode), its row stride qkv.ld either way; so may y (bfloat16 mode): given y_rounded, the result is
// written there rounded (row stride ld_rounded) and y is not written.
void attention_heads_forward(Bf16Operand qkv, std::uint64_t rows, std::uint64_t d, std::uint64_t n_heads, float scale,
                             std::uint64_t seq_len, bool causal, float* y, std::uint16_t* y_rounded = nullptr,
                             std::uint64_t ld_rounded = 0);
void attention_heads_backward(Bf16Operand qkv, const float* g, std::uint64_t rows, std::uint64_t d,
                              std::uint64_t n_heads, float scale, std::uint64_t seq_len, bool causal, float* dqkv);

// In bfloat16 mode a parameter (a leaf that wants a gradient) taken as the B operand of a product is
// read from its packed copy, made once and kept until the parameter changes; null otherwise.
const Bf16PackedB* packed_weight(Variable& w, bool transposed);

}  // namespace corvane::ops
