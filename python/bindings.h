// Shared pieces of the _corvane bindings: conversions and the per-area definition functions.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <stdexcept>
#include <vector>

#include "autograd/variable.h"
#include "core/matrix.h"
#include "core/state_dict.h"

namespace corvane::python {

namespace py = pybind11;

// float32, C-contiguous; anything else is cast and compacted by NumPy (flags 0x51).
using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

Matrix array_to_matrix(const FloatArray& array);
py::array_t<float> matrix_to_array(const Matrix& m);

// {name: ndarray} <-> StateDict. A name that is not UTF-8 raises UnicodeDecodeError on the way out;
// on the way in str keys are taken as UTF-8 and bytes as they are, each value is converted before its
// key, and of equal names the first in dict order wins.
py::dict state_to_dict(const StateDict& state);
StateDict dict_to_state(const py::dict& tensors);

// None where a Variable is expected is refused before the library is entered.
const VarPtr& require_var(const VarPtr& v);
const std::vector<VarPtr>& require_vars(const std::vector<VarPtr>& vs);

// None where a bound object is taken by reference: a RuntimeError with an empty message.
template <class T>
T& deref(T* p) {
  if (p == nullptr) throw std::runtime_error("");
  return *p;
}

void bind_variable(py::module_& m);
// no_grad, grad_enabled, live_variables: after the base surface, so its definition order stays as it is.
void bind_recording_switch(py::module_& m);
void bind_ops(py::module_& ops);
void bind_nn(py::module_& nn);
// Parts of nn, called by bind_nn in definition order.
void bind_module_class(py::module_& nn);
void bind_optimizers(py::module_& nn);  // SGD, AdamW and the schedules
void bind_muon(py::module_& nn);
void bind_io(py::module_& m);
void bind_generation(py::module_& m);

}  // namespace corvane::python
