// SGD (optional momentum) and AdamW (decoupled weight decay): in-place updates of parameter Variables.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "autograd/variable.h"
#include "core/matrix.h"
#include "core/state_dict.h"

namespace corvane::nn {

class SGD {
 public:
  SGD(std::vector<VarPtr> params, float lr, float momentum);
  SGD(const SGD&) = delete;
  SGD& operator=(const SGD&) = delete;

  void step();
  void zero_grad();

  float lr;  // read at every step; schedules overwrite it
  std::vector<VarPtr> params;
  std::vector<Matrix> velocity;  // one per parameter when momentum != 0 (NaN included), else empty
  float momentum;
  std::shared_ptr<float> dev_buf;      // device copy of all velocities, packed in params order
  std::vector<std::uint64_t> offsets;  // start of each parameter's slice in dev_buf, in floats
  bool dev_tried = false;
};

class AdamW {
 public:
  AdamW(std::vector<VarPtr> params, float lr, float beta1, float beta2, float eps, float weight_decay);
  AdamW(const AdamW&) = delete;
  AdamW& operator=(const AdamW&) = delete;

  void step();
  void zero_grad();

  // Keys prefix + ".m." + i and prefix + ".v." + i; t is not included.
  StateDict state_dict(const std::string& prefix) const;
  // Not transactional: moments of indices before a failing one are already replaced.
  void load_state_dict(const StateDict& sd, const std::string& prefix);

  float lr;
  std::vector<VarPtr> params;
  std::vector<Matrix> m;
  std::vector<Matrix> v;
  float beta1, beta2, eps, weight_decay;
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

}  // namespace corvane::nn
