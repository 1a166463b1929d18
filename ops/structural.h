// Structural operations, reductions, the matrix product, dropout and gradient clipping.
#pragma once

#include <cstdint>
#include <vector>

#include "autograd/variable.h"

namespace corvane::ops {

// [rows(x), 1]: y(i) = sqrt(mean_j x(i, j)^2 + eps).
VarPtr rms_row(const VarPtr& x, float eps);
// [1, 1]: mean of all entries.
VarPtr mean(const VarPtr& x);
VarPtr transpose(const VarPtr& x);
// Columns c0 up to, not including, c1.
VarPtr slice_cols(const VarPtr& x, std::uint64_t c0, std::uint64_t c1);
// Side by side, in list order; all elements have the same row count.
VarPtr concat_cols(const std::vector<VarPtr>& xs);
VarPtr matmul(const VarPtr& a, const VarPtr& b);
// matmul(a, transpose(b)) as one node, b read in place: the tied output product of a language model.
VarPtr matmul_nt(const VarPtr& a, const VarPtr& b);
// add_bias(matmul(x, w), bias) as one node with the same values, leaf gradients and errors, the bias
// sum formed while the product is computed instead of in a second pass.
VarPtr linear(const VarPtr& x, const VarPtr& w, const VarPtr& bias);
// add(residual, linear(x, w, bias)) as one node, for residual streams: the same values and leaf gradients.
VarPtr linear(const VarPtr& x, const VarPtr& w, const VarPtr& bias, const VarPtr& residual);
// Inverted dropout with a mask drawn from MT19937-64 seeded with `seed`; p = 0 returns x itself.
VarPtr dropout(const VarPtr& x, float p, std::uint64_t seed);
// Scales every gradient in place so that their joint L2 norm is at most max_norm; not recorded.
// Returns the norm before clipping.
float clip_grad_norm(const std::vector<VarPtr>& params, float max_norm);

}  // namespace corvane::ops
