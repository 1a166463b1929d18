/*
 * Updates weight matrices with orthogonalised momentum, and the parameters of the other groups
 * with AdamW's rule. step first checks every parameter and advances the step count, then goes
 * through the groups again to change weights and state. For a Muon matrix it blends the gradient
 * into buf, applies weight decay and lets muon_update orthogonalise each head's columns with
 * newton_schulz5. Both passes, the constructor and the state dict rely on the same group order to
 * match parameters with their state slots.
 */
#include "nn/muon.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "device/device.h"
#include "nn/optimizer_settings.h"
#include "nn/optimizers.h"

// The element-wise steps are written single-precision expressions; keep one rounding per operation.
#pragma GCC push_options
#pragma GCC optimize("fp-contract=off")

namespace corvane::nn {

Matrix newton_schulz5(const Matrix& G, std::int32_t steps) {
  if (G.size() == 0) return G;
  using device::Trans;
  // Work on the wide orientation (rows <= cols) so X * X^T is the smaller Gram matrix.
  const bool transposed = G.cols() < G.rows();
  // A [6, 2] input becomes [2, 6], so the Gram matrix is 2 x 2 instead of 6 x 6.
  Matrix X = transposed ? G.transpose() : G;
  float* x = X.data();
  const std::uint64_t n = X.size();

  double sum_sq = 0.0;
  for (std::uint64_t i = 0; i < n; ++i) sum_sq += static_cast<double>(x[i]) * static_cast<double>(x[i]);
  const float norm = static_cast<float>(std::sqrt(sum_sq));
  // The Frobenius norm is at least the largest singular value, so after scaling none exceeds 1
  // beyond rounding, which the polynomial below needs to stay bounded. The small term keeps an
  // all-zero input at zero instead of dividing by zero.
  const float scale = 1.0f / (norm + 1e-7f);
  for (std::uint64_t i = 0; i < n; ++i) x[i] = scale * x[i];

  // Each pass maps a singular value s to 3.4445 s - 4.775 s^3 + 2.0315 s^5 and keeps the singular
  // vectors. Thus 0.1 grows to about 0.34 while 1 becomes 0.701, so values gather around 1 rather
  // than converge to it exactly.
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

namespace {

// Refuses what Muon's rule cannot take: vectors, and columns that do not split into n_heads equal groups.
void require_muon_shape(const Matrix& value, std::uint64_t n_heads) {
  if (value.rows() < 2 || value.cols() < 2)
    throw std::runtime_error("Muon is for 2-D hidden matrices; route vectors to AdamW/SGD");
  // The remainder needs n_heads to be at least 1.
  if (value.cols() % n_heads != 0) throw std::runtime_error("Muon: cols not divisible by n_heads");
}

// w -= (f * lr) * newton_schulz5(columns of U) per head, f = sqrt(hd / R) when above 1; U is [R, C].
void muon_update(float* w, const Matrix& U, const MuonSettings& s) {
  const std::uint64_t R = U.rows(), C = U.cols();
  const float* u = U.data();
  const std::uint64_t hd = C / s.n_heads;
  // With R = 2, C = 16 and two heads, hd is 8, the ratio 4 and f 2. With R = 8 and hd = 2 the
  // ratio is 0.25 and f stays 1.
  const float ratio = static_cast<float>(hd) / static_cast<float>(R);
  const float f = ratio > 1.0f ? std::sqrt(ratio) : 1.0f;
  const float step_scale = f * s.lr;
  for (std::uint64_t h = 0; h < s.n_heads; ++h) {
    // Heads cover disjoint columns, so each weight is written once. With C = 4 and hd = 2, head 1
    // reads u[6] for r = 1, l = 0 and stores it in S at 2.
    Matrix S(R, hd, 0.0f);  // columns [h*hd, (h+1)*hd) of U
    for (std::uint64_t r = 0; r < R; ++r)
      for (std::uint64_t l = 0; l < hd; ++l) S.data()[r * hd + l] = u[r * C + h * hd + l];
    const Matrix O = newton_schulz5(S, s.ns_steps);
    const float* o = O.data();
    for (std::uint64_t r = 0; r < R; ++r)
      for (std::uint64_t l = 0; l < hd; ++l) {
        float& wv = w[r * C + h * hd + l];
        wv = wv - step_scale * o[r * hd + l];
      }
  }
}

}  // namespace

Muon::Muon(std::vector<VarPtr> params_in, float lr_in, float momentum_in, bool nesterov_in, std::int32_t ns_steps_in,
           std::uint64_t n_heads_in)
    : Muon(std::vector<ParamGroup<MuonSettings>>{
          {std::move(params_in), MuonSettings{lr_in, momentum_in, nesterov_in, ns_steps_in, n_heads_in}}}) {}

// params is declared before groups, so it already exists when take_groups fills it; swapping the
// two members would break this.
Muon::Muon(std::vector<ParamGroup<MuonSettings>> groups_in) : groups(take_groups(std::move(groups_in), params)) {
  for (const GroupSlice<MuonSettings>& group : groups)
    for (std::size_t i = group.begin; i < group.end; ++i) {
      const Matrix& value = params[i]->value;
      if (group.settings.use_muon) {
        require_muon_shape(value, group.settings.n_heads);
        buf.emplace_back(value.rows(), value.cols(), 0.0f);
      } else {
        m.emplace_back(value.rows(), value.cols(), 0.0f);
        v.emplace_back(value.rows(), value.cols(), 0.0f);
      }
    }
}

void Muon::step() {
  // buf and m, v follow the parameters of their kind in group order.
  std::size_t b = 0, k = 0;
  // This pass only checks, so a refusal leaves weights, buffers and t as they were. Head
  // divisibility is tested again because settings can change after construction.
  for (const GroupSlice<MuonSettings>& group : groups)
    for (std::size_t i = group.begin; i < group.end; ++i) {
      const Variable& p = *params[i];
      if (group.settings.use_muon) {
        require_consistent_shape("Muon", i, p.value, p.grad, &buf[b++]);
        require_muon_shape(p.value, group.settings.n_heads);
      } else {
        require_consistent_shape("Muon", i, p.value, p.grad, &m[k++]);
      }
    }
  // Counting starts at 1, as t = 0 would make both bias corrections 1 - beta^t zero, and
  // adamw_update divides by them.
  t = next_step_count("Muon", t);

  b = 0, k = 0;
  for (const GroupSlice<MuonSettings>& group : groups) {
    const MuonSettings& s = group.settings;
    const AdamWScalars adamw_rule = adamw_scalars(s.lr, s.beta1, s.beta2, s.eps, s.weight_decay, t);  // !use_muon
    for (std::size_t i = group.begin; i < group.end; ++i) {
      Variable& p = *params[i];
      // Taken before the gradient test below, so a skipped parameter still uses up its slot and
      // later ones keep theirs.
      const std::size_t slot = s.use_muon ? b++ : k++;
      // Without a gradient neither momentum nor weight decay is applied.
      if (p.grad.rows() == 0) continue;
      p.invalidate_cache();
      float* w = device::host_data(p.value);
      const float* g = device::host_data(p.grad);
      const std::uint64_t n = p.value.size();
      if (!s.use_muon) {
        adamw_update(w, m[slot].data(), v[slot].data(), g, static_cast<std::int64_t>(n), adamw_rule);
        continue;
      }
      Matrix U(p.value.rows(), p.value.cols(), 0.0f);
      float* mb = buf[slot].data();
      float* u = U.data();
      for (std::uint64_t e = 0; e < n; ++e) {
        mb[e] = s.momentum * mb[e] + g[e];
        // With momentum 0.5, an empty buffer and gradient 1, the buffer becomes 1 and u is 1.5
        // with nesterov, 1 without.
        u[e] = s.nesterov ? s.momentum * mb[e] + g[e] : mb[e];
      }
      if (s.weight_decay != 0.0f) {
        // Uses the plain lr, without muon_update's factor f: lr 0.1 and decay 0.5 keep 0.95 of
        // each weight.
        const float keep = 1.0f - s.lr * s.weight_decay;
        for (std::uint64_t e = 0; e < n; ++e) w[e] = w[e] * keep;
      }
      muon_update(w, U, s);
    }
  }
}

void Muon::zero_grad() { corvane::zero_grad(params); }

StateDict Muon::state_dict(const std::string& prefix) const {
  StateDict sd;
  export_state(sd, prefix, "buf", buf);
  export_state(sd, prefix, "m", m);
  export_state(sd, prefix, "v", v);
  return sd;
}

void Muon::load_state_dict(const StateDict& sd, const std::string& prefix) {
  // buf decides how many entries are read, and each shape is checked before its buffer is
  // replaced.
  for (std::size_t i = 0; i < buf.size(); ++i) {
    const Matrix& entry = state_entry(sd, "Muon", prefix, "buf", i, "buf");
    require_state_shape("Muon", prefix, i, entry, buf[i]);
    buf[i] = entry;
  }
  // Comes last, so a failure among the buf entries leaves m and v untouched.
  load_moments(sd, "Muon", prefix, m, v);
}

}  // namespace corvane::nn

#pragma GCC pop_options
