// Parameter groups, shared by SGD, AdamW and Muon: an optimizer keeps one flat list of parameters (its
// `params`, in group order) and, per group, the slice of that list it covers and the group's own settings.
// A single-list optimizer is one group.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "autograd/variable.h"
#include "core/matrix.h"
#include "core/state_dict.h"
#include "nn/optimizer_settings.h"

namespace corvane::nn {

// One group as a constructor takes it.
template <class Settings>
struct ParamGroup {
  std::vector<VarPtr> params;
  Settings settings;
};

// One group as an optimizer keeps it: parameters [begin, end) of the optimizer's `params`.
template <class Settings>
struct GroupSlice {
  std::size_t begin = 0;
  std::size_t end = 0;
  Settings settings;
};

// Appends the groups' parameters to params in group order and returns their slices. Each group's
// settings are checked first, then its handles; a parameter in two groups, or no group at all, is refused.
template <class Settings>
std::vector<GroupSlice<Settings>> take_groups(std::vector<ParamGroup<Settings>> groups, std::vector<VarPtr>& params) {
  const std::string who = Settings::optimizer;
  if (groups.empty()) throw std::invalid_argument(who + ": no parameter groups");
  std::vector<GroupSlice<Settings>> slices;
  std::unordered_set<const Variable*> seen_before;  // parameters of the groups before the current one
  for (ParamGroup<Settings>& g : groups) {
    check_settings(g.settings);
    for (const VarPtr& p : g.params) {
      if (!p) throw std::runtime_error(who + ": parameter list holds a null handle");
      if (seen_before.count(p.get()))
        throw std::invalid_argument(who + ": a parameter appears in more than one parameter group");
    }
    for (const VarPtr& p : g.params) seen_before.insert(p.get());
    slices.push_back({params.size(), params.size() + g.params.size(), g.settings});
    params.insert(params.end(), g.params.begin(), g.params.end());
  }
  return slices;
}

// One setting of every group at once, as the optimizer-wide field it was before groups: reading gives the
// first group's value; assigning checks the value for every group, then gives it to all of them.
template <class Settings, class T>
class EveryGroup {
 public:
  EveryGroup(std::vector<GroupSlice<Settings>>& groups, T Settings::*field) : groups_(groups), field_(field) {}
  EveryGroup(const EveryGroup&) = delete;
  EveryGroup& operator=(const EveryGroup&) = delete;

  operator T() const { return groups_.front().settings.*field_; }
  EveryGroup& operator=(T value) {
    for (const GroupSlice<Settings>& g : groups_) {
      Settings changed = g.settings;
      changed.*field_ = value;
      check_settings(changed);
    }
    for (GroupSlice<Settings>& g : groups_) g.settings.*field_ = value;
    return *this;
  }

 private:
  std::vector<GroupSlice<Settings>>& groups_;
  T Settings::*field_;
};

// Sets one group's learning rate, refusing a negative or non-finite one before anything changes.
template <class Settings>
void set_group_lr(std::vector<GroupSlice<Settings>>& groups, std::size_t group, float lr) {
  if (group >= groups.size())
    throw std::out_of_range(std::string(Settings::optimizer) + ": no parameter group " + std::to_string(group));
  require_rate(Settings::optimizer, "lr", lr);
  groups[group].settings.lr = lr;
}

// The update loops index value, grad and state with one flat index: a parameter whose value was
// reassigned to another shape after construction would make them read out of bounds.
inline void require_consistent_shape(const char* who, std::size_t i, const Matrix& value, const Matrix& grad,
                                     const Matrix* state) {
  const bool grad_ok = grad.rows() == 0 || (grad.rows() == value.rows() && grad.cols() == value.cols());
  const bool state_ok = state == nullptr || (state->rows() == value.rows() && state->cols() == value.cols());
  if (!grad_ok || !state_ok)
    throw std::runtime_error(std::string(who) + ": parameter " + std::to_string(i) +
                             " no longer has the shape of its gradient or state");
}

// State input and output: one matrix per index under prefix + "." + name + "." + index.
inline void export_state(StateDict& sd, const std::string& prefix, const char* name, std::vector<Matrix> state) {
  for (std::size_t i = 0; i < state.size(); ++i)
    sd.emplace(prefix + "." + name + "." + std::to_string(i), std::move(state[i]));
}

// sd's entry prefix + "." + name + "." + i, or "<owner>::load_state_dict: missing <prefix> <what> <i>".
inline const Matrix& state_entry(const StateDict& sd, const char* owner, const std::string& prefix, const char* name,
                                 std::size_t i, const char* what) {
  const std::string index = std::to_string(i);
  const auto entry = sd.find(prefix + "." + name + "." + index);
  if (entry == sd.end())
    throw std::runtime_error(std::string(owner) + "::load_state_dict: missing " + prefix + " " + what + " " + index);
  return entry->second;
}

inline void require_state_shape(const char* owner, const std::string& prefix, std::size_t i, const Matrix& loaded,
                                const Matrix& current) {
  if (loaded.rows() != current.rows() || loaded.cols() != current.cols())
    throw std::runtime_error(std::string(owner) + "::load_state_dict: shape mismatch at " + prefix + " param " +
                             std::to_string(i));
}

// Adam's two moments from sd ("m" and "v"), index by index: the indices before a refused one are loaded.
inline void load_moments(const StateDict& sd, const char* owner, const std::string& prefix, std::vector<Matrix>& m,
                         std::vector<Matrix>& v) {
  for (std::size_t j = 0; j < m.size(); ++j) {
    const Matrix& m_new = state_entry(sd, owner, prefix, "m", j, "moment");
    const Matrix& v_new = state_entry(sd, owner, prefix, "v", j, "moment");
    require_state_shape(owner, prefix, j, m_new, m[j]);
    require_state_shape(owner, prefix, j, v_new, v[j]);
    m[j] = m_new;
    v[j] = v_new;
  }
}

}  // namespace corvane::nn
