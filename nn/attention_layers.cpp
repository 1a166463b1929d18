#include "nn/attention_layers.h"

#include <cmath>
#include <stdexcept>
#include <vector>

#include "ops/ops.h"

namespace corvane::nn {

namespace {

std::uint64_t checked_head_dim(std::uint64_t d, std::uint64_t n_heads) {
  if (n_heads == 0) throw std::runtime_error("attention: n_heads must be at least 1");
  if (d % n_heads != 0) throw std::runtime_error("attention: d must divide by n_heads");
  return d / n_heads;
}

// The projections shared by the three layers, registered as children c_attn then c_proj.
void add_projections(std::vector<std::pair<std::string, std::shared_ptr<Module>>>& children,
                     std::shared_ptr<Linear>& c_attn, std::shared_ptr<Linear>& c_proj, std::uint64_t d,
                     std::uint32_t seed) {
  c_attn = std::make_shared<Linear>(d, 3 * d, true, seed + 11u);
  c_proj = std::make_shared<Linear>(d, d, true, seed + 13u);
  children.emplace_back("c_attn", c_attn);
  children.emplace_back("c_proj", c_proj);
}

// qkv = c_attn(x) [rows, 3d]; head h reads columns [h·hd, (h+1)·hd) of each third; heads run in order.
template <class HeadOp>
VarPtr multi_head(const Linear& c_attn, const Linear& c_proj, const VarPtr& x, std::uint64_t n_heads,
                  std::uint64_t head_dim, HeadOp&& head_op) {
  const VarPtr qkv = c_attn.forward(x);
  const std::uint64_t d = n_heads * head_dim;
  std::vector<VarPtr> heads;
  heads.reserve(n_heads);
  for (std::uint64_t h = 0; h < n_heads; ++h) {
    const std::uint64_t c0 = h * head_dim, c1 = c0 + head_dim;
    VarPtr q = ops::slice_cols(qkv, c0, c1);
    VarPtr k = ops::slice_cols(qkv, d + c0, d + c1);
    VarPtr v = ops::slice_cols(qkv, 2 * d + c0, 2 * d + c1);
    heads.push_back(head_op(q, k, v));
  }
  return c_proj.forward(ops::concat_cols(heads));
}

float attention_scale(std::uint64_t head_dim) { return 1.0f / std::sqrt(static_cast<float>(head_dim)); }

}  // namespace

CausalSelfAttention::CausalSelfAttention(std::uint64_t d, std::uint64_t n_heads_, std::uint32_t seed, bool causal_)
    : n_heads(n_heads_), head_dim(checked_head_dim(d, n_heads_)), causal(causal_) {
  add_projections(children, c_attn, c_proj, d, seed);
}

VarPtr CausalSelfAttention::forward(const VarPtr& x, std::uint64_t T) const {
  const float scale = attention_scale(head_dim);
  return multi_head(*c_attn, *c_proj, x, n_heads, head_dim, [&](const VarPtr& q, const VarPtr& k, const VarPtr& v) {
    return ops::fused_attention(q, k, v, scale, T, causal);
  });
}

SlidingWindowAttention::SlidingWindowAttention(std::uint64_t d, std::uint64_t n_heads_, std::uint64_t window_,
                                               std::uint64_t n_global_, std::uint32_t seed)
    : n_heads(n_heads_), head_dim(checked_head_dim(d, n_heads_)), window(window_), n_global(n_global_) {
  add_projections(children, c_attn, c_proj, d, seed);
}

VarPtr SlidingWindowAttention::forward(const VarPtr& x, std::uint64_t T) const {
  const float scale = attention_scale(head_dim);
  return multi_head(*c_attn, *c_proj, x, n_heads, head_dim, [&](const VarPtr& q, const VarPtr& k, const VarPtr& v) {
    return ops::swa_attention(q, k, v, scale, window, n_global, T);
  });
}

KimiLinearAttention::KimiLinearAttention(std::uint64_t d, std::uint64_t n_heads_, std::uint32_t seed, bool causal_)
    : n_heads(n_heads_), head_dim(checked_head_dim(d, n_heads_)), causal(causal_) {
  add_projections(children, c_attn, c_proj, d, seed);
}

VarPtr KimiLinearAttention::forward(const VarPtr& x, std::uint64_t T) const {
  return multi_head(*c_attn, *c_proj, x, n_heads, head_dim, [&](const VarPtr& q, const VarPtr& k, const VarPtr& v) {
    return ops::kimi_attention(q, k, v, causal, T);
  });
}

}  // namespace corvane::nn
