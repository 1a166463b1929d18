/*
 * Checks Vector, the Matrix members that work with vectors, and the binary records both types
 * write to streams. Results with known values go through expect_values, and refused calls are
 * checked by exception type and message. Random fills are judged by range and statistics instead.
 * For records, bytes_of builds the expected bytes independently of save, and the same helper
 * produces cut or oversized input for load.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/matrix.h"
#include "op_check.h"
#include "core/vector.h"

namespace {

using op_check::expect_error;
using op_check::from_rows;

// The size assertion leaves this helper on a mismatch, so the loop does not read past the shorter
// vector. It does not end the calling test.
void expect_values(const Vector& v, const std::vector<float>& want) {
  ASSERT_EQ(v.size(), want.size());
  for (std::uint64_t i = 0; i < want.size(); ++i) EXPECT_EQ(v.data()[i], want[i]) << "at " << i;
}

TEST(Vector, ConstructionAndResize) {
  expect_values(Vector(), {});
  Vector v(3, 2.5f);
  expect_values(v, {2.5f, 2.5f, 2.5f});
  v.resize(5);
  expect_values(v, {2.5f, 2.5f, 2.5f, 0, 0});
  v.resize(1);
  expect_values(v, {2.5f});
  expect_values(Vector{1, 2, 3}, {1, 2, 3});
  // A matrix is flattened row by row.
  expect_values(Vector(from_rows(2, 2, {1, 2, 3, 4})), {1, 2, 3, 4});
  expect_values(Vector(Matrix()), {});
  // 2^62 floats would take 2^64 bytes, more than a vector can hold, so length_error comes before
  // any allocation is tried.
  EXPECT_THROW(Vector(std::uint64_t{1} << 62, 0.0f), std::length_error);
}

TEST(Vector, ArithmeticAndSizeChecks) {
  const Vector a{1, 2, 3}, b{0.5f, -1, 4}, c(4, 1.0f);
  expect_values(a + b, {1.5f, 1, 7});
  expect_values(a - b, {0.5f, 3, -1});
  expect_values(a * 2.0f, {2, 4, 6});
  expect_values(2.0f * a, {2, 4, 6});
  Vector acc = a;
  acc += b;
  expect_values(acc, {1.5f, 1, 7});
  expect_error<std::invalid_argument>([&] { acc += c; }, "Vector dimensions must match for addition");
  expect_error<std::invalid_argument>([&] { (void)(a + c); }, "Vector dimensions must match for addition");
  expect_error<std::invalid_argument>([&] { (void)(a - c); }, "Vector dimensions must match for subtraction");
  // The refused += must leave its target unchanged, so the sizes have to be compared before the
  // first element is written.
  expect_values(acc, {1.5f, 1, 7});

  // Sizes past the point where the loops go parallel.
  Vector big(100'000, 1.0f), other(100'000, 2.0f);
  big += other;
  const Vector diff = big - other, scaled = big * 0.5f;
  // Every element has the same expected value, so a stride of 999 samples the whole length
  // cheaply: 1 + 2 = 3, 3 - 2 = 1 and 3 * 0.5 = 1.5.
  for (std::uint64_t i = 0; i < big.size(); i += 999) {
    ASSERT_EQ(big[i], 3.0f);
    ASSERT_EQ(diff[i], 1.0f);
    ASSERT_EQ(scaled[i], 1.5f);
  }
  big.fill(-1.0f);
  big.initialize_constant(4.0f);
  for (std::uint64_t i = 0; i < big.size(); i += 999) ASSERT_EQ(big[i], 4.0f);
}

TEST(Vector, MatrixRowMembers) {
  Matrix m = from_rows(2, 3, {1, 2, 3, 4, 5, 6});
  expect_values(m.row(1), {4, 5, 6});
  expect_error<std::out_of_range>([&] { (void)m.row(2); }, "Row index out of bounds");
  m.set_row(0, Vector{7, 8, 9});
  expect_values(m.row(0), {7, 8, 9});
  // Both the index and the length are wrong here; the message shows that the index is checked
  // first.
  expect_error<std::out_of_range>([&] { m.set_row(5, Vector{1}); }, "Row index out of bounds");
  expect_error<std::invalid_argument>([&] { m.set_row(1, Vector{1, 2}); }, "Vector size must match matrix columns");
  expect_values(m.row(1), {4, 5, 6});

  // The bias is added to every row in place: {7, 8, 9} becomes {8, 18, 109}. The sums below build
  // on these changed values, for example 8 + 5 = 13.
  m.add_bias(Vector{1, 10, 100});
  expect_values(m.row(0), {8, 18, 109});
  expect_values(m.row(1), {5, 15, 106});
  expect_error<std::invalid_argument>([&] { m.add_bias(Vector{1, 2}); }, "Bias size must match matrix columns");

  expect_values(m.column_sum(), {13, 33, 215});
  expect_values(m.row_sum(), {13, 33, 215});  // length cols, equal to column_sum
}

TEST(Vector, AddBiasOnLargeMatrix) {
  Matrix m(500, 130, 1.0f);
  Vector b(130, 0.0f);
  // A different bias per column exposes a column mix-up, and whole numbers this small are exact in
  // float, so equality can be tested.
  for (std::uint64_t j = 0; j < 130; ++j) b[j] = static_cast<float>(j);
  m.add_bias(b);
  for (std::uint64_t i = 0; i < 500; i += 7)
    for (std::uint64_t j = 0; j < 130; ++j) ASSERT_EQ(m(i, j), 1.0f + static_cast<float>(j));
}

// Random fills: not reproducible by seed, so checked by range and by moments over many draws.
TEST(Vector, UniformFillsStayInTheHalfOpenRange) {
  Vector v(200'000, 0.0f);
  v.randomize(0.0f, 1.0f);
  double mean = 0;
  for (std::uint64_t i = 0; i < v.size(); ++i) {
    ASSERT_GE(v[i], 0.0f);
    ASSERT_LT(v[i], 1.0f);
    mean += v[i];
  }
  // The mean of 200,000 independent uniform draws has a standard error of about 0.29 / 447 =
  // 0.0006, so a tolerance of 0.01 practically never fails by chance.
  EXPECT_NEAR(mean / v.size(), 0.5, 0.01);
  Vector w(200'000, 0.0f);
  w.randomize(0.0f, 1.0f);
  EXPECT_NE(std::memcmp(v.data(), w.data(), v.size() * sizeof(float)), 0) << "two calls gave the same draws";

  // With equal bounds the half-open range is empty, and the fill must give the bound itself.
  v.randomize(-2.0f, -2.0f);
  for (std::uint64_t i = 0; i < v.size(); i += 101) ASSERT_EQ(v[i], -2.0f);

  Matrix m(300, 300, 0.0f);
  m.randomize(-3.0f, 5.0f);
  double m_mean = 0;
  for (std::uint64_t k = 0; k < m.size(); ++k) {
    ASSERT_GE(m.data()[k], -3.0f);
    ASSERT_LT(m.data()[k], 5.0f);
    m_mean += m.data()[k];
  }
  // The centre of [-3, 5) is 1. The wider range and the 90,000 draws give a standard error near
  // 0.008, hence the looser tolerance.
  EXPECT_NEAR(m_mean / m.size(), 1.0, 0.05);
}

TEST(Vector, NormalFillHasTheRequestedDeviation) {
  Vector v(200'001, 0.0f);  // odd: the last element comes from a fresh pair
  v.initialize_random(2.0f);
  double s1 = 0, s2 = 0;
  for (std::uint64_t i = 0; i < v.size(); ++i) {
    ASSERT_TRUE(std::isfinite(v[i]));
    s1 += v[i];
    s2 += static_cast<double>(v[i]) * v[i];
  }
  // The deviation is the root of the mean square minus the squared mean. The sums are kept in
  // double so that rounding over 200,001 terms does not blur the result.
  const double mean = s1 / v.size(), sd = std::sqrt(s2 / v.size() - mean * mean);
  EXPECT_NEAR(mean, 0.0, 0.03);
  EXPECT_NEAR(sd, 2.0, 0.03);

  v.initialize_random(0.0f);
  for (std::uint64_t i = 0; i < v.size(); ++i) {
    ASSERT_EQ(v[i], 0.0f);
    ASSERT_FALSE(std::signbit(v[i])) << "mean 0 is added, so no -0";
  }
}

// ---- binary stream records ----

std::string bytes_of(std::initializer_list<std::uint64_t> counts, const std::vector<float>& floats) {
  // Counts take 8 bytes each in host order and floats 4, without padding: two counts and six
  // floats give 40 bytes.
  std::string s;
  for (std::uint64_t c : counts) s.append(reinterpret_cast<const char*>(&c), sizeof c);
  s.append(reinterpret_cast<const char*>(floats.data()), floats.size() * sizeof(float));
  return s;
}

TEST(StreamRecords, MatrixRecordIsCountsThenRowMajorFloats) {
  const std::vector<float> values = {1, -2, 3.5f, 4, 5, 6};
  const Matrix m(2, 3, values.data());
  std::ostringstream out;
  m.save(out);
  const std::string expected = bytes_of({2, 3}, values);
  ASSERT_EQ(out.str().size(), 16u + 24u);
  EXPECT_EQ(out.str(), expected);
  // Little-endian counts on this target.
  EXPECT_EQ(out.str().substr(0, 16), std::string("\x02\0\0\0\0\0\0\0\x03\0\0\0\0\0\0\0", 16));

  std::istringstream in(out.str());
  const Matrix back = Matrix::load(in);
  ASSERT_EQ(back.rows(), 2u);
  ASSERT_EQ(back.cols(), 3u);
  EXPECT_EQ(std::memcmp(back.data(), m.data(), 24), 0);
}

// A vector record has one count and a matrix record two, with no marker between records. Each load
// must therefore consume exactly its own bytes, or the next one would start in the wrong place.
TEST(StreamRecords, VectorRecordAndBackToBackRecords) {
  std::ostringstream empty;
  Vector().save(empty);
  EXPECT_EQ(empty.str(), std::string(8, '\0'));

  std::ostringstream out;
  Vector{1.5f, -2.0f}.save(out);
  const Matrix m(1, 1, 7.0f);
  m.save(out);
  Vector().save(out);
  EXPECT_EQ(out.str(), bytes_of({2}, {1.5f, -2.0f}) + bytes_of({1, 1}, {7.0f}) + bytes_of({0}, {}));

  std::istringstream in(out.str());
  expect_values(Vector::load(in), {1.5f, -2.0f});
  const Matrix back = Matrix::load(in);
  EXPECT_EQ(back(0, 0), 7.0f);
  expect_values(Vector::load(in), {});
}

// A stream that ends early raises a runtime error: unread bytes are never used as counts or
// values, and a count the stream cannot back does not size a huge allocation first.
TEST(StreamRecords, TruncatedStreamsRaise) {
  // Cuts fall inside a count, between counts and inside the data. For example, a vector of two
  // floats takes 8 + 8 = 16 bytes and is given 15.
  struct Case {
    const char* name;
    std::string bytes;
    bool matrix;
  } cases[] = {
      {"no bytes, vector", "", false},
      {"half a count, vector", std::string(4, '\x01'), false},
      {"count without data", bytes_of({3}, {1, 2}), false},
      {"data short by one byte", bytes_of({2}, {1, 2}).substr(0, 15), false},
      {"huge count", bytes_of({std::uint64_t{1} << 60}, {1, 2, 3}), false},
      {"no bytes, matrix", "", true},
      {"rows only", bytes_of({2}, {}), true},
      {"rows and half of cols", bytes_of({2, 2}, {}).substr(0, 12), true},
      {"data short by one float", bytes_of({2, 2}, {1, 2, 3}), true},
      {"largest allowed count, little data", bytes_of({100'000, 10'000}, {1, 2, 3}), true},
  };
  // Only runtime_error passes. An attempt to allocate 2^60 floats would end in bad_alloc or
  // length_error, neither of which derives from it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.bytes);
    if (c.matrix)
      EXPECT_THROW((void)Matrix::load(in), std::runtime_error);
    else
      EXPECT_THROW((void)Vector::load(in), std::runtime_error);
  }
}

// No data follows the counts, so getting the dimension message instead of a truncation error shows
// that the shape is checked first. 2^32 * 2^32 wraps to 0 in 64 bits, so overflow has to be
// detected separately from the size limit.
TEST(StreamRecords, MatrixLoadRefusesCountsTheConstructorRefuses) {
  const std::pair<std::string, const char*> cases[] = {
      {bytes_of({0, 5}, {}), "Matrix dimensions cannot be zero"},
      {bytes_of({5, 0}, {}), "Matrix dimensions cannot be zero"},
      {bytes_of({100'001, 10'000}, {}), "Matrix dimensions too large - exceeds maximum allowed size"},
      {bytes_of({std::uint64_t{1} << 32, std::uint64_t{1} << 32}, {}),
       "Matrix dimensions too large - would cause overflow"},
  };
  for (const auto& [bytes, message] : cases) {
    std::istringstream in(bytes);
    expect_error<std::runtime_error>([&] { (void)Matrix::load(in); }, message);
  }
}

}  // namespace
