#include "ops/structural.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/gemm_bf16.h"
#include "core/precision.h"
#include "device/device.h"
#include "ops/graph.h"
#include "ops/rowwise.h"
#include "ops/shared_steps.h"

namespace corvane::ops {
namespace {

// Inverted-dropout mask applied in place: one MT19937-64 draw per entry in row-major order
// (dropped entries draw too), so forward and backward rebuild the same mask from the seed.
void apply_dropout_mask(Matrix& m, float p, std::uint64_t seed) {
  const float keep = 1.0f - p;
  const float factor = 1.0f / keep;
  std::mt19937_64 gen(seed);
  float* pm = m.data();
  const std::int64_t n = count(m);
  for (std::int64_t k = 0; k < n; ++k) {
    float u = static_cast<float>(gen()) * 0x1p-64f;
    if (u >= 1.0f) u = 0.99999994f;  // largest float below 1
    pm[k] = keep > u ? factor * pm[k] : 0.0f;
  }
}

// Copies columns [c0, c0 + w) of every row of src [R, src_cols] to columns [d0, d0 + w) of dst.
void copy_columns(const Matrix& src, std::uint64_t c0, Matrix& dst, std::uint64_t d0, std::uint64_t w) {
  if (w == 0) return;
  const std::uint64_t sc = src.cols(), dc = dst.cols();
  const float* ps = src.data();
  float* pd = dst.data();
  for_each_row(irows(src), static_cast<std::int64_t>(w), [=](std::int64_t i) {
    std::memcpy(pd + i * dc + d0, ps + i * sc + c0, w * sizeof(float));
  });
}

const Bf16PackedB* packed_weight(Variable& w, device::Trans tw) { return ops::packed_weight(w, tw == device::Trans::T); }

// op(a)·packed (+ bias when given) into a new matrix.
Matrix packed_product(const Matrix& a, device::Trans ta, const Bf16PackedB& b, const Matrix* bias = nullptr) {
  const bool at = ta == device::Trans::T;
  Matrix y = Matrix::uninitialized(at ? a.cols() : a.rows(), b.N);
  const float* pb = bias != nullptr ? device::host_data(*bias) : nullptr;
  gemm_bf16_packed(at, y.rows(), device::host_data(a), a.cols(), b, y.data(), y.cols(), false, pb,
                   bias != nullptr ? y.data() : nullptr, y.cols());
  return y;
}

// op(a)·op(b), b's packed copy used when packed_weight offers one.
Matrix weight_product(const Matrix& a, device::DevState* const* a_state, device::Trans ta, Variable& b,
                      device::Trans tb) {
  if (const Bf16PackedB* packed = packed_weight(b, tb)) return packed_product(a, ta, *packed);
  return device::gemm(a, a_state, ta, b.value, &b.device_state, tb);
}

// Adds op(a)·op(b) to target's gradient. A gradient that already exists on the host takes the
// product in place (no temporary, no second pass); otherwise it goes through accumulate. b_var, when
// given, is the Variable whose value b is (a parameter's packed copy may serve).
void accumulate_product(Variable& target, const Matrix& a, device::DevState* const* a_state, device::Trans ta,
                        const Matrix& b, device::DevState* const* b_state, device::Trans tb,
                        Variable* b_var = nullptr) {
  const std::uint64_t rows = ta == device::Trans::N ? a.rows() : a.cols();
  const std::uint64_t cols = tb == device::Trans::N ? b.cols() : b.rows();
  if (const Bf16PackedB* packed = b_var != nullptr ? packed_weight(*b_var, tb) : nullptr) {
    if (Matrix* g = existing_host_grad(target, rows, cols)) {
      gemm_bf16_packed(ta == device::Trans::T, rows, device::host_data(a), a.cols(), *packed, g->data(), g->cols(),
                       true);
      return;
    }
    target.accumulate(packed_product(a, ta, *packed));
    return;
  }
  if (Matrix* g = existing_host_grad(target, rows, cols)) {
    device::gemm_accumulate(*g, a, ta, b, tb);
    return;
  }
  target.accumulate(device::gemm(a, a_state, ta, b, b_state, tb));
}

// x += G·wᵀ and w += xᵀ·G, the two products of a layer's backward, in bfloat16 mode with G rounded
// once for both (instead of once per product). False, with nothing done, unless both gradients are
// wanted and w has a packed copy.
bool layer_gradients_bf16(Variable& px, Variable& pw, const Matrix& G) {
  if (!px.requires_grad || !pw.requires_grad) return false;
  const Bf16PackedB* packed = packed_weight(pw, device::Trans::T);
  if (packed == nullptr) return false;
  const auto g = round_rows_bf16(G.rows(), G.cols(), device::host_data(G), G.cols());
  accumulate_into(px, G.rows(), packed->N,
       [&](float* c, std::uint64_t ldc, bool add) { gemm_bf16_rows_packed(*g, *packed, c, ldc, add); });
  const Matrix& X = px.value;
  accumulate_into(pw, X.cols(), G.cols(), [&](float* c, std::uint64_t ldc, bool add) {
    gemm_bf16_rows_b(true, X.cols(), device::host_data(X), X.cols(), *g, c, ldc, add);
  });
  return true;
}

}  // namespace

const Bf16PackedB* packed_weight(Variable& w, bool transposed) {
  if (matmul_precision() != Precision::Bfloat16 || !w.requires_grad || !w.parents.empty() || w.backward_fn)
    return nullptr;
  return &w.bf16_packed(transposed);
}

VarPtr rms_row(const VarPtr& x, float eps) {
  // A negative eps can take the root of a negative number: NaN for rows near zero.
  if (!(eps >= 0.0f) || !std::isfinite(eps)) throw std::runtime_error("rms_row: eps must be a finite number >= 0");
  const float* px = device::host_data(x->value);
  const Matrix& X = x->value;
  Matrix y(X.rows(), 1, 0.0f);
  const std::int64_t C = icols(X);
  const float n = static_cast<float>(X.cols());
  float* py = y.data();
  for_each_row(irows(X), C, [=](std::int64_t i) {
    const float* row = px + i * C;
    float ss = 0.0f;  // left to right along the row
    for (std::int64_t j = 0; j < C; ++j) ss += row[j] * row[j];
    py[i] = std::sqrt(ss / n + eps);
  });
  return record(std::move(y), {x}, [](Variable* out) {
    Variable& p = *out->parents[0];
    if (!p.requires_grad) return;
    const float* pg = device::host_data(out->grad);
    const float* px = device::host_data(p.value);
    const Matrix& X = p.value;
    Matrix D(X.rows(), X.cols(), 0.0f);
    const std::int64_t C = icols(X);
    const float n = static_cast<float>(X.cols());
    const float* py = out->value.data();
    float* pd = D.data();
    // D(i, j) = G(i) * x(i, j) / (n * y(i)).
    for_each_row(irows(X), C, [=](std::int64_t i) {
      const float g = pg[i], denom = n * py[i];
      const float* xr = px + i * C;
      float* dr = pd + i * C;
#pragma omp simd
      for (std::int64_t j = 0; j < C; ++j) dr[j] = g * xr[j] / denom;
    });
    p.accumulate(std::move(D));
  });
}

VarPtr mean(const VarPtr& x) {
  const float* px = device::host_data(x->value);
  const Matrix& X = x->value;
  Matrix y(1, 1, 0.0f);
  float total = 0.0f;  // row-major order
  const std::int64_t N = count(X);
  for (std::int64_t k = 0; k < N; ++k) total += px[k];
  const float n = static_cast<float>(X.rows() * X.cols());
  y.data()[0] = total / n;
  return record(std::move(y), {x}, [n](Variable* out) {
    Variable& p = *out->parents[0];
    if (!p.requires_grad) return;
    p.accumulate(Matrix(p.value.rows(), p.value.cols(), device::host_data(out->grad)[0] / n));
  });
}

VarPtr transpose(const VarPtr& x) {
  device::materialize(x->value);
  Matrix y = x->value.transpose();
  return record(std::move(y), {x}, [](Variable* out) {
    Variable& p = *out->parents[0];
    if (!p.requires_grad) return;
    device::materialize(out->grad);
    p.accumulate(out->grad.transpose());
  });
}

VarPtr slice_cols(const VarPtr& x, std::uint64_t c0, std::uint64_t c1) {
  if (!(c0 < c1 && c1 <= x->value.cols())) throw std::runtime_error("slice_cols: bad range");
  device::materialize(x->value);
  Matrix y = Matrix::uninitialized(x->value.rows(), c1 - c0);
  copy_columns(x->value, c0, y, 0, c1 - c0);
  return record(std::move(y), {x}, [c0](Variable* out) {
    Variable& p = *out->parents[0];
    if (!p.requires_grad) return;
    const Matrix& G = out->grad;
    device::materialize(G);
    Matrix D(p.value.rows(), p.value.cols(), 0.0f);
    copy_columns(G, 0, D, c0, G.cols());
    p.accumulate(std::move(D));
  });
}

VarPtr concat_cols(const std::vector<VarPtr>& xs) {
  if (xs.empty()) throw std::runtime_error("concat_cols: empty input");
  const std::uint64_t rows = xs.front()->value.rows();
  std::uint64_t total = 0;
  for (const VarPtr& v : xs) {
    if (v->value.rows() != rows) throw std::runtime_error("concat_cols: row mismatch");
    total += v->value.cols();
  }
  for (const VarPtr& v : xs) device::materialize(v->value);
  Matrix y = Matrix::uninitialized(rows, total);
  std::uint64_t offset = 0;
  for (const VarPtr& v : xs) {
    copy_columns(v->value, 0, y, offset, v->value.cols());
    offset += v->value.cols();
  }
  return record(std::move(y), xs, [](Variable* out) {
    const Matrix& G = out->grad;
    device::materialize(G);
    std::uint64_t offset = 0;  // advances past every element, wanted or not
    for (const VarPtr& p : out->parents) {
      const std::uint64_t w = p->value.cols();
      if (p->requires_grad) {
        Matrix D = Matrix::uninitialized(G.rows(), w);
        copy_columns(G, offset, D, 0, w);
        p->accumulate(std::move(D));
      }
      offset += w;
    }
  });
}

VarPtr matmul(const VarPtr& a, const VarPtr& b) {
  if (b->value.rows() != a->value.cols()) throw std::runtime_error("matmul: inner dimensions disagree");
  using device::Trans;
  Matrix y = weight_product(a->value, &a->device_state, Trans::N, *b, Trans::N);
  // a += G·bᵀ, b += aᵀ·G.
  return record(std::move(y), {a, b}, [](Variable* out) {
    const Matrix& G = out->grad;
    Variable& pa = *out->parents[0];
    Variable& pb = *out->parents[1];
    if (layer_gradients_bf16(pa, pb, G)) return;
    if (pa.requires_grad) accumulate_product(pa, G, nullptr, Trans::N, pb.value, &pb.device_state, Trans::T, &pb);
    if (pb.requires_grad) accumulate_product(pb, pa.value, &pa.device_state, Trans::T, G, nullptr, Trans::N);
  });
}

VarPtr matmul_nt(const VarPtr& a, const VarPtr& b) {
  if (b->value.cols() != a->value.cols()) throw std::runtime_error("matmul: inner dimensions disagree");
  using device::Trans;
  Matrix y = weight_product(a->value, &a->device_state, Trans::N, *b, Trans::T);
  // a += G·b, b += Gᵀ·a.
  return record(std::move(y), {a, b}, [](Variable* out) {
    const Matrix& G = out->grad;
    Variable& pa = *out->parents[0];
    Variable& pb = *out->parents[1];
    if (pa.requires_grad) accumulate_product(pa, G, nullptr, Trans::N, pb.value, &pb.device_state, Trans::N, &pb);
    if (pb.requires_grad) accumulate_product(pb, G, nullptr, Trans::T, pa.value, &pa.device_state, Trans::N);
  });
}

namespace {

void check_linear(const VarPtr& x, const VarPtr& w, const VarPtr& bias) {
  if (w->value.rows() != x->value.cols()) throw std::runtime_error("matmul: inner dimensions disagree");
  if (bias->value.rows() != 1 || bias->value.cols() != w->value.cols())
    throw std::runtime_error("add_bias: bias must be [1, cols(x)]");
}

Matrix linear_value(const VarPtr& x, const VarPtr& w, const VarPtr& bias) {
  using device::Trans;
  device::materialize(bias->value);
  if (const Bf16PackedB* packed = packed_weight(*w, Trans::N)) return packed_product(x->value, Trans::N, *packed, &bias->value);
  return device::gemm_add_bias(x->value, &x->device_state, Trans::N, w->value, &w->device_state, Trans::N,
                               bias->value);
}

// The gradients of x, w and bias (parents 0 to 2) from the node's G. Leaf gradients are those of
// add_bias(matmul(x, w), bias): the bias's column sums of G, then x += G·wᵀ and w += xᵀ·G.
void linear_backward(Variable* out) {
  using device::Trans;
  const Matrix& G = out->grad;
  device::materialize(G);
  Variable& px = *out->parents[0];
  Variable& pw = *out->parents[1];
  Variable& pb = *out->parents[2];
  if (pb.requires_grad) accumulate_bias_gradient(G, pb);
  if (layer_gradients_bf16(px, pw, G)) return;
  if (px.requires_grad) accumulate_product(px, G, nullptr, Trans::N, pw.value, &pw.device_state, Trans::T, &pw);
  if (pw.requires_grad) accumulate_product(pw, px.value, &px.device_state, Trans::T, G, nullptr, Trans::N);
}

}  // namespace

VarPtr linear(const VarPtr& x, const VarPtr& w, const VarPtr& bias) {
  check_linear(x, w, bias);
  // One node for x·w + bias: its step needs x, w and G only, so the product is never kept on its own.
  return record(linear_value(x, w, bias), {x, w, bias}, linear_backward);
}

VarPtr linear(const VarPtr& x, const VarPtr& w, const VarPtr& bias, const VarPtr& residual) {
  check_linear(x, w, bias);
  const Matrix& r = residual->value;
  if (r.rows() != x->value.rows() || r.cols() != w->value.cols())
    throw std::invalid_argument("Matrix dimensions must match for addition");
  // add(residual, linear(x, w, bias)) as one node: the projection's result is never a node of its own.
  // residual + p rounds as p + residual, and the residual receives G before the projection's
  // parents, in the order of add's step.
  Matrix y = linear_value(x, w, bias);
  const float* pr = device::host_data(r);
  float* py = device::host_data(y);
  for_each_element(count(y), [=](std::int64_t k) { py[k] = pr[k] + py[k]; });
  return record(std::move(y), {x, w, bias, residual}, [](Variable* out) {
    const VarPtr& pr = out->parents[3];
    if (pr->requires_grad) pr->accumulate(out->grad);
    linear_backward(out);
  });
}

VarPtr dropout(const VarPtr& x, float p, std::uint64_t seed) {
  // Written so that NaN fails too.
  if (!(p >= 0.0f && p < 1.0f)) throw std::runtime_error("dropout: p must be in [0, 1)");
  if (p == 0.0f) return x;
  device::materialize(x->value);
  Matrix y = x->value;
  apply_dropout_mask(y, p, seed);
  return record(std::move(y), {x}, [p, seed](Variable* out) {
    Variable& px = *out->parents[0];
    if (!px.requires_grad) return;
    device::materialize(out->grad);
    Matrix D = out->grad;
    apply_dropout_mask(D, p, seed);
    px.accumulate(std::move(D));
  });
}

float clip_grad_norm(const std::vector<VarPtr>& params, float max_norm) {
  // A negative bound would reverse the gradients and a NaN one would poison them; infinity only measures.
  if (!(max_norm >= 0.0f)) {
    char shown[32];
    std::snprintf(shown, sizeof shown, "%g", static_cast<double>(max_norm));
    throw std::runtime_error(std::string("clip_grad_norm: max_norm must be non-negative, got ") + shown);
  }
  double total = 0.0;  // list order, then row-major order within each gradient
  for (const VarPtr& v : params) {
    const float* g = device::host_data(v->grad);
    const std::int64_t n = count(v->grad);
    for (std::int64_t k = 0; k < n; ++k) {
      const double d = static_cast<double>(g[k]);
      total += d * d;
    }
  }
  const float norm = static_cast<float>(std::sqrt(total));
  if (norm > max_norm && norm > 0.0f) {
    const float factor = max_norm / norm;
    for (const VarPtr& v : params) {
      float* g = v->grad.data();
      for_each_element(count(v->grad), [=](std::int64_t k) { g[k] = g[k] * factor; });
    }
  }
  return norm;
}

}  // namespace corvane::ops
