// NumPy <-> Matrix: every crossing copies once, in one block.
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "python/bindings.h"

namespace corvane::python {

namespace {

// A 1-D array of n elements is 1 x n, a 2-D array rows x cols; other ranks are refused.
std::pair<std::uint64_t, std::uint64_t> matrix_shape(const py::array& array) {
  if (array.ndim() != 1 && array.ndim() != 2) throw std::runtime_error("expected a 1-D or 2-D float32 array");
  return {static_cast<std::uint64_t>(array.ndim() == 1 ? 1 : array.shape(0)),
          static_cast<std::uint64_t>(array.shape(array.ndim() - 1))};
}

}  // namespace

Matrix array_to_matrix(const FloatArray& array) {
  const auto [rows, cols] = matrix_shape(array);
  Matrix m(rows, cols, 0.0f);
  std::memcpy(&m(0, 0), array.data(), rows * cols * sizeof(float));
  return m;
}

void check_matrix_shape(py::handle array) {
  if (!py::isinstance<py::array>(array)) return;
  const auto a = py::reinterpret_borrow<py::array>(array);
  // Types NumPy may fail to cast keep their conversion error first.
  if (std::string("biufc").find(a.dtype().kind()) == std::string::npos) return;
  const auto [rows, cols] = matrix_shape(a);
  Matrix::check_dimensions(rows, cols);
}

void require_integer_ids(py::handle ids, const char* what) {
  const auto refuse = [what](const std::string& got) {
    throw py::type_error(std::string(what) + " must be integers, got " + got);
  };
  if (py::isinstance<py::array>(ids)) {
    const py::dtype dtype = py::reinterpret_borrow<py::array>(ids).dtype();
    if (dtype.kind() != 'i' && dtype.kind() != 'u') refuse("a " + py::str(dtype).cast<std::string>() + " array");
    return;
  }
  if (!PySequence_Check(ids.ptr()) || PyUnicode_Check(ids.ptr()) || PyBytes_Check(ids.ptr())) return;
  const py::object numpy_bool = py::module_::import("numpy").attr("bool_");
  for (py::handle item : ids) {
    // operator.index succeeds for exactly the integers (Python ints, NumPy integer scalars, integer
    // 0-d tensors); bools are integers to it, so they are refused by name.
    bool integer = !PyBool_Check(item.ptr()) && !py::isinstance(item, numpy_bool);
    if (integer) {
      PyObject* index = PyNumber_Index(item.ptr());
      if (index == nullptr) PyErr_Clear();
      integer = index != nullptr;
      Py_XDECREF(index);
    }
    if (!integer) refuse("an item of type " + py::str(py::type::handle_of(item).attr("__name__")).cast<std::string>());
  }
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
    const py::object array = pair[1];
    check_matrix_shape(array);
    Matrix value = array_to_matrix(FloatArray(array));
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
