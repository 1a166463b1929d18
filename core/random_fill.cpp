// Random fills: one MT19937 per call, seeded from the OS random device.
#include <cmath>
#include <random>

#include "core/matrix.h"
#include "core/vector.h"

namespace {

std::mt19937 fresh_generator() {
  std::random_device rd;
  return std::mt19937(static_cast<std::uint32_t>(rd()));
}

// u = x * 2^-32 in float, kept strictly below 1.
float unit_uniform(std::mt19937& gen) {
  float u = static_cast<float>(gen()) * 0x1p-32f;
  if (u >= 1.0f) u = 0.99999994f;
  return u;
}

void fill_uniform(float* x, std::uint64_t n, float a, float b) {
  std::mt19937 gen = fresh_generator();
  for (std::uint64_t k = 0; k < n; ++k) x[k] = std::fma(b - a, unit_uniform(gen), a);
}

// Polar method; the second value of each pair feeds the next element.
void fill_normal(float* x, std::uint64_t n, float s) {
  std::mt19937 gen = fresh_generator();
  bool have_spare = false;
  float spare = 0.0f;
  for (std::uint64_t k = 0; k < n; ++k) {
    float v;
    if (have_spare) {
      v = spare;
      have_spare = false;
    } else {
      float px, py, r2;
      do {
        px = std::fma(2.0f, unit_uniform(gen), -1.0f);
        py = std::fma(2.0f, unit_uniform(gen), -1.0f);
        r2 = px * px + py * py;
      } while (!(r2 > 0.0f && r2 <= 1.0f));
      const float m = std::sqrt(-2.0f * std::log(r2) / r2);
      v = py * m;
      spare = px * m;
      have_spare = true;
    }
    x[k] = v * s + 0.0f;  // plus the mean 0, so a zero deviation stores +0
  }
}

}  // namespace

void Matrix::randomize(float a, float b) { fill_uniform(data(), size(), a, b); }

void Vector::randomize(float a, float b) { fill_uniform(data(), size(), a, b); }

void Vector::initialize_random(float s) { fill_normal(data(), size(), s); }
