/*
 * Keeps a growing history of representations, starting with the input, and gives each layer a
 * per-row mix of it chosen by that layer's query. One query beyond the layers forms the final
 * result from the finished history.
 */
#include "nn/attn_res_stack.h"

#include <stdexcept>
#include <string>

#include "ops/ops.h"

namespace corvane::nn {

AttnResStack::AttnResStack(std::vector<std::shared_ptr<Module>> owned, std::vector<LayerFn> fns_, std::uint64_t d,
                           std::uint64_t block_size_)
    : block_size(block_size_), fns(std::move(fns_)) {
  // Both checks come before the modules are moved into children.
  if (fns.size() != owned.size()) throw std::runtime_error("AttnResStack: owned/fns size mismatch");
  for (const auto& m : owned)
    if (!m) throw std::runtime_error("AttnResStack: owned module is empty");
  Matrix ones_row(1, d, 1.0f), ones_col(d, 1, 1.0f);
  for (std::size_t j = 0; j < owned.size(); ++j) children.emplace_back("f." + std::to_string(j), std::move(owned[j]));
  queries.reserve(fns.size() + 1);
  // Layer 0 sees only x, and depth_attend returns a single value before touching q, so this slot
  // may stay null.
  queries.emplace_back();
  // Zero queries score every entry equally, so a fresh stack takes the plain mean: three entries
  // weigh 1/3 each.
  for (std::size_t j = 1; j <= fns.size(); ++j) queries.push_back(reg("w." + std::to_string(j), Matrix(1, d, 0.0f)));
  norm_w = std::make_shared<Variable>(std::move(ones_row), false);
  proj_w = std::make_shared<Variable>(std::move(ones_col), false);
}

VarPtr AttnResStack::depth_attend(const VarPtr& q, const std::vector<VarPtr>& values) const {
  if (values.empty()) throw std::runtime_error("AttnResStack: depth_attend needs at least one value");
  if (values.size() == 1) return values[0];
  std::vector<VarPtr> scores;
  scores.reserve(values.size());
  // Multiplying by q and then by a column of ones sums each row, giving a row-wise dot product of
  // shape [rows, 1]. The norm affects only the scores; the values are mixed unnormalised.
  for (const VarPtr& v : values) scores.push_back(ops::matmul(ops::mul_row(ops::rmsnorm(v, norm_w), q), proj_w));
  const VarPtr weights = ops::softmax_row(ops::concat_cols(scores));  // [rows, N]
  VarPtr out = ops::mul_col(values[0], ops::slice_cols(weights, 0, 1));
  for (std::uint64_t i = 1; i < values.size(); ++i)
    out = ops::add(out, ops::mul_col(values[i], ops::slice_cols(weights, i, i + 1)));
  return out;
}

VarPtr AttnResStack::forward(const VarPtr& x) const {
  const std::size_t L = fns.size();
  std::vector<VarPtr> history{x};
  if (block_size == 0) {
    for (std::size_t j = 0; j < L; ++j) history.push_back(fns[j](depth_attend(queries[j], history)));
    return depth_attend(queries[L], history);
  }
  VarPtr partial;
  for (std::size_t j = 0; j < L; ++j) {
    // An open block's running sum is visible to the next layer as a temporary last entry, removed
    // after the call so the block is not counted twice once closed.
    if (partial) history.push_back(partial);
    const VarPtr y = fns[j](depth_attend(queries[j], history));
    if (partial) history.pop_back();
    partial = partial ? ops::add(partial, y) : y;
    // The last block may be short: with block_size 2 and three layers, the history ends as x, y0 +
    // y1, y2.
    if ((j + 1) % block_size == 0 || j + 1 == L) {
      history.push_back(std::move(partial));
      partial.reset();
    }
  }
  return depth_attend(queries[L], history);
}

}  // namespace corvane::nn
