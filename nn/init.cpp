#include "nn/init.h"

#include <cmath>
#include <random>

// The sampler is specified operation by operation: x*x + y*y must not become a fused multiply-add.
#pragma GCC optimize("fp-contract=off")

namespace corvane::nn {

namespace {

// Single-precision Marsaglia polar sampler: samples come in pairs, y*m first, x*m kept for the next call.
class PolarNormal {
 public:
  explicit PolarNormal(std::uint32_t seed) : engine_(seed) {}

  float operator()() {
    if (has_kept_) {
      has_kept_ = false;
      return kept_;
    }
    float x, y, s;
    do {
      x = 2.0f * uniform() - 1.0f;
      y = 2.0f * uniform() - 1.0f;
      s = x * x + y * y;
    } while (s > 1.0f || s == 0.0f);
    const float m = std::sqrt(-2.0f * std::log(s) / s);
    kept_ = x * m;
    has_kept_ = true;
    return y * m;
  }

 private:
  // One engine output scaled by 2^-32, kept strictly below 1.
  float uniform() {
    const float u = static_cast<float>(engine_()) * 0x1p-32f;
    return u >= 1.0f ? 0.99999994f : u;
  }

  std::mt19937 engine_;
  float kept_ = 0.0f;
  bool has_kept_ = false;
};

}  // namespace

Matrix init_normal(std::uint64_t rows, std::uint64_t cols, std::uint32_t seed) {
  Matrix m(rows, cols, 0.0f);
  PolarNormal normal(seed);
  float* w = m.data();
  for (std::uint64_t k = 0; k < m.size(); ++k) w[k] = normal() * 0.02f + 0.0f;
  return m;
}

}  // namespace corvane::nn
