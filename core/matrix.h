// Matrix: dense row-major float32 2-D array with value semantics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <new>
#include <utility>
#include <vector>

class Vector;

namespace corvane::detail {
// Allocator whose value-less construction leaves elements uninitialised, so storage that is about to
// be overwritten in full is not zeroed first. Explicit fills (assign, the filling constructor) still write.
template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
}  // namespace corvane::detail

class Matrix {
 public:
  static constexpr std::uint64_t kMaxElements = 1'000'000'000ULL;

  Matrix() = default;
  // Filling constructor: refuses zero dimensions and more than kMaxElements elements.
  Matrix(std::uint64_t rows, std::uint64_t cols, float value);
  // Copies rows*cols floats from a caller's buffer. No zero or size-limit checks; a count beyond
  // the largest possible array raises std::length_error.
  Matrix(std::uint64_t rows, std::uint64_t cols, const float* src);
  // As above; `flag` is accepted for callers that pass it, nothing in the library reads it.
  Matrix(std::uint64_t rows, std::uint64_t cols, const float* src, bool flag);
  // A matrix of the filling constructor's shape and checks whose contents are unspecified: for
  // results the caller overwrites in full.
  static Matrix uninitialized(std::uint64_t rows, std::uint64_t cols);

  Matrix(const Matrix& other);
  Matrix(Matrix&& other) noexcept;
  Matrix& operator=(const Matrix& other);
  Matrix& operator=(Matrix&& other) noexcept;
  ~Matrix() = default;

  float& operator()(std::uint64_t i, std::uint64_t j);
  const float& operator()(std::uint64_t i, std::uint64_t j) const;
  float& at(std::uint64_t i, std::uint64_t j) { return (*this)(i, j); }
  const float& at(std::uint64_t i, std::uint64_t j) const { return (*this)(i, j); }

  std::uint64_t rows() const { return rows_; }
  std::uint64_t cols() const { return cols_; }
  float* data() { return data_.data(); }
  const float* data() const { return data_.data(); }
  // Element count of the storage (0 for empty matrices).
  std::uint64_t size() const { return data_.size(); }

  void resize(std::uint64_t rows, std::uint64_t cols);
  Matrix transpose() const;

  void fill(float v);
  void apply_relu();
  void apply_gelu();
  void apply_swish();
  void apply_softmax();
  void apply_gelu_derivative(const Matrix& inputs);

  Matrix& operator+=(const Matrix& m);
  Matrix& operator-=(const Matrix& m);
  Matrix& operator*=(float s);
  Matrix& operator/=(float s);
  Matrix& operator*=(const Matrix& m);

  // Members that take or return a Vector.
  Vector row(std::uint64_t i) const;
  void set_row(std::uint64_t i, const Vector& v);
  void add_bias(const Vector& b);
  Vector column_sum() const;
  Vector row_sum() const;

  // Uniform fill in [a, b) from a generator seeded by the OS random device.
  void randomize(float a, float b);

  // Raw stream record: rows (u64), cols (u64), then rows*cols floats.
  void save(std::ostream& out) const;
  static Matrix load(std::istream& in);

  // The filling constructor's dimension checks (zero, overflow, size limit), without allocating:
  // for callers that refuse a shape before doing work for it.
  static void check_dimensions(std::uint64_t rows, std::uint64_t cols);

 private:

  using Storage = std::vector<float, corvane::detail::UninitAllocator<float>>;

  Storage data_;
  std::uint64_t rows_ = 0;
  std::uint64_t cols_ = 0;
};

Matrix operator+(const Matrix& a, const Matrix& b);
Matrix operator-(const Matrix& a, const Matrix& b);
Matrix operator*(const Matrix& a, float s);
Matrix operator*(float s, const Matrix& a);
Matrix operator/(const Matrix& a, float s);
// Simple parallel product (not the cache-blocked kernels).
Matrix operator*(const Matrix& a, const Matrix& b);

// GELU in place, serial, through element access.
void gelu(Matrix& m);
