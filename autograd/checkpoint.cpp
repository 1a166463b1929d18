#include "autograd/checkpoint.h"

#include <stdexcept>
#include <utility>

#include "core/precision.h"

namespace corvane {

namespace {

VarPtr run(const SubNetwork& fn, const VarPtr& x) {
  VarPtr y = fn(x);
  if (!y) throw std::runtime_error("checkpoint: sub-network returned no Variable");
  return y;
}

}  // namespace

VarPtr checkpoint(SubNetwork fn, const VarPtr& x) {
  if (!grad_enabled()) return run(fn, x);

  Matrix out;
  {
    NoGrad no_grad;
    out = run(fn, x)->value;
  }
  auto node = std::make_shared<Variable>(std::move(out), true);
  node->parents = {x};
  Variable* self = node.get();
  // The recomputation and its local pass run in the precision of the forward.
  node->backward_fn = [self, fn = std::move(fn), precision = matmul_precision()]() {
    const PrecisionScope scope(precision);
    const VarPtr& x = self->parents[0];
    auto x2 = std::make_shared<Variable>(x->value, true);
    VarPtr y2 = run(fn, x2);
    if (y2->value.rows() != self->grad.rows() || y2->value.cols() != self->grad.cols())
      throw std::runtime_error("checkpoint: recomputed output shape mismatch");
    y2->accumulate(self->grad);
    // A local pass from the seeded y2, without device discards; the recomputed graph is released as
    // it goes when the enclosing backward releases its own.
    reverse_pass(y2, !releasing_pass_active(), false);
    if (x->requires_grad && x2->grad.rows() != 0) x->accumulate(x2->grad);
  };
  return node;
}

}  // namespace corvane
