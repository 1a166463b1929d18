// The Variable class and the spine functions tensor, backward, zero_grad.
#include <string>

#include "python/bindings.h"

namespace corvane::python {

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
      .def("__repr__", [](const Variable& v) {
        return "<Variable [" + std::to_string(v.value.rows()) + ", " + std::to_string(v.value.cols()) +
               "] requires_grad=" + (v.requires_grad ? "True" : "False") + ">";
      });

  m.def(
      "tensor",
      [](const MatrixArray& array, bool requires_grad) {
        return std::make_shared<Variable>(array_to_matrix(array.array), requires_grad);
      },
      py::arg("array"), py::arg("requires_grad") = false, "Create a Variable from a numpy float32 array (copies).");
  m.def(
      "backward", [](const VarPtr& root) { backward(require_var(root)); }, "Reverse pass from a scalar [1,1] root.");
  m.def("zero_grad", [](const std::vector<VarPtr>& params) { zero_grad(require_vars(params)); });
}

}  // namespace corvane::python
