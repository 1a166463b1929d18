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
// A non-zero weight decay first adds weight_decay * w to g; a zero one leaves the arithmetic untouched.
void sgd_update(float* w, const float* g, float* vel, std::int64_t n, float lr, float momentum,
                float weight_decay) {
  if (weight_decay != 0.0f) {
#pragma omp parallel for simd schedule(static) if (n >= detail::kParallelElements)
    for (std::int64_t i = 0; i < n; ++i) {
      const float gi = g[i] + weight_decay * w[i];
      const float step = vel == nullptr ? gi : (vel[i] = momentum * vel[i] + gi);
      w[i] = w[i] - step * lr;
    }
    return;
  }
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

}  // namespace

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

AdamWScalars adamw_scalars(float lr, float beta1, float beta2, float eps, float weight_decay, std::int64_t t) {
  const float bc1 = 1.0f - std::pow(beta1, static_cast<float>(t));
  const float bc2 = 1.0f - std::pow(beta2, static_cast<float>(t));
  return {lr, beta1, beta2, bc1, bc2, eps, weight_decay};
}

SGD::SGD(std::vector<VarPtr> params_in, float lr_in, float momentum_in)
    : SGD(std::vector<ParamGroup<SGDSettings>>{{std::move(params_in), SGDSettings{lr_in, momentum_in, 0.0f}}}) {}

SGD::SGD(std::vector<ParamGroup<SGDSettings>> groups_in) : groups(take_groups(std::move(groups_in), params)) {
  if (any_momentum())
    for (const VarPtr& p : params) velocity.emplace_back(p->value.rows(), p->value.cols(), 0.0f);
}

bool SGD::any_momentum() const {
  for (const GroupSlice<SGDSettings>& g : groups)
    if (g.settings.momentum != 0.0f) return true;
  return false;
}

void SGD::step() {
  // A momentum set after construction needs its velocities now.
  if (velocity.empty() && any_momentum())
    for (const VarPtr& p : params) velocity.emplace_back(p->value.rows(), p->value.cols(), 0.0f);
  for (std::size_t i = 0; i < params.size(); ++i)
    require_consistent_shape("SGD", i, params[i]->value, params[i]->grad, velocity.empty() ? nullptr : &velocity[i]);
  // The device state knows no weight decay: with one, every step stays on the host.
  bool any_decay = false;
  for (const GroupSlice<SGDSettings>& g : groups) any_decay = any_decay || g.settings.weight_decay != 0.0f;
  if (!dev_tried && !any_decay && any_momentum()) try_device_state(params, 1, dev_tried, offsets, dev_buf);
  for (const GroupSlice<SGDSettings>& group : groups) {
    const float lr = group.settings.lr, momentum = group.settings.momentum, decay = group.settings.weight_decay;
    for (std::size_t i = group.begin; i < group.end; ++i) {
      Variable& p = *params[i];
      if (p.grad.rows() == 0) continue;
      p.invalidate_cache();
      if (dev_buf) {
        require_device_step(device::devops::sgd_step_dev(p.value, p.grad, dev_buf.get() + offsets[i], lr, momentum),
                            "SGD");
        continue;
      }
      // Without momentum there is no state to keep, so the device may take the step alone.
      device::offer(
          [&] {
            return momentum == 0.0f && decay == 0.0f && device::devops::sgd_step(p.value, p.grad, nullptr, lr, momentum);
          },
          [&] {
            float* w = device::host_data(p.value);
            const float* g = device::host_data(p.grad);
            float* vel = momentum != 0.0f ? velocity[i].data() : nullptr;
            sgd_update(w, g, vel, static_cast<std::int64_t>(p.value.size()), lr, momentum, decay);
          });
    }
  }
}

void SGD::zero_grad() { corvane::zero_grad(params); }

AdamW::AdamW(std::vector<VarPtr> params_in, float lr_in, float beta1_in, float beta2_in, float eps_in,
             float weight_decay_in)
    : AdamW(std::vector<ParamGroup<AdamWSettings>>{
          {std::move(params_in), AdamWSettings{lr_in, beta1_in, beta2_in, eps_in, weight_decay_in}}}) {}

AdamW::AdamW(std::vector<ParamGroup<AdamWSettings>> groups_in) : groups(take_groups(std::move(groups_in), params)) {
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
  for (std::size_t i = 0; i < params.size(); ++i)
    require_consistent_shape("AdamW", i, params[i]->value, params[i]->grad, &m[i]);
  t = next_step_count("AdamW", t);
  if (!dev_tried) state_size = try_device_state(params, 2, dev_tried, offsets, dev_buf);
  if (dev_buf && upload_pending) upload_moments();
  upload_pending = false;

  for (const GroupSlice<AdamWSettings>& group : groups) {
    const AdamWSettings& gs = group.settings;
    const AdamWScalars s = adamw_scalars(gs.lr, gs.beta1, gs.beta2, gs.eps, gs.weight_decay, t);
    for (std::size_t i = group.begin; i < group.end; ++i) {
      Variable& p = *params[i];
      if (p.grad.rows() == 0) continue;
      p.invalidate_cache();
      if (dev_buf) {
        require_device_step(device::devops::adamw_step_dev(p.value, p.grad, dev_buf.get() + offsets[i],
                                                           dev_buf.get() + state_size + offsets[i], s.lr, s.beta1,
                                                           s.beta2, s.bc1, s.bc2, s.eps, s.weight_decay),
                            "AdamW");
        continue;
      }
      float* w = device::host_data(p.value);
      const float* g = device::host_data(p.grad);
      adamw_update(w, m[i].data(), v[i].data(), g, static_cast<std::int64_t>(p.value.size()), s);
    }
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
  export_state(sd, prefix, "m", std::move(m_out));
  export_state(sd, prefix, "v", std::move(v_out));
  return sd;
}

void AdamW::load_state_dict(const StateDict& sd, const std::string& prefix) {
  load_moments(sd, "AdamW", prefix, m, v);
  upload_pending = true;
  if (dev_buf) {
    upload_moments();
    upload_pending = false;
  }
}

}  // namespace corvane::nn

#pragma GCC pop_options
