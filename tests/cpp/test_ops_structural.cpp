/*
 * Checks the ops that rearrange, reduce, multiply or mask matrices, then looks closer at linear,
 * dropout and gradient clipping. A table pairs ops with double-precision references and with rules
 * that derive operand shapes from a base shape, and one shared fixture runs its rows. Fused forms
 * of linear must equal the composed ops bit for bit, on separate leaves with equal data so that
 * neither graph adds to the other's gradients. Dropout masks are predicted by redrawing the seed's
 * random stream. Several tests compare the count of live variables around a call to show that it
 * leaves nothing behind.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "ops/elementwise.h"
#include "ops/structural.h"
#include "op_check.h"

using corvane::Variable;
using corvane::VarPtr;
namespace ops = corvane::ops;
using namespace op_check;

namespace {

// These constants sit at namespace scope so that the captureless lambdas in the table can read
// them, and so that an op and its reference use the same values.
const float kEps = 1e-5f;
const float kDropP = 0.25f;
const std::uint64_t kDropSeed = 1234;

// Keep decisions for n entries, drawn independently of the library: the standard library's
// canonical float from MT19937-64 is float(w) / 2^64, clamped below 1.
std::vector<bool> oracle_keep(std::uint64_t n, float p, std::uint64_t seed) {
  // One 64-bit word is drawn per entry, in storage order, so entry k depends on the k draws before
  // it. Skipping or reordering draws would shift the rest of the mask.
  std::mt19937_64 gen(seed);
  const float keep = 1.0f - p;
  std::vector<bool> kept(n);
  // The comparison is strict and the draw lies in [0, 1). With p = 0.25 an entry survives when its
  // draw is below 0.75, and a draw of exactly 0.75 drops it.
  for (std::uint64_t k = 0; k < n; ++k) kept[k] = keep > std::generate_canonical<float, 64>(gen);
  return kept;
}

// Each entry gives a name, a function from the base shape to the operand shapes, the op call, and
// a reference on double matrices; some end with a number of their own. The references must stay
// independent of the library's ops, or a shared mistake would pass.
std::vector<OpCase> structural_cases() {
  std::vector<OpCase> cs;
  cs.push_back({"rms_row", [](Shape b) { return std::vector<Shape>{b}; },
                [](auto& v) { return ops::rms_row(v[0], kEps); },
                [](auto& d) {
                  // eps is added to the mean square before the root, so a zero row gives sqrt(eps)
                  // and keeps a finite gradient. The row [3, 4] gives sqrt(12.5 + 1e-5), about
                  // 3.5355.
                  DMat y(d[0].r, 1);
                  for (std::uint64_t i = 0; i < d[0].r; ++i) {
                    double ss = 0.0;
                    for (std::uint64_t j = 0; j < d[0].c; ++j) ss += d[0](i, j) * d[0](i, j);
                    y(i, 0) = std::sqrt(ss / double(d[0].c) + double(kEps));
                  }
                  return y;
                }});
  cs.push_back({"mean", [](Shape b) { return std::vector<Shape>{b}; }, [](auto& v) { return ops::mean(v[0]); },
                [](auto& d) {
                  // The sum below builds up in place, so it relies on a new DMat starting at zero.
                  DMat y(1, 1);
                  for (double x : d[0].v) y.v[0] += x;
                  y.v[0] /= double(d[0].v.size());
                  return y;
                },
                1e-4});
  cs.push_back({"transpose", [](Shape b) { return std::vector<Shape>{b}; },
                [](auto& v) { return ops::transpose(v[0]); },
                [](auto& d) {
                  DMat y(d[0].c, d[0].r);
                  for (std::uint64_t i = 0; i < d[0].r; ++i)
                    for (std::uint64_t j = 0; j < d[0].c; ++j) y(j, i) = d[0](i, j);
                  return y;
                }});
  // Columns [1, cols + 1) of a [rows, cols + 3] input.
  cs.push_back({"slice_cols", [](Shape b) { return std::vector<Shape>{{b.rows, b.cols + 3}}; },
                [](auto& v) { return ops::slice_cols(v[0], 1, v[0]->value.cols() - 2); },
                [](auto& d) {
                  // For a base of 5 columns the input has 8 and the op takes [1, 6), leaving one
                  // column out in front and two behind. Those columns must come back with zero
                  // gradient. Here d[0].c - 3 recovers the base width.
                  DMat y(d[0].r, d[0].c - 3);
                  for (std::uint64_t i = 0; i < y.r; ++i)
                    for (std::uint64_t j = 0; j < y.c; ++j) y(i, j) = d[0](i, j + 1);
                  return y;
                }});
  cs.push_back({"concat_cols",
                [](Shape b) { return std::vector<Shape>{b, {b.rows, 1}, {b.rows, b.cols + 2}}; },
                [](auto& v) { return ops::concat_cols(v); },
                [](auto& d) {
                  std::uint64_t total = 0;
                  for (const DMat& m : d) total += m.c;
                  DMat y(d[0].r, total);
                  // off is the output column where the current input starts. The widths differ on
                  // purpose: for a base of 5 columns they are 5, 1 and 7, with offsets 0, 5 and 6
                  // and a total of 13.
                  std::uint64_t off = 0;
                  for (const DMat& m : d) {
                    for (std::uint64_t i = 0; i < m.r; ++i)
                      for (std::uint64_t j = 0; j < m.c; ++j) y(i, off + j) = m(i, j);
                    off += m.c;
                  }
                  return y;
                }});
  cs.push_back({"matmul", [](Shape b) { return std::vector<Shape>{b, {b.cols, 7}}; },
                [](auto& v) { return ops::matmul(v[0], v[1]); },
                [](auto& d) {
                  DMat y(d[0].r, d[1].c);
                  for (std::uint64_t i = 0; i < y.r; ++i)
                    for (std::uint64_t j = 0; j < y.c; ++j)
                      for (std::uint64_t k = 0; k < d[0].c; ++k) y(i, j) += d[0](i, k) * d[1](k, j);
                  return y;
                }});
  cs.push_back({"dropout", [](Shape b) { return std::vector<Shape>{b}; },
                [](auto& v) { return ops::dropout(v[0], kDropP, kDropSeed); },
                [](auto& d) {
                  const std::vector<bool> kept = oracle_keep(d[0].v.size(), kDropP, kDropSeed);
                  // The factor is rounded in float first and only then widened, as 1/0.75 in
                  // double would differ slightly from a float scale. With the seed fixed the mask
                  // does not depend on x, so the op is linear and central differences apply.
                  const double factor = double(1.0f / (1.0f - kDropP));
                  DMat y = d[0];
                  for (std::size_t k = 0; k < y.v.size(); ++k) y.v[k] = kept[k] ? factor * y.v[k] : 0.0;
                  return y;
                },
                1e-6});
  return cs;
}

using StructuralOps = OpCaseTest;

TEST_P(StructuralOps, MatchDoubleReferenceAndCentralDifferences) { check(); }

INSTANTIATE_TEST_SUITE_P(Table, StructuralOps, op_case_table(structural_cases()), op_case_name);

TEST(StructuralErrors, ChecksThrowExactMessagesAndRecordNothing) {
  const VarPtr x = leaf(Matrix(2, 3, 1.0f));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::function<void()> call;
    std::string message;
  };
  // x has 3 columns, so the slices cover an empty range, a reversed one, one past the end and an
  // empty one at the end. A NaN rate compares false with everything, so a test for p < 0 or p >= 1
  // alone would let it through.
  const std::vector<Case> cases = {
      {[&] { ops::slice_cols(x, 1, 1); }, "slice_cols: bad range"},
      {[&] { ops::slice_cols(x, 2, 1); }, "slice_cols: bad range"},
      {[&] { ops::slice_cols(x, 0, 4); }, "slice_cols: bad range"},
      {[&] { ops::slice_cols(x, 3, 3); }, "slice_cols: bad range"},
      {[&] { ops::concat_cols({}); }, "concat_cols: empty input"},
      {[&] { ops::concat_cols({x, leaf(Matrix(3, 3, 1.0f))}); }, "concat_cols: row mismatch"},
      {[&] { ops::matmul(x, leaf(Matrix(2, 3, 1.0f))); }, "matmul: inner dimensions disagree"},
      {[&] { ops::dropout(x, 1.0f, 1); }, "dropout: p must be in [0, 1)"},
      {[&] { ops::dropout(x, 1.5f, 1); }, "dropout: p must be in [0, 1)"},
      {[&] { ops::dropout(x, -0.1f, 1); }, "dropout: p must be in [0, 1)"},
      {[&] { ops::dropout(x, nan, 1); }, "dropout: p must be in [0, 1)"},
      {[&] { ops::dropout(x, -std::numeric_limits<float>::infinity(), 1); }, "dropout: p must be in [0, 1)"},
  };
  for (const Case& c : cases) {
    // Taken before each call, because some calls build extra leaves of their own. Those are
    // released as the exception unwinds, so the count must return to this value.
    const std::int64_t live = corvane::live_variables();
    expect_error<std::runtime_error>(c.call, c.message);
    EXPECT_EQ(corvane::live_variables(), live) << c.message;
  }
}

TEST(Mean, OfOnesIsOneAndSpreadsGradientEvenly) {
  VarPtr x = leaf(Matrix(2, 3, 1.0f));
  VarPtr m = ops::mean(x);
  EXPECT_EQ(m->value(0, 0), 1.0f);
  corvane::backward(m);
  // The root's gradient is kept between passes. The first pass adds 1/6 to each entry and the
  // second 2/6, so each ends at 3/6 = 0.5.
  corvane::backward(m);  // second pass: G = 2
  for (std::uint64_t k = 0; k < 6; ++k) EXPECT_FLOAT_EQ(x->grad.data()[k], 1.0f / 6.0f * 3.0f);
}

TEST(SliceCols, FullRangeIsACopyWithGradientG) {
  VarPtr x = leaf(random_matrix(3, 4, 1));
  VarPtr y = ops::slice_cols(x, 0, 4);
  expect_bitwise_equal(y->value, x->value, "copy");
  const Matrix W = random_matrix(3, 4, 2);
  corvane::backward(weighted_sum(y, W));
  expect_bitwise_equal(x->grad, W, "G");
}

TEST(ConcatCols, SingleInputIsACopy) {
  VarPtr x = leaf(random_matrix(3, 4, 1));
  VarPtr y = ops::concat_cols({x});
  // The handles are compared here, not the values: even a single input gets a new node, unlike
  // dropout at rate zero, which returns its input.
  EXPECT_NE(y, x);
  expect_bitwise_equal(y->value, x->value, "copy");
}

TEST(Matmul, GradientShapesFollowTheOperands) {
  VarPtr a = leaf(random_matrix(2, 3, 1)), b = leaf(random_matrix(3, 4, 2));
  VarPtr y = ops::matmul(a, b);
  ASSERT_EQ(y->value.rows(), 2u);
  ASSERT_EQ(y->value.cols(), 4u);
  // With G of shape [2, 4], a's gradient is G times b transposed, [2, 4] by [4, 3], and b's is a
  // transposed times G, [3, 2] by [2, 4]. No two dimensions of a product are equal, so a missing
  // transpose cannot go unnoticed.
  corvane::backward(weighted_sum(y, random_matrix(2, 4, 3)));
  EXPECT_EQ(a->grad.rows(), 2u);
  EXPECT_EQ(a->grad.cols(), 3u);
  EXPECT_EQ(b->grad.rows(), 3u);
  EXPECT_EQ(b->grad.cols(), 4u);
}

// linear is add_bias(matmul(x, w), b) as one node over (x, w, b): the same value and leaf gradients,
// bit for bit, on the unpacked path and on a packed, threaded one, without keeping the product.
TEST(Linear, IsMatmulThenAddBiasBitForBitInOneNode) {
  struct Case {
    std::uint64_t rows, in, out;
    bool x_grad;
  };
  for (const Case& c : {Case{2, 3, 4, true}, Case{70, 130, 520, true}, Case{70, 130, 520, false}}) {
    SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.in) + "->" + std::to_string(c.out));
    const Matrix X = random_matrix(c.rows, c.in, 1), W = random_matrix(c.in, c.out, 2);
    const Matrix B = random_matrix(1, c.out, 3), G = random_matrix(c.rows, c.out, 4);
    VarPtr x1 = leaf(X, c.x_grad), w1 = leaf(W), b1 = leaf(B);
    VarPtr x2 = leaf(X, c.x_grad), w2 = leaf(W), b2 = leaf(B);
    VarPtr fused = ops::linear(x1, w1, b1);
    VarPtr composed = ops::add_bias(ops::matmul(x2, w2), b2);
    expect_bitwise_equal(fused->value, composed->value, "y");
    // The exact parent list shows that no intermediate product node is held, and it fixes the
    // order of the inputs.
    EXPECT_EQ(fused->parents, (std::vector<VarPtr>{x1, w1, b1}));
    corvane::backward(weighted_sum(fused, G));
    corvane::backward(weighted_sum(composed, G));
    expect_bitwise_equal(w1->grad, w2->grad, "dw");
    expect_bitwise_equal(b1->grad, b2->grad, "db");
    if (c.x_grad) expect_bitwise_equal(x1->grad, x2->grad, "dx");
    // Runs in the case without an x gradient too, where there are no bits to compare: both
    // versions must then agree on whether a gradient was stored at all.
    EXPECT_EQ(x1->grad.rows(), x2->grad.rows());
  }
}

// linear with a residual is add(residual, linear(x, w, b)) as one node over (x, w, b, residual): the
// same value and leaf gradients, bit for bit, also when the residual takes part in another branch
// (a residual stream, whose gradient gets two contributions) or needs no gradient.
TEST(Linear, WithAResidualIsAddOfLinearBitForBitInOneNode) {
  struct Case {
    std::uint64_t rows, in, out;
    bool residual_grad;
  };
  for (const Case& c : {Case{2, 3, 4, true}, Case{70, 130, 520, true}, Case{70, 130, 520, false}}) {
    SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.in) + "->" + std::to_string(c.out));
    const Matrix X = random_matrix(c.rows, c.in, 1), W = random_matrix(c.in, c.out, 2);
    const Matrix B = random_matrix(1, c.out, 3), G = random_matrix(c.rows, c.out, 4);
    const Matrix R = random_matrix(c.rows, c.out, 5), G2 = random_matrix(c.rows, c.out, 6);
    VarPtr x1 = leaf(X), w1 = leaf(W), b1 = leaf(B), r1 = leaf(R, c.residual_grad);
    VarPtr x2 = leaf(X), w2 = leaf(W), b2 = leaf(B), r2 = leaf(R, c.residual_grad);
    VarPtr fused = ops::linear(x1, w1, b1, r1);
    VarPtr composed = ops::add(r2, ops::linear(x2, w2, b2));
    expect_bitwise_equal(fused->value, composed->value, "y");
    EXPECT_EQ(fused->parents, (std::vector<VarPtr>{x1, w1, b1, r1}));
    // The residual feeds both the linear node and a gelu branch, so its gradient is a sum of two
    // parts. Float addition depends on order, so both losses are written with their branches in
    // the same order.
    corvane::backward(ops::add(weighted_sum(fused, G), weighted_sum(ops::gelu(r1), G2)));
    corvane::backward(ops::add(weighted_sum(composed, G), weighted_sum(ops::gelu(r2), G2)));
    expect_bitwise_equal(w1->grad, w2->grad, "dw");
    expect_bitwise_equal(b1->grad, b2->grad, "db");
    expect_bitwise_equal(x1->grad, x2->grad, "dx");
    if (c.residual_grad) expect_bitwise_equal(r1->grad, r2->grad, "dr");
    EXPECT_EQ(r1->grad.rows(), r2->grad.rows());
  }
  const VarPtr x = leaf(Matrix(2, 3, 1.0f)), w = leaf(Matrix(3, 4, 1.0f)), b = leaf(Matrix(1, 4, 1.0f));
  // The product is [2, 4] and the residual [2, 3]. The failure is an std::invalid_argument from
  // the addition, not the std::runtime_error that linear's other shape checks give.
  expect_error<std::invalid_argument>([&] { ops::linear(x, w, b, leaf(Matrix(2, 3, 1.0f))); },
                                      "Matrix dimensions must match for addition");
}

TEST(Linear, ChecksTheProductFirstThenTheBiasAndRecordsNothing) {
  const VarPtr x = leaf(Matrix(2, 3, 1.0f)), w = leaf(Matrix(3, 4, 1.0f));
  const VarPtr bad_w = leaf(Matrix(2, 4, 1.0f)), bad_b = leaf(Matrix(1, 5, 1.0f)), tall_b = leaf(Matrix(2, 4, 1.0f));
  const std::int64_t live = corvane::live_variables();
  // Both operands are wrong here, and the product's message must win. The two calls after it use a
  // good w, so they reach the bias check, once with a wrong width and once with two rows.
  expect_error<std::runtime_error>([&] { ops::linear(x, bad_w, bad_b); }, "matmul: inner dimensions disagree");
  expect_error<std::runtime_error>([&] { ops::linear(x, w, bad_b); }, "add_bias: bias must be [1, cols(x)]");
  expect_error<std::runtime_error>([&] { ops::linear(x, w, tall_b); }, "add_bias: bias must be [1, cols(x)]");
  EXPECT_EQ(corvane::live_variables(), live);
}

// Without recording the product is not kept on its own; the result is the same leaf value, bit for
// bit, under NoGrad and when no input requires a gradient.
TEST(Linear, WithoutRecordingGivesALeafOfTheSameValue) {
  for (std::uint64_t rows : {3, 70}) {
    const std::uint64_t in = rows == 3 ? 2 : 130, out = rows == 3 ? 5 : 520;
    const Matrix X = random_matrix(rows, in, 1), W = random_matrix(in, out, 2), B = random_matrix(1, out, 3);
    const VarPtr recorded = ops::linear(leaf(X), leaf(W), leaf(B));
    VarPtr unrecorded, constant;
    {
      // The inner scope ends the guard before the constant case is built, so that case depends on
      // the inputs' flags alone. The results are declared outside to outlive it.
      corvane::NoGrad guard;
      unrecorded = ops::linear(leaf(X), leaf(W), leaf(B));
    }
    constant = ops::linear(leaf(X, false), leaf(W, false), leaf(B, false));
    for (const VarPtr& y : {unrecorded, constant}) {
      EXPECT_FALSE(y->requires_grad);
      EXPECT_TRUE(y->parents.empty());
      EXPECT_FALSE(static_cast<bool>(y->backward_fn));
      expect_bitwise_equal(y->value, recorded->value, "y");
    }
  }
}

TEST(Dropout, ZeroRateReturnsTheInputHandle) {
  // Negative zero compares equal to zero, so it must pass the range check and take the same
  // shortcut, with no new variable made.
  for (float p : {0.0f, -0.0f}) {
    VarPtr x = leaf(random_matrix(3, 3, 1));
    const std::int64_t live = corvane::live_variables();
    EXPECT_EQ(ops::dropout(x, p, 7), x);
    EXPECT_EQ(corvane::live_variables(), live);
  }
}

TEST(Dropout, MaskIsBitExactAndReproducibleFromTheSeed) {
  const Matrix xm = random_matrix(37, 29, 2, 0.5f, 1.5f);  // no zeros: a zero output means dropped
  const float p = 0.4f;
  const float factor = 1.0f / (1.0f - p);
  // The largest 64-bit seed is included because narrowing it on the way to the generator would
  // give a different mask.
  for (std::uint64_t seed : {0ull, 1ull, 5489ull, 0xFFFFFFFFFFFFFFFFull}) {
    VarPtr x = leaf(xm);
    VarPtr y = ops::dropout(x, p, seed);
    const std::vector<bool> kept = oracle_keep(xm.size(), p, seed);
    for (std::uint64_t k = 0; k < xm.size(); ++k)
      ASSERT_EQ(y->value.data()[k], kept[k] ? factor * xm.data()[k] : 0.0f) << "seed " << seed << " entry " << k;
    expect_bitwise_equal(ops::dropout(leaf(xm), p, seed)->value, y->value, "same seed");

    // Backward regenerates the same mask: exactly the same entries survive, scaled by factor.
    const Matrix W = random_matrix(37, 29, 3);
    corvane::backward(weighted_sum(y, W));
    for (std::uint64_t k = 0; k < xm.size(); ++k)
      ASSERT_EQ(x->grad.data()[k], kept[k] ? factor * W.data()[k] : 0.0f) << "seed " << seed << " entry " << k;
  }
}

TEST(Dropout, MaskStatisticsFollowTheRate) {
  const Matrix ones(200, 200, 1.0f);
  for (float p : {0.1f, 0.5f, 0.9f}) {
    const Matrix y = ops::dropout(leaf(ones), p, 42)->value;
    const float factor = 1.0f / (1.0f - p);
    std::uint64_t kept = 0;
    for (std::uint64_t k = 0; k < y.size(); ++k) {
      const float v = y.data()[k];
      // Exact equality works because factor is computed with the same float expression the op's
      // scale must match; a kept entry is 1 * factor.
      ASSERT_TRUE(v == 0.0f || v == factor) << v;
      kept += v != 0.0f;
    }
    // The tolerance below is five standard deviations at p = 0.5, the widest case. The seed is
    // fixed, so the outcome does not vary from run to run.
    const double frac = double(kept) / double(y.size());
    // 40,000 draws: the standard deviation of the kept fraction is at most 0.0025.
    EXPECT_NEAR(frac, 1.0 - p, 0.0125) << "p " << p;
  }
  const Matrix a = ops::dropout(leaf(ones), 0.5f, 1)->value;
  const Matrix b = ops::dropout(leaf(ones), 0.5f, 2)->value;
  std::uint64_t differ = 0;
  for (std::uint64_t k = 0; k < a.size(); ++k) differ += a.data()[k] != b.data()[k];
  // At rate 0.5 two independent masks differ in about half of the 40,000 entries, near 20,000,
  // well above the limit of 13,333.
  EXPECT_GT(differ, a.size() / 3) << "different seeds draw different masks";
}

// Clipping: the norm is accumulated in double, returned before clipping, and applied to every
// gradient whatever the handle's requires_grad.

VarPtr with_grad(const Matrix& g, bool requires_grad = true) {
  VarPtr v = leaf(Matrix(g.rows(), g.cols(), 0.0f), requires_grad);
  // Calling accumulate directly stores a gradient without a backward pass, even on a handle that
  // does not require one, which the clipping tests rely on.
  v->accumulate(g);
  return v;
}

TEST(ClipGradNorm, EmptyListGivesZero) { EXPECT_EQ(ops::clip_grad_norm({}, 1.0f), 0.0f); }

TEST(ClipGradNorm, ScalesEveryGradientWhenTheNormExceedsTheLimit) {
  Matrix g1(1, 2, 0.0f), g2(2, 1, 0.0f);
  g1(0, 0) = 3.0f;
  g2(0, 0) = 4.0f;
  g2(1, 0) = 12.0f;  // norm 13
  VarPtr a = with_grad(g1), b = with_grad(g2, false);
  VarPtr empty = leaf(Matrix(2, 2, 1.0f));  // no gradient: contributes nothing
  // The squares 9 + 16 + 144 make 169, so the norm is 13 and a limit of 6.5 scales by exactly 0.5.
  // An extra small term in the divisor would break the exact comparisons below.
  EXPECT_EQ(ops::clip_grad_norm({a, empty, b}, 6.5f), 13.0f);
  EXPECT_EQ(a->grad(0, 0), 1.5f);
  EXPECT_EQ(a->grad(0, 1), 0.0f);
  EXPECT_EQ(b->grad(0, 0), 2.0f);
  EXPECT_EQ(b->grad(1, 0), 6.0f);
  EXPECT_EQ(empty->grad.rows(), 0u);
}

TEST(ClipGradNorm, LeavesGradientsAloneAtOrBelowTheLimit) {
  const Matrix g = random_matrix(5, 7, 1);
  double ss = 0.0;
  for (std::uint64_t k = 0; k < g.size(); ++k) ss += double(g.data()[k]) * g.data()[k];
  const float norm = float(std::sqrt(ss));
  // The first limit equals the norm as returned in float. Nothing may be scaled there, not even by
  // a factor one rounding step away from 1.
  for (float limit : {norm, norm * 2.0f, std::numeric_limits<float>::infinity()}) {
    VarPtr v = with_grad(g);
    EXPECT_EQ(ops::clip_grad_norm({v}, limit), norm);
    expect_bitwise_equal(v->grad, g, "unchanged");
  }
  VarPtr zero = with_grad(Matrix(2, 2, 0.0f));
  // Norm and limit are both 0, so computing limit / norm would give NaN and spoil the gradients.
  EXPECT_EQ(ops::clip_grad_norm({zero}, 0.0f), 0.0f);
  expect_bitwise_equal(zero->grad, Matrix(2, 2, 0.0f), "zero stays zero");
}

// A negative bound would reverse the gradients, a NaN one poison them: refused before anything changes.
TEST(ClipGradNorm, RefusesNegativeAndNaNBounds) {
  const struct {
    float max_norm;
    const char* message;
  } cases[] = {
      {-1.0f, "clip_grad_norm: max_norm must be non-negative, got -1"},
      {-std::numeric_limits<float>::infinity(), "clip_grad_norm: max_norm must be non-negative, got -inf"},
      {std::numeric_limits<float>::quiet_NaN(), "clip_grad_norm: max_norm must be non-negative, got nan"},
  };
  for (const auto& c : cases) {
    const Matrix g = random_matrix(2, 3, 2);
    VarPtr v = with_grad(g);
    try {
      ops::clip_grad_norm({v}, c.max_norm);
      // Reached only if the call returns normally. ADD_FAILURE records that without leaving the
      // test, so the gradient check below still runs.
      ADD_FAILURE() << "no error for " << c.max_norm;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    expect_bitwise_equal(v->grad, g, "untouched");
  }
}

TEST(ClipGradNorm, AccumulatesSquaresInDouble) {
  // 1e8 + 1000 * 1: in float every +1 would vanish (spacing 8 at 1e8) and the norm would be 1e4.
  Matrix g(1, 1001, 1.0f);
  g(0, 0) = 1e4f;
  VarPtr v = with_grad(g);
  // The sum is 100,001,000 and its root about 10,000.05, which a float can tell from 10,000. The
  // limit is far above the norm, so no scaling takes part.
  EXPECT_EQ(ops::clip_grad_norm({v}, 1e9f), float(std::sqrt(1e8 + 1000.0)));
  // Guards the test itself: if the two values rounded to the same float, the check above could not
  // tell a double sum from a float one.
  EXPECT_NE(float(std::sqrt(1e8 + 1000.0)), 1e4f);
}

}  // namespace
