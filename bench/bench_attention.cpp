// Times causal attention at GPT-2 shapes as CausalSelfAttention runs it: B sequences of T tokens, H
// heads of D columns, all heads at once from one [B*T, 3*H*D] q|k|v matrix. Prints one line:
//   fused_attention <B> <T> <H> <D> <forward ms> <backward ms>
// (milliseconds for all H heads, medians). bench/bench_ops.py runs this next to PyTorch.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <memory>
#include <vector>

#include "autograd/variable.h"
#include "ops/attention.h"

using corvane::VarPtr;
using corvane::Variable;

namespace {

double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

VarPtr random_leaf(std::uint64_t rows, std::uint64_t cols) {
  Matrix m(rows, cols, 0.0f);
  m.randomize(-1.0f, 1.0f);
  return std::make_shared<Variable>(std::move(m), true);
}

}  // namespace

int main(int argc, char** argv) {
  // The allocator settings of the Python module, so buffers are reused between rounds as in training.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::uint64_t B = 8, T = 256, H = 6, D = 64, rows = B * T;
  const float scale = 1.0f / std::sqrt(static_cast<float>(D));

  const VarPtr qkv = random_leaf(rows, 3 * H * D);
  Matrix upstream(rows, H * D, 0.0f);
  upstream.randomize(-1.0f, 1.0f);

  std::vector<double> fwd, bwd;
  for (int r = 0; r <= reps; ++r) {  // round 0 warms up
    const auto t0 = std::chrono::steady_clock::now();
    const VarPtr out = corvane::ops::fused_attention_heads(qkv, H, scale, T, true);
    const auto t1 = std::chrono::steady_clock::now();
    // Only the attention node's own backward step: its parent is a leaf, whose gradient starts empty
    // each round as in a training step.
    qkv->grad = Matrix();
    out->accumulate(upstream);
    out->backward_fn();
    const auto t2 = std::chrono::steady_clock::now();
    if (r == 0) continue;
    fwd.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    bwd.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  std::printf("fused_attention %llu %llu %llu %llu %.3f %.3f\n", static_cast<unsigned long long>(B),
              static_cast<unsigned long long>(T), static_cast<unsigned long long>(H),
              static_cast<unsigned long long>(D), median(fwd), median(bwd));
  return 0;
}
