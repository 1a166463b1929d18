// AttnResStack: each layer's input is a softmax-over-depth mix of the earlier representations.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "nn/module.h"

namespace corvane::nn {

class AttnResStack : public Module {
 public:
  using LayerFn = std::function<VarPtr(const VarPtr&)>;

  // owned[j] is registered as child "f.j"; fns[j] computes layer j (usually by calling owned[j]).
  // block_size 0 keeps the full history; B > 0 sums the outputs of every B layers into one entry.
  AttnResStack(std::vector<std::shared_ptr<Module>> owned, std::vector<LayerFn> fns, std::uint64_t d,
               std::uint64_t block_size);

  // x [rows, d] -> [rows, d]; returns x itself when there are no layers.
  VarPtr forward(const VarPtr& x) const;
  // Per row: softmax over i of <rmsnorm(values[i]), q>, then the weighted sum of values. A single value
  // is returned as it is.
  VarPtr depth_attend(const VarPtr& q, const std::vector<VarPtr>& values) const;

  std::vector<VarPtr> queries;  // slot 0 empty; slot j is parameter "w.j", [1, d]
  std::uint64_t block_size;
  std::vector<LayerFn> fns;
  VarPtr norm_w;  // [1, d] ones, constant
  VarPtr proj_w;  // [d, 1] ones, constant
};

}  // namespace corvane::nn
