// Vector: dense float32 1-D array (bias rows, single matrix rows, column sums).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <vector>

class Matrix;

class Vector {
 public:
  Vector() = default;
  Vector(std::uint64_t n, float value);
  Vector(std::initializer_list<float> values);
  explicit Vector(const Matrix& m);

  std::uint64_t size() const { return size_; }
  float* data() { return data_.data(); }
  const float* data() const { return data_.data(); }
  float& operator[](std::uint64_t i) { return data_[i]; }
  const float& operator[](std::uint64_t i) const { return data_[i]; }

  void resize(std::uint64_t n);
  void fill(float v);
  void initialize_constant(float v) { fill(v); }
  // Uniform in [a, b) / normal(0, s), each from a generator seeded by the OS random device.
  void randomize(float a, float b);
  void initialize_random(float s);

  Vector& operator+=(const Vector& o);

  void save(std::ostream& out) const;
  static Vector load(std::istream& in);

 private:
  std::vector<float> data_;
  std::uint64_t size_ = 0;
};

Vector operator+(const Vector& a, const Vector& b);
Vector operator-(const Vector& a, const Vector& b);
Vector operator*(const Vector& a, float s);
Vector operator*(float s, const Vector& a);
