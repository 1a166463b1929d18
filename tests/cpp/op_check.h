// Helpers shared by the C++ tests, included as "op_check.h": seeded random data, error capture,
// double-precision references and comparisons, and the table-driven checks for differentiable
// operations (forward value against a double-precision reference, gradients against central
// differences of that reference, one node per call, parents without requires_grad skipped, and
// nothing recorded with recording off).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "autograd/variable.h"

namespace op_check {

using corvane::Variable;
using corvane::VarPtr;

// Double-precision row-major matrix for the references.
struct DMat {
  std::uint64_t r = 0, c = 0;
  std::vector<double> v;
  DMat() = default;
  DMat(std::uint64_t rows, std::uint64_t cols) : r(rows), c(cols), v(rows * cols, 0.0) {}
  explicit DMat(const Matrix& m) : r(m.rows()), c(m.cols()), v(m.data(), m.data() + m.size()) {}
  double& operator()(std::uint64_t i, std::uint64_t j) { return v[i * c + j]; }
  double operator()(std::uint64_t i, std::uint64_t j) const { return v[i * c + j]; }
};

struct Shape {
  std::uint64_t rows, cols;
};

// Entries uniform in [lo, hi), drawn in flat order from gen: consecutive calls on one generator
// give different matrices.
inline Matrix random_matrix(std::uint64_t r, std::uint64_t c, std::mt19937& gen, float lo = -1.0f, float hi = 1.0f) {
  std::uniform_real_distribution<float> dist(lo, hi);
  Matrix m(r, c, 0.0f);
  for (std::uint64_t k = 0; k < m.size(); ++k) m.data()[k] = dist(gen);
  return m;
}

// The same from a generator of its own: the matrix depends on the seed alone.
inline Matrix random_matrix(std::uint64_t r, std::uint64_t c, std::uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
  std::mt19937 gen(seed);
  return random_matrix(r, c, gen, lo, hi);
}

inline Matrix from_rows(std::uint64_t rows, std::uint64_t cols, std::vector<float> values) {
  return Matrix(rows, cols, values.data());
}

inline VarPtr leaf(Matrix m, bool requires_grad = true) {
  return std::make_shared<Variable>(std::move(m), requires_grad);
}

// A recorded node the way the operations make theirs, built without them: recording only when it
// is on and an input requires grad; the step gets the node by plain pointer.
inline VarPtr node(Matrix value, std::vector<VarPtr> inputs, std::function<void(Variable*)> step) {
  bool rec = false;
  if (corvane::grad_enabled())
    rec = std::any_of(inputs.begin(), inputs.end(), [](const VarPtr& p) { return p->requires_grad; });
  auto out = std::make_shared<Variable>(std::move(value), rec);
  if (rec) {
    out->parents = std::move(inputs);
    Variable* self = out.get();
    out->backward_fn = [step = std::move(step), self] { step(self); };
  }
  return out;
}

// [1, 1] root holding sum(W ⊙ y): backward hands y the gradient W, built without the operations
// under test.
inline VarPtr weighted_sum(const VarPtr& y, const Matrix& W) {
  double s = 0.0;
  for (std::uint64_t k = 0; k < W.size(); ++k) s += double(W.data()[k]) * y->value.data()[k];
  auto out = std::make_shared<Variable>(Matrix(1, 1, float(s)), true);
  out->parents = {y};
  Variable* self = out.get();
  out->backward_fn = [self, W] { self->parents[0]->accumulate(W * self->grad(0, 0)); };
  return out;
}

// |got - want| <= tol * max(|want|, floor * max|want|), over the entries of want that are not NaN.
inline void expect_close(const Matrix& got, const DMat& want, double tol, const std::string& what,
                         double floor = 1e-2) {
  ASSERT_EQ(got.rows(), want.r) << what;
  ASSERT_EQ(got.cols(), want.c) << what;
  double scale = 0.0;
  for (double w : want.v)
    if (!std::isnan(w)) scale = std::max(scale, std::abs(w));
  const double abs_floor = std::max(floor * scale, 1e-12);
  int reported = 0;
  for (std::size_t k = 0; k < want.v.size(); ++k) {
    if (std::isnan(want.v[k])) continue;
    const double err = std::abs(double(got.data()[k]) - want.v[k]);
    if (!(err <= tol * std::max(std::abs(want.v[k]), abs_floor)) && reported++ < 5)
      ADD_FAILURE() << what << " at flat index " << k << ": got " << got.data()[k] << ", want " << want.v[k];
  }
}

// Deterministic smooth test data: m[k] = sin(a·k + b) over the flat index.
inline Matrix pattern(std::uint64_t r, std::uint64_t c, float a, float b) {
  Matrix m(r, c, 0.0f);
  for (std::uint64_t k = 0; k < m.size(); ++k) m.data()[k] = std::sin(a * float(k) + b);
  return m;
}

inline bool bit_equal(const Matrix& a, const Matrix& b) {
  return a.rows() == b.rows() && a.cols() == b.cols() &&
         std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// The message of the runtime error f throws, or "<no error>"; any other exception passes through
// (and fails the test).
inline std::string runtime_error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "<no error>";
}

// Forces one single-precision rounding: a product passed through here cannot be fused into an add.
inline float rounded(float x) {
  volatile float y = x;
  return y;
}

// GELU, tanh form, and its slope, in double.
inline double gelu_ref(double x) { return 0.5 * x * (1.0 + std::tanh(0.7978845608 * (x + 0.044715 * x * x * x))); }

inline double gelu_slope_ref(double x) {
  const double u = 0.7978845608 * (x + 0.044715 * x * x * x);
  const double t = std::tanh(u);
  return 0.5 * (1.0 + t) + 0.5 * x * (1.0 - t * t) * 0.7978845608 * (1.0 + 3.0 * 0.044715 * x * x);
}

inline void expect_bitwise_equal(const Matrix& a, const Matrix& b, const std::string& what) {
  ASSERT_EQ(a.rows(), b.rows()) << what;
  ASSERT_EQ(a.cols(), b.cols()) << what;
  for (std::uint64_t k = 0; k < a.size(); ++k)
    if (std::memcmp(a.data() + k, b.data() + k, sizeof(float)) != 0) {
      ADD_FAILURE() << what << " differs at flat index " << k << ": " << a.data()[k] << " vs " << b.data()[k];
      return;
    }
}

// Runs fn, which must throw exactly E (not a subclass of a sibling) with the given message.
template <class E>
void expect_error(const std::function<void()>& fn, const std::string& message) {
  try {
    fn();
    ADD_FAILURE() << "no exception, expected: " << message;
  } catch (const E& e) {
    EXPECT_EQ(std::string(e.what()), message);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "wrong exception kind, message: " << e.what() << "; expected: " << message;
  }
}

using Op = std::function<VarPtr(const std::vector<VarPtr>&)>;
using Reference = std::function<DMat(const std::vector<DMat>&)>;

struct OpCase {
  std::string name;
  // Input shapes for a base [rows, cols].
  std::function<std::vector<Shape>(Shape)> shapes;
  Op op;
  Reference ref;
  double value_tol = 1e-5;
  double grad_tol = 2e-4;
  float lo = -2.0f, hi = 2.0f;
  // Inputs are pushed at least this far from 0 (kinks of relu).
  float min_magnitude = 0.0f;
};

// Central differences in double of sum(W ⊙ ref(inputs)) with respect to inputs[which], at about
// `samples` spread entries; the other entries are NaN (not compared).
inline DMat numeric_grad(const Reference& ref, std::vector<DMat> in, std::size_t which, const Matrix& W,
                         std::size_t samples = 48) {
  const double h = 1e-6;
  const auto loss = [&] {
    const DMat y = ref(in);
    double s = 0.0;
    for (std::size_t k = 0; k < y.v.size(); ++k) s += double(W.data()[k]) * y.v[k];
    return s;
  };
  DMat g(in[which].r, in[which].c);
  std::fill(g.v.begin(), g.v.end(), std::nan(""));
  const std::size_t n = g.v.size();
  const std::size_t step = std::max<std::size_t>(1, n / samples) | 1;  // odd: samples wander across columns
  for (std::size_t e = 0; e < n; e += step) {
    const double v = in[which].v[e];
    in[which].v[e] = v + h;
    const double up = loss();
    in[which].v[e] = v - h;
    const double down = loss();
    in[which].v[e] = v;
    g.v[e] = (up - down) / (2 * h);
  }
  return g;
}

inline std::vector<Matrix> make_inputs(const OpCase& c, Shape base) {
  std::vector<Matrix> ms;
  std::uint32_t seed = 11;
  for (const Shape& s : c.shapes(base)) {
    Matrix m = random_matrix(s.rows, s.cols, seed++, c.lo, c.hi);
    if (c.min_magnitude > 0.0f)
      for (std::uint64_t k = 0; k < m.size(); ++k) {
        float& v = m.data()[k];
        if (std::abs(v) < c.min_magnitude) v = v < 0.0f ? v - c.min_magnitude : v + c.min_magnitude;
      }
    ms.push_back(std::move(m));
  }
  return ms;
}

inline std::vector<VarPtr> leaves(const std::vector<Matrix>& ms, const std::vector<bool>& wants) {
  std::vector<VarPtr> vs;
  for (std::size_t i = 0; i < ms.size(); ++i) vs.push_back(leaf(ms[i], wants[i]));
  return vs;
}

inline void check_op_case(const OpCase& c, Shape base) {
  const std::vector<Matrix> ms = make_inputs(c, base);
  const std::size_t n = ms.size();
  std::vector<DMat> din;
  for (const Matrix& m : ms) din.emplace_back(m);

  // One node per call, with the inputs as parents in argument order.
  std::vector<VarPtr> in = leaves(ms, std::vector<bool>(n, true));
  const std::int64_t live_before = corvane::live_variables();
  VarPtr y = c.op(in);
  EXPECT_EQ(corvane::live_variables() - live_before, 1) << "one node per call";
  ASSERT_TRUE(y->requires_grad);
  ASSERT_EQ(y->parents.size(), n);
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(y->parents[i], in[i]) << "parent " << i;

  expect_close(y->value, c.ref(din), c.value_tol, c.name + " value");

  const Matrix W = random_matrix(y->value.rows(), y->value.cols(), 99);
  corvane::backward(weighted_sum(y, W));
  for (std::size_t i = 0; i < n; ++i)
    expect_close(in[i]->grad, numeric_grad(c.ref, din, i, W), c.grad_tol, c.name + " grad of input " + std::to_string(i));

  // Only the input that requires grad receives one, and it is the same gradient.
  if (n > 1)
    for (std::size_t i = 0; i < n; ++i) {
      std::vector<bool> wants(n, false);
      wants[i] = true;
      std::vector<VarPtr> part = leaves(ms, wants);
      corvane::backward(weighted_sum(c.op(part), W));
      for (std::size_t k = 0; k < n; ++k) {
        if (k == i)
          expect_bitwise_equal(part[k]->grad, in[k]->grad, c.name + " lone grad of input " + std::to_string(k));
        else
          EXPECT_EQ(part[k]->grad.rows(), 0u) << c.name << ": input " << k << " must be skipped";
      }
    }

  // No input requiring grad, or recording off: a leaf with the same value.
  VarPtr plain = c.op(leaves(ms, std::vector<bool>(n, false)));
  EXPECT_FALSE(plain->requires_grad);
  EXPECT_TRUE(plain->parents.empty());
  expect_bitwise_equal(plain->value, y->value, c.name + " value without grad");
  {
    corvane::NoGrad off;
    VarPtr r = c.op(leaves(ms, std::vector<bool>(n, true)));
    EXPECT_FALSE(r->requires_grad);
    EXPECT_TRUE(r->parents.empty());
    EXPECT_FALSE(static_cast<bool>(r->backward_fn));
    expect_bitwise_equal(r->value, y->value, c.name + " value under NoGrad");
  }
}

// Flat double references, for checks written against plain value lists.
using Doubles = std::vector<double>;

inline Doubles to_doubles(const Matrix& m) { return Doubles(m.data(), m.data() + m.size()); }

inline double weighted(const Doubles& y, const Matrix& W) {
  double s = 0.0;
  for (std::uint64_t k = 0; k < W.size(); ++k) s += W.data()[k] * y[k];
  return s;
}

// Central differences in double of loss(inputs) with respect to inputs[which], at about `samples`
// evenly spread elements; the others are NaN (not compared).
inline Doubles numeric_grad(const std::function<double(const std::vector<Doubles>&)>& loss, std::vector<Doubles> inputs,
                     std::size_t which, std::size_t samples = 64) {
  const double h = 1e-6;
  Doubles g(inputs[which].size(), std::nan(""));
  const std::size_t step = std::max<std::size_t>(1, g.size() / samples) | 1;  // odd: samples vary in column
  for (std::size_t e = 0; e < g.size(); e += step) {
    const double v = inputs[which][e];
    inputs[which][e] = v + h;
    const double up = loss(inputs);
    inputs[which][e] = v - h;
    const double down = loss(inputs);
    inputs[which][e] = v;
    g[e] = (up - down) / (2 * h);
  }
  return g;
}

inline void expect_close(const Matrix& got, const Doubles& want, double tol, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t k = 0; k < want.size(); ++k)
    if (!std::isnan(want[k])) {
      EXPECT_NEAR(got.data()[k], want[k], tol * (1.0 + std::abs(want[k]))) << what << " at " << k;
    }
}

inline void PrintTo(const Shape& s, std::ostream* os) { *os << "[" << s.rows << ", " << s.cols << "]"; }
inline void PrintTo(const OpCase& c, std::ostream* os) { *os << c.name; }

// Small shapes take the serial paths, the large one the multi-threaded paths (above the element,
// row and column-block thresholds).
inline const std::vector<Shape>& base_shapes() {
  static const std::vector<Shape> shapes = {{1, 1}, {3, 5}, {130, 300}};
  return shapes;
}

// A table test's parameter: one case at one base shape.
using OpCaseAt = std::tuple<OpCase, Shape>;

// Every case at every base shape, for INSTANTIATE_TEST_SUITE_P.
inline auto op_case_table(const std::vector<OpCase>& cases) {
  return ::testing::Combine(::testing::ValuesIn(cases), ::testing::ValuesIn(base_shapes()));
}

// The fixture of a table test: check() runs its case at its shape.
class OpCaseTest : public ::testing::TestWithParam<OpCaseAt> {
 protected:
  void check() const { check_op_case(std::get<0>(GetParam()), std::get<1>(GetParam())); }
};

// Test names of the form <case>_<rows>x<cols>.
inline std::string op_case_name(const ::testing::TestParamInfo<OpCaseAt>& info) {
  const Shape s = std::get<1>(info.param);
  return std::get<0>(info.param).name + "_" + std::to_string(s.rows) + "x" + std::to_string(s.cols);
}

}  // namespace op_check
