#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "core/gemm.h"
#include "core/matrix.h"
#include "device/device.h"
#include "op_check.h"

using corvane::detail::GemmIsa;
using u64 = std::uint64_t;
using op_check::random_matrix;
using op_check::runtime_error_of;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kSentinel = -12345.0f;

// Operands stored with padded leading dimensions; the padding holds NaN so any read outside the
// logical matrix poisons the result.
struct Operands {
  u64 M, N, K;
  bool ta, tb;
  u64 lda, ldb, ldc;
  std::vector<float> a, b, c0;

  float op_a(u64 i, u64 k) const { return ta ? a[k * lda + i] : a[i * lda + k]; }
  float op_b(u64 k, u64 j) const { return tb ? b[j * ldb + k] : b[k * ldb + j]; }
};

Operands make_operands(u64 M, u64 N, u64 K, bool ta, bool tb, u64 pad, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  Operands o{M, N, K, ta, tb, 0, 0, 0, {}, {}, {}};
  const u64 a_rows = ta ? K : M, a_cols = ta ? M : K;
  const u64 b_rows = tb ? N : K, b_cols = tb ? K : N;
  o.lda = a_cols + pad;
  o.ldb = b_cols + pad;
  o.ldc = N + pad;
  o.a.assign(a_rows * o.lda, kNaN);
  o.b.assign(b_rows * o.ldb, kNaN);
  for (u64 r = 0; r < a_rows; ++r)
    for (u64 q = 0; q < a_cols; ++q) o.a[r * o.lda + q] = dist(gen);
  for (u64 r = 0; r < b_rows; ++r)
    for (u64 q = 0; q < b_cols; ++q) o.b[r * o.ldb + q] = dist(gen);
  o.c0.assign(M * o.ldc, kSentinel);
  for (u64 i = 0; i < M; ++i)
    for (u64 j = 0; j < N; ++j) o.c0[i * o.ldc + j] = dist(gen);
  return o;
}

// Runs gemm_f32 and checks every element against a double-precision reference with the classical
// K-scaled bound (K * eps * sum |a||b|), and that C's padding columns are untouched. Without
// accumulate, C starts as NaN, so reading it would show.
void expect_product(const Operands& o, bool accumulate) {
  std::vector<float> c = o.c0;
  if (!accumulate)
    for (u64 i = 0; i < o.M; ++i)
      for (u64 j = 0; j < o.N; ++j) c[i * o.ldc + j] = kNaN;
  corvane::gemm_f32(o.ta, o.tb, o.M, o.N, o.K, o.a.data(), o.lda, o.b.data(), o.ldb, c.data(), o.ldc, accumulate);

  const double eps = std::numeric_limits<float>::epsilon();
  u64 bad = 0;
  for (u64 i = 0; i < o.M; ++i) {
    for (u64 j = o.N; j < o.ldc; ++j)
      if (c[i * o.ldc + j] != kSentinel && bad++ < 5) ADD_FAILURE() << "wrote padding at (" << i << "," << j << ")";
    for (u64 j = 0; j < o.N; ++j) {
      double ref = accumulate ? o.c0[i * o.ldc + j] : 0.0, mag = std::abs(ref);
      for (u64 k = 0; k < o.K; ++k) {
        const double t = static_cast<double>(o.op_a(i, k)) * o.op_b(k, j);
        ref += t;
        mag += std::abs(t);
      }
      const double got = c[i * o.ldc + j];
      const double tol = static_cast<double>(o.K + 1) * eps * mag + 1e-30;
      if (!(std::abs(got - ref) <= tol) && bad++ < 5)
        ADD_FAILURE() << "C(" << i << "," << j << ") = " << got << ", expected " << ref << " (tol " << tol << ")";
    }
  }
  EXPECT_EQ(bad, 0u) << "M=" << o.M << " N=" << o.N << " K=" << o.K << " ta=" << o.ta << " tb=" << o.tb
                     << " lda=" << o.lda << " ldb=" << o.ldb << " ldc=" << o.ldc;
}

struct Shape {
  u64 M, N, K;
};

// Each size of the edge list in each dimension with the others moderate (the 1s among them are
// small enough for the unpacked path), a unit dimension in products that are packed (one row of an
// untransposed A goes through the row-vector loops instead), then shapes that cross
// the cache blocks (K past one and two k blocks, M past one row block, N past one column block) and
// large enough ones to run on several threads: split by columns, by rows, and tall ones whose row
// groups hold several row blocks.
std::vector<Shape> shapes() {
  std::vector<Shape> out;
  for (u64 s : {1, 7, 8, 9, 47, 48, 49, 127, 128, 129, 257}) {
    out.push_back({s, 33, 29});
    out.push_back({31, s, 35});
    out.push_back({27, 30, s});
  }
  out.push_back({1, 1, 1});
  out.push_back({1, 300, 40});
  out.push_back({300, 1, 40});
  out.push_back({40, 300, 1});
  out.push_back({13, 17, 600});
  out.push_back({9, 40, 1000});
  out.push_back({3100, 9, 5});
  out.push_back({400, 20, 19});
  out.push_back({13, 4100, 20});
  out.push_back({129, 257, 49});
  out.push_back({7, 4200, 300});
  out.push_back({257, 257, 257});
  out.push_back({6200, 40, 5});
  out.push_back({6200, 70, 5});
  // One row goes through the row-vector loops: a short tail of k and columns, then a split over threads.
  out.push_back({1, 37, 203});
  out.push_back({1, 4100, 301});
  return out;
}

class RestoreIsa : public ::testing::Test {
 protected:
  void TearDown() override { corvane::detail::set_gemm_isa(GemmIsa::Auto); }
  // Forces a kernel family; false when this CPU cannot run it.
  static bool force(GemmIsa isa) { return corvane::detail::set_gemm_isa(isa) == isa; }
};

class GemmAgainstReference : public RestoreIsa,
                             public ::testing::WithParamInterface<std::tuple<GemmIsa, bool, bool, bool>> {};

TEST_P(GemmAgainstReference, MatchesDoubleReferenceOnEdgeShapesWithPaddedStrides) {
  const auto [isa, ta, tb, accumulate] = GetParam();
  if (!force(isa)) GTEST_SKIP() << "CPU lacks this kernel family";
  std::uint32_t seed = 1;
  for (const Shape& s : shapes())
    for (u64 pad : {u64{0}, u64{3}}) expect_product(make_operands(s.M, s.N, s.K, ta, tb, pad, seed++), accumulate);
}

std::string flags_name(const ::testing::TestParamInfo<GemmAgainstReference::ParamType>& info) {
  const auto [isa, ta, tb, accumulate] = info.param;
  return std::string(isa == GemmIsa::Avx2 ? "Avx2" : "Avx512") + (ta ? "_T" : "_N") + (tb ? "T" : "N") +
         (accumulate ? "_accumulate" : "_overwrite");
}

INSTANTIATE_TEST_SUITE_P(AllFlags, GemmAgainstReference,
                         ::testing::Combine(::testing::Values(GemmIsa::Avx2, GemmIsa::Avx512), ::testing::Bool(),
                                            ::testing::Bool(), ::testing::Bool()),
                         flags_name);

using GemmBehaviour = RestoreIsa;

// A that is not transposed is read in place (row kernels) and a transposed one is packed: the same
// products in the same order, so both layouts of one matrix give the same bits, edge panels included.
TEST_F(GemmBehaviour, InPlaceAndPackedAGiveTheSameBits) {
  for (GemmIsa isa : {GemmIsa::Avx2, GemmIsa::Avx512}) {
    if (!force(isa)) continue;
    for (const Shape& sh : {Shape{29, 70, 33}, Shape{257, 129, 600}, Shape{1000, 300, 128}}) {
      SCOPED_TRACE(std::to_string(sh.M) + "x" + std::to_string(sh.N) + "x" + std::to_string(sh.K));
      const Operands o = make_operands(sh.M, sh.N, sh.K, false, false, 1, 60);
      std::vector<float> at(sh.K * sh.M);  // A transposed, stored K x M
      for (u64 i = 0; i < sh.M; ++i)
        for (u64 k = 0; k < sh.K; ++k) at[k * sh.M + i] = o.a[i * o.lda + k];
      std::vector<float> in_place(sh.M * sh.N), packed(sh.M * sh.N);
      corvane::gemm_f32(false, false, sh.M, sh.N, sh.K, o.a.data(), o.lda, o.b.data(), o.ldb, in_place.data(), sh.N,
                        false);
      corvane::gemm_f32(true, false, sh.M, sh.N, sh.K, at.data(), sh.M, o.b.data(), o.ldb, packed.data(), sh.N, false);
      EXPECT_EQ(std::memcmp(in_place.data(), packed.data(), in_place.size() * sizeof(float)), 0);
    }
  }
}

// The bias epilogue leaves C exactly as gemm_f32 computes it and makes Y(i, j) the float sum
// C(i, j) + bias[j], on the unpacked path, on packed shapes with several k, row and column blocks,
// on several threads, with an empty inner dimension, for both kernel families and every flag pair.
TEST_F(GemmBehaviour, BiasEpilogueIsTheProductPlusTheBiasBitForBit) {
  // {1, 4100, 20}: one row through the row-vector loops (untransposed A), then the epilogue.
  const Shape cases[] = {{3, 5, 4}, {129, 257, 49}, {13, 4100, 20}, {1, 4100, 20},
                         {300, 520, 1000}, {3100, 9, 5}, {7, 9, 0}};
  std::uint32_t seed = 40;
  for (GemmIsa isa : {GemmIsa::Avx2, GemmIsa::Avx512}) {
    if (!force(isa)) continue;
    for (const Shape& sh : cases)
      for (bool ta : {false, true})
        for (bool tb : {false, true}) {
          SCOPED_TRACE(std::to_string(sh.M) + "x" + std::to_string(sh.N) + "x" + std::to_string(sh.K) +
                       (ta ? " T" : " N") + (tb ? "T" : "N"));
          const Operands o = make_operands(sh.M, sh.N, std::max<u64>(sh.K, 1), ta, tb, 2, seed++);
          std::vector<float> bias(sh.N);
          for (u64 j = 0; j < sh.N; ++j) bias[j] = o.c0[j];  // any values; -0.0 sums included below
          if (sh.N > 1) bias[1] = -0.0f;
          std::vector<float> plain(sh.M * o.ldc, kSentinel), c(sh.M * o.ldc, kSentinel), y(sh.M * o.ldc, kSentinel);
          corvane::gemm_f32(ta, tb, sh.M, sh.N, sh.K, o.a.data(), o.lda, o.b.data(), o.ldb, plain.data(), o.ldc, false);
          corvane::gemm_f32_bias(ta, tb, sh.M, sh.N, sh.K, o.a.data(), o.lda, o.b.data(), o.ldb, c.data(), o.ldc,
                                 bias.data(), y.data(), o.ldc);
          ASSERT_EQ(std::memcmp(plain.data(), c.data(), plain.size() * sizeof(float)), 0);
          // With Y = C the sums replace the product in place, the same bits as a separate Y.
          std::vector<float> in_place(sh.M * o.ldc, kSentinel);
          corvane::gemm_f32_bias(ta, tb, sh.M, sh.N, sh.K, o.a.data(), o.lda, o.b.data(), o.ldb, in_place.data(),
                                 o.ldc, bias.data(), in_place.data(), o.ldc);
          EXPECT_EQ(std::memcmp(in_place.data(), y.data(), y.size() * sizeof(float)), 0);
          u64 bad = 0;
          for (u64 i = 0; i < sh.M; ++i)
            for (u64 j = 0; j < o.ldc; ++j) {
              const float want = j < sh.N ? c[i * o.ldc + j] + bias[j] : kSentinel;
              const float got = y[i * o.ldc + j];
              if (std::memcmp(&want, &got, sizeof(float)) != 0 && bad++ < 3)
                ADD_FAILURE() << "Y(" << i << "," << j << ") = " << got << ", expected " << want;
            }
          EXPECT_EQ(bad, 0u);
        }
  }
}

// A band skips only terms that are zero (K bands) or entries the caller does not need (LowerCols):
// inside the band the values are the full product's. Shapes cover the unpacked path, edge panels,
// several k blocks, row panels past K (which sum nothing), and products large enough for two threads.
TEST_F(GemmBehaviour, BandsGiveTheFullProductWhereTheyPromiseIt) {
  using corvane::GemmBand;
  const Shape cases[] = {{5, 6, 5}, {29, 33, 29}, {257, 64, 257}, {1000, 70, 1000}, {100, 40, 60},
                         {60, 40, 100}, {300, 520, 300}, {64, 300, 64}};
  std::uint32_t seed = 90;
  for (GemmIsa isa : {GemmIsa::Avx2, GemmIsa::Avx512}) {
    if (!force(isa)) continue;
    for (GemmBand band : {GemmBand::LowerCols, GemmBand::KUpToRow, GemmBand::KFromRow})
      for (const Shape& sh : cases)
        for (bool ta : {false, true})
          for (bool tb : {false, true}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(band)) + ": " + std::to_string(sh.M) + "x" +
                         std::to_string(sh.N) + "x" + std::to_string(sh.K) + (ta ? " T" : " N") + (tb ? "T" : "N"));
            Operands o = make_operands(sh.M, sh.N, sh.K, ta, tb, 1, seed++);
            for (u64 i = 0; i < sh.M; ++i)
              for (u64 k = 0; k < sh.K; ++k)
                if ((band == GemmBand::KUpToRow && k > i) || (band == GemmBand::KFromRow && k < i))
                  (ta ? o.a[k * o.lda + i] : o.a[i * o.lda + k]) = 0.0f;
            std::vector<float> full(sh.M * o.ldc, kSentinel), got(sh.M * o.ldc, kSentinel);
            corvane::gemm_f32(ta, tb, sh.M, sh.N, sh.K, o.a.data(), o.lda, o.b.data(), o.ldb, full.data(), o.ldc,
                              false);
            corvane::gemm_f32_band(band, ta, tb, sh.M, sh.N, sh.K, o.a.data(), o.lda, o.b.data(), o.ldb, got.data(),
                                   o.ldc);
            u64 bad = 0, written_above = 0;
            for (u64 i = 0; i < sh.M; ++i)
              for (u64 j = 0; j < o.ldc; ++j) {
                const float want = full[i * o.ldc + j], have = got[i * o.ldc + j];
                const bool optional = band == GemmBand::LowerCols && j > i && j < sh.N;
                if (optional && have != kSentinel) ++written_above;
                if (!(have == want || (optional && have == kSentinel)) && bad++ < 3)
                  ADD_FAILURE() << "C(" << i << "," << j << ") = " << have << ", expected " << want;
              }
            EXPECT_EQ(bad, 0u);
            // Whole tiles right of the diagonal are skipped, not computed.
            if (band == GemmBand::LowerCols && sh.M * sh.N * sh.K > 4096 && sh.N > 64) {
              EXPECT_LT(written_above, sh.M * sh.N / 2);
            }
          }
  }
}

TEST_F(GemmBehaviour, EmptyInnerDimensionZeroesOrKeepsC) {
  std::vector<float> c(6, 5.0f);
  corvane::gemm_f32(false, false, 2, 3, 0, nullptr, 1, nullptr, 3, c.data(), 3, true);
  EXPECT_EQ(c, std::vector<float>(6, 5.0f));
  corvane::gemm_f32(false, false, 2, 3, 0, nullptr, 1, nullptr, 3, c.data(), 3, false);
  EXPECT_EQ(c, std::vector<float>(6, 0.0f));
}

TEST_F(GemmBehaviour, EmptyOutputTouchesNothing) {
  std::vector<float> c(4, 5.0f);
  corvane::gemm_f32(false, false, 0, 4, 3, nullptr, 3, nullptr, 4, c.data(), 4, false);
  corvane::gemm_f32(false, false, 4, 0, 3, nullptr, 3, nullptr, 1, c.data(), 1, false);
  EXPECT_EQ(c, std::vector<float>(4, 5.0f));
}

TEST_F(GemmBehaviour, SmallIntegerProductIsExact) {
  // [[1,2,3],[4,5,6]] . [[7,8],[9,10],[11,12]] = [[58,64],[139,154]]
  const std::vector<float> a{1, 2, 3, 4, 5, 6}, b{7, 8, 9, 10, 11, 12};
  std::vector<float> c(4, kNaN);
  corvane::gemm_f32(false, false, 2, 2, 3, a.data(), 3, b.data(), 2, c.data(), 2, false);
  EXPECT_EQ(c, (std::vector<float>{58, 64, 139, 154}));
}

// Every element is summed by one thread in a fixed k order, so the thread count cannot change bits:
// on the packed path, and on the row-vector loops, which split one row by whole column groups.
TEST_F(GemmBehaviour, ResultDoesNotDependOnThreadCount) {
  struct Case {
    u64 M, N, K;
    bool tb;
    std::uint32_t seed;
  };
  for (const Case& c : {Case{300, 520, 700, true, 77}, Case{1, 3001, 517, false, 78}, Case{1, 3001, 517, true, 78}}) {
    SCOPED_TRACE(std::to_string(c.M) + "x" + std::to_string(c.N) + "x" + std::to_string(c.K) + " tb=" +
                 std::to_string(c.tb));
    const Operands o = make_operands(c.M, c.N, c.K, false, c.tb, 0, c.seed);
    const int saved = omp_get_max_threads();
    std::vector<float> serial(o.M * o.ldc), threaded(o.M * o.ldc);
    omp_set_num_threads(1);
    corvane::gemm_f32(false, c.tb, o.M, o.N, o.K, o.a.data(), o.lda, o.b.data(), o.ldb, serial.data(), o.ldc, false);
    omp_set_num_threads(std::max(saved, 2));
    corvane::gemm_f32(false, c.tb, o.M, o.N, o.K, o.a.data(), o.lda, o.b.data(), o.ldb, threaded.data(), o.ldc,
                      false);
    omp_set_num_threads(saved);
    EXPECT_EQ(serial, threaded);
  }
}

// Four threads over three row panels and one column panel: one row group is left without rows.
TEST_F(GemmBehaviour, MoreThreadsThanPanelsStillGiveTheProduct) {
  const int saved = omp_get_max_threads();
  omp_set_num_threads(4);
  for (GemmIsa isa : {GemmIsa::Avx2, GemmIsa::Avx512}) {
    if (!force(isa)) continue;
    expect_product(make_operands(40, 30, 2000, false, false, 1, 9), false);
    expect_product(make_operands(40, 30, 2000, true, true, 0, 10), true);
  }
  omp_set_num_threads(saved);
}

// Calls from inside a parallel region run on the calling thread and stay independent.
TEST_F(GemmBehaviour, ConcurrentCallsFromParallelRegionAreIndependent) {
  const Operands o = make_operands(150, 140, 130, true, false, 2, 5);
  std::vector<float> expected(o.M * o.ldc, 0.0f);
  corvane::gemm_f32(true, false, o.M, o.N, o.K, o.a.data(), o.lda, o.b.data(), o.ldb, expected.data(), o.ldc, false);
  std::vector<std::vector<float>> got(4, std::vector<float>(o.M * o.ldc, 0.0f));
#pragma omp parallel for num_threads(2)
  for (int t = 0; t < 4; ++t)
    corvane::gemm_f32(true, false, o.M, o.N, o.K, o.a.data(), o.lda, o.b.data(), o.ldb, got[t].data(), o.ldc, false);
  for (const auto& g : got) EXPECT_EQ(g, expected);
}

TEST_F(GemmBehaviour, ForcingAvx512FallsBackWhenUnsupported) {
  const GemmIsa now = corvane::detail::set_gemm_isa(GemmIsa::Avx512);
  EXPECT_EQ(now, __builtin_cpu_supports("avx512f") ? GemmIsa::Avx512 : GemmIsa::Avx2);
  EXPECT_EQ(corvane::detail::set_gemm_isa(GemmIsa::Avx2), GemmIsa::Avx2);
  EXPECT_EQ(corvane::detail::gemm_isa(), GemmIsa::Avx2);
}

TEST(DeviceGemm, EveryFlagPairGivesTheProductOfTheOperatedMatrices) {
  using corvane::device::Trans;
  // op(a) is 37 x 53, op(b) is 53 x 70.
  const Matrix a_n = random_matrix(37, 53, 1), a_t = a_n.transpose();
  const Matrix b_n = random_matrix(53, 70, 2), b_t = b_n.transpose();
  for (Trans ta : {Trans::N, Trans::T}) {
    for (Trans tb : {Trans::N, Trans::T}) {
      const Matrix c = corvane::device::gemm(ta == Trans::N ? a_n : a_t, nullptr, ta, tb == Trans::N ? b_n : b_t,
                                             nullptr, tb);
      ASSERT_EQ(c.rows(), 37u);
      ASSERT_EQ(c.cols(), 70u);
      for (u64 i = 0; i < 37; ++i)
        for (u64 j = 0; j < 70; ++j) {
          double ref = 0.0;
          for (u64 k = 0; k < 53; ++k) ref += static_cast<double>(a_n(i, k)) * b_n(k, j);
          EXPECT_NEAR(c(i, j), ref, 1e-5) << "flags " << int(ta) << int(tb) << " at " << i << "," << j;
        }
    }
  }
}

TEST(DeviceGemm, TransposedTwoByThreeTimesTwoByFour) {
  using corvane::device::Trans;
  const Matrix a = random_matrix(2, 3, 3), b = random_matrix(2, 4, 4);
  const Matrix c = corvane::device::gemm(a, nullptr, Trans::T, b, nullptr, Trans::N);
  EXPECT_EQ(c.rows(), 3u);
  EXPECT_EQ(c.cols(), 4u);
  EXPECT_NEAR(c(2, 3), a(0, 2) * b(0, 3) + a(1, 2) * b(1, 3), 1e-6);
  EXPECT_EQ(runtime_error_of([&] { corvane::device::gemm(a, nullptr, Trans::N, b, nullptr, Trans::N); }),
            "gemm: inner dimensions disagree");
}

TEST(DeviceGemm, MatmulKeepsTheKernelErrors) {
  EXPECT_EQ(runtime_error_of([] { corvane::device::matmul(Matrix(2, 3, 1.0f), Matrix(4, 5, 1.0f)); }),
            "Matrix multiplication dimension mismatch: 2x3 * 4x5");
  EXPECT_EQ(runtime_error_of([] { corvane::device::matmul(Matrix(), Matrix()); }), "Matrix dimensions cannot be zero");
  const Matrix c = corvane::device::matmul(Matrix(1, 1, 3.0f), Matrix(1, 1, -2.0f));
  EXPECT_EQ(c(0, 0), -6.0f);
}

}  // namespace
