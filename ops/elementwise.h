// Element-wise operations: arithmetic, activations, row-wise softmax and the in-place variants.
// Every operation returns a new node (recorded when an input requires grad); the in-place
// variants (trailing underscore) change x's value and return x's own handle.
#pragma once

#include "autograd/variable.h"

namespace corvane::ops {

// a + b, a - b, a * b (Hadamard); a and b of equal shape.
VarPtr add(const VarPtr& a, const VarPtr& b);
VarPtr sub(const VarPtr& a, const VarPtr& b);
VarPtr mul(const VarPtr& a, const VarPtr& b);

// y(i, j) = x(i, j) + bias(0, j); bias is [1, cols(x)].
VarPtr add_bias(const VarPtr& x, const VarPtr& bias);
// y(i, j) = r(0, j) * x(i, j); r is [1, cols(x)].
VarPtr mul_row(const VarPtr& x, const VarPtr& r);
// y(i, j) = c(i, 0) * x(i, j); c is [rows(x), 1].
VarPtr mul_col(const VarPtr& x, const VarPtr& c);

VarPtr scale(const VarPtr& x, float s);
VarPtr add_scalar(const VarPtr& x, float s);

VarPtr relu(const VarPtr& x);
VarPtr sigmoid(const VarPtr& x);
VarPtr silu(const VarPtr& x);
// Tanh approximation.
VarPtr gelu(const VarPtr& x);
// Softmax over each row.
VarPtr softmax_row(const VarPtr& x);

VarPtr scale_(const VarPtr& x, float s);
VarPtr relu_(const VarPtr& x);
VarPtr sigmoid_(const VarPtr& x);

}  // namespace corvane::ops
