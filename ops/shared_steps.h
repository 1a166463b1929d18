// Backward steps that an operation shares with a fused form of it (ops::linear records the nodes of
// matmul and add_bias with their own steps). Internal to the operations.
#pragma once

#include "autograd/variable.h"

namespace corvane::ops {

// out = matmul(a, b): a += G·bᵀ, b += aᵀ·G.
void matmul_backward(Variable* out);
// out = add_bias(x, bias): x += G, bias += column sums of G.
void add_bias_backward(Variable* out);

}  // namespace corvane::ops
