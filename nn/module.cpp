/*
 * Walks a tree of modules and gives each parameter a dotted key, such as "c_fc.weight" inside an
 * MLP. collect does the recursion, and listing, counting, export and loading all start from the
 * list it builds. That list holds shared handles, so loading through it changes the layers' own
 * weights.
 */
#include "nn/module.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

namespace corvane::nn {

VarPtr Module::reg(const std::string& name, Matrix m) {
  auto p = std::make_shared<Variable>(std::move(m), true);
  params.emplace_back(name, p);
  // The caller keeps this handle as its member, so the layer and params refer to one Variable.
  return p;
}

void Module::collect(const std::string& prefix, NamedParameters& out) const {
  for (const auto& [name, p] : params) out.emplace_back(prefix + name, p);
  for (const auto& [name, child] : children) child->collect(prefix + name + ".", out);
}

NamedParameters Module::named_parameters() const {
  NamedParameters out;
  collect("", out);
  return out;
}

std::vector<VarPtr> Module::parameters() const {
  NamedParameters named = named_parameters();
  std::vector<VarPtr> out;
  out.reserve(named.size());
  for (auto& entry : named) out.push_back(std::move(entry.second));
  return out;
}

std::uint64_t Module::parameter_count() const {
  std::uint64_t n = 0;
  // A parameter registered under two keys is counted twice.
  for (const auto& [name, p] : named_parameters()) n += p->value.rows() * p->value.cols();
  return n;
}

StateDict Module::state_dict() const {
  StateDict sd;
  for (const auto& [key, p] : named_parameters()) sd.emplace(key, p->value);  // emplace keeps the first
  return sd;
}

void Module::load_state_dict(const StateDict& sd, bool strict, const std::vector<std::string>& allow_missing) {
  const NamedParameters named = named_parameters();
  std::unordered_map<std::string, Variable*> by_key;
  // The first entry wins on a repeated key, as in state_dict. The raw pointers stay valid because
  // named holds the handles.
  for (const auto& [key, p] : named) by_key.emplace(key, p.get());

  for (const auto& [key, m] : sd) {
    auto it = by_key.find(key);
    if (it == by_key.end()) {
      if (strict) throw std::runtime_error("load_state_dict: unexpected key " + key);
      continue;
    }
    Matrix& value = it->second->value;
    // Checked even when strict is false, so a load never changes a parameter's shape.
    if (m.rows() != value.rows() || m.cols() != value.cols())
      throw std::runtime_error("load_state_dict: shape mismatch at " + key);
    value = m;
    it->second->invalidate_cache();
  }

  if (!strict) return;
  // Runs after the assignments, so a missing key throws with the supplied values already in place.
  for (const auto& [key, p] : named) {
    if (sd.count(key) != 0) continue;
    if (std::find(allow_missing.begin(), allow_missing.end(), key) != allow_missing.end()) continue;
    throw std::runtime_error("load_state_dict: missing key " + key);
  }
}

void Module::set_training(bool b) {
  training = b;
  for (const auto& [name, child] : children) child->set_training(b);
}

}  // namespace corvane::nn
