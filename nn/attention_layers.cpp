#include "nn/attention_layers.h"

#include <cmath>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <vector>

#include "core/parallel.h"
#include "ops/ops.h"

namespace corvane::nn {

std::uint64_t checked_head_dim(std::uint64_t d, std::uint64_t n_heads) {
  if (n_heads == 0) throw std::runtime_error("attention: n_heads must be at least 1");
  if (d % n_heads != 0) throw std::runtime_error("attention: d must divide by n_heads");
  return d / n_heads;
}

namespace {

// The projections shared by the three layers, registered as children c_attn then c_proj.
void add_projections(std::vector<std::pair<std::string, std::shared_ptr<Module>>>& children,
                     std::shared_ptr<Linear>& c_attn, std::shared_ptr<Linear>& c_proj, std::uint64_t d,
                     std::uint32_t seed) {
  c_attn = std::make_shared<Linear>(d, 3 * d, true, seed + 11u);
  c_proj = std::make_shared<Linear>(d, d, true, seed + 13u);
  children.emplace_back("c_attn", c_attn);
  children.emplace_back("c_proj", c_proj);
}

// Columns [c0, c0 + w) of m as a new [rows(m), w] matrix.
Matrix columns_of(const Matrix& m, std::uint64_t c0, std::uint64_t w) {
  Matrix out = Matrix::uninitialized(m.rows(), w);
  const std::uint64_t C = m.cols();
  for (std::uint64_t r = 0; r < m.rows(); ++r)
    std::memcpy(out.data() + r * w, m.data() + r * C + c0, w * sizeof(float));
  return out;
}

// dst columns [c0, c0 + cols(src)) = src; rows agree.
void put_columns(Matrix& dst, std::uint64_t c0, const Matrix& src) {
  const std::uint64_t C = dst.cols(), w = src.cols();
  for (std::uint64_t r = 0; r < src.rows(); ++r)
    std::memcpy(dst.data() + r * C + c0, src.data() + r * w, w * sizeof(float));
}

// dst columns [c0, c0 + w) = 0.
void clear_columns(Matrix& dst, std::uint64_t c0, std::uint64_t w) {
  const std::uint64_t C = dst.cols();
  for (std::uint64_t r = 0; r < dst.rows(); ++r) std::memset(dst.data() + r * C + c0, 0, w * sizeof(float));
}

// body(h) for every head, heads spread over threads when the work is large (the operations inside
// then run on their thread alone). The exception of the first failing head, in head order, is
// rethrown on the calling thread.
template <class Body>
void for_each_head(std::uint64_t n_heads, std::uint64_t work, Body body) {
  std::vector<std::exception_ptr> errors(n_heads);
#pragma omp parallel for schedule(dynamic) if (n_heads > 1 && work >= detail::kParallelWork)
  for (std::int64_t h = 0; h < static_cast<std::int64_t>(n_heads); ++h) {
    try {
      body(static_cast<std::uint64_t>(h));
    } catch (...) {
      errors[static_cast<std::size_t>(h)] = std::current_exception();
    }
  }
  for (const std::exception_ptr& e : errors)
    if (e) std::rethrow_exception(e);
}

// Linear-attention heads (the softmax layers use the ops' own heads operations, which read q, k, v in
// place). qkv = c_attn(x) [rows, 3d]; head h reads columns [h·hd, (h+1)·hd) of each third. The heads
// are independent, so they run side by side; each one's result and gradient land in its own columns.
// The heads form one node over qkv: each head's q, k, v are leaves holding their column copies, and
// the node's backward step runs the heads' own steps and writes their gradients into one [rows, 3d]
// matrix, instead of one zero-padded [rows, 3d] gradient per slice and a concatenation node.
template <class HeadOp>
VarPtr multi_head(const Linear& c_attn, const Linear& c_proj, const VarPtr& x, std::uint64_t n_heads,
                  std::uint64_t head_dim, HeadOp&& head_op) {
  const VarPtr qkv = c_attn.forward(x);
  const std::uint64_t d = n_heads * head_dim, rows = qkv->value.rows();
  // The heads' inputs require gradients only when this call records, so no head records on its own
  // (worker threads have their own recording switch).
  const bool rec = grad_enabled() && qkv->requires_grad;
  device::materialize(qkv->value);
  std::vector<VarPtr> ins(3 * n_heads), outs(n_heads);
  Matrix y = Matrix::uninitialized(rows, d);
  const std::uint64_t work = rows * rows * d;
  for_each_head(n_heads, work, [&](std::uint64_t h) {
    for (std::uint64_t part = 0; part < 3; ++part)
      ins[3 * h + part] = std::make_shared<Variable>(columns_of(qkv->value, part * d + h * head_dim, head_dim), rec);
    outs[h] = head_op(ins[3 * h], ins[3 * h + 1], ins[3 * h + 2]);
    device::materialize(outs[h]->value);
    put_columns(y, h * head_dim, outs[h]->value);
  });
  auto heads = std::make_shared<Variable>(std::move(y), rec);
  if (rec) {
    heads->parents = {qkv};
    Variable* self = heads.get();  // plain pointer: the node owns its step
    heads->backward_fn = [self, ins = std::move(ins), outs = std::move(outs), n_heads, head_dim, d, work] {
      const Matrix& G = self->grad;
      device::materialize(G);
      // Every column of D is written below: a head's gradient, or zeros where it has none.
      Matrix D = Matrix::uninitialized(G.rows(), 3 * d);
      // The heads' nodes keep their gradients across backward passes, as separate graph nodes would.
      for_each_head(n_heads, work, [&](std::uint64_t h) {
        Variable& o = *outs[h];
        o.accumulate(columns_of(G, h * head_dim, head_dim));
        if (o.backward_fn) o.backward_fn();
        for (std::uint64_t part = 0; part < 3; ++part) {
          Matrix& g = ins[3 * h + part]->grad;
          if (g.rows() == 0) {
            clear_columns(D, part * d + h * head_dim, head_dim);
            continue;
          }
          device::materialize(g);
          put_columns(D, part * d + h * head_dim, g);
        }
      });
      self->parents[0]->accumulate(std::move(D));
    };
  }
  return c_proj.forward(heads);
}

float attention_scale(std::uint64_t head_dim) { return 1.0f / std::sqrt(static_cast<float>(head_dim)); }

}  // namespace

CausalSelfAttention::CausalSelfAttention(std::uint64_t d, std::uint64_t n_heads_, std::uint32_t seed, bool causal_)
    : n_heads(n_heads_), head_dim(checked_head_dim(d, n_heads_)), causal(causal_) {
  add_projections(children, c_attn, c_proj, d, seed);
}

VarPtr CausalSelfAttention::forward(const VarPtr& x, std::uint64_t T) const {
  return c_proj->forward(ops::fused_attention_heads(c_attn->forward(x), n_heads, attention_scale(head_dim), T, causal));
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
  return multi_head(*c_attn, *c_proj, x, n_heads, head_dim, [&](const VarPtr& q, const VarPtr& k, const VarPtr& v) {
    return ops::kimi_attention(q, k, v, causal, T);
  });
}

}  // namespace corvane::nn
