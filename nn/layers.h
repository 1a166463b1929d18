// Basic layers: Linear, LayerNorm, Embedding, Dropout and the transformer MLP.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "nn/module.h"

namespace corvane::nn {

// y = x · weight (+ bias); weight is stored input-major, [in_features, out_features].
class Linear : public Module {
 public:
  Linear(std::uint64_t in_features, std::uint64_t out_features, bool bias, std::uint32_t seed);
  VarPtr forward(const VarPtr& x) const;
  // add(residual, forward(x)), the sum formed with the product (one node less to keep).
  VarPtr forward(const VarPtr& x, const VarPtr& residual) const;

  VarPtr weight;
  VarPtr bias;  // empty when built without a bias
};

class LayerNorm : public Module {
 public:
  LayerNorm(std::uint64_t d, float eps);
  VarPtr forward(const VarPtr& x) const;

  VarPtr weight;
  VarPtr bias;
  float eps;
};

// Token table [n, d]; forward gathers one row per id.
class Embedding : public Module {
 public:
  Embedding(std::uint64_t n, std::uint64_t d, std::uint32_t seed);
  VarPtr forward(const std::vector<std::int32_t>& ids) const;

  VarPtr weight;
};

// In training mode with p != 0 each call drops with the next seed (seed, seed + 1, ...);
// otherwise it returns its input handle itself.
class Dropout : public Module {
 public:
  Dropout(float p, std::uint64_t seed);
  VarPtr forward(const VarPtr& x) const;

  float p;
  mutable std::uint64_t seed;
};

// c_proj(gelu(c_fc(x))): [rows, d] -> [rows, hidden] -> [rows, d].
class MLP : public Module {
 public:
  MLP(std::uint64_t d, std::uint64_t hidden, std::uint32_t seed);
  VarPtr forward(const VarPtr& x) const;
  // add(residual, forward(x)), the sum formed in the output projection.
  VarPtr forward(const VarPtr& x, const VarPtr& residual) const;

  std::shared_ptr<Linear> c_fc;
  std::shared_ptr<Linear> c_proj;
};

}  // namespace corvane::nn
