/*
 * Checks an iterative matrix orthogonaliser and the optimizer built on it. The iteration is first
 * compared with a slow double-precision version written here. The optimizer tests then call the
 * library's own iteration to build the expected weights and demand exact equality, so a fault in
 * the iteration shows in the first group of tests, not in the second. Later tests cover saved
 * state, refused settings and parameter groups that mix this rule with AdamW's.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "nn/muon.h"
#include "nn/optimizers.h"
#include "op_check.h"

using corvane::StateDict;
using corvane::Variable;
using corvane::VarPtr;
using corvane::nn::Muon;
using corvane::nn::newton_schulz5;

namespace {

using op_check::DMat;
using op_check::expect_error;
using op_check::random_matrix;
using op_check::rounded;
using op_check::runtime_error_of;

// Yields a variable that already has a gradient, because step() passes over parameters without
// one.
VarPtr param_with_grad(const Matrix& value, const Matrix& grad) {
  auto p = std::make_shared<Variable>(value, true);
  p->accumulate(grad);
  return p;
}

DMat transposed(const DMat& a) {
  DMat t(a.c, a.r);
  for (std::uint64_t i = 0; i < a.r; ++i)
    for (std::uint64_t j = 0; j < a.c; ++j) t(j, i) = a(i, j);
  return t;
}

DMat product(const DMat& a, const DMat& b) {
  DMat p(a.r, b.c);
  for (std::uint64_t i = 0; i < a.r; ++i)
    for (std::uint64_t k = 0; k < a.c; ++k)
      for (std::uint64_t j = 0; j < b.c; ++j) p(i, j) += a(i, k) * b(k, j);
  return p;
}

// Works on the flat values, so a and b must have the same shape.
DMat combine(double alpha, const DMat& a, double beta, const DMat& b) {
  DMat out(a.r, a.c);
  for (std::size_t i = 0; i < a.v.size(); ++i) out.v[i] = alpha * a.v[i] + beta * b.v[i];
  return out;
}

// The quintic iteration in double, written from its definition: X <- a X + (b A + c A^2) X with A = X X^T.
DMat ns5_reference(const Matrix& G, int steps) {
  // The float literals are rounded to float and then widened, so the reference uses the same
  // coefficients as float code rather than the exact decimals.
  const double a = 3.4445f, b = -4.775f, c = 2.0315f;
  // Works on the side with fewer rows to keep A small: a 9 x 2 input becomes 2 x 9 and A is 2 x 2
  // instead of 9 x 9. A square input counts as wide and is not transposed.
  const bool wide = G.cols() >= G.rows();
  DMat X = wide ? DMat(G) : transposed(DMat(G));
  double norm = 0.0;
  for (double x : X.v) norm += x * x;
  norm = std::sqrt(norm);
  // Dividing by the Frobenius norm brings every singular value to at most 1 before the iteration.
  // The small addend keeps an all-zero input at 0 instead of 0 / 0.
  for (double& x : X.v) x /= norm + 1e-7;
  for (int k = 0; k < steps; ++k) {
    // A is rebuilt from the current X in each step; reusing the first one would compute a
    // different polynomial.
    const DMat A = product(X, transposed(X));
    const DMat poly = combine(b, A, c, product(A, A));
    X = combine(a, X, 1.0, product(poly, X));
  }
  return wide ? X : transposed(X);
}

double max_abs_difference(const Matrix& m, const DMat& d) {
  double worst = 0.0;
  for (std::uint64_t i = 0; i < m.size(); ++i) worst = std::max(worst, std::fabs(m.data()[i] - d.v[i]));
  return worst;
}

// Copies columns first to first + count - 1. For a 4 x 16 matrix with two heads, the second call
// takes columns 8 to 15.
Matrix columns(const Matrix& m, std::uint64_t first, std::uint64_t count) {
  Matrix out(m.rows(), count, 0.0f);
  for (std::uint64_t r = 0; r < m.rows(); ++r)
    for (std::uint64_t l = 0; l < count; ++l) out(r, l) = m(r, first + l);
  return out;
}

// w - (f * lr) * O over each head's column block, with O computed per head.
Matrix expected_update(const Matrix& w, const Matrix& U, std::uint64_t n_heads, float f, float lr, int steps) {
  Matrix out = w;
  const std::uint64_t hd = w.cols() / n_heads;
  // The order of the arithmetic matters because results are compared exactly: f * lr is formed and
  // rounded first, then multiplied by an element of O, and that product is rounded before the
  // subtraction.
  const float scale = rounded(f * lr);
  for (std::uint64_t h = 0; h < n_heads; ++h) {
    // U supplies the direction for this head's columns alone, so no head influences another's
    // result.
    const Matrix O = newton_schulz5(columns(U, h * hd, hd), steps);
    for (std::uint64_t r = 0; r < w.rows(); ++r)
      for (std::uint64_t l = 0; l < hd; ++l) out(r, h * hd + l) = w(r, h * hd + l) - rounded(scale * O(r, l));
  }
  return out;
}

// Counts differing elements and reports one number instead of a failure per element. The
// comparison is by value, so 0.0 equals -0.0, and a NaN counts as differing even from itself.
void expect_same_bits(const Matrix& a, const Matrix& b) {
  ASSERT_EQ(a.rows(), b.rows());
  ASSERT_EQ(a.cols(), b.cols());
  std::uint64_t differing = 0;
  for (std::uint64_t i = 0; i < a.size(); ++i) differing += a.data()[i] != b.data()[i];
  EXPECT_EQ(differing, 0u);
}

}  // namespace

TEST(NewtonSchulz5Test, MatchesDoublePrecisionReference) {
  struct Case {
    std::uint64_t rows, cols;
    int steps;
  };
  // Covers square, wide and tall inputs as well as fewer and more steps than 5. Tall ones such as
  // 9 x 2 take the transposed path.
  for (const Case& c : {Case{4, 4, 5}, Case{3, 7, 5}, Case{9, 2, 5}, Case{16, 64, 5}, Case{70, 50, 3},
                        Case{5, 5, 10}}) {
    SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.cols) + " steps " + std::to_string(c.steps));
    const Matrix G = random_matrix(c.rows, c.cols, static_cast<std::uint32_t>(c.rows * 100 + c.cols));
    const Matrix O = newton_schulz5(G, c.steps);
    ASSERT_EQ(O.rows(), c.rows);
    ASSERT_EQ(O.cols(), c.cols);
    EXPECT_LT(max_abs_difference(O, ns5_reference(G, c.steps)), 2e-5);
  }
}

TEST(NewtonSchulz5Test, TransposedInputGivesTransposedResult) {
  const Matrix G = random_matrix(3, 5, 11);
  // Exact equality is reasonable because the 5 x 3 input is turned back into the same 3 x 5
  // problem before iterating.
  expect_same_bits(newton_schulz5(G.transpose(), 5), newton_schulz5(G, 5).transpose());
}

TEST(NewtonSchulz5Test, ZeroStepsNormalisesAndOneStepIsTheQuintic) {
  const Matrix G = random_matrix(3, 6, 12);
  // Zero and negative counts both run no iteration, leaving just the normalisation.
  for (int steps : {0, -3}) {
    SCOPED_TRACE(steps);
    const Matrix X = newton_schulz5(G, steps);
    double norm = 0.0;
    for (std::uint64_t i = 0; i < X.size(); ++i) norm += double(X.data()[i]) * X.data()[i];
    EXPECT_NEAR(std::sqrt(norm), 1.0, 1e-6);
    // Two far-apart elements share the same ratio to the input, so the whole matrix was scaled by
    // one factor.
    EXPECT_NEAR(X(2, 5) / G(2, 5), X(0, 0) / G(0, 0), 1e-6);  // a uniform scaling
  }
  // The zero-step result is the starting point of the iteration, so applying the polynomial once
  // by hand must give the one-step result.
  const DMat X(newton_schulz5(G, 0));
  const DMat A = product(X, transposed(X));
  const DMat one_step =
      combine(3.4445, X, 1.0, product(combine(-4.775, A, 2.0315, product(A, A)), X));
  EXPECT_LT(max_abs_difference(newton_schulz5(G, 1), one_step), 1e-5);
}

TEST(NewtonSchulz5Test, ZeroAndEmptyInputsStayFinite) {
  const Matrix zero = newton_schulz5(Matrix(3, 4, 0.0f), 5);
  for (std::uint64_t i = 0; i < zero.size(); ++i) EXPECT_EQ(zero.data()[i], 0.0f);
  // An empty input comes back empty rather than throwing.
  EXPECT_EQ(newton_schulz5(Matrix(), 5).size(), 0u);
}

TEST(MuonTest, ConstructorRefusesUnsuitableParameters) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> shapes;
    std::uint64_t n_heads;
    std::string message;
  };
  // In "first offender wins", 8 divides by 4 heads and passes, 6 leaves 2 and is reported, and the
  // 1 x 8 vector behind it is never reached. Zero heads is refused even with no parameters, so
  // that check cannot depend on the loop over them, and it must precede any division by n_heads.
  const std::vector<Case> cases = {
      {"row vector", {{1, 8}}, 1, "Muon is for 2-D hidden matrices; route vectors to AdamW/SGD"},
      {"column vector", {{8, 1}}, 1, "Muon is for 2-D hidden matrices; route vectors to AdamW/SGD"},
      {"cols not divisible", {{4, 6}}, 4, "Muon: cols not divisible by n_heads"},
      {"first offender wins", {{4, 8}, {4, 6}, {1, 8}}, 4, "Muon: cols not divisible by n_heads"},
      {"zero heads", {{4, 8}}, 0, "Muon: n_heads must be at least 1"},
      {"zero heads, no params", {}, 0, "Muon: n_heads must be at least 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<VarPtr> params;
    for (auto [r, col] : c.shapes) params.push_back(std::make_shared<Variable>(Matrix(r, col, 0.0f), true));
    EXPECT_EQ(runtime_error_of([&] { Muon(params, 0.02f, 0.95f, true, 5, c.n_heads); }), c.message);
  }
  // Six columns over three heads is valid, with 2 columns per head.
  Muon ok({std::make_shared<Variable>(Matrix(4, 6, 0.0f), true)}, 0.02f, 0.95f, true, 5, 3);
  EXPECT_EQ(ok.buf.size(), 1u);
  EXPECT_THROW(Muon({nullptr}, 0.02f, 0.95f, true, 5, 1), std::runtime_error);
}

// A negative momentum or learning rate would push the weights along the gradient: refused up front.
TEST(MuonTest, ConstructorRefusesNegativeSettings) {
  struct Case {
    float lr, momentum;
    std::string message;
  };
  const Case cases[] = {
      {-0.02f, 0.95f, "Muon: lr must be non-negative, got -0.02"},
      {0.02f, -0.5f, "Muon: momentum must be non-negative, got -0.5"},
  };
  for (const Case& c : cases)
    expect_error<std::invalid_argument>(
        [&] { Muon({std::make_shared<Variable>(Matrix(4, 8, 0.0f), true)}, c.lr, c.momentum, true, 5, 1); },
        c.message);
  // Zero is the accepted edge of both ranges.
  Muon zero({std::make_shared<Variable>(Matrix(4, 8, 0.0f), true)}, 0.0f, 0.0f, false, 5, 1);
  EXPECT_EQ(zero.momentum, 0.0f);
}

TEST(MuonTest, HeadsAreOrthogonalisedSeparatelyWithTheScaleFactor) {
  struct Case {
    std::uint64_t rows, cols, n_heads;
    // The factor follows sqrt(max(1, hd / rows)), with hd the width of one head and not of the
    // whole matrix. For 4 x 16 with two heads that is sqrt(8 / 4) = sqrt(2); the full width would
    // have given 2.
    float f;
  };
  const float lr = 0.1f;
  const std::vector<Case> cases = {
      {4, 16, 2, std::sqrt(2.0f)},  // hd 8, ratio 2
      {16, 4, 1, 1.0f},             // ratio 0.25
      {4, 8, 4, 1.0f},              // hd 2 < rows: each head transposed inside newton_schulz5
      {3, 12, 1, 2.0f},             // ratio 4
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.cols) + " heads " + std::to_string(c.n_heads));
    const Matrix w0 = random_matrix(c.rows, c.cols, 21), g = random_matrix(c.rows, c.cols, 22);
    VarPtr p = param_with_grad(w0, g);
    // With zero momentum and no Nesterov term the update direction is the gradient itself, which
    // isolates the head split and the scale.
    Muon opt({p}, lr, 0.0f, false, 5, c.n_heads);
    opt.step();
    expect_same_bits(p->value, expected_update(w0, g, c.n_heads, c.f, lr, 5));
    expect_same_bits(opt.buf[0], g);  // momentum 0: the buffer holds the latest gradient
    // With a single head both computations are the same, so there is no gap to look for.
    if (c.n_heads > 1) {
      // Orthogonalising the whole matrix at once would give a different update.
      const Matrix whole = expected_update(w0, g, 1, c.f, lr, 5);
      double gap = 0.0;
      for (std::uint64_t i = 0; i < whole.size(); ++i)
        gap = std::max(gap, double(std::fabs(whole.data()[i] - p->value.data()[i])));
      // Guards the test itself: if both ways gave nearly equal weights, the exact match above
      // would prove nothing about the heads.
      EXPECT_GT(gap, 1e-3);
    }
  }
}

TEST(MuonTest, MomentumAndNesterovFormTheUpdateDirection) {
  const float lr = 0.05f, mu = 0.9f;
  const Matrix w0 = random_matrix(6, 4, 31), g1 = random_matrix(6, 4, 32), g2 = random_matrix(6, 4, 33);
  for (bool nesterov : {false, true}) {
    SCOPED_TRACE(nesterov);
    VarPtr p = param_with_grad(w0, g1);
    Muon opt({p}, lr, mu, nesterov, 5, 1);
    opt.step();
    // Taken after the first step, so the expected value needs just the second update.
    const Matrix w1 = p->value;
    // Replaces the gradient; accumulating would feed g1 + g2 into the second step.
    p->grad = g2;
    opt.step();
    Matrix buf(6, 4, 0.0f), U(6, 4, 0.0f);
    for (std::uint64_t i = 0; i < buf.size(); ++i) {
      // The buffer starts at zero, so after the first step it equals g1 and after the second mu *
      // g1 + g2. With both gradients 1 and mu 0.9 that is 1.9, and the Nesterov direction is 0.9 *
      // 1.9 + 1 = 2.71.
      buf.data()[i] = rounded(mu * g1.data()[i]) + g2.data()[i];
      U.data()[i] = nesterov ? rounded(mu * buf.data()[i]) + g2.data()[i] : buf.data()[i];
    }
    expect_same_bits(opt.buf[0], buf);
    expect_same_bits(p->value, expected_update(w1, U, 1, 1.0f, lr, 5));
  }
}

TEST(MuonTest, SkipsParametersWithoutGradient) {
  VarPtr trained = param_with_grad(random_matrix(4, 4, 41), random_matrix(4, 4, 42));
  VarPtr idle = std::make_shared<Variable>(random_matrix(4, 4, 43), true);
  const Matrix idle_before = idle->value;
  Muon opt({trained, idle}, 0.1f, 0.9f, true, 5, 2);
  opt.step();
  expect_same_bits(idle->value, idle_before);
  // The idle parameter still has a buffer, so buffer indices keep matching parameter positions,
  // but it stays zero.
  expect_same_bits(opt.buf[1], Matrix(4, 4, 0.0f));
  EXPECT_EQ(idle->grad.rows(), 0u);
  opt.zero_grad();
  EXPECT_EQ(trained->grad(3, 3), 0.0f);
  // zero_grad clears an existing gradient but does not create one, so the idle parameter will
  // still be skipped on the next step.
  EXPECT_EQ(idle->grad.rows(), 0u);
}

TEST(MuonTest, StateDictRoundTripAndLoadErrors) {
  // The seeds are fixed, so every call gives new variables with identical contents, and optimizers
  // built from them differ just in their own state.
  const auto make = [] {
    return std::vector<VarPtr>{param_with_grad(random_matrix(2, 3, 51), random_matrix(2, 3, 52)),
                               param_with_grad(random_matrix(4, 2, 53), random_matrix(4, 2, 54))};
  };
  Muon source(make(), 0.1f, 0.9f, false, 5, 1);
  source.step();
  const StateDict sd = source.state_dict("opt");
  std::vector<std::string> keys;
  for (const auto& [k, _] : sd) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"opt.buf.0", "opt.buf.1"}));

  Muon target(make(), 0.1f, 0.9f, false, 5, 1);
  StateDict with_extra = sd;
  // An extra key under the same prefix is ignored, unlike in a strict module load.
  with_extra.emplace("opt.m.0", Matrix(1, 1, 0.0f));
  target.load_state_dict(with_extra, "opt");
  expect_same_bits(target.buf[0], source.buf[0]);
  expect_same_bits(target.buf[1], source.buf[1]);

  struct Case {
    const char* name;
    StateDict sd;
    std::string prefix;
    std::string message;
    // Buffers load in index order and a failure does not undo earlier ones, so an error at buffer
    // 1 leaves buffer 0 loaded, while an error at buffer 0 leaves it at zero.
    bool first_loaded;
  };
  StateDict lacks_1 = sd, wrong_1 = sd, wrong_0 = sd;
  lacks_1.erase("opt.buf.1");
  // The real shape is 4 x 2. This one also has 8 elements, so a check on the count alone would
  // accept it.
  wrong_1["opt.buf.1"] = Matrix(2, 4, 0.0f);
  wrong_0["opt.buf.0"] = Matrix(3, 2, 0.0f);
  const std::vector<Case> cases = {
      {"missing buf 1", lacks_1, "opt", "Muon::load_state_dict: missing opt buf 1", true},
      {"other prefix", sd, "muon", "Muon::load_state_dict: missing muon buf 0", false},
      {"buf 1 transposed", wrong_1, "opt", "Muon::load_state_dict: shape mismatch at opt param 1", true},
      {"buf 0 wrong shape", wrong_0, "opt", "Muon::load_state_dict: shape mismatch at opt param 0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Muon fresh(make(), 0.1f, 0.9f, false, 5, 1);
    EXPECT_EQ(runtime_error_of([&] { fresh.load_state_dict(c.sd, c.prefix); }), c.message);
    // Position (1, 2) is the last element of the 2 x 3 buffer.
    EXPECT_EQ(fresh.buf[0](1, 2), c.first_loaded ? source.buf[0](1, 2) : 0.0f);
  }
}

TEST(MuonTest, RefusesReshapedParameter) {
  VarPtr p = param_with_grad(Matrix(4, 4, 1.0f), Matrix(4, 4, 1.0f));
  Muon opt({p}, 0.1f, 0.9f, false, 5, 1);
  // The buffer was sized 4 x 4 at construction and does not follow the parameter, so step() has to
  // notice the mismatch before indexing.
  p->value = Matrix(8, 8, 1.0f);
  p->grad = Matrix(8, 8, 1.0f);
  EXPECT_THROW(opt.step(), std::runtime_error);
  // The refusal comes before the weights are written.
  EXPECT_EQ(p->value(7, 7), 1.0f);
}

// ---- parameter groups

using corvane::nn::AdamW;
using corvane::nn::MuonSettings;
using corvane::nn::ParamGroup;

TEST(MuonTest, AdamWRuleGroupStepsAsAnAdamWBitForBit) {
  // Muon for the matrix, AdamW's rule for the vector, against a Muon and an AdamW over copies.
  const Matrix w_mat = random_matrix(4, 6, 61), g_mat = random_matrix(4, 6, 62);
  const Matrix w_vec = random_matrix(1, 6, 63), g_vec = random_matrix(1, 6, 64);
  VarPtr mat = param_with_grad(w_mat, g_mat), vec = param_with_grad(w_vec, g_vec);
  VarPtr mat_ref = param_with_grad(w_mat, g_mat), vec_ref = param_with_grad(w_vec, g_vec);
  MuonSettings adamw_rule;
  // The AdamW reference below is given 0.9 and 1e-8 explicitly while this group leaves those
  // settings at their defaults, so changing a default would break the exact match.
  adamw_rule.use_muon = false, adamw_rule.lr = 0.003f, adamw_rule.weight_decay = 0.1f, adamw_rule.beta2 = 0.95f;
  MuonSettings muon_rule;
  muon_rule.lr = 0.05f, muon_rule.n_heads = 2;
  // The vector's group comes first, so the matrix is the second parameter overall but the first
  // with a momentum buffer.
  Muon both(std::vector<ParamGroup<MuonSettings>>{{{vec}, adamw_rule}, {{mat}, muon_rule}});
  Muon muon_alone({mat_ref}, 0.05f, 0.95f, true, 5, 2);
  AdamW adamw_alone({vec_ref}, 0.003f, 0.9f, 0.95f, 1e-8f, 0.1f);
  // Gradients are not cleared between steps, so the same ones are used three times. Several steps
  // are needed for the moments and the step counter to matter.
  for (int s = 0; s < 3; ++s) {
    both.step();
    muon_alone.step();
    adamw_alone.step();
  }
  expect_same_bits(mat->value, mat_ref->value);
  expect_same_bits(vec->value, vec_ref->value);
  EXPECT_EQ(both.t, 3);
  // One buffer for the matrix and one moment for the vector: neither list holds a placeholder for
  // the other kind.
  ASSERT_EQ(both.buf.size(), 1u);
  ASSERT_EQ(both.m.size(), 1u);
  expect_same_bits(both.m[0], adamw_alone.m[0]);
  EXPECT_EQ(both.lr, 0.003f);  // the first group's

  // Buffers and moments each count their own kind of parameter, in group order.
  const StateDict sd = both.state_dict("opt");
  std::vector<std::string> keys;
  for (const auto& [k, _] : sd) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"opt.buf.0", "opt.m.0", "opt.v.0"}));
  expect_same_bits(sd.at("opt.buf.0"), muon_alone.buf[0]);
  StateDict lacks_v = sd;
  lacks_v.erase("opt.v.0");
  // Fresh variables, because the three steps above have already changed the first pair.
  VarPtr mat2 = param_with_grad(w_mat, g_mat), vec2 = param_with_grad(w_vec, g_vec);
  Muon fresh(std::vector<ParamGroup<MuonSettings>>{{{vec2}, adamw_rule}, {{mat2}, muon_rule}});
  EXPECT_EQ(runtime_error_of([&] { fresh.load_state_dict(lacks_v, "opt"); }), "Muon::load_state_dict: missing opt moment 0");
  // The failed attempt does not spoil the optimizer: loading the full dictionary afterwards
  // succeeds.
  fresh.load_state_dict(sd, "opt");
  expect_same_bits(fresh.v[0], adamw_alone.v[0]);
}

TEST(MuonTest, AdamWRuleGroupsTakeVectorsAndWeightDecayShrinksFirst) {
  MuonSettings adamw_rule;
  adamw_rule.use_muon = false;
  // A 1 x 8 parameter is refused under the Muon rule, but the check does not apply to a group that
  // follows AdamW's rule.
  Muon vectors(std::vector<ParamGroup<MuonSettings>>{{{param_with_grad(Matrix(1, 8, 1.0f), Matrix(1, 8, 1.0f))},
                                                      adamw_rule}});
  EXPECT_TRUE(vectors.buf.empty());

  // Decoupled decay: w * (1 - lr * wd), then the orthogonalised step.
  const float lr = 0.05f, wd = 0.5f;
  const Matrix w0 = random_matrix(4, 4, 71), g = random_matrix(4, 4, 72);
  VarPtr p = param_with_grad(w0, g);
  MuonSettings decayed;
  decayed.lr = lr, decayed.momentum = 0.0f, decayed.nesterov = false, decayed.weight_decay = wd;
  Muon opt(std::vector<ParamGroup<MuonSettings>>{{{p}, decayed}});
  opt.step();
  Matrix shrunk = w0;
  // keep is 1 - 0.05 * 0.5 = 0.975. The decay scales the old weights before the step is
  // subtracted; applied afterwards it would shrink the step too.
  const float keep = 1.0f - rounded(lr * wd);
  for (std::uint64_t i = 0; i < shrunk.size(); ++i) shrunk.data()[i] = rounded(shrunk.data()[i] * keep);
  // Zero momentum makes the gradient the direction, and 4 x 4 with one head has ratio 1, so the
  // factor is 1.
  expect_same_bits(p->value, expected_update(shrunk, g, 1, 1.0f, lr, 5));
}

TEST(MuonTest, ConstructorRefusesMomentumOfOneOrMoreAndTooFewIterations) {
  const auto make = [](float momentum, std::int32_t ns_steps) {
    // Captures by value because the lambda runs after make has returned; references to its
    // parameters would dangle.
    return [=] { Muon({std::make_shared<Variable>(Matrix(4, 8, 0.0f), true)}, 0.02f, momentum, true, ns_steps, 1); };
  };
  expect_error<std::invalid_argument>(make(1.5f, 5), "Muon: momentum must be less than 1, got 1.5");
  expect_error<std::invalid_argument>(make(1.0f, 5), "Muon: momentum must be less than 1, got 1");
  // NaN is neither negative nor >= 1, so the limit must be tested in a form that fails for NaN,
  // such as !(momentum < 1).
  expect_error<std::invalid_argument>(make(std::nanf(""), 5), "Muon: momentum must be less than 1, got nan");
  // The optimizer is stricter than newton_schulz5, which accepts 0 and -3 and merely normalises.
  expect_error<std::invalid_argument>(make(0.95f, 0), "Muon: ns_steps must be at least 1, got 0");
  expect_error<std::invalid_argument>(make(0.95f, -3), "Muon: ns_steps must be at least 1, got -3");
  expect_error<std::invalid_argument>(
      [] { Muon({std::make_shared<Variable>(Matrix(4, 8, 0.0f), true)}, INFINITY, 0.9f, true, 5, 1); },
      "Muon: lr must be finite, got inf");
  // Values just inside the limits are accepted: momentum 0.999 and a single iteration.
  Muon edge({std::make_shared<Variable>(Matrix(4, 8, 0.0f), true)}, 0.02f, 0.999f, true, 1, 1);
  EXPECT_EQ(edge.ns_steps, 1);
}
