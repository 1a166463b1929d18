/*
 * Validates optimizer settings and advances the step count. Each check_settings overload passes
 * its fields one by one to the require functions, so the first bad setting is the one reported.
 * Those functions hand a failing value to refuse, which builds the message and throws.
 */
#include "nn/optimizer_settings.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>

namespace corvane::nn {

namespace {

[[noreturn]] void refuse(const char* optimizer, const char* setting, const char* rule, float value) {
  char shown[32];
  // %g keeps small values readable: 1e-8 would print as 0.000000 with std::to_string.
  std::snprintf(shown, sizeof shown, "%g", static_cast<double>(value));
  throw std::invalid_argument(std::string(optimizer) + ": " + setting + " must be " + rule + ", got " + shown);
}

}  // namespace

void require_rate(const char* owner, const char* setting, float value) {
  // Negative values, including minus infinity, stop here; NaN and plus infinity pass and are
  // caught by the next test.
  require_non_negative(owner, setting, value);
  if (!std::isfinite(value)) refuse(owner, setting, "finite", value);
}

void require_non_negative(const char* optimizer, const char* setting, float value) {
  if (value < 0.0f) refuse(optimizer, setting, "non-negative", value);
}

void require_decay(const char* optimizer, const char* setting, float value) {
  // The negated form also refuses NaN, for which both comparisons are false.
  if (!(value >= 0.0f && value < 1.0f)) refuse(optimizer, setting, "in [0, 1)", value);
}

void check_settings(const SGDSettings& s) {
  require_rate(s.optimizer, "lr", s.lr);
  require_non_negative(s.optimizer, "momentum", s.momentum);
  require_rate(s.optimizer, "weight_decay", s.weight_decay);
}

void check_settings(const AdamWSettings& s) {
  require_rate(s.optimizer, "lr", s.lr);
  require_decay(s.optimizer, "beta1", s.beta1);
  require_decay(s.optimizer, "beta2", s.beta2);
  require_rate(s.optimizer, "eps", s.eps);
  require_rate(s.optimizer, "weight_decay", s.weight_decay);
}

void check_settings(const MuonSettings& s) {
  // use_muon is not consulted, so an AdamW-rule group still needs valid ns_steps and n_heads, and
  // a Muon group valid betas.
  require_rate(s.optimizer, "lr", s.lr);
  // NaN passes this check but not the next one.
  require_non_negative(s.optimizer, "momentum", s.momentum);
  // A momentum of 1 or more lets the buffer grow without bound.
  if (!(s.momentum < 1.0f)) refuse(s.optimizer, "momentum", "less than 1", s.momentum);
  if (s.ns_steps < 1)
    throw std::invalid_argument("Muon: ns_steps must be at least 1, got " + std::to_string(s.ns_steps));
  if (s.n_heads == 0) throw std::runtime_error("Muon: n_heads must be at least 1");
  require_rate(s.optimizer, "weight_decay", s.weight_decay);
  require_decay(s.optimizer, "beta1", s.beta1);
  require_decay(s.optimizer, "beta2", s.beta2);
  require_rate(s.optimizer, "eps", s.eps);
}

std::int64_t next_step_count(const char* optimizer, std::int64_t t) {
  // Tested before adding, because signed overflow is undefined behaviour.
  if (t == std::numeric_limits<std::int64_t>::max())
    throw std::overflow_error(std::string(optimizer) + ": step count t would overflow");
  return t + 1;
}

}  // namespace corvane::nn
