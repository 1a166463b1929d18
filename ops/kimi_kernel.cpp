#include "ops/kimi_kernel.h"

#include <cmath>
#include <stdexcept>
#include <vector>

namespace corvane::kimi {
namespace {

constexpr float kZFloor = 1e-8f;     // denominators are clamped here from below
constexpr float kZFloorSq = 1e-16f;  // its square, for the Z gradient of a clamped entry

inline float phi(float v) { return v > 0.0f ? v + 1.0f : (std::exp(v) - 1.0f) + 1.0f; }
inline float phi_grad(float v) { return v > 0.0f ? 1.0f : std::exp(v); }
inline float clamp_z(float z) { return z < kZFloor ? kZFloor : z; }

// Map every entry of a copy of x; a copy keeps the shape also for empty matrices.
template <class F>
Matrix map_entries(const Matrix& x, F f) {
  Matrix r = x;
  float* p = r.data();
  for (std::uint64_t i = 0; i < r.size(); ++i) p[i] = f(p[i]);
  return r;
}

void check_inputs(const Matrix& q, const Matrix& k, const Matrix& v, std::uint64_t head_dim) {
  if (q.rows() != k.rows() || k.rows() != v.rows())
    throw std::runtime_error("KimiLinear: seq_len mismatch in q, k, v");
  if (q.cols() != k.cols() || k.cols() != head_dim)
    throw std::runtime_error("KimiLinear: head_dim mismatch in q, k");
  // Only the first head_dim columns of v are read; a narrower v has no such column.
  if (v.cols() < head_dim) throw std::out_of_range("Matrix index out of bounds");
}

}  // namespace

Matrix KimiLinearAttention::feature_map(const Matrix& x) { return map_entries(x, phi); }

Matrix KimiLinearAttention::feature_map_grad(const Matrix& x) { return map_entries(x, phi_grad); }

Matrix KimiLinearAttention::cumsum(const Matrix& x) {
  Matrix r = x;
  const std::uint64_t n = r.rows(), d = r.cols();
  float* p = r.data();
  for (std::uint64_t i = 1; i < n; ++i)
    for (std::uint64_t j = 0; j < d; ++j) p[i * d + j] = p[(i - 1) * d + j] + p[i * d + j];
  return r;
}

Matrix KimiLinearAttention::cumsum_causal(const Matrix& x) { return cumsum(x); }

Matrix KimiLinearAttention::safe_divide(const Matrix& x, const Matrix& y, float eps) {
  if (x.rows() != y.rows() || x.cols() != y.cols())
    throw std::runtime_error("KimiLinear: safe_divide shape mismatch");
  Matrix r = x;
  float* p = r.data();
  const float* py = y.data();
  for (std::uint64_t i = 0; i < r.size(); ++i) {
    const float a = std::fabs(py[i]);
    const float m = a < eps ? eps : a;
    p[i] = p[i] / (py[i] < 0.0f ? -m : m);
  }
  return r;
}

Matrix KimiLinearAttention::forward(const Matrix& q, const Matrix& k, const Matrix& v, bool causal) {
  check_inputs(q, k, v, head_dim);
  const std::uint64_t n = q.rows(), d = head_dim, dv = v.cols();
  Matrix out(n, d, 0.0f);
  const float *pq = q.data(), *pk = k.data(), *pv = v.data();
  float* po = out.data();
  std::vector<float> s(d, 0.0f), z(d, 0.0f);  // running (or total) numerator and denominator per column

  if (causal) {
    // Row i: S(i) = phi(K(i)) * V(i) + S(i - 1), Z(i) = Z(i - 1) + phi(K(i)).
    for (std::uint64_t i = 0; i < n; ++i) {
      const float *qi = pq + i * d, *ki = pk + i * d, *vi = pv + i * dv;
      float* oi = po + i * d;
      for (std::uint64_t j = 0; j < d; ++j) {
        const float fk = phi(ki[j]);
        s[j] = i == 0 ? fk * vi[j] : fk * vi[j] + s[j];
        z[j] = i == 0 ? fk : z[j] + fk;
        oi[j] = (phi(qi[j]) * s[j]) / clamp_z(z[j]);
      }
    }
    return out;
  }

  // Every row of the sequence sees the column totals, summed in row order.
  for (std::uint64_t i = 0; i < n; ++i) {
    const float *ki = pk + i * d, *vi = pv + i * dv;
    for (std::uint64_t j = 0; j < d; ++j) {
      const float fk = phi(ki[j]);
      s[j] += fk * vi[j];
      z[j] += fk;
    }
  }
  for (std::uint64_t i = 0; i < n; ++i) {
    const float* qi = pq + i * d;
    float* oi = po + i * d;
    for (std::uint64_t j = 0; j < d; ++j) oi[j] = (phi(qi[j]) * s[j]) / clamp_z(z[j]);
  }
  return out;
}

std::tuple<Matrix, Matrix, Matrix> KimiLinearAttention::backward(const Matrix& d_out, const Matrix& q,
                                                                 const Matrix& k, const Matrix& v,
                                                                 const Matrix&) const {
  check_inputs(q, k, v, head_dim);
  if (d_out.rows() != q.rows() || d_out.cols() != head_dim)
    throw std::runtime_error("KimiLinear: dO shape mismatch");
  const std::uint64_t n = q.rows(), d = head_dim, dv_cols = v.cols();
  Matrix dq(n, d, 0.0f), dk(n, d, 0.0f), dv(n, d, 0.0f);
  const float *pg = d_out.data(), *pq = q.data(), *pk = k.data(), *pv = v.data();
  float *pdq = dq.data(), *pdk = dk.data(), *pdv = dv.data();
  std::vector<float> s(d, 0.0f), z(d, 0.0f);

  // Forward sweep: S and Z recomputed as in forward; dQ final, gS parked in dv and gZ in dk.
  for (std::uint64_t i = 0; i < n; ++i) {
    const float *gi = pg + i * d, *qi = pq + i * d, *ki = pk + i * d, *vi = pv + i * dv_cols;
    float *dqi = pdq + i * d, *gsi = pdv + i * d, *gzi = pdk + i * d;
    for (std::uint64_t j = 0; j < d; ++j) {
      const float fk = phi(ki[j]);
      s[j] = i == 0 ? fk * vi[j] : fk * vi[j] + s[j];
      z[j] = i == 0 ? fk : z[j] + fk;
      const bool clamped = z[j] < kZFloor;
      const float zc = clamped ? kZFloor : z[j];
      const float zz = clamped ? kZFloorSq : z[j] * z[j];
      const float fq = phi(qi[j]);
      dqi[j] = ((gi[j] * s[j]) / zc) * phi_grad(qi[j]);
      gsi[j] = (gi[j] * fq) / zc;
      gzi[j] = ((-gi[j]) * fq * s[j]) / zz;
    }
  }

  // Reverse sweep: gS and gZ become suffix sums over rows >= r, then turn into dV(r) and dK(r).
  std::vector<float> gs(d, 0.0f), gz(d, 0.0f);
  for (std::uint64_t r = n; r-- > 0;) {
    const float *kr = pk + r * d, *vr = pv + r * dv_cols;
    float *gsr = pdv + r * d, *gzr = pdk + r * d;
    for (std::uint64_t j = 0; j < d; ++j) {
      gs[j] = r + 1 == n ? gsr[j] : gsr[j] + gs[j];
      gz[j] = r + 1 == n ? gzr[j] : gzr[j] + gz[j];
      const float fk = phi(kr[j]), fk_grad = phi_grad(kr[j]);
      float dk_rj = 0.0f, dv_rj = 0.0f;
      dk_rj += gz[j] * fk_grad;
      dv_rj += gs[j] * fk;
      dk_rj += (gs[j] * fk_grad) * vr[j];
      gzr[j] = dk_rj;
      gsr[j] = dv_rj;
    }
  }
  return {std::move(dq), std::move(dk), std::move(dv)};
}

}  // namespace corvane::kimi
