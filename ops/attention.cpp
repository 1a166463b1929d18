#include "ops/attention.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>

#include "core/gemm.h"
#include "core/parallel.h"
#include "core/vector_math.h"
#include "device/devops.h"
#include "ops/graph.h"
#include "ops/rowwise.h"

// Scores and probabilities are computed per sequence block: with B sequences of T tokens only the B
// diagonal [T, T] blocks of the [rows, rows] probability matrix can be non-zero, so P is kept as one
// [T, T] matrix per block and every product runs inside one block.
// Inside a block key and query positions are block-local.

namespace corvane::ops {
namespace {

using detail::kParallelWork;

constexpr float kNoMax = -1e30f;

// Keys visible to one query, as block-local columns: [0, g) then [w0, e), with g <= w0 <= e.
struct KeyRanges {
  std::uint64_t g, w0, e;
};

KeyRanges causal_keys(std::uint64_t i, std::uint64_t n, bool causal) { return {0, 0, causal ? i + 1 : n}; }

KeyRanges window_keys(std::uint64_t i, std::uint64_t window, std::uint64_t n_global) {
  const std::uint64_t w0 = window < i + 1 ? i - window + 1 : 0;
  const std::uint64_t g = std::min(std::min(i + 1, n_global), w0);
  return {g, w0, i + 1};
}

// One row of P in place: scale the visible scores, softmax over them (global range first), zero the rest.
void masked_softmax_row(float* r, std::uint64_t n, KeyRanges k, float scale) {
  const auto g = static_cast<std::int64_t>(k.g), w0 = static_cast<std::int64_t>(k.w0);
  const auto e = static_cast<std::int64_t>(k.e);
  for (std::int64_t j = 0; j < g; ++j) r[j] = scale * r[j];
  for (std::int64_t j = w0; j < e; ++j) r[j] = scale * r[j];
  const float m = detail::row_max(r + w0, e - w0, detail::row_max(r, g, kNoMax));
  const float sum = detail::exp_shift_sum(r, g, m) + detail::exp_shift_sum(r + w0, e - w0, m);
  for (std::int64_t j = 0; j < g; ++j) r[j] = r[j] / sum;
  for (std::int64_t j = g; j < w0; ++j) r[j] = 0.0f;
  for (std::int64_t j = w0; j < e; ++j) r[j] = r[j] / sum;
  for (std::int64_t j = e; j < static_cast<std::int64_t>(n); ++j) r[j] = 0.0f;
}

// body(i) for every work item, spread over threads when there are several and the work is large.
// An exception thrown in an item is rethrown on the calling thread.
template <class Body>
void for_each_item(std::uint64_t items, std::uint64_t work, Body body) {
  std::exception_ptr error;
#pragma omp parallel for schedule(dynamic) if (items > 1 && static_cast<std::int64_t>(work) >= kParallelWork)
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(items); ++i) {
    try {
      body(static_cast<std::uint64_t>(i));
    } catch (...) {
#pragma omp critical(corvane_attention_error)
      if (!error) error = std::current_exception();
    }
  }
  if (error) std::rethrow_exception(error);
}

// How the rows split into sequence blocks; shared by both attention operations. `masked` means no
// query sees a later key, so in every product of a block one triangle is zero or not needed, and the
// banded products skip it tile by tile.
struct Geometry {
  std::uint64_t rows, T, blocks;
  bool masked;
  // S = Q·Kᵀ and dP = G·Vᵀ: only keys j <= query i.
  GemmBand scores() const { return masked ? GemmBand::LowerCols : GemmBand::Full; }
  // P·V, dS·K: row i sums keys k <= i (P and dS are zero beyond).
  GemmBand up_to_row() const { return masked ? GemmBand::KUpToRow : GemmBand::Full; }
  // Pᵀ·G, dSᵀ·Q: key row j sums queries k >= j.
  GemmBand from_row() const { return masked ? GemmBand::KFromRow : GemmBand::Full; }
  // One uninitialised [T, T] matrix per block.
  std::vector<Matrix> block_matrices() const {
    std::vector<Matrix> m;
    m.reserve(blocks);
    for (std::uint64_t b = 0; b < blocks; ++b) m.push_back(Matrix::uninitialized(T, T));
    return m;
  }
};

Geometry geometry(std::uint64_t rows, std::uint64_t seq_len, bool masked) {
  const std::uint64_t T = seq_len == 0 ? rows : seq_len;
  return {rows, T, T == 0 ? 0 : rows / T, masked};
}

// The operands' values on the host.
std::array<const float*, 3> host_operands(const VarPtr& q, const VarPtr& k, const VarPtr& v) {
  device::materialize(q->value);
  device::materialize(k->value);
  device::materialize(v->value);
  return {q->value.data(), k->value.data(), v->value.data()};
}

// Forward of both attention operations. P is kept per sequence block, [T, T] each; every block is
// one work item. Entries of S above the diagonal of a masked block are not computed: softmax_rows
// reads only the visible keys and writes every entry of P.
// offer(S) offers a block's scores to the device; softmax_rows(S, i0, i1) turns rows [i0, i1) of a
// block's scores into probabilities on the host.
template <class Offer, class SoftmaxRows>
VarPtr attention_forward(const VarPtr& q, const VarPtr& k, const VarPtr& v, Geometry gm, Offer offer,
                         SoftmaxRows softmax_rows,
                         std::function<void(Variable*, const std::shared_ptr<std::vector<Matrix>>&)> backward) {
  const std::uint64_t T = gm.T, dk = q->value.cols(), dv = v->value.cols();
  const auto [Q, K, V] = host_operands(q, k, v);
  Matrix y = Matrix::uninitialized(gm.rows, dv);
  float* Y = y.data();
  auto P = std::make_shared<std::vector<Matrix>>(gm.block_matrices());
  const std::uint64_t work = gm.rows * T * (dk + dv);

  for_each_item(gm.blocks, work, [&](std::uint64_t b) {
    gemm_f32_band(gm.scores(), false, true, T, T, dk, Q + b * T * dk, dk, K + b * T * dk, dk, (*P)[b].data(), T);
  });
  std::vector<char> on_device(gm.blocks);
  for (std::uint64_t b = 0; b < gm.blocks; ++b) on_device[b] = offer((*P)[b]);
  for_each_item(gm.blocks, work, [&](std::uint64_t b) {
    Matrix& S = (*P)[b];
    if (!on_device[b]) {
      device::materialize(S);
      softmax_rows(S.data(), 0, T);
    }
    gemm_f32_band(gm.up_to_row(), false, false, T, dv, T, S.data(), T, V + b * T * dv, dv, Y + b * T * dv, dv);
  });
  return record(std::move(y), {q, k, v}, [P, backward = std::move(backward)](Variable* out) { backward(out, P); });
}

// Backward of both attention operations, one work item per block. offer(dP, P) offers a block's dP
// to the device; softmax_bwd_rows(dP, P, i0, i1) turns rows [i0, i1) of a block's dP into dS on the
// host, reading dP only where the forward pass computed scores and writing every entry.
template <class Offer, class SoftmaxBwdRows>
void attention_backward(Variable* out, std::vector<Matrix>& P, Geometry gm, Offer offer,
                        SoftmaxBwdRows softmax_bwd_rows) {
  const VarPtr& q = out->parents[0];
  const VarPtr& k = out->parents[1];
  const VarPtr& v = out->parents[2];
  const Matrix& G = out->grad;
  const std::uint64_t T = gm.T, dk = q->value.cols(), dv = v->value.cols();
  device::materialize(G);
  for (Matrix& Pb : P) device::materialize(Pb);
  const float* g = G.data();
  const std::uint64_t work = gm.rows * T * (dk + dv);
  const bool grad_qk = q->requires_grad || k->requires_grad;

  const auto [Q, K, V] = host_operands(q, k, v);
  Matrix dV = v->requires_grad ? Matrix::uninitialized(gm.rows, dv) : Matrix();
  std::vector<Matrix> dS = grad_qk ? gm.block_matrices() : std::vector<Matrix>();
  for_each_item(gm.blocks, work, [&](std::uint64_t b) {
    if (v->requires_grad)
      gemm_f32_band(gm.from_row(), true, false, T, dv, T, P[b].data(), T, g + b * T * dv, dv, dV.data() + b * T * dv,
                    dv);
    if (grad_qk)
      gemm_f32_band(gm.scores(), false, true, T, T, dv, g + b * T * dv, dv, V + b * T * dv, dv, dS[b].data(), T);
  });
  if (v->requires_grad) v->accumulate(std::move(dV));
  if (!grad_qk) {
    for (Matrix& Pb : P) device::discard(Pb);
    return;
  }

  std::vector<char> on_device(gm.blocks);
  for (std::uint64_t b = 0; b < gm.blocks; ++b) on_device[b] = offer(dS[b], P[b]);
  Matrix dQ = q->requires_grad ? Matrix::uninitialized(gm.rows, dk) : Matrix();
  Matrix dK = k->requires_grad ? Matrix::uninitialized(gm.rows, dk) : Matrix();
  for_each_item(gm.blocks, work, [&](std::uint64_t b) {
    if (!on_device[b]) {
      device::materialize(dS[b]);
      softmax_bwd_rows(dS[b].data(), P[b].data(), 0, T);
    }
    if (q->requires_grad)
      gemm_f32_band(gm.up_to_row(), false, false, T, dk, T, dS[b].data(), T, K + b * T * dk, dk,
                    dQ.data() + b * T * dk, dk);
    if (k->requires_grad)
      gemm_f32_band(gm.from_row(), true, false, T, dk, T, dS[b].data(), T, Q + b * T * dk, dk,
                    dK.data() + b * T * dk, dk);
  });
  for (Matrix& m : dS) device::discard(m);
  if (q->requires_grad) q->accumulate(std::move(dQ));
  if (k->requires_grad) k->accumulate(std::move(dK));
  for (Matrix& Pb : P) device::discard(Pb);
}

// One attention operation over the key ranges keys(i) of each query row; offer(S) offers a block's
// scores to the device. In the backward pass, dS = (P * scale) * (dP - rowdot(dP, P)) over keys
// [0, keys(i).e) and 0 beyond; with zero_where_p_is_zero, dS is also 0 wherever P is exactly 0 (the
// window's gap and globals).
template <class Keys, class Offer>
VarPtr masked_attention(const VarPtr& q, const VarPtr& k, const VarPtr& v, Geometry gm, float scale, Keys keys,
                        Offer offer, bool zero_where_p_is_zero) {
  const std::uint64_t T = gm.T;
  auto softmax_rows = [=](float* s, std::uint64_t i0, std::uint64_t i1) {
    for (std::uint64_t i = i0; i < i1; ++i) masked_softmax_row(s + i * T, T, keys(i), scale);
  };
  auto offer_bwd = [=](Matrix& dP, const Matrix& P) {
    return device::devops::attn_softmax_bwd_inplace(dP, P, scale);
  };
  auto softmax_bwd_rows = [=](float* dp, const float* p, std::uint64_t i0, std::uint64_t i1) {
    for (std::uint64_t i = i0; i < i1; ++i) {
      float* dr = dp + i * T;
      const float* pr = p + i * T;
      const auto e = static_cast<std::int64_t>(keys(i).e);
      const float dot = detail::dot(dr, pr, e);
      if (zero_where_p_is_zero)
        for (std::int64_t j = 0; j < e; ++j) dr[j] = pr[j] == 0.0f ? 0.0f : (pr[j] * scale) * (dr[j] - dot);
      else
        for (std::int64_t j = 0; j < e; ++j) dr[j] = (pr[j] * scale) * (dr[j] - dot);
      for (std::int64_t j = e; j < static_cast<std::int64_t>(T); ++j) dr[j] = 0.0f;
    }
  };
  return attention_forward(q, k, v, gm, offer, softmax_rows,
                           [=](Variable* out, const std::shared_ptr<std::vector<Matrix>>& P) {
                             attention_backward(out, *P, gm, offer_bwd, softmax_bwd_rows);
                           });
}

void check_attention_shapes(const VarPtr& q, const VarPtr& k, const VarPtr& v, const char* message) {
  const Matrix &qv = q->value, &kv = k->value, &vv = v->value;
  if (qv.rows() != kv.rows() || qv.rows() != vv.rows() || qv.cols() != kv.cols()) throw std::runtime_error(message);
}

bool splits_into_sequences(std::uint64_t rows, std::uint64_t seq_len) { return seq_len == 0 || rows % seq_len == 0; }

// Rotates the (u, u + 1) column pairs of the query and key sections of every row by position * base^(-u/head_dim);
// sign -1 applies the inverse rotation. m: [rows, 3d].
void rotate_pairs(Matrix& m, const std::vector<std::int32_t>& positions, float base, std::uint64_t head_dim,
                  std::uint64_t d, std::uint64_t heads, float sign) {
  const std::uint64_t C = m.cols(), R = m.rows(), pairs = head_dim / 2;
  std::vector<float> inv_freq(pairs);
  for (std::uint64_t u = 0; u < head_dim; u += 2)
    inv_freq[u / 2] = 1.0f / std::pow(base, static_cast<float>(u) / static_cast<float>(head_dim));
  float* data = m.data();
  const float* freq = inv_freq.data();
  const std::int32_t* pos = positions.data();
  for_each_row(static_cast<std::int64_t>(R), static_cast<std::int64_t>(C), [=](std::int64_t i) {
    float* row = data + i * C;
    const float t = sign * static_cast<float>(pos[i]);
    for (std::uint64_t p = 0; p < pairs; ++p) {
      float s, c;
      ::sincosf(freq[p] * t, &s, &c);
      for (std::uint64_t offset : {std::uint64_t{0}, d})
        for (std::uint64_t h = 0; h < heads; ++h) {
          float* pair = row + offset + h * head_dim + 2 * p;
          const float a = pair[0], b = pair[1];
          pair[0] = a * c - b * s;
          pair[1] = a * s + b * c;
        }
    }
  });
}

}  // namespace

VarPtr fused_attention(const VarPtr& q, const VarPtr& k, const VarPtr& v, float scale, std::uint64_t seq_len,
                       bool causal) {
  check_attention_shapes(q, k, v, "fused_attention: shape mismatch");
  if (!splits_into_sequences(q->value.rows(), seq_len))
    throw std::runtime_error("fused_attention: rows not a multiple of seq_len");
  const Geometry gm = geometry(q->value.rows(), seq_len, causal);
  const std::uint64_t T = gm.T;
  return masked_attention(
      q, k, v, gm, scale, [=](std::uint64_t i) { return causal_keys(i, T, causal); },
      [=](Matrix& S) { return device::devops::attn_masked_softmax(S, scale, T, causal); }, false);
}

VarPtr swa_attention(const VarPtr& q, const VarPtr& k, const VarPtr& v, float scale, std::uint64_t window,
                     std::uint64_t n_global, std::uint64_t seq_len) {
  check_attention_shapes(q, k, v, "swa_attention: shape mismatch");
  if (window < 1) throw std::runtime_error("swa_attention: window must be >= 1");
  if (!splits_into_sequences(q->value.rows(), seq_len))
    throw std::runtime_error("swa_attention: rows not a multiple of seq_len");
  const Geometry gm = geometry(q->value.rows(), seq_len, true);
  const std::uint64_t T = gm.T;
  return masked_attention(
      q, k, v, gm, scale, [=](std::uint64_t i) { return window_keys(i, window, n_global); },
      [=](Matrix& S) { return device::devops::swa_masked_softmax(S, scale, T, window, n_global); }, true);
}

Matrix attention_mask(std::uint64_t rows, std::uint64_t seq_len, bool causal) {
  if (!splits_into_sequences(rows, seq_len)) throw std::runtime_error("attention_mask: rows not a multiple of seq_len");
  Matrix M(rows, rows, 0.0f);
  const std::uint64_t T = seq_len == 0 ? rows : seq_len;
  float* m = M.data();
  for (std::uint64_t i = 0; i < rows; ++i)
    for (std::uint64_t j = 0; j < rows; ++j)
      if (i / T != j / T || (causal && j > i)) m[i * rows + j] = -1e9f;
  return M;
}

VarPtr apply_rope(const VarPtr& x, const std::vector<std::int32_t>& positions, float base, std::uint64_t head_dim,
                  bool per_head) {
  const std::uint64_t C = x->value.cols();
  if (C % 3 != 0) throw std::runtime_error("apply_rope: cols must be divisible by 3");
  const std::uint64_t d = C / 3;
  if (head_dim < 1 || head_dim > d || head_dim % 2 != 0)
    throw std::runtime_error("apply_rope: head_dim must be even and <= d");
  if (per_head && d % head_dim != 0) throw std::runtime_error("apply_rope: d must be a multiple of head_dim");
  if (positions.size() != x->value.rows()) throw std::runtime_error("apply_rope: one position per row");
  const std::uint64_t heads = per_head ? d / head_dim : 1;

  device::materialize(x->value);
  Matrix y = x->value;
  rotate_pairs(y, positions, base, head_dim, d, heads, 1.0f);

  auto saved = std::make_shared<const std::vector<std::int32_t>>(positions);
  return record(std::move(y), {x}, [saved, base, head_dim, d, heads](Variable* out) {
    Variable& px = *out->parents[0];
    if (!px.requires_grad) return;
    device::materialize(out->grad);
    Matrix D = out->grad;
    rotate_pairs(D, *saved, base, head_dim, d, heads, -1.0f);
    px.accumulate(std::move(D));
  });
}

}  // namespace corvane::ops
