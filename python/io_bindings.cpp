// Checkpoint files: load_safetensors and save_safetensors on the top-level module.
#include <string>

#include "io/safetensors.h"
#include "python/bindings.h"

namespace corvane::python {
namespace {

// Both directions meet in the library's state form, with state_to_dict as the way out and
// dict_to_state as the way in.
py::dict load(const std::string& path) { return state_to_dict(load_safetensors(path)); }

// The whole dict is converted before save_safetensors is entered, so an entry dict_to_state
// refuses raises first.
void save(const std::string& path, const py::dict& tensors) { save_safetensors(path, dict_to_state(tensors)); }

}  // namespace

void bind_io(py::module_& m) {
  m.def("load_safetensors", &load, py::arg("path"), "Load an HF-format safetensors file as {name: ndarray}.");
  m.def("save_safetensors", &save, py::arg("path"), py::arg("tensors"), "Write {name: ndarray} as F32 safetensors.");
}

}  // namespace corvane::python
