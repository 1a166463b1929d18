#include "nn/optimizers.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/parallel.h"
#include "device/device.h"
#include "device/devops.h"
#include "nn/optimizer_settings.h"

// Every element must come out exactly as the written single-precision formula, one rounding per
// operation, whatever the vector width or thread count: no fused multiply-add contraction here.
#pragma GCC push_options
#pragma GCC optimize("fp-contract=off")

namespace corvane::nn {

namespace {

void require_handles(const char* who, const std::vector<VarPtr>& params) {
  for (const VarPtr& p : params)
    if (!p) throw std::runtime_error(std::string(who) + ": parameter list holds a null handle");
}

// The element loops index value, grad and state with one flat index; a parameter whose value was
// reassigned to another shape after construction would make them read out of bounds.
void require_consistent_shapes(const char* who, const std::vector<VarPtr>& params,
                               const std::vector<Matrix>* state) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    const Matrix& value = params[i]->value;
    const Matrix& grad = params[i]->grad;
    const bool grad_ok = grad.rows() == 0 || (grad.rows() == value.rows() && grad.cols() == value.cols());
    const bool state_ok =
        state == nullptr || ((*state)[i].rows() == value.rows() && (*state)[i].cols() == value.cols());
    if (!grad_ok || !state_ok)
      throw std::runtime_error(std::string(who) + ": parameter " + std::to_string(i) +
                               " no longer has the shape of its gradient or state");
  }
}

// offsets[i] = sum of the sizes of parameters 0 .. i-1; returns the total.
std::uint64_t pack_offsets(const std::vector<VarPtr>& params, std::vector<std::uint64_t>& offsets) {
  offsets.clear();
  std::uint64_t total = 0;
  for (const VarPtr& p : params) {
    offsets.push_back(total);
    total += p->value.rows() * p->value.cols();
  }
  return total;
}

// The one attempt at an optimizer's persistent device buffer, `copies` floats per parameter element:
// marks it tried, rebuilds the offsets and returns the floats per copy. The buffer stays empty when
// the device gives none.
std::uint64_t try_device_state(const std::vector<VarPtr>& params, std::uint64_t copies, bool& tried,
                               std::vector<std::uint64_t>& offsets, std::shared_ptr<float>& buf) {
  tried = true;
  const std::uint64_t size = pack_offsets(params, offsets);
  if (float* b = device::devops::opt_state_new(copies * size))
    buf = std::shared_ptr<float>(b, [](float* f) { device::devops::opt_state_free(f); });
  return size;
}

// Once the persistent buffer exists every update must run on the device: a declined step means the
// device operations were switched off mid-run.
void require_device_step(bool done, const char* who) {
  if (!done)
    throw std::runtime_error(std::string(who) +
                             ": persistent device state exists but device ops are off — do not toggle "
                             "CORVANE_DEVICE_OPS mid-run");
}

// w -= g * lr, or with momentum: vel = momentum * vel + g, w -= vel * lr. All arrays hold n floats.
void sgd_update(float* w, const float* g, float* vel, std::int64_t n, float lr, float momentum) {
  if (vel == nullptr) {
#pragma omp parallel for simd schedule(static) num_threads(detail::team_threads()) if (n >= detail::kParallelElements)
    for (std::int64_t i = 0; i < n; ++i) w[i] = w[i] - g[i] * lr;
    return;
  }
#pragma omp parallel for simd schedule(static) num_threads(detail::team_threads()) if (n >= detail::kParallelElements)
  for (std::int64_t i = 0; i < n; ++i) {
    const float vi = momentum * vel[i] + g[i];
    vel[i] = vi;
    w[i] = w[i] - vi * lr;
  }
}

struct AdamWScalars {
  float lr, beta1, beta2, bc1, bc2, eps, weight_decay;
};

// sqrt with errno semantics keeps the compiler from vectorising; eight lanes take the instruction.
inline float sqrt_lanes(float x) { return std::sqrt(x); }
inline __m256 sqrt_lanes(__m256 x) { return _mm256_sqrt_ps(x); }

// One element, or eight lanes of elements, of the AdamW update in its defined order of operations.
template <class T>
inline void adamw_element(T& w, T& m, T& v, T g, const AdamWScalars& s) {
  m = m * s.beta1 + (1.0f - s.beta1) * g;
  v = ((1.0f - s.beta2) * g) * g + s.beta2 * v;
  const T m_hat = m / s.bc1;
  const T v_hat = v / s.bc2;
  const T u = m_hat / (sqrt_lanes(v_hat) + s.eps);
  w = w - s.lr * (s.weight_decay * w + u);
}

// All arrays hold n floats; blocks of eight lanes, then a scalar tail.
void adamw_update(float* w, float* m, float* v, const float* g, std::int64_t n, const AdamWScalars& s) {
  const std::int64_t blocks = n / 8;
#pragma omp parallel for schedule(static) num_threads(detail::team_threads()) if (n >= detail::kParallelElements)
  for (std::int64_t b = 0; b < blocks; ++b) {
    const std::int64_t i = b * 8;
    __m256 wl = _mm256_loadu_ps(w + i), ml = _mm256_loadu_ps(m + i), vl = _mm256_loadu_ps(v + i);
    adamw_element(wl, ml, vl, _mm256_loadu_ps(g + i), s);
    _mm256_storeu_ps(w + i, wl);
    _mm256_storeu_ps(m + i, ml);
    _mm256_storeu_ps(v + i, vl);
  }
  for (std::int64_t i = blocks * 8; i < n; ++i) adamw_element(w[i], m[i], v[i], g[i], s);
}

}  // namespace

SGD::SGD(std::vector<VarPtr> params_in, float lr_in, float momentum_in)
    : lr(lr_in), params(std::move(params_in)), momentum(momentum_in) {
  require_non_negative("SGD", "lr", lr);
  require_non_negative("SGD", "momentum", momentum);
  require_handles("SGD", params);
  if (momentum != 0.0f)
    for (const VarPtr& p : params) velocity.emplace_back(p->value.rows(), p->value.cols(), 0.0f);
}

void SGD::step() {
  require_consistent_shapes("SGD", params, velocity.empty() ? nullptr : &velocity);
  if (!dev_tried && momentum != 0.0f) try_device_state(params, 1, dev_tried, offsets, dev_buf);
  for (std::size_t i = 0; i < params.size(); ++i) {
    Variable& p = *params[i];
    if (p.grad.rows() == 0) continue;
    if (dev_buf) {
      require_device_step(device::devops::sgd_step_dev(p.value, p.grad, dev_buf.get() + offsets[i], lr, momentum),
                          "SGD");
      continue;
    }
    // Without momentum there is no state to keep, so the device may take the step alone.
    device::offer(
        [&] { return momentum == 0.0f && device::devops::sgd_step(p.value, p.grad, nullptr, lr, momentum); },
        [&] {
          float* w = device::host_data(p.value);
          const float* g = device::host_data(p.grad);
          float* vel = momentum != 0.0f ? velocity[i].data() : nullptr;
          sgd_update(w, g, vel, static_cast<std::int64_t>(p.value.size()), lr, momentum);
        });
  }
}

void SGD::zero_grad() { corvane::zero_grad(params); }

AdamW::AdamW(std::vector<VarPtr> params_in, float lr_in, float beta1_in, float beta2_in, float eps_in,
             float weight_decay_in)
    : lr(lr_in),
      params(std::move(params_in)),
      beta1(beta1_in),
      beta2(beta2_in),
      eps(eps_in),
      weight_decay(weight_decay_in) {
  require_non_negative("AdamW", "lr", lr);
  require_decay("AdamW", "beta1", beta1);
  require_decay("AdamW", "beta2", beta2);
  require_non_negative("AdamW", "eps", eps);
  require_non_negative("AdamW", "weight_decay", weight_decay);
  require_handles("AdamW", params);
  for (const VarPtr& p : params) {
    m.emplace_back(p->value.rows(), p->value.cols(), 0.0f);
    v.emplace_back(p->value.rows(), p->value.cols(), 0.0f);
  }
}

void AdamW::upload_moments() {
  std::vector<float> host(2 * state_size, 0.0f);
  for (std::size_t i = 0; i < params.size(); ++i) {
    std::copy(m[i].data(), m[i].data() + m[i].size(), host.begin() + offsets[i]);
    std::copy(v[i].data(), v[i].data() + v[i].size(), host.begin() + state_size + offsets[i]);
  }
  device::devops::opt_state_upload(dev_buf.get(), host.data(), host.size());
}

void AdamW::step() {
  require_consistent_shapes("AdamW", params, &m);
  t = next_step_count("AdamW", t);
  const float bc1 = 1.0f - std::pow(beta1, static_cast<float>(t));
  const float bc2 = 1.0f - std::pow(beta2, static_cast<float>(t));
  if (!dev_tried) state_size = try_device_state(params, 2, dev_tried, offsets, dev_buf);
  if (dev_buf && upload_pending) upload_moments();
  upload_pending = false;

  const AdamWScalars s{lr, beta1, beta2, bc1, bc2, eps, weight_decay};
  for (std::size_t i = 0; i < params.size(); ++i) {
    Variable& p = *params[i];
    if (p.grad.rows() == 0) continue;
    if (dev_buf) {
      require_device_step(device::devops::adamw_step_dev(p.value, p.grad, dev_buf.get() + offsets[i],
                                                         dev_buf.get() + state_size + offsets[i], lr, beta1, beta2,
                                                         bc1, bc2, eps, weight_decay),
                          "AdamW");
      continue;
    }
    float* w = device::host_data(p.value);
    const float* g = device::host_data(p.grad);
    adamw_update(w, m[i].data(), v[i].data(), g, static_cast<std::int64_t>(p.value.size()), s);
  }
}

void AdamW::zero_grad() { corvane::zero_grad(params); }

StateDict AdamW::state_dict(const std::string& prefix) const {
  std::vector<Matrix> m_out = m, v_out = v;
  if (dev_buf) {
    std::vector<float> host(2 * state_size);
    device::devops::opt_state_download(host.data(), dev_buf.get(), host.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
      std::copy(host.begin() + offsets[i], host.begin() + offsets[i] + m_out[i].size(), m_out[i].data());
      std::copy(host.begin() + state_size + offsets[i], host.begin() + state_size + offsets[i] + v_out[i].size(),
                v_out[i].data());
    }
  }
  StateDict sd;
  for (std::size_t i = 0; i < params.size(); ++i) {
    const std::string index = std::to_string(i);
    sd.emplace(prefix + ".m." + index, std::move(m_out[i]));
    sd.emplace(prefix + ".v." + index, std::move(v_out[i]));
  }
  return sd;
}

void AdamW::load_state_dict(const StateDict& sd, const std::string& prefix) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    const std::string index = std::to_string(i);
    const auto m_entry = sd.find(prefix + ".m." + index);
    const auto v_entry = sd.find(prefix + ".v." + index);
    if (m_entry == sd.end() || v_entry == sd.end())
      throw std::runtime_error("AdamW::load_state_dict: missing " + prefix + " moment " + index);
    const Matrix& m_new = m_entry->second;
    const Matrix& v_new = v_entry->second;
    if (m_new.rows() != m[i].rows() || m_new.cols() != m[i].cols() || v_new.rows() != v[i].rows() ||
        v_new.cols() != v[i].cols())
      throw std::runtime_error("AdamW::load_state_dict: shape mismatch at " + prefix + " param " + index);
    m[i] = m_new;
    v[i] = v_new;
  }
  upload_pending = true;
  if (dev_buf) {
    upload_moments();
    upload_pending = false;
  }
}

}  // namespace corvane::nn

#pragma GCC pop_options
