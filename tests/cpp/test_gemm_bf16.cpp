#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/bf16.h"
#include "core/gemm_bf16.h"
#include "core/parallel.h"
#include "core/precision.h"
#include "op_check.h"

using corvane::GemmBand;
using corvane::Precision;
using corvane::detail::Bf16Isa;
using u64 = std::uint64_t;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Operands with padded leading dimensions (padding NaN, so a read outside the matrix shows).
struct Case {
  u64 M, N, K;
  bool ta, tb;
  u64 lda, ldb, ldc;
  std::vector<float> a, b, c0;
  float op_a(u64 i, u64 k) const { return ta ? a[k * lda + i] : a[i * lda + k]; }
  float op_b(u64 k, u64 j) const { return tb ? b[j * ldb + k] : b[k * ldb + j]; }
};

Case make_case(u64 M, u64 N, u64 K, bool ta, bool tb, std::uint32_t seed, GemmBand band = GemmBand::Full) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  Case c{M, N, K, ta, tb, 0, 0, 0, {}, {}, {}};
  const u64 a_rows = ta ? K : M, a_cols = ta ? M : K, b_rows = tb ? N : K, b_cols = tb ? K : N;
  c.lda = a_cols + 3;
  c.ldb = b_cols + 5;
  c.ldc = N + 2;
  c.a.assign(a_rows * c.lda, kNaN);
  c.b.assign(b_rows * c.ldb, kNaN);
  for (u64 r = 0; r < a_rows; ++r)
    for (u64 q = 0; q < a_cols; ++q) {
      const u64 i = ta ? q : r, k = ta ? r : q;
      // The band promises zeros in op(A)'s skipped triangle.
      const bool zero = (band == GemmBand::KUpToRow && k > i) || (band == GemmBand::KFromRow && k < i);
      c.a[r * c.lda + q] = zero ? 0.0f : dist(gen);
    }
  for (u64 r = 0; r < b_rows; ++r)
    for (u64 q = 0; q < b_cols; ++q) c.b[r * c.ldb + q] = dist(gen);
  c.c0.assign(M * c.ldc, kNaN);
  for (u64 i = 0; i < M; ++i)
    for (u64 j = 0; j < N; ++j) c.c0[i * c.ldc + j] = dist(gen);
  return c;
}

// Checks C(i, j) against the float64 product of the bfloat16-rounded operands (plus base), within
// float32 summation error: (K + 2) units of 2^-24 of the sum of the terms' magnitudes.
void expect_close(const Case& c, const std::vector<float>& out, u64 ldo, const std::vector<double>* base,
                  GemmBand band, const float* bias = nullptr) {
  for (u64 i = 0; i < c.M; ++i)
    for (u64 j = 0; j < c.N; ++j) {
      if (band == GemmBand::LowerCols && j > i) continue;
      double ref = 0.0, mag = 0.0;
      for (u64 k = 0; k < c.K; ++k) {
        const double t = static_cast<double>(corvane::round_bf16(c.op_a(i, k))) * corvane::round_bf16(c.op_b(k, j));
        ref += t;
        mag += std::fabs(t);
      }
      if (base != nullptr) {
        ref += (*base)[i * c.N + j];
        mag += std::fabs((*base)[i * c.N + j]);
      }
      if (bias != nullptr) {
        ref += bias[j];
        mag += std::fabs(bias[j]);
      }
      const double tol = static_cast<double>(c.K + 3) * 0x1p-24 * mag + 1e-30;
      ASSERT_NEAR(out[i * ldo + j], ref, tol) << "at " << i << "," << j << " of " << c.M << "x" << c.N << "x" << c.K;
    }
}

// The kernel families this machine runs, each forced in turn (the portable one always).
std::vector<Bf16Isa> runnable_families() {
  std::vector<Bf16Isa> out;
  for (Bf16Isa isa : {Bf16Isa::Portable, Bf16Isa::Avx512Bf16, Bf16Isa::Amx})
    if (corvane::detail::set_gemm_bf16_isa(isa) == isa) out.push_back(isa);
  corvane::detail::set_gemm_bf16_isa(Bf16Isa::Auto);
  return out;
}

struct FamilyGuard {
  explicit FamilyGuard(Bf16Isa isa) { corvane::detail::set_gemm_bf16_isa(isa); }
  ~FamilyGuard() { corvane::detail::set_gemm_bf16_isa(Bf16Isa::Auto); }
};

const u64 kSizes[][3] = {{1, 1, 1},    {3, 5, 7},     {1, 50, 90},    {17, 33, 31},  {33, 47, 65},
                         {16, 16, 32}, {64, 100, 129}, {200, 150, 97}, {31, 300, 260}, {257, 70, 33}};

// C (+)= op(A)·op(B) of the case, checked against the float64 product of the rounded operands (plus
// C's previous values when accumulating); returns C.
std::vector<float> product_checked(const Case& c, bool accumulate) {
  std::vector<float> out = c.c0;
  corvane::gemm_bf16(c.ta, c.tb, c.M, c.N, c.K, c.a.data(), c.lda, c.b.data(), c.ldb, out.data(), c.ldc,
                     accumulate);
  std::vector<double> base(c.M * c.N);
  for (u64 i = 0; i < c.M; ++i)
    for (u64 j = 0; j < c.N; ++j) base[i * c.N + j] = c.c0[i * c.ldc + j];
  expect_close(c, out, c.ldc, accumulate ? &base : nullptr, GemmBand::Full);
  return out;
}

}  // namespace

TEST(GemmBf16, MatchesRoundedFloat64ProductForEveryFamilyTransposeAndAccumulate) {
  for (Bf16Isa isa : runnable_families()) {
    FamilyGuard guard(isa);
    SCOPED_TRACE(corvane::detail::bf16_isa_name(isa));
    for (const auto& s : kSizes)
      for (int t = 0; t < 4; ++t)
        for (bool accumulate : {false, true}) {
          const Case c = make_case(s[0], s[1], s[2], t & 1, t & 2, static_cast<std::uint32_t>(s[0] * 7 + s[2] + t));
          const std::vector<float> out = product_checked(c, accumulate);
          // The padding of C is never written.
          for (u64 i = 0; i < c.M; ++i) ASSERT_TRUE(std::isnan(out[i * c.ldc + c.N]));
        }
  }
}

TEST(GemmBf16, LongProductsMatchAcrossColumnBlocksAndPaddedRows) {
  // B wider than one column block of the row-split plan (700 columns at k 1000), and k whose
  // packed rows take a padded stride (250 and 1000 round to multiples of 256).
  const u64 sizes[][3] = {{40, 700, 1000}, {70, 40, 250}, {100, 33, 512}};
  for (Bf16Isa isa : runnable_families()) {
    FamilyGuard guard(isa);
    SCOPED_TRACE(corvane::detail::bf16_isa_name(isa));
    for (const auto& s : sizes)
      for (int t = 0; t < 4; ++t) {
        const bool accumulate = t == 3;
        const Case c = make_case(s[0], s[1], s[2], t & 1, t & 2, static_cast<std::uint32_t>(s[1] + t));
        product_checked(c, accumulate);
      }
  }
}

TEST(GemmBf16, LongKSummedInChunksKeepsBiasAndAccumulate) {
  // k long enough to be summed in chunks through C (whole and partial blocks of C; k not a multiple
  // of the chunk), with the bias written over C itself, into another array, and an accumulating product.
  const u64 sizes[][3] = {{64, 64, 1100}, {45, 50, 777}, {96, 40, 2048}};
  for (Bf16Isa isa : runnable_families()) {
    FamilyGuard guard(isa);
    SCOPED_TRACE(corvane::detail::bf16_isa_name(isa));
    for (const auto& s : sizes) {
      const Case c = make_case(s[0], s[1], s[2], false, true, static_cast<std::uint32_t>(s[2]));
      std::vector<float> bias(c.N);
      for (u64 j = 0; j < c.N; ++j) bias[j] = 0.125f * static_cast<float>(j % 9) - 0.5f;
      std::vector<float> over = c.c0, prod = c.c0, y(c.M * c.N, kNaN);
      corvane::gemm_bf16_bias(false, true, c.M, c.N, c.K, c.a.data(), c.lda, c.b.data(), c.ldb, over.data(), c.ldc,
                              bias.data(), over.data(), c.ldc);
      expect_close(c, over, c.ldc, nullptr, GemmBand::Full, bias.data());
      corvane::gemm_bf16_bias(false, true, c.M, c.N, c.K, c.a.data(), c.lda, c.b.data(), c.ldb, prod.data(), c.ldc,
                              bias.data(), y.data(), c.N);
      expect_close(c, prod, c.ldc, nullptr, GemmBand::Full);
      expect_close(c, y, c.N, nullptr, GemmBand::Full, bias.data());
      product_checked(c, true);
    }
  }
}

TEST(GemmBf16, BiasEpilogueAndPackedWeightsMatchForEveryFamily) {
  for (Bf16Isa isa : runnable_families()) {
    FamilyGuard guard(isa);
    SCOPED_TRACE(corvane::detail::bf16_isa_name(isa));
    for (const auto& s : kSizes)
      for (bool tb : {false, true}) {
        const Case c = make_case(s[0], s[1], s[2], false, tb, static_cast<std::uint32_t>(s[1] + 11));
        std::vector<float> bias(c.N);
        for (u64 j = 0; j < c.N; ++j) bias[j] = 0.25f * static_cast<float>(j % 7) - 0.5f;
        std::vector<float> prod = c.c0, y(c.M * c.N, kNaN);
        corvane::gemm_bf16_bias(false, tb, c.M, c.N, c.K, c.a.data(), c.lda, c.b.data(), c.ldb, prod.data(), c.ldc,
                                bias.data(), y.data(), c.N);
        expect_close(c, prod, c.ldc, nullptr, GemmBand::Full);
        expect_close(c, y, c.N, nullptr, GemmBand::Full, bias.data());
        // Packed once, then used in place of B: the same values as packing per product.
        const auto packed = corvane::pack_b_bf16(tb, c.K, c.N, c.b.data(), c.ldb);
        EXPECT_EQ(packed->bytes(), (c.N + 15) / 16 * 16 * ((c.K + 31) / 32 * 32) * 2);
        std::vector<float> out = c.c0;
        corvane::gemm_bf16_packed(false, c.M, c.a.data(), c.lda, *packed, out.data(), c.ldc, false, bias.data(),
                                  out.data(), c.ldc);
        expect_close(c, out, c.ldc, nullptr, GemmBand::Full, bias.data());
      }
  }
}

TEST(GemmBf16, BandsMatchTheFullProductWhereTheyPromise) {
  struct BandCase {
    GemmBand band;
    bool ta, tb;
  };
  const BandCase bands[] = {{GemmBand::LowerCols, false, true},
                            {GemmBand::KUpToRow, false, false},
                            {GemmBand::KFromRow, true, false},
                            {GemmBand::Full, false, false}};
  for (Bf16Isa isa : runnable_families()) {
    FamilyGuard guard(isa);
    SCOPED_TRACE(corvane::detail::bf16_isa_name(isa));
    for (u64 T : {1, 5, 31, 32, 33, 64, 100, 256})
      for (const BandCase& bc : bands) {
        const u64 N = bc.band == GemmBand::LowerCols ? T : 40;
        const u64 K = bc.band == GemmBand::LowerCols ? 24 : T;
        const Case c = make_case(T, N, K, bc.ta, bc.tb, static_cast<std::uint32_t>(T), bc.band);
        std::vector<float> out = c.c0;
        corvane::gemm_bf16_band(bc.band, c.ta, c.tb, c.M, c.N, c.K, c.a.data(), c.lda, c.b.data(), c.ldb, out.data(),
                                c.ldc);
        expect_close(c, out, c.ldc, nullptr, bc.band);
      }
  }
}

// Operands given rounded (as kept activations hold them) give the bits of the float32 form of the same
// values, for every band and transpose the attention products take, with k and columns not multiples
// of 32 (the padding the packing adds must be zero, whatever lies beyond K and N in the rows).
TEST(GemmBf16, RoundedOperandsGiveTheFloatFormsBits) {
  struct BandCase {
    GemmBand band;
    bool ta, tb, a_rounded, b_rounded;
  };
  const BandCase bands[] = {{GemmBand::LowerCols, false, true, true, true},
                            {GemmBand::LowerCols, false, true, false, true},
                            {GemmBand::KUpToRow, false, false, false, true},
                            {GemmBand::KFromRow, true, false, false, true},
                            {GemmBand::Full, false, false, true, false},
                            {GemmBand::Full, false, true, true, false},
                            {GemmBand::Full, false, true, false, true},
                            {GemmBand::KFromRow, true, false, true, true},
                            {GemmBand::Full, true, false, true, false}};
  const auto rounded = [](const std::vector<float>& v) {
    std::vector<std::uint16_t> h(v.size());
    // NaN padding stays NaN rounded: a read past K or N would show.
    for (std::size_t i = 0; i < v.size(); ++i) h[i] = corvane::to_bf16(v[i]);
    return h;
  };
  for (Bf16Isa isa : runnable_families()) {
    FamilyGuard guard(isa);
    SCOPED_TRACE(corvane::detail::bf16_isa_name(isa));
    for (u64 T : {1, 5, 33, 64, 100, 256})
      for (const BandCase& bc : bands)
        for (bool pack_avx512 : {true, false}) {
          corvane::detail::disable_bf16_pack_avx512(!pack_avx512);
          const u64 N = bc.band == GemmBand::LowerCols ? T : 40;
          const u64 K = bc.band == GemmBand::LowerCols ? 24 : T;
          Case c = make_case(T, N, K, bc.ta, bc.tb, static_cast<std::uint32_t>(T + 3), bc.band);
          // Rounded values in both forms, so the float form rounds to the same operands.
          for (float& v : c.a) v = corvane::round_bf16(v);
          for (float& v : c.b) v = corvane::round_bf16(v);
          const std::vector<std::uint16_t> ah = rounded(c.a), bh = rounded(c.b);
          std::vector<float> want = c.c0, got = c.c0;
          corvane::gemm_bf16_band(bc.band, c.ta, c.tb, c.M, c.N, c.K, c.a.data(), c.lda, c.b.data(), c.ldb,
                                  want.data(), c.ldc);
          corvane::Bf16Operand A{c.a.data(), nullptr, c.lda}, B{c.b.data(), nullptr, c.ldb};
          if (bc.a_rounded) A = {nullptr, ah.data(), c.lda};
          if (bc.b_rounded) B = {nullptr, bh.data(), c.ldb};
          corvane::gemm_bf16_band(bc.band, c.ta, c.tb, c.M, c.N, c.K, A, B, got.data(), c.ldc);
          for (u64 i = 0; i < c.M; ++i)
            for (u64 j = 0; j < c.N; ++j) {
              if (bc.band == GemmBand::LowerCols && j > i) continue;
              ASSERT_EQ(std::memcmp(&want[i * c.ldc + j], &got[i * c.ldc + j], sizeof(float)), 0)
                  << "T " << T << " band " << static_cast<int>(bc.band) << " at " << i << "," << j;
            }
          expect_close(c, got, c.ldc, nullptr, bc.band);
          // Rounded out: that product's bits rounded, nothing written past its rows and columns.
          std::vector<std::uint16_t> out(c.M * c.ldc, 0xabcd);
          corvane::gemm_bf16_band_rounded(bc.band, c.ta, c.tb, c.M, c.N, c.K, A, B, out.data(), c.ldc);
          for (u64 i = 0; i < c.M; ++i)
            for (u64 j = 0; j < c.ldc; ++j) {
              if (bc.band == GemmBand::LowerCols && j > i && j < c.N) continue;
              ASSERT_EQ(out[i * c.ldc + j], j < c.N ? corvane::to_bf16(want[i * c.ldc + j]) : 0xabcd)
                  << "rounded out, T " << T << " band " << static_cast<int>(bc.band) << " at " << i << "," << j;
            }
        }
  }
  corvane::detail::disable_bf16_pack_avx512(false);
}

TEST(GemmBf16, RoundingIsToNearestEven) {
  EXPECT_EQ(corvane::to_bf16(1.0f), 0x3f80);
  // 1 + 2^-8 is halfway between 1 and 1 + 2^-7: ties go to the even 1.
  EXPECT_EQ(corvane::to_bf16(1.0f + 0x1p-8f), 0x3f80);
  EXPECT_EQ(corvane::to_bf16(1.0f + 0x1p-7f + 0x1p-8f), 0x3f82);
  EXPECT_EQ(corvane::to_bf16(1.0f + 0x1p-8f + 0x1p-20f), 0x3f81);
  EXPECT_EQ(corvane::to_bf16(-2.0f), 0xc000);
  EXPECT_EQ(corvane::to_bf16(std::numeric_limits<float>::infinity()), 0x7f80);
  EXPECT_TRUE(std::isnan(corvane::from_bf16(corvane::to_bf16(kNaN))));
  // The largest float rounds up to infinity, as the nearest bfloat16 value does not exist.
  EXPECT_EQ(corvane::to_bf16(std::numeric_limits<float>::max()), 0x7f80);
}

// Operands whose rounding is delicate: ties (both ways), denormals, values that round up to the next
// binade or to infinity, infinities; a NaN shows as a NaN product either way.
std::vector<float> delicate_values(u64 n, std::uint32_t seed) {
  const float special[] = {1.0f + 0x1p-8f, 1.0f + 0x1p-7f + 0x1p-8f, -1.0f - 0x1p-8f, 0x1p-140f, -0x1.8p-130f,
                           0x1.fffffep-127f, 0x1.ffp+3f, std::numeric_limits<float>::max(), -0.0f,
                           std::numeric_limits<float>::denorm_min(), 0x1.00ffp-126f, 3.0f};
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
  std::vector<float> v(n);
  for (u64 i = 0; i < n; ++i) v[i] = i % 3 == 0 ? special[(i / 3) % std::size(special)] : dist(gen);
  return v;
}

// Mostly ordinary values with a delicate one now and then: most groups of 32 hold no denormal (the
// rounding instruction's path), a few do (the integer path).
std::vector<float> sparse_delicate_values(u64 n, std::uint32_t seed) {
  std::vector<float> v = delicate_values(n, seed);
  std::mt19937 gen(seed + 1);
  std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
  for (u64 i = 0; i < n; ++i)
    if (i % 3 == 0 && i % 97 != 0) v[i] = dist(gen);
  return v;
}

TEST(GemmBf16, AvxPackingLoopsRoundAsTheNarrowOnesBitForBit) {
  if (!corvane::detail::bf16_pack_avx512_usable()) GTEST_SKIP() << "no AVX-512 on this CPU";
  struct Restore {
    ~Restore() { corvane::detail::disable_bf16_pack_avx512(false); }
  } restore;
  // Sizes around the 16-row and 32-k blocks of the wide loops, with odd leading dimensions.
  const u64 sizes[][3] = {{16, 16, 32}, {33, 47, 65}, {48, 64, 96}, {64, 100, 129}, {31, 17, 63}, {100, 33, 200}};
  for (const auto& s : sizes)
    for (int t = 0; t < 8; ++t) {
      const u64 M = s[0], N = s[1], K = s[2];
      const bool ta = t & 1, tb = t & 2;
      const auto values = t & 4 ? sparse_delicate_values : delicate_values;
      const u64 lda = (ta ? M : K) + 3, ldb = (tb ? K : N) + 5;
      const std::vector<float> a = values((ta ? K : M) * lda, static_cast<std::uint32_t>(M + t));
      const std::vector<float> b = values((tb ? N : K) * ldb, static_cast<std::uint32_t>(N + t));
      std::vector<float> out[2];
      std::vector<std::uint16_t> packed[2];
      for (int narrow = 0; narrow < 2; ++narrow) {
        corvane::detail::disable_bf16_pack_avx512(narrow == 1);
        out[narrow].assign(M * N, 0.0f);
        corvane::gemm_bf16(ta, tb, M, N, K, a.data(), lda, b.data(), ldb, out[narrow].data(), N, false);
        const auto p = corvane::pack_b_bf16(tb, K, N, b.data(), ldb);
        packed[narrow].assign(p->data.get(), p->data.get() + p->bytes() / 2);
      }
      SCOPED_TRACE(testing::Message() << M << "x" << N << "x" << K << " ta " << ta << " tb " << tb);
      EXPECT_EQ(packed[0], packed[1]);
      for (u64 i = 0; i < M * N; ++i) {
        const bool both_nan = std::isnan(out[0][i]) && std::isnan(out[1][i]);
        ASSERT_TRUE(both_nan || std::memcmp(&out[0][i], &out[1][i], sizeof(float)) == 0) << "at " << i;
      }
    }
}

TEST(GemmBf16, WideRoundingKeepsNaNPayloadsAndDenormalsBitForBit) {
  if (!corvane::detail::bf16_pack_avx512_usable()) GTEST_SKIP() << "no AVX-512 on this CPU";
  const std::uint32_t bits[] = {0x7f800001u, 0xffc01234u, 0x7fbfffffu, 0x7f800000u, 0xff800000u, 0x7f7fffffu,
                                0x3f808000u, 0x3f818000u, 0x00000001u, 0x807fffffu, 0x00008000u, 0x00018000u};
  // Groups of 32 without a denormal (the first two) and with one (the third); a tail of 13.
  for (u64 n : {u64{64}, u64{109}}) {
    std::vector<float> src(n);
    for (u64 i = 0; i < n; ++i) {
      const std::uint32_t b = bits[(i + i / 16) % 8];  // the first eight entries are not denormal
      std::memcpy(&src[i], &b, sizeof b);
    }
    for (u64 i = 64; i < n; ++i) std::memcpy(&src[i], &bits[i % std::size(bits)], sizeof(float));
    std::vector<std::uint16_t> got(n);
    corvane::detail::bf16_round_run_avx512(src.data(), n, got.data());
    for (u64 i = 0; i < n; ++i) ASSERT_EQ(got[i], corvane::to_bf16(src[i])) << "at " << i << " of " << n;
  }
}

TEST(GemmBf16, OperandsRoundedOnceGiveTheBitsOfRoundingPerProduct) {
  // G rounded once serves G·Wᵀ (as A, W packed) and Xᵀ·G (as B): the same bits as gemm_bf16.
  for (Bf16Isa isa : runnable_families()) {
    FamilyGuard guard(isa);
    SCOPED_TRACE(corvane::detail::bf16_isa_name(isa));
    // The last: G wide and long enough for several column blocks of B in Xᵀ·G.
    const u64 shapes[][3] = {{64, 48, 80}, {33, 47, 65}, {100, 17, 129}, {257, 70, 33}, {1000, 40, 700}};
    for (const auto& s : shapes)
      for (bool accumulate : {false, true}) {
        const u64 T = s[0], D = s[1], O = s[2];  // tokens, input width, output width
        const Case c = make_case(T, D, O, false, true, static_cast<std::uint32_t>(T + D));  // G [T, O], W [D, O]
        const auto g = corvane::round_rows_bf16(T, O, c.a.data(), c.lda);
        ASSERT_EQ(g->stride % 32, 0u);
        std::vector<float> want = c.c0, got = c.c0;
        corvane::gemm_bf16(false, true, T, D, O, c.a.data(), c.lda, c.b.data(), c.ldb, want.data(), c.ldc, accumulate);
        const auto w = corvane::pack_b_bf16(true, O, D, c.b.data(), c.ldb);
        corvane::gemm_bf16_rows_packed(*g, *w, got.data(), c.ldc, accumulate);
        EXPECT_EQ(0, std::memcmp(want.data(), got.data(), want.size() * sizeof(float))) << T << "x" << D << "x" << O;
        // The bias form against the float form's bias epilogue over C itself.
        std::vector<float> bias(D);
        for (u64 j = 0; j < D; ++j) bias[j] = static_cast<float>(j % 7) * 0.375f - 1.0f;
        std::vector<float> want_b = c.c0, got_b = c.c0;
        corvane::gemm_bf16_packed(false, T, c.a.data(), c.lda, *w, want_b.data(), c.ldc, false, bias.data(),
                                  want_b.data(), c.ldc);
        corvane::gemm_bf16_rows_packed_bias(*g, *w, bias.data(), got_b.data(), c.ldc);
        EXPECT_EQ(0, std::memcmp(want_b.data(), got_b.data(), want_b.size() * sizeof(float))) << "bias " << T << "x" << D;
        // Rounded out: the bits of that C rounded, nothing written past the rows and columns.
        const u64 ldo = D + 3;
        std::vector<std::uint16_t> rounded(T * ldo, 0xabcd);
        corvane::gemm_bf16_rows_packed_bias_rounded(*g, *w, bias.data(), rounded.data(), ldo);
        for (u64 i = 0; i < T; ++i)
          for (u64 j = 0; j < ldo; ++j)
            ASSERT_EQ(rounded[i * ldo + j], j < D ? corvane::to_bf16(want_b[i * c.ldc + j]) : 0xabcd)
                << "rounded " << T << "x" << D << " at " << i << "," << j;
        // Xᵀ·G with X [T, D] (stored with the B operand's padding), for A transposed and not.
        for (bool ta : {true, false}) {
          const u64 M = ta ? D : T;
          const u64 lda = ta ? D + 1 : T + 2;  // op(A) is [M, T]
          std::vector<float> a((ta ? T : M) * lda);
          for (u64 i = 0; i < a.size(); ++i) a[i] = static_cast<float>((i * 37) % 101) / 50.0f - 1.0f;
          std::vector<float> base(M * (O + 1), 0.5f);
          std::vector<float> w1 = base, w2 = base;
          corvane::gemm_bf16(ta, false, M, O, T, a.data(), lda, c.a.data(), c.lda, w1.data(), O + 1, accumulate);
          corvane::gemm_bf16_rows_b(ta, M, a.data(), lda, *g, w2.data(), O + 1, accumulate);
          EXPECT_EQ(0, std::memcmp(w1.data(), w2.data(), w1.size() * sizeof(float))) << "ta " << ta;
          // A given rounded: the bits of its float form.
          std::vector<std::uint16_t> ah(a.size());
          for (u64 i = 0; i < a.size(); ++i) ah[i] = corvane::to_bf16(a[i]);
          std::vector<float> w3 = base;
          corvane::gemm_bf16_rows_b(ta, M, corvane::Bf16Operand{nullptr, ah.data(), lda}, *g, w3.data(), O + 1,
                                    accumulate);
          EXPECT_EQ(0, std::memcmp(w1.data(), w3.data(), w1.size() * sizeof(float))) << "rounded A, ta " << ta;
        }
      }
  }
  const auto g = corvane::round_rows_bf16(4, 5, std::vector<float>(20, 1.0f).data(), 5);
  const auto w = corvane::pack_b_bf16(false, 6, 3, std::vector<float>(18, 1.0f).data(), 3);
  std::vector<float> out(12);
  EXPECT_THROW(corvane::gemm_bf16_rows_packed(*g, *w, out.data(), 3, false), std::invalid_argument);
  EXPECT_THROW(corvane::gemm_bf16_rows_packed_bias(*g, *w, out.data(), out.data(), 3), std::invalid_argument);
  std::vector<std::uint16_t> halves(12);
  EXPECT_THROW(corvane::gemm_bf16_rows_packed_bias_rounded(*g, *w, out.data(), halves.data(), 3),
               std::invalid_argument);
}

TEST(GemmBf16, RefusedAmxFallsBack) {
  corvane::detail::simulate_amx_refusal(true);
  const Bf16Isa got = corvane::detail::set_gemm_bf16_isa(Bf16Isa::Amx);
  EXPECT_NE(got, Bf16Isa::Amx);
  EXPECT_NE(std::string(corvane::bf16_kernel_family()), "amx");
  // Products still run, on the fallback.
  const Case c = make_case(40, 40, 40, false, false, 3);
  std::vector<float> out = c.c0;
  corvane::gemm_bf16(false, false, 40, 40, 40, c.a.data(), c.lda, c.b.data(), c.ldb, out.data(), c.ldc, false);
  expect_close(c, out, c.ldc, nullptr, GemmBand::Full);
  corvane::detail::simulate_amx_refusal(false);
  corvane::detail::set_gemm_bf16_isa(Bf16Isa::Auto);
  // Forcing the portable family always holds.
  EXPECT_EQ(corvane::detail::set_gemm_bf16_isa(Bf16Isa::Portable), Bf16Isa::Portable);
  EXPECT_EQ(std::string(corvane::bf16_kernel_family()), "portable");
  corvane::detail::set_gemm_bf16_isa(Bf16Isa::Auto);
}

TEST(Precision, ScopeOverridesPerThreadAndRestores) {
  EXPECT_EQ(corvane::matmul_precision(), Precision::Float32);
  {
    const corvane::PrecisionScope scope(Precision::Bfloat16);
    EXPECT_EQ(corvane::matmul_precision(), Precision::Bfloat16);
    {
      const corvane::PrecisionScope inner(Precision::Float32);
      EXPECT_EQ(corvane::matmul_precision(), Precision::Float32);
    }
    EXPECT_EQ(corvane::matmul_precision(), Precision::Bfloat16);
    // Parallel loops carry the caller's setting into their worker threads.
    std::vector<int> seen(64, -1);
    corvane::detail::parallel_for(64, true, [&](std::int64_t i) {
      seen[static_cast<std::size_t>(i)] = corvane::matmul_precision() == Precision::Bfloat16 ? 1 : 0;
    });
    for (int s : seen) EXPECT_EQ(s, 1);
  }
  EXPECT_EQ(corvane::matmul_precision(), Precision::Float32);
  corvane::set_matmul_precision(Precision::Bfloat16);
  EXPECT_EQ(corvane::matmul_precision(), Precision::Bfloat16);
  corvane::set_matmul_precision(Precision::Float32);
  EXPECT_EQ(corvane::parse_precision("bfloat16"), Precision::Bfloat16);
  EXPECT_EQ(op_check::runtime_error_of([] { corvane::parse_precision("fp16"); }),
            "matmul_precision: unknown precision fp16");
}
