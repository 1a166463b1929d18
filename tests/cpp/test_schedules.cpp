/*
 * Checks that learning-rate schedules write the expected rate into an optimizer after every call.
 * A schedule remembers the base rates at construction; step() advances step_count and derives the
 * new rate from base and count, so whatever stood in lr before is overwritten. Most tests drive a
 * bare struct with an lr field, and the later ones use real optimizers, some with several
 * parameter groups. Comparisons are mostly exact, so the expected values repeat the same float
 * operations in the same order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include "nn/optimizers.h"
#include "nn/schedules.h"
#include "op_check.h"

using corvane::Variable;
using corvane::nn::AdamW;
using corvane::nn::CosineWarmupLR;
using corvane::nn::SGD;
using corvane::nn::StepLR;

namespace {

using op_check::rounded;

// The schedules need nothing of an optimizer but its public lr.
struct LrOnly {
  float lr;
};

// Runs `calls` steps and returns lr after each of the listed call numbers (1-based).
template <class Schedule, class Optimizer>
std::map<std::uint64_t, float> lr_at(Schedule& schedule, Optimizer& opt, std::uint64_t calls) {
  std::map<std::uint64_t, float> seen;
  for (std::uint64_t t = 1; t <= calls; ++t) {
    schedule.step();
    seen[t] = opt.lr;
  }
  return seen;
}

}  // namespace

// With base 0.001, 10 warm-up calls and 100 in total, call t gives 0.001 * t / 10 up to call 10.
// After that a half cosine runs over the remaining 90 calls: call 55 has progress 45 / 90 and so
// half the base. From call 100 on the rate stays at the floor.
TEST(CosineWarmupLRTest, WarmsUpThenDecaysToTheFloor) {
  LrOnly opt{0.001f};
  CosineWarmupLR<LrOnly> schedule(opt, 10, 100, 0.0f);
  EXPECT_EQ(opt.lr, 0.001f);  // construction changes nothing
  const auto lr = lr_at(schedule, opt, 150);
  EXPECT_EQ(schedule.step_count, 150u);
  struct Expect {
    std::uint64_t call;
    float lr;
  };
  for (const Expect& e : {Expect{1, 0.001f * 1.0f / 10.0f}, Expect{5, 0.001f * 5.0f / 10.0f},
                          Expect{10, 0.001f * 10.0f / 10.0f}, Expect{100, 0.0f}, Expect{101, 0.0f},
                          Expect{150, 0.0f}}) {
    SCOPED_TRACE(e.call);
    EXPECT_EQ(lr.at(e.call), e.lr);
  }
  EXPECT_NEAR(lr.at(55), 0.0005f, 1e-9f);  // progress 0.5
  // The first call after warm-up already has progress 1 / (total - warmup).
  const float f11 = 1.0f + std::cos(rounded(1.0f / 90.0f) * 3.1415927f);
  // The equality is exact, so the grouping matters: base times 0.5 is rounded first, and only then
  // multiplied by the cosine term.
  EXPECT_EQ(lr.at(11), rounded(rounded(0.001f * 0.5f) * f11));
  for (std::uint64_t t = 11; t < 100; ++t) EXPECT_LT(lr.at(t + 1), lr.at(t)) << t;
}

// Warm-up takes precedence over the total: with warm-up 2 and total 1, call 2 still gives the full
// 0.5, and the floor comes at call 3. When both are 3 there is no decay phase, and the rate drops
// from 0.5 straight to 0.2. Without warm-up and with total 2, call 1 is already halfway, about
// 0.3.
TEST(CosineWarmupLRTest, DegenerateWindowsAndFloor) {
  struct Case {
    const char* name;
    std::uint64_t warmup, total;
    float min_lr;
    std::vector<float> expected;  // lr after calls 1, 2, ...
  };
  const float base = 0.5f;
  const float progress_half = 1.0f + std::cos(0.5f * 3.1415927f);
  const std::vector<Case> cases = {
      {"no warm-up, no decay", 0, 0, 0.01f, {0.01f, 0.01f, 0.01f}},
      {"warm-up longer than total", 2, 1, 0.01f, {0.25f, 0.5f, 0.01f, 0.01f}},
      {"no warm-up", 0, 2, 0.1f, {rounded(rounded((base - 0.1f) * 0.5f) * progress_half) + 0.1f, 0.1f, 0.1f}},
      {"warm-up equals total", 3, 3, 0.2f, {base / 3.0f, rounded(base * 2.0f) / 3.0f, 0.5f, 0.2f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LrOnly opt{base};
    CosineWarmupLR<LrOnly> schedule(opt, c.warmup, c.total, c.min_lr);
    const auto lr = lr_at(schedule, opt, c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) EXPECT_EQ(lr.at(i + 1), c.expected[i]) << "call " << i + 1;
  }
}

TEST(CosineWarmupLRTest, ManualLrChangesAreOverwritten) {
  auto p = std::make_shared<Variable>(Matrix(1, 1, 0.0f), true);
  AdamW opt({p}, 1.0f, 0.9f, 0.999f, 1e-8f, 0.0f);
  CosineWarmupLR<AdamW> schedule(opt, 4, 8, 0.0f);
  schedule.step();
  // The second call gives 1.0 * 2 / 4 = 0.5, which shows that neither the 123 nor the earlier 0.25
  // feeds into it.
  opt.lr = 123.0f;
  schedule.step();
  EXPECT_EQ(opt.lr, 0.5f);
  EXPECT_EQ(schedule.base_lrs, std::vector<float>{1.0f});
}

// The number of decays is the call count divided by the step size, rounded down. Calls count from
// 1, so the first plateau lasts only two calls (1 and 2), while later ones last three: 3 to 5,
// then 6 to 8.
TEST(StepLRTest, DecaysEveryStepSizeCalls) {
  LrOnly opt{1.0f};
  StepLR<LrOnly> schedule(opt, 3, 0.1f);
  EXPECT_EQ(opt.lr, 1.0f);
  const auto lr = lr_at(schedule, opt, 9);
  const float once = 0.1f, twice = rounded(0.1f * 0.1f), thrice = rounded(twice * 0.1f);
  const std::vector<float> expected = {1.0f, 1.0f, once, once, once, twice, twice, twice, thrice};
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lr.at(i + 1), expected[i]) << "call " << i + 1;
}

TEST(StepLRTest, RepeatedProductIsNotAPower) {
  // The k-fold rounded product, which for this gamma differs from powf in the last bits.
  LrOnly opt{1.0f};
  const float gamma = 0.7f;
  StepLR<LrOnly> schedule(opt, 1, gamma);
  float product = 1.0f;
  int differs_from_pow = 0;
  for (int k = 1; k <= 40; ++k) {
    schedule.step();
    product = rounded(product * gamma);
    ASSERT_EQ(opt.lr, product) << k;
    // Counts the calls where powf would give another float. At least one must differ, or the exact
    // comparison above could not tell the two methods apart.
    differs_from_pow += product != std::pow(gamma, static_cast<float>(k));
  }
  EXPECT_GT(differs_from_pow, 0);
}

TEST(StepLRTest, RefusesZeroStepSizeAndOverwritesManualLr) {
  LrOnly opt{1.0f};
  // A zero step size raises runtime_error, unlike a bad factor, which raises invalid_argument; the
  // two types are not related by inheritance.
  EXPECT_THROW(StepLR<LrOnly>(opt, 0, 0.5f), std::runtime_error);
  auto p = std::make_shared<Variable>(Matrix(1, 1, 0.0f), true);
  SGD sgd({p}, 2.0f, 0.0f);
  StepLR<SGD> schedule(sgd, 2, 0.5f);
  sgd.lr = 9.0f;
  schedule.step();
  EXPECT_EQ(sgd.lr, 2.0f);
  schedule.step();
  EXPECT_EQ(sgd.lr, 1.0f);
}

// ---- parameter groups and restored state

using corvane::nn::AdamWSettings;
using corvane::nn::ParamGroup;

namespace {

// Groups with lr 0.001 and 0.02, as an embedding / hidden-matrix split would have them.
std::vector<ParamGroup<AdamWSettings>> two_groups() {
  AdamWSettings a, b;
  a.lr = 0.001f, b.lr = 0.02f;
  // Each call creates new Variables, so two optimizers built from this helper share no parameters.
  return {{{std::make_shared<Variable>(Matrix(1, 1, 0.0f), true)}, a},
          {{std::make_shared<Variable>(Matrix(1, 1, 0.0f), true)}, b}};
}

}  // namespace

// Group 1 has 20 times the base rate of group 0, so its floor is about 0.002 instead of 0.0001.
// Each group is compared exactly with a single-rate schedule given the same floor, over 25 calls,
// so that warm-up, decay and the stretch past the total of 20 are all covered.
TEST(SchedulesWithGroupsTest, EveryGroupFollowsItsOwnBaseAndScaledFloor) {
  // Each group as if it had its own schedule: group 1's floor is min_lr * (0.02 / 0.001), taken in double.
  AdamW opt(two_groups());
  const double min_lr = 1e-4;
  CosineWarmupLR<AdamW> schedule(opt, 3, 20, corvane::nn::scaled_floors(min_lr, {0.001f, 0.02f}));
  const float floor_1 = static_cast<float>(min_lr * (static_cast<double>(0.02f) / static_cast<double>(0.001f)));
  EXPECT_EQ(schedule.min_lrs, (std::vector<float>{static_cast<float>(min_lr), floor_1}));
  LrOnly alone_0{0.001f}, alone_1{0.02f};
  CosineWarmupLR<LrOnly> ref_0(alone_0, 3, 20, static_cast<float>(min_lr)), ref_1(alone_1, 3, 20, floor_1);
  for (int t = 1; t <= 25; ++t) {
    schedule.step();
    ref_0.step();
    ref_1.step();
    ASSERT_EQ(opt.groups[0].settings.lr, alone_0.lr) << t;
    ASSERT_EQ(opt.groups[1].settings.lr, alone_1.lr) << t;
  }
  EXPECT_EQ(opt.groups[1].settings.lr, floor_1);

  // A float min_lr scales the same way; StepLR decays each group from its own base.
  AdamW other(two_groups());
  StepLR<AdamW> step(other, 2, 0.5f);
  step.step();
  step.step();
  EXPECT_EQ(other.groups[0].settings.lr, 0.0005f);
  EXPECT_EQ(other.groups[1].settings.lr, 0.01f);
}

TEST(SchedulesWithGroupsTest, RestoringTheCountWritesWhatReplayingWould) {
  // The counts cover no call at all, warm-up and its last call, the first decay call, the middle,
  // the total and beyond. With 0, write_lrs must leave the base rates in place.
  for (std::uint64_t calls : {0u, 1u, 3u, 4u, 11u, 20u, 33u}) {
    SCOPED_TRACE(calls);
    AdamW replayed(two_groups()), restored(two_groups());
    CosineWarmupLR<AdamW> a(replayed, 3, 20, 1e-4f), b(restored, 3, 20, 1e-4f);
    // Both schedules on one optimizer are built before any step, so both record the original base
    // rates. The StepLR calls can then simply overwrite what the cosine schedule wrote.
    StepLR<AdamW> c(replayed, 4, 0.7f), d(restored, 4, 0.7f);
    for (std::uint64_t i = 0; i < calls; ++i) a.step();
    // write_lrs derives the rates from step_count, so the count has to be set first.
    b.step_count = calls;
    b.write_lrs();
    EXPECT_EQ(corvane::nn::group_lrs(restored), corvane::nn::group_lrs(replayed));
    for (std::uint64_t i = 0; i < calls; ++i) c.step();
    d.step_count = calls;
    d.write_lrs();
    EXPECT_EQ(corvane::nn::group_lrs(restored), corvane::nn::group_lrs(replayed));
  }
}

TEST(SchedulesWithGroupsTest, RefusesFloorsAndFactorsThatRuinTheRate) {
  LrOnly opt{0.1f};
  EXPECT_THROW(CosineWarmupLR<LrOnly>(opt, 1, 10, -0.1f), std::invalid_argument);
  EXPECT_THROW(CosineWarmupLR<LrOnly>(opt, 1, 10, std::nanf("")), std::invalid_argument);
  // LrOnly has a single rate, so a list of two floors does not match it.
  EXPECT_THROW(CosineWarmupLR<LrOnly>(opt, 1, 10, std::vector<float>{0.0f, 0.0f}), std::invalid_argument);
  EXPECT_THROW(StepLR<LrOnly>(opt, 1, -0.5f), std::invalid_argument);
  EXPECT_THROW(StepLR<LrOnly>(opt, 1, INFINITY), std::invalid_argument);
}
