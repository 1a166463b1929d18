#include "nn/kv_cache.h"

#include <immintrin.h>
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

inline float hsum8(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  return _mm_cvtss_f32(_mm_add_ss(s, _mm_movehdup_ps(s)));
}

// s[j] = scale · q·kⱼ for keys j < n (key j at K + j * ldk), hd a multiple of 8: four keys at a time, so
// that four independent sums hide the multiply-add latency a single dot product waits on.
void scores_by_four(const float* q, const float* K, u64 ldk, u64 hd, u64 n, float scale, float* s) {
  u64 j = 0;
  for (; j + 4 <= n; j += 4) {
    const float* k0 = K + j * ldk;
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    for (u64 t = 0; t < hd; t += 8) {
      const __m256 qv = _mm256_loadu_ps(q + t);
      a0 = _mm256_fmadd_ps(qv, _mm256_loadu_ps(k0 + t), a0);
      a1 = _mm256_fmadd_ps(qv, _mm256_loadu_ps(k0 + ldk + t), a1);
      a2 = _mm256_fmadd_ps(qv, _mm256_loadu_ps(k0 + 2 * ldk + t), a2);
      a3 = _mm256_fmadd_ps(qv, _mm256_loadu_ps(k0 + 3 * ldk + t), a3);
    }
    s[j] = scale * hsum8(a0);
    s[j + 1] = scale * hsum8(a1);
    s[j + 2] = scale * hsum8(a2);
    s[j + 3] = scale * hsum8(a3);
  }
  for (; j < n; ++j) {
    __m256 a = _mm256_setzero_ps();
    for (u64 t = 0; t < hd; t += 8) a = _mm256_fmadd_ps(_mm256_loadu_ps(q + t), _mm256_loadu_ps(K + j * ldk + t), a);
    s[j] = scale * hsum8(a);
  }
}

// o[0, 8R) = Σⱼ p[j] · vⱼ[0, 8R) over keys j < n (value j at V + j * ldv), the sums held in registers.
template <int R>
void weighted_rows(const float* p, const float* V, u64 ldv, u64 n, float* o) {
  __m256 acc[R];
  for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_ps();
  for (u64 j = 0; j < n; ++j) {
    const __m256 pj = _mm256_set1_ps(p[j]);
    const float* v = V + j * ldv;
    for (int r = 0; r < R; ++r) acc[r] = _mm256_fmadd_ps(pj, _mm256_loadu_ps(v + 8 * r), acc[r]);
  }
  for (int r = 0; r < R; ++r) _mm256_storeu_ps(o + 8 * r, acc[r]);
}

// The weighted sum of the values for hd a multiple of 8, in blocks of up to 64 columns.
void weighted_sum(const float* p, const float* V, u64 ldv, u64 hd, u64 n, float* o) {
  for (u64 c = 0; c < hd; c += 64) {
    switch ((std::min<u64>(64, hd - c)) / 8) {
      case 8: weighted_rows<8>(p, V + c, ldv, n, o + c); break;
      case 7: weighted_rows<7>(p, V + c, ldv, n, o + c); break;
      case 6: weighted_rows<6>(p, V + c, ldv, n, o + c); break;
      case 5: weighted_rows<5>(p, V + c, ldv, n, o + c); break;
      case 4: weighted_rows<4>(p, V + c, ldv, n, o + c); break;
      case 3: weighted_rows<3>(p, V + c, ldv, n, o + c); break;
      case 2: weighted_rows<2>(p, V + c, ldv, n, o + c); break;
      default: weighted_rows<1>(p, V + c, ldv, n, o + c); break;
    }
  }
}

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
  // bfloat16 mode promises its tolerance, not float32's bits: the sums may run in another order.
  const bool reordered = matmul_precision() == Precision::Bfloat16 && hd % 8 == 0;
  detail::parallel_for(static_cast<std::int64_t>(items), items > 1 && work >= detail::kParallelWork,
                       [&](std::int64_t item) {
    const u64 r = static_cast<u64>(item) / n_heads, h = static_cast<u64>(item) % n_heads, keys = p0 + r + 1;
    float* s = scores.data() + static_cast<u64>(omp_get_thread_num()) * c.n_ctx;
    const float* q = qkv.data() + r * 3 * d + h * hd;
    float* o = out.data() + r * d + h * hd;
    const auto e = static_cast<std::int64_t>(keys);
    if (reordered) {
      scores_by_four(q, K + h * hd, d, hd, keys, scale, s);
      const float inv = 1.0f / detail::exp_shift_sum(s, e, detail::row_max(s, e, kNoMax));
      for (u64 j = 0; j < keys; ++j) s[j] *= inv;
      weighted_sum(s, V + h * hd, d, hd, keys, o);
      return;
    }
    for (u64 j = 0; j < keys; ++j) s[j] = scale * detail::dot(q, K + j * d + h * hd, static_cast<std::int64_t>(hd));
    const float sum = detail::exp_shift_sum(s, e, detail::row_max(s, e, kNoMax));
    for (u64 j = 0; j < keys; ++j) s[j] = s[j] / sum;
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
