// Additions to _corvane beyond its base surface, each a thin binding of an existing library function:
// Module.load_state_dict, AdamW.state_dict / load_state_dict / t, and the recording switch
// (no_grad, grad_enabled, live_variables). Methods are attached to the classes bind_nn registered.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/state_dict.h"
#include "nn/module.h"
#include "nn/optimizers.h"
#include "python/bindings.h"

namespace corvane::python {

namespace {

// Attaches fn to an already registered class as a method, the way class_::def would.
template <class Fn, class... Extra>
void add_method(py::object cls, const char* name, Fn&& fn, const Extra&... extra) {
  py::cpp_function method(std::forward<Fn>(fn), py::name(name), py::is_method(cls),
                          py::sibling(py::getattr(cls, name, py::none())), extra...);
  py::setattr(cls, name, method);
}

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

void bind_module_additions(py::module_& nn) {
  add_method(
      nn.attr("Module"), "load_state_dict",
      [](nn::Module& self, const py::dict& state_dict, bool strict, const std::vector<std::string>& allow_missing) {
        self.load_state_dict(dict_to_state(state_dict), strict, allow_missing);
      },
      py::arg("state_dict"), py::arg("strict") = true, py::arg("allow_missing") = py::tuple());
}

void bind_adamw_additions(py::module_& nn) {
  py::object adamw = nn.attr("AdamW");
  add_method(
      adamw, "state_dict", [](const nn::AdamW& self, const std::string& prefix) { return state_to_dict(self.state_dict(prefix)); },
      py::arg("prefix"));
  add_method(
      adamw, "load_state_dict",
      [](nn::AdamW& self, const py::dict& state_dict, const std::string& prefix) {
        self.load_state_dict(dict_to_state(state_dict), prefix);
      },
      py::arg("state_dict"), py::arg("prefix"));

  // t feeds the bias corrections 1 - beta^t; a negative count would divide by zero or flip their sign.
  py::cpp_function get_t([](const nn::AdamW& self) { return self.t; }, py::is_method(adamw));
  py::cpp_function set_t(
      [](nn::AdamW& self, std::int64_t t) {
        if (t < 0) throw py::value_error("AdamW.t must be non-negative");
        self.t = t;
      },
      py::is_method(adamw));
  py::setattr(adamw, "t", py::module_::import("builtins").attr("property")(get_t, set_t));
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

}  // namespace

void bind_extras(py::module_& m, py::module_& nn) {
  bind_module_additions(nn);
  bind_adamw_additions(nn);
  bind_recording_switch(m);
}

}  // namespace corvane::python
