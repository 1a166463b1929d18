#include "python/bindings.h"

namespace corvane::python {

void bind_nn(py::module_&) {}

}  // namespace corvane::python
