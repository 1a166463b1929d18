// Entry of the _corvane extension module: definitions in a fixed order, later ones relying on
// earlier ones (signatures name Variable, derived classes need their bases).
#include <malloc.h>

#include "python/bindings.h"

namespace py = pybind11;
using namespace corvane::python;

namespace {

// A submodule under its dotted name, also entered into sys.modules so `import _corvane.nn` works.
py::module_ make_submodule(py::module_& parent, const char* name, const char* doc) {
  py::module_ sub = parent.def_submodule(name, doc);
  py::module_::import("sys").attr("modules")[sub.attr("__name__")] = sub;
  return sub;
}

// A training step frees and re-allocates the same large buffers every step. glibc's default
// thresholds hand buffers above 128 KiB back to the system on free, so the next step faults every
// page in again (and zeroes it); keeping buffers of up to 32 MiB and 1 GiB of free heap in the
// process avoids that.
void keep_step_buffers() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
}

void define_module(py::module_& m) {
  keep_step_buffers();
  register_exception_translation();
  m.doc() = "corvane: research-grade autograd + novel attention mechanisms";
  bind_variable(m);
  py::module_ ops = make_submodule(m, "ops", "differentiable op set (all gradchecked)");
  bind_ops(ops);
  py::module_ nn = make_submodule(m, "nn", "layer zoo over the op set");
  bind_nn(nn);
  bind_io(m);
  bind_recording_switch(m);
  bind_generation(m);
  bind_precision(m);
}

}  // namespace

// Single-phase initialisation (module state size -1). The version check refuses an interpreter
// whose version does not start with the major.minor this module was built for.
PYBIND11_PLUGIN_IMPL(_corvane) {
  PYBIND11_CHECK_PYTHON_VERSION
  PYBIND11_ENSURE_INTERNALS_READY
  static PyModuleDef def;
  py::module_ m;
  try {
    m = py::module_::create_extension_module("_corvane", nullptr, &def);
  } catch (py::error_already_set& e) {
    e.restore();
    return nullptr;
  }
  try {
    define_module(m);
    return m.ptr();
  }
  PYBIND11_CATCH_INIT_EXCEPTIONS
  return nullptr;
}
