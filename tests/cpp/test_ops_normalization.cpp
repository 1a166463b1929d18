/*
 * Checks layer normalisation, RMS normalisation, embedding lookup and cross-entropy against
 * formulas written out here in double precision, and pins their error messages and edge cases. The
 * usual path builds leaves, runs the op, compares its value with the reference, then calls
 * backward on a weighted sum of the output and compares each leaf's gradient with a numeric
 * gradient of the equally weighted reference. Gradients add up on a leaf across backward calls, so
 * a test that reuses one has to count the earlier pass. Other tests use inputs simple enough to
 * work out by hand, or demand identical bits from two paths to the same result.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <omp.h>

#include "ops/normalization.h"
#include "ops/shared_steps.h"
#include "op_check.h"

using corvane::VarPtr;
using corvane::Variable;
namespace ops = corvane::ops;

namespace {

using namespace op_check;

// Double references, written from the formulas: x [R, C], gamma/beta/w [C].
Doubles layernorm_ref(const Doubles& x, const Doubles& gamma, const Doubles& beta, double eps, std::uint64_t C) {
  // R is not passed but follows from x.size() / C, so x must hold whole rows. The variance divides
  // by C, not C - 1, and eps sits inside the square root; both must match the op. With C = 5 a C -
  // 1 divisor would shrink the normalised entries by about 11%.
  Doubles y(x.size());
  for (std::size_t r = 0; r < x.size() / C; ++r) {
    double mean = 0, var = 0;
    for (std::size_t j = 0; j < C; ++j) mean += x[r * C + j] / double(C);
    for (std::size_t j = 0; j < C; ++j) var += (x[r * C + j] - mean) * (x[r * C + j] - mean) / double(C);
    for (std::size_t j = 0; j < C; ++j) y[r * C + j] = (x[r * C + j] - mean) / std::sqrt(var + eps) * gamma[j] + beta[j];
  }
  return y;
}

Doubles rmsnorm_ref(const Doubles& x, const Doubles& w, std::uint64_t C) {
  // No mean is subtracted; the row is only divided by its root mean square. The 1e-5 below is a
  // literal because ops::rmsnorm is called without an eps, so it must equal the op's own. With w =
  // 1 the row [3, 4] has ms = 12.5 and gives about [0.849, 1.131].
  Doubles y(x.size());
  for (std::size_t r = 0; r < x.size() / C; ++r) {
    double ms = 0;
    for (std::size_t j = 0; j < C; ++j) ms += x[r * C + j] * x[r * C + j] / double(C);
    for (std::size_t j = 0; j < C; ++j) y[r * C + j] = x[r * C + j] / std::sqrt(ms + 1e-5) * w[j];
  }
  return y;
}

double cross_entropy_ref(const Doubles& logits, const std::vector<std::int32_t>& targets, std::uint64_t C) {
  double total = 0;
  for (std::size_t r = 0; r < targets.size(); ++r) {
    // m starts below any finite float, so the first logit replaces it even in an all-negative row.
    // Subtracting m keeps each exponent at or below 0, so s cannot overflow, and the maximum
    // itself adds 1, so the log stays finite.
    double m = -1e300, s = 0;
    for (std::size_t j = 0; j < C; ++j) m = std::max(m, logits[r * C + j]);
    for (std::size_t j = 0; j < C; ++j) s += std::exp(logits[r * C + j] - m);
    total -= logits[r * C + targets[r]] - m - std::log(s);
  }
  return total / double(targets.size());
}

}  // namespace

struct NormShape {
  std::uint64_t rows, cols;
};

// Carries one shape per run. A TEST_P on this fixture runs once for each NormShape in the
// instantiation below, so a new shape is added there.
class LayerNormShapes : public ::testing::TestWithParam<NormShape> {};

TEST_P(LayerNormShapes, ValuesAndGradientsMatchDoubleReference) {
  const auto [R, C] = GetParam();
  const float eps = 1e-5f;
  VarPtr x = leaf(random_matrix(R, C, 1, -2.0f, 2.0f));
  VarPtr gamma = leaf(random_matrix(1, C, 2, 0.5f, 1.5f));
  VarPtr beta = leaf(random_matrix(1, C, 3));
  VarPtr y = ops::layernorm(x, gamma, beta, eps);
  ASSERT_EQ(y->parents.size(), 3u);
  // The order x, gamma, beta fixes the indices 0, 1 and 2 that numeric_grad receives below, and
  // the order in which the loss lambda unpacks its argument.
  const std::vector<Doubles> in = {to_doubles(x->value), to_doubles(gamma->value), to_doubles(beta->value)};
  expect_close(y->value, layernorm_ref(in[0], in[1], in[2], eps, C), 2e-5, "y");

  // Random weights give each output its own share of the loss, so a gradient that lands in the
  // wrong entry shows up. The reference loss must use this same W.
  const Matrix W = random_matrix(R, C, 4);
  corvane::backward(weighted_sum(y, W));
  const auto loss = [&](const std::vector<Doubles>& v) { return weighted(layernorm_ref(v[0], v[1], v[2], eps, C), W); };
  expect_close(x->grad, numeric_grad(loss, in, 0), 2e-4, "dx");
  expect_close(gamma->grad, numeric_grad(loss, in, 1), 2e-4, "dgamma");
  expect_close(beta->grad, numeric_grad(loss, in, 2), 2e-4, "dbeta");
}

// The large shapes take the multi-threaded row and column paths.
INSTANTIATE_TEST_SUITE_P(LayerNorm, LayerNormShapes,
                         ::testing::Values(NormShape{1, 5}, NormShape{3, 7}, NormShape{4, 300}, NormShape{200, 300}));

TEST(LayerNorm, ConstantRowGivesBetaAndZeroXGradient) {
  Matrix xm(2, 3, 0.0f);
  for (std::uint64_t j = 0; j < 3; ++j) {
    xm(0, j) = 4.0f;
    xm(1, j) = float(j);
  }
  VarPtr x = leaf(xm);
  VarPtr gamma = leaf(Matrix(1, 3, 2.0f));
  VarPtr beta = leaf(random_matrix(1, 3, 5));
  VarPtr y = ops::layernorm(x, gamma, beta, 1e-5f);
  // The mean of three 4s is exactly 4 in float, so x - mean is exactly 0 and gamma drops out. That
  // is why beta can be compared with EXPECT_EQ and not a tolerance.
  for (std::uint64_t j = 0; j < 3; ++j) EXPECT_EQ(y->value(0, j), beta->value(0, j));
  const Matrix W = random_matrix(2, 3, 6);
  corvane::backward(weighted_sum(y, W));
  // x̂ is 0 on the constant row, so x's gradient there is (g - mean(g)) * rstd with g = G * gamma
  // and rstd = 1/sqrt(eps).
  const float rstd = 1.0f / std::sqrt(1e-5f);
  // The 2.0f is gamma's fill value. If W's row were [1, 0, 0], g would be [2, 0, 0] with mean 2/3,
  // and with rstd near 316.23 the gradients would be about [421.6, -210.8, -210.8].
  float gsum = 0.0f;
  for (std::uint64_t j = 0; j < 3; ++j) gsum += W(0, j) * 2.0f;
  for (std::uint64_t j = 0; j < 3; ++j) EXPECT_NEAR(x->grad(0, j), (W(0, j) * 2.0f - gsum / 3.0f) * rstd, 1e-3f);
}

TEST(LayerNorm, RejectsGainOrBiasOfWrongShape) {
  VarPtr x = leaf(random_matrix(2, 4, 1));
  VarPtr good = leaf(Matrix(1, 4, 1.0f));
  // One shape has a column too many, one has the right width but two rows, and one is the
  // transpose, with the right number of entries. Each goes into the gamma slot and then the beta
  // slot with a good partner, so both arguments are checked on their own.
  for (const Matrix& bad : {Matrix(1, 5, 1.0f), Matrix(2, 4, 1.0f), Matrix(4, 1, 1.0f)}) {
    EXPECT_EQ(runtime_error_of([&] { ops::layernorm(x, leaf(bad), good, 1e-5f); }),
              "layernorm: gamma/beta must be [1, cols(x)]");
    EXPECT_EQ(runtime_error_of([&] { ops::layernorm(x, good, leaf(bad), 1e-5f); }),
              "layernorm: gamma/beta must be [1, cols(x)]");
  }
}

TEST(LayerNorm, ParentsWithoutGradientAreSkipped) {
  VarPtr x = leaf(random_matrix(3, 4, 1));
  VarPtr gamma = leaf(random_matrix(1, 4, 2), false);
  VarPtr beta = leaf(random_matrix(1, 4, 3), false);
  corvane::backward(weighted_sum(ops::layernorm(x, gamma, beta, 1e-5f), random_matrix(3, 4, 4)));
  EXPECT_EQ(x->grad.rows(), 3u);
  // Zero rows means no gradient was ever stored, which is stricter than a gradient full of zeros.
  EXPECT_EQ(gamma->grad.rows(), 0u);
  EXPECT_EQ(beta->grad.rows(), 0u);

  VarPtr x2 = leaf(random_matrix(3, 4, 1), false);
  VarPtr beta2 = leaf(random_matrix(1, 4, 3));
  corvane::backward(weighted_sum(ops::layernorm(x2, gamma, beta2, 1e-5f), random_matrix(3, 4, 4)));
  EXPECT_EQ(x2->grad.rows(), 0u);
  EXPECT_EQ(gamma->grad.rows(), 0u);
  ASSERT_EQ(beta2->grad.rows(), 1u);
}

// Without recording the normalised rows are not kept apart; the value is the recorded one, bit for
// bit, under NoGrad and when no input requires a gradient.
TEST(LayerNorm, RecordsNothingWithRecordingOffAndGivesTheSameValue) {
  for (std::uint64_t rows : {2, 200}) {
    const Matrix X = random_matrix(rows, 300, 1, -2.0f, 2.0f), g = random_matrix(1, 300, 2), b = random_matrix(1, 300, 3);
    const VarPtr recorded = ops::layernorm(leaf(X), leaf(g), leaf(b), 1e-5f);
    const VarPtr constant = ops::layernorm(leaf(X, false), leaf(g, false), leaf(b, false), 1e-5f);
    // The guard lasts until the end of the loop body, so the recorded and constant results have to
    // be built above it. Moved to the top, it would turn recording off for the result that serves
    // as the yardstick.
    corvane::NoGrad off;
    const VarPtr y = ops::layernorm(leaf(X), leaf(g), leaf(b), 1e-5f);
    EXPECT_FALSE(y->requires_grad);
    EXPECT_TRUE(y->parents.empty());
    EXPECT_FALSE(y->backward_fn);
    expect_bitwise_equal(y->value, recorded->value, "under NoGrad");
    expect_bitwise_equal(constant->value, recorded->value, "without gradients");
  }
}

// bfloat16 mode's one-pass backward: x's rows bit for bit those of layernorm_backward_rows (written or
// added), the parameter sums within float rounding of layernorm_param_sums', and the same bits on one
// thread or two (its sums go by fixed blocks of rows), over row counts below, at and off those blocks.
TEST(LayerNorm, OnePassBackwardMatchesTheSeparatePasses) {
  for (const std::int64_t R : {1, 64, 200, 1100}) {
    const std::int64_t C = 40;
    std::mt19937 rng(static_cast<unsigned>(R));
    std::normal_distribution<float> nd;
    std::vector<float> x(static_cast<std::size_t>(R * C)), G(x.size()), gamma(C), beta(C);
    for (auto* v : {&x, &G, &gamma, &beta})
      for (float& e : *v) e = nd(rng);
    // The forward pass fills mean and rstd, which both backward versions read, so it must run
    // before either of them.
    std::vector<float> y(x.size()), mean(static_cast<std::size_t>(R)), rstd(mean.size());
    ops::layernorm_forward_rows(x.data(), gamma.data(), beta.data(), 1e-5f, y.data(), mean.data(), rstd.data(), R, C);
    // The nonzero starting values show that gradients are added to what is there: a version that
    // overwrote its outputs would be off by 0.25, 0.5 or -0.5.
    std::vector<float> want_dx(x.size(), 0.25f), want_dg(C, 0.5f), want_db(C, -0.5f);
    ops::layernorm_param_sums(G.data(), x.data(), mean.data(), rstd.data(), want_dg.data(), want_db.data(), R, C);
    ops::layernorm_backward_rows(G.data(), x.data(), mean.data(), rstd.data(), gamma.data(), want_dx.data(), R, C,
                                 true);
    std::vector<float> first;
    for (int threads : {1, 2}) {
      const int saved = omp_get_max_threads();
      omp_set_num_threads(threads);
      std::vector<float> dx(x.size(), 0.25f), dg(C, 0.5f), db(C, -0.5f), only_dx(x.size());
      ops::layernorm_backward_one_pass(G.data(), x.data(), mean.data(), rstd.data(), gamma.data(), dx.data(), true,
                                       dg.data(), db.data(), R, C);
      // This call covers the other mode: dx is written, not added, and null pointers stand in for
      // the two parameter sums.
      ops::layernorm_backward_one_pass(G.data(), x.data(), mean.data(), rstd.data(), gamma.data(), only_dx.data(),
                                       false, nullptr, nullptr, R, C);
      // Restored before the checks, because a failing ASSERT returns from the test at once and
      // would leave the changed thread count to later tests.
      omp_set_num_threads(saved);
      for (std::size_t k = 0; k < dx.size(); ++k) {
        ASSERT_EQ(dx[k], want_dx[k]) << "R " << R << " k " << k;
        // only_dx holds the bare gradient, so adding 0.25 here repeats the float addition that the
        // accumulating call made onto its starting value.
        ASSERT_EQ(only_dx[k] + 0.25f, want_dx[k]) << "R " << R << " k " << k;
      }
      for (std::int64_t j = 0; j < C; ++j) {
        EXPECT_NEAR(dg[j], want_dg[j], 1e-4f * (1.0f + std::fabs(want_dg[j]))) << "R " << R << " j " << j;
        EXPECT_NEAR(db[j], want_db[j], 1e-4f * (1.0f + std::fabs(want_db[j]))) << "R " << R << " j " << j;
      }
      // Appending db to dg lets one vector comparison cover both sums, and it is exact: two
      // threads must give the bits that one thread gave.
      dg.insert(dg.end(), db.begin(), db.end());
      if (threads == 1)
        first = dg;
      else
        EXPECT_EQ(dg, first) << "R " << R;
    }
  }
}

TEST(RmsNorm, ValuesAndGradientsMatchDoubleReference) {
  // In the 1 x 1 shape the output is w * x / sqrt(x * x + 1e-5), close to plus or minus w, so x's
  // gradient nearly vanishes.
  for (const NormShape s : {NormShape{1, 1}, NormShape{3, 6}, NormShape{200, 300}}) {
    VarPtr x = leaf(random_matrix(s.rows, s.cols, 7, -2.0f, 2.0f));
    VarPtr w = leaf(random_matrix(1, s.cols, 8, 0.5f, 1.5f));
    VarPtr y = ops::rmsnorm(x, w);
    const std::vector<Doubles> in = {to_doubles(x->value), to_doubles(w->value)};
    expect_close(y->value, rmsnorm_ref(in[0], in[1], s.cols), 2e-5, "y");
    const Matrix W = random_matrix(s.rows, s.cols, 9);
    corvane::backward(weighted_sum(y, W));
    const auto loss = [&](const std::vector<Doubles>& v) { return weighted(rmsnorm_ref(v[0], v[1], s.cols), W); };
    expect_close(x->grad, numeric_grad(loss, in, 0), 2e-4, "dx");
    expect_close(w->grad, numeric_grad(loss, in, 1), 2e-4, "dw");
  }
}

TEST(RmsNorm, ZeroRowGivesZerosAndNoGainGradient) {
  Matrix xm = random_matrix(2, 4, 1);
  for (std::uint64_t j = 0; j < 4; ++j) xm(1, j) = 0.0f;
  VarPtr x = leaf(xm);
  VarPtr w = leaf(random_matrix(1, 4, 2));
  VarPtr y = ops::rmsnorm(x, w);
  for (std::uint64_t j = 0; j < 4; ++j) EXPECT_EQ(y->value(1, j), 0.0f);
  // Only row 0 carries gradient, so w's gradient is row 0's contribution alone.
  Matrix W(2, 4, 0.0f);
  for (std::uint64_t j = 0; j < 4; ++j) W(1, j) = 1.0f;
  corvane::backward(weighted_sum(y, W));
  // The gain's gradient sums G * x * rrms over the rows. Row 0 adds nothing because its weights
  // are 0, and row 1 adds nothing because x is 0 there, so the result is exactly 0.
  for (std::uint64_t j = 0; j < 4; ++j) EXPECT_EQ(w->grad(0, j), 0.0f);
  // dx on the zero row is G * w * rrms, rrms = 1/sqrt(1e-5).
  for (std::uint64_t j = 0; j < 4; ++j)
    EXPECT_NEAR(x->grad(1, j), w->value(0, j) / std::sqrt(1e-5f), 1e-3f);
}

TEST(RmsNorm, RejectsGainOfWrongShape) {
  VarPtr x = leaf(random_matrix(2, 4, 1));
  for (const Matrix& bad : {Matrix(1, 3, 1.0f), Matrix(2, 4, 1.0f)})
    EXPECT_EQ(runtime_error_of([&] { ops::rmsnorm(x, leaf(bad)); }), "rmsnorm: w must be [1, cols(x)]");
}

TEST(Embedding, GathersRowsInIdOrder) {
  VarPtr table = leaf(random_matrix(5, 3, 1));
  VarPtr y = ops::embedding(table, {4, 0, 4, 2});
  ASSERT_EQ(y->value.rows(), 4u);
  ASSERT_EQ(y->value.cols(), 3u);
  const std::int32_t ids[] = {4, 0, 4, 2};
  for (std::uint64_t i = 0; i < 4; ++i)
    for (std::uint64_t j = 0; j < 3; ++j) EXPECT_EQ(y->value(i, j), table->value(std::uint64_t(ids[i]), j));
}

TEST(Embedding, BackwardScatterAddsIntoNamedRowsOnly) {
  VarPtr table = leaf(random_matrix(4, 3, 1));
  ASSERT_EQ(table->grad.rows(), 0u);
  corvane::backward(weighted_sum(ops::embedding(table, {2, 2}), Matrix(2, 3, 1.0f)));
  ASSERT_EQ(table->grad.rows(), 4u);
  ASSERT_EQ(table->grad.cols(), 3u);
  for (std::uint64_t r = 0; r < 4; ++r)
    for (std::uint64_t j = 0; j < 3; ++j) EXPECT_EQ(table->grad(r, j), r == 2 ? 2.0f : 0.0f);

  // A second lookup adds onto the existing gradient, row by row.
  const Matrix W = random_matrix(3, 3, 2);
  // Output rows 0 and 2 both read table row 0, so W's rows 0 and 2 add up there. W's row 1 goes to
  // table row 2, on top of the 2 left by the first pass.
  corvane::backward(weighted_sum(ops::embedding(table, {0, 2, 0}), W));
  for (std::uint64_t j = 0; j < 3; ++j) {
    EXPECT_FLOAT_EQ(table->grad(0, j), W(0, j) + W(2, j));
    EXPECT_FLOAT_EQ(table->grad(2, j), 2.0f + W(1, j));
    EXPECT_EQ(table->grad(1, j), 0.0f);
    EXPECT_EQ(table->grad(3, j), 0.0f);
  }
}

TEST(Embedding, RejectsIdsOutOfRangeAndEmptyLists) {
  VarPtr table = leaf(random_matrix(4, 3, 1));
  // 4 is the first id past a four-row table. In the other lists the bad id follows good ones, so
  // checking only the first id would not be enough.
  for (const std::vector<std::int32_t>& ids : {std::vector<std::int32_t>{4}, {0, -1}, {1, 2, 1000000}})
    EXPECT_EQ(runtime_error_of([&] { ops::embedding(table, ids); }), "embedding: id out of range");
  // An empty list has no bad id to report; the error comes from asking for a matrix with zero
  // rows.
  EXPECT_EQ(runtime_error_of([&] { ops::embedding(table, {}); }), "Matrix dimensions cannot be zero");
}

TEST(Embedding, TableWithoutGradientIsLeftAlone) {
  VarPtr table = leaf(random_matrix(4, 3, 1), false);
  VarPtr y = ops::embedding(table, {1});
  EXPECT_FALSE(y->requires_grad);
  EXPECT_TRUE(y->parents.empty());
}

TEST(CrossEntropy, TwoEqualLogitsGiveLnTwoAndHalfGradients) {
  VarPtr logits = leaf(Matrix(1, 2, 0.0f));
  VarPtr loss = ops::cross_entropy(logits, {1});
  ASSERT_EQ(loss->value.rows(), 1u);
  ASSERT_EQ(loss->value.cols(), 1u);
  // Both probabilities are 0.5, so the loss is -ln 0.5. The gradient is P - onehot(1) = [0.5,
  // -0.5], and with one row the division by the row count changes nothing.
  EXPECT_FLOAT_EQ(loss->value(0, 0), 0.6931472f);
  corvane::backward(loss);
  EXPECT_FLOAT_EQ(logits->grad(0, 0), 0.5f);
  EXPECT_FLOAT_EQ(logits->grad(0, 1), -0.5f);
}

TEST(CrossEntropy, UnderflowedTargetIsFlooredInTheLossOnly) {
  Matrix m(2, 2, 0.0f);
  m(0, 1) = -1000.0f;  // P(0, 1) underflows to exactly 0
  VarPtr logits = leaf(m);
  VarPtr loss = ops::cross_entropy(logits, {1, 0});
  // Without a floor, -log(0) would make the mean infinite. Row 0 counts as 27.631021 and row 1,
  // with equal logits, as ln 2, so the mean is about 14.16208.
  EXPECT_FLOAT_EQ(loss->value(0, 0), float((27.631021 + 0.6931472) / 2.0));
  corvane::backward(loss);
  // Unclamped P: row 0 is [1, 0] - onehot(1) = [1, -1], scaled by 1/rows.
  EXPECT_FLOAT_EQ(logits->grad(0, 0), 0.5f);
  EXPECT_FLOAT_EQ(logits->grad(0, 1), -0.5f);
  // Row 1 has P = [0.5, 0.5] and target 0, so P - onehot is [-0.5, 0.5], halved because there are
  // two rows.
  EXPECT_FLOAT_EQ(logits->grad(1, 0), -0.25f);
  EXPECT_FLOAT_EQ(logits->grad(1, 1), 0.25f);
}

TEST(CrossEntropy, ValueAndGradientMatchDoubleReference) {
  for (const NormShape s : {NormShape{1, 3}, NormShape{5, 7}, NormShape{64, 600}}) {
    VarPtr logits = leaf(random_matrix(s.rows, s.cols, 11, -4.0f, 4.0f));
    std::vector<std::int32_t> targets(s.rows);
    // The modulus keeps targets inside [0, cols). With 600 columns the first rows get 3, 10 and
    // 17; with 7 columns each row gets 3.
    for (std::size_t r = 0; r < targets.size(); ++r) targets[r] = std::int32_t((r * 7 + 3) % s.cols);
    VarPtr loss = ops::cross_entropy(logits, targets);
    const Doubles in = to_doubles(logits->value);
    EXPECT_NEAR(loss->value(0, 0), cross_entropy_ref(in, targets, s.cols), 1e-5);
    // G = 3 through the weighted root: the gradient scales with G(0, 0).
    corvane::backward(weighted_sum(loss, Matrix(1, 1, 3.0f)));
    const auto fn = [&](const std::vector<Doubles>& v) { return 3.0 * cross_entropy_ref(v[0], targets, s.cols); };
    expect_close(logits->grad, numeric_grad(fn, {in}, 0), 1e-4, "dlogits");
  }
}

TEST(CrossEntropy, RejectsWrongTargetCountBeforeRange) {
  VarPtr logits = leaf(random_matrix(3, 2, 1));
  EXPECT_EQ(runtime_error_of([&] { ops::cross_entropy(logits, {0, 1}); }), "cross_entropy: one target per row");
  // This list is wrong twice, two targets for three rows and a 9 with only two columns, and the
  // count error must win.
  EXPECT_EQ(runtime_error_of([&] { ops::cross_entropy(logits, {0, 9}); }), "cross_entropy: one target per row");
  EXPECT_EQ(runtime_error_of([&] { ops::cross_entropy(logits, {0, 1, 0, 1}); }), "cross_entropy: one target per row");
  EXPECT_EQ(runtime_error_of([&] { ops::cross_entropy(logits, {0, 1, 2}); }), "cross_entropy: target out of range");
  EXPECT_EQ(runtime_error_of([&] { ops::cross_entropy(logits, {-1, 1, 0}); }), "cross_entropy: target out of range");
}
