#include <stdexcept>
#include <unordered_map>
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
// True while this thread runs a releasing reverse pass (nested passes, as checkpoint's, follow it).
thread_local bool t_releasing = false;
}  // namespace

bool releasing_pass_active() { return t_releasing; }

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

namespace {
// Depth-first post-order from root: emit(node, handle) for every reachable node after all of its
// parents, parents explored in stored order. `handle` is the parent-list handle that led to the node
// (null for the root, which is reached through a plain pointer).
template <class Emit>
void post_order(Variable* root, Emit emit) {
  struct Frame {
    Variable* node;
    const VarPtr* handle;
    std::size_t next;
  };
  std::unordered_set<Variable*> visited{root};
  std::vector<Frame> stack{{root, nullptr, 0}};
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next < top.node->parents.size()) {
      const VarPtr& p = top.node->parents[top.next++];
      if (visited.insert(p.get()).second) stack.push_back({p.get(), &p, 0});
    } else {
      emit(top.node, top.handle);
      stack.pop_back();
    }
  }
}

constexpr const char* kReleasedMessage = "backward: graph was released by an earlier backward(retain_graph=False)";

// Frees what a node's finished step leaves behind: its gradient (interior nodes only), its step with
// the forward state it captured, and its links to the parents. The value goes with the node itself
// when the graph held the last handle to it; a handle kept elsewhere keeps the value readable.
void release_after_step(Variable& node) {
  node.released = true;
  node.backward_fn = nullptr;
  node.parents.clear();
  device::discard(node.grad);
  node.grad = Matrix();
}
}  // namespace

std::vector<Variable*> topological_order(Variable* root) {
  std::vector<Variable*> order;
  post_order(root, [&order](Variable* v, const VarPtr*) { order.push_back(v); });
  return order;
}

namespace {
// Every node reachable from root, parents first, as handles: the walk keeps each node alive until its
// turn, so a parent outlives the children that read its value even when its links are released.
std::vector<VarPtr> handles_in_order(const VarPtr& root) {
  std::vector<VarPtr> order;
  post_order(root.get(), [&](Variable*, const VarPtr* handle) { order.push_back(handle ? *handle : root); });
  return order;
}

// The nodes of one pass that carry an on_grad_ready hook, each with the number of steps of the pass that
// may still push into it; a hook runs when its count reaches 0. Without hooks this is one scan of the order.
class ReadyHooks {
 public:
  explicit ReadyHooks(const std::vector<VarPtr>& order) {
    bool any = false;
    for (const VarPtr& v : order) any = any || static_cast<bool>(v->on_grad_ready);
    if (!any) return;
    for (const VarPtr& v : order)
      for (const VarPtr& p : v->parents)
        if (p->on_grad_ready) ++pending_[p.get()];
  }
  // node's turn is over (its step ran or was skipped): its parents have received all it gives them.
  void turn_done(const Variable& node) {
    if (pending_.empty()) return;
    for (const VarPtr& p : node.parents) {
      if (!p->on_grad_ready) continue;
      auto it = pending_.find(p.get());
      if (it != pending_.end() && --it->second == 0) p->on_grad_ready();
    }
  }

 private:
  std::unordered_map<const Variable*, std::size_t> pending_;
};

// Runs the steps from the root towards the leaves, dropping each handle after its turn.
void walk(std::vector<VarPtr> order, bool retain_graph, bool discard_grads) {
  struct Mode {
    bool saved = t_releasing;
    explicit Mode(bool releasing) { t_releasing = releasing; }
    ~Mode() { t_releasing = saved; }
  } mode(!retain_graph);
  ReadyHooks hooks(order);
  while (!order.empty()) {
    VarPtr node = std::move(order.back());
    order.pop_back();
    if (!node->backward_fn || node->grad.rows() == 0) {
      hooks.turn_done(*node);
      continue;
    }
    node->backward_fn();
    hooks.turn_done(*node);
    if (!retain_graph)
      release_after_step(*node);
    else if (discard_grads && !node->parents.empty())
      device::discard(node->grad);
  }
}
}  // namespace

void reverse_pass(const VarPtr& root, bool retain_graph, bool discard_grads) {
  walk(handles_in_order(root), retain_graph, discard_grads);
}

void backward(const VarPtr& root, bool retain_graph) {
  if (root->value.rows() != 1 || root->value.cols() != 1)
    throw std::runtime_error("backward: root must be a [1,1] scalar (compose with mean/sum)");
  std::vector<VarPtr> order = handles_in_order(root);
  // A released node has lost its parents: going on would stop its gradient short of the leaves.
  for (const VarPtr& v : order)
    if (v->released) throw std::runtime_error(kReleasedMessage);
  root->accumulate(Matrix(1, 1, 1.0f));
  walk(std::move(order), retain_graph, true);
}

}  // namespace corvane
