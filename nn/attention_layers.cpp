/*
 * Each forward pass takes the same route: c_attn turns a row of d values into 3d, one ops call
 * attends within every head and returns the heads joined, and c_proj brings the result back
 * through a d by d projection. The constructors settle the head size first and then build both
 * projections through one helper.
 */
#include "nn/attention_layers.h"

#include <cmath>
#include <stdexcept>
#include <vector>

#include "ops/ops.h"

namespace corvane::nn {

std::uint64_t checked_head_dim(std::uint64_t d, std::uint64_t n_heads) {
  // Must precede the remainder test, since d % 0 is undefined. With d = 768, 12 heads give 64
  // columns each, while d = 770 leaves remainder 2 and throws.
  if (n_heads == 0) throw std::runtime_error("attention: n_heads must be at least 1");
  if (d % n_heads != 0) throw std::runtime_error("attention: d must divide by n_heads");
  return d / n_heads;
}

namespace {

// The projections shared by the three layers, registered as children c_attn then c_proj.
void add_projections(std::vector<std::pair<std::string, std::shared_ptr<Module>>>& children,
                     std::shared_ptr<Linear>& c_attn, std::shared_ptr<Linear>& c_proj, std::uint64_t d,
                     std::uint32_t seed) {
  // The distinct seed offsets keep the two weight matrices from starting on the same random
  // stream.
  c_attn = std::make_shared<Linear>(d, 3 * d, true, seed + 11u);
  c_proj = std::make_shared<Linear>(d, d, true, seed + 13u);
  // The member and the children entry share one Linear, so a change to its parameters through
  // either is seen by both.
  children.emplace_back("c_attn", c_attn);
  children.emplace_back("c_proj", c_proj);
}

}  // namespace

// A head_dim of 64 gives 1/8 = 0.125.
float attention_scale(std::uint64_t head_dim) { return 1.0f / std::sqrt(static_cast<float>(head_dim)); }

// The head check runs in the initialiser list, so a bad head count throws before any projection is
// allocated.
CausalSelfAttention::CausalSelfAttention(std::uint64_t d, std::uint64_t n_heads_, std::uint32_t seed, bool causal_)
    : n_heads(n_heads_), head_dim(checked_head_dim(d, n_heads_)), causal(causal_) {
  add_projections(children, c_attn, c_proj, d, seed);
}

VarPtr CausalSelfAttention::heads(const VarPtr& x, std::uint64_t T) const {
  return ops::fused_attention_heads(c_attn->forward(x), n_heads, attention_scale(head_dim), T, causal);
}

VarPtr CausalSelfAttention::forward(const VarPtr& x, std::uint64_t T) const { return c_proj->forward(heads(x, T)); }

VarPtr CausalSelfAttention::forward(const VarPtr& x, std::uint64_t T, const VarPtr& residual) const {
  return c_proj->forward(heads(x, T), residual);
}

SlidingWindowAttention::SlidingWindowAttention(std::uint64_t d, std::uint64_t n_heads_, std::uint64_t window_,
                                               std::uint64_t n_global_, std::uint32_t seed)
    : n_heads(n_heads_), head_dim(checked_head_dim(d, n_heads_)), window(window_), n_global(n_global_) {
  add_projections(children, c_attn, c_proj, d, seed);
}

VarPtr SlidingWindowAttention::forward(const VarPtr& x, std::uint64_t T) const {
  return c_proj->forward(
      ops::swa_attention_heads(c_attn->forward(x), n_heads, attention_scale(head_dim), window, n_global, T));
}

KimiLinearAttention::KimiLinearAttention(std::uint64_t d, std::uint64_t n_heads_, std::uint32_t seed, bool causal_)
    : n_heads(n_heads_), head_dim(checked_head_dim(d, n_heads_)), causal(causal_) {
  add_projections(children, c_attn, c_proj, d, seed);
}

VarPtr KimiLinearAttention::forward(const VarPtr& x, std::uint64_t T) const {
  // Takes no scale, so head_dim is not read here; computing it still enforces that n_heads divides
  // d.
  return c_proj->forward(ops::kimi_attention_heads(c_attn->forward(x), n_heads, causal, T));
}

}  // namespace corvane::nn
