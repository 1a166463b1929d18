#include "ops/branches.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/activations.h"
#include "core/bf16.h"
#include "core/gemm_bf16.h"
#include "core/parallel.h"
#include "device/device.h"
#include "ops/graph.h"
#include "ops/rowwise.h"
#include "ops/shared_steps.h"

namespace corvane::ops {
namespace {

using u64 = std::uint64_t;

// Rows a branch takes at a time where its values are widest, so that those exist one slice at a time
// (a row's results do not depend on the rows computed with it).
constexpr u64 kSliceRows = 512;

// The attention forward's slice: whole sequences (the heads see a sequence's rows together), about
// kSliceRows rows of them.
u64 forward_slice(u64 rows, u64 seq_len) {
  if (seq_len == 0) return rows;
  return std::min(rows, seq_len * std::max<u64>(1, kSliceRows / seq_len));
}

constexpr u64 round_up_32(u64 n) { return (std::max<u64>(n, 1) + 31) / 32 * 32; }

// A [rows, cols] Bf16Rows whose rows the caller fills; its padding is zeroed here.
std::shared_ptr<Bf16Rows> empty_rows(u64 rows, u64 cols) {
  auto r = std::make_shared<Bf16Rows>();
  r->rows = rows;
  r->cols = cols;
  r->stride = round_up_32(cols);
  const u64 padded = round_up_32(rows);
  void* p = std::aligned_alloc(64, (padded * r->stride * sizeof(std::uint16_t) + 63) / 64 * 64);
  if (p == nullptr) throw std::bad_alloc();
  r->data = std::unique_ptr<std::uint16_t[], void (*)(void*)>(static_cast<std::uint16_t*>(p), std::free);
  std::uint16_t* d = r->data.get();
  std::memset(d + rows * r->stride, 0, (padded - rows) * r->stride * sizeof(std::uint16_t));
  if (r->stride > cols)
    for (u64 i = 0; i < rows; ++i) std::memset(d + i * r->stride + cols, 0, (r->stride - cols) * sizeof(std::uint16_t));
  return r;
}

// A rounded matrix from row r0 on, as a product operand.
Bf16Operand rounded_at(const Bf16Rows& r, u64 r0) { return {nullptr, r.data.get() + r0 * r.stride, r.stride}; }

// The packed copy of w as the B operand of a backward product (op(B) = wᵀ): a parameter's kept copy, or
// else one made for this product and held by `own`.
const Bf16PackedB& packed_transposed(Variable& w, std::shared_ptr<const Bf16PackedB>& own) {
  if (const Bf16PackedB* p = packed_weight(w, true)) return *p;
  const Matrix& W = w.value;
  own = pack_b_bf16(true, W.cols(), W.rows(), device::host_data(W), W.cols());
  return *own;
}

// w packed for one forward product. A training forward uses each weight's untransposed form once
// before the weight changes, so it is not kept: a kept copy would hold memory through the backward,
// when the activations are at their largest.
std::shared_ptr<const Bf16PackedB> packed_for_forward(const Variable& w) {
  const Matrix& W = w.value;
  return pack_b_bf16(false, W.rows(), W.cols(), device::host_data(W), W.cols());
}

// Rows [r0, r0 + rows(x)) of the branch's result y: residual + (x·w + b), rounded as ops::linear with a
// residual rounds it.
void residual_projection_rows(const Matrix& x, const Bf16PackedB& w, const Variable& b, const Matrix& residual,
                              Matrix& y, u64 r0) {
  const u64 C = y.cols();
  float* py = y.data() + r0 * C;
  gemm_bf16_packed(false, x.rows(), x.data(), x.cols(), w, py, C, false, device::host_data(b.value), py, C);
  const float* pr = device::host_data(residual) + r0 * C;
  for_each_element(static_cast<std::int64_t>(x.rows() * C), [=](std::int64_t k) { py[k] = pr[k] + py[k]; });
}

// The same for an x given rounded (the float form's bits).
void residual_projection_rows(const Bf16Rows& x, const Bf16PackedB& w, const Variable& b, const Matrix& residual,
                              Matrix& y, u64 r0) {
  const u64 C = y.cols();
  float* py = y.data() + r0 * C;
  gemm_bf16_rows_packed_bias(x, w, device::host_data(b.value), py, C);
  const float* pr = device::host_data(residual) + r0 * C;
  for_each_element(static_cast<std::int64_t>(x.rows * C), [=](std::int64_t k) { py[k] = pr[k] + py[k]; });
}

// Rows [r0, r0 + n) of r as a Bf16Rows of their own, sharing r's memory, when the rows padding them to
// a multiple of 32 lie in r's memory (the products read whole blocks of 32 rows and keep only the rows
// asked for; a row's start is 64-byte aligned, as the stride is a multiple of 32), else null.
std::unique_ptr<Bf16Rows> rows_view(const Bf16Rows& r, u64 r0, u64 n) {
  if (r0 + round_up_32(n) > round_up_32(r.rows)) return nullptr;
  auto v = std::make_unique<Bf16Rows>();
  v->rows = n;
  v->cols = r.cols;
  v->stride = r.stride;
  v->data = std::unique_ptr<std::uint16_t[], void (*)(void*)>(r.data.get() + r0 * r.stride, [](void*) {});
  return v;
}

// Rows [r0, r0 + n) of r for a product: a view where rows_view gives one (every row of r is written),
// else a copy.
std::shared_ptr<const Bf16Rows> rows_for_product(const Bf16Rows& r, u64 r0, u64 n) {
  if (auto v = rows_view(r, r0, n)) return v;
  auto c = empty_rows(n, r.cols);
  std::memcpy(c->data.get(), r.data.get() + r0 * r.stride, n * r.stride * sizeof(std::uint16_t));
  return c;
}

// Rows of m rounded into rows [r0, r0 + rows(m)) of r.
void round_into(const Matrix& m, Bf16Rows& r, u64 r0) {
  const float* pm = m.data();
  std::uint16_t* pr = r.data.get() + r0 * r.stride;
  const u64 cols = m.cols(), stride = r.stride;
  for_each_row(irows(m), icols(m), [=](std::int64_t i) {
    detail::bf16_round_run(pm + static_cast<u64>(i) * cols, cols, pr + static_cast<u64>(i) * stride);
  });
}

// n rows of C values (row stride C) rounded, as a product reads them, and, when sums is given, their
// column sums added into sums in the same pass (a bias's gradient): each column's rows are summed in
// order, as column_sums sums them, so the sums have its bits.
std::shared_ptr<const Bf16Rows> rounded_with_column_sums(const float* src, u64 n, u64 C, float* sums) {
  auto r = empty_rows(n, C);
  std::uint16_t* pr = r->data.get();
  const u64 stride = r->stride;
  for_each_column_block(static_cast<std::int64_t>(n), static_cast<std::int64_t>(C),
                        [=](std::int64_t j0, std::int64_t j1) {
                          for (u64 i = 0; i < n; ++i) {
                            const float* s = src + i * C;
                            detail::bf16_round_run(s + j0, static_cast<u64>(j1 - j0), pr + i * stride + j0);
                            if (sums == nullptr) continue;
#pragma omp simd
                            for (std::int64_t j = j0; j < j1; ++j) sums[j] += s[j];
                          }
                        });
  return r;
}

// A bias's gradient summed slice by slice (in row order, so with column_sums' bits) and handed over at
// the end, or nothing when the bias wants none.
class BiasGradient {
 public:
  BiasGradient(Variable& b, u64 cols) : b_(b) {
    if (b.requires_grad) sums_ = Matrix(1, cols, 0.0f);
  }
  float* sums() { return b_.requires_grad ? sums_.data() : nullptr; }
  void hand_over() {
    if (b_.requires_grad) b_.accumulate(std::move(sums_));
  }

 private:
  Variable& b_;
  Matrix sums_;
};

// G·w for G given rounded (w the packed form of a weight's transpose): a projection's input gradient.
Matrix input_gradient_rows(const Bf16Rows& G, const Bf16PackedB& w) {
  Matrix d = Matrix::uninitialized(G.rows, w.N);
  gemm_bf16_rows_packed(G, w, d.data(), d.cols(), false);
  return d;
}

// w += xᵀ·G, x and G given rounded.
void weight_gradient(Variable& w, const Bf16Rows& x, const Bf16Rows& G) {
  accumulate_into(w, x.cols, G.cols, [&](float* c, u64 ldc, bool add) {
    gemm_bf16_rows_b(true, x.cols, rounded_at(x, 0), G, c, ldc, add);
  });
}

// gelu(h) rounded, for the rows of d that h points at (row stride d.cols()); the same tanh turns d (the
// gradient of gelu(h)) into h's gradient in place.
std::shared_ptr<const Bf16Rows> gelu_rows(const float* h, Matrix& d) {
  const u64 rows = d.rows(), cols = d.cols();
  auto g = empty_rows(rows, cols);
  float* pd = d.data();
  std::uint16_t* pg = g->data.get();
  const u64 stride = g->stride;
  for_each_row(static_cast<std::int64_t>(rows), static_cast<std::int64_t>(cols), [=](std::int64_t i) {
    const u64 at = static_cast<u64>(i) * cols;
    detail::gelu_forward_backward_fast_bf16(h + at, pd + at, pg + static_cast<u64>(i) * stride, pd + at, nullptr,
                                            nullptr, static_cast<std::int64_t>(cols));
  });
  return g;
}

// The same where h's gradient is wanted only rounded (no pass keeps its float sums): gelu(h) and h's
// gradient, both rounded, and that gradient's column sums added into sums (when given), in one pass
// over column blocks that takes each column's rows in order, as rounded_with_column_sums does, so every
// result has the bits of gelu_rows followed by rounded_with_column_sums.
struct GeluRounded {
  std::shared_ptr<const Bf16Rows> value, gradient;
};
GeluRounded gelu_rows_rounded(const float* h, const Matrix& d, float* sums) {
  const u64 rows = d.rows(), cols = d.cols();
  auto y = empty_rows(rows, cols), dr = empty_rows(rows, cols);
  const float* pd = d.data();
  std::uint16_t *py = y->data.get(), *pr = dr->data.get();
  const u64 stride = y->stride;
  for_each_column_block(static_cast<std::int64_t>(rows), static_cast<std::int64_t>(cols),
                        [=](std::int64_t j0, std::int64_t j1) {
                          for (u64 i = 0; i < rows; ++i) {
                            const u64 at = i * cols + static_cast<u64>(j0), rat = i * stride + static_cast<u64>(j0);
                            detail::gelu_forward_backward_fast_bf16(h + at, pd + at, py + rat, nullptr, pr + rat,
                                                                    sums == nullptr ? nullptr : sums + j0, j1 - j0);
                          }
                        });
  return {std::move(y), std::move(dr)};
}

// A layer norm's row statistics, kept for the backward.
struct NormStats {
  std::vector<float> mean, rstd;
};

// layernorm of rows [r0, r1) of x rounded, as the products read it (layernorm_forward_rows's bits,
// rounded), a few rows at a time through a scratch block that stays in L1; the rows' statistics
// written to st (a backward recomputing the output passes its own: the same code gives the same bits).
std::shared_ptr<const Bf16Rows> normalized_rounded(const Matrix& x, const Variable& gamma, const Variable& beta,
                                                   float eps, NormStats& st, u64 r0, u64 r1) {
  const u64 R = r1 - r0, C = x.cols();
  st.mean.resize(R);
  st.rstd.resize(R);
  auto n = empty_rows(R, C);
  const u64 block = std::clamp<u64>((static_cast<u64>(detail::kParallelWork) - 1) / std::max<u64>(C, 1), 1, 16);
  const float* xs = device::host_data(x) + r0 * C;
  const float* g = device::host_data(gamma.value);
  const float* b = device::host_data(beta.value);
  float *mean = st.mean.data(), *rstd = st.rstd.data();
  std::uint16_t* pn = n->data.get();
  const u64 stride = n->stride;
  for_each_row(static_cast<std::int64_t>((R + block - 1) / block), static_cast<std::int64_t>(block * C),
               [=](std::int64_t i) {
                 thread_local std::vector<float> rows;
                 rows.resize(block * C);
                 const u64 i0 = static_cast<u64>(i) * block, m = std::min(R, i0 + block) - i0;
                 layernorm_forward_rows(xs + i0 * C, g, b, eps, rows.data(), mean + i0, rstd + i0,
                                        static_cast<std::int64_t>(m), static_cast<std::int64_t>(C));
                 detail::bf16_round_rows(rows.data(), C, m, C, pn + i0 * stride, stride);
               });
  return n;
}

// The layer norm's backward from the gradient dy of its output, in one pass: x's rows added into x's
// gradient, then gamma's and beta's gradients.
void norm_backward(const Matrix& dy, Variable& x, Variable& gamma, Variable& beta, const NormStats& st) {
  const float* xs = device::host_data(x.value);
  const float* g = device::host_data(gamma.value);
  const std::int64_t R = irows(dy), C = icols(dy);
  const bool params = gamma.requires_grad || beta.requires_grad;
  Matrix dgamma = params ? Matrix(1, dy.cols(), 0.0f) : Matrix(), dbeta = params ? Matrix(1, dy.cols(), 0.0f) : Matrix();
  float *pg = params ? dgamma.data() : nullptr, *pb = params ? dbeta.data() : nullptr;
  if (x.requires_grad)
    accumulate_into(x, dy.rows(), dy.cols(), [&](float* c, u64, bool add) {
      layernorm_backward_one_pass(dy.data(), xs, st.mean.data(), st.rstd.data(), g, c, add, pg, pb, R, C);
    });
  else
    layernorm_backward_one_pass(dy.data(), xs, st.mean.data(), st.rstd.data(), g, nullptr, false, pg, pb, R, C);
  if (gamma.requires_grad) gamma.accumulate(std::move(dgamma));
  if (beta.requires_grad) beta.accumulate(std::move(dbeta));
}

void check_row(const VarPtr& v, u64 cols, const char* what) {
  if (v == nullptr || v->value.rows() != 1 || v->value.cols() != cols)
    throw std::runtime_error(std::string(what) + " must be [1, " + std::to_string(cols) + "]");
}

void check_weight(const VarPtr& w, u64 rows, const char* what) {
  if (w == nullptr || w->value.rows() != rows) throw std::runtime_error(std::string(what) + ": inner dimensions disagree");
}

// The sums a branch node carries between the passes of a retained graph. Its separate operations would
// be nodes that each keep their gradient, summed over passes, and push that sum on every pass; the
// branch keeps those sums for them, from the first pass that retains the graph on.
class PassSums {
 public:
  // d (this pass's gradient of rows [r0, r0 + rows(d)) of interior value i, which has `rows` rows)
  // becomes the sum over every pass so far. A pass carries its rows in order.
  void carry(std::size_t i, Matrix& d, u64 r0, u64 rows) {
    Matrix& sum = sums_[i];
    if (sum.rows() == 0) {
      if (releasing_pass_active()) return;  // a single pass needs no sums
      sum = Matrix::uninitialized(rows, d.cols());
    }
    float* s = sum.data() + r0 * d.cols();
    float* pd = d.data();
    const std::int64_t n = count(d);
    if (filled_[i] < rows) {  // the first retaining pass: the sum is this pass's gradient
      std::memcpy(s, pd, static_cast<std::size_t>(n) * sizeof(float));
      filled_[i] += d.rows();
      return;
    }
    for_each_element(n, [=](std::int64_t k) {
      s[k] += pd[k];
      pd[k] = s[k];
    });
  }
  void carry(std::size_t i, Matrix& d) { carry(i, d, 0, d.rows()); }
  // Whether carry(i, ...) leaves d as it is in this pass (a releasing pass with no sums so far).
  bool idle(std::size_t i) const { return sums_[i].rows() == 0 && releasing_pass_active(); }

 private:
  std::array<Matrix, 5> sums_;
  std::array<u64, 5> filled_{};
};

// The parents of a branch node: x, the layer norm's gain and shift, the first projection's weight and bias,
// the output projection's weight and bias.
struct BranchParents {
  Variable &x, &gamma, &beta, &w1, &b1, &w2, &b2;
  explicit BranchParents(Variable& out)
      : x(*out.parents[0]), gamma(*out.parents[1]), beta(*out.parents[2]), w1(*out.parents[3]),
        b1(*out.parents[4]), w2(*out.parents[5]), b2(*out.parents[6]) {}
  // Whether anything before the first projection's output wants a gradient.
  bool below_first() const {
    return x.requires_grad || gamma.requires_grad || beta.requires_grad || w1.requires_grad || b1.requires_grad;
  }
};

// The residual's share of the node's gradient, given last: a releasing pass hands the gradient itself over.
void residual_gradient(Variable& x, Variable& out) {
  if (!x.requires_grad) return;
  if (releasing_pass_active())
    x.accumulate(std::move(out.grad));
  else
    x.accumulate(out.grad);
}

// For rows [r0, r0 + D.rows), from D (rounded), the gradient of the first projection's output (summed
// over passes): its weight's gradient (the layer norm's output recomputed) and, when w1t (the weight's
// transposed packed form) is given, the layer norm output's gradient rows in dn.
void first_projection_rows(BranchParents& p, const Bf16Rows& D, u64 r0, float eps, const Bf16PackedB* w1t,
                           Matrix& dn) {
  if (p.w1.requires_grad) {
    NormStats again;
    weight_gradient(p.w1, *normalized_rounded(p.x.value, p.gamma, p.beta, eps, again, r0, r0 + D.rows), D);
  }
  if (w1t != nullptr) gemm_bf16_rows_packed(D, *w1t, dn.data() + r0 * dn.cols(), dn.cols(), false);
}

// The same from D as floats, which are rounded here, with the bias's gradient.
void first_projection_rows(BranchParents& p, Matrix D, u64 r0, float eps, const Bf16PackedB* w1t, Matrix& dn) {
  BiasGradient db(p.b1, D.cols());
  const auto dr = rounded_with_column_sums(D.data(), D.rows(), D.cols(), db.sums());
  db.hand_over();
  D = Matrix();  // only its rounded form is read from here on
  first_projection_rows(p, *dr, r0, eps, w1t, dn);
}

// What the MLP branch keeps: the layer norm's statistics and fc's output h (and a retained graph's sums).
struct MlpState {
  NormStats norm;
  Matrix h;
  PassSums sums;
};

// The MLP's backward takes kSliceRows rows at a time: its [rows, hidden] gradients exist one slice at a
// time, and its weight gradients are summed over the slices.
void mlp_backward(Variable& out, MlpState& st, float eps) {
  BranchParents p(out);
  const Matrix& G = out.grad;
  device::materialize(G);
  const bool below = p.below_first(), norm = p.x.requires_grad || p.gamma.requires_grad || p.beta.requires_grad;
  if (!below && !p.w2.requires_grad) {
    if (p.b2.requires_grad) accumulate_bias_gradient(G, p.b2);
    return residual_gradient(p.x, out);
  }
  BiasGradient db2(p.b2, G.cols());  // summed as the slices round G
  const u64 rows = G.rows(), d = G.cols(), hidden = st.h.cols();
  std::shared_ptr<const Bf16PackedB> own2, own1;
  const Bf16PackedB& w2t = packed_transposed(p.w2, own2);
  const Bf16PackedB* w1t = norm ? &packed_transposed(p.w1, own1) : nullptr;
  Matrix dn = norm ? Matrix::uninitialized(rows, d) : Matrix();  // the layer norm output's gradient
  for (u64 r0 = 0; r0 < rows; r0 += kSliceRows) {
    const u64 n = std::min(rows, r0 + kSliceRows) - r0;
    // G's rows rounded once (its column sums are proj's bias gradient), for proj's input gradient (the
    // GELU output's) and weight gradient; then from one tanh the GELU's value (rounded, for proj's
    // weight gradient) and its slope: the hidden gradient overwrites the GELU output's.
    const auto g = rounded_with_column_sums(G.data() + r0 * d, n, d, db2.sums());
    Matrix dh = input_gradient_rows(*g, w2t);
    st.sums.carry(0, dh, r0, rows);
    if (below && st.sums.idle(1)) {  // the hidden gradient is wanted only rounded
      BiasGradient db1(p.b1, hidden);
      const GeluRounded gr = gelu_rows_rounded(st.h.data() + r0 * hidden, dh, db1.sums());
      db1.hand_over();
      dh = Matrix();
      if (p.w2.requires_grad) weight_gradient(p.w2, *gr.value, *g);
      first_projection_rows(p, *gr.gradient, r0, eps, w1t, dn);
      continue;
    }
    if (p.w2.requires_grad)
      weight_gradient(p.w2, *gelu_rows(st.h.data() + r0 * hidden, dh), *g);
    else
      gelu_rows(st.h.data() + r0 * hidden, dh);
    if (!below) continue;
    st.sums.carry(1, dh, r0, rows);
    first_projection_rows(p, std::move(dh), r0, eps, w1t, dn);
  }
  db2.hand_over();
  residual_gradient(p.x, out);
  if (!norm) return;
  st.sums.carry(2, dn);
  norm_backward(dn, p.x, p.gamma, p.beta, st.norm);
}

// What the attention branch keeps: the layer norm's statistics, q|k|v and the heads' result, rounded.
struct AttentionState {
  NormStats norm;
  std::shared_ptr<const Bf16Rows> qkv, heads;
  PassSums sums;
};

void attention_backward(Variable& out, AttentionState& st, float eps, u64 n_heads, float scale, u64 seq_len,
                        bool causal) {
  BranchParents p(out);
  const Matrix& G = out.grad;
  device::materialize(G);
  // G rounded once, for proj's weight gradient and input gradient; its column sums are proj's bias
  // gradient (column_sums' bits).
  BiasGradient db2(p.b2, G.cols());
  const auto g = rounded_with_column_sums(G.data(), G.rows(), G.cols(), db2.sums());
  db2.hand_over();
  if (p.w2.requires_grad) {
    // proj's weight gradient, headsᵀ·G: the heads' result is kept rounded.
    weight_gradient(p.w2, *st.heads, *g);
  }
  if (!p.below_first()) return residual_gradient(p.x, out);
  const bool norm = p.x.requires_grad || p.gamma.requires_grad || p.beta.requires_grad;
  const u64 rows = G.rows(), d = G.cols(), slice = forward_slice(rows, seq_len);
  std::shared_ptr<const Bf16PackedB> own2, own1;
  const Bf16PackedB& w2t = packed_transposed(p.w2, own2);
  const Bf16PackedB* w1t = norm ? &packed_transposed(p.w1, own1) : nullptr;
  Matrix dn = norm ? Matrix::uninitialized(rows, d) : Matrix();  // the layer norm output's gradient
  for (u64 r0 = 0; r0 < rows; r0 += slice) {
    const u64 n = std::min(rows, r0 + slice) - r0;
    Matrix dy = input_gradient_rows(*rows_for_product(*g, r0, n), w2t);
    st.sums.carry(0, dy, r0, rows);  // the heads' result's
    st.sums.carry(1, dy, r0, rows);  // each head's own (the heads node keeps it)
    Matrix dqkv = Matrix::uninitialized(n, 3 * d);
    attention_heads_backward(rounded_at(*st.qkv, r0), dy.data(), n, d, n_heads, scale, seq_len, causal, dqkv.data());
    dy = Matrix();
    st.sums.carry(2, dqkv, r0, rows);  // the heads' pushed gradient
    st.sums.carry(3, dqkv, r0, rows);  // q|k|v's own
    first_projection_rows(p, std::move(dqkv), r0, eps, w1t, dn);
  }
  residual_gradient(p.x, out);
  if (!norm) return;
  st.sums.carry(4, dn);
  norm_backward(dn, p.x, p.gamma, p.beta, st.norm);
}

}  // namespace

VarPtr mlp_branch_bf16(const VarPtr& x, const NormParams& ln, const LinearParams& fc, const LinearParams& proj) {
  const u64 R = x->value.rows(), C = x->value.cols();
  check_row(ln.weight, C, "mlp_branch: layer norm gain");
  check_row(ln.bias, C, "mlp_branch: layer norm shift");
  check_weight(fc.weight, C, "mlp_branch: fc");
  const u64 H = fc.weight->value.cols();
  check_row(fc.bias, H, "mlp_branch: fc bias");
  check_weight(proj.weight, H, "mlp_branch: proj");
  check_row(proj.bias, C, "mlp_branch: proj bias");
  if (proj.weight->value.cols() != C) throw std::runtime_error("mlp_branch: proj must map back to cols(x)");

  auto st = std::make_shared<MlpState>();
  st->h = Matrix::uninitialized(R, H);
  gemm_bf16_rows_packed_bias(*normalized_rounded(x->value, *ln.weight, *ln.bias, ln.eps, st->norm, 0, R),
                             *packed_for_forward(*fc.weight), device::host_data(fc.bias->value), st->h.data(), H);
  Matrix y = Matrix::uninitialized(R, C);
  const auto w2 = packed_for_forward(*proj.weight);
  // The GELU's output exists only rounded, as the product reads it, one slice at a time in one buffer.
  const auto slice = empty_rows(std::min(R, kSliceRows), H);
  for (u64 r0 = 0; r0 < R; r0 += kSliceRows) {
    const u64 n = std::min(R, r0 + kSliceRows) - r0;
    const auto g = rows_view(*slice, 0, n);
    const float* h = st->h.data() + r0 * H;
    std::uint16_t* pg = slice->data.get();
    const u64 stride = slice->stride;
    for_each_row(static_cast<std::int64_t>(n), static_cast<std::int64_t>(H), [=](std::int64_t i) {
      detail::gelu_forward_fast_bf16(h + static_cast<u64>(i) * H, pg + static_cast<u64>(i) * stride,
                                     static_cast<std::int64_t>(H));
    });
    residual_projection_rows(*g, *w2, *proj.bias, x->value, y, r0);
  }

  const float eps = ln.eps;
  return record(std::move(y), {x, ln.weight, ln.bias, fc.weight, fc.bias, proj.weight, proj.bias},
                [st, eps](Variable* out) { mlp_backward(*out, *st, eps); });
}

VarPtr attention_branch_bf16(const VarPtr& x, const NormParams& ln, const LinearParams& qkv, std::uint64_t n_heads,
                             float scale, std::uint64_t seq_len, bool causal, const LinearParams& proj) {
  const u64 R = x->value.rows(), C = x->value.cols();
  check_row(ln.weight, C, "attention_branch: layer norm gain");
  check_row(ln.bias, C, "attention_branch: layer norm shift");
  check_weight(qkv.weight, C, "attention_branch: qkv");
  if (qkv.weight->value.cols() != 3 * C) throw std::runtime_error("attention_branch: qkv must map to 3 * cols(x)");
  check_row(qkv.bias, 3 * C, "attention_branch: qkv bias");
  check_weight(proj.weight, C, "attention_branch: proj");
  check_row(proj.bias, C, "attention_branch: proj bias");
  if (proj.weight->value.cols() != C) throw std::runtime_error("attention_branch: proj must map back to cols(x)");
  if (n_heads == 0 || C % n_heads != 0)
    throw std::runtime_error("attention heads: cols must be 3 * n_heads * head_dim");
  if (seq_len != 0 && R % seq_len != 0) throw std::runtime_error("fused_attention: rows not a multiple of seq_len");

  auto st = std::make_shared<AttentionState>();
  auto kept_qkv = empty_rows(R, 3 * C), kept_heads = empty_rows(R, C);
  Matrix out = Matrix::uninitialized(R, C);
  {
    const auto n = normalized_rounded(x->value, *ln.weight, *ln.bias, ln.eps, st->norm, 0, R);
    const auto w1 = packed_for_forward(*qkv.weight), w2 = packed_for_forward(*proj.weight);
    const u64 slice = forward_slice(R, seq_len);
    for (u64 r0 = 0; r0 < R; r0 += slice) {
      const u64 rows = std::min(R, r0 + slice) - r0;
      // q|k|v exists only rounded, as the attention products read it and the backward keeps it.
      gemm_bf16_rows_packed_bias_rounded(*rows_for_product(*n, r0, rows), *w1, device::host_data(qkv.bias->value),
                                         kept_qkv->data.get() + r0 * kept_qkv->stride, kept_qkv->stride);
      // (a view's padding rows must be written already: whole blocks, or the zeroed padding at the end)
      const auto heads = rows % 32 == 0 || r0 + rows == R ? rows_view(*kept_heads, r0, rows) : nullptr;
      if (heads) {
        // The heads' result exists only rounded, as the projection reads it and the backward keeps it.
        attention_heads_forward(rounded_at(*kept_qkv, r0), rows, C, n_heads, scale, seq_len, causal, nullptr,
                                heads->data.get(), heads->stride);
        residual_projection_rows(*heads, *w2, *proj.bias, x->value, out, r0);
        continue;
      }
      Matrix y = Matrix::uninitialized(rows, C);
      attention_heads_forward(rounded_at(*kept_qkv, r0), rows, C, n_heads, scale, seq_len, causal, y.data());
      round_into(y, *kept_heads, r0);
      residual_projection_rows(y, *w2, *proj.bias, x->value, out, r0);
    }
  }
  st->qkv = std::move(kept_qkv);
  st->heads = std::move(kept_heads);
  const float eps = ln.eps;
  return record(std::move(out), {x, ln.weight, ln.bias, qkv.weight, qkv.bias, proj.weight, proj.bias},
                [st, eps, n_heads, scale, seq_len, causal](Variable* out) {
                  attention_backward(*out, *st, eps, n_heads, scale, seq_len, causal);
                });
}

}  // namespace corvane::ops
