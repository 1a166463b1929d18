// Learning-rate schedules: each step overwrites the optimizer's public `lr` field, always starting from
// the lr the optimizer had when the schedule was made.
#pragma once

#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "nn/optimizers.h"

// The learning rate must be the written single-precision expression, rounded after every operation.
// Clang contracts only within one expression, so the one product-then-sum below is split in two.
#if !defined(__clang__)
#pragma GCC push_options
#pragma GCC optimize("fp-contract=off")
#endif

namespace corvane::nn {

// Linear warm-up over `warmup` steps, then a half cosine from base_lr down to min_lr at step `total`.
template <class Optimizer>
class CosineWarmupLR {
 public:
  CosineWarmupLR(Optimizer& opt, std::uint64_t warmup_steps, std::uint64_t total_steps, float min)
      : optimizer(opt), base_lr(opt.lr), warmup(warmup_steps), total(total_steps), min_lr(min) {}

  void step() {
    step_count = step_count + 1;
    const std::uint64_t t = step_count;
    if (warmup > 0 && t <= warmup) {
      optimizer.lr = (base_lr * static_cast<float>(t)) / static_cast<float>(warmup);
      return;
    }
    float f = 0.0f;
    if (warmup < total) {
      // t > warmup here, so both differences are positive.
      const float progress = static_cast<float>(t - warmup) / static_cast<float>(total - warmup);
      if (progress <= 1.0f) f = 1.0f + std::cos(progress * 3.1415927f);
    }
    const float span = (base_lr - min_lr) * 0.5f * f;
    optimizer.lr = span + min_lr;
  }

  Optimizer& optimizer;
  float base_lr;
  std::uint64_t warmup;
  std::uint64_t total;
  std::uint64_t step_count = 0;
  float min_lr;
};

// lr = base_lr multiplied by gamma once per completed block of step_size calls.
template <class Optimizer>
class StepLR {
 public:
  StepLR(Optimizer& opt, std::uint64_t steps_per_decay, float decay)
      : optimizer(opt), base_lr(opt.lr), step_size(steps_per_decay), gamma(decay) {
    if (step_size == 0) throw std::runtime_error("StepLR: step_size must be positive");
  }

  void step() {
    step_count = step_count + 1;
    const std::uint64_t t = step_count;
    const std::uint64_t k = t / step_size;
    float lr = base_lr;
    // Repeated rounding after each product, as the schedule is defined (not gamma^k).
    for (std::uint64_t i = 0; i < k; ++i) lr = lr * gamma;
    optimizer.lr = lr;
  }

  Optimizer& optimizer;
  float base_lr;
  std::uint64_t step_size;
  std::uint64_t step_count = 0;
  float gamma;
};

extern template class CosineWarmupLR<AdamW>;
extern template class StepLR<AdamW>;

}  // namespace corvane::nn

#if !defined(__clang__)
#pragma GCC pop_options
#endif
