// SGD (optional momentum) and AdamW (decoupled weight decay): in-place updates of parameter Variables,
// over one parameter list or over parameter groups with their own settings.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "autograd/variable.h"
#include "core/matrix.h"
#include "core/state_dict.h"
#include "nn/optimizer_settings.h"
#include "nn/param_groups.h"

namespace corvane::nn {

class SGD {
 public:
  SGD(std::vector<VarPtr> params, float lr, float momentum);
  explicit SGD(std::vector<ParamGroup<SGDSettings>> groups);
  SGD(const SGD&) = delete;
  SGD& operator=(const SGD&) = delete;

  void step();
  void zero_grad();

  std::vector<VarPtr> params;  // every group's parameters, in group order
  std::vector<GroupSlice<SGDSettings>> groups;  // each group's settings are read at every step
  // The first group's learning rate; assigning it sets every group's (a schedule sets each group's own).
  EveryGroup<SGDSettings, float> lr{groups, &SGDSettings::lr};
  // One per parameter once any group's momentum is non-zero (NaN included), else empty.
  std::vector<Matrix> velocity;
  EveryGroup<SGDSettings, float> momentum{groups, &SGDSettings::momentum};
  EveryGroup<SGDSettings, float> weight_decay{groups, &SGDSettings::weight_decay};
  std::shared_ptr<float> dev_buf;      // device copy of all velocities, packed in params order
  std::vector<std::uint64_t> offsets;  // start of each parameter's slice in dev_buf, in floats
  bool dev_tried = false;

 private:
  bool any_momentum() const;
};

class AdamW {
 public:
  AdamW(std::vector<VarPtr> params, float lr, float beta1, float beta2, float eps, float weight_decay);
  explicit AdamW(std::vector<ParamGroup<AdamWSettings>> groups);
  AdamW(const AdamW&) = delete;
  AdamW& operator=(const AdamW&) = delete;

  void step();
  void zero_grad();

  // Keys prefix + ".m." + i and prefix + ".v." + i, i counting parameters in group order; t is not included.
  StateDict state_dict(const std::string& prefix) const;
  // Not transactional: moments of indices before a failing one are already replaced.
  void load_state_dict(const StateDict& sd, const std::string& prefix);

  std::vector<VarPtr> params;  // every group's parameters, in group order
  std::vector<GroupSlice<AdamWSettings>> groups;
  EveryGroup<AdamWSettings, float> lr{groups, &AdamWSettings::lr};  // as SGD's
  std::vector<Matrix> m;
  std::vector<Matrix> v;
  EveryGroup<AdamWSettings, float> beta1{groups, &AdamWSettings::beta1};
  EveryGroup<AdamWSettings, float> beta2{groups, &AdamWSettings::beta2};
  EveryGroup<AdamWSettings, float> eps{groups, &AdamWSettings::eps};
  EveryGroup<AdamWSettings, float> weight_decay{groups, &AdamWSettings::weight_decay};
  std::int64_t t = 0;  // step calls so far, also those that updated nothing
  bool upload_pending = false;
  std::shared_ptr<float> dev_buf;  // device copy: all m slices, then all v slices
  std::vector<std::uint64_t> offsets;
  std::uint64_t state_size = 0;
  bool dev_tried = false;

 private:
  // Copies m and v into dev_buf, packed as it lays them out: 2 * state_size floats.
  void upload_moments();
};

// AdamW's update of one parameter's n floats, in its defined order of operations, with the bias
// corrections bc1 = 1 - beta1^t and bc2 = 1 - beta2^t; also Muon's rule for its use_muon = false groups.
struct AdamWScalars {
  float lr, beta1, beta2, bc1, bc2, eps, weight_decay;
};
void adamw_update(float* w, float* m, float* v, const float* g, std::int64_t n, const AdamWScalars& s);
// The scalars of a group at step t.
AdamWScalars adamw_scalars(float lr, float beta1, float beta2, float eps, float weight_decay, std::int64_t t);

}  // namespace corvane::nn
