// NumPy <-> Matrix: every crossing copies once, in one block.
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "python/bindings.h"

namespace corvane::python {

Matrix array_to_matrix(const FloatArray& array) {
  std::uint64_t rows = 0, cols = 0;
  if (array.ndim() == 1) {
    rows = 1;
    cols = static_cast<std::uint64_t>(array.shape(0));
  } else if (array.ndim() == 2) {
    rows = static_cast<std::uint64_t>(array.shape(0));
    cols = static_cast<std::uint64_t>(array.shape(1));
  } else {
    throw std::runtime_error("expected a 1-D or 2-D float32 array");
  }
  Matrix m(rows, cols, 0.0f);
  std::memcpy(&m(0, 0), array.data(), rows * cols * sizeof(float));
  return m;
}

py::array_t<float> matrix_to_array(const Matrix& m) {
  const auto rows = static_cast<py::ssize_t>(m.rows()), cols = static_cast<py::ssize_t>(m.cols());
  py::array_t<float> out({rows, cols}, {static_cast<py::ssize_t>(sizeof(float)) * cols,
                                        static_cast<py::ssize_t>(sizeof(float))});
  const float* src = &m(0, 0);
  std::memcpy(out.mutable_data(), src, m.rows() * m.cols() * sizeof(float));
  return out;
}

py::dict state_to_dict(const StateDict& state) {
  py::dict out;
  for (const auto& [name, m] : state) out[py::str(name)] = matrix_to_array(m);
  return out;
}

StateDict dict_to_state(const py::dict& tensors) {
  // Own references to the items: converting a value runs Python code (__array__, sequences), which
  // may change the dict.
  const auto items = py::reinterpret_steal<py::list>(PyDict_Items(tensors.ptr()));
  if (!items) throw py::error_already_set();
  StateDict state;
  for (py::handle item : items) {
    const auto pair = py::reinterpret_borrow<py::tuple>(item);
    Matrix value = array_to_matrix(FloatArray(py::reinterpret_borrow<py::object>(pair[1])));
    state.emplace(py::cast<std::string>(pair[0]), std::move(value));
  }
  return state;
}

const VarPtr& require_var(const VarPtr& v) {
  if (!v) throw py::type_error("expected a Variable, got None");
  return v;
}

const std::vector<VarPtr>& require_vars(const std::vector<VarPtr>& vs) {
  for (const VarPtr& v : vs)
    if (!v) throw py::type_error("expected a sequence of Variables, got None as an item");
  return vs;
}

}  // namespace corvane::python
