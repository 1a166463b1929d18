// Module: base of every layer and model; owns named parameters and children, exports state dicts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "autograd/variable.h"
#include "core/state_dict.h"

namespace corvane::nn {

class Module;
using NamedParameters = std::vector<std::pair<std::string, VarPtr>>;

class Module {
 public:
  Module() = default;
  virtual ~Module() = default;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // Depth-first, pre-order: own parameters as prefix + name, then each child under prefix + child + ".".
  void collect(const std::string& prefix, NamedParameters& out) const;
  NamedParameters named_parameters() const;
  std::vector<VarPtr> parameters() const;
  std::uint64_t parameter_count() const;

  // Copies of the parameter values; a repeated key keeps its first entry.
  StateDict state_dict() const;
  // Not transactional: entries sorting before a failing key are already assigned.
  void load_state_dict(const StateDict& sd, bool strict = true, const std::vector<std::string>& allow_missing = {});

  void set_training(bool b);
  bool is_training() const { return training; }

 protected:
  // A new leaf that requires gradients, appended to params.
  VarPtr reg(const std::string& name, Matrix m);

  NamedParameters params;
  std::vector<std::pair<std::string, std::shared_ptr<Module>>> children;
  bool training = true;
};

}  // namespace corvane::nn
