#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "nn/optimizers.h"
#include "op_check.h"

using corvane::StateDict;
using corvane::Variable;
using corvane::VarPtr;
using corvane::nn::AdamW;
using corvane::nn::SGD;

namespace {

using op_check::random_matrix;
using op_check::rounded;
using op_check::expect_error;
using op_check::runtime_error_of;

VarPtr param(std::uint64_t rows, std::uint64_t cols, float value) {
  return std::make_shared<Variable>(Matrix(rows, cols, value), true);
}

void set_grad(const VarPtr& p, const Matrix& g) {
  p->grad = Matrix();
  p->accumulate(g);
}

// The updates as written, one rounding per operation.
void sgd_reference(float& w, float& vel, float g, float lr, float momentum) {
  if (momentum != 0.0f) {
    vel = rounded(momentum * vel) + g;
    g = vel;
  }
  w = w - rounded(g * lr);
}

void adamw_reference(float& w, float& m, float& v, float g, float lr, float beta1, float beta2, float eps,
                     float wd, std::int64_t t) {
  const float bc1 = 1.0f - std::pow(beta1, static_cast<float>(t));
  const float bc2 = 1.0f - std::pow(beta2, static_cast<float>(t));
  m = rounded(m * beta1) + rounded(rounded(1.0f - beta1) * g);
  v = rounded(rounded(rounded(1.0f - beta2) * g) * g) + rounded(beta2 * v);
  const float m_hat = m / bc1, v_hat = v / bc2;
  const float u = m_hat / (std::sqrt(v_hat) + eps);
  w = w - rounded(lr * (rounded(wd * w) + u));
}

std::uint64_t count_bit_differences(const Matrix& a, const Matrix& b) {
  std::uint64_t n = 0;
  for (std::uint64_t i = 0; i < a.size(); ++i) n += a.data()[i] != b.data()[i];
  return n;
}

}  // namespace

TEST(SGDTest, StepsFollowTheStatedNumbers) {
  struct Case {
    const char* name;
    float momentum;
    std::vector<float> w_after;    // value after each step, from w = 1, g = 0.5, lr = 0.1
    std::vector<float> vel_after;  // velocity after each step (empty: no velocity kept)
  };
  const float g = 0.5f, lr = 0.1f;
  const std::vector<Case> cases = {
      {"plain", 0.0f, {0.95f, 0.90f, 0.85f}, {}},
      {"momentum 0.9", 0.9f, {1.0f - 0.05f, 1.0f - 0.05f - 0.095f, 1.0f - 0.05f - 0.095f - 0.1355f},
       {g, 1.9f * g, 2.71f * g}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VarPtr p = param(2, 3, 1.0f);
    set_grad(p, Matrix(2, 3, g));
    SGD opt({p}, lr, c.momentum);
    EXPECT_EQ(opt.velocity.size(), c.vel_after.empty() ? 0u : 1u);
    for (std::size_t s = 0; s < c.w_after.size(); ++s) {
      opt.step();
      EXPECT_NEAR(p->value(1, 2), c.w_after[s], 1e-6f);
      if (!c.vel_after.empty()) {
        EXPECT_NEAR(opt.velocity[0](0, 1), c.vel_after[s], 1e-6f);
      }
    }
  }
}

TEST(SGDTest, NaNMomentumKeepsVelocities) {
  SGD opt({param(1, 2, 0.0f)}, 0.1f, std::nanf(""));
  EXPECT_EQ(opt.velocity.size(), 1u);
}

TEST(SGDTest, LargeParameterMatchesScalarFormulaBitForBit) {
  // Big enough for the parallel path, odd-sized for the tail.
  const std::uint64_t rows = 97, cols = 1031;
  for (float momentum : {0.0f, 0.9f}) {
    SCOPED_TRACE(momentum);
    VarPtr p = std::make_shared<Variable>(random_matrix(rows, cols, 1), true);
    Matrix w_ref = p->value, vel_ref(rows, cols, 0.0f);
    SGD opt({p}, 0.037f, momentum);
    for (std::uint32_t s = 0; s < 4; ++s) {
      const Matrix g = random_matrix(rows, cols, 100 + s);
      set_grad(p, g);
      opt.step();
      for (std::uint64_t i = 0; i < g.size(); ++i)
        sgd_reference(w_ref.data()[i], vel_ref.data()[i], g.data()[i], 0.037f, momentum);
    }
    EXPECT_EQ(count_bit_differences(p->value, w_ref), 0u);
    if (momentum != 0.0f) {
      EXPECT_EQ(count_bit_differences(opt.velocity[0], vel_ref), 0u);
    }
  }
}

TEST(SGDTest, SkipsParametersWithoutGradientAndReadsLrEachStep) {
  VarPtr with_grad = param(1, 1, 1.0f), without = param(1, 1, 1.0f);
  set_grad(with_grad, Matrix(1, 1, 1.0f));
  SGD opt({with_grad, without}, 0.5f, 0.0f);
  opt.step();
  opt.lr = 0.25f;
  opt.step();
  EXPECT_EQ(with_grad->value(0, 0), 0.25f);
  EXPECT_EQ(without->value(0, 0), 1.0f);
  EXPECT_EQ(without->grad.rows(), 0u);
}

TEST(SGDTest, DeviceAttemptOnlyWithMomentum) {
  VarPtr a = param(2, 3, 0.0f), b = param(4, 1, 0.0f);
  set_grad(a, Matrix(2, 3, 1.0f));
  SGD plain({a, b}, 0.1f, 0.0f), heavy({a, b}, 0.1f, 0.5f);
  plain.step();
  heavy.step();
  EXPECT_FALSE(plain.dev_tried);
  EXPECT_TRUE(heavy.dev_tried);
  EXPECT_EQ(heavy.offsets, (std::vector<std::uint64_t>{0, 6}));
  EXPECT_FALSE(heavy.dev_buf);  // the host-only build never gets a device buffer
}

TEST(AdamWTest, FirstStepMovesByAboutLrAgainstTheGradientSign) {
  struct Case {
    float g;
    float direction;
  };
  for (const Case& c : {Case{0.5f, -1.0f}, Case{-2.0f, 1.0f}, Case{1e-3f, -1.0f}}) {
    SCOPED_TRACE(c.g);
    VarPtr p = param(1, 1, 3.0f);
    set_grad(p, Matrix(1, 1, c.g));
    AdamW opt({p}, 0.01f, 0.9f, 0.999f, 1e-8f, 0.0f);
    opt.step();
    EXPECT_EQ(opt.t, 1);
    // 1 - beta1 and 1 - beta2 are rounded in single precision, hence the relative tolerance.
    EXPECT_NEAR(opt.m[0](0, 0), 0.1 * c.g, 1e-6 * std::fabs(c.g));
    EXPECT_NEAR(opt.v[0](0, 0), 0.001 * c.g * c.g, 1e-4 * 0.001 * c.g * c.g);
    EXPECT_NEAR(p->value(0, 0), 3.0f + c.direction * 0.01f, 1e-6f);
  }
}

TEST(AdamWTest, ZeroGradientOnlyDecaysTheWeight) {
  const float lr = 0.1f, wd = 0.5f;
  VarPtr p = param(2, 2, 2.0f);
  set_grad(p, Matrix(2, 2, 0.0f));
  AdamW opt({p}, lr, 0.9f, 0.999f, 1e-8f, wd);
  for (int s = 0; s < 3; ++s) opt.step();
  EXPECT_NEAR(p->value(1, 1), 2.0 * std::pow(1.0 - 0.1 * 0.5, 3), 1e-6);
  EXPECT_EQ(opt.m[0](1, 1), 0.0f);
  EXPECT_EQ(opt.v[0](1, 1), 0.0f);
}

TEST(AdamWTest, ParameterWithoutGradientKeepsValueAndMomentsWhileTAdvances) {
  VarPtr trained = param(1, 2, 1.0f), idle = param(2, 2, 1.0f);
  set_grad(trained, Matrix(1, 2, 1.0f));
  AdamW opt({trained, idle}, 0.1f, 0.9f, 0.999f, 1e-8f, 0.01f);
  for (int s = 0; s < 5; ++s) opt.step();
  EXPECT_EQ(opt.t, 5);
  EXPECT_EQ(idle->value(1, 1), 1.0f);
  EXPECT_EQ(opt.m[1](1, 1), 0.0f);
  EXPECT_EQ(opt.v[1](1, 1), 0.0f);
  EXPECT_NE(trained->value(0, 0), 1.0f);

  AdamW nothing_to_do({idle}, 0.1f, 0.9f, 0.999f, 1e-8f, 0.01f);
  nothing_to_do.step();
  nothing_to_do.step();
  EXPECT_EQ(nothing_to_do.t, 2);
}

TEST(AdamWTest, LargeParameterMatchesScalarFormulaBitForBit) {
  const std::uint64_t rows = 129, cols = 517;  // parallel blocks of eight plus a scalar tail
  const float lr = 3e-3f, beta1 = 0.9f, beta2 = 0.95f, eps = 1e-8f, wd = 0.1f;
  VarPtr p = std::make_shared<Variable>(random_matrix(rows, cols, 7), true);
  VarPtr small = std::make_shared<Variable>(random_matrix(3, 5, 8), true);
  Matrix w_ref = p->value, m_ref(rows, cols, 0.0f), v_ref(rows, cols, 0.0f);
  Matrix ws_ref = small->value, ms_ref(3, 5, 0.0f), vs_ref(3, 5, 0.0f);
  AdamW opt({p, small}, lr, beta1, beta2, eps, wd);
  for (std::int64_t t = 1; t <= 5; ++t) {
    const Matrix g = random_matrix(rows, cols, 200 + t, -3.0f, 3.0f);
    const Matrix gs = random_matrix(3, 5, 300 + t);
    set_grad(p, g);
    set_grad(small, gs);
    opt.step();
    for (std::uint64_t i = 0; i < g.size(); ++i)
      adamw_reference(w_ref.data()[i], m_ref.data()[i], v_ref.data()[i], g.data()[i], lr, beta1, beta2, eps, wd, t);
    for (std::uint64_t i = 0; i < gs.size(); ++i)
      adamw_reference(ws_ref.data()[i], ms_ref.data()[i], vs_ref.data()[i], gs.data()[i], lr, beta1, beta2, eps, wd,
                      t);
  }
  EXPECT_EQ(count_bit_differences(p->value, w_ref), 0u);
  EXPECT_EQ(count_bit_differences(opt.m[0], m_ref), 0u);
  EXPECT_EQ(count_bit_differences(opt.v[0], v_ref), 0u);
  EXPECT_EQ(count_bit_differences(small->value, ws_ref), 0u);
}

TEST(AdamWTest, LrChangeAffectsOnlyLaterSteps) {
  VarPtr a = param(1, 1, 0.0f), b = param(1, 1, 0.0f);
  set_grad(a, Matrix(1, 1, 1.0f));
  set_grad(b, Matrix(1, 1, 1.0f));
  AdamW fixed({a}, 0.1f, 0.9f, 0.999f, 1e-8f, 0.0f), changed({b}, 0.1f, 0.9f, 0.999f, 1e-8f, 0.0f);
  fixed.step();
  changed.step();
  EXPECT_EQ(a->value(0, 0), b->value(0, 0));
  const float after_first = a->value(0, 0);
  changed.lr = 0.2f;
  fixed.step();
  changed.step();
  EXPECT_NEAR(b->value(0, 0) - after_first, 2.0f * (a->value(0, 0) - after_first), 1e-6f);
}

TEST(AdamWTest, StateDictKeysAndRoundTrip) {
  std::vector<VarPtr> params = {param(2, 3, 1.0f), param(1, 4, 1.0f), param(3, 1, 1.0f)};
  for (std::size_t i = 0; i < params.size(); ++i)
    set_grad(params[i], random_matrix(params[i]->value.rows(), params[i]->value.cols(), 40 + i));
  AdamW trained(params, 0.01f, 0.9f, 0.999f, 1e-8f, 0.0f);
  trained.step();
  trained.step();
  const StateDict sd = trained.state_dict("opt");
  std::vector<std::string> keys;
  for (const auto& [k, _] : sd) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"opt.m.0", "opt.m.1", "opt.m.2", "opt.v.0", "opt.v.1", "opt.v.2"}));
  EXPECT_EQ(count_bit_differences(sd.at("opt.v.1"), trained.v[1]), 0u);

  // The dictionary is a copy: later training leaves it alone.
  const float saved = sd.at("opt.m.0")(1, 2);
  trained.step();
  EXPECT_EQ(sd.at("opt.m.0")(1, 2), saved);

  // A fresh optimizer takes the moments but keeps its own count, so its next step uses bc1 = 1 - beta1.
  VarPtr q = param(2, 3, 1.0f);
  std::vector<VarPtr> fresh_params = {q, param(1, 4, 1.0f), param(3, 1, 1.0f)};
  AdamW fresh(fresh_params, 0.01f, 0.9f, 0.999f, 1e-8f, 0.0f);
  StateDict with_extra = sd;
  with_extra.emplace("unrelated", Matrix(1, 1, 5.0f));
  fresh.load_state_dict(with_extra, "opt");
  EXPECT_TRUE(fresh.upload_pending);
  EXPECT_EQ(fresh.t, 0);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(count_bit_differences(fresh.m[i], sd.at("opt.m." + std::to_string(i))), 0u);
    EXPECT_EQ(count_bit_differences(fresh.v[i], sd.at("opt.v." + std::to_string(i))), 0u);
  }
  const Matrix g = random_matrix(2, 3, 99);
  set_grad(q, g);
  float w = 1.0f, m = fresh.m[0](0, 0), v = fresh.v[0](0, 0);
  adamw_reference(w, m, v, g(0, 0), 0.01f, 0.9f, 0.999f, 1e-8f, 0.0f, 1);
  fresh.step();
  EXPECT_FALSE(fresh.upload_pending);
  EXPECT_EQ(q->value(0, 0), w);
  EXPECT_EQ(fresh.m[0](0, 0), m);
}

TEST(AdamWTest, LoadStateDictErrorsNameTheParameter) {
  const auto make = [] {
    return std::vector<VarPtr>{param(2, 2, 0.0f), param(1, 3, 0.0f), param(2, 1, 0.0f)};
  };
  AdamW source(make(), 0.01f, 0.9f, 0.999f, 1e-8f, 0.0f);
  for (Matrix& mm : source.m) mm.fill(1.0f);
  for (Matrix& vv : source.v) vv.fill(2.0f);
  const StateDict good = source.state_dict("opt");

  struct Case {
    const char* name;
    StateDict sd;
    std::string prefix;
    std::string message;
    bool first_loaded;  // parameter 0's moments replaced before the failure
  };
  StateDict lacks_v1 = good, lacks_m0 = good, wrong_m1 = good, wrong_v2 = good;
  lacks_v1.erase("opt.v.1");
  lacks_m0.erase("opt.m.0");
  wrong_m1["opt.m.1"] = Matrix(3, 1, 0.0f);
  wrong_v2["opt.v.2"] = Matrix(2, 2, 0.0f);
  const std::vector<Case> cases = {
      {"missing v.1", lacks_v1, "opt", "AdamW::load_state_dict: missing opt moment 1", true},
      {"missing m.0", lacks_m0, "opt", "AdamW::load_state_dict: missing opt moment 0", false},
      {"other prefix", good, "adam", "AdamW::load_state_dict: missing adam moment 0", false},
      {"m.1 transposed", wrong_m1, "opt", "AdamW::load_state_dict: shape mismatch at opt param 1", true},
      {"v.2 wrong shape", wrong_v2, "opt", "AdamW::load_state_dict: shape mismatch at opt param 2", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdamW target(make(), 0.01f, 0.9f, 0.999f, 1e-8f, 0.0f);
    EXPECT_EQ(runtime_error_of([&] { target.load_state_dict(c.sd, c.prefix); }), c.message);
    EXPECT_EQ(target.m[0](1, 1), c.first_loaded ? 1.0f : 0.0f);
    EXPECT_EQ(target.v[0](1, 1), c.first_loaded ? 2.0f : 0.0f);
    EXPECT_FALSE(target.upload_pending);
  }
}

TEST(AdamWTest, FirstStepPacksDeviceOffsets) {
  AdamW opt({param(2, 3, 0.0f), param(1, 4, 0.0f), param(5, 2, 0.0f)}, 0.01f, 0.9f, 0.999f, 1e-8f, 0.0f);
  EXPECT_FALSE(opt.dev_tried);
  opt.step();
  EXPECT_TRUE(opt.dev_tried);
  EXPECT_EQ(opt.offsets, (std::vector<std::uint64_t>{0, 6, 10}));
  EXPECT_EQ(opt.state_size, 20u);
  EXPECT_FALSE(opt.dev_buf);
}

TEST(OptimizerTest, ZeroGradClearsAllocatedGradientsOnly) {
  VarPtr a = param(1, 2, 0.0f), b = param(1, 2, 0.0f);
  set_grad(a, Matrix(1, 2, 3.0f));
  SGD sgd({a, b}, 0.1f, 0.0f);
  sgd.zero_grad();
  EXPECT_EQ(a->grad(0, 1), 0.0f);
  EXPECT_EQ(b->grad.rows(), 0u);
  set_grad(a, Matrix(1, 2, 3.0f));
  AdamW adam({a, b}, 0.1f, 0.9f, 0.999f, 1e-8f, 0.0f);
  adam.zero_grad();
  EXPECT_EQ(a->grad(0, 0), 0.0f);
  EXPECT_EQ(b->grad.rows(), 0u);
  EXPECT_EQ(adam.t, 0);
}

TEST(OptimizerTest, RefusesNullHandlesAndReshapedParameters) {
  EXPECT_THROW(SGD({param(1, 1, 0.0f), nullptr}, 0.1f, 0.0f), std::runtime_error);
  EXPECT_THROW(AdamW({nullptr}, 0.1f, 0.9f, 0.999f, 1e-8f, 0.0f), std::runtime_error);

  // A value reassigned to a larger shape after construction must not be updated from smaller state.
  VarPtr p = param(2, 2, 1.0f);
  SGD sgd({p}, 0.1f, 0.9f);
  AdamW adam({p}, 0.1f, 0.9f, 0.999f, 1e-8f, 0.0f);
  p->value = Matrix(4, 4, 1.0f);
  set_grad(p, Matrix(4, 4, 1.0f));
  EXPECT_THROW(sgd.step(), std::runtime_error);
  EXPECT_THROW(adam.step(), std::runtime_error);
  EXPECT_EQ(adam.t, 0);
  EXPECT_EQ(p->value(3, 3), 1.0f);
}

// ---- parameter groups

using corvane::nn::AdamWSettings;
using corvane::nn::ParamGroup;
using corvane::nn::SGDSettings;

namespace {

// Two parameters of each of two shapes, with gradients, in a fixed random state.
std::vector<VarPtr> seeded_params(std::uint32_t seed) {
  std::vector<VarPtr> out;
  const std::uint64_t shapes[][2] = {{3, 4}, {1, 9}, {5, 2}, {2, 2}};
  for (const auto& s : shapes) {
    VarPtr p = std::make_shared<Variable>(random_matrix(s[0], s[1], seed++), true);
    set_grad(p, random_matrix(s[0], s[1], seed++));
    out.push_back(p);
  }
  return out;
}

void regrade(const std::vector<VarPtr>& ps, std::uint32_t seed) {
  for (const VarPtr& p : ps) set_grad(p, random_matrix(p->value.rows(), p->value.cols(), seed++));
}

}  // namespace

TEST(ParamGroupsTest, EachGroupStepsAsItsOwnOptimizerBitForBit) {
  // Groups [0, 1] and [2, 3] of one optimizer against two single-list optimizers over copies.
  const std::vector<VarPtr> grouped = seeded_params(1), first = seeded_params(1), second = seeded_params(1);
  const std::vector<VarPtr> first_two(first.begin(), first.begin() + 2), last_two(second.begin() + 2, second.end());
  AdamW together(std::vector<ParamGroup<AdamWSettings>>{
      {{grouped[0], grouped[1]}, AdamWSettings{0.01f, 0.9f, 0.999f, 1e-8f, 0.1f}},
      {{grouped[2], grouped[3]}, AdamWSettings{0.003f, 0.8f, 0.99f, 1e-6f, 0.0f}}});
  AdamW apart_1(first_two, 0.01f, 0.9f, 0.999f, 1e-8f, 0.1f);
  AdamW apart_2(last_two, 0.003f, 0.8f, 0.99f, 1e-6f, 0.0f);
  for (std::uint32_t s = 0; s < 3; ++s) {
    together.step();
    apart_1.step();
    apart_2.step();
    regrade(grouped, 100 + 10 * s);
    regrade(first, 100 + 10 * s);
    regrade(second, 100 + 10 * s);
  }
  for (int i : {0, 1}) EXPECT_EQ(count_bit_differences(grouped[i]->value, first[i]->value), 0u) << i;
  for (int i : {2, 3}) EXPECT_EQ(count_bit_differences(grouped[i]->value, second[i]->value), 0u) << i;
  EXPECT_EQ(count_bit_differences(together.m[3], apart_2.m[1]), 0u);
  EXPECT_EQ(together.t, 3);

  // SGD: group 0 with momentum, group 1 without, each by the scalar formula.
  const std::vector<VarPtr> ps = seeded_params(7);
  SGD sgd(std::vector<ParamGroup<SGDSettings>>{{{ps[0], ps[1]}, SGDSettings{0.1f, 0.9f, 0.0f}},
                                               {{ps[2]}, SGDSettings{0.2f, 0.0f, 0.0f}}});
  const Matrix w0 = ps[0]->value, g0 = ps[0]->grad, w2 = ps[2]->value, g2 = ps[2]->grad;
  sgd.step();
  sgd.step();
  for (std::uint64_t k = 0; k < w0.size(); ++k) {
    float w = w0.data()[k], vel = 0.0f;
    sgd_reference(w, vel, g0.data()[k], 0.1f, 0.9f);
    sgd_reference(w, vel, g0.data()[k], 0.1f, 0.9f);
    ASSERT_EQ(ps[0]->value.data()[k], w) << k;
  }
  for (std::uint64_t k = 0; k < w2.size(); ++k) {
    float w = w2.data()[k], vel = 0.0f;
    sgd_reference(w, vel, g2.data()[k], 0.2f, 0.0f);
    sgd_reference(w, vel, g2.data()[k], 0.2f, 0.0f);
    ASSERT_EQ(ps[2]->value.data()[k], w) << k;
  }
  EXPECT_EQ(sgd.velocity.size(), 3u);  // one per parameter once any group has momentum
}

TEST(ParamGroupsTest, SGDWeightDecayIsAddedToTheGradient) {
  for (float momentum : {0.0f, 0.9f}) {
    SCOPED_TRACE(momentum);
    VarPtr p = param(2, 3, 0.0f);
    p->value = random_matrix(2, 3, 11);
    set_grad(p, random_matrix(2, 3, 12));
    const Matrix w0 = p->value, g = p->grad;
    SGD opt(std::vector<ParamGroup<SGDSettings>>{{{p}, SGDSettings{0.1f, momentum, 0.5f}}});
    opt.step();
    opt.step();
    for (std::uint64_t k = 0; k < w0.size(); ++k) {
      float w = w0.data()[k], vel = 0.0f;
      for (int s = 0; s < 2; ++s) sgd_reference(w, vel, g.data()[k] + rounded(0.5f * w), 0.1f, momentum);
      ASSERT_EQ(p->value.data()[k], w) << k;
    }
  }
}

TEST(ParamGroupsTest, OptimizerWideSettingsReadTheFirstGroupAndSetEvery) {
  AdamW opt(std::vector<ParamGroup<AdamWSettings>>{{{param(1, 2, 0.0f)}, AdamWSettings{0.1f, 0.9f, 0.999f, 1e-8f, 0.0f}},
                                                   {{param(1, 2, 0.0f)}, AdamWSettings{0.2f, 0.9f, 0.999f, 1e-8f, 0.3f}}});
  EXPECT_EQ(opt.lr, 0.1f);
  EXPECT_EQ(opt.weight_decay, 0.0f);
  opt.lr = 0.5f;
  EXPECT_EQ(opt.groups[0].settings.lr, 0.5f);
  EXPECT_EQ(opt.groups[1].settings.lr, 0.5f);
  // Refused values change no group.
  for (float bad : {-1.0f, std::nanf(""), INFINITY}) {
    EXPECT_THROW(opt.lr = bad, std::invalid_argument);
    EXPECT_THROW(opt.weight_decay = bad, std::invalid_argument);
  }
  EXPECT_THROW(opt.beta1 = 1.0f, std::invalid_argument);
  EXPECT_EQ(opt.groups[1].settings.lr, 0.5f);
  EXPECT_EQ(opt.groups[1].settings.weight_decay, 0.3f);
  EXPECT_EQ(opt.groups[1].settings.beta1, 0.9f);
  corvane::nn::set_group_lr(opt.groups, 1, 0.25f);
  EXPECT_EQ(opt.groups[1].settings.lr, 0.25f);
  EXPECT_EQ(opt.lr, 0.5f);
  EXPECT_THROW(corvane::nn::set_group_lr(opt.groups, 2, 0.25f), std::out_of_range);
  EXPECT_THROW(corvane::nn::set_group_lr(opt.groups, 0, std::nanf("")), std::invalid_argument);

  // A momentum given to an SGD made without one gets its velocities at the next step.
  VarPtr p = param(1, 1, 1.0f);
  set_grad(p, Matrix(1, 1, 0.5f));
  SGD sgd({p}, 0.1f, 0.0f);
  EXPECT_TRUE(sgd.velocity.empty());
  sgd.momentum = 0.9f;
  sgd.step();
  sgd.step();
  ASSERT_EQ(sgd.velocity.size(), 1u);
  EXPECT_EQ(sgd.velocity[0](0, 0), rounded(0.9f * 0.5f) + 0.5f);
}

TEST(ParamGroupsTest, GroupFormRefusals) {
  VarPtr a = param(1, 2, 0.0f), b = param(1, 2, 0.0f);
  const AdamWSettings ok{};
  expect_error<std::invalid_argument>([] { AdamW(std::vector<ParamGroup<AdamWSettings>>{}); },
                                      "AdamW: no parameter groups");
  expect_error<std::invalid_argument>([&] { AdamW(std::vector<ParamGroup<AdamWSettings>>{{{a, b}, ok}, {{b}, ok}}); },
                                      "AdamW: a parameter appears in more than one parameter group");
  expect_error<std::runtime_error>([&] { AdamW(std::vector<ParamGroup<AdamWSettings>>{{{a}, ok}, {{nullptr}, ok}}); },
                                   "AdamW: parameter list holds a null handle");
  AdamWSettings bad = ok;
  bad.weight_decay = INFINITY;
  expect_error<std::invalid_argument>([&] { AdamW(std::vector<ParamGroup<AdamWSettings>>{{{a}, ok}, {{b}, bad}}); },
                                      "AdamW: weight_decay must be finite, got inf");
  // Within one list a repeat stays accepted, as the single-list constructor always did.
  AdamW repeated({a, a}, 0.1f, 0.9f, 0.999f, 1e-8f, 0.0f);
  EXPECT_EQ(repeated.m.size(), 2u);
}

TEST(ParamGroupsTest, SettingsThatRuinTheWeightsAreRefused) {
  const auto adamw = [](float lr, float wd, float eps) {
    return [=] { AdamW({param(1, 1, 0.0f)}, lr, 0.9f, 0.999f, eps, wd); };
  };
  const float nan = std::nanf("");
  expect_error<std::invalid_argument>(adamw(nan, 0.0f, 1e-8f), "AdamW: lr must be finite, got nan");
  expect_error<std::invalid_argument>(adamw(INFINITY, 0.0f, 1e-8f), "AdamW: lr must be finite, got inf");
  expect_error<std::invalid_argument>(adamw(0.1f, INFINITY, 1e-8f), "AdamW: weight_decay must be finite, got inf");
  expect_error<std::invalid_argument>(adamw(0.1f, 0.0f, INFINITY), "AdamW: eps must be finite, got inf");
  expect_error<std::invalid_argument>([&] { SGD({param(1, 1, 0.0f)}, nan, 0.0f); }, "SGD: lr must be finite, got nan");
  expect_error<std::invalid_argument>([&] { SGD({param(1, 1, 0.0f)}, -INFINITY, 0.0f); },
                                      "SGD: lr must be non-negative, got -inf");
  // SGD's NaN momentum stays accepted (it counts as non-zero).
  SGD nan_momentum({param(1, 1, 0.0f)}, 0.1f, nan);
  EXPECT_EQ(nan_momentum.velocity.size(), 1u);
}

TEST(ParamGroupsTest, StateDictCountsParametersInGroupOrder) {
  VarPtr a = param(1, 2, 0.0f), b = param(3, 1, 0.0f), c = param(2, 2, 0.0f);
  AdamW grouped(std::vector<ParamGroup<AdamWSettings>>{{{c}, AdamWSettings{}}, {{a, b}, AdamWSettings{}}});
  const StateDict sd = grouped.state_dict("opt");
  EXPECT_EQ(sd.at("opt.m.0").rows(), 2u);  // c
  EXPECT_EQ(sd.at("opt.m.1").cols(), 2u);  // a
  EXPECT_EQ(sd.at("opt.v.2").rows(), 3u);  // b
  AdamW flat({c, a, b}, 0.1f, 0.9f, 0.999f, 1e-8f, 0.0f);
  flat.load_state_dict(sd, "opt");  // the same layout as the single list in that order
}
