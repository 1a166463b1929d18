// Library exceptions become Python exceptions of the standard kinds with their messages intact. The
// text is decoded as UTF-8 with undecodable bytes escaped (\xff): a message that quotes a file's bytes
// (a name, a parser's excerpt, a path) must not turn into a UnicodeDecodeError that hides it.
#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include "python/bindings.h"

namespace corvane::python {

namespace {

void raise(PyObject* kind, const char* message) {
  const std::string text(message);
  PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace");
  if (decoded == nullptr) return;  // the decoding error itself is set
  PyErr_SetObject(kind, decoded);
  Py_DECREF(decoded);
}

void translate(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const py::error_already_set&) {
    throw;  // a Python exception on its way back: the binding layer restores it
  } catch (const py::builtin_exception&) {
    throw;  // raised by the bindings themselves with a chosen type
  } catch (const std::out_of_range& e) {
    raise(PyExc_IndexError, e.what());
  } catch (const std::invalid_argument& e) {
    raise(PyExc_ValueError, e.what());
  } catch (const std::domain_error& e) {
    raise(PyExc_ValueError, e.what());
  } catch (const std::length_error& e) {
    raise(PyExc_ValueError, e.what());
  } catch (const std::range_error& e) {
    raise(PyExc_ValueError, e.what());
  } catch (const std::overflow_error& e) {
    raise(PyExc_OverflowError, e.what());
  } catch (const std::bad_alloc& e) {
    raise(PyExc_MemoryError, e.what());
  } catch (const std::exception& e) {
    raise(PyExc_RuntimeError, e.what());
  }
}

}  // namespace

void register_exception_translation() { py::register_local_exception_translator(&translate); }

}  // namespace corvane::python
