/*
 * Checks element-wise operations against plain double-precision formulas, for both values and
 * gradients. A table pairs each operation with its input shapes and a reference, and the
 * parameterized suite runs the shared check on every entry. The remaining tests handle what a
 * table of random inputs can't show: exact error types and messages, NaN and signed zero, extreme
 * softmax inputs, and what backward reads after a value has changed. Gradient tests share one
 * path: wrap a matrix in a leaf, apply the operation, reduce with weighted_sum so that the
 * output's gradient equals the weight matrix, call backward, then read the leaf's grad.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "ops/elementwise.h"
#include "op_check.h"

using corvane::Variable;
using corvane::VarPtr;
namespace ops = corvane::ops;
using namespace op_check;

namespace {

// Reference builders in double.
DMat map(const DMat& x, const std::function<double(double)>& f) {
  DMat y(x.r, x.c);
  for (std::size_t k = 0; k < x.v.size(); ++k) y.v[k] = f(x.v[k]);
  return y;
}

// Pairs entries by storage position and takes the result shape from a, so b needs at least as many
// entries as a. The table uses it just for operations whose two inputs share one shape.
DMat zip(const DMat& a, const DMat& b, const std::function<double(double, double)>& f) {
  DMat y(a.r, a.c);
  for (std::size_t k = 0; k < a.v.size(); ++k) y.v[k] = f(a.v[k], b.v[k]);
  return y;
}

double logistic(double v) { return 1.0 / (1.0 + std::exp(-v)); }

// The constants are rounded to float before being widened, so the reference carries the same
// rounding error as single-precision constants. For v = 1: tanh(0.7978846 * 1.044715) is about
// 0.6824, giving 0.5 * 1.6824 = 0.8412.
double gelu_tanh(double v) {
  const double c = double(0.7978846f), a = double(0.044715f);
  return 0.5 * v * (1.0 + std::tanh(c * (v + a * v * v * v)));
}

// Shape builders: given the base shape b, they return one shape per input, and the order fixes
// what v[0], v[1] and d[0], d[1] mean in a case.
std::vector<Shape> same(Shape b) { return {b}; }
std::vector<Shape> pair_of(Shape b) { return {b, b}; }

// Operation and reference read the same float constants. This matters for 0.3f, which isn't
// exactly 0.3: a double literal in the reference would shift by a slightly different amount.
const float kScale = -1.75f;
const float kShift = 0.3f;

// Each entry holds a name, a shape builder, the operation on graph variables and the same formula
// on double matrices. The two callables must index their inputs in the same order, or the
// comparison mixes up operands. A new operation gets both checks by adding an entry here.
std::vector<OpCase> elementwise_cases() {
  std::vector<OpCase> cs;
  cs.push_back({"add", pair_of, [](auto& v) { return ops::add(v[0], v[1]); },
                [](auto& d) { return zip(d[0], d[1], [](double a, double b) { return a + b; }); }});
  cs.push_back({"sub", pair_of, [](auto& v) { return ops::sub(v[0], v[1]); },
                [](auto& d) { return zip(d[0], d[1], [](double a, double b) { return a - b; }); }});
  cs.push_back({"mul", pair_of, [](auto& v) { return ops::mul(v[0], v[1]); },
                [](auto& d) { return zip(d[0], d[1], [](double a, double b) { return a * b; }); }});
  // The second input is a single row that is added to each row of the first, so nudging one bias
  // entry moves a whole column of the output. Its gradient is therefore a sum over rows.
  cs.push_back({"add_bias", [](Shape b) { return std::vector<Shape>{b, {1, b.cols}}; },
                [](auto& v) { return ops::add_bias(v[0], v[1]); },
                [](auto& d) {
                  DMat y = d[0];
                  for (std::uint64_t i = 0; i < y.r; ++i)
                    for (std::uint64_t j = 0; j < y.c; ++j) y(i, j) += d[1](0, j);
                  return y;
                }});
  cs.push_back({"mul_row", [](Shape b) { return std::vector<Shape>{b, {1, b.cols}}; },
                [](auto& v) { return ops::mul_row(v[0], v[1]); },
                [](auto& d) {
                  DMat y = d[0];
                  for (std::uint64_t i = 0; i < y.r; ++i)
                    for (std::uint64_t j = 0; j < y.c; ++j) y(i, j) *= d[1](0, j);
                  return y;
                }});
  // Here the second input is a column: d[1](i, 0) scales all of row i, whereas mul_row picks its
  // factor by column index.
  cs.push_back({"mul_col", [](Shape b) { return std::vector<Shape>{b, {b.rows, 1}}; },
                [](auto& v) { return ops::mul_col(v[0], v[1]); },
                [](auto& d) {
                  DMat y = d[0];
                  for (std::uint64_t i = 0; i < y.r; ++i)
                    for (std::uint64_t j = 0; j < y.c; ++j) y(i, j) *= d[1](i, 0);
                  return y;
                }});
  cs.push_back({"scale", same, [](auto& v) { return ops::scale(v[0], kScale); },
                [](auto& d) { return map(d[0], [](double x) { return x * kScale; }); }});
  cs.push_back({"add_scalar", same, [](auto& v) { return ops::add_scalar(v[0], kShift); },
                [](auto& d) { return map(d[0], [](double x) { return x + kShift; }); }});
  OpCase relu{"relu", same, [](auto& v) { return ops::relu(v[0]); },
              [](auto& d) { return map(d[0], [](double x) { return x > 0 ? x : 0.0; }); }};
  // Central differences break down at relu's kink: at x = 0 they give (h - 0) / 2h = 0.5, while
  // the operation's gradient there is 0.
  relu.min_magnitude = 0.05f;
  cs.push_back(relu);
  cs.push_back({"sigmoid", same, [](auto& v) { return ops::sigmoid(v[0]); },
                [](auto& d) { return map(d[0], logistic); }});
  cs.push_back({"silu", same, [](auto& v) { return ops::silu(v[0]); },
                [](auto& d) { return map(d[0], [](double x) { return x * logistic(x); }); }});
  cs.push_back({"gelu", same, [](auto& v) { return ops::gelu(v[0]); },
                [](auto& d) { return map(d[0], gelu_tanh); }, 2e-5});
  cs.push_back({"softmax_row", same, [](auto& v) { return ops::softmax_row(v[0]); },
                [](auto& d) {
                  DMat y = d[0];
                  for (std::uint64_t i = 0; i < y.r; ++i) {
                    // Subtracting the row maximum makes the largest exponential exp(0) = 1, so
                    // nothing overflows and s is at least 1. The start value of -1e300 lies below
                    // any finite float. For the row {1, 2}: m = 2, the terms are 0.3679 and 1, s =
                    // 1.3679, and the result is {0.2689, 0.7311}.
                    double m = -1e300, s = 0.0;
                    for (std::uint64_t j = 0; j < y.c; ++j) m = std::max(m, y(i, j));
                    // The inner assignment stores the exponential while it is being summed. m must
                    // be final before this loop and s before the next one, which is why the row
                    // takes three passes.
                    for (std::uint64_t j = 0; j < y.c; ++j) s += (y(i, j) = std::exp(y(i, j) - m));
                    for (std::uint64_t j = 0; j < y.c; ++j) y(i, j) /= s;
                  }
                  return y;
                }});
  return cs;
}

using ElementwiseOps = OpCaseTest;

TEST_P(ElementwiseOps, MatchDoubleReferenceAndCentralDifferences) { check(); }

// googletest requires the generated parameter names to be unique and to consist of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, ElementwiseOps, op_case_table(elementwise_cases()), op_case_name);

TEST(ElementwiseErrors, ShapeChecksThrowExactMessagesAndRecordNothing) {
  const VarPtr x = leaf(Matrix(2, 3, 1.0f));
  // Has the same six elements as x, so a check that compared element counts instead of dimensions
  // would let it through.
  const VarPtr x32 = leaf(Matrix(3, 2, 1.0f));
  struct Case {
    std::function<void()> call;
    std::string message;
    // Selects the expected exception type: add and sub throw std::invalid_argument, the others
    // std::runtime_error. Neither type derives from the other, so the two branches are not
    // interchangeable.
    bool invalid_argument;
  };
  const std::vector<Case> cases = {
      {[&] { ops::add(x, x32); }, "Matrix dimensions must match for addition", true},
      {[&] { ops::sub(x, x32); }, "Matrix dimensions must match for subtraction", true},
      {[&] { ops::mul(x, x32); }, "Matrix dimensions must match for hadamard product", false},
      {[&] { ops::mul(x, leaf(Matrix(2, 4, 1.0f))); }, "Matrix dimensions must match for hadamard product", false},
      {[&] { ops::add_bias(x, leaf(Matrix(2, 3, 1.0f))); }, "add_bias: bias must be [1, cols(x)]", false},
      {[&] { ops::add_bias(x, leaf(Matrix(1, 2, 1.0f))); }, "add_bias: bias must be [1, cols(x)]", false},
      {[&] { ops::mul_row(x, leaf(Matrix(3, 1, 1.0f))); }, "mul_row: r must be [1, cols(x)]", false},
      {[&] { ops::mul_row(x, leaf(Matrix(1, 4, 1.0f))); }, "mul_row: r must be [1, cols(x)]", false},
      {[&] { ops::mul_col(x, leaf(Matrix(1, 3, 1.0f))); }, "mul_col: c must be [rows(x), 1]", false},
      {[&] { ops::mul_col(x, leaf(Matrix(2, 2, 1.0f))); }, "mul_col: c must be [rows(x), 1]", false},
      {[&] { ops::mul_col(x, leaf(Matrix(3, 1, 1.0f))); }, "mul_col: c must be [rows(x), 1]", false},
  };
  for (const Case& c : cases) {
    // Counted right before the call. Some calls create their own leaf, which has to be released
    // again while the exception unwinds for the count to match afterwards.
    const std::int64_t live = corvane::live_variables();
    if (c.invalid_argument)
      expect_error<std::invalid_argument>(c.call, c.message);
    else
      expect_error<std::runtime_error>(c.call, c.message);
    EXPECT_EQ(corvane::live_variables(), live) << c.message;
  }
  // The refused calls must also leave their shared operand's value as it was.
  EXPECT_EQ(x->value(1, 2), 1.0f);
}

TEST(ElementwiseErrors, EmptyValueRaisesMatrixError) {
  // Wrapping an empty matrix is allowed; the error is expected once an operation runs on it.
  const VarPtr empty = leaf(Matrix());
  expect_error<std::runtime_error>([&] { ops::relu(empty); }, "Matrix dimensions cannot be zero");
  expect_error<std::runtime_error>([&] { ops::gelu(empty); }, "Matrix dimensions cannot be zero");
}

TEST(MulBackward, RechecksOperandShapes) {
  VarPtr a = leaf(Matrix(2, 3, 1.0f)), b = leaf(Matrix(2, 3, 2.0f));
  VarPtr y = ops::mul(a, b);
  // Swaps b's value after the product was computed. The element count stays at 6, so the backward
  // step can notice the change only by comparing dimensions.
  b->value = Matrix(3, 2, 2.0f);
  expect_error<std::runtime_error>([&] { corvane::backward(weighted_sum(y, Matrix(2, 3, 1.0f))); },
                                   "Matrix dimensions must match for hadamard product");
}

TEST(Relu, MapsNanAndNegativeZeroToPositiveZeroAndPassesGradientOnlyWhereStrictlyPositive) {
  Matrix xm(1, 5, 0.0f);
  // The first four inputs all fail x > 0, NaN included, since any ordered comparison with NaN is
  // false. Only 2.5 passes.
  const float in[5] = {std::numeric_limits<float>::quiet_NaN(), -0.0f, 0.0f, -3.0f, 2.5f};
  for (int k = 0; k < 5; ++k) xm.data()[k] = in[k];
  VarPtr x = leaf(xm);
  VarPtr y = ops::relu(x);
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(y->value.data()[k], 0.0f) << k;
    // -0.0f == 0.0f is true, so the equality check alone would accept a negative zero; the sign
    // bit tells them apart.
    EXPECT_FALSE(std::signbit(y->value.data()[k])) << k;
  }
  EXPECT_EQ(y->value(0, 4), 2.5f);
  corvane::backward(weighted_sum(y, Matrix(1, 5, 7.0f)));
  for (int k = 0; k < 4; ++k) EXPECT_EQ(x->grad.data()[k], 0.0f) << k;
  EXPECT_EQ(x->grad(0, 4), 7.0f);
}

TEST(SoftmaxRow, LargeEqualValuesGiveUniformRow) {
  Matrix xm(2, 2, 1000.0f);
  // Row 0 is {1000, 1000}: exp(1000) overflows float, but after subtracting the maximum both terms
  // are 1, giving 0.5 each. Row 1 is {-1000, 1000}: exp(-2000) underflows to 0, so the result is
  // exactly {0, 1}.
  xm(1, 0) = -1000.0f;
  VarPtr y = ops::softmax_row(leaf(xm));
  EXPECT_EQ(y->value(0, 0), 0.5f);
  EXPECT_EQ(y->value(0, 1), 0.5f);
  EXPECT_EQ(y->value(1, 0), 0.0f);
  EXPECT_EQ(y->value(1, 1), 1.0f);
}

TEST(Add, NodeAddedToItselfGetsBothContributions) {
  VarPtr x = leaf(random_matrix(2, 3, 1));
  const Matrix W = random_matrix(2, 3, 2);
  corvane::backward(weighted_sum(ops::add(x, x), W));
  // Both operand slots refer to x, so W must be added to its gradient twice; overwriting would
  // leave just W. W + W and W * 2 are the same float, which allows the bitwise comparison.
  expect_bitwise_equal(x->grad, W * 2.0f, "2W");
}

// In-place variants: same handle, value changed, gradient transformed in place.

struct InplaceCase {
  std::string name;
  std::function<VarPtr(const VarPtr&)> inplace, out_of_place;
};

// Each pair uses the same constants on both sides, because results are compared bit for bit.
const std::vector<InplaceCase> inplace_cases = {
    {"scale_", [](const VarPtr& x) { return ops::scale_(x, kScale); },
     [](const VarPtr& x) { return ops::scale(x, kScale); }},
    {"relu_", [](const VarPtr& x) { return ops::relu_(x); }, [](const VarPtr& x) { return ops::relu(x); }},
    {"sigmoid_", [](const VarPtr& x) { return ops::sigmoid_(x); }, [](const VarPtr& x) { return ops::sigmoid(x); }},
};

TEST(Inplace, AgreesWithOutOfPlaceOperationAndReturnsTheSameHandle) {
  Matrix um = random_matrix(40, 30, 3, -2.0f, 2.0f);
  // Puts one entry exactly on relu's boundary, where the random draw would be unlikely to land.
  um(0, 0) = 0.0f;
  const Matrix W = random_matrix(40, 30, 4);
  for (const InplaceCase& c : inplace_cases) {
    VarPtr u1 = leaf(um), u2 = leaf(um);
    // Adding 0 keeps the values but makes the operand an intermediate node. The gradient that the
    // operation hands back can then be read one step further up, at the leaf.
    VarPtr ref = c.out_of_place(ops::add_scalar(u1, 0.0f));
    corvane::backward(weighted_sum(ref, W));

    VarPtr x = ops::add_scalar(u2, 0.0f);
    // Taken after x exists, so that the in-place call is the one thing that could change the
    // count.
    const std::int64_t live = corvane::live_variables();
    VarPtr r = c.inplace(x);
    EXPECT_EQ(r, x) << c.name;
    EXPECT_EQ(corvane::live_variables(), live) << c.name << ": no new node";
    expect_bitwise_equal(x->value, ref->value, c.name + " value");
    corvane::backward(weighted_sum(x, W));
    expect_bitwise_equal(u2->grad, u1->grad, c.name + " gradient");
  }
}

TEST(Inplace, LeafKeepsTransformedGradient) {
  VarPtr x = leaf(random_matrix(3, 4, 5));
  const Matrix W = random_matrix(3, 4, 6);
  // x has no parent here, so the transformed gradient stays on x itself: W arrives and is tripled.
  // The result is the gradient with respect to x's value before scaling.
  ops::scale_(x, 3.0f);
  corvane::backward(weighted_sum(x, W));
  expect_bitwise_equal(x->grad, W * 3.0f, "3W");
}

TEST(Inplace, WithoutRecordingOnlyTheValueChanges) {
  for (const InplaceCase& c : inplace_cases) {
    // Covers two ways to switch recording off: an input that needs no gradient, and a NoGrad scope
    // around a trainable one. Both must change the value and leave backward_fn empty. The value
    // -0.5 changes under all three operations: to 0.875, 0 and about 0.378.
    VarPtr plain = leaf(Matrix(2, 2, -0.5f), false);
    c.inplace(plain);
    EXPECT_FALSE(static_cast<bool>(plain->backward_fn)) << c.name;
    VarPtr x = leaf(Matrix(2, 2, -0.5f));
    {
      corvane::NoGrad off;
      c.inplace(x);
    }
    EXPECT_FALSE(static_cast<bool>(x->backward_fn)) << c.name;
    expect_bitwise_equal(x->value, plain->value, c.name);
    EXPECT_NE(x->value(0, 0), -0.5f) << c.name;
  }
}

TEST(Inplace, LaterStepRunsFirstAndSeesTheFinalValue) {
  // x = sigmoid_(u) then scale_(x, 2): the scale step doubles G first, then the sigmoid step uses
  // the value after both operations, y = 2 * sigmoid(u).
  const Matrix um = random_matrix(4, 5, 7, -2.0f, 2.0f);
  const Matrix W = random_matrix(4, 5, 8);
  VarPtr u = leaf(um);
  VarPtr x = ops::add_scalar(u, 0.0f);
  ops::sigmoid_(x);
  ops::scale_(x, 2.0f);
  corvane::backward(weighted_sum(x, W));
  for (std::uint64_t k = 0; k < um.size(); ++k) {
    // The sigmoid step's factor (1 - y) * y uses the doubled value. For u = 1: y = 1.4621, so the
    // expected gradient is -0.4621 * 1.4621 * 2 = -1.351 times W.
    const double y = 2.0 * logistic(um.data()[k]);
    EXPECT_NEAR(u->grad.data()[k], (1.0 - y) * y * 2.0 * W.data()[k], 1e-5) << k;
  }
}

TEST(Inplace, ReluMasksEarlierContributionsAndEarlierNodesSeeTheNewValue) {
  const Matrix um = random_matrix(3, 6, 9, -1.0f, 1.0f);
  const Matrix wm = random_matrix(3, 6, 10);
  const Matrix W = random_matrix(3, 6, 11);
  VarPtr u = leaf(um), w = leaf(wm);
  VarPtr x = ops::add_scalar(u, 0.0f);
  VarPtr a = ops::mul(x, w);  // recorded before relu_
  ops::relu_(x);
  // Backward gives W to both a and x. The product step then reads x's already rectified value for
  // w's gradient and adds W * w to x's gradient. The relu_ step runs after that and masks the
  // whole sum. With x0 = 0.5, w = 1, W = 2: w gets 1 and u gets 2 + 2 = 4. With x0 = -0.5 both get
  // 0.
  corvane::backward(weighted_sum(ops::add(a, x), W));
  for (std::uint64_t k = 0; k < um.size(); ++k) {
    const float x0 = um.data()[k];
    const float relu = x0 > 0.0f ? x0 : 0.0f;
    const float mask = relu > 0.0f ? 1.0f : 0.0f;
    EXPECT_FLOAT_EQ(w->grad.data()[k], W.data()[k] * relu) << k;
    EXPECT_NEAR(u->grad.data()[k], mask * (double(W.data()[k]) + double(W.data()[k]) * wm.data()[k]), 1e-6) << k;
  }
}

TEST(Relu, BackwardReadsTheParentValueAsItIsWhenBackwardRuns) {
  const Matrix xm = random_matrix(4, 4, 12, -1.0f, 1.0f);
  const Matrix W = random_matrix(4, 4, 13);
  VarPtr x = leaf(xm);
  VarPtr y = ops::relu(x);
  ops::scale_(x, -1.0f);  // x's value is now -x0; its gradient will be negated
  // y's step runs first and tests x's current value -x0, so W passes where x0 < 0; the scale step
  // then negates it. For x0 = -0.5 the output was 0, yet the gradient is -W; for x0 = 0.5 it is 0.
  corvane::backward(weighted_sum(y, W));
  for (std::uint64_t k = 0; k < xm.size(); ++k)
    EXPECT_EQ(x->grad.data()[k], xm.data()[k] < 0.0f ? -W.data()[k] : 0.0f) << k;
}

}  // namespace
