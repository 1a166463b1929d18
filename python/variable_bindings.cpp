// The Variable class, the spine functions tensor, backward, zero_grad, and the engine's recording
// switch and node counter (no_grad, grad_enabled, live_variables).
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "python/bindings.h"

namespace corvane::python {

namespace {

// Recording off between __enter__ and __exit__; the previous state comes back on exit, also on an exception.
// Recording is a per-thread switch, so only the entering thread can switch it back: leaving from another
// thread is refused and the scope stays active for its own thread to leave.
class NoGradScope {
 public:
  NoGradScope() = default;
  NoGradScope(const NoGradScope&) = delete;
  NoGradScope& operator=(const NoGradScope&) = delete;
  ~NoGradScope() {
    // Collected on another thread while active: restoring here would set that thread's switch to the
    // entering thread's saved state, so the guard (one bool) is leaked instead of run.
    if (guard_ && owner_ != std::this_thread::get_id()) (void)guard_.release();
  }

  void enter() {
    if (guard_) throw std::runtime_error("no_grad: this context is already active");
    guard_ = std::make_unique<NoGrad>();
    owner_ = std::this_thread::get_id();
  }
  void exit() {
    if (guard_ && owner_ != std::this_thread::get_id())
      throw std::runtime_error("no_grad: left on another thread than the one that entered it");
    guard_.reset();
  }

 private:
  std::unique_ptr<NoGrad> guard_;
  std::thread::id owner_;
};

}  // namespace

void bind_variable(py::module_& m) {
  py::class_<Variable, VarPtr>(m, "Variable")
      .def_property_readonly("data", [](const Variable& v) { return matrix_to_array(v.value); })
      .def_property_readonly("grad",
                             [](const Variable& v) {
                               if (v.grad.rows() == 0) throw std::runtime_error("grad not populated; call backward()");
                               return matrix_to_array(v.grad);
                             })
      .def_property_readonly("requires_grad", [](const Variable& v) { return v.requires_grad; })
      .def_property_readonly("shape",
                             [](const Variable& v) { return py::make_tuple(v.value.rows(), v.value.cols()); })
      .def("__repr__",
           [](const Variable& v) {
             return "<Variable [" + std::to_string(v.value.rows()) + ", " + std::to_string(v.value.cols()) +
                    "] requires_grad=" + (v.requires_grad ? "True" : "False") + ">";
           })
      .def("invalidate_cache", &Variable::invalidate_cache,
           "Drop the bfloat16 copy of the value kept for products (after changing the value by other means "
           "than the library's optimizers and load_state_dict).")
      .def_property_readonly("cache_bytes", &Variable::cache_bytes,
                             "Bytes held by the bfloat16 copies of the value kept for products.")
      // For gradients computed outside the graph (averaged across processes, for example).
      .def(
          "set_grad",
          [](Variable& v, const FloatArray& array) {
            Matrix g = array_to_matrix(array);
            if (g.rows() != v.value.rows() || g.cols() != v.value.cols())
              throw std::runtime_error("set_grad: gradient shape must match the value's");
            v.grad = std::move(g);
          },
          py::arg("array"), "Replace the node's gradient by a copy of the array (the value's shape).");

  m.def(
      "tensor",
      [](const MatrixArray& array, bool requires_grad) {
        return std::make_shared<Variable>(array_to_matrix(array.array), requires_grad);
      },
      py::arg("array"), py::arg("requires_grad") = false, "Create a Variable from a numpy float32 array (copies).");
  m.def(
      "backward", [](const VarPtr& root, bool retain_graph) { backward(require_var(root), retain_graph); },
      py::arg("root"), py::pos_only(), py::arg("retain_graph") = true, "Reverse pass from a scalar [1,1] root.");
  m.def("zero_grad", [](const std::vector<VarPtr>& params) { zero_grad(require_vars(params)); });
}

void bind_recording_switch(py::module_& m) {
  py::class_<NoGradScope>(m, "no_grad", "Context manager: operations inside record no graph.")
      .def(py::init<>())
      .def("__enter__", [](NoGradScope& self) { self.enter(); })
      .def("__exit__", [](NoGradScope& self, const py::args&) {
        self.exit();
        return false;  // exceptions propagate
      });
  m.def("grad_enabled", &grad_enabled, "Whether operations on this thread record graph nodes.");
  m.def("live_variables", &live_variables, "Number of Variable nodes alive in the process.");
}

}  // namespace corvane::python
