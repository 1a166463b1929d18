// Sequence operations whose cost grows linearly with the sequence length.
#pragma once

#include <cstdint>
#include <vector>

#include "autograd/variable.h"

namespace corvane::ops {

// Per-channel linear attention (see kimi::KimiLinearAttention) over B stacked sequences of
// seq_len rows (0: all rows are one sequence). q, k [rows, d], v [rows, >= d] -> [rows, d].
// Only the causal form is differentiable.
VarPtr kimi_attention(const VarPtr& q, const VarPtr& k, const VarPtr& v, bool causal = true,
                      std::uint64_t seq_len = 0);
// All heads of a linear-attention layer at once, as fused_attention_heads is for softmax attention:
// qkv [rows, 3d] holds q | k | v, head h in columns [h·hd, (h+1)·hd) of each section (hd = d / n_heads);
// the result [rows, d] holds head h's kimi_attention in the same columns. Values and gradients are
// those of slicing every head, applying kimi_attention to it and concatenating the results.
VarPtr kimi_attention_heads(const VarPtr& qkv, std::uint64_t n_heads, bool causal, std::uint64_t seq_len);

// Linear state-space scan over the rows of x [T, n]: h_t = A h_{t-1} + B * x_t (h_{-1} = 0),
// y_t = C * h_t + D x_t, with A [n, n], B [n, 1], C [1, n], D [1, 1] and * per state dimension.
VarPtr ssm_scan(const VarPtr& x, const VarPtr& a, const VarPtr& b, const VarPtr& c, const VarPtr& d);

}  // namespace corvane::ops
