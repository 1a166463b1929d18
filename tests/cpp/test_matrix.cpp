/*
 * Checks a dense float matrix class: construction, copying, resizing, activations, softmax and
 * arithmetic. Small cases spell out the expected buffer and go through one shared checker, while
 * larger random or patterned inputs are compared element by element with references computed in
 * the test, often in double. Refused calls are checked for exception type and usually for the
 * exact message. Tests build their own matrices and share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "core/matrix.h"
#include "op_check.h"

namespace {

using op_check::expect_error;
using op_check::from_rows;
using op_check::gelu_ref;
using op_check::gelu_slope_ref;
using op_check::random_matrix;
using op_check::runtime_error_of;

// The shape is asserted first, so a size mismatch returns before the loop could index past the
// data. ASSERT leaves only this helper; the calling test goes on. want lists rows one after
// another: in a 2 x 3 matrix, element (1, 0) is want[3]. EXPECT_EQ on floats is exact, so a NaN
// never matches, while -0.0 matches 0.0.
void expect_values(const Matrix& m, std::uint64_t rows, std::uint64_t cols, const std::vector<float>& want) {
  ASSERT_EQ(m.rows(), rows);
  ASSERT_EQ(m.cols(), cols);
  ASSERT_EQ(m.size(), want.size());
  for (std::uint64_t k = 0; k < want.size(); ++k) EXPECT_EQ(m.data()[k], want[k]) << "at flat index " << k;
}

TEST(Matrix, FillingConstructorChecksInOrder) {
  // big * big is 2^64, which wraps to 0 in 64 bits, so a check made on the finished product would
  // mistake it for a zero dimension.
  const std::uint64_t big = std::uint64_t{1} << 32;
  struct Case {
    std::uint64_t rows, cols;
    const char* message;
  } cases[] = {
      {0, 5, "Matrix dimensions cannot be zero"},
      {5, 0, "Matrix dimensions cannot be zero"},
      {0, std::numeric_limits<std::uint64_t>::max(), "Matrix dimensions cannot be zero"},
      {big, big, "Matrix dimensions too large - would cause overflow"},
      {100'001, 10'000, "Matrix dimensions too large - exceeds maximum allowed size"},
      {1, 1'000'000'001, "Matrix dimensions too large - exceeds maximum allowed size"},
  };
  // The row 0 x max pins the order: zero is reported before overflow or size. The last two
  // products, 1,000,010,000 and 1,000,000,001, fit easily in 64 bits and are refused for size
  // alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + " x " + std::to_string(c.cols));
    expect_error<std::runtime_error>([&] { Matrix m(c.rows, c.cols, 0.0f); }, c.message);
  }
  const Matrix m(2, 3, 1.5f);
  expect_values(m, 2, 3, {1.5f, 1.5f, 1.5f, 1.5f, 1.5f, 1.5f});
}

TEST(Matrix, DefaultIsEmpty) {
  Matrix m;
  EXPECT_EQ(m.rows(), 0u);
  EXPECT_EQ(m.cols(), 0u);
  EXPECT_EQ(m.size(), 0u);
  expect_error<std::runtime_error>([&] { m.fill(1.0f); }, "Cannot fill empty matrix");
  expect_error<std::runtime_error>([&] { (void)m.transpose(); }, "Matrix dimensions cannot be zero");
  // With no rows, even index (0, 0) is outside, so it throws instead of reading a missing buffer.
  expect_error<std::out_of_range>([&] { (void)m(0, 0); }, "Matrix index out of bounds");
}

TEST(Matrix, BufferConstructorCopiesAndRefusesImpossibleCounts) {
  std::vector<float> src = {1, 2, 3, 4, 5, 6};
  const Matrix m(2, 3, src.data());
  // Written after m is built: m must still hold 1, while the next matrix, built from the same
  // buffer, must start with 99.
  src[0] = 99.0f;
  expect_values(m, 2, 3, {1, 2, 3, 4, 5, 6});
  const Matrix flagged(3, 2, src.data(), true);
  expect_values(flagged, 3, 2, {99, 2, 3, 4, 5, 6});
  const std::uint64_t half = std::uint64_t{1} << 32;
  EXPECT_THROW(Matrix(half, half, src.data()), std::length_error);
  // The count 2^62 fits in 64 bits, but at 4 bytes per float it needs 2^64 bytes, so the byte size
  // has to be considered as well as rows * cols.
  EXPECT_THROW(Matrix(std::uint64_t{1} << 62, 1, src.data()), std::length_error);
  // A null pointer is refused when there are four elements to copy, yet accepted below where the
  // count is 0.
  EXPECT_THROW(Matrix(2, 2, static_cast<const float*>(nullptr)), std::invalid_argument);
  // No zero check: a zero count copies nothing.
  const Matrix none(0, 4, static_cast<const float*>(nullptr));
  EXPECT_EQ(none.rows(), 0u);
  EXPECT_EQ(none.cols(), 4u);
  EXPECT_EQ(none.size(), 0u);
}

TEST(Matrix, CopiesAreDeepAndMovesEmptyTheSource) {
  Matrix a = from_rows(2, 2, {1, 2, 3, 4});
  Matrix b(a);
  b(0, 0) = 10.0f;
  EXPECT_EQ(a(0, 0), 1.0f);

  // The target starts with 12 elements and another shape, so assignment has to replace the
  // dimensions as well as the values.
  Matrix c(3, 4, 0.0f);
  c = a;
  expect_values(c, 2, 2, {1, 2, 3, 4});
  c = c;  // self-assignment keeps everything
  expect_values(c, 2, 2, {1, 2, 3, 4});
  c = Matrix();
  expect_values(c, 0, 0, {});

  Matrix moved(std::move(a));
  expect_values(moved, 2, 2, {1, 2, 3, 4});
  // The standard usually promises just a valid state after a move. This class promises more, 0 x 0
  // with size 0, and the test reads the source on purpose to hold it to that.
  expect_values(a, 0, 0, {});  // NOLINT(bugprone-use-after-move)
  Matrix target(5, 5, 1.0f);
  target = std::move(moved);
  expect_values(target, 2, 2, {1, 2, 3, 4});
  expect_values(moved, 0, 0, {});  // NOLINT(bugprone-use-after-move)

  // Assigning a matrix with a zero dimension (but non-zero other count) gives 0 x 0.
  Matrix zero_rows(2, 5, 1.0f);
  // resize keeps the 5 columns here, so zero_rows is 0 x 5; the assignment below does not carry
  // that 5 over.
  zero_rows.resize(0, 5);
  Matrix d(2, 2, 1.0f);
  d = zero_rows;
  expect_values(d, 0, 0, {});
}

// The products are 262143, one below 2^18 = 262144, then 263000 and 300009 above it. Cut into
// pieces of 16384, 263000 leaves a last piece of 856 and 300009 one of 5097, so a loop that
// dropped or overran the tail would show up.
TEST(Matrix, LargeCopiesAndFillsReachEveryElement) {
  // Sizes around the threaded threshold (2^18 floats in 2^14 pieces), with ragged last pieces.
  for (const auto& [rows, cols] : {std::pair<std::uint64_t, std::uint64_t>{1, 262143}, {1000, 263}, {3, 100003}}) {
    SCOPED_TRACE(std::to_string(rows) + "x" + std::to_string(cols));
    const Matrix src = op_check::pattern(rows, cols, 0.37f, 0.5f);
    const Matrix copied(src);
    EXPECT_TRUE(op_check::bit_equal(copied, src));
    Matrix assigned(2, 2, 1.0f);
    assigned = src;
    EXPECT_TRUE(op_check::bit_equal(assigned, src));

    const Matrix filled(rows, cols, -2.5f);
    Matrix refilled = src;
    refilled.fill(0.75f);
    // ASSERT stops at the first wrong element; EXPECT could print hundreds of thousands of
    // failures.
    for (std::uint64_t k = 0; k < src.size(); ++k) {
      ASSERT_EQ(filled.data()[k], -2.5f) << k;
      ASSERT_EQ(refilled.data()[k], 0.75f) << k;
    }
  }
}

TEST(Matrix, ElementAccessIsBoundsChecked) {
  Matrix m = from_rows(2, 3, {1, 2, 3, 4, 5, 6});
  const Matrix& cm = m;
  EXPECT_EQ(m(1, 2), 6.0f);
  EXPECT_EQ(cm.at(1, 0), 4.0f);
  m.at(0, 1) = 20.0f;
  EXPECT_EQ(cm(0, 1), 20.0f);
  // Index (0, 3) would land on flat index 3, the real element (1, 0), so checking the flat index
  // alone is not enough: row and column are each tested against their own limit.
  const std::pair<std::uint64_t, std::uint64_t> outside[] = {{2, 0}, {0, 3}, {2, 3}, {~0ull, 0}};
  for (const auto& [i, j] : outside) {
    expect_error<std::out_of_range>([&] { (void)m(i, j); }, "Matrix index out of bounds");
    expect_error<std::out_of_range>([&] { (void)cm(i, j); }, "Matrix index out of bounds");
    expect_error<std::out_of_range>([&] { (void)m.at(i, j); }, "Matrix index out of bounds");
    expect_error<std::out_of_range>([&] { (void)cm.at(i, j); }, "Matrix index out of bounds");
  }
}

TEST(Matrix, ResizeKeepsTheTopLeftBlock) {
  Matrix m = from_rows(2, 3, {1, 2, 3, 4, 5, 6});
  m.resize(2, 3);
  expect_values(m, 2, 3, {1, 2, 3, 4, 5, 6});
  m.resize(3, 2);
  // Elements keep their (row, column) place, not their flat place: 4 moves from flat index 3 to 2,
  // column 2 is dropped and the new row is zero.
  expect_values(m, 3, 2, {1, 2, 4, 5, 0, 0});
  m.resize(1, 4);
  expect_values(m, 1, 4, {1, 2, 0, 0});
  m.resize(0, 5);
  EXPECT_EQ(m.rows(), 0u);
  EXPECT_EQ(m.cols(), 5u);
  EXPECT_EQ(m.size(), 0u);
  // Passing through zero size loses the old values, so growing again yields zeros and not the
  // earlier 1 and 2.
  m.resize(2, 2);
  expect_values(m, 2, 2, {0, 0, 0, 0});
  m.resize(3, 0);
  m.resize(1, 2);
  expect_values(m, 1, 2, {0, 0});

  Matrix keep = from_rows(1, 2, {7, 8});
  // big * big is 2^66, which also wraps to 0, so this case is caught by the overflow check. The
  // 2^62 x 1 case below has a valid count and fails later, with a different message.
  const std::uint64_t big = std::uint64_t{1} << 33;
  expect_error<std::runtime_error>([&] { keep.resize(big, big); }, "Matrix dimensions would cause overflow");
  const std::string failed = runtime_error_of([&] { keep.resize(std::uint64_t{1} << 62, 1); });
  // rfind with position 0 is a starts-with test. The text after the prefix is left unchecked.
  EXPECT_EQ(failed.rfind("Failed to resize matrix: ", 0), 0u) << failed;
  // Both failed calls must leave shape and contents as they were.
  expect_values(keep, 1, 2, {7, 8});
}

TEST(Matrix, TransposeSwapsIndices) {
  // Seeds come from the shape, for example 3 * 1000 + 5 = 3005, so a failure can be reproduced.
  // The larger shapes are uneven, which exercises leftover rows and columns if the work is done in
  // blocks.
  for (const auto& [r, c] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 1}, {3, 5}, {37, 300}, {257, 129}}) {
    const Matrix m = random_matrix(r, c, static_cast<std::uint32_t>(r * 1000 + c), -4.0f, 4.0f);
    const Matrix t = m.transpose();
    ASSERT_EQ(t.rows(), c);
    ASSERT_EQ(t.cols(), r);
    for (std::uint64_t i = 0; i < r; ++i)
      for (std::uint64_t j = 0; j < c; ++j) ASSERT_EQ(t(j, i), m(i, j));
  }
}

// Element-wise activations against double references, on sizes below and above the point where
// the loops go parallel.
TEST(Matrix, ActivationsMatchDoubleReferences) {
  struct Case {
    const char* name;
    std::function<void(Matrix&)> apply;
    std::function<double(double)> ref;
  } cases[] = {
      {"relu", [](Matrix& m) { m.apply_relu(); }, [](double x) { return x < 0 ? 0.0 : x; }},
      {"gelu", [](Matrix& m) { m.apply_gelu(); }, gelu_ref},
      {"gelu free function", [](Matrix& m) { gelu(m); }, gelu_ref},
      {"swish", [](Matrix& m) { m.apply_swish(); }, [](double x) { return x / (1.0 + std::exp(-x)); }},
  };
  for (const Case& c : cases)
    for (std::uint64_t rows : {3u, 400u}) {
      SCOPED_TRACE(std::string(c.name) + " rows " + std::to_string(rows));
      // 97 columns give 291 elements for 3 rows and 38800 for 400.
      const Matrix in = random_matrix(rows, 97, 5, -4.0f, 4.0f);
      Matrix out = in;
      c.apply(out);
      for (std::uint64_t k = 0; k < in.size(); ++k) {
        const double want = c.ref(in.data()[k]);
        // The tolerance is absolute near zero and grows with the result: for want = 4 it is 2e-6 *
        // 5 = 1e-5.
        ASSERT_NEAR(out.data()[k], want, 2e-6 * (1.0 + std::fabs(want))) << "x = " << in.data()[k];
      }
    }
}

TEST(Matrix, GeluMemberAndFreeFunctionAgreeBitForBit) {
  const Matrix in = random_matrix(17, 33, 9, -8.0f, 8.0f);
  Matrix a = in, b = in;
  a.apply_gelu();
  gelu(b);
  for (std::uint64_t k = 0; k < a.size(); ++k) ASSERT_EQ(a.data()[k], b.data()[k]);
}

TEST(Matrix, ReluKeepsNanAndNegativeZero) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // -0.0 < 0 and NaN < 0 are both false, so a rule that replaces only negative values passes them
  // through, while -1 and -infinity become plain 0.
  Matrix m = from_rows(1, 5, {-1.0f, -0.0f, nan, 2.0f, -std::numeric_limits<float>::infinity()});
  m.apply_relu();
  EXPECT_EQ(m(0, 0), 0.0f);
  // Needed because 0.0 == -0.0, so the equality above cannot tell the two zeros apart.
  EXPECT_FALSE(std::signbit(m(0, 0)));
  EXPECT_TRUE(std::signbit(m(0, 1)));
  EXPECT_TRUE(std::isnan(m(0, 2)));
  EXPECT_EQ(m(0, 3), 2.0f);
  EXPECT_EQ(m(0, 4), 0.0f);
}

TEST(Matrix, SoftmaxIsStableAndRowWise) {
  // exp(1000) overflows to infinity and infinity / infinity is NaN. Subtracting the row maximum
  // first gives exp(0) = 1 twice, hence 0.5 each.
  Matrix big = from_rows(1, 2, {1000, 1000});
  big.apply_softmax();
  expect_values(big, 1, 2, {0.5f, 0.5f});
  // Normalising per row gives 1/4; normalising over the whole matrix would give 1/8.
  Matrix same(2, 4, -3.0f);
  same.apply_softmax();
  expect_values(same, 2, 4, {0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f});

  const Matrix in = random_matrix(300, 130, 13, -20.0f, 20.0f);
  Matrix out = in;
  out.apply_softmax();
  for (std::uint64_t i = 0; i < in.rows(); ++i) {
    // The start value lies below every finite float, so the first element of the row always
    // replaces it.
    double m = -1e300, s = 0;
    for (std::uint64_t j = 0; j < in.cols(); ++j) m = std::max(m, static_cast<double>(in(i, j)));
    for (std::uint64_t j = 0; j < in.cols(); ++j) s += std::exp(in(i, j) - m);
    for (std::uint64_t j = 0; j < in.cols(); ++j) {
      const double want = std::exp(in(i, j) - m) / s;
      ASSERT_NEAR(out(i, j), want, 5e-6 * want + 1e-12);  // x - m rounds in float
    }
  }
}

// The matrix form clamps its input and the slope to [-10, 10].
double clamped_gelu_slope_ref(double x) { return std::clamp(gelu_slope_ref(std::clamp(x, -10.0, 10.0)), -10.0, 10.0); }

TEST(Matrix, GeluDerivativeScalesGradientsBySlope) {
  const Matrix x = from_rows(3, 2, {-50.0f, -10.0f, -1.0f, 0.5f, 10.0f, 50.0f});
  // Both hold 6 elements, and the slope for x's flat index k scales g's flat index k.
  Matrix g(2, 3, 2.0f);  // counts agree, shapes differ: accepted
  g.apply_gelu_derivative(x);
  for (std::uint64_t k = 0; k < 6; ++k)
    EXPECT_NEAR(g.data()[k], 2.0 * clamped_gelu_slope_ref(x.data()[k]), 2e-6) << "x = " << x.data()[k];
  EXPECT_EQ(g.data()[0], g.data()[1]);  // -50 is treated as -10
  EXPECT_EQ(g.data()[4], g.data()[5]);  // 50 is treated as 10

  const Matrix many = random_matrix(200, 200, 3, -4.0f, 4.0f);
  Matrix ones(200, 200, 1.0f);
  ones.apply_gelu_derivative(many);
  // A stride of 97 samples 413 of the 40000 elements and shifts the column on each row visited.
  for (std::uint64_t k = 0; k < many.size(); k += 97)
    ASSERT_NEAR(ones.data()[k], clamped_gelu_slope_ref(many.data()[k]), 2e-6);

  Matrix six(2, 3, 1.0f);
  const Matrix four(2, 2, 1.0f);
  expect_error<std::runtime_error>([&] { six.apply_gelu_derivative(four); },
                                   "Matrix dimensions must match for GELU derivative");
  // Two empty matrices agree in count, 0 and 0, so they need a check of their own.
  Matrix empty;
  expect_error<std::runtime_error>([&] { empty.apply_gelu_derivative(Matrix()); }, "Empty matrix in GELU derivative");
}

TEST(Matrix, ArithmeticChecksShapesBeforeWriting) {
  Matrix a = from_rows(2, 3, {1, 2, 3, 4, 5, 6});
  const Matrix t(3, 2, 1.0f);  // same count, other shape
  expect_error<std::invalid_argument>([&] { a += t; }, "Matrix dimensions must match for addition");
  expect_error<std::invalid_argument>([&] { a -= t; }, "Matrix dimensions must match for subtraction");
  expect_error<std::invalid_argument>([&] { (void)(a + t); }, "Matrix dimensions must match for addition");
  expect_error<std::invalid_argument>([&] { (void)(a - t); }, "Matrix dimensions must match for subtraction");
  expect_error<std::invalid_argument>([&] { a *= Matrix(2, 3, 1.0f); }, "Invalid matrix dimensions for multiplication");
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // -0.0 compares equal to 0, but NaN does not, so a plain comparison with zero would let NaN
  // through.
  for (float s : {0.0f, -0.0f, nan}) {
    expect_error<std::invalid_argument>([&] { a /= s; }, "Division by zero");
    expect_error<std::invalid_argument>([&] { (void)(a / s); }, "Division by zero");
  }
  // None of the refused calls above may have changed a, including the compound forms that write in
  // place.
  expect_values(a, 2, 3, {1, 2, 3, 4, 5, 6});
}

TEST(Matrix, ArithmeticValues) {
  const Matrix a = from_rows(2, 2, {1, 2, 3, 4}), b = from_rows(2, 2, {0.5f, -1, 2, 8});
  expect_values(a + b, 2, 2, {1.5f, 1, 5, 12});
  expect_values(a - b, 2, 2, {0.5f, 3, 1, -4});
  expect_values(a * 2.0f, 2, 2, {2, 4, 6, 8});
  expect_values(2.0f * a, 2, 2, {2, 4, 6, 8});
  // Division multiplies by the reciprocal computed once.
  const Matrix q = a / 3.0f;
  // The reciprocal is rounded once and each product again, which can differ in the last bit from 2
  // / 3 or 4 / 3, so the expected values are formed the same way.
  const float inv = 1.0f / 3.0f;
  expect_values(q, 2, 2, {1 * inv, 2 * inv, 3 * inv, 4 * inv});
  expect_values(a, 2, 2, {1, 2, 3, 4});  // operands unchanged

  // Large enough for the parallel loops.
  const Matrix x = random_matrix(300, 300, 1, -4.0f, 4.0f), y = random_matrix(300, 300, 2, -4.0f, 4.0f);
  Matrix s = x;
  s += y;
  s -= y;
  s *= 0.5f;
  // In float, (x + y) - y need not return x. The expectation repeats the same steps in the same
  // order so that exact equality is fair.
  for (std::uint64_t k = 0; k < x.size(); ++k) ASSERT_EQ(s.data()[k], ((x.data()[k] + y.data()[k]) - y.data()[k]) * 0.5f);
}

// The operator product: each element one FMA chain over increasing k from 0.
TEST(Matrix, OperatorProductIsAnOrderedFmaChain) {
  for (const auto& [m, k, n] : std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>>{
           {1, 1, 1}, {3, 7, 2}, {40, 65, 33}}) {
    const Matrix a = random_matrix(m, k, 7, -4.0f, 4.0f), b = random_matrix(k, n, 8, -4.0f, 4.0f);
    const Matrix c = a * b;
    ASSERT_EQ(c.rows(), m);
    ASSERT_EQ(c.cols(), n);
    for (std::uint64_t i = 0; i < m; ++i)
      for (std::uint64_t j = 0; j < n; ++j) {
        float acc = 0.0f;
        // fma rounds once per step, and the order of the sum affects the result. Exact equality
        // therefore fixes both the fused step and the order of kk.
        for (std::uint64_t kk = 0; kk < k; ++kk) acc = std::fma(a(i, kk), b(kk, j), acc);
        ASSERT_EQ(c(i, j), acc);
      }
    // The in-place product changes the shape from m x k to m x n, for example 3 x 7 to 3 x 2, so
    // it cannot reuse the old dimensions.
    Matrix inplace = a;
    inplace *= b;
    ASSERT_EQ(inplace.rows(), m);
    for (std::uint64_t e = 0; e < c.size(); ++e) ASSERT_EQ(inplace.data()[e], c.data()[e]);
  }
  // The inner dimensions agree, 0 and 0, so the refusal comes from the zero size and not from a
  // mismatch.
  expect_error<std::runtime_error>([] { (void)(Matrix() * Matrix()); }, "Matrix dimensions cannot be zero");
}

}  // namespace
