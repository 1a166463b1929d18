// Times the product entry points; one line per (shape, entry point):
//   <M> <K> <N> <name> <GFLOP/s>
// Usage: bench_matmul [reps] [M K N]; without a shape it runs the three benchmark shapes.
// bench/bench_matmul.py runs this next to NumPy and prints the ratios.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "core/matmul_kernels.h"
#include "device/device.h"

namespace {

struct Shape {
  std::uint64_t m, k, n;
};

// Median of `reps` timed calls after one warm-up call, in seconds.
double median_seconds(const std::function<Matrix()>& run, int reps) {
  volatile float sink = run()(0, 0);
  std::vector<double> times;
  for (int r = 0; r < reps; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    const Matrix c = run();
    const auto t1 = std::chrono::steady_clock::now();
    sink = c(0, 0);
    times.push_back(std::chrono::duration<double>(t1 - t0).count());
  }
  (void)sink;
  std::nth_element(times.begin(), times.begin() + reps / 2, times.end());
  return times[reps / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::vector<Shape> shapes = {{1024, 768, 2304}, {1024, 768, 768}, {256, 768, 8192}};
  if (argc > 4) {
    const Shape one{std::strtoull(argv[2], nullptr, 10), std::strtoull(argv[3], nullptr, 10),
                    std::strtoull(argv[4], nullptr, 10)};
    if (one.m == 0 || one.k == 0 || one.n == 0) {
      std::fprintf(stderr, "bench_matmul: sizes must be positive\n");
      return 2;
    }
    shapes = {one};
  }
  for (const Shape& s : shapes) {
    Matrix a(s.m, s.k, 0.0f), b(s.k, s.n, 0.0f);
    a.randomize(-1.0f, 1.0f);
    b.randomize(-1.0f, 1.0f);
    const double flops = 2.0 * static_cast<double>(s.m) * static_cast<double>(s.k) * static_cast<double>(s.n);
    const std::pair<const char*, std::function<Matrix()>> entries[] = {
        {"matmul_optimized", [&] { return matmul_optimized(a, b); }},
        {"matmul_optimized_parallel", [&] { return matmul_optimized_parallel(a, b); }},
        {"device::gemm", [&] {
           return corvane::device::gemm(a, nullptr, corvane::device::Trans::N, b, nullptr, corvane::device::Trans::N);
         }},
    };
    for (const auto& [name, run] : entries) {
      const double sec = median_seconds(run, reps);
      std::printf("%llu %llu %llu %s %.2f\n", static_cast<unsigned long long>(s.m),
                  static_cast<unsigned long long>(s.k), static_cast<unsigned long long>(s.n), name,
                  flops / sec * 1e-9);
      std::fflush(stdout);
    }
  }
  return 0;
}
