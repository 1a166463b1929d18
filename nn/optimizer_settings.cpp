#include "nn/optimizer_settings.h"

#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>

namespace corvane::nn {

namespace {

[[noreturn]] void refuse(const char* optimizer, const char* setting, const char* rule, float value) {
  char shown[32];
  std::snprintf(shown, sizeof shown, "%g", static_cast<double>(value));
  throw std::invalid_argument(std::string(optimizer) + ": " + setting + " must be " + rule + ", got " + shown);
}

}  // namespace

void require_non_negative(const char* optimizer, const char* setting, float value) {
  if (value < 0.0f) refuse(optimizer, setting, "non-negative", value);
}

void require_decay(const char* optimizer, const char* setting, float value) {
  if (!(value >= 0.0f && value < 1.0f)) refuse(optimizer, setting, "in [0, 1)", value);
}

std::int64_t next_step_count(const char* optimizer, std::int64_t t) {
  if (t == std::numeric_limits<std::int64_t>::max())
    throw std::overflow_error(std::string(optimizer) + ": step count t would overflow");
  return t + 1;
}

}  // namespace corvane::nn
