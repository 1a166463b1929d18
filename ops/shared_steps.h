// Gradient pieces that an operation shares with a fused form of it (ops::linear's one node
// differentiates like add_bias over matmul). Internal to the operations.
#pragma once

#include "autograd/variable.h"

namespace corvane::ops {

// bias += column sums of G (rows added in order).
void accumulate_bias_gradient(const Matrix& G, Variable& bias);

}  // namespace corvane::ops
