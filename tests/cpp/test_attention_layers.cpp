/*
 * Checks a float sliding-window attention layer against a plain double-precision rewrite of the
 * same mathematics. Each parameterised case gives the layer fixed weights, copies them into
 * SwaReference and compares outputs, then compares the gradients from backward with central
 * differences taken on the reference. The other tests compare the layer with causal attention, and
 * cover head-count refusals, seeded weights across three layer types and errors raised at forward.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <ostream>
#include <stdexcept>

#include "nn/attention_layers.h"
#include "ops/ops.h"
#include "op_check.h"

using corvane::VarPtr;
using corvane::Variable;
using corvane::nn::CausalSelfAttention;
using corvane::nn::KimiLinearAttention;
using corvane::nn::SlidingWindowAttention;

namespace {

using op_check::pattern;
using op_check::runtime_error_of;
using op_check::to_doubles;


// T is the sequence length; sequences lie end to end in the rows, and T = 0 makes all rows one
// sequence.
struct SwaCase {
  std::uint64_t rows, d, n_heads, window, n_global, T;
};
std::ostream& operator<<(std::ostream& os, const SwaCase& c) {
  return os << "rows " << c.rows << " d " << c.d << " heads " << c.n_heads << " window " << c.window << " n_global "
            << c.n_global << " T " << c.T;
}

// Independent double-precision sliding-window attention layer. W* and b* are row-major like the layer's.
struct SwaReference {
  SwaCase c;
  std::vector<double> Wa, ba, Wp, bp;

  // Row i sees the first n_global positions of its own sequence plus the last window positions up
  // to itself. With T 8, window 3 and n_global 1, row 13 has h = 8, p = 5, w0 = 11 and g = 9, so
  // it sees 8, 11, 12 and 13.
  bool visible(std::uint64_t i, std::uint64_t j) const {
    const std::int64_t T = c.T == 0 ? c.rows : c.T;
    const std::int64_t ii = i, jj = j, h = (ii / T) * T, p = ii - h;
    // The subtraction needs signed values: row 0 with window 3 gives -2, which max lifts to the
    // sequence start, whereas unsigned arithmetic would wrap.
    const std::int64_t w0 = std::max<std::int64_t>(h, ii - std::int64_t(c.window) + 1);
    const std::int64_t g = std::min<std::int64_t>(h + std::min<std::int64_t>(p + 1, c.n_global), w0);
    return (jj >= h && jj < g) || (jj >= w0 && jj <= ii);
  }

  std::vector<double> forward(const std::vector<double>& x) const {
    const std::uint64_t R = c.rows, d = c.d, hd = d / c.n_heads;
    // Each qkv row holds d query numbers, then d for keys, then d for values; head h owns hd
    // columns from h * hd within each third.
    std::vector<double> qkv(R * 3 * d), heads(R * d), y(R * d);
    for (std::uint64_t r = 0; r < R; ++r)
      for (std::uint64_t j = 0; j < 3 * d; ++j) {
        double a = ba[j];
        for (std::uint64_t i = 0; i < d; ++i) a += x[r * d + i] * Wa[i * 3 * d + j];
        qkv[r * 3 * d + j] = a;
      }
    const double scale = 1.0 / std::sqrt(double(hd));
    for (std::uint64_t h = 0; h < c.n_heads; ++h)
      for (std::uint64_t i = 0; i < R; ++i) {
        std::vector<double> w(R, 0.0);
        double mx = -1e300, sum = 0.0;
        for (std::uint64_t j = 0; j < R; ++j) {
          if (!visible(i, j)) continue;
          double s = 0.0;
          for (std::uint64_t u = 0; u < hd; ++u) s += qkv[i * 3 * d + h * hd + u] * qkv[j * 3 * d + d + h * hd + u];
          w[j] = s * scale;
          mx = std::max(mx, w[j]);
        }
        // Subtracting the largest score makes the biggest exponent 0, so exp cannot overflow, and
        // the common factor cancels in w[j] / sum. A window of at least 1 keeps row i visible to
        // itself, so sum stays above zero.
        for (std::uint64_t j = 0; j < R; ++j)
          if (visible(i, j)) sum += (w[j] = std::exp(w[j] - mx));
        for (std::uint64_t u = 0; u < hd; ++u) {
          double o = 0.0;
          for (std::uint64_t j = 0; j < R; ++j)
            if (visible(i, j)) o += w[j] / sum * qkv[j * 3 * d + 2 * d + h * hd + u];
          heads[i * d + h * hd + u] = o;
        }
      }
    for (std::uint64_t r = 0; r < R; ++r)
      for (std::uint64_t j = 0; j < d; ++j) {
        double a = bp[j];
        for (std::uint64_t i = 0; i < d; ++i) a += heads[r * d + i] * Wp[i * d + j];
        y[r * d + j] = a;
      }
    return y;
  }
};

// Sharpens the attention (the seeded weights are tiny) and gives the biases values.
void set_weights(SlidingWindowAttention& layer) {
  layer.c_attn->weight->value = pattern(layer.c_attn->weight->value.rows(), layer.c_attn->weight->value.cols(), 0.7f, 0.1f);
  layer.c_attn->bias->value = pattern(1, layer.c_attn->bias->value.cols(), 1.3f, 0.4f);
  layer.c_proj->weight->value = pattern(layer.c_proj->weight->value.rows(), layer.c_proj->weight->value.cols(), 0.9f, 0.2f);
  layer.c_proj->bias->value = pattern(1, layer.c_proj->bias->value.cols(), 0.5f, 1.0f);
}

class SwaAgainstReference : public ::testing::TestWithParam<SwaCase> {};

}  // namespace

TEST_P(SwaAgainstReference, ValuesAndGradientsMatchDoublePrecision) {
  const SwaCase c = GetParam();
  SlidingWindowAttention layer(c.d, c.n_heads, c.window, c.n_global, 3);
  set_weights(layer);
  VarPtr x = std::make_shared<Variable>(pattern(c.rows, c.d, 0.37f, 0.0f), true);
  VarPtr weights_r = std::make_shared<Variable>(pattern(c.rows, c.d, 1.1f, 0.3f), false);
  VarPtr y = layer.forward(x, c.T);

  // The reference holds copies, so the layer's weights must be set before this point.
  SwaReference ref{c, to_doubles(layer.c_attn->weight->value), to_doubles(layer.c_attn->bias->value),
                   to_doubles(layer.c_proj->weight->value), to_doubles(layer.c_proj->bias->value)};
  const std::vector<double> yr = ref.forward(to_doubles(x->value));
  for (std::uint64_t k = 0; k < yr.size(); ++k) ASSERT_NEAR(y->value.data()[k], yr[k], 2e-5 * (1 + std::abs(yr[k]))) << k;

  // loss = mean(y ⊙ R); central differences of the reference in double.
  corvane::backward(corvane::ops::mean(corvane::ops::mul(y, weights_r)));
  const std::vector<double> rw = to_doubles(weights_r->value);
  const double n = double(yr.size());
  // ref is captured by reference, so a nudge to one of its weight vectors shows up in the next
  // loss.
  auto loss = [&](const std::vector<double>& xv) {
    const std::vector<double> out = ref.forward(xv);
    double s = 0.0;
    for (std::uint64_t k = 0; k < out.size(); ++k) s += out[k] * rw[k];
    return s / n;
  };
  std::vector<double> xv = to_doubles(x->value);
  // target must be xv itself or a vector inside ref, because loss sees a nudge only through those.
  // Each element is restored before the next one moves. A failed ASSERT leaves only this lambda,
  // so later checks still run.
  auto check = [&](std::vector<double>& target, const Matrix& grad, const char* name) {
    ASSERT_EQ(grad.size(), target.size()) << name;
    for (std::uint64_t k = 0; k < target.size(); ++k) {
      const double keep = target[k], h = 1e-6;
      target[k] = keep + h;
      const double up = loss(xv);
      target[k] = keep - h;
      const double down = loss(xv);
      target[k] = keep;
      const double fd = (up - down) / (2 * h);
      ASSERT_NEAR(grad.data()[k], fd, 2e-6 + 2e-4 * std::abs(fd)) << name << "[" << k << "]";
    }
  };
  check(xv, x->grad, "x");
  check(ref.Wa, layer.c_attn->weight->grad, "c_attn.weight");
  check(ref.ba, layer.c_attn->bias->grad, "c_attn.bias");
  check(ref.Wp, layer.c_proj->weight->grad, "c_proj.weight");
  check(ref.bp, layer.c_proj->bias->grad, "c_proj.bias");
}

INSTANTIATE_TEST_SUITE_P(AttentionLayers, SwaAgainstReference,
                         ::testing::Values(SwaCase{16, 8, 2, 3, 1, 8},   // two sequences, one global position
                                           SwaCase{7, 4, 1, 2, 0, 0},    // T = 0: one sequence of 7
                                           SwaCase{12, 6, 3, 1, 2, 6},   // window of one: own position + globals
                                           SwaCase{8, 4, 2, 9, 0, 4}));  // window covers the sequence: causal

// Both layers use seed 5 and so start from equal weights. Eight rows with T = 4 make two
// sequences, and a window of 4 reaches back to the start of each, which leaves the plain causal
// mask.
TEST(AttentionLayers, SlidingWindowWithWindowAtLeastTEqualsCausalAttention) {
  SlidingWindowAttention swa(8, 2, 4, 0, 5);
  CausalSelfAttention csa(8, 2, 5, true);
  VarPtr x = std::make_shared<Variable>(pattern(8, 8, 0.37f, 0.0f), false);
  const Matrix a = swa.forward(x, 4)->value, b = csa.forward(x, 4)->value;
  for (std::uint64_t k = 0; k < a.size(); ++k) EXPECT_NEAR(a.data()[k], b.data()[k], 1e-6f);
}

TEST(AttentionLayers, ConstructorsRefuseHeadCountsThatDoNotDivideD) {
  // 10 leaves remainder 1 when divided by 3. Zero heads has its own message, since a remainder by
  // 0 is undefined.
  const std::vector<std::pair<std::uint64_t, const char*>> cases = {
      {3, "attention: d must divide by n_heads"}, {0, "attention: n_heads must be at least 1"}};
  for (const auto& [heads, msg] : cases) {
    EXPECT_EQ(runtime_error_of([&] { CausalSelfAttention(10, heads, 0, true); }), msg);
    EXPECT_EQ(runtime_error_of([&] { SlidingWindowAttention(10, heads, 2, 1, 0); }), msg);
    EXPECT_EQ(runtime_error_of([&] { KimiLinearAttention(10, heads, 0, true); }), msg);
  }
}

TEST(AttentionLayers, SameSeedGivesTheSameWeightsInAllThreeLayers) {
  CausalSelfAttention a(8, 2, 17, true);
  SlidingWindowAttention b(8, 2, 3, 1, 17);
  KimiLinearAttention c(8, 2, 17, true);
  const auto sa = a.state_dict(), sb = b.state_dict(), sc = c.state_dict();
  ASSERT_EQ(sa.size(), 4u);
  for (const auto& [key, m] : sa) {
    // Compares raw bytes, four per float, so the weights must be identical and not merely close.
    EXPECT_EQ(std::memcmp(m.data(), sb.at(key).data(), m.size() * 4), 0) << key;
    EXPECT_EQ(std::memcmp(m.data(), sc.at(key).data(), m.size() * 4), 0) << key;
  }
  // 24 is 3 * 8: one projection yields queries, keys and values together.
  EXPECT_EQ(sa.at("c_attn.weight").cols(), 24u);
  EXPECT_EQ(sa.at("c_proj.weight").rows(), 8u);
}

TEST(AttentionLayers, SlidingWindowErrorsComeFromTheOperationAtForward) {
  SlidingWindowAttention zero_window(4, 1, 0, 0, 0);  // accepted at construction
  VarPtr x = std::make_shared<Variable>(pattern(6, 4, 0.3f, 0.0f), false);
  EXPECT_EQ(runtime_error_of([&] { zero_window.forward(x, 0); }), "swa_attention: window must be >= 1");
  SlidingWindowAttention swa(4, 2, 2, 0, 0);
  // One sequence of 4 leaves 2 of the 6 rows over.
  EXPECT_EQ(runtime_error_of([&] { swa.forward(x, 4); }), "swa_attention: rows not a multiple of seq_len");
  VarPtr narrow = std::make_shared<Variable>(pattern(6, 3, 0.3f, 0.0f), false);
  // T = 0 accepts the row count, so the failure comes from 3 input columns meeting a weight with 4
  // rows.
  EXPECT_EQ(runtime_error_of([&] { swa.forward(narrow, 0); }), "matmul: inner dimensions disagree");
}
