// Muon: momentum, then an approximately orthogonalised update per group of columns (Newton-Schulz).
// For two-dimensional weights; a parameter group marked use_muon = false is updated by AdamW's rule
// instead, so one optimizer can take a whole model (Muon for the hidden matrices, AdamW for the rest).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "autograd/variable.h"
#include "core/matrix.h"
#include "core/state_dict.h"
#include "nn/optimizer_settings.h"
#include "nn/param_groups.h"

namespace corvane::nn {

// Quintic Newton-Schulz iteration towards the orthogonal factor of G; result has G's shape.
Matrix newton_schulz5(const Matrix& G, std::int32_t steps);

class Muon {
 public:
  // Refuses n_heads 0, parameters with fewer than two rows or columns, and columns not divisible by n_heads.
  Muon(std::vector<VarPtr> params, float lr, float momentum, bool nesterov, std::int32_t ns_steps,
       std::uint64_t n_heads);
  // As above for the use_muon groups; the others take parameters of any shape.
  explicit Muon(std::vector<ParamGroup<MuonSettings>> groups);
  Muon(const Muon&) = delete;
  Muon& operator=(const Muon&) = delete;

  void step();
  void zero_grad();

  // Keys prefix + ".buf." + i for the Muon parameters and prefix + ".m." + j, prefix + ".v." + j for those
  // of use_muon = false groups, i and j counting each kind in group order.
  StateDict state_dict(const std::string& prefix) const;
  // Not transactional: state of indices before a failing one is already replaced.
  void load_state_dict(const StateDict& sd, const std::string& prefix);

  std::vector<VarPtr> params;  // every group's parameters, in group order
  std::vector<GroupSlice<MuonSettings>> groups;
  EveryGroup<MuonSettings, float> lr{groups, &MuonSettings::lr};  // the first group's; assigning sets all
  std::vector<Matrix> buf;  // momentum buffers of the Muon parameters, in group order
  EveryGroup<MuonSettings, float> momentum{groups, &MuonSettings::momentum};
  EveryGroup<MuonSettings, bool> nesterov{groups, &MuonSettings::nesterov};
  EveryGroup<MuonSettings, std::int32_t> ns_steps{groups, &MuonSettings::ns_steps};
  EveryGroup<MuonSettings, std::uint64_t> n_heads{groups, &MuonSettings::n_heads};
  EveryGroup<MuonSettings, float> weight_decay{groups, &MuonSettings::weight_decay};
  // AdamW's state for the parameters of use_muon = false groups, in group order, and its step count.
  std::vector<Matrix> m;
  std::vector<Matrix> v;
  std::int64_t t = 0;
};

}  // namespace corvane::nn
