// NumPy <-> Matrix: every crossing copies once, in one block.
#include <cstring>
#include <stdexcept>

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
