/*
 * Tests weight initialisation and the Linear, Embedding, MLP and CausalSelfAttention layers.
 * Initial weights are matched bit for bit against a sampler rewritten here or against init_normal
 * called with the seed a layer derives from its own. Forward values are checked against rows read
 * directly or a double-precision loop, and the residual overloads against a separate add on an
 * identically built twin. Exact comparison is used where both sides perform the same float
 * operations, and a tolerance where the reference is computed in double.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>

#include "nn/attention_layers.h"
#include "nn/init.h"
#include "nn/layers.h"
#include "ops/ops.h"
#include "op_check.h"

// The reference sampler below must round every operation separately, like the library's.
#pragma GCC optimize("fp-contract=off")

using corvane::VarPtr;
using corvane::Variable;
using corvane::nn::CausalSelfAttention;
using corvane::nn::Embedding;
using corvane::nn::init_normal;
using corvane::nn::Linear;
using corvane::nn::MLP;
using corvane::nn::Module;

namespace {

using op_check::bit_equal;
using op_check::expect_bitwise_equal;
using op_check::leaf;
using op_check::pattern;
using op_check::runtime_error_of;
using op_check::weighted_sum;

// Keeps the order of named_parameters(), so comparing the result also checks registration order.
std::vector<std::string> keys_of(const corvane::nn::Module& m) {
  std::vector<std::string> keys;
  for (const auto& [k, p] : m.named_parameters()) keys.push_back(k);
  return keys;
}

}  // namespace

TEST(InitNormal, FirstPairIsYThenXOfTheFirstAcceptedPolarDraw) {
  // Spelled out step by step: uniform = engine output * 2^-32 in float, pairs rejected outside the unit disc.
  for (std::uint32_t seed : {0u, 1u, 42u, 4294967295u}) {
    // The draws are separate statements because x must take the first engine output and y the
    // second. An output of 2^31 maps to 0 and an output of 0 maps to -1.
    std::mt19937 gen(seed);
    float x, y, s;
    do {
      x = 2.0f * (static_cast<float>(gen()) * 0x1p-32f) - 1.0f;
      y = 2.0f * (static_cast<float>(gen()) * 0x1p-32f) - 1.0f;
      s = x * x + y * y;
    } while (s > 1.0f || s == 0.0f);
    // The loop excludes s == 0, which would divide by zero and take the log of zero here.
    const float m = std::sqrt(-2.0f * std::log(s) / s);
    const Matrix w = init_normal(2, 3, seed);
    // y is stored before x although it is drawn second. The product is evaluated left to right,
    // and regrouping it could change the last bit.
    EXPECT_EQ(w(0, 0), y * m * 0.02f) << seed;
    EXPECT_EQ(w(0, 1), x * m * 0.02f) << seed;
    // The third entry must come from a new pair, not repeat the second.
    EXPECT_NE(w(0, 2), w(0, 1)) << seed;
  }
}

TEST(InitNormal, ReproducibleAndShapedLikeN0_002) {
  const Matrix a = init_normal(100, 101, 7), b = init_normal(100, 101, 7), c = init_normal(100, 101, 8);
  EXPECT_TRUE(bit_equal(a, b));
  EXPECT_FALSE(bit_equal(a, c));
  double sum = 0, sq = 0;
  for (std::uint64_t k = 0; k < a.size(); ++k) {
    sum += a.data()[k];
    sq += double(a.data()[k]) * a.data()[k];
  }
  const double n = static_cast<double>(a.size()), mean = sum / n, sd = std::sqrt(sq / n - mean * mean);
  // With 10100 samples the standard error of the mean is about 0.0002, so this bound is five of
  // them; for the deviation it is about 0.00014, so the next bound is over three.
  EXPECT_NEAR(mean, 0.0, 0.001);
  EXPECT_NEAR(sd, 0.02, 0.0005);
  // A longer matrix starts with the same stream: row-major order, one sampler for the whole matrix.
  const Matrix longer = init_normal(1, 101 * 2, 7);
  // Compares 202 floats, the first two rows of a. Rows of 101 are odd, so one pair straddles the
  // row boundary: its second value must open row 1 rather than be discarded.
  EXPECT_EQ(std::memcmp(longer.data(), a.data(), 202 * sizeof(float)), 0);
}

TEST(EmbeddingLayer, WeightsComeFromTheSeedOffsetAndForwardGathersRows) {
  Embedding e(5, 3, 9);
  EXPECT_EQ(keys_of(e), std::vector<std::string>{"weight"});
  EXPECT_TRUE(bit_equal(e.weight->value, init_normal(5, 3, 9u * 104729u + 3u)));
  Embedding wrapped(2, 2, 4294967295u);  // seed arithmetic wraps modulo 2^32
  // Here the seed becomes -104729 + 3 modulo 2^32, which is 4294862570.
  EXPECT_TRUE(bit_equal(wrapped.weight->value, init_normal(2, 2, 4294967295u * 104729u + 3u)));

  // A repeated id must yield the same row twice, and the order of ids sets the order of rows.
  VarPtr y = e.forward({4, 0, 4});
  ASSERT_EQ(y->value.rows(), 3u);
  for (std::uint64_t j = 0; j < 3; ++j) {
    EXPECT_EQ(y->value(0, j), e.weight->value(4, j));
    EXPECT_EQ(y->value(1, j), e.weight->value(0, j));
    EXPECT_EQ(y->value(2, j), e.weight->value(4, j));
  }
  // 5 is the first id past the five rows. A valid id comes first, so checking only the first one
  // would not be enough.
  for (std::int32_t bad : {5, -1})
    EXPECT_EQ(runtime_error_of([&] { e.forward({0, bad}); }), "embedding: id out of range") << bad;
}

TEST(MLPLayer, ChildrenKeysSeedsAndForwardValue) {
  const std::uint64_t d = 3, hidden = 12;
  MLP mlp(d, hidden, 5);
  EXPECT_EQ(keys_of(mlp), (std::vector<std::string>{"c_fc.weight", "c_fc.bias", "c_proj.weight", "c_proj.bias"}));
  EXPECT_TRUE(bit_equal(mlp.c_fc->weight->value, init_normal(d, hidden, (5u + 17u) * 7919u + 1u)));
  EXPECT_TRUE(bit_equal(mlp.c_proj->weight->value, init_normal(hidden, d, (5u + 19u) * 7919u + 1u)));
  EXPECT_EQ(mlp.c_proj->bias->value.cols(), d);
  // 36 + 12 + 36 + 3 = 87.
  EXPECT_EQ(mlp.parameter_count(), d * hidden + hidden + hidden * d + d);

  // Non-zero biases so that both bias paths are exercised; reference in double.
  for (std::uint64_t j = 0; j < hidden; ++j) mlp.c_fc->bias->value(0, j) = 0.01f * float(j) - 0.05f;
  for (std::uint64_t j = 0; j < d; ++j) mlp.c_proj->bias->value(0, j) = 0.1f * float(j);
  // Initial weights have a deviation near 0.02, which would keep the activation almost linear
  // around zero; scaling by 50 brings them near 1 so its curve matters.
  for (std::uint64_t k = 0; k < mlp.c_fc->weight->value.size(); ++k) mlp.c_fc->weight->value.data()[k] *= 50.0f;
  Matrix xm(2, d, 0.0f);
  for (std::uint64_t k = 0; k < xm.size(); ++k) xm.data()[k] = 0.3f * float(k) - 0.7f;
  VarPtr x = std::make_shared<Variable>(xm, false);
  VarPtr y = mlp.forward(x);
  const Matrix &W1 = mlp.c_fc->weight->value, &b1 = mlp.c_fc->bias->value;
  const Matrix &W2 = mlp.c_proj->weight->value, &b2 = mlp.c_proj->bias->value;
  for (std::uint64_t r = 0; r < 2; ++r) {
    std::vector<double> h(hidden);
    for (std::uint64_t j = 0; j < hidden; ++j) {
      double a = b1(0, j);
      for (std::uint64_t i = 0; i < d; ++i) a += double(xm(r, i)) * W1(i, j);
      // The tanh approximation of GELU, applied to the hidden sum including its bias.
      h[j] = 0.5 * a * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (a + 0.044715 * a * a * a)));
    }
    for (std::uint64_t j = 0; j < d; ++j) {
      double o = b2(0, j);
      for (std::uint64_t i = 0; i < hidden; ++i) o += h[i] * W2(i, j);
      EXPECT_NEAR(y->value(r, j), o, 1e-5) << r << "," << j;
    }
  }
}

// The residual forms of the layers whose output projection adds the residual (Block uses them): value
// and the gradients of x, the residual and every parameter are those of add(residual, forward(...)),
// bit for bit. Biases are made non-zero so that every bias takes part.
TEST(ResidualForward, EqualsAddingTheResidualToTheForward) {
  // run(layer, x, residual): forward(x, ..., *residual), or forward(x, ...) when residual is null.
  using Run = std::function<VarPtr(const Module&, const VarPtr&, const VarPtr*)>;
  // make and run belong together: run casts the Module to the concrete type that make built, so a
  // mismatched pair would be undefined behaviour.
  struct Case {
    const char* name;
    std::function<std::shared_ptr<Module>()> make;
    Run run;
  };
  const Case cases[] = {
      {"Linear with bias", [] { return std::make_shared<Linear>(4, 4, true, 3); },
       [](const Module& m, const VarPtr& x, const VarPtr* r) {
         const auto& l = static_cast<const Linear&>(m);
         return r ? l.forward(x, *r) : l.forward(x);
       }},
      {"Linear without bias", [] { return std::make_shared<Linear>(4, 4, false, 3); },
       [](const Module& m, const VarPtr& x, const VarPtr* r) {
         const auto& l = static_cast<const Linear&>(m);
         return r ? l.forward(x, *r) : l.forward(x);
       }},
      {"MLP", [] { return std::make_shared<MLP>(4, 16, 5); },
       [](const Module& m, const VarPtr& x, const VarPtr* r) {
         const auto& l = static_cast<const MLP&>(m);
         return r ? l.forward(x, *r) : l.forward(x);
       }},
      {"CausalSelfAttention, two sequences of 3", [] { return std::make_shared<CausalSelfAttention>(4, 2, 7, true); },
       [](const Module& m, const VarPtr& x, const VarPtr* r) {
         const auto& l = static_cast<const CausalSelfAttention&>(m);
         return r ? l.forward(x, 3, *r) : l.forward(x, 3);
       }},
  };
  // Six rows let the attention case split the input into two sequences of 3. W gives the outputs
  // different weights in the loss, so gradients sent to the wrong element show up.
  const Matrix X = pattern(6, 4, 0.7f, 0.1f), R = pattern(6, 4, 1.3f, 0.4f), W = pattern(6, 4, 0.9f, 0.2f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto make = [&] {
      // Each call builds a new layer from the same seed and overwrites its biases with the same
      // pattern, so two calls give equal but independent layers. A layer without bias passes
      // through unchanged.
      std::shared_ptr<Module> m = c.make();
      for (const auto& [name, p] : m->named_parameters())
        if (name.ends_with("bias")) p->value = pattern(1, p->value.cols(), 0.5f, 0.3f);
      return m;
    };
    const std::shared_ptr<Module> fused = make(), plain = make();
    // Each side gets its own leaves, because a shared one would collect the gradients of both
    // backward passes.
    const VarPtr x1 = leaf(X), r1 = leaf(R), x2 = leaf(X), r2 = leaf(R);
    const VarPtr y1 = c.run(*fused, x1, &r1);
    // The residual is the first operand, matching the order the fused form is specified against.
    const VarPtr y2 = corvane::ops::add(r2, c.run(*plain, x2, nullptr));
    expect_bitwise_equal(y1->value, y2->value, "value");
    corvane::backward(weighted_sum(y1, W));
    corvane::backward(weighted_sum(y2, W));
    expect_bitwise_equal(x1->grad, x2->grad, "dx");
    expect_bitwise_equal(r1->grad, r2->grad, "dresidual");
    const auto p1 = fused->named_parameters(), p2 = plain->named_parameters();
    // Stops before the loop could index p2 beyond its end.
    ASSERT_EQ(p1.size(), p2.size());
    for (std::size_t k = 0; k < p1.size(); ++k) expect_bitwise_equal(p1[k].second->grad, p2[k].second->grad, p1[k].first);
  }
}
