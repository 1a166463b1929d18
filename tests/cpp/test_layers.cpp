#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "nn/init.h"
#include "nn/layers.h"
#include "ops/ops.h"
#include "op_check.h"

// The reference sampler below must round every operation separately, like the library's.
#pragma GCC optimize("fp-contract=off")

using corvane::VarPtr;
using corvane::Variable;
using corvane::nn::Embedding;
using corvane::nn::init_normal;
using corvane::nn::MLP;

namespace {

using op_check::bit_equal;
using op_check::runtime_error_of;

std::vector<std::string> keys_of(const corvane::nn::Module& m) {
  std::vector<std::string> keys;
  for (const auto& [k, p] : m.named_parameters()) keys.push_back(k);
  return keys;
}

}  // namespace

TEST(InitNormal, FirstPairIsYThenXOfTheFirstAcceptedPolarDraw) {
  // Spelled out step by step: uniform = engine output * 2^-32 in float, pairs rejected outside the unit disc.
  for (std::uint32_t seed : {0u, 1u, 42u, 4294967295u}) {
    std::mt19937 gen(seed);
    float x, y, s;
    do {
      x = 2.0f * (static_cast<float>(gen()) * 0x1p-32f) - 1.0f;
      y = 2.0f * (static_cast<float>(gen()) * 0x1p-32f) - 1.0f;
      s = x * x + y * y;
    } while (s > 1.0f || s == 0.0f);
    const float m = std::sqrt(-2.0f * std::log(s) / s);
    const Matrix w = init_normal(2, 3, seed);
    EXPECT_EQ(w(0, 0), y * m * 0.02f) << seed;
    EXPECT_EQ(w(0, 1), x * m * 0.02f) << seed;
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
  EXPECT_NEAR(mean, 0.0, 0.001);
  EXPECT_NEAR(sd, 0.02, 0.0005);
  // A longer matrix starts with the same stream: row-major order, one sampler for the whole matrix.
  const Matrix longer = init_normal(1, 101 * 2, 7);
  EXPECT_EQ(std::memcmp(longer.data(), a.data(), 202 * sizeof(float)), 0);
}

TEST(EmbeddingLayer, WeightsComeFromTheSeedOffsetAndForwardGathersRows) {
  Embedding e(5, 3, 9);
  EXPECT_EQ(keys_of(e), std::vector<std::string>{"weight"});
  EXPECT_TRUE(bit_equal(e.weight->value, init_normal(5, 3, 9u * 104729u + 3u)));
  Embedding wrapped(2, 2, 4294967295u);  // seed arithmetic wraps modulo 2^32
  EXPECT_TRUE(bit_equal(wrapped.weight->value, init_normal(2, 2, 4294967295u * 104729u + 3u)));

  VarPtr y = e.forward({4, 0, 4});
  ASSERT_EQ(y->value.rows(), 3u);
  for (std::uint64_t j = 0; j < 3; ++j) {
    EXPECT_EQ(y->value(0, j), e.weight->value(4, j));
    EXPECT_EQ(y->value(1, j), e.weight->value(0, j));
    EXPECT_EQ(y->value(2, j), e.weight->value(4, j));
  }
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
  EXPECT_EQ(mlp.parameter_count(), d * hidden + hidden + hidden * d + d);

  // Non-zero biases so that both bias paths are exercised; reference in double.
  for (std::uint64_t j = 0; j < hidden; ++j) mlp.c_fc->bias->value(0, j) = 0.01f * float(j) - 0.05f;
  for (std::uint64_t j = 0; j < d; ++j) mlp.c_proj->bias->value(0, j) = 0.1f * float(j);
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
      h[j] = 0.5 * a * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (a + 0.044715 * a * a * a)));
    }
    for (std::uint64_t j = 0; j < d; ++j) {
      double o = b2(0, j);
      for (std::uint64_t i = 0; i < hidden; ++i) o += h[i] * W2(i, j);
      EXPECT_NEAR(y->value(r, j), o, 1e-5) << r << "," << j;
    }
  }
}
