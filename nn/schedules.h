// Learning-rate schedules: each step overwrites the learning rate of every parameter group of the
// optimizer, each group's from the lr it had when the schedule was made. An optimizer with a plain
// public `lr` field and no groups counts as one group.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "nn/optimizer_settings.h"
#include "nn/optimizers.h"

// The learning rate must be the written single-precision expression, rounded after every operation.
// Clang contracts only within one expression, so the one product-then-sum below is split in two.
#if !defined(__clang__)
#pragma GCC push_options
#pragma GCC optimize("fp-contract=off")
#endif

namespace corvane::nn {

// The learning rates a schedule drives: one per parameter group, or the one `lr` field.
template <class Optimizer>
std::size_t lr_count(const Optimizer& opt) {
  if constexpr (requires { opt.groups; })
    return opt.groups.size();
  else
    return 1;
}

template <class Optimizer>
float group_lr(const Optimizer& opt, std::size_t group) {
  if constexpr (requires { opt.groups; })
    return opt.groups[group].settings.lr;
  else
    return static_cast<float>(opt.lr);
}

template <class Optimizer>
void set_lr(Optimizer& opt, std::size_t group, float lr) {
  if constexpr (requires { opt.groups; })
    set_group_lr(opt.groups, group, lr);
  else
    opt.lr = lr;
}

template <class Optimizer>
std::vector<float> group_lrs(const Optimizer& opt) {
  std::vector<float> out;
  for (std::size_t g = 0; g < lr_count(opt); ++g) out.push_back(group_lr(opt, g));
  return out;
}

// The floor of each group: min_lr scaled by the group's base lr over the first group's, the ratio and the
// product taken in double (min_lr itself for the first group, and for all when the first base lr is 0).
inline std::vector<float> scaled_floors(double min_lr, const std::vector<float>& base_lrs) {
  std::vector<float> floors;
  for (float base : base_lrs) {
    const double ratio = base_lrs.front() == 0.0f ? 1.0 : static_cast<double>(base) / base_lrs.front();
    floors.push_back(static_cast<float>(min_lr * ratio));
  }
  return floors;
}

// Linear warm-up over `warmup` steps, then a half cosine from each base lr down to its floor at step `total`.
template <class Optimizer>
class CosineWarmupLR {
 public:
  // The floors are min_lr scaled per group (scaled_floors).
  CosineWarmupLR(Optimizer& opt, std::uint64_t warmup_steps, std::uint64_t total_steps, float min)
      : CosineWarmupLR(opt, warmup_steps, total_steps, scaled_floors(min, group_lrs(opt))) {}
  // One floor per group.
  CosineWarmupLR(Optimizer& opt, std::uint64_t warmup_steps, std::uint64_t total_steps, std::vector<float> floors)
      : optimizer(opt), base_lrs(group_lrs(opt)), warmup(warmup_steps), total(total_steps), min_lrs(std::move(floors)) {
    if (min_lrs.size() != base_lrs.size())
      throw std::invalid_argument("CosineWarmupLR: min_lr needs one value per parameter group");
    for (float floor : min_lrs) require_rate("CosineWarmupLR", "min_lr", floor);
  }

  void step() {
    step_count = step_count + 1;
    write_lrs();
  }

  // Writes the learning rates of step step_count (the base lrs at 0): what a restored schedule does.
  void write_lrs() {
    for (std::size_t g = 0; g < base_lrs.size(); ++g) set_lr(optimizer, g, lr_at(base_lrs[g], min_lrs[g]));
  }

  Optimizer& optimizer;
  std::vector<float> base_lrs;  // each group's lr when the schedule was made
  std::uint64_t warmup;
  std::uint64_t total;
  std::uint64_t step_count = 0;
  std::vector<float> min_lrs;  // each group's floor

 private:
  float lr_at(float base_lr, float min_lr) const {
    const std::uint64_t t = step_count;
    if (t == 0) return base_lr;
    if (warmup > 0 && t <= warmup) return (base_lr * static_cast<float>(t)) / static_cast<float>(warmup);
    float f = 0.0f;
    if (warmup < total) {
      // t > warmup here, so both differences are positive.
      const float progress = static_cast<float>(t - warmup) / static_cast<float>(total - warmup);
      if (progress <= 1.0f) f = 1.0f + std::cos(progress * 3.1415927f);
    }
    const float span = (base_lr - min_lr) * 0.5f * f;
    return span + min_lr;
  }
};

// lr = base lr multiplied by gamma once per completed block of step_size calls, for every group.
template <class Optimizer>
class StepLR {
 public:
  StepLR(Optimizer& opt, std::uint64_t steps_per_decay, float decay)
      : optimizer(opt), base_lrs(group_lrs(opt)), step_size(steps_per_decay), gamma(decay) {
    if (step_size == 0) throw std::runtime_error("StepLR: step_size must be positive");
    require_rate("StepLR", "gamma", gamma);
  }

  void step() {
    step_count = step_count + 1;
    write_lrs();
  }

  // Writes the learning rates of step step_count (the base lrs at 0).
  void write_lrs() {
    const std::uint64_t k = step_count / step_size;
    for (std::size_t g = 0; g < base_lrs.size(); ++g) {
      float lr = base_lrs[g];
      // Repeated rounding after each product, as the schedule is defined (not gamma^k).
      for (std::uint64_t i = 0; i < k; ++i) lr = lr * gamma;
      set_lr(optimizer, g, lr);
    }
  }

  Optimizer& optimizer;
  std::vector<float> base_lrs;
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
