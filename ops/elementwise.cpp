/*
 * Builds element-wise nodes in two parts: a forward that computes the value, and a backward step
 * handed to record, which keeps it only when an input needs a gradient. When it runs, that step
 * reads the output's gradient, and where needed the parents' values or the output itself, and
 * passes each parent its share through accumulate. Sigmoid, gelu and row softmax are offered to
 * the device first, with a host loop as the alternative. The in-place variants go through
 * inplace_unary instead, which changes x and chains the new gradient step ahead of x's earlier
 * one.
 */
#include "ops/elementwise.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "core/activations.h"
#include "core/precision.h"
#include "core/vector_math.h"
#include "device/devops.h"
#include "ops/graph.h"
#include "ops/rowwise.h"
#include "ops/shared_steps.h"

namespace corvane::ops {
namespace {

// Cost hint for loops that call exp for each element; the plain arithmetic loops leave
// for_each_element at its default.
constexpr std::int64_t kHeavy = kTranscendentalCost;

// Saturates cleanly at both ends: for v = -100 the exp overflows to infinity and the result is 0,
// for v = 100 it vanishes and the result is 1. v = 0 gives 0.5.
float logistic(float v) { return 1.0f / (std::exp(-v) + 1.0f); }

// a ⊙ b over the flat storage; the shape check guards the backward step as well as the forward.
Matrix hadamard(const Matrix& a, const Matrix& b) {
  if (a.rows() != b.rows() || a.cols() != b.cols())
    throw std::runtime_error("Matrix dimensions must match for hadamard product");
  // May start uninitialized because the loop below writes each entry.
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
  // Adds into out without clearing it, so callers pass a zeroed buffer. For g = [[1, 2], [3, 4]]
  // and no x, out becomes [4, 6]. When x is given, copy is ignored.
  const std::int64_t R = irows(g), C = icols(g);
  const float* pg = g.data();
  const float* px = x ? x->data() : nullptr;
  for_each_column_block(R, C, [=](std::int64_t j0, std::int64_t j1) {
    // Rows form the outer loop inside a column block, so a block touches only its own out[j0..j1)
    // and each column is still added from the first row to the last, however the columns are
    // split.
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

// Which axis of x a broadcast factor runs along: one factor per column ([1, cols(x)]) or per row ([rows(x), 1]).
enum class Axis { Columns, Rows };

// m(i, j) = f[j] * m(i, j) (Columns, f of length C) or f[i] * m(i, j) (Rows, f of length R), m [R, C].
void scale_along(Matrix& m, const float* f, Axis axis) {
  const std::int64_t C = icols(m);
  float* pm = m.data();
  if (axis == Axis::Columns) {
    for_each_row(irows(m), C, [=](std::int64_t i) {
      float* row = pm + i * C;
#pragma omp simd
      for (std::int64_t j = 0; j < C; ++j) row[j] = f[j] * row[j];
    });
    return;
  }
  // Rows case: one factor serves the whole row, so it is read once before the inner loop.
  for_each_row(irows(m), C, [=](std::int64_t i) {
    float* row = pm + i * C;
    const float fi = f[i];
#pragma omp simd
    for (std::int64_t j = 0; j < C; ++j) row[j] = fi * row[j];
  });
}

// out[i] = sum over j of g(i, j) * x(i, j), left to right along each row.
void row_dots(const Matrix& g, const Matrix& x, float* out) {
  const std::int64_t C = icols(g);
  const float* pg = g.data();
  const float* px = x.data();
  for_each_row(irows(g), C, [=](std::int64_t i) {
    float acc = 0.0f;
    // Deliberately a plain loop: a simd reduction would regroup the additions and could change the
    // rounding. Unlike column_sums, the result overwrites out[i], so out needs no clearing.
    for (std::int64_t j = 0; j < C; ++j) acc += pg[i * C + j] * px[i * C + j];
    out[i] = acc;
  });
}

// mul_row and mul_col once checked: y = x with every entry scaled by f's factor for its column or
// row. x's gradient is G scaled the same way; f's is the sum of G ⊙ x across the other axis.
VarPtr mul_broadcast(const VarPtr& x, const VarPtr& f, Axis axis) {
  device::materialize(x->value);
  // Scaling works on a copy, so x keeps the values that f's gradient reads later.
  Matrix y = x->value;
  scale_along(y, device::host_data(f->value), axis);
  // With x = [[1, 2], [3, 4]] and column factors [10, 100], y is [[10, 200], [30, 400]]. A G of
  // all ones then gives x the gradient [[10, 100], [10, 100]] and f the gradient [4, 6], the
  // column sums of x.
  return record(std::move(y), {x, f}, [axis](Variable* out) {
    const Matrix& G = out->grad;
    Variable& px = *out->parents[0];
    Variable& pf = *out->parents[1];
    if (px.requires_grad) {
      device::materialize(G);
      const float* factors = device::host_data(pf.value);
      Matrix dx = G;
      scale_along(dx, factors, axis);
      px.accumulate(std::move(dx));
    }
    if (pf.requires_grad) {
      device::materialize(G);
      device::materialize(px.value);
      // Zeroed because column_sums adds to what is there; its shape follows f, [1, C] or [R, 1].
      Matrix df(pf.value.rows(), pf.value.cols(), 0.0f);
      if (axis == Axis::Columns)
        column_sums(G, &px.value, df.data());
      else
        row_dots(G, px.value, df.data());
      pf.accumulate(std::move(df));
    }
  });
}

// Per row of y [R, C]: d = (g - <g, y>) ⊙ y.
void softmax_rows_backward(const Matrix& Y, const Matrix& G, Matrix& D) {
  const std::int64_t C = icols(Y);
  const float* py = Y.data();
  const float* pg = device::host_data(G);
  float* pd = D.data();
  for_each_row(irows(Y), C, [=](std::int64_t i) {
    const float* yr = py + i * C;
    const float* gr = pg + i * C;
    float* dr = pd + i * C;
    // The softmax Jacobian applied without building it: d[j] = y[j] * (g[j] - sum of g[k] * y[k]).
    // For y = [0.25, 0.75] and g = [1, 0] the dot is 0.25 and d is [0.1875, -0.1875]. When y sums
    // to 1, d sums to 0 up to rounding.
    const float dot = detail::dot(gr, yr, C);
#pragma omp simd
    for (std::int64_t j = 0; j < C; ++j) dr[j] = (gr[j] - dot) * yr[j];
  });
}

}  // namespace

VarPtr add(const VarPtr& a, const VarPtr& b) {
  const float* pa = device::host_data(a->value);
  const float* pb = device::host_data(b->value);
  const Matrix &av = a->value, &bv = b->value;
  if (av.rows() != bv.rows() || av.cols() != bv.cols())
    throw std::invalid_argument("Matrix dimensions must match for addition");
  // a + b in one pass, as Matrix addition computes it.
  Matrix y = av.size() == 0 ? av : Matrix::uninitialized(av.rows(), av.cols());
  float* py = y.data();
  for_each_element(count(y), [=](std::int64_t k) { py[k] = pa[k] + pb[k]; });
  // Both derivatives are 1, so G goes unchanged to each parent. For add(x, x) the same variable
  // appears twice in parents and receives G twice, which is the right gradient of 2x.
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
    // The subtrahend's derivative is -1, so it gets a negated copy of G; the minuend takes G as it
    // is.
    if (wants_grad(out->parents[1])) out->parents[1]->accumulate(G * -1.0f);
  });
}

VarPtr mul(const VarPtr& a, const VarPtr& b) {
  if (a->value.rows() != b->value.rows() || a->value.cols() != b->value.cols())
    throw std::runtime_error("Matrix dimensions must match for hadamard product");
  device::materialize(a->value);
  device::materialize(b->value);
  Matrix y = hadamard(a->value, b->value);
  // Nothing is saved here: each gradient is G times the other parent's value as it stands when the
  // backward runs. For mul(x, x) with x = 3 and G = 1, two contributions of 3 add up to 6.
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
  const float* px = device::host_data(x->value);
  const float* pb = device::host_data(bias->value);
  Matrix y = Matrix::uninitialized(x->value.rows(), x->value.cols());
  const std::int64_t C = icols(y);
  float* py = y.data();
  // The one bias row is reused for each row of x, which is why its gradient must gather the whole
  // column of G.
  for_each_row(irows(y), C, [=](std::int64_t i) {
    const float* xr = px + i * C;
    float* row = py + i * C;
#pragma omp simd
    for (std::int64_t j = 0; j < C; ++j) row[j] = xr[j] + pb[j];
  });
  return record(std::move(y), {x, bias}, [](Variable* out) {
    const Matrix& G = out->grad;
    device::materialize(G);
    const bool want_x = wants_grad(out->parents[0]);
    Variable& b = *out->parents[1];
    if (want_x && b.requires_grad) {
      // One pass over G for both: x's gradient is a copy of G, the bias's its column sums.
      Matrix D = Matrix::uninitialized(G.rows(), G.cols());
      // db must start at zero since column_sums adds into it, while D can stay uninitialized
      // because each block copies its slice of every row into it.
      Matrix db(1, b.value.cols(), 0.0f);
      column_sums(G, nullptr, db.data(), D.data());
      out->parents[0]->accumulate(std::move(D));
      b.accumulate(std::move(db));
      return;
    }
    // Reached when at most one of the two wants a gradient, so the combined pass has nothing to
    // save.
    if (want_x) out->parents[0]->accumulate(G);
    if (b.requires_grad) accumulate_bias_gradient(G, b);
  });
}

// Reads G's storage directly, so the caller must materialize G first, as add_bias does. G needs as
// many columns as the bias; its rows are summed away.
void accumulate_bias_gradient(const Matrix& G, Variable& bias) {
  Matrix db(1, bias.value.cols(), 0.0f);
  column_sums(G, nullptr, db.data());
  bias.accumulate(std::move(db));
}

// The check ensures one factor per column, since scale_along reads f without bounds. The gradient
// of r sums over rows.
VarPtr mul_row(const VarPtr& x, const VarPtr& r) {
  if (r->value.rows() != 1 || r->value.cols() != x->value.cols())
    throw std::runtime_error("mul_row: r must be [1, cols(x)]");
  return mul_broadcast(x, r, Axis::Columns);
}

// Row counterpart of mul_row: one factor per row of x, and c's gradient is the dot product of G
// and x along that row.
VarPtr mul_col(const VarPtr& x, const VarPtr& c) {
  if (c->value.rows() != x->value.rows() || c->value.cols() != 1)
    throw std::runtime_error("mul_col: c must be [rows(x), 1]");
  return mul_broadcast(x, c, Axis::Rows);
}

VarPtr scale(const VarPtr& x, float s) {
  device::materialize(x->value);
  Matrix y = x->value * s;
  // s is captured by value, so the backward step does not depend on the caller's variable.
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
  // A constant shift has derivative 1, so G passes through and s need not be kept.
  return record(std::move(y), {x}, [](Variable* out) {
    if (wants_grad(out->parents[0])) out->parents[0]->accumulate(out->grad);
  });
}

VarPtr relu(const VarPtr& x) {
  const float* px = device::host_data(x->value);
  Matrix y(x->value.rows(), x->value.cols(), 0.0f);
  float* py = y.data();
  // `v > 0` is false for NaN and -0, which therefore become +0.
  for_each_element(count(y), [=](std::int64_t k) { py[k] = px[k] > 0.0f ? px[k] : 0.0f; });
  return record(std::move(y), {x}, [](Variable* out) {
    Variable& p = *out->parents[0];
    if (!p.requires_grad) return;
    const float* pg = device::host_data(out->grad);
    const float* pv = device::host_data(p.value);
    Matrix dx(p.value.rows(), p.value.cols(), 0.0f);
    float* pd = dx.data();
    // The same strict test as the forward, on the input: entries at 0, below 0 or NaN pass no
    // gradient.
    for_each_element(count(dx), [=](std::int64_t k) { pd[k] = pv[k] > 0.0f ? pg[k] : 0.0f; });
    p.accumulate(std::move(dx));
  });
}

VarPtr sigmoid(const VarPtr& x) {
  Matrix y(x->value.rows(), x->value.cols(), 0.0f);
  device::offer(
      [&] { return device::devops::sigmoid_fwd(x->value, y); },
      [&] {
        const float* px = device::host_data(x->value);
        float* py = y.data();
        for_each_element(count(y), [=](std::int64_t k) { py[k] = logistic(px[k]); }, kHeavy);
      });
  return record(std::move(y), {x}, [](Variable* out) {
    Variable& p = *out->parents[0];
    if (!p.requires_grad) return;
    const Matrix& G = out->grad;
    const Matrix& Y = out->value;
    Matrix D(G.rows(), G.cols(), 0.0f);
    device::offer(
        [&] { return device::devops::sigmoid_bwd(Y, G, D); },
        [&] {
          const float* py = Y.data();
          const float* pg = device::host_data(G);
          float* pd = D.data();
          // The derivative is taken from the output, y * (1 - y), so no exp is needed and the
          // default cost applies. At x = 0, y = 0.5 and G = 1 give 0.25.
          for_each_element(count(D), [=](std::int64_t k) { pd[k] = (1.0f - py[k]) * py[k] * pg[k]; });
        });
    p.accumulate(std::move(D));
  });
}

VarPtr silu(const VarPtr& x) {
  device::materialize(x->value);
  Matrix y = x->value;
  float* py = y.data();
  // Computes v * logistic(v) as a single division, overwriting the copy of x; each entry is read
  // before it is replaced.
  for_each_element(count(y), [=](std::int64_t k) { py[k] = py[k] / (std::exp(-py[k]) + 1.0f); }, kHeavy);
  return record(std::move(y), {x}, [](Variable* out) {
    Variable& p = *out->parents[0];
    if (!p.requires_grad) return;
    device::materialize(out->grad);
    // Reads the input rather than the output: silu dips below zero for negative inputs, so two
    // inputs can share one output and y alone does not fix the slope.
    const float* pv = device::host_data(p.value);
    Matrix dx = out->grad;
    float* pd = dx.data();
    for_each_element(count(dx), [=](std::int64_t k) {
      const float v = pv[k];
      const float s = logistic(v);
      // With s = logistic(v), the derivative s + v * s * (1 - s) is factored as (v * (1 - s) + 1)
      // * s. At v = 0 that is 0.5.
      pd[k] = pd[k] * ((v * (1.0f - s) + 1.0f) * s);
    }, kHeavy);
    p.accumulate(std::move(dx));
  });
}

VarPtr gelu(const VarPtr& x) {
  Matrix y = Matrix::uninitialized(x->value.rows(), x->value.cols());
  // bfloat16 mode takes the fast tanh, as its fused MLP branch does.
  const bool fast = matmul_precision() == Precision::Bfloat16;
  device::offer([&] { return device::devops::gelu_fwd(x->value, y); }, [&] {
    (fast ? detail::gelu_forward_fast : detail::gelu_forward)(device::host_data(x->value), y.data(), count(y));
  });
  return record(std::move(y), {x}, [](Variable* out) {
    Variable& p = *out->parents[0];
    if (!p.requires_grad) return;
    // A releasing pass drops G after this step: the gradient overwrites it element by element instead
    // of taking a second buffer of its size.
    const bool in_place = releasing_pass_active();
    // Moving out->grad leaves the node without a usable gradient, so this is done only when a
    // releasing pass is active.
    Matrix D = in_place ? std::move(out->grad) : Matrix::uninitialized(out->grad.rows(), out->grad.cols());
    // In the in-place case G must name D, because out->grad has just been moved from. Reading and
    // writing one buffer works since each result depends only on the entry at its own position.
    const Matrix& G = in_place ? D : out->grad;
    device::offer(
        [&] { return device::devops::gelu_bwd(p.value, G, D); },
        [&] {
          // Fetched in its own statement so that it precedes D.data(): C++ leaves the order of
          // function arguments open, and G and D may be the same matrix.
          const float* pg = device::host_data(G);
          detail::gelu_backward(device::host_data(p.value), pg, D.data(), count(D));
        });
    p.accumulate(std::move(D));
  });
}

VarPtr softmax_row(const VarPtr& x) {
  Matrix y = Matrix::uninitialized(x->value.rows(), x->value.cols());
  device::offer([&] { return device::devops::softmax_fwd(x->value, y); },
                [&] { detail::softmax_rows(device::host_data(x->value), y.data(), irows(y), icols(y)); });
  return record(std::move(y), {x}, [](Variable* out) {
    Variable& p = *out->parents[0];
    if (!p.requires_grad) return;
    const Matrix& G = out->grad;
    // The backward needs only the output and G, not x. The node owns Y, so no extra copy is
    // cached.
    const Matrix& Y = out->value;
    Matrix D = Matrix::uninitialized(Y.rows(), Y.cols());
    device::offer([&] { return device::devops::softmax_bwd(Y, G, D); }, [&] { softmax_rows_backward(Y, G, D); });
    p.accumulate(std::move(D));
  });
}

VarPtr scale_(const VarPtr& x, float s) {
  // The first function rewrites x's value, the second transforms its gradient before x's earlier
  // backward step runs. After scale_(x, 2) and then relu_(x), the backward applies relu_'s mask
  // first and the factor 2 second.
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
        // NaN fails the comparison and becomes 0, as in relu, so the output holds no NaN for the
        // gradient test to meet.
        for_each_element(count(v), [=](std::int64_t k) { pv[k] = pv[k] > 0.0f ? pv[k] : 0.0f; });
      },
      [](const Matrix& y, Matrix& g) {
        const float* py = y.data();
        float* pg = g.data();
        // The input is already overwritten, so the mask comes from the output: y is above 0
        // exactly where the input was. An input of -3 became 0 and its gradient is cleared.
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
        // Works from the output alone, which is all that remains after the overwrite: y = 0.5
        // scales the gradient by 0.25.
        for_each_element(count(g), [=](std::int64_t k) { pg[k] = (1.0f - py[k]) * py[k] * pg[k]; });
      });
}

}  // namespace corvane::ops
