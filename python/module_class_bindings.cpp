// nn.Module: the base of every layer and model, and of models written in Python. A Python subclass
// gets a PythonModule underneath, whose parameters and children are the Variables, modules and
// lists of them that Python assigns as attributes, so parameters(), state_dict(), load_state_dict()
// and train()/eval() see them exactly as they see a library model's.
#include <algorithm>
#include <charconv>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "nn/module.h"
#include "python/bindings.h"

namespace corvane::python {

namespace {

// The walks over a module tree (parameters, state_dict, train/eval, destruction) recurse once per
// level, and the names they build grow with the depth: trees nest at most this many modules deep.
constexpr std::size_t kMaxNesting = 1000;

class PythonModule : public nn::Module {
 public:
  PythonModule() = default;
  PythonModule(const PythonModule&) = delete;
  PythonModule& operator=(const PythonModule&) = delete;
  ~PythonModule() override {
    for (const auto& [name, child] : children)
      if (auto* m = dynamic_cast<PythonModule*>(child.get())) m->drop_parent(this);
  }

  // Drops what was registered under name: a parameter, a child, or the items "name.0", "name.1", ...
  void forget(const std::string& name) {
    std::erase_if(params, [&](const auto& entry) { return names_item_of(entry.first, name); });
    std::erase_if(children, [&](const auto& entry) {
      if (!names_item_of(entry.first, name)) return false;
      if (auto* m = dynamic_cast<PythonModule*>(entry.second.get())) m->drop_parent(this);
      return true;
    });
  }
  void add_parameter(std::string name, VarPtr p) { params.emplace_back(std::move(name), std::move(p)); }
  void add_child(std::string name, std::shared_ptr<nn::Module> m) {
    if (auto* child = dynamic_cast<PythonModule*>(m.get())) child->parents_.push_back(this);
    children.emplace_back(std::move(name), std::move(m));
  }
  // Whether this module is tree or lies inside it: registering tree as a child would then make a
  // cycle, and every walk over the tree endless.
  bool inside(const nn::Module& tree) const {
    std::unordered_set<const nn::Module*> seen;
    return contains(tree, this, seen);
  }

  // Modules on the longest chain from a root of any tree holding this module down to it, itself
  // included. Memoised: a module shared along a chain would otherwise be walked once per path.
  std::size_t depth(std::unordered_map<const PythonModule*, std::size_t>& known) const {
    if (const auto it = known.find(this); it != known.end()) return it->second;
    std::size_t deepest = 0;
    for (const PythonModule* parent : parents_) deepest = std::max(deepest, parent->depth(known));
    return known[this] = deepest + 1;
  }
  // Modules on the longest chain from tree down to a leaf, tree included.
  static std::size_t height(const nn::Module& tree, std::unordered_map<const nn::Module*, std::size_t>& known) {
    if (const auto it = known.find(&tree); it != known.end()) return it->second;
    std::size_t tallest = 0;
    for (const auto& [name, child] : tree.*(&PythonModule::children)) tallest = std::max(tallest, height(*child, known));
    return known[&tree] = tallest + 1;
  }

 private:
  static bool contains(const nn::Module& tree, const nn::Module* target, std::unordered_set<const nn::Module*>& seen) {
    if (&tree == target) return true;
    if (!seen.insert(&tree).second) return false;
    for (const auto& [name, child] : tree.*(&PythonModule::children))
      if (contains(*child, target, seen)) return true;
    return false;
  }

  void drop_parent(const PythonModule* parent) {
    const auto it = std::find(parents_.begin(), parents_.end(), parent);
    if (it != parents_.end()) parents_.erase(it);
  }

  // The modules holding this one as a child, once per registration; each removes itself when it lets go.
  std::vector<const PythonModule*> parents_;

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

bool registrable(py::handle item) { return py::isinstance<Variable>(item) || py::isinstance<nn::Module>(item); }

// What assigning value registers: itself when it is a Variable or a module, the items of a non-empty
// list or tuple of them, else nothing (a plain attribute).
std::vector<py::handle> registered_items(py::handle value) {
  if (registrable(value)) return {value};
  if (!py::isinstance<py::list>(value) && !py::isinstance<py::tuple>(value)) return {};
  std::vector<py::handle> items;
  for (py::handle item : py::reinterpret_borrow<py::sequence>(value)) {
    if (!registrable(item)) return {};
    items.push_back(item);
  }
  return items;
}

// Registers value under name (list items as name.0, name.1, ...), replacing what name registered
// before. Names starting with "_" register nothing.
void register_attribute(PythonModule& self, const std::string& name, py::handle value) {
  const std::vector<py::handle> items = name.starts_with('_') ? std::vector<py::handle>{} : registered_items(value);
  // A dotted name would read as a path into a child: "x.weight" would shadow child x's weight.
  if (!items.empty() && name.find('.') != std::string::npos)
    throw py::value_error("cannot register " + name + ": parameter and module names must not contain '.'");
  for (py::handle item : items) {
    if (!py::isinstance<nn::Module>(item)) continue;
    const nn::Module& child = *item.cast<nn::Module*>();
    if (self.inside(child)) throw py::value_error("cannot register " + name + ": it contains this module");
    std::unordered_map<const PythonModule*, std::size_t> depths;
    std::unordered_map<const nn::Module*, std::size_t> heights;
    if (self.depth(depths) + PythonModule::height(child, heights) > kMaxNesting)
      throw py::value_error("cannot register " + name + ": modules would nest more than " +
                            std::to_string(kMaxNesting) + " deep");
  }
  self.forget(name);
  const bool listed = !registrable(value);
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::string key = listed ? name + "." + std::to_string(i) : name;
    if (py::isinstance<Variable>(items[i])) {
      self.add_parameter(std::move(key), items[i].cast<VarPtr>());
    } else {
      self.add_child(std::move(key), items[i].cast<std::shared_ptr<nn::Module>>());
    }
  }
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
