#include "ops/elementwise.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "core/activations.h"
#include "core/vector_math.h"
#include "device/devops.h"
#include "ops/graph.h"
#include "ops/rowwise.h"
#include "ops/shared_steps.h"

namespace corvane::ops {
namespace {

constexpr std::int64_t kHeavy = kTranscendentalCost;

std::int64_t count(const Matrix& m) { return static_cast<std::int64_t>(m.size()); }
std::int64_t irows(const Matrix& m) { return static_cast<std::int64_t>(m.rows()); }
std::int64_t icols(const Matrix& m) { return static_cast<std::int64_t>(m.cols()); }

float logistic(float v) { return 1.0f / (std::exp(-v) + 1.0f); }

// a ⊙ b over the flat storage; the shape check guards the backward step as well as the forward.
Matrix hadamard(const Matrix& a, const Matrix& b) {
  if (a.rows() != b.rows() || a.cols() != b.cols())
    throw std::runtime_error("Matrix dimensions must match for hadamard product");
  Matrix y = Matrix::uninitialized(a.rows(), a.cols());
  const float* pa = a.data();
  const float* pb = b.data();
  float* py = y.data();
  for_each_element(count(y), [=](std::int64_t k) { py[k] = pa[k] * pb[k]; });
  return y;
}

// out[j] = sum over rows i of g(i, j) (times x(i, j) when x is given), rows added in order. With
// `copy`, g is also copied there in the same pass.
void column_sums(const Matrix& g, const Matrix* x, float* out, float* copy = nullptr) {
  const std::int64_t R = irows(g), C = icols(g);
  const float* pg = g.data();
  const float* px = x ? x->data() : nullptr;
  for_each_column_block(R, C, [=](std::int64_t j0, std::int64_t j1) {
    for (std::int64_t i = 0; i < R; ++i) {
      const float* gr = pg + i * C;
      if (px) {
        const float* xr = px + i * C;
#pragma omp simd
        for (std::int64_t j = j0; j < j1; ++j) out[j] += gr[j] * xr[j];
      } else if (copy) {
        // The row's slice is copied whole and then summed: twice as fast as one loop doing both.
        std::memcpy(copy + i * C + j0, gr + j0, static_cast<std::size_t>(j1 - j0) * sizeof(float));
#pragma omp simd
        for (std::int64_t j = j0; j < j1; ++j) out[j] += gr[j];
      } else {
#pragma omp simd
        for (std::int64_t j = j0; j < j1; ++j) out[j] += gr[j];
      }
    }
  });
}

// m(i, j) = r[j] * m(i, j) for m [R, C], r of length C.
void scale_columns(Matrix& m, const float* r) {
  const std::int64_t C = icols(m);
  float* pm = m.data();
  for_each_row(irows(m), C, [=](std::int64_t i) {
    float* row = pm + i * C;
#pragma omp simd
    for (std::int64_t j = 0; j < C; ++j) row[j] = r[j] * row[j];
  });
}

// m(i, j) = c[i] * m(i, j) for m [R, C], c of length R.
void scale_rows(Matrix& m, const float* c) {
  const std::int64_t C = icols(m);
  float* pm = m.data();
  for_each_row(irows(m), C, [=](std::int64_t i) {
    float* row = pm + i * C;
    const float ci = c[i];
#pragma omp simd
    for (std::int64_t j = 0; j < C; ++j) row[j] = ci * row[j];
  });
}

}  // namespace

VarPtr add(const VarPtr& a, const VarPtr& b) {
  device::materialize(a->value);
  device::materialize(b->value);
  const Matrix &av = a->value, &bv = b->value;
  if (av.rows() != bv.rows() || av.cols() != bv.cols())
    throw std::invalid_argument("Matrix dimensions must match for addition");
  // a + b in one pass, as Matrix addition computes it.
  Matrix y = av.size() == 0 ? av : Matrix::uninitialized(av.rows(), av.cols());
  const float* pa = av.data();
  const float* pb = bv.data();
  float* py = y.data();
  for_each_element(count(y), [=](std::int64_t k) { py[k] = pa[k] + pb[k]; });
  return record(std::move(y), {a, b}, [](Variable* out) {
    for (const VarPtr& p : out->parents)
      if (wants_grad(p)) p->accumulate(out->grad);
  });
}

VarPtr sub(const VarPtr& a, const VarPtr& b) {
  device::materialize(a->value);
  device::materialize(b->value);
  Matrix y = a->value - b->value;
  return record(std::move(y), {a, b}, [](Variable* out) {
    const Matrix& G = out->grad;
    device::materialize(G);
    if (wants_grad(out->parents[0])) out->parents[0]->accumulate(G);
    if (wants_grad(out->parents[1])) out->parents[1]->accumulate(G * -1.0f);
  });
}

VarPtr mul(const VarPtr& a, const VarPtr& b) {
  if (a->value.rows() != b->value.rows() || a->value.cols() != b->value.cols())
    throw std::runtime_error("Matrix dimensions must match for hadamard product");
  device::materialize(a->value);
  device::materialize(b->value);
  Matrix y = hadamard(a->value, b->value);
  return record(std::move(y), {a, b}, [](Variable* out) {
    const Matrix& G = out->grad;
    device::materialize(G);
    Variable& pa = *out->parents[0];
    Variable& pb = *out->parents[1];
    if (pa.requires_grad) pa.accumulate(hadamard(G, pb.value));
    if (pb.requires_grad) pb.accumulate(hadamard(G, pa.value));
  });
}

VarPtr add_bias(const VarPtr& x, const VarPtr& bias) {
  if (bias->value.rows() != 1 || bias->value.cols() != x->value.cols())
    throw std::runtime_error("add_bias: bias must be [1, cols(x)]");
  device::materialize(x->value);
  device::materialize(bias->value);
  Matrix y = Matrix::uninitialized(x->value.rows(), x->value.cols());
  const std::int64_t C = icols(y);
  const float* px = x->value.data();
  float* py = y.data();
  const float* pb = bias->value.data();
  for_each_row(irows(y), C, [=](std::int64_t i) {
    const float* xr = px + i * C;
    float* row = py + i * C;
#pragma omp simd
    for (std::int64_t j = 0; j < C; ++j) row[j] = xr[j] + pb[j];
  });
  return record(std::move(y), {x, bias}, add_bias_backward);
}

void add_bias_backward(Variable* out) {
  const Matrix& G = out->grad;
  device::materialize(G);
  const bool want_x = wants_grad(out->parents[0]);
  Variable& b = *out->parents[1];
  if (want_x && b.requires_grad) {
    // One pass over G for both: x's gradient is a copy of G, the bias's its column sums.
    Matrix D = Matrix::uninitialized(G.rows(), G.cols());
    Matrix db(1, b.value.cols(), 0.0f);
    column_sums(G, nullptr, db.data(), D.data());
    out->parents[0]->accumulate(std::move(D));
    b.accumulate(std::move(db));
    return;
  }
  if (want_x) out->parents[0]->accumulate(G);
  if (b.requires_grad) accumulate_bias_gradient(G, b);
}

void accumulate_bias_gradient(const Matrix& G, Variable& bias) {
  Matrix db(1, bias.value.cols(), 0.0f);
  column_sums(G, nullptr, db.data());
  bias.accumulate(std::move(db));
}

VarPtr mul_row(const VarPtr& x, const VarPtr& r) {
  if (r->value.rows() != 1 || r->value.cols() != x->value.cols())
    throw std::runtime_error("mul_row: r must be [1, cols(x)]");
  device::materialize(x->value);
  device::materialize(r->value);
  Matrix y = x->value;
  scale_columns(y, r->value.data());
  return record(std::move(y), {x, r}, [](Variable* out) {
    const Matrix& G = out->grad;
    Variable& px = *out->parents[0];
    Variable& pr = *out->parents[1];
    if (px.requires_grad) {
      device::materialize(G);
      device::materialize(pr.value);
      Matrix dx = G;
      scale_columns(dx, pr.value.data());
      px.accumulate(std::move(dx));
    }
    if (pr.requires_grad) {
      device::materialize(G);
      device::materialize(px.value);
      Matrix dr(1, pr.value.cols(), 0.0f);
      column_sums(G, &px.value, dr.data());
      pr.accumulate(std::move(dr));
    }
  });
}

VarPtr mul_col(const VarPtr& x, const VarPtr& c) {
  if (c->value.rows() != x->value.rows() || c->value.cols() != 1)
    throw std::runtime_error("mul_col: c must be [rows(x), 1]");
  device::materialize(x->value);
  device::materialize(c->value);
  Matrix y = x->value;
  scale_rows(y, c->value.data());
  return record(std::move(y), {x, c}, [](Variable* out) {
    const Matrix& G = out->grad;
    Variable& px = *out->parents[0];
    Variable& pc = *out->parents[1];
    if (px.requires_grad) {
      device::materialize(G);
      device::materialize(pc.value);
      Matrix dx = G;
      scale_rows(dx, pc.value.data());
      px.accumulate(std::move(dx));
    }
    if (pc.requires_grad) {
      device::materialize(G);
      device::materialize(px.value);
      Matrix dc(pc.value.rows(), 1, 0.0f);
      const std::int64_t C = icols(G);
      const float* pg = G.data();
      const float* pxv = px.value.data();
      float* pd = dc.data();
      for_each_row(irows(G), C, [=](std::int64_t i) {
        float acc = 0.0f;  // left to right along the row
        for (std::int64_t j = 0; j < C; ++j) acc += pg[i * C + j] * pxv[i * C + j];
        pd[i] = acc;
      });
      pc.accumulate(std::move(dc));
    }
  });
}

VarPtr scale(const VarPtr& x, float s) {
  device::materialize(x->value);
  Matrix y = x->value * s;
  return record(std::move(y), {x}, [s](Variable* out) {
    device::materialize(out->grad);
    if (wants_grad(out->parents[0])) out->parents[0]->accumulate(out->grad * s);
  });
}

VarPtr add_scalar(const VarPtr& x, float s) {
  device::materialize(x->value);
  Matrix y = x->value;
  float* py = y.data();
  for_each_element(count(y), [=](std::int64_t k) { py[k] = s + py[k]; });
  return record(std::move(y), {x}, [](Variable* out) {
    if (wants_grad(out->parents[0])) out->parents[0]->accumulate(out->grad);
  });
}

VarPtr relu(const VarPtr& x) {
  device::materialize(x->value);
  Matrix y(x->value.rows(), x->value.cols(), 0.0f);
  const float* px = x->value.data();
  float* py = y.data();
  // `v > 0` is false for NaN and -0, which therefore become +0.
  for_each_element(count(y), [=](std::int64_t k) { py[k] = px[k] > 0.0f ? px[k] : 0.0f; });
  return record(std::move(y), {x}, [](Variable* out) {
    Variable& p = *out->parents[0];
    if (!p.requires_grad) return;
    const Matrix& G = out->grad;
    device::materialize(G);
    device::materialize(p.value);
    Matrix dx(p.value.rows(), p.value.cols(), 0.0f);
    const float* pg = G.data();
    const float* pv = p.value.data();
    float* pd = dx.data();
    for_each_element(count(dx), [=](std::int64_t k) { pd[k] = pv[k] > 0.0f ? pg[k] : 0.0f; });
    p.accumulate(std::move(dx));
  });
}

VarPtr sigmoid(const VarPtr& x) {
  Matrix y(x->value.rows(), x->value.cols(), 0.0f);
  if (!device::devops::sigmoid_fwd(x->value, y)) {
    device::materialize(x->value);
    const float* px = x->value.data();
    float* py = y.data();
    for_each_element(count(y), [=](std::int64_t k) { py[k] = logistic(px[k]); }, kHeavy);
  }
  return record(std::move(y), {x}, [](Variable* out) {
    Variable& p = *out->parents[0];
    if (!p.requires_grad) return;
    const Matrix& G = out->grad;
    const Matrix& Y = out->value;
    Matrix D(G.rows(), G.cols(), 0.0f);
    if (!device::devops::sigmoid_bwd(Y, G, D)) {
      device::materialize(G);
      const float* py = Y.data();
      const float* pg = G.data();
      float* pd = D.data();
      for_each_element(count(D), [=](std::int64_t k) { pd[k] = (1.0f - py[k]) * py[k] * pg[k]; });
    }
    p.accumulate(std::move(D));
  });
}

VarPtr silu(const VarPtr& x) {
  device::materialize(x->value);
  Matrix y = x->value;
  float* py = y.data();
  for_each_element(count(y), [=](std::int64_t k) { py[k] = py[k] / (std::exp(-py[k]) + 1.0f); }, kHeavy);
  return record(std::move(y), {x}, [](Variable* out) {
    Variable& p = *out->parents[0];
    if (!p.requires_grad) return;
    device::materialize(out->grad);
    device::materialize(p.value);
    Matrix dx = out->grad;
    const float* pv = p.value.data();
    float* pd = dx.data();
    for_each_element(count(dx), [=](std::int64_t k) {
      const float v = pv[k];
      const float s = logistic(v);
      pd[k] = pd[k] * ((v * (1.0f - s) + 1.0f) * s);
    }, kHeavy);
    p.accumulate(std::move(dx));
  });
}

VarPtr gelu(const VarPtr& x) {
  Matrix y = Matrix::uninitialized(x->value.rows(), x->value.cols());
  if (!device::devops::gelu_fwd(x->value, y)) {
    device::materialize(x->value);
    detail::gelu_forward(x->value.data(), y.data(), count(y));
  }
  return record(std::move(y), {x}, [](Variable* out) {
    Variable& p = *out->parents[0];
    if (!p.requires_grad) return;
    const Matrix& G = out->grad;
    Matrix D = Matrix::uninitialized(G.rows(), G.cols());
    if (!device::devops::gelu_bwd(p.value, G, D)) {
      device::materialize(G);
      device::materialize(p.value);
      detail::gelu_backward(p.value.data(), G.data(), D.data(), count(D));
    }
    p.accumulate(std::move(D));
  });
}

VarPtr softmax_row(const VarPtr& x) {
  Matrix y = Matrix::uninitialized(x->value.rows(), x->value.cols());
  if (!device::devops::softmax_fwd(x->value, y)) {
    device::materialize(x->value);
    detail::softmax_rows(x->value.data(), y.data(), irows(y), icols(y));
  }
  return record(std::move(y), {x}, [](Variable* out) {
    Variable& p = *out->parents[0];
    if (!p.requires_grad) return;
    const Matrix& G = out->grad;
    const Matrix& Y = out->value;
    Matrix D = Matrix::uninitialized(Y.rows(), Y.cols());
    if (!device::devops::softmax_bwd(Y, G, D)) {
      device::materialize(G);
      const std::int64_t C = icols(Y);
      const float* py = Y.data();
      const float* pg = G.data();
      float* pd = D.data();
      // Per row: D = (G - <G, y>) ⊙ y.
      for_each_row(irows(Y), C, [=](std::int64_t i) {
        const float* yr = py + i * C;
        const float* gr = pg + i * C;
        float* dr = pd + i * C;
        const float dot = detail::dot(gr, yr, C);
#pragma omp simd
        for (std::int64_t j = 0; j < C; ++j) dr[j] = (gr[j] - dot) * yr[j];
      });
    }
    p.accumulate(std::move(D));
  });
}

VarPtr scale_(const VarPtr& x, float s) {
  return inplace_unary(
      x,
      [s](Matrix& v) {
        float* pv = v.data();
        for_each_element(count(v), [=](std::int64_t k) { pv[k] = pv[k] * s; });
      },
      [s](const Matrix&, Matrix& g) {
        float* pg = g.data();
        for_each_element(count(g), [=](std::int64_t k) { pg[k] = pg[k] * s; });
      });
}

VarPtr relu_(const VarPtr& x) {
  return inplace_unary(
      x,
      [](Matrix& v) {
        float* pv = v.data();
        for_each_element(count(v), [=](std::int64_t k) { pv[k] = pv[k] > 0.0f ? pv[k] : 0.0f; });
      },
      [](const Matrix& y, Matrix& g) {
        const float* py = y.data();
        float* pg = g.data();
        for_each_element(count(g), [=](std::int64_t k) { pg[k] = py[k] <= 0.0f ? 0.0f : pg[k]; });
      });
}

VarPtr sigmoid_(const VarPtr& x) {
  return inplace_unary(
      x,
      [](Matrix& v) {
        float* pv = v.data();
        for_each_element(count(v), [=](std::int64_t k) { pv[k] = logistic(pv[k]); }, kHeavy);
      },
      [](const Matrix& y, Matrix& g) {
        const float* py = y.data();
        float* pg = g.data();
        for_each_element(count(g), [=](std::int64_t k) { pg[k] = (1.0f - py[k]) * py[k] * pg[k]; });
      });
}

}  // namespace corvane::ops
