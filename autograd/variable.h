// Variable: a value and a node of the dynamic graph, always held through shared handles.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/gemm_bf16.h"
#include "core/matrix.h"
#include "device/device.h"

namespace corvane {

namespace detail {
// Count of existing Variable nodes.
extern std::atomic<std::int64_t> g_live_vars;
}  // namespace detail

struct Variable;
using VarPtr = std::shared_ptr<Variable>;

struct Variable {
  Matrix value;
  Matrix grad;  // empty (0 x 0) until the first accumulate
  bool requires_grad = false;
  std::vector<VarPtr> parents;
  std::function<void()> backward_fn;
  device::DevState* device_state = nullptr;
  // Set when a backward(..., retain_graph=false) ran this node's step and freed its graph links.
  bool released = false;
  // Called by a reverse pass once every step of that pass that feeds this node has run: its gradient
  // is final for the pass (a parameter's, for example, can then travel while the rest of the pass runs).
  // A parameter that a checkpointed sub-network uses is announced by the sub-network's nested pass.
  std::function<void()> on_grad_ready;

  Variable(Matrix v, bool wants_grad) : value(std::move(v)), requires_grad(wants_grad) {
    detail::g_live_vars.fetch_add(1, std::memory_order_relaxed);
  }
  ~Variable();
  Variable(const Variable&) = delete;
  Variable& operator=(const Variable&) = delete;

  // grad += g, allocating a zero gradient of value's shape first if needed.
  void accumulate(const Matrix& g);
  void accumulate(Matrix&& g);

  // value rounded to bfloat16 and packed as the B operand of a product (op(B) = value, or its
  // transpose when transposed), made on first use and kept until invalidate_cache(). Weights are
  // packed once and reused by every product of a step and every step of a generation.
  const Bf16PackedB& bf16_packed(bool transposed);
  // Drops the packed copies: every writer of value (optimizer steps, load_state_dict) calls it.
  void invalidate_cache();
  // Bytes held by the packed copies.
  std::uint64_t cache_bytes() const;

 private:
  std::shared_ptr<const Bf16PackedB> bf16_cache_[2];

 public:
};

bool grad_enabled();

// Scope guard: recording off inside, the previous state restored on exit.
class NoGrad {
 public:
  NoGrad();
  ~NoGrad();
  NoGrad(const NoGrad&) = delete;
  NoGrad& operator=(const NoGrad&) = delete;

 private:
  bool saved_;
};

std::int64_t live_variables();
void zero_grad(const std::vector<VarPtr>& params);

// Every node reachable from root, each listed after all of its parents.
std::vector<Variable*> topological_order(Variable* root);

// Reverse pass from a seeded root. With retain_graph every gradient, step and link stays, so the same
// graph can be walked again; without it each interior node is released as soon as its step has run
// (see backward). discard_grads hands each interior gradient back to the device after its step.
void reverse_pass(const VarPtr& root, bool retain_graph, bool discard_grads);
// Whether the calling thread is inside a reverse pass that releases the graph as it goes.
bool releasing_pass_active();

// Seeds root with 1 and runs the reverse pass. retain_graph=false frees each interior node's gradient,
// step (with its captured forward state) and parent links once the step has pushed its gradient on,
// and a node's value once nothing holds it; a later backward that reaches a released node throws.
// Leaf gradients are the same bits in both modes.
void backward(const VarPtr& root, bool retain_graph = true);

}  // namespace corvane
