// Throughput of corvane::gemm_f32 (with --bf16, of gemm_bf16: both operands rounded and packed every
// call). Usage:
//   bench_gemm [--isa auto|avx2|avx512] [--bf16] [--reps R] [--cpu] MxNxK:FLAGS ...
// FLAGS is two letters N/T for op(A), op(B). Prints one line per case: "case isa gflops" for the fastest of R calls.
// --cpu divides by the process's CPU time instead of wall time (a steadier figure on a busy machine).
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/gemm.h"
#include "core/gemm_bf16.h"

namespace {

struct Case {
  std::uint64_t M, N, K;
  bool ta, tb;
};

bool parse_case(const char* text, Case& c) {
  char fa = 0, fb = 0;
  unsigned long long m = 0, n = 0, k = 0;
  if (std::sscanf(text, "%llux%llux%llu:%c%c", &m, &n, &k, &fa, &fb) != 5) return false;
  if ((fa != 'N' && fa != 'T') || (fb != 'N' && fb != 'T') || m == 0 || n == 0 || k == 0) return false;
  c = Case{m, n, k, fa == 'T', fb == 'T'};
  return true;
}

double now(bool cpu) {
  if (!cpu) return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

double seconds_per_call(const Case& c, int reps, bool cpu, bool bf16) {
  std::mt19937 gen(1234);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> a(c.M * c.K), b(c.K * c.N), out(c.M * c.N);
  for (float& v : a) v = dist(gen);
  for (float& v : b) v = dist(gen);
  // Stored shapes: A is M x K (K x M when transposed), B is K x N (N x K when transposed).
  const std::uint64_t lda = c.ta ? c.M : c.K, ldb = c.tb ? c.K : c.N;
  auto run = [&] {
    if (bf16)
      corvane::gemm_bf16(c.ta, c.tb, c.M, c.N, c.K, a.data(), lda, b.data(), ldb, out.data(), c.N, false);
    else
      corvane::gemm_f32(c.ta, c.tb, c.M, c.N, c.K, a.data(), lda, b.data(), ldb, out.data(), c.N, false);
  };
  run();
  std::vector<double> times;
  for (int r = 0; r < reps; ++r) {
    const double t0 = now(cpu);
    run();
    times.push_back(now(cpu) - t0);
  }
  // The fastest call: background load only ever adds time.
  return *std::min_element(times.begin(), times.end());
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 9;
  bool cpu = false, bf16 = false;
  std::vector<Case> cases;
  std::vector<std::string> names;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--reps") == 0 && i + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--cpu") == 0) {
      cpu = true;
    } else if (std::strcmp(argv[i], "--bf16") == 0) {
      bf16 = true;
    } else if (std::strcmp(argv[i], "--isa") == 0 && i + 1 < argc) {
      const std::string isa = argv[++i];
      using corvane::detail::GemmIsa;
      corvane::detail::set_gemm_isa(isa == "avx2" ? GemmIsa::Avx2 : isa == "avx512" ? GemmIsa::Avx512 : GemmIsa::Auto);
    } else {
      Case c{};
      if (!parse_case(argv[i], c)) {
        std::fprintf(stderr, "bad case '%s' (expected MxNxK:NN|NT|TN|TT)\n", argv[i]);
        return 2;
      }
      cases.push_back(c);
      names.emplace_back(argv[i]);
    }
  }
  const char* isa_name = bf16 ? corvane::detail::bf16_isa_name(corvane::detail::gemm_bf16_isa())
                         : corvane::detail::gemm_isa() == corvane::detail::GemmIsa::Avx512 ? "avx512"
                                                                                            : "avx2";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const double s = seconds_per_call(c, reps, cpu, bf16);
    std::printf("%s %s %.2f\n", names[i].c_str(), isa_name, 2.0 * c.M * c.N * c.K / s * 1e-9);
    std::fflush(stdout);
  }
  return 0;
}
