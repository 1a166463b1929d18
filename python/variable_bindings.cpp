// The Variable class, the spine functions tensor, backward, zero_grad, and the engine's recording
// switch and node counter (no_grad, grad_enabled, live_variables).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/vector_math.h"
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

// A Python callable as the node's on_grad_ready hook. Nodes may die wherever their last handle goes, so
// the callable is released under the interpreter lock (and left alone once the interpreter is gone).
std::function<void()> grad_ready_hook(const py::function& fn) {
  std::shared_ptr<py::function> held(new py::function(fn), [](py::function* f) {
    if (!Py_IsInitialized()) return;
    py::gil_scoped_acquire gil;
    delete f;
  });
  return [held] { (*held)(); };
}

// target = a copy of array, which must have like's shape (else the error). A target of that shape already
// takes the values in place: no new storage to allocate and fault in, as gradients averaged across
// processes are written back at every step.
void assign(Matrix& target, const FloatArray& array, const Matrix& like, const char* error) {
  const bool same = array.ndim() == 2 && static_cast<std::uint64_t>(array.shape(0)) == like.rows() &&
                    static_cast<std::uint64_t>(array.shape(1)) == like.cols();
  if (same && target.rows() == like.rows() && target.cols() == like.cols()) {
    device::discard(target);
    std::memcpy(target.data(), array.data(), target.rows() * target.cols() * sizeof(float));
    return;
  }
  Matrix m = array_to_matrix(array);
  if (m.rows() != like.rows() || m.cols() != like.cols()) throw std::runtime_error(error);
  target = std::move(m);
}


// The float32 elements of an array that a binding writes into: it must be C-contiguous, writable and
// float32 itself (a converted copy would take the values and be dropped).
float* writable_floats(py::array& out, const char* error) {
  if (!out.dtype().is(py::dtype::of<float>()) || !(out.flags() & py::array::c_style) || !out.writeable())
    throw std::runtime_error(error);
  return static_cast<float*>(out.mutable_data());
}

// grad[start, start + count) of a node (row-major), after checking that the run fits in the value.
void check_run(const Variable& v, std::int64_t start, std::int64_t count, const char* error) {
  const auto n = static_cast<std::int64_t>(v.value.rows() * v.value.cols());
  if (start < 0 || count < 0 || start > n || count > n - start) throw std::runtime_error(error);
}

// grad[start, start + count) = out[0, count) = the sum of the parts in order, where a null part stands
// for scale * grad itself: the piece of a gradient average that one process sums, written back in the
// same pass.
void sum_run_into_grad(Variable& v, std::int64_t start, std::int64_t count, const std::vector<const float*>& parts,
                       float scale, float* out) {
  if (v.grad.rows() == 0) v.grad = Matrix(v.value.rows(), v.value.cols(), 0.0f);
  device::materialize(v.grad);
  float* grad = v.grad.data() + start;
  std::vector<const float*> srcs;
  std::vector<float> factors;
  for (const float* part : parts) {
    srcs.push_back(part ? part : grad);
    factors.push_back(part ? 1.0f : scale);
  }
  corvane::detail::scaled_sum(srcs.data(), factors.data(), srcs.size(), count, grad, out);
}

// dst[0, count) = scale * the gradient's elements [start, start + count) (row-major), zeros when the
// node has no gradient: the packing step of gradient averaging, one pass, no intermediate array.
void scaled_run_into(const Variable& v, std::int64_t start, std::int64_t count, float scale, float* dst) {
  if (v.grad.rows() == 0) {
    std::fill(dst, dst + count, 0.0f);
    return;
  }
  device::materialize(v.grad);
  const float* src = v.grad.data() + start;
  corvane::detail::scaled_sum(&src, &scale, 1, count, dst, nullptr);
}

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
            assign(v.grad, array, v.value, "set_grad: gradient shape must match the value's");
          },
          py::arg("array"), "Replace the node's gradient by a copy of the array (the value's shape).")
      .def(
          "scaled_grad_into",
          [](const Variable& v, py::array_t<float, py::array::c_style> out, float scale) {
            const std::uint64_t n = v.value.rows() * v.value.cols();
            if (out.size() < 0 || static_cast<std::uint64_t>(out.size()) != n || !out.writeable())
              throw std::runtime_error("scaled_grad_into: out must be a writable float32 array of the value's size");
            scaled_run_into(v, 0, static_cast<std::int64_t>(n), scale, out.mutable_data());
          },
          py::arg("out"), py::arg("scale"),
          "Write scale * grad into out (a contiguous float32 array of the value's size; zeros when the node has "
          "no gradient).")
      // The pieces of gradient averaging between processes of one machine (corvane.overlap): runs of a
      // gradient packed, summed and written back without intermediate arrays.
      .def(
          "grad_part_into",
          [](const Variable& v, std::int64_t start, py::array out, float scale) {
            const char* error =
                "grad_part_into: out must be a writable, contiguous float32 array that fits in the value from start";
            float* dst = writable_floats(out, error);
            check_run(v, start, out.size(), error);
            scaled_run_into(v, start, out.size(), scale, dst);
          },
          py::arg("start"), py::arg("out"), py::arg("scale"),
          "Write scale * the gradient's elements [start, start + out.size) (row-major) into out, a contiguous "
          "float32 array (zeros when the node has no gradient).")
      .def(
          "sum_into_grad",
          [](Variable& v, std::int64_t start, const std::vector<std::optional<py::array_t<float, py::array::c_style>>>& parts,
             float scale, std::optional<py::array> out) {
            const char* error =
                "sum_into_grad: parts must be float32 arrays of one length (None: this gradient) that fit in the "
                "value from start, and out a writable, contiguous float32 array of that length";
            std::int64_t count = -1;
            std::vector<const float*> data;
            for (const auto& part : parts) {
              if (part && count >= 0 && part->size() != count) throw std::runtime_error(error);
              if (part) count = part->size();
              data.push_back(part ? part->data() : nullptr);
            }
            if (count < 0 || (out && out->size() != count)) throw std::runtime_error(error);
            float* dst = out ? writable_floats(*out, error) : nullptr;
            check_run(v, start, count, error);
            sum_run_into_grad(v, start, count, data, scale, dst);
          },
          py::arg("start"), py::arg("parts"), py::arg("scale") = 1.0f, py::arg("out") = py::none(),
          "Replace the gradient's elements [start, start + n) (row-major; a zero gradient first when there is "
          "none) by the sum of the parts, arrays of n floats added in order, where None stands for scale * "
          "those elements themselves; the sum goes into out too when given.")
      // For values computed elsewhere (a parameter updated by the process that owns its optimizer state).
      .def(
          "set_data",
          [](Variable& v, const FloatArray& array) {
            assign(v.value, array, v.value, "set_data: value shape must match the current value's");
            v.invalidate_cache();
          },
          py::arg("array"), "Replace the node's value by a copy of the array (the value's shape).")
      .def(
          "set_grad_ready_hook",
          [](Variable& v, const std::optional<py::function>& hook) {
            v.on_grad_ready = hook ? grad_ready_hook(*hook) : std::function<void()>();
          },
          py::arg("hook"),
          "Call hook() whenever a backward pass has run every step that feeds this node's gradient (None "
          "removes it). A node used inside a checkpointed block and outside it is announced by each pass.");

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
