// The `ops` submodule: one entry per operation, in definition order. Parameters without py::arg
// are positional-only. Every handle is checked for None before the library is entered.
#include <cstdint>
#include <vector>

#include "ops/ops.h"
#include "python/bindings.h"

namespace corvane::python {

namespace {

template <VarPtr (*Op)(const VarPtr&)>
VarPtr unary(const VarPtr& x) {
  return Op(require_var(x));
}

template <VarPtr (*Op)(const VarPtr&, const VarPtr&)>
VarPtr binary(const VarPtr& a, const VarPtr& b) {
  return Op(require_var(a), require_var(b));
}

template <VarPtr (*Op)(const VarPtr&, const std::vector<std::int32_t>&)>
VarPtr with_ids(const VarPtr& x, const std::vector<std::int32_t>& ids) {
  return Op(require_var(x), ids);
}

}  // namespace

void bind_ops(py::module_& m) {
  m.def(
      "layernorm",
      [](const VarPtr& x, const VarPtr& gamma, const VarPtr& beta, float eps) {
        return ops::layernorm(require_var(x), require_var(gamma), require_var(beta), eps);
      },
      py::arg("x"), py::arg("gamma"), py::arg("beta"), py::arg("eps") = 1e-5f);
  m.def("rmsnorm", &binary<ops::rmsnorm>);
  m.def("embedding", &with_ids<ops::embedding>);
  m.def("cross_entropy", &with_ids<ops::cross_entropy>);
}

}  // namespace corvane::python
