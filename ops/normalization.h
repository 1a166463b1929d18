// Normalisation, embedding and loss: operations that keep forward state for their backward step.
#pragma once

#include <cstdint>
#include <vector>

#include "autograd/variable.h"

namespace corvane::ops {

// Per-row layer normalisation, y = x̂ * gamma + beta (biased variance). gamma, beta: [1, cols(x)].
VarPtr layernorm(const VarPtr& x, const VarPtr& gamma, const VarPtr& beta, float eps);
// Per-row RMS normalisation with gain w [1, cols(x)]; epsilon is fixed at 1e-5.
VarPtr rmsnorm(const VarPtr& x, const VarPtr& w);
// Row gather: row i of the result is row ids[i] of table. Backward scatter-adds into table's gradient.
VarPtr embedding(const VarPtr& table, const std::vector<std::int32_t>& ids);
// Mean softmax cross-entropy over the rows of logits, one target column per row; [1, 1] result.
VarPtr cross_entropy(const VarPtr& logits, const std::vector<std::int32_t>& targets);

}  // namespace corvane::ops
