// Single-head softmax attention (full/causal and sliding-window) and rotary positions.
// Rows are B sequences of T tokens stacked; seq_len = 0 means one sequence of all rows.
#pragma once

#include <cstdint>
#include <vector>

#include "autograd/variable.h"

namespace corvane::ops {

// softmax(scale * q kᵀ, masked to each sequence, causally if asked) · v. q, k: [rows, dk]; v: [rows, dv].
VarPtr fused_attention(const VarPtr& q, const VarPtr& k, const VarPtr& v, float scale, std::uint64_t seq_len,
                       bool causal);
// Causal attention over the last `window` positions (own included) plus the first n_global of the sequence.
VarPtr swa_attention(const VarPtr& q, const VarPtr& k, const VarPtr& v, float scale, std::uint64_t window,
                     std::uint64_t n_global, std::uint64_t seq_len);
// All heads of an attention layer at once: qkv [rows, 3d] holds q | k | v, head h in columns
// [h·hd, (h+1)·hd) of each section (hd = d / n_heads); the result [rows, d] holds head h's output in
// the same columns. Values and gradients are those of slicing every head, applying the single-head
// operation to it and concatenating the results, without copying the slices.
VarPtr fused_attention_heads(const VarPtr& qkv, std::uint64_t n_heads, float scale, std::uint64_t seq_len,
                             bool causal);
VarPtr swa_attention_heads(const VarPtr& qkv, std::uint64_t n_heads, float scale, std::uint64_t window,
                           std::uint64_t n_global, std::uint64_t seq_len);
// Additive mask [rows, rows]: -1e9 across sequence blocks (and above the diagonal when causal), else 0.
Matrix attention_mask(std::uint64_t rows, std::uint64_t seq_len, bool causal);
// Rotary embedding of the query and key sections of a packed [rows, 3d] q|k|v matrix.
VarPtr apply_rope(const VarPtr& x, const std::vector<std::int32_t>& positions, float base, std::uint64_t head_dim,
                  bool per_head);

}  // namespace corvane::ops
