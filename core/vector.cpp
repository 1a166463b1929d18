/*
 * Implements the element-wise arithmetic of a dense float vector, together with the matrix
 * operations that take or return one. The element-wise loops run over raw pointers and split
 * across an OpenMP team sized by team_threads() once the element count reaches kParallelElements;
 * below that they stay on the calling thread. Where two sizes must match, the check comes before
 * any write, so a mismatch throws with the operands unchanged. size_ is kept beside data_ and must
 * change with it, because the loops take their bounds from size_.
 */
#include "core/vector.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "core/matrix.h"
#include "core/parallel.h"

using corvane::detail::kParallelElements;
using corvane::detail::team_threads;

Vector::Vector(std::uint64_t n, float value) : data_(n, value), size_(n) {}

Vector::Vector(std::initializer_list<float> values) : data_(values), size_(values.size()) {}

Vector::Vector(const Matrix& m) : data_(m.size()), size_(m.size()) {
  // An empty vector's data() may be null, and memcpy must not be given a null pointer even for
  // zero bytes.
  if (size_) std::memcpy(data_.data(), m.data(), size_ * sizeof(float));
}

void Vector::resize(std::uint64_t n) {
  // Growing keeps the existing values and zeroes the new ones, so {1, 2} resized to 3 becomes {1,
  // 2, 0}; shrinking drops the tail.
  data_.resize(n, 0.0f);
  size_ = n;
}

void Vector::fill(float v) {
  float* x = data_.data();
  const std::int64_t n = static_cast<std::int64_t>(size_);
#pragma omp parallel for simd schedule(static) num_threads(team_threads()) if (n >= kParallelElements)
  for (std::int64_t k = 0; k < n; ++k) x[k] = v;
}

Vector& Vector::operator+=(const Vector& o) {
  if (size_ != o.size_) throw std::invalid_argument("Vector dimensions must match for addition");
  float* x = data_.data();
  const float* y = o.data_.data();
  const std::int64_t n = static_cast<std::int64_t>(size_);
#pragma omp parallel for simd schedule(static) num_threads(team_threads()) if (n >= kParallelElements)
  for (std::int64_t k = 0; k < n; ++k) x[k] += y[k];
  return *this;
}

Vector operator+(const Vector& a, const Vector& b) {
  // Working on a copy leaves a unchanged, and += supplies the size check.
  Vector r(a);
  r += b;
  return r;
}

Vector operator-(const Vector& a, const Vector& b) {
  if (a.size() != b.size()) throw std::invalid_argument("Vector dimensions must match for subtraction");
  Vector r(a.size(), 0.0f);
  const std::int64_t n = static_cast<std::int64_t>(a.size());
  const float *x = a.data(), *y = b.data();
  float* z = r.data();
#pragma omp parallel for simd schedule(static) num_threads(team_threads()) if (n >= kParallelElements)
  for (std::int64_t k = 0; k < n; ++k) z[k] = x[k] - y[k];
  return r;
}

Vector operator*(const Vector& a, float s) {
  Vector r(a.size(), 0.0f);
  const std::int64_t n = static_cast<std::int64_t>(a.size());
  const float* x = a.data();
  float* z = r.data();
#pragma omp parallel for simd schedule(static) num_threads(team_threads()) if (n >= kParallelElements)
  for (std::int64_t k = 0; k < n; ++k) z[k] = x[k] * s;
  return r;
}

Vector operator*(float s, const Vector& a) { return a * s; }

// Matrix members that take or return a Vector.

Vector Matrix::row(std::uint64_t i) const {
  if (i >= rows()) throw std::out_of_range("Row index out of bounds");
  Vector v(cols(), 0.0f);
  // Rows lie one after another, so row i starts i * cols() floats in: with 4 columns, row 2 starts
  // at element 8.
  if (cols() != 0) std::memcpy(v.data(), data() + i * cols(), cols() * sizeof(float));
  return v;
}

void Matrix::set_row(std::uint64_t i, const Vector& v) {
  if (i >= rows()) throw std::out_of_range("Row index out of bounds");
  if (v.size() != cols()) throw std::invalid_argument("Vector size must match matrix columns");
  if (cols() != 0) std::memcpy(data() + i * cols(), v.data(), cols() * sizeof(float));
}

void Matrix::add_bias(const Vector& b) {
  if (b.size() != cols()) throw std::invalid_argument("Bias size must match matrix columns");
  float* x = data();
  const float* bias = b.data();
  const std::uint64_t C = cols();
  const std::int64_t R = static_cast<std::int64_t>(rows());
  // x: [R, C]; one contiguous row per iteration so the inner loop vectorises.
#pragma omp parallel for schedule(static) num_threads(team_threads()) if (static_cast<std::int64_t>(size()) >= kParallelElements)
  for (std::int64_t i = 0; i < R; ++i) {
    float* row = x + static_cast<std::uint64_t>(i) * C;
    for (std::uint64_t j = 0; j < C; ++j) row[j] += bias[j];
  }
}

// Entry j sums column j over increasing i; the row loop is outside so the j loop vectorises.
Vector Matrix::column_sum() const {
  Vector s(cols(), 0.0f);
  float* out = s.data();
  const float* x = data();
  const std::uint64_t R = rows(), C = cols();
  // Runs on one thread, so the additions keep the same order whatever the team size. {{1, 2}, {3,
  // 4}} gives {4, 6}, and a matrix with no rows gives zeros.
  for (std::uint64_t i = 0; i < R; ++i)
    for (std::uint64_t j = 0; j < C; ++j) out[j] += x[i * C + j];
  return s;
}

// Adding each row in turn into a zero vector is exactly column_sum's loop (length cols, not rows).
Vector Matrix::row_sum() const { return column_sum(); }
