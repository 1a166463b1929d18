// The settings of one parameter group of each optimizer, and their refusals: a setting that would
// silently ruin the weights is refused with std::invalid_argument (ValueError in Python) naming the
// optimizer and the setting.
#pragma once

#include <cstdint>

namespace corvane::nn {

struct SGDSettings {
  static constexpr const char* optimizer = "SGD";
  float lr = 0.0f;
  float momentum = 0.0f;      // a NaN counts as non-zero, as 0 != NaN
  float weight_decay = 0.0f;  // coupled: added to the gradient as weight_decay * w
};

struct AdamWSettings {
  static constexpr const char* optimizer = "AdamW";
  float lr = 1e-3f;
  float beta1 = 0.9f;
  float beta2 = 0.999f;
  float eps = 1e-8f;
  float weight_decay = 0.01f;  // decoupled, scaled by lr
};

// A Muon group updates its matrices by Muon's rule, or, with use_muon false, any parameters by AdamW's
// rule with lr, beta1, beta2, eps and weight_decay.
struct MuonSettings {
  static constexpr const char* optimizer = "Muon";
  float lr = 0.02f;
  float momentum = 0.95f;
  bool nesterov = true;
  std::int32_t ns_steps = 5;
  std::uint64_t n_heads = 1;
  float weight_decay = 0.0f;  // decoupled: w *= 1 - lr * weight_decay before the update
  bool use_muon = true;
  float beta1 = 0.9f;
  float beta2 = 0.999f;
  float eps = 1e-8f;
};

void check_settings(const SGDSettings& s);
void check_settings(const AdamWSettings& s);
void check_settings(const MuonSettings& s);

// A learning rate, schedule floor or decay factor: finite and >= 0.
void require_rate(const char* owner, const char* setting, float value);
// value >= 0; a NaN passes (SGD treats a NaN momentum as non-zero, and nothing else here tests it).
void require_non_negative(const char* optimizer, const char* setting, float value);
// 0 <= value < 1: a moment decay of 1 zeroes Adam's bias correction and divides by it.
void require_decay(const char* optimizer, const char* setting, float value);
// t + 1, refusing the step that would wrap the count (std::overflow_error) before anything changes.
std::int64_t next_step_count(const char* optimizer, std::int64_t t);

}  // namespace corvane::nn
