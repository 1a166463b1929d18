/*
 * Tests a layer stack in which every layer's input is a softmax-weighted mix of the stack input
 * and earlier layer outputs, optionally summed in blocks. LinearStack builds the real stack and
 * records what each layer receives, while StackReference recomputes the same pass in double
 * precision. With zero queries the mixes must be plain averages; with non-zero queries, values and
 * gradients are compared with the reference and its central differences. The remaining tests cover
 * empty stacks, mismatched counts, parameter names and the equality of block sizes 0 and 1.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <ostream>

#include "nn/attn_res_stack.h"
#include "nn/layers.h"
#include "ops/ops.h"
#include "op_check.h"

using corvane::VarPtr;
using corvane::Variable;
using corvane::nn::AttnResStack;
using corvane::nn::Linear;
using corvane::nn::Module;

namespace {

using op_check::pattern;
using op_check::runtime_error_of;
using op_check::to_doubles;

using Rows = std::vector<double>;  // row-major [rows, d]

// A stack of L Linear(d, d) layers; inputs[j] records the value layer j received on the last forward.
struct LinearStack {
  // Second handles to the layers given to the stack, so tests can reach weights and gradients
  // directly.
  std::vector<std::shared_ptr<Linear>> layers;
  // Shared with the layer functions, which capture the pointer by value and write slot j on each
  // call.
  std::shared_ptr<std::vector<Matrix>> inputs = std::make_shared<std::vector<Matrix>>();
  std::unique_ptr<AttnResStack> stack;

  LinearStack(std::size_t L, std::uint64_t d, std::uint64_t block_size) {
    std::vector<std::shared_ptr<Module>> owned;
    std::vector<AttnResStack::LayerFn> fns;
    // Sized before any forward, because the functions assign by index.
    inputs->resize(L);
    for (std::size_t j = 0; j < L; ++j) {
      auto layer = std::make_shared<Linear>(d, d, true, static_cast<std::uint32_t>(j));
      // Replaces the seeded weights with a different pattern per layer, so a mix-up between layers
      // changes the result.
      layer->weight->value = pattern(d, d, 0.3f + 0.1f * float(j), float(j));
      layer->bias->value = pattern(1, d, 0.7f, 0.5f * float(j));
      layers.push_back(layer);
      owned.push_back(layer);
      fns.push_back([layer, inputs = inputs, j](const VarPtr& h) {
        (*inputs)[j] = h->value;
        return layer->forward(h);
      });
    }
    stack = std::make_unique<AttnResStack>(std::move(owned), std::move(fns), d, block_size);
  }
};

// Independent double-precision reference. The entries layer j attends over are x, then one entry per
// finished block of B outputs (each output its own block when B is 0), then the unfinished block's sum.
struct StackReference {
  std::uint64_t rows, d, B;
  // W[j] and b[j] belong to layer j, counted from 0; q[L] is the query for the final output.
  std::vector<Rows> W, b, q;  // q[j] for j = 1 .. L (q[0] unused)

  Rows attend(const Rows& qv, const std::vector<Rows>& values) const {
    // A lone entry passes through unchanged and qv is not read, which is why layer 0 can be given
    // the unused q[0].
    if (values.size() == 1) return values[0];
    Rows out(rows * d, 0.0);
    for (std::uint64_t r = 0; r < rows; ++r) {
      std::vector<double> s(values.size());
      double mx = -1e300, sum = 0.0;
      for (std::size_t i = 0; i < values.size(); ++i) {
        double ss = 0.0, dot = 0.0;
        for (std::uint64_t c = 0; c < d; ++c) ss += values[i][r * d + c] * values[i][r * d + c];
        // Each row is divided by its root mean square for scoring only; the weighted sum below
        // uses the raw values. The row (3, 4) has ss = 25 and a mean of 12.5, so rr is about
        // 0.283. The 1e-5 keeps an all-zero row from dividing by zero.
        const double rr = 1.0 / std::sqrt(ss / double(d) + 1e-5);
        for (std::uint64_t c = 0; c < d; ++c) dot += values[i][r * d + c] * rr * qv[c];
        s[i] = dot;
        mx = std::max(mx, dot);
      }
      // Turns the scores into unnormalised weights in place; after the shift by mx the largest is
      // exactly 1, so exp cannot overflow and sum is at least 1.
      for (double& v : s) sum += (v = std::exp(v - mx));
      for (std::size_t i = 0; i < values.size(); ++i)
        for (std::uint64_t c = 0; c < d; ++c) out[r * d + c] += s[i] / sum * values[i][r * d + c];
    }
    return out;
  }

  Rows linear(std::size_t j, const Rows& h) const {
    Rows y(rows * d);
    for (std::uint64_t r = 0; r < rows; ++r)
      for (std::uint64_t c = 0; c < d; ++c) {
        double a = b[j][c];
        for (std::uint64_t i = 0; i < d; ++i) a += h[r * d + i] * W[j][i * d + c];
        y[r * d + c] = a;
      }
    return y;
  }

  // With B = 2 and three outputs the entries are x, y0 + y1 and y2. With no outputs yet, only x is
  // returned.
  std::vector<Rows> entries(const Rows& x, const std::vector<Rows>& ys) const {
    const std::size_t width = B == 0 ? 1 : B;
    std::vector<Rows> e{x};
    for (std::size_t start = 0; start < ys.size(); start += width) {
      Rows s(rows * d, 0.0);
      // min cuts the last block short when fewer than width outputs remain.
      for (std::size_t j = start; j < std::min(ys.size(), start + width); ++j)
        for (std::size_t k = 0; k < s.size(); ++k) s[k] += ys[j][k];
      e.push_back(s);
    }
    return e;
  }

  Rows forward(const Rows& x) const {
    const std::size_t L = W.size();
    std::vector<Rows> ys;
    // Entries are rebuilt from all outputs so far, so layer j depends on x and layers 0 to j - 1
    // only.
    for (std::size_t j = 0; j < L; ++j) ys.push_back(linear(j, attend(q[j], entries(x, ys))));
    return attend(q[L], entries(x, ys));
  }
};

void expect_rows_near(const Matrix& got, const Rows& want, double tol) {
  // Guards the indexing below; a failure returns from this helper, not from the calling test.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t k = 0; k < want.size(); ++k) EXPECT_NEAR(got.data()[k], want[k], tol) << k;
}

// vs must not be empty, since the first element sets the size.
Rows average(const std::vector<Rows>& vs) {
  Rows out(vs[0].size(), 0.0);
  for (const Rows& v : vs)
    for (std::size_t k = 0; k < v.size(); ++k) out[k] += v[k] / double(vs.size());
  return out;
}

Rows plus(const Rows& a, const Rows& b) {
  Rows out(a);
  for (std::size_t k = 0; k < a.size(); ++k) out[k] += b[k];
  return out;
}

}  // namespace

TEST(AttnResStack, NoLayersReturnsTheInputItselfAndHasNoParameters) {
  AttnResStack stack({}, {}, 4, 0);
  VarPtr x = std::make_shared<Variable>(pattern(2, 4, 0.5f, 0.0f), true);
  // Compares handles, so a copy of x with equal values would fail.
  EXPECT_EQ(stack.forward(x), x);
  EXPECT_TRUE(stack.named_parameters().empty());
  EXPECT_FALSE(stack.norm_w->requires_grad);
  EXPECT_FALSE(stack.proj_w->requires_grad);
}

TEST(AttnResStack, OwnedAndFunctionCountsMustAgree) {
  std::vector<std::shared_ptr<Module>> owned{std::make_shared<Linear>(2, 2, true, 0), std::make_shared<Linear>(2, 2, true, 1)};
  std::vector<AttnResStack::LayerFn> fns{[](const VarPtr& v) { return v; }};
  EXPECT_EQ(runtime_error_of([&] { AttnResStack(owned, fns, 2, 0); }), "AttnResStack: owned/fns size mismatch");
}

TEST(AttnResStack, QueriesComeFirstThenTheOwnedLayersParameters) {
  LinearStack s(2, 3, 0);
  std::vector<std::string> keys;
  for (const auto& [k, p] : s.stack->named_parameters()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"w.1", "w.2", "f.0.weight", "f.0.bias", "f.1.weight", "f.1.bias"}));
  // Two layers need queries 1 and 2; slot 0 stays null because layer 0 has nothing to choose
  // between. This keeps the index equal to the number in "w.1" and "w.2", while layer names count
  // from 0.
  EXPECT_EQ(s.stack->queries.size(), 3u);
  EXPECT_FALSE(static_cast<bool>(s.stack->queries[0]));
  EXPECT_EQ(s.stack->queries[2]->value(0, 2), 0.0f);
  s.stack->set_training(false);
  EXPECT_FALSE(s.layers[1]->is_training());
}

// At initialisation all queries are 0, so every depth softmax is uniform: inputs are plain averages.
TEST(AttnResStack, UniformAveragesAtInitialisationForBlockSizes0And1And2) {
  const std::uint64_t rows = 3, d = 4;
  for (std::uint64_t B : {0u, 1u, 2u}) {
    LinearStack s(4, d, B);
    VarPtr x = std::make_shared<Variable>(pattern(rows, d, 0.9f, 0.2f), false);
    const Matrix out = s.stack->forward(x)->value;
    // The queries stay empty because only linear is called on this reference.
    StackReference ref{rows, d, B, {}, {}, {}};
    for (const auto& l : s.layers) {
      ref.W.push_back(to_doubles(l->weight->value));
      ref.b.push_back(to_doubles(l->bias->value));
    }
    const Rows xr = to_doubles(x->value);
    std::vector<Rows> y;
    // Outputs are recomputed from the recorded inputs, so each expected average tests the mixing
    // step without carrying over error from earlier layers.
    for (int j = 0; j < 4; ++j) y.push_back(ref.linear(j, to_doubles((*s.inputs)[j])));
    std::vector<std::vector<Rows>> expected_inputs;
    std::vector<Rows> final_entries;
    if (B == 2) {
      // A block sum counts as one entry. Layer 2 therefore receives (x + (y0 + y1)) / 2, not a
      // third of each of three terms.
      expected_inputs = {{xr}, {xr, y[0]}, {xr, plus(y[0], y[1])}, {xr, plus(y[0], y[1]), y[2]}};
      final_entries = {xr, plus(y[0], y[1]), plus(y[2], y[3])};
    } else {
      expected_inputs = {{xr}, {xr, y[0]}, {xr, y[0], y[1]}, {xr, y[0], y[1], y[2]}};
      final_entries = {xr, y[0], y[1], y[2], y[3]};
    }
    for (int j = 0; j < 4; ++j) expect_rows_near((*s.inputs)[j], average(expected_inputs[j]), 1e-5);
    expect_rows_near(out, average(final_entries), 1e-5);
  }
}

TEST(AttnResStack, SingleLayerAtInitialisationIsHalfInputHalfOutput) {
  LinearStack s(1, 4, 0);
  VarPtr x = std::make_shared<Variable>(pattern(2, 4, 0.4f, 0.0f), false);
  const Matrix out = s.stack->forward(x)->value;
  EXPECT_EQ((*s.inputs)[0].data()[3], x->value.data()[3]);  // layer 0 sees x itself
  // Calls the layer directly, past the recording function, to get its output for x.
  const Matrix y0 = s.layers[0]->forward(x)->value;
  for (std::uint64_t k = 0; k < out.size(); ++k)
    EXPECT_NEAR(out.data()[k], 0.5f * x->value.data()[k] + 0.5f * y0.data()[k], 1e-6f);
}

class StackAgainstReference : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(StackAgainstReference, ValuesAndGradientsMatchDoublePrecision) {
  const std::uint64_t B = GetParam(), rows = 3, d = 4;
  const std::size_t L = 4;
  LinearStack s(L, d, B);
  // The empty first element stands for q[0], so the query pushed for j lands at index j.
  StackReference ref{rows, d, B, {}, {}, {Rows{}}};
  for (std::size_t j = 1; j <= L; ++j) {
    // Scores are products with the query, so at zero they would pass no gradient back to the
    // entries. Non-zero queries bring the scoring and normalisation into the gradient check.
    s.stack->queries[j]->value = pattern(1, d, 1.7f, float(j));
    for (std::uint64_t c = 0; c < d; ++c) s.stack->queries[j]->value(0, c) *= 2.0f;
    ref.q.push_back(to_doubles(s.stack->queries[j]->value));
  }
  for (const auto& l : s.layers) {
    ref.W.push_back(to_doubles(l->weight->value));
    ref.b.push_back(to_doubles(l->bias->value));
  }
  VarPtr x = std::make_shared<Variable>(pattern(rows, d, 0.9f, 0.2f), true);
  VarPtr r = std::make_shared<Variable>(pattern(rows, d, 1.3f, 0.6f), false);
  VarPtr y = s.stack->forward(x);
  Rows xv = to_doubles(x->value);
  expect_rows_near(y->value, ref.forward(xv), 2e-5);

  corvane::backward(corvane::ops::mean(corvane::ops::mul(y, r)));
  const Rows rv = to_doubles(r->value);
  // Reads xv and ref by reference, so check can nudge one element of either and call this again.
  auto loss = [&] {
    const Rows out = ref.forward(xv);
    double t = 0.0;
    for (std::size_t k = 0; k < out.size(); ++k) t += out[k] * rv[k];
    return t / double(out.size());
  };
  auto check = [&](Rows& target, const Matrix& grad, const std::string& name) {
    ASSERT_EQ(grad.size(), target.size()) << name;
    for (std::size_t k = 0; k < target.size(); ++k) {
      const double keep = target[k], h = 1e-6;
      target[k] = keep + h;
      const double up = loss();
      target[k] = keep - h;
      const double down = loss();
      // Restored before the next element, so each difference varies a single number.
      target[k] = keep;
      const double fd = (up - down) / (2 * h);
      ASSERT_NEAR(grad.data()[k], fd, 3e-6 + 3e-4 * std::abs(fd)) << name << "[" << k << "]";
    }
  };
  check(xv, x->grad, "x");
  for (std::size_t j = 1; j <= L; ++j) check(ref.q[j], s.stack->queries[j]->grad, "w." + std::to_string(j));
  for (std::size_t j = 0; j < L; ++j) {
    check(ref.W[j], s.layers[j]->weight->grad, "f." + std::to_string(j) + ".weight");
    check(ref.b[j], s.layers[j]->bias->grad, "f." + std::to_string(j) + ".bias");
  }
}

// With four layers, 3 leaves a final block of one output, and 5 never fills a block, so the final
// mix is over x and y0 + y1 + y2 + y3.
INSTANTIATE_TEST_SUITE_P(AttnResStack, StackAgainstReference, ::testing::Values(0u, 1u, 2u, 3u, 5u));

// Both stacks get the same layer weights from LinearStack and the same queries here, so the
// outputs must be exactly equal, with no tolerance.
TEST(AttnResStack, BlockSizeOneEqualsFullHistory) {
  LinearStack full(3, 4, 0), one(3, 4, 1);
  for (std::size_t j = 1; j <= 3; ++j) {
    full.stack->queries[j]->value = pattern(1, 4, 0.8f, float(j));
    one.stack->queries[j]->value = full.stack->queries[j]->value;
  }
  VarPtr x = std::make_shared<Variable>(pattern(2, 4, 0.6f, 0.1f), false);
  const Matrix a = full.stack->forward(x)->value, b = one.stack->forward(x)->value;
  for (std::uint64_t k = 0; k < a.size(); ++k) EXPECT_EQ(a.data()[k], b.data()[k]);
}
