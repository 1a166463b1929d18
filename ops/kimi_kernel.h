// Per-channel linear attention on plain matrices of one sequence: every feature column j is its
// own one-dimensional attention, O(i, j) = phi(Q(i, j)) * S(i, j) / Z(i, j) with S the running
// sum of phi(K) * V and Z the running sum of phi(K) down the rows. No d x d state.
#pragma once

#include <cstdint>
#include <tuple>

#include "core/matrix.h"

namespace corvane::kimi {

class KimiLinearAttention {
 public:
  explicit KimiLinearAttention(std::uint64_t head_dim) : head_dim(head_dim) {}

  // ELU + 1: v + 1 for v > 0, else (exp(v) - 1) + 1; never negative.
  static Matrix feature_map(const Matrix& x);
  // Derivative of feature_map: 1 for v > 0, else exp(v).
  static Matrix feature_map_grad(const Matrix& x);
  // Prefix sums down the rows, per column.
  static Matrix cumsum(const Matrix& x);
  static Matrix cumsum_causal(const Matrix& x);
  // x / m with m = max(|y|, eps) carrying y's sign (+m for y >= 0, -0 included).
  static Matrix safe_divide(const Matrix& x, const Matrix& y, float eps);

  // Q, K [n, head_dim], V [n, >= head_dim] (columns past head_dim ignored) -> O [n, head_dim].
  Matrix forward(const Matrix& q, const Matrix& k, const Matrix& v, bool causal);
  // Causal form only; returns (dQ, dK, dV), each [n, head_dim]. O is accepted and not read.
  std::tuple<Matrix, Matrix, Matrix> backward(const Matrix& d_out, const Matrix& q, const Matrix& k,
                                              const Matrix& v, const Matrix& out) const;

  std::uint64_t head_dim;
};

}  // namespace corvane::kimi
