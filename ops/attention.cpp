#include "ops/attention.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>

#include "core/parallel.h"
#include "device/devops.h"
#include "ops/graph.h"
#include "ops/rowwise.h"

// Scores and probabilities are computed per sequence block: with B sequences of T tokens only the B
// diagonal [T, T] blocks of the [rows, rows] probability matrix can be non-zero, so P is kept compactly
// as [rows, T] (block b in rows [bT, (b+1)T)) and every product runs on one block. Inside a block key
// and query positions are block-local.

namespace corvane::ops {
namespace {

using device::Trans;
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
  float m = kNoMax;
  for (std::uint64_t j = 0; j < k.g; ++j) {
    r[j] = scale * r[j];
    m = std::max(m, r[j]);
  }
  for (std::uint64_t j = k.w0; j < k.e; ++j) {
    r[j] = scale * r[j];
    m = std::max(m, r[j]);
  }
  float sum = 0.0f;
  for (std::uint64_t j = 0; j < k.g; ++j) {
    r[j] = std::exp(r[j] - m);
    sum += r[j];
  }
  for (std::uint64_t j = k.w0; j < k.e; ++j) {
    r[j] = std::exp(r[j] - m);
    sum += r[j];
  }
  for (std::uint64_t j = 0; j < k.g; ++j) r[j] = r[j] / sum;
  for (std::uint64_t j = k.g; j < k.w0; ++j) r[j] = 0.0f;
  for (std::uint64_t j = k.w0; j < k.e; ++j) r[j] = r[j] / sum;
  for (std::uint64_t j = k.e; j < n; ++j) r[j] = 0.0f;
}

// body(b) for every block, blocks spread over threads when there are several and the work is large.
// An exception thrown in a block is rethrown on the calling thread.
template <class Body>
void for_each_block(std::uint64_t blocks, std::uint64_t work, Body body) {
  std::exception_ptr error;
#pragma omp parallel for schedule(dynamic) if (blocks > 1 && static_cast<std::int64_t>(work) >= kParallelWork)
  for (std::int64_t b = 0; b < static_cast<std::int64_t>(blocks); ++b) {
    try {
      body(static_cast<std::uint64_t>(b));
    } catch (...) {
#pragma omp critical(corvane_attention_error)
      if (!error) error = std::current_exception();
    }
  }
  if (error) std::rethrow_exception(error);
}

// Rows [r0, r0 + n) of m: m itself when that is all of m, otherwise a copy held in `storage`.
const Matrix& row_block(const Matrix& m, std::uint64_t r0, std::uint64_t n, Matrix& storage) {
  if (r0 == 0 && n == m.rows()) return m;
  storage = Matrix(n, m.cols(), m.data() + r0 * m.cols());
  return storage;
}

// Writes a block result into rows [r0, r0 + rows(part)) of all; a single block (all empty or of the
// part's height) is moved in instead.
void put_rows(Matrix& all, std::uint64_t r0, Matrix&& part) {
  if (all.rows() == 0 || part.rows() == all.rows()) {
    all = std::move(part);
    return;
  }
  std::memcpy(all.data() + r0 * all.cols(), part.data(), part.size() * sizeof(float));
}

// The device state slot of a whole input; block copies have none.
device::DevState* const* state_of(const VarPtr& v, bool whole) { return whole ? &v->device_state : nullptr; }

// How the rows split into sequences; shared by both attention operations.
struct Batching {
  std::uint64_t rows, len, blocks;
};

Batching batching(std::uint64_t rows, std::uint64_t seq_len) {
  const std::uint64_t len = seq_len == 0 ? rows : seq_len;
  return {rows, len, len == 0 ? 0 : rows / len};
}

// Forward of both attention operations. softmax_block(S) turns one block's scores [T, T] into P in place.
template <class SoftmaxBlock>
VarPtr attention_forward(const VarPtr& q, const VarPtr& k, const VarPtr& v, Batching bt, SoftmaxBlock softmax_block,
                         std::function<void(Variable*, const std::shared_ptr<Matrix>&)> backward) {
  const std::uint64_t T = bt.len, dv = v->value.cols();
  Matrix y = Matrix::uninitialized(bt.rows, dv);
  const bool whole = bt.blocks == 1;
  std::shared_ptr<Matrix> P = cached(whole ? Matrix() : Matrix(bt.rows, T, 0.0f));
  device::materialize(q->value);
  device::materialize(k->value);
  device::materialize(v->value);
  for_each_block(bt.blocks, bt.rows * T * (q->value.cols() + dv), [&](std::uint64_t b) {
    Matrix qs, ks, vs;
    const Matrix& qb = row_block(q->value, b * T, T, qs);
    const Matrix& kb = row_block(k->value, b * T, T, ks);
    const Matrix& vb = row_block(v->value, b * T, T, vs);
    Matrix S = device::gemm(qb, state_of(q, whole), Trans::N, kb, state_of(k, whole), Trans::T);
    softmax_block(S);
    put_rows(y, b * T, device::gemm(S, nullptr, Trans::N, vb, state_of(v, whole), Trans::N));
    put_rows(*P, b * T, std::move(S));
  });
  return record(std::move(y), {q, k, v}, [P, backward = std::move(backward)](Variable* out) { backward(out, P); });
}

// Backward of both attention operations. softmax_bwd_block(dP, P) turns one block's dP into dS in place.
template <class SoftmaxBwdBlock>
void attention_backward(Variable* out, const Matrix& P, std::uint64_t T, SoftmaxBwdBlock softmax_bwd_block) {
  const VarPtr& q = out->parents[0];
  const VarPtr& k = out->parents[1];
  const VarPtr& v = out->parents[2];
  const Matrix& G = out->grad;
  const std::uint64_t rows = G.rows(), blocks = rows / T;
  const bool whole = blocks == 1;
  const std::uint64_t dk = q->value.cols(), dv = v->value.cols();
  device::materialize(G);
  device::materialize(P);

  if (v->requires_grad) {
    Matrix dv_all = Matrix::uninitialized(rows, dv);
    for_each_block(blocks, rows * T * dv, [&](std::uint64_t b) {
      Matrix ps, gs;
      const Matrix& Pb = row_block(P, b * T, T, ps);
      const Matrix& Gb = row_block(G, b * T, T, gs);
      put_rows(dv_all, b * T, device::gemm(Pb, nullptr, Trans::T, Gb, nullptr, Trans::N));
    });
    v->accumulate(std::move(dv_all));
  }
  if (!q->requires_grad && !k->requires_grad) {
    device::discard(P);
    return;
  }

  Matrix dq_all = q->requires_grad ? Matrix(rows, dk, 0.0f) : Matrix();
  Matrix dk_all = k->requires_grad ? Matrix(rows, dk, 0.0f) : Matrix();
  for_each_block(blocks, rows * T * (2 * dk + dv), [&](std::uint64_t b) {
    Matrix ps, gs, qs, ks, vs;
    const Matrix& Pb = row_block(P, b * T, T, ps);
    const Matrix& Gb = row_block(G, b * T, T, gs);
    const Matrix& vb = row_block(v->value, b * T, T, vs);
    Matrix dS = device::gemm(Gb, nullptr, Trans::N, vb, state_of(v, whole), Trans::T);
    softmax_bwd_block(dS, Pb);
    if (q->requires_grad) {
      const Matrix& kb = row_block(k->value, b * T, T, ks);
      put_rows(dq_all, b * T, device::gemm(dS, nullptr, Trans::N, kb, state_of(k, whole), Trans::N));
    }
    if (k->requires_grad) {
      const Matrix& qb = row_block(q->value, b * T, T, qs);
      put_rows(dk_all, b * T, device::gemm(dS, nullptr, Trans::T, qb, state_of(q, whole), Trans::N));
    }
    device::discard(dS);
  });
  if (q->requires_grad) q->accumulate(std::move(dq_all));
  if (k->requires_grad) k->accumulate(std::move(dk_all));
  device::discard(P);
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
  const Batching bt = batching(q->value.rows(), seq_len);
  const std::uint64_t T = bt.len;
  const auto iT = static_cast<std::int64_t>(T);

  auto softmax_block = [=](Matrix& S) {
    if (device::devops::attn_masked_softmax(S, scale, T, causal)) return;
    device::materialize(S);
    float* s = S.data();
    for_each_row(iT, iT, [=](std::int64_t row) {
      const auto i = static_cast<std::uint64_t>(row);
      masked_softmax_row(s + i * T, T, causal_keys(i, T, causal), scale);
    });
  };
  auto softmax_bwd_block = [=](Matrix& dP, const Matrix& P) {
    if (device::devops::attn_softmax_bwd_inplace(dP, P, scale)) return;
    device::materialize(dP);
    device::materialize(P);
    float* dp = dP.data();
    const float* p = P.data();
    // dS = (P * scale) * (dP - rowdot(dP, P)) over the visible keys [0, e), zero elsewhere.
    for_each_row(iT, iT, [=](std::int64_t row) {
      const auto i = static_cast<std::uint64_t>(row);
      float* dr = dp + i * T;
      const float* pr = p + i * T;
      const std::uint64_t e = causal_keys(i, T, causal).e;
      float dot = 0.0f;
      for (std::uint64_t j = 0; j < e; ++j) dot += dr[j] * pr[j];
      for (std::uint64_t j = 0; j < e; ++j) dr[j] = (pr[j] * scale) * (dr[j] - dot);
      for (std::uint64_t j = e; j < T; ++j) dr[j] = 0.0f;
    });
  };
  return attention_forward(q, k, v, bt, softmax_block, [=](Variable* out, const std::shared_ptr<Matrix>& P) {
    attention_backward(out, *P, T, softmax_bwd_block);
  });
}

VarPtr swa_attention(const VarPtr& q, const VarPtr& k, const VarPtr& v, float scale, std::uint64_t window,
                     std::uint64_t n_global, std::uint64_t seq_len) {
  check_attention_shapes(q, k, v, "swa_attention: shape mismatch");
  if (window < 1) throw std::runtime_error("swa_attention: window must be >= 1");
  if (!splits_into_sequences(q->value.rows(), seq_len))
    throw std::runtime_error("swa_attention: rows not a multiple of seq_len");
  const Batching bt = batching(q->value.rows(), seq_len);
  const std::uint64_t T = bt.len;
  const auto iT = static_cast<std::int64_t>(T);

  auto softmax_block = [=](Matrix& S) {
    if (device::devops::swa_masked_softmax(S, scale, T, window, n_global)) return;
    device::materialize(S);
    float* s = S.data();
    for_each_row(iT, iT, [=](std::int64_t row) {
      const auto i = static_cast<std::uint64_t>(row);
      masked_softmax_row(s + i * T, T, window_keys(i, window, n_global), scale);
    });
  };
  auto softmax_bwd_block = [=](Matrix& dP, const Matrix& P) {
    if (device::devops::attn_softmax_bwd_inplace(dP, P, scale)) return;
    device::materialize(dP);
    device::materialize(P);
    float* dp = dP.data();
    const float* p = P.data();
    // The dot runs over every key up to the query; dS is zero wherever P is exactly zero.
    for_each_row(iT, iT, [=](std::int64_t row) {
      const auto i = static_cast<std::uint64_t>(row);
      float* dr = dp + i * T;
      const float* pr = p + i * T;
      float dot = 0.0f;
      for (std::uint64_t j = 0; j <= i; ++j) dot += dr[j] * pr[j];
      for (std::uint64_t j = 0; j < T; ++j) dr[j] = pr[j] == 0.0f ? 0.0f : (pr[j] * scale) * (dr[j] - dot);
    });
  };
  return attention_forward(q, k, v, bt, softmax_block, [=](Variable* out, const std::shared_ptr<Matrix>& P) {
    attention_backward(out, *P, T, softmax_bwd_block);
  });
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
