// Muon: momentum, then an approximately orthogonalised update per group of columns (Newton-Schulz).
// For two-dimensional weights only; vectors belong to SGD or AdamW.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "autograd/variable.h"
#include "core/matrix.h"
#include "core/state_dict.h"

namespace corvane::nn {

// Quintic Newton-Schulz iteration towards the orthogonal factor of G; result has G's shape.
Matrix newton_schulz5(const Matrix& G, std::int32_t steps);

class Muon {
 public:
  // Refuses n_heads 0, parameters with fewer than two rows or columns, and columns not divisible by n_heads.
  Muon(std::vector<VarPtr> params, float lr, float momentum, bool nesterov, std::int32_t ns_steps,
       std::uint64_t n_heads);
  Muon(const Muon&) = delete;
  Muon& operator=(const Muon&) = delete;

  void step();
  void zero_grad();

  // Keys prefix + ".buf." + i.
  StateDict state_dict(const std::string& prefix) const;
  // Not transactional: buffers of indices before a failing one are already replaced.
  void load_state_dict(const StateDict& sd, const std::string& prefix);

  float lr;
  std::vector<VarPtr> params;
  std::vector<Matrix> buf;  // momentum buffers, one per parameter
  float momentum;
  bool nesterov;
  std::int32_t ns_steps;
  std::uint64_t n_heads;  // equal column groups orthogonalised separately
};

}  // namespace corvane::nn
