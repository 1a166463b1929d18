// Refusals of optimizer settings that would silently ruin the weights, made at construction:
// std::invalid_argument (ValueError in Python) naming the optimizer and the setting.
#pragma once

#include <cstdint>

namespace corvane::nn {

// value >= 0; a NaN passes (SGD treats a NaN momentum as non-zero, and nothing else here tests it).
void require_non_negative(const char* optimizer, const char* setting, float value);
// 0 <= value < 1: a moment decay of 1 zeroes Adam's bias correction and divides by it.
void require_decay(const char* optimizer, const char* setting, float value);
// t + 1, refusing the step that would wrap the count (std::overflow_error) before anything changes.
std::int64_t next_step_count(const char* optimizer, std::int64_t t);

}  // namespace corvane::nn
