// Shared pieces of the _corvane bindings: conversions and the per-area definition functions.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "autograd/variable.h"
#include "core/matrix.h"
#include "core/state_dict.h"

namespace corvane::python {

namespace py = pybind11;

// float32, C-contiguous; anything else is cast and compacted by NumPy (flags 0x51).
using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

Matrix array_to_matrix(const FloatArray& array);

// Refuses an ndarray of a numeric type whose shape array_to_matrix would refuse, with the same
// messages, before NumPy casts or compacts it: a broadcast view of a billion elements is otherwise
// copied in full first. Other objects pass; NumPy converts them.
void check_matrix_shape(py::handle array);

// A float32 array argument (as FloatArray) whose shape is checked first by check_matrix_shape.
struct MatrixArray {
  FloatArray array;
};

// Refuses ids given as a float, bool or object array, or as a sequence holding a float or bool item,
// with TypeError "<what> must be integers, got ..."; anything else is left to the list conversion.
void require_integer_ids(py::handle ids, const char* what);

// An argument of token ids or class targets: a sequence of ints or an integer array of any width,
// each id within signed 32 bits (a larger one does not convert). `Name::text` names it in errors.
template <class Name>
struct IdList {
  std::vector<std::int32_t> values;
};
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

void register_exception_translation();
void bind_variable(py::module_& m);
// no_grad, grad_enabled, live_variables: after the base surface, so its definition order stays as it is.
void bind_recording_switch(py::module_& m);
void bind_ops(py::module_& ops);
void bind_nn(py::module_& nn);
// Parts of nn, called by bind_nn in definition order.
void bind_module_class(py::module_& nn);
void bind_optimizers(py::module_& nn);  // SGD, AdamW and the schedules
void bind_muon(py::module_& nn);  // Muon and ParamGroup
void bind_io(py::module_& m);
void bind_generation(py::module_& m);
// set_matmul_precision, get_matmul_precision, matmul_precision, bf16_kernel_family.
void bind_precision(py::module_& m);

}  // namespace corvane::python

namespace pybind11::detail {

template <>
struct type_caster<corvane::python::MatrixArray> {
  using Inner = make_caster<corvane::python::FloatArray>;
  PYBIND11_TYPE_CASTER(corvane::python::MatrixArray, Inner::name);
  bool load(handle src, bool convert) {
    corvane::python::check_matrix_shape(src);
    Inner inner;
    if (!inner.load(src, convert)) return false;
    value.array = cast_op<corvane::python::FloatArray&&>(std::move(inner));
    return true;
  }
  static handle cast(const corvane::python::MatrixArray& src, return_value_policy policy, handle parent) {
    return Inner::cast(src.array, policy, parent);
  }
};

template <class Name>
struct type_caster<corvane::python::IdList<Name>> {
  using List = std::vector<std::int32_t>;
  using Inner = make_caster<List>;
  PYBIND11_TYPE_CASTER(corvane::python::IdList<Name>, Inner::name);
  bool load(handle src, bool convert) {
    corvane::python::require_integer_ids(src, Name::text);
    Inner inner;
    if (!inner.load(src, convert)) return false;
    value.values = cast_op<List&&>(std::move(inner));
    return true;
  }
  static handle cast(const corvane::python::IdList<Name>& src, return_value_policy policy, handle parent) {
    return Inner::cast(src.values, policy, parent);
  }
};

}  // namespace pybind11::detail
