/*
 * Checks linear attention and a state-space scan against slow, direct loops in double. The first
 * tests call the KimiLinearAttention kernel on plain matrices, and the later ones go through the
 * graph operations kimi_attention and ssm_scan. For gradients, push_gradient seeds an output and
 * runs its one backward step, and expect_gradient_matches compares what reached each input with
 * central differences of the reference. Inputs come from a fixed-seed generator in each test, so
 * the order of the draws is part of the test data. Further tests fix sequence boundaries,
 * oversized inputs, refused shapes and which inputs receive a gradient.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "ops/kimi_kernel.h"
#include "ops/linear_attention.h"
#include "op_check.h"

using corvane::NoGrad;
using corvane::Variable;
using corvane::VarPtr;
using corvane::kimi::KimiLinearAttention;
namespace ops = corvane::ops;

namespace {

using op_check::DMat;
using op_check::leaf;
using op_check::runtime_error_of;
using op_check::weighted;

// A test input: uniform in [-2, 2), drawn in turn from the test's generator.
Matrix draw(std::uint64_t rows, std::uint64_t cols, std::mt19937& rng) {
  // Each call advances rng, so adding, removing or reordering draws changes all later matrices in
  // the same test.
  return op_check::random_matrix(rows, cols, rng, -2.0f, 2.0f);
}

// Runs y's own backward step with output gradient g (no [1,1] root needed).
void push_gradient(const VarPtr& y, const Matrix& g) {
  // Runs a single step and doesn't walk the graph, so gradients reach y's direct parents and go no
  // further. y must have been recorded: calling an empty backward_fn throws
  // std::bad_function_call.
  y->accumulate(g);
  y->backward_fn();
}

// Both branches give value 1 and slope 1 at v = 0, so there is no kink to upset the central
// differences.
double phi(double v) { return v > 0 ? v + 1 : std::exp(v); }

// Per-channel linear attention over stacked sequences of t_len rows, in double.
DMat kimi_reference(const DMat& q, const DMat& k, const DMat& v, bool causal, std::uint64_t t_len) {
  // The width comes from q, so extra columns of v are never read. t_len must be nonzero, or the
  // outer loop would not advance, and must divide q.r, or the last sequence would run past the
  // end.
  const std::uint64_t d = q.c;
  DMat y(q.r, d);
  for (std::uint64_t r0 = 0; r0 < q.r; r0 += t_len)
    for (std::uint64_t j = 0; j < d; ++j) {
      // The totals need a full pass over the sequence before the first output row; they serve the
      // non-causal case. Being declared inside the r0 loop, they start again at 0 for each
      // sequence.
      double s_total = 0, z_total = 0;
      for (std::uint64_t i = r0; i < r0 + t_len; ++i) {
        s_total += phi(k(i, j)) * v(i, j);
        z_total += phi(k(i, j));
      }
      double s = 0, z = 0;
      for (std::uint64_t i = r0; i < r0 + t_len; ++i) {
        // Row i is added before it is used, so a causal output includes its own row and Z is never
        // an empty sum. With q = k = 0 and v = {2, 4}, phi is 1 throughout: causal gives 2 / 1 = 2
        // then 6 / 2 = 3, non-causal gives 3 twice.
        s += phi(k(i, j)) * v(i, j);
        z += phi(k(i, j));
        const double ss = causal ? s : s_total, zz = causal ? z : z_total;
        y(i, j) = phi(q(i, j)) * ss / std::max(zz, 1e-8);
      }
    }
  return y;
}

// h_t = A h_{t-1} + B * x_t, y_t = C * h_t + D x_t, in double.
DMat ssm_reference(const DMat& x, const DMat& a, const DMat& b, const DMat& c, const DMat& d) {
  const std::uint64_t n = x.c;
  DMat y(x.r, n);
  // The state starts at zero. With n = 1, A = 0.5, B = 1, C = 2, D = 0 and x = {1, 1}, h becomes 1
  // then 1.5, and y is 2 then 3.
  std::vector<double> h(n, 0.0), h2(n);
  for (std::uint64_t t = 0; t < x.r; ++t) {
    for (std::uint64_t j = 0; j < n; ++j) {
      // The new state is built in h2 because each channel needs the whole previous h. Writing into
      // h directly would let later channels read entries that are already updated.
      h2[j] = b(j, 0) * x(t, j);
      for (std::uint64_t k = 0; k < n; ++k) h2[j] += a(j, k) * h[k];
    }
    h = h2;
    // Uses the state after this step's update. C weights each channel separately, while the single
    // entry of D is shared by all channels.
    for (std::uint64_t k = 0; k < n; ++k) y(t, k) = c(0, k) * h[k] + d(0, 0) * x(t, k);
  }
  return y;
}

// Central differences of L = sum(W * f(inputs)) in double with respect to inputs[which], compared
// with the analytic gradient.
void expect_gradient_matches(const std::function<DMat(const std::vector<DMat>&)>& f, std::vector<DMat> inputs,
                             std::size_t which, const Matrix& w, const Matrix& analytic) {
  const double h = 1e-6;
  // inputs was passed by value, so the nudges below stay inside this function and the caller can
  // reuse its list for the next input.
  DMat& p = inputs[which];
  // The shape check comes first because analytic is indexed by p's entry count below. A failed
  // ASSERT returns from this helper only; the calling test continues.
  ASSERT_EQ(analytic.rows(), p.r);
  ASSERT_EQ(analytic.cols(), p.c);
  for (std::uint64_t e = 0; e < p.v.size(); ++e) {
    const double saved = p.v[e];
    p.v[e] = saved + h;
    const double up = weighted(f(inputs).v, w);
    p.v[e] = saved - h;
    const double down = weighted(f(inputs).v, w);
    // Restored from the saved copy, since adding and then subtracting h may not give back the same
    // double.
    p.v[e] = saved;
    const double fd = (up - down) / (2 * h);
    // The tolerance is absolute for small gradients and relative above 1: 0.002 for fd = 0.1, but
    // 0.1 for fd = 50.
    EXPECT_NEAR(analytic.data()[e], fd, 2e-3 * std::max(1.0, std::fabs(fd))) << "input " << which << " entry " << e;
  }
}

// Allows tol for entries up to magnitude 1 and a relative tol beyond that: with tol = 1e-5, a
// wanted 20 may be off by 2e-4.
void expect_matrix_near(const Matrix& got, const DMat& want, double tol) {
  ASSERT_EQ(got.rows(), want.r);
  ASSERT_EQ(got.cols(), want.c);
  for (std::uint64_t e = 0; e < want.v.size(); ++e)
    EXPECT_NEAR(got.data()[e], want.v[e], tol * std::max(1.0, std::fabs(want.v[e]))) << "entry " << e;
}

}  // namespace

TEST(KimiKernel, FeatureMapAndItsGradientAtKnownPoints) {
  Matrix x(1, 4, 0.0f);
  x(0, 1) = 1.0f;
  x(0, 2) = -1.0f;
  x(0, 3) = 2.0f;
  const Matrix f = KimiLinearAttention::feature_map(x), g = KimiLinearAttention::feature_map_grad(x);
  const float e1 = std::exp(-1.0f);
  // The comparison is exact, so the third entry repeats the rounding of (exp(x) - 1) + 1 in float,
  // which can differ from exp(x) in the last bits. The gradient has no such detour and is compared
  // with e1 itself.
  const float want_f[] = {1.0f, 2.0f, (e1 - 1.0f) + 1.0f, 3.0f};
  const float want_g[] = {1.0f, 1.0f, e1, 1.0f};
  for (int j = 0; j < 4; ++j) {
    EXPECT_EQ(f(0, j), want_f[j]) << j;
    EXPECT_EQ(g(0, j), want_g[j]) << j;
  }
}

TEST(KimiKernel, SafeDivideClampsMagnitudeAndKeepsSign) {
  struct Case {
    // With a limit of 0.5, a smaller denominator is moved out to 0.5 with its sign kept: 1 / -0.25
    // becomes 1 / -0.5 = -2. Negative zero counts as positive and gives 2. Denominators of 3 and
    // -4 are used unchanged.
    float x, y, want;
  } cases[] = {{1.0f, 0.0f, 2.0f},   {1.0f, -0.0f, 2.0f}, {1.0f, -0.25f, -2.0f},
               {6.0f, 3.0f, 2.0f}, {1.0f, -4.0f, -0.25f}};
  for (const Case& c : cases) {
    const Matrix r = KimiLinearAttention::safe_divide(Matrix(1, 1, c.x), Matrix(1, 1, c.y), 0.5f);
    EXPECT_EQ(r(0, 0), c.want) << c.x << " / " << c.y;
  }
  EXPECT_EQ(runtime_error_of([] { KimiLinearAttention::safe_divide(Matrix(1, 2, 1.0f), Matrix(2, 1, 1.0f), 0.5f); }),
            "KimiLinear: safe_divide shape mismatch");
}

TEST(KimiKernel, CumsumRunsDownEachColumn) {
  Matrix x(3, 2, 0.0f);
  // Stored row by row, so the columns are {1, 2, 3} and {10, 20, 30}, with running sums {1, 3, 6}
  // and {10, 30, 60}. Both functions must give the same result.
  const float vals[] = {1, 10, 2, 20, 3, 30};
  std::copy(vals, vals + 6, x.data());
  const float want[] = {1, 10, 3, 30, 6, 60};
  for (const Matrix& r : {KimiLinearAttention::cumsum(x), KimiLinearAttention::cumsum_causal(x)})
    for (int e = 0; e < 6; ++e) EXPECT_EQ(r.data()[e], want[e]) << e;
}

TEST(KimiKernel, ChecksShapesAndNeverReadsPastV) {
  KimiLinearAttention kernel(3);
  EXPECT_EQ(runtime_error_of([&] { kernel.forward(Matrix(4, 3, 1.0f), Matrix(3, 3, 1.0f), Matrix(4, 3, 1.0f), true); }),
            "KimiLinear: seq_len mismatch in q, k, v");
  EXPECT_EQ(runtime_error_of([&] { kernel.forward(Matrix(4, 3, 1.0f), Matrix(4, 2, 1.0f), Matrix(4, 3, 1.0f), true); }),
            "KimiLinear: head_dim mismatch in q, k");
  // q and k agree with each other here but not with the kernel's width of 3, and that is refused
  // with the same message.
  EXPECT_EQ(runtime_error_of([&] { kernel.forward(Matrix(4, 2, 1.0f), Matrix(4, 2, 1.0f), Matrix(4, 3, 1.0f), true); }),
            "KimiLinear: head_dim mismatch in q, k");
  // A v that is too narrow has no message of its own; it must end in std::out_of_range and not in
  // a read beyond its data.
  EXPECT_THROW(kernel.forward(Matrix(4, 3, 1.0f), Matrix(4, 3, 1.0f), Matrix(4, 2, 1.0f), true), std::out_of_range);
  EXPECT_EQ(runtime_error_of([&] {
              kernel.backward(Matrix(4, 2, 1.0f), Matrix(4, 3, 1.0f), Matrix(4, 3, 1.0f), Matrix(4, 3, 1.0f),
                              Matrix(4, 3, 1.0f));
            }),
            "KimiLinear: dO shape mismatch");
}

TEST(KimiKernel, ClampedDenominatorStillGivesKeyGradient) {
  // phi(-30) is exactly 0 in float ((exp(-30) - 1) + 1), so Z = 0 is clamped to 1e-8.
  KimiLinearAttention kernel(1);
  // exp(-30) is about 9.4e-14, far below float's resolution near 1, so feature_map gives 0 while
  // the gradient factor stays nonzero. The key gradient is then about 1e8 * 9.4e-14 = 9.4e-6,
  // although the forward result is 0 / 1e-8 = 0.
  const Matrix q(1, 1, 0.0f), k(1, 1, -30.0f), v(1, 1, 1.0f), d_out(1, 1, 1.0f);
  EXPECT_EQ(KimiLinearAttention::feature_map(k)(0, 0), 0.0f);
  EXPECT_EQ(kernel.forward(q, k, v, true)(0, 0), 0.0f);
  auto [dq, dk, dv] = kernel.backward(d_out, q, k, v, Matrix(1, 1, 0.0f));
  // gS = dO * phi(q) / 1e-8, dK = gS * phi'(k) * v, dV = gS * phi(k) = 0.
  EXPECT_FLOAT_EQ(dk(0, 0), (1.0f / 1e-8f) * std::exp(-30.0f));
  EXPECT_EQ(dv(0, 0), 0.0f);
  EXPECT_EQ(dq(0, 0), 0.0f);
}

TEST(KimiAttention, ForwardMatchesDoubleReference) {
  struct Case {
    bool causal;
    // A seq_len of 0 means that all rows form one sequence. A dv larger than d gives v spare
    // columns that must not affect the output, and seq_len 1 makes each row its own sequence.
    std::uint64_t seq_len, rows, d, dv;
  } cases[] = {{true, 0, 7, 3, 3}, {true, 4, 12, 5, 5}, {false, 0, 6, 4, 4}, {false, 3, 9, 2, 5}, {true, 1, 3, 2, 3}};
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "causal=" << c.causal << " seq_len=" << c.seq_len << " dv=" << c.dv);
    const Matrix q = draw(c.rows, c.d, rng), k = draw(c.rows, c.d, rng), v = draw(c.rows, c.dv, rng);
    const VarPtr y = ops::kimi_attention(leaf(q, false), leaf(k, false), leaf(v, false), c.causal, c.seq_len);
    const std::uint64_t t_len = c.seq_len == 0 ? c.rows : c.seq_len;
    expect_matrix_near(y->value, kimi_reference(DMat(q), DMat(k), DMat(v), c.causal, t_len), 1e-5);
    EXPECT_FALSE(y->requires_grad);
  }
}

TEST(KimiAttention, NonCausalGivesEveryRowOfASequenceTheSameSums) {
  // With q = 0 (phi = 1) the output row is S / Z, which must repeat down each sequence.
  std::mt19937 rng(3);
  const VarPtr y =
      ops::kimi_attention(leaf(Matrix(6, 2, 0.0f), false), leaf(draw(6, 2, rng), false),
                          leaf(draw(6, 2, rng), false), false, 3);
  // i - i % 3 is the first row of i's sequence: row 5 is compared with row 3.
  for (std::uint64_t i = 0; i < 6; ++i)
    for (std::uint64_t j = 0; j < 2; ++j) EXPECT_EQ(y->value(i, j), y->value(i - i % 3, j)) << i << "," << j;
  // Without this, sums taken over all six rows would also pass the loop above.
  EXPECT_NE(y->value(0, 0), y->value(3, 0));
}

TEST(KimiAttention, SingleRowReturnsFeatureMapOfQueryTimesValue) {
  const float qs[] = {0.5f, -1.5f, 0.0f}, ks[] = {0.0f, 2.0f, 0.25f}, vs[] = {3.0f, -2.0f, 0.75f};
  // With one row, S / Z = phi(k) * v / phi(k) = v, so the keys cancel out. For q = -1.5 and v = -2
  // the result is exp(-1.5) * -2, about -0.446.
  const VarPtr y = ops::kimi_attention(leaf(Matrix(1, 3, qs), false), leaf(Matrix(1, 3, ks), false),
                                       leaf(Matrix(1, 3, vs), false));
  for (int j = 0; j < 3; ++j) EXPECT_NEAR(y->value(0, j), phi(qs[j]) * vs[j], 1e-6) << j;
}

TEST(KimiAttention, GradientsMatchFiniteDifferences) {
  struct Case {
    std::uint64_t seq_len, rows, d, dv;
  } cases[] = {{0, 5, 3, 3}, {3, 6, 2, 4}};
  std::mt19937 rng(11);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "seq_len=" << c.seq_len << " dv=" << c.dv);
    // w is the output gradient, so it has q's width d and not v's width dv.
    const Matrix q = draw(c.rows, c.d, rng), k = draw(c.rows, c.d, rng),
                 v = draw(c.rows, c.dv, rng), w = draw(c.rows, c.d, rng);
    const VarPtr vq = leaf(q), vk = leaf(k), vv = leaf(v);
    const VarPtr y = ops::kimi_attention(vq, vk, vv, true, c.seq_len);
    ASSERT_EQ(y->parents.size(), 3u);
    push_gradient(y, w);
    const std::uint64_t t_len = c.seq_len == 0 ? c.rows : c.seq_len;
    // The position in this list must match the index passed to expect_gradient_matches and the
    // leaf whose grad is compared.
    auto f = [&](const std::vector<DMat>& in) { return kimi_reference(in[0], in[1], in[2], true, t_len); };
    const std::vector<DMat> inputs = {DMat(q), DMat(k), DMat(v)};
    expect_gradient_matches(f, inputs, 0, w, vq->grad);
    expect_gradient_matches(f, inputs, 1, w, vk->grad);
    expect_gradient_matches(f, inputs, 2, w, vv->grad);  // columns past d: exactly 0
  }
}

TEST(KimiAttention, SequencesDoNotInfluenceEachOther) {
  std::mt19937 rng(5);
  const Matrix q = draw(6, 2, rng), k = draw(6, 2, rng), v = draw(6, 2, rng);
  Matrix q2 = q, k2 = k, v2 = v;  // second sequence (rows 3-5) changed
  for (std::uint64_t i = 3; i < 6; ++i)
    for (std::uint64_t j = 0; j < 2; ++j) {
      q2(i, j) += 1.0f;
      k2(i, j) -= 0.5f;
      v2(i, j) *= 3.0f;
    }
  const VarPtr vq = leaf(q), vk = leaf(k), vv = leaf(v);
  const VarPtr y1 = ops::kimi_attention(vq, vk, vv, true, 3);
  const VarPtr y2 = ops::kimi_attention(leaf(q2, false), leaf(k2, false), leaf(v2, false), true, 3);
  // Compared exactly: rows 0 to 2 see identical inputs in both runs, so any difference means that
  // state leaked from one sequence to the other.
  for (std::uint64_t i = 0; i < 3; ++i)
    for (std::uint64_t j = 0; j < 2; ++j) EXPECT_EQ(y1->value(i, j), y2->value(i, j));

  Matrix g(6, 2, 0.0f);  // gradient only on the first sequence
  for (std::uint64_t i = 0; i < 3; ++i) g(i, 0) = g(i, 1) = 1.0f;
  push_gradient(y1, g);
  for (const VarPtr& p : {vq, vk, vv})
    for (std::uint64_t i = 3; i < 6; ++i)
      for (std::uint64_t j = 0; j < 2; ++j) EXPECT_EQ(p->grad(i, j), 0.0f);
  // Shows that a gradient did flow; otherwise the zeros above would prove nothing.
  EXPECT_NE(vk->grad(0, 0), 0.0f);
}

TEST(KimiAttention, NonCausalRefusedOnlyWhenSomethingWouldBeRecorded) {
  const std::string msg =
      "kimi_attention: non-causal backward not implemented; wrap in NoGrad for inference or use causal=true";
  auto x = [](bool g) { return leaf(Matrix(4, 2, 0.5f), g); };
  // Makes one input trainable at a time, since any single one is enough to require a backward
  // step.
  for (int trainable = 0; trainable < 3; ++trainable) {
    std::vector<VarPtr> in = {x(false), x(false), x(false)};
    in[trainable]->requires_grad = true;
    EXPECT_EQ(runtime_error_of([&] { ops::kimi_attention(in[0], in[1], in[2], false, 0); }), msg) << trainable;
    // The non-causal check comes before the shape checks.
    EXPECT_EQ(runtime_error_of([&] { ops::kimi_attention(in[0], in[1], in[2], false, 3); }), msg) << trainable;
    // Lives until the end of this iteration, so the refusals in the next iteration are tested with
    // recording on again.
    NoGrad guard;
    EXPECT_EQ(ops::kimi_attention(in[0], in[1], in[2], false, 0)->value.rows(), 4u);
  }
  EXPECT_EQ(ops::kimi_attention(x(false), x(false), x(false), false, 2)->value.rows(), 4u);
}

TEST(KimiAttention, ShapeErrorsAndNoOutOfBoundsReads) {
  auto m = [](std::uint64_t r, std::uint64_t c) { return leaf(Matrix(r, c, 1.0f)); };
  // In the case where v has 3 rows and seq_len is 3, v covers the first sequence but not the
  // second. The row check therefore has to compare with all of q's rows and not with one sequence.
  struct Case {
    VarPtr q, k, v;
    std::uint64_t seq_len;
    std::string msg;
  } cases[] = {
      {m(6, 4), m(6, 4), m(6, 4), 4, "kimi_attention: rows not a multiple of seq_len"},
      {m(6, 4), m(6, 3), m(6, 4), 0, "KimiLinear: head_dim mismatch in q, k"},
      {m(6, 4), m(5, 4), m(6, 4), 0, "kimi_attention: k and v must have at least as many rows as q"},
      {m(6, 4), m(6, 4), m(3, 4), 3, "kimi_attention: k and v must have at least as many rows as q"},
      {m(6, 4), m(6, 4), m(6, 3), 0, "kimi_attention: v must have at least as many columns as q"},
  };
  for (const Case& c : cases) EXPECT_EQ(runtime_error_of([&] { ops::kimi_attention(c.q, c.k, c.v, true, c.seq_len); }), c.msg);
}

TEST(KimiAttention, LongerKeysAndValuesAreIgnoredAndGetZeroGradient) {
  std::mt19937 rng(9);
  const Matrix q = draw(4, 2, rng), k = draw(5, 2, rng), v = draw(6, 2, rng);
  const VarPtr vk = leaf(k), vv = leaf(v);
  const VarPtr y = ops::kimi_attention(leaf(q, false), vk, vv, true, 2);
  // Takes the first four rows of each. This works because storage is row by row and the column
  // count stays the same.
  Matrix k4(4, 2, k.data()), v4(4, 2, v.data());
  expect_matrix_near(y->value, kimi_reference(DMat(q), DMat(k4), DMat(v4), true, 2), 1e-5);
  push_gradient(y, Matrix(4, 2, 1.0f));
  // Gradients take the shape of their own input and not of the part that was used, so the unused
  // trailing rows exist and hold 0.
  ASSERT_EQ(vk->grad.rows(), 5u);
  ASSERT_EQ(vv->grad.rows(), 6u);
  EXPECT_EQ(vk->grad(4, 1), 0.0f);
  EXPECT_EQ(vv->grad(5, 0), 0.0f);
  EXPECT_NE(vv->grad(3, 0), 0.0f);
}

TEST(SsmScan, ZeroTransitionReturnsInputAndIdentityReturnsRunningSums) {
  std::mt19937 rng(1);
  const Matrix x = draw(5, 3, rng);
  Matrix eye(3, 3, 0.0f);
  for (int i = 0; i < 3; ++i) eye(i, i) = 1.0f;
  const VarPtr b = leaf(Matrix(3, 1, 1.0f)), c = leaf(Matrix(1, 3, 1.0f)), d = leaf(Matrix(1, 1, 0.0f));
  // With A = 0 the state forgets everything and y equals x. With A = identity it adds up all
  // earlier rows. B and C are ones and D is 0, so nothing else alters the values.
  const VarPtr y0 = ops::ssm_scan(leaf(x), leaf(Matrix(3, 3, 0.0f)), b, c, d);
  const VarPtr y1 = ops::ssm_scan(leaf(x), leaf(eye), b, c, d);
  for (std::uint64_t j = 0; j < 3; ++j) {
    float run = 0.0f;
    for (std::uint64_t t = 0; t < 5; ++t) {
      // Adds in the same time order as the scan, which lets float sums be compared exactly.
      run += x(t, j);
      EXPECT_EQ(y0->value(t, j), x(t, j));
      EXPECT_EQ(y1->value(t, j), run);
    }
  }
}

TEST(SsmScan, ForwardAndAllFiveGradientsMatchReferences) {
  std::mt19937 rng(21);
  const std::uint64_t t_len = 6, n = 3;
  // A is applied again at each step, so its range matters most: with entries below 0.6 in
  // magnitude a row sums to at most 1.8, and five repeats grow the state by no more than about
  // 1.8^5 = 19.
  const Matrix x = draw(t_len, n, rng), a = op_check::random_matrix(n, n, rng, -0.6f, 0.6f),
               b = draw(n, 1, rng), c = draw(1, n, rng), d = draw(1, 1, rng), w = draw(t_len, n, rng);
  std::vector<VarPtr> in = {leaf(x), leaf(a), leaf(b), leaf(c), leaf(d)};
  const VarPtr y = ops::ssm_scan(in[0], in[1], in[2], in[3], in[4]);
  auto f = [](const std::vector<DMat>& v) { return ssm_reference(v[0], v[1], v[2], v[3], v[4]); };
  // Must list the matrices in the same order as in, because the loop below uses one index for
  // both.
  const std::vector<DMat> dense = {DMat(x), DMat(a), DMat(b), DMat(c), DMat(d)};
  expect_matrix_near(y->value, f(dense), 1e-5);
  push_gradient(y, w);
  for (std::size_t i = 0; i < in.size(); ++i) expect_gradient_matches(f, dense, i, w, in[i]->grad);
}

TEST(SsmScan, OnlyTrainableInputsReceiveGradients) {
  std::mt19937 rng(4);
  const VarPtr x = leaf(draw(4, 2, rng), false), a = leaf(draw(2, 2, rng)),
               b = leaf(Matrix(2, 1, 1.0f), false), c = leaf(Matrix(1, 2, 1.0f)), d = leaf(Matrix(1, 1, 0.5f), false);
  const VarPtr y = ops::ssm_scan(x, a, b, c, d);
  push_gradient(y, Matrix(4, 2, 1.0f));
  EXPECT_EQ(a->grad.rows(), 2u);
  EXPECT_EQ(c->grad.cols(), 2u);
  // An input that isn't trainable keeps an empty grad with 0 rows, which is different from a
  // gradient filled with zeros.
  for (const VarPtr& p : {x, b, d}) EXPECT_EQ(p->grad.rows(), 0u);
}

TEST(SsmScan, ShapeMismatchIsRefused) {
  auto m = [](std::uint64_t r, std::uint64_t c) { return leaf(Matrix(r, c, 1.0f)); };
  // x has 3 columns below, so each case breaks one shape: B as a row, A not square, A square but
  // too small, C as a column, D with two entries.
  struct Case {
    VarPtr a, b, c, d;
  } cases[] = {{m(3, 3), m(1, 3), m(1, 3), m(1, 1)}, {m(3, 4), m(3, 1), m(1, 3), m(1, 1)},
               {m(2, 2), m(3, 1), m(1, 3), m(1, 1)}, {m(3, 3), m(3, 1), m(3, 1), m(1, 1)},
               {m(3, 3), m(3, 1), m(1, 3), m(1, 2)}};
  for (const Case& c : cases)
    EXPECT_EQ(runtime_error_of([&] { ops::ssm_scan(m(4, 3), c.a, c.b, c.c, c.d); }), "ssm_scan: shape mismatch");
}
