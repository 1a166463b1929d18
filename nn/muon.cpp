#include "nn/muon.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "device/device.h"
#include "nn/optimizer_settings.h"

// The element-wise steps are written single-precision expressions; keep one rounding per operation.
#pragma GCC push_options
#pragma GCC optimize("fp-contract=off")

namespace corvane::nn {

Matrix newton_schulz5(const Matrix& G, std::int32_t steps) {
  if (G.size() == 0) return G;
  using device::Trans;
  // Work on the wide orientation (rows <= cols) so X * X^T is the smaller Gram matrix.
  const bool transposed = G.cols() < G.rows();
  Matrix X = transposed ? G.transpose() : G;
  float* x = X.data();
  const std::uint64_t n = X.size();

  double sum_sq = 0.0;
  for (std::uint64_t i = 0; i < n; ++i) sum_sq += static_cast<double>(x[i]) * static_cast<double>(x[i]);
  const float norm = static_cast<float>(std::sqrt(sum_sq));
  const float scale = 1.0f / (norm + 1e-7f);
  for (std::uint64_t i = 0; i < n; ++i) x[i] = scale * x[i];

  for (std::int32_t k = 0; k < steps; ++k) {
    Matrix A = device::gemm(X, nullptr, Trans::N, X, nullptr, Trans::T);  // [r, r]
    const Matrix B = device::gemm(A, nullptr, Trans::N, A, nullptr, Trans::N);
    float* a = A.data();
    const float* b = B.data();
    for (std::uint64_t i = 0; i < A.size(); ++i) {
      const float t = a[i] * -4.775f;
      a[i] = b[i] * 2.0315f + t;
    }
    const Matrix C = device::gemm(A, nullptr, Trans::N, X, nullptr, Trans::N);  // [r, c]
    const float* c = C.data();
    for (std::uint64_t i = 0; i < n; ++i) x[i] = 3.4445f * x[i] + c[i];
  }
  return transposed ? X.transpose() : X;
}

Muon::Muon(std::vector<VarPtr> params_in, float lr_in, float momentum_in, bool nesterov_in, std::int32_t ns_steps_in,
           std::uint64_t n_heads_in)
    : lr(lr_in),
      params(std::move(params_in)),
      momentum(momentum_in),
      nesterov(nesterov_in),
      ns_steps(ns_steps_in),
      n_heads(n_heads_in) {
  require_non_negative("Muon", "lr", lr);
  require_non_negative("Muon", "momentum", momentum);
  if (n_heads == 0) throw std::runtime_error("Muon: n_heads must be at least 1");
  for (const VarPtr& p : params) {
    if (!p) throw std::runtime_error("Muon: parameter list holds a null handle");
    const std::uint64_t R = p->value.rows(), C = p->value.cols();
    if (R < 2 || C < 2) throw std::runtime_error("Muon is for 2-D hidden matrices; route vectors to AdamW/SGD");
    if (C % n_heads != 0) throw std::runtime_error("Muon: cols not divisible by n_heads");
    buf.emplace_back(R, C, 0.0f);
  }
}

void Muon::step() {
  // The loops below index value, grad and buffer alike; a value reassigned to another shape
  // after construction would be read out of bounds.
  for (std::size_t i = 0; i < params.size(); ++i) {
    const Matrix& value = params[i]->value;
    const Matrix& grad = params[i]->grad;
    const bool grad_ok = grad.rows() == 0 || (grad.rows() == value.rows() && grad.cols() == value.cols());
    if (!grad_ok || buf[i].rows() != value.rows() || buf[i].cols() != value.cols())
      throw std::runtime_error("Muon: parameter " + std::to_string(i) +
                               " no longer has the shape of its gradient or state");
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    Variable& p = *params[i];
    if (p.grad.rows() == 0) continue;
    p.invalidate_cache();
    float* w = device::host_data(p.value);
    const float* g = device::host_data(p.grad);
    const std::uint64_t R = p.value.rows(), C = p.value.cols();

    Matrix U(R, C, 0.0f);
    float* b = buf[i].data();
    float* u = U.data();
    for (std::uint64_t e = 0; e < R * C; ++e) {
      b[e] = momentum * b[e] + g[e];
      u[e] = nesterov ? momentum * b[e] + g[e] : b[e];
    }

    const std::uint64_t hd = C / n_heads;
    const float ratio = static_cast<float>(hd) / static_cast<float>(R);
    const float f = ratio > 1.0f ? std::sqrt(ratio) : 1.0f;
    const float step_scale = f * lr;
    for (std::uint64_t h = 0; h < n_heads; ++h) {
      Matrix S(R, hd, 0.0f);  // columns [h*hd, (h+1)*hd) of U
      for (std::uint64_t r = 0; r < R; ++r)
        for (std::uint64_t l = 0; l < hd; ++l) S.data()[r * hd + l] = u[r * C + h * hd + l];
      const Matrix O = newton_schulz5(S, ns_steps);
      const float* o = O.data();
      for (std::uint64_t r = 0; r < R; ++r)
        for (std::uint64_t l = 0; l < hd; ++l) {
          float& wv = w[r * C + h * hd + l];
          wv = wv - step_scale * o[r * hd + l];
        }
    }
  }
}

void Muon::zero_grad() { corvane::zero_grad(params); }

StateDict Muon::state_dict(const std::string& prefix) const {
  StateDict sd;
  for (std::size_t i = 0; i < buf.size(); ++i) sd.emplace(prefix + ".buf." + std::to_string(i), buf[i]);
  return sd;
}

void Muon::load_state_dict(const StateDict& sd, const std::string& prefix) {
  for (std::size_t i = 0; i < buf.size(); ++i) {
    const std::string index = std::to_string(i);
    const auto entry = sd.find(prefix + ".buf." + index);
    if (entry == sd.end()) throw std::runtime_error("Muon::load_state_dict: missing " + prefix + " buf " + index);
    if (entry->second.rows() != buf[i].rows() || entry->second.cols() != buf[i].cols())
      throw std::runtime_error("Muon::load_state_dict: shape mismatch at " + prefix + " param " + index);
    buf[i] = entry->second;
  }
}

}  // namespace corvane::nn

#pragma GCC pop_options
