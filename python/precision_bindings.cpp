// The product precision switch (set_matmul_precision, get_matmul_precision, the matmul_precision
// context manager), the query of the bfloat16 kernel family, and the test hooks of the kernels' run-time
// choices (the family, AMX refused, the team fitted to free cores).
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/gemm_bf16.h"
#include "core/team.h"
#include "core/precision.h"
#include "python/bindings.h"

namespace corvane::python {

namespace {

Precision precision_of(const std::string& name) {
  if (name != "float32" && name != "bfloat16")
    throw py::value_error("matmul_precision: unknown precision '" + name + "' (expected 'float32' or 'bfloat16')");
  return parse_precision(name);
}

// The calling thread's precision set to one value between __enter__ and __exit__; the previous one
// comes back on exit, also on an exception. Like no_grad, only the entering thread can leave it.
class PrecisionContext {
 public:
  explicit PrecisionContext(const std::string& name) : precision_(precision_of(name)) {}
  PrecisionContext(const PrecisionContext&) = delete;
  PrecisionContext& operator=(const PrecisionContext&) = delete;
  ~PrecisionContext() {
    if (scope_ && owner_ != std::this_thread::get_id()) (void)scope_.release();
  }
  void enter() {
    if (scope_) throw std::runtime_error("matmul_precision: this context is already active");
    scope_ = std::make_unique<PrecisionScope>(precision_);
    owner_ = std::this_thread::get_id();
  }
  void exit() {
    if (scope_ && owner_ != std::this_thread::get_id())
      throw std::runtime_error("matmul_precision: left on another thread than the one that entered it");
    scope_.reset();
  }

 private:
  Precision precision_;
  std::unique_ptr<PrecisionScope> scope_;
  std::thread::id owner_;
};

detail::Bf16Isa family_of(const std::string& name) {
  if (name == "auto") return detail::Bf16Isa::Auto;
  if (name == "amx") return detail::Bf16Isa::Amx;
  if (name == "avx512_bf16") return detail::Bf16Isa::Avx512Bf16;
  if (name == "portable") return detail::Bf16Isa::Portable;
  throw py::value_error("unknown bfloat16 kernel family '" + name + "'");
}

}  // namespace

void bind_precision(py::module_& m) {
  m.def(
      "set_matmul_precision", [](const std::string& name) { set_matmul_precision(precision_of(name)); },
      py::arg("precision"),
      "Process-wide precision of the products: 'float32' (default) or 'bfloat16' (operands rounded to "
      "bfloat16, float32 sums).");
  m.def(
      "get_matmul_precision", [] { return std::string(precision_name(matmul_precision())); },
      "The calling thread's product precision: 'float32' or 'bfloat16'.");
  py::class_<PrecisionContext>(m, "matmul_precision",
                               "Context manager: products on this thread in the given precision inside.")
      .def(py::init<const std::string&>(), py::arg("precision"))
      .def("__enter__", [](PrecisionContext& self) { self.enter(); })
      .def("__exit__", [](PrecisionContext& self, const py::args&) {
        self.exit();
        return false;  // exceptions propagate
      });
  m.def(
      "bf16_kernel_family", [] { return std::string(bf16_kernel_family()); },
      "The kernels that serve bfloat16 products: 'amx', 'avx512_bf16' or 'portable'.");
  // Test hooks.
  m.def(
      "_force_bf16_kernel_family",
      [](const std::string& name) {
        return std::string(detail::bf16_isa_name(detail::set_gemm_bf16_isa(family_of(name))));
      },
      py::arg("family"));
  m.def("_simulate_amx_refusal", &detail::simulate_amx_refusal, py::arg("refuse"));
  // Measurements of a fixed team (resident memory per thread, say) switch the fitting off meanwhile.
  m.def("_set_team_fitting", &detail::set_team_fitting, py::arg("on"));
}

}  // namespace corvane::python
