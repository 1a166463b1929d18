#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "nn/attention_layers.h"
#include "ops/ops.h"
#include "op_check.h"

using corvane::VarPtr;
using corvane::Variable;
using corvane::nn::CausalSelfAttention;
using corvane::nn::KimiLinearAttention;
using corvane::nn::SlidingWindowAttention;

namespace {

using op_check::bit_equal;
using op_check::pattern;
using op_check::runtime_error_of;

// The layer's forward written as separate graph nodes: slices per head, one attention node per head,
// a concatenation, then the output projection.
template <class Layer, class HeadOp>
VarPtr composed(const Layer& layer, const VarPtr& x, HeadOp head_op) {
  const VarPtr qkv = layer.c_attn->forward(x);
  const std::uint64_t hd = layer.head_dim, d = layer.n_heads * hd;
  std::vector<VarPtr> heads;
  for (std::uint64_t h = 0; h < layer.n_heads; ++h)
    heads.push_back(head_op(corvane::ops::slice_cols(qkv, h * hd, (h + 1) * hd),
                            corvane::ops::slice_cols(qkv, d + h * hd, d + (h + 1) * hd),
                            corvane::ops::slice_cols(qkv, 2 * d + h * hd, 2 * d + (h + 1) * hd)));
  return layer.c_proj->forward(corvane::ops::concat_cols(heads));
}

// Runs `passes` backward passes of mean(f(x)) on one graph and returns x's and every parameter's gradient.
template <class Layer, class Forward>
std::vector<Matrix> gradients(const Layer& layer, Forward f, int passes, std::uint64_t rows = 12, std::uint64_t d = 8) {
  auto x = std::make_shared<Variable>(pattern(rows, d, 0.37f, 0.1f), true);
  const VarPtr loss = corvane::ops::mean(f(x));
  for (int p = 0; p < passes; ++p) corvane::backward(loss);
  std::vector<Matrix> out{loss->value, x->grad};
  for (const VarPtr& p : layer.parameters()) out.push_back(p->grad);
  return out;
}

}  // namespace

// One to three backward passes over the same graph: the layer's heads node must give bit-identical
// values and gradients to the node-per-slice composition, including the compounding of later passes.
TEST(AttentionHeads, HeadsNodeMatchesSliceAndConcatGraphBitForBit) {
  for (int passes : {1, 2, 3}) {
    CausalSelfAttention a(8, 2, 5, true), b(8, 2, 5, true);
    const float scale = 1.0f / std::sqrt(4.0f);
    const auto ga = gradients(a, [&](const VarPtr& x) { return a.forward(x, 4); }, passes);
    const auto gb = gradients(b, [&](const VarPtr& x) {
      return composed(b, x, [&](const VarPtr& q, const VarPtr& k, const VarPtr& v) {
        return corvane::ops::fused_attention(q, k, v, scale, 4, true);
      });
    }, passes);
    ASSERT_EQ(ga.size(), gb.size());
    for (std::size_t i = 0; i < ga.size(); ++i)
      EXPECT_TRUE(bit_equal(ga[i], gb[i])) << "passes " << passes << " #" << i;
  }
}

TEST(AttentionHeads, SlidingWindowHeadsNodeMatchesComposition) {
  for (int passes : {1, 2}) {
    SlidingWindowAttention a(8, 4, 3, 1, 9), b(8, 4, 3, 1, 9);
    const float scale = 1.0f / std::sqrt(2.0f);
    const auto ga = gradients(a, [&](const VarPtr& x) { return a.forward(x, 6); }, passes);
    const auto gb = gradients(b, [&](const VarPtr& x) {
      return composed(b, x, [&](const VarPtr& q, const VarPtr& k, const VarPtr& v) {
        return corvane::ops::swa_attention(q, k, v, scale, 3, 1, 6);
      });
    }, passes);
    for (std::size_t i = 0; i < ga.size(); ++i) EXPECT_TRUE(bit_equal(ga[i], gb[i])) << "passes " << passes << " #" << i;
  }
}

TEST(AttentionHeads, WithoutRecordingTheResultIsALeaf) {
  CausalSelfAttention a(8, 2, 5, true);
  auto x = std::make_shared<Variable>(pattern(12, 8, 0.37f, 0.1f), true);
  corvane::NoGrad off;
  const VarPtr y = a.forward(x, 4);
  EXPECT_FALSE(y->requires_grad);
  EXPECT_TRUE(y->parents.empty());
}

// Large enough for the heads to run on several threads: still bit-identical to the composition, for
// one and two passes, for softmax and linear attention heads.
TEST(AttentionHeads, HeadsOnSeveralThreadsMatchTheComposition) {
  const std::uint64_t rows = 96, d = 16, T = 48;
  for (int passes : {1, 2}) {
    CausalSelfAttention a(d, 4, 5, true), b(d, 4, 5, true);
    const float scale = 1.0f / std::sqrt(4.0f);
    const auto ga = gradients(a, [&](const VarPtr& x) { return a.forward(x, T); }, passes, rows, d);
    const auto gb = gradients(b, [&](const VarPtr& x) {
      return composed(b, x, [&](const VarPtr& q, const VarPtr& k, const VarPtr& v) {
        return corvane::ops::fused_attention(q, k, v, scale, T, true);
      });
    }, passes, rows, d);
    for (std::size_t i = 0; i < ga.size(); ++i) EXPECT_TRUE(bit_equal(ga[i], gb[i])) << "passes " << passes << " #" << i;

    KimiLinearAttention ka(d, 4, 6, true), kb(d, 4, 6, true);
    const auto ka_g = gradients(ka, [&](const VarPtr& x) { return ka.forward(x, T); }, passes, rows, d);
    const auto kb_g = gradients(kb, [&](const VarPtr& x) {
      return composed(kb, x, [&](const VarPtr& q, const VarPtr& k, const VarPtr& v) {
        return corvane::ops::kimi_attention(q, k, v, true, T);
      });
    }, passes, rows, d);
    for (std::size_t i = 0; i < ka_g.size(); ++i)
      EXPECT_TRUE(bit_equal(ka_g[i], kb_g[i])) << "kimi passes " << passes << " #" << i;
  }
}

// Without recording in the caller no head records either (worker threads have their own switch),
// and nothing outlives the result.
TEST(AttentionHeads, HeadsOnSeveralThreadsRecordNothingWithoutRecording) {
  CausalSelfAttention a(16, 4, 5, true);
  auto x = std::make_shared<Variable>(pattern(96, 16, 0.37f, 0.1f), true);
  const std::int64_t before = corvane::live_variables();
  {
    corvane::NoGrad off;
    const VarPtr y = a.forward(x, 48);
    EXPECT_FALSE(y->requires_grad);
    EXPECT_TRUE(y->parents.empty());
  }
  EXPECT_EQ(corvane::live_variables(), before);
  EXPECT_TRUE(corvane::grad_enabled());
}

// A head that fails on one thread is reported on the calling thread with the operation's message.
TEST(AttentionHeads, AFailingHeadIsReportedOnTheCallingThread) {
  CausalSelfAttention a(16, 4, 5, true);
  auto x = std::make_shared<Variable>(pattern(96, 16, 0.37f, 0.1f), true);
  EXPECT_EQ(runtime_error_of([&] { a.forward(x, 50); }), "fused_attention: rows not a multiple of seq_len");
}

// The linear-attention heads operation against the node-per-slice composition it replaces, over
// one to three backward passes, and its errors as the single-head operation reports them.
TEST(AttentionHeads, KimiHeadsOperationMatchesSliceAndConcatGraphBitForBit) {
  for (int passes : {1, 2, 3}) {
    KimiLinearAttention a(8, 2, 7, true), b(8, 2, 7, true);
    const auto ga = gradients(a, [&](const VarPtr& x) {
      return a.c_proj->forward(corvane::ops::kimi_attention_heads(a.c_attn->forward(x), 2, true, 4));
    }, passes);
    const auto gb = gradients(b, [&](const VarPtr& x) {
      return composed(b, x, [&](const VarPtr& q, const VarPtr& k, const VarPtr& v) {
        return corvane::ops::kimi_attention(q, k, v, true, 4);
      });
    }, passes);
    ASSERT_EQ(ga.size(), gb.size());
    for (std::size_t i = 0; i < ga.size(); ++i)
      EXPECT_TRUE(bit_equal(ga[i], gb[i])) << "passes " << passes << " #" << i;
  }
}

TEST(AttentionHeads, KimiHeadsErrors) {
  auto qkv = std::make_shared<Variable>(pattern(12, 24, 0.37f, 0.1f), true);
  EXPECT_EQ(runtime_error_of([&] { corvane::ops::kimi_attention_heads(qkv, 2, false, 4); }),
            "kimi_attention: non-causal backward not implemented; wrap in NoGrad for inference or use causal=true");
  EXPECT_EQ(runtime_error_of([&] { corvane::ops::kimi_attention_heads(qkv, 2, true, 5); }),
            "kimi_attention: rows not a multiple of seq_len");
  EXPECT_EQ(runtime_error_of([&] { corvane::ops::kimi_attention_heads(qkv, 5, true, 4); }),
            "kimi_attention_heads: cols must be 3 * n_heads * head_dim");
  EXPECT_EQ(runtime_error_of([&] { corvane::ops::kimi_attention_heads(qkv, 0, true, 4); }),
            "kimi_attention_heads: cols must be 3 * n_heads * head_dim");
  // Without recording the non-causal form runs, and its result is a leaf.
  corvane::NoGrad off;
  const VarPtr y = corvane::ops::kimi_attention_heads(qkv, 2, false, 4);
  EXPECT_FALSE(y->requires_grad);
  EXPECT_TRUE(y->parents.empty());
}
