#include <gtest/gtest.h>

#include <omp.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "core/activations.h"
#include "core/bf16.h"
#include "core/gemm_bf16.h"
#include "core/matrix.h"
#include "core/vector_math.h"
#include "op_check.h"

namespace {

using corvane::detail::vexp;
using corvane::detail::vlog;
using corvane::detail::vtanh;
using op_check::gelu_ref;
using op_check::gelu_slope_ref;
using op_check::runtime_error_of;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// The entries of a seeded random row, as the raw kernels take them.
std::vector<float> uniform(std::size_t n, float lo, float hi, std::uint32_t seed) {
  const Matrix row = op_check::random_matrix(1, n, seed, lo, hi);
  return std::vector<float>(row.data(), row.data() + n);
}

// Distance in units in the last place of the float nearest `want`.
double ulps(float got, double want) {
  const float w = static_cast<float>(want);
  const double ulp = std::nextafter(std::fabs(w), kInf) - std::fabs(w);
  return std::fabs(static_cast<double>(got) - want) / ulp;
}

using VecFn = void (*)(const float*, float*, std::int64_t);

struct MathCase {
  const char* name;
  VecFn f;
  double (*ref)(double);
  float lo, hi;
};

const MathCase kMath[] = {
    {"exp", vexp, [](double x) { return std::exp(x); }, -87.0f, 88.0f},
    {"exp near 0", vexp, [](double x) { return std::exp(x); }, -1e-3f, 1e-3f},
    {"log", vlog, [](double x) { return std::log(x); }, 1e-30f, 1e30f},
    {"log near 1", vlog, [](double x) { return std::log(x); }, 0.9f, 1.1f},
    {"tanh", vtanh, [](double x) { return std::tanh(x); }, -10.0f, 10.0f},
    {"tanh near 0", vtanh, [](double x) { return std::tanh(x); }, -1e-3f, 1e-3f},
};

TEST(VectorMath, WithinFourUlpsOfDoubleReference) {
  for (const MathCase& c : kMath) {
    const std::vector<float> x = uniform(100003, c.lo, c.hi, 7);
    std::vector<float> y(x.size());
    c.f(x.data(), y.data(), static_cast<std::int64_t>(x.size()));
    double worst = 0.0;
    for (std::size_t k = 0; k < x.size(); ++k) worst = std::max(worst, ulps(y[k], c.ref(x[k])));
    EXPECT_LE(worst, 4.0) << c.name;
  }
}

TEST(VectorMath, SpecialValuesFollowTheScalarFunctions) {
  const std::vector<float> x = {kNan, kInf, -kInf, 0.0f, -0.0f, 100.0f, -110.0f, -1.0f};
  struct Special {
    const char* name;
    VecFn f;
    float (*scalar)(float);
  };
  const Special cases[] = {{"exp", vexp, std::exp}, {"log", vlog, std::log}, {"tanh", vtanh, std::tanh}};
  for (const auto& [name, f, scalar] : cases) {
    std::vector<float> y(x.size());
    f(x.data(), y.data(), static_cast<std::int64_t>(x.size()));
    for (std::size_t k = 0; k < x.size(); ++k) {
      const float want = scalar(x[k]);
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(y[k])) << name << "(" << x[k] << ") = " << y[k];
      } else if (std::isinf(want) || want == 0.0f) {
        EXPECT_EQ(y[k], want) << name << "(" << x[k] << ")";
      } else {
        EXPECT_LE(ulps(y[k], want), 4.0) << name << "(" << x[k] << ")";
      }
    }
  }
}

// Every element goes through the same routine wherever it sits: a result never depends on the
// length of the call or the element's offset (which is what keeps threaded splits reproducible).
TEST(VectorMath, ResultDoesNotDependOnLengthOrOffset) {
  const std::vector<float> x = uniform(37, -5.0f, 5.0f, 3);
  for (VecFn f : {vexp, vlog, vtanh}) {
    std::vector<float> whole(x.size());
    f(x.data(), whole.data(), static_cast<std::int64_t>(x.size()));
    for (std::size_t k = 0; k < x.size(); ++k) {
      for (std::size_t len : {std::size_t{1}, std::size_t{3}, std::size_t{8}, std::size_t{9}}) {
        if (k + len > x.size()) continue;
        std::vector<float> part(len);
        f(x.data() + k, part.data(), static_cast<std::int64_t>(len));
        ASSERT_EQ(std::memcmp(&part[0], &whole[k], sizeof(float)), 0) << "k " << k << " len " << len;
      }
    }
    // In place gives the same bits, and a zero length writes nothing.
    std::vector<float> inplace = x;
    f(inplace.data(), inplace.data(), static_cast<std::int64_t>(x.size()));
    EXPECT_EQ(std::memcmp(inplace.data(), whole.data(), x.size() * sizeof(float)), 0);
    float untouched = 123.0f;
    f(x.data(), &untouched, 0);
    EXPECT_EQ(untouched, 123.0f);
  }
}

TEST(VectorMath, RowKernelsMatchDoubleSums) {
  for (std::int64_t n : {0, 1, 7, 8, 9, 16, 17, 255, 256, 1000}) {
    const std::vector<float> a = uniform(static_cast<std::size_t>(n) + 1, -3.0f, 3.0f, 11);
    const std::vector<float> b = uniform(static_cast<std::size_t>(n) + 1, -3.0f, 3.0f, 12);
    double max = -1e30, dot = 0.0, sum = 0.0;
    for (std::int64_t j = 0; j < n; ++j) {
      max = std::max(max, static_cast<double>(a[j]));
      dot += static_cast<double>(a[j]) * b[j];
    }
    EXPECT_EQ(corvane::detail::row_max(a.data(), n, -1e30f), static_cast<float>(max)) << n;
    EXPECT_NEAR(corvane::detail::dot(a.data(), b.data(), n), dot, 1e-5 * (n + 1)) << n;
    std::vector<float> e = a;
    const float m = n > 0 ? static_cast<float>(max) : 0.0f;
    const float s = corvane::detail::exp_shift_sum(e.data(), n, m);
    for (std::int64_t j = 0; j < n; ++j) {
      const double want = std::exp(static_cast<double>(a[j]) - m);
      sum += want;
      ASSERT_NEAR(e[j], want, 4e-7 * want + 1e-30) << n;
    }
    EXPECT_NEAR(s, sum, 1e-6 * (sum + 1.0)) << n;
    EXPECT_EQ(e[n], a[n]) << "exp_shift_sum wrote past its row, n " << n;
  }
  // The floor is returned when nothing exceeds it.
  const float low[] = {-5.0f, -7.0f};
  EXPECT_EQ(corvane::detail::row_max(low, 2, -1.0f), -1.0f);
}

// bfloat16 mode's polynomial exp: within 2 ulps of the double exp over the whole normal range, at sizes
// around the vector width (the tail is masked: nothing past the row is read into the sum or written);
// 0 below -87.33 and for -inf, NaN kept, and the sum that of the values written.
TEST(VectorMath, FastExpShiftSumMatchesDoubleExp) {
  for (std::int64_t n : {0, 1, 7, 8, 9, 16, 17, 255, 1000}) {
    std::vector<float> a = uniform(static_cast<std::size_t>(n) + 1, -87.0f, 0.0f, 13);
    const float special[] = {0.0f, -0.5f, -87.3f, -87.5f, -200.0f, -std::numeric_limits<float>::infinity()};
    for (std::size_t k = 0; k < std::size(special) && k < static_cast<std::size_t>(n); ++k) a[k] = special[k];
    a[static_cast<std::size_t>(n)] = 1e30f;  // past the row: neither read into the sum nor written
    std::vector<float> e = a;
    const float s = corvane::detail::exp_shift_sum_fast(e.data(), n, 1.0f);
    double sum = 0.0, written = 0.0;
    for (std::int64_t j = 0; j < n; ++j) {
      const double want = a[j] - 1.0f < -87.33654f ? 0.0 : std::exp(static_cast<double>(a[j] - 1.0f));
      ASSERT_NEAR(e[j], want, 2.5e-7 * want) << "n " << n << " x " << a[j];
      sum += want;
      written += e[j];
    }
    EXPECT_NEAR(s, sum, 1e-6 * (sum + 1e-30)) << n;
    EXPECT_NEAR(s, written, 1e-6 * (written + 1e-30)) << n;
    EXPECT_EQ(e[static_cast<std::size_t>(n)], 1e30f) << "wrote past its row, n " << n;
  }
  float nan_row[] = {std::numeric_limits<float>::quiet_NaN(), 0.0f};
  EXPECT_TRUE(std::isnan(corvane::detail::exp_shift_sum_fast(nan_row, 2, 0.0f)));
  EXPECT_TRUE(std::isnan(nan_row[0]));
  EXPECT_EQ(nan_row[1], 1.0f);
}

// bfloat16 mode's attention softmax row, on eight lanes and on sixteen: the visible keys' probabilities
// near the double softmax of the scaled scores (and summing to 1), every other entry exactly 0,
// nothing written past the row, a NaN score making the row NaN; the two forms within a few ulps.
TEST(SoftmaxRowFast, MatchesDoubleSoftmaxOnBothWidths) {
  struct Restore {
    ~Restore() { corvane::detail::disable_activations_avx512(false); }
  } restore;
  struct Keys {
    std::int64_t n, g, w0, e;
  };
  // Causal rows (keys [0, e)), windows with and without global keys, and a row of global keys only.
  const Keys cases[] = {{1, 0, 0, 1},    {5, 0, 0, 3},    {16, 0, 0, 16},     {17, 0, 0, 17},  {40, 0, 0, 33},
                        {40, 2, 10, 31}, {40, 0, 20, 40}, {256, 4, 100, 200}, {256, 0, 0, 129}, {300, 300, 300, 300}};
  for (const Keys& c : cases) {
    const std::vector<float> scores =
        uniform(static_cast<std::size_t>(c.n) + 1, -30.0f, 30.0f, static_cast<std::uint32_t>(c.n));
    std::vector<std::vector<float>> out;
    for (bool narrow : {true, false}) {
      corvane::detail::disable_activations_avx512(narrow);
      std::vector<float> r = scores;
      r[static_cast<std::size_t>(c.n)] = 1e30f;  // past the row
      corvane::detail::softmax_row_fast(r.data(), c.n, c.g, c.w0, c.e, 0.125f);
      ASSERT_EQ(r[static_cast<std::size_t>(c.n)], 1e30f) << "wrote past its row, n " << c.n;
      const auto visible = [&](std::int64_t j) { return j < c.g || (j >= c.w0 && j < c.e); };
      double top = -1e300, sum = 0.0, total = 0.0;
      for (std::int64_t j = 0; j < c.n; ++j)
        if (visible(j)) top = std::max(top, 0.125 * scores[static_cast<std::size_t>(j)]);
      for (std::int64_t j = 0; j < c.n; ++j)
        if (visible(j)) sum += std::exp(0.125 * scores[static_cast<std::size_t>(j)] - top);
      for (std::int64_t j = 0; j < c.n; ++j) {
        const float got = r[static_cast<std::size_t>(j)];
        if (!visible(j)) {
          ASSERT_EQ(got, 0.0f) << "n " << c.n << " j " << j;
          continue;
        }
        const double want = std::exp(0.125 * scores[static_cast<std::size_t>(j)] - top) / sum;
        ASSERT_NEAR(got, want, 1e-6 * want + 1e-30) << "narrow " << narrow << " n " << c.n << " j " << j;
        total += got;
      }
      if (c.g + c.e - c.w0 > 0) {
        EXPECT_NEAR(total, 1.0, 1e-5) << "n " << c.n;
      }
      out.push_back(r);
    }
    for (std::size_t j = 0; j < out[0].size(); ++j)
      ASSERT_NEAR(out[0][j], out[1][j], 4e-7f * std::fabs(out[0][j])) << "n " << c.n << " j " << j;
  }
  for (bool narrow : {true, false}) {
    corvane::detail::disable_activations_avx512(narrow);
    std::vector<float> r = {0.5f, std::numeric_limits<float>::quiet_NaN(), 1.0f, 2.0f};
    corvane::detail::softmax_row_fast(r.data(), 4, 0, 0, 3, 1.0f);
    EXPECT_TRUE(std::isnan(r[0]) && std::isnan(r[2])) << "narrow " << narrow;
    EXPECT_EQ(r[3], 0.0f);
  }
}

// Sizes around the vector width and the tile of the kernels, and one large enough to be threaded.
const std::int64_t kGeluSizes[] = {1, 7, 8, 9, 511, 512, 513, 1031, 300007};

TEST(GeluKernels, MatchDoubleReferenceAtEverySize) {
  for (std::int64_t n : kGeluSizes) {
    const std::vector<float> x = uniform(static_cast<std::size_t>(n), -9.0f, 9.0f, 5);
    const std::vector<float> g = uniform(static_cast<std::size_t>(n), -2.0f, 2.0f, 6);
    std::vector<float> y(x.size()), d(x.size());
    corvane::detail::gelu_forward(x.data(), y.data(), n);
    corvane::detail::gelu_backward(x.data(), g.data(), d.data(), n);
    for (std::int64_t k = 0; k < n; ++k) {
      const double yw = gelu_ref(x[k]), dw = gelu_slope_ref(x[k]) * g[k];
      ASSERT_NEAR(y[k], yw, 2e-6 * (1.0 + std::fabs(yw))) << "n " << n << " x " << x[k];
      ASSERT_NEAR(d[k], dw, 2e-5 * (1.0 + std::fabs(dw))) << "n " << n << " x " << x[k];
    }
  }
}

// bfloat16 mode's GELU (rational tanh): near the double reference at every size, including tanh's
// clamp and its small-argument branch, and its forward-backward form gives the forward's bits.
TEST(GeluKernels, FastFormsMatchDoubleReference) {
  for (std::int64_t n : kGeluSizes) {
    std::vector<float> x = uniform(static_cast<std::size_t>(n), -12.0f, 12.0f, 15);
    const std::vector<float> g = uniform(static_cast<std::size_t>(n), -2.0f, 2.0f, 16);
    const float special[] = {0.0f, -0.0f, 1e-4f, -3e-4f, 5e-4f, 7.9f, -7.91f, 20.0f, -20.0f, 1e-30f};
    for (std::size_t k = 0; k < std::size(special) && k < x.size(); ++k) x[k] = special[k];
    std::vector<float> y(x.size()), y2(x.size()), d(x.size());
    corvane::detail::gelu_forward_fast(x.data(), y.data(), n);
    corvane::detail::gelu_forward_backward_fast(x.data(), g.data(), y2.data(), d.data(), n);
    EXPECT_EQ(std::memcmp(y.data(), y2.data(), y.size() * sizeof(float)), 0) << "n " << n;
    for (std::int64_t k = 0; k < n; ++k) {
      const double yw = gelu_ref(x[k]), dw = gelu_slope_ref(x[k]) * g[k];
      ASSERT_NEAR(y[k], yw, 2e-6 * (1.0 + std::fabs(yw))) << "n " << n << " x " << x[k];
      ASSERT_NEAR(d[k], dw, 2e-5 * (1.0 + std::fabs(dw))) << "n " << n << " x " << x[k];
    }
  }
}

// The sixteen-lane loops (AVX-512) give the eight-lane loops' bits, tails and tanh's branches included.
TEST(GeluKernels, FastFormsGiveTheSameBitsOnSixteenLanes) {
  struct Restore {
    ~Restore() { corvane::detail::disable_activations_avx512(false); }
  } restore;
  for (std::int64_t n : kGeluSizes) {
    std::vector<float> x = uniform(static_cast<std::size_t>(n), -12.0f, 12.0f, 35);
    const std::vector<float> g = uniform(static_cast<std::size_t>(n), -2.0f, 2.0f, 36);
    const float special[] = {0.0f, -0.0f, 3e-4f, -4e-4f, 7.9053111f, -7.95f, 20.0f, 1e-30f,
                             std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()};
    for (std::size_t k = 0; k < std::size(special) && k < x.size(); ++k) x[k] = special[k];
    std::vector<std::vector<float>> out;
    for (bool narrow : {true, false}) {
      corvane::detail::disable_activations_avx512(narrow);
      std::vector<float> y(x.size()), y2(x.size()), d(x.size());
      corvane::detail::gelu_forward_fast(x.data(), y.data(), n);
      corvane::detail::gelu_forward_backward_fast(x.data(), g.data(), y2.data(), d.data(), n);
      out.push_back(y);
      out.push_back(y2);
      out.push_back(d);
    }
    for (std::size_t i = 0; i < 3; ++i)
      ASSERT_EQ(std::memcmp(out[i].data(), out[i + 3].data(), x.size() * sizeof(float)), 0) << "n " << n << " form " << i;
  }
}

// The rounded forms give to_bf16 of the float forms' bits, whichever loop rounds them (AVX-512 or
// not); the backward's float gradient (in place or apart), its rounded form and its sums likewise.
TEST(GeluKernels, RoundedFormsAreTheFloatFormsRounded) {
  struct Restore {
    ~Restore() { corvane::detail::disable_bf16_pack_avx512(false); }
  } restore;
  for (int narrow = 0; narrow < 2; ++narrow) {
    corvane::detail::disable_bf16_pack_avx512(narrow == 1);
    for (std::int64_t n : kGeluSizes) {
      std::vector<float> x = uniform(static_cast<std::size_t>(n), -12.0f, 12.0f, 25);
      const std::vector<float> g = uniform(static_cast<std::size_t>(n), -2.0f, 2.0f, 26);
      const float special[] = {0.0f, -0.0f, 3e-4f, 7.95f, -20.0f, std::numeric_limits<float>::quiet_NaN()};
      for (std::size_t k = 0; k < std::size(special) && k < x.size(); ++k) x[k] = special[k];
      const std::size_t m = x.size();
      std::vector<float> y(m), d(m), d_in_place = g, sums(m, 0.5f);
      corvane::detail::gelu_forward_backward_fast(x.data(), g.data(), y.data(), d.data(), n);
      std::vector<std::uint16_t> yf(m), yb(m), yb2(m), dr(m);
      corvane::detail::gelu_forward_fast_bf16(x.data(), yf.data(), n);
      corvane::detail::gelu_forward_backward_fast_bf16(x.data(), d_in_place.data(), yb.data(), d_in_place.data(),
                                                       nullptr, nullptr, n);
      corvane::detail::gelu_forward_backward_fast_bf16(x.data(), g.data(), yb2.data(), nullptr, dr.data(),
                                                       sums.data(), n);
      for (std::size_t k = 0; k < m; ++k) {
        const std::uint16_t want = corvane::to_bf16(y[k]);
        ASSERT_EQ(yf[k], want) << "narrow " << narrow << " n " << n << " k " << k;
        ASSERT_EQ(yb[k], want) << "narrow " << narrow << " n " << n << " k " << k;
        ASSERT_EQ(yb2[k], want) << "narrow " << narrow << " n " << n << " k " << k;
        ASSERT_EQ(std::memcmp(&d_in_place[k], &d[k], sizeof(float)), 0) << "n " << n << " k " << k;
        ASSERT_EQ(dr[k], corvane::to_bf16(d[k])) << "narrow " << narrow << " n " << n << " k " << k;
        const float s = 0.5f + d[k];
        ASSERT_EQ(std::memcmp(&sums[k], &s, sizeof(float)), 0) << "n " << n << " k " << k;
      }
    }
  }
}

TEST(GeluKernels, InPlaceAndThreadCountGiveTheSameBits) {
  const std::int64_t n = 300007;
  const std::vector<float> x = uniform(static_cast<std::size_t>(n), -6.0f, 6.0f, 8);
  const std::vector<float> g = uniform(static_cast<std::size_t>(n), -2.0f, 2.0f, 9);
  auto run = [&](int threads, bool in_place) {
    const int saved = omp_get_max_threads();
    omp_set_num_threads(threads);
    std::vector<float> y = x, d = g;
    corvane::detail::gelu_forward(in_place ? y.data() : x.data(), y.data(), n);
    corvane::detail::gelu_backward(x.data(), in_place ? d.data() : g.data(), d.data(), n);
    omp_set_num_threads(saved);
    y.insert(y.end(), d.begin(), d.end());
    return y;
  };
  const std::vector<float> want = run(1, false);
  for (int threads : {1, 2, 3})
    for (bool in_place : {false, true}) {
      const std::vector<float> got = run(threads, in_place);
      EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0)
          << threads << " threads, in place " << in_place;
    }
}

// Out of place and in place, on one thread or several, the rows come out the same bits; each row
// sums to 1 and follows exp(x - max) / sum in double.
TEST(SoftmaxRows, MatchesDoubleReferenceInAndOutOfPlace) {
  const std::int64_t R = 300, C = 131;
  std::vector<float> x = uniform(static_cast<std::size_t>(R * C), -30.0f, 30.0f, 4);
  x[5] = -kInf;  // a key that is masked out gets exactly 0
  std::vector<float> out(x.size());
  corvane::detail::softmax_rows(x.data(), out.data(), R, C);
  for (int threads : {1, 2}) {
    const int saved = omp_get_max_threads();
    omp_set_num_threads(threads);
    std::vector<float> in_place = x;
    corvane::detail::softmax_rows(in_place.data(), in_place.data(), R, C);
    omp_set_num_threads(saved);
    EXPECT_EQ(std::memcmp(in_place.data(), out.data(), out.size() * sizeof(float)), 0) << threads;
  }
  EXPECT_EQ(out[5], 0.0f);
  for (std::int64_t i = 0; i < R; ++i) {
    const float* xr = x.data() + i * C;
    double m = -1e300, sum = 0.0;
    for (std::int64_t j = 0; j < C; ++j) m = std::max(m, static_cast<double>(xr[j]));
    for (std::int64_t j = 0; j < C; ++j) sum += std::exp(xr[j] - m);
    for (std::int64_t j = 0; j < C; ++j) {
      const double want = std::exp(xr[j] - m) / sum;
      // x - max is rounded to float first: about |x - max| * 2^-24 relative error.
      ASSERT_NEAR(out[static_cast<std::size_t>(i * C + j)], want, 1e-5 * want + 1e-30) << i << "," << j;
    }
  }
}

TEST(MatrixStorage, UninitializedHasTheShapeAndTheFillingConstructorsChecks) {
  const Matrix m = Matrix::uninitialized(3, 5);
  EXPECT_EQ(m.rows(), 3u);
  EXPECT_EQ(m.cols(), 5u);
  EXPECT_EQ(m.size(), 15u);
  const std::pair<std::uint64_t, std::uint64_t> bad[] = {{0, 3}, {3, 0}, {1ull << 40, 1ull << 40}, {1ull << 33, 2}};
  for (const auto& [r, c] : bad) {
    const std::string uninit_msg = runtime_error_of([&] { (void)Matrix::uninitialized(r, c); });
    const std::string fill_msg = runtime_error_of([&] { (void)Matrix(r, c, 0.0f); });
    EXPECT_NE(fill_msg, "<no error>") << r << "x" << c;
    EXPECT_EQ(uninit_msg, fill_msg) << r << "x" << c;
  }
  // Storage that grows by resize is still zero-filled.
  Matrix grown = Matrix::uninitialized(1, 1);
  grown.data()[0] = 4.0f;
  grown.resize(3, 3);
  EXPECT_EQ(grown(0, 0), 4.0f);
  for (std::uint64_t k = 1; k < grown.size(); ++k) EXPECT_EQ(grown.data()[k], 0.0f);
}

}  // namespace
