/*
 * Keeps a dense array in one row-major buffer, with element (i, j) at i * cols_ + j and
 * data_.size() equal to rows_ * cols_ through construction, assignment, resize and move. Bulk
 * loops run over that flat buffer and go to an OpenMP team once the amount of work reaches a
 * threshold; their iterations write disjoint elements, so they need no locks. Element-wise
 * operations work in place, while resize, transpose and the matrix product build a second buffer
 * because they still read the old one. The free arithmetic operators copy an operand and apply the
 * matching compound operator to the copy.
 */
#include "core/matrix.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "core/activations.h"
#include "core/parallel.h"

using corvane::detail::kGeluA;
using corvane::detail::kGeluC;
using corvane::detail::kParallelElements;
using corvane::detail::kParallelWork;
using corvane::detail::team_threads;

namespace {

// One element through the kernel apply_gelu uses, so the two agree bit for bit.
inline float gelu_value(float x) {
  corvane::detail::gelu_forward(&x, &x, 1);
  return x;
}

// Copies and fills of a megabyte or more are split over the threads in 64 KiB pieces: one core
// alone does not reach the memory bandwidth, and gradient copies sit on the backward pass's path.
constexpr std::int64_t kParallelFillElements = 1 << 18;
constexpr std::int64_t kPiece = 1 << 14;

// Hands body half-open ranges: n = 40000 gives [0, 16384), [16384, 32768) and [32768, 40000). For
// n = 0 there are no ranges, so the null pointer of an empty matrix is not touched.
template <class Body>
void for_each_piece(std::int64_t n, Body body) {
  corvane::detail::parallel_ranges(n, kPiece, n >= kParallelFillElements, body);
}

// dst must already hold n floats, and the two buffers must not overlap because the pieces use
// memcpy.
void copy_floats(float* dst, const float* src, std::int64_t n) {
  for_each_piece(n, [=](std::int64_t b, std::int64_t e) {
    std::memcpy(dst + b, src + b, static_cast<std::size_t>(e - b) * sizeof(float));
  });
}
}  // namespace

// The order of the tests matters: the zero test guards the division, and the division guards the
// product. For 2^32 x 2^32 the product would wrap to 0 and pass the size limit, but 2^32 exceeds
// max / 2^32 = 2^32 - 1, so it is refused first.
void Matrix::check_dimensions(std::uint64_t rows, std::uint64_t cols) {
  if (rows == 0 || cols == 0) throw std::runtime_error("Matrix dimensions cannot be zero");
  if (rows > std::numeric_limits<std::uint64_t>::max() / cols)
    throw std::runtime_error("Matrix dimensions too large - would cause overflow");
  if (rows * cols > kMaxElements)
    throw std::runtime_error("Matrix dimensions too large - exceeds maximum allowed size");
}

Matrix::Matrix(std::uint64_t rows, std::uint64_t cols, float value) {
  check_dimensions(rows, cols);
  try {
    // The allocator leaves the new floats unwritten, so the fill below is their first and only
    // write.
    data_.resize(rows * cols);
  } catch (const std::bad_alloc& e) {
    throw std::runtime_error(std::string("Failed to allocate memory for matrix: ") + e.what());
  } catch (const std::length_error& e) {
    throw std::runtime_error(std::string("Matrix dimensions too large: ") + e.what());
  }
  float* d = data_.data();
  for_each_piece(static_cast<std::int64_t>(data_.size()), [=](std::int64_t b, std::int64_t e) { std::fill(d + b, d + e, value); });
  rows_ = rows;
  cols_ = cols;
}

Matrix Matrix::uninitialized(std::uint64_t rows, std::uint64_t cols) {
  check_dimensions(rows, cols);
  Matrix m;
  try {
    m.data_.resize(rows * cols);
  } catch (const std::bad_alloc& e) {
    throw std::runtime_error(std::string("Failed to allocate memory for matrix: ") + e.what());
  }
  m.rows_ = rows;
  m.cols_ = cols;
  return m;
}

Matrix::Matrix(std::uint64_t rows, std::uint64_t cols, const float* src) : rows_(rows), cols_(cols) {
  // Zero dimensions are accepted here, hence the cols != 0 guard on the division. A 0 x 5 matrix
  // keeps that shape with empty storage, and its source pointer may be null.
  if (cols != 0 && rows > std::numeric_limits<std::uint64_t>::max() / cols)
    throw std::length_error("Matrix: element count exceeds the largest possible array");
  const std::uint64_t n = rows * cols;
  if (n > data_.max_size()) throw std::length_error("Matrix: element count exceeds the largest possible array");
  if (n != 0 && src == nullptr) throw std::invalid_argument("Matrix: null source buffer");
  data_.assign(src, src + n);
}

Matrix::Matrix(std::uint64_t rows, std::uint64_t cols, const float* src, bool) : Matrix(rows, cols, src) {}

Matrix::Matrix(const Matrix& other) : rows_(other.rows_), cols_(other.cols_) {
  data_.resize(other.data_.size());
  copy_floats(data_.data(), other.data_.data(), static_cast<std::int64_t>(other.data_.size()));
}

Matrix::Matrix(Matrix&& other) noexcept
    : data_(std::move(other.data_)), rows_(other.rows_), cols_(other.cols_) {
  // The counts must be cleared along with the storage: operator() checks indices against rows_ and
  // cols_ alone, so a stale shape would let it index an empty buffer.
  other.data_ = {};
  other.rows_ = other.cols_ = 0;
}

Matrix& Matrix::operator=(const Matrix& other) {
  if (this == &other) return *this;
  // An empty source gives 0 x 0 here, whatever row or column count it carries.
  if (other.data_.empty()) {
    data_ = {};
    rows_ = cols_ = 0;
    return *this;
  }
  try {
    // The shape is changed only after this succeeds, so a failed allocation leaves the target with
    // its old contents and dimensions.
    data_.resize(other.data_.size());
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Failed to assign matrix: ") + e.what());
  }
  copy_floats(data_.data(), other.data_.data(), static_cast<std::int64_t>(other.data_.size()));
  rows_ = other.rows_;
  cols_ = other.cols_;
  return *this;
}

Matrix& Matrix::operator=(Matrix&& other) noexcept {
  // Without this test a self-move would end by clearing its own storage and shape below.
  if (this == &other) return *this;
  data_ = std::move(other.data_);
  rows_ = other.rows_;
  cols_ = other.cols_;
  other.data_ = {};
  other.rows_ = other.cols_ = 0;
  return *this;
}

float& Matrix::operator()(std::uint64_t i, std::uint64_t j) {
  // Both indices are checked separately, since a column that is too large can still land inside
  // the buffer: in a 2 x 3 matrix (0, 4) would reach offset 4, which is element (1, 1).
  if (i >= rows_ || j >= cols_) throw std::out_of_range("Matrix index out of bounds");
  return data_[i * cols_ + j];
}

const float& Matrix::operator()(std::uint64_t i, std::uint64_t j) const {
  if (i >= rows_ || j >= cols_) throw std::out_of_range("Matrix index out of bounds");
  return data_[i * cols_ + j];
}

// Keeps the overlapping top-left part and zeroes the rest: going from 2 x 3 to 3 x 2 keeps the
// first two columns of rows 0 and 1, and row 2 becomes zero. An unchanged shape returns at once
// with the contents intact. Zero dimensions are allowed, and kMaxElements is not applied.
void Matrix::resize(std::uint64_t rows, std::uint64_t cols) {
  if (rows == rows_ && cols == cols_) return;
  if (cols != 0 && rows > std::numeric_limits<std::uint64_t>::max() / cols)
    throw std::runtime_error("Matrix dimensions would cause overflow");
  // Built aside because the old rows are still read at the old stride, and so that a failed
  // allocation leaves the matrix unchanged.
  Storage fresh;
  try {
    fresh.assign(rows * cols, 0.0f);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Failed to resize matrix: ") + e.what());
  }
  const std::uint64_t r = std::min(rows_, rows), c = std::min(cols_, cols);
  // Rows are copied one by one since the two strides differ. With c and r both nonzero neither
  // buffer is empty, so memcpy gets no null pointer.
  if (c != 0)
    for (std::uint64_t i = 0; i < r; ++i)
      std::memcpy(fresh.data() + i * cols, data_.data() + i * cols_, c * sizeof(float));
  data_ = std::move(fresh);
  rows_ = rows;
  cols_ = cols;
}

Matrix Matrix::transpose() const {
  // Unspecified contents are fine because the tiles below cover each destination element exactly
  // once. An empty matrix throws here, as zero dimensions are refused.
  Matrix t = uninitialized(cols_, rows_);
  const std::int64_t R = static_cast<std::int64_t>(rows_), C = static_cast<std::int64_t>(cols_);
  const float* src = data_.data();
  float* dst = t.data();
  // Blocked so that both the reads and the writes stay within a few cache lines.
  constexpr std::int64_t B = 32;
  // Rounded up so that partial edge tiles count. A 70 x 40 matrix has 3 x 2 tiles; tile 3 starts
  // at row 32, column 32 and covers rows 32 to 63 and columns 32 to 39.
  const std::int64_t tiles_r = (R + B - 1) / B, tiles_c = (C + B - 1) / B;
#pragma omp parallel for schedule(static) num_threads(team_threads()) if (R * C >= kParallelElements)
  for (std::int64_t tile = 0; tile < tiles_r * tiles_c; ++tile) {
    const std::int64_t i0 = (tile / tiles_c) * B, j0 = (tile % tiles_c) * B;
    const std::int64_t i1 = std::min(i0 + B, R), j1 = std::min(j0 + B, C);
    for (std::int64_t i = i0; i < i1; ++i)
      for (std::int64_t j = j0; j < j1; ++j) dst[j * R + i] = src[i * C + j];
  }
  return t;
}

void Matrix::fill(float v) {
  if (data_.empty()) throw std::runtime_error("Cannot fill empty matrix");
  float* d = data_.data();
  for_each_piece(static_cast<std::int64_t>(data_.size()), [=](std::int64_t b, std::int64_t e) { std::fill(d + b, d + e, v); });
}

void Matrix::apply_relu() {
  float* x = data_.data();
  const std::int64_t n = static_cast<std::int64_t>(data_.size());
#pragma omp parallel for simd schedule(static) num_threads(team_threads()) if (n >= kParallelElements)
  // A NaN fails the comparison and is therefore kept, not turned into zero.
  for (std::int64_t k = 0; k < n; ++k) x[k] = x[k] < 0.0f ? 0.0f : x[k];
}

void Matrix::apply_gelu() {
  corvane::detail::gelu_forward(data_.data(), data_.data(), static_cast<std::int64_t>(data_.size()));
}

void Matrix::apply_swish() {
  float* x = data_.data();
  const std::int64_t n = static_cast<std::int64_t>(data_.size());
#pragma omp parallel for schedule(static) num_threads(team_threads()) if (n >= kParallelElements / 8)
  // For a strongly negative finite x, such as -100, the exponential overflows to infinity and the
  // quotient becomes -0. The threshold is an eighth of the usual one, 4096 elements, as exp costs
  // far more than an addition.
  for (std::int64_t k = 0; k < n; ++k) x[k] = x[k] / (1.0f + std::exp(-x[k]));
}

void Matrix::apply_softmax() {
  corvane::detail::softmax_rows(data_.data(), data_.data(), static_cast<std::int64_t>(rows_),
                                static_cast<std::int64_t>(cols_));
}

// Chain-rule step: this matrix holds the incoming gradient and is scaled in place by the GELU
// slope at inputs, the values before activation. Only element counts are compared, so a 2 x 6
// gradient is accepted with 3 x 4 inputs and paired by flat index.
void Matrix::apply_gelu_derivative(const Matrix& inputs) {
  if (data_.size() != inputs.data_.size())
    throw std::runtime_error("Matrix dimensions must match for GELU derivative");
  if (data_.empty()) throw std::runtime_error("Empty matrix in GELU derivative");
  float* g = data_.data();
  const float* xs = inputs.data_.data();
  const std::int64_t n = static_cast<std::int64_t>(data_.size());
#pragma omp parallel for schedule(static) num_threads(team_threads()) if (n >= kParallelElements / 8)
  for (std::int64_t k = 0; k < n; ++k) {
    const float v = std::clamp(xs[k], -10.0f, 10.0f);
    const float t = std::tanh(kGeluC * std::fma(v * v, kGeluA * v, v));
    // Product rule on 0.5 * v * (1 + t): the second term carries the slope of tanh times the slope
    // of its argument. At v = 0, t is 0 and d is 0.5, so the gradient is halved.
    float d = 0.5f * (1.0f + t) + 0.5f * v * (1.0f - t * t) * kGeluC * (1.0f + 0.13414499f * v * v);
    d = std::clamp(d, -10.0f, 10.0f);
    g[k] = d * g[k];
  }
}

Matrix& Matrix::operator+=(const Matrix& m) {
  if (rows_ != m.rows_ || cols_ != m.cols_)
    throw std::invalid_argument("Matrix dimensions must match for addition");
  float* x = data_.data();
  const float* y = m.data_.data();
  const std::int64_t n = static_cast<std::int64_t>(data_.size());
#pragma omp parallel for simd schedule(static) num_threads(team_threads()) if (n >= kParallelElements)
  // Element k depends on index k alone, so m may be this same matrix, which then doubles.
  for (std::int64_t k = 0; k < n; ++k) x[k] += y[k];
  return *this;
}

Matrix& Matrix::operator-=(const Matrix& m) {
  if (rows_ != m.rows_ || cols_ != m.cols_)
    throw std::invalid_argument("Matrix dimensions must match for subtraction");
  float* x = data_.data();
  const float* y = m.data_.data();
  const std::int64_t n = static_cast<std::int64_t>(data_.size());
#pragma omp parallel for simd schedule(static) num_threads(team_threads()) if (n >= kParallelElements)
  for (std::int64_t k = 0; k < n; ++k) x[k] -= y[k];
  return *this;
}

Matrix& Matrix::operator*=(float s) {
  float* x = data_.data();
  const std::int64_t n = static_cast<std::int64_t>(data_.size());
#pragma omp parallel for simd schedule(static) num_threads(team_threads()) if (n >= kParallelElements)
  for (std::int64_t k = 0; k < n; ++k) x[k] *= s;
  return *this;
}

Matrix& Matrix::operator/=(float s) {
  // Written as a negated pair of comparisons so that NaN is refused together with both zeros.
  if (!(s < 0.0f || s > 0.0f)) throw std::invalid_argument("Division by zero");
  // Multiplying by the reciprocal can differ in the last bit from a true division when 1 / s is
  // not exact, as for s = 3.
  return *this *= (1.0f / s);
}

Matrix& Matrix::operator*=(const Matrix& m) {
  if (cols_ != m.rows_) throw std::invalid_argument("Invalid matrix dimensions for multiplication");
  // A separate result lets m be this same matrix, as both operands are read until the loop ends.
  // The constructor refuses a zero-sized result, so C is nonzero in the divisions below. An inner
  // dimension of 0 gives all zeros.
  Matrix out(rows_, m.cols_, 0.0f);
  const std::int64_t R = static_cast<std::int64_t>(rows_), C = static_cast<std::int64_t>(m.cols_);
  const std::uint64_t K = cols_;
  const float* a = data_.data();
  const float* b = m.data_.data();
  float* c = out.data();
#pragma omp parallel for schedule(static) num_threads(team_threads()) if (R * C * static_cast<std::int64_t>(K) >= kParallelWork)
  // Looping over elements, not rows, lets even a one-row result be shared among threads. With C =
  // 4, idx 6 is row 1, column 2.
  for (std::int64_t idx = 0; idx < R * C; ++idx) {
    const std::int64_t i = idx / C, j = idx % C;
    float acc = 0.0f;
    // The sum runs in ascending k within one thread, so the team size does not affect rounding.
    for (std::uint64_t k = 0; k < K; ++k) acc = std::fma(a[i * K + k], b[k * C + j], acc);
    c[idx] = acc;
  }
  *this = std::move(out);
  return *this;
}

Matrix operator+(const Matrix& a, const Matrix& b) { Matrix r(a); r += b; return r; }
Matrix operator-(const Matrix& a, const Matrix& b) { Matrix r(a); r -= b; return r; }
Matrix operator*(const Matrix& a, float s) { Matrix r(a); r *= s; return r; }
Matrix operator*(float s, const Matrix& a) { Matrix r(a); r *= s; return r; }
Matrix operator/(const Matrix& a, float s) { Matrix r(a); r /= s; return r; }
Matrix operator*(const Matrix& a, const Matrix& b) { Matrix r(a); r *= b; return r; }

void gelu(Matrix& m) {
  const std::uint64_t n = m.size(), C = m.cols();
  // An empty matrix skips the loop, so the division by C is not reached with C = 0.
  for (std::uint64_t k = 0; k < n; ++k) {
    float& x = m(k / C, k % C);
    x = gelu_value(x);
  }
}
