/*
 * Builds the parameters of the basic layers and routes their forward passes to the ops functions.
 * Constructors register matrices through reg and sub-layers through children, which is how
 * Module's traversal finds them for naming, loading and mode changes. The forward methods mostly
 * just choose an op, while Dropout also advances its own seed.
 */
#include "nn/layers.h"

#include "nn/init.h"
#include "ops/ops.h"

namespace corvane::nn {

Linear::Linear(std::uint64_t in_features, std::uint64_t out_features, bool with_bias, std::uint32_t seed) {
  // Unsigned arithmetic wraps, and the odd multiplier keeps different seeds different: seed 2
  // gives 15839.
  weight = reg("weight", init_normal(in_features, out_features, seed * 7919u + 1u));
  if (with_bias) bias = reg("bias", Matrix(1, out_features, 0.0f));
}

VarPtr Linear::forward(const VarPtr& x) const {
  return bias ? ops::linear(x, weight, bias) : ops::matmul(x, weight);
}

VarPtr Linear::forward(const VarPtr& x, const VarPtr& residual) const {
  return bias ? ops::linear(x, weight, bias, residual) : ops::add(residual, ops::matmul(x, weight));
}

LayerNorm::LayerNorm(std::uint64_t d, float eps_) : eps(eps_) {
  weight = reg("weight", Matrix(1, d, 1.0f));
  bias = reg("bias", Matrix(1, d, 0.0f));
}

VarPtr LayerNorm::forward(const VarPtr& x) const { return ops::layernorm(x, weight, bias, eps); }

Embedding::Embedding(std::uint64_t n, std::uint64_t d, std::uint32_t seed) {
  weight = reg("weight", init_normal(n, d, seed * 104729u + 3u));
}

VarPtr Embedding::forward(const std::vector<std::int32_t>& ids) const { return ops::embedding(weight, ids); }

Dropout::Dropout(float p_, std::uint64_t seed_) : p(p_), seed(seed_) {}

VarPtr Dropout::forward(const VarPtr& x) const {
  // Returning before the increment means evaluation passes between training steps do not shift the
  // sequence of masks.
  if (!training || p == 0.0f) return x;
  return ops::dropout(x, p, seed++);
}

MLP::MLP(std::uint64_t d, std::uint64_t hidden, std::uint32_t seed)
    : c_fc(std::make_shared<Linear>(d, hidden, true, seed + 17u)),
      c_proj(std::make_shared<Linear>(hidden, d, true, seed + 19u)) {
  // children and the members share the same Linear objects, so values loaded through the tree are
  // those forward uses.
  children.emplace_back("c_fc", c_fc);
  children.emplace_back("c_proj", c_proj);
}

VarPtr MLP::forward(const VarPtr& x) const { return c_proj->forward(ops::gelu(c_fc->forward(x))); }

VarPtr MLP::forward(const VarPtr& x, const VarPtr& residual) const {
  return c_proj->forward(ops::gelu(c_fc->forward(x)), residual);
}

}  // namespace corvane::nn
