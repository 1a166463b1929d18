// Checkpoint files: load_safetensors and save_safetensors on the top-level module.
#include <string>

#include "io/safetensors.h"
#include "python/bindings.h"

namespace corvane::python {
namespace {

py::dict load(const std::string& path) {
  const StateDict tensors = load_safetensors(path);
  py::dict out;
  for (const auto& [name, m] : tensors) {
    py::array_t<float> array = matrix_to_array(m);
    out[py::str(name)] = std::move(array);  // a name that is not UTF-8 raises UnicodeDecodeError
  }
  return out;
}

void save(const std::string& path, const py::dict& tensors) {
  // A snapshot of the items with their own references: converting a value runs Python code
  // (__array__, sequences), which may change the dict.
  const auto items = py::reinterpret_steal<py::list>(PyDict_Items(tensors.ptr()));
  if (!items) throw py::error_already_set();
  StateDict state;
  for (py::handle item : items) {
    const auto pair = py::reinterpret_borrow<py::tuple>(item);
    Matrix value = array_to_matrix(FloatArray(py::reinterpret_borrow<py::object>(pair[1])));
    std::string name = py::cast<std::string>(pair[0]);  // str as UTF-8, bytes and bytearray as they are
    state.emplace(std::move(name), std::move(value));   // equal names: the first in dict order wins
  }
  save_safetensors(path, state);
}

}  // namespace

void bind_io(py::module_& m) {
  m.def("load_safetensors", &load, py::arg("path"), "Load an HF-format safetensors file as {name: ndarray}.");
  m.def("save_safetensors", &save, py::arg("path"), py::arg("tensors"), "Write {name: ndarray} as F32 safetensors.");
}

}  // namespace corvane::python
