#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "autograd/variable.h"
#include "device/devops.h"

namespace corvane {

namespace detail {
std::atomic<std::int64_t> g_live_vars{0};
}  // namespace detail

namespace {
thread_local bool t_grad_enabled = true;
}  // namespace

Variable::~Variable() {
  device::discard(value);
  device::discard(grad);
  if (device_state != nullptr) {
    device::detail::release_devstate_impl(device_state);
    device_state = nullptr;
  }
  detail::g_live_vars.fetch_sub(1, std::memory_order_relaxed);
  backward_fn = nullptr;
  // Release the upstream graph iteratively: a parent whose last handle we hold gives up its own
  // parents to this loop before it dies, so a long chain never recurses through destructors.
  std::vector<VarPtr> pending = std::move(parents);
  while (!pending.empty()) {
    VarPtr p = std::move(pending.back());
    pending.pop_back();
    if (p && p.use_count() == 1) {
      p->backward_fn = nullptr;
      for (VarPtr& q : p->parents) pending.push_back(std::move(q));
      p->parents.clear();
    }
  }
}

namespace {
// A first gradient of the right shape is taken as it is (0 + g is g), so no zero matrix is built and
// added to.
bool takes_first(const Variable& v, const Matrix& g) {
  return v.grad.rows() == 0 && g.rows() != 0 && g.rows() == v.value.rows() && g.cols() == v.value.cols() &&
         !device::host_stale(g);
}
}  // namespace

void Variable::accumulate(const Matrix& g) {
  if (takes_first(*this, g)) {
    device::materialize(g);
    grad = g;
    return;
  }
  if (grad.rows() == 0) grad = Matrix(value.rows(), value.cols(), 0.0f);
  if (g.rows() != grad.rows() || g.cols() != grad.cols())
    throw std::runtime_error("accumulate: gradient shape mismatch");
  // The device adds only when one of the two is newer there.
  device::offer(
      [&] { return (device::host_stale(g) || device::host_stale(grad)) && device::devops::axpy(grad, 1.0f, g); },
      [&] {
        device::materialize(grad);
        device::materialize(g);
        grad += g;
      });
}

void Variable::accumulate(Matrix&& g) {
  if (takes_first(*this, g)) {
    device::materialize(g);
    grad = std::move(g);
    return;
  }
  accumulate(static_cast<const Matrix&>(g));
  device::discard(g);
}

bool grad_enabled() { return t_grad_enabled; }

NoGrad::NoGrad() : saved_(t_grad_enabled) { t_grad_enabled = false; }
NoGrad::~NoGrad() { t_grad_enabled = saved_; }

std::int64_t live_variables() { return detail::g_live_vars.load(); }

void zero_grad(const std::vector<VarPtr>& params) {
  for (const VarPtr& p : params)
    if (p->grad.rows() != 0) p->grad.fill(0.0f);
}

std::vector<Variable*> topological_order(Variable* root) {
  std::vector<Variable*> order;
  std::unordered_set<Variable*> visited{root};
  std::vector<std::pair<Variable*, std::size_t>> stack{{root, 0}};
  while (!stack.empty()) {
    auto& [v, i] = stack.back();
    if (i < v->parents.size()) {
      Variable* p = v->parents[i++].get();
      if (visited.insert(p).second) stack.emplace_back(p, 0);
    } else {
      order.push_back(v);
      stack.pop_back();
    }
  }
  return order;
}

void backward(const VarPtr& root) {
  if (root->value.rows() != 1 || root->value.cols() != 1)
    throw std::runtime_error("backward: root must be a [1,1] scalar (compose with mean/sum)");
  root->accumulate(Matrix(1, 1, 1.0f));
  const std::vector<Variable*> order = topological_order(root.get());
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    Variable* node = *it;
    if (!node->backward_fn || node->grad.rows() == 0) continue;
    node->backward_fn();
    if (!node->parents.empty()) device::discard(node->grad);
  }
}

}  // namespace corvane
