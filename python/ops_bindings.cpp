#include "python/bindings.h"

namespace corvane::python {

void bind_ops(py::module_&) {}

}  // namespace corvane::python
