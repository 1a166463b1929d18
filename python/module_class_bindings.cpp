// nn.Module: the base of every layer and model, and of models written in Python. A Python subclass
// gets a PythonModule underneath, whose parameters and children are the Variables, modules and
// lists of them that Python assigns as attributes, so parameters(), state_dict(), load_state_dict()
// and train()/eval() see them exactly as they see a library model's.
#include <charconv>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "nn/module.h"
#include "python/bindings.h"

namespace corvane::python {

namespace {

class PythonModule : public nn::Module {
 public:
  // Drops what was registered under name: a parameter, a child, or the items "name.0", "name.1", ...
  void forget(const std::string& name) {
    std::erase_if(params, [&](const auto& entry) { return names_item_of(entry.first, name); });
    std::erase_if(children, [&](const auto& entry) { return names_item_of(entry.first, name); });
  }
  void add_parameter(std::string name, VarPtr p) { params.emplace_back(std::move(name), std::move(p)); }
  void add_child(std::string name, std::shared_ptr<nn::Module> m) { children.emplace_back(std::move(name), std::move(m)); }

 private:
  static bool names_item_of(const std::string& key, const std::string& name) {
    if (key == name) return true;
    if (key.size() <= name.size() + 1 || key.compare(0, name.size(), name) != 0 || key[name.size()] != '.')
      return false;
    unsigned long index = 0;
    const char* first = key.data() + name.size() + 1;
    const char* last = key.data() + key.size();
    const auto [end, error] = std::from_chars(first, last, index);
    return error == std::errc() && end == last;
  }
};

// Registers value under name when it is a Variable, a module, or a non-empty list or tuple of them
// (items as name.0, name.1, ...). Anything else, and any name starting with "_", is a plain attribute.
void register_attribute(PythonModule& self, const std::string& name, py::handle value) {
  self.forget(name);
  if (name.starts_with('_')) return;
  const auto add = [&self](std::string key, py::handle item) {
    if (py::isinstance<Variable>(item)) {
      self.add_parameter(std::move(key), item.cast<VarPtr>());
    } else {
      self.add_child(std::move(key), item.cast<std::shared_ptr<nn::Module>>());
    }
  };
  const auto registrable = [](py::handle item) {
    return py::isinstance<Variable>(item) || py::isinstance<nn::Module>(item);
  };
  if (registrable(value)) {
    add(name, value);
    return;
  }
  if (!py::isinstance<py::list>(value) && !py::isinstance<py::tuple>(value)) return;
  const auto items = py::reinterpret_borrow<py::sequence>(value);
  if (items.size() == 0) return;
  for (py::handle item : items)
    if (!registrable(item)) return;
  std::size_t index = 0;
  for (py::handle item : items) add(name + "." + std::to_string(index++), item);
}

// Whether the C++ object exists: not yet inside a Python subclass's __init__ before Module.__init__.
bool initialised(py::handle self) {
  return reinterpret_cast<py::detail::instance*>(self.ptr())->get_value_and_holder().holder_constructed();
}

// Null for the library's own layers (their attributes are fixed) and for a Python subclass whose
// __init__ has not yet called Module.__init__.
PythonModule* python_module(py::handle self) {
  if (!initialised(self)) return nullptr;
  return dynamic_cast<PythonModule*>(self.cast<nn::Module*>());
}

// Each parameter once, at its first position: a weight shared by two layers is updated once per step.
std::vector<VarPtr> unique_parameters(const nn::Module& self) {
  std::vector<VarPtr> out;
  std::unordered_set<const Variable*> seen;
  for (VarPtr& p : self.parameters())
    if (seen.insert(p.get()).second) out.push_back(std::move(p));
  return out;
}

}  // namespace

void bind_module_class(py::module_& nn) {
  // Module() itself has no constructor; a Python subclass calling super().__init__() gets a PythonModule.
  py::class_<nn::Module, PythonModule, std::shared_ptr<nn::Module>>(nn, "Module")
      .def(py::init(
          []() -> nn::Module* { throw py::type_error("_corvane.nn.Module: No constructor defined!"); },
          []() { return new PythonModule(); }))
      .def("parameters", &unique_parameters)
      .def("state_dict", [](const nn::Module& self) { return state_to_dict(self.state_dict()); })
      .def("train", [](nn::Module& self) { self.set_training(true); })
      .def("eval", [](nn::Module& self) { self.set_training(false); })
      .def(
          "load_state_dict",
          [](nn::Module& self, const py::dict& state_dict, bool strict, const std::vector<std::string>& allow_missing) {
            self.load_state_dict(dict_to_state(state_dict), strict, allow_missing);
          },
          py::arg("state_dict"), py::arg("strict") = true, py::arg("allow_missing") = py::tuple())
      .def("named_parameters", &nn::Module::named_parameters,
           "(name, Variable) pairs, depth-first: own parameters, then each child's under its dotted name.")
      .def_property_readonly("training", &nn::Module::is_training)
      .def(
          "__call__",
          [](py::object self, const py::args& args, const py::kwargs& kwargs) {
            return self.attr("forward")(*args, **kwargs);
          },
          "Calls forward.")
      .def("__setattr__",
           [](py::object self, const py::str& name, py::object value) {
             if (PythonModule* m = python_module(self)) {
               register_attribute(*m, name, value);
             } else if (py::isinstance<Variable>(value) || py::isinstance<nn::Module>(value)) {
               if (!initialised(self))
                 throw py::attribute_error("cannot assign a Variable or module before Module.__init__() is called");
             }
             if (PyObject_GenericSetAttr(self.ptr(), name.ptr(), value.ptr()) != 0) throw py::error_already_set();
           })
      .def("__delattr__", [](py::object self, const py::str& name) {
        if (PyObject_GenericSetAttr(self.ptr(), name.ptr(), nullptr) != 0) throw py::error_already_set();
        if (PythonModule* m = python_module(self)) m->forget(name);
      });
}

}  // namespace corvane::python
