#include "nn/kv_cache.h"

#include <omp.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "core/gemm.h"
#include "core/gemm_bf16.h"
#include "core/parallel.h"
#include "core/precision.h"
#include "core/vector_math.h"
#include "device/device.h"
#include "ops/ops.h"

namespace corvane::nn {

namespace {

using u64 = std::uint64_t;

// Floor of a row maximum, as the attention operations use it.
constexpr float kNoMax = -1e30f;

VarPtr constant(Matrix m) { return std::make_shared<Variable>(std::move(m), false); }

}  // namespace

KVCache::KVCache(std::shared_ptr<const GPT2> model) : model_(std::move(model)) {
  if (!model_) throw std::runtime_error("KVCache: no model");
  const GPT2Config& c = model_->config;
  keys_.resize(c.n_layers * c.n_ctx * c.d);
  values_.resize(c.n_layers * c.n_ctx * c.d);
  window_.reserve(c.n_ctx);
}

void KVCache::check_ids(const std::vector<std::int32_t>& ids) const {
  for (const std::int32_t id : ids)
    if (id < 0 || static_cast<u64>(id) >= model_->config.vocab) throw std::runtime_error("KVCache: id out of range");
}

Matrix KVCache::prefill(const std::vector<std::int32_t>& ids) {
  if (ids.empty()) throw std::runtime_error("KVCache: prefill needs at least one id");
  check_ids(ids);
  const u64 keep = std::min<u64>(ids.size(), model_->config.n_ctx);
  window_.clear();
  return extend(std::vector<std::int32_t>(ids.end() - static_cast<std::ptrdiff_t>(keep), ids.end()));
}

Matrix KVCache::step(std::int32_t id) {
  if (window_.empty()) throw std::runtime_error("KVCache: step needs a prefill first");
  check_ids({id});
  if (window_.size() < model_->config.n_ctx) return extend({id});
  // A full window slides by one: every position shifts, so the new window is run whole.
  std::vector<std::int32_t> next(window_.begin() + 1, window_.end());
  next.push_back(id);
  window_.clear();
  return extend(next);
}

// The blocks as Block::forward runs them, residual sums formed in the output projections, with the
// new keys and values written to the cache on the way. Starting from position 0, the attention is the
// layer's own operation over the new rows, so a prefill computes exactly what GPT2::forward computes;
// later rows attend to the cache.
Matrix KVCache::extend(const std::vector<std::int32_t>& ids) {
  NoGrad no_grad;
  const GPT2& m = *model_;
  const u64 n = ids.size(), p0 = window_.size(), d = m.config.d;

  std::vector<std::int32_t> positions(n);
  for (u64 k = 0; k < n; ++k) positions[k] = static_cast<std::int32_t>(p0 + k);
  const VarPtr pos = m.wpe->forward(positions);
  VarPtr x = ops::add(m.wte->forward(ids), pos);
  for (u64 l = 0; l < m.blocks.size(); ++l) {
    const Block& b = *m.blocks[l];
    const VarPtr qkv = b.attn->c_attn->forward(b.ln_1->forward(x));
    device::materialize(qkv->value);
    const float* src = qkv->value.data();
    for (u64 r = 0; r < n; ++r) {
      std::memcpy(layer_keys(l) + (p0 + r) * d, src + r * 3 * d + d, d * sizeof(float));
      std::memcpy(layer_values(l) + (p0 + r) * d, src + r * 3 * d + 2 * d, d * sizeof(float));
    }
    // Head count and scale from the layer itself: the config's n_heads is only checked when there are
    // blocks, and may be 0 without.
    const float scale = attention_scale(b.attn->head_dim);
    const VarPtr heads = p0 == 0 ? ops::fused_attention_heads(qkv, b.attn->n_heads, scale, 0, true)
                                 : constant(attend_cached(qkv->value, l, p0, scale));
    x = b.attn->c_proj->forward(heads, x);
    x = b.mlp->forward(b.ln_2->forward(x), x);
  }
  window_.insert(window_.end(), ids.begin(), ids.end());

  // Only the last position's logits are wanted: one row through ln_f and the tied output product.
  device::materialize(x->value);
  const VarPtr last = m.ln_f->forward(constant(Matrix(1, d, x->value.data() + (n - 1) * d)));
  device::materialize(last->value);
  device::materialize(m.wte->weight->value);
  Matrix logits = Matrix::uninitialized(1, m.config.vocab);
  if (matmul_precision() == Precision::Bfloat16)
    gemm_bf16_packed(false, 1, last->value.data(), d, m.wte->weight->bf16_packed(true), logits.data(),
                     m.config.vocab, false);
  else
    gemm_f32(false, true, 1, m.config.vocab, d, last->value.data(), d, m.wte->weight->value.data(), d,
             logits.data(), m.config.vocab, false);
  return logits;
}

// Row r (position p = p0 + r), head h: softmax(scale · q kⱼᵀ) over keys j = 0 .. p, then the weighted
// sum of the values, with the masked softmax's formula (scale, shift by the maximum, divide by the sum).
Matrix KVCache::attend_cached(const Matrix& qkv, std::uint64_t layer, std::uint64_t p0, float scale) const {
  const GPT2Config& c = model_->config;
  const u64 n = qkv.rows(), d = c.d, n_heads = c.n_heads, hd = d / n_heads, items = n * n_heads;
  const float* K = keys_.data() + layer * c.n_ctx * d;
  const float* V = values_.data() + layer * c.n_ctx * d;
  Matrix out = Matrix::uninitialized(n, d);
  std::vector<float> scores(static_cast<u64>(omp_get_max_threads()) * c.n_ctx);
  const auto work = static_cast<std::int64_t>(items * (p0 + n) * hd);
  detail::parallel_for(static_cast<std::int64_t>(items), items > 1 && work >= detail::kParallelWork,
                       [&](std::int64_t item) {
    const u64 r = static_cast<u64>(item) / n_heads, h = static_cast<u64>(item) % n_heads, keys = p0 + r + 1;
    float* s = scores.data() + static_cast<u64>(omp_get_thread_num()) * c.n_ctx;
    const float* q = qkv.data() + r * 3 * d + h * hd;
    for (u64 j = 0; j < keys; ++j) s[j] = scale * detail::dot(q, K + j * d + h * hd, static_cast<std::int64_t>(hd));
    const auto e = static_cast<std::int64_t>(keys);
    const float sum = detail::exp_shift_sum(s, e, detail::row_max(s, e, kNoMax));
    for (u64 j = 0; j < keys; ++j) s[j] = s[j] / sum;
    float* o = out.data() + r * d + h * hd;
    std::fill(o, o + hd, 0.0f);
    for (u64 j = 0; j < keys; ++j) {
      const float p = s[j];
      const float* v = V + j * d + h * hd;
#pragma omp simd
      for (u64 t = 0; t < hd; ++t) o[t] += p * v[t];
    }
  });
  return out;
}

}  // namespace corvane::nn
