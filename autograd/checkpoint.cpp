#include "autograd/checkpoint.h"

#include <stdexcept>
#include <utility>

namespace corvane {

namespace {

VarPtr run(const SubNetwork& fn, const VarPtr& x) {
  VarPtr y = fn(x);
  if (!y) throw std::runtime_error("checkpoint: sub-network returned no Variable");
  return y;
}

// Like backward, but from an already seeded root and without device discards.
void local_reverse_pass(const VarPtr& root) {
  const std::vector<Variable*> order = topological_order(root.get());
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    Variable* node = *it;
    if (node->backward_fn && node->grad.rows() != 0) node->backward_fn();
  }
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
  node->backward_fn = [self, fn = std::move(fn)]() {
    const VarPtr& x = self->parents[0];
    auto x2 = std::make_shared<Variable>(x->value, true);
    VarPtr y2 = run(fn, x2);
    if (y2->value.rows() != self->grad.rows() || y2->value.cols() != self->grad.cols())
      throw std::runtime_error("checkpoint: recomputed output shape mismatch");
    y2->accumulate(self->grad);
    local_reverse_pass(y2);
    if (x->requires_grad && x2->grad.rows() != 0) x->accumulate(x2->grad);
  };
  return node;
}

}  // namespace corvane
