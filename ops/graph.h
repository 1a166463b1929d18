// Graph-building helpers through which every operation makes its node. They are file-local to
// each operation unit (unnamed namespace), as the operations are the only callers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "autograd/variable.h"
#include "core/precision.h"
#include "device/device.h"

namespace corvane::ops {
namespace {

// New node for `value`. It records (parents + backward step) only when recording is on and an
// input requires grad; otherwise the result is a leaf and the inputs are not kept alive.
template <class Backward>
VarPtr record(Matrix value, std::vector<VarPtr> inputs, Backward backward_step) {
  bool rec = false;
  if (grad_enabled()) {
    for (const VarPtr& in : inputs)
      if (in->requires_grad) {
        rec = true;
        break;
      }
  }
  auto out = std::make_shared<Variable>(std::move(value), rec);
  if (rec) {
    out->parents = std::move(inputs);
    Variable* self = out.get();  // plain pointer: the node owns its step, no ownership cycle
    // The backward step runs its products in the precision the forward was recorded in.
    out->backward_fn = [fn = std::function<void(Variable*)>(std::move(backward_step)), self,
                        precision = matmul_precision()] {
      const PrecisionScope scope(precision);
      fn(self);
    };
  }
  return out;
}

// Keeps a forward intermediate alive inside a backward step.
inline std::shared_ptr<Matrix> cached(Matrix&& m) {
  return std::shared_ptr<Matrix>(new Matrix(std::move(m)), [](Matrix* p) {
    device::discard(*p);
    delete p;
  });
}

// Changes x's value in place and, when recording, chains `gradient` (value after the op,
// gradient to transform in place) in front of x's previous backward step.
template <class Forward, class Gradient>
VarPtr inplace_unary(const VarPtr& x, Forward forward, Gradient gradient) {
  device::materialize(x->value);
  std::function<void(Matrix&)>(std::move(forward))(x->value);
  x->invalidate_cache();  // a packed copy of the old value would be stale
  if (grad_enabled() && x->requires_grad) {
    std::function<void()> previous = std::move(x->backward_fn);
    x->backward_fn = nullptr;
    Variable* self = x.get();
    x->backward_fn = [self, previous = std::move(previous),
                      grad_fn = std::function<void(const Matrix&, Matrix&)>(std::move(gradient)),
                      precision = matmul_precision()] {
      const PrecisionScope scope(precision);
      device::materialize(self->grad);
      grad_fn(self->value, self->grad);
      if (previous) previous();
    };
  }
  return x;
}

// x's gradient when it already exists on the host with shape [rows, cols], for backward steps that
// add their contribution straight into it (accumulate's additions, without a temporary); else null,
// and the step goes through accumulate.
inline Matrix* existing_host_grad(Variable& x, std::uint64_t rows, std::uint64_t cols) {
  Matrix& g = x.grad;
  if (g.rows() == 0 || g.rows() != rows || g.cols() != cols || device::host_stale(g)) return nullptr;
  device::materialize(g);
  return &g;
}

// Adds a product into v's gradient: product(c, ldc, add) writes (add: adds) the [rows, cols] result at
// c. An existing host gradient takes it in place; otherwise a new matrix goes through accumulate.
template <class Product>
void accumulate_into(Variable& v, std::uint64_t rows, std::uint64_t cols, Product&& product) {
  if (Matrix* existing = existing_host_grad(v, rows, cols)) {
    product(existing->data(), existing->cols(), true);
    return;
  }
  Matrix d = Matrix::uninitialized(rows, cols);
  product(d.data(), d.cols(), false);
  v.accumulate(std::move(d));
}

// Parents whose gradient a backward step must compute.
inline bool wants_grad(const VarPtr& p) { return p->requires_grad; }

}  // namespace
}  // namespace corvane::ops
