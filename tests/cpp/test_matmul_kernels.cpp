#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/matmul_kernels.h"
#include "op_check.h"

namespace {

using op_check::random_matrix;
using op_check::runtime_error_of;

// Naive triple loop in double: the value and the bound sum_k |a||b| for the tolerance.
struct Reference {
  std::vector<double> value, magnitude;
};

Reference naive_product(const float* A, const float* B, std::uint64_t M, std::uint64_t N, std::uint64_t K,
                        std::uint64_t lda, std::uint64_t ldb) {
  Reference r{std::vector<double>(M * N, 0.0), std::vector<double>(M * N, 0.0)};
  for (std::uint64_t i = 0; i < M; ++i)
    for (std::uint64_t j = 0; j < N; ++j)
      for (std::uint64_t k = 0; k < K; ++k) {
        const double p = static_cast<double>(A[i * lda + k]) * static_cast<double>(B[k * ldb + j]);
        r.value[i * N + j] += p;
        r.magnitude[i * N + j] += std::fabs(p);
      }
  return r;
}

// Float summation of K terms: error below about K * eps * sum |terms|.
void expect_close(const float* C, std::uint64_t ldc, const Reference& ref, std::uint64_t M, std::uint64_t N,
                  std::uint64_t K, double base = 0.0) {
  const double eps = 1.2e-7;
  for (std::uint64_t i = 0; i < M; ++i)
    for (std::uint64_t j = 0; j < N; ++j) {
      const double want = base + ref.value[i * N + j];
      const double tol = (static_cast<double>(K) + 2.0) * eps * (ref.magnitude[i * N + j] + std::fabs(base)) + 1e-30;
      ASSERT_NEAR(C[i * ldc + j], want, tol) << "at (" << i << ", " << j << ") of " << M << "x" << K << " * " << K
                                             << "x" << N;
    }
}

struct ProductCase {
  std::uint64_t m, k, n;
};

// Every size of {1, 7, 8, 9, 47, 48, 49, 127, 128, 129, 257} appears in each of the three places.
const ProductCase kCases[] = {
    {1, 1, 1},       {7, 8, 9},       {8, 9, 7},       {9, 7, 8},        {47, 48, 49},     {48, 49, 47},
    {49, 47, 48},    {127, 128, 129}, {128, 129, 127}, {129, 127, 128},  {257, 1, 7},      {1, 257, 9},
    {9, 7, 257},     {257, 129, 48},  {48, 257, 129},  {129, 48, 257},   {257, 257, 1},    {128, 128, 128},
};

using EntryPoint = std::function<Matrix(const Matrix&, const Matrix&)>;

const std::pair<const char*, EntryPoint> kEntryPoints[] = {
    {"matmul_optimized", [](const Matrix& a, const Matrix& b) { return matmul_optimized(a, b); }},
    {"matmul_optimized_parallel", [](const Matrix& a, const Matrix& b) { return matmul_optimized_parallel(a, b); }},
    {"matmul", [](const Matrix& a, const Matrix& b) { return matmul(a, b); }},
};

TEST(MatmulKernels, EntryPointsMatchNaiveProduct) {
  for (const ProductCase& c : kCases) {
    const Matrix a = random_matrix(c.m, c.k, 1), b = random_matrix(c.k, c.n, 2);
    const Reference ref = naive_product(a.data(), b.data(), c.m, c.n, c.k, c.k, c.n);
    for (const auto& [name, entry] : kEntryPoints) {
      SCOPED_TRACE(name);
      const Matrix out = entry(a, b);
      ASSERT_EQ(out.rows(), c.m);
      ASSERT_EQ(out.cols(), c.n);
      expect_close(out.data(), c.n, ref, c.m, c.n, c.k);
    }
  }
}

// The raw kernels add into C and address sub-blocks of larger arrays through the leading
// dimensions: run them on blocks inside padded buffers and check that the padding is untouched.
using RawKernel = void (*)(float*, const float*, const float*, std::uint64_t, std::uint64_t, std::uint64_t,
                           std::uint64_t, std::uint64_t, std::uint64_t);

void check_raw_kernel(RawKernel kernel, const ProductCase& c) {
  const std::uint64_t lda = c.k + 3, ldb = c.n + 5, ldc = c.n + 2;
  const Matrix a = random_matrix(c.m + 1, lda, 3), b = random_matrix(c.k + 1, ldb, 4);
  const float sentinel = 1234.5f, base = 0.25f;
  std::vector<float> C((c.m + 1) * ldc, sentinel);
  for (std::uint64_t i = 0; i < c.m; ++i)
    for (std::uint64_t j = 0; j < c.n; ++j) C[(i + 1) * ldc + j + 1] = base;
  // The block starts at (1, 1) of A, B and C.
  kernel(C.data() + ldc + 1, a.data() + lda + 1, b.data() + ldb + 1, c.m, c.n, c.k, lda, ldb, ldc);
  const Reference ref = naive_product(a.data() + lda + 1, b.data() + ldb + 1, c.m, c.n, c.k, lda, ldb);
  expect_close(C.data() + ldc + 1, ldc, ref, c.m, c.n, c.k, base);
  for (std::uint64_t i = 0; i < c.m + 1; ++i)
    for (std::uint64_t j = 0; j < ldc; ++j) {
      const bool inside = i >= 1 && j >= 1 && j <= c.n;
      if (!inside) {
        ASSERT_EQ(C[i * ldc + j], sentinel) << "wrote outside the block at (" << i << ", " << j << ")";
      }
    }
}

TEST(MatmulKernels, RawKernelsAddIntoStridedBlocks) {
  const std::pair<const char*, RawKernel> kernels[] = {
      {"matmul_recursive", matmul_recursive}, {"matmul_blocked", matmul_blocked}};
  for (const ProductCase& c : kCases)
    for (const auto& [name, kernel] : kernels) {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(c.m) + "x" + std::to_string(c.k) + "x" +
                   std::to_string(c.n));
      check_raw_kernel(kernel, c);
    }
}

TEST(MatmulKernels, MicroKernelOnBlocksUpToAndBeyond48) {
  const ProductCase blocks[] = {{1, 1, 1}, {7, 8, 9}, {9, 7, 8}, {48, 48, 48}, {47, 13, 5}, {5, 49, 3}, {3, 100, 97}};
  for (const ProductCase& c : blocks) {
    SCOPED_TRACE(std::to_string(c.m) + "x" + std::to_string(c.k) + "x" + std::to_string(c.n));
    check_raw_kernel(matmul_micro_kernel, c);
  }
}

TEST(MatmulKernels, EmptySizesLeaveCUntouched) {
  std::vector<float> C(4, 7.0f);
  const std::vector<float> A(4, 1.0f), B(4, 1.0f);
  for (RawKernel kernel : {matmul_recursive, matmul_blocked, matmul_micro_kernel}) {
    kernel(C.data(), A.data(), B.data(), 0, 2, 2, 2, 2, 2);
    kernel(C.data(), A.data(), B.data(), 2, 0, 2, 2, 2, 2);
    kernel(C.data(), A.data(), B.data(), 2, 2, 0, 2, 2, 2);
  }
  for (float x : C) EXPECT_EQ(x, 7.0f);
}

// One dot product in the kernel's order, written out in scalar code: eight FMA lanes over the
// groups of eight, reduced 4-7 onto 0-3, 2-3 onto 0-1, 1 onto 0; four lanes for a remainder of
// 4..7 reduced the same way and added; scalar FMAs for the rest.
float reference_dot(const float* a, const float* b, std::uint64_t k) {
  const std::uint64_t k8 = k / 8 * 8;
  float lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (std::uint64_t g = 0; g < k8; g += 8)
    for (int l = 0; l < 8; ++l) lane[l] = std::fma(a[g + l], b[g + l], lane[l]);
  for (int l = 0; l < 4; ++l) lane[l] = lane[l] + lane[l + 4];
  for (int l = 0; l < 2; ++l) lane[l] = lane[l] + lane[l + 2];
  float d = lane[0] + lane[1];
  std::uint64_t idx = k8;
  if (k - k8 >= 4) {
    float q[4];
    for (int l = 0; l < 4; ++l) q[l] = std::fma(a[idx + l], b[idx + l], 0.0f);
    for (int l = 0; l < 2; ++l) q[l] = q[l] + q[l + 2];
    d = d + (q[0] + q[1]);
    idx += 4;
  }
  for (; idx < k; ++idx) d = std::fma(a[idx], b[idx], d);
  return d;
}

// Terms of very different magnitudes, so that any other order of summation rounds differently.
std::vector<float> spread_values(std::uint64_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> mant(1.0f, 2.0f);
  std::uniform_int_distribution<int> expo(-12, 12);
  std::vector<float> v(n);
  for (std::uint64_t i = 0; i < n; ++i) v[i] = std::ldexp(mant(gen), expo(gen)) * (i % 3 == 0 ? -1.0f : 1.0f);
  return v;
}

TEST(MatmulKernels, DotProductFollowsTheLaneOrderBitForBit) {
  for (std::uint64_t k : {1, 3, 4, 5, 7, 8, 12, 13, 20}) {
    SCOPED_TRACE("k = " + std::to_string(k));
    for (std::uint32_t seed = 0; seed < 20; ++seed) {
      const std::vector<float> a = spread_values(k, 100 + seed), b = spread_values(k, 200 + seed);
      const float c0 = 0.375f;
      float c = c0;
      matmul_micro_kernel(&c, a.data(), b.data(), 1, 1, k, k, 1, 1);
      ASSERT_EQ(c, reference_dot(a.data(), b.data(), k) + c0) << "seed " << seed;
      // Through the entry points the same single block is summed into a zero C.
      const Matrix A(1, k, a.data()), B(k, 1, b.data());
      const float want = reference_dot(a.data(), b.data(), k) + 0.0f;
      ASSERT_EQ(matmul_optimized(A, B)(0, 0), want);
      ASSERT_EQ(matmul_optimized_parallel(A, B)(0, 0), want);
    }
  }
}

// Each element of a wider output is its own dot product in the same order.
TEST(MatmulKernels, EveryElementOfABlockFollowsTheLaneOrder) {
  const std::uint64_t m = 6, k = 29, n = 5;
  const std::vector<float> a = spread_values(m * k, 7), b = spread_values(k * n, 8);
  const Matrix A(m, k, a.data()), B(k, n, b.data());
  const Matrix C = matmul_optimized(A, B);
  for (std::uint64_t i = 0; i < m; ++i)
    for (std::uint64_t j = 0; j < n; ++j) {
      std::vector<float> col(k);
      for (std::uint64_t kk = 0; kk < k; ++kk) col[kk] = b[kk * n + j];
      ASSERT_EQ(C(i, j), reference_dot(a.data() + i * k, col.data(), k) + 0.0f) << i << ", " << j;
    }
}

// A long dot product reaches C as a sum of per-block dot products in a fixed sequence of
// k-ranges: C = d(range) + C for each range in turn.
float chunked_dot(const std::vector<float>& a, const std::vector<float>& b,
                  const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges) {
  float c = 0.0f;
  for (const auto& [lo, hi] : ranges) c = reference_dot(a.data() + lo, b.data() + lo, hi - lo) + c;
  return c;
}

TEST(MatmulKernels, LongDotProductsAccumulateBlocksInTheStatedSequence) {
  const std::uint64_t K = 300;
  const std::vector<float> a = spread_values(K, 31), b = spread_values(K, 32);
  const Matrix A(1, K, a.data()), B(K, 1, b.data());
  // Serial: split at 150, then at 75 (recursion), then 48-blocks inside each part.
  const float serial = chunked_dot(a, b, {{0, 48}, {48, 75}, {75, 123}, {123, 150},
                                          {150, 198}, {198, 225}, {225, 273}, {273, 300}});
  EXPECT_EQ(matmul_optimized(A, B)(0, 0), serial);
  // Parallel: 128-wide k-blocks in order, 48-blocks inside each.
  const float parallel = chunked_dot(a, b, {{0, 48}, {48, 96}, {96, 128}, {128, 176},
                                            {176, 224}, {224, 256}, {256, 300}});
  EXPECT_EQ(matmul_optimized_parallel(A, B)(0, 0), parallel);
  // matmul_blocked alone: 48-blocks in increasing k.
  float c = 0.0f;
  matmul_blocked(&c, a.data(), b.data(), 1, 1, 100, 100, 1, 1);
  EXPECT_EQ(c, chunked_dot(a, b, {{0, 48}, {48, 96}, {96, 100}}));
}

TEST(MatmulKernels, DimensionMismatchNamesBothShapes) {
  const Matrix a(2, 3, 1.0f), b(4, 5, 1.0f);
  for (const auto& [name, entry] : kEntryPoints) {
    SCOPED_TRACE(name);
    EXPECT_EQ(runtime_error_of([&] { entry(a, b); }), "Matrix multiplication dimension mismatch: 2x3 * 4x5");
  }
}

TEST(MatmulKernels, EmptyOperandsFailWhenTheResultIsBuilt) {
  const Matrix empty;
  for (const auto& [name, entry] : kEntryPoints) {
    SCOPED_TRACE(name);
    EXPECT_EQ(runtime_error_of([&] { entry(empty, empty); }), "Matrix dimensions cannot be zero");
  }
}

TEST(MatmulKernels, OuterProductAndLongDotProduct) {
  const Matrix col = random_matrix(5, 1, 11), row = random_matrix(1, 4, 12);
  const Matrix outer = matmul_optimized(col, row);
  for (std::uint64_t i = 0; i < 5; ++i)
    for (std::uint64_t j = 0; j < 4; ++j) EXPECT_EQ(outer(i, j), col(i, 0) * row(0, j));

  const std::uint64_t K = 1'000'000;
  const Matrix a = random_matrix(1, K, 13), b = random_matrix(K, 1, 14);
  const Reference ref = naive_product(a.data(), b.data(), 1, 1, K, K, 1);
  for (const auto& [name, entry] : kEntryPoints) {
    SCOPED_TRACE(name);
    const Matrix d = entry(a, b);
    EXPECT_NEAR(d(0, 0), ref.value[0], 1e-4 * ref.magnitude[0]);
  }
}

TEST(MatmulKernels, SerialAndParallelAgreeUpToRounding) {
  const Matrix a = random_matrix(300, 260, 21), b = random_matrix(260, 140, 22);
  const Matrix s = matmul_optimized(a, b), p = matmul_optimized_parallel(a, b);
  for (std::uint64_t k = 0; k < s.size(); ++k) ASSERT_NEAR(s.data()[k], p.data()[k], 1e-4f);
}

}  // namespace
