// Multi-head attention layers: fused q|k|v projection, per-head attention on column slices,
// heads joined by columns, output projection. They differ only in the per-head operation.
#pragma once

#include <cstdint>
#include <memory>

#include "nn/layers.h"

namespace corvane::nn {

// d / n_heads; refuses n_heads 0 and a d that n_heads does not divide.
std::uint64_t checked_head_dim(std::uint64_t d, std::uint64_t n_heads);
// 1/sqrt(head_dim): the softmax layers' score scale.
float attention_scale(std::uint64_t head_dim);

// Softmax attention per head (ops::fused_attention), scale 1/sqrt(head_dim).
class CausalSelfAttention : public Module {
 public:
  CausalSelfAttention(std::uint64_t d, std::uint64_t n_heads, std::uint32_t seed, bool causal);
  // x [rows, d], rows a multiple of T (T = 0: one sequence) -> [rows, d].
  VarPtr forward(const VarPtr& x, std::uint64_t T) const;
  // add(residual, forward(x, T)), the sum formed in the output projection.
  VarPtr forward(const VarPtr& x, std::uint64_t T, const VarPtr& residual) const;

  std::shared_ptr<Linear> c_attn;
  std::shared_ptr<Linear> c_proj;
  std::uint64_t n_heads;
  std::uint64_t head_dim;
  bool causal;

 private:
  // The heads' joined results, before the output projection.
  VarPtr heads(const VarPtr& x, std::uint64_t T) const;
};

// Causal softmax attention over a sliding window plus the leading n_global positions (ops::swa_attention).
class SlidingWindowAttention : public Module {
 public:
  SlidingWindowAttention(std::uint64_t d, std::uint64_t n_heads, std::uint64_t window, std::uint64_t n_global,
                         std::uint32_t seed);
  VarPtr forward(const VarPtr& x, std::uint64_t T) const;

  std::shared_ptr<Linear> c_attn;
  std::shared_ptr<Linear> c_proj;
  std::uint64_t n_heads;
  std::uint64_t head_dim;
  std::uint64_t window;
  std::uint64_t n_global;
};

// Per-channel linear attention per head (ops::kimi_attention), no scale.
class KimiLinearAttention : public Module {
 public:
  KimiLinearAttention(std::uint64_t d, std::uint64_t n_heads, std::uint32_t seed, bool causal);
  VarPtr forward(const VarPtr& x, std::uint64_t T) const;

  std::shared_ptr<Linear> c_attn;
  std::shared_ptr<Linear> c_proj;
  std::uint64_t n_heads;
  std::uint64_t head_dim;
  bool causal;
};

}  // namespace corvane::nn
