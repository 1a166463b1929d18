#include "ops/attention.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/activations.h"
#include "core/gemm.h"
#include "core/gemm_bf16.h"
#include "core/precision.h"
#include "core/parallel.h"
#include "core/vector_math.h"
#include "device/devops.h"
#include "ops/graph.h"
#include "ops/rowwise.h"
#include "ops/shared_steps.h"

// Scores and probabilities are computed per sequence block: with B sequences of T tokens only the B
// diagonal [T, T] blocks of the [rows, rows] probability matrix can be non-zero, so every product runs
// inside one block. A block's P lives only in a per-thread scratch matrix: the backward recomputes it
// with the forward's code (the same bits) instead of keeping rows x T floats per head for it.
// Inside a block key and query positions are block-local.

namespace corvane::ops {
namespace {

using detail::kNoMax;
using detail::kParallelWork;

// An operand of the attention products: float32 values, or values rounded already (bfloat16 mode's
// kept q|k|v, which the bfloat16 products read without rounding them again).
using Operand = Bf16Operand;

Operand floats(const float* values, std::uint64_t ld) { return {values, nullptr, ld}; }

// The operand starting at row r, column c of o.
Operand offset(Operand o, std::uint64_t r, std::uint64_t c) {
  const std::uint64_t at = r * o.ld + c;
  return {o.values == nullptr ? nullptr : o.values + at, o.rounded == nullptr ? nullptr : o.rounded + at, o.ld};
}

// A banded product in the calling thread's precision (worker threads carry the caller's); rounded
// operands are given in bfloat16 mode only.
void band_product(GemmBand band, bool ta, bool tb, std::uint64_t M, std::uint64_t N, std::uint64_t K, Operand A,
                  Operand B, float* C, std::uint64_t ldc) {
  if (A.rounded != nullptr || B.rounded != nullptr)
    gemm_bf16_band(band, ta, tb, M, N, K, A, B, C, ldc);
  else if (matmul_precision() == Precision::Bfloat16)
    gemm_bf16_band(band, ta, tb, M, N, K, A.values, A.ld, B.values, B.ld, C, ldc);
  else
    gemm_f32_band(band, ta, tb, M, N, K, A.values, A.ld, B.values, B.ld, C, ldc);
}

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
// `fast` (bfloat16 mode, whose products round P anyway) takes detail::softmax_row_fast: the polynomial
// exp and one division.
void masked_softmax_row(float* r, std::uint64_t n, KeyRanges k, float scale, bool fast) {
  const auto g = static_cast<std::int64_t>(k.g), w0 = static_cast<std::int64_t>(k.w0);
  const auto e = static_cast<std::int64_t>(k.e);
  if (fast) return detail::softmax_row_fast(r, static_cast<std::int64_t>(n), g, w0, e, scale);
  for (std::int64_t j = 0; j < g; ++j) r[j] = scale * r[j];
  for (std::int64_t j = w0; j < e; ++j) r[j] = scale * r[j];
  const float m = detail::row_max(r + w0, e - w0, detail::row_max(r, g, kNoMax));
  const float sum = detail::exp_shift_sum(r, g, m) + detail::exp_shift_sum(r + w0, e - w0, m);
  for (std::int64_t j = 0; j < g; ++j) r[j] = r[j] / sum;
  for (std::int64_t j = w0; j < e; ++j) r[j] = r[j] / sum;
  for (std::int64_t j = g; j < w0; ++j) r[j] = 0.0f;
  for (std::int64_t j = e; j < static_cast<std::int64_t>(n); ++j) r[j] = 0.0f;
}

// body(i) for every work item, spread over threads when there are several and the work is large.
template <class Body>
void for_each_item(std::uint64_t items, std::uint64_t work, Body body) {
  detail::parallel_for<detail::Schedule::Dynamic>(
      static_cast<std::int64_t>(items), items > 1 && static_cast<std::int64_t>(work) >= kParallelWork,
      [&](std::int64_t i) { body(static_cast<std::uint64_t>(i)); });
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
};

// A per-thread [T, T] scratch matrix (slot 0: P, slot 1: dS), reused across blocks, heads and steps.
Matrix& square_scratch(int slot, std::uint64_t T) {
  thread_local std::array<Matrix, 2> scratch;
  Matrix& m = scratch[static_cast<std::size_t>(slot)];
  if (m.rows() != T || m.cols() != T) m = Matrix::uninitialized(T, T);
  return m;
}

// A per-thread [T, T] bfloat16 scratch (bfloat16 mode's dS, rounded once for both of its products).
std::uint16_t* rounded_scratch(std::uint64_t T) {
  thread_local std::vector<std::uint16_t> scratch;
  scratch.resize(T * T);
  return scratch.data();
}

Geometry geometry(std::uint64_t rows, std::uint64_t seq_len, bool masked) {
  const std::uint64_t T = seq_len == 0 ? rows : seq_len;
  return {rows, T, T == 0 ? 0 : rows / T, masked};
}

// The operands' values on the host.
std::array<const float*, 3> host_operands(const VarPtr& q, const VarPtr& k, const VarPtr& v) {
  return {device::host_data(q->value), device::host_data(k->value), device::host_data(v->value)};
}

// One sequence block of one head: pointers at the block's first row and row strides, so a head may
// be a column slice of a wider matrix. y receives the block's result.
struct Job {
  Operand q, k, v;
  float* y;
  std::uint64_t ldy;
  // When given (bfloat16 mode), the result goes here rounded instead (row stride ldr).
  std::uint16_t* rounded = nullptr;
  std::uint64_t ldr = 0;
};

// Where one job's gradients go: g is the gradient of its result; dq, dk, dv receive the operands'
// gradients (null when not wanted).
struct GradJob {
  const float* g;
  std::uint64_t ldg;
  float *dq, *dk, *dv;
  std::uint64_t ldq, ldk, ldv;
};

// The jobs of single-head operands [rows, dk] and [rows, dv] stored whole, one per block.
std::vector<Job> block_jobs(Geometry gm, const float* Q, const float* K, const float* V, std::uint64_t dk,
                            std::uint64_t dv, float* Y) {
  std::vector<Job> jobs;
  for (std::uint64_t b = 0; b < gm.blocks; ++b) {
    const std::uint64_t r = b * gm.T;
    jobs.push_back({floats(Q + r * dk, dk), floats(K + r * dk, dk), floats(V + r * dv, dv),
                    Y == nullptr ? nullptr : Y + r * dv, dv});
  }
  return jobs;
}

// The softmax and its backward over the key ranges keys(i) of each query row of a block, and the
// device offers, shared by the single-head operations and the heads of a layer. rows(S) turns a
// block's scores into probabilities in place, reading only the visible keys and writing every
// entry. bwd_rows(dP, P) turns a block's dP into dS = (P * scale) * (dP - rowdot(dP, P)) over keys
// [0, keys(i).e) and 0 beyond; with zero_where_p_is_zero, dS is also 0 wherever P is exactly 0 (the
// window's gap and globals).
template <class Keys, class Offer>
struct Softmax {
  std::uint64_t T;
  float scale;
  Keys keys;
  Offer offer;  // offer(S): the device computes a block's probabilities, or declines
  bool zero_where_p_is_zero;
  bool fast;  // the calling thread's precision is bfloat16 (read once, where the softmax is made)

  void rows(float* s) const {
    for (std::uint64_t i = 0; i < T; ++i) masked_softmax_row(s + i * T, T, keys(i), scale, fast);
  }
  bool offer_bwd(Matrix& dP, const Matrix& P) const { return device::devops::attn_softmax_bwd_inplace(dP, P, scale); }
  // With `rounded` (bfloat16 mode, where dS only feeds products) each row of dS is also rounded into
  // rounded (row stride T) while it is in the first-level cache.
  void bwd_rows(float* dp, const float* p, std::uint16_t* rounded = nullptr) const {
    for (std::uint64_t i = 0; i < T; ++i) {
      float* dr = dp + i * T;
      const float* pr = p + i * T;
      const auto e = static_cast<std::int64_t>(keys(i).e);
      const float dot = detail::dot(dr, pr, e);
      if (zero_where_p_is_zero)
        for (std::int64_t j = 0; j < e; ++j) dr[j] = pr[j] == 0.0f ? 0.0f : (pr[j] * scale) * (dr[j] - dot);
      else
        for (std::int64_t j = 0; j < e; ++j) dr[j] = (pr[j] * scale) * (dr[j] - dot);
      for (std::int64_t j = e; j < static_cast<std::int64_t>(T); ++j) dr[j] = 0.0f;
      if (rounded != nullptr) detail::bf16_round_run(dr, T, rounded + i * T);
    }
  }
};

template <class Keys, class Offer>
Softmax<Keys, Offer> make_softmax(std::uint64_t T, float scale, Keys keys, Offer offer, bool zero_where_p_is_zero) {
  return {T, scale, keys, offer, zero_where_p_is_zero, matmul_precision() == Precision::Bfloat16};
}

// One job's probabilities into P [T, T]: the scores, then the softmax in place. Entries of S above
// the diagonal of a masked block are not computed (the softmax never reads them).
template <class Sm>
void probabilities(const Job& j, Matrix& P, Geometry gm, std::uint64_t dk, const Sm& sm) {
  const std::uint64_t T = gm.T;
  band_product(gm.scores(), false, true, T, T, dk, j.q, j.k, P.data(), T);
  device::offer([&] { return sm.offer(P); }, [&] { sm.rows(device::host_data(P)); });
}

// The results of every job; each job is one work item.
template <class Sm>
void forward_jobs(const std::vector<Job>& jobs, Geometry gm, std::uint64_t dk, std::uint64_t dv, const Sm& sm) {
  const std::uint64_t T = gm.T, work = jobs.size() * T * T * (dk + dv);
  for_each_item(jobs.size(), work, [&](std::uint64_t i) {
    const Job& j = jobs[i];
    Matrix& P = square_scratch(0, T);
    probabilities(j, P, gm, dk, sm);
    const Operand p = floats(device::host_data(P), T);
    if (j.rounded != nullptr)
      gemm_bf16_band_rounded(gm.up_to_row(), false, false, T, dv, T, p, j.v, j.rounded, j.ldr);
    else
      band_product(gm.up_to_row(), false, false, T, dv, T, p, j.v, j.y, j.ldy);
  });
}

// The operands' gradients of every job from the gradients of their results, into the places the
// grad jobs name (the same operands wanted for every job). Each job's P is recomputed first.
template <class Sm>
void backward_jobs(const std::vector<Job>& jobs, const std::vector<GradJob>& grads, Geometry gm, std::uint64_t dk,
                   std::uint64_t dv, const Sm& sm) {
  if (jobs.empty()) return;
  const std::uint64_t T = gm.T, work = jobs.size() * T * T * (dk + dv);
  const bool want_q = grads[0].dq != nullptr, want_k = grads[0].dk != nullptr, want_v = grads[0].dv != nullptr;
  const bool want_qk = want_q || want_k;
  for_each_item(jobs.size(), work, [&](std::uint64_t i) {
    const Job& j = jobs[i];
    const GradJob& g = grads[i];
    Matrix& P = square_scratch(0, T);
    probabilities(j, P, gm, dk, sm);
    const float* p = device::host_data(P);
    if (want_v) band_product(gm.from_row(), true, false, T, dv, T, floats(p, T), floats(g.g, g.ldg), g.dv, g.ldv);
    if (!want_qk) return;
    Matrix& dS = square_scratch(1, T);
    band_product(gm.scores(), false, true, T, T, dv, floats(g.g, g.ldg), j.v, dS.data(), T);
    // bfloat16 mode: dS rounded as it is made (the bits its products would round it to), read so by both.
    std::uint16_t* rounded = sm.fast ? rounded_scratch(T) : nullptr;
    const bool on_device =
        device::offer([&] { return sm.offer_bwd(dS, P); }, [&] { sm.bwd_rows(device::host_data(dS), p, rounded); });
    if (rounded != nullptr && on_device) detail::bf16_round_rows(device::host_data(dS), T, T, T, rounded, T);
    const Operand ds = rounded != nullptr ? Operand{nullptr, rounded, T} : floats(device::host_data(dS), T);
    if (want_q) band_product(gm.up_to_row(), false, false, T, dk, T, ds, j.k, g.dq, g.ldq);
    if (want_k) band_product(gm.from_row(), true, false, T, dk, T, ds, j.q, g.dk, g.ldk);
  });
}

// One single-head attention operation.
template <class Sm>
VarPtr masked_attention(const VarPtr& q, const VarPtr& k, const VarPtr& v, Geometry gm, Sm sm) {
  const std::uint64_t dk = q->value.cols(), dv = v->value.cols();
  const auto [Q, K, V] = host_operands(q, k, v);
  Matrix y = Matrix::uninitialized(gm.rows, dv);
  forward_jobs(block_jobs(gm, Q, K, V, dk, dv, y.data()), gm, dk, dv, sm);
  return record(std::move(y), {q, k, v}, [gm, sm](Variable* out) {
    const VarPtr& pq = out->parents[0];
    const VarPtr& pk = out->parents[1];
    const VarPtr& pv = out->parents[2];
    const Matrix& G = out->grad;
    const std::uint64_t dk = pq->value.cols(), dv = pv->value.cols();
    const float* g = device::host_data(G);
    const auto [Q, K, V] = host_operands(pq, pk, pv);
    const auto grad_of = [&](const VarPtr& p, std::uint64_t cols) {
      return p->requires_grad ? Matrix::uninitialized(gm.rows, cols) : Matrix();
    };
    Matrix dQ = grad_of(pq, dk), dK = grad_of(pk, dk), dV = grad_of(pv, dv);
    const auto at = [&](Matrix& m, std::uint64_t r) { return m.rows() == 0 ? nullptr : m.data() + r * m.cols(); };
    std::vector<GradJob> grads;
    for (std::uint64_t b = 0; b < gm.blocks; ++b) {
      const std::uint64_t r = b * gm.T;
      grads.push_back({g + r * dv, dv, at(dQ, r), at(dK, r), at(dV, r), dk, dk, dv});
    }
    backward_jobs(block_jobs(gm, Q, K, V, dk, dv, nullptr), grads, gm, dk, dv, sm);
    if (pv->requires_grad) pv->accumulate(std::move(dV));
    if (pq->requires_grad) pq->accumulate(std::move(dQ));
    if (pk->requires_grad) pk->accumulate(std::move(dK));
  });
}

// All heads of a [rows, 3d] q|k|v matrix as one node: head h reads columns [h·hd, (h+1)·hd) of each
// third in place and writes its result into the same columns of y [rows, d]. Every (head, block)
// pair is one work item. The node behaves as per-head slices, attention nodes and a concatenation
// would, also over repeated backward passes: those nodes would keep the heads' output gradients (O,
// accumulated per pass) and their q, k, v gradients (I, accumulated per pass, pushed whole). I is
// the first pass's result, handed over as it is, so it is kept only from a second pass on, rebuilt
// then from the O of the first pass (the same bits).
// The jobs of all heads of a [rows, 3d] q|k|v array x (row stride x.ld): head h reads columns
// [h·hd, (h+1)·hd) of each third in place and writes its result into the same columns of y [rows, d]
// (y null: no result), or rounded into those of yr (row stride ldr) when yr is given. Every (head,
// block) pair is one job.
std::vector<Job> head_jobs(Geometry gm, std::uint64_t d, std::uint64_t n_heads, Operand x, float* y,
                           std::uint16_t* yr = nullptr, std::uint64_t ldr = 0) {
  const std::uint64_t hd = d / n_heads, T = gm.T;
  std::vector<Job> jobs;
  for (std::uint64_t h = 0; h < n_heads; ++h)
    for (std::uint64_t b = 0; b < gm.blocks; ++b) {
      const Operand base = offset(x, b * T, h * hd);
      float* out = y == nullptr ? nullptr : y + b * T * d + h * hd;
      std::uint16_t* rounded = yr == nullptr ? nullptr : yr + b * T * ldr + h * hd;
      jobs.push_back({base, offset(base, 0, d), offset(base, 0, 2 * d), out, d, rounded, ldr});
    }
  return jobs;
}

template <class Sm>
void heads_forward(Geometry gm, std::uint64_t d, std::uint64_t n_heads, const Sm& sm, Operand x, float* y,
                   std::uint16_t* yr = nullptr, std::uint64_t ldr = 0) {
  const std::uint64_t hd = d / n_heads;
  forward_jobs(head_jobs(gm, d, n_heads, x, y, yr, ldr), gm, hd, hd, sm);
}

// The q, k, v gradients of all heads of the q|k|v values x from output gradients g [rows, d], into
// dx [rows, 3d] (overwritten).
template <class Sm>
void heads_backward(Geometry gm, std::uint64_t d, std::uint64_t n_heads, const Sm& sm, Operand x, const float* g,
                    float* dx) {
  const std::uint64_t hd = d / n_heads, T = gm.T;
  std::vector<GradJob> grads;
  for (std::uint64_t h = 0; h < n_heads; ++h)
    for (std::uint64_t b = 0; b < gm.blocks; ++b) {
      float* dq = dx + b * T * 3 * d + h * hd;
      grads.push_back({g + b * T * d + h * hd, d, dq, dq + d, dq + 2 * d, 3 * d, 3 * d, 3 * d});
    }
  backward_jobs(head_jobs(gm, d, n_heads, x, nullptr), grads, gm, hd, hd, sm);
}

// All heads of a [rows, 3d] q|k|v matrix as one node (see head_jobs). The node behaves as per-head
// slices, attention nodes and a concatenation would, also over repeated backward passes: those nodes
// would keep the heads' output gradients (O, accumulated per pass) and their q, k, v gradients (I,
// accumulated per pass, pushed whole). I is the first pass's result, handed over as it is, so it is
// kept only from a second pass on, rebuilt then from the O of the first pass (the same bits).
template <class Sm>
VarPtr masked_attention_heads(const VarPtr& qkv, std::uint64_t n_heads, Geometry gm, Sm sm) {
  const std::uint64_t d = qkv->value.cols() / 3, rows = gm.rows;
  struct State {
    Matrix O, I;
  };
  auto st = std::make_shared<State>();
  Matrix y = Matrix::uninitialized(rows, d);
  heads_forward(gm, d, n_heads, sm, floats(device::host_data(qkv->value), 3 * d), y.data());

  auto gradients = [=](const float* x, const Matrix& X, Matrix& D) {
    heads_backward(gm, d, n_heads, sm, floats(x, 3 * d), X.data(), D.data());
  };
  return record(std::move(y), {qkv}, [st, gradients, rows, d](Variable* out) {
    const VarPtr& x = out->parents[0];
    const Matrix& G = out->grad;
    device::materialize(G);
    const float* xs = device::host_data(x->value);
    Matrix D = Matrix::uninitialized(rows, 3 * d);
    if (st->O.rows() == 0) {
      gradients(xs, G, D);
      st->O = G;
    } else {
      if (st->I.rows() == 0) {
        st->I = Matrix::uninitialized(rows, 3 * d);
        gradients(xs, st->O, st->I);
      }
      st->O += G;
      gradients(xs, st->O, D);
      st->I += D;
      D = st->I;
    }
    x->accumulate(std::move(D));
  });
}

// The softmax of fused_attention and of swa_attention over a block of T rows.
auto fused_softmax(Geometry gm, float scale, bool causal) {
  const std::uint64_t T = gm.T;
  return make_softmax(
      T, scale, [=](std::uint64_t i) { return causal_keys(i, T, causal); },
      [=](Matrix& S) { return device::devops::attn_masked_softmax(S, scale, T, causal); }, false);
}

auto window_softmax(Geometry gm, float scale, std::uint64_t window, std::uint64_t n_global) {
  const std::uint64_t T = gm.T;
  return make_softmax(
      T, scale, [=](std::uint64_t i) { return window_keys(i, window, n_global); },
      [=](Matrix& S) { return device::devops::swa_masked_softmax(S, scale, T, window, n_global); }, true);
}

// A q|k|v matrix splits into three sections of n_heads heads each.
void check_heads(const VarPtr& qkv, std::uint64_t n_heads) {
  const std::uint64_t cols = qkv->value.cols();
  if (n_heads == 0 || cols % (3 * n_heads) != 0)
    throw std::runtime_error("attention heads: cols must be 3 * n_heads * head_dim");
}

void check_attention_shapes(const VarPtr& q, const VarPtr& k, const VarPtr& v, const char* message) {
  const Matrix &qv = q->value, &kv = k->value, &vv = v->value;
  if (qv.rows() != kv.rows() || qv.rows() != vv.rows() || qv.cols() != kv.cols()) throw std::runtime_error(message);
}

bool splits_into_sequences(std::uint64_t rows, std::uint64_t seq_len) { return seq_len == 0 || rows % seq_len == 0; }

void check_window(std::uint64_t rows, std::uint64_t window, std::uint64_t seq_len) {
  if (window < 1) throw std::runtime_error("swa_attention: window must be >= 1");
  if (!splits_into_sequences(rows, seq_len)) throw std::runtime_error("swa_attention: rows not a multiple of seq_len");
}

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
  return masked_attention(q, k, v, gm, fused_softmax(gm, scale, causal));
}

VarPtr swa_attention(const VarPtr& q, const VarPtr& k, const VarPtr& v, float scale, std::uint64_t window,
                     std::uint64_t n_global, std::uint64_t seq_len) {
  check_attention_shapes(q, k, v, "swa_attention: shape mismatch");
  check_window(q->value.rows(), window, seq_len);
  const Geometry gm = geometry(q->value.rows(), seq_len, true);
  return masked_attention(q, k, v, gm, window_softmax(gm, scale, window, n_global));
}

VarPtr fused_attention_heads(const VarPtr& qkv, std::uint64_t n_heads, float scale, std::uint64_t seq_len,
                             bool causal) {
  if (!splits_into_sequences(qkv->value.rows(), seq_len))
    throw std::runtime_error("fused_attention: rows not a multiple of seq_len");
  check_heads(qkv, n_heads);
  const Geometry gm = geometry(qkv->value.rows(), seq_len, causal);
  return masked_attention_heads(qkv, n_heads, gm, fused_softmax(gm, scale, causal));
}

void attention_heads_forward(Bf16Operand qkv, std::uint64_t rows, std::uint64_t d, std::uint64_t n_heads, float scale,
                             std::uint64_t seq_len, bool causal, float* y, std::uint16_t* y_rounded,
                             std::uint64_t ld_rounded) {
  const Geometry gm = geometry(rows, seq_len, causal);
  heads_forward(gm, d, n_heads, fused_softmax(gm, scale, causal), qkv, y, y_rounded, ld_rounded);
}

void attention_heads_backward(Bf16Operand qkv, const float* g, std::uint64_t rows, std::uint64_t d,
                              std::uint64_t n_heads, float scale, std::uint64_t seq_len, bool causal, float* dqkv) {
  const Geometry gm = geometry(rows, seq_len, causal);
  heads_backward(gm, d, n_heads, fused_softmax(gm, scale, causal), qkv, g, dqkv);
}

VarPtr swa_attention_heads(const VarPtr& qkv, std::uint64_t n_heads, float scale, std::uint64_t window,
                           std::uint64_t n_global, std::uint64_t seq_len) {
  check_window(qkv->value.rows(), window, seq_len);
  check_heads(qkv, n_heads);
  const Geometry gm = geometry(qkv->value.rows(), seq_len, true);
  return masked_attention_heads(qkv, n_heads, gm, window_softmax(gm, scale, window, n_global));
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
  // base 0 makes every frequency 0 and the angles infinite; a negative base gives NaN powers.
  if (!(base > 0.0f) || !std::isfinite(base)) throw std::runtime_error("apply_rope: base must be a finite number > 0");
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
