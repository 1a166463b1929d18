#include "nn/gpt2.h"

#include <stdexcept>
#include <string>

#include "autograd/checkpoint.h"
#include "core/precision.h"
#include "ops/branches.h"
#include "ops/ops.h"

namespace corvane::nn {

namespace {

// The shapes GPT2's constructor will allocate, checked in construction order with the checks the
// allocations would make, so an impossible configuration fails before gigabytes are filled. Every
// block has the shapes of the first.
void check_gpt2_shapes(const GPT2Config& c) {
  Matrix::check_dimensions(c.vocab, c.d);  // wte
  Matrix::check_dimensions(c.n_ctx, c.d);  // wpe
  if (c.n_layers > 0) {
    Matrix::check_dimensions(1, c.d);  // ln_1
    checked_head_dim(c.d, c.n_heads);
    const std::uint64_t linears[][2] = {{c.d, 3 * c.d}, {c.d, c.d}, {c.d, 4 * c.d}, {4 * c.d, c.d}};
    for (const auto& [in, out] : linears) {
      Matrix::check_dimensions(in, out);
      Matrix::check_dimensions(1, out);
    }
  }
  Matrix::check_dimensions(1, c.d);  // ln_f
}

}  // namespace

Block::Block(std::uint64_t d, std::uint64_t n_heads, std::uint32_t seed) {
  ln_1 = std::make_shared<LayerNorm>(d, 1e-5f);
  attn = std::make_shared<CausalSelfAttention>(d, n_heads, seed + 23u, true);
  ln_2 = std::make_shared<LayerNorm>(d, 1e-5f);
  mlp = std::make_shared<MLP>(d, 4 * d, seed + 29u);
  children.emplace_back("ln_1", ln_1);
  children.emplace_back("attn", attn);
  children.emplace_back("ln_2", ln_2);
  children.emplace_back("mlp", mlp);
}

VarPtr Block::forward(const VarPtr& x, std::uint64_t T) const {
  // Training with bfloat16 products: each branch is one node that keeps less for its backward.
  if (grad_enabled() && matmul_precision() == Precision::Bfloat16 && attn->c_attn->bias && attn->c_proj->bias &&
      mlp->c_fc->bias && mlp->c_proj->bias) {
    const VarPtr x1 = ops::attention_branch_bf16(
        x, {ln_1->weight, ln_1->bias, ln_1->eps}, {attn->c_attn->weight, attn->c_attn->bias}, attn->n_heads,
        attention_scale(attn->head_dim), T, attn->causal, {attn->c_proj->weight, attn->c_proj->bias});
    return ops::mlp_branch_bf16(x1, {ln_2->weight, ln_2->bias, ln_2->eps}, {mlp->c_fc->weight, mlp->c_fc->bias},
                                {mlp->c_proj->weight, mlp->c_proj->bias});
  }
  // Each residual addition is formed inside the branch's output projection (one node instead of two).
  const VarPtr x1 = attn->forward(ln_1->forward(x), T, x);
  return mlp->forward(ln_2->forward(x1), x1);
}

GPT2::GPT2(const GPT2Config& config_, std::uint32_t seed) : config(config_) {
  check_gpt2_shapes(config);
  wte = std::make_shared<Embedding>(config.vocab, config.d, seed + 31u);
  wpe = std::make_shared<Embedding>(config.n_ctx, config.d, seed + 37u);
  children.emplace_back("wte", wte);
  children.emplace_back("wpe", wpe);
  blocks.reserve(config.n_layers);
  for (std::uint64_t i = 0; i < config.n_layers; ++i) {
    auto block = std::make_shared<Block>(config.d, config.n_heads, seed + 41u + static_cast<std::uint32_t>(i));
    children.emplace_back("h." + std::to_string(i), block);
    blocks.push_back(std::move(block));
  }
  ln_f = std::make_shared<LayerNorm>(config.d, 1e-5f);
  children.emplace_back("ln_f", ln_f);
}

VarPtr GPT2::forward(const std::vector<std::int32_t>& ids, std::uint64_t seq_len) const {
  const std::uint64_t n = ids.size();
  std::uint64_t period = n;
  if (seq_len != 0) {
    if (config.n_ctx < seq_len) throw std::runtime_error("sequence too long");
    if (n % seq_len != 0) throw std::runtime_error("ids not a multiple of seq_len");
    period = seq_len;
  } else if (config.n_ctx < n) {
    throw std::runtime_error("sequence too long");
  }

  // Positions restart at 0 with every sequence.
  std::vector<std::int32_t> positions(n);
  for (std::uint64_t k = 0; k < n; ++k) positions[k] = static_cast<std::int32_t>(k % period);
  const VarPtr pos = wpe->forward(positions);
  VarPtr x = ops::add(wte->forward(ids), pos);

  const bool recompute = checkpoint_blocks && grad_enabled();
  for (const auto& block : blocks) {
    if (recompute) {
      x = checkpoint([block, seq_len](const VarPtr& v) { return block->forward(v, seq_len); }, x);
    } else {
      x = block->forward(x, seq_len);
    }
  }
  x = ln_f->forward(x);
  // In bfloat16 mode the tied product reads the embedding's packed copy instead of a transposed one.
  if (matmul_precision() == Precision::Bfloat16) return ops::matmul_nt(x, wte->weight);
  return ops::matmul(x, ops::transpose(wte->weight));
}

}  // namespace corvane::nn
