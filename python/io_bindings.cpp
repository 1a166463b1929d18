#include "python/bindings.h"

namespace corvane::python {

void bind_io(py::module_&) {}

}  // namespace corvane::python
